/*
 * Turns the HTML of a folder index page into the list of that folder's direct children.
 * index_page_links drives the work: it takes the raw hrefs from index_page_hrefs, decodes their
 * character references, rewrites them as text the URL parser accepts, resolves them against the
 * base address and filters the results by origin, query and depth. The order matters: references
 * are decoded before the URL is parsed, and the name is percent-decoded after the path has been
 * cut, so an encoded slash is not taken for a separator.
 */
#include "engine/cloud/httpindex/links.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include <boost/url.hpp>
#include <unordered_set>

#include "core/percent.hpp"
#include "core/unicode.hpp"
#include "engine/cloud/http_address.hpp"
#include "engine/cloud/restricted_names.hpp"

namespace quillon::engine::cloud::httpindex {

namespace urls = boost::urls;

namespace {

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The code point of a numeric reference's text ("#38", "#x26"); none when it is not one that
// fits 32 bits or names no Unicode scalar value.
std::optional<char32_t> numeric_reference(std::string_view name) {
  if (!name.starts_with('#')) return std::nullopt;
  name.remove_prefix(1);
  unsigned base = 10;
  if (name.starts_with('x') || name.starts_with('X')) {
    base = 16;
    name.remove_prefix(1);
  }
  // One "+" is accepted, so "#+38" reads as 38; "#", "#x" and "#+" leave no digits and give none.
  if (name.starts_with('+')) name.remove_prefix(1);
  if (name.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : name) {
    unsigned digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (base == 16 && is_hex(c)) {
      // Setting bit 0x20 folds upper case to lower: "F" (0x46) becomes "f" (0x66), and 0x66 - 0x61
      // + 10 is 15.
      digit = static_cast<unsigned>((c | 0x20) - 'a' + 10);
    } else {
      return std::nullopt;
    }
    value = value * base + digit;
    // Checked after each digit, so the value multiplied next fits 32 bits and the 64-bit product
    // can't wrap, however long the text is.
    if (value > UINT32_MAX) return std::nullopt;
  }
  if ((value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF) return std::nullopt;
  return static_cast<char32_t>(value);
}

// A link text made fit for the URL parser the way browsers read hrefs: tabs and line breaks
// dropped, "\" read as "/", and the characters a URL cannot hold percent-encoded.
std::string url_reference_text(std::string_view href) {
  std::string out;
  out.reserve(href.size());
  bool in_fragment = false;
  for (std::size_t i = 0; i < href.size(); ++i) {
    const char c = href[i];
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '\\' && !in_fragment) {
      out += '/';
      continue;
    }
    // A "%" with two hex digits after it is kept as an escape; any other is encoded itself, so
    // "a%2Fb" stays and "100%" becomes "100%25".
    const bool escape =
        c == '%' && i + 2 < href.size() && is_hex(href[i + 1]) && is_hex(href[i + 2]);
    const bool bad = byte <= 0x20 || byte >= 0x7F ||
                     std::string_view("\"<>^`{|}[]").find(c) != std::string_view::npos ||
                     (c == '%' && !escape) || (c == '#' && in_fragment);
    // Set after `bad` is worked out, so the first "#" stays as the fragment's start and later ones
    // are encoded: "a#b#c" becomes "a#b%23c".
    if (c == '#') in_fragment = true;
    if (bad) {
      out += fmt::format("%{:02X}", byte);
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

const re2::RE2& index_link_regex() {
  static const re2::RE2 pattern = [] {
    re2::RE2::Options options;
    // Bytes, not UTF-8: a page with broken text is still scanned, and "[^>]" steps over any
    // byte the way it does over any character.
    options.set_encoding(re2::RE2::Options::EncodingLatin1);
    options.set_log_errors(false);
    // The lazy run stops at the first href it can match, and "[^>]" keeps it from leaving the tag.
    // A quoted value may be empty; a bare one needs at least one character.
    return re2::RE2(R"re((?is)<a\s[^>]*?\bhref\s*=\s*(?:"([^"]*)"|'([^']*)'|([^\s>"']+)))re",
                    options);
  }();
  return pattern;
}

std::vector<std::string> index_page_hrefs(std::string_view page) {
  std::vector<std::string> out;
  re2::StringPiece input(page.data(), page.size());
  re2::StringPiece groups[3];
  while (re2::RE2::FindAndConsume(&input, index_link_regex(), &groups[0], &groups[1], &groups[2])) {
    for (const auto& group : groups) {
      // A group that took no part in the match has null data, while an empty quoted value has a
      // pointer and length 0, so href="" is still returned as an empty text.
      if (group.data() != nullptr) {
        out.emplace_back(group.data(), group.size());
        break;
      }
    }
  }
  return out;
}

std::string decode_character_references(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '&') {
      out += text[i++];
      continue;
    }
    // The ";" must lie within 12 bytes of the "&", which is just enough for "&#x0010FFFF;". A
    // longer reference stays as plain text.
    const std::string_view window = text.substr(i, 12);
    const auto semicolon = window.find(';');
    std::optional<std::string_view> replacement;
    std::string numeric;
    if (semicolon != std::string_view::npos) {
      const std::string_view name = window.substr(1, semicolon - 1);
      if (name == "lt") replacement = "<";
      if (name == "gt") replacement = ">";
      if (name == "amp") replacement = "&";
      if (name == "quot") replacement = "\"";
      if (name == "apos") replacement = "'";
      if (auto code = numeric_reference(name)) {
        append_utf8(numeric, *code);
        replacement = numeric;
      }
    }
    if (!replacement) {
      // Only the "&" is copied and the scan goes on right behind it, so "&&lt;" gives "&<".
      // Replacements are not scanned again: "&amp;lt;" gives "&lt;".
      out += '&';
      ++i;
      continue;
    }
    out += *replacement;
    i += semicolon + 1;
  }
  return out;
}

