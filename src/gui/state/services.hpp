#pragma once
// What the program serves for the whole run: the engine runtime and its event channels, and
// the objects shared with every engine session (options, trust store, speed limiter, session
// ids) or kept by the window alone (saved sign-ins, the session log file).
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "core/options.hpp"
#include "engine/bridge.hpp"
#include "engine/speed_limiter_fwd.hpp"

namespace quillon::engine {
class EngineRuntime;
}
namespace quillon::storage {
class LoginStore;
class SessionLogFile;
class TrustStore;
}  // namespace quillon::storage

namespace quillon::gui {

struct AppServices {
  AppServices();
  AppServices(const AppServices&) = delete;
  AppServices& operator=(const AppServices&) = delete;
  ~AppServices();

  // The runtime is declared first so that it goes last: every session's handle is gone before
  // its worker threads stop.
  std::unique_ptr<engine::EngineRuntime> runtime;
  engine::EngineEventSender event_sender;
  engine::WindowEventReceiver event_receiver;
  engine::SpeedLimiterPtr speed_limiter;
  std::shared_ptr<storage::TrustStore> trust_store;
  core::OptionsPtr options;
  std::shared_ptr<std::atomic<std::uint64_t>> session_ids;
  std::unique_ptr<storage::LoginStore> login;
  std::unique_ptr<storage::SessionLogFile> session_log;
  // Asks the window for a frame now (from any thread): what the engine's bridge and the
  // window's own walks call when they have handed something over.
  std::function<void()> wake;
};

}  // namespace quillon::gui
