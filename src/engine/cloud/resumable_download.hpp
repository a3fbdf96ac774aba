#pragma once
// The small reply and listing pieces that the services reached by a plain address (HTTP folder
// listings, Sia renterd, HDFS) share. Their downloads go through cloud_download
// (engine/cloud/download.hpp).
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/server_path.hpp"
#include "engine/cloud/http_client.hpp"
#include "engine/cloud/request.hpp"
#include "engine/context.hpp"

namespace quillon::engine::cloud {

// A reply header's value when it is made only of visible ASCII and tabs; empty when it holds
// anything else or is missing.
std::string cloud_visible_header(const HttpReply& reply, std::string_view name);

// The folder a listing names: the text resolved against the current folder; Failed after
// "Invalid folder path: {current folder} / {text}".
CloudResult<core::ServerPath> cloud_resolve_listing_folder(const CommandContext& ctx,
                                                           const core::ServerPath& current,
                                                           std::string_view text);

}  // namespace quillon::engine::cloud
