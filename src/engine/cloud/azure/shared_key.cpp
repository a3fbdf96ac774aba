#include "engine/cloud/azure/shared_key.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <map>

#include "core/ascii.hpp"
#include "core/percent.hpp"
#include "engine/cloud/address_parts.hpp"
#include "engine/cloud/azure/common.hpp"
#include "engine/cloud/detail/url.hpp"
#include "engine/cloud/signing.hpp"

namespace quillon::engine::cloud::azure {

namespace {

// The standard headers of the string to sign, in the order the service reads them.
constexpr std::array<std::string_view, 11> kStandardHeaders = {"content-encoding",
                                                               "content-language",
                                                               "content-length",
                                                               "content-md5",
                                                               "content-type",
                                                               "date",
                                                               "if-modified-since",
                                                               "if-match",
                                                               "if-none-match",
                                                               "if-unmodified-since",
                                                               "range"};

// A header value as the signature sees it: visible ASCII and tabs, trimmed; anything else
// counts as empty.
std::string_view signed_value(std::string_view value) {
  if (!azure_is_visible_ascii(value)) return {};
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  return value;
}

struct UrlParts {
  std::string_view path;
  std::string_view query;
};

// The path (as written, "/" when empty) and the query of an absolute URL text.
UrlParts split_url(std::string_view url) {
  UrlParts parts;
  if (auto hash = url.find('#'); hash != std::string_view::npos) url = url.substr(0, hash);
  const std::size_t start = url.size() - cloud_split_address(url).rest.size();
  const std::size_t path_start = url.find_first_of("/?", start);
  if (path_start == std::string_view::npos) {
    parts.path = "/";
    return parts;
  }
  const std::size_t question = url.find('?', path_start);
  parts.path =
      url.substr(path_start, question == std::string_view::npos ? url.npos : question - path_start);
  if (parts.path.empty()) parts.path = "/";
  if (question != std::string_view::npos) parts.query = url.substr(question + 1);
  return parts;
}

// Form data: "+" is a space, then percent escapes.
std::string form_decode(std::string_view text) {
  std::string plus(text);
  std::replace(plus.begin(), plus.end(), '+', ' ');
  return core::percent_decode_lossy(plus);
}

std::string canonical_query(std::string_view query) {
  std::map<std::string, std::vector<std::string>> pairs;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (piece.empty()) continue;
    const std::size_t eq = piece.find('=');
    std::string name = core::ascii_lower(form_decode(piece.substr(0, eq)));
    std::string value =
        eq == std::string_view::npos ? std::string() : form_decode(piece.substr(eq + 1));
    pairs[std::move(name)].push_back(std::move(value));
  }
  std::string out;
  for (auto& [name, values] : pairs) {
    std::sort(values.begin(), values.end());
    out += '\n';
    out += name;
    out += ':';
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i > 0) out += ',';
      out += values[i];
    }
  }
  return out;
}

