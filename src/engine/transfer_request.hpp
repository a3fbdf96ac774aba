#pragma once
// The payload of a transfer command, and the settings a backend's transfer receives.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/options.hpp"
#include "core/server_path.hpp"
#include "engine/events.hpp"

namespace quillon::engine {

// The data type of a transfer, as the queue item chose it.
enum class TransferType : std::uint8_t {
  Auto = 0,  // by option "Ascii Binary mode" and the file's name
  Ascii = 1,
  Binary = 2,
};

struct TransferSettings {
  TransferType transfer_type = TransferType::Auto;
  FileExistsAction exists_action = FileExistsAction::Ask;
  bool upload = false;           // false: download
  bool resume = false;           // continue a partial target (set by the engine)
  bool preserve_times = false;   // option "Preserve timestamps" when queued
  bool make_remote_dir = false;  // carried to the backend unchanged (the queue sets it
                                 // equal to upload)

  friend bool operator==(const TransferSettings&, const TransferSettings&) = default;
};

// An earlier attempt of a transfer that began its data, and so may have written its target (the
// queue's record of it): a retry goes on with that attempt's partial file whatever the
// name-clash rule says. A download's partial file is known by its mark, an upload's by its
// source as that attempt read it.
struct EarlierAttempt {
  std::optional<std::uint64_t> source_size;  // an upload's source, as the attempt began
  core::FileTime started{};                  // when the attempt began (UTC)

  friend bool operator==(const EarlierAttempt&, const EarlierAttempt&) = default;
};

struct TransferRequest {
  std::optional<std::uint64_t> size;  // the source size the queue knows
  std::string local_path;
  core::ServerPath remote_dir;
  std::string remote_name;
  TransferSettings settings;
  // What a download's new local file carries while it is incomplete (set by the session from
  // the server and the remote file), so that a later run can tell its own partial file from
  // another file of that name; empty: no mark.
  std::string partial_mark;
  // A download's, set by the session where the listing named only the minute or the day: the
  // remote file's time to the second as the server told it (Backend::exact_time), which a
  // backend that keeps times gives the local file rather than ask it again.
  std::optional<core::FileTime> exact_remote_time;
  // The name clash is decided only on a listing of the remote folder made since then (the
  // moment the user queued the transfer, or that of the listing a folder's walk made): an older
  // one does not know of a file put there or changed since, and "Ask me" would write over it
  // unasked, "Replace if newer" compare with what the file was. None: any listing the cache
  // holds.
  std::optional<std::chrono::steady_clock::time_point> listed_since;
  // An upload's, set by the session: the entries of its listing of `remote_dir` (one that
  // `listed_since` takes, kept current with the session's own uploads) whose names equal
  // `remote_name`, exactly or without regard to case, so that the backend's look at what holds
  // the name asks the server nothing. None: the session holds no listing that tells.
  std::optional<std::vector<DirEntry>> listed_namesakes;
  // Set by the session with listed_namesakes where that listing is of a folder it found absent
  // (nothing in it, and no folder there) and no upload into it has succeeded since: an upload
  // that asks for its folders makes it first, whatever the listing says of the name.
  bool listed_folder_absent = false;
  // Set by the queue on a retry of an attempt that began its data.
  std::optional<EarlierAttempt> earlier_attempt;
  // Set by the session for a resumed upload onto that attempt's partial file: the backend
  // continues it as it is, where any other server file is first checked against the source.
  bool resumes_own_partial = false;

  friend bool operator==(const TransferRequest&, const TransferRequest&) = default;
};

// Whether a transfer runs in ASCII mode: Ascii and Binary say so; Auto reads option "Ascii
// Binary mode" (1 ASCII, 2 binary) and otherwise chooses by the remote name. By name: the
// extension is the text after the last "." of the name's last part (after the last "/" or
// "\"); a part without ".", ending in "." or whose only "." is its first character has none.
// Without an extension the answer is option "Auto Ascii dotfiles" for a name beginning with
// "." and option "Auto Ascii no extension" otherwise; with one, whether it is an entry of
// option "Auto Ascii files" (split at "|", entries not trimmed, ASCII letter case ignored).
bool transfer_is_ascii(const core::Options& options, TransferType type,
                       std::string_view remote_name);

}  // namespace quillon::engine
