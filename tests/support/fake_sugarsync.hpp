#pragma once
// A SugarSync account on a FakeHttpService, as its XML API behaves for the calls the backend
// makes: the app authorization that hands out a refresh token, access tokens with their
// expiration, the user's record (Sync Folders and Deleted Files), folder contents in pages
// ("hasMore", "end"), folders and files made in a folder with their address in Location, an
// entry's content read (with "range") and written at "{ref}/data", renames and moves by an
// update element, moves into Deleted Files and deletions.
//
// References are "{base}/folder/{id}" and "{base}/file/{id}"; Deleted Files is
// "{base}/folder/deleted". Every XML body must be the declaration directly followed by the
// element, sent as "application/xml; charset=UTF-8", and every request but the two sign-in
// posts must carry a live access token as its Authorization. What a request gets wrong is
// answered 400 and noted in problems().
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/fake_http_service.hpp"
#include "support/fake_item_store.hpp"

namespace quillon::test {

class FakeSugarSync {
 public:
  FakeSugarSync();
  FakeSugarSync(const FakeSugarSync&) = delete;
  FakeSugarSync& operator=(const FakeSugarSync&) = delete;

  FakeHttpService& service() { return service_; }
  FakeItemStore& store() { return state_->store; }
  std::string top() const { return state_->store.root(); }
  std::string ref(const std::string& id) const;

  // The sign-in the account accepts.
  static constexpr const char* kUser = "me@example.com";
  static constexpr const char* kPassword = "p&<>\"'w";
  static constexpr const char* kApp = "/sc/app";
  static constexpr const char* kKeyId = "key-id";
  static constexpr const char* kPrivateKey = "private&key";

  // The "expiration" of the next access tokens (none: the reply has none).
  void set_expiration(std::optional<std::string> text);
  void set_page_size(std::size_t size);
  // The refs of listed entries point at another server.
  void foreign_refs(bool on);
  // Folders and files are made without a Location in the reply.
  void omit_location(bool on);

  std::size_t access_tokens_issued() const;
  // The names moved into Deleted Files, in order.
  std::vector<std::string> deleted_files() const;
  std::vector<std::string> problems() const;

 private:
  struct State {
    FakeItemStore store;
    std::set<std::string> refresh;
    std::set<std::string> access;
    std::size_t issued = 0;
    std::optional<std::string> expiration = "2099-01-01T00:00:00.000Z";
    std::size_t page_size = 500;
    bool foreign = false;
    bool no_location = false;
    std::vector<std::string> deleted;
    std::vector<std::string> problems;
    mutable std::mutex mutex;
  };
  FakeResponse answer(const RecordedRequest& request);

  std::shared_ptr<State> state_;
  FakeHttpService service_;
};

}  // namespace quillon::test
