#pragma once
// The table of the cloud services built into the program, from protocol id to backend
// builder and capabilities. The program installs it into the engine's factory once at
// start-up (register_cloud_services), before any session connects.
#include <span>

#include "engine/cloud/cloud_backend.hpp"

namespace quillon::engine::cloud {

// Every built service, one entry each, in protocol id order.
std::span<const CloudService* const> cloud_services();

// Registers every service of the table with the engine's factory; later calls do nothing.
void register_cloud_services();

}  // namespace quillon::engine::cloud
