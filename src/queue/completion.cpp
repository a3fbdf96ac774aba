#include "queue/completion.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <numbers>
#include <system_error>

#include "queue/edit.hpp"

namespace quillon::queue {

namespace {

namespace fs = std::filesystem;
using core::OptionId;

constexpr std::array<std::string_view, 8> kActionLabels = {
    "Nothing",
    "Quit Quillon (this time only)",
    "Run a command\u2026",
    "Play a sound",
    "Flash the window",
    "Sleep the computer (this time only)",
    "Shut down the computer (this time only)",
    "Restart the computer (this time only)",
};

constexpr std::uint32_t kSampleRate = 44100;
constexpr std::uint32_t kDataSize = 81044;

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}
void put_u16(std::vector<std::uint8_t>& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
}
void put_tag(std::vector<std::uint8_t>& out, std::string_view tag) {
  out.insert(out.end(), tag.begin(), tag.end());
}

std::string join_words(const std::vector<std::string>& words) {
  std::string text;
  for (const auto& word : words) {
    if (!text.empty()) text += ' ';
    text += word;
  }
  return text;
}

}  // namespace

std::string_view queue_completion_action_label(std::int64_t value) {
  return value >= 0 && value < static_cast<std::int64_t>(kActionLabels.size())
             ? kActionLabels[static_cast<std::size_t>(value)]
             : std::string_view();
}

std::string queue_finished_text(std::uint64_t failed, std::uint64_t failed_folders) {
  if (failed == 0) return "All transfers finished";
  const std::uint64_t folders = std::min(failed_folders, failed);
  const std::uint64_t files = failed - folders;
  const auto count = [](std::uint64_t n, std::string_view one, std::string_view many) {
    return fmt::format("{} {}", n, n == 1 ? one : many);
  };
  std::string what;
  if (files != 0) what = count(files, "file", "files");
  if (files != 0 && folders != 0) what += " and ";
  if (folders != 0) what += count(folders, "folder", "folders");
  return fmt::format("All transfers finished. {} couldn't be transferred.", what);
}

QueueAllDoneActions queue_all_done_actions(core::Options& options, std::uint64_t failed,
                                           std::uint64_t failed_folders) {
  QueueAllDoneActions actions;
  actions.log_text = queue_finished_text(failed, failed_folders);
  actions.log_as_error = failed != 0;
  actions.request_attention =
      core::options_get_int(options, OptionId::RequestAttentionOnQueueCompletion) != 0;
  if (core::options_get_int(options, OptionId::PlaySoundOnQueueCompletion) != 0) {
    ++actions.sounds;
  }
  const std::int64_t action = core::options_get_int(options, OptionId::QueueCompletionAction);
  switch (action) {
    case 1:
      core::options_set_int(options, OptionId::QueueCompletionAction, 0);
      actions.quit = true;
      break;
    case 2:
      actions.run_command = true;
      break;
    case 3:
      ++actions.sounds;
      break;
    case 4:
      actions.request_attention = true;
      break;
    case 5:
    case 6:
    case 7:
      core::options_set_int(options, OptionId::QueueCompletionAction, 0);
      actions.power = static_cast<PowerAction>(action - 5);
      break;
    default:
      break;
  }
  return actions;
}

std::expected<void, std::string> run_after_queue_command(platform::ProcessLauncher& launcher,
                                                         std::string_view command) {
  const std::vector<std::string> words = split_command_line(command);
  if (words.empty()) return std::unexpected(std::string("No command given."));
  if (auto started = launcher.start(words); !started) {
    return std::unexpected(fmt::format("Could not run {}: {}", words.front(), started.error()));
  }
  return {};
}

std::expected<void, std::string> run_power_action(platform::ProcessLauncher& launcher,
                                                  PowerAction action) {
  const std::vector<std::string> command = platform::power_action_command(action);
  auto status = launcher.run(command);
  if (!status) {
    return std::unexpected(fmt::format("Could not run {}: {}", command.front(), status.error()));
  }
  if (!status->success()) {
    return std::unexpected(
        fmt::format("{} failed with {}", join_words(command), platform::exit_status_text(*status)));
  }
  return {};
}

std::vector<std::uint8_t> completion_sound_builtin() {
  std::vector<std::uint8_t> wav;
  wav.reserve(kCompletionSoundSize);
  put_tag(wav, "RIFF");
  put_u32(wav, static_cast<std::uint32_t>(kCompletionSoundSize - 8));
  put_tag(wav, "WAVE");
  put_tag(wav, "fmt ");
  put_u32(wav, 16);
  put_u16(wav, 1);  // PCM
  put_u16(wav, 1);  // mono
  put_u32(wav, kSampleRate);
  put_u32(wav, kSampleRate * 2);
  put_u16(wav, 2);
  put_u16(wav, 16);
  put_tag(wav, "data");
  put_u32(wav, kDataSize);
  // Two soft bell notes, a fifth apart, each fading out.
  const std::uint32_t samples = kDataSize / 2;
  const std::uint32_t second_note = samples * 2 / 5;
  for (std::uint32_t i = 0; i < samples; ++i) {
    const double t = static_cast<double>(i) / kSampleRate;
    double value = 0.45 * std::exp(-5.0 * t) * std::sin(2 * std::numbers::pi * 880.0 * t);
    if (i >= second_note) {
      const double u = static_cast<double>(i - second_note) / kSampleRate;
      value += 0.4 * std::exp(-4.5 * u) * std::sin(2 * std::numbers::pi * 1318.5 * u);
    }
    // Short fades at both ends keep the player from clicking.
    const double edge = std::min({1.0, t / 0.004, static_cast<double>(samples - i) / 200.0});
    const auto sample = static_cast<std::int16_t>(std::lround(value * edge * 32767.0));
    put_u16(wav, static_cast<std::uint16_t>(sample));
  }
  return wav;
}

std::expected<fs::path, std::string> completion_sound_path(const fs::path& folder) {
  const fs::path path = folder / "finished.wav";
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return path;
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return std::unexpected(error.message());
  // O_EXCL: a file that appeared meanwhile is never overwritten.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    const int code = errno;
    if (code == EEXIST) return path;
    return std::unexpected(std::generic_category().message(code));
  }
  const std::vector<std::uint8_t> data = completion_sound_builtin();
  std::size_t written = 0;
  while (written < data.size()) {
    const ssize_t n = ::write(fd, data.data() + written, data.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int code = n < 0 ? errno : EIO;
      ::close(fd);
      ::unlink(path.c_str());
      return std::unexpected(std::generic_category().message(code));
    }
    written += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) {
    const int code = errno;
    ::unlink(path.c_str());
    return std::unexpected(std::generic_category().message(code));
  }
  return path;
}

std::expected<void, std::string> play_completion_sound(platform::ProcessLauncher& launcher,
                                                       const fs::path& path) {
  const std::vector<std::string> command = platform::sound_player_command(launcher, path.string());
  if (auto started = launcher.start(command); !started) {
    return std::unexpected(fmt::format("Could not run {}: {}", command.front(), started.error()));
  }
  return {};
}

}  // namespace quillon::queue
