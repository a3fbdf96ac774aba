#pragma once
// A Jottacloud platform served by the fake HTTP service, as the platform behaves for the calls
// the backend makes: the OpenID configuration and token endpoint of a sign-in realm (password
// grants with a personal login token's one-time secret, refresh grants), the account, the
// file-system interface (folders and files as XML documents, "mode=bin" content with ranges,
// and the POST changes mkDir, dl, rm, dlDir, rmDir, mv and mvDir), and the allocation of
// uploads by MD5, whose data goes to an upload address on a second service (TLS by default).
//
// Every API and file-system request must carry a bearer token the fake issued and has not
// expired (else 401). The tree below the account's device "Jotta" and mount point "Archive"
// sits in a FakeItemStore under the stored (full-width) names. Tests add routes or scripts on
// service() to play other replies; those win over the fake.
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_drive_kit.hpp"
#include "support/fake_http_service.hpp"
#include "support/fake_item_store.hpp"

namespace quillon::test {

class FakeJottacloud {
 public:
  static constexpr const char* kUser = "ola";
  static constexpr const char* kEmail = "ola@example.com";
  static constexpr const char* kModified = "2020-01-02-T03:04:05Z";

  explicit FakeJottacloud(bool tls_uploads = true);
  FakeJottacloud(const FakeJottacloud&) = delete;
  FakeJottacloud& operator=(const FakeJottacloud&) = delete;

  FakeHttpService& service() { return service_; }
  FakeHttpService& upload_service() { return uploads_; }
  std::string base_url() const { return service_.base_url(); }

  // A personal login token of this fake whose one-time secret is not used yet.
  std::string login_token();
  // The OpenID configuration address of a realm.
  std::string well_known(const std::string& realm) const;

  // Every access token issued so far answers 401 from now on.
  void expire_access_tokens();
  // Refresh grants are refused (400) from now on.
  void refuse_refreshes();
  // An access and refresh token pair the fake accepts, as a saved sign-in would hold it.
  std::pair<std::string, std::string> issue_tokens();
  // The grant types of the token requests the fake accepted, in order, and the form bodies of
  // every token request as sent.
  std::vector<std::string> grants() const;
  std::vector<std::string> token_forms() const;

  // The tree (stored names): folders, files with a completed revision, and marks.
  FakeItemStore& store() { return store_; }
  std::string add_folder(const std::string& path);
  std::string add_file(const std::string& path, std::string bytes);
  void mark_deleted(const std::string& path);
  void mark_incomplete(const std::string& path);
  std::optional<std::string> file(const std::string& path) const;
  bool exists(const std::string& path) const;
  bool deleted(const std::string& path) const;

  // An upload of `whole` to `path` that stopped after `received` bytes.
  void add_partial_upload(const std::string& path, const std::string& whole, std::size_t received);
  // Where upload addresses point (default: the upload service's base URL).
  void set_upload_base(std::string base);
  // Members merged into the next allocation replies (a "resume_pos", a "state").
  void set_allocation_extra(nlohmann::json extra);
  // Ranged downloads are answered with the whole file.
  void ignore_ranges(bool ignore);
  // The bodies of the allocation requests, and the upload requests that reached the upload
  // address.
  std::vector<nlohmann::json> allocations() const;
  std::vector<RecordedRequest> data_requests() const;

 private:
  struct State;
  FakeResponse answer(const RecordedRequest& request);
  FakeResponse answer_upload(const RecordedRequest& request);

  std::shared_ptr<State> state_;
  FakeItemStore store_;
  FakeHttpService service_;
  FakeHttpService uploads_;
};

}  // namespace quillon::test
