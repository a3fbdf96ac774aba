#pragma once
// A Shade drive as its two interfaces behave for the calls the backend makes: the account
// interface that exchanges the API key (sent alone in "Authorization") for a sign-in token, a
// JWT whose payload carries "exp"; and the file-system interface below "/{drive}/" that lists,
// makes, deletes and moves items by path, answers a download with a 307 whose body is a link on
// a second host, and runs multipart uploads whose part links (on that host) name headers the
// part must carry and answer with an ETag.
//
// File-system requests must carry "Bearer {token}" of a token the fake issued and still takes
// (else 401); JSON bodies must be compact with sorted keys; requests to the second host must
// carry no Authorization. What a request gets wrong is answered 400 and noted in problems().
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

class FakeShade {
 public:
  static constexpr const char* kDrive = "drive 7";
  static constexpr const char* kApiKey = "sk-shade-key";

  FakeShade();
  FakeShade(const FakeShade&) = delete;
  FakeShade& operator=(const FakeShade&) = delete;

  FakeHttpService& service() { return service_; }
  // The host of download and part links.
  FakeHttpService& storage() { return storage_; }
  FakeItemStore& store() { return state_->store; }

  // The "exp" of the tokens issued from now on (seconds since 1970; a text to send it as is).
  void set_token_expiry(std::string exp);
  // The token text issued next, instead of a JWT.
  void set_raw_token(std::optional<std::string> token);
  // Tokens issued so far stop being taken.
  void revoke_tokens();
  std::size_t tokens_issued() const;
  // The base of the links handed out (default: the second host's URL).
  void set_link_base(std::string base);
  // The headers each part link names.
  void set_part_headers(std::string headers_json);
  // Part replies without an ETag.
  void omit_etags(bool omit);
  // Downloads answered with the content itself instead of a 307.
  void serve_content_directly(bool direct);
  void ignore_ranges(bool ignore);

  struct Upload {
    std::string path;
    std::uint64_t part_size = 0;
    std::map<std::uint64_t, std::string> parts;
    bool completed = false;
    bool aborted = false;
    std::string completion;  // the body of the complete request
  };
  std::vector<Upload> uploads() const;
  std::vector<std::string> problems() const;

 private:
  struct State {
    FakeItemStore store;
    std::set<std::string> tokens;
    std::size_t issued = 0;
    std::string exp;
    std::optional<std::string> raw_token;
    std::string link_base;
    std::string part_headers =
        R"({"x-shade-part":"yes","Content-Length":"1","Host":"elsewhere","x-number":5})";
    bool omit_etags = false;
    bool direct = false;
    bool ignore_ranges = false;
    std::map<std::string, Upload> uploads;
    std::vector<std::string> upload_order;
    std::vector<std::string> problems;
    mutable std::mutex mutex;
  };
  FakeResponse token(const RecordedRequest& request);
  FakeResponse fs(const RecordedRequest& request);
  FakeResponse stored(const RecordedRequest& request);

  std::shared_ptr<State> state_;
  FakeHttpService service_;
  FakeHttpService storage_;
};

}  // namespace quillon::test
