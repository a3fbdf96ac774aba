#pragma once
// One SSH connection: libssh in non-blocking mode over the already connected socket (libssh
// gets a duplicate of its descriptor, so connections through a proxy work alike), driven from
// a strand of its own. Every libssh call runs on that strand; a call that would block is
// repeated once the socket is readable (or writable while libssh has output queued). libssh's
// own configuration files and known_hosts are never read: the trust store decides about host
// keys.
//
// The session also watches what libssh reports of its key exchanges: the negotiated
// algorithms are logged after each one, and a re-key that presents another host key than the
// one accepted at connect ends the session. After sign-in it sends keep-alives when the server
// has been silent, and ends the session after three of them went unanswered.
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "engine/events.hpp"

struct ssh_session_struct;  // libssh's session; ssh_session is a pointer to it

namespace quillon::core {
class Options;
}

namespace quillon::engine::sftp {

// Awaits `task` (a callable that gives an awaitable) run as a coroutine of its own on `strand`.
// A cancellation of the awaiting coroutine reaches the task, on the strand, until the task has
// ended. (asio's own forwarding, co_spawn handed the awaiting coroutine's slot, posts a pointer
// into the handler it keeps in that slot; the awaiting coroutine replaces that handler once the
// task has ended, and a cancellation that came just before then ran on a handler that was gone.)
template <class Strand, class F, class A = std::invoke_result_t<F&>>
A await_on_strand(Strand strand, F task) {
  using T = typename A::value_type;
  struct Forward {
    boost::asio::cancellation_signal signal;
    bool ended = false;  // read and written on the strand
  };
  auto forward = std::make_shared<Forward>();
  boost::asio::cancellation_state state = co_await boost::asio::this_coro::cancellation_state;
  struct Outer {
    boost::asio::cancellation_slot slot;
    ~Outer() {
      if (slot.is_connected()) slot.clear();
    }
  } outer{state.slot()};
  if (outer.slot.is_connected()) {
    outer.slot.assign([strand, forward](boost::asio::cancellation_type type) {
      boost::asio::dispatch(strand, [forward, type] {
        if (!forward->ended) forward->signal.emit(type);
      });
    });
  }
  auto run = [forward, task = std::move(task)]() mutable -> A {
    struct Ended {
      std::shared_ptr<Forward> forward;
      ~Ended() { forward->ended = true; }
    } ended{forward};
    A inner = task();
    if constexpr (std::is_void_v<T>) {
      co_await std::move(inner);
    } else {
      co_return co_await std::move(inner);
    }
  };
  auto bound =
      boost::asio::bind_cancellation_slot(forward->signal.slot(), boost::asio::use_awaitable);
  if constexpr (std::is_void_v<T>) {
    co_await boost::asio::co_spawn(strand, std::move(run), bound);
  } else {
    co_return co_await boost::asio::co_spawn(strand, std::move(run), bound);
  }
}

// The SSH client configuration of one connection, in libssh's terms.
struct SshConfig {
  std::vector<std::string> key_exchange;
  std::vector<std::string> host_keys;
  std::vector<std::string> ciphers;
  std::vector<std::string> macs;
  std::vector<std::string> compression;
  std::uint64_t rekey_bytes = 1073741824;
  std::uint32_t rekey_seconds = 3600;
  std::chrono::seconds keepalive_interval{60};
  int keepalive_max_unanswered = 3;
};

// The configuration every connection uses: compression from option "SFTP compression", the
// keep-alive interval from option "TCP Keepalive Interval" (minutes, at least 1), and the
// host-key algorithms with those of the stored key types first.
SshConfig sftp_ssh_config(const core::Options& options,
                          std::span<const std::string> known_key_types);

// What one key exchange settled on.
struct NegotiatedAlgorithms {
  std::string kex;
  std::string host_key;
  std::string cipher;       // client to server
  std::string mac;          // client to server
  std::string compression;  // client to server
  std::string compression_in;
};

// "Key exchange: {}, host key: {}, cipher: {}, MAC: {}, compression: {}" (compression "zlib"
// when either direction compresses, else "none").
std::string negotiated_algorithms_line(const NegotiatedAlgorithms& algorithms);

// The algorithms of libssh's report "Negotiated kex,hostkey,cipher,cipher,mac,mac,comp,comp,
// lang,lang"; nothing when the text is not such a report.
std::optional<NegotiatedAlgorithms> parse_negotiated_report(std::string_view text);

class SshSession : public std::enable_shared_from_this<SshSession> {
 public:
  using Executor = boost::asio::strand<boost::asio::any_io_executor>;
  // What a step gives while libssh waits for the network.
  static constexpr int kAgain = std::numeric_limits<int>::min();
  using Step = std::function<int(ssh_session_struct*)>;

  // Sets libssh up over the connected socket to host:port with the configuration; log lines
  // (negotiated algorithms, a changed key at re-key) go to `events`. The error is libssh's
  // text.
  static std::expected<std::shared_ptr<SshSession>, std::string> create(
      boost::asio::ip::tcp::socket socket, const std::string& host, std::uint16_t port,
      const SshConfig& config, EventSender events);
  ~SshSession();
  SshSession(const SshSession&) = delete;
  SshSession& operator=(const SshSession&) = delete;

  // Calls `step` on the session's strand until it gives something other than kAgain, waiting
  // for the socket between calls. Honours Asio cancellation (the step is then abandoned; a
  // half-done exchange leaves the session unusable, which its callers then drop). A session
  // that has ended gives SSH_ERROR without calling the step.
  boost::asio::awaitable<int> drive(Step step);

