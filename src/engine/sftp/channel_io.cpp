#include "engine/sftp/channel_io.hpp"

#include <fmt/format.h>
#include <libssh/libssh.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <deque>
#include <mutex>
#include <unordered_map>

#include "core/ascii.hpp"

namespace quillon::engine::sftp {

namespace asio = boost::asio;

std::string SftpError::text() const {
  switch (kind) {
    case Kind::Status:
      // Servers often say no more than the code's own name ("Failure"): said once, not twice.
      return message_is_bare() ? status_code_name(status)
                               : fmt::format("{}: {}", status_code_name(status), message);
    case Kind::Io:
      return "I/O: " + message;
    case Kind::Timeout:
      return "Timeout";
    case Kind::LimitExceeded:
      return "Limit exceeded: " + message;
    case Kind::UnexpectedPacket:
      return "Unexpected packet";
    case Kind::UnexpectedBehaviour:
      return message;
  }
  return message;
}

bool SftpError::message_is_bare() const {
  return kind == Kind::Status &&
         (message.empty() || core::ascii_iequals(message, status_code_name(status)));
}

SftpError unexpected_reply(const SftpReply& reply) {
  if (reply.type == PacketType::Status) {
    if (auto status = parse_status(reply.body())) {
      return SftpError{SftpError::Kind::Status, status->code, std::move(status->message)};
    }
    return SftpError{SftpError::Kind::UnexpectedBehaviour, 0,
                     "The server sent a STATUS reply that cannot be read"};
  }
  return SftpError{SftpError::Kind::UnexpectedPacket, 0, {}};
}

SftpResult<void> expect_status_ok(const SftpReply& reply) {
  if (reply.type == PacketType::Status) {
    if (auto status = parse_status(reply.body()); status && status->code == 0) return {};
  }
  return std::unexpected(unexpected_reply(reply));
}

namespace detail {

namespace {

// Larger packets from the server are refused: no reply of this client comes near it.
constexpr std::uint32_t kMaxIncomingPacket = 4u << 20;

// Request bodies from this length on are not copied into one frame with their header.
constexpr std::size_t kSeparateBodyFrom = 16 * 1024;

// The share of the receive window taken since it was last opened that opens it again.
constexpr std::size_t kReopenShare = 8;

// Empty channel reads in a row before the pump waits for the socket.
constexpr int kEmptyReadsBeforeWait = 8;

// The value passed to a request that waits for the server's VERSION.
using Waited = SftpResult<RawPacket>;

struct Pending {
  explicit Pending(const asio::any_io_executor& executor)
      : timer(executor, std::chrono::steady_clock::time_point::max()) {}
  void complete(Waited value) {
    if (result) return;
    result = std::move(value);
    timer.cancel();
  }
  asio::steady_timer timer;
  std::optional<Waited> result;
};

SftpError io_error(std::string detail) {
  return SftpError{SftpError::Kind::Io, 0, std::move(detail)};
}

}  // namespace

class SftpCore : public std::enable_shared_from_this<SftpCore> {
 public:
  SftpCore(SshSessionHandle ssh_session, ssh_channel channel_handle, SftpClientSettings settings)
      : ssh(std::move(ssh_session)),
        channel(channel_handle),
        settings_(settings),
        receive_window_(settings.receive_window),
        kick_(ssh->strand(), std::chrono::steady_clock::time_point::max()) {}

  ~SftpCore() {
    // The last reference goes on the session's strand (the pump, or the task that stopped the
    // client), or when the runtime has stopped; either way nobody else uses libssh now. Once
    // the session has ended, libssh frees its channels itself (at disconnect or with the
    // session).
    if (channel != nullptr && !ssh->is_closed()) {
      ssh->call([&](ssh_session) {
        ssh_channel_free(channel);
        return 0;
      });
    }
  }

  // On the strand: starts the pump, sends INIT and waits for VERSION.
  asio::awaitable<SftpResult<VersionReply>> init() {
    auto self = shared_from_this();
    asio::co_spawn(ssh->strand(), pump(self), asio::detached);
    auto waiter = std::make_shared<Pending>(ssh->strand());
    version_waiter_ = waiter;
    enqueue(frame_packet(PacketType::Init, PacketWriter().u32(kSftpVersion).body()));
    auto packet = co_await wait(waiter);
    version_waiter_.reset();
    if (!packet) co_return std::unexpected(std::move(packet.error()));
    auto version = parse_version(packet->payload());
    if (!version) {
      co_return std::unexpected(SftpError{SftpError::Kind::UnexpectedBehaviour, 0,
                                          "The server's VERSION packet cannot be read"});
    }
    co_return std::move(*version);
  }

