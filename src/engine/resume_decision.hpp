#pragma once
// The one rule of whether a download continues the local file of its name, in three parts that
// every road (FTP, SFTP, SMB, WebDAV, the cloud download loop) reaches through the one local end
// (engine/local_transfer.hpp) and the session:
//
// The mark. A download puts a mark on the local file it writes in place until it is complete
// (download_partial_mark, put_partial_mark), naming the server's file as it was when the
// download began and bound to the local file as the download last left it. A later download
// continues a file blindly only when it carries this download's own mark (partial_kind);
// a file carrying another download's mark (another version of the remote file, or another
// file) is never continued.
//
// The check. Any other file is continued only once its first bytes and the last bytes before
// its end, read again from the server, match it and tell files apart (take_found_partial,
// resume_check_tells); otherwise the whole file is downloaded again beside it. The status
// lines that say which way a file went are here too.
//
// The reply. Once the server has answered, a table decides from the local file's length, the
// remote file's known size, the reply's status and Content-Range whether the local copy is
// complete, the body continues it, the whole file is fetched again beside it, or the download
// fails:
//   complete   only when the local length equals the known size or a 416's "bytes */N";
//   append     a 206 that starts exactly at the local length (its end and total are kept:
//              a range that ends early is continued, a body short of them fails);
//   restart    a 2xx other than 206 to a ranged request: the body is the whole file, written
//              beside the target so that the partial survives until it is replaced;
//   resend     a reply that does not fit the local file (a 206 from another byte, a 416 of
//              another size, a local copy longer than the remote one, a size the server names
//              that is not the known one): the whole file is asked for again, written beside
//              the target, and the size its reply names is the one it must have;
//   fail       an error status, reported in the service's words.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/compare.hpp"
#include "core/server.hpp"
#include "core/server_path.hpp"

namespace quillon::engine {

// How a resumed download starts from a local file of `local_size` bytes.
enum class ResumeStart : std::uint8_t {
  Continue,  // from the end of the local file
  Complete,  // the local file has the remote size: nothing to fetch
  Restart,   // the local file is longer than the remote one: from byte 0
};
ResumeStart resume_start(std::uint64_t local_size, std::optional<std::uint64_t> remote_size);

enum class ResumeAction : std::uint8_t {
  Complete,  // the local file holds the whole file: nothing (more) to fetch
  Append,    // the request asks for, or the body brings, the bytes from the offset on
  Restart,   // the body is the whole file: it goes beside the target from byte 0
  Resend,    // the reply does not fit the local file: ask for the whole file, beside it
  Fail,      // an error reply, reported in the service's words
};

struct ResumeFacts {
  std::uint64_t offset = 0;                   // the local length asked from (0: the whole file)
  std::optional<std::uint64_t> known_size{};  // the remote size as the listing or server told
  std::optional<std::uint16_t> status{};      // none: before the request
  std::optional<std::string_view> content_range{};
  std::optional<std::uint64_t> content_length{};
};

struct ResumeDecision {
  ResumeAction action = ResumeAction::Fail;
  // The whole file's size as now known: what the finished file must hold.
  std::optional<std::uint64_t> size;
  // Append after a 206: where this reply's bytes end (exclusive).
  std::optional<std::uint64_t> end;

