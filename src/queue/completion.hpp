#pragma once
// What happens when the queue has nothing left to do: the completion text, the after-queue
// action of option "Queue completion action", the after-queue command, the power actions and
// the completion sound.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/options.hpp"
#include "platform/desktop.hpp"
#include "platform/process.hpp"

namespace quillon::queue {

using platform::PowerAction;

// The labels of option "Queue completion action", values 0 to 7.
std::string_view queue_completion_action_label(std::int64_t value);

// "All transfers finished", with the number of items that couldn't be transferred, those of
// them that are folders named as folders.
std::string queue_finished_text(std::uint64_t failed, std::uint64_t failed_folders = 0);

// What the window does for an AllDone notice, in this order: log `log_text` (as an error line
// when `log_as_error`), request attention, play the sound `sounds` times (0 to 2), then quit,
// run option "Queue completion command", or open the countdown for `power`.
struct QueueAllDoneActions {
  std::string log_text;
  bool log_as_error = false;
  bool request_attention = false;
  int sounds = 0;
  bool quit = false;
  bool run_command = false;
  std::optional<PowerAction> power;
};
// Reads the options for a finished queue run. The actions chosen "this time only" (quit,
// sleep, shut down, restart) set option "Queue completion action" back to 0.
QueueAllDoneActions queue_all_done_actions(core::Options& options, std::uint64_t failed,
                                           std::uint64_t failed_folders);

// Starts the command text (split like an editor command, no "%f"); does not wait.
std::expected<void, std::string> run_after_queue_command(platform::ProcessLauncher& launcher,
                                                         std::string_view command);
// Runs the system command for the power action and waits for it.
std::expected<void, std::string> run_power_action(platform::ProcessLauncher& launcher,
                                                  PowerAction action);

// The size of the built-in completion sound (a PCM WAVE file, mono, 44.1 kHz, 16 bits).
inline constexpr std::size_t kCompletionSoundSize = 81088;
// The built-in completion sound file.
std::vector<std::uint8_t> completion_sound_builtin();
// finished.wav in the folder; the built-in sound is written there when no file exists.
std::expected<std::filesystem::path, std::string> completion_sound_path(
    const std::filesystem::path& folder);
// Starts a player for the sound file; does not wait.
std::expected<void, std::string> play_completion_sound(platform::ProcessLauncher& launcher,
                                                       const std::filesystem::path& path);

}  // namespace quillon::queue
