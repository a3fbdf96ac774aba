#pragma once
// What the FTP tests share: an engine runtime, a command context with its own event channel,
// trust store and cancel signal, a pump that collects the events (and answers prompts the way
// a test wants), and helpers to run an FTP coroutine to its end from the test thread.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/options.hpp"
#include "core/server.hpp"
#include "engine/blocking.hpp"
#include "engine/context.hpp"
#include "engine/events.hpp"
#include "engine/ftp/session.hpp"
#include "engine/runtime.hpp"
#include "engine/runtime_core.hpp"
#include "engine/speed_limiter.hpp"
#include "storage/trust_store.hpp"
#include "support/temp_dir.hpp"

namespace quillon::engine::ftp::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

class FtpHarness {
 public:
  using Responder = std::function<std::optional<PromptAnswer>(const EnginePrompt&)>;

  FtpHarness() : runtime_(2, 2), options(core::options_store_new()) {
    auto [event_sender, event_receiver] = make_engine_event_channel();
    events_ = std::move(event_receiver);
    auto [answer_sender, answer_receiver] = make_channel<PromptAnswerPair>();
    answers_ = std::move(answer_sender);
    ctx.options = options;
    ctx.events.channel = std::move(event_sender);
    ctx.events.session_id = 1;
    ctx.cancel = std::make_shared<CancelSignal>();
    ctx.prompt_lock = std::make_shared<PromptLock>();
    ctx.prompt_lock->answers = std::move(answer_receiver);
    ctx.speed_limiter = std::make_shared<SpeedLimiter>(options);
    trust_store = std::make_shared<storage::TrustStore>(options, settings_.path());
    ctx.trust_store = trust_store;
    ctx.blocking = runtime_.handle()->blocking;
    pump_ = std::thread([this] { pump(); });
  }

  ~FtpHarness() {
    stop_ = true;
    pump_.join();
    runtime_.shutdown();
  }

  // Runs a coroutine on a new strand and waits for its value.
  template <class T>
  T run(asio::awaitable<T> task, std::chrono::seconds limit = 60s) {
    auto strand = runtime_.handle()->make_strand();
    auto future = asio::co_spawn(*strand, std::move(task), asio::use_future);
    if (future.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "the coroutine did not finish; log so far:\n" << log_text();
      std::abort();
    }
    settle();
    return future.get();
  }
  // Starts a coroutine and returns its future (for tests that act while it runs).
  template <class T>
  std::future<T> start(asio::awaitable<T> task) {
    auto strand = runtime_.handle()->make_strand();
    return asio::co_spawn(*strand, std::move(task), asio::use_future);
  }

  // A new command: the cancel mark moves to the signal's present count.
  void new_command() { ctx.cancel_mark = ctx.cancel->count(); }
  void cancel() { ctx.cancel->raise(); }

  void answer_prompts(Responder responder) {
    std::lock_guard lock(mutex_);
    responder_ = std::move(responder);
  }

