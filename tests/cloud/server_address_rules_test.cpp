// The rules on addresses a server names say yes only to addresses the HTTP layer sends: one with
// no host or an empty port is fetched by none of them, whatever its scheme says.
#include <gtest/gtest.h>

#include <string>

#include "engine/cloud/http_address.hpp"
#include "engine/cloud/putio/backend.hpp"
#include "engine/cloud/request_bodies.hpp"
#include "engine/cloud/storj/storj.hpp"
#include "engine/cloud/swift/swift.hpp"
#include "engine/cloud/yandex/backend.hpp"

namespace quillon::engine::cloud {
namespace {

TEST(ServerAddressRules, NoRuleTakesAnAddressWithoutAHostOrWithAnEmptyPort) {
  const std::string refused[] = {
      "http://s://",
      "https:@host/",
      "https:///path",
      "https://:443/x",
      "https://host:/x",
      "http://127.0.0.1:/x",
      "https://@/x",
      "https:host/x",
      "http:///127.0.0.1",
      "https://drive.example:",
      "http://localhost:0/",
      "http://127.0.0.1:180080/x",
      "https://drive.example:65536/",
      // Hosts no server can have: delimiters, plain or escaped.
      "https://user:pw@drive.example=x",
      "https://a%3Db.drive.example/",
      "https://a,b.example/",
      "https://a%20b.example/",
      "https://a%00b.example/",
      "https://[v1.x]/",
  };
  for (const std::string& base :
       {std::string("http://127.0.0.1:8080/api"), std::string("https://api.drive.example/v1")}) {
    for (const std::string& link : refused) {
      SCOPED_TRACE(base + " " + link);
      EXPECT_FALSE(cloud_link_trusted(base, link));
      EXPECT_FALSE(putio::putio_link_trusted(link, base));
      EXPECT_FALSE(yandex::yandex_link_trusted(base, link));
      EXPECT_FALSE(url_may_carry_service_token(link, "drive.example", base));
      EXPECT_FALSE(url_is_secure_or_same_origin(link, base));
      EXPECT_FALSE(swift::swift_storage_url_allowed(link, base));
      EXPECT_FALSE(storj::storj_address_allowed(link));
    }
  }
  // What they are for still passes.
  EXPECT_TRUE(cloud_link_trusted("https://api.example", "https://dl.example/f"));
  EXPECT_TRUE(cloud_link_trusted("http://127.0.0.1:1/", "http://127.0.0.1:2/f"));
  EXPECT_TRUE(cloud_link_trusted("https://api.example", "https://dl_1-a.example/f"));
  EXPECT_TRUE(cloud_link_trusted("https://api.example",
                                 "https://b\xC3\xBC"
                                 "cher.example/f"));
  EXPECT_TRUE(cloud_link_trusted("https://api.example", "https://[::1]:8443/f"));
  EXPECT_TRUE(url_may_carry_service_token("https://dl.drive.example/f", "drive.example",
                                          "https://api.drive.example"));
  EXPECT_TRUE(url_is_secure_or_same_origin("https://elsewhere.example/x", "http://a.example/"));
  // Plain http on the base's origin, only when the base is one the HTTP layer sends.
  EXPECT_TRUE(url_is_secure_or_same_origin("http://127.0.0.1:8080/download/f",
                                           "http://127.0.0.1:8080/api"));
  EXPECT_FALSE(url_is_secure_or_same_origin("http://127.0.0.1:8080/download/f",
                                            "http://127.0.0.1:8080,api"));
  EXPECT_TRUE(
      swift::swift_storage_url_allowed("https://s.example/v1/AUTH_a", "https://k.example/v3"));
  // Plain http because the auth URL is, only when the auth URL is one the HTTP layer sends.
  EXPECT_TRUE(swift::swift_storage_url_allowed("http://s.example/v1", "http://k.example/v3"));
  EXPECT_FALSE(swift::swift_storage_url_allowed("http://s.example/v1", "http://k.example:/v3"));
  EXPECT_FALSE(
      swift::swift_storage_url_allowed("http://s.example/v1", "http://k.example:180080/v3"));
  EXPECT_TRUE(cloud_link_trusted("https://api.example", "https://dl.example:00443/f"));
  EXPECT_TRUE(storj::storj_address_allowed("http://127.0.0.1:7777/"));
}

}  // namespace
}  // namespace quillon::engine::cloud
