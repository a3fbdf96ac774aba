// One JSON call: the query and body as sent, the reply parsed, and every failure with its
// sentence (the service's own reading first, then the default one).
#include "engine/cloud/json_call.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cloud_fixture.hpp"

namespace quillon::engine::cloud::testing {
namespace {

// The least backend that can connect: sign_in answers Ok without a request of its own, and the
// using-declaration makes send_json a public member here, so that the fixture can call it
// directly.
class JsonBackend final : public QuietCloudBackend {
 public:
  // Static because the constructor hands it to the base class, which is built before any member of
  // this object exists.
  static const CloudService kService;
  JsonBackend() : QuietCloudBackend(kService) {}
  using CloudBackend::send_json;

 protected:
  Task<CommandResult> sign_in(const CommandContext&) override { co_return CommandResult::Ok; }
};

const CloudService JsonBackend::kService{
    .protocol = core::kProtocolOneDrive,
    .make_backend = nullptr,
    .capabilities = {},
    .no_permissions = "",
    .no_raw_commands = "",
};

// The envelope of a service that refuses under 200: {"ok": false, "reason": "..."}.
std::optional<CommandResult> envelope(const CommandContext& ctx, std::uint16_t,
                                       const nlohmann::json& body, std::string_view) {
  // The object check has to come first, as value() throws on other JSON types. A reply without
  // "ok" counts as true and so is no refusal.
  if (body.is_object() && body.value("ok", true) == false) {
    cloud_log_error(ctx, "The service refused: " + body.value("reason", std::string()));
    // FailedFinal, where the default reading gives Failed, lets the table below tell which of the
    // two answered.
    return CommandResult::FailedFinal;
  }
  // No result leaves the reply to the default reading: the /html case passes this mapper and still
  // expects the 409 sentence.
  return std::nullopt;
}

class JsonCallTest : public CloudTest {
 protected:
  // Connects before each test. EXPECT and not ASSERT, since a fatal assertion returns an
  // expression, which a constructor can't do; a failed connection is recorded and the test body
  // still runs.
  JsonCallTest() {
    core::Server site;
    site.protocol = core::kProtocolOneDrive;
    site.host = "json.example";
    // The lambda captures nothing: parameters are copied into the coroutine's frame, while
    // captures would stay in the lambda object. Only the backend goes by reference, and the
    // fixture outlives the call.
    EXPECT_EQ(run([](JsonBackend& b, CommandContext ctx, core::Server s) -> Task<CommandResult> {
                const core::Credentials none;  // named: g++ 12 destroys a temporary twice here
                co_return co_await b.connect(ctx, s, none);
              }(backend_, context(), site)),
              CommandResult::Ok);
  }
  CloudResult<nlohmann::json> call(JsonCall c) {
    return run(
        [](JsonBackend& b, CommandContext ctx, JsonCall c) -> Task<CloudResult<nlohmann::json>> {
          co_return co_await b.send_json(ctx, c);
        }(backend_, context(), std::move(c)));
  }
  // Goes through the whole log and keeps the last error, as one call may log several. Empty when
  // there is none.
  std::string last_error() {
    std::string out;
    for (auto& log : logs()) {
      if (log.kind == core::LogKind::Error) out = log.text;
    }
    return out;
  }

  FakeHttpService service_;
  JsonBackend backend_;
};

TEST_F(JsonCallTest, SendsTheQueryAndBodyAndReadsTheReply) {
  // The route sends back what it received, so the checks on the reply are checks on the request.
  service_.route("POST", "/list", [](const RecordedRequest& r) {
    return FakeResponse::json(nlohmann::json{
        {"query", r.query},
        {"type", r.header("Content-Type").value_or("")},
        {"body", r.body}}.dump());
  });
  JsonCall c{.method = "POST", .url = service_.url("/list")};
  c.query = {{"path", "a b/ä&c"}, {"limit", "10"}};
  c.set_json(nlohmann::json{{"name", "x"}});
  auto reply = call(c);
  ASSERT_TRUE(reply) << last_error();
  // The query keeps the order given. The space becomes %20, the slash %2F, the two UTF-8 bytes of
  // ä %C3%A4, and the & inside the value %26, so that it can't start a new parameter.
  EXPECT_EQ((*reply)["query"], "path=a%20b%2F%C3%A4%26c&limit=10");
  EXPECT_EQ((*reply)["type"], "application/json");
  EXPECT_EQ((*reply)["body"], R"({"name":"x"})");

  service_.route("DELETE", "/gone",
                 [](const RecordedRequest&) { return FakeResponse::text(204, ""); });
  // An empty body is no valid JSON, yet under 204 the call has to succeed with a null value.
  auto empty = call({.method = "DELETE", .url = service_.url("/gone")});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->is_null());
}

TEST_F(JsonCallTest, EveryFailureHasItsSentence) {
  service_.route("GET", "/refused", [](const RecordedRequest&) {
    return FakeResponse::json(R"({"ok": false, "reason": "quota"})");
  });
  service_.route("GET", "/missing", [](const RecordedRequest&) {
    return FakeResponse::json(R"({"error": {"message": "No such folder"}})", 404);
  });
  service_.route("GET", "/html", [](const RecordedRequest&) {
    return FakeResponse::text(409, "  <p>conflict</p>  ");
  });
  service_.route("GET", "/garbled",
                 [](const RecordedRequest&) { return FakeResponse::json("{\"a\": "); });
  struct Case {
    std::string path;
    bool mapped;
    CommandResult kind;
    std::string sentence;
  };
  const std::vector<Case> cases = {
      {"/refused", true, CommandResult::FailedFinal, "The service refused: quota"},
      {"/refused", false, CommandResult::Failed, ""},  // without the mapper a 200 is a success
      {"/missing", false, CommandResult::Failed,
       "The server returned 404 Not Found: No such folder"},
      {"/html", true, CommandResult::Failed, "The server returned 409 Conflict: <p>conflict</p>"},
      {"/garbled", false, CommandResult::Failed, "The server's reply isn't valid JSON: "},
  };
  for (const auto& c : cases) {
    JsonCall request{.url = service_.url(c.path)};
    if (c.mapped) request.map_error = envelope;
    auto reply = call(request);
    const std::string error = last_error();
    // An empty sentence marks a success, so that row's kind is never compared.
    if (c.sentence.empty()) {
      EXPECT_TRUE(reply) << c.path;
      continue;
    }
    ASSERT_FALSE(reply) << c.path;
    EXPECT_EQ(reply.error(), c.kind) << c.path;
    // Only the start is compared: the parser's own words follow "isn't valid JSON: ", and trailing
    // spaces of the /html reply would not show here.
    EXPECT_EQ(error.substr(0, c.sentence.size()), c.sentence) << c.path;
  }
}

}  // namespace
}  // namespace quillon::engine::cloud::testing
