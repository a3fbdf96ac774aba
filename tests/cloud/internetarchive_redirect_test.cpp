// The archive backend's redirect policy: allowed hosts, the downgrade refusal, the chain limit.
#include <gtest/gtest.h>

#include "engine/cloud/internetarchive/redirect.hpp"

namespace quillon::engine::cloud::internetarchive {
namespace {

using Action = RedirectDecision::Action;

RedirectHop hop(std::string from, std::string to, std::size_t previous = 0) {
  RedirectHop h;
  h.status = 302;
  h.from_url = std::move(from);
  h.to_url = std::move(to);
  h.previous_hops = previous;
  return h;
}

TEST(ArchiveRedirect, HostsDowngradeAndChainLength) {
  struct Case {
    std::string to;
    std::size_t previous;
    Action want;
  };
  const std::string from = "https://mirror.example.net/download/x";
  const std::vector<Case> cases = {
      {"https://mirror.example.net/other", 0, Action::Follow},  // the held host
      {"https://archive.org/download/x", 0, Action::Follow},    // the service's domain
      {"https://ia800.us.archive.org/x", 0, Action::Follow},    // any subdomain
      {"https://evilarchive.org/x", 0, Action::Stop},           // not a subdomain
      {"https://archive.org.evil.com/x", 0, Action::Stop},
      {"https://other.example.net/x", 0, Action::Stop},
      {"http://archive.org/x", 0, Action::Stop},          // https to http
      {"/relative/path", 0, Action::Stop},                // no host
      {"https://archive.org/x", 8, Action::Follow},       // 9 requested so far
      {"https://mirror.example.net/x", 9, Action::Stop},  // 10 requested: no more
  };
  const RedirectPolicy policy = archive_redirect_policy("https://mirror.example.net/download/");
  for (const Case& c : cases) {
    EXPECT_EQ(policy.decide(hop(from, c.to, c.previous)).action, c.want) << c.to;
  }
  // Plain http to plain http on an allowed host is no downgrade.
  EXPECT_EQ(
      archive_redirect_decide("", hop("http://archive.org/a", "http://ia1.archive.org/b")).action,
      Action::Follow);
  // A base address without a host allows only the archive's own domain.
  EXPECT_EQ(
      archive_redirect_policy("not a url").decide(hop(from, "https://mirror.example.net/")).action,
      Action::Stop);
}

}  // namespace
}  // namespace quillon::engine::cloud::internetarchive
