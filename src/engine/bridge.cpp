#include "engine/bridge.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <vector>

#include "engine/async.hpp"
#include "engine/runtime_core.hpp"

namespace quillon::engine {

namespace {

// Whether the window takes a step on the event at once: anything but what is only shown and
// the end of a transfer that its session followed with the next one at once (the window takes
// in a run of such ends in one frame, and hears at once of the end that leaves the session
// with nothing to do).
bool wakes_at_once(const EngineEvent& event) {
  if (const auto* finished = std::get_if<CommandFinished>(&event)) {
    return !(finished->kind == CommandKind::Transfer && finished->another_queued);
  }
  return !std::holds_alternative<LogMessage>(event) &&
         !std::holds_alternative<TransferStatusEvent>(event) &&
         !std::holds_alternative<Traffic>(event);
}

asio::awaitable<void> gui_bridge_task(EngineEventReceiver from, WindowEventSender to,
                                      std::function<void()> wake, std::chrono::milliseconds later) {
  std::vector<EngineEventPair> batch;
  asio::steady_timer waiting(co_await asio::this_coro::executor);
  // Whether a later wake-up is on its way; the timer's handler runs on this task's strand.
  auto wake_due = std::make_shared<bool>(false);
  for (;;) {
    batch.clear();
    const bool received = co_await async_receive_batch(from, batch);
    if (!received) {
      // What waited to be shown is not left waiting for a wake-up that will not come.
      if (*wake_due && wake) wake();
      co_return;
    }
    const bool at_once = std::any_of(batch.begin(), batch.end(), [](const EngineEventPair& e) {
      return wakes_at_once(e.second);
    });
    // One lock and one wake-up per batch; the buffers of the two channels and of `batch`
    // are swapped rather than copied.
    if (!to.send_batch(batch)) co_return;  // the window is gone
    if (!wake) continue;
    if (at_once) {
      wake();
    } else if (!*wake_due) {
      *wake_due = true;
      waiting.expires_after(later);
      waiting.async_wait([wake, wake_due](const boost::system::error_code& error) {
        *wake_due = false;
        if (!error) wake();
      });
    }
  }
}

}  // namespace

void spawn_gui_bridge_task(const RuntimeHandle& runtime, EngineEventReceiver from,
                           WindowEventSender to, std::function<void()> wake,
                           std::chrono::milliseconds later) {
  if (!runtime) return;
  auto strand = runtime->make_strand();
  if (!strand) return;
  asio::co_spawn(*strand, gui_bridge_task(std::move(from), std::move(to), std::move(wake), later),
                 asio::detached);
}

}  // namespace quillon::engine
