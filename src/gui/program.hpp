#pragma once
// The program's entry: the diagnostic logger, the command line with its answers, and the run
// of the application state. Until the window exists the state runs headless: the start-up
// action runs, engine events are handled as they arrive, dialogs that open are written to
// standard error, and SIGINT or SIGTERM asks to quit like the window's close button (a second
// one ends the run at once, still saving once).
#include <cstdio>
#include <expected>
#include <span>
#include <string>

namespace quillon::gui {

// Parses the arguments (without the program name). Help, version and command-line errors are
// written to `out` and give their exit status (0, or kCommandLineErrorStatus for an error).
// Otherwise builds the application state and runs it until it closes (status 0). The error
// describes why the program could not start.
std::expected<int, std::string> run_app(std::span<const std::string> args, std::FILE* out);

// The process's main: the logger, run_app and its exit status, and "Quillon could not start: "
// with the reason on standard error and exit status 1 when it fails. Masks a password written in a
// URL argument in the process's argument list once it has been read.
int user_main(int argc, char** argv);

}  // namespace quillon::gui
