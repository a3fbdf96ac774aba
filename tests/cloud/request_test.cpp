// The request layer against the fake HTTP service: outcomes of every status class with their
// log lines and categories, retries with back-off and Retry-After, transport failures, the
// inactivity deadline before the reply head, cancellation, bodies sent once, and the texts
// the layer logs.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "cloud_fixture.hpp"
#include "core/percent.hpp"
#include "engine/cloud/detail/url.hpp"
#include "engine/cloud/http_address.hpp"
#include "engine/cloud/reply_excerpt.hpp"
#include "support/peer_server.hpp"

namespace quillon::engine::cloud::testing {
namespace {

using Clock = std::chrono::steady_clock;

// A reply whose head comes after a delay.
test::FakeHandler late_head(std::chrono::milliseconds delay) {
  return [delay](const RecordedRequest&) {
    auto r = FakeResponse::text(200, "late");
    r.head_delay = delay;
    return r;
  };
}

class RequestTest : public CloudTest {
 protected:
  CloudResult<HttpReply> send(HttpRequest request,
                              std::optional<std::chrono::nanoseconds> rate_limit = {}) {
    return run([](CommandContext ctx, HttpRequest request,
                  std::optional<std::chrono::nanoseconds> rate_limit)
                   -> asio::awaitable<CloudResult<HttpReply>> {
      co_return co_await cloud_send_request(ctx, std::move(request), rate_limit);
    }(context(), std::move(request), rate_limit));
  }
  CloudResult<HttpReply> send_checked(HttpRequest request) {
    return run(
        [](CommandContext ctx, HttpRequest request) -> asio::awaitable<CloudResult<HttpReply>> {
          co_return co_await cloud_send_checked(ctx, std::move(request));
        }(context(), std::move(request)));
  }
  // The lines that start with one of the prefixes, in order.
  std::vector<std::string> lines_starting(std::vector<std::string> lines,
                                          std::vector<std::string_view> prefixes) {
    std::vector<std::string> out;
    for (auto& line : lines) {
      for (auto prefix : prefixes) {
        if (line.starts_with(prefix)) {
          out.push_back(line);
          break;
        }
      }
    }
    return out;
  }
};

// One body streamed in two pieces.
class TwoPieces final : public RequestBodyStream {
 public:
  asio::awaitable<BodyPiece> next() override {
    if (sent_ == 2) co_return std::optional<Bytes>();
    ++sent_;
    co_return Bytes(5, static_cast<std::uint8_t>('a' + sent_));
  }

 private:
  int sent_ = 0;
};

TEST_F(RequestTest, SuccessLogsTheRequestAndTheReplyLine) {
  FakeHttpService service;
  service.route("GET", "/ok", [](const RecordedRequest&) { return FakeResponse::json("{}"); });
  auto http = client();
  auto reply = send(http->get(service.url("/ok?secret=1#frag")));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status(), 200);
  auto lines = logs();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, "GET " + service.url("/ok"));
  EXPECT_EQ(lines[0].kind, core::LogKind::Command);
  EXPECT_EQ(lines[1].text, "200 OK");
  EXPECT_EQ(lines[1].kind, core::LogKind::Reply);
  auto requests = service.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/ok?secret=1");
  EXPECT_EQ(requests[0].header("User-Agent"), "Quillon/0.2.0");
}

