#include "engine/cloud/detail/curl_multi.hpp"

#include <openssl/ssl.h>
#include <poll.h>
#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <utility>

#include "core/ascii.hpp"
#include "engine/cloud/detail/cloud_tls.hpp"
#include "engine/detail/async_wait.hpp"

namespace quillon::engine::cloud::detail {

namespace {

// Bytes libcurl reads from a connection at once.
constexpr long kReceiveBuffer = 256 * 1024;
constexpr long kSendBuffer = 512 * 1024;
// The body's pieces that wait behind the one libcurl sends. One is enough to keep libcurl fed:
// a second measured level on OneDrive's, Quatrix's, Zoho's and SugarSync's uploads and held one
// more piece (Box's session upload, which hashes the next part meanwhile, peaked 1-2 MiB higher).
constexpr std::size_t kUploadAhead = 1;
// Easy handles kept for the client's next requests: as many as it runs at once most of the time
// (a few parts of an upload side by side).
constexpr std::size_t kSpareEasy = 4;

int socket_callback(CURL*, curl_socket_t fd, int what, void* user, void*) {
  return static_cast<MultiCore*>(user)->on_socket(fd, what);
}

int timer_callback(CURLM*, long timeout_ms, void* user) {
  return static_cast<MultiCore*>(user)->on_timer(timeout_ms);
}

int close_socket_callback(void* user, curl_socket_t fd) {
  return static_cast<MultiCore*>(user)->on_close_socket(fd);
}

int socket_options_callback(void* user, curl_socket_t fd, curlsocktype) {
  static_cast<MultiCore*>(user)->on_open_socket(fd);
  return CURL_SOCKOPT_OK;
}

std::size_t header_callback(char* data, std::size_t size, std::size_t count, void* user) {
  return static_cast<Transfer*>(user)->on_header(data, size * count);
}

std::size_t write_callback(char* data, std::size_t size, std::size_t count, void* user) {
  return static_cast<Transfer*>(user)->on_write(data, size * count);
}

std::size_t read_callback(char* buffer, std::size_t size, std::size_t count, void* user) {
  return static_cast<Transfer*>(user)->on_read(buffer, size * count);
}

CURLcode ssl_ctx_callback(CURL*, void* ssl_ctx, void*) {
  return apply_cloud_tls(static_cast<SSL_CTX*>(ssl_ctx)) ? CURLE_OK : CURLE_SSL_CIPHER;
}

// Waits until `ready` holds (checked under the transfer's mutex). A wake-up only means that
// something changed: the transfer wakes all its waiters at once.
template <class Ready>
asio::awaitable<void> park_until(std::shared_ptr<Transfer> transfer, Ready ready) {
  for (;;) {
    co_await engine::detail::async_park(transfer, ready, asio::use_awaitable);
    std::lock_guard lock(transfer->mutex);
    if (ready()) co_return;
  }
}

std::string_view trim_ows(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

// The three-digit status of a status line ("HTTP/1.1 200 OK", "HTTP/2 404"); 0 when bad.
std::uint16_t parse_status_line(std::string_view line) {
  auto space = line.find(' ');
  if (space == std::string_view::npos || line.size() < space + 4) return 0;
  std::uint16_t status = 0;
  for (std::size_t i = space + 1; i < space + 4; ++i) {
    if (line[i] < '0' || line[i] > '9') return 0;
    status = static_cast<std::uint16_t>(status * 10 + (line[i] - '0'));
  }
  return status;
}

}  // namespace

void curl_global_setup() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// ---- MultiCore ---------------------------------------------------------------------------

MultiCore::MultiCore(EasySettings settings) : settings_(std::move(settings)) {
  curl_global_setup();
  multi_ = curl_multi_init();
  if (multi_ != nullptr) {
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, socket_callback);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, timer_callback);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  }
}

