#pragma once
// A Drime account as its REST interface behaves for the calls the backend makes: the space in
// use, folder listings in pages ("current_page", "last_page"), folders made, entries moved to
// the trash or deleted for good (or refused with an "errors" object), renamed (POST with
// "X-HTTP-Method-Override: PUT") and moved, file contents behind each entry's relative "url",
// uploads as one multipart/form-data request, and multipart uploads whose parts are signed one
// at a time and put to a second host, completed, then registered as entries.
//
// API requests must carry "Bearer {token}" (else 401), "Accept: application/json" and, when the
// fake expects one, the workspace as "workspaceId"; JSON bodies must be compact with sorted
// keys; part uploads must carry no Authorization. What a request gets wrong is answered 400 and
// noted in problems().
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

class FakeDrime {
 public:
  static constexpr const char* kToken = "drime-token";

  FakeDrime();
  FakeDrime(const FakeDrime&) = delete;
  FakeDrime& operator=(const FakeDrime&) = delete;

  FakeHttpService& service() { return service_; }
  FakeHttpService& storage() { return storage_; }
  FakeItemStore& store() { return state_->store; }

  // The wire id of a store item ("" for the root).
  static std::string wire_id(const std::string& store_id);

  void expect_workspace(std::optional<std::string> workspace);
  // Listings answer with this "current_page" instead of the page asked for.
  void set_wrong_current_page(bool wrong);
  // The page of every listing at which "data" comes back empty (0: none), "last_page" kept.
  void set_empty_page(std::uint64_t page);
  // Deletions answer with this "errors" object (none: they succeed).
  void set_delete_errors(std::optional<std::string> errors_json);
  // The "url" of every file entry (none: the fake's own).
  void set_entry_url(std::optional<std::string> url);
  // The base of signed part addresses (default: the second host's URL).
  void set_part_base(std::string base);
  void omit_etags(bool omit);
  void ignore_ranges(bool ignore);
  // Entries in the trash, by name.
  std::vector<std::string> trashed() const;

  struct Upload {
    std::string create;  // the create body
    std::map<std::uint64_t, std::string> parts;
    std::string complete;  // the complete body
    std::string entry;     // the registration body
    bool aborted = false;
  };
  std::vector<Upload> uploads() const;
  // The text fields of each form upload, in order.
  std::vector<std::vector<std::pair<std::string, std::string>>> forms() const;
  std::vector<std::string> problems() const;

 private:
  struct State {
    FakeItemStore store;
    std::optional<std::string> workspace;
    bool wrong_page = false;
    std::uint64_t empty_page = 0;
    std::optional<std::string> delete_errors;
    std::optional<std::string> entry_url;
    std::string part_base;
    bool omit_etags = false;
    bool ignore_ranges = false;
    std::set<std::string> trash;
    std::map<std::string, Upload> uploads;
    std::vector<std::string> order;
    std::map<std::string, std::string> completed;  // upload id -> bytes
    std::vector<std::vector<std::pair<std::string, std::string>>> forms;
    std::vector<std::string> problems;
    mutable std::mutex mutex;
  };
  FakeResponse api(const RecordedRequest& request);
  FakeResponse part(const RecordedRequest& request);

  std::shared_ptr<State> state_;
  FakeHttpService service_;
  FakeHttpService storage_;
};

}  // namespace quillon::test