  std::vector<EngineEvent> events() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  std::vector<LogMessage> logs() {
    std::vector<LogMessage> out;
    for (auto& event : events()) {
      if (auto* log = std::get_if<LogMessage>(&event)) out.push_back(*log);
    }
    return out;
  }
  template <class E>
  std::vector<E> events_of() {
    std::vector<E> out;
    for (auto& event : events()) {
      if (auto* e = std::get_if<E>(&event)) out.push_back(*e);
    }
    return out;
  }
  // Whether a line of that kind and text was logged (waits briefly for the pump).
  bool logged(core::LogKind kind, std::string_view text) {
    for (int i = 0; i < 50; ++i) {
      for (const auto& log : logs()) {
        if (log.kind == kind && log.text == text) return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  bool any_log_contains(std::string_view part) {
    for (const auto& log : logs()) {
      if (log.text.find(part) != std::string::npos) return true;
    }
    return false;
  }
  std::vector<std::string> sent_commands() {
    std::vector<std::string> out;
    for (const auto& log : logs()) {
      if (log.kind == core::LogKind::Command) out.push_back(log.text);
    }
    return out;
  }
  std::string log_text() {
    std::string out;
    for (const auto& log : logs()) {
      out += std::to_string(static_cast<int>(log.kind)) + " " + log.text + "\n";
    }
    return out;
  }
  void clear_events() {
    std::lock_guard lock(mutex_);
    seen_.clear();
  }
  // Waits until the pump has taken every event sent so far.
  void settle() {
    for (;;) {
      const auto before = pumped_.load();
      std::this_thread::sleep_for(20ms);
      if (pumped_.load() == before) return;
    }
  }

  void set_option(core::OptionId id, std::string_view value) {
    core::options_set_string(*options, id, value);
  }

  RuntimeHandle runtime() const { return runtime_.handle(); }

 private:
  void pump() {
    while (!stop_) {
      bool any = false;
      while (auto pair = events_.try_receive()) {
        any = true;
        std::optional<std::pair<std::uint64_t, PromptAnswer>> answer;
        {
          std::lock_guard lock(mutex_);
          if (auto* prompt = std::get_if<PromptEvent>(&pair->second); prompt && responder_) {
            if (auto reply = responder_(prompt->prompt)) {
              answer.emplace(prompt->request_id, std::move(*reply));
            }
          }
          seen_.push_back(std::move(pair->second));
        }
        ++pumped_;
        if (answer) (void)answers_.send(std::move(*answer));
      }
      if (!any) std::this_thread::sleep_for(2ms);
    }
  }

  test::TempDir settings_{"quillon-ftp-settings"};
  EngineRuntime runtime_;

 public:
  core::OptionsPtr options;
  std::shared_ptr<storage::TrustStore> trust_store;
  CommandContext ctx;

 private:
  EngineEventReceiver events_;
  PromptAnswerSender answers_;
  std::mutex mutex_;
  Responder responder_;
  std::vector<EngineEvent> seen_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> pumped_{0};
  std::thread pump_;
};

// A plain FTP site on 127.0.0.1 (protocol 6 unless given).
inline core::Server loopback_site(std::uint16_t port, core::Protocol protocol = 6) {
  core::Server server;
  server.host = "127.0.0.1";
  server.port = port;
  server.protocol = protocol;
  return server;
}

inline core::Credentials password_credentials(std::string user, std::string password) {
  core::Credentials credentials;
  credentials.logon_type = core::LogonType::Password;
  credentials.user = std::move(user);
  credentials.password = std::move(password);
  return credentials;
}

// Accepts every certificate for this run.
inline std::optional<PromptAnswer> accept_certificates(const EnginePrompt& prompt) {
  if (std::holds_alternative<CertificatePrompt>(prompt)) {
    return PromptAnswer{CertificateAnswer{true, false, false}};
  }
  return std::nullopt;
}

// A session on a plain control connection to 127.0.0.1:port, without greeting or sign-in
// (Latin-1, connected, logging through the harness).
inline Task<std::unique_ptr<FtpSession>> raw_session(FtpHarness& h, std::uint16_t port) {
  TcpSocket socket(co_await asio::this_coro::executor);
  co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
  auto session = std::make_unique<FtpSession>();
  session->peer_addr = socket.remote_endpoint();
  session->local_ip = socket.local_endpoint().address();
  session->control.reader.put_stream(std::move(socket));
  session->control.host = "127.0.0.1";
  session->control.port = port;
  session->control.options = h.options;
  session->control.events = h.ctx.events;
  session->site = loopback_site(port);
  session->control_host = "127.0.0.1";
  session->last_activity = std::chrono::steady_clock::now();
  co_return session;
}

// Runs `f` (FtpSession& -> Task<R>) on a raw session to the port; gives its value.
template <class F>
auto with_raw_session(FtpHarness& h, std::uint16_t port, F f) {
  using R = typename std::invoke_result_t<F, FtpSession&>::value_type;
  auto body = [&h, port, &f]() -> Task<R> {
    auto session = co_await raw_session(h, port);
    co_return co_await f(*session);
  };
  return h.run(body());
}

}  // namespace quillon::engine::ftp::testing
