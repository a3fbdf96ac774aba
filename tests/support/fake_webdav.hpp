#pragma once
// A WebDAV collection served below "/dav" by the fake HTTP service (plain or TLS), on the shared
// item store, for the tests that need a server to hold what Apache's mod_dav never would: names
// held as given (a member called "a/b" is sent as one percent-encoded segment), and replies
// edited or scripted on service(). It answers PROPFIND of depth 0 and 1, GET with ranges, PUT,
// MKCOL, MOVE (refusing an existing target under "Overwrite: F") and DELETE, each after Basic
// authorization with kUser and kPassword (else 401).
#include <string>

#include "support/fake_http_service.hpp"
#include "support/fake_item_store.hpp"

namespace quillon::test {

class FakeWebDav {
 public:
  static constexpr const char* kUser = "dav-user";
  static constexpr const char* kPassword = "dav pass 7";

  explicit FakeWebDav(bool tls = false);
  FakeWebDav(const FakeWebDav&) = delete;
  FakeWebDav& operator=(const FakeWebDav&) = delete;

  FakeHttpService& service() { return service_; }
  FakeItemStore& store() { return store_; }
  // The collection's address: "{scheme}://127.0.0.1:PORT/dav".
  std::string url() const { return service_.url("/dav"); }

 private:
  FakeResponse answer(const RecordedRequest& request);

  FakeItemStore store_;
  FakeHttpService service_;
};

}  // namespace quillon::test
