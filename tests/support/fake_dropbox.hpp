#pragma once
// A Dropbox service served by the fake HTTP service of a FakeOAuthServer (its token endpoint at
// "/oauth2/token", as a custom Dropbox endpoint has it), as the HTTP interface version 2 behaves
// for the calls the backend makes: the account, folder listings in pages with a cursor, folder
// creation, deletion and moves (409 with an "error_summary" for what the service refuses),
// ranged downloads with the file's metadata in "Dropbox-API-Result", single uploads and upload
// sessions (start, appends at the offset the session holds, finish).
//
// Every request must carry a bearer token the fake accepts (else 401) and, when the fake expects
// one, the "Dropbox-API-Path-Root" header; RPC bodies must be compact JSON with sorted keys and
// "Dropbox-API-Arg" values the same in printable ASCII with lower-case "\u" escapes. What a
// request gets wrong is answered 400 and noted in problems(). Names are kept in the service's
// encoded form.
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
#include "support/fake_oauth.hpp"

namespace quillon::test {

class FakeDropbox {
 public:
  // The settings of the OAuth server the fake needs: its token endpoint where a custom Dropbox
  // endpoint puts it.
  static FakeOAuthServer::Settings oauth_settings();

  explicit FakeDropbox(FakeOAuthServer& oauth);
  FakeDropbox(const FakeDropbox&) = delete;
  FakeDropbox& operator=(const FakeDropbox&) = delete;

  FakeHttpService& service() { return service_; }
  FakeItemStore& store() { return state_->store; }

  // The access tokens accepted (by default "stored-access" and "fresh-access").
  void accept_tokens(std::set<std::string> tokens);
  // The "Dropbox-API-Path-Root" every request must carry; none: the header must be absent.
  void expect_path_root(std::optional<std::string> value);
  // The most entries a listing page holds, whatever the call's limit.
  void set_page_size(std::size_t size);

  // What the requests got wrong, one line each.
  std::vector<std::string> problems() const;

 private:
  struct State {
    FakeItemStore store;
    std::set<std::string> tokens{"stored-access", "fresh-access"};
    std::optional<std::string> path_root;
    std::size_t page_size = 1000;
    std::vector<std::string> problems;
    struct Session {
      std::string bytes;
      bool closed = false;
    };
    std::map<std::string, Session> sessions;
    std::uint64_t next_session = 1;
    std::mutex mutex;
  };
  FakeResponse answer(const RecordedRequest& request);

  std::shared_ptr<State> state_;
  FakeHttpService& service_;
};

}  // namespace quillon::test
