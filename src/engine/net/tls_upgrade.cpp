/*
 * Turns a plain control socket into an encrypted one in a fixed order: build the setup, take the
 * socket out of the reader, shake hands, judge the recorded chain, then pin the certificate and
 * hand the stream back. While nothing is pinned the handshake accepts whatever certificate
 * arrives, so the decision made after it is what counts. Once the socket is taken, a failure does
 * not put a stream back into the reader.
 */
#include "engine/net/tls_upgrade.hpp"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/deadline.hpp"
#include "engine/prompt.hpp"
#include "storage/trust_store.hpp"

namespace quillon::engine {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// The tuple form makes a failed handshake come back as an error code instead of an exception, so
// the caller can log it.
asio::awaitable<error_code> client_handshake(TlsStream& stream) {
  auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::client,
                                              asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

void log_error(const CommandContext& ctx, std::string text) {
  send_log(ctx, core::LogKind::Error, std::move(text));
}

}  // namespace

asio::awaitable<std::expected<TlsStream, CommandResult>> tls_handshake_with_timeout(
    const CommandContext& ctx, const TlsSetup& setup, TcpSocket stream) {
  SSL* ssl = new_tls_connection(setup);
  if (ssl == nullptr) {
    log_error(ctx, "The TLS handshake failed: could not create the TLS connection");
    co_return std::unexpected(CommandResult::Failed);
  }
  TlsStream tls(std::move(stream), ssl);  // owns ssl from here on
  auto ec = co_await run_with_idle_timeout(ctx, client_handshake(tls));
  // There are two layers here: an empty result means the guard ended the wait, while a present one
  // holds the handshake's own code, where zero is success.
  if (!ec) {
    co_return std::unexpected(cancel_requested(ctx) ? CommandResult::Cancelled
                                                    : CommandResult::Failed);
  }
  if (*ec) {
    log_error(ctx, fmt::format("The TLS handshake failed: {}",
                               tls_handshake_error_text(tls.native_handle(), ec->message())));
    co_return std::unexpected(CommandResult::Failed);
  }
  co_return std::move(tls);
}

asio::awaitable<std::expected<void, CommandResult>> tls_upgrade_connection(
    ControlConnection& connection, const CommandContext& ctx) {
  const core::OptionsPtr& options = connection.options ? connection.options : ctx.options;
  // Built before the stream is taken, so a bad host name leaves the reader as it was.
  auto setup = build_tls_client_config(*options, connection.host, connection.port);
  if (!setup) {
    log_error(ctx, setup.error());
    co_return std::unexpected(CommandResult::FailedFinal);
  }

  ConnectionStream taken = connection.reader.take_stream();
  auto* plain = std::get_if<TcpSocket>(&taken);
  if (plain == nullptr) {
    log_error(ctx, "The connection is already encrypted");
    co_return std::unexpected(CommandResult::Failed);  // `taken` closes with this frame
  }

  send_log(ctx, core::LogKind::Status, "Starting TLS\u2026");
  auto tls = co_await tls_handshake_with_timeout(ctx, *setup, std::move(*plain));
  if (!tls) co_return std::unexpected(tls.error());

  auto chain = setup->verifier->chain();
  if (chain.empty()) {
    log_error(ctx, "The server didn't present a certificate");
    co_return std::unexpected(CommandResult::Failed);
  }
  // This copy outlives the checks: the trust store and the pin need the raw bytes later. The infos
  // keep the chain's order, so their front describes this certificate.
  DerBytes end_entity = chain.front();
  std::vector<CertificateInfo> infos;
  infos.reserve(chain.size());
  for (const auto& der : chain) infos.push_back(certificate_info_from_der(der));

  bool system_trusted = false;
  bool name_mismatch = false;
  // With the option at 0 the roots are not consulted and system_trusted stays false, so only the
  // trust store or the user can accept. The name is still compared, as both of them are told the
  // result.
  if (core::options_get_int(*options, core::OptionId::TrustSystemTrustStore) != 0) {
    auto trust = verify_with_system_roots(chain, setup->server_name, setup->host, infos.front());
    system_trusted = trust.system_trusted;
    name_mismatch = trust.name_mismatch;
  } else {
    name_mismatch = !certificate_matches_host(infos.front(), setup->host);
  }
  TlsDetails details = build_tls_details(tls->native_handle(), setup->host, setup->port,
                                         std::move(infos), system_trusted, name_mismatch);

  // A chain that verifies but names another host gives true and true, so it is not accepted here
  // and the store is asked with false as its last argument.
  bool accepted = system_trusted && !name_mismatch;
  if (!accepted && ctx.trust_store) {
    accepted = ctx.trust_store->is_trusted(setup->host, setup->port, end_entity, !name_mismatch);
  }
  if (!accepted) {
    EnginePrompt prompt = CertificatePrompt{details};
    auto answer = co_await engine_ask_user(ctx, std::move(prompt));
    if (!answer) co_return std::unexpected(CommandResult::Cancelled);
    // An answer of another kind counts as a refusal.
    const auto* decision = std::get_if<CertificateAnswer>(&*answer);
    if (decision == nullptr || !decision->accept) {
      log_error(ctx, "Certificate not accepted, closing the connection");
      co_return std::unexpected(CommandResult::FailedFinal);
    }
    if (ctx.trust_store) {
      ctx.trust_store->trust(setup->host, setup->port, end_entity, decision->other_names,
                             decision->permanently);
    }
  }

  // Pinned only after acceptance; later handshakes with this setup must present the same
  // certificate.
  setup->verifier->set_pinned(std::move(end_entity));
  send_log(ctx, core::LogKind::Status, "Encrypted connection established");
  send_engine_event(ctx, TlsSession{std::move(details)});
  connection.reader.put_stream(std::move(*tls));
  connection.tls_setup = std::move(*setup);
  co_return std::expected<void, CommandResult>{};
}

}  // namespace quillon::engine
