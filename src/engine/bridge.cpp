#include "engine/bridge.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <vector>

#include "engine/async.hpp"
#include "engine/runtime_core.hpp"

namespace quillon::engine {

namespace {

asio::awaitable<void> gui_bridge_task(EngineEventReceiver from, WindowEventSender to,
                                      std::function<void()> wake) {
  std::vector<EngineEventPair> batch;
  for (;;) {
    batch.clear();
    const bool received = co_await async_receive_batch(from, batch);
    if (!received) co_return;
    // One lock and one wake-up per batch; the buffers of the two channels and of `batch`
    // are swapped rather than copied.
    if (!to.send_batch(batch)) co_return;  // the window is gone
    if (wake) wake();
  }
}

}  // namespace

void spawn_gui_bridge_task(const RuntimeHandle& runtime, EngineEventReceiver from,
                           WindowEventSender to, std::function<void()> wake) {
  if (!runtime) return;
  auto strand = runtime->make_strand();
  if (!strand) return;
  asio::co_spawn(*strand, gui_bridge_task(std::move(from), std::move(to), std::move(wake)),
                 asio::detached);
}

}  // namespace quillon::engine
