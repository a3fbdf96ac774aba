// The FTP operations other than connecting, disconnecting and transferring: listing, folder
// creation, deletion, removal, renaming, permissions and raw commands, with the steps they
// share with the transfer (change of folder, folder creation with parents, listing reads).
#include "engine/ftp/operations.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <map>

#include "core/ascii.hpp"
#include "core/decimal.hpp"
#include "core/unicode.hpp"
#include "engine/ftp/backend.hpp"
#include "engine/ftp/data_connection.hpp"
#include "engine/ftp/listing_dates.hpp"
#include "engine/ftp/listing_parser.hpp"
#include "engine/ftp/mlsd.hpp"
#include "engine/ftp/sign_in.hpp"

namespace quillon::engine::ftp {

namespace {

using Done = std::expected<void, CommandResult>;

std::int64_t option_int(const CommandContext& ctx, core::OptionId id) {
  return core::options_get_int(*ctx.options, id);
}

// Drops the success or error wrapper, so a shared step can end an operation body with a plain
// result code.
CommandResult result_of(const Done& done) { return done ? CommandResult::Ok : done.error(); }

}  // namespace

// --- Shared steps ----------------------------------------------------------------------

Task<std::expected<bool, CommandResult>> ftp_change_dir(FtpSession& session,
                                                        const CommandContext& ctx,
                                                        const core::ServerPath& path) {
  const std::string text = core::server_path_display(path);
  // Compares the display texts and skips both CWD and PWD when the session already stands in the
  // folder. This relies on current_dir being cleared whenever the folder may have changed
  // unnoticed, as raw_body does.
  if (session.current_dir && core::server_path_display(*session.current_dir) == text) {
    co_return true;
  }
  auto reply = co_await ftp_command(session, fmt::format("CWD {}", text), &ctx);
  if (!reply) co_return std::unexpected(reply.error());
  if (!reply->is_2xx()) {
    // A refusal is an answer (false), not an error; the error side is kept for commands that could
    // not be carried out. The reply count is stored with the path, which ties the refusal to that
    // moment in the session.
    session.refused_dir.emplace(path, session.replies_read);
    co_return false;
  }
  // Recorded before PWD is sent. Callers such as list_body read current_dir back afterwards
  // instead of relying on the path they passed in.
  session.current_dir = path;
  auto pwd = co_await ftp_pwd(session, &ctx);
  if (!pwd) co_return std::unexpected(pwd.error());
  co_return true;
}

// The strict form of ftp_change_dir, for operations that then send bare names: a refused folder
// becomes Failed with a log line, and other errors pass through unchanged.
Task<Done> ftp_enter_folder(FtpSession& session, const CommandContext& ctx,
                            const core::ServerPath& path) {
  auto changed = co_await ftp_change_dir(session, ctx, path);
  if (!changed) co_return std::unexpected(changed.error());
  if (!*changed) {
    // Through the command's context: a look that holds its errors back (whether a folder an
    // upload makes is there yet) holds this one too.
    send_log(ctx, core::LogKind::Error,
             fmt::format("Could not open folder {}", core::server_path_display(path)));
    co_return std::unexpected(CommandResult::Failed);
  }
  co_return Done{};
}

Task<std::expected<bool, CommandResult>> ftp_make_dir(FtpSession& session,
                                                      const CommandContext& ctx,
                                                      const core::ServerPath& path,
                                                      std::optional<FtpReply>* refusal) {
  auto reply =
      co_await ftp_command(session, fmt::format("MKD {}", core::server_path_display(path)), &ctx);
  if (!reply) co_return std::unexpected(reply.error());
  // Written on a refusal alone, so a caller that reuses the same optional has to reset it between
  // attempts or it may still hold an earlier folder's reply.
  if (!reply->is_2xx() && refusal != nullptr) *refusal = *reply;
  co_return reply->is_2xx();
}

// Tries the full path first, so a folder whose parent exists costs one MKD. Otherwise it climbs
// with CWD to the nearest existing ancestor and creates downwards. With only /a present, /a/b/c
// goes: MKD /a/b/c refused, CWD /a/b refused, CWD /a accepted, MKD /a/b, MKD /a/b/c. The climb
// moves the session, so afterwards it may stand in an ancestor rather than in the new folder.
Task<Done> ftp_mkdir_with_parents(FtpSession& session, const CommandContext& ctx,
                                  const core::ServerPath& path,
                                  std::optional<core::ServerPath>* refused) {
  std::optional<FtpReply> refusal;
  // The folder the server would not make, with its words; where they are final (5xx), the
  // caller may take it for refused for good.
  const auto refuse = [&](const core::ServerPath& folder) {
    const std::string words = refusal ? ftp_reply_text(*refusal) : std::string();
    ftp_log_error(session, words.empty() ? fmt::format("Could not create folder {}",
                                                       core::server_path_display(folder))
                                         : fmt::format("Could not create folder {}: {}",
                                                       core::server_path_display(folder), words));
    // A 4xx reply such as 450 is temporary, so it fails the operation but leaves the caller's
    // "refused" untouched.
    if (refused != nullptr && refusal && refusal->code >= 500) *refused = folder;
    return std::unexpected(CommandResult::Failed);
  };
  auto made = co_await ftp_make_dir(session, ctx, path, &refusal);
  if (!made) co_return std::unexpected(made.error());
  if (*made) co_return Done{};

  // Walk up to the nearest folder that exists, remembering the ones that do not.
  std::vector<core::ServerPath> missing;
  std::optional<core::ServerPath> probe = core::server_path_parent(path);
  for (;;) {
    // There is no parent left to try. The refusal still holds the reply to the first MKD, so the
    // words logged belong to the path that was asked for.
    if (!probe) co_return refuse(path);
    auto changed = co_await ftp_change_dir(session, ctx, *probe);
    if (!changed) co_return std::unexpected(changed.error());
    if (*changed) break;
    // The parent has to be worked out before probe is moved into the list, since the move leaves
    // probe without a usable path.
    auto parent = core::server_path_parent(*probe);
    missing.push_back(std::move(*probe));
    probe = std::move(parent);
  }
  if (missing.empty()) {
    // The parent is there now: another connection (a queue slot uploading beside this one) may
    // have made it after the first attempt, so the folder is asked for once more; refused again,
    // it may be that other connection's by now, and is there to be used.
    refusal.reset();
    auto again = co_await ftp_make_dir(session, ctx, path, &refusal);
    if (!again) co_return std::unexpected(again.error());
    if (*again) co_return Done{};
    auto there = co_await ftp_change_dir(session, ctx, path);
    if (!there) co_return std::unexpected(there.error());
    if (*there) co_return Done{};
    co_return refuse(path);
  }
  // The climb collected the folders deepest first. MKD needs each parent before its child, so the
  // order is turned round and the requested path goes last.
  std::reverse(missing.begin(), missing.end());
  missing.push_back(path);
  for (const auto& folder : missing) {
    const std::string text = core::server_path_display(folder);
    ftp_log(session, core::LogKind::Status, fmt::format("Creating folder {}\u2026", text));
    refusal.reset();
    auto step = co_await ftp_make_dir(session, ctx, folder, &refusal);
    if (!step) co_return std::unexpected(step.error());
    if (*step) continue;
    // Another connection may have made it in the meantime: then it is there to be used.
    auto there = co_await ftp_change_dir(session, ctx, folder);
    if (!there) co_return std::unexpected(there.error());
    if (!*there) co_return refuse(folder);
  }
  co_return Done{};
}

namespace {

// LIST, with "-a" for hidden files where a Unix-like server takes it.
std::string list_command(const FtpSession& session, bool show_hidden) {
  const auto type = session.server_type;
  // Detect is included, so "-a" is also tried on a server whose type is not settled;
  // read_listing_lines falls back to plain LIST when that is refused.
  if (show_hidden && (type == core::ServerType::Detect || type == core::ServerType::Unix ||
                      type == core::ServerType::Cygwin)) {
    return "LIST -a";
  }
  return "LIST";
}

}  // namespace

std::string listing_command(const FtpSession& session, bool show_hidden) {
  // Either feature is enough to choose MLSD, and show_hidden then has no effect on the command.
  if (session.features.mlsd || session.features.mlst) return "MLSD";
  return list_command(session, show_hidden);
}

namespace {

// The words of an end reply's line that says the listing was cut short (pure-ftpd's "226 Output
// truncated to 100 matches", a line of its own in a longer reply); empty when none says so.
std::string listing_cut_short(const FtpReply& reply) {
  for (const std::string& line : reply.lines) {
    if (!core::ascii_icontains(line, "truncated")) continue;
    // Skips the three-digit code and its separator: "226 Output truncated to 100 matches" gives
    // "Output truncated to 100 matches". The first line that matches wins.
    const std::string_view words = line.size() > 4 ? std::string_view(line).substr(4) : line;
    return std::string(core::trim_unicode_whitespace(words));
  }
  return {};
}

}  // namespace

// Collects the whole listing in memory, waits for the end reply, and only then decodes and splits
// it. A refusal is returned as FtpErrorRefused with the server's reply, apart from the plain
// result codes, so that read_listing_lines can tell it from a cancel or a lost connection and try
// another command.
Task<std::expected<FtpListingLines, FtpError>> ftp_read_listing(FtpSession& session,
                                                                const CommandContext& ctx,
                                                                std::string_view command) {
  using Result = std::expected<FtpListingLines, FtpError>;
  auto stream = co_await open_data_connection(session, ctx, command, 0);
  if (!stream) co_return std::unexpected(std::move(stream.error()));

  std::string bytes;
  std::array<std::uint8_t, 16384> buffer;
  for (;;) {
    auto read = co_await ftp_data_read(ctx, *stream, buffer);
    if (read.kind == DataRead::Kind::End) break;
    if (read.kind == DataRead::Kind::Data) {
      // Checked before the append, so the buffer never grows past kMaxListingBytes. The command is
      // still running at this point, which is why the data command is aborted and not just left.
      if (bytes.size() + read.bytes > kMaxListingBytes) {
        ftp_log_error(session, "The listing is too large");
        co_await ftp_abort_data_command(session, ctx, *stream);
        co_return std::unexpected(ftp_error_code(CommandResult::Failed));
      }
      bytes.append(reinterpret_cast<const char*>(buffer.data()), read.bytes);
      continue;
    }
    if (read.kind == DataRead::Kind::Error) {
      ftp_log_error(session,
                    fmt::format("Could not read from the data connection: {}", read.error));
      co_await ftp_abort_data_command(session, ctx, *stream);
      co_return std::unexpected(ftp_error_code(CommandResult::Failed));
    }
    // Interrupted: a cancel, or the time-out (already logged).
    if (cancel_requested(ctx)) {
      co_await ftp_abort_data_command(session, ctx, *stream);
      co_return std::unexpected(ftp_error_code(CommandResult::Cancelled));
    }
    ftp_stream_close(*stream);
    session.connected = false;
    co_return std::unexpected(ftp_error_code(CommandResult::TimedOut));
  }

  auto reply = co_await ftp_finish_data_command(session, ctx, *stream, false);
  if (!reply) co_return std::unexpected(ftp_error_code(reply.error()));
  // Data that arrived is thrown away when the end reply is not 2xx, since the server has then not
  // confirmed the listing.
  if (!reply->is_2xx()) co_return std::unexpected(FtpErrorRefused{std::move(*reply)});

  // Decoded in one go after the last read, because a multi-byte character may be split between two
  // blocks.
  const std::string text = ftp_decode_text(session.charset, bytes);
  Result listed{std::in_place};
  listed->cut_short = listing_cut_short(*reply);
  std::size_t start = 0;
  // "<=" lets a last line without a newline through and also covers empty text. When the text ends
  // in a newline, the extra round yields an empty piece, which is dropped like other blank lines.
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view piece(text.data() + start, end - start);
    while (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
    if (!piece.empty()) listed->lines.emplace_back(piece);
    start = end + 1;
  }
  co_return listed;
}

Task<std::expected<std::optional<std::uint64_t>, CommandResult>> ftp_remote_size(
    FtpSession& session, const CommandContext& ctx, std::string_view name) {
  using Size = std::optional<std::uint64_t>;
  // There are two levels of result: an empty size means the server does not offer SIZE, refused it
  // or sent no usable number, and the caller can go on without it; the error side means the
  // command itself failed.
  if (!session.features.size) co_return Size{};
  auto reply = co_await ftp_command(session, fmt::format("SIZE {}", name), &ctx);
  if (!reply) co_return std::unexpected(reply.error());
  if (!reply->is_2xx()) co_return Size{};
  const std::string text = ftp_reply_text(*reply);
  co_return core::parse_decimal_u64(core::trim_unicode_whitespace(text),
                                    core::DecimalSign::PlusAllowed);
}

std::optional<core::FileTime> parse_mdtm_time(std::string_view text) {
  // Fourteen leading digits are required and whatever follows is ignored: "20240229120000.123"
  // reads as 29 February 2024, 12:00:00, while thirteen digits give nothing. The check also keeps
  // the fixed offsets used below inside the text.
  std::size_t n = 0;
  while (n < text.size() && n < 14 && text[n] >= '0' && text[n] <= '9') ++n;
  if (n != 14) return std::nullopt;
  auto number = [&](std::size_t at, std::size_t len) {
    int v = 0;
    for (std::size_t i = at; i < at + len; ++i) v = v * 10 + (text[i] - '0');
    return v;
  };
  using namespace std::chrono;
  const year_month_day date{year(number(0, 4)), month(static_cast<unsigned>(number(4, 2))),
                            day(static_cast<unsigned>(number(6, 2)))};
  const int h = number(8, 2), m = number(10, 2), s = number(12, 2);
  // Second 60 is let through for leap seconds, unlike in the MLSD "modify" fact. 23:59:60 is
  // passed on as 86400 seconds of its day.
  if (!date.ok() || h > 23 || m > 59 || s > 60) return std::nullopt;
  // Years outside what the time type holds (a server's 9999, 1600) are no time, not a wrapped one.
  return listing_time_to_utc(
      ListingDateTime{sys_days(date), static_cast<std::uint32_t>(h * 3600 + m * 60 + s), 0}, 0);
}

std::string format_mfmt_time(core::FileTime time) {
  using namespace std::chrono;
  // floor rounds towards the past, also before 1970, so the clock part is never negative: one
  // second before the epoch gives "19691231235959". Fractions of a second are cut off in the same
  // direction.
  const auto day_start = floor<days>(time);
  const year_month_day date(day_start);
  const hh_mm_ss clock(floor<seconds>(time - day_start));
  return fmt::format("{:04}{:02}{:02}{:02}{:02}{:02}", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     clock.hours().count(), clock.minutes().count(), clock.seconds().count());
}

bool ftp_transfer_is_ascii(const FtpSession& session, const core::Options& options,
                           TransferType type, std::string_view remote_name) {
  // Auto becomes binary here only when a listing has shown a Unix-style server and the mode option
  // is 0. An lf_line_ends that is not yet known counts as false, and the choice is left to
  // transfer_is_ascii, as it is for an explicit type.
  if (type == TransferType::Auto && session.lf_line_ends.value_or(false) &&
      core::options_get_int(options, core::OptionId::AsciiBinaryMode) == 0) {
    return false;
  }
  return transfer_is_ascii(options, type, remote_name);
}

// An empty result means "no evidence", not "no". list_body stores it as it is, so the question is
// asked again at the next listing.
std::optional<bool> ftp_listing_shows_unix(std::span<const std::string> lines,
                                           std::string_view command, core::ServerType server_type) {
  if (command == "MLSD") {
    for (const auto& line : lines) {
      // Only the text before the first space is searched, so a file whose name contains
      // "unix.mode=" does not count as a fact.
      const std::string facts = core::ascii_lower(line.substr(0, line.find(' ')));
      if (facts.find("unix.mode=") != std::string::npos) return true;
    }
    return std::nullopt;
  }
  auto parser = listing_parser_new(
      server_type, 0,
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
  for (const auto& line : lines) {
    // The first line the parser recognises decides for the whole listing; lines it cannot read are
    // passed over.
    if (auto parsed = parse_listing_line(parser, line)) {
      return parsed->format == ListingFormat::Unix;
    }
  }
  return std::nullopt;
}

// Puts a CR before each LF that lacks one and appends to out: "a\n" becomes "a\r\n", while "a\r\n"
// stays as it is. The flag carries over between blocks, so a CR ending one block and an LF
// starting the next are still seen as a pair. Use one flag per file, starting at false.
void ascii_upload_convert(std::span<const std::uint8_t> in, bool& last_was_cr,
                          std::vector<std::uint8_t>& out) {
  // The extra eighth is an estimate for added CRs; text with very short lines simply makes the
  // vector grow.
  out.reserve(out.size() + in.size() + in.size() / 8);
  for (std::uint8_t byte : in) {
    if (byte == '\n' && !last_was_cr) out.push_back('\r');
    out.push_back(byte);
    last_was_cr = byte == '\r';
  }
}

// Turns CRLF into LF and keeps a lone CR. A CR is held until the next byte shows which case it is,
// so "\r\r\n" gives "\r\n". A CR that ends the input is not in out but in held_cr, and has to be
// carried into the next call or dealt with by the caller after the last block.
void ascii_download_convert(std::span<const std::uint8_t> in, bool& held_cr,
                            std::vector<std::uint8_t>& out) {
  out.reserve(out.size() + in.size());
  for (std::uint8_t byte : in) {
    if (held_cr) {
      // Cleared before the byte is examined, since that byte may itself be a CR and set the flag
      // again below.
      held_cr = false;
      if (byte != '\n') out.push_back('\r');
    }
    if (byte == '\r') {
      held_cr = true;
      continue;
    }
    out.push_back(byte);
  }
}

// --- Operations ------------------------------------------------------------------------

namespace {

// How many links in a row a link's target may pass through within one listing.
constexpr int kLinkHopsInListing = 8;

// What a listing's symbolic links point to, as far as the listing itself tells: a link whose
// target names an entry of the same folder (directly or through further links there) stands
// for that entry, a folder or a file with the target's size. Nothing is sent for this, so a
// listing costs what its LIST costs whatever its links; every other link keeps its kind
// unknown (and no size, the link's own length being no file's), to be tried as a folder when
// it is opened or its folder downloaded with links followed.
void settle_links_from_listing(const core::ServerPath& listed, std::vector<DirEntry>& entries) {
  std::map<std::string_view, std::size_t> by_name;
  // The keys are views into the entries' names, so the vector must not grow and no name may change
  // while the map is in use. For duplicate names emplace keeps the first entry.
  for (std::size_t i = 0; i < entries.size(); ++i) by_name.emplace(entries[i].name, i);
  auto in_listing = [&](const DirEntry& link) -> const DirEntry* {
    if (!link.link_target) return nullptr;
    // The target is resolved against the listed folder and compared by its parent. In /pub, both
    // "b" and "/pub/b" lead to the entry b, whereas "docs/b" has the parent /pub/docs and stays
    // unresolved. A target that is the root has no last segment to look up.
    const auto target = core::server_path_change(listed, *link.link_target);
    if (!target || target->segments.empty()) return nullptr;
    const auto parent = core::server_path_parent(*target);
    if (!parent || !core::server_path_eq(*parent, listed)) return nullptr;
    const auto found = by_name.find(target->segments.back());
    return found == by_name.end() ? nullptr : &entries[found->second];
  };
  // All links are followed before an entry is changed, so each is judged on the listing as read.
  // The stored pointers stay valid because the second pass edits entries in place.
  std::vector<std::pair<std::size_t, const DirEntry*>> settled;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!entries[i].is_link || entries[i].is_dir) continue;
    const DirEntry* target = in_listing(entries[i]);
    for (int hop = 0; target && target->is_link && !target->is_dir; ++hop) {
      // The hop limit also ends circles: with a pointing to b and b to a, the target becomes null
      // after eight further hops and the link counts as unresolved.
      target = hop < kLinkHopsInListing ? in_listing(*target) : nullptr;
    }
    settled.emplace_back(i, target);
  }
  for (const auto& [i, target] : settled) {
    DirEntry& entry = entries[i];
    if (!target) {
      entry.link_unresolved = true;
      entry.size.reset();
    } else if (target->is_dir) {
      entry.is_dir = true;
      entry.size.reset();
    } else {
      // The chain ended at a plain file here, as the loop above stops at a folder, a non-link or
      // null.
      entry.size = target->size;
    }
  }
}

// The lines of a listing by `command`; "LIST -a" refused is tried again as "LIST".
Task<std::expected<FtpListingLines, FtpError>> read_listing_lines(FtpSession& session,
                                                                  const CommandContext& ctx,
                                                                  std::string& command) {
  // command is both input and output: after a fallback it names the command that really produced
  // the lines, and list_body picks the parser by it. The retry happens at most once and only for a
  // refusal; a cancel or time-out is returned at once.
  auto lines = co_await ftp_read_listing(session, ctx, command);
  if (!lines && command == "LIST -a" && std::holds_alternative<FtpErrorRefused>(lines.error())) {
    command = "LIST";
    lines = co_await ftp_read_listing(session, ctx, command);
  }
  co_return lines;
}

// Some servers' MLSD marks a link without naming its target ("type=OS.unix=slink:" with
// nothing after it, or "type=OS.unix=symlink"), while their LIST lines say "name -> target".
// When MLSD left a link so, one LIST of the same folder gives the targets: two listings
// whatever the number of links. MLSD shows hidden names too, so the LIST asks for them where
// the server takes "-a". A LIST the server refuses leaves the links as they are.
Task<CommandResult> add_link_targets_from_list(FtpSession& session, const CommandContext& ctx,
                                               std::vector<DirEntry>& entries) {
  const bool wanted = std::any_of(entries.begin(), entries.end(), [](const DirEntry& e) {
    return e.is_link && !e.is_dir && !e.link_target;
  });
  if (!wanted) co_return CommandResult::Ok;
  std::string command = list_command(session, true);
  auto lines = co_await read_listing_lines(session, ctx, command);
  if (!lines) {
    if (std::holds_alternative<FtpErrorRefused>(lines.error())) co_return CommandResult::Ok;
    // Anything other than a refusal, such as a cancel or a time-out, ends the whole listing
    // operation, because the session may no longer be fit to go on.
    co_return ftp_report_error(session, lines.error());
  }
  std::map<std::string, std::string> targets;
  for (auto& listed :
       parse_listing(lines->lines, session.server_type, session.site.timezone_offset)) {
    if (listed.is_link && listed.link_target) {
      targets.emplace(std::move(listed.name), std::move(*listed.link_target));
    }
  }
  for (DirEntry& entry : entries) {
    // Targets that MLSD did name are kept. The rest are matched by exact name, and a link that
    // LIST does not show stays without a target.
    if (!entry.is_link || entry.is_dir || entry.link_target) continue;
    if (const auto found = targets.find(entry.name); found != targets.end()) {
      entry.link_target = found->second;
    }
  }
  co_return CommandResult::Ok;
}

// Settles which folder is meant, enters it, reads and parses the lines, then refines the entries.
// out is filled only at the very end, so a failure on the way leaves no half-built listing behind.
Task<CommandResult> list_body(FtpSession& session, const CommandContext& ctx,
                              const core::ServerPath& path, std::string_view text, bool show_hidden,
                              std::optional<DirListing>& out) {
  std::optional<core::ServerPath> folder;
  // Three cases: with neither path nor text the session's own folder is listed, asking PWD if it
  // is not known; text alone is applied to the current folder; otherwise text is applied to the
  // given path.
  if (path.empty && text.empty()) {
    if (!session.current_dir) {
      auto pwd = co_await ftp_pwd(session, &ctx);
      if (!pwd) co_return pwd.error();
    }
    folder = session.current_dir;
  } else if (path.empty) {
    if (session.current_dir) folder = core::server_path_change(*session.current_dir, text);
    if (!folder) {
      ftp_log_error(session, fmt::format("Invalid folder path: {}", text));
      co_return CommandResult::Failed;
    }
  } else {
    folder = core::server_path_change(path, text);
    if (!folder) {
      ftp_log_error(session, fmt::format("Invalid folder path: {} / {}",
                                         core::server_path_display(path), text));
      co_return CommandResult::Failed;
    }
  }
  auto entered = co_await ftp_enter_folder(session, ctx, *folder);
  if (!entered) co_return entered.error();
  // Taken from the session after the change of folder, with the requested path as fallback, so the
  // listing and its link targets are based on the folder the session reports.
  const core::ServerPath listed_path = session.current_dir.value_or(*folder);

  std::string command = listing_command(session, show_hidden);
  auto lines = co_await read_listing_lines(session, ctx, command);
  if (!lines) co_return ftp_report_error(session, lines.error());

  if (option_int(ctx, core::OptionId::LoggingRawListing) != 0 &&
      option_int(ctx, core::OptionId::LoggingDebugLevel) >= 3) {
    for (const auto& line : lines->lines) ftp_log(session, core::LogKind::Listing, line);
  }

  DirListing listing = dir_listing_new(listed_path);
  listing.cut_short = std::move(lines->cut_short);
  // Every line is kept, also those the parsers below turn into no entry.
  for (const auto& line : lines->lines) dir_listing_keep_raw_line(listing, line);
  if (command == "MLSD") {
    for (const auto& line : lines->lines) {
      if (auto entry = parse_mlsd_line(line)) listing.entries.push_back(std::move(*entry));
    }
  } else {
    listing.entries =
        parse_listing(lines->lines, session.server_type, session.site.timezone_offset);
  }
  // Found out once per session: after a definite yes or no, later listings leave it alone.
  // ftp_transfer_is_ascii reads it for Auto transfers.
  if (!session.lf_line_ends) {
    session.lf_line_ends = ftp_listing_shows_unix(lines->lines, command, session.server_type);
  }
  std::erase_if(listing.entries, [](const DirEntry& e) { return e.name == "." || e.name == ".."; });
  // Has to come before the links are settled, because settling needs the targets this step may
  // add. It opens a second data connection only when MLSD left a link without a target.
  if (command == "MLSD") {
    if (auto added = co_await add_link_targets_from_list(session, ctx, listing.entries);
        added != CommandResult::Ok) {
      co_return added;
    }
  }
  settle_links_from_listing(listed_path, listing.entries);
  // Revisions are stripped last, so links were matched against the names as the server listed
  // them.
  if (session.server_type == core::ServerType::Vms &&
      option_int(ctx, core::OptionId::StripVmsRevisions) != 0) {
    for (auto& entry : listing.entries) entry.name = core::strip_vms_version(entry.name);
  }
  out = std::move(listing);
  co_return CommandResult::Ok;
}

Task<CommandResult> delete_body(FtpSession& session, const CommandContext& ctx,
                                const core::ServerPath& directory,
                                const std::vector<std::string>& names) {
  auto entered = co_await ftp_enter_folder(session, ctx, directory);
  if (!entered) co_return entered.error();
  std::size_t refused = 0;
  // A refused file does not stop the rest: refusals are counted and reported once, as in "Could
  // not delete 2 of 5 files". A command that fails outright ends the loop at once, leaving the
  // remaining names untried. An empty list succeeds after entering the folder.
  for (const auto& name : names) {
    auto reply = co_await ftp_command(session, fmt::format("DELE {}", name), &ctx);
    if (!reply) co_return reply.error();
    if (!reply->is_2xx()) ++refused;
  }
  if (refused != 0) {
    ftp_log_error(session, fmt::format("Could not delete {} of {} files", refused, names.size()));
    co_return CommandResult::Failed;
  }
  co_return CommandResult::Ok;
}

Task<CommandResult> rmdir_body(FtpSession& session, const CommandContext& ctx,
                               const core::ServerPath& parent, std::string_view name) {
  // Enters the parent, not the folder to be removed, so the bare name is enough for RMD.
  auto entered = co_await ftp_enter_folder(session, ctx, parent);
  if (!entered) co_return entered.error();
  auto reply = co_await ftp_command(session, fmt::format("RMD {}", name), &ctx);
  if (!reply) co_return reply.error();
  if (!reply->is_2xx()) {
    ftp_log_error(session, fmt::format("Could not remove folder {}", name));
    co_return CommandResult::Failed;
  }
  co_return CommandResult::Ok;
}

Task<CommandResult> rename_body(FtpSession& session, const CommandContext& ctx,
                                const core::ServerPath& from_dir, std::string_view from_name,
                                const core::ServerPath& to_dir, std::string_view to_name) {
  auto entered = co_await ftp_enter_folder(session, ctx, from_dir);
  if (!entered) co_return entered.error();
  // The session stands in from_dir, so a bare name would land there. It is used only when both
  // folders are the same; a move to another folder needs the full path.
  const std::string target =
      core::server_path_display(to_dir) == core::server_path_display(from_dir)
          ? std::string(to_name)
          : core::server_path_format_file(to_dir, to_name);
  auto from = co_await ftp_command(session, fmt::format("RNFR {}", from_name), &ctx);
  if (!from) co_return from.error();
  // RNFR is half of a pair: the server answers 3xx when it waits for RNTO, so even a 2xx counts as
  // a failure here and RNTO is not sent.
  if (!from->is_3xx()) {
    ftp_log_error(session, fmt::format("Could not rename {}", from_name));
    co_return CommandResult::Failed;
  }
  auto to = co_await ftp_command(session, fmt::format("RNTO {}", target), &ctx);
  if (!to) co_return to.error();
  if (!to->is_2xx()) {
    ftp_log_error(session, fmt::format("Could not rename {} to {}", from_name, target));
    co_return CommandResult::Failed;
  }
  co_return CommandResult::Ok;
}

Task<CommandResult> chmod_body(FtpSession& session, const CommandContext& ctx,
                               const core::ServerPath& directory, std::string_view name,
                               std::string_view permissions) {
  auto entered = co_await ftp_enter_folder(session, ctx, directory);
  if (!entered) co_return entered.error();
  // The permissions go out as the caller wrote them, for example "SITE CHMOD 644 index.html";
  // accepting or refusing their form is left to the server.
  auto reply =
      co_await ftp_command(session, fmt::format("SITE CHMOD {} {}", permissions, name), &ctx);
  if (!reply) co_return reply.error();
  if (!reply->is_2xx()) {
    ftp_log_error(session, fmt::format("Could not change the permissions of {}", name));
    co_return CommandResult::Failed;
  }
  co_return CommandResult::Ok;
}

Task<CommandResult> raw_body(FtpSession& session, const CommandContext& ctx, std::string_view raw) {
  const std::string_view text = core::trim_unicode_whitespace(raw);
  // The first word, in capitals, drives the special cases below, so "cwd /pub" is treated like
  // "CWD /pub". The command itself is sent as typed apart from the trimmed ends.
  std::string word(text.substr(0, text.find_first_of(" \t\r\n\v\f")));
  std::transform(word.begin(), word.end(), word.begin(),
                 [](char c) { return core::ascii_upper(c); });
  // Only the log text is masked; the full command still goes to the server.
  const std::string log_text = word == "PASS" ? std::string("PASS ****") : std::string(text);
  auto reply = co_await ftp_command_logged_as(session, text, log_text, &ctx);
  if (!reply) co_return reply.error();
  // Forgotten whatever the reply was. The next ftp_change_dir then finds no current folder and
  // sends a real CWD instead of skipping it.
  if (word == "CWD" || word == "CDUP" || word == "XCWD" || word == "XCUP") {
    session.current_dir.reset();
  }
  // Cleared after every raw command that got a reply, not just TYPE, so the remembered type cannot
  // disagree with the server.
  session.transfer_type.reset();
  if (word == "PROT" && reply->is_2xx()) {
    const std::string_view level =
        core::trim_unicode_whitespace(text.size() > 4 ? text.substr(4) : std::string_view());
    // "PROT P" leaves " P" after the first four characters and "P" once trimmed. Another accepted
    // level sets this to false, and a refused PROT leaves it unchanged.
    session.data_protected = level == "P" || level == "p";
  }
  // A 3xx passes as success here, unlike in the operations above, because a user may send the
  // first half of a pair by hand, such as RNFR with its 350. A 1xx counts as failed.
  if (reply->code < 200 || reply->code > 399) {
    ftp_log_error(session, fmt::format("Command {} failed", word));
    co_return CommandResult::Failed;
  }
  co_return CommandResult::Ok;
}

}  // namespace

