#pragma once
// The program's entry: the diagnostic logger, the command line with its answers, then the
// main window: it is opened first, the application state is built in it, and its frames run
// until the frame closes it; the exit hook saves unless the quit flow did.
#include <cstdio>
#include <expected>
#include <span>
#include <string>

namespace quillon::gui {

// Parses the arguments (without the program name). Help, version and command-line errors are
// written to `out` and give their exit status (0, or kCommandLineErrorStatus for an error).
// Otherwise opens the window, builds the application state and runs it until it closes
// (status 0). The error describes why the program could not start (no display, no OpenGL).
std::expected<int, std::string> run_app(std::span<const std::string> args, std::FILE* out);

// The process's main: the logger, run_app and its exit status, and "Quillon could not start: "
// with the reason on standard error and exit status 1 when it fails. Masks a password written in a
// URL argument in the process's argument list once it has been read.
int user_main(int argc, char** argv);

}  // namespace quillon::gui
