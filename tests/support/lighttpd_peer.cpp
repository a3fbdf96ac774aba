/*
 * Starts a password-protected lighttpd WebDAV server on loopback and returns it with its
 * credentials and served folder. After checking the program, the module and root rights, it fills
 * a PeerLaunch whose configure callback prepares the folder and writes the configuration for a
 * given port. The PeerServer constructor calls that callback, starts the program and waits until
 * it answers.
 */
#include "support/lighttpd_peer.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

#include "support/temp_dir.hpp"

namespace quillon::test {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLighttpdModules = "/usr/lib/lighttpd";

}  // namespace

std::optional<fs::path> lighttpd_program() { return find_program("/usr/sbin/lighttpd"); }

DavPeer start_lighttpd_dav() {
  auto program = lighttpd_program();
  if (!program) throw std::runtime_error("lighttpd is not installed (run scripts/install-deps.sh)");
  // Checked up front so that a missing module gives a clear message rather than a server that
  // exits at start.
  if (::access((fs::path(kLighttpdModules) / "mod_webdav.so").c_str(), R_OK) != 0) {
    throw std::runtime_error("lighttpd's WebDAV module is missing (lighttpd-mod-webdav)");
  }
  if (::geteuid() != 0) throw std::runtime_error("lighttpd's WebDAV peer must be started as root");

  DavPeer peer;
  peer.user = "quillon";
  peer.password = "quillon-dav-secret";
  PeerLaunch peer_launch;
  peer_launch.name = "lighttpd";
  peer_launch.program = *program;
  peer_launch.host = "127.0.0.1";
  // Capturing locals by reference works because the callback is used only inside the PeerServer
  // constructor, which clears it once the server answers. It can run again in the same folder with
  // another port when the first was taken, so each step must bear repeating.
  peer_launch.configure = [&](const fs::path& dir, std::uint16_t port) {
    open_up_folder(dir);
    peer.root = dir / "dav";
    fs::create_directories(peer.root);
    // It writes its log after it has become nobody.
    fs::create_directories(dir / "log");
    // 65534 is nobody and nogroup on Debian, the accounts named in the configuration below.
    for (const fs::path& folder : {peer.root, dir / "log"}) {
      if (::chown(folder.c_str(), 65534, 65534) != 0) throw std::runtime_error("chown failed");
    }
    // Mode 0644 lets the server read the password file after it has given up root.
    write_file(dir / "htpasswd", htpasswd_line(peer.user, peer.password));
    ::chmod((dir / "htpasswd").c_str(), 0644);
    const std::string conf = fmt::format(
        "server.modules = (\"mod_auth\", \"mod_authn_file\", \"mod_webdav\")\n"
        "server.module-directory = \"{modules}\"\n"
        "server.document-root = \"{dir}/dav\"\n"
        "server.bind = \"127.0.0.1\"\n"
        "server.port = {port}\n"
        "server.username = \"nobody\"\n"
        "server.groupname = \"nogroup\"\n"
        "server.errorlog = \"{dir}/log/error.log\"\n"
        "webdav.activate = \"enable\"\n"
        "webdav.is-readonly = \"disable\"\n"
        "auth.backend = \"htpasswd\"\n"
        "auth.backend.htpasswd.userfile = \"{dir}/htpasswd\"\n"
        "auth.require = (\"/\" => (\"method\" => \"basic\", \"realm\" => \"Quillon test\", "
        "\"require\" => \"valid-user\"))\n",
        fmt::arg("modules", kLighttpdModules), fmt::arg("dir", dir.string()),
        fmt::arg("port", port));
    write_file(dir / "lighttpd.conf", conf);
    // -D keeps lighttpd in the foreground, so the process PeerServer started stays the one it
    // watches and stops.
    return std::vector<std::string>{"-D", "-f", (dir / "lighttpd.conf").string()};
  };
  peer.server = std::make_unique<PeerServer>(std::move(peer_launch));
  return peer;
}

}  // namespace quillon::test
