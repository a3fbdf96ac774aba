#include "engine/session.hpp"

#include <fcntl.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <filesystem>
#include <system_error>

#include "core/local_path.hpp"
#include "engine/async.hpp"
#include "engine/backend.hpp"
#include "engine/blocking.hpp"
#include "engine/deadline.hpp"
#include "engine/factory.hpp"
#include "engine/listing_cache.hpp"
#include "engine/local_io.hpp"
#include "engine/local_transfer.hpp"
#include "engine/prompt.hpp"
#include "engine/runtime_core.hpp"
#include "engine/time_order.hpp"

namespace quillon::engine {

namespace {

namespace fs = std::filesystem;
using core::LogKind;

struct EngineSession {
  std::optional<core::Server> remembered_server;
  std::optional<core::Credentials> remembered_credentials;
  core::OptionsPtr options;
  EventSender events;
  ListingCache cache;
  std::shared_ptr<std::atomic<bool>> busy;
  std::shared_ptr<std::atomic<bool>> connected;
  std::shared_ptr<SessionSharedState> shared_state;
  SpeedLimiterPtr speed_limiter;
  std::shared_ptr<storage::TrustStore> trust_store;
  CancelSignalPtr cancel;
  std::shared_ptr<PromptLock> prompt_lock;
  std::uint64_t session_id = 0;
  // Folders uploads of the current line of transfers could not make (report_folder_refused).
  std::shared_ptr<std::vector<core::ServerPath>> refused_folders =
      std::make_shared<std::vector<core::ServerPath>>();
  std::shared_ptr<BlockingPool> blocking;
  std::shared_ptr<detail::StepHost> step_host;  // runs each command's guarded steps in place
  BackendPtr backend;
};

// Built whole: a context made empty and then filled makes the shared stamp and tally of an
// event sender of its own, only to drop them, for every command.
CommandContext make_context(const EngineSession& session) {
  return CommandContext{.options = session.options,
                        .events = session.events,
                        .cancel = session.cancel,
                        .cancel_mark = session.cancel->count(),
                        .prompt_lock = session.prompt_lock,
                        .speed_limiter = session.speed_limiter,
                        .trust_store = session.trust_store,
                        .blocking = session.blocking,
                        .step_host = session.step_host,
                        .ahead = nullptr,
                        .started_ahead = nullptr,
                        .listing_for_transfer = false,
                        .dropped_names = nullptr,
                        .held_log = nullptr,
                        .makes_upload_folders = false,
                        .opened_source = nullptr,
                        .refused_folders = session.refused_folders,
                        .known_path = nullptr};
}

std::int64_t option_int(const EngineSession& session, core::OptionId id) {
  return core::options_get_int(*session.options, id);
}

// ---------------------------------------------------------------------------------------
// Connecting

// `announce` sends Connected on success; a connection made again within one command, whose
// owner was never told it had been lost, is not announced.
Task<CommandResult> open_backend_connection(EngineSession& session, const CommandContext& ctx,
                                            core::Server server, core::Credentials credentials,
                                            bool allow_reconnect, bool announce = true) {
  if (session.backend && session.backend->is_connected()) {
    send_log(ctx.events, LogKind::Status, "Closing the previous connection");
    co_await session.backend->disconnect(ctx);
  }
  session.cache.clear();

  BackendPtr backend = make_backend(server.protocol);
  if (!backend) {
    send_log(ctx.events, LogKind::Error, unsupported_protocol_message(server.protocol));
    co_return CommandResult::Unsupported;
  }
  auto wrapped = wrap_backend_for_encryption(std::move(backend), server);
  if (!wrapped) {
    send_log(ctx.events, LogKind::Error, wrapped.error());
    co_return CommandResult::FailedFinal;
  }
  backend = std::move(*wrapped);

  session.remembered_server = server;
  session.remembered_credentials = credentials;

  const std::int64_t max_extra =
      allow_reconnect
          ? std::max<std::int64_t>(option_int(session, core::OptionId::ReconnectCount), 0)
          : 0;
  const std::int64_t delay =
      std::max<std::int64_t>(option_int(session, core::OptionId::ReconnectDelay), 0);
  std::int64_t attempts = 0;

  for (;;) {
    const CommandResult result = co_await backend->connect(ctx, server, credentials);
    if (result == CommandResult::Ok) {
      session.backend = std::move(backend);
      session.connected->store(true, std::memory_order_release);
      session.shared_state->set(server);
      if (announce) send_engine_event(ctx.events, Connected{server});
      co_return CommandResult::Ok;
    }
    if (result == CommandResult::FailedFinal || result == CommandResult::Cancelled) {
      co_return result;
    }
    if (cancel_requested(ctx) || attempts >= max_extra) co_return result;
    ++attempts;
    if (delay > 0) {
      send_log(
          ctx.events, LogKind::Status,
          fmt::format("Last attempt failed, waiting {} seconds before trying again\u2026", delay));
      const bool slept = co_await sleep_cancellable(ctx, std::chrono::seconds(delay));
      if (!slept) co_return CommandResult::Cancelled;
    }
    send_log(ctx.events, LogKind::Status, "Trying again\u2026");
  }
}

Task<CommandResult> ensure_connected(EngineSession& session, const CommandContext& ctx) {
  if (session.backend && session.backend->is_connected()) co_return CommandResult::Ok;
  if (!session.remembered_server || !session.remembered_credentials) {
    send_log(ctx.events, LogKind::Error, "Not connected.");
    co_return CommandResult::NotConnected;
  }
  co_return co_await open_backend_connection(session, ctx, *session.remembered_server,
                                             *session.remembered_credentials, true);
}

// After an operation that failed and lost the connection on its way (a server restarted, a
// session the server ended): whether it was lost rather than given up by a cancel.
bool connection_lost_by(const EngineSession& session, const CommandContext& ctx,
                        CommandResult result) {
  return result != CommandResult::Cancelled && !cancel_requested(ctx) && session.backend &&
         !session.backend->is_connected() && session.remembered_server &&
         session.remembered_credentials;
}

// Connects again with the remembered site through the connect loop, within the running
// command, so that its owner goes on as if the connection had never been lost.
Task<CommandResult> reconnect_within_command(EngineSession& session, const CommandContext& ctx) {
  send_log(ctx.events, LogKind::Status, "The connection was lost, connecting again\u2026");
  co_return co_await open_backend_connection(session, ctx, *session.remembered_server,
                                             *session.remembered_credentials, true, false);
}

// ---------------------------------------------------------------------------------------
// Listing

Task<CommandResult> run_list(EngineSession& session, const CommandContext& ctx,
                             const ListCommand& command) {
  std::optional<core::ServerPath> resolved;
  if (!command.text.empty()) resolved = core::server_path_change(command.path, command.text);
  const core::ServerPath requested = resolved.value_or(command.path);
  // Every listing asked for is answered, also one that could not connect: a folder walk waits
  // for the answer of each folder it asked for.
  if (auto r = co_await ensure_connected(session, ctx); r != CommandResult::Ok) {
    send_engine_event(ctx.events, ListingFailed{requested});
    co_return r;
  }
  const bool show_hidden =
      command.show_hidden || option_int(session, core::OptionId::ViewHiddenFiles) != 0;
  if (!command.refresh && command.text.empty() && !command.path.empty) {
    const auto* entry = session.cache.find_fresh(
        command.path, option_int(session, core::OptionId::CacheTtl), ListingCache::Clock::now());
    if (entry && !entry->absence_unchecked && (!show_hidden || entry->listing.hidden_included) &&
        (command.for_transfer || !entry->listing.upload_times)) {
      send_engine_event(ctx.events, Listing{entry->listing, requested});
      co_return CommandResult::Ok;
    }
  }
  CommandContext list_ctx = ctx;
  list_ctx.listing_for_transfer = command.for_transfer;
  const auto list_once = [&]() {
    return session.backend->list(list_ctx, command.path, command.text, command.refresh,
                                 command.typed, show_hidden);
  };
  auto result = co_await list_once();
  // A folder the user opens is read from the server as it is now: a lost connection is made
  // again and the folder read once more, rather than the pane being left with its old listing.
  if (!result && connection_lost_by(session, ctx, result.error())) {
    const CommandResult reconnected = co_await reconnect_within_command(session, ctx);
    if (reconnected == CommandResult::Ok) result = co_await list_once();
  }
  if (!result) {
    send_engine_event(ctx.events, ListingFailed{requested});
    co_return result.error();
  }
  if (const auto dropped = drop_unsafe_entries(*result); dropped > 0) {
    send_log(ctx.events, LogKind::Error,
             fmt::format("Ignored {} entries with unsafe names", dropped));
  }
  result->hidden_included = show_hidden;
  session.cache.store(*result, ListingCache::Clock::now());
  send_engine_event(ctx.events, Listing{std::move(*result), requested});
  co_return CommandResult::Ok;
}

// ---------------------------------------------------------------------------------------
// Transfers

struct FileFacts {
  bool exists = false;
  std::optional<std::uint64_t> size;
  std::optional<core::FileTime> time;
  std::uint8_t precision = kTimePrecisionNone;  // how much of the time is known
  std::string content_tag;                      // a remote file's, where the server gives one
};

KnownTime known_time(const FileFacts& facts) { return {facts.time, facts.precision}; }

std::optional<core::FileTime> local_mtime(const fs::path& path) {
  std::error_code ec;
  const auto written = fs::last_write_time(path, ec);
  if (ec) return std::nullopt;
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(
      std::chrono::file_clock::to_sys(written));
}

// A download's target, never looked at through a link: anything but a folder exists, and a
// link (which a download replaces rather than writes through) has no size or time.
FileFacts local_target_facts(const std::string& local_path) {
  FileFacts facts;
  const fs::path path(local_path);
  std::error_code ec;
  const auto status = fs::symlink_status(path, ec);
  if (ec || !fs::exists(status) || fs::is_directory(status)) {
    return facts;
  }
  facts.exists = true;
  if (fs::is_symlink(status)) return facts;
  if (const auto size = fs::file_size(path, ec); !ec) facts.size = size;
  facts.time = local_mtime(path);
  if (facts.time) facts.precision = kTimePrecisionSecond;
  return facts;
}

// An upload's source, read through links.
FileFacts local_source_facts(const std::string& local_path) {
  FileFacts facts;
  const fs::path path(local_path);
  std::error_code ec;
  if (!fs::exists(path, ec) || ec) return facts;
  facts.exists = true;
  if (const auto size = fs::file_size(path, ec); !ec) facts.size = size;
  facts.time = local_mtime(path);
  if (facts.time) facts.precision = kTimePrecisionSecond;
  return facts;
}

FileFacts remote_facts(const std::optional<DirEntry>& entry) {
  FileFacts facts;
  if (!entry) return facts;
  facts.exists = true;
  facts.size = entry->size;
  facts.time = entry->mtime;
  facts.precision = entry->mtime_precision;
  facts.content_tag = entry->content_tag;
  return facts;
}

// Runs a look at the local disk on the blocking pool (in place without one): a slow or frozen
// disk holds up only this transfer. None when the command was cancelled meanwhile.
template <class F>
Task<std::optional<std::invoke_result_t<F&>>> on_blocking_pool(const CommandContext& ctx, F job) {
  if (!ctx.blocking) co_return job();
  co_return co_await run_blocking(*ctx.blocking, std::move(job));
}

// Makes a remote file's time exact where its listing names only the minute or the day and the
// backend can ask the server for more: the mark and every rule that weighs the time decide on
// it. Where none can be had the time stays as listed, and decides only what it can. A
// download's backend is handed the time it learnt.
Task<void> make_time_exact(EngineSession& session, const CommandContext& ctx,
                           TransferRequest& request, FileFacts& remote) {
  if (!remote.exists || known_to_the_second(known_time(remote))) co_return;
  auto exact = co_await session.backend->exact_time(ctx, request.remote_dir, request.remote_name);
  if (!exact) co_return;
  remote.time = exact;
  remote.precision = kTimePrecisionSecond;
  if (!request.settings.upload) request.exact_remote_time = exact;
}

// The mark of this session's download of `request`'s file as `remote` describes it. A time that
// names only the minute cannot tell a file written again within it from the one before, so it
// is left out, and such a mark names no file without a content tag.
std::string partial_mark_of(const EngineSession& session, const TransferRequest& request,
                            const FileFacts& remote) {
  if (!session.remembered_server) return {};
  const std::string user =
      session.remembered_credentials ? session.remembered_credentials->user : std::string();
  const auto time = known_to_the_second(known_time(remote)) ? remote.time : std::nullopt;
  return download_partial_mark(*session.remembered_server, user, request.remote_dir,
                               request.remote_name, remote.size, time, remote.content_tag);
}

// A resumed download's mark as the server's file stands now. A local file that carries the mark
// made from the kept listing is continued without a check, so the entry is listed again first:
// the file may have been written again since that listing was made.
Task<std::optional<std::string>> current_partial_mark(EngineSession& session,
                                                      const CommandContext& ctx,
                                                      TransferRequest& request) {
  if (request.partial_mark.empty()) co_return request.partial_mark;
  auto read_mark = [path = request.local_path] { return local_partial_mark(path); };
  auto mark = co_await on_blocking_pool(ctx, std::move(read_mark));
  if (!mark) co_return std::nullopt;
  if (partial_kind(*mark, request.partial_mark) != PartialKind::Own) co_return request.partial_mark;
  session.cache.invalidate(request.remote_dir);
  auto entry = co_await find_remote_entry(session.cache, session.backend.get(), ctx,
                                          request.remote_dir, request.remote_name);
  if (!entry && entry.error().cancelled) co_return std::nullopt;
  // Not found in a listing cut short: no mark to match, so the file is checked, not continued.
  FileFacts remote = remote_facts(entry.value_or(std::nullopt));
  if (!remote.size) remote.size = request.size;
  co_await make_time_exact(session, ctx, request, remote);
  co_return partial_mark_of(session, request, remote);
}

// Whether the action weighs the remote file's time (the question shows it).
bool needs_remote_time(FileExistsAction action) {
  return action == FileExistsAction::Ask || action == FileExistsAction::OverwriteIfNewer ||
         action == FileExistsAction::OverwriteIfSizeDiffersOrNewer;
}

// Whether the rule replaces a file by which of the two is the newer.
bool weighs_times(FileExistsAction action) {
  return action == FileExistsAction::OverwriteIfNewer ||
         action == FileExistsAction::OverwriteIfSizeDiffersOrNewer;
}

// Whether the session's listing of the folder gave upload times in place of the files' own.
bool upload_times_listed(const EngineSession& session, const core::ServerPath& folder) {
  const auto* entry = session.cache.find(folder);
  return entry && entry->listing.upload_times;
}

// How old the listing a name clash is decided on may be.
constexpr auto kClashListingAge = std::chrono::seconds(2);

bool listing_older_than(const EngineSession& session, const core::ServerPath& folder,
                        ListingCache::Clock::duration age) {
  const auto* entry = session.cache.find(folder);
  return entry != nullptr && ListingCache::Clock::now() - entry->stored_at > age;
}

enum class ExistsDecision { Transfer, Resume, Skip };

ExistsDecision decide_exists_action(FileExistsAction action, const FileFacts& source,
                                    const FileFacts& target, bool can_resume) {
  const bool newer = surely_later(known_time(source), known_time(target));
  const bool sizes_known = source.size && target.size;
  const bool same_size = sizes_known && *source.size == *target.size;
  switch (action) {
    case FileExistsAction::Overwrite:
      return ExistsDecision::Transfer;
    case FileExistsAction::OverwriteIfNewer:
      return newer ? ExistsDecision::Transfer : ExistsDecision::Skip;
    case FileExistsAction::Resume:
      // A local file as long as the server's or longer is no proof of a copy: the download
      // checks it, and fetches the file again beside it when it is not one.
      return can_resume ? ExistsDecision::Resume : ExistsDecision::Transfer;
    case FileExistsAction::Skip:
      return ExistsDecision::Skip;
    case FileExistsAction::OverwriteIfSizeDiffers:
      return same_size ? ExistsDecision::Skip : ExistsDecision::Transfer;
    case FileExistsAction::OverwriteIfSizeDiffersOrNewer:
      return same_size && !newer ? ExistsDecision::Skip : ExistsDecision::Transfer;
    case FileExistsAction::Ask:
    case FileExistsAction::Rename:
      break;
  }
  return ExistsDecision::Skip;
}

// The `n`th name of the pattern "name (n).ext" for `name`: the number goes before the
// extension (after the last ".", unless that starts the name).
std::string numbered_name(std::string_view name, int n) {
  const auto dot = name.rfind('.');
  const std::size_t cut = dot == std::string_view::npos || dot == 0 ? name.size() : dot;
  return fmt::format("{} ({}){}", name.substr(0, cut), n, name.substr(cut));
}

// The first name of the pattern that the transfer's target side does not hold (the local folder
// of a download, the remote folder's listing of an upload); empty when none of the first
// 10,000 is free; none when cancelled or the connection was lost.
Task<std::optional<std::string>> free_name(EngineSession& session, const CommandContext& ctx,
                                           const TransferRequest& request) {
  const bool upload = request.settings.upload;
  const std::string name =
      upload ? request.remote_name : fs::path(request.local_path).filename().string();
  for (int n = 1; n <= 10'000; ++n) {
    std::string candidate = numbered_name(name, n);
    bool taken = false;
    if (upload) {
      auto entry = co_await find_remote_entry(session.cache, session.backend.get(), ctx,
                                              request.remote_dir, candidate);
      // Cancelled, or the connection lost: no name is looked for (the retry looks again).
      if (!entry && (entry.error().cancelled || entry.error().lost)) co_return std::nullopt;
      // A listing cut short cannot show a name free.
      if (!entry) {
        send_log(
            ctx.events, LogKind::Error,
            fmt::format("The server listed {} only in part (\"{}\"), so no name in it is "
                        "known to be free.",
                        core::server_path_display(request.remote_dir), entry.error().cut_short));
        co_return std::string();
      }
      taken = entry->has_value();
    } else {
      auto look = [path = fs::path(request.local_path).replace_filename(candidate)] {
        std::error_code ec;
        return fs::exists(fs::symlink_status(path, ec));
      };
      auto looked = co_await on_blocking_pool(ctx, std::move(look));
      if (!looked) co_return std::nullopt;
      taken = *looked;
    }
    if (!taken) co_return candidate;
  }
  co_return std::string();
}

// What a retry does with the target an earlier attempt of the same transfer wrote to: Resume
// where it is that attempt's partial file and can be continued, Transfer where it is that
// attempt's but cannot (written again from the start), Skip where it is not known for that
// attempt's, for the name-clash rule to decide. A download's partial file is known by its mark
// (another version of the same remote file is this transfer's too, written again); an
// upload's by the source it was read from, unchanged since, and its length, no more than the
// source's. Only where a protocol writes its target in place is what an attempt left partial;
// elsewhere the target is as it was, and the rule decides again. None when cancelled.
Task<std::optional<ExistsDecision>> earlier_partial(const CommandContext& ctx,
                                                    const TransferRequest& request,
                                                    const FileFacts& source,
                                                    const FileFacts& target, bool can_resume) {
  const EarlierAttempt& earlier = *request.earlier_attempt;
  if (request.settings.upload) {
    // The server's file was written since that attempt began (as far as its listing names the
    // time, and a server clock a minute off allowed for): a file of the name the attempt did
    // not write (it went under another name) is older.
    const auto written_by = time_span_end(known_time(target));
    const bool written_since =
        written_by && *written_by + std::chrono::minutes(1) >= earlier.started;
    const bool own = can_resume && earlier.source_size && source.size == earlier.source_size &&
                     source.time && *source.time <= earlier.started && target.size &&
                     *target.size <= *source.size && written_since;
    if (!own) co_return ExistsDecision::Skip;
    co_return *target.size > 0 && *target.size < *source.size ? ExistsDecision::Resume
                                                              : ExistsDecision::Transfer;
  }
  if (request.partial_mark.empty()) co_return ExistsDecision::Skip;
  auto read_mark = [path = request.local_path] { return local_partial_mark(path); };
  auto mark = co_await on_blocking_pool(ctx, std::move(read_mark));
  if (!mark) co_return std::nullopt;
  const PartialKind kind = partial_kind(*mark, request.partial_mark);
  if (kind != PartialKind::Own && kind != PartialKind::OtherVersion) co_return ExistsDecision::Skip;
  const bool resume = can_resume && kind == PartialKind::Own;
  co_return resume ? ExistsDecision::Resume : ExistsDecision::Transfer;
}

// Whether the existing file of a clash, of `existing` bytes, is a partial copy of the incoming
// one of `incoming` bytes: its end (resume_check_span) read from the server and from this
// computer, the same on both (Copy, or TellsNothing where those bytes cannot tell files apart).
// Differs where either could not be read; the read's result where the server said nothing
// (cancelled, or the connection gone), which leaves nothing to ask on.
Task<std::expected<PartialCopyCheck, CommandResult>> partial_copy_state(
    EngineSession& session, const CommandContext& ctx, const TransferRequest& request,
    std::uint64_t existing, std::uint64_t incoming) {
  const ResumeCheckSpan span = resume_check_span(existing, incoming);
  if (span.length == 0) co_return PartialCopyCheck::Differs;
  auto server = co_await session.backend->read_span(ctx, request.remote_dir, request.remote_name,
                                                    span.offset, span.length);
  if (!server) {
    if (result_says_nothing(server.error())) co_return std::unexpected(server.error());
    co_return PartialCopyCheck::Differs;
  }
  auto read_local = [path = request.local_path,
                     span]() -> std::optional<std::vector<std::uint8_t>> {
    const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.fd() < 0) return std::nullopt;
    std::vector<std::uint8_t> bytes(span.length);
    if (read_fully_at(file.fd(), bytes, span.offset) != bytes.size()) return std::nullopt;
    return bytes;
  };
  auto local = co_await on_blocking_pool(ctx, std::move(read_local));
  if (!local) co_return std::unexpected(CommandResult::Cancelled);
  if (!*local) co_return PartialCopyCheck::Differs;
  const bool upload = request.settings.upload;
  // A download's server file goes on past the bytes compared; an upload's ends there, unless it
  // is being written.
  if (!upload && server->size() > span.length) server->resize(span.length);
  const auto& existing_end = upload ? *server : **local;
  const auto& source_end = upload ? **local : *server;
  co_return partial_copy_check(existing, existing_end, source_end);
}

// What a step of a transfer's preparation says: go on to the transfer, look at the files again
// (a listing was dropped, or the target took another name), or end with a result.
struct Prepared {
  enum class Next : std::uint8_t { Go, Again, End };
  Next next = Next::Go;
  CommandResult result = CommandResult::Ok;  // End's
};
constexpr Prepared kGoOn{};
constexpr Prepared kLookAgain{Prepared::Next::Again};
constexpr Prepared end_with(CommandResult result) { return {Prepared::Next::End, result}; }

// The files a name clash is decided on.
struct ClashFacts {
  FileFacts source;
  FileFacts target;
  FileFacts local;
  FileFacts remote;
  bool clash = false;  // the target exists and the rule decides what becomes of it
};

// Looks at both files of the transfer: the remote entry (from a listing made since the request
// wants one), and the local file where what it shows decides something. Sets a download's mark.
Task<Prepared> gather_clash_facts(EngineSession& session, const CommandContext& ctx,
                                  TransferRequest& request, bool& listed_for_clash,
                                  ClashFacts& facts) {
  const bool upload = request.settings.upload;
  auto entry =
      co_await find_remote_entry(session.cache, session.backend.get(), ctx, request.remote_dir,
                                 request.remote_name, request.listed_since);
  // Cancelled while it looked, or the connection lost: the transfer stops there, before
  // anything is sent or asked (a question answered now would be asked again by the retry).
  if (!entry && entry.error().cancelled) co_return end_with(CommandResult::Cancelled);
  if (!entry && entry.error().lost) co_return end_with(*entry.error().lost);
  FileFacts& local = facts.local;
  FileFacts& remote = facts.remote;
  remote = remote_facts(entry.value_or(std::nullopt));
  // The local file is looked at only where what it shows decides something: an upload's
  // source where the remote name is taken, a download's target unless it is overwritten
  // whatever it is. A queue of small files saves a trip to the blocking pool per file.
  const bool decides = !request.settings.resume &&
                       (upload ? remote.exists
                               : request.earlier_attempt ||
                                     request.settings.exists_action != FileExistsAction::Overwrite);
  if (decides) {
    // Named first: g++ 12 destroys a temporary inside a co_await expression twice.
    auto look = [path = request.local_path, upload] {
      return upload ? local_source_facts(path) : local_target_facts(path);
    };
    auto looked = co_await on_blocking_pool(ctx, std::move(look));
    if (!looked) co_return end_with(CommandResult::Cancelled);
    local = *looked;
    if (!upload && local.exists && needs_remote_time(request.settings.exists_action) &&
        upload_times_listed(session, request.remote_dir)) {
      // The walk's listing left the remote file's own time out, and here it counts: the
      // folder is listed in full.
      session.cache.invalidate(request.remote_dir);
      co_return kLookAgain;
    }
  }
  // The server cut the folder's listing short, and the name may be in what it left out:
  // whatever the rule would decide on it could replace a file unasked, or keep a wrong one.
  const bool weighs_remote = upload ? request.settings.exists_action != FileExistsAction::Overwrite
                                    : decides && local.exists;
  if (!entry && weighs_remote) {
    send_log(ctx.events, LogKind::Error,
             fmt::format("Could not compare with {}: the server listed {} only in part "
                         "(\"{}\").",
                         core::server_path_format_file(request.remote_dir, request.remote_name),
                         core::server_path_display(request.remote_dir), entry.error().cut_short));
    co_return end_with(CommandResult::FailedFinal);
  }
  facts.clash = decides && (upload ? remote.exists : local.exists);
  if (facts.clash && !listed_for_clash &&
      listing_older_than(session, request.remote_dir, kClashListingAge)) {
    // A clash is decided and shown on the server's file as it is now, not as a listing made
    // a while ago (a walk's, handed over with the queued files) has it: it may have been
    // written since.
    listed_for_clash = true;
    session.cache.invalidate(request.remote_dir);
    co_return kLookAgain;
  }
  // A download's mark names the server's file by its time, which must tell versions apart.
  if (!upload) co_await make_time_exact(session, ctx, request, remote);
  facts.source = upload ? local : remote;
  facts.target = upload ? remote : local;
  if (!facts.source.size) facts.source.size = request.size;
  if (!upload) request.partial_mark = partial_mark_of(session, request, facts.source);
  co_return kGoOn;
}

// The question "Ask me" puts for a clash, asked again once the ends of both files were compared
// where the user wants to look closer. Cancelled when it was not answered; the look's result
// where the connection went while the ends were read: a question then would preselect
// replacing what may be a partial copy, and the transfer could not go on anyway.
Task<std::expected<FileExistsAnswer, CommandResult>> ask_about_clash(EngineSession& session,
                                                                     const CommandContext& ctx,
                                                                     const TransferRequest& request,
                                                                     const ClashFacts& facts,
                                                                     bool can_resume) {
  const bool upload = request.settings.upload;
  const FileFacts& source = facts.source;
  const FileFacts& target = facts.target;
  FileExistsPrompt prompt;
  prompt.download = !upload;
  prompt.can_resume = can_resume;
  if (!upload && can_resume && !request.partial_mark.empty()) {
    auto read_mark = [path = request.local_path] { return local_partial_mark(path); };
    auto mark = co_await on_blocking_pool(ctx, std::move(read_mark));
    if (!mark) co_return std::unexpected(CommandResult::Cancelled);
    prompt.partial_copy = partial_kind(*mark, request.partial_mark) == PartialKind::Own;
  }
  const bool shorter =
      target.size && source.size && *target.size > 0 && *target.size < *source.size;
  prompt.look_closer =
      can_resume && !prompt.partial_copy && shorter && session.backend->reads_spans();
  prompt.local_path = request.local_path;
  prompt.local_size = upload ? source.size : target.size;
  prompt.local_time = facts.local.time;
  prompt.remote_dir = request.remote_dir;
  prompt.remote_name = request.remote_name;
  prompt.remote_size = upload ? target.size : source.size;
  prompt.remote_time = facts.remote.time;
  prompt.remote_time_precision = facts.remote.precision;
  auto free = co_await free_name(session, ctx, request);
  if (!free) co_return std::unexpected(CommandResult::Cancelled);
  prompt.free_name = std::move(*free);
  auto answer = co_await engine_ask_user(ctx, prompt);
  const auto* file_answer = answer ? std::get_if<FileExistsAnswer>(&*answer) : nullptr;
  if (file_answer && file_answer->action == FileExistsAction::Ask && prompt.look_closer) {
    auto copy = co_await partial_copy_state(session, ctx, request, *target.size, *source.size);
    if (!copy) co_return std::unexpected(copy.error());
    prompt.look_closer = false;
    prompt.partial_copy = *copy == PartialCopyCheck::Copy;
    answer = co_await engine_ask_user(ctx, std::move(prompt));
    file_answer = answer ? std::get_if<FileExistsAnswer>(&*answer) : nullptr;
  }
  if (!file_answer || file_answer->action == FileExistsAction::Ask) {
    co_return std::unexpected(CommandResult::Cancelled);
  }
  co_return *file_answer;
}

// The rule "Rename": the target takes `new_name`, or without one the first free name of the
// pattern, said in the log; then the files are looked at again.
Task<Prepared> rename_target(EngineSession& session, const CommandContext& ctx,
                             TransferRequest& request, std::optional<std::string> new_name) {
  const bool upload = request.settings.upload;
  if (!new_name || new_name->empty()) {
    auto free = co_await free_name(session, ctx, request);
    if (!free) co_return end_with(CommandResult::Cancelled);
    if (free->empty()) {
      send_log(ctx.events, LogKind::Error,
               fmt::format("No free name was found for {}", request.remote_name));
      co_return end_with(CommandResult::FailedFinal);
    }
    send_log(
        ctx.events, LogKind::Status,
        fmt::format("{} exists, so the file is {} as {}",
                    upload ? core::server_path_format_file(request.remote_dir, request.remote_name)
                           : request.local_path,
                    upload ? "uploaded" : "downloaded", *free));
    new_name = std::move(*free);
  }
  if (upload) {
    request.remote_name = *new_name;
  } else {
    request.local_path = fs::path(request.local_path).replace_filename(*new_name).string();
  }
  co_return kLookAgain;
}

// Decides a clash: a retry goes on with its own partial file; otherwise the rule in force (or
// the user's answer to "Ask me") transfers, resumes, renames or skips.
Task<Prepared> decide_clash(EngineSession& session, const CommandContext& ctx,
                            TransferRequest& request, ClashFacts& facts) {
  const bool upload = request.settings.upload;
  const bool can_resume = session.backend->can_resume(upload) &&
                          (request.settings.transfer_type != TransferType::Ascii ||
                           option_int(session, core::OptionId::AllowAsciiResume) != 0);

  if (request.earlier_attempt) {
    auto own = co_await earlier_partial(ctx, request, facts.source, facts.target, can_resume);
    if (!own) co_return end_with(CommandResult::Cancelled);
    if (upload && *own != ExistsDecision::Skip && facts.target.size > 0 &&
        session.backend->reads_spans()) {
      // The server's times only allow that attempt to have written its file: one written in
      // the minute before it began passes them too, and an attempt cut off before the server
      // opened the file wrote nothing. The file is that attempt's only where its end is this
      // source's bytes there; any other is the rule's to decide on, never continued.
      auto check = co_await partial_copy_state(session, ctx, request, *facts.target.size,
                                               *facts.source.size);
      if (!check) co_return end_with(check.error());
      if (*check == PartialCopyCheck::Differs) *own = ExistsDecision::Skip;
    }
    if (*own != ExistsDecision::Skip) {
      send_log(ctx.events, LogKind::Status,
               fmt::format(
                   "{} is the partial file an earlier attempt of this transfer left, "
                   "so the transfer goes on with it",
                   upload ? core::server_path_format_file(request.remote_dir, request.remote_name)
                          : request.local_path));
      request.settings.resume = *own == ExistsDecision::Resume;
      request.resumes_own_partial = upload && request.settings.resume;
      co_return kGoOn;
    }
  }

  FileExistsAction action = request.settings.exists_action;
  std::optional<std::string> new_name;
  if (action == FileExistsAction::Ask) {
    auto answer = co_await ask_about_clash(session, ctx, request, facts, can_resume);
    if (!answer) co_return end_with(answer.error());
    action = answer->action;
    new_name = std::move(answer->new_name);
  }
  if (action == FileExistsAction::Rename) {
    co_return co_await rename_target(session, ctx, request, std::move(new_name));
  }

  ExistsDecision decision = decide_exists_action(action, facts.source, facts.target, can_resume);
  if (decision == ExistsDecision::Skip && upload && weighs_times(action) &&
      time_order(known_time(facts.source), known_time(facts.target)) == TimeOrder::Undecided) {
    // The listing's time could not tell: the server's own may.
    co_await make_time_exact(session, ctx, request, facts.target);
    decision = decide_exists_action(action, facts.source, facts.target, can_resume);
  }
  switch (decision) {
    case ExistsDecision::Transfer:
      break;
    case ExistsDecision::Resume:
      request.settings.resume = true;
      break;
    case ExistsDecision::Skip:
      send_log(ctx.events, LogKind::Status,
               upload ? fmt::format("Skipping {} of {}", "upload", request.local_path)
                      : fmt::format("Skipping {} of {}", "download", request.remote_name));
      co_return end_with(CommandResult::Skipped);
  }
  co_return kGoOn;
}

// After an upload: a cached listing takes the uploaded file at the size the upload started
// from (the one the queue gave or the local look read). The file is measured again only where
// neither told, which spares a queue of small files a trip to the blocking pool per file.
// Without a cached listing, or after a failed upload, the listing goes, and no size is needed.
Task<void> note_upload_in_cache(EngineSession& session, const CommandContext& ctx,
                                const TransferRequest& request,
                                std::optional<std::uint64_t> new_size, CommandResult result) {
  if (result != CommandResult::Ok || !session.cache.find(request.remote_dir)) {
    session.cache.invalidate(request.remote_dir);
    co_return;
  }
  if (!new_size) {
    auto measure = [path = request.local_path] {
      std::error_code ec;
      const auto size = fs::file_size(fs::path(path), ec);
      return ec ? std::optional<std::uint64_t>() : std::optional<std::uint64_t>(size);
    };
    auto sized = co_await on_blocking_pool(ctx, std::move(measure));
    if (sized) new_size = *sized;
  }
  if (auto* cached = session.cache.find(request.remote_dir)) {
    // The file is in the folder now: the folder is there.
    cached->found_absent_at.reset();
    auto& entries = cached->listing.entries;
    auto it = std::find_if(entries.begin(), entries.end(),
                           [&](const DirEntry& e) { return e.name == request.remote_name; });
    if (it != entries.end()) {
      it->size = new_size;
    } else {
      DirEntry added;
      added.name = request.remote_name;
      added.size = new_size;
      entries.push_back(std::move(added));
    }
  }
}

Task<CommandResult> run_transfer(EngineSession& session, const CommandContext& ctx,
                                 TransferRequest request) {
  const bool upload = request.settings.upload;
  if (upload && request.settings.make_remote_dir) {
    for (const core::ServerPath& refused : *session.refused_folders) {
      if (!core::server_path_is_parent_of(refused, request.remote_dir, true)) continue;
      // Said once, by the upload that met it; the owner fails this one with the folder.
      send_engine_event(ctx.events, FolderRefused{refused});
      co_return CommandResult::FailedFinal;
    }
  }
  if (auto r = co_await ensure_connected(session, ctx); r != CommandResult::Ok) co_return r;
  std::optional<std::uint64_t> source_size;  // what the transfer starts from, where known
  bool listed_for_clash = false;
  for (;;) {
    ClashFacts facts;
    Prepared step = co_await gather_clash_facts(session, ctx, request, listed_for_clash, facts);
    if (step.next == Prepared::Next::Go) {
      source_size = facts.source.size;
      if (facts.clash) step = co_await decide_clash(session, ctx, request, facts);
    }
    if (step.next == Prepared::Next::End) co_return step.result;
    if (step.next == Prepared::Next::Go) break;
  }
  if (!upload && request.settings.resume) {
    auto mark = co_await current_partial_mark(session, ctx, request);
    if (!mark) co_return CommandResult::Cancelled;
    request.partial_mark = std::move(*mark);
  }

  if (upload) {
    request.listed_namesakes = listed_namesakes(session.cache, ctx, request.remote_dir,
                                                request.remote_name, request.listed_since);
    request.listed_folder_absent =
        request.listed_namesakes &&
        listed_folder_absent(session.cache, ctx, request.remote_dir, request.listed_since);
    // The server makes or cuts its file as the backend opens it (a STOR, an OPEN that
    // truncates), before the backend's own first report: an attempt cut off there has written
    // its target, and the queue knows an attempt by its first report. A resumed upload onto a
    // file not yet known for its own leaves it as it is until the backend's check has passed
    // (the backend reports then): reported earlier, a retry would take that file for its own.
    if (!request.settings.resume || request.resumes_own_partial) {
      (void)start_transfer_status(ctx.events, source_size, 0);
    }
  }
  const CommandResult result = co_await session.backend->transfer(ctx, request);
  if (upload) co_await note_upload_in_cache(session, ctx, request, source_size, result);
  send_engine_event(ctx.events, TransferStatusEvent{std::nullopt});
  co_return result;
}

// ---------------------------------------------------------------------------------------
// Commands

Task<CommandResult> execute_engine_command(EngineCommand& command, EngineSession& session,
                                           const CommandContext& ctx) {
  if (auto* c = std::get_if<ConnectCommand>(&command)) {
    co_return co_await open_backend_connection(session, ctx, c->server, c->credentials,
                                               c->allow_reconnect);
  }
  if (std::holds_alternative<DisconnectCommand>(command)) {
    if (session.backend) {
      co_await session.backend->disconnect(ctx);
      session.backend.reset();
    }
    session.cache.clear();
    co_return CommandResult::Ok;
  }
  if (auto* c = std::get_if<ListCommand>(&command)) co_return co_await run_list(session, ctx, *c);
  if (auto* c = std::get_if<TransferCommand>(&command)) {
    // The command is spent once it runs: its request is taken, not copied.
    co_return co_await run_transfer(session, ctx, std::move(c->request));
  }
  if (std::holds_alternative<CancelCommand>(command) ||
      std::holds_alternative<ReplyCommand>(command) ||
      std::holds_alternative<CacheCommand>(command)) {
    co_return CommandResult::Ok;
  }

  // The commands that change the server.
  if (auto r = co_await ensure_connected(session, ctx); r != CommandResult::Ok) co_return r;
  Backend& backend = *session.backend;
  auto& cache = session.cache;
  if (auto* c = std::get_if<MkdirCommand>(&command)) {
    const auto result = co_await backend.mkdir(ctx, c->path);
    if (result == CommandResult::Ok) {
      if (auto parent = core::server_path_parent(c->path)) cache.invalidate(*parent);
    }
    co_return result;
  }
  if (auto* c = std::get_if<DeleteCommand>(&command)) {
    const auto result = co_await backend.delete_files(ctx, c->directory, c->names);
    cache.invalidate(c->directory);
    co_return result;
  }
  if (auto* c = std::get_if<RmdirCommand>(&command)) {
    const auto result = co_await backend.rmdir(ctx, c->parent, c->name);
    if (auto removed = core::server_path_child(c->parent, c->name)) cache.invalidate(*removed);
    cache.invalidate(c->parent);
    co_return result;
  }
  if (auto* c = std::get_if<RenameCommand>(&command)) {
    const auto result =
        co_await backend.rename(ctx, c->from_dir, c->from_name, c->to_dir, c->to_name);
    cache.invalidate(c->from_dir);
    if (c->to_dir != c->from_dir) cache.invalidate(c->to_dir);
    co_return result;
  }
  if (auto* c = std::get_if<ChmodCommand>(&command)) {
    const auto result = co_await backend.chmod(ctx, c->directory, c->name, c->permissions);
    cache.invalidate(c->directory);
    co_return result;
  }
  if (auto* c = std::get_if<RawCommand>(&command)) {
    const auto result = co_await backend.raw_command(ctx, c->text);
    cache.clear();
    co_return result;
  }
  co_return CommandResult::Ok;
}

// The cancel count a command was sent with, where its sender gave one: a cancel raised since
// then cancels it, though it began only now.
std::optional<std::uint64_t> sent_cancel_mark(const EngineCommand& command) {
  if (const auto* connect = std::get_if<ConnectCommand>(&command)) return connect->cancel_mark;
  if (const auto* transfer = std::get_if<TransferCommand>(&command)) return transfer->cancel_mark;
  return std::nullopt;
}

Task<void> engine_session_task(EngineSession session, EngineCommandReceiver commands) {
  // The transfer taken off the queue while the one before it ran, for its backend to start it
  // ahead of its turn, and what the backend started of it.
  std::optional<EngineCommand> held;
  std::shared_ptr<StartedAhead> started;
  for (;;) {
    std::optional<EngineCommand> command = std::exchange(held, std::nullopt);
    if (!command) command = co_await async_receive(commands);
    if (!command) break;
    if (std::holds_alternative<CancelCommand>(*command) ||
        std::holds_alternative<ReplyCommand>(*command)) {
      continue;
    }
    if (auto* cache = std::get_if<CacheCommand>(&*command)) {
      const auto now = ListingCache::Clock::now();
      const auto listed_at = std::min(cache->listed_at.value_or(now), now);
      const auto* held = session.cache.find(cache->listing.path);
      if (!held || held->stored_at <= listed_at) {
        const core::ServerPath path = cache->listing.path;
        session.cache.store(std::move(cache->listing), listed_at);
        session.cache.find(path)->absence_unchecked = std::move(cache->absent_from);
      }
      continue;
    }
    const auto* transfer = std::get_if<TransferCommand>(&*command);
    // A refusal holds for the transfers lined up behind the one that met it; a new line (a
    // transfer sent on its own, any other command) asks the server again.
    if (!transfer || !transfer->in_line) session.refused_folders->clear();
    CommandContext ctx = make_context(session);
    if (const auto mark = sent_cancel_mark(*command)) ctx.cancel_mark = *mark;
    if (transfer) {
      // Held by the context alone: dropped, unused, at the end of this turn whatever the
      // command does. Only a transfer is ever held, so nothing is started for another command.
      ctx.started_ahead = std::exchange(started, nullptr);
      ctx.ahead = std::make_shared<TransferAhead>();
      ctx.ahead->next = [&held, &commands, cancel = session.cancel]() -> const TransferRequest* {
        if (!held) {
          held = commands.try_receive_if(
              [](const EngineCommand& c) { return std::holds_alternative<TransferCommand>(c); });
        }
        const auto* next = held ? std::get_if<TransferCommand>(&*held) : nullptr;
        if (next == nullptr || (next->cancel_mark && cancel->count() != *next->cancel_mark)) {
          return nullptr;
        }
        return &next->request;
      };
    }
    session.busy->store(true, std::memory_order_release);
    const CommandKind kind = engine_command_kind(*command);
    CommandResult result = CommandResult::Failed;
    if (cancel_requested(ctx)) {
      // Cancelled while it waited behind the command before it: nothing of it was done.
      result = CommandResult::Cancelled;
    } else {
      try {
        result = co_await run_hosted_command(ctx, execute_engine_command(*command, session, ctx));
      } catch (const std::exception& e) {
        send_log(ctx.events, LogKind::Error, e.what());
      }
    }
    session.busy->store(false, std::memory_order_release);
    const bool now_connected = session.backend && session.backend->is_connected();
    const bool was_connected = session.connected->exchange(now_connected);
    if (was_connected && !now_connected) {
      send_engine_event(ctx.events, Disconnected{});
      session.shared_state->set(std::nullopt);
      session.cache.clear();
    }
    if (ctx.ahead) {
      // Only the transfer it was started for takes it.
      if (held) started = std::move(ctx.ahead->started);
      ctx.ahead->next = nullptr;
    }
    const std::size_t behind = (held.has_value() ? 1 : 0) + commands.queued_count();
    send_engine_event(ctx.events, CommandFinished{kind, result, behind});
  }
}

}  // namespace

