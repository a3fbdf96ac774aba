// The error line of services that put their own words in a JSON member of a failed reply: the
// member chosen, the body's start otherwise, the status with its reason, and its category.
#include "engine/cloud/service_error.hpp"

#include <gtest/gtest.h>

#include "cloud_fixture.hpp"

namespace quillon::engine::cloud::testing {
namespace {

class ServiceErrorTest : public CloudTest {};

TEST_F(ServiceErrorTest, TheServicesWordsAndTheCategory) {
  const std::string page = "  <html>" + std::string(400, 'x') + "</html>";
  const struct {
    std::uint16_t status;
    std::string body;
    std::string line;
    CommandResult kind;
  } cases[] = {
      {404, R"({"msg":" gone ","message":"other"})", "Svc returned 404 Not Found: gone",
       CommandResult::Failed},
      {409, R"({"msg":7,"message":"taken"})", "Svc returned 409 Conflict: taken",
       CommandResult::Failed},
      {401, "no json", "Svc returned 401 Unauthorized: no json", CommandResult::FailedFinal},
      {403, "", "Svc returned 403 Forbidden: ", CommandResult::FailedFinal},
      {429, "[]", "Svc returned 429 Too Many Requests: []", CommandResult::TimedOut},
      {503, page, "Svc returned 503 Service Unavailable: " + page.substr(2, 298),
       CommandResult::TimedOut},
      {599, "x", "Svc returned 599 <unknown status code>: x", CommandResult::TimedOut},
      {418, "\xc3\xa9t\xc3\xa9", "Svc returned 418 I'm a teapot: \xc3\xa9t\xc3\xa9",
       CommandResult::Failed},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cloud_log_service_error(context(), "Svc", c.status, c.body, {"msg", "message"}),
              c.kind)
        << c.status;
    EXPECT_EQ(log_texts().back(), c.line);
  }
}

}  // namespace
}  // namespace quillon::engine::cloud::testing