// Every status class through cloud_send_checked: the category, the check's line and the
// number of sends (429 and 500, 502, 503, 504 are sent four times).
TEST_F(RequestTest, StatusClassesGiveTheirCategoryAndErrorLine) {
  struct Case {
    std::uint16_t status;
    std::string body;
    std::string outcome;
    std::string line;  // the status check's line; empty when none
    std::size_t sends;
  };
  const std::string long_json = "{\"error\":\"" + std::string(2000, 'x') + "\"}";
  const std::vector<Case> cases = {
      {200, "fine", "200", "", 1},
      {204, "", "204", "", 1},
      {299, "", "299", "", 1},
      {304, "", "Failed", "The server returned 304 Not Modified", 1},
      {400, "bad", "Failed", "The server returned 400 Bad Request: bad", 1},
      {401, "who?", "FailedFinal", "The server returned 401 Unauthorized: who?", 1},
      // A web page is no sentence: the status says what it means, the page's text is logged.
      {401, "<html>\n<body><h1>401 Authorization Required</h1>\n<p>Sorry.</p></body></html>",
       "FailedFinal",
       "The server returned 401 Unauthorized: the user name or password was not accepted", 1},
      {409, "line one\nline two", "Failed", "The server returned 409 Conflict", 1},
      {403, "no", "FailedFinal", "The server returned 403 Forbidden: no", 1},
      {404, long_json, "Failed", "The server returned 404 Not Found: " + long_json.substr(0, 500),
       1},
      {429, "slow down", "TimedOut", "The server returned 429 Too Many Requests: slow down", 4},
      {500, "", "TimedOut", "The server returned 500 Internal Server Error", 4},
      {501, "nope", "TimedOut", "The server returned 501 Not Implemented: nope", 1},
      {503, "  \n ", "TimedOut", "The server returned 503 Service Unavailable: ", 4},
      {599, "odd", "TimedOut", "The server returned 599 <unknown status code>: odd", 1},
      {600, "", "Failed", "The server returned 600 <unknown status code>", 1},
  };
  auto http = client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    FakeHttpService service;
    service.route("GET", "/x",
                  [&c](const RecordedRequest&) { return FakeResponse::text(c.status, c.body); });
    auto reply = send_checked(http->get(service.url("/x")));
    EXPECT_EQ(outcome_text(reply), c.outcome);
    const auto lines = log_texts();
    auto errors = lines_starting(lines, {"The server returned"});
    if (c.body.find("\n") != std::string::npos && c.status != 503) {
      const auto pages = lines_starting(lines, {"The server's page: "});
      ASSERT_EQ(pages.size(), 1u);
      EXPECT_EQ(pages[0].find('\n'), std::string::npos);
      EXPECT_EQ(pages[0].find('<'), std::string::npos);
    }
    if (c.line.empty()) {
      EXPECT_TRUE(errors.empty());
    } else {
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_EQ(errors[0], c.line);
    }
    EXPECT_EQ(service.request_count(), c.sends);
  }
}

TEST_F(RequestTest, ReplyLineOfAStatusWithoutReasonEndsWithTheSpace) {
  FakeHttpService service;
  service.route("GET", "/x", [](const RecordedRequest&) { return FakeResponse::text(599, ""); });
  auto http = client();
  auto reply = send(http->get(service.url("/x")));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status(), 599);
  EXPECT_EQ(lines_starting(log_texts(), {"599"}), std::vector<std::string>{"599 "});
  EXPECT_EQ(service.request_count(), 1u);
}

TEST_F(RequestTest, ErrorExcerptCountsCharactersNotBytes) {
  // 600 three-byte characters, then a stray byte that is not UTF-8.
  std::string body;
  for (int i = 0; i < 600; ++i) body += "\xE6\x97\xA5";
  FakeHttpService service;
  service.route("GET", "/cjk",
                [&](const RecordedRequest&) { return FakeResponse::text(404, body); });
  service.route("GET", "/bad", [](const RecordedRequest&) {
    return FakeResponse::text(404, std::string("ab\xFF"
                                               "cd"));
  });
  auto http = client();
  EXPECT_EQ(outcome_text(send_checked(http->get(service.url("/cjk")))), "Failed");
  std::string expected = "The server returned 404 Not Found: ";
  for (int i = 0; i < 500; ++i) expected += "\xE6\x97\xA5";
  EXPECT_EQ(lines_starting(log_texts(), {"The server returned"}),
            std::vector<std::string>{expected});
  EXPECT_EQ(outcome_text(send_checked(http->get(service.url("/bad")))), "Failed");
  EXPECT_EQ(lines_starting(log_texts(), {"The server returned"}),
            std::vector<std::string>{"The server returned 404 Not Found: ab\xEF\xBF\xBD"
                                     "cd"});
}

