#include "engine/cloud/detail/cloud_tls.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "engine/net/tls.hpp"

namespace quillon::engine::cloud::detail {

namespace {

// The same suites and groups as the engine's own TLS client set-up (engine/net/tls.cpp).
constexpr const char* kTls13Suites =
    "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256";
constexpr const char* kTls12Suites =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305";
constexpr const char* kGroups = "X25519:P-256:P-384";

// Everything but the trust anchors.
bool apply_crypto(SSL_CTX* ctx) {
  if (SSL_CTX_set_ciphersuites(ctx, kTls13Suites) != 1 ||
      SSL_CTX_set_cipher_list(ctx, kTls12Suites) != 1 ||
      SSL_CTX_set1_groups_list(ctx, kGroups) != 1 ||
      SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1) {
    return false;
  }
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  return true;
}

std::string library_error_text() {
  unsigned long code = ERR_peek_last_error();
  std::string text;
  if (code != 0) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    text = buffer;
  }
  ERR_clear_error();
  return text.empty() ? std::string("the TLS library refused the configuration") : text;
}

}  // namespace

bool apply_cloud_tls(ssl_ctx_st* ctx) {
  if (!apply_crypto(ctx)) {
    ERR_clear_error();
    return false;
  }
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
  if (ctx == nullptr) return library_error_text();
  std::optional<std::string> error;
  if (!apply_crypto(ctx)) error = library_error_text();
  SSL_CTX_free(ctx);
  return error;
}

}  // namespace quillon::engine::cloud::detail
