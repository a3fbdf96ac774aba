/*
 * Starts an nginx WebDAV server on loopback, optionally with TLS, and returns it with its
 * credentials and served folder. The prerequisites are checked first; then a configure callback,
 * run by the PeerServer constructor for each port it tries, writes the password file, any
 * certificate and nginx.conf. The master process keeps root while its worker serves requests as
 * nobody, which decides who must own or read each file.
 */
#include "support/nginx_peer.hpp"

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

// Must match the "user nobody nogroup" line of the configuration, or the worker could not write to
// the folders handed to it.
constexpr uid_t kNginxNobody = 65534;
constexpr gid_t kNginxNogroup = 65534;
constexpr const char* kDavExtModule = "/usr/lib/nginx/modules/ngx_http_dav_ext_module.so";

}  // namespace

std::optional<fs::path> nginx_program() { return find_program("/usr/sbin/nginx"); }

DavPeer start_nginx_dav(const NginxDavOptions& options) {
  auto program = nginx_program();
  if (!program) throw std::runtime_error("nginx is not installed (run scripts/install-deps.sh)");
  if (::access(kDavExtModule, R_OK) != 0) {
    throw std::runtime_error("nginx's dav_ext module is missing (nginx-extras)");
  }
  if (::geteuid() != 0) throw std::runtime_error("nginx's WebDAV peer must be started as root");

  DavPeer peer;
  peer.user = "quillon";
  peer.password = "quillon-dav-secret";
  peer.tls = options.tls;
  PeerLaunch peer_launch;
  peer_launch.name = "nginx";
  peer_launch.program = *program;
  peer_launch.host = "127.0.0.1";
  peer_launch.configure = [&](const fs::path& dir, std::uint16_t port) {
    // The worker has to pass through this folder to reach dav, temp and the password file.
    open_up_folder(dir);
    peer.root = dir / "dav";
    // Request bodies are first stored in temp and then moved into dav. Both lie in the same
    // folder, so on one file system the move is a plain rename.
    for (const char* folder : {"dav", "temp"}) {
      fs::create_directories(dir / folder);
      if (::chown((dir / folder).c_str(), kNginxNobody, kNginxNogroup) != 0) {
        throw std::runtime_error("chown failed");
      }
    }
    // Made readable to others because the worker, not the root master, opens it when checking a
    // login.
    write_file(dir / "htpasswd", htpasswd_line(peer.user, peer.password));
    ::chmod((dir / "htpasswd").c_str(), 0644);
    std::string tls_lines;
    if (options.tls) {
      TestCertRequest leaf;
      // Signed by the test CA of this process. The key can stay at 0600 because the master loads
      // it while it is root.
      const TestCert cert = make_test_cert(leaf, &process_test_ca());
      write_file(dir / "cert.pem", cert.cert_pem);
      write_file(dir / "key.pem", cert.key_pem);
      ::chmod((dir / "key.pem").c_str(), 0600);
      tls_lines =
          fmt::format("    ssl_certificate {0}/cert.pem;\n    ssl_certificate_key {0}/key.pem;\n",
                      dir.string());
    }
    const std::string conf = fmt::format(
        "load_module {module};\n"
        "daemon off;\nmaster_process on;\nworker_processes 1;\n"
        "user nobody nogroup;\n"
        "pid {dir}/nginx.pid;\n"
        "error_log {dir}/error.log warn;\n"
        "events {{ worker_connections 256; }}\n"
        "http {{\n"
        "  access_log off;\n"
        "  client_body_temp_path {dir}/temp/body;\n"
        "  proxy_temp_path {dir}/temp/proxy;\n"
        "  fastcgi_temp_path {dir}/temp/fastcgi;\n"
        "  uwsgi_temp_path {dir}/temp/uwsgi;\n"
        "  scgi_temp_path {dir}/temp/scgi;\n"
        "  server {{\n"
        "    listen 127.0.0.1:{port}{ssl};\n"
        "{tls}"
        "    root {dir}/dav;\n"
        "    client_max_body_size 0;\n"
        "    location / {{\n"
        "      dav_methods PUT DELETE MKCOL COPY MOVE;\n"
        "      dav_ext_methods PROPFIND OPTIONS;\n"
        "      dav_access user:rw group:rw all:r;\n"
        "      create_full_put_path {full};\n"
        "      auth_basic \"Quillon test\";\n"
        "      auth_basic_user_file {dir}/htpasswd;\n"
        "    }}\n"
        "  }}\n"
        "}}\n",
        fmt::arg("module", kDavExtModule), fmt::arg("dir", dir.string()), fmt::arg("port", port),
        fmt::arg("ssl", options.tls ? " ssl" : ""), fmt::arg("tls", tls_lines),
        fmt::arg("full", options.create_full_put_path ? "on" : "off"));
    write_file(dir / "nginx.conf", conf);
    // -e: the log nginx writes before it has read its configuration.
    return std::vector<std::string>{"-p", dir.string(),
                                    "-e", (dir / "error.log").string(),
                                    "-c", (dir / "nginx.conf").string()};
  };
  // Returns only once nginx answers on its port, and throws with its output otherwise. By then
  // peer.root has been set by the callback.
  peer.server = std::make_unique<PeerServer>(std::move(peer_launch));
  return peer;
}

}  // namespace quillon::test