// The waits between sends, as the retry lines show them.
TEST_F(RequestTest, RetryWaitsFollowBackOffRetryAfterAndTheCallersRateLimitWait) {
  struct Case {
    std::string name;
    std::uint16_t status;
    std::optional<std::string> retry_after;
    std::optional<std::chrono::nanoseconds> rate_limit;
    std::vector<std::string> waits;
  };
  const std::vector<Case> cases = {
      {"back-off", 503, std::nullopt, std::nullopt, {"1", "2", "4"}},
      {"capped", 503, "120", std::nullopt, {"30", "30", "30"}},
      {"zero", 503, "0", std::nullopt, {"0", "0", "0"}},
      {"plus sign and spaces", 502, " +3 ", std::nullopt, {"3", "3", "3"}},
      {"date", 503, "Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt, {"1", "2", "4"}},
      {"fraction", 504, "1.5", std::nullopt, {"1", "2", "4"}},
      {"negative", 500, "-1", std::nullopt, {"1", "2", "4"}},
      {"too large", 503, "99999999999999999999", std::nullopt, {"1", "2", "4"}},
      {"rate limit", 429, std::nullopt, std::chrono::seconds(10), {"10", "10", "10"}},
      {"retry-after wins", 429, "5", std::chrono::seconds(10), {"5", "5", "5"}},
      {"rate limit only for 429", 503, std::nullopt, std::chrono::seconds(10), {"1", "2", "4"}},
  };
  auto http = client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpService service;
    service.route("GET", "/busy", [&c](const RecordedRequest&) {
      auto r = FakeResponse::text(c.status, "busy");
      if (c.retry_after) r.headers.emplace_back("Retry-After", *c.retry_after);
      return r;
    });
    auto reply = send(http->get(service.url("/busy")), c.rate_limit);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status(), c.status);  // the fourth reply is returned
    EXPECT_EQ(service.request_count(), 4u);
    std::vector<std::string> expected;
    for (const auto& w : c.waits) {
      expected.push_back("Retrying in " + w + (w == "1" ? " second\u2026" : " seconds\u2026"));
    }
    EXPECT_EQ(lines_starting(log_texts(), {"Retrying"}), expected);
  }
}

TEST_F(RequestTest, RetryRepeatsTheLinesAndResendsTheSameRequest) {
  FakeHttpService service;
  service.route("POST", "/upload",
                test::sequence({FakeResponse::text(503, ""), FakeResponse::text(201, "made")}));
  auto http = client();
  auto reply = send(http->post(service.url("/upload")).header("X-Tag", "t").body("payload"));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status(), 201);
  EXPECT_EQ(log_texts(),
            (std::vector<std::string>{"POST " + service.url("/upload"), "503 Service Unavailable",
                                      "Retrying in 1 second\u2026",
                                      "POST " + service.url("/upload"), "201 Created"}));
  auto requests = service.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& r : requests) {
    EXPECT_EQ(r.body, "payload");
    EXPECT_EQ(r.header("X-Tag"), "t");
  }
}

TEST_F(RequestTest, TransportFailuresAreRetriedThreeTimesThenDisconnect) {
  FakeHttpService service;
  service.route("GET", "/reset", [](const RecordedRequest&) { return FakeResponse::reset(); });
  auto http = client();
  auto reply = send(http->get(service.url("/reset")));
  EXPECT_EQ(outcome_text(reply), "TimedOut");
  auto lines = log_texts();
  auto failures = lines_starting(lines, {"The request failed: "});
  ASSERT_EQ(failures.size(), 4u);
  EXPECT_TRUE(failures[0].starts_with("The request failed: error sending request to " +
                                      service.url("/reset") + ": "))
      << failures[0];
  EXPECT_EQ(lines_starting(lines, {"Retrying"}),
            (std::vector<std::string>{"Retrying in 1 second\u2026", "Retrying in 2 seconds\u2026",
                                      "Retrying in 4 seconds\u2026"}));
  EXPECT_EQ(service.request_count(), 4u);
}