MultiCore::~MultiCore() {
  // Nothing runs on the strand any more: every handler holds the core while it runs.
  for (auto& [easy, transfer] : active_) {
    curl_multi_remove_handle(multi_, easy);
    transfer->attached_ = false;
    curl_easy_cleanup(transfer->easy_);
    transfer->easy_ = nullptr;
    transfer->end(HttpError("the HTTP client was closed"));
  }
  active_.clear();
  for (CURL* easy : spare_easy_) curl_easy_cleanup(easy);
  spare_easy_.clear();
  if (multi_ != nullptr) {
    // Closing the pooled connections calls back into on_close_socket.
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, nullptr);
    curl_multi_cleanup(multi_);
  }
  for (auto& [fd, watch] : watches_) {
    boost::system::error_code ignored;
    watch.descriptor->release();
  }
  watches_.clear();
}

void MultiCore::bind(const asio::any_io_executor& caller) {
  std::lock_guard lock(bind_mutex_);
  if (strand_) return;
  // A strand of its own on the caller's io_context, not on the caller's strand.
  using IoExecutor = asio::io_context::executor_type;
  asio::any_io_executor base = caller;
  if (auto* strand = caller.target<asio::strand<IoExecutor>>()) {
    base = strand->get_inner_executor();
  } else if (auto* any_strand = caller.target<asio::strand<asio::any_io_executor>>()) {
    base = any_strand->get_inner_executor();
  }
  strand_.emplace(asio::make_strand(base));
  timer_ = std::make_unique<asio::steady_timer>(*strand_);
}

void MultiCore::post(std::function<void()> fn) { asio::post(*strand_, std::move(fn)); }

std::size_t MultiCore::easy_handles_made() const {
  std::lock_guard lock(spare_mutex_);
  return easy_made_;
}

CURL* MultiCore::take_easy() {
  std::lock_guard lock(spare_mutex_);
  if (!spare_easy_.empty()) {
    CURL* easy = spare_easy_.back();
    spare_easy_.pop_back();
    return easy;
  }
  CURL* easy = curl_easy_init();
  if (easy != nullptr) ++easy_made_;
  return easy;
}

void MultiCore::keep_easy(CURL* easy) {
  // Every option goes back to libcurl's default: nothing of one request (headers, body,
  // callbacks and the pointers they are handed) reaches the next, which sets its own.
  curl_easy_reset(easy);
  {
    std::lock_guard lock(spare_mutex_);
    if (spare_easy_.size() < kSpareEasy) {
      spare_easy_.push_back(easy);
      return;
    }
  }
  curl_easy_cleanup(easy);
}

std::shared_ptr<Transfer> MultiCore::start(TransferPlan plan) {
  auto transfer = std::make_shared<Transfer>(shared_from_this(), std::move(plan));
  const bool ready = multi_ != nullptr && transfer->setup(settings_, take_easy());
  post([self = shared_from_this(), transfer, ready] {
    if (!ready) {
      transfer->end(HttpError(transfer->error_buffer_[0] != '\0'
                                  ? std::string(transfer->error_buffer_)
                                  : std::string("could not set up the request")));
      return;
    }
    self->add(transfer);
  });
  return transfer;
}

void MultiCore::add(const std::shared_ptr<Transfer>& transfer) {
  {
    std::lock_guard lock(transfer->mutex);
    if (transfer->abandoned_ || transfer->done_) return;
  }
  adding_ = true;
  const CURLMcode rc = curl_multi_add_handle(multi_, transfer->easy_);
  adding_ = false;
  if (rc != CURLM_OK) {
    transfer->end(HttpError(curl_multi_strerror(rc)));
    return;
  }
  transfer->attached_ = true;
  active_.emplace(transfer->easy_, transfer);
  if (transfer->plan_.stream_body) {
    transfer->pump_running_ = true;
    asio::co_spawn(*strand_, transfer->pump_upload(),
                   asio::bind_cancellation_slot(transfer->pump_cancel_.slot(), asio::detached));
  }
  // libcurl asks for a timer of no time to start the new transfer (on_timer leaves it unset);
  // started here, its request is on its way before whatever the caller's strand does next
  // (reading the last page while the next one is asked for) rather than after it.
  socket_action(CURL_SOCKET_TIMEOUT, 0);
}

