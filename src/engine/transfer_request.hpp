#pragma once
// The payload of a transfer command, and the settings a backend's transfer receives.
#include <cstdint>
#include <optional>
#include <string>

#include "core/server_path.hpp"
#include "engine/events.hpp"

namespace quillon::engine {

struct TransferSettings {
  std::int32_t transfer_type = 0;  // the queue item's data type; 1 means ASCII
  std::int32_t exists_action = 0;  // a FileExistsAction value
  bool upload = false;             // false: download
  bool resume = false;             // continue a partial target (set by the engine)
  bool preserve_times = false;     // option "Preserve timestamps" when queued
  bool make_remote_dir = false;    // carried to the backend unchanged (the queue sets it
                                   // equal to upload)

  friend bool operator==(const TransferSettings&, const TransferSettings&) = default;
};

struct TransferRequest {
  std::optional<std::uint64_t> size;  // the source size the queue knows
  std::string local_path;
  core::ServerPath remote_dir;
  std::string remote_name;
  TransferSettings settings;

  friend bool operator==(const TransferRequest&, const TransferRequest&) = default;
};

}  // namespace quillon::engine
