#pragma once
// queue.xml: the transfers still queued at exit, grouped by server, put back at the next start.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/options.hpp"
#include "core/server.hpp"
#include "core/server_path.hpp"
#include "storage/login.hpp"
#include "storage/xml.hpp"

namespace quillon::storage {

// The stored form of one queued file or folder: the fields of the queue's item that the file
// keeps. The transfer queue converts its items to and from it.
struct SavedQueueEntry {
  std::optional<std::uint64_t> size;
  std::string local_file;
  std::string remote_file;
  std::optional<core::ServerPath> remote_path;
  std::uint8_t data_type = 0;         // 0 to 2
  std::uint8_t overwrite_action = 0;  // 0 to 7
  std::uint32_t error_count = 0;
  std::int32_t priority = 2;
  bool folder = false;
  bool download = true;  // false: upload

  friend bool operator==(const SavedQueueEntry&, const SavedQueueEntry&) = default;
};

// One server's items in queue order; also the queue's snapshot for saving.
struct SavedQueueGroup {
  core::Site site;
  std::vector<SavedQueueEntry> entries;
};

struct QueueLoadResult {
  std::vector<SavedQueueGroup> groups;
  // Present when the file did not load or anything in it had to be dropped.
  std::optional<std::string> message;
};

// Reads queue.xml from the settings folder.
QueueLoadResult queue_load();
// The groups of a loaded document, and whether anything was dropped.
std::pair<std::vector<SavedQueueGroup>, bool> queue_read_item(const XmlElement& root);
// Writes queue.xml (nothing under "Kiosk mode" 2); the saving message on failure.
std::expected<void, std::string> queue_save(std::span<const SavedQueueGroup> groups,
                                            const LoginStore& lock, const core::Options& options);
// queue_save in two steps, so that the file can be written on another thread: the document
// made now (none under "Kiosk mode" 2), then its write.
struct QueueFileWrite {
  std::filesystem::path path;
  XmlElement root;
  SecretForms kept;  // the forms its copies may keep secrets in
};
std::optional<QueueFileWrite> queue_save_prepare(std::span<const SavedQueueGroup> groups,
                                                 const LoginStore& lock,
                                                 const core::Options& options);
std::expected<void, std::string> queue_save_prepared(const QueueFileWrite& write);
XmlElement queue_write_element(std::span<const SavedQueueGroup> groups, const LoginStore& lock,
                               const core::Options& options);

}  // namespace quillon::storage
