// Google Cloud Storage listings: the project's buckets at the root of a site without a bucket,
// else the objects under a folder's prefix with "/" as delimiter, so that deeper names come
// back as common prefixes; marker objects show as folders.
#include "engine/cloud/gcs/listing.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <unordered_set>

#include "engine/cloud/gcs/backend.hpp"
#include "engine/cloud/gcs/names.hpp"
#include "engine/cloud/listing_names.hpp"
#include "engine/cloud/pager.hpp"

namespace quillon::engine::cloud::gcs {

namespace {

std::optional<std::string> next_token(const json& page) {
  if (!page.is_object()) return std::nullopt;
  const auto next = page.find("nextPageToken");
  if (next == page.end() || !next->is_string() || next->get_ref<const std::string&>().empty()) {
    return std::nullopt;
  }
  return next->get<std::string>();
}

void collect(const json& page, const char* member, bool prefix, std::vector<GcsListed>& out) {
  if (!page.is_object()) return;
  const auto found = page.find(member);
  if (found == page.end() || !found->is_array()) return;
  for (const auto& value : *found) out.push_back(GcsListed{prefix, value});
}

// The entries of a folder's elements, in order, a name that repeats one before it dropped.
class FolderEntries {
 public:
  explicit FolderEntries(std::string prefix) : prefix_(std::move(prefix)) {}

  void add(const GcsListed& element) {
    if (element.prefix) {
      if (!element.value.is_string()) return;
      const auto& text = element.value.get_ref<const std::string&>();
      auto rest = child(text);
      if (!rest || !rest->ends_with('/')) return;
      rest->remove_suffix(1);
      if (!rest->empty() && rest->find('/') == std::string_view::npos) folder(*rest);
      return;
    }
    const json& object = element.value;
    if (!object.is_object()) return;
    const auto name = object.find("name");
    if (name == object.end() || !name->is_string()) return;
    auto rest = child(name->get_ref<const std::string&>());
    if (!rest) return;
    if (rest->ends_with('/')) {
      rest->remove_suffix(1);
      if (!rest->empty() && rest->find('/') == std::string_view::npos) folder(*rest);
      return;
    }
    if (rest->find('/') != std::string_view::npos) return;
    DirEntry entry;
    entry.name = gcs_decode_name(*rest);
    entry.size = gcs_object_size(object);
    entry.mtime = gcs_read_mtime(object);
    entry.mtime_precision = entry.mtime ? kTimePrecisionSecond : kTimePrecisionNone;
    keep(std::move(entry));
  }

  std::vector<DirEntry> take() { return std::move(entries_); }

 private:
  // The rest of a name after the prefix; none outside it or for the folder itself.
  std::optional<std::string_view> child(std::string_view name) const {
    if (!name.starts_with(prefix_) || name.size() == prefix_.size()) return std::nullopt;
    return name.substr(prefix_.size());
  }
  void folder(std::string_view encoded) {
    DirEntry entry;
    entry.name = gcs_decode_name(encoded);
    entry.is_dir = true;
    keep(std::move(entry));
  }
  // A name that decodes to nothing (a lone quoting mark) names no entry.
  void keep(DirEntry entry) {
    if (entry.name.empty() || !names_.insert(entry.name).second) return;
    entries_.push_back(std::move(entry));
  }

  std::string prefix_;
  std::unordered_set<std::string> names_;
  std::vector<DirEntry> entries_;
};

}  // namespace

std::vector<GcsListed> gcs_listing_elements(const json& page) {
  std::vector<GcsListed> elements;
  collect(page, "prefixes", true, elements);
  collect(page, "items", false, elements);
  return elements;
}

std::vector<DirEntry> gcs_folder_entries(std::string_view prefix,
                                         const std::vector<GcsListed>& elements) {
  FolderEntries entries{std::string(prefix)};
  for (const auto& element : elements) entries.add(element);
  return entries.take();
}

Task<CloudResult<std::vector<DirEntry>>> GcsBackend::list_bucket_entries(
    const CommandContext& ctx) {
  std::vector<DirEntry> entries;
  const std::string project = setting("project_number");
  if (project.empty()) {
    cloud_log_error(ctx,
                    "Listing buckets needs the project number. Enter it in the site's "
                    "settings.");
    co_return std::unexpected(CommandResult::Failed);
  }
  std::function<Task<CloudResult<Page<json>>>(const std::optional<std::string>&)> fetch =
      [&](const std::optional<std::string>& token) -> Task<CloudResult<Page<json>>> {
    JsonCall page_call =
        request("GET", endpoint_ + "/storage/v1/b",
                {{"project", project}, {"maxResults", "1000"}, {"pageToken", token.value_or("")}});
    auto reply = co_await call(ctx, std::move(page_call));
    if (!reply) co_return std::unexpected(reply.error());
    Page<json> page;
    std::vector<GcsListed> elements;
    collect(*reply, "items", false, elements);
    for (auto& element : elements) page.items.push_back(std::move(element.value));
    page.next = next_token(*reply);
    co_return page;
  };
  auto pages = co_await cloud_fetch_pages<json>(ctx, std::move(fetch));
  if (!pages) co_return std::unexpected(pages.error());
  for (const auto& item : *pages) {
    if (!item.is_object()) continue;
    const auto name = item.find("name");
    if (name == item.end() || !name->is_string()) continue;
    DirEntry entry;
    entry.name = name->get<std::string>();
    entry.is_dir = true;
    entries.push_back(std::move(entry));
  }
  co_return entries;
}

Task<CloudResult<std::vector<DirEntry>>> GcsBackend::list_keys(const CommandContext& ctx,
                                                               const std::string& bucket,
                                                               const std::string& prefix) {
  const std::string url = objects_url(bucket);
  std::function<Task<CloudResult<Page<GcsListed>>>(const std::optional<std::string>&)> fetch =
      [&](const std::optional<std::string>& token) -> Task<CloudResult<Page<GcsListed>>> {
    JsonCall page_call = request("GET", url,
                                 {{"prefix", prefix},
                                  {"delimiter", "/"},
                                  {"maxResults", "1000"},
                                  {"pageToken", token.value_or("")}});
    auto reply = co_await call(ctx, std::move(page_call));
    if (!reply) co_return std::unexpected(reply.error());
    Page<GcsListed> page;
    page.items = gcs_listing_elements(*reply);
    page.next = next_token(*reply);
    co_return page;
  };
  auto pages = co_await cloud_fetch_pages<GcsListed>(ctx, std::move(fetch));
  if (!pages) co_return std::unexpected(pages.error());
  co_return gcs_folder_entries(prefix, *pages);
}

}  // namespace quillon::engine::cloud::gcs
