#pragma once
// A folder's listing pages as they come, and the entries of one level they give.
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "engine/listing.hpp"

namespace quillon::engine::cloud::gcs {

// One element of a listing page as it came: a common prefix or an object resource.
struct GcsListed {
  bool prefix = false;
  nlohmann::json value;
};
// A page's "prefixes", then its "items"; nothing of either when it is no array.
std::vector<GcsListed> gcs_listing_elements(const nlohmann::json& page);
// The entries of one level from a folder's elements under `prefix` (empty, or a key ending in
// "/"), in order: a folder for each common prefix and marker object ("name/") directly under
// it, a file for each other object directly under it (its size and time); names decoded, deeper
// names left out, and a name that repeats one before it dropped.
std::vector<DirEntry> gcs_folder_entries(std::string_view prefix,
                                         const std::vector<GcsListed>& elements);

}  // namespace quillon::engine::cloud::gcs
