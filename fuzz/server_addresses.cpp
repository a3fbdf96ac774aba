// The rules that decide whether an address a server named may be fetched, may carry a token or
// may be followed, held against libcurl's own parse of what the HTTP layer would hand it: a rule
// that says yes names an address the HTTP layer sends (`parse_http_url`), that libcurl reads
// with the same scheme, host and port, and that goes over https unless the rule's own reason for
// plain http holds there too (the service's address is plain http itself, the same origin, this
// computer).
//
// Input: a byte of flags, the service's address (a text), then the named address (the rest).
#include <arpa/inet.h>
#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/ascii.hpp"
#include "engine/cloud/detail/url.hpp"
#include "engine/cloud/http_address.hpp"
#include "engine/cloud/jottacloud/backend.hpp"
#include "engine/cloud/pikpak/backend.hpp"
#include "engine/cloud/putio/backend.hpp"
#include "engine/cloud/request_bodies.hpp"
#include "engine/cloud/storj/storj.hpp"
#include "engine/cloud/swift/swift.hpp"
#include "engine/cloud/yandex/backend.hpp"
#include "fuzz_check.hpp"
#include "fuzz_input.hpp"

using namespace quillon;
using namespace quillon::engine::cloud;

namespace {

constexpr std::string_view kDomain = "drive.example";

// Scheme, host and port as libcurl reads an address.
struct CurlOrigin {
  std::string scheme;
  std::string host;
  long port = 0;
};

std::string part(CURLU* url, CURLUPart which, unsigned flags) {
  char* text = nullptr;
  if (curl_url_get(url, which, &text, flags) != CURLUE_OK || text == nullptr) return {};
  std::string out(text);
  curl_free(text);
  return out;
}

std::optional<CurlOrigin> curl_origin(const std::string& address) {
  const std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
  if (!url || curl_url_set(url.get(), CURLUPART_URL, address.c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  CurlOrigin origin;
  origin.scheme = core::ascii_lower(part(url.get(), CURLUPART_SCHEME, 0));
  // Decoded, as a host is looked up; the HTTP layer's host is compared decoded too.
  origin.host = core::ascii_lower(part(url.get(), CURLUPART_HOST, CURLU_URLDECODE));
  const std::string port = part(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  origin.port = port.empty() ? 0 : std::stol(port);
  return origin;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return core::ascii_lower(out);
}

// A host as compared: an address in its one canonical spelling, which libcurl writes its hosts
// in ("[::0]" reads as "[::]", and an IPv4 address in the forms of inet_aton, "7" or "0x7f.1",
// as four decimal parts); a name as it is.
std::string canonical_host(const std::string& host) {
  if (host.size() < 2 || host.front() != '[' || host.back() != ']') {
    in_addr address{};
    if (inet_aton(host.c_str(), &address) == 0) return host;
    char text[INET_ADDRSTRLEN];
    return inet_ntop(AF_INET, &address, text, sizeof text) ? std::string(text) : host;
  }
  in6_addr address{};
  char text[INET6_ADDRSTRLEN];
  if (inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &address) != 1 ||
      inet_ntop(AF_INET6, &address, text, sizeof text) == nullptr) {
    return host;
  }
  return "[" + std::string(text) + "]";
}

// What holds of an address some rule said yes to; libcurl's reading of it.
CurlOrigin check_sendable(std::string_view address) {
  const auto http = detail::parse_http_url(address);
  FUZZ_CHECK(http.has_value());
  const auto curl = curl_origin(http->text);
  FUZZ_CHECK(curl.has_value());
  FUZZ_CHECK(curl->scheme == http->scheme);
  FUZZ_CHECK(!curl->host.empty());
  FUZZ_CHECK(canonical_host(curl->host) == canonical_host(percent_decoded(http->host)));
  FUZZ_CHECK(curl->port == http->port);
  return *curl;
}

bool same_origin(const CurlOrigin& a, const std::optional<CurlOrigin>& b) {
  return b && a.scheme == b->scheme && a.host == b->host && a.port == b->port;
}

// libcurl's reading of the service's own address, when the HTTP layer sends it.
std::optional<CurlOrigin> base_origin(std::string_view base) {
  const auto http = detail::parse_http_url(base);
  if (!http) return std::nullopt;
  return curl_origin(http->text);
}

bool on_domain(const CurlOrigin& origin) {
  return origin.host == kDomain || origin.host.ends_with("." + std::string(kDomain));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::FuzzInput input(data, size);
  const std::uint8_t flags = input.byte();
  std::string base = input.text();
  if (flags & 1) base = "http://" + base;
  if (flags & 2) base = "https://" + base;
  std::string link(input.rest());
  if (flags & 4) link = "https://" + link;
  if (flags & 8) link = "http://" + link;

  const auto base_curl = base_origin(base);

  if (cloud_link_trusted(base, link)) {
    const CurlOrigin curl = check_sendable(link);
    FUZZ_CHECK(curl.scheme == "https" || base.starts_with("http://"));
  }
  FUZZ_CHECK(cloud_link_trusted(base, link) == pikpak::is_trusted_link(base, link));
  FUZZ_CHECK(cloud_link_trusted(base, link) == yandex::yandex_link_trusted(base, link));
  FUZZ_CHECK(cloud_link_trusted(base, link) == putio::putio_link_trusted(link, base));

  if (url_may_carry_service_token(link, kDomain, base)) {
    const CurlOrigin curl = check_sendable(link);
    FUZZ_CHECK((curl.scheme == "https" && on_domain(curl)) || same_origin(curl, base_curl));
  }
  if (url_is_secure_or_same_origin(link, base)) {
    const CurlOrigin curl = check_sendable(link);
    FUZZ_CHECK(curl.scheme == "https" || same_origin(curl, base_curl));
  }
  if (swift::swift_storage_url_allowed(link, base)) {
    const CurlOrigin curl = check_sendable(link);
    FUZZ_CHECK(curl.scheme == "https" || detail::is_loopback_host(curl.host) ||
               (base_curl && base_curl->scheme == "http"));
  }
  if (storj::storj_address_allowed(link)) {
    const CurlOrigin curl = check_sendable(link);
    FUZZ_CHECK(curl.scheme == "https" || detail::is_loopback_host(curl.host));
  }
  if (jottacloud::jottacloud_upload_token_allowed(base, link, kDomain)) {
    const CurlOrigin curl = check_sendable(link);
    FUZZ_CHECK(on_domain(curl) || (base_curl && curl.host == base_curl->host));
  }

  // The redirect decisions, from the service's address (one that was requested) to the named
  // one.
  if (!base_curl) return 0;
  RedirectHop hop;
  hop.status = 302;
  hop.from_url = base;
  hop.to_url = link;
  hop.previous_hops = flags >> 4;
  hop.method = "GET";
  if (icloud_redirect_rule(hop).action == RedirectDecision::Action::Follow) {
    const CurlOrigin curl = check_sendable(link);
    FUZZ_CHECK(same_origin(curl, base_curl));
    FUZZ_CHECK(hop.previous_hops + 1 < 10);
  }
  return 0;
}
