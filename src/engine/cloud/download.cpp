#include "engine/cloud/download.hpp"

#include <fmt/format.h>

#include "engine/cloud/header_values.hpp"
#include "engine/cloud/local_files.hpp"
#include "engine/cloud/timestamps.hpp"
#include "engine/local_transfer.hpp"

namespace quillon::engine::cloud {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kResendNote =
    "The local copy doesn't match the file on the server, so the whole file is being downloaded";
constexpr std::string_view kMisfit = "The server's reply doesn't continue the local file";

bool success(std::uint16_t status) { return status >= 200 && status <= 299; }

// The decision on a reply. Where the offset is part of the request, a 2xx body starts at the
// offset and runs to the end of the file; it fits only when the two lengths add up to the
// known size.
ResumeDecision decide(const CloudDownload& download, std::uint64_t from,
                      std::optional<std::uint64_t> size, const HttpReply& reply) {
  if (download.offset_in_request && success(reply.status())) {
    const auto length = reply.content_length();
    if (from > 0 && size && length && from + *length != *size) {
      return {ResumeAction::Resend, size, std::nullopt};
    }
    if (!size && length) size = from + *length;
    return {ResumeAction::Append, size, std::nullopt};
  }
  return decide_resume({.offset = from,
                        .known_size = size,
                        .status = reply.status(),
                        .content_range = reply.header("Content-Range"),
                        .content_length = reply.content_length()});
}

// A download's request sent ahead of its turn, with the request as it went.
struct SentAheadRequest final : StartedAhead {
  SentAheadRequest(HttpRequest r, EarlyReplyPtr e) : request(std::move(r)), early(std::move(e)) {}
  HttpRequest request;
  EarlyReplyPtr early;
};

// The reply to `first` when the session's transfer ahead of this one sent that very request
// for it; taken once.
EarlyReplyPtr take_sent_ahead(const CommandContext& ctx, const HttpRequest& first) {
  auto* sent = dynamic_cast<SentAheadRequest*>(ctx.started_ahead.get());
  if (sent == nullptr || !sent->early || !sent->request.sends_as(first)) return nullptr;
  return std::exchange(sent->early, nullptr);
}

// Sends the first request of the transfer queued next, when it is a fresh download: a resumed
// one asks for a range only once its local file has been looked at.
asio::awaitable<void> send_next_ahead(
    const CommandContext& ctx, const std::function<HttpRequest(const TransferRequest&)>& build) {
  if (!ctx.ahead || !ctx.ahead->next || ctx.ahead->started) co_return;
  const TransferRequest* next = ctx.ahead->next();
  if (next == nullptr || next->settings.upload || next->settings.resume) co_return;
  HttpRequest request = build(*next);
  auto early = co_await cloud_send_early(request);
  if (!early) co_return;
  ctx.ahead->started = std::make_shared<SentAheadRequest>(std::move(request), std::move(early));
}

asio::awaitable<CloudResult<void>> commit(const CommandContext& ctx, LocalSink& file,
                                          std::optional<core::FileTime> modified) {
  if (auto committed = co_await file.commit(modified); !committed) {
    cloud_log_local_write_error(ctx, committed.error());
    co_return std::unexpected(CommandResult::FailedFinal);
  }
  co_return CloudResult<void>{};
}

asio::awaitable<CloudResult<DownloadOutcome>> keep_complete_copy(
    const CommandContext& ctx, LocalSink& file, std::optional<core::FileTime> modified) {
  send_log(ctx, LogKind::Status, "The local copy is already complete");
  auto done = co_await commit(ctx, file, modified);
  if (!done) co_return std::unexpected(done.error());
  co_return DownloadOutcome::AlreadyComplete;
}

}  // namespace

