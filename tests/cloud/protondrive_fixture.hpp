/*
 * Drives a ProtonDriveBackend against a FakeProton and lets a test look at both ends afterwards:
 * the requests the fake received and the events the backend sent. A pump thread keeps calling
 * drain(), which sorts log lines, renewed sign-ins and question prompts into vectors and answers
 * prompts from a script, so a command can wait for an answer while the test thread waits for the
 * command. The log, renewal and prompt accessors drain once more before they copy, so events
 * already queued are seen.
 */
#pragma once
// The Proton Drive backend against its fake: the group's modulus signed by a key of gpg's making
// (made once per test binary), a fake account, prompts answered from a script, log lines and
// renewed sign-ins collected as the window would see them.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <thread>

#include "cloud_fixture.hpp"
#include "core/base64.hpp"
#include "core/protocol.hpp"
#include "engine/blocking.hpp"
#include "engine/cloud/protondrive/backend.hpp"
#include "support/fake_proton.hpp"
#include "support/gpg_home.hpp"
#include "support/partial_download.hpp"
#include "support/temp_dir.hpp"

namespace quillon::engine::cloud::testing {

using test::FakeProton;

// The modulus and its verification key, signed once by gpg.
struct ProtonModulusFixture {
  std::string signed_modulus;
  std::string key;
};
const ProtonModulusFixture& proton_modulus_fixture();

// An empty list is the root; {"a", "b"} is /a/b. A segment is stored as given, so a slash inside
// one doesn't split it.
inline core::ServerPath remote(std::vector<std::string> segments) {
  core::ServerPath out = core::server_path_root(core::ServerType::Unix);
  out.segments = std::move(segments);
  return out;
}

class ProtonTest : public CloudTest {
 protected:
  explicit ProtonTest(FakeProton::Settings settings = {}) {
    if (auto why = test::gpg_unavailable()) {
      ADD_FAILURE() << *why;
      return;
    }
    // These two settings are replaced whatever the caller passed, while others such as two_factor
    // are kept. The signed text, the number the fake calculates with and the key in the backend's
    // config must belong together, or the sign-in can't get past the modulus check.
    settings.signed_modulus = proton_modulus_fixture().signed_modulus;
    settings.modulus = test::proton_test_modulus();
    fake_ = std::make_unique<FakeProton>(std::move(settings));
    protondrive::ProtonConfig config;
    config.modulus_key = proton_modulus_fixture().key;
    backend_ = std::make_unique<protondrive::ProtonDriveBackend>(config);
    auto [answers, receiver] = make_channel<PromptAnswerPair>();
    answers_ = std::move(answers);
    // The receiving end goes into the prompt lock that ctx() hands to the backend; the sending end
    // stays here for drain().
    prompt_lock_->answers = std::move(receiver);
    // Started last, since drain() sends on answers_. The thread sleeps 2 ms after a pass that
    // found nothing and goes straight on after one that found something.
    pump_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        if (!drain()) std::this_thread::sleep_for(2ms);
      }
    });
  }
  ~ProtonTest() override {
    // The thread reads the base class's events_rx_, so it has to end before the base is destroyed.
    pump_.request_stop();
    if (pump_.joinable()) pump_.join();
  }

  CommandContext ctx() {
    CommandContext out = context();
    out.prompt_lock = prompt_lock_;
    out.blocking = pool_ ? pool_ : runtime_.handle()->blocking;
    return out;
  }
  // Blocking work on a pool of this many threads from now on (the runtime's has four), as on a
  // machine with more cores.
  void use_blocking_threads(unsigned threads) { pool_ = std::make_shared<BlockingPool>(threads); }
  core::Server site(std::vector<std::pair<std::string, std::string>> settings = {}) const {
    core::Server server;
    server.protocol = core::kProtocolProtonDrive;
    server.host = fake_->base_url();
    server.port = 0;
    for (auto& [key, value] : settings) server.extra_settings.emplace(key, value);
    return server;
  }
  // The password may also be the text of a saved session. Without a server the default site() is
  // used. Repeated calls go to the same backend_, which keeps its session between them.
  CommandResult connect(std::string password = FakeProton::kPassword,
                        const core::Server* server = nullptr,
                        std::string user = FakeProton::kUser) {
    core::Credentials credentials;
    credentials.logon_type = core::LogonType::Password;
    credentials.user = std::move(user);
    credentials.password = std::move(password);
    const core::Server chosen = server ? *server : site();
    return run(backend_->connect(ctx(), chosen, credentials));
  }
  ListResult list(std::vector<std::string> segments) {
    return run(backend_->list(ctx(), remote(std::move(segments)), "", false, false, false));
  }
  CommandResult transfer(const std::filesystem::path& local, std::vector<std::string> folder,
                         std::string name, bool upload, bool resume = false,
                         bool preserve_times = false) {
    TransferRequest request;
    request.local_path = local.string();
    request.remote_dir = remote(std::move(folder));
    request.remote_name = std::move(name);
    request.settings.upload = upload;
    request.settings.resume = resume;
    request.partial_mark = test::kDownloadMark;
    request.settings.preserve_times = preserve_times;
    return run(backend_->transfer(ctx(), request), std::chrono::seconds(300));
  }
  // Sorted, so a test needn't know the server's order. A failed listing gives an empty list, the
  // same as an empty folder, so check the result itself where that matters.
  std::vector<std::string> names(const ListResult& listing) {
    std::vector<std::string> out;
    if (listing) {
      for (const auto& entry : listing->entries) out.push_back(entry.name);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // Log lines so far as "kind text".
  std::vector<std::string> lines() {
    drain();
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // Compares what follows the first space, so the kind is ignored and the text must match in full:
  // "0 Signed in" is found by "Signed in" but not by "Signed".
  bool logged(std::string_view text) {
    for (const auto& line : lines()) {
      if (line.find(' ') != std::string::npos && line.substr(line.find(' ') + 1) == text) {
        return true;
      }
    }
    return false;
  }
  bool logged_start(std::string_view text) {
    for (const auto& line : lines()) {
      if (line.find(' ') != std::string::npos &&
          line.substr(line.find(' ') + 1).rfind(text, 0) == 0) {
        return true;
      }
    }
    return false;
  }
  std::vector<SignInRenewed> renewed() {
    drain();
    std::lock_guard lock(mutex_);
    return renewed_;
  }
  std::vector<QuestionsPrompt> prompts() {
    drain();
    std::lock_guard lock(mutex_);
    return prompts_;
  }
  // The answers to the next prompts, in order; none dismisses the prompt.
  void answer_with(std::vector<std::optional<std::string>> answers) {
    std::lock_guard lock(mutex_);
    answers_script_.assign(answers.begin(), answers.end());
  }
  // Drains first, so that events already queued don't turn up in the next step's lines. Renewed
  // sign-ins and the answer script are kept: tests read renewed().back() after a forget().
  void forget() {
    drain();
    std::lock_guard lock(mutex_);
    lines_.clear();
    prompts_.clear();
    fake_->service().clear();
  }
  std::vector<std::string> targets() {
    std::vector<std::string> out;
    for (const auto& request : fake_->service().requests()) {
      out.push_back(request.method + " " + request.path);
    }
    return out;
  }
  // Counts by prefix, so "POST /auth/v4" also counts "POST /auth/v4/info": a plain password
  // sign-in gives 2.
  std::size_t count(std::string_view method_and_path_prefix) {
    std::size_t n = 0;
    for (const auto& target : targets()) n += target.rfind(method_and_path_prefix, 0) == 0;
    return n;
  }

  std::unique_ptr<FakeProton> fake_;
  std::unique_ptr<protondrive::ProtonDriveBackend> backend_;
  test::TempDir local_;

 private:
  bool drain() {
    // The pump and the test thread both come here. The lock is held for the whole batch, so an
    // accessor waits until a batch the pump has taken is recorded. Don't call drain() with mutex_
    // held: it is locked again for each event below.
    std::lock_guard drain_lock(drain_mutex_);
    std::vector<EngineEventPair> pairs;
    events_rx_.drain(pairs);
    for (auto& [id, event] : pairs) {
      std::lock_guard lock(mutex_);
      if (auto* log = std::get_if<LogMessage>(&event)) {
        lines_.push_back(fmt::format("{} {}", static_cast<int>(log->kind), log->text));
      } else if (auto* again = std::get_if<SignInRenewed>(&event)) {
        renewed_.push_back(*again);
      } else if (auto* prompt = std::get_if<PromptEvent>(&event)) {
        if (auto* questions = std::get_if<QuestionsPrompt>(&prompt->prompt)) {
          prompts_.push_back(*questions);
        }
        // Dismissed unless the script says otherwise. An empty script therefore ends a prompt
        // rather than leaving the backend waiting; a nullopt entry does the same but is used up.
        QuestionsAnswer answer{{}, true};
        if (!answers_script_.empty()) {
          if (answers_script_.front()) answer = QuestionsAnswer{{*answers_script_.front()}, false};
          answers_script_.pop_front();
        }
        (void)answers_.send(PromptAnswerPair{prompt->request_id, answer});
      }
    }
    return !pairs.empty();
  }

  std::shared_ptr<PromptLock> prompt_lock_ = std::make_shared<PromptLock>();
  std::shared_ptr<BlockingPool> pool_;
  PromptAnswerSender answers_;
  // Guards lines_, renewed_, prompts_ and answers_script_. Where both are held, drain_mutex_ is
  // taken first.
  std::mutex mutex_;
  std::mutex drain_mutex_;
  std::vector<std::string> lines_;
  std::vector<SignInRenewed> renewed_;
  std::vector<QuestionsPrompt> prompts_;
  std::deque<std::optional<std::string>> answers_script_;
  std::jthread pump_;
};

}  // namespace quillon::engine::cloud::testing
