/*
 * Checks how the command line becomes either an answer to print or values to start with, and what
 * the built program then does with it. Tables of argument lists go through parse_command_line in
 * this process, and lists of the same kind then go to the real binary through run_program, which
 * collects its exit status and both output streams. The helpers for the config variable, the
 * window size and the password in an address are tested on their own. The core dump test works in
 * a forked child, so its limits and redirected output stay out of the test process.
 */
#include "gui/shell/command_line.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "gui/program.hpp"
#include "support/env_guard.hpp"
#include "support/temp_dir.hpp"

namespace quillon::gui {
namespace {

using Args = std::vector<std::string>;

// Joins message and usage text with one blank line and no line break at the end. The in-process
// table and the spawned program's table both use it, so they expect the same layout.
std::string usage_after(std::string_view message) {
  return std::string(message) + "\n\n" + std::string(kUsageText);
}

TEST(CommandLine, UsageTextIsExactlyTheDocumentedText) {
  // An edit that adds or drops characters has to change this number too.
  EXPECT_EQ(kUsageText.size(), 444u);
  // The program adds the final line break itself when it prints, so one in the text would show up
  // as an extra blank line.
  EXPECT_FALSE(kUsageText.ends_with('\n'));
  // Descriptions start in column 25.
  EXPECT_EQ(kUsageText.find("Connect to the given URL") - kUsageText.find("  <url>"), 24u);
}

TEST(CommandLine, AnswersAndErrors) {
  struct Case {
    Args args;
    std::string printed;
    int status;
  };
  constexpr int kError = kCommandLineErrorStatus;
  // A missing value is reported under the short name even if the long one was typed: "--site"
  // gives "-s needs a value". An unknown option is quoted whole, "=x" included. Both kinds carry
  // the usage text, while a wrong value or combination is answered by its sentence alone.
  const std::vector<Case> cases = {
      {{"-h"}, std::string(kUsageText), 0},
      {{"--help", "--bogus"}, std::string(kUsageText), 0},
      {{"--bogus", "--help"}, usage_after("Unknown option --bogus"), kError},
      {{"-v"}, "Quillon 0.2.0", 0},
      {{"--version"}, "Quillon 0.2.0", 0},
      {{"--site"}, usage_after("-s needs a value"), kError},
      {{"-l"}, usage_after("-l needs a value"), kError},
      {{"host", "--local"}, usage_after("-a needs a value"), kError},
      {{"--config"}, usage_after("-c needs a value"), kError},
      {{"--site=x"}, usage_after("Unknown option --site=x"), kError},
      {{"-"}, usage_after("Unknown option -"), kError},
      {{"-x", "-v"}, usage_after("Unknown option -x"), kError},
      {{"-l", "ASK", "ftp://h"}, "-l takes either ask or interactive.", kError},
      {{"-l", "", "ftp://h"}, "-l takes either ask or interactive.", kError},
      {{"-s", "0/My Sites/a", "ftp://h"}, "-s can't be combined with a URL.", kError},
      {{"ftp://h", "-s", "0/My Sites/a"}, "-s can't be combined with a URL.", kError},
      {{"-l", "ask"}, "-l only applies together with a URL.", kError},
      // The first decisive argument wins: the error stops before the later -v.
      {{"-l", "nope", "-v"}, "-l takes either ask or interactive.", kError},
      {{"-v", "-l", "nope"}, "Quillon 0.2.0", 0},
  };
  for (const Case& c : cases) {
    const CommandLineOutcome outcome = parse_command_line(c.args);
    const auto* answer = std::get_if<CommandLineAnswer>(&outcome);
    // front() needs an argument to be there, so the empty list can't be a row of this table; it is
    // covered in ValuesAndUrls.
    ASSERT_NE(answer, nullptr) << c.args.front();
    EXPECT_EQ(answer->text, c.printed) << c.args.front();
    EXPECT_EQ(answer->exit_status, c.status) << c.args.front();
  }
}

TEST(CommandLine, ValuesAndUrls) {
  struct Case {
    Args args;
    CommandLine expected;
  };
  // An option takes the next word as its value whatever it looks like, so "-s", "-v" is a site
  // called "-v" and not a question for the version. When an option or URL is repeated, the last
  // one stays. Empty words are kept as values.
  const std::vector<Case> cases = {
      {{}, {}},
      {{"-s", "-v"}, {.site = "-v"}},
      {{"-s", "0/My Sites/a", "--site", "0/My Sites/b"}, {.site = "0/My Sites/b"}},
      {{"ftp://one", "sftp://two"}, {.url = "sftp://two"}},
      {{""}, {.url = ""}},
      {{"-c", ""}, {.config = ""}},
      {{"-l", "interactive", "ftp://h", "-a", "/tmp"},
       {.url = "ftp://h", .logontype = "interactive", .local = "/tmp"}},
  };
  for (const Case& c : cases) {
    const CommandLineOutcome outcome = parse_command_line(c.args);
    const auto* line = std::get_if<CommandLine>(&outcome);
    // The message leaves out args.front(), because the first row has no arguments and front() on
    // an empty vector is undefined.
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(*line, c.expected);
  }
}

TEST(CommandLine, ConfigSetsTheEnvironmentExactlyAsGiven) {
  test::EnvGuard env("QUILLON_CONFIG_DIR", "/somewhere");
  // An empty directory still counts as given: the variable becomes present but empty, and
  // "/somewhere" is gone.
  apply_command_line_config(CommandLine{.config = ""});
  ASSERT_NE(std::getenv("QUILLON_CONFIG_DIR"), nullptr);
  EXPECT_STREQ(std::getenv("QUILLON_CONFIG_DIR"), "");
  apply_command_line_config(CommandLine{.config = " /with blank"});
  EXPECT_STREQ(std::getenv("QUILLON_CONFIG_DIR"), " /with blank");
  // Without a config value the call leaves the variable alone, so the text set one step earlier
  // must still be there.
  apply_command_line_config(CommandLine{});
  EXPECT_STREQ(std::getenv("QUILLON_CONFIG_DIR"), " /with blank");
}

TEST(CommandLine, CaptureWindowSize) {
  // With false as the first argument a well-formed size is ignored and the ordinary window size
  // comes back.
  EXPECT_EQ(window_inner_size(false, "1440x900"), (WindowSize{1100, 760}));
  EXPECT_EQ(window_inner_size(true, std::nullopt), (WindowSize{1280, 820}));
  EXPECT_EQ(window_inner_size(true, "1440x900"), (WindowSize{1440, 900}));
  EXPECT_EQ(window_inner_size(true, " 1440 x\t900 "), (WindowSize{1440, 900}));
  EXPECT_EQ(window_inner_size(true, "1440.5x900"), (WindowSize{1440.5f, 900}));
  EXPECT_EQ(window_inner_size(true, "1600 x 1000"), (WindowSize{1600, 1000}));
  // Numbers that are no usable size give the default as well.
  for (const char* bad : {"infx900", "1440xnan", "0x900", "-1440x900", "1440x0.5"}) {
    // "0x900" is read as width 0 and height 900, not as a hexadecimal number, and "1440x0.5" has a
    // height below one.
    EXPECT_EQ(window_inner_size(true, std::string(bad)), (WindowSize{1280, 820})) << bad;
  }
  // The last entry is split into two literals because a hex escape runs on as long as hex digits
  // follow: in one piece, "\xff1" would swallow the 1.
  for (const char* bad : {"1440X900", "1440x", "wide x tall", "",
                          "\xff"
                          "1x2"}) {
    EXPECT_EQ(window_inner_size(true, std::string(bad)), (WindowSize{1280, 820})) << bad;
  }
  // Setting the variable is enough: an empty value already counts as a request.
  test::EnvGuard capture("QUILLON_DOC_CAPTURE", "");
  EXPECT_TRUE(doc_capture_requested());
}

TEST(CommandLine, PasswordSpanOfAnAddress) {
  // None of these holds a password: no colon, nothing after the colon, and an "@" that belongs to
  // the path because a "/" comes before it.
  EXPECT_FALSE(address_password_span("ftp://user@host"));
  EXPECT_FALSE(address_password_span("ftp://user:@host"));
  EXPECT_FALSE(address_password_span("ftp://host/a:b@c"));
  const std::string url = "sftp://a@b:se:cret@host:22/p";
  // The user info runs from index 7 to the "@" at 18 and its first ":" is at 10, so the span has
  // offset 11 and length 7.
  const auto span = address_password_span(url);
  ASSERT_TRUE(span);
  // The user info ends at the last "@", the password starts after its first ":".
  EXPECT_EQ(url.substr(span->offset, span->length), "se:cret");
}

// Runs the built program with the arguments; its standard output, error and exit status.
struct ProgramRun {
  std::string out;
  std::string err;
  // Stays -1 if the program could not be spawned or was ended by a signal, which no normal exit
  // status (0 to 255) can be mistaken for.
  int status = -1;
};

// Spawns the binary without a shell, so the arguments arrive exactly as written. Output goes to
// files instead of pipes: the child can't block on a full pipe while this function waits for it.
ProgramRun run_program(const Args& args) {
  test::TempDir dir("quillon-cli");
  const std::string out_path = (dir / "out").string();
  const std::string err_path = (dir / "err").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  std::vector<std::string> words = {QUILLON_BINARY};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv points into the strings of words, so words must not grow or change after this loop.
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ProgramRun run;
  // posix_spawn returns 0 or an error number. The child gets the test's environment as it is now,
  // which is how the display test reaches it.
  if (posix_spawn(&pid, QUILLON_BINARY, &actions, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  run.out = test::read_file(out_path);
  run.err = test::read_file(err_path);
  return run;
}

// Help and version end with status 0; a command line that cannot be used still prints on
// standard output, but ends with a non-zero status so that a script notices.
TEST(CommandLine, TheProgramPrintsAnswersOnStandardOutputWithTheirStatus) {
  // Each printed text, followed by one line break.
  struct Case {
    Args args;
    std::string printed;
    int status;
  };
  const std::vector<Case> cases = {
      {{"--help"}, std::string(kUsageText), 0},
      {{"-v"}, "Quillon 0.2.0", 0},
      {{"--site"}, usage_after("-s needs a value"), kCommandLineErrorStatus},
      {{"--local=/tmp"}, usage_after("Unknown option --local=/tmp"), kCommandLineErrorStatus},
      {{"-l", "Ask", "ftp://h"}, "-l takes either ask or interactive.", kCommandLineErrorStatus},
      {{"ftp://h", "-s", "x"}, "-s can't be combined with a URL.", kCommandLineErrorStatus},
      {{"-l", "ask"}, "-l only applies together with a URL.", kCommandLineErrorStatus},
  };
  for (const Case& c : cases) {
    const ProgramRun run = run_program(c.args);
    EXPECT_EQ(run.status, c.status) << c.args.front();
    EXPECT_EQ(run.out, fmt::format("{}\n", c.printed)) << c.args.front();
    EXPECT_EQ(run.err, "") << c.args.front();
  }
}

// Without a display the window cannot open: one line on standard error and status 1.
TEST(CommandLine, WithoutADisplayTheProgramSaysSoInOneLine) {
  // Both variables have to go, since X11 finds its display through one and Wayland through the
  // other.
  test::EnvGuard display("DISPLAY", nullptr);
  test::EnvGuard wayland("WAYLAND_DISPLAY", nullptr);
  const ProgramRun run = run_program({});
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(run.err.starts_with("Quillon could not start: ")) << run.err;
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  EXPECT_EQ(run.out, "");
}

// A crash leaves no core holding the passwords the program had in memory, whatever limit the
// user's shell set: the program's start marks it not dumpable before it reads its arguments.
TEST(CommandLine, TheStartedProgramLeavesNoCoreDump) {
  // user_main runs inside the forked child instead of being executed as a new program, because
  // PR_GET_DUMPABLE answers only for the calling process.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
    ::setrlimit(RLIMIT_CORE, &unlimited);
    // Keeps the version text that user_main prints out of the test's own output.
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    // argv takes pointers to writable characters, which string literals don't give.
    std::string program = "quillon";
    std::string version = "--version";
    char* argv[] = {program.data(), version.data(), nullptr};
    (void)user_main(2, argv);
    // Not dumpable (no core, no reading by another program of the user), or no core at all.
    const bool not_dumpable = ::prctl(PR_GET_DUMPABLE) == 0;
    // _exit then ends the child at once, without running on into the copied test runner or its
    // exit handlers.
    rlimit core{};
    ::getrlimit(RLIMIT_CORE, &core);
    ::_exit(not_dumpable || core.rlim_cur == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Has to hold before WEXITSTATUS means anything. The verdict travels as an exit status because a
  // failed EXPECT in the child would not be recorded in this process.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the program could still dump its memory";
}

}  // namespace
}  // namespace quillon::gui
