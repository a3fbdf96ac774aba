#include "engine/cloud/helpers.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <boost/url/parse.hpp>
#include <cerrno>
#include <chrono>
#include <expected>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>
#include <system_error>

#include "core/ascii.hpp"
#include "core/decimal.hpp"
#include "engine/blocking.hpp"
#include "engine/cloud/epoch_time.hpp"
#include "engine/cloud/reply_body.hpp"
#include "engine/deadline.hpp"

namespace quillon::engine::cloud {

namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Reads exactly `count` ASCII digits at `pos`.
std::optional<int> digits(std::string_view text, std::size_t& pos, std::size_t count) {
  if (pos + count > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  pos += count;
  return value;
}

bool expect(std::string_view text, std::size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

// The instant of a calendar date and time of day at a UTC offset, through the one conversion
// every service time takes.
std::optional<core::FileTime> civil_time(int year, int month, int day, int hour, int minute,
                                         int second, nanoseconds fraction, int offset_minutes) {
  return cloud_time_from_civil({.year = year,
                                .month = static_cast<unsigned>(month),
                                .day = static_cast<unsigned>(day),
                                .hour = static_cast<unsigned>(hour),
                                .minute = static_cast<unsigned>(minute),
                                .second = static_cast<unsigned>(second),
                                .fraction = fraction,
                                .offset_minutes = offset_minutes});
}

constexpr char32_t kEscapeMark = 0x201B;

bool is_scalar(char32_t c) { return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF); }

std::optional<char32_t> full_width(char32_t c) {
  const char32_t wide = c + 0xFEE0;
  if (!is_scalar(wide)) return std::nullopt;
  return wide;
}

// The restricted character whose full-width form `c` is; none when it is no such form.
std::optional<char32_t> restricted_of_full_width(char32_t c, std::u32string_view restricted) {
  for (char32_t r : restricted) {
    if (full_width(r) == c) return r;
  }
  return std::nullopt;
}

// --- RFC 2822 ----------------------------------------------------------------------------

std::optional<int> month_number(std::string_view name) {
  static constexpr std::array<std::string_view, 12> kMonths = {
      "jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
  for (std::size_t i = 0; i < kMonths.size(); ++i) {
    if (core::ascii_iequals(name, kMonths[i])) return static_cast<int>(i) + 1;
  }
  return std::nullopt;
}

bool is_weekday(std::string_view name) {
  static constexpr std::array<std::string_view, 7> kDays = {"mon", "tue", "wed", "thu",
                                                            "fri", "sat", "sun"};
  for (auto d : kDays) {
    if (core::ascii_iequals(name, d)) return true;
  }
  return false;
}

// The zone's offset from UTC in minutes.
std::optional<int> zone_offset(std::string_view zone) {
  if (zone.size() == 5 && (zone[0] == '+' || zone[0] == '-')) {
    std::size_t pos = 1;
    auto h = digits(zone, pos, 2);
    auto m = digits(zone, pos, 2);
    if (!h || !m || *m > 59) return std::nullopt;
    const int offset = *h * 60 + *m;
    return zone[0] == '-' ? -offset : offset;
  }
  struct Named {
    std::string_view name;
    int offset;
  };
  static constexpr std::array<Named, 12> kZones = {{{"UT", 0},
                                                    {"UTC", 0},
                                                    {"GMT", 0},
                                                    {"Z", 0},
                                                    {"EST", -300},
                                                    {"EDT", -240},
                                                    {"CST", -360},
                                                    {"CDT", -300},
                                                    {"MST", -420},
                                                    {"MDT", -360},
                                                    {"PST", -480},
                                                    {"PDT", -420}}};
  for (const auto& z : kZones) {
    if (core::ascii_iequals(zone, z.name)) return z.offset;
  }
  return std::nullopt;
}

std::optional<core::FileTime> parse_rfc2822(std::string_view text) {
  std::vector<std::string_view> words;
  for (std::size_t pos = 0; pos < text.size();) {
    while (pos < text.size() && is_ascii_space(text[pos])) ++pos;
    std::size_t end = pos;
    while (end < text.size() && !is_ascii_space(text[end])) ++end;
    if (end > pos) words.push_back(text.substr(pos, end - pos));
    pos = end;
  }
  std::size_t w = 0;
  if (w < words.size()) {
    std::string_view first = words[w];
    if (first.ends_with(',')) first.remove_suffix(1);
    if (is_weekday(first)) {
      ++w;
      if (!words[w - 1].ends_with(',')) {
        if (w < words.size() && words[w] == ",") ++w;
      }
    }
  }
  if (words.size() - w != 5) return std::nullopt;
  auto number = [](std::string_view s) -> std::optional<int> {
    if (s.empty() || s.size() > 4) return std::nullopt;
    std::size_t pos = 0;
    return digits(s, pos, s.size());
  };
  auto day = number(words[w]);
  auto month = month_number(words[w + 1]);
  auto year = number(words[w + 2]);
  if (!day || !month || !year || words[w + 2].size() < 2) return std::nullopt;
  if (words[w + 2].size() == 2) *year += *year < 50 ? 2000 : 1900;
  if (words[w + 2].size() == 3) *year += 1900;
  std::string_view clock = words[w + 3];
  std::size_t pos = 0;
  auto hour = digits(clock, pos, 2);
  if (!hour || !expect(clock, pos, ':')) return std::nullopt;
  auto minute = digits(clock, pos, 2);
  std::optional<int> second = 0;
  if (pos < clock.size()) {
    if (!expect(clock, pos, ':')) return std::nullopt;
    second = digits(clock, pos, 2);
  }
  if (!minute || !second || pos != clock.size()) return std::nullopt;
  auto offset = zone_offset(words[w + 4]);
  if (!offset) return std::nullopt;
  return civil_time(*year, *month, *day, *hour, *minute, *second, nanoseconds(0), *offset);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Site settings

std::string site_setting_or_default(const core::Server& site, std::string_view key,
                                    std::string_view fallback) {
  const std::string value = core::server_get_extra_setting(site, key);
  std::string_view trimmed = core::trim_unicode_whitespace(value);
  if (trimmed.empty()) return std::string(fallback);
  return std::string(trimmed);
}

std::uint64_t site_setting_mib(const core::Server& site, std::string_view key,
                               std::uint64_t default_mib) {
  constexpr std::uint64_t kMiB = 1u << 20;
  const std::uint64_t fallback =
      default_mib > UINT64_MAX / kMiB ? UINT64_MAX / kMiB * kMiB : default_mib * kMiB;
  const std::string value = core::server_get_extra_setting(site, key);
  std::string_view text = core::trim_unicode_whitespace(value);
  const auto number = core::parse_decimal_u64(text, core::DecimalSign::PlusAllowed);
  // Zero, and sizes whose bytes do not fit 64 bits, give the default.
  if (!number || *number == 0 || *number > UINT64_MAX / kMiB) return fallback;
  return *number * kMiB;
}

std::optional<std::string> cloud_https_base_url(const core::Server& site,
                                                std::string_view default_host) {
  std::string_view host = core::trim_unicode_whitespace(site.host);
  while (!host.empty() && host.back() == '/') host.remove_suffix(1);
  if (host.empty() || core::ascii_iequals(host, default_host)) return std::nullopt;
  std::string url = host.find("://") != std::string_view::npos ? std::string(host)
                                                               : "https://" + std::string(host);
  if (site.port != 0 && site.port != 443) url += fmt::format(":{}", site.port);
  return url;
}

std::string CloudEndpoint::authority() const {
  return port ? fmt::format("{}:{}", host, *port) : host;
}

std::string CloudEndpoint::base_url() const { return fmt::format("{}://{}", scheme, authority()); }

std::string cloud_endpoint_text(const core::Server& site) {
  std::string_view host = core::trim_unicode_whitespace(site.host);
  while (!host.empty() && host.back() == '/') host.remove_suffix(1);
  return std::string(host);
}

std::optional<CloudEndpoint> cloud_parse_endpoint(std::string_view text, std::uint16_t site_port) {
  const std::string url_text = text.find("://") != std::string_view::npos
                                   ? std::string(text)
                                   : "https://" + std::string(text);
  auto parsed = boost::urls::parse_absolute_uri(url_text);
  if (!parsed || !parsed->has_authority() || parsed->encoded_host().empty()) return std::nullopt;
  CloudEndpoint out;
  out.scheme = std::string(parsed->scheme());
  out.host = std::string(parsed->encoded_host());
  const std::uint16_t scheme_default = core::ascii_iequals(out.scheme, "http") ? 80 : 443;
  if (parsed->has_port() && !parsed->port().empty() && parsed->port_number() != scheme_default) {
    out.port = parsed->port_number();
  } else if (site_port != 0 && site_port != 80 && site_port != 443) {
    out.port = site_port;
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// Times

std::optional<core::FileTime> parse_rfc3339(std::string_view text) {
  std::size_t pos = 0;
  auto year = digits(text, pos, 4);
  if (!year || !expect(text, pos, '-')) return std::nullopt;
  auto month = digits(text, pos, 2);
  if (!month || !expect(text, pos, '-')) return std::nullopt;
  auto day = digits(text, pos, 2);
  if (!day || pos >= text.size()) return std::nullopt;
  const char separator = text[pos++];
  if (separator != 'T' && separator != 't' && separator != ' ') return std::nullopt;
  auto hour = digits(text, pos, 2);
  if (!hour || !expect(text, pos, ':')) return std::nullopt;
  auto minute = digits(text, pos, 2);
  if (!minute || !expect(text, pos, ':')) return std::nullopt;
  auto second = digits(text, pos, 2);
  if (!second) return std::nullopt;
  nanoseconds fraction{0};
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    std::size_t count = 0;
    std::int64_t value = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      if (count < 9) {
        value = value * 10 + (text[pos] - '0');
        ++count;
      }
      ++pos;
    }
    if (count == 0) return std::nullopt;
    for (std::size_t k = count; k < 9; ++k) value *= 10;
    fraction = nanoseconds(value);
  }
  if (pos >= text.size()) return std::nullopt;
  int offset_minutes = 0;
  const char zone = text[pos++];
  if (zone == '+' || zone == '-') {
    auto oh = digits(text, pos, 2);
    if (!oh || !expect(text, pos, ':')) return std::nullopt;
    auto om = digits(text, pos, 2);
    if (!om || *oh > 23 || *om > 59) return std::nullopt;
    offset_minutes = (*oh * 60 + *om) * (zone == '-' ? -1 : 1);
  } else if (zone != 'Z' && zone != 'z') {
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;
  return civil_time(*year, *month, *day, *hour, *minute, *second, fraction, offset_minutes);
}

std::optional<core::FileTime> parse_iso8601_time(std::string_view text) {
  if (auto time = parse_rfc3339(text)) return time;
  const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  for (const std::size_t length : {std::size_t{5}, std::size_t{3}}) {
    if (text.size() <= length) continue;
    const std::string_view zone = text.substr(text.size() - length);
    if ((zone[0] != '+' && zone[0] != '-') ||
        !std::all_of(zone.begin() + 1, zone.end(), is_digit)) {
      continue;
    }
    const std::string_view minutes = length == 5 ? zone.substr(3) : std::string_view("00");
    return parse_rfc3339(
        fmt::format("{}{}:{}", text.substr(0, text.size() - length), zone.substr(0, 3), minutes));
  }
  return std::nullopt;
}

std::optional<core::FileTime> parse_cloud_timestamp(std::string_view text) {
  text = core::trim_unicode_whitespace(text);
  if (auto time = parse_rfc3339(text)) return time;
  return parse_rfc2822(text);
}

// ---------------------------------------------------------------------------------------
// Paths and keys

std::pair<std::string, std::string> split_bucket_and_key(const std::vector<std::string>& segments) {
  if (segments.empty()) return {};
  std::string key;
  for (std::size_t i = 1; i < segments.size(); ++i) {
    if (i > 1) key += '/';
    key += segments[i];
  }
  return {segments.front(), std::move(key)};
}

std::string join_key_prefix(std::string_view prefix, std::string_view name) {
  if (prefix.empty()) return std::string(name);
  return fmt::format("{}/{}", prefix, name);
}

std::string append_path_segment(std::string_view path, std::string_view segment) {
  return fmt::format("{}/{}", path, segment);
}

std::vector<std::string> path_components_with_child(const std::vector<std::string>& parent,
                                                    std::string_view child) {
  std::vector<std::string> out = parent;
  out.emplace_back(child);
  return out;
}

CloudResult<core::ServerPath> cloud_resolve_folder_path(const CommandContext& ctx,
                                                        const core::ServerPath& current,
                                                        std::string_view text) {
  if (auto resolved = core::server_path_resolve_in_folder(current, text)) return *resolved;
  cloud_log_error(ctx, fmt::format("Invalid folder path: {}", text));
  return std::unexpected(CommandResult::Failed);
}

std::optional<std::vector<std::string>> key_path_segments(std::string_view text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t slash = text.find('/', pos);
    std::string_view part =
        text.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    if (!part.empty() && part != ".") {
      if (part.find('\\') != std::string_view::npos) return std::nullopt;
      out.emplace_back(part);
    }
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// ---------------------------------------------------------------------------------------
// Names

std::u32string utf8_code_points(std::string_view text) {
  const std::string repaired = core::utf8_repair(text);
  std::u32string out;
  for (std::size_t i = 0; i < repaired.size();) {
    const auto b0 = static_cast<unsigned char>(repaired[i]);
    std::size_t length = b0 < 0x80 ? 1 : b0 >= 0xf0 ? 4 : b0 >= 0xe0 ? 3 : 2;
    char32_t c = length == 1 ? b0 : b0 & (0x7f >> length);
    for (std::size_t k = 1; k < length && i + k < repaired.size(); ++k) {
      c = (c << 6) | (static_cast<unsigned char>(repaired[i + k]) & 0x3f);
    }
    out += c;
    i += length;
  }
  return out;
}

std::string encode_restricted_chars(std::string_view name, std::u32string_view restricted) {
  std::string out;
  for (char32_t c : utf8_code_points(name)) {
    if (restricted.find(c) != std::u32string_view::npos) {
      append_utf8(out, full_width(c).value_or(c));
    } else if (c == kEscapeMark) {
      append_utf8(out, kEscapeMark);
      append_utf8(out, kEscapeMark);
    } else if (restricted_of_full_width(c, restricted)) {
      append_utf8(out, kEscapeMark);
      append_utf8(out, c);
    } else {
      append_utf8(out, c);
    }
  }
  return out;
}

std::string decode_restricted_chars(std::string_view name, std::u32string_view restricted) {
  // Stand-ins and the escape mark lie outside ASCII: an ASCII name (nearly every one in a large
  // listing) has nothing to decode.
  if (core::is_ascii(name)) {
    return std::string(name);
  }
  const std::u32string chars = utf8_code_points(name);
  std::string out;
  for (std::size_t i = 0; i < chars.size(); ++i) {
    const char32_t c = chars[i];
    if (c == kEscapeMark && i + 1 < chars.size()) {
      const char32_t next = chars[i + 1];
      if (next == kEscapeMark || restricted_of_full_width(next, restricted)) {
        append_utf8(out, next);
        ++i;
        continue;
      }
    }
    if (auto original = restricted_of_full_width(c, restricted)) {
      append_utf8(out, *original);
    } else {
      append_utf8(out, c);
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// Other shared pieces

namespace {

// The outcome of one stat: the metadata, or the errno that stopped it.
using StatOutcome = std::expected<LocalFileMetadata, int>;

StatOutcome stat_local_file(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(errno);
  LocalFileMetadata meta;
  meta.size = static_cast<std::uint64_t>(st.st_size);
  meta.is_dir = S_ISDIR(st.st_mode);
  meta.modified = core::FileTime(seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec));
  return meta;
}

// Reads the metadata on the blocking pool, so a hung mount holds a pool thread rather than the
// session's worker; the wait stops on a cancel and at the inactivity limit.
boost::asio::awaitable<CloudResult<LocalFileMetadata>> local_file_metadata(
    const CommandContext& ctx, std::filesystem::path path, std::string_view verb) {
  StatOutcome outcome;
  if (!ctx.blocking) {
    outcome = stat_local_file(path.string());
  } else {
    auto job = [text = path.string()] { return stat_local_file(text); };
    auto ran = run_blocking(*ctx.blocking, std::move(job));
    auto waited = co_await run_with_idle_timeout(ctx, std::move(ran));
    if (!waited || !*waited) {
      co_return std::unexpected(cancel_requested(ctx) ? CommandResult::Cancelled
                                                      : CommandResult::TimedOut);
    }
    outcome = std::move(**waited);
  }
  if (!outcome) {
    cloud_log_error(ctx, fmt::format("Could not {} the local file {}: {}", verb, path.string(),
                                     std::generic_category().message(outcome.error())));
    co_return std::unexpected(CommandResult::FailedFinal);
  }
  outcome->path = std::move(path);
  co_return std::move(*outcome);
}

}  // namespace

boost::asio::awaitable<CloudResult<LocalFileMetadata>> cloud_local_file_metadata(
    const CommandContext& ctx, std::filesystem::path path) {
  co_return co_await local_file_metadata(ctx, std::move(path), "read");
}

boost::asio::awaitable<CloudResult<LocalFileMetadata>> cloud_upload_file_metadata(
    const CommandContext& ctx, std::filesystem::path path) {
  co_return co_await local_file_metadata(ctx, std::move(path), "open");
}

void cloud_log_opening(const CommandContext& ctx, std::string_view address) {
  if (const auto scheme = address.find("://"); scheme != std::string_view::npos) {
    address.remove_prefix(scheme + 3);
  }
  send_log(ctx, core::LogKind::Status, fmt::format("Opening a connection to {}\u2026", address));
}

CommandResult cloud_log_refusal(const CommandContext& ctx, std::string text) {
  cloud_log_error(ctx, std::move(text));
  return CommandResult::Failed;
}

CommandResult cloud_log_not_found(const CommandContext& ctx, std::string_view kind,
                                   std::string_view name) {
  cloud_log_error(ctx, fmt::format("{} {} not found", kind, name));
  return CommandResult::Failed;
}

std::vector<DirEntry> cloud_items_to_entries(std::vector<CloudListItem> items) {
  std::vector<DirEntry> entries;
  entries.reserve(items.size());
  for (auto& item : items) {
    DirEntry entry;
    entry.name = std::move(item.name);
    entry.is_dir = item.is_dir;
    if (!item.is_dir) entry.size = item.size;
    if (item.modified) {
      entry.mtime = std::chrono::floor<seconds>(*item.modified);
      entry.mtime_precision = kTimePrecisionSecond;
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::string xml_child_text(const pugi::xml_node& element, std::string_view name) {
  for (pugi::xml_node child = element.first_child(); child; child = child.next_sibling()) {
    if (child.type() == pugi::node_element && name == child.name()) return child.text().get();
  }
  return {};
}

DirEntry cloud_folder_entry(std::string name, std::optional<core::FileTime> modified) {
  DirEntry entry;
  entry.name = std::move(name);
  entry.is_dir = true;
  entry.mtime = modified;
  entry.mtime_precision = modified ? kTimePrecisionSecond : kTimePrecisionNone;
  return entry;
}

bool cloud_header_token(std::string_view value) {
  for (const unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  return true;
}

boost::asio::awaitable<CommandResult> cloud_report_json_error(const CommandContext& ctx,
                                                               HttpReply reply) {
  const std::uint16_t status = reply.status();
  auto read = co_await cloud_read_body(std::move(reply), ctx);
  const std::string body = read ? std::move(*read) : std::string();
  const auto json = nlohmann::json::parse(body, nullptr, false);
  std::string code;
  std::string message;
  if (json.is_object() && json.contains("code") && json["code"].is_string()) {
    code = json["code"].get<std::string>();
  }
  if (json.is_object() && json.contains("message") && json["message"].is_string()) {
    message = json["message"].get<std::string>();
  } else {
    std::size_t end = 0;
    for (int n = 0; n < 300 && end < body.size(); ++n)
      end += core::decode_utf8_at(body, end).length;
    message = body.substr(0, end);
  }
  message = std::string(core::trim_unicode_whitespace(message));
  std::string line = fmt::format("The server returned {} {}", status,
                                 http_status_reason(status).value_or("<unknown status code>"));
  if (!code.empty() || !message.empty()) line += ": ";
  line += code;
  if (!code.empty() && !message.empty()) line += " - ";
  line += message;
  cloud_log_error(ctx, std::move(line));
  if (status == 401) co_return CommandResult::FailedFinal;
  if (status == 429 || (status >= 500 && status <= 599)) co_return CommandResult::TimedOut;
  co_return CommandResult::Failed;
}

}  // namespace quillon::engine::cloud
