/*
 * Fetches one short text over HTTP or HTTPS with libcurl and returns the body, or a message saying
 * what went wrong. The write callback gathers the reply in a Body and stops the transfer once it
 * would pass kMaxBody; the flag it sets then tells the caller why the transfer failed. Redirects
 * are not followed, so only a direct 2xx answer counts as success.
 */
#include "engine/ftp/detail/external_ip.hpp"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <memory>

#include "engine/net/tls.hpp"

namespace quillon::engine::ftp::detail {

namespace {

constexpr std::size_t kMaxBody = 1024;

struct Body {
  std::string text;
  bool too_long = false;
};

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  auto* body = static_cast<Body*>(user);
  const std::size_t bytes = size * count;
  if (body->text.size() + bytes > kMaxBody) {
    body->too_long = true;
    return 0;  // ends the transfer
  }
  body->text.append(data, bytes);
  return bytes;
}

// The set1 call takes its own reference, so freeing the SSL_CTX leaves the shared store in place
// for the next transfer.
CURLcode use_shared_roots(CURL*, void* ssl_ctx, void*) {
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), shared_root_store());
  return CURLE_OK;
}

}  // namespace

ExternalIpReply fetch_external_ip(const std::string& url, std::int64_t timeout_seconds) {
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!initialised) return std::unexpected(std::string("the HTTP client could not start"));
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return std::unexpected(std::string("the HTTP client could not start"));
  Body body;
  char error[CURL_ERROR_SIZE] = {};
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // libcurl reads a timeout of 0 as no limit, so zero and negative values become 30 seconds.
  curl_easy_setopt(h, CURLOPT_TIMEOUT,
                   static_cast<long>(timeout_seconds > 0 ? timeout_seconds : 30));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, use_shared_roots);
  const CURLcode rc = curl_easy_perform(h);
  // Tested before rc, which would only report a general write error for a reply that collect cut
  // off.
  if (body.too_long) return std::unexpected(std::string("the reply is too long"));
  if (rc != CURLE_OK) {
    return std::unexpected(std::string(error[0] != '\0' ? error : curl_easy_strerror(rc)));
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) {
    return std::unexpected(fmt::format("the server answered with status {}", status));
  }
  return std::move(body.text);
}

}  // namespace quillon::engine::ftp::detail
