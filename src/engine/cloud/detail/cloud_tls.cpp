#include "engine/cloud/detail/cloud_tls.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "engine/net/tls.hpp"

namespace quillon::engine::cloud::detail {

bool apply_cloud_tls(ssl_ctx_st* ctx) {
  // The same suites, groups and versions as every other TLS client of the program.
  if (!apply_tls_client_crypto(ctx, false)) return false;
  // Replaces whatever store libcurl set up; the shared one takes a new reference.
  if (X509_STORE* roots = shared_root_store()) {
    SSL_CTX_set1_cert_store(ctx, roots);
  } else {
    SSL_CTX_set_cert_store(ctx, X509_STORE_new());
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  return true;
}

std::optional<std::string> check_cloud_tls() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return tls_library_error_text();
  std::optional<std::string> error;
  if (auto applied = apply_tls_client_crypto(ctx, false); !applied) error = applied.error();
  SSL_CTX_free(ctx);
  return error;
}

}  // namespace quillon::engine::cloud::detail