TEST_F(RequestTest, ARedirectLoopIsAFinalErrorNotRetried) {
  FakeHttpService service;
  service.route("GET", "/loop",
                [](const RecordedRequest&) { return FakeResponse::redirect(302, "/loop"); });
  auto http = client();
  auto reply = send(http->get(service.url("/loop")));
  EXPECT_EQ(outcome_text(reply), "FailedFinal");
  auto lines = log_texts();
  EXPECT_EQ(lines_starting(lines, {"GET "}).size(), 1u);
  EXPECT_EQ(lines_starting(lines, {"Retrying"}).size(), 0u);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "The server keeps redirecting the request; it was not sent again");
  // One send: the first request and the hops the client follows before it gives up.
  EXPECT_LE(service.request_count(), 11u);
}

// The request line and the client's own sentences show the loggable form: the port kept, the
// parts of the path the service hides replaced, in the addresses of redirects too.
TEST_F(RequestTest, EveryLineShowsTheAddressWithThePortAndWithoutWhatTheServiceHides) {
  const std::string secret = "s3ss/ion 42";
  const std::string in_path = "/files/" + core::percent_encode_component(secret);
  FakeHttpService service;
  service.route_prefix("GET", "/files/", [](const RecordedRequest& r) {
    return FakeResponse::redirect(302, r.path + "/again");
  });
  auto http = client();
  auto looping = send(http->get(service.url(in_path + "?token=t")).hide_in_log(secret));
  EXPECT_EQ(outcome_text(looping), "FailedFinal");
  const std::string shown = fmt::format("http://127.0.0.1:{}/files/{{hidden}}", service.port());
  auto lines = log_texts();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "GET " + shown);
  EXPECT_TRUE(std::find(lines.begin(), lines.end(),
                        fmt::format("The request failed: error following redirect for "
                                    "{}/again/again/again/again/again/again/again/again/again/"
                                    "again: too many redirects",
                                    shown)) != lines.end());
  for (const auto& line : lines) {
    EXPECT_EQ(line.find("s3ss"), std::string::npos) << line;
    EXPECT_EQ(line.find("token"), std::string::npos) << line;
  }

  // A port no server of a test running alongside can take while the request is refused.
  const quillon::test::RefusingLoopbackPort closed;
  const std::uint16_t port = closed.port();
  auto refused = send(
      http->get(fmt::format("http://127.0.0.1:{}/dl/capability-1?x=1", port)).hide_path_in_log());
  EXPECT_EQ(outcome_text(refused), "TimedOut");
  lines = log_texts();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), fmt::format("GET http://127.0.0.1:{}/{{hidden}}", port));
  EXPECT_TRUE(lines_starting(lines, {fmt::format("The request failed: error sending request to "
                                                 "http://127.0.0.1:{}/{{hidden}}: ",
                                                 port)})
                  .size() == 4u);
  for (const auto& line : lines) EXPECT_EQ(line.find("capability"), std::string::npos) << line;
}

// A certificate that does not verify is no network failure: it is not sent again, and the
// sentence says it was not trusted and what decides that.
TEST_F(RequestTest, AnUntrustedCertificateIsAFinalErrorThatSaysSo) {
  FakeHttpService untrusted({.tls = true, .self_signed = true});
  auto http = client();
  auto reply = send(http->get(untrusted.url("/x")));
  EXPECT_EQ(outcome_text(reply), "FailedFinal");
  auto lines = log_texts();
  EXPECT_EQ(lines_starting(lines, {"GET "}).size(), 1u);
  EXPECT_TRUE(lines_starting(lines, {"Retrying"}).empty());
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.back().starts_with("The server's certificate is not trusted ("))
      << lines.back();
  EXPECT_NE(lines.back().find("SSL_CERT_FILE"), std::string::npos);
  EXPECT_NE(lines.back().find("self-signed"), std::string::npos) << lines.back();
}