  // On the strand: one request with the next id.
  asio::awaitable<SftpResult<SftpReply>> request(PacketType type, Bytes body) {
    if (failure_) co_return std::unexpected(*failure_);
    const std::uint32_t id = next_id_++;
    const auto length = 5 + body.size();  // the type, the id and the body
    const auto limit = limits().max_packet_length;
    if (limit != 0 && length > limit) {
      co_return std::unexpected(SftpError{
          SftpError::Kind::LimitExceeded, 0,
          fmt::format("the request of {} bytes is longer than the server's limit of {} bytes",
                      length, limit)});
    }
    auto waiter = std::make_shared<Pending>(ssh->strand());
    pending_.emplace(id, waiter);
    struct Forget {  // also when the wait is abandoned
      SftpCore* core;
      std::uint32_t id;
      ~Forget() { core->pending_.erase(id); }
    } forget{this, id};
    if (body.size() < kSeparateBodyFrom) {
      enqueue(frame_request(type, id, body));
    } else {
      // A long body (the data of a WRITE) goes out as it is, behind its own header.
      out_.push_back(request_header(type, id, body.size()));
      enqueue(std::move(body));
    }
    auto packet = co_await wait(waiter);
    if (!packet) co_return std::unexpected(std::move(packet.error()));
    SftpReply reply;
    reply.type = static_cast<PacketType>(packet->type);
    reply.bytes = std::move(packet->bytes);
    reply.offset = 5;  // the type byte and the request id
    co_return reply;
  }

  // On the strand: ends the client.
  void stop(std::string why) {
    fail(io_error(std::move(why)));
    if (!channel_closed_ && !ssh->is_closed()) {
      channel_closed_ = true;
      ssh->call([&](ssh_session) { return ssh_channel_close(channel); });
    }
  }

  SftpLimits limits() const {
    std::lock_guard lock(limits_mutex_);
    return limits_;
  }
  void set_limits(const SftpLimits& limits) {
    std::lock_guard lock(limits_mutex_);
    limits_ = limits;
  }

  bool closed() const { return closed_.load(); }

  void set_receive_window(std::size_t bytes) {
    receive_window_ = bytes;
    kick();  // on the strand: the pump's next read opens it
  }

  SshSessionHandle ssh;
  ssh_channel channel;
  VersionReply version;

 private:
  // Waits for the reply of one request under the client's own time-out.
  asio::awaitable<Waited> wait(std::shared_ptr<Pending> waiter) {
    if (!waiter->result) {
      waiter->timer.expires_after(settings_.request_timeout);
      auto [ec] = co_await waiter->timer.async_wait(asio::as_tuple(asio::use_awaitable));
      if (!waiter->result) {
        auto state = co_await asio::this_coro::cancellation_state;
        if (ec && state.cancelled() != asio::cancellation_type::none) {
          throw boost::system::system_error(asio::error::operation_aborted);
        }
        co_return std::unexpected(SftpError{SftpError::Kind::Timeout, 0, {}});
      }
    }
    co_return std::move(*waiter->result);
  }

  // Reads the channel, hands out replies and writes what is queued, until the client ends.
  asio::awaitable<void> pump([[maybe_unused]] std::shared_ptr<SftpCore> self) {
    try {
      while (!failure_) {
        if (ssh->is_closed()) {  // the channel is gone with the session
          fail(io_error(ssh->error_text()));
          break;
        }
        int empty_reads = 0;
        for (;;) {
          const int n = read_channel();
          if (n > 0) {
            empty_reads = 0;
            const bool handed_out = hand_out_packets();
            if (failure_) break;
            // Let the waiting request run now, so that the transfer asks for the next block
            // while the rest arrives.
            if (handed_out) {
              co_await asio::post(ssh->strand(), asio::use_awaitable);
              if (failure_ || ssh->is_closed()) break;
            }
            continue;
          }
          if (n < 0) {
            fail(io_error(n == SSH_EOF ? std::string("The server closed the SFTP channel")
                                       : ssh->error_text()));
            break;
          }
          // libssh takes the socket a few KiB per call and gives nothing until a whole SSH
          // packet is in: an empty read often means more is there. Waiting (which looks at the
          // socket first) only after several in a row saves a system call per piece.
          if (++empty_reads == kEmptyReadsBeforeWait) break;
        }
        if (failure_) break;
        flush();
        if (failure_) break;
        kick_.expires_at(std::chrono::steady_clock::time_point::max());
        co_await ssh->wait_io(&kick_);
      }
    } catch (const std::exception& e) {
      fail(io_error(e.what()));
    }
  }

