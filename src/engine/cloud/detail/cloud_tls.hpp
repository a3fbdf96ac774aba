#pragma once
// The TLS set-up of every cloud HTTP connection: the engine's nine AEAD suites and three
// key-exchange groups, TLS 1.2 and 1.3 whatever option "Minimum TLS Version" says, web-PKI
// verification against the process's shared root store, and no client certificate.
#include <optional>
#include <string>

struct ssl_ctx_st;

namespace quillon::engine::cloud::detail {

// Applies the set-up to a library context (libcurl hands one over for every new
// connection); false when the library refuses part of it.
bool apply_cloud_tls(ssl_ctx_st* ctx);

// Applies the set-up to a scratch context; the library's text when it refuses it.
std::optional<std::string> check_cloud_tls();

}  // namespace quillon::engine::cloud::detail
