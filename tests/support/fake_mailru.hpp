#pragma once
// A Mail.ru Cloud served by the fake HTTP service at one base (the site's host names it), as
// the service behaves for the calls the backend makes: the token endpoint (password and
// refresh grants), the dispatcher ("/m", "/u", "/d"), the web API (folder listings, removals),
// the binary meta server (its requests decoded on their own here: create folder, rename, add
// file by content hash, each answered with a status byte), the upload server (which answers
// with the content's hash) and the download server (with ranges).
//
// The web API wants a valid access_token in its query (else 403), the meta, upload and
// download servers the same as "token" with the client ID. Tests add routes or scripts on
// service() to play other replies; those win over the fake.
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_drive_kit.hpp"
#include "support/fake_http_service.hpp"
#include "support/fake_item_store.hpp"

namespace quillon::test {

class FakeMailru {
 public:
  static constexpr const char* kClientId = "test-cli9";
  static constexpr const char* kEmail = "olga@mail.example";
  static constexpr const char* kPassword = "app-password";

  explicit FakeMailru(bool tls = false);
  FakeMailru(const FakeMailru&) = delete;
  FakeMailru& operator=(const FakeMailru&) = delete;

  FakeHttpService& service() { return service_; }
  std::string base_url() const { return service_.base_url(); }

  // Access tokens issued so far answer 403 from now on; refresh grants are refused.
  void expire_access_tokens();
  void refuse_refreshes();
  // The grant types accepted, and the token requests' bodies as sent.
  std::vector<std::string> grants() const;
  std::vector<std::string> token_forms() const;
  // What the dispatcher names for a letter (default: this service's own servers).
  void set_server(char letter, std::string address);
  int dispatcher_requests(char letter) const;
  // The upload server's answer (default: the content's hash in lower case).
  void set_upload_answer(std::optional<std::string> answer);
  // Content the service holds already (found by its hash).
  void add_blob(const std::string& bytes);

  FakeItemStore& store() { return store_; }
  std::optional<std::string> file(const std::string& path) const { return store_.file_bytes(path); }
  bool exists(const std::string& path) const { return store_.resolve(path).has_value(); }
  std::optional<std::int64_t> mtime(const std::string& path) const;

  // The meta requests decoded, in order: "create /a", "rename /a /b", "add /a 5 1700000000
  // {hash}"; and the status each was answered with.
  std::vector<std::string> meta_calls() const;
  std::vector<RecordedRequest> requests_to(const std::string& path) const;

 private:
  struct State;
  FakeResponse answer(const RecordedRequest& request);
  FakeResponse answer_meta(const RecordedRequest& request);

  std::shared_ptr<State> state_;
  FakeItemStore store_;
  FakeHttpService service_;
};

// The service's content hash of some bytes, in hexadecimal (written here from the rule, apart
// from the program's).
std::string mailru_reference_hash(const std::string& bytes);

}  // namespace quillon::test
