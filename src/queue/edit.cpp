#include "queue/edit.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <random>
#include <system_error>

#include "core/ascii.hpp"
#include "core/local_path.hpp"
#include "core/unicode.hpp"
#include "platform/desktop.hpp"
#include "platform/folders.hpp"

namespace quillon::queue {

namespace {

namespace fs = std::filesystem;
using core::OptionId;

bool is_blank(std::string_view text) { return core::trim_unicode_whitespace(text).empty(); }

// The components of a local path; "/" and "\" both separate, and repeated separators count
// once. A leading separator is kept as a component of its own.
std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> parts;
  if (!path.empty() && (path.front() == '/' || path.front() == '\\')) parts.emplace_back("/");
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = path.find_first_of("/\\", start);
    const std::string_view part = path.substr(start, end - start);
    if (!part.empty()) parts.push_back(part);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return parts;
}

// The extension of the file name in ASCII lower case; empty when there is none.
std::string file_extension(std::string_view path) {
  const std::size_t slash = path.find_last_of("/\\");
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return {};
  std::string ext(name.substr(dot + 1));
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
  });
  return ext;
}

// Where the first Unicode white-space character of the text begins (the text's size if none).
std::size_t first_whitespace(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;  // inside a character
    const std::string_view rest = text.substr(i);
    if (core::trim_unicode_whitespace(rest).data() != rest.data()) return i;
  }
  return text.size();
}

// The command of the first association line that matches the extension.
std::optional<std::string> association_for(std::string_view associations, std::string_view ext) {
  std::size_t start = 0;
  while (start <= associations.size()) {
    const std::size_t end = associations.find('\n', start);
    std::string_view line = associations.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = core::trim_unicode_whitespace(line);
    const std::size_t split = first_whitespace(line);
    std::string_view key = line.substr(0, split);
    while (!key.empty() && key.front() == '.') key.remove_prefix(1);
    const std::string_view command = core::trim_unicode_whitespace(line.substr(split));
    if (!line.empty() && !command.empty() && core::ascii_iequals(key, ext)) {
      return std::string(command);
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

std::string replace_all(std::string_view word, std::string_view pattern, std::string_view with,
                        bool& replaced) {
  std::string out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = word.find(pattern, start);
    if (at == std::string_view::npos) break;
    out.append(word.substr(start, at - start));
    out.append(with);
    start = at + pattern.size();
    replaced = true;
  }
  out.append(word.substr(start));
  return out;
}

std::string error_text(int error) { return std::generic_category().message(error); }

}  // namespace

EditedFiles edited_files_new(core::OptionsPtr options, platform::ProcessLauncher& launcher) {
  EditedFiles edits;
  edits.options = std::move(options);
  edits.temp_dir = edit_temp_dir_name();
  edits.launcher = &launcher;
  return edits;
}

fs::path edit_temp_dir_name() {
  std::random_device random;
  const std::uint64_t number =
      (static_cast<std::uint64_t>(random()) << 32) ^ static_cast<std::uint64_t>(random());
  return platform::temp_dir() / fmt::format("{}{:016x}", kEditTempPrefix, number);
}

std::expected<fs::path, std::string> edit_temp_dir_ensure(EditedFiles& edits) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    if (::mkdir(edits.temp_dir.c_str(), 0700) == 0) return edits.temp_dir;
    const int error = errno;
    if (error != EEXIST) {
      return std::unexpected(fmt::format("Could not create the folder {}: {}",
                                         edits.temp_dir.string(), error_text(error)));
    }
    struct stat st {};
    if (::lstat(edits.temp_dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
        st.st_uid == ::getuid() && (st.st_mode & 077) == 0) {
      return edits.temp_dir;
    }
    // Someone else's file stands there: never use it.
    edits.temp_dir = edit_temp_dir_name();
  }
  return std::unexpected(fmt::format("Could not create the folder {}: {}", edits.temp_dir.string(),
                                     error_text(EEXIST)));
}

std::expected<fs::path, std::string> edit_remote_copy_path(EditedFiles& edits,
                                                           std::string_view name) {
  auto dir = edit_temp_dir_ensure(edits);
  if (!dir) return std::unexpected(std::move(dir.error()));
  auto path = core::local_child_path(*dir, name);
  if (!path) {
    return std::unexpected(fmt::format("The file name \"{}\" can't be used on this computer.",
                                       core::utf8_repair(name)));
  }
  return *path;
}

bool edit_path_matches(std::span<const EditEntry> entries, std::string_view path) {
  const auto wanted = path_components(path);
  return std::any_of(entries.begin(), entries.end(), [&](const EditEntry& entry) {
    return entry.local_path == path || path_components(entry.local_path) == wanted;
  });
}

