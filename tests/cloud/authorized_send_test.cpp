// Sending for signed-in services: a token that expires in the middle of a session is renewed
// once, saved and used; concurrent requests share one renewal; a second refusal ends the
// request; rate limits and busy replies are waited out on the cloud clock (Retry-After at most
// 60 s), streamed bodies included; the clock's polls and expiries, which never sleep; and the
// bounds of the loops a server drives.
#include "engine/cloud/authorized_send.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <condition_variable>

#include "cloud_fixture.hpp"
#include "engine/cloud/clock.hpp"
#include "engine/cloud/cloud_backend.hpp"
#include "engine/cloud/server_loop.hpp"
#include "support/fake_oauth.hpp"

namespace quillon::engine::cloud::testing {
namespace {

// A body streamed from memory, from an offset of the text.
class TextStream final : public RequestBodyStream {
 public:
  explicit TextStream(std::string text) : text_(std::move(text)) {}
  asio::awaitable<BodyPiece> next() override {
    // The text goes out as one piece and the empty optional after it ends the body. done_ is never
    // reset, so a stream serves one sending and a resend needs a new one. An empty text still
    // gives one piece of zero bytes before the end.
    if (done_) co_return std::optional<Bytes>();
    done_ = true;
    co_return std::optional<Bytes>(Bytes(text_.begin(), text_.end()));
  }

 private:
  std::string text_;
  bool done_ = false;
};

// A service that signs in by OAuth and sends everything through send_authorized.
class TokenBackend final : public QuietCloudBackend {
 public:
  static const CloudService kService;
  TokenBackend(std::string base, OAuthClient oauth)
      : QuietCloudBackend(kService), base_(std::move(base)), oauth_(std::move(oauth)) {
    // Done in the constructor's body because cache is a member of this class: the base is
    // constructed before it, so the cache could not be used from the initialiser list.
    use_path_cache(cache);
  }

  // GET /items through the authorized sender: the reply's status, or the failure's name.
  Task<std::string> get_items(const CommandContext& ctx, ReplyClassifier classify = {}) {
    // The builder is a named local, so it stays in this coroutine's frame while the sender awaits
    // it. The inner lambda is a coroutine that reads its captures through the closure, which
    // therefore has to outlive every call of it.
    const RequestBuilder build =
        [this](const HttpClientPtr& client) -> Task<CloudResult<HttpRequest>> {
      co_return client->get(base_ + "/items");
    };
    // The checked sender turns a refusing status into a failure: a plain 400 comes back as
    // "Failed". put_stream uses the unchecked one, where a lasting 503 comes back as the text
    // "503".
    auto reply = co_await send_authorized_checked(ctx, build, std::move(classify));
    co_return outcome_text(reply);
  }
  // PUT /upload with the text from `offset`, streamed; the builder counts its calls.
  Task<std::string> put_stream(const CommandContext& ctx, std::string text, std::size_t offset,
                               ReplyClassifier classify = {}) {
    const RequestBuilder build =
        [this, text, offset](const HttpClientPtr& client) -> Task<CloudResult<HttpRequest>> {
      // Counted at the start of the call, so builds is the number of attempts that asked for a
      // request, whatever becomes of them.
      ++builds;
      // The text is captured by value and cut anew in each call, so a resend starts at the same
      // offset again: "0123456789" from 4 gives "456789" both times. An offset beyond the end of
      // the text makes substr throw.
      const std::string rest = text.substr(offset);
      // The length declared here has to equal what the stream yields, so both are taken from rest.
      co_return client->put(base_ + "/upload")
          .body_stream(std::make_unique<TextStream>(rest), rest.size());
    };
    auto reply = co_await send_authorized(ctx, build, std::move(classify));
    co_return outcome_text(reply);
  }

  int builds = 0;
  // The root entry is given at construction and is not part of size(): after a clear the size is 0
  // while root() still answers with the id "root".
  PathCache cache{NameCase::Exact, {"root", "", true}};
  using CloudBackend::token;

