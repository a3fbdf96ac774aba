// The two-factor question of the drives' sign-ins, answered, trimmed, left empty and closed,
// and heavy work run off the session's worker.
#include "engine/cloud/two_factor.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "engine/cloud/heavy_work.hpp"
#include "prompted_fixture.hpp"

namespace quillon::engine::cloud::testing {
namespace {

class TwoFactorTest : public PromptedCloudTest {
 protected:
  CloudResult<std::string> ask(std::string service) {
    return run([](CommandContext ctx, std::string service) -> Task<CloudResult<std::string>> {
      co_return co_await prompt_two_factor_code(ctx, service);
    }(ctx(), std::move(service)));
  }
};

TEST_F(TwoFactorTest, TheCodeComesBackAsTypedWithoutSurroundingSpace) {
  struct Case {
    std::optional<std::string> typed;
    std::optional<std::string> code;  // none: Cancelled
  };
  const Case cases[] = {
      {" \t123456 \u3000", "123456"},  // Unicode white space counts
      {"", ""},                        // the service rejects it, not the prompt
      {"12 34", "12 34"},
      {std::nullopt, std::nullopt},  // the dialog closed
  };
  for (const Case& c : cases) {
    answer_with({c.typed});
    const auto got = ask("Filen");
    if (c.code) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, *c.code);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), CommandResult::Cancelled);
    }
  }
  // Nothing is logged by the question itself, closed or not.
  EXPECT_TRUE(lines().empty());
  const auto asked = prompts();
  ASSERT_EQ(asked.size(), 4u);
  EXPECT_FALSE(asked[0].name.has_value());
  ASSERT_EQ(asked[0].questions.size(), 1u);
  EXPECT_EQ(asked[0].questions[0], (PromptQuestion{"Code:", true}));
}

TEST_F(TwoFactorTest, TheMessageNamesTheService) {
  EXPECT_EQ(two_factor_question("MEGA").instruction,
            "Your MEGA account uses two-factor authentication. Enter the code from your "
            "authenticator app.");
  answer_with({"1"});
  ASSERT_TRUE(ask("Internxt").has_value());
  EXPECT_TRUE(prompts()[0].instruction.starts_with("Your Internxt account uses"));
}

TEST_F(TwoFactorTest, ACancelWhileTheQuestionWaitsEndsIt) {
  // The pump closes no dialog here: the wait ends only by the cancel.
  auto [answers, receiver] = make_channel<PromptAnswerPair>();
  CommandContext waiting = ctx();
  waiting.prompt_lock = std::make_shared<PromptLock>();
  waiting.prompt_lock->answers = std::move(receiver);
  auto cancel = cancel_after(50ms);
  const auto got = run([](CommandContext ctx) -> Task<CloudResult<std::string>> {
    co_return co_await prompt_two_factor_code(ctx, "MEGA");
  }(waiting));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), CommandResult::Cancelled);
}

TEST_F(TwoFactorTest, HeavyWorkRunsOnThePoolAndACancelEndsTheWait) {
  const auto caller = std::this_thread::get_id();
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto on_pool = run([](CommandContext ctx) -> Task<CloudResult<std::thread::id>> {
    co_return co_await cloud_run_heavy(ctx, [] { return std::this_thread::get_id(); });
  }(ctx()));
  ASSERT_TRUE(on_pool.has_value());
  EXPECT_NE(*on_pool, caller);

  // A job that outlasts the command: the cancel ends the wait, the job runs on unobserved.
  CommandContext cancellable = ctx();
  auto cancel = cancel_after(50ms);
  auto waited = run(
      [](CommandContext ctx, std::shared_ptr<std::atomic<bool>> release) -> Task<CloudResult<int>> {
        // Named first: g++ 12 destroys a lambda with captures inside a co_await twice.
        auto job = [release] {
          for (int i = 0; i < 10000 && !release->load(); ++i) std::this_thread::sleep_for(1ms);
          return 1;
        };
        co_return co_await cloud_run_heavy(ctx, std::move(job));
      }(cancellable, release));
  *release = true;
  ASSERT_FALSE(waited.has_value());
  EXPECT_EQ(waited.error(), CommandResult::Cancelled);
}

}  // namespace
}  // namespace quillon::engine::cloud::testing
