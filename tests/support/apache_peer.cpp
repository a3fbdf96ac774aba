#include "support/apache_peer.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

#include "engine/net_test_certs.hpp"
#include "support/temp_dir.hpp"

namespace quillon::test {

namespace fs = std::filesystem;

namespace {

constexpr uid_t kApacheNobody = 65534;
constexpr gid_t kApacheNogroup = 65534;
constexpr const char* kModules = "/usr/lib/apache2/modules";

std::string load(std::string_view module, std::string_view file) {
  return fmt::format("LoadModule {} {}/{}\n", module, kModules, file);
}

}  // namespace

std::optional<fs::path> apache_program() { return find_program("/usr/sbin/apache2"); }

ApachePeer start_apache(const ApachePeerOptions& options) {
  auto program = apache_program();
  if (!program) throw std::runtime_error("apache2 is not installed (run scripts/install-deps.sh)");
  if (::geteuid() != 0) throw std::runtime_error("Apache's WebDAV peer must be started as root");

  ApachePeer peer;
  peer.user = "quillon";
  peer.password = "quillon-dav-secret";
  peer.tls = options.tls;
  PeerLaunch peer_launch;
  peer_launch.name = "apache2";
  peer_launch.program = *program;
  peer_launch.host = "127.0.0.1";
  peer_launch.configure = [&](const fs::path& dir, std::uint16_t port) {
    open_up_folder(dir);
    peer.root = dir / "dav";
    for (const char* folder : {"dav", "lock", "run"}) {
      fs::create_directories(dir / folder);
      if (::chown((dir / folder).c_str(), kApacheNobody, kApacheNogroup) != 0) {
        throw std::runtime_error("chown failed");
      }
    }
    write_file(dir / "htpasswd", htpasswd_line(peer.user, peer.password));
    ::chmod((dir / "htpasswd").c_str(), 0644);

    std::string conf = fmt::format(
        "ServerRoot \"{0}\"\n"
        "Listen 127.0.0.1:{1}\n"
        "ServerName 127.0.0.1\n"
        "User nobody\nGroup nogroup\n"
        "PidFile \"{0}/run/httpd.pid\"\n"
        "DefaultRuntimeDir \"{0}/run\"\n"
        "ErrorLog \"{0}/error.log\"\nLogLevel warn\n"
        "Timeout 60\nKeepAlive On\nMaxKeepAliveRequests 0\nLimitRequestBody 0\n",
        dir.string(), port);
    conf += load("mpm_event_module", "mod_mpm_event.so");
    conf += load("authn_core_module", "mod_authn_core.so");
    conf += load("authn_file_module", "mod_authn_file.so");
    conf += load("authz_core_module", "mod_authz_core.so");
    conf += load("authz_user_module", "mod_authz_user.so");
    conf += load("auth_basic_module", "mod_auth_basic.so");
    conf += load("dir_module", "mod_dir.so");
    conf += load("dav_module", "mod_dav.so");
    conf += load("dav_fs_module", "mod_dav_fs.so");
    if (options.index_pages) conf += load("autoindex_module", "mod_autoindex.so");
    if (options.tls) {
      TestCertRequest leaf;
      const TestCert cert = make_test_cert(leaf, &process_test_ca());
      write_file(dir / "cert.pem", cert.cert_pem);
      write_file(dir / "key.pem", cert.key_pem);
      ::chmod((dir / "key.pem").c_str(), 0600);
      conf += load("socache_shmcb_module", "mod_socache_shmcb.so");
      conf += load("ssl_module", "mod_ssl.so");
      conf += fmt::format(
          "SSLEngine on\n"
          "SSLCertificateFile \"{0}/cert.pem\"\n"
          "SSLCertificateKeyFile \"{0}/key.pem\"\n"
          "SSLSessionCache \"shmcb:{0}/run/ssl_scache(512000)\"\n",
          dir.string());
    }
    conf += fmt::format(
        "DocumentRoot \"{0}/dav\"\n"
        "DavLockDB \"{0}/lock/DavLock\"\n"
        "<Directory \"{0}/dav\">\n"
        "  Dav On\n"
        "  Options {1}\n  AllowOverride None\n"
        "  AuthType Basic\n  AuthName \"Quillon test\"\n  AuthBasicProvider file\n"
        "  AuthUserFile \"{0}/htpasswd\"\n"
        "  Require valid-user\n"
        "</Directory>\n",
        dir.string(), options.index_pages ? "Indexes" : "None");
    write_file(dir / "apache2.conf", conf);
    return std::vector<std::string>{"-f", (dir / "apache2.conf").string(), "-DFOREGROUND"};
  };
  peer.server = std::make_unique<PeerServer>(std::move(peer_launch));
  return peer;
}

}  // namespace quillon::test
