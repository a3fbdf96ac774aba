#pragma once
// The steps FTP operations share: the cached change of folder, folder creation with its
// parents, reading a listing over a data connection, and the small decisions of a transfer
// (ASCII by file name, the remote size). Every step runs with the session locked by the
// backend's operation frame (FtpBackend::run_operation).
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/compare.hpp"
#include "core/options.hpp"
#include "core/server_path.hpp"
#include "engine/ftp/session.hpp"
#include "engine/transfer_request.hpp"

namespace quillon::engine::ftp {

// The largest listing accepted, in bytes.
inline constexpr std::uint64_t kMaxListingBytes = std::uint64_t{64} << 20;

// "CWD" to `path` unless the cached current folder has the same text; on 2xx the current
// folder becomes `path`, corrected by "PWD". Gives true when changed, false when the server
// refused, or the code of a failed exchange.
Task<std::expected<bool, CommandResult>> ftp_change_dir(FtpSession& session,
                                                        const CommandContext& ctx,
                                                        const core::ServerPath& path);

// ftp_change_dir that logs a refusal as "Could not open folder {}" and gives Failed for it.
Task<std::expected<void, CommandResult>> ftp_enter_folder(FtpSession& session,
                                                          const CommandContext& ctx,
                                                          const core::ServerPath& path);

// "MKD" with the path's text: true on 2xx, false on refusal (the reply in `refusal`, where
// given), or a failed exchange's code.
Task<std::expected<bool, CommandResult>> ftp_make_dir(FtpSession& session,
                                                      const CommandContext& ctx,
                                                      const core::ServerPath& path,
                                                      std::optional<FtpReply>* refusal = nullptr);

// Makes a folder, and the missing folders above it when the first "MKD" is refused. A folder the
// server refuses is logged with the server's words; where it refused for good (5xx), `refused`
// (where given) names it.
Task<std::expected<void, CommandResult>> ftp_mkdir_with_parents(
    FtpSession& session, const CommandContext& ctx, const core::ServerPath& path,
    std::optional<core::ServerPath>* refused = nullptr);

// "MLSD" when the server announced MLSD or MLST; "LIST -a" for hidden files on servers whose
// type is Detect, Unix or Cygwin; otherwise "LIST".
std::string listing_command(const FtpSession& session, bool show_hidden);

// What a listing command gave: its non-empty lines, and where the end reply says the server
// cut the listing short, that line's words ("Output truncated to 100 matches").
struct FtpListingLines {
  std::vector<std::string> lines;
  std::string cut_short;
};

// Runs a listing command over a data connection and gives the reply's non-empty lines,
// decoded with the session's character set. A listing over kMaxListingBytes fails with
// "The listing is too large".
Task<std::expected<FtpListingLines, FtpError>> ftp_read_listing(FtpSession& session,
                                                                const CommandContext& ctx,
                                                                std::string_view command);

// The size "SIZE" reports for a file in the current folder; none when the server did not
// announce SIZE, refused, or answered something that is not a number.
Task<std::expected<std::optional<std::uint64_t>, CommandResult>> ftp_remote_size(
    FtpSession& session, const CommandContext& ctx, std::string_view name);

// The UTC time of an "MDTM" reply text: its first 14 digits as YYYYMMDDhhmmss; none when the
// text does not read so.
std::optional<core::FileTime> parse_mdtm_time(std::string_view reply_text);
// A UTC time as YYYYMMDDhhmmss, for "MFMT".
std::string format_mfmt_time(core::FileTime time);

// Whether a transfer runs in ASCII mode on this session's server: transfer_is_ascii
// (engine/transfer_request.hpp), except that "Auto" never guesses ASCII by a file's name on a
// server that keeps LF line ends as this computer does: there every file moves as binary, both
// ways, since ASCII mode could only alter bytes (a stock vsftpd stores the wire's CR LF). ASCII
// picked by hand, as the transfer's type or as option "Ascii Binary mode", stays ASCII.
bool ftp_transfer_is_ascii(const FtpSession& session, const core::Options& options,
                           TransferType type, std::string_view remote_name);

// Whether a listing, read with `command` ("MLSD" or a "LIST"), shows a Unix-like server: MLSD
// facts with a Unix mode, or LIST lines in the Unix format. None when no line tells.
std::optional<bool> ftp_listing_shows_unix(std::span<const std::string> lines,
                                           std::string_view command, core::ServerType server_type);

// An upload's bytes in ASCII mode: a CR is put before every LF that does not follow one.
// `last_was_cr` carries the state from one block to the next. Appends to `out`.
void ascii_upload_convert(std::span<const std::uint8_t> in, bool& last_was_cr,
                          std::vector<std::uint8_t>& out);
// A download's bytes in ASCII mode, into the local LF line ends: a CR is held back and dropped
// when an LF follows it, written before the next byte otherwise. `held_cr` carries the state
// from one block to the next; a CR still held at the end is the file's last byte.
void ascii_download_convert(std::span<const std::uint8_t> in, bool& held_cr,
                            std::vector<std::uint8_t>& out);

}  // namespace quillon::engine::ftp
