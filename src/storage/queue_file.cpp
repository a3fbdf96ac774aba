/*
 * Turns the queued transfers into a Queue element and back. Reading goes from queue_load through
 * queue_read_item to read_entry and usable: what can't be used is dropped, the rest is kept, and
 * one message covers all losses. Saving builds the complete document from groups, lock and options
 * first and writes it afterwards. read_entry and queue_write_element have to agree on the element
 * names and on which fields a file and a folder carry.
 */
#include "storage/queue_file.hpp"

#include "storage/paths.hpp"
#include "storage/sites.hpp"

namespace quillon::storage {

namespace {

std::filesystem::path queue_path() { return resolve_config_dir() / "queue.xml"; }

std::string load_message(const std::filesystem::path& path) {
  return "Could not fully load the transfer list from " + path.string() +
         ".\nSome transfers may be missing.";
}

// Never fails: a missing or out-of-range field gets a default, and usable decides afterwards
// whether enough is left to keep the entry.
SavedQueueEntry read_entry(const XmlElement& e, bool folder) {
  SavedQueueEntry entry;
  entry.folder = folder;
  entry.local_file = xml_first_child_text(e, "LocalFile").value_or(std::string());
  entry.remote_file = xml_first_child_text(e, "RemoteFile").value_or(std::string());
  if (auto remote = xml_first_child_text(e, "RemotePath")) {
    entry.remote_path = core::server_path_from_safe_string(*remote);
  }
  // A missing element counts as 1, a download; any number but 0 does too.
  entry.download = xml_first_child_int(e, "Download").value_or(1) != 0;
  // A negative size is treated as unknown. Cast to unsigned, -1 would become 18446744073709551615.
  if (auto size = xml_first_child_int(e, "Size"); size && *size >= 0) {
    entry.size = static_cast<std::uint64_t>(*size);
  }
  const auto errors = xml_first_child_int(e, "ErrorCount").value_or(0);
  entry.error_count = errors > 0 ? static_cast<std::uint32_t>(errors) : 0;
  const auto data_type = xml_first_child_int(e, "DataType").value_or(0);
  // Values outside the known range fall back to 0, so a stored 3 is read as 0.
  entry.data_type = data_type == 1 || data_type == 2 ? static_cast<std::uint8_t>(data_type) : 0;
  const auto overwrite = xml_first_child_int(e, "OverwriteAction").value_or(0);
  entry.overwrite_action =
      overwrite >= 1 && overwrite <= 7 ? static_cast<std::uint8_t>(overwrite) : 0;
  if (auto priority = xml_first_child_int(e, "Priority")) {
    // Keeps the low 32 bits without a range check; -1 stays -1. When the element is missing, the
    // entry keeps its default of 2.
    entry.priority = static_cast<std::int32_t>(static_cast<std::uint32_t>(*priority));
  }
  return entry;
}

// A file needs its local name, remote name and remote path. A folder needs only the side it is
// read from: the remote path for a download, the local one for an upload.
bool usable(const SavedQueueEntry& entry) {
  if (!entry.folder) {
    return !entry.local_file.empty() && !entry.remote_file.empty() && entry.remote_path;
  }
  return entry.download ? entry.remote_path.has_value() : !entry.local_file.empty();
}

std::string safe_string(const std::optional<core::ServerPath>& path) {
  return path ? core::server_path_to_safe_string(*path) : std::string();
}

}  // namespace

std::pair<std::vector<SavedQueueGroup>, bool> queue_read_item(const XmlElement& root) {
  std::vector<SavedQueueGroup> groups;
  bool dropped = false;
  const XmlElement* queue = root.first_child("Queue");
  if (queue == nullptr) return {std::move(groups), false};
  for (const XmlElement* server : queue->children_named("Server")) {
    auto site = sites_read_server(*server);
    if (!site) {
      // Without a site its items have nowhere to go, so the whole server is lost and reported.
      dropped = true;
      continue;
    }
    SavedQueueGroup group{std::move(*site), {}};
    for (const XmlElement* child : server->child_elements()) {
      const bool is_file = child->name == "File";
      // The Server element holds the site's own fields beside the items, so other names are
      // skipped without counting as dropped.
      if (!is_file && child->name != "Folder") continue;
      SavedQueueEntry entry = read_entry(*child, !is_file);
      if (usable(entry)) {
        group.entries.push_back(std::move(entry));
      } else {
        dropped = true;
      }
    }
    // A server left with no usable entries is not returned; one that had no items at all does not
    // set the flag.
    if (!group.entries.empty()) groups.push_back(std::move(group));
  }
  return {std::move(groups), dropped};
}

QueueLoadResult queue_load() {
  const auto path = queue_path();
  auto root = xml_load_file(path);
  if (!root) return {{}, load_message(path)};
  auto [groups, dropped] = queue_read_item(*root);
  QueueLoadResult result{std::move(groups), std::nullopt};
  if (dropped) result.message = load_message(path);
  return result;
}

XmlElement queue_write_element(std::span<const SavedQueueGroup> groups, const LoginStore& lock,
                               const core::Options& options) {
  XmlElement queue;
  queue.name = "Queue";
  for (const auto& group : groups) {
    if (group.entries.empty()) continue;
    XmlElement& server = queue.append_child(sites_write_listed_server(group.site, lock, options));
    for (const auto& entry : group.entries) {
      XmlElement& item = server.append_child(entry.folder ? "Folder" : "File");
      // A folder item needs its source side; its target side is kept too when it has one, so
      // that a restored folder still knows where its contents go.
      if (!entry.folder || !entry.download || !entry.local_file.empty())
        xml_append_text_child(item, "LocalFile", entry.local_file);
      if (!entry.folder) xml_append_text_child(item, "RemoteFile", entry.remote_file);
      // Always written for files and for folder downloads; a folder upload gets it only when its
      // target is known.
      if (!entry.folder || entry.download || entry.remote_path) {
        xml_append_text_child(item, "RemotePath", safe_string(entry.remote_path));
      }
      xml_append_text_child(item, "Download", entry.download ? "1" : "0");
      if (!entry.folder) {
        // Left out when unknown, so that it reads back as no size and not as 0.
        if (entry.size) xml_append_text_child(item, "Size", std::to_string(*entry.size));
        xml_append_text_child(item, "ErrorCount", std::to_string(entry.error_count));
        xml_append_text_child(item, "DataType", std::to_string(entry.data_type));
        xml_append_text_child(item, "OverwriteAction", std::to_string(entry.overwrite_action));
      }
      xml_append_text_child(item, "Priority", std::to_string(entry.priority));
    }
  }
  return queue;
}

std::optional<QueueFileWrite> queue_save_prepare(std::span<const SavedQueueGroup> groups,
                                                 const LoginStore& lock,
                                                 const core::Options& options) {
  // No value means that writing is switched off, which queue_save reports as success.
  if (kiosk_blocks_writing(options)) return std::nullopt;
  // The path and the permitted secret forms are fixed here, together with the document, so the
  // later write needs neither the options nor the lock.
  QueueFileWrite write{queue_path(), xml_new_root(), secret_forms_in_force(options)};
  write.root.append_child(queue_write_element(groups, lock, options));
  return write;
}

// Works from its argument alone. Call it with the result of queue_save_prepare, and only when
// there is one.
std::expected<void, std::string> queue_save_prepared(const QueueFileWrite& write) {
  if (!xml_save_secret_file(write.path, write.root, write.kept)) {
    return std::unexpected("Could not fully save the transfer list to " + write.path.string() +
                           ".\nSome transfers may not have been saved.");
  }
  return {};
}

std::expected<void, std::string> queue_save(std::span<const SavedQueueGroup> groups,
                                            const LoginStore& lock, const core::Options& options) {
  const auto write = queue_save_prepare(groups, lock, options);
  if (!write) return {};
  return queue_save_prepared(*write);
}

}  // namespace quillon::storage