void MultiCore::remove(const std::shared_ptr<Transfer>& transfer) {
  if (transfer->attached_) detach(*transfer, false);
  transfer->end(HttpError("the request was abandoned"));
}

void MultiCore::detach(Transfer& transfer, bool reusable) {
  CURL* easy = transfer.easy_;
  curl_multi_remove_handle(multi_, easy);
  transfer.attached_ = false;
  active_.erase(easy);
  transfer.easy_ = nullptr;
  if (reusable) {
    keep_easy(easy);
  } else {
    curl_easy_cleanup(easy);
  }
}

void MultiCore::apply_pause_state(Transfer& transfer) {
  if (!transfer.attached_) return;
  int mask = CURLPAUSE_CONT;
  {
    std::lock_guard lock(transfer.mutex);
    if (transfer.write_paused_) mask |= CURLPAUSE_RECV;
    if (transfer.read_paused_) mask |= CURLPAUSE_SEND;
  }
  curl_easy_pause(transfer.easy_, mask);
}

int MultiCore::on_socket(curl_socket_t fd, int what) {
  if (what == CURL_POLL_REMOVE) {
    // A connection going back to the pool stays registered with the reactor until libcurl
    // closes it: registering it again for the next request and taking it off after cost three
    // system calls a request. Its waits go, and whatever they would still report; a wait queued
    // for the next request reports what the socket holds by then. One that was watched for room
    // to write is registered afresh: the reactor would wake for it after every request's send.
    auto kept = watches_.find(fd);
    if (kept == watches_.end() || !connections_.contains(fd) || kept->second.watched_for_writing) {
      forget_socket(fd);
      return 0;
    }
    Watch& watch = kept->second;
    if (watch.read_pending || watch.write_pending) {
      watch.descriptor->cancel();
      watch.read_pending = false;
      watch.write_pending = false;
      watch.generation = next_generation_++;
    }
    watch.interest = 0;
    return 0;
  }
  auto it = watches_.find(fd);
  if (it == watches_.end()) {
    Watch watch;
    watch.descriptor = std::make_unique<asio::posix::stream_descriptor>(*strand_);
    boost::system::error_code ec;
    watch.descriptor->assign(fd, ec);
    if (ec) return -1;
    watch.generation = next_generation_++;
    it = watches_.emplace(fd, std::move(watch)).first;
  }
  it->second.interest = what & CURL_POLL_INOUT;
  arm(fd, it->second);
  return 0;
}

