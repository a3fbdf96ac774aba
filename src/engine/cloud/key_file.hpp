#pragma once
// Key files a site names (a PEM private key, a service account's JSON key): read whole at
// connect, on the blocking pool, into memory that is wiped when released.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <string>

#include "engine/context.hpp"
#include "engine/secret.hpp"

namespace quillon::engine::cloud {

// Key files are small; anything larger is not one.
inline constexpr std::uint64_t kKeyFileCap = 1u << 20;

// The file's text; the system's reason when it cannot be read, "the file isn't UTF-8 text",
// "it isn't a regular file" or "the file is larger than 1 MiB". A cancel while it is read gives
// "cancelled".
boost::asio::awaitable<std::expected<SecretString, std::string>> cloud_read_key_file(
    const CommandContext& ctx, std::string path);

}  // namespace quillon::engine::cloud
