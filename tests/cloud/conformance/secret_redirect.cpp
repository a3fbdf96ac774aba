#include "secret_redirect.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace quillon::engine::cloud::conformance {

namespace {

// Where a secret of the row shows in a request: its target, its body, or a header's value.
std::string_view where_held(const test::RecordedRequest& request, const std::string& secret) {
  if (request.target.find(secret) != std::string::npos) return "address";
  if (request.body.find(secret) != std::string::npos) return "body";
  for (const auto& [name, value] : request.headers) {
    if (value.find(secret) != std::string::npos) return "header";
  }
  return {};
}

}  // namespace

void secrets_redirected(Adapter& adapter, ManualCloudClock& clock,
                        const std::function<void()>& sign_in) {
  test::FakeHttpService elsewhere;  // another port: another origin
  const std::string moved = elsewhere.url("/moved");
  for (const test::FakeHttpService* server : adapter.servers) {
    // The row owns its fakes; the adapter lists them read-only for the other cases.
    const_cast<test::FakeHttpService*>(server)->edit_responses(
        "*", "", [moved](test::FakeResponse& response) {
          response = test::FakeResponse::redirect(307, moved);
        });
  }
  // Every stored token has expired by now: the first request renews it or signs in again.
  clock.advance(std::chrono::hours(24 * 400));
  sign_in();

  for (const auto& request : elsewhere.requests()) {
    for (const auto& secret : adapter.secrets) {
      if (secret.empty()) continue;
      const std::string_view held = where_held(request, secret);
      EXPECT_TRUE(held.empty()) << "a secret followed a redirect to another origin in the " << held
                                << " of " << request.method << " " << request.target;
    }
  }
}

}  // namespace quillon::engine::cloud::conformance