TEST_F(RequestTest, ConnectionRefusedIsATransportFailure) {
  std::uint16_t port = 0;
  {
    FakeHttpService gone;
    port = gone.port();
  }
  auto http = client();
  auto reply = send(http->get(fmt::format("http://127.0.0.1:{}/x", port)));
  EXPECT_EQ(outcome_text(reply), "TimedOut");
  EXPECT_EQ(lines_starting(log_texts(), {"The request failed"}).size(), 4u);
}

TEST_F(RequestTest, AStreamBodyIsSentOnce) {
  FakeHttpService service;
  service.route("PUT", "/busy", [](const RecordedRequest&) { return FakeResponse::text(503, ""); });
  service.route("PUT", "/reset", [](const RecordedRequest&) { return FakeResponse::reset(); });
  auto http = client();
  auto busy = send(http->put(service.url("/busy")).body_stream(std::make_unique<TwoPieces>(), 10));
  ASSERT_TRUE(busy.has_value());
  EXPECT_EQ(busy->status(), 503);
  auto requests = service.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, "bbbbbccccc");
  EXPECT_EQ(requests[0].header("Content-Length"), "10");

  auto reset = send(http->put(service.url("/reset")).body_stream(std::make_unique<TwoPieces>()));
  EXPECT_EQ(outcome_text(reset), "TimedOut");
  auto lines = log_texts();
  EXPECT_EQ(lines_starting(lines, {"The request failed"}).size(), 1u);
  EXPECT_TRUE(lines_starting(lines, {"Retrying"}).empty());
  EXPECT_EQ(service.request_count(), 2u);
}

TEST_F(RequestTest, AnUnbuildableRequestIsNeverSent) {
  FakeHttpService service;
  auto http = client();
  struct Case {
    HttpRequest request;
    std::string line;
  };
  std::vector<Case> cases;
  cases.push_back({http->get(service.url("/x")).header("X-Bad", "a\r\nInjected: yes"),
                   "Could not build the request: invalid value of header X-Bad"});
  cases.push_back({http->get(service.url("/x")).header("Bad Name", "v"),
                   "Could not build the request: invalid header name: Bad Name"});
  cases.push_back(
      {http->get("ftp://example.org/x"),
       "Could not build the request: URL scheme is not allowed: ftp (ftp://example.org/x)"});
  cases.push_back({http->get("/relative?key=secret"),
                   "Could not build the request: relative URL without a base (/relative)"});
  cases.push_back({http->get(service.url("/x")).fail("the signature could not be made"),
                   "Could not build the request: the signature could not be made"});
  for (auto& c : cases) {
    auto reply = send(std::move(c.request));
    EXPECT_EQ(outcome_text(reply), "Failed");
    auto lines = logs();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, c.line);
    EXPECT_EQ(lines[0].kind, core::LogKind::Error);
  }
  EXPECT_EQ(service.request_count(), 0u);
}

// ---- deadline and cancellation ---------------------------------------------------------

TEST_F(RequestTest, NoReplyHeadWithinTheTimeoutDisconnectsAndDropsTheConnection) {
  set_timeout(1);
  FakeHttpService service;
  service.route("GET", "/stall", [](const RecordedRequest&) { return FakeResponse::stall(); });
  auto http = client();
  const auto start = Clock::now();
  auto reply = send(http->get(service.url("/stall")));
  const auto elapsed = Clock::now() - start;
  EXPECT_EQ(outcome_text(reply), "TimedOut");
  EXPECT_GE(elapsed, 950ms);
  EXPECT_LT(elapsed, 3s);
  EXPECT_EQ(log_texts(), (std::vector<std::string>{
                             "GET " + service.url("/stall"),
                             "The connection timed out after 1 seconds without activity"}));
  EXPECT_EQ(service.request_count(), 1u);  // not retried
  // The transfer was removed: the service sees the connection close.
  EXPECT_TRUE(service.wait_closed(1, 2s));
}