asio::awaitable<CloudResult<DownloadOutcome>> cloud_download(const CommandContext& ctx,
                                                             CloudDownload download) {
  // Named first: g++ 12 destroys a temporary inside a co_await expression twice.
  const std::filesystem::path local_path(download.local_path);
  std::optional<HttpRequest> first;
  EarlyReplyPtr early;
  if (download.first_request && !download.resume) {
    first = download.first_request();
    early = take_sent_ahead(ctx, *first);
    if (!early) early = co_await cloud_send_early(*first);
  }
  // Every download here names the offset it starts from, so a resumed file that is not this
  // download's own is checked against the server's bytes before its end.
  auto target = co_await cloud_prepare_local_target(ctx, local_path, download.resume, download.size,
                                                    download.partial_mark, true);
  if (!target) co_return std::unexpected(target.error());
  LocalSink& file = target->file;
  std::optional<std::uint64_t> size = download.size;
  std::optional<core::FileTime> modified;
  if (download.preserve_times) modified = download.time;
  // A local copy longer than the known size was set to start over beside it as it opened.
  if (decide_resume({.offset = file.offset(), .known_size = size}).action ==
      ResumeAction::Complete) {
    co_return co_await keep_complete_copy(ctx, file, modified);
  }
  if (file.offset() > 0 && !file.checks_resume()) {
    send_log(ctx, LogKind::Status, fmt::format("Resuming from byte {}", file.offset()));
  }
  auto fail = [&](CommandResult kind) -> asio::awaitable<CloudResult<DownloadOutcome>> {
    co_await file.abandon();
    co_return std::unexpected(kind);
  };
  std::optional<TransferStatus> progress;
  std::optional<std::uint64_t> run_start;  // where this run's first written byte went
  bool resent = false;
  for (;;) {
    const std::uint64_t from = file.position();
    // Nothing of this run is in the file yet: it can still start over.
    const bool untouched = from == file.offset();
    CloudResult<HttpReply> reply;
    if (early && from == 0) {
      reply = co_await cloud_send_request(ctx, std::move(*first), std::exchange(early, nullptr));
      if (reply && download.check_early) {
        reply = co_await download.check_early(ctx, std::move(*reply));
      }
    } else {
      reply = co_await download.send(ctx, from);
    }
    if (!reply) co_return co_await fail(reply.error());
    ResumeDecision decision = decide(download, from, size, *reply);
    if (decision.action == ResumeAction::Resend && reply->status() == 416 && !decision.size &&
        download.remote_size) {
      if (auto asked = co_await download.remote_size()) {
        size = asked;
        decision = decide(download, from, size, *reply);
      }
    }
    switch (decision.action) {
      case ResumeAction::Fail: {
        co_await file.abandon();
        if (download.report_error)
          co_return std::unexpected(co_await download.report_error(std::move(*reply)));
        co_return std::unexpected(co_await cloud_status_failure(std::move(*reply), ctx));
      }
      case ResumeAction::Complete:
        if (untouched) co_return co_await keep_complete_copy(ctx, file, modified);
        break;
      case ResumeAction::Resend:
        if (!untouched || resent) {
          cloud_log_error(ctx, std::string(kMisfit));
          co_return co_await fail(CommandResult::Failed);
        }
        send_log(ctx, LogKind::Status, std::string(kResendNote));
        *reply = HttpReply();
        file.restart();
        // What the reply that did not fit names is not taken on trust.
        size = download.size;
        resent = true;
        continue;
      case ResumeAction::Restart: {
        if (!untouched) {
          cloud_log_error(ctx, std::string(kMisfit));
          co_return co_await fail(CommandResult::Failed);
        }
        std::uint64_t offset = from;
        restart_download_if_resume_ignored(ctx, reply->status(), file, offset,
                                           download.ignored_resume_note);
        break;
      }
      case ResumeAction::Append:
        break;
    }
    size = decision.size;
    if (download.preserve_times && download.modified) {
      if (auto time = download.modified(*reply)) modified = time;
    }
    if (decision.action == ResumeAction::Complete) break;
    const std::uint64_t start = file.position();
    file.limit(decision.end ? decision.end : size);
    if (!progress) {
      std::optional<std::uint64_t> total = size;
      if (!total && reply->content_length()) total = start + *reply->content_length();
      progress = start_transfer_status(ctx.events, total, start);
    }
    if (!run_start || start < *run_start) run_start = start;
    auto streamed =
        co_await cloud_download_to_file(std::move(*reply), ctx, file, *progress, download.decode);
    if (!streamed) co_return std::unexpected(streamed.error());
    if (file.position() == file.offset() && file.offset() > start && file.checks_resume()) {
      // The local file's start matched the server's: its end is compared next, from there.
      progress.reset();
      run_start.reset();
      continue;
    }
    const bool unchecked = file.restart_if_unchecked();
    const std::uint64_t got = file.position();
    if (unchecked || (start > 0 && got == 0)) {
      // The local file's end did not match the server's bytes: it starts over at byte 0.
      if (resent) {
        cloud_log_error(ctx, std::string(kMisfit));
        co_return co_await fail(CommandResult::Failed);
      }
      resent = true;
      size = download.size;
      progress.reset();
      run_start.reset();
      continue;
    }
    if (size ? got == *size : !decision.end) break;
    // A range that ends before the file does: the rest is asked for.
    if (decision.end && got == *decision.end && got > start) {
      send_log(ctx, LogKind::Status, fmt::format("Resuming from byte {}", got));
      continue;
    }
    cloud_log_error(ctx, size ? fmt::format("The download ended after {} of {} bytes", got, *size)
                              : fmt::format("The download ended after {} bytes, before the end "
                                            "of the range the server named",
                                            got));
    co_return co_await fail(CommandResult::TimedOut);
  }
  if (download.verify) {
    auto verified = co_await download.verify(run_start.value_or(file.position()));
    if (!verified) {
      co_await file.reject();
      co_return std::unexpected(verified.error());
    }
  }
  if (download.next_first_request) co_await send_next_ahead(ctx, download.next_first_request);
  auto done = co_await commit(ctx, file, modified);
  if (!done) co_return std::unexpected(done.error());
  co_return DownloadOutcome::Downloaded;
}

