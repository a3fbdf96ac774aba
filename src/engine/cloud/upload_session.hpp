#pragma once
// Upload sessions in parts: the part size for a file, the parts sent one after another (or a
// few side by side where the service takes them so) through the part sender (cloud_send_part:
// each attempt builds its request anew, a busy service is waited out), each accepted part's
// receipt kept, then the session finished. A session that fails or is cancelled is abandoned
// through the clean-up, which runs outside the command's cancel signal with its own time bound
// and logs what it could not remove.
//
//   UploadSession session{.part = ..., .report_error = ..., .finish = ..., .abort = ...};
//   co_return co_await cloud_upload_parts(ctx, session, size, cloud_part_size(size, 5 * kMiB,
//   10000));
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "engine/cloud/http_client.hpp"
#include "engine/cloud/request.hpp"
#include "engine/context.hpp"

namespace quillon::engine::cloud {

class UploadPartsProgress;

// The part size for `size` bytes: `chunk_size`, unless that makes more than `max_parts` parts;
// then the smallest whole number of MiB that fits the file into `max_parts` parts.
std::uint64_t cloud_part_size(std::uint64_t size, std::uint64_t chunk_size,
                              std::uint64_t max_parts);

// The part size for `size` bytes that grows with the file: the smallest whole number of MiB
// that sends it in at most kPartsAimedFor parts, but never below `chunk_size` nor above
// `largest`; and where that still needs more than `max_parts` parts, the size of
// cloud_part_size (which may then exceed `largest`: the caller refuses the file or not).
inline constexpr std::uint64_t kPartsAimedFor = 16;
std::uint64_t cloud_growing_part_size(std::uint64_t size, std::uint64_t chunk_size,
                                      std::uint64_t max_parts, std::uint64_t largest);

// Sends the parts 0 to `count` - 1 through `send`, at most `in_flight` of them at once (1 to
// kMostPartsInFlight), in order of their numbers. The parts run under a cancel signal of
// their own, which the command's cancel raises too: the first part that fails raises it, so
// that the parts still under way stop and no further part starts, and its failure is the
// result. `send` gets the parts' context and the part's index.
boost::asio::awaitable<CloudResult<void>> cloud_send_side_by_side(
    const CommandContext& ctx, std::uint64_t count, std::size_t in_flight,
    const std::function<boost::asio::awaitable<CloudResult<void>>(const CommandContext&,
                                                                  std::uint64_t)>& send);

// The clean-up's own time bound.
inline constexpr std::chrono::seconds kCleanUpLimit{20};

// Sends `request` from a task of its own, outside the command's cancel signal, for at most
// `limit`. When it fails, runs out of time or gets a reply outside 200-299 (a 404 means it is
// gone already), logs "Could not remove {what}; it may be left on the server." The request
// keeps its client alive until then.
void cloud_clean_up(const CommandContext& ctx, const boost::asio::any_io_executor& executor,
                    HttpRequest request, std::string what,
                    std::chrono::milliseconds limit = kCleanUpLimit);

// The steps of one service's session; the service has started it already.
struct UploadSession {
  // The request of part `number` (from 1): `length` bytes of the file from `offset`. Called for
  // every attempt, so a streamed body is opened anew at its offset.
  std::function<boost::asio::awaitable<CloudResult<HttpRequest>>(
      std::uint64_t number, std::uint64_t offset, std::uint64_t length)>
      part;
  // Logs a reply outside 200-299 in the service's words and gives its category; none: as
  // cloud_status_failure does.
  std::function<boost::asio::awaitable<CommandResult>(HttpReply)> report_error;
  // The header of a part's reply that holds its receipt; empty: the parts give none.
  std::string receipt_header = "ETag";
  // A part whose reply holds no usable receipt is kept with an empty one (services that
  // finish a session without them) instead of failing the upload.
  bool receipt_may_be_empty = false;
  // An empty file goes as one empty part; without it, the session is finished with no part.
  bool empty_file_has_part = true;
  // Finishes the session with the receipts of the parts, in order (none without receipts).
  std::function<boost::asio::awaitable<CloudResult<void>>(const std::vector<std::string>&)> finish;
  // The request that abandons the session, and what it removes (for the log).
  std::function<boost::asio::awaitable<CloudResult<HttpRequest>>()> abort;
  std::string abort_what = "the unfinished upload";
  std::chrono::milliseconds clean_up_limit = kCleanUpLimit;
  // How many parts go side by side (cloud_send_side_by_side); the receipts still go to
  // `finish` in part order.
  std::size_t in_flight = 1;
  // The one record that parts going side by side count in (engine/cloud/local_files.hpp),
  // for `part` to give its bodies; none where each part's body starts a record of its own.
  std::shared_ptr<UploadPartsProgress> progress;
};

// Logs "Uploading in parts of {n} MiB", sends the parts (one empty part for an empty file,
// unless the session says otherwise; `in_flight` of them at once), each receipt checked ("The
// server accepted part {n} without an ETag" when missing or not visible ASCII, unless it may be
// empty), then finishes; the caller logs the end of the transfer. After any failure or a cancel,
// logs "Cancelling the multipart upload" and hands the abort to cloud_clean_up. Ok, or the
// failure's category.
boost::asio::awaitable<CommandResult> cloud_upload_parts(const CommandContext& ctx,
                                                         const UploadSession& session,
                                                         std::uint64_t size,
                                                         std::uint64_t part_size);

// The receipts of a session's parts as a JSON finish names them, in order and numbered from 1:
// [{"ETag": receipt, "PartNumber": 1}, …].
nlohmann::json cloud_part_receipts(const std::vector<std::string>& receipts);

}  // namespace quillon::engine::cloud
