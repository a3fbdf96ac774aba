#pragma once
// What the connection-layer peer tests share: an engine runtime with a command context
// (event channel, cancel signal, prompt channel, trust store in a private folder), a pump
// that collects events and answers prompts, a small loopback echo server to tunnel to, and
// listeners that misbehave (never answer, never accept).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/options.hpp"
#include "engine/context.hpp"
#include "engine/events.hpp"
#include "engine/runtime.hpp"
#include "engine/runtime_core.hpp"
#include "storage/trust_store.hpp"
#include "support/temp_dir.hpp"

namespace quillon::engine::net_testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

class NetHarness {
 public:
  using Responder = std::function<std::optional<PromptAnswer>(const PromptEvent&)>;

  NetHarness() : runtime_(2, 2), options(core::options_store_new()) {
    auto [events, receiver] = make_engine_event_channel();
    events_ = std::move(receiver);
    auto [answers, answer_receiver] = make_channel<PromptAnswerPair>();
    answers_ = std::move(answers);
    ctx.options = options;
    ctx.events.channel = std::move(events);
    ctx.events.session_id = 1;
    ctx.cancel = std::make_shared<CancelSignal>();
    ctx.prompt_lock = std::make_shared<PromptLock>();
    ctx.prompt_lock->answers = std::move(answer_receiver);
    trust_store = std::make_shared<storage::TrustStore>(options, settings_.path());
    ctx.trust_store = trust_store;
    ctx.blocking = runtime_.handle()->blocking;
    strand_ = *runtime_.handle()->make_strand();
    pump_ = std::thread([this] { pump(); });
  }
  ~NetHarness() {
    stop_ = true;
    pump_.join();
    strand_ = {};  // a strand must not outlive its loop
    runtime_.shutdown();
  }

  template <class T>
  std::future<T> start(asio::awaitable<T> task) {
    return asio::co_spawn(strand_, std::move(task), asio::use_future);
  }
  template <class T>
  T run(asio::awaitable<T> task, std::chrono::seconds limit = 60s) {
    auto future = start(std::move(task));
    if (future.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "the coroutine did not finish; log so far:\n" << log_text();
      std::abort();
    }
    return future.get();
  }

  void set(core::OptionId id, std::string_view value) {
    core::options_set_string(*options, id, value);
  }
  void new_command() { ctx.cancel_mark = ctx.cancel->count(); }
  void cancel() { ctx.cancel->raise(); }
  // Answers each prompt with what the responder gives (none: leaves it open).
  void answer_prompts(Responder responder) {
    std::lock_guard lock(mutex_);
    responder_ = std::move(responder);
  }

