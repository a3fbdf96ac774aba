#pragma once
// A HiDrive served by the fake HTTP service, as the HiDrive API behaves for the calls the
// backend makes: the token endpoint's refresh grant, the existence query (/meta), folder
// listings in pages of members with percent-encoded names, folders made (404 for a missing
// parent, 409 when there) and removed (409 when not empty), file deletes and moves (409 when
// the target exists), uploads by POST (409 when the file exists), PUT (replacing it) and PATCH
// chunks at their offset, the time set through /meta, and ranged downloads.
//
// Every API request must carry a bearer token the fake issued (else 401). Paths that do not
// start with "/" name a folder of that name at the top (so "root" is "/root"). Tests add
// routes or scripts on service() to play other replies; those win over the fake.
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/fake_drive_kit.hpp"
#include "support/fake_http_service.hpp"
#include "support/fake_item_store.hpp"

namespace quillon::test {

class FakeHiDrive {
 public:
  static constexpr const char* kClientId = "hidrive-app";
  static constexpr const char* kClientSecret = "hidrive-secret";

  explicit FakeHiDrive(bool tls = false);
  FakeHiDrive(const FakeHiDrive&) = delete;
  FakeHiDrive& operator=(const FakeHiDrive&) = delete;

  FakeHttpService& service() { return service_; }
  std::string base_url() const { return service_.base_url(); }

  std::pair<std::string, std::string> issue_tokens();
  void expire_access_tokens();
  // The refresh tokens the token endpoint accepted, in order.
  std::vector<std::string> refreshes() const;

  FakeItemStore& store() { return store_; }
  std::string add_folder(const std::string& path);
  std::string add_file(const std::string& path, std::string bytes);
  std::optional<std::string> file(const std::string& path) const;
  bool exists(const std::string& path) const;
  std::optional<std::int64_t> mtime(const std::string& path) const;
  // Members sent as they are at the end of a folder's listing (hostile names, odd types).
  void add_raw_member(const std::string& folder, nlohmann::json member);
  // The paths of every file the fake holds below the root, sorted.
  std::vector<std::string> files() const;

  std::vector<RecordedRequest> requests_to(const std::string& method,
                                           const std::string& api_path) const;

 private:
  struct State;
  FakeResponse answer(const RecordedRequest& request);

  std::shared_ptr<State> state_;
  FakeItemStore store_;
  FakeHttpService service_;
};

}  // namespace quillon::test
