#pragma once
// libcurl's multi interface on an Asio strand. One MultiCore per HTTP client holds the multi
// handle (and so the client's pool of connections); each request hop is a Transfer with its
// own easy handle.
//
// Every call into libcurl runs on the core's strand: socket readiness (posix descriptors
// watched as libcurl asks) and libcurl's timer are mapped onto Asio and fed to
// curl_multi_socket_action. The reading side of a transfer (head, body chunks) may be on any
// thread; it meets the strand through the transfer's mutex, and a lagging reader pauses the
// transfer (CURL_WRITEFUNC_PAUSE) until it has caught up. A streamed request body is pumped
// on the strand, one piece ahead of libcurl, which pauses (CURL_READFUNC_PAUSE) while the
// next piece is being produced.
#include <curl/curl.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/cloud/http_client.hpp"
#include "engine/detail/waiter.hpp"

namespace quillon::engine::cloud::detail {

namespace asio = boost::asio;

// What one easy handle sends.
struct TransferPlan {
  std::string method;
  std::string url;
  std::vector<std::string> header_lines;  // "Name: value" (or "Name;" for an empty value)
  std::shared_ptr<const Bytes> memory_body;
  std::unique_ptr<RequestBodyStream> stream_body;
  std::optional<std::uint64_t> stream_length;
};

// A reply's status and headers.
struct ReplyHead {
  std::uint16_t status = 0;
  HttpHeaders headers;
};

// Reads a reply head from the lines the library hands over one at a time (line ending
// included): interim (1xx) heads are skipped, an obsolete folded line continues the previous
// value, a line without a colon is left out.
class ReplyHeadReader {
 public:
  // The head once the blank line that ends it was read; none before.
  std::optional<ReplyHead> feed(std::string_view line);

 private:
  std::uint16_t status_ = 0;
  HttpHeaders headers_;
};

// The settings every easy handle of a client gets.
struct EasySettings {
  std::string user_agent;
  long connect_timeout_seconds = 5;
  std::string proxy_url;  // empty: no proxy
  std::optional<std::pair<std::string, std::string>> proxy_credentials;
};

class Transfer;

class MultiCore : public std::enable_shared_from_this<MultiCore> {
 public:
  explicit MultiCore(EasySettings settings);
  ~MultiCore();
  MultiCore(const MultiCore&) = delete;
  MultiCore& operator=(const MultiCore&) = delete;

  // Binds the core to the io_context of the caller's executor (first call only).
  void bind(const asio::any_io_executor& caller);

  // Creates the transfer and starts it on the strand. Never fails: set-up errors finish the
  // transfer with a failure.
  std::shared_ptr<Transfer> start(TransferPlan plan);

  // Easy handles this core has made: a finished request's handle, reset, serves the next one.
  std::size_t easy_handles_made() const;

  // Strand-side operations used by Transfer.
  void post(std::function<void()> fn);
  void remove(const std::shared_ptr<Transfer>& transfer);
  void apply_pause_state(Transfer& transfer);

  // libcurl callbacks (strand only).
  int on_socket(curl_socket_t fd, int what);
  int on_timer(long timeout_ms);
  int on_close_socket(curl_socket_t fd);
  void on_open_socket(curl_socket_t fd);

 private:
  struct Watch {
    std::unique_ptr<asio::posix::stream_descriptor> descriptor;
    int interest = 0;  // CURL_POLL_IN / OUT bits
    bool read_pending = false;
    bool write_pending = false;
    // A write was waited for: the reactor watches the socket for room to write from then on.
    bool watched_for_writing = false;
    std::uint64_t generation = 0;
  };

  void add(const std::shared_ptr<Transfer>& transfer);
  void arm(curl_socket_t fd, Watch& watch);
  void on_ready(curl_socket_t fd, std::uint64_t generation, int direction);
  void on_timer_expired();
  void socket_action(curl_socket_t fd, int mask);
  void collect_done();
  void finish(const std::shared_ptr<Transfer>& transfer, CURLcode code);
  // Takes the transfer's easy handle off the multi handle: kept for the next request when the
  // transfer ran to its end, freed otherwise (what a failed or abandoned request left in the
  // handle goes with it).
  void detach(Transfer& transfer, bool reusable);
  // A handle at libcurl's defaults: a kept one, or a new one (none when libcurl cannot make one).
  CURL* take_easy();
  void keep_easy(CURL* easy);
  void forget_socket(curl_socket_t fd);

