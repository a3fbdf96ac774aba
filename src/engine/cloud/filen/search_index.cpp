// The account's search index: keyed hashes of pieces of each new item's name, registered after
// an upload, a new folder or a rename. Best effort: a failure never fails the operation.
#include <fmt/format.h>

#include <set>

#include "core/ascii.hpp"
#include "core/unicode.hpp"
#include "engine/cloud/filen/backend.hpp"
#include "engine/cloud/restricted_names.hpp"
#include "engine/crypto/digest.hpp"

namespace quillon::engine::cloud::filen {

namespace {

// A name of several hundred characters gives thousands of pieces: only the first are sent.
constexpr std::size_t kMaxTokens = 4096;
// Counted in code points, not bytes: a letter that takes three bytes in UTF-8 still counts as one.
constexpr std::size_t kLongestRun = 8;

std::string utf8_of(std::u32string_view code_points) {
  std::string out;
  for (char32_t c : code_points) core::append_utf8(out, c);
  return out;
}

}  // namespace

// Trims and lower-cases the name, then collects the whole of it and its runs of 2 to 8 code
// points, without duplicates. "Abcd" gives ab, abc, abcd, bc, bcd and cd: the whole name is also a
// run here, and the set keeps it once. A name of 589 code points can just reach the limit, with
// 4095 runs and the name itself.
std::vector<std::string> filen_search_tokens(std::string_view name) {
  const std::u32string chars =
      utf8_code_points(core::utf8_to_lower(core::trim_unicode_whitespace(name)));
  if (chars.empty()) return {};
  std::set<std::string> tokens;
  // The runs below are 2 to 8 long, so a name of one code point, or of more than eight, gets its
  // full text only from here.
  tokens.insert(utf8_of(chars));
  const std::u32string_view all = chars;
  for (std::size_t i = 0; i < all.size(); ++i) {
    for (std::size_t j = 2; j <= kLongestRun && i + j <= all.size(); ++j) {
      tokens.insert(utf8_of(all.substr(i, j)));
    }
  }
  std::vector<std::string> out;
  out.reserve(std::min(tokens.size(), kMaxTokens));
  for (auto& token : tokens) {
    if (out.size() == kMaxTokens) break;
    out.push_back(token);
  }
  return out;
}

// Goes by the text after the last dot, whatever its case: "A.TAR.GZ" is looked up as "gz" and,
// like a name with no dot, gets the general type. The view returned points at a string literal, so
// it stays valid.
std::string_view filen_mime_type(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  const std::string extension = core::ascii_lower(name.substr(dot + 1));
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {"txt", "text/plain"},        {"log", "text/plain"},      {"md", "text/plain"},
      {"html", "text/html"},        {"htm", "text/html"},       {"csv", "text/csv"},
      {"json", "application/json"}, {"pdf", "application/pdf"}, {"zip", "application/zip"},
      {"jpg", "image/jpeg"},        {"jpeg", "image/jpeg"},     {"png", "image/png"},
      {"gif", "image/gif"},         {"webp", "image/webp"},     {"svg", "image/svg+xml"},
      {"mp3", "audio/mpeg"},        {"mp4", "video/mp4"},
  };
  for (const auto& [ext, type] : kTypes) {
    if (extension == ext) return type;
  }
  return "application/octet-stream";
}

Task<void> FilenBackend::filen_search_index_add(const CommandContext& ctx, const std::string& uuid,
                                                std::string_view name, std::string_view type) {
  // read_search_index_key leaves this key unset when the private key of an auth version 2 account
  // can't be read: the item is then not indexed.
  if (!keys_.hmac_key) co_return;
  json items = json::array();
  for (const std::string& token : filen_search_tokens(name)) {
    items.push_back(
        {{"hash", crypto::hex_lower(crypto::hmac_sha256(*keys_.hmac_key, crypto::bytes_of(token)))},
         {"type", type},
         {"uuid", uuid}});
  }
  const json body = {{"items", std::move(items)}};
  auto added = co_await filen_api_request(ctx, "POST", "/v3/search/add", &body);
  if (!added) {
    send_log(ctx, LogKind::Trace1,
             fmt::format("Couldn't update Filen's search index: {}",
                         filen_failure_debug(added.error())));
  }
}

}  // namespace quillon::engine::cloud::filen