  // Takes what the channel holds into the framer: the bytes taken, 0 for none yet, or SSH_EOF
  // or SSH_ERROR. libssh opens the channel's window only as far as a read asks for beyond what
  // it holds, so a read that asked for no more than the next packet would let the server send
  // about a megabyte per round trip, however many replies are in flight. So a read asks for
  // the receive window and a share more, into a buffer that holds it all; only once that share
  // has been taken since the window was last opened does the count go past what libssh holds
  // and the window, which opens it again with one WINDOW_ADJUST rather than one per read, and
  // never below the receive window.
  int read_channel() {
    const std::size_t window = receive_window_.load();
    const std::size_t share = window / kReopenShare;
    if (inbox_size_ < window + share) {
      inbox_ = std::make_unique_for_overwrite<std::uint8_t[]>(window + share);
      inbox_size_ = window + share;
    }
    const bool reopen = window != opened_window_ || taken_since_open_ >= share;
    const auto count = static_cast<std::uint32_t>(reopen ? window + share : window);
    int n = ssh->call(
        [&](ssh_session) { return ssh_channel_read_timeout(channel, inbox_.get(), count, 0, 0); });
    if (n < 0) return n;
    if (reopen) {
      opened_window_ = window;
      taken_since_open_ = 0;
    }
    if (n == 0) {
      return ssh->call([&](ssh_session) { return ssh_channel_is_eof(channel); }) ? SSH_EOF : 0;
    }
    taken_since_open_ += static_cast<std::size_t>(n);
    framer_.feed(std::span(inbox_.get(), static_cast<std::size_t>(n)));
    return n;
  }

  // Whether a waiting request got its reply.
  bool hand_out_packets() {
    bool handed_out = false;
    while (auto next = framer_.next()) {
      if (!*next) {
        fail(SftpError{SftpError::Kind::UnexpectedBehaviour, 0, std::move(next->error())});
        return handed_out;
      }
      RawPacket packet = std::move(**next);
      if (packet.type == static_cast<std::uint8_t>(PacketType::Version)) {
        if (auto waiter = version_waiter_.lock()) {
          waiter->complete(std::move(packet));
          handed_out = true;
        }
        continue;
      }
      PacketReader reader(packet.payload());
      const auto id = reader.u32();
      if (!id) {
        fail(SftpError{SftpError::Kind::UnexpectedBehaviour, 0,
                       "The server sent a reply without a request id"});
        return handed_out;
      }
      // A reply to a request that is no longer waited for (given up) is dropped.
      if (auto it = pending_.find(*id); it != pending_.end()) {
        it->second->complete(std::move(packet));
        handed_out = true;
      }
    }
    return handed_out;
  }

  void enqueue(Bytes frame) {
    out_.push_back(std::move(frame));
    flush();
    kick();
  }

  // Makes the pump look again at what it waits for. The expiry in the past stays until the
  // pump resets it, so a kick is never lost, even before the pump's wait has begun.
  void kick() { kick_.expires_at(std::chrono::steady_clock::time_point()); }

  // Writes queued packets as far as the channel's window and libssh take them.
  void flush() {
    while (!out_.empty() && !failure_) {
      if (ssh->is_closed()) {
        fail(io_error(ssh->error_text()));
        return;
      }
      const auto& front = out_.front();
      const auto left = front.size() - out_offset_;
      const int n = ssh->call([&](ssh_session) {
        return ssh_channel_write(channel, front.data() + out_offset_,
                                 static_cast<std::uint32_t>(std::min<std::size_t>(left, 1 << 20)));
      });
      if (n < 0) {
        fail(io_error(ssh->error_text()));
        return;
      }
      if (n == 0) return;  // the window is full: the pump goes on once the server opens it
      out_offset_ += static_cast<std::size_t>(n);
      if (out_offset_ == front.size()) {
        out_.pop_front();
        out_offset_ = 0;
      }
    }
  }

  void fail(SftpError error) {
    if (failure_) return;
    failure_ = std::move(error);
    closed_ = true;
    out_.clear();
    auto pending = std::move(pending_);
    pending_.clear();
    for (auto& [id, waiter] : pending) waiter->complete(std::unexpected(*failure_));
    if (auto waiter = version_waiter_.lock()) waiter->complete(std::unexpected(*failure_));
    kick();
  }

