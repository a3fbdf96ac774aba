#pragma once
// The redirect policy of the Internet Archive backend's HTTP client: redirects stay on the
// host of the backend's base address or on the archive's own domain and its subdomains, never
// go from https to http, and stop once ten addresses of a chain have been requested.
#include <string>
#include <string_view>

#include "engine/cloud/http_client.hpp"
#include "engine/cloud/internetarchive/items.hpp"

namespace quillon::engine::cloud::internetarchive {

// Follow or stop for one redirect, given the held host (empty when the base address has none).
RedirectDecision archive_redirect_decide(std::string_view held_host, const RedirectHop& hop);
// The policy for a client whose base address is `base_url`.
RedirectPolicy archive_redirect_policy(std::string_view base_url);

}  // namespace quillon::engine::cloud::internetarchive
