#pragma once
// The one download of every cloud service: the local target through the one local end, the
// resume decision (engine/resume_decision.hpp) on each reply, progress, the final length check
// and the commit with the file's time. A service says only how it asks for the bytes from an
// offset on and how it reads a failed reply:
//
//   CloudDownload download{.local_path = request.local_path, .resume = request.settings.resume,
//                          .size = request.size, .preserve_times =
//                          request.settings.preserve_times};
//   download.send = cloud_ranged_get([&] { return client->get(url).bearer_auth(token); });
//   auto done = co_await cloud_download(ctx, std::move(download));
//
// What it does with the replies: a local copy of the known size sends nothing ("The local copy
// is already complete"); a 206 must start at the offset, and when its range ends before the
// file does the rest is asked for with further ranged requests; a 2xx other than 206 to a
// ranged request is the whole file, written beside the target; a reply that does not fit the
// local file (a 206 from elsewhere, a 416 of another size, a local copy longer than the remote)
// makes one request for the whole file, written beside it; a 416 is a complete copy only when
// its "bytes */N" (else the known size, else the size the service is asked for) is the local
// length. The file is complete when it holds the known or stated size; a body that ends short
// of it fails with what arrived kept for a later resume.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/compare.hpp"
#include "engine/cloud/http_client.hpp"
#include "engine/cloud/local_files.hpp"
#include "engine/cloud/request.hpp"
#include "engine/context.hpp"
#include "engine/resume_decision.hpp"
#include "engine/transfer_request.hpp"

namespace quillon::engine::cloud {

// Sends the service's request for the file's bytes from `from` on (the whole file at 0): built
// and signed afresh for each request, sent by cloud_send_request; the reply, whatever its
// status, with its body unread.
using DownloadSender = std::function<boost::asio::awaitable<CloudResult<HttpReply>>(
    const CommandContext& ctx, std::uint64_t from)>;

struct CloudDownload {
  std::string local_path;
  bool resume = false;                  // continue the local file
  std::optional<std::uint64_t> size{};  // the remote size as listed
  bool preserve_times = false;          // give the file the time `modified` reads
  std::string partial_mark{};           // the request's mark of an incomplete download
  DownloadSender send{};
  // The request for the whole file, built without a word logged (what `send` sends from byte
  // 0). With it, a fresh download sends it while its local target is looked at: a small file
  // waits once less. Its reply is heard, and logged, only once the target is ready; a target
  // that cannot be opened drops it unheard.
  std::function<HttpRequest()> first_request{};
  // The same request for another file of the service: with it, once this file's bytes have
  // all arrived, the transfer queued next in the session (a fresh download) has its request
  // sent before this file is committed, and takes its reply when its turn comes if the request
  // it would send then is the same.
  std::function<HttpRequest(const TransferRequest& next)> next_first_request{};
  // Looks at the reply to `first_request` before the download takes it, for a service that
  // would have sent the request again on such a reply (S3's naming the bucket's region): the
  // reply to take, that one or another. None: the reply is taken as it came.
  std::function<boost::asio::awaitable<CloudResult<HttpReply>>(const CommandContext& ctx,
                                                               HttpReply reply)>
      check_early{};
  // Logs a reply outside 200-299 in the service's words and gives its category; by default
  // cloud_check_status.
  std::function<boost::asio::awaitable<CommandResult>(HttpReply)> report_error{};
  // The file's modification time from a reply; none when it names none.
  std::function<std::optional<core::FileTime>(const HttpReply&)> modified{};
  // The file's modification time as known before any request (a reply's time takes its place).
  std::optional<core::FileTime> time{};
  // Asks the server for the file's size, for a 416 that names none when none is known.
  std::function<boost::asio::awaitable<std::optional<std::uint64_t>>()> remote_size{};
  // The offset is part of the request itself and any 2xx body starts there (no Range).
  bool offset_in_request = false;
  // The status line logged when the server sends the whole file to a ranged request.
  std::string_view ignored_resume_note = kIgnoredResumeNote;
  // Turns the body's bytes into the file's (engine/cloud/local_files.hpp); none: they are.
  BodyDecoder decode{};
  // Checks the whole file once its last byte has arrived, before it is committed; `from` is
  // where this run's bytes began. A failure (its sentence logged) fails the download and drops
  // what this run wrote (LocalSink::reject).
  std::function<boost::asio::awaitable<CloudResult<void>>(std::uint64_t from)> verify{};
};

// The plan of a download from a transfer request: its local path, resume flag, known size and
// whether times are kept; the service adds how it asks.
CloudDownload cloud_download_for(const TransferRequest& request);

enum class DownloadOutcome : std::uint8_t {
  Downloaded,       // the body arrived and the file is in place
  AlreadyComplete,  // the local copy was whole: nothing was written
};

// The download; Failed, FailedFinal (a local file that cannot be opened or written),
// Cancelled, TimedOut (a body that broke off, stalled or ended short of the file's size:
// what arrived is kept in place for a resume), or the category of a failed reply.
boost::asio::awaitable<CloudResult<DownloadOutcome>> cloud_download(const CommandContext& ctx,
                                                                    CloudDownload download);

// A sender for a request built by `build` (called for each request), with
// "{header}: bytes={from}-" added when `from` is above 0, sent by cloud_send_request. A build
// that fails gives its category (after logging why).
DownloadSender cloud_ranged_get(
    std::function<boost::asio::awaitable<CloudResult<HttpRequest>>()> build,
    std::string header = "Range");

// The download's result as an operation's: "Transfer complete" is logged when the body arrived.
CommandResult cloud_download_result(const CommandContext& ctx,
                                    const CloudResult<DownloadOutcome>& done);

// The plan of a plain URL downloaded into a local file (the HTTP folder listings, Sia and the
// DOI-addressed repositories): `request` is the GET, copied for each request, with a Range
// added when resuming; the reply's Last-Modified is the file's time when the plan keeps times.
// The plan's sender and time readers are set here.
void httpindex_plan_download(HttpRequest request, CloudDownload& download);
// httpindex_plan_download's plan, downloaded.
boost::asio::awaitable<CloudResult<DownloadOutcome>> httpindex_download_url(
    const CommandContext& ctx, HttpRequest request, CloudDownload download);

}  // namespace quillon::engine::cloud
