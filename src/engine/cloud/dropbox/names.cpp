// Dropbox names, paths, the header form of call arguments and the reading of error summaries.
#include <nlohmann/json.hpp>

#include "core/ascii.hpp"
#include "core/unicode.hpp"
#include "engine/cloud/dropbox/backend.hpp"
#include "engine/cloud/http_address.hpp"
#include "engine/cloud/lookalike_names.hpp"
#include "engine/cloud/oauth.hpp"
#include "engine/cloud/reply_body.hpp"
#include "engine/cloud/reply_items.hpp"
#include "engine/cloud/request.hpp"

namespace quillon::engine::cloud::dropbox {

namespace {

// What Dropbox cannot store: NUL, "/", backslash and DEL.
constexpr LookalikeRange kRefused[] = {
    {0x00, 0x00, 0x2400},
    {U'/', U'/', 0xFF0F},
    {U'\\', U'\\', 0xFF3C},
    {0x7F, 0x7F, 0x2421},
};

}  // namespace

std::string dropbox_encode_name(std::string_view name) {
  return lookalike_encode_name(name, kRefused);
}

std::string dropbox_decode_name(std::string_view name) {
  return lookalike_decode_name(name, kRefused);
}

std::string dropbox_path(const std::vector<std::string>& segments,
                         std::optional<std::string_view> name) {
  std::string out;
  for (const auto& segment : segments) {
    out += '/';
    out += dropbox_encode_name(segment);
  }
  if (name) {
    out += '/';
    out += dropbox_encode_name(*name);
  }
  return out;
}

std::string dropbox_api_arg_json(const nlohmann::json& argument) {
  // nlohmann writes every character above U+007F as "\u" escapes of its UTF-16 code units in
  // lower-case hex, control characters as escapes too; DEL is left to do.
  const std::string dumped = argument.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
  std::string out;
  out.reserve(dumped.size());
  for (char c : dumped) {
    if (c == '\x7f') {
      out += "\\u007f";
    } else {
      out += c;
    }
  }
  return out;
}

std::string dropbox_error_summary(std::string_view body) {
  const nlohmann::json parsed = cloud_json_or_null(body);
  if (parsed.is_object()) {
    if (auto summary = json_text_member(parsed, "error_summary")) return *summary;
  }
  return std::string(body);
}

std::string dropbox_summary_for_log(std::string_view summary) {
  while (summary.ends_with('/')) summary.remove_suffix(1);
  while (summary.ends_with('.')) summary.remove_suffix(1);
  return std::string(summary);
}

CommandResult dropbox_error_code(const DropboxError& error) {
  if (const auto* kind = std::get_if<CommandResult>(&error)) return *kind;
  const auto& summary = std::get<DropboxConflict>(error).summary;
  return summary.find("insufficient_space") != std::string::npos ? CommandResult::FailedFinal
                                                                 : CommandResult::Failed;
}

bool dropbox_conflict_starts_with(const DropboxError& error, std::string_view prefix) {
  const auto* conflict = std::get_if<DropboxConflict>(&error);
  return conflict != nullptr && conflict->summary.starts_with(prefix);
}

DropboxEndpoints dropbox_endpoints(std::string_view host, std::uint16_t port,
                                   const DropboxHosts& hosts) {
  const std::string trimmed(core::trim_unicode_whitespace(host));
  if (trimmed.empty() || core::ascii_iequals(trimmed, hosts.api)) {
    return {"https://" + hosts.api, "https://" + hosts.content,
            "https://" + hosts.api + "/oauth2/token"};
  }
  const std::string base = cloud_site_base_url(trimmed, port);
  return {base, base, base + "/oauth2/token"};
}

std::string dropbox_normalise_password(std::string_view password) {
  const std::string trimmed(core::trim_unicode_whitespace(password));
  if (trimmed.empty() || trimmed.front() == '{' || oauth_token_from_json(trimmed)) {
    return std::string(password);
  }
  return oauth_token_to_json({trimmed, "bearer", "", ""});
}

}  // namespace quillon::engine::cloud::dropbox
