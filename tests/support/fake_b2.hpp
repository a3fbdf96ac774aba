#pragma once
// A Backblaze B2 account served by the fake HTTP service, as the native B2 API behaves for the
// calls the backend makes: the sign-in with an application key (optionally restricted to some
// buckets), the b2_* calls with their JSON error replies, buckets, file names listed with a
// delimiter page by page, every version of a name kept (uploads and hide markers), versions
// listed, hidden and deleted, server-side copies, upload URLs whose uploads must carry their
// own token and an X-Bz-Content-Sha1 the fake recomputes, large files in numbered parts
// finished with their SHA-1s in order, cancels, and ranged downloads that name the file's
// x-bz-info-* values.
//
// API calls must carry the account token as "Authorization" (else 401 "expired_auth_token")
// and a compact JSON body with sorted members (else 400). Tests add routes or scripts on
// service() to play other replies; those win over the fake.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_http_service.hpp"

namespace quillon::test {

class FakeB2 {
 public:
  static constexpr const char* kKeyId = "0014e8f0a1b2c3d0000000001";
  static constexpr const char* kKey = "K001 application/key+secret";
  static constexpr const char* kAccount = "4e8f0a1b2c3d";

  FakeB2();
  FakeB2(const FakeB2&) = delete;
  FakeB2& operator=(const FakeB2&) = delete;

  FakeHttpService& service() { return service_; }
  std::string base_url() const { return service_.base_url(); }

  // The key allows these buckets only (made when missing).
  void restrict_to(const std::vector<std::string>& buckets);
  // What the sign-in reply names as apiUrl and downloadUrl (default: this service's base).
  void set_api_url(std::string url);
  void set_download_url(std::string url);
  // Every account token handed out so far is refused from now on.
  void expire_tokens();
  std::size_t sign_ins() const;
  // The next upload and part requests are answered with these statuses, one each.
  void fail_uploads(std::vector<std::uint16_t> statuses);
  // Names per b2_list_file_names page at most (the smaller of this and maxFileCount).
  void set_page_size(std::size_t size);
  // A bucket name that another account holds.
  void take_bucket_name(const std::string& name);

  std::string add_bucket(const std::string& name);
  // A new version of the file; `millis` becomes its src_last_modified_millis.
  void add_file(const std::string& bucket, const std::string& name, std::string bytes,
                std::optional<std::string> millis = std::nullopt);
  // The bytes of the name's latest version when that is an upload.
  std::optional<std::string> file(const std::string& bucket, const std::string& name) const;
  // The actions of the name's versions, oldest first ("upload", "hide").
  std::vector<std::string> versions(const std::string& bucket, const std::string& name) const;
  // The names whose latest version is an upload.
  std::vector<std::string> names(const std::string& bucket) const;
  bool has_bucket(const std::string& name) const;
  // The fileInfo's src_last_modified_millis of the latest version.
  std::optional<std::string> info_millis(const std::string& bucket, const std::string& name) const;
  // The uploadTimestamp of the latest version (milliseconds since 1970).
  std::int64_t upload_timestamp(const std::string& bucket, const std::string& name) const;
  std::size_t open_large_files() const;
  std::size_t cancelled_large_files() const;
  // Why requests were refused, one line each.
  std::vector<std::string> refusals() const;

  FakeResponse answer(const RecordedRequest& request);

 private:
  struct State;
  std::shared_ptr<State> state_;
  FakeHttpService service_;
};

}  // namespace quillon::test
