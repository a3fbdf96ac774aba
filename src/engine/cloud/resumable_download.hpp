#pragma once
// A download by GET that continues a partial local file: the services reached by a plain
// address (HTTP folder listings, Sia renterd) hand in their ready request and this streams the
// reply into the local file through the one local end, with the resume range, progress and
// the server's time. Also the small reply and listing pieces those services share.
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

struct ResumableDownload {
  std::string local_path;
  bool resume = false;                       // continue at the end of the local file
  bool preserve_times = false;               // give the local file the reply's Last-Modified
  std::optional<std::uint64_t> remote_size;  // as the listing knew it
};

// Sends the GET (with "Range: bytes=OFFSET-" when resuming) and writes the body into the
// local file. A 416 answer counts as "already complete" only when the remote size (from
// "Content-Range: bytes */N", else the listing) equals the local length; otherwise the
// local file is not a part of the remote one and the whole file is fetched again. A server
// that ignores the range makes the download start over from byte 0.
boost::asio::awaitable<CloudResult<void>> http_download_with_resume(const CommandContext& ctx,
                                                                    HttpRequest request,
                                                                    ResumableDownload download);

// A reply header's value when it is made only of visible ASCII and tabs; empty when it holds
// anything else or is missing.
std::string cloud_visible_header(const HttpReply& reply, std::string_view name);

// The folder a listing names: the text resolved against the current folder; Error after
// "Invalid folder path: {current folder} / {text}".
CloudResult<core::ServerPath> cloud_resolve_listing_folder(const CommandContext& ctx,
                                                           const core::ServerPath& current,
                                                           std::string_view text);

}  // namespace quillon::engine::cloud
