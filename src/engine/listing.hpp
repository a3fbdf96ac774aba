#pragma once
// Directory listings as every backend returns them, the engine caches them and the window
// shows them.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/compare.hpp"
#include "core/server_path.hpp"

namespace quillon::engine {

// How much of an entry's modification time is known: 0 none, 1 day, 2 hour, 3 minute,
// 4 second or better.
inline constexpr std::uint8_t kTimePrecisionNone = 0;
inline constexpr std::uint8_t kTimePrecisionSecond = 4;

// One entry of a directory listing.
struct DirEntry {
  std::optional<std::uint64_t> size;  // none for folders and when the server does not say
  std::string name;                   // the name within the directory
  std::string permissions;            // descriptive text from the server, empty when none
  std::string owner;                  // second descriptive text, empty when none
  std::optional<std::string> link_target;
  std::optional<core::FileTime> mtime;  // UTC
  std::uint8_t mtime_precision = kTimePrecisionNone;
  // The server's tag of the file's content (an ETag, version or hash), which changes whenever
  // the file is written; empty when the server gives none.
  std::string content_tag;
  bool is_dir = false;   // a folder, or with is_link a link to one
  bool is_link = false;  // a symbolic link
  bool format_guessed = false;
  // A link whose target the listing does not tell a folder or a file: tried as a folder when
  // it is opened or walked with links followed, and taken for a file when that is refused.
  bool link_unresolved = false;

  friend bool operator==(const DirEntry&, const DirEntry&) = default;
};

// How many of a listing's lines, as the server sent them, a listing keeps for the window that
// shows them; a larger folder keeps its first lines.
inline constexpr std::size_t kRawListingLinesKept = 10000;

// The listing of one directory.
struct DirListing {
  core::ServerPath path;  // the directory actually listed
  std::vector<DirEntry> entries;
  // The server's own lines (FTP listing lines, SFTP long names), at most kRawListingLinesKept.
  std::vector<std::string> raw_lines;
  core::FileTime listed_at{};    // wall-clock UTC time when the backend made the listing
  bool backend_flag = false;     // set by the backend, carried unchanged
  bool hidden_included = false;  // set by the engine: made with hidden entries wanted
  // Set by a backend that keeps a file's own time apart from the listing (object metadata)
  // and, for a listing made for a transfer, gave the server's upload times without reading
  // that: such a listing is never shown, and a transfer that must weigh the remote time asks
  // for the folder's listing in full.
  bool upload_times = false;
  // Where the server said it left entries out (an FTP end reply "226 Output truncated to 100
  // matches"): its words; empty for a whole listing. A walk and a transfer's name-clash check
  // take such a listing for a failed one; a pane shows what it holds and says it is incomplete.
  std::string cut_short;

  friend bool operator==(const DirListing&, const DirListing&) = default;
};

// A listing of `path` with no entries, stamped with the current UTC time.
DirListing dir_listing_new(const core::ServerPath& path);

// Whether the listing holds an entry a server may take for `name`: one that ignores case, or
// keeps another normal form, takes a name like it for the same one.
bool dir_listing_has_name_like(const DirListing& listing, std::string_view name);

// A listing this large (or a failed one, whose size is not known) leaves much memory free
// once what it held is freed; the heap keeps freed memory for the process's life unless it is
// handed back.
inline constexpr std::size_t kLargeListingEntries = 100'000;
// Hands the heap's free memory back to the system (every thread's arena) when it holds at
// least `at_least` bytes unused: after a large listing, or the memory of one, was freed. How
// many bytes the heap held unused before.
std::size_t give_back_free_heap(std::size_t at_least = 32u << 20);

// Keeps one line as the server sent it, while there is room.
void dir_listing_keep_raw_line(DirListing& listing, std::string_view line);

// Folder entries for bare names (shares, top-level folders): no size, no time.
std::vector<DirEntry> entries_from_names(const std::vector<std::string>& names);

// A record with a Windows file time (100-nanosecond units since 1601-01-01 UTC).
struct FileTimeRecord {
  std::string name;
  std::optional<std::uint64_t> size;  // none when the server's number is no size
  bool is_dir = false;
  std::uint64_t file_time = 0;
};

// One entry per record; folders get no size; file times before 1970 give no time.
std::vector<DirEntry> entries_from_file_records(const std::vector<FileTimeRecord>& records);

// The UTC time of a Windows file time, or none before 1970-01-01 00:00:00 UTC.
std::optional<core::FileTime> file_time_to_utc(std::uint64_t file_time);

// The mode (permission and special bits) read back out of an entry's permission text,
// whichever backend wrote it: "-rw-r--r-- (0644)", "0755", "755", "drwxr-sr-x+", "rwxrwxrwt".
// None for a text that gives no mode.
std::optional<std::uint32_t> permission_mode_from_text(std::string_view text);

}  // namespace quillon::engine