std::expected<void, EngineCommand> EngineHandle::send(EngineCommand command) const {
  return engine_handle_send(*this, std::move(command));
}

std::expected<void, EngineCommand> engine_handle_send(const EngineHandle& handle,
                                                      EngineCommand command) {
  if (std::holds_alternative<CancelCommand>(command)) {
    if (handle.cancel_signal) handle.cancel_signal->raise();
    return {};
  }
  if (auto* reply = std::get_if<ReplyCommand>(&command)) {
    // An answer for a session that has ended is dropped.
    (void)handle.answers.send(PromptAnswerPair{reply->request_id, std::move(reply->answer)});
    return {};
  }
  return handle.commands.send(std::move(command));
}

EngineHandle spawn_engine_session(std::uint64_t session_id, core::OptionsPtr options,
                                  const RuntimeHandle& runtime, EngineEventSender events,
                                  SpeedLimiterPtr speed_limiter,
                                  std::shared_ptr<storage::TrustStore> trust_store) {
  auto [command_sender, command_receiver] = make_channel<EngineCommand>();
  auto [answer_sender, answer_receiver] = make_channel<PromptAnswerPair>();

  EngineHandle handle;
  handle.commands = std::move(command_sender);
  handle.cancel_signal = std::make_shared<CancelSignal>();
  handle.answers = std::move(answer_sender);
  handle.busy = std::make_shared<std::atomic<bool>>(false);
  handle.connected = std::make_shared<std::atomic<bool>>(false);
  handle.state = std::make_shared<SessionSharedState>();
  handle.session_id = session_id;

  EngineSession session;
  session.options = std::move(options);
  session.events.channel = std::move(events);
  session.events.session_id = session_id;
  session.busy = handle.busy;
  session.connected = handle.connected;
  session.shared_state = handle.state;
  session.speed_limiter = std::move(speed_limiter);
  session.trust_store = std::move(trust_store);
  session.cancel = handle.cancel_signal;
  session.prompt_lock = std::make_shared<PromptLock>();
  session.prompt_lock->answers = std::move(answer_receiver);
  session.session_id = session_id;

  if (runtime) {
    session.blocking = runtime->blocking;
    if (auto strand = runtime->make_strand()) {
      session.step_host = make_step_host(*strand);
      asio::co_spawn(*strand, engine_session_task(std::move(session), std::move(command_receiver)),
                     asio::detached);
    }
  }
  return handle;
}

}  // namespace quillon::engine
