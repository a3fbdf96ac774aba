#pragma once
// The bridge between the engine and the window: a task on the engine runtime forwards every
// (session id, event) pair from the engine-event channel to the window-event channel, in
// order, and then calls the window's wake-up callback. The window drains its channel at the
// start of every frame without waiting (Receiver::drain or try_receive).
//
// A batch that the window acts on (a command's end, a listing, a question, a connection's
// change) wakes it at once. One of progress, traffic and log lines only waits to be shown, and
// wakes it a little later, once for all that come meanwhile: a queue of small files sends a
// handful of them per file, and a frame for each kept the window drawing while the next file
// waited for it. So does the end of a transfer that the session followed at once with the next
// one, a line of them waiting behind it: the end that leaves the session's line short wakes the
// window at once, so that the queue tops it up in time (event_wakes_window_now). What comes
// meanwhile does not wake the bridge either: it waits in the engine's channel and goes over with
// the later wake-up, or at once with the next event the window acts on, in order.
#include <chrono>
#include <functional>

#include "engine/events.hpp"
#include "engine/runtime.hpp"

namespace quillon::engine {

using WindowEventSender = Sender<EngineEventPair>;
using WindowEventReceiver = Receiver<EngineEventPair>;

inline std::pair<WindowEventSender, WindowEventReceiver> make_window_event_channel() {
  return make_channel<EngineEventPair>();
}

// How long a batch of events that only wait to be shown waits for its wake-up.
inline constexpr std::chrono::milliseconds kWindowLaterWake{30};

// Starts the bridge task. It ends when every sender of `from` is gone and the channel is
// empty, or when the window's receiving end is gone. `wake` asks the window to repaint (for
// example glfwPostEmptyEvent); it is called from a runtime thread after a forwarded batch, at
// once or `later`.
void spawn_gui_bridge_task(const RuntimeHandle& runtime, EngineEventReceiver from,
                           WindowEventSender to, std::function<void()> wake,
                           std::chrono::milliseconds later = kWindowLaterWake);

}  // namespace quillon::engine
