/*
 * Takes names and places out of WebDAV addresses by string cutting and Boost.URL parsing, keeping
 * no state. Child names come from paths the caller has already decoded, while the uploads address
 * is built from pieces still encoded. Text that does not parse gives an empty string or no value,
 * so callers must test the result.
 */
#include "engine/cloud/webdav/urls.hpp"

#include <fmt/format.h>

#include <array>
#include <boost/url.hpp>

#include "core/percent.hpp"
#include "engine/cloud/request_bodies.hpp"
#include "engine/cloud/url_paths.hpp"
#include "engine/crypto/digest.hpp"

namespace quillon::engine::cloud::webdav {

namespace urls = boost::urls;

std::optional<std::string> webdav_child_name(std::string_view folder_path, std::string_view href) {
  while (folder_path.ends_with('/')) folder_path.remove_suffix(1);
  if (!href.starts_with(folder_path)) return std::nullopt;
  std::string_view rest = href.substr(folder_path.size());
  // The prefix must end at a segment border: for the folder "/dav/a", "/dav/ab" leaves "b" and is
  // refused, while "/dav/a/b/" leaves "/b/" and gives "b".
  if (!rest.empty() && rest.front() != '/') return std::nullopt;
  while (rest.starts_with('/')) rest.remove_prefix(1);
  while (rest.ends_with('/')) rest.remove_suffix(1);
  if (rest.empty() || rest.find('/') != std::string_view::npos) return std::nullopt;
  return std::string(rest);
}

std::string webdav_decode_path(std::string_view path) { return core::percent_decode_lossy(path); }

std::string webdav_url_host(std::string_view url) {
  auto parsed = urls::parse_absolute_uri(url);
  if (!parsed) return {};
  return std::string(parsed->encoded_host());
}

std::string webdav_url_origin(std::string_view url) {
  auto parsed = urls::parse_absolute_uri(url);
  if (!parsed) return {};
  return fmt::format("{}://{}", parsed->scheme(), parsed->encoded_host_and_port());
}

std::optional<std::string> webdav_uploads_url(std::string_view url) {
  auto parsed = urls::parse_absolute_uri(url);
  if (!parsed) return std::nullopt;
  const std::string_view path = parsed->encoded_path();
  constexpr std::string_view kFiles = "/dav/files/";
  const auto at = path.find(kFiles);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view user = path.substr(at + kFiles.size());
  user = user.substr(0, user.find('/'));
  if (user.empty()) return std::nullopt;
  urls::url out(*parsed);
  // "/x/dav/files/ann/docs" gives "/x/dav/uploads/ann/". The pieces are still percent-encoded,
  // hence the encoded setter: escaping again would turn "%20" into "%2520".
  out.set_encoded_path(fmt::format("{}/dav/uploads/{}/", path.substr(0, at), user));
  out.remove_query();
  out.remove_fragment();
  return std::string(out.buffer());
}

std::string webdav_upload_folder_name(std::string_view relative_target) {
  return fmt::format("rclone-chunked-upload-{}-{}/",
                     crypto::digest_hex(crypto::DigestAlgorithm::Md5, relative_target),
                     random_alnum_string(16));
}

// Zero padding makes name order equal byte order: 0 to 10485759 gives
// "000000000000000-000000010485759".
std::string webdav_chunk_name(std::uint64_t first, std::uint64_t last) {
  return fmt::format("{:015}-{:015}", first, last);
}

}  // namespace quillon::engine::cloud::webdav