  std::vector<EngineEvent> events() {
    drain_events();  // everything sent so far, however busy the machine is
    std::lock_guard lock(mutex_);
    return seen_;
  }
  template <class E>
  std::vector<E> events_of() {
    std::vector<E> out;
    for (auto& e : events()) {
      if (auto* x = std::get_if<E>(&e)) out.push_back(std::move(*x));
    }
    return out;
  }
  // The log lines so far, as "kind text" (kind 0 status, 1 error).
  std::vector<std::string> log_lines() {
    std::vector<std::string> out;
    for (const auto& log : events_of<LogMessage>()) {
      out.push_back(fmt::format("{} {}", static_cast<int>(log.kind), log.text));
    }
    return out;
  }
  std::string log_text() {
    std::string out;
    for (const auto& line : log_lines()) out += line + "\n";
    return out;
  }
  // Waits until a log line contains the text.
  bool wait_for_log(std::string_view part, std::chrono::milliseconds limit = 10s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      for (const auto& line : log_lines()) {
        if (line.find(part) != std::string::npos) return true;
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  void clear_events() {
    drain_events();  // the events already sent are cleared as well
    std::lock_guard lock(mutex_);
    seen_.clear();
  }

 private:
  // Takes every event sent so far, answering prompts as they come. The pump thread and the
  // test thread both call it; one drain at a time, so no event is ever between the channel
  // and the list while a test reads the list.
  bool drain_events() {
    std::lock_guard drain(drain_mutex_);
    bool any = false;
    while (auto pair = events_.try_receive()) {
      any = true;
      std::optional<PromptAnswerPair> answer;
      {
        std::lock_guard lock(mutex_);
        if (auto* prompt = std::get_if<PromptEvent>(&pair->second); prompt && responder_) {
          if (auto reply = responder_(*prompt)) answer.emplace(prompt->request_id, *reply);
        }
        seen_.push_back(std::move(pair->second));
      }
      if (answer) (void)answers_.send(std::move(*answer));
    }
    return any;
  }

  void pump() {
    while (!stop_) {
      if (!drain_events()) std::this_thread::sleep_for(2ms);
    }
  }

  test::TempDir settings_{"quillon-net-settings"};
  EngineRuntime runtime_;
  // Every task runs on one strand, as the commands of an engine session do.
  asio::any_io_executor strand_;

 public:
  core::OptionsPtr options;
  std::shared_ptr<storage::TrustStore> trust_store;
  CommandContext ctx;

 private:
  EngineEventReceiver events_;
  PromptAnswerSender answers_;
  std::mutex mutex_;
  std::mutex drain_mutex_;
  Responder responder_;
  std::vector<EngineEvent> seen_;
  std::atomic<bool> stop_{false};
  std::thread pump_;
};

// A listening TCP socket on a loopback address and a free port.
inline int listen_loopback(const char* address, int backlog, std::uint16_t* port) {
  bool v6 = std::string_view(address).find(':') != std::string_view::npos;
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, address, &a->sin6_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &a->sin_addr);
    len = sizeof *a;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, backlog) != 0) {
    ::close(fd);
    return -1;
  }
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  *port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                   : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return fd;
}

// Sends a greeting to each client, then echoes what it receives.
class EchoServer {
 public:
  explicit EchoServer(std::string greeting = "hello from the target\n",
                      const char* address = "127.0.0.1")
      : greeting_(std::move(greeting)) {
    fd_ = listen_loopback(address, 16, &port_);
    if (fd_ < 0) throw std::runtime_error("echo server: cannot listen");
    thread_ = std::thread([this] { serve(); });
  }
  ~EchoServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
    std::lock_guard lock(mutex_);
    for (int c : clients_) ::shutdown(c, SHUT_RDWR);
    for (auto& t : workers_) t.join();
    for (int c : clients_) ::close(c);
  }
  std::uint16_t port() const { return port_; }
  int accepted() const { return accepted_.load(); }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ++accepted_;
      std::lock_guard lock(mutex_);
      clients_.push_back(c);
      workers_.emplace_back([this, c] {
        if (!greeting_.empty()) (void)!::send(c, greeting_.data(), greeting_.size(), MSG_NOSIGNAL);
        char buf[4096];
        for (;;) {
          ssize_t n = ::recv(c, buf, sizeof buf, 0);
          if (n <= 0) break;
          (void)!::send(c, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL);
        }
      });
    }
  }

  std::string greeting_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<int> clients_;
  std::vector<std::thread> workers_;
};

// A port that takes connections (the kernel completes them) but never says a word.
class SilentListener {
 public:
  SilentListener() { fd_ = listen_loopback("127.0.0.1", 8, &port_); }
  ~SilentListener() { ::close(fd_); }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A port whose accept queue is full, so that a new connection attempt hangs (its SYN is
// dropped) instead of being accepted or refused.
class FullListener {
 public:
  FullListener() {
    fd_ = listen_loopback("127.0.0.1", 0, &port_);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < 2; ++i) {
      int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      (void)!::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
      fillers_.push_back(c);
    }
    std::this_thread::sleep_for(100ms);
  }
  ~FullListener() {
    for (int c : fillers_) ::close(c);
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::vector<int> fillers_;
};

}  // namespace quillon::engine::net_testing
