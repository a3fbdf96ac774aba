#include "engine/cloud/icloud/cookies.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "core/ascii.hpp"

namespace quillon::engine::cloud::icloud {

namespace {

namespace urls = boost::urls;

struct Address {
  std::string scheme;
  std::string host;
  bool ip = false;
  std::string path;
};

std::optional<Address> address_of(std::string_view url) {
  auto parsed = urls::parse_uri(url);
  if (!parsed || !parsed->has_authority()) return std::nullopt;
  Address out;
  const auto scheme = parsed->scheme();
  out.scheme = core::ascii_lower(std::string_view(scheme.data(), scheme.size()));
  const auto host = parsed->encoded_host();
  out.host = core::ascii_lower(std::string_view(host.data(), host.size()));
  out.ip = parsed->host_type() != urls::host_type::name;
  const auto path = parsed->encoded_path();
  out.path.assign(path.data(), path.size());
  if (out.path.empty()) out.path = "/";
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool visible(std::string_view text) {
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 || b > 0x7E) && b != '\t') return false;
  }
  return true;
}

// The folder of the request's path: the cookie's path when its Set-Cookie names none.
std::string default_path(std::string_view path) {
  if (path.empty() || path.front() != '/') return "/";
  const std::size_t last = path.rfind('/');
  if (last == 0) return "/";
  return std::string(path.substr(0, last));
}

bool domain_covers(std::string_view domain, std::string_view host) {
  if (host == domain) return true;
  return host.size() > domain.size() && host.ends_with(domain) &&
         host[host.size() - domain.size() - 1] == '.';
}

bool path_covers(std::string_view cookie_path, std::string_view path) {
  if (path == cookie_path) return true;
  if (!path.starts_with(cookie_path)) return false;
  return cookie_path.ends_with('/') || path[cookie_path.size()] == '/';
}

}  // namespace

bool cookie_matches(const Cookie& cookie, std::string_view url) {
  const auto address = address_of(url);
  if (!address) return false;
  if (cookie.secure && address->scheme != "https") return false;
  const bool host_ok = cookie.host_only || address->ip
                           ? address->host == cookie.domain
                           : domain_covers(cookie.domain, address->host);
  return host_ok && path_covers(cookie.path, address->path);
}

void CookieJar::take_set_cookie(std::string_view header, std::string_view url) {
  if (!visible(header)) return;
  const auto address = address_of(url);
  if (!address) return;
  std::size_t semicolon = header.find(';');
  const std::string_view pair = header.substr(0, semicolon);
  const std::size_t equals = pair.find('=');
  if (equals == std::string_view::npos) return;
  Cookie cookie;
  cookie.name = std::string(trim(pair.substr(0, equals)));
  std::string_view value = trim(pair.substr(equals + 1));
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    value = value.substr(1, value.size() - 2);
  }
  cookie.value = std::string(value);
  if (cookie.name.empty()) return;
  cookie.domain = address->host;
  cookie.path = default_path(address->path);

  while (semicolon != std::string_view::npos) {
    const std::size_t start = semicolon + 1;
    semicolon = header.find(';', start);
    const std::string_view attribute = header.substr(start, semicolon - start);
    const std::size_t eq = attribute.find('=');
    const std::string key = core::ascii_lower(trim(attribute.substr(0, eq)));
    const std::string_view text =
        eq == std::string_view::npos ? std::string_view() : trim(attribute.substr(eq + 1));
    if (key == "domain") {
      std::string_view domain = text;
      if (domain.starts_with('.')) domain.remove_prefix(1);
      if (domain.empty()) continue;
      const std::string lowered = core::ascii_lower(domain);
      if (address->ip || lowered.find('.') == std::string::npos) {
        // An address, or a single label: only the host itself.
        if (lowered != address->host) return;
        continue;
      }
      if (!domain_covers(lowered, address->host)) return;
      cookie.domain = lowered;
      cookie.host_only = false;
    } else if (key == "path") {
      cookie.path = text.starts_with('/') ? std::string(text) : default_path(address->path);
    } else if (key == "secure") {
      cookie.secure = true;
    }
  }
  add(std::move(cookie));
}

void CookieJar::add(Cookie cookie) {
  for (auto it = cookies_.begin(); it != cookies_.end(); ++it) {
    if (it->name != cookie.name || it->domain != cookie.domain || it->path != cookie.path ||
        it->host_only != cookie.host_only) {
      continue;
    }
    if (cookie.value.empty()) {
      cookies_.erase(it);
    } else {
      *it = std::move(cookie);
    }
    return;
  }
  if (!cookie.value.empty()) cookies_.push_back(std::move(cookie));
}

std::string CookieJar::header_for(std::string_view url) const {
  std::string out;
  for (const auto& cookie : cookies_) {
    if (!cookie_matches(cookie, url)) continue;
    if (!out.empty()) out += "; ";
    out += cookie.name;
    out += '=';
    out += cookie.value;
  }
  return out;
}

bool CookieJar::contains(std::string_view name) const {
  for (const auto& cookie : cookies_) {
    if (cookie.name == name) return true;
  }
  return false;
}

}  // namespace quillon::engine::cloud::icloud
