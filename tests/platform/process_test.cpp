// Starting programs from argument lists: lookup, exit statuses, descriptors and reaping.
#include "platform/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "platform/desktop.hpp"
#include "support/temp_dir.hpp"

namespace quillon::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Words = std::vector<std::string>;

// Waits up to 5 s for the condition.
template <class F>
bool eventually(F&& condition) {
  // 500 tries 10 ms apart make the 5 s; the check after the loop catches a condition that came
  // true during the last sleep.
  for (int i = 0; i < 500; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return condition();
}

// Children of this process that have ended but not been collected.
int zombie_children() {
  int zombies = 0;
  // The whole line is compared, tab included, so parent 12 is not mistaken for parent 123.
  const std::string parent = "PPid:\t" + std::to_string(::getpid());
  // Entries of /proc that are not processes, or that end during the scan, yield no matching lines
  // and so count as nothing.
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream status(entry.path() / "status");
    std::string line;
    bool child = false;
    bool zombie = false;
    while (std::getline(status, line)) {
      if (line.starts_with("State:") && line.find('Z') != std::string::npos) zombie = true;
      if (line == parent) child = true;
    }
    zombies += child && zombie ? 1 : 0;
  }
  return zombies;
}

TEST(FindProgram, SearchesTheListForExecutableFiles) {
  test::TempDir dir;
  test::write_file(dir / "bin" / "tool", "#!/bin/sh\n");
  fs::permissions(dir / "bin" / "tool", fs::perms::owner_all);
  test::write_file(dir / "plain" / "tool", "not executable");
  fs::create_directories(dir / "bin" / "folder");
  const std::string list = (dir / "plain").string() + ":" + (dir / "bin").string();
  // The folder listed first holds a tool without execute permission, so the search has to pass
  // over it and go on to the second.
  EXPECT_EQ(find_program("tool", list), dir / "bin" / "tool");
  EXPECT_FALSE(find_program("tool", (dir / "plain").string()));
  // A folder usually carries execute bits too, so permission alone must not make it a program.
  EXPECT_FALSE(find_program("folder", (dir / "bin").string()));
  EXPECT_FALSE(find_program("", list));
  // A name that is already a path is found with an empty list, so the list plays no part.
  EXPECT_EQ(find_program((dir / "bin" / "tool").string(), ""), dir / "bin" / "tool");
  EXPECT_TRUE(find_program("sh"));
}

TEST(SystemLauncher, RunWaitsAndReportsHowTheProgramEnded) {
  ProcessLauncher& launcher = system_process_launcher();
  EXPECT_EQ(launcher.run(Words{"true"}), ExitStatus(true, 0));
  EXPECT_EQ(launcher.run(Words{"sh", "-c", "exit 3"}), ExitStatus(true, 3));
  // The shell expands $$ to its own process id, so it ends by the signal and not by an exit code.
  const auto killed = launcher.run(Words{"sh", "-c", "kill -TERM $$"});
  ASSERT_TRUE(killed);
  EXPECT_EQ(exit_status_text(*killed), "signal: 15 (SIGTERM)");
  EXPECT_EQ(exit_status_text({true, 1}), "exit status: 1");
  // A program that cannot be started is an error, not an exit status such as the 127 a shell would
  // give.
  EXPECT_EQ(launcher.run(Words{"quillon-no-such-program"}).error(), "No such file or directory");
  EXPECT_FALSE(launcher.start(Words{}));
  EXPECT_TRUE(launcher.has_program("sh"));
  EXPECT_FALSE(launcher.has_program("quillon-no-such-program"));
}

TEST(SystemLauncher, StartedProgramsGetNothingOfOursAndAreReaped) {
  test::TempDir dir;
  // A descriptor without close-on-exec must not reach the child.
  const int opened = ::open((dir / "open-file").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  ASSERT_GE(opened, 0);
  const int leak = ::dup2(opened, 57);  // dup2 leaves close-on-exec off
  ::close(opened);
  ASSERT_EQ(leak, 57);
  const fs::path out = dir / "fds";
  // The shell writes to a .tmp name and renames it last, so once the file exists it is complete.
  // $$ is the shell's own id, so ls lists the shell's descriptors and not its own.
  const std::string script = "ls /proc/$$/fd > '" + out.string() +
                             ".tmp'; readlink /proc/$$/fd/0 >> '" + out.string() + ".tmp'; mv '" +
                             out.string() + ".tmp' '" + out.string() + "'";
  ASSERT_TRUE(system_process_launcher().start(Words{"sh", "-c", script}));
  ASSERT_TRUE(eventually([&] { return fs::exists(out); }));
  ::close(leak);
  // The shell itself may park a copy of its output while redirecting (dash uses 10).
  const std::string listed = test::read_file(out);
  // ls sorts names as text, which puts a parked 10 between 1 and 2; only the first two lines are
  // therefore fixed.
  EXPECT_TRUE(listed.starts_with("0\n1\n")) << listed;
  EXPECT_EQ(listed.find("\n57\n"), std::string::npos) << listed;
  // readlink ran after ls, so the last line is where the child's standard input leads.
  EXPECT_TRUE(listed.ends_with("\n/dev/null\n")) << listed;

  // Nothing here waits for these children, so the count can reach zero only if they are collected
  // elsewhere. It covers the shell started above as well.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(system_process_launcher().start(Words{"true"}));
  EXPECT_TRUE(eventually([] { return zombie_children() == 0; }));
}

TEST(DesktopCommands, ArgumentLists) {
  // The path with a space stays one word, since no shell splits the list.
  EXPECT_EQ(open_with_default_program_command("/a b/c.txt"), (Words{"xdg-open", "/a b/c.txt"}));
  EXPECT_EQ(power_action_command(PowerAction::Sleep), (Words{"systemctl", "suspend"}));
  EXPECT_EQ(power_action_command(PowerAction::ShutDown), (Words{"systemctl", "poweroff"}));
  EXPECT_EQ(power_action_command(PowerAction::Restart), (Words{"systemctl", "reboot"}));
}

}  // namespace
}  // namespace quillon::platform
