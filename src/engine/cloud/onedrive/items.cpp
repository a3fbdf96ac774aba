#include "engine/cloud/onedrive/items.hpp"

#include <date/date.h>
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/percent.hpp"
#include "engine/cloud/json_records.hpp"
#include "engine/cloud/onedrive/names.hpp"
#include "engine/cloud/reply_items.hpp"
#include "engine/cloud/timestamps.hpp"

namespace quillon::engine::cloud::onedrive {

namespace {

// What an item's reader takes: of the item, and of the "remoteItem" it may stand for.
enum Field : std::size_t {
  kDeleted,
  kName,
  kId,
  kFolder,
  kSize,
  kPackageType,
  kInfo,
  kInfoTime,
  kTime,
  kRemote,
  kRemoteFolder,
  kRemoteSize,
  kRemotePackage,
  kRemotePackageType,
  kRemoteInfo,
  kRemoteInfoTime,
  kRemoteTime,
  kRemoteId,
  kRemoteDrive,
};
constexpr std::string_view kFields[] = {
    "deleted",
    "name",
    "id",
    "folder",
    "size",
    "package/type",
    "fileSystemInfo",
    "fileSystemInfo/lastModifiedDateTime",
    "lastModifiedDateTime",
    "remoteItem",
    "remoteItem/folder",
    "remoteItem/size",
    "remoteItem/package",
    "remoteItem/package/type",
    "remoteItem/fileSystemInfo",
    "remoteItem/fileSystemInfo/lastModifiedDateTime",
    "remoteItem/lastModifiedDateTime",
    "remoteItem/id",
    "remoteItem/parentReference/driveId",
};

bool present(const JsonScalar& member) {
  return member.kind != JsonScalar::Kind::Absent && member.kind != JsonScalar::Kind::Null;
}

// The item its members describe (those of kFields, in order).
std::optional<OneDriveItem> item_of(std::span<const JsonScalar> f) {
  if (present(f[kDeleted])) return std::nullopt;
  // Members below a "remoteItem" that is no object are absent.
  const bool remote = f[kRemote].kind == JsonScalar::Kind::Object;
  const auto package_type = remote && present(f[kRemotePackage]) ? f[kRemotePackageType].as_text()
                                                                 : f[kPackageType].as_text();
  if (package_type == "oneNote") return std::nullopt;
  const auto stored = f[kName].as_text();
  if (!stored || stored->empty()) return std::nullopt;

  OneDriveItem out;
  out.item.name = onedrive_decode_name(*stored);
  out.item.id = std::string(f[kId].as_text().value_or(""));
  out.item.is_dir = present(f[kFolder]) || present(f[kRemoteFolder]);

  // The time of "fileSystemInfo" (the remote item's where it has one), else of the item.
  auto time = present(f[kRemoteInfo]) ? f[kRemoteInfoTime].as_text() : f[kInfoTime].as_text();
  if (!time) time = present(f[kRemoteTime]) ? f[kRemoteTime].as_text() : f[kTime].as_text();
  if (time) out.item.modified = parse_cloud_timestamp(*time);

  if (out.item.is_dir && remote) {
    const auto id = f[kRemoteId].as_text();
    const auto drive = f[kRemoteDrive].as_text();
    if (id && drive) out.remote = RemoteRef{std::string(*drive), std::string(*id)};
  }
  if (!out.item.is_dir) {
    out.item.size =
        present(f[kRemoteSize]) ? cloud_json_size(f[kRemoteSize]) : cloud_json_size(f[kSize]);
  }
  return out;
}

}  // namespace

std::optional<OneDriveItem> onedrive_read_item(const json& value) {
  if (!value.is_object()) return std::nullopt;
  return item_of(cloud_json_scalars(value, kFields));
}

std::expected<Page<OneDriveItem>, std::string> onedrive_read_page(std::string& text) {
  return cloud_read_json_page<OneDriveItem>(text, "value", kFields, "@odata.nextLink", item_of);
}

RemoteFolders::Key RemoteFolders::key(const std::vector<std::string>& segments, std::size_t count) {
  Key out;
  out.reserve(count);
  for (std::size_t i = 0; i < count && i < segments.size(); ++i) {
    out.push_back(onedrive_encode_name(segments[i]));
  }
  return out;
}

const std::optional<RemoteRef>* RemoteFolders::find(const std::vector<std::string>& segments,
                                                    std::size_t count) const {
  if (entries_.empty()) return nullptr;
  const Key stored = key(segments, count);
  return find_stored(stored);
}

const std::optional<RemoteRef>* RemoteFolders::find_stored(
    std::span<const std::string> stored) const {
  const auto found = entries_.find(stored);
  return found == entries_.end() ? nullptr : &found->second;
}

void RemoteFolders::put(const std::vector<std::string>& segments, std::optional<RemoteRef> ref) {
  entries_[key(segments, segments.size())] = std::move(ref);
}

void RemoteFolders::erase_subtree(const std::vector<std::string>& segments) {
  const Key prefix = key(segments, segments.size());
  auto it = entries_.lower_bound(prefix);
  while (it != entries_.end() && it->first.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), it->first.begin())) {
    it = entries_.erase(it);
  }
}

std::string onedrive_item_url(const DriveAddress& drive, const RemoteFolders& remote,
                              const std::vector<std::string>& segments, std::string_view suffix) {
  std::vector<std::string> stored;
  stored.reserve(segments.size());
  for (const auto& segment : segments) stored.push_back(onedrive_encode_name(segment));
  std::string base;
  std::size_t used = 0;
  for (std::size_t n = remote.size() == 0 ? 0 : segments.size(); n >= 1; --n) {
    const std::optional<RemoteRef>* entry = remote.find_stored(std::span(stored).first(n));
    if (entry != nullptr && *entry) {
      base = fmt::format("{}/drives/{}/items/{}", drive.api_base, (*entry)->drive_id,
                         (*entry)->item_id);
      used = n;
      break;
    }
  }
  if (base.empty()) base = fmt::format("{}/drives/{}/root", drive.api_base, drive.drive_id);
  if (used == segments.size()) return base + std::string(suffix);

  std::string relative;
  for (std::size_t i = used; i < stored.size(); ++i) {
    if (!relative.empty()) relative += '/';
    relative += stored[i];
  }
  if (!drive.china) {
    std::string url = fmt::format("{}:/{}", base, onedrive_escape_path(relative));
    if (!suffix.empty()) url += fmt::format(":{}", suffix);
    return url;
  }
  std::string quoted = "'";
  for (const char c : relative) {
    quoted += c;
    if (c == '\'') quoted += '\'';
  }
  quoted += '\'';
  std::string value = core::percent_encode_component(quoted);
  std::string spaced;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value.compare(i, 3, "%20") == 0) {
      spaced += '+';
      i += 2;
    } else {
      spaced += value[i];
    }
  }
  return fmt::format("{}/children('@a1'){}?@a1={}", base, suffix, spaced);
}

std::vector<std::string> onedrive_child_segments(const core::ServerPath& folder,
                                                 std::string_view name) {
  std::vector<std::string> out = folder.segments;
  if (!name.empty()) out.emplace_back(name);
  return out;
}

std::string onedrive_add_query(std::string url, std::string_view pair) {
  url += url.find('?') == std::string::npos ? '?' : '&';
  url += pair;
  return url;
}

std::string onedrive_time_text(core::FileTime time) {
  return date::format("%FT%TZ", std::chrono::floor<std::chrono::milliseconds>(time));
}

}  // namespace quillon::engine::cloud::onedrive
