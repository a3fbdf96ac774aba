/*
 * Turns parsed JSON values into dataset files and folder entries, and answers which query keys and
 * headers go into a QingStor signature. The item readers rest on the small member lookups, which
 * give nothing for a missing member or a wrong type, so a reader can chain them without testing
 * the shape first. A missing required member ends a reader with no item, while a missing size or
 * time just leaves that field empty. No function here logs or keeps state.
 */
#include "engine/cloud/reply_items.hpp"

#include <fmt/format.h>

#include <array>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <nlohmann/json.hpp>

#include "core/ascii.hpp"
#include "engine/cloud/json_numbers.hpp"
#include "engine/cloud/list_items.hpp"

namespace quillon::engine::cloud {

using json = nlohmann::json;

// The pointer leads into `object`, so it is valid as long as that value lives unchanged. A member
// that is JSON null gives a pointer to that null, not nullptr.
const json* json_member(const json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

std::size_t json_array_size(const nlohmann::json& object, const char* name) {
  const nlohmann::json* member = json_member(object, name);
  return member && member->is_array() ? member->size() : 0;
}

std::vector<std::string> json_array_texts(const json& object, const char* name, const char* field) {
  std::vector<std::string> texts;
  const json* items = json_member(object, name);
  if (!items || !items->is_array()) return texts;
  // An item without the text still adds an empty entry, so index i of the result belongs to item i
  // of the array. An item that is no object counts as one without the text.
  for (const auto& item : *items) texts.push_back(json_text_member(item, field).value_or(""));
  return texts;
}

std::optional<std::string> json_text_member(const json& object, const char* name) {
  const json* value = json_member(object, name);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::optional<std::uint64_t> json_count_member(const json& object, const char* name) {
  const json* value = json_member(object, name);
  if (!value) return std::nullopt;
  // nlohmann's parser stores whole numbers from 0 up as unsigned. The signed branch below serves
  // values built in code from a signed integer. So 5 is read, while -1, 5.0 and "5" give none.
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value->get<std::int64_t>());
  }
  return std::nullopt;
}

std::optional<std::string> doi_is_https_url(std::string_view text) {
  auto url = boost::urls::parse_absolute_uri(text);
  if (!url) return std::nullopt;
  const std::string scheme = core::ascii_lower(url->scheme());
  if (scheme != "https" && scheme != "http") return std::nullopt;
  return std::string(text);
}

std::optional<DoiFile> doi_read_invenio_file(const json& value) {
  auto key = json_text_member(value, "key");
  if (!key) return std::nullopt;
  // The key holds folders and file name together, so it is split into segments here; a key that
  // gives no path drops the file.
  auto path = key_path_segments(*key);
  if (!path) return std::nullopt;
  const json* links = json_member(value, "links");
  // Tested before use, as `links` is null when the member is missing.
  auto content = links ? json_text_member(*links, "content") : std::nullopt;
  if (!content) return std::nullopt;
  auto url = doi_is_https_url(*content);
  if (!url) return std::nullopt;
  DoiFile file;
  // An unreadable size leaves the field empty and keeps the file.
  file.size = json_count_member(value, "size");
  file.path = std::move(*path);
  file.download_url = std::move(*url);
  if (auto updated = json_text_member(value, "updated"))
    file.modified = parse_cloud_timestamp(*updated);
  return file;
}

std::optional<DoiFile> doi_read_dataverse_file(const json& value, std::string_view base_url,
                                               std::optional<core::FileTime> version_time) {
  const json* data = json_member(value, "dataFile");
  if (!data || !data->is_object()) return std::nullopt;
  // The number is read by json_int64, so the address below is built from an integer and not from
  // raw text of the reply.
  const json* id_value = json_member(*data, "id");
  auto id = id_value ? json_int64(*id_value) : std::nullopt;
  if (!id) return std::nullopt;

  std::string name;
  std::optional<std::uint64_t> size;
  // Name and size are taken from the same pair of members. Mixing them would give a size that does
  // not belong to the named form of the file. An empty original name falls through to the plain
  // one.
  if (auto original = json_text_member(*data, "originalFileName"); original && !original->empty()) {
    name = std::move(*original);
    size = json_count_member(*data, "originalFileSize");
  } else if (auto plain = json_text_member(*data, "filename")) {
    name = std::move(*plain);
    size = json_count_member(*data, "filesize");
  } else {
    return std::nullopt;
  }
  const std::string label = json_text_member(value, "directoryLabel").value_or(std::string());
  // Label and name are joined before splitting, so a label "a/b" and a name "c.csv" go in as
  // "a/b/c.csv". Without a label the text is "/c.csv".
  auto path = key_path_segments(fmt::format("{}/{}", label, name));
  if (!path) return std::nullopt;

  auto base = boost::urls::parse_absolute_uri(base_url);
  if (!base) return std::nullopt;
  // The absolute path replaces the base's path; scheme and authority stay.
  boost::urls::url address(*base);
  address.set_encoded_path(fmt::format("/api/access/datafile/{}", *id));
  address.remove_fragment();
  address.set_encoded_query("format=original");

  DoiFile file;
  file.size = size;
  file.path = std::move(*path);
  file.download_url = std::string(address.buffer());
  file.modified = version_time;
  return file;
}

// The single bucket is wrapped in a one-item list so that it goes through the same conversion as
// items of a listing.
std::optional<DirEntry> qingstor_read_bucket(const json& value) {
  auto name = json_text_member(value, "name");
  if (!name) return std::nullopt;
  CloudListItem item;
  item.is_dir = true;
  item.name = std::move(*name);
  if (auto created = json_text_member(value, "created"))
    item.modified = parse_cloud_timestamp(*created);
  std::vector<CloudListItem> one;
  one.push_back(std::move(item));
  // Taking the front needs the conversion to give an entry for the one item passed in.
  return std::move(cloud_items_to_entries(std::move(one)).front());
}

// The comparison is exact, letter case included. The array's length must match the number of keys:
// a spare slot would be an empty view and so match an empty key.
bool qingstor_is_signed_subresource(std::string_view key) {
  static constexpr std::array<std::string_view, 23> kKeys = {"acl",
                                                             "cors",
                                                             "stats",
                                                             "cname",
                                                             "image",
                                                             "delete",
                                                             "mirror",
                                                             "policy",
                                                             "append",
                                                             "uploads",
                                                             "logging",
                                                             "position",
                                                             "upload_id",
                                                             "lifecycle",
                                                             "part_number",
                                                             "replication",
                                                             "notification",
                                                             "response-expires",
                                                             "response-content-type",
                                                             "response-cache-control",
                                                             "response-content-language",
                                                             "response-content-encoding",
                                                             "response-content-disposition"};
  for (auto k : kKeys) {
    if (k == key) return true;
  }
  return false;
}

bool qingstor_is_signed_header(std::string_view name) {
  constexpr std::string_view kPrefix = "x-qs-";
  // Guards the indexing below. "x-qs" is too short, while "X-QS-Date" passes.
  if (name.size() < kPrefix.size()) return false;
  for (std::size_t i = 0; i < kPrefix.size(); ++i) {
    // The cast is needed because std::tolower is undefined for negative values, which a plain char
    // above 0x7f may have.
    if (std::tolower(static_cast<unsigned char>(name[i])) != kPrefix[i]) return false;
  }
  return true;
}

}  // namespace quillon::engine::cloud
