#pragma once
// The bridge between the engine and the window: a task on the engine runtime forwards every
// (session id, event) pair from the engine-event channel to the window-event channel, in
// order, and then calls the window's wake-up callback. The window drains its channel at the
// start of every frame without waiting (Receiver::drain or try_receive).
#include <functional>

#include "engine/events.hpp"
#include "engine/runtime.hpp"

namespace quillon::engine {

using WindowEventSender = Sender<EngineEventPair>;
using WindowEventReceiver = Receiver<EngineEventPair>;

inline std::pair<WindowEventSender, WindowEventReceiver> make_window_event_channel() {
  return make_channel<EngineEventPair>();
}

// Starts the bridge task. It ends when every sender of `from` is gone and the channel is
// empty, or when the window's receiving end is gone. `wake` asks the window to repaint (for
// example glfwPostEmptyEvent); it is called from a runtime thread after each forwarded batch.
void spawn_gui_bridge_task(const RuntimeHandle& runtime, EngineEventReceiver from,
                           WindowEventSender to, std::function<void()> wake);

}  // namespace quillon::engine
