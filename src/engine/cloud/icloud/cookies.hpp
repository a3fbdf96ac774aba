#pragma once
// The cookie jar of an iCloud session. Apple's replies hand out the session, trust and key
// cookies; each is kept with the scope its Set-Cookie gave it (the Domain, else the host that
// answered; the Path, else the folder of the request) and sent only to the addresses that
// scope covers, so that a content host or an address a redirect names never receives the
// cookies of another service. Expiry attributes are not kept: Apple removes a cookie by
// sending it with an empty value.
//
//   jar.take_set_cookie(header, reply.url());
//   request.header("Cookie", jar.header_for(url));
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillon::engine::cloud::icloud {

struct Cookie {
  std::string name;
  std::string value;
  std::string domain;  // lower case, without a leading "."
  bool host_only = true;
  std::string path = "/";
  bool secure = false;

  friend bool operator==(const Cookie&, const Cookie&) = default;
};

class CookieJar {
 public:
  // One Set-Cookie header of a reply from `url`. Skipped: a value with a byte that is neither
  // visible ASCII nor a tab, one without "=" or with an empty name, and one whose Domain does
  // not cover the host that answered (or is a single label other than that host). A cookie of
  // the same name and scope has its value replaced in place, or is removed by an empty value;
  // a new one is appended unless its value is empty.
  void take_set_cookie(std::string_view header, std::string_view url);
  // "name=value" of every cookie whose scope covers the address (Secure ones over https only),
  // in the order they arrived, joined with "; "; empty when none does.
  std::string header_for(std::string_view url) const;
  // Whether a cookie of exactly this name is held (whatever its scope).
  bool contains(std::string_view name) const;

  void clear() { cookies_.clear(); }
  bool empty() const { return cookies_.empty(); }
  const std::vector<Cookie>& cookies() const { return cookies_; }
  void add(Cookie cookie);

  friend bool operator==(const CookieJar&, const CookieJar&) = default;

 private:
  std::vector<Cookie> cookies_;
};

// Whether a cookie's scope covers the address.
bool cookie_matches(const Cookie& cookie, std::string_view url);

}  // namespace quillon::engine::cloud::icloud
