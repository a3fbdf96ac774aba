// After the queue: the completion text and actions, the after-queue command, the power actions
// and the completion sound.
#include "queue/completion.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "recording_launcher.hpp"
#include "support/temp_dir.hpp"

namespace quillon::queue {
namespace {

namespace fs = std::filesystem;
using core::OptionId;
using testing::RecordingLauncher;
using Words = std::vector<std::string>;

TEST(QueueFinishedText, NamesTheFailures) {
  EXPECT_EQ(queue_finished_text(0), "All transfers finished");
  EXPECT_EQ(queue_finished_text(1), "All transfers finished. 1 file couldn't be transferred.");
  EXPECT_EQ(queue_finished_text(3), "All transfers finished. 3 files couldn't be transferred.");
  // A folder that failed is counted as a folder, not as a file.
  EXPECT_EQ(queue_finished_text(1, 1), "All transfers finished. 1 folder couldn't be transferred.");
  // The first number counts all failures and the second says how many of them are folders: 4 and 2
  // leave 2 files.
  EXPECT_EQ(queue_finished_text(4, 2),
            "All transfers finished. 2 files and 2 folders couldn't be transferred.");
  EXPECT_EQ(queue_finished_text(2, 1),
            "All transfers finished. 1 file and 1 folder couldn't be transferred.");
}

TEST(QueueAllDoneActions, EachCompletionAction) {
  struct Case {
    std::int64_t action;
    bool quit, run_command;
    int sounds;
    bool attention;
    std::optional<PowerAction> power;
    std::int64_t action_after;  // "this time only" actions reset the option
  };
  // Rows follow the member order of Case: action, quit, run_command, sounds, attention, power,
  // action_after. Action 1 and the power actions 5 to 7 must fall back to 0, while 2, 3 and 4 stay
  // set.
  const Case cases[] = {
      {0, false, false, 1, false, std::nullopt, 0},
      {1, true, false, 1, false, std::nullopt, 0},
      {2, false, true, 1, false, std::nullopt, 2},
      {3, false, false, 2, false, std::nullopt, 3},  // played twice with the sound option on
      {4, false, false, 1, true, std::nullopt, 4},
      {5, false, false, 1, false, PowerAction::Sleep, 0},
      {6, false, false, 1, false, PowerAction::ShutDown, 0},
      {7, false, false, 1, false, PowerAction::Restart, 0},
  };
  for (const auto& c : cases) {
    // A new store for each row, because the call may write the completion action back into it.
    auto options = core::options_store_new();
    core::options_set_int(*options, OptionId::QueueCompletionAction, c.action);
    // With the sound option on, every row starts from one sound and action 3 adds the second. The
    // attention option is off, so the true in row 4 can come only from the action.
    core::options_set_int(*options, OptionId::PlaySoundOnQueueCompletion, 1);
    core::options_set_int(*options, OptionId::RequestAttentionOnQueueCompletion, 0);
    const auto actions = queue_all_done_actions(*options, 0, 0);
    EXPECT_EQ(actions.quit, c.quit) << c.action;
    EXPECT_EQ(actions.run_command, c.run_command) << c.action;
    EXPECT_EQ(actions.sounds, c.sounds) << c.action;
    EXPECT_EQ(actions.request_attention, c.attention) << c.action;
    EXPECT_EQ(actions.power, c.power) << c.action;
    // Read after the call, this shows the reset: action 5 asks for Sleep once and leaves 0 behind,
    // so the next finished queue does not suspend the computer again.
    EXPECT_EQ(core::options_get_int(*options, OptionId::QueueCompletionAction), c.action_after);
  }
  auto options = core::options_store_new();  // defaults: attention on, no sound, nothing
  const auto failed = queue_all_done_actions(*options, 2, 0);
  EXPECT_EQ(failed.log_text, "All transfers finished. 2 files couldn't be transferred.");
  EXPECT_TRUE(failed.log_as_error);
  EXPECT_TRUE(failed.request_attention);
  EXPECT_EQ(failed.sounds, 0);
  // Same store, no failures: the failure count alone turns the line into an error.
  EXPECT_FALSE(queue_all_done_actions(*options, 0, 0).log_as_error);
  EXPECT_EQ(queue_completion_action_label(2), "Run a command\u2026");
  EXPECT_EQ(queue_completion_action_label(7), "Restart the computer (this time only)");
}

TEST(AfterQueueCommand, StartsTheWordsAsTheyAre) {
  RecordingLauncher launcher;
  // Blanks hold no words, so this ends in an error without starting anything; the single entry in
  // started below confirms it.
  EXPECT_EQ(run_after_queue_command(launcher, "  ").error(), "No command given.");
  // Double quotes group words and are dropped, while %f is passed on as typed, with no placeholder
  // filled in.
  ASSERT_TRUE(run_after_queue_command(launcher, "notify-send \"Queue done\" %f"));
  EXPECT_EQ(launcher.started, (std::vector<Words>{{"notify-send", "Queue done", "%f"}}));
  // The message names only the first word, the program, and leaves out its arguments.
  launcher.start_error = "No such file or directory";
  EXPECT_EQ(run_after_queue_command(launcher, "missing-tool -x").error(),
            "Could not run missing-tool: No such file or directory");
}

TEST(PowerActions, SystemctlAndItsFailures) {
  RecordingLauncher launcher;
  for (auto action : {PowerAction::Sleep, PowerAction::ShutDown, PowerAction::Restart}) {
    ASSERT_TRUE(run_power_action(launcher, action));
  }
  // Power actions go through run, which yields an exit status, so a refusal by systemctl can be
  // reported. That is why started has to stay empty.
  EXPECT_EQ(launcher.ran,
            (std::vector<Words>{
                {"systemctl", "suspend"}, {"systemctl", "poweroff"}, {"systemctl", "reboot"}}));
  EXPECT_TRUE(launcher.started.empty());
  // The flag says whether the program exited by itself: with true the number is its exit code,
  // with false the signal that ended it.
  launcher.exit_status = {true, 1};
  EXPECT_EQ(run_power_action(launcher, PowerAction::Sleep).error(),
            "systemctl suspend failed with exit status: 1");
  launcher.exit_status = {false, 9};
  EXPECT_EQ(run_power_action(launcher, PowerAction::ShutDown).error(),
            "systemctl poweroff failed with signal: 9 (SIGKILL)");
  launcher.start_error = "No such file or directory";
  EXPECT_EQ(run_power_action(launcher, PowerAction::Restart).error(),
            "Could not run systemctl: No such file or directory");
}

TEST(CompletionSound, TheBuiltInFileIsAShortPcmWave) {
  const auto wav = completion_sound_builtin();
  ASSERT_EQ(wav.size(), kCompletionSoundSize);
  // WAVE numbers are little-endian. The top byte is widened to unsigned before the shift, as a
  // value of 0x80 or more moved up 24 bits would not fit a signed int.
  auto u32 = [&](std::size_t at) {
    return wav[at] | wav[at + 1] << 8 | wav[at + 2] << 16 |
           static_cast<std::uint32_t>(wav[at + 3]) << 24;
  };
  auto u16 = [&](std::size_t at) { return wav[at] | wav[at + 1] << 8; };
  EXPECT_EQ(std::memcmp(wav.data(), "RIFF", 4), 0);
  // The RIFF size counts what follows the tag and the size field, hence 8 less than the whole
  // file.
  EXPECT_EQ(u32(4), kCompletionSoundSize - 8);
  EXPECT_EQ(std::memcmp(wav.data() + 8, "WAVEfmt ", 8), 0);
  EXPECT_EQ(u16(20), 1);  // PCM
  EXPECT_EQ(u16(22), 1);  // one channel
  EXPECT_EQ(u32(24), 44100u);
  EXPECT_EQ(u16(34), 16);
  EXPECT_EQ(std::memcmp(wav.data() + 36, "data", 4), 0);
  // At two bytes a sample, 81044 bytes are 40522 samples, about 0.92 seconds at 44100 a second.
  EXPECT_EQ(u32(40), 81044u);
  // It is not silence, and it never clips.
  int peak = 0;
  // Samples start at 44, after the data tag at 36 and its size at 40. The i + 1 bound keeps the
  // last two-byte read inside the file.
  for (std::size_t i = 44; i + 1 < wav.size(); i += 2) {
    // u16 gives 0 to 65535, and the cast to int16_t brings the sign back, so 0xFFFF counts as -1.
    // Widening to int before abs lets -32768 become 32768.
    peak = std::max(peak, std::abs(static_cast<int>(static_cast<std::int16_t>(u16(i)))));
  }
  EXPECT_GT(peak, 8000);
  // The bound is strict, so a sample at full scale in either direction fails.
  EXPECT_LT(peak, 32767);
}

TEST(CompletionSound, WrittenWhenMissingAndNeverOverwritten) {
  test::TempDir dir;
  // Neither level exists yet, so the call has to create both before it can write the file.
  const fs::path folder = dir / "cache" / "deeper";
  auto path = completion_sound_path(folder);
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, folder / "finished.wav");
  const std::string written = test::read_file(*path);
  EXPECT_EQ(written.size(), kCompletionSoundSize);