std::vector<IndexLink> index_page_links(std::string_view page, std::string_view base_url) {
  std::vector<IndexLink> out;
  auto base = urls::parse_absolute_uri(base_url);
  const auto base_origin = url_origin(base_url);
  if (!base || !base_origin) return out;
  const std::string_view base_path(base->encoded_path().data(), base->encoded_path().size());
  std::unordered_set<std::string> seen;
  urls::url resolved;
  for (const std::string& href : index_page_hrefs(page)) {
    // Trimming comes before decoding, so a space written as "&#32;" survives and becomes "%20".
    const std::string text =
        url_reference_text(decode_character_references(core::trim_unicode_whitespace(href)));
    auto reference = urls::parse_uri_reference(text);
    if (!reference) continue;
    resolved.clear();
    if (!urls::resolve(*base, *reference, resolved)) continue;
    const std::string_view whole(resolved.buffer().data(), resolved.buffer().size());
    if (whole.find('?') != std::string_view::npos) continue;
    if (url_origin(whole) != base_origin) continue;
    const std::string_view path(resolved.encoded_path().data(), resolved.encoded_path().size());
    // Compared in encoded form. With the base "/pub/", "/pub/a/" leaves "a/", a folder; "/pub/"
    // itself is dropped here, and "/pub/a/b" by the slash test below.
    if (!path.starts_with(base_path) || path.size() == base_path.size()) continue;
    std::string_view rest = path.substr(base_path.size());
    const bool is_dir = rest.ends_with('/');
    if (is_dir) rest.remove_suffix(1);
    if (rest.find('/') != std::string_view::npos) continue;
    // "a%2Fb" passed the slash test as one segment; decoded it holds a "/", which the check below
    // refuses.
    std::string name = core::percent_decode_lossy(rest);
    // The name becomes a local file name when downloaded, so NUL is refused as well.
    if (name.empty() || name == "." || name == ".." ||
        name.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) {
      continue;
    }
    // Names hold no "/" by now, so the added one keeps a file "a" and a folder "a/" apart as two
    // entries.
    if (!seen.insert(is_dir ? name + "/" : name).second) continue;
    out.push_back({std::move(name), is_dir});
  }
  return out;
}

}  // namespace quillon::engine::cloud::httpindex
