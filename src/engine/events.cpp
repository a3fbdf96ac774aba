#include "engine/events.hpp"

#include <ctime>
#include <optional>
#include <ostream>

namespace quillon::engine {

std::string command_result_name(CommandResult result) {
  switch (result) {
    case CommandResult::Ok:
      return "Ok";
    case CommandResult::Failed:
      return "Failed";
    case CommandResult::FailedFinal:
      return "FailedFinal";
    case CommandResult::Cancelled:
      return "Cancelled";
    case CommandResult::TimedOut:
      return "TimedOut";
    case CommandResult::Unsupported:
      return "Unsupported";
    case CommandResult::Skipped:
      return "Skipped";
    case CommandResult::NotConnected:
      return "NotConnected";
  }
  return "CommandResult(" + std::to_string(command_result_code(result)) + ")";
}

std::ostream& operator<<(std::ostream& out, CommandResult result) {
  return out << command_result_name(result);
}

namespace {

core::FileTime utc_now() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

SendWake wake_for(const EngineEvent& event) {
  return event_wakes_window_now(event) ? SendWake::Now : SendWake::CanWait;
}

void push(const EventSender& sender, EngineEvent event) {
  const SendWake wake = wake_for(event);
  // A closed channel (the window is gone) drops the event.
  (void)sender.channel.send(EngineEventPair{sender.session_id, std::move(event)}, wake);
}

// Sends what the tally holds, if anything.
void flush_traffic(const EventSender& sender) {
  if (!sender.traffic) return;
  TrafficTally& tally = *sender.traffic;
  if (tally.received.load(std::memory_order_relaxed) == 0 &&
      tally.sent.load(std::memory_order_relaxed) == 0) {
    return;
  }
  const std::uint64_t received = tally.received.exchange(0);
  const std::uint64_t sent = tally.sent.exchange(0);
  if (received != 0 || sent != 0) push(sender, Traffic{received, sent});
}

}  // namespace

TrafficTally::~TrafficTally() {
  const std::uint64_t r = received.load(std::memory_order_acquire);
  const std::uint64_t s = sent.load(std::memory_order_acquire);
  if (r != 0 || s != 0) {
    (void)channel.send(EngineEventPair{session_id, Traffic{r, s}}, SendWake::CanWait);
  }
}

bool event_wakes_window_now(const EngineEvent& event) {
  if (const auto* finished = std::get_if<CommandFinished>(&event)) {
    return !(finished->kind == CommandKind::Transfer &&
             finished->queued_behind >= kShortLineBehind);
  }
  return !std::holds_alternative<LogMessage>(event) &&
         !std::holds_alternative<TransferStatusEvent>(event) &&
         !std::holds_alternative<Traffic>(event);
}

LogTime log_time_now() {
  LogTime time;
  time.utc = utc_now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(time.utc));
  // The offset holds for a whole second: a thread that logs many lines in one (a queue of small
  // files logs four per file) looks at the time zone, under the C library's lock, once.
  thread_local std::optional<std::time_t> offset_second;
  thread_local std::int32_t offset = 0;
  if (offset_second != seconds) {
    std::tm local{};
    if (!localtime_r(&seconds, &local)) return time;
    offset = static_cast<std::int32_t>(local.tm_gmtoff);
    offset_second = seconds;
  }
  time.utc_offset_seconds = offset;
  return time;
}

std::chrono::steady_clock::time_point activity_epoch() {
  static const auto epoch = std::chrono::steady_clock::now();
  return epoch;
}

std::uint64_t activity_now_ms() {
  // Stamps start at 1: 0 is kept for "no traffic yet", so traffic in the first millisecond
  // after the epoch still counts.
  const auto elapsed = std::chrono::steady_clock::now() - activity_epoch();
  if (elapsed.count() < 0) return 1;
  return 1 + static_cast<std::uint64_t>(
                 std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

void send_engine_event(const EventSender& sender, EngineEvent event) {
  flush_traffic(sender);
  push(sender, std::move(event));
}

void send_log(const EventSender& sender, core::LogKind kind, std::string text) {
  send_engine_event(sender, LogMessage{std::move(text), log_time_now(), kind});
}

void touch_activity(const EventSender& sender) {
  if (sender.last_activity)
    sender.last_activity->store(activity_now_ms(), std::memory_order_release);
}

void record_traffic(const EventSender& sender, std::uint64_t received, std::uint64_t sent) {
  const std::uint64_t now = activity_now_ms();
  if (sender.last_activity) sender.last_activity->store(now, std::memory_order_release);
  if (!sender.traffic) {
    push(sender, Traffic{received, sent});
    return;
  }
  TrafficTally& tally = *sender.traffic;
  std::call_once(tally.bound, [&] {
    tally.channel = sender.channel;
    tally.session_id = sender.session_id;
  });
  tally.received.fetch_add(received);
  tally.sent.fetch_add(sent);
  std::uint64_t last = tally.last_event_ms.load(std::memory_order_relaxed);
  const auto interval = static_cast<std::uint64_t>(kTrafficInterval.count());
  // The first bytes after a quiet spell go at once; one caller wins each interval's send.
  if ((last != 0 && now - last < interval) ||
      !tally.last_event_ms.compare_exchange_strong(last, now)) {
    return;
  }
  flush_traffic(sender);
}

TransferStatus start_transfer_status(const EventSender& sender,
                                     std::optional<std::uint64_t> total_size,
                                     std::uint64_t start_offset) {
  TransferStatus status;
  status.total_size = total_size;
  status.start_offset = start_offset;
  status.transferred = start_offset;
  status.started = utc_now();
  status.last_report = std::chrono::steady_clock::now();
  send_engine_event(sender, TransferStatusEvent{status});
  return status;
}

void transfer_status_add(TransferStatus& status, std::uint64_t bytes, const EventSender& sender) {
  status.transferred += bytes;
  status.recent_bytes += bytes;
  const auto now = std::chrono::steady_clock::now();
  const auto since = now - status.last_report;
  if (since < std::chrono::milliseconds(100)) return;
  status.updated = utc_now();
  status.recent_interval_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
  send_engine_event(sender, TransferStatusEvent{status});
  status.recent_bytes = 0;
  status.last_report = now;
}

}  // namespace quillon::engine
