#pragma once
// nginx as a WebDAV server for the tests (support/dav_peer.hpp): Debian's nginx-extras with
// its own generated configuration on a free port (never the system's service), the dav module
// for PUT, DELETE, MKCOL, COPY and MOVE and the dav_ext module for PROPFIND and OPTIONS.
#include <filesystem>
#include <optional>

#include "support/dav_peer.hpp"

namespace quillon::test {

struct NginxDavOptions {
  bool tls = false;
  // A PUT into a missing folder makes the folders above it (nginx's create_full_put_path).
  bool create_full_put_path = false;
};

// The nginx program; none when it is not installed.
std::optional<std::filesystem::path> nginx_program();

DavPeer start_nginx_dav(const NginxDavOptions& options = {});

}  // namespace quillon::test
