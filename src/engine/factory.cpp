#include "engine/factory.hpp"

#include <array>
#include <mutex>

#include "engine/capabilities.hpp"
#include "engine/crypt/crypt_backend.hpp"
#include "engine/ftp/factory.hpp"
#include "engine/sftp/factory.hpp"
#include "engine/smb/factory.hpp"

namespace quillon::engine {

namespace {

struct BuilderTable {
  std::mutex mutex;
  std::array<BackendBuilder, core::kProtocolMax + 1> builders;
  std::array<BackendCapabilities, core::kProtocolMax + 1> capabilities;
};

constexpr BackendCapabilities kFtpCapabilities{
    .permissions = true,  // SITE CHMOD
    .raw_commands = true,
    .upload_resume = true,  // APPE, or REST before STOR
    .server_move = true,    // RNFR and RNTO
};
constexpr BackendCapabilities kSftpCapabilities{
    .permissions = true,
    .upload_resume = true,
    .server_move = true,
};
// Renames within one share; uploads are always sent whole.
constexpr BackendCapabilities kSmbCapabilities{.server_move = true};

// Ids that name no backend: HTTP and HTTPS, and everything outside 0..63.
bool names_no_backend(core::Protocol protocol) {
  return protocol < 0 || protocol > core::kProtocolMax || protocol == core::kProtocolHttp ||
         protocol == core::kProtocolHttps;
}

BuilderTable& builder_table() {
  static BuilderTable table;
  return table;
}

// The backends built in this module, by protocol id. FTP (0, 3, 4, 6), SFTP (1) and SMB (37)
// belong here.
BackendPtr make_builtin_backend(core::Protocol protocol) {
  switch (protocol) {
    case core::kProtocolFtp:
    case core::kProtocolFtps:
    case core::kProtocolFtpes:
    case core::kProtocolInsecureFtp:
      return ftp::make_ftp_backend();
    case core::kProtocolSftp:
      return sftp::make_sftp_backend();
    case core::kProtocolSmb:
      return smb::new_smb_backend();
    default:
      return nullptr;
  }
}

}  // namespace

void register_backend_builder(core::Protocol protocol, BackendBuilder builder) {
  if (protocol < 0 || protocol > core::kProtocolMax) return;
  auto& table = builder_table();
  std::lock_guard lock(table.mutex);
  table.builders[static_cast<std::size_t>(protocol)] = std::move(builder);
}

void register_backend_capabilities(core::Protocol protocol, BackendCapabilities capabilities) {
  if (protocol < 0 || protocol > core::kProtocolMax) return;
  auto& table = builder_table();
  std::lock_guard lock(table.mutex);
  table.capabilities[static_cast<std::size_t>(protocol)] = capabilities;
}

std::optional<BackendCapabilities> backend_capabilities(core::Protocol protocol) {
  if (names_no_backend(protocol)) return std::nullopt;
  {
    auto& table = builder_table();
    std::lock_guard lock(table.mutex);
    const auto index = static_cast<std::size_t>(protocol);
    if (table.builders[index]) return table.capabilities[index];
  }
  switch (protocol) {
    case core::kProtocolFtp:
    case core::kProtocolFtps:
    case core::kProtocolFtpes:
    case core::kProtocolInsecureFtp:
      return kFtpCapabilities;
    case core::kProtocolSftp:
      return kSftpCapabilities;
    case core::kProtocolSmb:
      return kSmbCapabilities;
    default:
      return std::nullopt;
  }
}

BackendPtr make_backend(core::Protocol protocol) {
  if (names_no_backend(protocol)) return nullptr;
  BackendBuilder builder;
  {
    auto& table = builder_table();
    std::lock_guard lock(table.mutex);
    builder = table.builders[static_cast<std::size_t>(protocol)];
  }
  if (builder) return builder();
  return make_builtin_backend(protocol);
}

std::string unsupported_protocol_message(core::Protocol protocol) {
  return fmt::format("{} isn't a supported protocol.", core::protocol_display_name(protocol));
}

std::expected<BackendPtr, std::string> wrap_backend_for_encryption(BackendPtr backend,
                                                                   const core::Server& server) {
  return crypt::crypt_wrap_backend(std::move(backend), server);
}

}  // namespace quillon::engine
