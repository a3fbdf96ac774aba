#pragma once
// The table of the cloud services built into the program: one CloudService record each
// (engine/cloud/cloud_backend.hpp), a row of services.cpp. The program installs
// the table into the protocol registry (engine/protocol_registry.hpp) once at start-up, before
// any session connects.
#include <span>

namespace quillon::engine::cloud {

struct CloudService;

// Every built service, one entry each, in protocol id order.
std::span<const CloudService> cloud_services();

// Registers the backend of every service of the table with the protocol registry; later calls
// do nothing.
void register_cloud_services();

}  // namespace quillon::engine::cloud
