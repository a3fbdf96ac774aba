#pragma once
// A Gofile premium account served by the fake HTTP service, as Gofile's JSON API behaves for the
// calls the backend makes: every request carries the API token as bearer token (else
// "error-auth" under 401), every reply holds "status" and "data", a folder's "children" are
// an object keyed by content id (written here in descending id order, as nothing promises
// otherwise) served in pages of "pageSize" children with "metadata"."hasNextPage", and JSON
// bodies must be compact with sorted keys. Files are fetched from their "link" on "/dl/".
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_http_service.hpp"
#include "support/fake_item_store.hpp"

namespace quillon::test {

class FakeGofile {
 public:
  static constexpr const char* kToken = "gofile-token";
  static constexpr const char* kAccount = "acc-1";
  static constexpr const char* kEmail = "anna@example.com";

  explicit FakeGofile(bool tls = false);
  FakeGofile(const FakeGofile&) = delete;
  FakeGofile& operator=(const FakeGofile&) = delete;

  FakeHttpService& service() { return service_; }
  // "127.0.0.1:PORT", or "localhost:PORT" over TLS.
  std::string host() const;
  // The scheme, host and port the files' links start with (the service's own at first).
  void set_link_base(std::string base);
  void ignore_ranges(bool ignore);
  // Children per page instead of the page size asked for; with `endless`, every page says
  // another follows and the pages past the end repeat the last one.
  void set_page(std::size_t children, bool endless = false);

  std::string add_folder(const std::string& path);
  // A file at the path, beside any file of that name already there.
  std::string add_file(const std::string& path, std::string bytes);
  std::vector<std::string> files(const std::string& path) const;
  bool exists(const std::string& path) const;
  FakeItemStore& store() { return store_; }

  // Every request as "METHOD path", in order.
  std::vector<std::string> calls() const;
  std::size_t count(const std::string& method_and_path) const;
  std::vector<RecordedRequest> requests_to(const std::string& path) const;

 private:
  struct State;
  FakeResponse answer(const RecordedRequest& request);

  std::shared_ptr<State> state_;
  FakeItemStore store_;
  FakeHttpService service_;
  bool tls_ = false;
};

}  // namespace quillon::test
