/*
 * Maps a protocol id to the backend that serves it, using two tables indexed by the id: a fixed
 * one with the engine's own backends and one filled at run time, which wins where it has an entry.
 * Lookups share one path that checks the id, takes the lock and returns a copy, so callers hold no
 * reference into a table that another thread may change.
 */
#include "engine/protocol_registry.hpp"

#include <array>
#include <mutex>

#include "engine/ftp/factory.hpp"
#include "engine/sftp/factory.hpp"
#include "engine/smb/factory.hpp"

namespace quillon::engine {

namespace {

constexpr std::size_t kSlots = core::kProtocolMax + 1;

// The engine's own backends, by protocol id.
std::array<ProtocolBackend, kSlots> engine_backends() {
  std::array<ProtocolBackend, kSlots> own;
  for (core::Protocol id : {core::kProtocolFtp, core::kProtocolFtps, core::kProtocolFtpes,
                            core::kProtocolInsecureFtp}) {
    own[static_cast<std::size_t>(id)] = {ftp::make_ftp_backend, ftp::kFtpCapabilities};
  }
  own[core::kProtocolSftp] = {sftp::make_sftp_backend, sftp::kSftpCapabilities};
  own[core::kProtocolSmb] = {smb::new_smb_backend, smb::kSmbCapabilities};
  return own;
}

struct Registry {
  std::mutex mutex;
  const std::array<ProtocolBackend, kSlots> own = engine_backends();
  std::array<ProtocolBackend, kSlots> installed;
};

Registry& registry() {
  // Built on the first call, and the language makes that safe when several threads arrive at once.
  static Registry table;
  return table;
}

// Ids that never name a backend: HTTP and HTTPS, and everything outside 0..63.
std::optional<std::size_t> slot_of(core::Protocol protocol) {
  // The range is checked before the cast, since -1 would become a huge index.
  if (protocol < 0 || protocol > core::kProtocolMax || protocol == core::kProtocolHttp ||
      protocol == core::kProtocolHttps) {
    return std::nullopt;
  }
  return static_cast<std::size_t>(protocol);
}

// The entry that serves the protocol, copied out under the lock; none when unbuilt.
std::optional<ProtocolBackend> entry_of(core::Protocol protocol) {
  const auto slot = slot_of(protocol);
  if (!slot) return std::nullopt;
  Registry& table = registry();
  std::lock_guard lock(table.mutex);
  const ProtocolBackend& installed = table.installed[*slot];
  if (installed.make_backend) return installed;
  if (table.own[*slot].make_backend) return table.own[*slot];
  return std::nullopt;
}

}  // namespace

void register_protocol_backend(core::Protocol protocol, ProtocolBackend backend) {
  const auto slot = slot_of(protocol);
  // An empty builder is ignored rather than treated as a removal, so an earlier installed entry
  // stays.
  if (!slot || !backend.make_backend) return;
  Registry& table = registry();
  std::lock_guard lock(table.mutex);
  table.installed[*slot] = std::move(backend);
}

void unregister_protocol_backend(core::Protocol protocol) {
  const auto slot = slot_of(protocol);
  if (!slot) return;
  Registry& table = registry();
  std::lock_guard lock(table.mutex);
  // An empty entry lets the engine's own backend show through again; an id without one becomes
  // unbuilt.
  table.installed[*slot] = {};
}

bool protocol_built(core::Protocol protocol) { return entry_of(protocol).has_value(); }

std::optional<BackendCapabilities> backend_capabilities(core::Protocol protocol) {
  const auto entry = entry_of(protocol);
  if (!entry) return std::nullopt;
  return entry->capabilities;
}

BackendBuilder protocol_backend_builder(core::Protocol protocol) {
  // Moves out of the local copy, so the table keeps its builder. An unbuilt protocol gives an
  // empty one, to be tested before it is called.
  auto entry = entry_of(protocol);
  return entry ? std::move(entry->make_backend) : BackendBuilder();
}

}  // namespace quillon::engine
