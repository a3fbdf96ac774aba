/*
 * Builds display strings from server and transfer data, and guards the emptying of the queue. The
 * progress text grows left to right, and each part is left out when its inputs are missing, so a
 * status without size or start time can give an empty string. The overload without a time reads
 * the system clock and passes it on, which keeps the calculation itself repeatable for a given
 * time.
 */
#include "queue/view_text.hpp"

#include <fmt/format.h>

#include <cmath>

#include "core/size_format.hpp"

namespace quillon::queue {

std::string queue_group_label(const core::Server& server, const core::Credentials& credentials) {
  std::string label(core::protocol_url_scheme(server.protocol));
  label += "://";
  if (credentials.logon_type == core::LogonType::Anonymous) {
    label += "anonymous@";
  } else if (!credentials.user.empty()) {
    label += credentials.user + "@";
  }
  label += core::gui_tab_address_text(server, true);
  return label;
}

std::string queue_progress_text(const engine::TransferStatus& status, bool show_current_speed,
                                std::int32_t size_format, bool thousands_separator,
                                core::FileTime now) {
  std::string text;
  if (status.total_size) {
    // An empty file counts as complete, which avoids dividing zero by zero.
    const double percent = *status.total_size == 0
                               ? 100.0
                               : static_cast<double>(status.transferred) /
                                     static_cast<double>(*status.total_size) * 100.0;
    text += fmt::format("{:.1f}%", percent);
  }
  const bool has_start = status.started != core::FileTime{};
  const double elapsed = std::chrono::duration<double>(now - status.started).count();
  std::optional<double> average;
  // The first half second gives no average, nor does a clock set back before the start, since
  // elapsed is then negative.
  if (has_start && elapsed >= 0.5) {
    // Bytes present before a resume don't count as speed: offset 600, transferred 1000 and 4
    // seconds give 100 bytes/s, not 250.
    const std::uint64_t moved =
        status.transferred > status.start_offset ? status.transferred - status.start_offset : 0;
    average = static_cast<double>(moved) / elapsed;
  }
  std::optional<double> speed;
  if (show_current_speed) {
    // 5000 bytes in 250 ms give 20000 bytes/s; an interval of zero shows no speed.
    if (status.recent_interval_ms != 0) {
      speed = static_cast<double>(status.recent_bytes) /
              static_cast<double>(status.recent_interval_ms) * 1000.0;
    }
  } else {
    speed = average;
  }
  if (speed) {
    text += "  ";
    text += core::format_size(static_cast<std::uint64_t>(*speed),
                              size_format == 0 ? 1 : size_format, thousands_separator, 1);
    text += "/s";
  }
  // The time left rests on the average even when the current speed is displayed.
  if (average && *average > 0 && status.total_size) {
    const std::uint64_t left =
        *status.total_size > status.transferred ? *status.total_size - status.transferred : 0;
    const auto seconds =
        static_cast<std::uint64_t>(std::floor(static_cast<double>(left) / *average));
    // Hours are not wrapped into days: 3725 seconds give 01:02:05, 360000 give 100:00:00.
    text += fmt::format("  ETA {:02}:{:02}:{:02}", seconds / 3600, seconds / 60 % 60, seconds % 60);
  }
  return text;
}

std::string queue_progress_text(const engine::TransferStatus& status, bool show_current_speed,
                                std::int32_t size_format, bool thousands_separator) {
  const auto now =
      std::chrono::time_point_cast<core::FileTime::duration>(std::chrono::system_clock::now());
  return queue_progress_text(status, show_current_speed, size_format, thousands_separator, now);
}

bool queue_confirm_clear_needed(const QueueManager& queue) {
  return queue_file_item_count(queue) != 0;
}

void queue_confirm_clear_answer(QueueManager& queue, bool stop, bool yes) {
  // A no leaves processing as it was, even with `stop` set.
  if (!yes) return;
  if (stop) queue_set_processing(queue, false);
  queue_clear_all(queue);
}

}  // namespace quillon::queue