bool is_path_char(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

std::string azure_string_to_sign(std::string_view method, const HttpHeaders& headers,
                                 std::string_view url, std::string_view account) {
  std::string out(method);
  out += '\n';
  for (std::string_view name : kStandardHeaders) {
    std::string_view value = signed_value(headers.get(name).value_or(std::string_view{}));
    if (name == "content-length" && value == "0") value = {};
    out += value;
    out += '\n';
  }

  // A repeated "x-ms-" name is one entry whose values are joined in request order.
  std::vector<std::pair<std::string, std::string>> canonical;
  for (const auto& [raw_name, raw_value] : headers.items()) {
    std::string name = core::ascii_lower(raw_name);
    if (name.size() <= 4 || !name.starts_with("x-ms-")) continue;
    const std::string_view value = signed_value(raw_value);
    auto seen = std::find_if(canonical.begin(), canonical.end(),
                             [&](const auto& entry) { return entry.first == name; });
    if (seen == canonical.end()) {
      canonical.emplace_back(std::move(name), std::string(value));
    } else {
      seen->second += ',';
      seen->second += value;
    }
  }
  std::sort(canonical.begin(), canonical.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [name, value] : canonical) {
    out += name;
    out += ':';
    out += value;
    out += '\n';
  }

  const std::string sent = detail::encode_unsafe_url_chars(url);
  const UrlParts parts = split_url(sent);
  out += '/';
  out += account;
  out += parts.path;
  out += canonical_query(parts.query);
  return out;
}

std::string azure_shared_key_authorization(const AzureSharedKey& auth,
                                           std::string_view string_to_sign) {
  const std::string_view key(reinterpret_cast<const char*>(auth.key.data()), auth.key.size());
  const Digest256 digest = hmac_sha256(key, string_to_sign);
  return fmt::format("SharedKey {}:{}", auth.account, base64_encode(digest));
}

std::string azure_append_sas(std::string_view url, std::string_view sas_query) {
  std::string out(url);
  std::string tail;
  if (auto hash = out.find('#'); hash != std::string::npos) {
    tail = out.substr(hash);
    out.resize(hash);
  }
  const std::size_t question = out.find('?');
  if (question != std::string::npos && question + 1 < out.size()) {
    out += '&';
  } else if (question == std::string::npos) {
    out += '?';
  }
  out += sas_query;
  out += tail;
  return out;
}

std::string azure_encode_path_segment(std::string_view segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : segment) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_path_char(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string azure_append_path_segments(std::string_view url,
                                       const std::vector<std::string>& segments) {
  const std::size_t authority = url.size() - cloud_split_address(url).rest.size();
  const std::size_t path_start = std::min(url.find_first_of("/?#", authority), url.size());
  const std::size_t path_end = std::min(url.find_first_of("?#", path_start), url.size());
  std::string out(url.substr(0, path_start));
  std::string path(url.substr(path_start, path_end - path_start));
  if (path.empty()) path.push_back('/');
  if (path.size() > 1 && path.back() == '/') path.pop_back();
  bool at_root = path == "/";
  for (const auto& segment : segments) {
    if (segment == "." || segment == "..") continue;
    if (!at_root) path += '/';
    path += azure_encode_path_segment(segment);
    at_root = false;
  }
  out += path;
  out += url.substr(path_end);
  return out;
}

CloudResult<HttpRequest> azureblob_sign_request(const AzureAuth& auth, const CommandContext& ctx,
                                                HttpRequest request) {
  if (auto error = request.build_error()) {
    cloud_log_error(ctx, "Could not build the request: " + *error);
    return std::unexpected(CommandResult::Failed);
  }
  request.set_header("x-ms-date", http_date_text(std::chrono::system_clock::now()));
  request.set_header("x-ms-version", kBlobApiVersion);
  if (const auto* sas = std::get_if<AzureSas>(&auth)) {
    request.set_url(azure_append_sas(request.url(), sas->query));
    request.mark_secret();
    return request;
  }
  const auto* key = std::get_if<AzureSharedKey>(&auth);
  if (key == nullptr) return request;
  if (!azure_is_visible_ascii(key->account)) return std::unexpected(CommandResult::Failed);
  HttpHeaders headers = request.headers();
  if (auto length = request.sent_content_length()) {
    headers.add("content-length", std::to_string(*length));
  }
  const std::string text =
      azure_string_to_sign(request.method(), headers, request.url(), key->account);
  request.sensitive_header("authorization", azure_shared_key_authorization(*key, text));
  return request;
}

std::string azurefiles_build_url(const std::string& base_url, const AzureAuth& auth,
                                 const std::vector<std::string>& segments,
                                 const std::vector<std::pair<std::string, std::string>>& query) {
  std::string url = azure_append_path_segments(base_url, segments);
  std::string query_text;
  for (const auto& [name, value] : query) {
    if (!query_text.empty()) query_text += '&';
    query_text += core::percent_encode_component(name);
    query_text += '=';
    query_text += core::percent_encode_component(value);
  }
  if (!query_text.empty()) url += (url.find('?') == std::string::npos ? "?" : "&") + query_text;
  if (const auto* sas = std::get_if<AzureSas>(&auth)) url = azure_append_sas(url, sas->query);
  return url;
}

HttpRequest azurefiles_sign_request(const AzureFilesTarget& target, std::string_view method,
                                    const std::vector<std::string>& segments,
                                    const std::vector<std::pair<std::string, std::string>>& query,
                                    const std::vector<std::pair<std::string, std::string>>& headers,
                                    std::optional<std::uint64_t> content_length) {
  const std::string url = azurefiles_build_url(target.base_url, *target.auth, segments, query);
  HttpHeaders list;
  for (const auto& [name, value] : headers) list.add(name, value);
  list.add("x-ms-version", std::string(kFilesApiVersion));
  list.add("x-ms-date", http_date_text(std::chrono::system_clock::now()));
  if (content_length) list.add("content-length", std::to_string(*content_length));

  HttpRequest request = target.client->request(std::string(method), url);
  if (std::holds_alternative<AzureSas>(*target.auth)) request.mark_secret();
  if (const auto* key = std::get_if<AzureSharedKey>(target.auth)) {
    const std::string text = azure_string_to_sign(method, list, url, key->account);
    request.sensitive_header("authorization", azure_shared_key_authorization(*key, text));
  }
  for (const auto& [name, value] : list.items()) {
    // A source URL carries the SAS in SAS mode: a credential, like the authorization.
    if (core::ascii_iequals(name, "x-ms-file-rename-source") ||
        core::ascii_iequals(name, "x-ms-copy-source")) {
      request.sensitive_header(name, value);
    } else {
      request.header(name, value);
    }
  }
  if (content_length == 0u) request.body(Bytes{});
  return request;
}

}  // namespace quillon::engine::cloud::azure
