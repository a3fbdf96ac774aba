#pragma once
// The window's side of a session for the tests of services that ask the user: a thread drains
// the session's events as the window would, keeps the log lines (as "kind text"), the
// questions and the renewed sign-ins, and answers each question from a script (with nothing
// scripted the dialog is closed with its cancel button), or leaves it unanswered while held. The
// insecure-connection question is kept and answered from a script of its own (with nothing
// scripted it is declined).
//
//   PromptPump pump(events_rx_);
//   CommandContext ctx = context();
//   ctx.prompt_lock = pump.lock();
//   pump.answer_with({"123456"});
#include <fmt/format.h>

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/channel.hpp"
#include "engine/context.hpp"
#include "engine/events.hpp"

namespace quillon::engine::cloud::testing {

class PromptPump {
 public:
  explicit PromptPump(EngineEventReceiver& events) : events_(events) {
    auto [answers, receiver] = make_channel<PromptAnswerPair>();
    answers_ = std::move(answers);
    lock_->answers = std::move(receiver);
    thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        if (!drain()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }
  ~PromptPump() {
    thread_.request_stop();
    thread_.join();
  }
  PromptPump(const PromptPump&) = delete;
  PromptPump& operator=(const PromptPump&) = delete;

  // The prompt lock a command's context carries.
  const std::shared_ptr<PromptLock>& lock() const { return lock_; }

  std::vector<std::string> lines() {
    drain();
    std::lock_guard lock(mutex_);
    return lines_;
  }
  bool logged(std::string_view text) {
    for (const auto& line : lines()) {
      if (line.substr(2) == text) return true;
    }
    return false;
  }
  std::vector<QuestionsPrompt> prompts() {
    drain();
    std::lock_guard lock(mutex_);
    return prompts_;
  }
  std::vector<InsecureConnectionPrompt> insecure_prompts() {
    drain();
    std::lock_guard lock(mutex_);
    return insecure_prompts_;
  }
  // Answers to the next insecure-connection questions, in turn.
  void answer_insecure_with(std::vector<InsecureConnectionAnswer> answers) {
    std::lock_guard lock(mutex_);
    insecure_script_.assign(answers.begin(), answers.end());
  }
  std::vector<SignInRenewed> renewals() {
    drain();
    std::lock_guard lock(mutex_);
    return renewals_;
  }
  // Answers to the next questions, in turn (none: the dialog is cancelled).
  void answer_with(std::vector<std::optional<std::string>> answers) {
    std::lock_guard lock(mutex_);
    script_.assign(answers.begin(), answers.end());
  }
  // Questions from now on stay unanswered.
  void hold() {
    std::lock_guard lock(mutex_);
    hold_ = true;
  }
  // Forgets what was kept (the script stays).
  void clear() {
    drain();
    std::lock_guard lock(mutex_);
    lines_.clear();
    prompts_.clear();
    insecure_prompts_.clear();
    renewals_.clear();
  }

 private:
  bool drain() {
    std::lock_guard drain_lock(drain_mutex_);
    std::vector<EngineEventPair> pairs;
    events_.drain(pairs);
    for (auto& [id, event] : pairs) {
      std::lock_guard lock(mutex_);
      if (auto* log = std::get_if<LogMessage>(&event)) {
        lines_.push_back(fmt::format("{} {}", static_cast<int>(log->kind), log->text));
      } else if (auto* renewed = std::get_if<SignInRenewed>(&event)) {
        renewals_.push_back(std::move(*renewed));
      } else if (auto* prompt = std::get_if<PromptEvent>(&event)) {
        if (auto* questions = std::get_if<QuestionsPrompt>(&prompt->prompt)) {
          prompts_.push_back(*questions);
        }
        if (hold_) continue;
        if (auto* insecure = std::get_if<InsecureConnectionPrompt>(&prompt->prompt)) {
          insecure_prompts_.push_back(*insecure);
          InsecureConnectionAnswer answer;
          if (!insecure_script_.empty()) {
            answer = insecure_script_.front();
            insecure_script_.pop_front();
          }
          (void)answers_.send(PromptAnswerPair{prompt->request_id, answer});
          continue;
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

  EngineEventReceiver& events_;
  std::shared_ptr<PromptLock> lock_ = std::make_shared<PromptLock>();
  PromptAnswerSender answers_;
  std::mutex mutex_;
  std::mutex drain_mutex_;
  std::vector<std::string> lines_;
  std::vector<QuestionsPrompt> prompts_;
  std::vector<InsecureConnectionPrompt> insecure_prompts_;
  std::vector<SignInRenewed> renewals_;
  std::deque<std::optional<std::string>> script_;
  std::deque<InsecureConnectionAnswer> insecure_script_;
  bool hold_ = false;
  std::jthread thread_;  // last: it stops before the rest goes
};

}  // namespace quillon::engine::cloud::testing
