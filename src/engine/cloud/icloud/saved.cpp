#include "engine/cloud/icloud/saved.hpp"

#include <nlohmann/json.hpp>
#include <set>
#include <vector>

#include "core/unicode.hpp"

namespace quillon::engine::cloud::icloud {

namespace {

std::string_view trimmed_view(std::string_view text) { return core::trim_unicode_whitespace(text); }

// The "name=value" pieces of the saved cookie text.
std::vector<std::pair<std::string, std::string>> cookie_pieces(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!text.empty()) {
    const std::size_t semicolon = text.find(';');
    const std::string_view piece = trimmed_view(text.substr(0, semicolon));
    text = semicolon == std::string_view::npos ? std::string_view() : text.substr(semicolon + 1);
    const std::size_t equals = piece.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view name = piece.substr(0, equals);
    const std::string_view value = piece.substr(equals + 1);
    if (name.empty() || value.empty()) continue;
    out.emplace_back(std::string(name), std::string(value));
  }
  return out;
}

// The scope of one saved cookie; none when the entry does not read as one.
std::optional<Cookie> scope_of(const json& entry) {
  if (!entry.is_object()) return std::nullopt;
  const auto domain = entry.find("domain");
  const auto host_only = entry.find("host_only");
  const auto path = entry.find("path");
  const auto secure = entry.find("secure");
  if (domain == entry.end() || !domain->is_string() || host_only == entry.end() ||
      !host_only->is_boolean() || path == entry.end() || !path->is_string() ||
      secure == entry.end() || !secure->is_boolean()) {
    return std::nullopt;
  }
  Cookie cookie;
  cookie.domain = domain->get<std::string>();
  cookie.host_only = host_only->get<bool>();
  cookie.path = path->get<std::string>();
  cookie.secure = secure->get<bool>();
  if (cookie.domain.empty() || !cookie.path.starts_with('/')) return std::nullopt;
  return cookie;
}

CookieJar restore_cookies(std::string_view text, const json* scopes, std::string_view setup_url) {
  const auto pieces = cookie_pieces(text);
  std::vector<Cookie> scoped;
  if (scopes && scopes->is_array() && scopes->size() == pieces.size()) {
    for (const auto& entry : *scopes) {
      auto scope = scope_of(entry);
      if (!scope) {
        scoped.clear();
        break;
      }
      scoped.push_back(std::move(*scope));
    }
  }
  CookieJar jar;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (scoped.size() == pieces.size()) {
      Cookie cookie = scoped[i];
      cookie.name = pieces[i].first;
      cookie.value = pieces[i].second;
      jar.add(std::move(cookie));
    } else {
      // No scope kept: the cookie is offered where a saved session is tried first.
      CookieJar one;
      one.take_set_cookie(pieces[i].first + "=" + pieces[i].second, setup_url);
      for (const auto& cookie : one.cookies()) jar.add(cookie);
    }
  }
  return jar;
}

}  // namespace

std::optional<Saved> icloud_saved_from_json(std::string_view text, std::string_view setup_url) {
  const std::string_view body = trimmed_view(text);
  if (!body.starts_with('{')) return std::nullopt;
  std::set<std::string> seen;
  bool repeated = false;
  const json::parser_callback_t note_keys = [&](int depth, json::parse_event_t event,
                                                json& parsed) {
    if (event == json::parse_event_t::key && depth == 1 &&
        !seen.insert(parsed.get<std::string>()).second) {
      repeated = true;
    }
    return true;
  };
  const json value = json::parse(body, note_keys, false);
  if (value.is_discarded() || !value.is_object() || repeated) return std::nullopt;

  const auto password = value.find("password");
  if (password == value.end() || !password->is_string()) return std::nullopt;
  Saved saved;
  saved.password = password->get<std::string>();
  std::string cookies;
  for (const auto& [key, target] :
       {std::pair<const char*, std::string*>{"trust_token", &saved.trust_token},
        std::pair<const char*, std::string*>{"cookies", &cookies}}) {
    const auto member = value.find(key);
    if (member == value.end()) continue;
    if (!member->is_string()) return std::nullopt;
    *target = member->get<std::string>();
  }
  const auto scopes = value.find("cookie_scopes");
  saved.cookies = restore_cookies(cookies, scopes == value.end() ? nullptr : &*scopes, setup_url);
  return saved;
}

std::string icloud_saved_to_json(const Saved& saved) {
  nlohmann::ordered_json out;
  out["password"] = saved.password;
  if (!saved.trust_token.empty()) out["trust_token"] = saved.trust_token;
  if (!saved.cookies.empty()) {
    std::string text;
    nlohmann::ordered_json scopes = nlohmann::ordered_json::array();
    for (const auto& cookie : saved.cookies.cookies()) {
      if (!text.empty()) text += "; ";
      text += cookie.name + "=" + cookie.value;
      scopes.push_back({{"domain", cookie.domain},
                        {"host_only", cookie.host_only},
                        {"path", cookie.path},
                        {"secure", cookie.secure}});
    }
    out["cookies"] = text;
    out["cookie_scopes"] = std::move(scopes);
  }
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace quillon::engine::cloud::icloud
