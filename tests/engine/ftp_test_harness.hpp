#pragma once
// What the FTP tests share: the connection tests' harness (runtime, command context, event
// pump, prompt answers) with the FTP tests' views of the log, sites, and raw sessions on a
// plain control connection.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/server.hpp"
#include "engine/events.hpp"
#include "engine/ftp/session.hpp"
#include "engine/speed_limiter.hpp"
#include "net_test_harness.hpp"

namespace quillon::engine::ftp::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The connection tests' harness with a speed limiter and the FTP tests' views of the log.
class FtpHarness : public net_testing::NetHarness {
 public:
  using PromptResponder = std::function<std::optional<PromptAnswer>(const EnginePrompt&)>;

  FtpHarness() { ctx.speed_limiter = std::make_shared<SpeedLimiter>(options); }

  void answer_prompts(PromptResponder responder) {
    NetHarness::answer_prompts([responder = std::move(responder)](const PromptEvent& event) {
      return responder(event.prompt);
    });
  }

  std::vector<LogMessage> logs() { return events_of<LogMessage>(); }
  bool logged(core::LogKind kind, std::string_view text) {
    for (const auto& log : logs()) {
      if (log.kind == kind && log.text == text) return true;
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
