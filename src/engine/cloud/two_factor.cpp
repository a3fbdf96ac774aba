#include "engine/cloud/two_factor.hpp"

#include <fmt/format.h>

#include "core/unicode.hpp"
#include "engine/prompt.hpp"

namespace quillon::engine::cloud {

QuestionsPrompt two_factor_question(std::string_view service) {
  QuestionsPrompt prompt;
  prompt.instruction = fmt::format(
      "Your {} account uses two-factor authentication. Enter the code from your "
      "authenticator app.",
      service);
  prompt.questions.push_back(PromptQuestion{"Code:", true});
  return prompt;
}

boost::asio::awaitable<CloudResult<std::string>> prompt_two_factor_code(const CommandContext& ctx,
                                                                        std::string_view service) {
  EnginePrompt prompt = two_factor_question(service);
  auto answer = co_await engine_ask_user(ctx, std::move(prompt));
  const auto* typed = answer ? std::get_if<QuestionsAnswer>(&*answer) : nullptr;
  if (typed == nullptr || typed->declined) co_return std::unexpected(CommandResult::Cancelled);
  if (typed->responses.empty()) co_return std::string();
  co_return std::string(core::trim_unicode_whitespace(typed->responses.front()));
}

}  // namespace quillon::engine::cloud