std::expected<std::uint64_t, std::string> edit_open_file(EditedFiles& edits,
                                                         const std::string& path,
                                                         std::optional<std::string> program) {
  if (edit_path_matches(edits.entries, path)) {
    return std::unexpected(std::string("This file is already open for editing"));
  }
  if (!program) {
    auto chosen = choose_open_program(*edits.options, path);
    if (!chosen) return std::unexpected(std::move(chosen.error()));
    program = std::move(*chosen);
  }
  platform::ProcessLauncher& launcher =
      edits.launcher != nullptr ? *edits.launcher : platform::system_process_launcher();
  if (auto started = open_with_program(launcher, program.value_or(std::string()), path); !started) {
    return std::unexpected(std::move(started.error()));
  }
  EditEntry entry;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    entry.size = static_cast<std::uint64_t>(st.st_size);
    entry.modified = core::FileTime(std::chrono::seconds(st.st_mtim.tv_sec) +
                                    std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  }
  entry.id = edits.next_id++;
  entry.local_path = path;
  entry.program = std::move(program);
  entry.state = kEditStateEditing;
  edits.entries.push_back(std::move(entry));
  return edits.entries.back().id;
}

std::expected<void, std::string> edit_entry_remove(EditedFiles& edits, std::uint64_t id) {
  const auto it = std::find_if(edits.entries.begin(), edits.entries.end(),
                               [&](const EditEntry& e) { return e.id == id; });
  if (it == edits.entries.end()) return std::unexpected(std::string("Unknown edit entry"));
  const EditEntry entry = std::move(*it);
  edits.entries.erase(it);
  if (entry.remote) {
    std::error_code error;
    if (fs::symlink_status(entry.local_path, error).type() != fs::file_type::not_found && !error &&
        !fs::remove(entry.local_path, error) && error) {
      return std::unexpected(
          fmt::format("Could not delete {}: {}", entry.local_path, error.message()));
    }
  }
  return {};
}

std::expected<std::optional<std::string>, std::string> choose_open_program(
    const core::Options& options, std::string_view path) {
  const std::string editor = core::options_get_string(options, OptionId::DefaultEditor);
  const bool have_editor = !is_blank(editor);
  if (have_editor && core::options_get_int(options, OptionId::AlwaysUseDefaultEditor) != 0) {
    return editor;
  }
  const std::string associations =
      core::options_get_string(options, OptionId::CustomFileAssociations);
  if (auto command = association_for(associations, file_extension(path))) return command;
  if (core::options_get_int(options, OptionId::InheritSystemAssociations) != 0) {
    return std::optional<std::string>();
  }
  if (have_editor) return editor;
  return std::unexpected(std::string("No program is set up to open files of this type."));
}

bool is_blank_program(std::string_view program) { return is_blank(program); }

std::optional<std::string> default_program_refusal(const std::string& path) {
  // Types a desktop runs rather than shows.
  static constexpr std::array<std::string_view, 30> kProgramTypes = {
      "desktop", "directory", "appimage", "run", "sh",  "bash", "zsh", "csh", "ksh", "fish",
      "py",      "pl",        "rb",       "php", "jar", "jnlp", "exe", "com", "bat", "cmd",
      "msi",     "scr",       "pif",      "vbs", "vbe", "wsf",  "ps1", "lnk", "url", "elf"};
  const std::string ext = file_extension(path);
  bool refused = std::find(kProgramTypes.begin(), kProgramTypes.end(), ext) != kProgramTypes.end();
  struct stat st {};
  if (!refused && ::stat(path.c_str(), &st) == 0) {
    refused = S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
    if (!refused && S_ISREG(st.st_mode)) {
      // Scripts, programs and desktop entries under another name.
      char head[512] = {};
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
      ssize_t n = 0;
      if (fd >= 0) {
        n = ::read(fd, head, sizeof head);
        ::close(fd);
      }
      const std::string_view start(head, n > 0 ? static_cast<std::size_t>(n) : 0);
      refused = start.starts_with("#!") ||
                start.starts_with(
                    "\x7f"
                    "ELF") ||
                start.find("[Desktop Entry]") != std::string_view::npos;
    }
  }
  if (!refused) return std::nullopt;
  return fmt::format(
      "{} is a program or a desktop entry, so it is not opened with the default program. "
      "Choose a program to open it with.",
      path);
}

std::expected<void, std::string> open_with_program(platform::ProcessLauncher& launcher,
                                                   std::string_view program,
                                                   const std::string& path) {
  if (is_blank(program)) {
    if (auto refused = default_program_refusal(path)) return std::unexpected(std::move(*refused));
    const auto command = platform::open_with_default_program_command(path);
    if (auto started = launcher.start(command); !started) {
      return std::unexpected(fmt::format("Could not open {}: {}", path, started.error()));
    }
    return {};
  }
  // The path goes in byte for byte: a name that is not valid UTF-8 still names the file.
  std::vector<std::string> words = split_command_line(program);
  bool replaced = false;
  for (auto& word : words) word = replace_all(word, "%f", path, replaced);
  if (!replaced) words.push_back(path);
  if (auto started = launcher.start(words); !started) {
    return std::unexpected(fmt::format("Could not run {}: {}", words.front(), started.error()));
  }
  return {};
}

std::vector<std::string> split_command_line(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      if (c != '"') {
        word += c;
      } else if (i + 1 < text.size() && text[i + 1] == '"') {
        word += '"';
        ++i;
      } else {
        quoted = false;
      }
    } else if (c == ' ' || c == '\t') {
      if (in_word) words.push_back(std::exchange(word, {}));
      in_word = false;
    } else {
      in_word = true;
      if (c == '"') {
        quoted = true;
      } else {
        word += c;
      }
    }
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

}  // namespace quillon::queue