// Keeps a wait queued for every direction libcurl watches. A wait queued now completes at once
// when the socket is ready already (Asio registers it afresh, which reports present
// readiness), but one queued earlier only hears of what arrives from now on: when such a wait
// remains, the socket's state is looked at now, since readiness that libcurl left unconsumed
// after an action would otherwise never be reported again. Looking every time would cost a
// system call and a second pass through libcurl for each read off the socket.
void MultiCore::arm(curl_socket_t fd, Watch& watch) {
  std::weak_ptr<MultiCore> weak = weak_from_this();
  const std::uint64_t generation = watch.generation;
  short events = 0;
  bool earlier_wait = false;
  auto keep_waiting = [&](int poll_bit, short poll_event, bool& pending,
                          asio::posix::descriptor_base::wait_type type, int select_bit) {
    if (!(watch.interest & poll_bit)) return;
    events |= poll_event;
    if (pending) {
      earlier_wait = true;
      return;
    }
    pending = true;
    watch.descriptor->async_wait(type,
                                 [weak, fd, generation, select_bit](boost::system::error_code ec) {
                                   if (ec == asio::error::operation_aborted) return;
                                   if (auto self = weak.lock())
                                     self->on_ready(fd, generation, select_bit);
                                 });
  };
  keep_waiting(CURL_POLL_IN, POLLIN, watch.read_pending, asio::posix::descriptor_base::wait_read,
               CURL_CSELECT_IN);
  keep_waiting(CURL_POLL_OUT, POLLOUT, watch.write_pending,
               asio::posix::descriptor_base::wait_write, CURL_CSELECT_OUT);
  if (watch.interest & CURL_POLL_OUT) watch.watched_for_writing = true;
  if (events == 0 || !earlier_wait) return;
  pollfd probe{fd, events, 0};
  if (::poll(&probe, 1, 0) <= 0) return;
  int mask = 0;
  if (probe.revents & POLLIN) mask |= CURL_CSELECT_IN;
  if (probe.revents & POLLOUT) mask |= CURL_CSELECT_OUT;
  if (probe.revents & (POLLERR | POLLHUP | POLLNVAL)) mask |= CURL_CSELECT_ERR;
  if (mask == 0) return;
  asio::post(*strand_, [weak, fd, generation, mask] {
    if (auto self = weak.lock()) self->on_ready(fd, generation, -mask);
  });
}

// `direction` is the CURL_CSELECT bit of a completed wait, or minus the mask of a probe.
void MultiCore::on_ready(curl_socket_t fd, std::uint64_t generation, int direction) {
  auto it = watches_.find(fd);
  if (it == watches_.end() || it->second.generation != generation) return;
  int mask = direction;
  if (direction < 0) {
    mask = -direction;
  } else if (direction == CURL_CSELECT_IN) {
    it->second.read_pending = false;
  } else {
    it->second.write_pending = false;
  }
  socket_action(fd, mask);
  it = watches_.find(fd);
  if (it != watches_.end() && it->second.generation == generation) arm(fd, it->second);
}

int MultiCore::on_timer(long timeout_ms) {
  if (!timer_) return 0;
  // The action add runs next is what the timer would run: setting it and taking it off again
  // cost each request two timer updates in the reactor and a handler. libcurl calls again with
  // whatever that action leaves due.
  if (adding_ && timeout_ms == 0) return 0;
  if (timeout_ms < 0) {
    timer_->cancel();
    return 0;
  }
  timer_->expires_after(std::chrono::milliseconds(timeout_ms));
  timer_->async_wait([weak = weak_from_this()](boost::system::error_code ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->on_timer_expired();
  });
  return 0;
}

void MultiCore::on_timer_expired() { socket_action(CURL_SOCKET_TIMEOUT, 0); }

void MultiCore::on_open_socket(curl_socket_t fd) { connections_.insert(fd); }

int MultiCore::on_close_socket(curl_socket_t fd) {
  connections_.erase(fd);
  forget_socket(fd);
  return ::close(fd);
}

void MultiCore::forget_socket(curl_socket_t fd) {
  auto it = watches_.find(fd);
  if (it == watches_.end()) return;
  // Release, never close: the socket belongs to libcurl.
  it->second.descriptor->release();
  watches_.erase(it);
}

void MultiCore::socket_action(curl_socket_t fd, int mask) {
  int running = 0;
  curl_multi_socket_action(multi_, fd, mask, &running);
  collect_done();
}

void MultiCore::collect_done() {
  for (;;) {
    int left = 0;
    CURLMsg* message = curl_multi_info_read(multi_, &left);
    if (message == nullptr) break;
    if (message->msg != CURLMSG_DONE) continue;
    CURL* easy = message->easy_handle;
    const CURLcode code = message->data.result;
    auto it = active_.find(easy);
    if (it == active_.end()) continue;
    auto transfer = it->second;
    finish(transfer, code);
  }
}