  // The replacement differs in content and length, so a file that merely exists must be enough to
  // be left alone.
  test::write_file(*path, "my own sound");
  ASSERT_TRUE(completion_sound_path(folder));
  EXPECT_EQ(test::read_file(*path), "my own sound");

  // A plain file in the place of a parent folder makes creating the cache folder fail, whatever
  // rights the test runs with.
  test::write_file(dir / "blocked", "a file where the folder should be");
  const auto blocked = completion_sound_path(dir / "blocked" / "cache");
  ASSERT_FALSE(blocked);
  EXPECT_FALSE(blocked.error().empty());
}

TEST(CompletionSound, PlayedByWhicheverPlayerIsPresent) {
  RecordingLauncher launcher;
  // The space and the apostrophe must reach the player unquoted in one word, because the arguments
  // do not pass through a shell.
  const fs::path path = "/cache/it's finished.wav";
  ASSERT_TRUE(play_completion_sound(launcher, path));
  // With aplay as the only program listed, the choice moves from paplay to it, along with its own
  // -q argument.
  launcher.programs = {"aplay"};
  ASSERT_TRUE(play_completion_sound(launcher, path));
  EXPECT_EQ(launcher.started, (std::vector<Words>{{"paplay", "/cache/it's finished.wav"},
                                                  {"aplay", "-q", "/cache/it's finished.wav"}}));
  // With no player listed, paplay is still tried, so the caller gets an error that names a
  // program.
  launcher.programs.clear();
  launcher.start_error = "No such file or directory";
  EXPECT_EQ(play_completion_sound(launcher, path).error(),
            "Could not run paplay: No such file or directory");
}

}  // namespace
}  // namespace quillon::queue
