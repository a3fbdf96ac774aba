#include "engine/factory.hpp"

#include <array>
#include <mutex>

#include "engine/crypt/crypt_backend.hpp"
#include "engine/ftp/factory.hpp"
#include "engine/sftp/factory.hpp"

namespace quillon::engine {

namespace {

struct BuilderTable {
  std::mutex mutex;
  std::array<BackendBuilder, core::kProtocolMax + 1> builders;
};

BuilderTable& builder_table() {
  static BuilderTable table;
  return table;
}

// The backends built in this module, by protocol id. FTP (0, 3, 4, 6) and SFTP (1) belong here.
BackendPtr make_builtin_backend(core::Protocol protocol) {
  switch (protocol) {
    case core::kProtocolFtp:
    case core::kProtocolFtps:
    case core::kProtocolFtpes:
    case core::kProtocolInsecureFtp:
      return ftp::make_ftp_backend();
    case core::kProtocolSftp:
      return sftp::make_sftp_backend();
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

BackendPtr make_backend(core::Protocol protocol) {
  // HTTP and HTTPS are names only, and ids outside 0..63 name nothing.
  if (protocol < 0 || protocol > core::kProtocolMax || protocol == core::kProtocolHttp ||
      protocol == core::kProtocolHttps) {
    return nullptr;
  }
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
