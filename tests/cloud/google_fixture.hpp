#pragma once
// What the Google Drive and Google Photos tests share: the cloud clock held at a fixed start,
// a fake OAuth service that renews tokens without a new refresh token, stored tokens valid for a
// while of that clock, a sign-in that never opens a browser, the log kept as "kind text" lines,
// and the requests a fake service recorded, picked by method and path.
#include <fmt/format.h>

#include <string>
#include <string_view>
#include <vector>

#include "cloud_fixture.hpp"
#include "engine/cloud/clock.hpp"
#include "engine/cloud/oauth.hpp"
#include "support/fake_oauth.hpp"

namespace quillon::engine::cloud::testing {

class GoogleTest : public CloudTest {
 protected:
  static inline const auto kStart = std::chrono::sys_days{std::chrono::year{2030} / 1 / 1};

  // A stored token, "old-access", valid for `seconds` more of the test's clock.
  static std::string stored_token(std::int64_t seconds = 3600) {
    return oauth_token_to_json(
        {"old-access", "Bearer", "stored-refresh", *oauth_expiry_text(kStart, seconds)});
  }
  // A sign-in that gives up at once where it would need the browser.
  static SignInSettings no_browser() {
    return {.browser_timeout = std::chrono::milliseconds(200),
            .read_timeout = std::chrono::milliseconds(200),
            .open_browser = [](const std::string&) {}};
  }

  // Every log line so far, as "kind text" (0 status, 1 error).
  std::vector<std::string> lines() {
    for (auto& log : logs()) {
      lines_.push_back(fmt::format("{} {}", static_cast<int>(log.kind), log.text));
    }
    return lines_;
  }
  bool logged(std::string_view text) {
    for (const auto& line : lines()) {
      if (line.substr(2) == text) return true;
    }
    return false;
  }
  // Forgets the log lines and what the service recorded.
  void forget(FakeHttpService& service) {
    lines();
    lines_.clear();
    service.clear();
  }
  static std::vector<RecordedRequest> requests(const FakeHttpService& service,
                                               std::string_view method, std::string_view prefix) {
    std::vector<RecordedRequest> out;
    for (auto& request : service.requests()) {
      if (request.method == method && request.path.starts_with(prefix)) {
        out.push_back(std::move(request));
      }
    }
    return out;
  }

  static test::FakeOAuthServer::Settings renewing() {
    test::FakeOAuthServer::Settings settings;
    settings.token_reply =
        R"({"access_token":"fresh-access","token_type":"Bearer","expires_in":3600})";
    return settings;
  }

  std::shared_ptr<ManualCloudClock> clock_ = std::make_shared<ManualCloudClock>(kStart);
  ScopedCloudClock scoped_clock_{clock_};
  test::FakeOAuthServer oauth_{renewing()};
  std::vector<std::string> lines_;
};

// The outcome of a listing: Ok, or its failure.
inline CommandResult result_of(const ListResult& listing) {
  return listing ? CommandResult::Ok : listing.error();
}

}  // namespace quillon::engine::cloud::testing