  // The SSH start: identification strings and the first key exchange. SSH_OK or SSH_ERROR.
  boost::asio::awaitable<int> start();

  // Runs `fn` once on the strand, without waiting for the network.
  template <class R>
  boost::asio::awaitable<R> run(std::function<R(ssh_session_struct*)> fn);

  // For code already on the strand: one libssh call with the session's log capture around it,
  // then the checks that follow a key exchange.
  template <class F>
  auto call(F&& fn) {
    enter_libssh();
    struct Leave {
      SshSession* self;
      ~Leave() { self->leave_libssh(); }
    } leave{this};
    return fn(session_);
  }

  // For code already on the strand: waits until the socket is readable, writable while
  // libssh has output queued, `kick` (if given) expires or is cancelled, or a keep-alive is
  // due (it is then sent, or the session ended after too many unanswered ones). Honours Asio
  // cancellation by throwing operation_aborted.
  boost::asio::awaitable<void> wait_io(boost::asio::steady_timer* kick);

  const Executor& strand() const { return strand_; }

  // True once the session has ended: the server closed the connection, a transport error,
  // a changed host key at re-key, unanswered keep-alives, or a disconnect.
  bool is_closed() const { return closed_.load(); }
  // Ends the session now (strand only); `reason` becomes the error text of later calls.
  void close(std::string reason);
  // Sends SSH_MSG_DISCONNECT (reason 11, by application) and ends the session.
  boost::asio::awaitable<void> disconnect();

  // The error text of the last failed libssh call, or why the session ended (strand only).
  std::string error_text();
  // The same, from anywhere.
  boost::asio::awaitable<std::string> last_error();

  // The server's host key as the Base64 text of its public-key blob (strand only).
  std::expected<std::string, std::string> server_key_base64();
  // The key accepted for this connection; a re-key presenting another one ends the session.
  void set_accepted_host_key(std::string key_base64);

  // After the first key exchange (strand only): logs the negotiated algorithms from libssh's
  // getters when its log did not report them (a libssh other than 0.10 may word it otherwise).
  void report_first_key_exchange();

  // The RSA signature algorithm libssh will use for user authentication: "rsa-sha2-512" or
  // "rsa-sha2-256" as the server announced them in "server-sig-algs"; nothing when it
  // announced neither or sent no extension list.
  std::optional<std::string> rsa_signature_algorithm() const;

  // The user-authentication banner when one arrived since the last call (strand only).
  std::optional<std::string> take_new_banner();

  // Sign-in is over: keep-alives start, and libssh's log is read at a lower detail.
  void signed_in();
  // The connection is set up (strand only): what the server sends is acknowledged as the
  // kernel sees fit again (see `acknowledge_at_once`).
  void set_up();

 private:
  SshSession(Executor strand, boost::asio::ip::tcp::socket socket, EventSender events);

  static void on_libssh_log(int priority, const char* function, const char* buffer,
                            void* userdata);
  void libssh_log(int priority, std::string_view text);
  void enter_libssh();
  void leave_libssh();
  void after_key_exchange();
  NegotiatedAlgorithms current_algorithms();
  boost::asio::awaitable<void> wait_socket(boost::asio::ip::tcp::socket::wait_type type);
  boost::asio::awaitable<void> wait_timer(boost::asio::steady_timer& timer);
  void keepalive_due();
  // POLLIN and POLLOUT as the socket is ready now, without waiting.
  short socket_ready_now(bool want_write) const;
  void heard_from_server();
  // Until the connection is set up, every wait for the server first asks the kernel to
  // acknowledge at once what arrives (TCP_QUICKACK, which a send may undo, so it is asked again
  // each time). The set-up is a run of small exchanges: where the server sends two messages in
  // a row (its host keys after the sign-in, then the channel's confirmation), its Nagle holds
  // the second until the first is acknowledged, and a delayed acknowledgement here would cost
  // the connect 40 ms.
  void acknowledge_at_once();

  Executor strand_;
  boost::asio::ip::tcp::socket socket_;
  EventSender events_;
  ssh_session_struct* session_ = nullptr;
  // The duplicate descriptor given to libssh, which closes it only when the connection fails.
  int libssh_fd_ = -1;
  std::atomic<bool> closed_{false};
  std::string closed_reason_;

  // libssh's log of the running call and what it told.
  int log_depth_ = 0;
  int log_level_ = 3;
  using LogCallback = void (*)(int, const char*, const char*, void*);
  LogCallback saved_log_callback_ = nullptr;
  void* saved_log_userdata_ = nullptr;
  int saved_log_level_ = 0;
  std::optional<NegotiatedAlgorithms> pending_negotiated_;
  bool key_exchange_done_ = false;
  bool saw_negotiated_report_ = false;
  std::string server_sig_algs_;
  std::optional<std::string> accepted_key_;
  std::string last_banner_;
  bool setting_up_ = true;  // see acknowledge_at_once

  // Keep-alive state.
  bool keepalive_enabled_ = false;
  std::chrono::seconds keepalive_interval_{60};
  int keepalive_max_ = 3;
  int unanswered_ = 0;
  std::chrono::steady_clock::time_point last_heard_;
};

using SshSessionHandle = std::shared_ptr<SshSession>;

template <class R>
boost::asio::awaitable<R> SshSession::run(std::function<R(ssh_session_struct*)> fn) {
  // The task is named before it is awaited: g++ 12 destroys a capturing lambda written
  // inside a co_await expression twice.
  auto task = [self = shared_from_this(), fn = std::move(fn)]() -> boost::asio::awaitable<R> {
    co_return self->call(fn);
  };
  co_return co_await await_on_strand(strand_, std::move(task));
}

}  // namespace quillon::engine::sftp
