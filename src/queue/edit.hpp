#pragma once
// Files opened for editing: the list of edit entries, the choice of the program that opens a
// file, starting it, and the private folder that holds the working copies of remote files.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/compare.hpp"
#include "core/options.hpp"
#include "core/server.hpp"
#include "core/server_path.hpp"
#include "platform/process.hpp"

namespace quillon::queue {

// Where an edited remote file came from (filled in by the window).
struct EditRemote {
  std::string site_key;
  core::Server server;
  core::ServerPath remote_path;
  std::string remote_name;
};

enum : std::uint8_t {
  kEditStateDownloading = 0,  // a remote file waiting for its download
  kEditStateEditing = 1,      // being edited
  kEditStateSending = 2,      // being sent back; editing goes on afterwards
  kEditStateSendingLast = 4,  // being sent back; the entry ends once the upload succeeds
};

struct EditEntry {
  std::optional<std::uint64_t> size;  // of the local file when opened (or downloaded)
  std::string local_path;
  std::optional<std::string> program;  // none: the desktop's default program
  std::optional<EditRemote> remote;    // none for a local file
  std::uint64_t id = 0;
  std::optional<core::FileTime> modified;  // recorded with `size`
  std::uint8_t state = kEditStateEditing;
};

struct EditedFiles {
  std::vector<EditEntry> entries;  // in the order they were opened
  std::uint64_t next_id = 1;
  core::OptionsPtr options;
  // The folder of the working copies of remote files; created, private, on first use.
  std::filesystem::path temp_dir;
  platform::ProcessLauncher* launcher = nullptr;  // the system's launcher unless replaced
};

inline constexpr std::string_view kEditTempPrefix = "quillon-edit-";

// A new record: no entries, ids from 1, a fresh temporary folder name (not created yet).
EditedFiles edited_files_new(core::OptionsPtr options, platform::ProcessLauncher& launcher =
                                                           platform::system_process_launcher());

// The system's temporary folder joined with "quillon-edit-" and 16 random lower-case hex digits.
std::filesystem::path edit_temp_dir_name();
// Creates the working-copy folder (mode 0700) when missing. An existing one must be a real
// folder of this user that nobody else can enter; otherwise a new name is drawn. Returns the
// folder or the failure text.
std::expected<std::filesystem::path, std::string> edit_temp_dir_ensure(EditedFiles& edits);
// The path of the working copy of a remote file: the server's name, checked by the shared
// local-name rule, inside the working-copy folder.
std::expected<std::filesystem::path, std::string> edit_remote_copy_path(EditedFiles& edits,
                                                                        std::string_view name);

// Whether an entry's local path equals the path, compared component by component ("/" and "\"
// alike).
bool edit_path_matches(std::span<const EditEntry> entries, std::string_view path);
// Opens a local file with the given program (else the chosen one) and registers it.
std::expected<std::uint64_t, std::string> edit_open_file(EditedFiles& edits,
                                                         const std::string& path,
                                                         std::optional<std::string> program);
// Removes the entry; the working copy of a remote file is deleted.
std::expected<void, std::string> edit_entry_remove(EditedFiles& edits, std::uint64_t id);

// The program for a file: a command text, none for the desktop's default program, or an error.
std::expected<std::optional<std::string>, std::string> choose_open_program(
    const core::Options& options, std::string_view path);
// A program text that names no program: the desktop's default program is meant.
bool is_blank_program(std::string_view program);
// Why the file must not be handed to the desktop's default program, which would run it: a
// program or script type, a desktop entry, or a file whose mode or first bytes make it one.
// None when it may be opened that way.
std::optional<std::string> default_program_refusal(const std::string& path);
// Starts the program (the default program for a blank text) on the file, without waiting.
// Files that default_program_refusal names are never handed to the default program.
std::expected<void, std::string> open_with_program(platform::ProcessLauncher& launcher,
                                                   std::string_view program,
                                                   const std::string& path);
// The words of a command text: blanks and tabs separate words outside double quotes; "" inside
// quotes is one literal quote; backslashes are plain characters.
std::vector<std::string> split_command_line(std::string_view text);

}  // namespace quillon::queue