Task<ListResult> FtpBackend::list(const CommandContext& ctx, const core::ServerPath& path,
                                  std::string_view text, bool, bool, bool show_hidden) {
  std::optional<DirListing> listing;
  // The body captures locals and parameters by reference. That holds because this coroutine awaits
  // run_operation, so its frame outlives the body; the body must not be stored for later.
  OperationBody body = [&](FtpSession& s) {
    return list_body(s, ctx, path, text, show_hidden, listing);
  };
  const CommandResult result = co_await run_operation(ctx, std::move(body));
  if (result != CommandResult::Ok || !listing) {
    // An Ok without a listing is reported as Failed, so the caller gets either entries or an
    // error.
    co_return std::unexpected(result == CommandResult::Ok ? CommandResult::Failed : result);
  }
  co_return std::move(*listing);
}

Task<std::optional<bool>> FtpBackend::enters_folder(const CommandContext& ctx,
                                                    const core::ServerPath& path) {
  // A refusal is an answer here, not an error: the folder is not there to enter.
  std::optional<bool> entered;
  // This lambda is itself a coroutine, so its captures live in the closure object, which has to
  // outlive the task it returns.
  OperationBody body = [&](FtpSession& s) -> Task<CommandResult> {
    auto changed = co_await ftp_change_dir(s, ctx, path);
    if (!changed) co_return changed.error();
    entered = *changed;
    co_return CommandResult::Ok;
  };
  // The result code is dropped on purpose: entered stays empty when the question could not be
  // asked, and otherwise holds true for entered or false for refused.
  co_await run_operation(ctx, std::move(body));
  co_return entered;
}

