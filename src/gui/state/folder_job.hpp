#pragma once
// A folder item of the transfer queue being expanded by the window, with an engine session of
// its own: a download job walks the remote tree and queues one item per file; an upload job
// walks the local tree on a thread, queues its files as they come and then creates the folders
// that hold nothing. What the jobs do is in gui/transfers/folder_jobs.hpp.
#include <cstdint>
#include <deque>
#include <optional>

#include "core/server.hpp"
#include "core/server_path.hpp"
#include "gui/state/session_registry.hpp"
#include "gui/walks/folder_scan.hpp"
#include "gui/walks/recursive_op.hpp"
#include "queue/manager.hpp"

namespace quillon::gui {

struct FolderJob {
  std::optional<FolderScan> walk;  // upload jobs
  queue::QueueServerKey key;       // the folder item's server group
  core::Credentials credentials;
  std::deque<core::ServerPath> folders_to_create;  // upload jobs, in the walk's order
  std::optional<RecursiveOperation> operation;     // download jobs
  SessionHandle handle;       // adopted by the window's session registry as a folder job's
  std::uint64_t item_id = 0;  // the folder item
  std::uint32_t priority = queue::kPriorityNormal;
  bool walk_finished = false;
  bool connect_sent = false;
  bool connect_succeeded = false;
  // A "mkdir" was sent and has not finished: the job does not end under it.
  bool mkdir_outstanding = false;
};

}  // namespace quillon::gui
