#pragma once
// A premiumize.me account served by the fake HTTP service, as the JSON API below "/api" behaves
// for the calls the backend makes: the account, one-reply folder listings ("content", names in
// the full-width forms of double quote and backslash as the service stores them), folder
// creation, deletion, renames and moves ("/folder/paste"), upload tickets naming "/upload" on
// the same server, multipart uploads there, and file content on "/dl/{id}" with ranges.
//
// API calls must carry the account's key as the last query pair "apikey" (API-key mode) or a
// bearer token the fake accepts (OAuth mode), never both; every address has its "?"; forms are
// multipart with the fields in the order the API documents. Content and upload requests carry
// neither. What a request gets wrong is answered 400 and noted in problems(); a missing key or
// token is answered 401. Tests script other replies on service().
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

// The fields of a multipart/form-data body in order: name, value, and the file name of a file
// part; none when the body does not parse under the Content-Type's boundary.
struct PremiumizeFormPart {
  std::string name;
  std::string value;
  std::optional<std::string> file_name;
};
std::optional<std::vector<PremiumizeFormPart>> parse_multipart_form(const RecordedRequest& request);

class FakePremiumize {
 public:
  // Served by a service of its own, or by `shared` (a fake OAuth service's, whose routes win).
  explicit FakePremiumize(FakeHttpService* shared = nullptr);
  FakePremiumize(const FakePremiumize&) = delete;
  FakePremiumize& operator=(const FakePremiumize&) = delete;

  FakeHttpService& service() { return service_; }
  FakeItemStore& store() { return state_->store; }

  // The key of API-key mode ("premiumize-key" by default); empty: only bearer tokens.
  void set_api_key(std::string key);
  // The bearer tokens of OAuth mode (by default "stored-access" and "fresh-access").
  void accept_tokens(std::set<std::string> tokens);
  // Listings give files without "size".
  void omit_sizes(bool omit);

  // The store id's public form ("0" for the root).
  std::string public_id(const std::string& id) const;
  std::vector<std::string> problems() const;
  // The API paths called, in order ("/folder/list", ...).
  std::vector<std::string> calls() const;

 private:
  struct State {
    FakeItemStore store;
    std::string api_key = "premiumize-key";
    std::set<std::string> tokens{"stored-access", "fresh-access"};
    bool omit_sizes = false;
    std::map<std::string, std::string> tickets;  // token -> folder id
    std::uint64_t next_ticket = 1;
    std::vector<std::string> problems;
    std::vector<std::string> calls;
    mutable std::mutex mutex;
  };
  static FakeResponse answer(State& s, const std::string& base, const RecordedRequest& request);

  std::shared_ptr<State> state_;
  std::unique_ptr<FakeHttpService> own_;
  FakeHttpService& service_;
};

}  // namespace quillon::test
