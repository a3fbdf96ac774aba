#include "engine/cloud/onedrive/items.hpp"

#include <date/date.h>
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/percent.hpp"
#include "engine/cloud/onedrive/names.hpp"
#include "engine/cloud/reply_items.hpp"

namespace quillon::engine::cloud::onedrive {

using nlohmann::json;

namespace {

bool present(const json& object, const char* name) {
  const json* member = json_member(object, name);
  return member != nullptr && !member->is_null();
}

// The member of `remote` when it has one that is not null, else the item's.
const json* prefer_remote(const json& item, const json* remote, const char* name) {
  if (remote != nullptr && present(*remote, name)) return json_member(*remote, name);
  return json_member(item, name);
}

bool is_one_note(const json* holder) {
  if (holder == nullptr) return false;
  const json* package = json_member(*holder, "package");
  return package != nullptr && json_text_member(*package, "type") == "oneNote";
}

}  // namespace

std::optional<OneDriveItem> onedrive_read_item(const json& value) {
  if (!value.is_object() || present(value, "deleted")) return std::nullopt;
  const json* remote = json_member(value, "remoteItem");
  if (remote != nullptr && !remote->is_object()) remote = nullptr;
  if (is_one_note(remote != nullptr && present(*remote, "package") ? remote : &value)) {
    return std::nullopt;
  }
  auto stored = json_text_member(value, "name");
  if (!stored || stored->empty()) return std::nullopt;

  OneDriveItem out;
  out.item.name = onedrive_decode_name(*stored);
  out.item.id = json_text_member(value, "id").value_or("");
  out.item.is_dir = present(value, "folder") || (remote != nullptr && present(*remote, "folder"));

  std::optional<std::string> time;
  if (const json* info = prefer_remote(value, remote, "fileSystemInfo")) {
    time = json_text_member(*info, "lastModifiedDateTime");
  }
  if (!time) {
    const json* holder =
        remote != nullptr && present(*remote, "lastModifiedDateTime") ? remote : &value;
    time = json_text_member(*holder, "lastModifiedDateTime");
  }
  if (time) out.item.modified = parse_cloud_timestamp(*time);

  if (out.item.is_dir && remote != nullptr) {
    auto id = json_text_member(*remote, "id");
    std::optional<std::string> drive;
    if (const json* parent = json_member(*remote, "parentReference")) {
      drive = json_text_member(*parent, "driveId");
    }
    if (id && drive) out.remote = RemoteRef{std::move(*drive), std::move(*id)};
  }
  if (!out.item.is_dir) {
    const json& holder = remote != nullptr && present(*remote, "size") ? *remote : value;
    out.item.size = json_count_member(holder, "size");
  }
  return out;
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
