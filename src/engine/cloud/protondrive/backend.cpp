#include "engine/cloud/protondrive/backend.hpp"

namespace quillon::engine::cloud::protondrive {

const CloudService kProtonDriveService{
    .protocol = core::kProtocolProtonDrive,
    .make_backend = [] -> BackendPtr { return std::make_unique<ProtonDriveBackend>(); },
    .capabilities = {.server_move = true},
    .no_permissions = "Proton Drive has no file permissions to change",
    .no_raw_commands = "Proton Drive can't take raw commands",
};

ProtonDriveBackend::ProtonDriveBackend() : ProtonDriveBackend(ProtonConfig{}) {}

ProtonDriveBackend::ProtonDriveBackend(ProtonConfig config)
    : CloudBackend(kProtonDriveService), config_(std::move(config)) {}

Task<void> ProtonDriveBackend::disconnect(const CommandContext& ctx) {
  // Nothing is sent: the session stays valid and stays saved in the site.
  home_path_.reset();
  co_await CloudBackend::disconnect(ctx);
}

}  // namespace quillon::engine::cloud::protondrive
