#pragma once
// Readers of the items of JSON listings that several service backends share: each takes one
// parsed value and gives the item, or nothing when a required member is missing or of the
// wrong type (the item is then left out of the listing), and the member lookups they use. Also
// the two signing predicates of QingStor.
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/compare.hpp"
#include "engine/cloud/folder_paths.hpp"
#include "engine/cloud/json_numbers.hpp"  // the number readers that go with these
#include "engine/cloud/names.hpp"
#include "engine/listing.hpp"

namespace quillon::engine::cloud {

// The member of that name of a JSON object; none for a missing member or a value that is no
// object.
const nlohmann::json* json_member(const nlohmann::json& object, const char* name);
// The member when it is a JSON string.
std::optional<std::string> json_text_member(const nlohmann::json& object, const char* name);
// The length of the member when it is a JSON array, else 0.
std::size_t json_array_size(const nlohmann::json& object, const char* name);
// The text member `field` of each item of the array member `name`, in order; an item without
// that text gives an empty one. None for a missing array.
std::vector<std::string> json_array_texts(const nlohmann::json& object, const char* name,
                                          const char* field);
// The member when it is a JSON number without fraction or exponent from 0 to 2^64-1.
std::optional<std::uint64_t> json_count_member(const nlohmann::json& object, const char* name);

// A file of a DOI-addressed dataset.
struct DoiFile {
  std::optional<std::uint64_t> size;
  std::vector<std::string> path;  // folders inside the dataset, then the file name
  std::string download_url;
  std::optional<core::FileTime> modified;

  friend bool operator==(const DoiFile&, const DoiFile&) = default;
};

// The text when it parses as an absolute "http" or "https" URL; none otherwise.
std::optional<std::string> doi_is_https_url(std::string_view text);

// One entry of an InvenioRDM record's file list: "key" (key_path_segments), "links"."content" (an
// http(s) URL) required; "size" and "updated" optional.
std::optional<DoiFile> doi_read_invenio_file(const nlohmann::json& value);
// One entry of a Dataverse version's "files": "dataFile"."id" gives the download address
// below `base_url`; the name is "originalFileName" when not empty, else "filename", each with
// its size; "directoryLabel" is the folder. Every file has the version's time.
std::optional<DoiFile> doi_read_dataverse_file(const nlohmann::json& value,
                                               std::string_view base_url,
                                               std::optional<core::FileTime> version_time);

// A QingStor bucket as a folder entry: "name" required, "created" optional.
std::optional<DirEntry> qingstor_read_bucket(const nlohmann::json& value);
// The query keys that QingStor signs.
bool qingstor_is_signed_subresource(std::string_view key);
// Headers QingStor signs: names starting "x-qs-" in any letter case.
bool qingstor_is_signed_header(std::string_view name);

}  // namespace quillon::engine::cloud
