#pragma once
// A Keystone identity service for the Swift tests, on the fake HTTP service: version 2 at
// "/v2.0/tokens" (the password form and Rackspace's API-key form) and version 3 at
// "/v3/auth/tokens" (a password, a user domain, a project scope). A request whose JSON body is
// not written compactly with its members sorted, or whose user, secret, domain or project do
// not match, is refused with 401 (400 for a body that is not such JSON). An accepted sign-in
// mints a real tempauth token from the Swift peer and answers a service catalog whose
// object-store service names the peer's storage URL: first as an "internal" endpoint, then as a
// "public" one in region "RegionOne" that points nowhere, then the real public one in region
// "Dev" with region_id "RegionTwo". An identity and a compute service come before it and list
// the real URL too, which a client must not take.
//
//   FakeKeystone keystone(peer);
//   site.host = keystone.url("/v3");   // settings: tenant "test", region "RegionTwo"
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "support/fake_http_service.hpp"
#include "support/swift_peer.hpp"

namespace quillon::test {

class FakeKeystone {
 public:
  static constexpr const char* kUser = "tester";
  static constexpr const char* kPassword = "testing";
  static constexpr const char* kApiKey = "tester-api-key";
  static constexpr const char* kProject = "test";
  static constexpr const char* kProjectId = "f00dcafe";
  static constexpr const char* kRegion = "RegionTwo";

  explicit FakeKeystone(const SwiftPeer& peer, FakeHttpService::Config config = {});

  std::string url(std::string_view path) const { return service_.url(path); }
  FakeHttpService& service() { return service_; }
  // The object-store URL the catalog's endpoints name instead of the peer's (none: the peer's).
  void set_storage_url(std::optional<std::string> url);
  // The sign-ins it accepted so far.
  std::size_t tokens_issued() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  FakeHttpService service_;
};

// A front before the Swift peer's proxy: every request is passed on as it came and the peer's
// reply played back, unless a script or a route of the fake service answers it first, so a test
// can put a refusal or a busy reply in the middle of a real session.
class SwiftFront {
 public:
  explicit SwiftFront(const SwiftPeer& peer);
  FakeHttpService& service() { return service_; }
  // "http://127.0.0.1:FRONT/v1/AUTH_test".
  std::string storage_url() const;
  // The reply of the peer to the request as it came.
  RawHttpReply pass_on(const RecordedRequest& request) const;
  // The peer's reply as the front plays it.
  static FakeResponse replay(const RecordedRequest& request, const RawHttpReply& reply);

 private:
  std::uint16_t peer_port_;
  FakeHttpService service_;
};

}  // namespace quillon::test
