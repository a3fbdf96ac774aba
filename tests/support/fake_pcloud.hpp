#pragma once
// A pCloud account served by the fake HTTP service in two regions (two services on one tree),
// as pCloud's JSON method interface behaves for the calls the backend makes: the token
// endpoint's refresh grant, userinfo (refused with 2000 by the region the account is not in),
// listfolder, createfolderifnotexists, deletefolder, deletefile, renamefile (2009 for a
// folder, replacing a file at the target as the service does), renamefolder, getfilelink with
// the content on "/dl/", and uploadfile as a streamed PUT or an empty multipart POST.
//
// Method calls must carry a bearer token the fake issued (else result 2094); content requests
// must carry none (else 400). Tests add routes or scripts on a region's service to play other
// replies; those win over the fake.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/fake_drive_kit.hpp"
#include "support/fake_http_service.hpp"
#include "support/fake_item_store.hpp"

namespace quillon::test {

class FakePCloud {
 public:
  static constexpr const char* kClientId = "pcloud-app";
  static constexpr const char* kClientSecret = "pcloud-secret";
  static constexpr const char* kEmail = "anna@example.com";

  explicit FakePCloud(bool tls = false);
  FakePCloud(const FakePCloud&) = delete;
  FakePCloud& operator=(const FakePCloud&) = delete;

  FakeHttpService& us() { return us_; }
  FakeHttpService& eu() { return eu_; }
  // "127.0.0.1:PORT" and "localhost:PORT".
  std::string us_host() const;
  std::string eu_host() const;

  // The region that holds the account ("us" or "eu").
  void set_account_region(std::string region);
  // An access and refresh token pair the fake accepts.
  std::pair<std::string, std::string> issue_tokens();
  void expire_access_tokens();
  // The host getfilelink names (none: the region's own host).
  void set_link_host(std::optional<std::string> host);
  void ignore_ranges(bool ignore);

  FakeItemStore& store() { return store_; }
  std::string add_folder(const std::string& path);
  std::string add_file(const std::string& path, std::string bytes);
  std::optional<std::string> file(const std::string& path) const;
  bool exists(const std::string& path) const;
  // The mtime an upload gave the file (none: it gave none).
  std::optional<std::int64_t> mtime(const std::string& path) const;

  // The method calls both regions received, in order, as "name query".
  std::vector<std::string> calls() const;
  std::vector<RecordedRequest> requests_to(const std::string& method) const;

 private:
  struct State;
  FakeResponse answer(const RecordedRequest& request, const std::string& region);

  std::shared_ptr<State> state_;
  FakeItemStore store_;
  FakeHttpService us_;
  FakeHttpService eu_;
};

}  // namespace quillon::test
