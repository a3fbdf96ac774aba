#pragma once
// The payload of a transfer command, and the settings a backend's transfer receives.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/options.hpp"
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

// Whether a file extension is one of the entries of option "Auto Ascii files" (split at
// "|", entries not trimmed), ignoring ASCII letter case: the last step of the choice of
// transfer type by name, which each protocol makes by its own rules up to there.
bool auto_ascii_extension_listed(const core::Options& options, std::string_view extension);

}  // namespace quillon::engine
