#pragma once
// A Huawei Drive account as its Drive Kit REST interface behaves for the calls the backend
// makes: the token endpoint's refresh grant, "/about" with the account's region, the root, paged
// folder queries ("'{id}' in parentFolder"), folders made, items renamed and moved (PATCH with
// the parent parameters), deletes that take a folder with everything in it, content by id with
// ranges, multipart uploads and resumable sessions whose chunks are answered 308 with the Range
// stored until the last one.
//
// Interface requests must carry a bearer token the fake issued and still takes (else 401); JSON
// bodies must be compact with sorted keys. The session address may stand on another origin,
// where no bearer may go. What a request gets wrong is answered 400 and noted in problems().
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/fake_http_service.hpp"
#include "support/fake_item_store.hpp"

namespace quillon::test {

class FakeHuaweiDrive {
 public:
  static constexpr const char* kClientId = "huawei-app";
  static constexpr const char* kClientSecret = "huawei-secret";

  explicit FakeHuaweiDrive(bool tls = false);
  FakeHuaweiDrive(const FakeHuaweiDrive&) = delete;
  FakeHuaweiDrive& operator=(const FakeHuaweiDrive&) = delete;

  FakeHttpService& service() { return service_; }
  // Where sessions stand when they are sent elsewhere.
  FakeHttpService& sessions() { return sessions_; }
  FakeItemStore& store() { return state_->store; }

  // A fresh access and refresh token pair.
  std::pair<std::string, std::string> issue_tokens();
  void expire_access_tokens();
  void set_domain(std::optional<std::string> domain);
  void set_page_size(std::size_t size);
  // Upload sessions stand on the second service from now on.
  void sessions_elsewhere(bool elsewhere);
  // The next chunk keeps only this many of its bytes (and says so in its 308's Range).
  void keep_short(std::uint64_t bytes);
  // The next chunk that is not the last is answered 200; the last one is answered 308.
  void answer_early(bool early);
  void answer_last_with_308(bool last_308);

  // The Authorization headers chunk requests carried, in order ("" for none).
  std::vector<std::string> chunk_authorizations() const;
  // The Content-Range headers of chunk requests, in order.
  std::vector<std::string> chunk_ranges() const;
  std::vector<std::string> problems() const;

 private:
  struct Session {
    std::string parent;
    std::optional<std::string> replaces;
    std::string name;
    std::uint64_t size = 0;
    std::string bytes;
  };
  struct State {
    FakeItemStore store;
    std::set<std::string> access;
    std::set<std::string> refresh;
    std::size_t issued = 0;
    std::optional<std::string> domain;
    std::size_t page_size = 1000;
    bool elsewhere = false;
    std::optional<std::uint64_t> keep_short;
    bool early = false;
    bool last_308 = false;
    std::map<std::string, Session> sessions;
    std::vector<std::string> chunk_authorizations;
    std::vector<std::string> chunk_ranges;
    std::vector<std::string> problems;
    mutable std::mutex mutex;
  };
  FakeResponse api(const RecordedRequest& request);
  FakeResponse chunk(const RecordedRequest& request);

  std::shared_ptr<State> state_;
  FakeHttpService service_;
  FakeHttpService sessions_;
};

}  // namespace quillon::test