Task<CommandResult> FtpBackend::mkdir(const CommandContext& ctx, const core::ServerPath& path) {
  OperationBody body = [&](FtpSession& s) -> Task<CommandResult> {
    // Success also covers a folder that another connection made in the meantime, so Ok means the
    // folder is there, not that this call created it.
    co_return result_of(co_await ftp_mkdir_with_parents(s, ctx, path));
  };
  co_return co_await run_operation(ctx, std::move(body));
}

Task<CommandResult> FtpBackend::delete_files(const CommandContext& ctx,
                                             const core::ServerPath& directory,
                                             const std::vector<std::string>& names) {
  OperationBody body = [&](FtpSession& s) { return delete_body(s, ctx, directory, names); };
  co_return co_await run_operation(ctx, std::move(body));
}

Task<CommandResult> FtpBackend::rmdir(const CommandContext& ctx, const core::ServerPath& parent,
                                      std::string_view name) {
  OperationBody body = [&](FtpSession& s) { return rmdir_body(s, ctx, parent, name); };
  co_return co_await run_operation(ctx, std::move(body));
}

Task<CommandResult> FtpBackend::rename(const CommandContext& ctx, const core::ServerPath& from_dir,
                                       std::string_view from_name, const core::ServerPath& to_dir,
                                       std::string_view to_name) {
  OperationBody body = [&](FtpSession& s) {
    return rename_body(s, ctx, from_dir, from_name, to_dir, to_name);
  };
  co_return co_await run_operation(ctx, std::move(body));
}

Task<CommandResult> FtpBackend::chmod(const CommandContext& ctx, const core::ServerPath& directory,
                                      std::string_view name, std::string_view permissions) {
  OperationBody body = [&](FtpSession& s) {
    return chmod_body(s, ctx, directory, name, permissions);
  };
  co_return co_await run_operation(ctx, std::move(body));
}

Task<CommandResult> FtpBackend::raw_command(const CommandContext& ctx, std::string_view text) {
  OperationBody body = [&](FtpSession& s) { return raw_body(s, ctx, text); };
  co_return co_await run_operation(ctx, std::move(body));
}

}  // namespace quillon::engine::ftp