 protected:
  // Reached through connect(). The error of the token step is passed on unchanged, so the caller
  // sees why the sign-in ended.
  Task<CommandResult> sign_in(const CommandContext& ctx) override {
    auto token = co_await oauth_token(ctx, oauth_);
    co_return token ? CommandResult::Ok : token.error();
  }

 private:
  std::string base_;
  OAuthClient oauth_;
};

// No factory is needed here, as the fixture holds the backend as a plain member and constructs it
// itself.
const CloudService TokenBackend::kService{
    .protocol = core::kProtocolOneDrive,
    .make_backend = nullptr,
    .capabilities = {},
    .no_permissions = "",
    .no_raw_commands = "",
};

class AuthorizedSendTest : public CloudTest {
 protected:
  // Members are initialised in the order of their declaration, not of this list: both servers come
  // first, then oauth_, which takes their addresses, then backend_, which copies oauth_. Moving
  // backend_ or oauth_ above the servers would read objects that don't exist yet.
  AuthorizedSendTest()
      : oauth_{oauth_server_.auth_url(),
               oauth_server_.token_url(),
               {"files"},
               "quillon-test-client",
               "",
               {}},
        backend_(service_.url(""), oauth_) {
    site_.protocol = core::kProtocolOneDrive;
    site_.host = "token.example";
    credentials_.user = "someone";
    // Valid for an hour of the test's clock.
    credentials_.password = oauth_token_to_json(
        {"old-access", "Bearer", "stored-refresh", *oauth_expiry_text(kStart, 3600)});
    // The handler compares with accepted_ at the time of the request, so accept() can turn a token
    // from good to refused in the middle of a session without a new route.
    service_.route("*", "/items", [this](const RecordedRequest& r) {
      std::lock_guard lock(mutex_);
      return r.header("Authorization") == "Bearer " + accepted_
                 ? FakeResponse::json("[]")
                 : FakeResponse::text(401, "expired");
    });
  }

  // The lambda captures nothing and takes its arguments as parameters, so the coroutine's frame
  // holds its own context, site and credentials. The backend goes by reference and has to outlive
  // the run. A failed ASSERT leaves just this helper; the calling test goes on.
  void connect() {
    auto result = run([](TokenBackend& b, CommandContext ctx, core::Server site,
                         core::Credentials credentials) -> Task<CommandResult> {
      co_return co_await b.connect(ctx, site, credentials);
    }(backend_, context(), site_, credentials_));
    ASSERT_EQ(result, CommandResult::Ok);
  }
  std::string get_items(ReplyClassifier classify = {}) {
    return run([](TokenBackend& b, CommandContext ctx, ReplyClassifier c) -> Task<std::string> {
      co_return co_await b.get_items(ctx, std::move(c));
    }(backend_, context(), std::move(classify)));
  }
  // Takes the lock the /items handler takes, so a request sees either the old token or the new
  // one, never a half-written string.
  void accept(std::string token) {
    std::lock_guard lock(mutex_);
    accepted_ = std::move(token);
  }
  std::vector<std::string> item_tokens() {
    std::vector<std::string> out;
    for (const auto& r : service_.requests()) {
      // A request without the header is listed as "", so the length of the result is still the
      // number of requests to /items.
      if (r.path == "/items") out.push_back(r.header("Authorization").value_or(""));
    }
    return out;
  }
  // The tokens of the renewed sign-ins sent to the window (other events dropped).
  std::vector<Token> renewals() {
    std::vector<EngineEventPair> pairs;
    events_rx_.drain(pairs);
    std::vector<Token> out;
    for (auto& [id, event] : pairs) {
      if (auto* renewed = std::get_if<SignInRenewed>(&event)) {
        EXPECT_EQ(renewed->user, "someone");
        EXPECT_EQ(renewed->server.host, "token.example");
        // A secret that can't be parsed becomes an empty Token instead of being dropped. The
        // number of renewals stays right and the comparison of its fields fails visibly.
        out.push_back(oauth_token_from_json(renewed->secret).value_or(Token{}));
      }
    }
    return out;
  }

