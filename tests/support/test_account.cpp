/*
 * Tells whether the peer tests can run on this machine, as a reason in words or nothing. The
 * account check asks for root, then the account, then its home, and reports the first that fails.
 */
#include "support/test_account.hpp"

#include <fmt/format.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string_view>

namespace quillon::test {

std::string missing_setup(std::string_view what) {
  return fmt::format("{} is missing (scripts/install-deps.sh creates it)", what);
}

std::optional<std::string> not_root() {
  if (::geteuid() == 0) return std::nullopt;
  return "the tests do not run as root, which this server needs";
}

std::optional<std::string> test_account_unavailable() {
  if (auto why = not_root()) return why;
  if (::getpwnam(kTestUser) == nullptr)
    return missing_setup(fmt::format("the test account {}", kTestUser));
  if (!std::filesystem::is_directory(kTestHome)) {
    return missing_setup(fmt::format("the test account's home {}", kTestHome));
  }
  return std::nullopt;
}

bool skip_missing_peers() {
  const char* value = std::getenv(kSkipMissingPeersVariable);
  // Only the exact text 1 asks for skips; an unset variable, an empty one or "true" does not.
  return value != nullptr && std::string_view(value) == "1";
}

}  // namespace quillon::test
