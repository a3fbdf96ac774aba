#pragma once
// Folder items of the transfer queue, expanded by the window: each becomes a FolderJob
// (gui/state/folder_job.hpp) with an engine session of its own. A download job walks the
// remote tree and queues one item per file; an upload job walks the local tree on a thread,
// queues its files as they come and then creates the folders that hold nothing, one "mkdir" at
// a time. When the job is done its folder item leaves the queue. Also the tabs' own upload
// walks and the completion sound.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "engine/events.hpp"
#include "gui/state/folder_job.hpp"
#include "gui/state/window_parts.hpp"
#include "queue/manager.hpp"

namespace quillon::gui {

// Makes the job for a folder item the queue handed over and appends it to the job list.
void folder_job_create(AppServices& services, SessionRegistry& sessions,
                       const UserDocuments& documents, Workspace& workspace,
                       const queue::QueueListFolder& notice);
// The start of every frame: jobs whose folder item is gone end, upload walks pass on what
// they found, and every job with nothing running is advanced.
void folder_jobs_service(AppServices& services, Workspace& workspace);
// An event of a job's session; false when no job has that session.
bool folder_job_route_event(AppServices& services, Workspace& workspace, std::uint64_t session_id,
                            engine::EngineEvent& event);

// Queues the items under the job's server group and credentials, each with the job's priority.
void folder_job_add_files(Workspace& workspace, std::size_t index,
                          std::vector<queue::QueueItem> items);
// Advances the job by at most one command; it may end the job.
void folder_job_step(Workspace& workspace, std::size_t index);
// Takes the job out of the list (later ones move up), removes its folder item from the queue
// when asked, and cancels and disconnects its session.
void folder_job_finish(Workspace& workspace, std::size_t index, bool remove_folder_item);

// The tabs' upload walks: found files go to the queue under the tab's server, empty folders
// are created through the tab's session when it is connected, and a finished walk is dropped.
void tab_upload_walks_drain(AppServices& services, Workspace& workspace);

// Plays the completion sound from the cache folder; a failure is an error line of the log.
void play_completion_sound_or_log(AppServices& services, Workspace& workspace);

}  // namespace quillon::gui