TEST_F(RequestTest, CancelWhileWaitingForTheHeadEndsAtOnceWithoutALine) {
  FakeHttpService service;
  service.route("GET", "/stall", [](const RecordedRequest&) { return FakeResponse::stall(); });
  auto http = client();
  const auto start = Clock::now();
  auto canceller = cancel_after(300ms);
  auto reply = send(http->get(service.url("/stall")));
  EXPECT_EQ(outcome_text(reply), "Cancelled");
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_EQ(log_texts(), std::vector<std::string>{"GET " + service.url("/stall")});
  EXPECT_TRUE(service.wait_closed(1, 2s));
}

TEST_F(RequestTest, ActivityOfTheSessionKeepsTheHeadWaitAlive) {
  set_timeout(1);
  FakeHttpService service;
  service.route("GET", "/slow", late_head(2500ms));
  auto http = client();
  std::atomic<bool> stop{false};
  // Another stream of the session (an upload body going out) records traffic.
  std::jthread traffic([this, &stop] {
    while (!stop) {
      activity_->store(activity_now_ms());
      std::this_thread::sleep_for(200ms);
    }
  });
  auto reply = send(http->get(service.url("/slow")));
  stop = true;
  EXPECT_EQ(outcome_text(reply), "200");
}

TEST_F(RequestTest, ActivityBeforeTheSendDoesNotExtendTheDeadline) {
  set_timeout(1);
  FakeHttpService service;
  service.route("GET", "/slow", late_head(3000ms));
  auto http = client();
  activity_->store(activity_now_ms());
  auto reply = send(http->get(service.url("/slow")));
  EXPECT_EQ(outcome_text(reply), "TimedOut");
}

TEST_F(RequestTest, TimeoutZeroWaitsForASlowHead) {
  set_timeout(0);
  FakeHttpService service;
  service.route("GET", "/slow", late_head(1500ms));
  auto http = client();
  EXPECT_EQ(outcome_text(send(http->get(service.url("/slow")))), "200");
}

TEST_F(RequestTest, CancelDuringARetryWaitEndsAtOnce) {
  set_retry_wait_scale(0.25);  // the waits are 250 ms, 500 ms, 1 s
  FakeHttpService service;
  service.route("GET", "/busy", [](const RecordedRequest&) { return FakeResponse::text(503, ""); });
  auto http = client();
  // Cancelled 200 ms into the third wait, which lasts 1 s, however slow the machine is.
  std::atomic<Clock::time_point> third_sent{};
  auto canceller = cancel_once(
      [&] {
        if (service.request_count() < 3) return false;
        third_sent = Clock::now();
        return true;
      },
      200ms);
  auto reply = send(http->get(service.url("/busy")));
  const auto elapsed = Clock::now() - third_sent.load();
  EXPECT_EQ(outcome_text(reply), "Cancelled");
  EXPECT_LT(elapsed, 700ms);
  EXPECT_EQ(service.request_count(), 3u);
  EXPECT_EQ(lines_starting(log_texts(), {"Retrying"}).back(), "Retrying in 4 seconds\u2026");
}

// ---- texts -------------------------------------------------------------------------------

TEST(RequestTexts, LoggableUrlKeepsSchemeHostPortAndPathOnly) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://user:pw@Example.ORG:8443/a%20b/c?token=1#frag", "https://example.org:8443/a%20b/c"},
      {"http://[::1]:8080/x?y", "http://[::1]:8080/x"},
      {"https://host", "https://host/"},
      {"https://host:443/", "https://host:443/"},
      {"http://10.0.0.1/path/", "http://10.0.0.1/path/"},
      {"https://h.example/caf\xC3\xA9", "https://h.example/caf%C3%A9"},
      {"not a url?secret=1", "not a url"},
      {"http://u:p@[bad:9/p?s", "http://[bad:9/p"},
  };
  for (const auto& [url, loggable] : cases) EXPECT_EQ(cloud_loggable_url(url), loggable) << url;

  // What a request hides: a part as given or percent-encoded, or the whole path.
  core::Server site;
  auto http = *cloud_build_http_client(*core::options_store_new(), site);
  EXPECT_EQ(http->get("https://h:8443/file.json/SID%2F1/x?session_id=SID%2F1")
                .hide_in_log("SID/1")
                .loggable_url(),
            "https://h:8443/file.json/{hidden}/x");
  EXPECT_EQ(http->get("https://h/a/b c/d").hide_in_log("b c").hide_in_log("d").loggable_url(),
            "https://h/a/{hidden}/{hidden}");
  EXPECT_EQ(http->get("http://h:81/dl/cap?x").hide_path_in_log().loggable_url(),
            "http://h:81/{hidden}");
  EXPECT_EQ(http->get("http://h/").hide_path_in_log().loggable_url(), "http://h/");
}