void MultiCore::finish(const std::shared_ptr<Transfer>& transfer, CURLcode code) {
  std::optional<HttpError> failure;
  if (code != CURLE_OK) {
    std::string text = transfer->error_buffer_[0] != '\0' ? std::string(transfer->error_buffer_)
                                                          : std::string(curl_easy_strerror(code));
    // libcurl's texts may quote the request's URL; it may carry credentials in its query.
    for (auto pos = text.find(transfer->url_); !transfer->url_.empty() && pos != std::string::npos;
         pos = text.find(transfer->url_)) {
      text.replace(pos, transfer->url_.size(), "the request's URL");
    }
    std::optional<HttpError> upload_error;
    {
      std::lock_guard lock(transfer->mutex);
      upload_error = transfer->upload_error_;
    }
    if (code == CURLE_ABORTED_BY_CALLBACK && upload_error) {
      failure = HttpError("the request body failed", *upload_error);
    } else {
      failure = HttpError(std::move(text));
      if (code == CURLE_PEER_FAILED_VERIFICATION) {
        failure->final = true;
        failure->untrusted_certificate = true;
      }
    }
  }
  detach(*transfer, code == CURLE_OK);
  // A caller may reuse a shared body's buffer once it has seen the reply end: the body is let go
  // of before the end is told, not when this thread drops its own hold on the transfer.
  transfer->plan_.memory_body.reset();
  transfer->end(std::move(failure));
}

// ---- Transfer ----------------------------------------------------------------------------

Transfer::Transfer(std::shared_ptr<MultiCore> core, TransferPlan plan)
    : core_(std::move(core)), url_(plan.url), method_(plan.method), plan_(std::move(plan)) {}

Transfer::~Transfer() {
  if (easy_ != nullptr) curl_easy_cleanup(easy_);
  if (header_list_ != nullptr) curl_slist_free_all(header_list_);
}

