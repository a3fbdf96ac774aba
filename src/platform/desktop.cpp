#include "platform/desktop.hpp"

namespace quillon::platform {

std::vector<std::string> open_with_default_program_command(const std::string& path) {
  return {"xdg-open", path};
}

std::vector<std::string> power_action_command(PowerAction action) {
  switch (action) {
    case PowerAction::Sleep:
      return {"systemctl", "suspend"};
    case PowerAction::ShutDown:
      return {"systemctl", "poweroff"};
    case PowerAction::Restart:
      break;
  }
  return {"systemctl", "reboot"};
}

std::vector<std::string> sound_player_command(ProcessLauncher& launcher, const std::string& path) {
  if (!launcher.has_program("paplay") && launcher.has_program("aplay")) {
    return {"aplay", "-q", path};
  }
  return {"paplay", path};
}

}  // namespace quillon::platform