  // The clock stands at kStart until a wait or advance() moves it. Both clock members are declared
  // ahead of the servers and the backend, so they are constructed before them and destroyed after
  // them.
  std::shared_ptr<ManualCloudClock> clock_ = std::make_shared<ManualCloudClock>(kStart);
  ScopedCloudClock scoped_clock_{clock_};
  // The token endpoint renews without handing out a new refresh token: the stored one serves on.
  static test::FakeOAuthServer::Settings renewing() {
    test::FakeOAuthServer::Settings settings;
    settings.token_reply =
        R"({"access_token":"fresh-access","token_type":"Bearer","expires_in":3600})";
    return settings;
  }
  // Declared before oauth_, whose initialiser asks this server for its two addresses.
  test::FakeOAuthServer oauth_server_{renewing()};
  FakeHttpService service_;
  OAuthClient oauth_;
  TokenBackend backend_;
  core::Server site_;
  core::Credentials credentials_;
  std::mutex mutex_;
  std::string accepted_ = "old-access";
};

TEST_F(AuthorizedSendTest, ATokenThatExpiresMidSessionIsRenewedOnceSavedAndUsed) {
  connect();
  EXPECT_TRUE(oauth_server_.grants().empty());  // the stored token was still valid
  EXPECT_EQ(get_items(), "200");

  // The service drops the token before its stated expiry.
  accept("fresh-access");
  // One call, two requests to /items: the old token gets a 401, the refresh grant brings
  // fresh-access, and the resend gets the 200 that the caller sees.
  EXPECT_EQ(get_items(), "200");
  EXPECT_EQ(oauth_server_.grants(), std::vector<std::string>{"refresh_token"});
  EXPECT_TRUE(oauth_server_.refusals().empty());
  const auto saved = renewals();
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].access_token, "fresh-access");
  // The endpoint's reply holds no refresh token, so the stored one has to be carried over into the
  // saved token; otherwise the next renewal would have nothing to present.
  EXPECT_EQ(saved[0].refresh_token, "stored-refresh");
  EXPECT_EQ(saved[0].expiry, *oauth_expiry_text(kStart, 3600));  // on the test's clock
  EXPECT_EQ(backend_.token().access_token, "fresh-access");

  // The renewed token goes on serving, without another renewal.
  EXPECT_EQ(get_items(), "200");
  // Four requests for three calls: the first call sends one, the second one with each token, and
  // the third one with the new token.
  EXPECT_EQ(item_tokens(),
            (std::vector<std::string>{"Bearer old-access", "Bearer old-access",
                                      "Bearer fresh-access", "Bearer fresh-access"}));
  EXPECT_EQ(oauth_server_.grants().size(), 1u);

  // A refusal that a renewal does not mend ends the request after one renewal and one resend.
  accept("none");
  // Empties the record of requests, so the count below covers this call alone. The grants are kept
  // by the other server and go on adding up: one from before and one now make 2.
  service_.clear();
  EXPECT_EQ(get_items(), "FailedFinal");
  EXPECT_EQ(item_tokens().size(), 2u);
  EXPECT_EQ(oauth_server_.grants().size(), 2u);
}

TEST_F(AuthorizedSendTest, ConnectAndDisconnectClearThePathCache) {
  // The entry is put in before the sign-in, so the size of 0 after connect() shows that it was
  // cleared and not merely never filled. The second put does the same for disconnect().
  ASSERT_TRUE(backend_.cache.put({"a"}, {"1", "a", true}));
  connect();
  EXPECT_EQ(backend_.cache.size(), 0u);
  ASSERT_TRUE(backend_.cache.put({"a"}, {"1", "a", true}));
  run([](TokenBackend& b, CommandContext ctx) -> Task<void> { co_await b.disconnect(ctx); }(
                                                  backend_, context()));
  EXPECT_EQ(backend_.cache.size(), 0u);
  EXPECT_EQ(backend_.cache.root().id, "root");
}