  EasySettings settings_;
  CURLM* multi_ = nullptr;
  std::mutex bind_mutex_;
  std::optional<asio::strand<asio::any_io_executor>> strand_;
  std::unique_ptr<asio::steady_timer> timer_;
  std::unordered_map<curl_socket_t, Watch> watches_;
  // The sockets of libcurl's connections: each one is closed through on_close_socket.
  std::unordered_set<curl_socket_t> connections_;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;
  std::uint64_t next_generation_ = 1;
  bool adding_ = false;  // within curl_multi_add_handle (strand-only)
  // Handles of finished requests (taken by start on the caller's thread, given back on the
  // strand).
  mutable std::mutex spare_mutex_;
  std::vector<CURL*> spare_easy_;
  std::size_t easy_made_ = 0;

  friend class Transfer;
};

// One request hop: an easy handle and the state that its reader and libcurl share.
class Transfer final : public engine::detail::WaitOwner,
                       public std::enable_shared_from_this<Transfer> {
 public:
  // Bytes held for a lagging reader before the transfer is paused, and the level under
  // which it resumes.
  static constexpr std::size_t kHighWater = 2u << 20;
  static constexpr std::size_t kLowWater = 512u << 10;
  // Body bytes are handed on in chunks of up to this size.
  static constexpr std::size_t kChunkSize = 256u << 10;
  // Buffers given back by the reader that are kept for reuse.
  static constexpr std::size_t kSpareChunks = 16;

  Transfer(std::shared_ptr<MultiCore> core, TransferPlan plan);
  ~Transfer() override;

  using Head = ReplyHead;

  // Reader side (any thread).
  // Completes once the reply head arrived or the transfer ended without one.
  asio::awaitable<void> wait_head();
  // The head once it arrived; otherwise the failure (the transfer ended without one).
  std::expected<Head, HttpError> take_head();
  asio::awaitable<BodyPiece> next_chunk();
  // An emptied buffer of the reader's, kept for the chunks still to come.
  void recycle(Bytes&& spent);
  // The reader is gone: stops the transfer unless it has ended.
  void abandon();

  const std::string& url() const { return url_; }

  // libcurl callbacks (strand only).
  std::size_t on_header(const char* data, std::size_t size);
  std::size_t on_write(const char* data, std::size_t size);
  std::size_t on_read(char* buffer, std::size_t size);

 private:
  friend class MultiCore;

  // Strand-only.
  bool setup(const EasySettings& settings, CURL* easy);
  asio::awaitable<void> pump_upload();
  void end(std::optional<HttpError> failure);

  std::weak_ptr<MultiCore> core_;
  std::string url_;
  std::string method_;
  CURL* easy_ = nullptr;
  curl_slist* header_list_ = nullptr;
  char error_buffer_[CURL_ERROR_SIZE] = {};
  TransferPlan plan_;
  bool attached_ = false;
  asio::cancellation_signal pump_cancel_;
  bool pump_running_ = false;
  // Head being parsed (strand-only).
  ReplyHeadReader head_reader_;
  bool head_seen_ = false;

  // Shared with the reader, under `mutex`.
  std::optional<Head> head_;
  std::deque<Bytes> chunks_;
  std::vector<Bytes> spares_;  // emptied buffers given back by the reader
  std::size_t buffered_ = 0;
  bool write_paused_ = false;
  bool done_ = false;
  bool abandoned_ = false;
  std::optional<HttpError> failure_;
  // Upload state, under `mutex`.
  Bytes upload_piece_;
  std::size_t upload_offset_ = 0;
  // The pieces after the one being sent (kUploadAhead at most), fetched while libcurl sends
  // that one, so the connection never waits for the body's next read.
  std::deque<Bytes> upload_next_;
  // The last piece libcurl took in full, for the stream to read a piece after it into.
  Bytes upload_spent_;
  bool upload_end_ = false;
  bool read_paused_ = false;
  std::optional<HttpError> upload_error_;
  // A body that reads straight into libcurl's buffer (RequestBodyStream::read_now): the pump
  // reads a piece only when the read callback could not, as it says here.
  bool want_piece_ = false;
  bool pump_reading_ = false;  // the pump waits on the stream's next()
  // That body while the pump holds it (strand-only).
  RequestBodyStream* direct_stream_ = nullptr;
};

// Ensures libcurl's global initialisation has run.
void curl_global_setup();

}  // namespace quillon::engine::cloud::detail
