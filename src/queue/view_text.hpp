#pragma once
// The texts and rules of the queue view that do not draw: the label of a server group, the
// progress text of a running item, and the question before the list is emptied.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/compare.hpp"
#include "core/server.hpp"
#include "engine/events.hpp"
#include "queue/manager.hpp"

namespace quillon::queue {

// "scheme://user@host:port" (the port always shown; "anonymous@" for anonymous sign-in, no
// user part for an empty user name).
std::string queue_group_label(const core::Server& server, const core::Credentials& credentials);

// Percentage, speed and time left of a transfer, as far as the status tells them.
// `size_format` is option "Size format" (0 counts as 1); `now` is the wall clock.
std::string queue_progress_text(const engine::TransferStatus& status, bool show_current_speed,
                                std::int32_t size_format, bool thousands_separator,
                                core::FileTime now);
std::string queue_progress_text(const engine::TransferStatus& status, bool show_current_speed,
                                std::int32_t size_format, bool thousands_separator);

// The question before the list is emptied ("Yes" / "No", no icon).
inline constexpr std::string_view kConfirmClearTitle = "Empty the list?";
inline constexpr std::string_view kConfirmClearText =
    "Every waiting and running transfer will be removed.";
// Whether to ask at all: only when the groups hold a file item (folders alone do not count).
bool queue_confirm_clear_needed(const QueueManager& queue);
// The reply: on yes, processing goes off when `stop` is set, then every item is removed.
void queue_confirm_clear_answer(QueueManager& queue, bool stop, bool yes);

}  // namespace quillon::queue
