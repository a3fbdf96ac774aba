#pragma once
// A Box service served by the fake HTTP service, as the content API version 2.0 behaves for the
// calls the backend makes: the account, folder pages with markers, folder creation (409 naming
// the conflicting item in "context_info"."conflicts"), removal of empty folders, deletion,
// renames and moves, the upload preflight (OPTIONS), multipart uploads of new files and new
// versions, upload sessions whose parts must come in order with their SHA-1 in "Digest" and
// whose commit names the parts and the file's SHA-1 (answered 202 with Retry-After while the
// fake is told to keep the upload processing), aborts, and ranged downloads. The API is served
// below "/2.0", uploads below "/api/2.0"; the folder "0" is the store's root.
//
// Every request must carry a bearer token the fake accepts (else 401) and, when the fake
// expects one, the "As-User" header; JSON bodies must be compact with sorted keys. What a
// request gets wrong is answered 400 and noted in problems(). Names are kept as Box stores them.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/fake_http_service.hpp"
#include "support/fake_item_store.hpp"

namespace quillon::test {

class FakeBox {
 public:
  FakeBox();
  FakeBox(const FakeBox&) = delete;
  FakeBox& operator=(const FakeBox&) = delete;

  FakeHttpService& service() { return service_; }
  FakeItemStore& store() { return state_->store; }

  // The access tokens accepted (by default "stored-access" and "fresh-access").
  void accept_tokens(std::set<std::string> tokens);
  // The "As-User" every request must carry; none: the header must be absent.
  void expect_as_user(std::optional<std::string> user);
  void set_page_size(std::size_t size);
  // The part size upload sessions ask for.
  void set_part_size(std::uint64_t size);
  // The next `count` commits are answered 202 (with this Retry-After when given).
  void set_commit_waits(unsigned count, std::optional<std::string> retry_after);

  std::vector<std::string> problems() const;
  // Sessions aborted, and sessions neither committed nor aborted.
  std::size_t aborted_sessions() const;
  std::size_t open_sessions() const;

 private:
  struct Session {
    std::string folder;    // for a new file
    std::string name;      // for a new file
    std::string existing;  // for a new version
    std::uint64_t size = 0;
    std::string bytes;
    std::vector<std::string> parts;  // the JSON of each part record
  };
  struct State {
    FakeItemStore store;
    std::set<std::string> tokens{"stored-access", "fresh-access"};
    std::optional<std::string> as_user;
    std::size_t page_size = 1000;
    std::uint64_t part_size = 8u << 20;
    unsigned commit_waits = 0;
    std::optional<std::string> retry_after;
    std::vector<std::string> problems;
    std::map<std::string, Session> sessions;
    std::size_t aborted = 0;
    std::uint64_t next_session = 1;
    mutable std::mutex mutex;
  };
  FakeResponse answer(const RecordedRequest& request);

  std::shared_ptr<State> state_;
  FakeHttpService service_;
};

}  // namespace quillon::test