TEST_F(AuthorizedSendTest, ConcurrentRequestsShareOneRenewal) {
  connect();
  accept("fresh-access");
  // Both requests are refused with the old token before either renews it.
  std::condition_variable both;
  // Changed under mutex_ in the handler, which can be running for two requests at once.
  int refused = 0;
  service_.route("*", "/items", [&](const RecordedRequest& r) {
    std::unique_lock lock(mutex_);
    // This check stands before the barrier, so the resends with the new token pass straight
    // through and are not counted as refused.
    if (r.header("Authorization") == "Bearer " + accepted_) return FakeResponse::json("[]");
    ++refused;
    both.notify_all();
    // wait_for releases the mutex while it waits, which lets the other request's handler in to
    // raise the count to 2. The 5 s bound makes a lost second request a failed expectation instead
    // of a test that hangs.
    both.wait_for(lock, 5s, [&] { return refused >= 2; });
    return FakeResponse::text(401, "expired");
  });
  auto results = run([](TokenBackend& b, CommandContext ctx) -> Task<std::vector<std::string>> {
    using namespace asio::experimental::awaitable_operators;
    auto one = b.get_items(ctx);
    auto two = b.get_items(ctx);
    // The && operator runs both requests side by side and resumes when both are done. Awaiting
    // them one after the other would let the first renew the token before the second was sent, and
    // nothing would be shared.
    auto [first, second] = co_await (std::move(one) && std::move(two));
    co_return std::vector<std::string>{first, second};
  }(backend_, context()));
  EXPECT_EQ(results, (std::vector<std::string>{"200", "200"}));
  EXPECT_EQ(refused, 2);
  // Two refusals and one grant: the request that comes second to the renewal has to take over its
  // result instead of asking for a token itself.
  EXPECT_EQ(oauth_server_.grants(), std::vector<std::string>{"refresh_token"});
  EXPECT_EQ(renewals().size(), 1u);
}

TEST_F(AuthorizedSendTest, AnExpiryTheServiceClassifiesIsRenewedToo) {
  connect();
  accept("fresh-access");
  service_.route("*", "/items", [this](const RecordedRequest& r) {
    std::lock_guard lock(mutex_);
    if (r.header("Authorization") == "Bearer " + accepted_) return FakeResponse::json("[]");
    // The expiry is told by a header on a 400, a status that the standard classification doesn't
    // read as an expired token.
    return FakeResponse::json(R"({"error":"token_expired"})", 400)
        .with_header("X-Error", "token_expired");
  });
  // Without the service's classifier a 400 is an ordinary failure.
  EXPECT_EQ(get_items(), "Failed");
  EXPECT_TRUE(oauth_server_.grants().empty());
  // Looks for the service's own sign first and leaves other replies to classify_reply, so the 200
  // after the renewal is judged in the ordinary way.
  auto classify = [](const HttpReply& reply) {
    if (reply.header("X-Error") == "token_expired") return ReplyVerdict{ReplyClass::Expired, {}};
    return classify_reply(reply);
  };
  EXPECT_EQ(get_items(classify), "200");
  EXPECT_EQ(oauth_server_.grants().size(), 1u);
}

