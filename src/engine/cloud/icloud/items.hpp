#pragma once
// The items of iCloud Drive as the drive web service lists them, and how a name is matched. The
// service knows items only by id, so a path is found by walking folder listings from the root;
// every item listed is kept in the backend's path cache, which matches names as the drive does
// (Unicode NFC, then lower case) and holds items whose names differ only in case apart.
#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/compare.hpp"
#include "core/server_path.hpp"

namespace quillon::engine::cloud::icloud {

struct ICloudItem {
  std::optional<std::uint64_t> size;
  std::string drivewsid;  // "FOLDER::{zone}::{id}" and the like
  std::string etag;
  std::string name;  // with its extension
  std::optional<core::FileTime> date_modified;
  bool is_folder = false;

  friend bool operator==(const ICloudItem&, const ICloudItem&) = default;
};

// The drive's root, known without a request.
ICloudItem icloud_root_item();

// One item object of a reply: "drivewsid", "name" and "type" texts required ("extension", when
// a text that is not empty, joins the name after a "."); the folder types are "FOLDER",
// "APP_LIBRARY" and "APP_CONTAINER"; "size" a whole number (or a text of decimal digits with an
// optional "+") below 2^64; "etag" a text; "dateModified" an RFC 3339 or RFC 2822 time.
std::optional<ICloudItem> icloud_parse_item(const nlohmann::json& value);

// Kind, zone and document id of an item id: split at the first two "::"; the zone is
// "com.apple.CloudDocs" when empty or missing, and an id without two "::" is the document id.
struct ItemId {
  std::string kind;
  std::string zone;
  std::string document_id;
  friend bool operator==(const ItemId&, const ItemId&) = default;
};
ItemId icloud_split_item_id(std::string_view drivewsid);

// The comparison form of a name: NFC, then the full Unicode lower-case mapping.
std::string icloud_name_key(std::string_view name);

// The item of that name among a folder's items: the one spelled exactly so, else the one
// whose comparison form matches; none when no item does; "Several items are called {name}."
// when two or more match only by comparison form.
std::expected<std::optional<ICloudItem>, std::string> icloud_find_by_name(
    const std::vector<ICloudItem>& items, std::string_view name);

// The content type an upload names for the remote name's extension ("text/plain" for one
// the table lacks, or none).
std::string_view icloud_upload_content_type(std::string_view name);

}  // namespace quillon::engine::cloud::icloud
