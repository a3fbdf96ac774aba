#include "engine/cloud/protondrive/backend.hpp"

namespace quillon::engine::cloud::protondrive {

ProtonDriveBackend::ProtonDriveBackend() : ProtonDriveBackend(ProtonConfig{}) {}

ProtonDriveBackend::ProtonDriveBackend(ProtonConfig config)
    : CloudBackend(cloud_service(core::kProtocolProtonDrive)), config_(std::move(config)) {}

Task<void> ProtonDriveBackend::disconnect(const CommandContext& ctx) {
  // Nothing is sent: the session stays valid and stays saved in the site.
  home_path_.reset();
  co_await CloudBackend::disconnect(ctx);
}

}  // namespace quillon::engine::cloud::protondrive