TEST_F(AuthorizedSendTest, RateLimitsAreWaitedOutAndStreamedBodiesSentAgain) {
  struct Case {
    const char* name;
    FakeResponse busy;
    std::vector<std::chrono::nanoseconds> waits;
  };
  auto limited = [] {
    return FakeResponse::text(403, "slow down").with_header("X-Rate-Limit", "exceeded");
  };
  const std::vector<Case> cases = {
      {"Retry-After capped at 60 s",
       FakeResponse::text(429, "").with_header("Retry-After", "600"),
       {60s}},
      {"Retry-After within the cap",
       FakeResponse::text(503, "").with_header("Retry-After", "45"),
       {45s}},
      {"back-off", FakeResponse::text(502, ""), {1s}},
      {"the service's own rate limit and wait", limited(), {7s}},
  };
  // The verdict carries the wait with it: 7 s here, which is what the fourth case expects to find
  // on the clock. Replies without the header, such as the 201 that follows, go to the standard
  // classification.
  auto classify = [](const HttpReply& reply) {
    if (reply.header("X-Rate-Limit")) return ReplyVerdict{ReplyClass::RateLimited, 7s};
    return classify_reply(reply);
  };
  connect();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The clock's list of waits grows over all cases. In the third case it holds 60 s and 45 s
    // beforehand, so waits_before is 2 and the comparison at the end of the loop sees just the 1 s
    // added since.
    const auto waits_before = clock_->waits().size();
    backend_.builds = 0;
    service_.clear();
    service_.route("PUT", "/upload", test::sequence({c.busy, FakeResponse::text(201, "")}));
    auto result =
        run([](TokenBackend& b, CommandContext ctx, ReplyClassifier c) -> Task<std::string> {
          co_return co_await b.put_stream(ctx, "0123456789", 4, std::move(c));
        }(backend_, context(), classify));
    EXPECT_EQ(result, "201");
    // One build for the busy attempt and one for the resend. The first stream has already been
    // read to its end, so sending the same request object again would send no body.
    EXPECT_EQ(backend_.builds, 2);
    auto requests = service_.requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& r : requests) {
      EXPECT_EQ(r.body, "456789");
      // Being busy is no expiry: the resend goes out with the same token.
      EXPECT_EQ(r.header("Authorization"), "Bearer old-access");
    }
    auto waits = clock_->waits();
    EXPECT_EQ(std::vector(waits.begin() + waits_before, waits.end()), c.waits);
  }

  // A server that stays busy: three more attempts, then its reply.
  service_.clear();
  service_.route("PUT", "/upload",
                 [](const RecordedRequest&) { return FakeResponse::text(503, "busy"); });
  auto result = run([](TokenBackend& b, CommandContext ctx) -> Task<std::string> {
    co_return co_await b.put_stream(ctx, "x", 0);
  }(backend_, context()));
  EXPECT_EQ(result, "503");
  // The first attempt and three more. The caller gets the last 503 as a reply and not as a
  // failure, because put_stream uses the unchecked sender.
  EXPECT_EQ(service_.request_count(), 4u);
}

TEST_F(AuthorizedSendTest, ACancelDuringAWaitEndsTheRequest) {
  connect();
  // The window cancels while the busy reply is on its way.
  service_.route("PUT", "/upload", [this](const RecordedRequest&) {
    // Raised inside the handler, so the cancel is already there when the 503 arrives and the
    // sender is about to wait. One request and one build show that it stopped before a second
    // attempt was prepared.
    cancel_->raise();
    return FakeResponse::text(503, "busy");
  });
  auto result = run([](TokenBackend& b, CommandContext ctx) -> Task<std::string> {
    co_return co_await b.put_stream(ctx, "x", 0);
  }(backend_, context()));
  EXPECT_EQ(result, "Cancelled");
  EXPECT_EQ(service_.request_count(), 1u);
  EXPECT_EQ(backend_.builds, 1);
}

class CloudClockTest : public CloudTest {
 protected:
  std::shared_ptr<ManualCloudClock> clock_ = std::make_shared<ManualCloudClock>(kStart);
  ScopedCloudClock scoped_clock_{clock_};
};

