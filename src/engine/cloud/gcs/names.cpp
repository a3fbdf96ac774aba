#include "engine/cloud/gcs/names.hpp"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <nlohmann/json.hpp>

#include "core/decimal.hpp"
#include "core/unicode.hpp"
#include "engine/cloud/epoch_time.hpp"
#include "engine/cloud/header_values.hpp"
#include "engine/cloud/reply_items.hpp"
#include "engine/cloud/timestamps.hpp"

namespace quillon::engine::cloud::gcs {

namespace {

constexpr std::string_view kNulSymbol = "\xE2\x90\x80";       // U+2400
constexpr std::string_view kLineFeedSymbol = "\xE2\x90\x8A";  // U+240A
constexpr std::string_view kReturnSymbol = "\xE2\x90\x8D";    // U+240D
constexpr std::string_view kSolidus = "\xEF\xBC\x8F";         // U+FF0F
constexpr std::string_view kQuote = "\xE2\x80\x9B";           // U+201B
constexpr std::string_view kStop = "\xEF\xBC\x8E";            // U+FF0E

// Characters that stand for others, so that a name holding one is quoted.
constexpr std::array<std::string_view, 5> kQuoted = {kNulSymbol, kLineFeedSymbol, kReturnSymbol,
                                                     kSolidus, kQuote};

struct WholeName {
  std::string name;
  std::string encoded;
};
const std::array<WholeName, 4>& whole_names() {
  static const std::array<WholeName, 4> names = {
      WholeName{".", std::string(kStop)},
      WholeName{"..", std::string(kStop) + std::string(kStop)},
      WholeName{std::string(kStop), std::string(kQuote) + std::string(kStop)},
      WholeName{
          std::string(kStop) + std::string(kStop),
          std::string(kQuote) + std::string(kStop) + std::string(kQuote) + std::string(kStop)},
  };
  return names;
}

}  // namespace

std::string gcs_encode_name(std::string_view name) {
  for (const auto& whole : whole_names()) {
    if (name == whole.name) return whole.encoded;
  }
  std::string out;
  out.reserve(name.size());
  for (std::size_t pos = 0; pos < name.size();) {
    const char c = name[pos];
    if (c == '\0' || c == '\n' || c == '\r' || c == '/') {
      out += c == '\0'   ? kNulSymbol
             : c == '\n' ? kLineFeedSymbol
             : c == '\r' ? kReturnSymbol
                         : kSolidus;
      ++pos;
      continue;
    }
    bool quoted = false;
    for (const auto symbol : kQuoted) {
      if (name.substr(pos).starts_with(symbol)) {
        out += kQuote;
        out += symbol;
        pos += symbol.size();
        quoted = true;
        break;
      }
    }
    if (!quoted) out += name[pos++];
  }
  return out;
}

std::string gcs_decode_name(std::string_view encoded) {
  for (const auto& whole : whole_names()) {
    if (encoded == whole.encoded) return whole.name;
  }
  std::string out;
  out.reserve(encoded.size());
  bool literal = false;
  for (std::size_t pos = 0; pos < encoded.size();) {
    const std::string_view rest = encoded.substr(pos);
    if (literal) {
      const std::size_t length =
          std::max<std::size_t>(1, core::decode_utf8_at(encoded, pos).length);
      out += rest.substr(0, length);
      pos += length;
      literal = false;
    } else if (rest.starts_with(kQuote)) {
      literal = true;
      pos += kQuote.size();
    } else if (rest.starts_with(kNulSymbol)) {
      out += '\0';
      pos += kNulSymbol.size();
    } else if (rest.starts_with(kLineFeedSymbol)) {
      out += '\n';
      pos += kLineFeedSymbol.size();
    } else if (rest.starts_with(kReturnSymbol)) {
      out += '\r';
      pos += kReturnSymbol.size();
    } else if (rest.starts_with(kSolidus)) {
      out += '/';
      pos += kSolidus.size();
    } else {
      out += encoded[pos++];
    }
  }
  return out;
}

std::vector<std::string> gcs_encode_segments(const std::vector<std::string>& segments) {
  std::vector<std::string> out;
  out.reserve(segments.size());
  for (const auto& segment : segments) out.push_back(gcs_encode_name(segment));
  return out;
}

json gcs_mtime_metadata(core::FileTime modified) {
  using namespace std::chrono;
  const auto seconds = floor<std::chrono::seconds>(modified);
  const auto day = floor<days>(seconds);
  const year_month_day date{day};
  const hh_mm_ss time{seconds - day};
  const auto nanos = duration_cast<nanoseconds>(modified - seconds).count();
  json out = json::object();
  out["goog-reserved-file-mtime"] = std::to_string(seconds.time_since_epoch().count());
  out["mtime"] =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:09}Z", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  time.hours().count(), time.minutes().count(), time.seconds().count(), nanos);
  return out;
}

std::optional<core::FileTime> gcs_read_mtime(const json& object) {
  if (!object.is_object()) return std::nullopt;
  if (const auto metadata = object.find("metadata");
      metadata != object.end() && metadata->is_object()) {
    if (auto text = json_text_member(*metadata, "mtime")) {
      if (auto time = parse_rfc3339(core::trim_unicode_whitespace(*text))) return time;
    }
    if (auto text = json_text_member(*metadata, "goog-reserved-file-mtime")) {
      if (auto seconds = core::parse_decimal_i64(core::trim_unicode_whitespace(*text))) {
        if (auto time = cloud_time_from_epoch_seconds(*seconds)) return time;
      }
    }
  }
  if (auto text = json_text_member(object, "updated")) {
    return parse_rfc3339(core::trim_unicode_whitespace(*text));
  }
  return std::nullopt;
}

std::optional<std::uint64_t> gcs_object_size(const json& object) {
  if (!object.is_object()) return std::nullopt;
  const auto size = object.find("size");
  if (size == object.end()) return std::nullopt;
  if (size->is_string()) {
    if (auto value = core::parse_decimal_u64(size->get_ref<const std::string&>(),
                                             core::DecimalSign::PlusAllowed)) {
      return value;
    }
  }
  if (size->is_number_unsigned()) return size->get<std::uint64_t>();
  if (size->is_number_integer() && size->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(size->get<std::int64_t>());
  }
  return std::nullopt;
}

std::uint64_t gcs_next_upload_offset(std::optional<std::string_view> range) {
  if (!range || !cloud_header_token(*range)) return 0;
  const auto dash = range->rfind('-');
  if (dash == std::string_view::npos) return 0;
  std::string_view last = range->substr(dash + 1);
  while (!last.empty() && (last.front() == ' ' || last.front() == '\t')) last.remove_prefix(1);
  while (!last.empty() && (last.back() == ' ' || last.back() == '\t')) last.remove_suffix(1);
  const auto value = core::parse_decimal_u64(last, core::DecimalSign::PlusAllowed);
  if (!value || *value == UINT64_MAX) return 0;
  return *value + 1;
}

}  // namespace quillon::engine::cloud::gcs
