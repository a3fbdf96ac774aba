#pragma once
// The desktop facilities that other systems reach through their own shells, as argument lists
// for a ProcessLauncher: opening a file with its associated program (xdg-open), sleeping,
// shutting down or restarting the computer (systemctl), and playing a sound file (paplay, or
// aplay where PulseAudio's player is missing).
#include <cstdint>
#include <string>
#include <vector>

#include "platform/process.hpp"

namespace quillon::platform {

// The command that opens a file with the program the desktop associates with it.
std::vector<std::string> open_with_default_program_command(const std::string& path);

enum class PowerAction : std::uint8_t {
  Sleep = 0,
  ShutDown = 1,
  Restart = 2,
};

// "systemctl suspend", "systemctl poweroff" or "systemctl reboot".
std::vector<std::string> power_action_command(PowerAction action);

// The command that plays a sound file: "paplay" when present, else "aplay -q" when present,
// else "paplay" (which then fails to start and says why).
std::vector<std::string> sound_player_command(ProcessLauncher& launcher, const std::string& path);

}  // namespace quillon::platform