TEST_F(CloudClockTest, PollsAreBoundedCancellableAndTakeNoRealTime) {
  struct Case {
    const char* name;
    int done_after;  // probes answered Again before Done; -1 never; -2 the probe fails
    bool cancel;
    std::string outcome;
    std::vector<std::chrono::nanoseconds> waits;
  };
  const std::vector<Case> cases = {
      {"done at once", 0, false, "ok", {}},
      {"done after three", 3, false, "ok", {1s, 2s, 4s}},
      {"never done", -1, false, "TimedOut", {1s, 2s, 4s, 8s}},
      {"probe fails", -2, false, "Failed", {}},
      {"cancelled", -1, true, "Cancelled", {}},
  };
  const auto started = std::chrono::steady_clock::now();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh clock for each case, so its waits start out empty and can be compared whole, and the
    // 20 s limit is measured from kStart again.
    auto clock = std::make_shared<ManualCloudClock>(kStart);
    set_cloud_clock(clock);
    auto ctx = context();
    if (c.cancel) {
      cancel_->raise();
      ctx = context();
      // The mark is set one below the signal's count, so the raise above counts as having come
      // after the command began. With a mark equal to the count it would belong to the past.
      ctx.cancel_mark = cancel_->count() - 1;
    }
    int probes = 0;
    auto outcome = run([](CommandContext ctx, const Case& c, int& probes) -> Task<std::string> {
      // The waits double from 1 s: 1 + 2 + 4 + 8 = 15 s. The next would be 16 s, cut to the
      // longest wait of 10 s, and would end at 25 s, beyond the limit of 20 s. The poll gives up
      // there, so the list for "never done" has four waits.
      const PollPlan plan{.first_wait = 1s, .longest_wait = 10s, .growth = 2.0, .limit = 20s};
      const std::function<Task<CloudResult<PollStep>>()> probe =
          [&]() -> Task<CloudResult<PollStep>> {
        if (c.done_after == -2) co_return std::unexpected(CommandResult::Failed);
        // With done_after 3 the probes numbered 0, 1 and 2 answer Again and number 3 answers Done,
        // hence three waits. With 0 the first probe is done and nothing is waited for. With -1 the
        // first condition is false and the answer stays Again.
        if (c.done_after >= 0 && probes++ >= c.done_after) co_return PollStep::Done;
        co_return PollStep::Again;
      };
      auto done = co_await cloud_poll(ctx, plan, "The copy", probe);
      co_return done ? std::string("ok") : command_result_name(done.error());
    }(ctx, c, probes));
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_EQ(clock->waits(), c.waits);
    if (c.outcome == "TimedOut") {
      EXPECT_EQ(log_texts(),
                std::vector<std::string>{"The copy did not finish within 20 seconds."});
    }
    // Reading the log also empties it, so lines of this case can't turn up in the comparison of a
    // later one.
    log_texts();
  }
  // The cases wait 22 s in all on their clocks (7 s and 15 s), so a real sleep anywhere in the
  // poll would break this bound.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  // set_cloud_clock replaced the fixture's clock in the loop; this puts it back before the fixture
  // is torn down.
  set_cloud_clock(clock_);
}