TEST(RequestTexts, ErrorChainJoinsCausesInOrder) {
  EXPECT_EQ(error_chain_text(HttpError("alone")), "alone");
  EXPECT_EQ(error_chain_text(HttpError("outer", HttpError("middle", HttpError("inner")))),
            "outer: middle: inner");
}

TEST(RequestTexts, RetryAfterReadsOnlyWholeSeconds) {
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
      {"0", 0},
      {"120", 120},
      {" 7\t", 7},
      {"+5", 5},
      {"", {}},
      {"+", {}},
      {"-1", {}},
      {"1.5", {}},
      {"5s", {}},
      {"1 2", {}},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", {}},
      {"Wed, 21 Oct 2015 07:28:00 GMT", {}},
      {"\x01"
       "5",
       {}},
  };
  for (const auto& [text, seconds] : cases) {
    EXPECT_EQ(parse_retry_after(text), seconds) << text;
  }
}

class PlainHttpWarning : public CloudTest {};

TEST_F(PlainHttpWarning, OncePerHostAndNeverForLoopbackOrTls) {
  auto ctx = context();
  const std::string warning =
      "Warning: the connection to 10.11.12.13 is plain HTTP, so your password and files travel "
      "as plain text";
  cloud_warn_plain_http(ctx, "http://10.11.12.13/a");
  cloud_warn_plain_http(ctx, "http://10.11.12.13:8080/b");  // another port: same host
  auto other = context();
  other.events.session_id = 99;  // another tab
  cloud_warn_plain_http(other, "http://10.11.12.13/c");
  auto lines = logs();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, warning);
  EXPECT_EQ(lines[0].kind, core::LogKind::Error);

  for (const char* quiet : {"http://localhost:9/x", "http://127.0.0.1/x", "http://127.200.3.4/x",
                            "http://[::1]:81/x", "https://10.99.0.1/x", "HTTPS://10.99.0.2/"}) {
    cloud_warn_plain_http(ctx, quiet);
  }
  EXPECT_TRUE(logs().empty());
  cloud_warn_plain_http(ctx, "http://Storage.Example/x");
  EXPECT_EQ(log_texts(), std::vector<std::string>{
                             "Warning: the connection to storage.example is plain HTTP, so your "
                             "password and files travel as plain text"});
}

TEST(RequestTexts, ASiteAddressReadsItsSchemeInAnyCaseAndGetsOnlyAnUnusualPort) {
  const struct {
    const char* host;
    std::uint16_t port;
    const char* url;
  } cases[] = {
      {" files.example.org ", 0, "https://files.example.org"},
      {"files.example.org", 443, "https://files.example.org"},
      {"files.example.org//", 8443, "https://files.example.org:8443"},
      {"files.example.org:9000", 8443, "https://files.example.org:9000"},
      {"https://files.example.org/v2/", 8443, "https://files.example.org:8443/v2"},
      {"http://127.0.0.1", 80, "http://127.0.0.1"},
      // The port field holds 443 until it is changed, whatever scheme the address names.
      {"http://127.0.0.1", 443, "http://127.0.0.1"},
      {"https://files.example.org", 80, "https://files.example.org"},
      {"http://127.0.0.1:8080", 0, "http://127.0.0.1:8080"},
      {"http://[::1]", 8080, "http://[::1]:8080"},
      {"http://[::1]:81", 8080, "http://[::1]:81"},
      {"user:secret@files.example.org", 8443, "https://user:secret@files.example.org:8443"},
      {"HTTPS://files.example.com", 0, "https://files.example.com"},
      {"HTTP://Files.Example.com/x", 8080, "http://Files.Example.com:8080/x"},
      {"Https://files.example.com", 443, "https://files.example.com"},
      {"http://", 8080, "http://"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cloud_site_base_url(c.host, c.port), c.url) << c.host << " " << c.port;
  }
}

