#pragma once
// Installs the Azure Blob Storage (protocol 11) and Azure Files (protocol 10) backends in the
// engine's table of backend builders; called once at start-up, before any session connects.
namespace quillon::engine::cloud::azure {

void register_azure_backends();

}  // namespace quillon::engine::cloud::azure