CloudDownload cloud_download_for(const TransferRequest& request) {
  return CloudDownload{.local_path = request.local_path,
                       .resume = request.settings.resume,
                       .size = request.size,
                       .preserve_times = request.settings.preserve_times,
                       .partial_mark = request.partial_mark};
}

DownloadSender cloud_ranged_get(std::function<asio::awaitable<CloudResult<HttpRequest>>()> build,
                                std::string header) {
  return [build = std::move(build), header = std::move(header)](
             const CommandContext& ctx,
             std::uint64_t from) -> asio::awaitable<CloudResult<HttpReply>> {
    auto request = co_await build();
    if (!request) co_return std::unexpected(request.error());
    if (from > 0) request->set_header(header, fmt::format("bytes={}-", from));
    co_return co_await cloud_send_request(ctx, std::move(*request));
  };
}

CommandResult cloud_download_result(const CommandContext& ctx,
                                    const CloudResult<DownloadOutcome>& done) {
  if (!done) return done.error();
  if (*done == DownloadOutcome::Downloaded) send_log(ctx, LogKind::Status, "Transfer complete");
  return CommandResult::Ok;
}

asio::awaitable<CloudResult<DownloadOutcome>> httpindex_download_url(const CommandContext& ctx,
                                                                     HttpRequest request,
                                                                     CloudDownload download) {
  httpindex_plan_download(std::move(request), download);
  co_return co_await cloud_download(ctx, std::move(download));
}

void httpindex_plan_download(HttpRequest request, CloudDownload& download) {
  // Each request is a copy; one that cannot be copied (it holds an error) goes once as it is,
  // for cloud_send_request to report.
  auto held = std::make_shared<std::optional<HttpRequest>>(std::move(request));
  download.send = [held](const CommandContext& ctx,
                         std::uint64_t from) -> asio::awaitable<CloudResult<HttpReply>> {
    std::optional<HttpRequest> get = *held ? (*held)->try_clone() : std::nullopt;
    if (!get) get = std::exchange(*held, std::nullopt);
    if (!get) {
      cloud_log_error(ctx, "Could not build the request: its body cannot be sent again");
      co_return std::unexpected(CommandResult::Failed);
    }
    if (from > 0) get->set_header("Range", fmt::format("bytes={}-", from));
    co_return co_await cloud_send_request(ctx, std::move(*get));
  };
  download.modified = [](const HttpReply& reply) -> std::optional<core::FileTime> {
    auto time = parse_cloud_timestamp(cloud_visible_header(reply, "Last-Modified"));
    if (time && time->time_since_epoch().count() < 0) return std::nullopt;
    return time;
  };
}

}  // namespace quillon::engine::cloud