TEST(RequestTexts, AServiceAddressIsNoneForItsPublicHost) {
  const struct {
    const char* host;
    std::optional<std::string> url;
  } cases[] = {
      {"", std::nullopt},
      {" //", std::nullopt},
      {"https:///", std::nullopt},
      {"API.Example.com/", std::nullopt},
      {"HTTPS://files.example.com", "https://files.example.com:8443"},
      {"files.example.org", "https://files.example.org:8443"},
  };
  for (const auto& c : cases) {
    core::Server site;
    site.host = c.host;
    site.port = 8443;
    EXPECT_EQ(cloud_service_base_url(site, "api.example.com"), c.url) << c.host;
    EXPECT_EQ(cloud_service_base_url(c.host, 8443, "api.example.com"),
              c.url.value_or("https://api.example.com"))
        << c.host;
  }
}

TEST(RequestTexts, ReplyExcerptsCountCharactersAndDropTheBlanksAround) {
  EXPECT_EQ(cloud_reply_excerpt("  abc  "), "abc");
  EXPECT_EQ(cloud_reply_excerpt(std::string(400, 'x')), std::string(300, 'x'));
  // Two-byte characters are never cut in two; blanks inside the excerpt stay.
  const std::string accents = "\u00e9\u00e9 \u00e9";
  EXPECT_EQ(cloud_reply_excerpt(accents, 2), "\u00e9\u00e9");
  EXPECT_EQ(cloud_reply_excerpt(accents, 3), "\u00e9\u00e9");
  EXPECT_EQ(cloud_reply_excerpt(accents, 4), accents);
  EXPECT_EQ(cloud_reply_excerpt(""), "");
}

TEST(RequestTexts, ServiceTokensGoToTheDomainOverTlsOrToTheApisOrigin) {
  const std::string api = "http://127.0.0.1:8080";
  const std::pair<const char*, bool> cases[] = {
      {"https://example.com/f", true},
      {"https://dl-3.cdn.EXAMPLE.com/f", true},
      {"http://dl.example.com/f", false},
      {"https://example.com.evil.org/f", false},
      {"https://badexample.com/f", false},
      {"http://127.0.0.1:8080/dl/f", true},
      {"http://127.0.0.1:8081/dl/f", false},
      {"https://127.0.0.1:8080/dl/f", false},
      {"not a link", false},
  };
  for (const auto& [link, allowed] : cases) {
    EXPECT_EQ(url_may_carry_service_token(link, "example.com", api), allowed) << link;
  }
  EXPECT_FALSE(url_may_carry_service_token("http://127.0.0.1:8080/f", "example.com", "::"));
}

TEST(RequestTexts, HandedOutLinksAreHttpsOrPlainOnlyForAPlainService) {
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"https://api.example", "https://store.example/p?sig=1", true},
      {"http://127.0.0.1:81", "https://store.example/p", true},
      {"http://127.0.0.1:81", "http://127.0.0.1:82/p", true},
      {"https://api.example", "http://store.example/p", false},
      {"https://api.example", "HTTPS://store.example/p", true},
      {"HTTP://127.0.0.1:81", "Http://127.0.0.1:82/p", true},
      {"https://api.example", "https://", false},
      {"https://api.example", "https:@store.example/p", false},
      {"http://127.0.0.1:81", "ftp://127.0.0.1/p", false},
      {"http://127.0.0.1:81", "", false},
      {"https://api.example", "//store.example/p", false},
  };
  for (const auto& [base, link, trusted] : cases) {
    EXPECT_EQ(cloud_link_trusted(base, link), trusted) << base << " " << link;
  }
}

}  // namespace
}  // namespace quillon::engine::cloud::testing
