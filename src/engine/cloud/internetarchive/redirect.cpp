/*
 * Decides for each redirect whether the client goes on, from the scheme, the length of the chain
 * and the target's host. The policy keeps the host of its base address and passes it to the
 * decision on each hop.
 */
#include "engine/cloud/internetarchive/redirect.hpp"

#include "engine/cloud/http_address.hpp"

namespace quillon::engine::cloud::internetarchive {

namespace {

// Addresses a chain may request before its next redirect is no longer followed.
constexpr std::size_t kMaxRequested = 9;

bool host_allowed(std::string_view held_host, std::string_view host) {
  if (!held_host.empty() && host == held_host) return true;
  if (host == kWebHost) return true;
  // The dot must stand right before the domain: "x.archive.org" passes, "xarchive.org" doesn't.
  // The size test comes first, as it keeps the index in range.
  return host.size() > kWebHost.size() + 1 && host.ends_with(kWebHost) &&
         host[host.size() - kWebHost.size() - 1] == '.';
}

}  // namespace

RedirectDecision archive_redirect_decide(std::string_view held_host, const RedirectHop& hop) {
  const auto target = url_origin(hop.to_url);
  if (!target || target->host.empty()) return RedirectDecision::stop();
  // Leaving TLS for plain HTTP would expose the request: never followed.
  const auto from = url_origin(hop.from_url);
  if (from && from->scheme == "https" && target->scheme != "https") {
    return RedirectDecision::stop();
  }
  // With 8 previous hops this is 9 and the redirect is followed; with 9 it is 10 and the chain
  // stops.
  const std::size_t requested = hop.previous_hops + 1;
  if (requested <= kMaxRequested && host_allowed(held_host, target->host)) {
    return RedirectDecision::follow();
  }
  return RedirectDecision::stop();
}

RedirectPolicy archive_redirect_policy(std::string_view base_url) {
  const auto origin = url_origin(base_url);
  std::string host = origin ? origin->host : std::string();
  return RedirectPolicy::custom([host = std::move(host)](const RedirectHop& hop) {
    return archive_redirect_decide(host, hop);
  });
}

}  // namespace quillon::engine::cloud::internetarchive
