#include "engine/sftp/host_key.hpp"

#include <fmt/format.h>

#include <bit>

#include "core/base64.hpp"
#include "engine/crypto/digest.hpp"
#include "engine/prompt.hpp"
#include "engine/sftp/detail/ssh_wire.hpp"
#include "storage/trust_store.hpp"

namespace quillon::engine::sftp {

namespace {

// The number of significant bits of an SSH mpint (big-endian, two's complement).
std::size_t mpint_bits(std::span<const std::uint8_t> value) {
  while (!value.empty() && value.front() == 0) value = value.subspan(1);
  if (value.empty()) return 0;
  return (value.size() - 1) * 8 + (8 - static_cast<std::size_t>(std::countl_zero(value.front())));
}

}  // namespace

std::expected<HostKeyDescription, std::string> describe_host_key(std::string_view key_base64) {
  const auto blob = detail::base64_decode(key_base64);
  if (!blob || blob->empty()) return std::unexpected(std::string("The key is not valid Base64"));
  detail::WireReader reader(*blob);
  const auto type = reader.string();
  if (!type || type->empty()) return std::unexpected(std::string("The key has no type name"));

  HostKeyDescription d;
  d.key_type = std::string(detail::as_text(*type));
  if (d.key_type == "ssh-dss") {
    d.weak = true;
  } else if (d.key_type == "ssh-rsa") {
    const auto exponent = reader.string();
    const auto modulus = reader.string();
    if (!exponent || !modulus) return std::unexpected(std::string("The RSA key is truncated"));
    d.weak = mpint_bits(*modulus) < 2048;
  }

  const auto sha256 = crypto::digest(crypto::DigestAlgorithm::Sha256, *blob);
  const auto md5 = crypto::digest(crypto::DigestAlgorithm::Md5, *blob);
  if (sha256.empty() || md5.empty()) {
    return std::unexpected(std::string("The key's fingerprint could not be computed"));
  }
  d.sha256_fingerprint =
      "SHA256:" + core::base64_encode(sha256, core::Base64Alphabet::Standard, false);
  for (std::size_t i = 0; i < md5.size(); ++i) {
    if (i > 0) d.md5_fingerprint += ':';
    d.md5_fingerprint += fmt::format("{:02x}", md5[i]);
  }
  d.key_text = core::base64_encode(*blob);
  return d;
}

HostKeyCheck sftp_check_server_key(const CommandContext& ctx, std::string_view host,
                                   std::uint16_t port,
                                   const std::expected<std::string, std::string>& key_base64) {
  auto described =
      key_base64
          ? describe_host_key(*key_base64)
          : std::expected<HostKeyDescription, std::string>(std::unexpected(key_base64.error()));
  if (!described) {
    send_log(ctx, core::LogKind::Error,
             "Could not decode the server's host key: " + described.error());
    return HostKeyRefused{};
  }
  auto& d = *described;

  const auto status = ctx.trust_store
                          ? ctx.trust_store->check_host_key(host, port, d.key_type, d.key_text)
                          : storage::HostKeyStatus::NoKey;
  if (status == storage::HostKeyStatus::Matches) return HostKeyAccepted{};
  const bool changed = status == storage::HostKeyStatus::Differs;
  if (changed) {
    send_log(ctx, core::LogKind::Error,
             "Server identity has changed: its host key differs from the one saved for this "
             "server");
  }

  HostKeyRequest request;
  request.key_type = d.key_type;
  request.key_text = d.key_text;
  request.prompt.changed = changed;
  request.prompt.weak = d.weak;
  request.prompt.port = port;
  request.prompt.host = std::string(host);
  request.prompt.key_type = d.key_type;
  request.prompt.sha256_fingerprint = std::move(d.sha256_fingerprint);
  request.prompt.md5_fingerprint = std::move(d.md5_fingerprint);
  request.prompt.key = std::move(d.key_text);
  return request;
}

boost::asio::awaitable<bool> sftp_answer_host_key_request(const CommandContext& ctx,
                                                          std::string_view host, std::uint16_t port,
                                                          const HostKeyRequest& request) {
  const auto answer = co_await engine_ask_user(ctx, request.prompt);
  const auto* verdict = answer ? std::get_if<HostKeyAnswer>(&*answer) : nullptr;
  if (verdict == nullptr || !verdict->accept) co_return false;
  if (ctx.trust_store) {
    ctx.trust_store->set_known_host(host, port, request.key_type, request.key_text,
                                    verdict->permanently);
  }
  co_return true;
}

}  // namespace quillon::engine::sftp
