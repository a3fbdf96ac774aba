#include "support/dav_peer.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <stdexcept>

#include "support/apache_peer.hpp"
#include "support/nginx_peer.hpp"
#include "support/temp_dir.hpp"

namespace quillon::test {

namespace fs = std::filesystem;

namespace {

constexpr uid_t kDavNobody = 65534;
constexpr gid_t kNogroup = 65534;

}  // namespace

std::string htpasswd_line(const std::string& user, const std::string& password) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(password.data(), password.size(), digest, &length, EVP_sha1(), nullptr);
  std::string encoded(4 * ((length + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()), digest,
                                static_cast<int>(length));
  encoded.resize(static_cast<std::size_t>(n));
  return user + ":{SHA}" + encoded + "\n";
}

std::string DavPeer::url() const {
  return fmt::format("{}://127.0.0.1:{}/", tls ? "https" : "http", port());
}

void DavPeer::write(const std::string& relative, std::string_view content) const {
  const fs::path path = root / relative;
  for (fs::path folder = path.parent_path(); folder != root && !fs::exists(folder);
       folder = folder.parent_path()) {
    fs::create_directories(folder);
    if (::chown(folder.c_str(), kDavNobody, kNogroup) != 0)
      throw std::runtime_error("chown failed");
  }
  write_file(path, content);
  if (::chown(path.c_str(), kDavNobody, kNogroup) != 0) throw std::runtime_error("chown failed");
}

void DavPeer::make_dir(const std::string& relative) const {
  const fs::path path = root / relative;
  fs::create_directories(path);
  for (fs::path folder = path; folder != root; folder = folder.parent_path()) {
    if (::chown(folder.c_str(), kDavNobody, kNogroup) != 0)
      throw std::runtime_error("chown failed");
  }
}

std::string dav_server_name(DavServer server) {
  return server == DavServer::Apache ? "apache" : "nginx";
}

DavPeer start_dav_server(DavServer server, bool tls) {
  if (server == DavServer::Apache) return start_apache({.tls = tls});
  return start_nginx_dav({.tls = tls});
}

}  // namespace quillon::test