  SftpClientSettings settings_;
  std::atomic<std::size_t> receive_window_;
  asio::steady_timer kick_;
  PacketFramer framer_{kMaxIncomingPacket};
  std::unique_ptr<std::uint8_t[]> inbox_;
  std::size_t inbox_size_ = 0;
  std::size_t opened_window_ = 0;  // the window the last read that opened it asked for
  std::size_t taken_since_open_ = 0;
  std::uint32_t next_id_ = 1;
  std::unordered_map<std::uint32_t, std::shared_ptr<Pending>> pending_;
  std::weak_ptr<Pending> version_waiter_;
  std::deque<Bytes> out_;
  std::size_t out_offset_ = 0;
  std::optional<SftpError> failure_;
  std::atomic<bool> closed_{false};
  bool channel_closed_ = false;
  mutable std::mutex limits_mutex_;
  SftpLimits limits_;
};

}  // namespace detail

SftpClient::SftpClient(std::shared_ptr<detail::SftpCore> core) : core_(std::move(core)) {}

SftpClient::~SftpClient() {
  const auto strand = core_->ssh->strand();
  asio::post(strand, [core = std::move(core_)] { core->stop("The SFTP session has ended"); });
}

asio::awaitable<SftpResult<SftpSessionHandle>> SftpClient::start(SshSessionHandle ssh,
                                                                 ssh_channel_struct* channel,
                                                                 SftpClientSettings settings) {
  auto core = std::make_shared<detail::SftpCore>(ssh, channel, settings);
  // Owned from here on, so that a failed or abandoned start still ends the client.
  SftpSessionHandle client(new SftpClient(core));
  auto task = [core]() { return core->init(); };
  auto version = co_await await_on_strand(ssh->strand(), std::move(task));
  if (!version) co_return std::unexpected(std::move(version.error()));
  core->version = std::move(*version);
  co_return client;
}

std::uint32_t SftpClient::version() const { return core_->version.version; }

const std::vector<std::pair<std::string, std::string>>& SftpClient::extensions() const {
  return core_->version.extensions;
}

std::optional<std::string_view> SftpClient::extension(std::string_view name) const {
  for (const auto& [key, data] : core_->version.extensions) {
    if (key == name) return std::string_view(data);
  }
  return std::nullopt;
}

void SftpClient::set_receive_window(std::size_t bytes) {
  asio::post(core_->ssh->strand(), [core = core_, bytes] { core->set_receive_window(bytes); });
}

SftpLimits SftpClient::limits() const { return core_->limits(); }
void SftpClient::set_limits(const SftpLimits& limits) { core_->set_limits(limits); }

asio::awaitable<SftpResult<SftpReply>> SftpClient::request(PacketType type, Bytes body) {
  auto task = [core = core_, type, body = std::move(body)]() mutable {
    return core->request(type, std::move(body));
  };
  co_return co_await await_on_strand(core_->ssh->strand(), std::move(task));
}

asio::awaitable<SftpResult<SftpReply>> SftpClient::extended(std::string name, Bytes data) {
  PacketWriter w;
  w.string(name).raw(data);
  co_return co_await request(PacketType::Extended, w.take());
}

asio::awaitable<SftpResult<std::string>> SftpClient::realpath(std::string path) {
  PacketWriter w;
  w.string(path);
  auto reply = co_await request(PacketType::Realpath, w.take());
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (reply->type != PacketType::Name) co_return std::unexpected(unexpected_reply(*reply));
  auto names = parse_name(reply->body());
  if (!names) {
    co_return std::unexpected(SftpError{SftpError::Kind::UnexpectedBehaviour, 0,
                                        "The server's NAME reply cannot be read"});
  }
  if (names->empty()) co_return std::string();
  co_return std::move(names->front().filename);
}

asio::awaitable<SftpResult<SftpLimits>> SftpClient::query_limits() {
  auto reply = co_await extended("limits@openssh.com", Bytes());
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (reply->type != PacketType::ExtendedReply) co_return std::unexpected(unexpected_reply(*reply));
  auto limits = parse_limits(reply->body());
  if (!limits) {
    co_return std::unexpected(SftpError{SftpError::Kind::UnexpectedBehaviour, 0,
                                        "The server's limits reply cannot be read"});
  }
  co_return *limits;
}

asio::awaitable<SftpResult<void>> SftpClient::close_handle(std::string handle) {
  PacketWriter w;
  w.string(handle);
  auto reply = co_await request(PacketType::Close, w.take());
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return expect_status_ok(*reply);
}

asio::awaitable<void> SftpClient::close() {
  auto task = [core = core_]() -> asio::awaitable<void> {
    core->stop("The SFTP session has been closed");
    co_return;
  };
  co_await await_on_strand(core_->ssh->strand(), std::move(task));
}

bool SftpClient::is_closed() const { return core_->closed(); }

const SshSessionHandle& SftpClient::ssh() const { return core_->ssh; }

}  // namespace quillon::engine::sftp
