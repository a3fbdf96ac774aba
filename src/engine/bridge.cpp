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

asio::awaitable<void> gui_bridge_task(EngineEventReceiver from, WindowEventSender to,
                                      std::function<void()> wake, std::chrono::milliseconds later) {
  std::vector<EngineEventPair> batch;
  asio::steady_timer hold(co_await asio::this_coro::executor);
  const auto release = [core = from.core()](const boost::system::error_code& error) {
    if (!error) core->release_hold();
  };
  for (;;) {
    batch.clear();
    const bool received = co_await async_receive_batch(from, batch);
    if (!received) co_return;
    const bool at_once = std::any_of(batch.begin(), batch.end(), [](const EngineEventPair& e) {
      return event_wakes_window_now(e.second);
    });
    // One lock and one wake-up per batch; the buffers of the two channels and of `batch`
    // are swapped rather than copied.
    if (!to.send_batch(batch)) co_return;  // the window is gone
    if (at_once) {
      if (wake) wake();
      continue;
    }
    // Only what waits to be shown came: what follows it piles up without waking this task
    // (a sender's wake-up of another thread costs more than its event) until the later
    // wake-up, or until something comes that the window acts on at once.
    hold.expires_after(later);
    hold.async_wait(release);
    co_await async_wait_urgent(from);
    hold.cancel();
    batch.clear();
    if (from.drain(batch) > 0 && !to.send_batch(batch)) co_return;
    if (wake) wake();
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
