#pragma once
// The system account the SFTP and FTP peers sign the tests in as, which
// scripts/install-deps.sh creates, and what a test does when a peer it needs is missing.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace quillon::test {

inline constexpr const char* kTestUser = "quillontest";
inline constexpr const char* kTestPassword = "Quillon-Test-Pass-1";
inline constexpr const char* kTestHome = "/var/lib/quillontest";
// Why the account cannot sign in to a peer here (not root, the account or its home missing),
// or nothing when it can.
std::optional<std::string> test_account_unavailable();
// Why a server that must start as root cannot run here, or nothing when it can.
std::optional<std::string> not_root();
// "<what> is missing (scripts/install-deps.sh creates it)".
std::string missing_setup(std::string_view what);

// A missing peer (server, account or tool) fails the test with the reason, so that a green run
// has run every peer test. A developer machine without root asks for skips instead by setting
// this variable to 1.
inline constexpr const char* kSkipMissingPeersVariable = "QUILLON_SKIP_MISSING_PEERS";
bool skip_missing_peers();

}  // namespace quillon::test

// Ends the current test (or its SetUp) when `why_missing` (a std::optional<std::string>)
// holds the reason a peer cannot run: a failure, or a skip when the caller asked for that.
#define QUILLON_REQUIRE_PEER(why_missing)                                                      \
  do {                                                                                         \
    if (const std::optional<std::string> quillon_missing_ = (why_missing); quillon_missing_) { \
      if (::quillon::test::skip_missing_peers()) GTEST_SKIP() << *quillon_missing_;            \
      FAIL() << *quillon_missing_ << " (set " << ::quillon::test::kSkipMissingPeersVariable    \
             << "=1 to skip peer tests whose peer is missing)";                                \
    }                                                                                          \
  } while (false)