bool Transfer::setup(const EasySettings& settings, CURL* easy) {
  easy_ = easy;
  if (easy_ == nullptr) return false;
  bool ok = true;
  auto set = [&](CURLoption option, auto value) {
    if (curl_easy_setopt(easy_, option, value) != CURLE_OK) ok = false;
  };
  set(CURLOPT_ERRORBUFFER, error_buffer_);
  set(CURLOPT_PRIVATE, static_cast<void*>(this));
  set(CURLOPT_URL, url_.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_PATH_AS_IS, 1L);
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(CURLOPT_USERAGENT, settings.user_agent.c_str());
  set(CURLOPT_CONNECTTIMEOUT, settings.connect_timeout_seconds);
  set(CURLOPT_BUFFERSIZE, kReceiveBuffer);
  set(CURLOPT_UPLOAD_BUFFERSIZE, kSendBuffer);
  // The configured proxy or none: the environment's proxy variables never apply.
  set(CURLOPT_PROXY, settings.proxy_url.c_str());
  set(CURLOPT_NOPROXY, "");
  if (settings.proxy_credentials) {
    set(CURLOPT_PROXYUSERNAME, settings.proxy_credentials->first.c_str());
    set(CURLOPT_PROXYPASSWORD, settings.proxy_credentials->second.c_str());
  }
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // TLS: the shared root store and the cloud suites, installed on every new connection.
  set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
  set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_SSL_CTX_FUNCTION, ssl_ctx_callback);
  set(CURLOPT_HEADERFUNCTION, header_callback);
  set(CURLOPT_HEADERDATA, static_cast<void*>(this));
  set(CURLOPT_WRITEFUNCTION, write_callback);
  set(CURLOPT_WRITEDATA, static_cast<void*>(this));
  if (auto core = core_.lock()) {
    set(CURLOPT_CLOSESOCKETFUNCTION, close_socket_callback);
    set(CURLOPT_CLOSESOCKETDATA, static_cast<void*>(core.get()));
    set(CURLOPT_SOCKOPTFUNCTION, socket_options_callback);
    set(CURLOPT_SOCKOPTDATA, static_cast<void*>(core.get()));
  }

  const std::string& method = plan_.method;
  if (plan_.stream_body) {
    set(CURLOPT_READFUNCTION, read_callback);
    set(CURLOPT_READDATA, static_cast<void*>(this));
    const curl_off_t length =
        plan_.stream_length ? static_cast<curl_off_t>(*plan_.stream_length) : curl_off_t{-1};
    if (method == "PUT") {
      set(CURLOPT_UPLOAD, 1L);
      set(CURLOPT_INFILESIZE_LARGE, length);
    } else {
      set(CURLOPT_POST, 1L);
      set(CURLOPT_POSTFIELDSIZE_LARGE, length);
      if (method != "POST") set(CURLOPT_CUSTOMREQUEST, method.c_str());
    }
  } else if (plan_.memory_body) {
    static const char kEmpty[] = "";
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(plan_.memory_body->size()));
    set(CURLOPT_POSTFIELDS, plan_.memory_body->empty()
                                ? static_cast<const void*>(kEmpty)
                                : static_cast<const void*>(plan_.memory_body->data()));
    if (method != "POST") set(CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "GET") {
    set(CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else {
    set(CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  for (const auto& line : plan_.header_lines) {
    curl_slist* next = curl_slist_append(header_list_, line.c_str());
    if (next == nullptr) return false;
    header_list_ = next;
  }
  if (header_list_ != nullptr) set(CURLOPT_HTTPHEADER, header_list_);
  return ok;
}

void Transfer::end(std::optional<HttpError> failure) {
  {
    std::lock_guard lock(mutex);
    if (!done_) {
      done_ = true;
      failure_ = std::move(failure);
    }
    notify_all_locked();
  }
  if (pump_running_) {
    pump_running_ = false;
    pump_cancel_.emit(asio::cancellation_type::terminal);
  }
}

asio::awaitable<void> Transfer::wait_head() {
  co_await park_until(shared_from_this(), [this] { return head_.has_value() || done_; });
}

std::expected<Transfer::Head, HttpError> Transfer::take_head() {
  std::lock_guard lock(mutex);
  if (head_) return *head_;
  if (failure_) return std::unexpected(*failure_);
  return std::unexpected(HttpError("the connection ended without a reply"));
}

asio::awaitable<BodyPiece> Transfer::next_chunk() {
  for (;;) {
    bool resume = false;
    std::optional<BodyPiece> piece;
    {
      std::lock_guard lock(mutex);
      if (!chunks_.empty()) {
        Bytes chunk = std::move(chunks_.front());
        chunks_.pop_front();
        buffered_ -= chunk.size();
        if (write_paused_ && buffered_ <= kLowWater) {
          write_paused_ = false;
          resume = true;
        }
        piece.emplace(std::move(chunk));
      } else if (done_) {
        if (failure_) {
          piece.emplace(std::unexpected(*failure_));
        } else {
          piece.emplace(std::nullopt);
        }
      }
    }
    if (resume) {
      if (auto core = core_.lock()) {
        core->post([core, self = shared_from_this()] { core->apply_pause_state(*self); });
      }
    }
    if (piece) co_return std::move(*piece);
    co_await park_until(shared_from_this(), [this] { return !chunks_.empty() || done_; });
  }
}

void Transfer::recycle(Bytes&& spent) {
  // Only buffers of a chunk's size: a larger one would hold more memory than the chunks need.
  if (spent.capacity() < kChunkSize || spent.capacity() > 2 * kChunkSize) return;
  spent.clear();
  std::lock_guard lock(mutex);
  if (done_ || abandoned_ || spares_.size() >= kSpareChunks) return;
  spares_.push_back(std::move(spent));
}

void Transfer::abandon() {
  {
    std::lock_guard lock(mutex);
    if (abandoned_) return;
    abandoned_ = true;
    if (done_) return;
  }
  if (auto core = core_.lock()) {
    core->post([core, self = shared_from_this()] { core->remove(self); });
  }
}

std::optional<ReplyHead> ReplyHeadReader::feed(std::string_view line) {
  if (core::ascii_istarts_with(line, "HTTP/")) {
    status_ = parse_status_line(trim_ows(line));
    headers_ = HttpHeaders();
    return std::nullopt;
  }
  std::string_view content = trim_ows(line);
  if (content.empty()) {
    // The end of a head; interim heads (1xx) are skipped.
    if (status_ >= 100 && status_ < 200 && status_ != 101) {
      status_ = 0;
      headers_ = HttpHeaders();
      return std::nullopt;
    }
    return ReplyHead{std::exchange(status_, 0), std::exchange(headers_, HttpHeaders())};
  }
  if ((line.front() == ' ' || line.front() == '\t') && !headers_.empty()) {
    // An obsolete folded line continues the previous value.
    auto items = headers_.items();
    if (!items.back().second.empty()) items.back().second += ' ';
    items.back().second += content;
    headers_ = HttpHeaders();
    for (auto& [name, value] : items) headers_.add(std::move(name), std::move(value));
    return std::nullopt;
  }
  auto colon = content.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  headers_.add(std::string(trim_ows(content.substr(0, colon))),
               std::string(trim_ows(content.substr(colon + 1))));
  return std::nullopt;
}

std::size_t Transfer::on_header(const char* data, std::size_t size) {
  if (head_seen_) return size;  // trailers
  auto head = head_reader_.feed(std::string_view(data, size));
  if (!head) return size;
  head_seen_ = true;
  std::lock_guard lock(mutex);
  head_.emplace(std::move(*head));
  notify_all_locked();
  return size;
}

std::size_t Transfer::on_write(const char* data, std::size_t size) {
  std::lock_guard lock(mutex);
  if (abandoned_) return size;
  if (buffered_ >= kHighWater) {
    write_paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
  if (!chunks_.empty() && chunks_.back().size() + size <= chunks_.back().capacity()) {
    chunks_.back().insert(chunks_.back().end(), bytes, bytes + size);
  } else {
    Bytes chunk;
    if (!spares_.empty() && spares_.back().capacity() >= size) {
      chunk = std::move(spares_.back());
      spares_.pop_back();
    } else {
      chunk.reserve(std::max(size, kChunkSize));
    }
    chunk.insert(chunk.end(), bytes, bytes + size);
    chunks_.push_back(std::move(chunk));
  }
  buffered_ += size;
  if (!waiters.empty()) notify_all_locked();
  return size;
}

std::size_t Transfer::on_read(char* buffer, std::size_t size) {
  std::lock_guard lock(mutex);
  if (upload_error_) return CURL_READFUNC_ABORT;
  if (upload_offset_ == upload_piece_.size() && !upload_next_.empty()) {
    upload_spent_ = std::exchange(upload_piece_, std::move(upload_next_.front()));
    upload_next_.pop_front();
    upload_offset_ = 0;
    notify_all_locked();  // room for the piece after it
  }
  if (upload_offset_ < upload_piece_.size()) {
    const std::size_t n = std::min(size, upload_piece_.size() - upload_offset_);
    std::memcpy(buffer, upload_piece_.data() + upload_offset_, n);
    upload_offset_ += n;
    if (upload_offset_ == upload_piece_.size()) {
      if (!upload_next_.empty()) {
        upload_spent_ = std::exchange(upload_piece_, std::move(upload_next_.front()));
        upload_next_.pop_front();
      } else {
        upload_spent_ = std::exchange(upload_piece_, Bytes());
      }
      upload_offset_ = 0;
      notify_all_locked();
    }
    return n;
  }
  if (upload_end_) return 0;
  // Nothing queued: a body that can is read straight into libcurl's buffer, where a piece of
  // its own would be copied again.
  if (direct_stream_ != nullptr && !pump_reading_ && upload_next_.empty()) {
    auto read = direct_stream_->read_now(
        std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(buffer), size));
    if (read) {
      if (!*read) {
        upload_error_ = read->error();
        return CURL_READFUNC_ABORT;
      }
      if (**read > 0) return **read;
      upload_end_ = true;
      notify_all_locked();  // the pump ends
      return 0;
    }
  }
  read_paused_ = true;
  want_piece_ = true;
  notify_all_locked();
  return CURL_READFUNC_PAUSE;
}

asio::awaitable<void> Transfer::pump_upload() {
  auto self = shared_from_this();
  // The core stays while the pump runs: its destructor must not race the pump's strand.
  auto core = core_.lock();
  if (!core) co_return;
  std::unique_ptr<RequestBodyStream> stream = std::move(plan_.stream_body);
  // A body read straight into libcurl's buffer is read here only when that could not be done:
  // one piece each time, the read callback asking again. Its first piece waits for the read
  // callback too: read ahead while the connection is made, it cost each file a trip to the
  // blocking pool, a buffer of its own and a copy into libcurl's, where the connection is most
  // often a kept one and the page cache holds the file. Any other body's first piece is read at
  // once.
  const bool direct = stream->reads_now();
  struct Release {
    Transfer* transfer;
    ~Release() { transfer->direct_stream_ = nullptr; }
  } release{this};
  if (direct) direct_stream_ = stream.get();
  // The last piece libcurl took in full goes back to the stream, to read a piece after it into.
  const auto give_back = [this, &stream] {
    Bytes spent;
    {
      std::lock_guard lock(mutex);
      spent = std::exchange(upload_spent_, Bytes());
    }
    if (spent.capacity() > 0) stream->recycle(std::move(spent));
  };
  for (;;) {
    give_back();
    if (direct) {
      try {
        co_await park_until(self, [this] { return want_piece_ || upload_end_ || done_; });
      } catch (...) {
        co_return;
      }
      bool read_through = false;
      {
        std::lock_guard lock(mutex);
        if (done_) co_return;
        read_through = upload_end_;
        if (!read_through) {
          want_piece_ = false;
          pump_reading_ = true;
        }
      }
      if (read_through) {
        // Read to its end by the read callback: what libcurl took last goes back.
        give_back();
        co_return;
      }
    }
    BodyPiece piece;
    try {
      piece = co_await stream->next();
    } catch (...) {
      co_return;  // abandoned (cancelled) or the stream threw
    }
    bool last = false;
    bool ended = false;
    bool wake = false;
    {
      std::lock_guard lock(mutex);
      pump_reading_ = false;
      // What the read callback asked for while this read was under way is this piece: it reads
      // straight on once it has sent it.
      want_piece_ = false;
      if (done_) co_return;
      if (!piece) {
        upload_error_ = piece.error();
        last = true;
      } else if (!*piece) {
        upload_end_ = true;
        last = ended = true;
      } else if ((*piece)->empty()) {
        want_piece_ = true;  // still wanted
        continue;
      } else if (upload_piece_.empty()) {
        upload_piece_ = std::move(**piece);
        upload_offset_ = 0;
      } else {
        upload_next_.push_back(std::move(**piece));
      }
      // libcurl waits for this piece only when it paused for want of one.
      wake = read_paused_;
      read_paused_ = false;
    }
    if (wake) core->apply_pause_state(*this);
    if (last) {
      if (!ended) co_return;
      // The stream takes back the pieces libcurl still sends, for the body after this one.
      try {
        co_await park_until(
            self, [this] { return (upload_piece_.empty() && upload_next_.empty()) || done_; });
      } catch (...) {
        co_return;
      }
      give_back();
      co_return;
    }
    try {
      co_await park_until(self, [this] { return upload_next_.size() < kUploadAhead || done_; });
    } catch (...) {
      co_return;
    }
  }
}

}  // namespace quillon::engine::cloud::detail
