#pragma once
// The readers of Azure Blob Storage's listing pages: the account's containers, and one level of a
// container's blob names (prefixes and folder marker blobs as folders, each once however many
// pages name it).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <pugixml.hpp>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "engine/listing.hpp"

namespace quillon::engine::cloud::azure {

class AzureBlobListing {
 public:
  explicit AzureBlobListing(std::vector<DirEntry>& entries) : entries_(entries) {}

  // Each reads one page into the entries and gives how many items it held, usable or not.
  std::size_t read_containers(const pugi::xml_node& root);
  std::size_t read_blobs(const pugi::xml_node& root, std::string_view prefix);

 private:
  // Container names stand as the service spells them; folder names inside one are decoded.
  void add_folder(std::string_view stored_name, std::optional<core::FileTime> time,
                  bool decode = true);
  void add_file(std::string_view stored_name, std::optional<std::uint64_t> size,
                std::optional<core::FileTime> time, std::string etag);

  std::vector<DirEntry>& entries_;
  std::unordered_set<std::string> folders_;
};

}  // namespace quillon::engine::cloud::azure
