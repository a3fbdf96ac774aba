#pragma once
// A cloud test whose commands can ask the user: a thread drains the session's events as the
// window would, keeps the log lines and the questions prompts, and answers each prompt from a
// script (an empty script closes the dialog). Commands run with the runtime's blocking pool.
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cloud_fixture.hpp"

namespace quillon::engine::cloud::testing {

class PromptedCloudTest : public CloudTest {
 protected:
  PromptedCloudTest() {
    auto [answers, receiver] = make_channel<PromptAnswerPair>();
    answers_ = std::move(answers);
    prompt_lock_->answers = std::move(receiver);
    pump_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        if (!drain()) std::this_thread::sleep_for(2ms);
      }
    });
  }
  ~PromptedCloudTest() override {
    pump_.request_stop();
    pump_.join();
  }

  CommandContext ctx() {
    CommandContext out = context();
    out.prompt_lock = prompt_lock_;
    out.blocking = runtime_.handle()->blocking;
    return out;
  }

  // Log lines so far, as "{kind} {text}" (0 status, 1 error, 6 debug).
  std::vector<std::string> lines() {
    drain();
    std::lock_guard lock(mutex_);
    return lines_;
  }
  bool logged(std::string_view text) {
    for (const auto& line : lines()) {
      if (line.substr(line.find(' ') + 1) == text) return true;
    }
    return false;
  }
  // The error lines (kind 1) so far.
  std::vector<std::string> errors() {
    std::vector<std::string> out;
    for (const auto& line : lines()) {
      if (line.starts_with("1 ")) out.push_back(line.substr(2));
    }
    return out;
  }
  std::vector<QuestionsPrompt> prompts() {
    drain();
    std::lock_guard lock(mutex_);
    return prompts_;
  }
  // Answers to the next prompts in turn; none closes the dialog.
  void answer_with(std::vector<std::optional<std::string>> answers) {
    std::lock_guard lock(mutex_);
    script_.assign(answers.begin(), answers.end());
  }
  void forget() {
    drain();
    std::lock_guard lock(mutex_);
    lines_.clear();
    prompts_.clear();
  }

 private:
  bool drain() {
    std::lock_guard drain_lock(drain_mutex_);
    std::vector<EngineEventPair> pairs;
    events_rx_.drain(pairs);
    for (auto& [id, event] : pairs) {
      std::lock_guard lock(mutex_);
      if (auto* log = std::get_if<LogMessage>(&event)) {
        lines_.push_back(fmt::format("{} {}", static_cast<int>(log->kind), log->text));
      } else if (auto* prompt = std::get_if<PromptEvent>(&event)) {
        if (auto* questions = std::get_if<QuestionsPrompt>(&prompt->prompt)) {
          prompts_.push_back(*questions);
        }
        QuestionsAnswer answer{{}, true};
        if (!script_.empty()) {
          if (script_.front()) answer = QuestionsAnswer{{*script_.front()}, false};
          script_.pop_front();
        }
        (void)answers_.send(PromptAnswerPair{prompt->request_id, answer});
      }
    }
    return !pairs.empty();
  }

  std::shared_ptr<PromptLock> prompt_lock_ = std::make_shared<PromptLock>();
  PromptAnswerSender answers_;
  std::mutex mutex_;
  std::mutex drain_mutex_;
  std::vector<std::string> lines_;
  std::vector<QuestionsPrompt> prompts_;
  std::deque<std::optional<std::string>> script_;
  std::jthread pump_;
};

}  // namespace quillon::engine::cloud::testing
