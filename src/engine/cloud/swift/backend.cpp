#include <fmt/format.h>

#include "core/unicode.hpp"
#include "engine/cloud/site_setting.hpp"
#include "engine/cloud/swift/swift.hpp"

namespace quillon::engine::cloud::swift {

// Objects are renamed and moved on the server; nothing else is offered.

// The user, the password (asked for when the site says so) and the settings.
Task<CommandResult> SwiftBackend::configure(const CommandContext& ctx) {
  storage_url_.clear();
  auth_token_.clear();
  known_containers_.clear();
  const core::Server& server = site();
  std::string user = credentials().user;
  std::string password = credentials().password;
  const SecretQuestion question{.host = server.host};
  const CommandResult asked = co_await ask_secret(ctx, question, user, password);
  if (asked != CommandResult::Ok) co_return asked;
  if (core::trim_unicode_whitespace(server.host).empty() || user.empty()) {
    cloud_log_error(ctx, "Enter the auth URL as the server address, and the user name.");
    co_return CommandResult::FailedFinal;
  }
  user_ = std::move(user);
  password_ = SecretString(password);
  secure_wipe(password.data(), password.size());
  std::string container(
      core::trim_unicode_whitespace(core::server_get_extra_setting(server, "container")));
  container_ = std::move(container);
  segment_size_ = site_setting_mib(server, "chunk_size", 5120);
  co_return CommandResult::Ok;
}

Task<void> SwiftBackend::disconnect(const CommandContext& ctx) {
  known_containers_.clear();
  co_await CloudBackend::disconnect(ctx);
}

}  // namespace quillon::engine::cloud::swift
