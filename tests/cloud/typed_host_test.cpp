// Addresses of services at a host the user typed: the scheme a prefix names, slashes dropped,
// and the site's port added only where the host names none and it is not the scheme's own.
#include "engine/cloud/typed_host.hpp"

#include <gtest/gtest.h>

namespace quillon::engine::cloud {
namespace {

TEST(TypedHostTest, SchemesSlashesAndPorts) {
  const struct {
    std::string text;
    std::uint16_t port;
    std::string base;
  } cases[] = {
      {" https://acme.example/ ", 443, "https://acme.example"},
      {"https://acme.example//", 8443, "https://acme.example:8443"},
      {"acme.example", 0, "https://acme.example"},
      {"acme.example", 80, "https://acme.example:80"},
      {"http://acme.example", 80, "http://acme.example"},
      {"http://acme.example", 8080, "http://acme.example:8080"},
      {"http://acme.example:8080", 9000, "http://acme.example:8080"},
      {"[::1]", 9000, "https://[::1]"},
      {"acme.example/sub/", 8443, "https://acme.example/sub:8443"},
      {"HTTPS://acme.example", 8443, "https://HTTPS://acme.example"},
      {"http://", 8080, "http://:8080"},
  };
  for (const auto& c : cases) EXPECT_EQ(cloud_typed_base_url(c.text, c.port), c.base) << c.text;
  EXPECT_EQ(cloud_typed_host("http:///"), (TypedHost{"http", "", 80}));
}

}  // namespace
}  // namespace quillon::engine::cloud
