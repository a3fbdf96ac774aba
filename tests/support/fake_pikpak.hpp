#pragma once
// A PikPak account served by the fake HTTP service: the account host's request check, sign-in
// and token renewal, the drive API's listings in pages, folder and file creation, renames,
// batch moves and removals with tasks to poll, file details with a download link, and an
// upload bucket in path style ("/{bucket}/{key}") that takes one PUT or a multipart upload.
//
// Every request must carry the client identity; drive requests a bearer token the fake gave
// and a captcha token it handed out; the request check's signature is recomputed with the
// salts the test gives. The bucket wants Signature Version 4 headers and no drive token. What a
// request gets wrong is answered 400 and noted in problems(). Tests script other replies on
// service().
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "support/fake_http_service.hpp"
#include "support/fake_item_store.hpp"

namespace quillon::test {

class FakePikPak {
 public:
  static constexpr const char* kUser = "anna@example.com";
  static constexpr const char* kPassword = "pik pass";

  explicit FakePikPak(std::vector<std::string> salts);
  FakePikPak(const FakePikPak&) = delete;
  FakePikPak& operator=(const FakePikPak&) = delete;

  FakeHttpService& service() { return service_; }
  FakeItemStore& store() { return state_->store; }

  // The request check's "expires_in" as sent (a JSON value; 300 by default).
  void set_captcha_lifetime(nlohmann::json value);
  // Listing pages hold this many items (500 by default).
  void set_page_size(std::size_t size);
  // Tasks report this many running phases before they complete.
  void set_task_polls(unsigned polls);
  // Contents the service already holds, by their hash: a create is complete at once.
  void know_content(const std::string& hash);
  // Access tokens given so far are refused from now on.
  void expire_tokens();
  // Create replies name this bucket and its credentials instead of the fake's own.
  void use_bucket(std::string bucket, std::string access_key, std::string secret);
  // The object keys create replies named, in order.
  std::vector<std::string> bucket_keys() const;

  std::string device_id() const;
  std::vector<std::string> problems() const;
  // Captcha tokens handed out, sign-ins and renewals answered.
  std::size_t captchas() const;
  std::size_t sign_ins() const;
  std::size_t renewals() const;
  // The batch actions and bucket requests in order ("batchTrash", "PUT /b/k?partNumber=1").
  std::vector<std::string> actions() const;

 private:
  struct State {
    FakeItemStore store;
    std::vector<std::string> salts;
    nlohmann::json captcha_lifetime = 300;
    std::size_t page_size = 500;
    unsigned task_polls = 0;
    std::set<std::string> known;
    std::set<std::string> captcha_tokens;
    std::set<std::string> access_tokens;
    std::set<std::string> refresh_tokens;
    std::map<std::string, unsigned> tasks;       // id -> polls left
    std::map<std::string, std::string> pending;  // bucket key -> file id
    std::map<std::string, std::string> hashes;   // file id -> the hash its create named
    std::map<std::string, std::map<int, std::string>> parts;  // upload id -> parts
    std::string device_id;
    std::string bucket = "bucket", access_key = "STSKEY", secret = "sts-secret";
    std::vector<std::string> keys;
    std::size_t captchas = 0, sign_ins = 0, renewals = 0, next = 1;
    std::vector<std::string> problems;
    std::vector<std::string> actions;
    mutable std::mutex mutex;
  };
  static FakeResponse answer(State& s, const std::string& base, const RecordedRequest& request);

  std::shared_ptr<State> state_;
  FakeHttpService service_;
};

}  // namespace quillon::test
