#pragma once
// lighttpd as a WebDAV server for the tests (support/dav_peer.hpp): Debian's lighttpd with its
// mod_webdav, from a generated configuration on a free port (never the system's service),
// serving as nobody with HTTP Basic authentication. It lists a link to a folder as a file of the
// link's length, and answers its GET with a redirect to the folder, whose GET it refuses.
#include <filesystem>
#include <optional>

#include "support/dav_peer.hpp"

namespace quillon::test {

// The lighttpd program; none when it is not installed.
std::optional<std::filesystem::path> lighttpd_program();

DavPeer start_lighttpd_dav();

}  // namespace quillon::test
