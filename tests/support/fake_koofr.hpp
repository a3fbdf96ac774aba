#pragma once
// A Koofr account served by the fake HTTP service, as Koofr's interface behaves for the calls
// the backend makes: the account's mounts, and on a mount the file interface (list, info,
// folder, remove, move) and the content interface (get with ranges, put as a multipart form
// whose query names the file and whose form part is named "file").
//
// Every request must carry Basic authentication with kEmail and kPassword (else 401). Tests
// add routes or scripts on service() to play other replies; those win over the fake.
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_drive_kit.hpp"
#include "support/fake_http_service.hpp"
#include "support/fake_item_store.hpp"

namespace quillon::test {

class FakeKoofr {
 public:
  static constexpr const char* kEmail = "mia@example.com";
  static constexpr const char* kPassword = "app pass word";
  static constexpr const char* kPrimary = "mount-primary";
  static constexpr const char* kOther = "mount-dropbox";

  FakeKoofr();
  FakeKoofr(const FakeKoofr&) = delete;
  FakeKoofr& operator=(const FakeKoofr&) = delete;

  FakeHttpService& service() { return service_; }
  std::string base_url() const { return service_.base_url(); }
  // The mounts reply (default: the primary mount "Koofr" and a second one "Dropbox").
  void set_mounts(nlohmann::json reply);

  // The primary mount's tree (the second mount is empty).
  FakeItemStore& store() { return store_; }
  std::optional<std::string> file(const std::string& path) const { return store_.file_bytes(path); }
  bool exists(const std::string& path) const { return store_.resolve(path).has_value(); }
  std::optional<std::int64_t> modified(const std::string& path) const;
  std::vector<RecordedRequest> requests_to(const std::string& operation) const;

 private:
  struct State;
  FakeResponse answer(const RecordedRequest& request);

  std::shared_ptr<State> state_;
  FakeItemStore store_;
  FakeHttpService service_;
};

}  // namespace quillon::test
