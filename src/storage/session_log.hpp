#pragma once
// The session log file: every line added to a tab's message log is also appended to the file
// named by option "Logging file", moved aside to "<path>.1" when option "Logging filesize
// limit" (MiB) is reached.
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/log_kind.hpp"
#include "core/options.hpp"

namespace quillon::storage {

// One message-log entry as the window hands it in.
struct SessionLogEntry {
  std::string text;
  std::chrono::system_clock::time_point time;  // written in local time
  core::LogKind kind = core::LogKind::Status;
};

// One per program run, owned by the window thread (no lock).
class SessionLogFile {
 public:
  explicit SessionLogFile(core::OptionsPtr options);
  ~SessionLogFile();
  SessionLogFile(const SessionLogFile&) = delete;
  SessionLogFile& operator=(const SessionLogFile&) = delete;

  // The path of the open file, if one is open.
  std::optional<std::string> open_path() const;

 private:
  friend std::optional<std::string> session_log_write(SessionLogFile& log,
                                                      const SessionLogEntry& entry);
  void close();
  // The sentence for a file that can't be written, the first time in a row for that path.
  std::optional<std::string> refused(const std::string& path, std::string_view why);

  core::OptionsPtr options_;
  std::string path_;
  int fd_ = -1;
  std::string refused_path_;  // said to be unwritable, and not written since
};

// The entry's line: "%Y-%m-%d %H:%M:%S", a space, the kind's file label, ":", a tab, the text
// and a line feed.
std::string session_log_format_line(const SessionLogEntry& entry);
// Appends the entry's line, opening, switching, rotating or closing the file as needed. When
// the file can't be opened or written, the sentence saying so, once until it is written again
// or another file is named: the caller shows it (it is also in the diagnostic log).
std::optional<std::string> session_log_write(SessionLogFile& log, const SessionLogEntry& entry);
// Accepts a path whose last component is a name and whose folder (if any) exists.
std::expected<void, std::string> log_file_path_check(std::string_view text);

}  // namespace quillon::storage
