// Mail.ru Cloud's pure pieces: the binary meta-server requests, the content hash, name
// patterns and listing items.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/percent.hpp"
#include "core/unicode.hpp"
#include "engine/cloud/epoch_time.hpp"
#include "engine/cloud/json_records.hpp"
#include "engine/cloud/mailru/backend.hpp"
#include "engine/cloud/reply_items.hpp"
#include "engine/cloud/restricted_names.hpp"

namespace quillon::engine::cloud::mailru {

namespace {

// The first byte of each request, by which the operations differ; a zero byte follows it.
constexpr std::uint8_t kCreateFolder = 106;
constexpr std::uint8_t kRename = 105;
constexpr std::uint8_t kAddFile = 103;

}  // namespace

void mailru_write_number(Bytes& out, std::uint64_t value) {
  // The test stands at the end so that zero still writes one byte. 300 gives 0xAC 0x02: the low
  // seven bits are 0x2C, marked with 0x80 because 2 is left over.
  do {
    std::uint8_t byte = value & 0x7f;
    value >>= 7;
    if (value != 0) byte |= 0x80;
    out.push_back(byte);
  } while (value != 0);
}

void mailru_write_string(Bytes& out, std::string_view text) {
  // The count includes the closing zero byte: "/a" is written as 03 2F 61 00, and an empty text as
  // 01 00.
  mailru_write_number(out, text.size() + 1);
  out.insert(out.end(), text.begin(), text.end());
  out.push_back(0);
}

Bytes mailru_create_folder_request(std::string_view path) {
  // For "/a" the whole request is 6A 00 03 2F 61 00 00; the last zero is a field of its own, not
  // the end of the string.
  Bytes out = {kCreateFolder, 0};
  mailru_write_string(out, path);
  out.push_back(0);
  return out;
}

Bytes mailru_rename_request(std::string_view from, std::string_view to) {
  // Each path is followed by its own extra zero byte, the old path first.
  Bytes out = {kRename, 0};
  mailru_write_string(out, from);
  out.push_back(0);
  mailru_write_string(out, to);
  out.push_back(0);
  return out;
}

Bytes mailru_add_file_request(std::string_view path, std::uint64_t size, std::int64_t mtime,
                              const ContentHash& hash) {
  Bytes out = {kAddFile, 0};
  mailru_write_string(out, path);
  mailru_write_number(out, size);
  // A time before 1970 is sent as 0; cast directly, -1 would become 18446744073709551615.
  mailru_write_number(out, mtime < 0 ? 0 : static_cast<std::uint64_t>(mtime));
  out.push_back(0);
  // The hash goes in as 20 raw bytes with no length before it, unlike the path.
  out.insert(out.end(), hash.begin(), hash.end());
  out.push_back(1);
  return out;
}

std::string mailru_form_encode(const std::vector<QueryPair>& pairs) {
  std::string out;
  for (const auto& [key, value] : pairs) {
    if (!out.empty()) out += '&';
    // Keys are not encoded, so they must be plain words without "&" or "=".
    out += key + "=" + core::percent_encode_component(value);
  }
  return out;
}

// --- Content hash ------------------------------------------------------------------------

MailruHasher::MailruHasher() : sha1_(crypto::DigestAlgorithm::Sha1) { sha1_.update("mrCloud"); }

void MailruHasher::update(std::span<const std::uint8_t> bytes) {
  sha1_.update(bytes);
  count_ += bytes.size();
  // Only a file of at most 20 bytes is its own hash: the head is kept until it is longer.
  if (count_ <= 20) head_.insert(head_.end(), bytes.begin(), bytes.end());
}

ContentHash MailruHasher::finish() {
  // Starts as all zeros, which is the padding: the bytes 61 62 63 give themselves and 17 zeros,
  // and an empty file gives 20 zeros.
  ContentHash out{};
  if (count_ <= 20) {
    std::copy(head_.begin(), head_.end(), out.begin());
    return out;
  }
  // The count goes in last, so a file of 21 bytes ends with the text "21". This changes the
  // digest: call finish once, after the last update.
  sha1_.update(std::to_string(count_));
  sha1_.finish_to(out);
  return out;
}

std::string mailru_hash_text(const ContentHash& hash) {
  std::string out;
  // Two digits for each byte, so 0x0A gives "0a" and the text is 40 characters long.
  for (std::uint8_t byte : hash) out += fmt::format("{:02x}", byte);
  return out;
}

// --- Names -------------------------------------------------------------------------------

bool mailru_wildcard_match(std::u32string_view pattern, std::u32string_view name) {
  std::size_t p = 0;
  std::size_t n = 0;
  // The last "*" seen and where in the name its run ended: a mismatch lets it take one more.
  std::optional<std::size_t> star;
  std::size_t star_name = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == U'?' || pattern[p] == name[n])) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == U'*') {
      // The run starts out empty; the name position stays where it is until a mismatch lengthens
      // the run.
      star = p++;
      star_name = n;
    } else if (star) {
      // With "*ab" and "aab", the first "a" fits but "b" meets the second "a". The run then takes
      // one character, and matching starts again after the star at the second "a", where "ab"
      // fits.
      p = *star + 1;
      n = ++star_name;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == U'*') ++p;
  // The name is used up here, so what is left of the pattern has nothing to match: "ab?" fails for
  // "ab".
  return p == pattern.size();
}

bool mailru_speedup_matches(std::string_view patterns, std::string_view name) {
  // Both sides are compared as lower-case code points, so "?" stands for a whole character, not
  // one byte of it.
  const std::u32string wanted =
      utf8_code_points(core::utf8_to_lower(core::trim_unicode_whitespace(name)));
  while (true) {
    const auto comma = patterns.find(',');
    const std::string piece =
        core::utf8_to_lower(core::trim_unicode_whitespace(patterns.substr(0, comma)));
    // Empty pieces are passed over, as in "*.avi,,*.mkv"; an empty list matches no name.
    if (!piece.empty() && mailru_wildcard_match(utf8_code_points(piece), wanted)) return true;
    if (comma == std::string_view::npos) return false;
    patterns.remove_prefix(comma + 1);
  }
}

std::optional<DirEntry> mailru_read_item(const json& item) {
  const auto name = json_text_member(item, "name");
  const auto kind = json_text_member(item, "kind");
  if (!name || name->empty() || !kind) return std::nullopt;
  DirEntry entry;
  entry.name = *name;
  if (*kind == "file") {
    entry.size = cloud_json_size_member(item, "size");
  } else if (*kind == "folder" || *kind == "shared" || *kind == "mounted" ||
             *kind == "camera-upload") {
    entry.is_dir = true;
  } else {
    return std::nullopt;
  }
  // Zero counts as no time. The upper limit keeps the cast to a signed number from turning
  // negative.
  if (const auto mtime = json_count_member(item, "mtime");
      mtime && *mtime > 0 && *mtime <= static_cast<std::uint64_t>(INT64_MAX)) {
    entry.mtime = cloud_time_from_epoch_seconds(static_cast<std::int64_t>(*mtime));
    if (entry.mtime) entry.mtime_precision = kTimePrecisionSecond;
  }
  return entry;
}

std::chrono::seconds mailru_dispatcher_lifetime(char letter) {
  switch (letter) {
    case 'm':
      return std::chrono::seconds(1200);
    case 'u':
      return std::chrono::seconds(1800);
    // Download servers, and every other letter, get the shortest time.
    default:
      return std::chrono::seconds(180);
  }
}

}  // namespace quillon::engine::cloud::mailru
