#include "engine/cloud/icloud/items.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/ascii.hpp"
#include "core/decimal.hpp"
#include "core/unicode.hpp"
#include "engine/cloud/icloud/constants.hpp"
#include "engine/cloud/timestamps.hpp"

namespace quillon::engine::cloud::icloud {

namespace {

std::optional<std::string> text_member(const json& object, const char* name) {
  const auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::uint64_t> size_of(const json& object) {
  const auto it = object.find("size");
  if (it == object.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer()) {
    const auto value = it->get<std::int64_t>();
    if (value >= 0) return static_cast<std::uint64_t>(value);
    return std::nullopt;
  }
  if (!it->is_string()) return std::nullopt;
  return core::parse_decimal_u64(it->get_ref<const std::string&>(), core::DecimalSign::PlusAllowed);
}

}  // namespace

ICloudItem icloud_root_item() {
  ICloudItem root;
  root.drivewsid = std::string(kRootId);
  root.is_folder = true;
  return root;
}

std::optional<ICloudItem> icloud_parse_item(const json& value) {
  if (!value.is_object()) return std::nullopt;
  auto id = text_member(value, "drivewsid");
  auto name = text_member(value, "name");
  auto type = text_member(value, "type");
  if (!id || !name || !type) return std::nullopt;
  ICloudItem item;
  item.drivewsid = std::move(*id);
  item.name = std::move(*name);
  if (auto extension = text_member(value, "extension"); extension && !extension->empty()) {
    item.name += "." + *extension;
  }
  item.is_folder = *type == "FOLDER" || *type == "APP_LIBRARY" || *type == "APP_CONTAINER";
  item.size = size_of(value);
  item.etag = text_member(value, "etag").value_or("");
  if (auto modified = text_member(value, "dateModified")) {
    item.date_modified = parse_cloud_timestamp(*modified);
  }
  return item;
}

ItemId icloud_split_item_id(std::string_view drivewsid) {
  const std::size_t first = drivewsid.find("::");
  const std::size_t second =
      first == std::string_view::npos ? first : drivewsid.find("::", first + 2);
  if (second == std::string_view::npos) {
    return {"", std::string(kDefaultZone), std::string(drivewsid)};
  }
  ItemId out;
  out.kind = std::string(drivewsid.substr(0, first));
  out.zone = std::string(drivewsid.substr(first + 2, second - first - 2));
  if (out.zone.empty()) out.zone = std::string(kDefaultZone);
  out.document_id = std::string(drivewsid.substr(second + 2));
  return out;
}

std::string icloud_name_key(std::string_view name) {
  return core::utf8_to_lower(core::utf8_nfc(name));
}

std::expected<std::optional<ICloudItem>, std::string> icloud_find_by_name(
    const std::vector<ICloudItem>& items, std::string_view name) {
  for (const auto& item : items) {
    if (item.name == name) return item;
  }
  const std::string wanted = icloud_name_key(name);
  std::optional<ICloudItem> found;
  for (const auto& item : items) {
    if (icloud_name_key(item.name) != wanted) continue;
    if (found) return std::unexpected(fmt::format("Several items are called {}.", name));
    found = item;
  }
  return found;
}

std::string_view icloud_upload_content_type(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"js", "text/javascript"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"png", "image/png"},
      {"gif", "image/gif"},
      {"heic", "image/heic"},
      {"webp", "image/webp"},
      {"svg", "image/svg+xml"},
      {"pdf", "application/pdf"},
      {"zip", "application/zip"},
      {"xml", "text/xml"},
      {"htm", "text/html"},
      {"html", "text/html"},
      {"css", "text/css"},
      {"csv", "text/csv"},
      {"json", "application/json"},
      {"mp3", "audio/mpeg"},
      {"m4a", "audio/mp4"},
      {"wav", "audio/wav"},
      {"mp4", "video/mp4"},
      {"m4v", "video/mp4"},
      {"mov", "video/quicktime"},
      {"doc", "application/msword"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
  };
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "text/plain";
  const std::string extension = core::ascii_lower(name.substr(dot + 1));
  for (const auto& [ext, type] : kTypes) {
    if (ext == extension) return type;
  }
  return "text/plain";
}

}  // namespace quillon::engine::cloud::icloud
