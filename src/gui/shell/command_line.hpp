#pragma once
// The program's command line: `quillon [options] [<url>]`, read by a small loop of our own
// because the rules are exact (the first decisive argument wins, every answer goes to standard
// output; help and version end with exit status 0, a usage error with status 2).
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace quillon::gui {

inline constexpr std::string_view kVersionText = "Quillon 0.2.0";

// The help text, without a final line break.
inline constexpr std::string_view kUsageText =
    "Usage: quillon [options] [<url>]\n"
    "\n"
    "  <url>                 Connect to the given URL, e.g. sftp://user@host/path\n"
    "  -s, --site <path>     Connect to the saved site at <path>\n"
    "  -l, --logontype <t>   With an FTP URL: 'ask' or 'interactive'\n"
    "  -a, --local <dir>     Start with the local pane in <dir>\n"
    "  -c, --config <dir>    Use <dir> as the settings directory\n"
    "  -v, --version         Print the version and exit\n"
    "  -h, --help            Print this help";

// The parsed command line. Absent and empty are different: "" is a present, empty text.
struct CommandLine {
  std::optional<std::string> url = std::nullopt;        // a plain argument
  std::optional<std::string> site = std::nullopt;       // -s / --site
  std::optional<std::string> logontype = std::nullopt;  // -l / --logontype: "ask" or "interactive"
  std::optional<std::string> local = std::nullopt;      // -a / --local
  std::optional<std::string> config = std::nullopt;     // -c / --config

  friend bool operator==(const CommandLine&, const CommandLine&) = default;
};

// Exit status of a command line that could not be used, so that scripts can tell it from a
// help or version request.
inline constexpr int kCommandLineErrorStatus = 2;

// What the program prints instead of opening the window (help, version or an error). The text
// goes to standard output followed by one line break; the process ends with `exit_status`.
struct CommandLineAnswer {
  std::string text;
  int exit_status = 0;

  friend bool operator==(const CommandLineAnswer&, const CommandLineAnswer&) = default;
};

using CommandLineOutcome = std::variant<CommandLine, CommandLineAnswer>;

// Reads the arguments (without the program name) from left to right.
CommandLineOutcome parse_command_line(std::span<const std::string> args);

// Sets QUILLON_CONFIG_DIR to the --config value exactly as given (also when empty).
void apply_command_line_config(const CommandLine& command_line);

// Inner window size in points.
struct WindowSize {
  float width = 0;
  float height = 0;

  friend bool operator==(const WindowSize&, const WindowSize&) = default;
};

// Whether documentation-capture mode is on: QUILLON_DOC_CAPTURE exists, whatever its value.
bool doc_capture_requested();
// The inner size of the main window: 1100 x 760, or in documentation-capture mode the size
// that `capture_size` (the value of QUILLON_DOC_CAPTURE_SIZE, if set) gives, else 1280 x 820.
WindowSize window_inner_size(bool doc_capture, const std::optional<std::string>& capture_size);

// The index range of the password inside a URL's user info ("scheme://user:password@host"),
// when the URL carries a non-empty one.
struct PasswordSpan {
  std::size_t offset = 0;
  std::size_t length = 0;
};
std::optional<PasswordSpan> address_password_span(std::string_view address);

}  // namespace quillon::gui
