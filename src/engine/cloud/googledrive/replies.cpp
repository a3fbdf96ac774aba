#include "engine/cloud/googledrive/replies.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/decimal.hpp"
#include "core/unicode.hpp"
#include "engine/cloud/reply_body.hpp"
#include "engine/cloud/reply_items.hpp"
#include "engine/cloud/timestamps.hpp"

namespace quillon::engine::cloud::googledrive {

namespace {

std::string text_of(const json& object, const char* name) {
  return json_text_member(object, name).value_or(std::string());
}

std::string first_characters(std::string_view text, std::size_t count) {
  std::size_t end = 0;
  for (std::size_t n = 0; n < count && end < text.size(); ++n) {
    end += core::decode_utf8_at(text, end).length;
  }
  return core::utf8_repair(text.substr(0, end));
}

}  // namespace

std::optional<DriveItem> drive_read_item(const json& file, const DriveExportFormats& formats,
                                         const std::vector<std::string>& preferred) {
  const std::string own_id = text_of(file, "id");
  std::string id = own_id;
  std::string type = text_of(file, "mimeType");
  if (type == kShortcutType) {
    const json* details = json_member(file, "shortcutDetails");
    id = details ? text_of(*details, "targetId") : std::string();
    type = details ? text_of(*details, "targetMimeType") : std::string();
  }
  if (id.empty()) return std::nullopt;

  DriveItem item;
  item.id = std::move(id);
  item.own_id = own_id;
  item.display_name = drive_display_name(text_of(file, "name"));
  item.is_dir = type == kFolderType;
  item.size = core::parse_decimal_u64(text_of(file, "size"), core::DecimalSign::PlusAllowed);
  item.modified = parse_cloud_timestamp(text_of(file, "modifiedTime"));
  if (!item.is_dir && type.starts_with(kGoogleDocPrefix)) {
    auto chosen = drive_choose_export(type, formats, preferred);
    if (!chosen) return std::nullopt;
    item.display_name += "." + chosen->extension;
    item.export_format = std::move(chosen);
  }
  return item;
}

std::expected<std::optional<DriveItem>, std::string> drive_find_entry(
    const std::vector<DriveItem>& items, std::string_view display_name, DriveLookup lookup) {
  const bool folders = lookup == DriveLookup::Folder || lookup == DriveLookup::FolderChange;
  const bool files = lookup == DriveLookup::Replace || lookup == DriveLookup::Remove;
  const bool one_only = lookup != DriveLookup::Folder && lookup != DriveLookup::Any;
  std::vector<const DriveItem*> named;     // their Drive name is shown so
  std::vector<const DriveItem*> exported;  // Google documents shown so as their export
  for (const DriveItem& item : items) {
    if (item.display_name != display_name || (folders && !item.is_dir)) continue;
    // An upload or a delete names a plain file: a folder or a shortcut there is none.
    if (files && (item.is_dir || item.id != item.own_id)) continue;
    (item.export_format ? exported : named).push_back(&item);
  }
  const auto several = [&] {
    return std::unexpected(fmt::format("Several items are called {}.", display_name));
  };
  if (!named.empty()) {
    if (one_only && named.size() > 1) return several();
    return *named.front();
  }
  if (exported.empty() || lookup == DriveLookup::Replace) return std::nullopt;
  if (lookup == DriveLookup::Remove) {
    return std::unexpected(fmt::format(
        "{} is a Google document shown under the name of its export; it is only downloaded.",
        display_name));
  }
  if (one_only && exported.size() > 1) return several();
  return *exported.front();
}

DriveErrorReply drive_error_reply(std::string_view body) {
  DriveErrorReply out;
  const json parsed = cloud_json_or_null(body);
  const json* error = json_member(parsed, "error");
  if (error) {
    if (const json* errors = json_member(*error, "errors");
        errors && errors->is_array() && !errors->empty()) {
      if (auto reason = json_text_member(errors->front(), "reason")) out.reason = *reason;
    }
    if (out.reason.empty()) out.reason = text_of(*error, "status");
    if (auto message = json_text_member(*error, "message")) {
      out.message = *message;
      return out;
    }
  }
  out.message = first_characters(body, 300);
  return out;
}

bool drive_is_rate_limit_reason(std::string_view reason) {
  return reason == "rateLimitExceeded" || reason == "userRateLimitExceeded";
}

std::chrono::milliseconds drive_rate_limit_wait(unsigned n, std::uint64_t random) {
  return std::chrono::milliseconds((std::uint64_t{1000} << n) + random % 1000);
}

std::uint64_t drive_confirmed_offset(std::optional<std::string_view> range) {
  if (!range) return 0;
  const std::size_t dash = range->rfind('-');
  if (dash == std::string_view::npos) return 0;
  const auto last = core::parse_decimal_u64(core::trim_unicode_whitespace(range->substr(dash + 1)),
                                            core::DecimalSign::PlusAllowed);
  if (!last || *last == UINT64_MAX) return 0;
  return *last + 1;
}

std::string drive_time_text(core::FileTime time) {
  using namespace std::chrono;
  const auto day = floor<days>(time);
  const year_month_day date{day};
  const hh_mm_ss clock{time - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:09}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     clock.hours().count(), clock.minutes().count(), clock.seconds().count(),
                     clock.subseconds().count());
}

}  // namespace quillon::engine::cloud::googledrive