TEST_F(CloudClockTest, LoopsAServerDrivesEndWithASentence) {
  const auto ctx = context();
  // Rounds: at most as many as the bounds allow, and no token twice.
  ServerRounds rounds("The copy", {.rounds = 3, .limit = 1h});
  // A bound of 3 lets two calls through and refuses the third, which would lead past the third
  // round.
  EXPECT_TRUE(rounds.next(ctx, "a"));
  EXPECT_TRUE(rounds.next(ctx, "b"));
  EXPECT_FALSE(rounds.next(ctx, "c"));
  ServerRounds cycling("The copy", {.rounds = 100, .limit = 1h});
  EXPECT_TRUE(cycling.next(ctx, "a"));
  EXPECT_TRUE(cycling.next(ctx, "b"));
  // The bound of 100 is far off, so the repeated token alone ends the loop. It is caught although
  // "b" came in between, so comparing with the last token would not be enough.
  EXPECT_FALSE(cycling.next(ctx, "a"));
  EXPECT_EQ(log_texts(),
            (std::vector<std::string>{"The copy did not finish after 3 rounds.",
                                      "The copy did not finish: the server sent the same token "
                                      "twice."}));

  // Resends: a failed part and a rewind behind accepted bytes count; parts accepted again
  // after a rewind clear nothing; new ground does.
  UploadResends resends(3, 60s);
  // The count goes 1 for the failure, 2 for the rewind to 0, still 2 after byte 10 is accepted
  // again, 3 for the next failure and 4 for the rewind to 5. Four is more than the 3 allowed, so
  // that last call is refused.
  resends.accepted(10);
  EXPECT_TRUE(resends.failed(ctx));
  EXPECT_TRUE(resends.resume_from(ctx, 0));
  resends.accepted(10);
  EXPECT_TRUE(resends.failed(ctx));
  const auto gone = resends.resume_from(ctx, 5);
  // Has to be an ASSERT: calling error() on an expected that holds a value is undefined behaviour.
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), CommandResult::TimedOut);
  UploadResends gaining(3, 60s);
  for (std::uint64_t offset = 1; offset <= 5; ++offset) {
    // Three failures are just within the bound. Resuming at an offset beyond the furthest one so
    // far then starts the count anew, so 15 failures over five offsets pass.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(gaining.failed(ctx));
    EXPECT_TRUE(gaining.resume_from(ctx, offset));
  }
  // And time without new ground on the cloud clock.
  UploadResends slow(100, 60s);
  slow.accepted(1);
  // 61 s without new ground exceed the 60 s allowed, so the first failure is refused although 100
  // would be permitted by count.
  clock_->advance(61s);
  EXPECT_FALSE(slow.failed(ctx));
  EXPECT_EQ(log_texts(),
            (std::vector<std::string>{
                "The upload was interrupted 4 times without getting further, so it stops.",
                "The upload got no further for 60 seconds, so it stops."}));
}

TEST_F(CloudClockTest, TokenExpiriesAndRetryWaitsRunOnTheCloudClock) {
  const Token token{"a", "Bearer", "r", *oauth_expiry_text(kStart, 60)};
  EXPECT_TRUE(oauth_token_is_valid(token));
  // At 49 s there are 11 s left, more than the margin of 10 s; the step of 2 s below leaves 9 s,
  // and the token counts as expired before its stated time.
  clock_->advance(49s);
  EXPECT_TRUE(oauth_token_is_valid(token));
  clock_->advance(2s);  // within 10 s of the expiry
  EXPECT_FALSE(oauth_token_is_valid(token));
  // Marking a token as expired empties the access token but keeps the refresh token, without which
  // it could not be renewed.
  EXPECT_EQ(oauth_token_expired(token).access_token, "");
  EXPECT_EQ(oauth_token_expired(token).refresh_token, "r");

  // The request layer's back-off waits on the clock too: no real second passes.
  FakeHttpService service;
  service.route("GET", "/busy", [](const RecordedRequest&) { return FakeResponse::text(503, ""); });
  auto http = client();
  const auto started = std::chrono::steady_clock::now();
  auto reply =
      run([](CommandContext ctx, HttpClientPtr http, std::string url) -> Task<std::string> {
        co_return outcome_text(co_await cloud_send_request(ctx, http->get(url)));
      }(context(), http, service.url("/busy")));
  EXPECT_EQ(reply, "503");
  // Three waits between four attempts, doubling from 1 s. The 49 s and 2 s moved by advance() are
  // not in the list, which records waits alone.
  EXPECT_EQ(clock_->waits(), (std::vector<std::chrono::nanoseconds>{1s, 2s, 4s}));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

}  // namespace
}  // namespace quillon::engine::cloud::testing