  bool operator==(const ResumeDecision&) const = default;
};

ResumeDecision decide_resume(const ResumeFacts& facts);

// The note of a resumed download whose range the server ignored.
inline constexpr std::string_view kIgnoredResumeNote =
    "The server ignored the resume request, so the whole file is being downloaded";

// --- The mark of an incomplete download --------------------------------------------------

// The user attribute (extended attribute) that carries the mark of an incomplete download.
inline constexpr const char* kPartialMarkAttribute = "user.quillon.partial";

// The mark a download puts on its incomplete local file (put_partial_mark): the server, the
// account and the remote file `dir`/`name` with its size, modification time and content tag
// (DirEntry::content_tag, empty where the server gives none), so a file left by another item,
// another server or the remote file as it was before it was written again is not taken for this
// download's partial file. The time must tell versions a second apart (a listing's minute is
// left out by the caller). Empty where there is neither a time nor a tag: without them a file
// rewritten at the same size looks the same, so such a partial file is checked like any other.
std::string download_partial_mark(const core::Server& server, std::string_view user,
                                  const core::ServerPath& dir, std::string_view name,
                                  std::optional<std::uint64_t> size,
                                  std::optional<core::FileTime> time,
                                  std::string_view content_tag = {});

// What the mark a local file carries (local_partial_mark) says of it to a download whose own
// mark is `mark`.
enum class PartialKind : std::uint8_t {
  Unmarked,      // no mark (none kept, or put on another file than this one)
  Own,           // this download's partial file, of the remote file as it is
  OtherVersion,  // a partial file of the same remote file, as it was before it was written again
  OtherFile,     // a partial file of another download
};
PartialKind partial_kind(const std::optional<std::string>& on_file, std::string_view mark);

// Puts `mark` on the open file `fd` as the mark of an incomplete download, bound to this file as
// it stands (its device, inode, length and modification time); false when the file system keeps
// no marks.
bool put_partial_mark(int fd, std::string_view mark);
// Takes the mark off the open file `fd`, once the download it names is complete.
void drop_partial_mark(int fd);
// The mark an incomplete download left on the open file `fd`, or on the file at `path` (never
// through a link); none when it has none, the file system keeps no marks, the mark was put on
// another file (this one is a copy of it, or was written over since), or the file cannot be read.
std::optional<std::string> partial_mark_of_fd(int fd);
std::optional<std::string> local_partial_mark(const std::string& path);

// --- The check of a local file without this download's mark ------------------------------

// How many bytes at the start and before the end of a resumed local file without this
// download's mark are read again from the server and compared with it; a file of at most
// kResumeCheckWhole bytes is compared whole.
inline constexpr std::uint64_t kResumeCheckBytes = 4096;
inline constexpr std::uint64_t kResumeCheckWhole = 2 * kResumeCheckBytes;

// The least number of distinct byte values among the bytes a resume check compares, and the
// largest share (in sixteenths) one value may hold, for the comparison to tell a partial copy
// from another file.
inline constexpr std::size_t kResumeCheckDistinct = 8;
inline constexpr std::size_t kResumeCheckCommonSixteenths = 8;

// Whether `bytes` tell files apart: not a run of one value, not a few values over and over.
bool resume_check_tells(std::span<const std::uint8_t> bytes);

// The bytes of an existing file of `existing` bytes that are read, there and in the source at
// the same offset, to tell whether it is a partial copy of a source of `source_size` bytes: its
// last kResumeCheckBytes, all of it when shorter. Nothing to read (length 0) for an empty file or
// one longer than the source.
struct ResumeCheckSpan {
  std::uint64_t offset = 0;
  std::size_t length = 0;
};
ResumeCheckSpan resume_check_span(std::uint64_t existing, std::uint64_t source_size);

// What the end of an existing file of `existing` bytes (its bytes at resume_check_span) shows,
// beside the source's bytes there: a partial copy where they are equal and either are the whole
// file or tell files apart (resume_check_tells).
enum class PartialCopyCheck : std::uint8_t { Copy, Differs, TellsNothing };
PartialCopyCheck partial_copy_check(std::uint64_t existing,
                                    std::span<const std::uint8_t> existing_end,
                                    std::span<const std::uint8_t> source_end);

// A local file a resumed download found at its target: its length, its mark and, where the
// protocol can check it, its first and last kResumeCheckBytes (all of it when it is short: then
// in `tail`), as read.
struct FoundPartial {
  std::uint64_t length = 0;
  std::optional<std::string> mark;
  std::vector<std::uint8_t> head;
  std::vector<std::uint8_t> tail;
};

// How a resumed download takes the local file it found (one no longer than the remote file):
// continued from its end (this download's own, or empty), continued once its start and end
// match the server's bytes (check), or left as it is while the whole file is downloaded beside
// it, `note` saying why.
struct ResumeTake {
  enum class Way : std::uint8_t { Continue, Check, Beside };
  Way way = Way::Beside;
  std::string note;  // the status line to log; empty for none
};
ResumeTake take_found_partial(std::string_view path, const FoundPartial& found,
                              std::string_view mark, bool can_check);

// The status lines of a check: a local file longer than the server's; a file whose start and
// end matched (`complete`: it already holds the whole file); one whose bytes differ from the
// server's at its start (`at_start`) or before byte `kept`.
std::string resume_longer_note(std::string_view path);
std::string resume_matched_note(std::string_view path, std::uint64_t kept, bool complete);
std::string resume_mismatch_note(std::string_view path, bool at_start, std::uint64_t kept);

}  // namespace quillon::engine
