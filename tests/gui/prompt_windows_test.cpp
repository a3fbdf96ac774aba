// The prompt windows of engine sessions and the saved-password lock: what each answer sends
// back to the session that asked (and only to it, and only once), what it stores in the
// queue's rules and the options, and the windows drawn in headless frames: Enter, the close
// control, greyed choices and the texts they show.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>

#include "core/options.hpp"
#include "engine/net/tls.hpp"
#include "gui/dialogs/dialog_stack.hpp"
#include "gui/dialogs/message_box.hpp"
#include "gui/events/prompt_dispatch.hpp"
#include "gui/security/certificate_window.hpp"
#include "gui/security/host_key_prompt.hpp"
#include "gui/security/insecure_prompt.hpp"
#include "gui/security/password_lock.hpp"
#include "gui/security/sign_in_window.hpp"
#include "gui/shell/headless_frames.hpp"
#include "gui/state/app_state.hpp"
#include "gui/tabs/tab_reuse_prompt.hpp"
#include "gui/transfers/file_exists_prompt.hpp"
#include "gui/widgets/ui.hpp"
#include "storage/login.hpp"

namespace quillon::gui {
namespace {

using core::OptionId;
using engine::FileExistsAction;
using namespace std::chrono_literals;

// A window state with two tabs whose sessions' answer channels the test holds, and a scene
// that draws the topmost dialog as the dialog stack does (removed once `show` finishes it).
struct PromptWindows : ::testing::Test {
  // Drawn through `scene` and changed directly by the tests. Two tabs are added in SetUp, so index
  // 0 here and in `answers` is session 41 and index 1 is session 42.
  AppState app;
  // The receiving ends of the sessions' channels, in the order of the tabs. The test keeps them
  // even when a tab is erased, so an answer sent to the wrong session would still be seen.
  std::vector<engine::PromptAnswerReceiver> answers;  // per tab
  HeadlessFrames window;
  // How many dialogs ended because `show` returned true. Dialogs taken off by close_top or popped
  // by a test don't count, so a test can tell the two ways of ending apart.
  int finished = 0;
  // Draws one dialog per frame, the topmost. With an empty stack the frame draws nothing, so a
  // test may run another frame after the last dialog has gone.
  FrameScene scene = ui_scene([this](Ui& ui) {
    if (app.dialogs.empty()) return;
    // The raw pointer, not a reference into the vector: `show` may push another dialog, and the
    // vector may then move its elements.
    AppDialog* top = app.dialogs.back().get();
    if (top->show(ui, app)) {
      ++finished;
      // Removed by identity rather than with pop_back, because `show` may have opened another
      // dialog above this one, and that one has to stay.
      std::erase_if(app.dialogs, [top](const AppDialogPtr& d) { return d.get() == top; });
    }
  });

  // The options store comes first, since the trust store and the login store are both built on it.
  // Then each tab gets its own answer channel, with the sending end in the session's handle and
  // the receiving end kept by the test.
  void SetUp() override {
    app.services.options = core::options_store_new();
    app.services.trust_store = storage::trust_store_new(app.services.options);
    app.services.login = std::make_unique<storage::LoginStore>(app.services.options);
    for (std::uint64_t id : {41, 42}) {
      // No engine runs behind these handles. The channel is the only thing standing for a session,
      // so what a prompt sends can be read back at once, without waiting.
      auto [tx, rx] = engine::make_channel<engine::PromptAnswerPair>();
      engine::EngineHandle handle;
      handle.session_id = id;
      handle.answers = std::move(tx);
      // The session is adopted before the tab is made, because the tab is built from what `adopt`
      // returns. The handle is moved in, and with it the sender.
      app.workspace.tabs.push_back(
          gui_tab_new(app.sessions.adopt(SessionOwner::Tab, std::move(handle)), "/"));
      // Pushed in the same turn as the tab, which keeps the indexes of `answers` and of the tabs
      // equal.
      answers.push_back(std::move(rx));
    }
  }

  // Every answer the tab's session received so far.
  std::vector<engine::PromptAnswerPair> received(std::size_t tab) {
    // Reading drains the channel: a second call returns just what arrived in between. try_receive
    // doesn't wait, so an empty result means that nothing has been sent yet.
    std::vector<engine::PromptAnswerPair> out;
    while (auto pair = answers[tab].try_receive()) out.push_back(std::move(*pair));
    return out;
  }
  // The single answer tab 1 received, as the variant alternative.
  template <class Answer>
  std::optional<Answer> only_answer(std::uint64_t request = 7) {
    // Draining here means that each call judges the answers since the previous one, so a test may
    // go through several prompts in a row and check one answer after each.
    auto got = received(1);
    // EXPECT rather than ASSERT, since the fatal gtest macros can be used only in functions that
    // return void. The failure paths below return nullopt, which then also fails the caller's
    // comparison.
    EXPECT_TRUE(received(0).empty());
    if (got.size() != 1) {
      ADD_FAILURE() << got.size() << " answers";
      return std::nullopt;
    }
    // The pair holds the number of the request answered and the answer itself. The default 7 is
    // the request number in `route`.
    EXPECT_EQ(got[0].first, request);
    // get_if gives null when the variant holds another alternative, so an answer of the wrong kind
    // is reported as a failure instead of throwing from std::get.
    const auto* answer = std::get_if<Answer>(&got[0].second);
    if (answer == nullptr) {
      ADD_FAILURE() << "another kind of answer";
      return std::nullopt;
    }
    return *answer;
  }
  // Session 42, request 7: the second tab, whose answers only_answer reads from index 1. A prompt
  // that answered the first tab instead would be caught by the check on index 0.
  const PromptReplyRoute route{42, 7};

  // Closes the top dialog as its close control does.
  void close_top() {
    // The dialog leaves the stack before on_close runs, so on_close sees the stack without it, and
    // the local pointer keeps it alive until the call is over. There must be a dialog on the
    // stack.
    AppDialogPtr top = std::move(app.dialogs.back());
    app.dialogs.pop_back();
    top->on_close(app);
  }
  template <class Dialog>
  Dialog* top() {
    // Null both for an empty stack and for a top dialog of another type. The pointer is good only
    // while the dialog is on the stack: a click that finishes the dialog destroys it.
    return app.dialogs.empty() ? nullptr : dynamic_cast<Dialog*>(app.dialogs.back().get());
  }
};

// --- Host key --------------------------------------------------------------------------------

engine::HostKeyPrompt host_key(bool changed, bool weak = false) {
  // Fixed values, so that a test can build the same prompt again and compare its fingerprints with
  // the texts drawn on the screen.
  engine::HostKeyPrompt prompt;
  prompt.changed = changed;
  prompt.weak = weak;
  prompt.host = "files.example.org";
  prompt.port = 2222;
  prompt.key_type = "ssh-ed25519 256";
  prompt.sha256_fingerprint = "SHA256:q5Zb0N1c3u1k0kq8yPaTf3mXr5U1y7xQ2oN0o9bZ1hA";
  prompt.md5_fingerprint = "MD5:12:34:56:78:9a:bc:de:f0:12:34:56:78:9a:bc:de:f0";
  prompt.key = "raw key bytes";
  return prompt;
}

// Calls the decision function directly, without a window. It covers combinations that the buttons
// wouldn't let through, such as accepting a changed key that hasn't been confirmed.
TEST(HostKeyAnswers, TrustOnceAlwaysOrRefuseForNewAndChangedKeys) {
  struct Case {
    // `changed` comes from the engine's prompt; `save` and `confirmed` are the two ticks the user
    // can set.
    bool changed, save, confirmed;
    SecurityChoice choice;
    // The first value says whether to connect, the second whether to store the key: {true, false}
    // trusts it for this connection alone.
    engine::HostKeyAnswer want;
  };
  const std::vector<Case> cases = {
      {false, false, false, SecurityChoice::Accept, {true, false}},  // trust once
      {false, true, false, SecurityChoice::Accept, {true, true}},    // trust always
      {false, true, false, SecurityChoice::Refuse, {false, false}},  // a refusal never saves
      {true, true, false, SecurityChoice::Accept, {false, false}},   // changed, unconfirmed
      {true, true, true, SecurityChoice::Accept, {true, true}},      // changed, new key saved
      {true, false, true, SecurityChoice::Accept, {true, false}},    // changed, this time only
      {true, true, true, SecurityChoice::Refuse, {false, false}},
  };
  for (const Case& c : cases) {
    // Built from the prompt and then altered, so the ticks are set on a model as the window would
    // hold it. For example, changed with save but no confirmation gives {false, false}: without
    // the confirmation neither the accept nor the save gets through.
    HostKeyPromptModel model = host_key_prompt_model(host_key(c.changed));
    model.save = c.save;
    model.confirmed = c.confirmed;
    EXPECT_EQ(host_key_answer(model, c.choice), c.want)
        << c.changed << c.save << c.confirmed << int(c.choice);
  }
  // The title depends on `changed` alone, and it is what tells the user a first visit from a
  // mismatch.
  EXPECT_EQ(host_key_prompt_title(host_key_prompt_model(host_key(true))), "Host key changed");
  EXPECT_EQ(host_key_prompt_title(host_key_prompt_model(host_key(false))), "Unknown host key");
}

TEST_F(PromptWindows, HostKeyPromptShowsTheKeyAndEnterRefuses) {
  // A new key that is also weak: it keeps the first-visit wording, and the weakness is added to
  // the line with the key type.
  gui_show_engine_prompt(app.services, app.sessions, app.workspace, app.dialogs, route,
                         host_key(false, true));
  window.run(scene);
  const auto& probe = window.probe();
  EXPECT_NE(probe.find("First visit to files.example.org"), nullptr);
  EXPECT_NE(probe.find("files.example.org:2222"), nullptr);
  EXPECT_NE(probe.find("ssh-ed25519 256  ·  weak algorithm"), nullptr);
  EXPECT_NE(probe.find(host_key(false).sha256_fingerprint), nullptr);
  EXPECT_NE(probe.find(host_key(false).md5_fingerprint), nullptr);
  // The refusal is the primary button, the one that Enter presses. If the accepting button took
  // that role, a stray Enter would trust an unknown key.
  EXPECT_EQ(probe.find("Don't connect")->role, WidgetRole::PrimaryButton);
  // Ticking "save" and pressing Enter still refuses without saving.
  ASSERT_TRUE(window.click("Save this key for next time", scene));
  // A pressed key takes effect in the next frame, which is why a run follows before anything is
  // checked.
  window.press({Key::Enter});
  window.run(scene);
  EXPECT_EQ(finished, 1);
  // A refusal drops the tick set above: the second value is false although "save" was chosen.
  EXPECT_EQ(only_answer<engine::HostKeyAnswer>(), (engine::HostKeyAnswer{false, false}));
}

TEST_F(PromptWindows, ChangedHostKeyIsAWarningAndNeverAOneClickAccept) {
  // `route` leads to the second tab. The prompt has to stay open through a click on the greyed
  // button and give its answer only after the confirmation.
  gui_show_engine_prompt(app.services, app.sessions, app.workspace, app.dialogs, route,
                         host_key(true));
  ASSERT_NE(top<HostKeyPromptWindow>(), nullptr);
  EXPECT_EQ(app.dialogs.back()->title(), "Host key changed");
  window.run(scene);
  EXPECT_NE(window.probe().find("files.example.org presented a different key"), nullptr);
  EXPECT_NE(window.probe().find("The key doesn't match the one saved for this server. Either it "
                                "was reinstalled, or someone is intercepting the connection. "
                                "Confirm with its administrator before going on."),
            nullptr);
  EXPECT_FALSE(window.probe().find("Trust and connect")->enabled);
  // The click returns true because the button was found and clicked, not because it did anything.
  // The checks after it show that the dialog is still open and that no answer was sent.
  ASSERT_TRUE(window.click("Trust and connect", scene));
  window.run(scene);
  EXPECT_EQ(finished, 0);
  EXPECT_TRUE(received(1).empty());

  // Saving and confirming are separate ticks. The confirmation is what enables the button, while
  // saving decides the second value of the answer.
  ASSERT_TRUE(window.click("Save this as the new key", scene));
  ASSERT_TRUE(window.click("I've confirmed the new key with the server's administrator", scene));
  // No extra run is needed before this look: the click drew its own frames, and the probe holds
  // the records of the last one.
  EXPECT_TRUE(window.probe().find("Trust and connect")->enabled);
  ASSERT_TRUE(window.click("Trust and connect", scene));
  EXPECT_EQ(finished, 1);
  EXPECT_EQ(only_answer<engine::HostKeyAnswer>(), (engine::HostKeyAnswer{true, true}));
}

TEST_F(PromptWindows, ClosingAPromptAnswersOnceAndAnAnswerIsNeverFollowedByAnother) {
  // Close without choosing: one refusal.
  gui_show_engine_prompt(app.services, app.sessions, app.workspace, app.dialogs, route,
                         host_key(false));
  // The prompt was never drawn, so the refusal comes from on_close itself and needs no earlier
  // frame.
  close_top();
  EXPECT_EQ(only_answer<engine::HostKeyAnswer>(), (engine::HostKeyAnswer{false, false}));
  // A button's answer, then the close the stack would not call: still one answer.
  gui_show_engine_prompt(app.services, app.sessions, app.workspace, app.dialogs, route,
                         host_key(false));
  // Looked up to show that a new prompt is open. The click below destroys the dialog, so the
  // pointer is then set to null rather than left dangling.
  auto* dialog = top<HostKeyPromptWindow>();
  ASSERT_NE(dialog, nullptr);
  ASSERT_TRUE(window.click("Trust and connect", scene));
  dialog = nullptr;
  // Exactly one answer is required, so a refusal sent in addition, for instance while the dialog
  // is destroyed, would fail here with "2 answers".
  EXPECT_EQ(only_answer<engine::HostKeyAnswer>(), (engine::HostKeyAnswer{true, false}));
}

// The request number is 5 in both prompts on purpose: it can't tell them apart, so the session id
// alone has to bring the answer to the right tab.
TEST_F(PromptWindows, AnswersReachOnlyTheirOwnSessionAndAClosedTabsAnswerIsDropped) {
  gui_show_engine_prompt(app.services, app.sessions, app.workspace, app.dialogs,
                         PromptReplyRoute{41, 5}, host_key(false));
  gui_show_engine_prompt(app.services, app.sessions, app.workspace, app.dialogs,
                         PromptReplyRoute{42, 5}, host_key(false));
  ASSERT_TRUE(window.click("Trust and connect", scene));  // the top one: tab 42's
  // Read with `received` rather than only_answer, which expects request 7 unless told otherwise
  // and would drain the first tab too.
  auto tab42 = received(1);
  ASSERT_EQ(tab42.size(), 1u);
  EXPECT_EQ(tab42[0].first, 5u);
  EXPECT_TRUE(received(0).empty());
  // Tab 41 closes before its prompt is answered: the answer goes nowhere.
  app.workspace.tabs.erase(app.workspace.tabs.begin());
  // What is left on the stack is the prompt of session 41, whose tab has just been erased. Its
  // refusal must not end up with session 42, although that tab has moved to index 0 of the tabs.
  close_top();
  EXPECT_TRUE(received(0).empty());
  EXPECT_TRUE(received(1).empty());
}

// --- Certificates ----------------------------------------------------------------------------

engine::CertificateInfo certificate(std::string cn, bool self_signed,
                                    std::vector<std::string> other_names = {}) {
  // `der` is left empty and the fingerprints are short made-up texts. Tests that compare
  // certificates by their bytes have to fill in `der` themselves.
  engine::CertificateInfo cert;
  cert.subject = {{"CN", cn}, {"O", "Example"}};
  // A self-signed certificate has its own subject as issuer; the others name "Example CA".
  cert.issuer =
      self_signed ? cert.subject : std::vector<engine::NameAttribute>{{"CN", "Example CA"}};
  cert.other_names = std::move(other_names);
  cert.serial = "01:02";
  cert.signature_algorithm = "sha256WithRSAEncryption";
  cert.key_algorithm = "rsaEncryption";
  cert.key_bits = 2048;
  cert.sha1 = "AA:BB";
  cert.sha256 = "11:22:33";
  cert.self_signed = self_signed;
  return cert;
}

// Builds a chain in the order server first, root last. A chain of 0 gives a session with its TLS
// parameters but no certificate.
engine::TlsDetails tls_details(std::size_t chain, bool mismatch = false) {
  engine::TlsDetails details;
  details.host = "ftp.example.net";
  details.port = 21;
  details.protocol = "TLS 1.3";
  details.key_exchange = "X25519";
  details.cipher = "TLS13_AES_256_GCM_SHA384";
  details.mac = "AEAD";
  details.name_mismatch = mismatch;
  for (std::size_t i = 0; i < chain; ++i) {
    // With a chain of 3 the names are "ftp.example.net", "CA 1" and "CA 2", and only the last is
    // self-signed, since i + 1 == chain there. With a chain of 1 the server's own certificate is
    // the self-signed one. Only the first has another name.
    details.certificates.push_back(certificate(
        i == 0 ? "ftp.example.net" : "CA " + std::to_string(i), i + 1 == chain,
        i == 0 ? std::vector<std::string>{"www.example.net"} : std::vector<std::string>{}));
  }
  return details;
}

TEST(CertificateWindow, NameRowsChainLabelsAndValidity) {
  // Mixed on purpose: long and short attribute names, a lower-case "o", two organisations and an
  // attribute without a label of its own.
  const std::vector<engine::NameAttribute> subject = {{"serialNumber", "42"},
                                                      {"Organization Name", "Example"},
                                                      {"CN", "host"},
                                                      {"emailAddress", "a@b"},
                                                      {"o", "Second"}};
  // The rows come in a fixed order, not that of the input. "Organization Name" and "o" both become
  // "Organisation" and keep their order among themselves, while "serialNumber" has no label, keeps
  // its raw name and goes last.
  EXPECT_EQ(certificate_name_rows(subject),
            (std::vector<std::pair<std::string, std::string>>{{"Common name", "host"},
                                                              {"Organisation", "Example"},
                                                              {"Organisation", "Second"},
                                                              {"Email", "a@b"},
                                                              {"serialNumber", "42"}}));
  EXPECT_TRUE(certificate_name_rows({}).empty());

  // One certificate needs no switch between chain entries, so there are no labels. From two on,
  // the first is the server and the last the root, with whatever lies between them as
  // intermediate.
  EXPECT_TRUE(certificate_chain_labels(1).empty());
  EXPECT_EQ(certificate_chain_labels(2), (std::vector<std::string>{"Server", "Root"}));
  EXPECT_EQ(certificate_chain_labels(3),
            (std::vector<std::string>{"Server", "Intermediate", "Root"}));

  // Taken once and passed in, so the cases and the function judge by the same instant, however
  // long the test runs.
  const auto now = std::chrono::system_clock::now();
  // The certificate's dates are in whole seconds, while the system clock may be finer; the cast
  // makes the types match.
  const auto at = [](std::chrono::system_clock::time_point t) {
    return std::chrono::time_point_cast<std::chrono::seconds>(t);
  };
  struct Case {
    std::optional<std::chrono::sys_seconds> from, until;
    std::string suffix;
  };
  // In the second row both faults hold, with a start a day ahead and an end a day ago, and just
  // one of them may be named. Missing dates are not judged at all.
  const std::vector<Case> cases = {
      {at(now - 48h), at(now - 24h), "  ·  expired"},
      {at(now + 24h), at(now - 24h), "  ·  expired"},  // expired wins over not yet valid
      {at(now + 24h), at(now + 48h), "  ·  not valid yet"},
      {at(now - 24h), at(now + 24h), ""},
      {std::nullopt, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    engine::CertificateInfo cert;
    cert.not_before = c.from;
    cert.not_after = c.until;
    const std::string text = certificate_validity_text(cert, now);
    // The middle dot appears in the text only as part of a suffix, so its absence shows that
    // nothing was added.
    if (c.suffix.empty()) {
      EXPECT_EQ(text.find("·"), std::string::npos) << text;
    } else {
      EXPECT_TRUE(text.ends_with(c.suffix)) << text;
      // The first and the last dot are the same one, so there is a single suffix: "expired" and
      // "not valid yet" can't both be there.
      EXPECT_EQ(text.find("·"), text.rfind("·")) << text;
    }
  }
  engine::CertificateInfo missing;
  // Both dates are missing, so empty texts stand on either side of the " to ".
  EXPECT_EQ(certificate_validity_text(missing, now), " to ");
}

TEST(CertificateWindow, AWrongNameSaysWhatTheCertificateWasIssuedFor) {
  // One model is altered step by step, each step taking away the source of names used before:
  // alternative names first, then the common name, then the certificate itself.
  engine::TlsDetails details = tls_details(1, true);
  details.host = "127.0.0.1";
  details.port = 2542;
  const std::string start = "This certificate wasn't issued for 127.0.0.1.";
  EXPECT_EQ(certificate_mismatch_text(details), start + " It was issued for www.example.net.");
  // Four names, of which three are listed and the rest becomes an ellipsis, which keeps the
  // sentence short for certificates with many names.
  details.certificates[0].other_names = {"a.example", "b.example", "c.example", "d.example"};
  EXPECT_EQ(certificate_mismatch_text(details),
            start + " It was issued for a.example, b.example, c.example, \u2026.");
  // No alternative names: the common name is what it names.
  details.certificates[0].other_names.clear();
  EXPECT_EQ(certificate_mismatch_text(details), start + " It was issued for ftp.example.net.");
  // Neither alternative names nor a common name: the organisation is no host name, so it isn't
  // offered as one.
  details.certificates[0].subject = {{"O", "Example"}};
  EXPECT_EQ(certificate_mismatch_text(details), start + " It names no host at all.");
  // Without a certificate nothing can be said about what it names, and only the opening sentence
  // remains. This also makes sure that the first certificate isn't read from an empty list.
  details.certificates.clear();
  EXPECT_EQ(certificate_mismatch_text(details), start);
}

TEST(CertificateWindow, AnswersForNewExpiredWrongNameAndChangedCertificates) {
  // Whatever the certificate's fault, the answer only carries the user's choice and marks; the
  // other-names mark counts only while the server's certificate has other names to offer.
  struct Case {
    engine::TlsDetails details;
    // The two ticks: trust from now on, and trust for the other names as well. `want` holds the
    // same two after the decision to connect.
    bool permanently, other_names;
    SecurityChoice choice;
    engine::CertificateAnswer want;
  };
  // Expired shortly after the epoch, so it is past its end whatever the time of the run. The row
  // using it expects the same answer as a certificate that is still valid.
  engine::TlsDetails expired = tls_details(1);
  expired.certificates[0].not_after = std::chrono::sys_seconds(std::chrono::seconds(1000));
  // Its row ticks the other-names mark all the same and expects it to be dropped from the answer.
  // The row with empty TlsDetails does this for a session without any certificate.
  engine::TlsDetails no_names = tls_details(1);
  no_names.certificates[0].other_names.clear();
  const std::vector<Case> cases = {
      {tls_details(1), false, false, SecurityChoice::Accept, {true, false, false}},  // once
      {tls_details(1), true, false, SecurityChoice::Accept, {true, true, false}},    // always
      {tls_details(1), true, true, SecurityChoice::Refuse, {false, false, false}},
      {expired, true, false, SecurityChoice::Accept, {true, true, false}},
      {tls_details(2, true), false, true, SecurityChoice::Accept, {true, false, true}},
      {no_names, true, true, SecurityChoice::Accept, {true, true, false}},
      {engine::TlsDetails{}, true, true, SecurityChoice::Accept, {true, true, false}},
  };
  // Each row is decided three times: as a new certificate, as a changed one not yet confirmed, and
  // as a changed one that is confirmed.
  for (const Case& c : cases) {
    CertificateWindowModel model{c.details, 0, c.permanently, c.other_names, {}, false};
    EXPECT_EQ(certificate_answer(model, c.choice), c.want);
    // A changed certificate is accepted only once the user confirmed the change.
    model.trusted_before = {"AA:BB"};
    // A non-empty `trusted_before` is what makes a certificate count as changed. Until the
    // confirmation the answer is the default one, a refusal with no marks, whichever choice and
    // ticks the row has.
    EXPECT_EQ(certificate_answer(model, c.choice), engine::CertificateAnswer{});
    model.confirmed = true;
    // The confirmation only opens the way: the answer is then the same as for a new certificate,
    // so a row that refuses still refuses.
    EXPECT_EQ(certificate_answer(model, c.choice), c.want);
  }
}

TEST_F(PromptWindows, CertificatePromptShowsTheChainAndRefusesOnEnter) {
  // Three certificates and a wrong name, which brings out the chain buttons, the mismatch sentence
  // and the offer of the other names in one window.
  gui_show_engine_prompt(app.services, app.sessions, app.workspace, app.dialogs, route,
                         engine::CertificatePrompt{tls_details(3, true)});
  ASSERT_EQ(app.dialogs.back()->title(), "Unverified certificate");
  window.run(scene);
  const auto& probe = window.probe();
  EXPECT_NE(probe.find("ftp.example.net isn't vouched for by a trusted authority"), nullptr);
  EXPECT_NE(probe.find("This certificate wasn't issued for ftp.example.net. It was issued for "
                       "www.example.net."),
            nullptr);
  // Looked up by role as well as by text, so that a plain label with the same words isn't taken
  // for the button.
  for (const char* segment : {"Server", "Intermediate", "Root"}) {
    EXPECT_NE(probe.find(segment, WidgetRole::Button), nullptr) << segment;
  }
  EXPECT_NE(probe.find("SHA-256  11:22:33"), nullptr);
  EXPECT_NE(probe.find("www.example.net"), nullptr);
  EXPECT_NE(probe.find("Also trust it for its other names"), nullptr);
  EXPECT_NE(probe.find("TLS13_AES_256_GCM_SHA384"), nullptr);
  // The root is self-signed.
  ASSERT_TRUE(window.click("Root", scene, WidgetRole::Button));
  // Another frame, so that the details are drawn for the root just chosen instead of the server's
  // certificate.
  window.run(scene);
  EXPECT_NE(window.probe().find("Itself (self-signed)"), nullptr);
  ASSERT_TRUE(window.click("Trust this certificate from now on", scene));
  window.press({Key::Enter});
  window.run(scene);
  EXPECT_EQ(finished, 1);
  // The tick for permanent trust was set, yet the default answer is expected: Enter refuses, and a
  // refusal carries no marks.
  EXPECT_EQ(only_answer<engine::CertificateAnswer>(), (engine::CertificateAnswer{}));
}

TEST_F(PromptWindows, AChangedCertificateSaysSoShowsBothFingerprintsAndWaitsForConfirmation) {
  engine::TlsDetails details = tls_details(1);
  // Only the bytes are given, and they differ from `old_der`. The bytes decide whether two
  // certificates are the same; the fingerprint shown stays the made-up "11:22:33".
  details.certificates[0].der = {1, 2, 3};
  // Not a real certificate. That is enough here, because the fingerprint is still given for it, as
  // the check for a non-empty text below makes sure.
  const std::vector<std::uint8_t> old_der = {9, 9, 9};
  // The host is compared without regard to case and the port exactly, so only the first row
  // counts. The last row has the very certificate now presented, but for another host, so it says
  // nothing about this one.
  const std::vector<storage::TrustedCert> trusted = {
      {old_der, "FTP.example.NET", 0, 0, 21, false},   // the one trusted before
      {old_der, "ftp.example.net", 0, 0, 990, false},  // another port
      {{7, 7}, "other.example.net", 0, 0, 21, false},  // another host
      {details.certificates[0].der, "elsewhere", 0, 0, 21, false},
  };
  const std::string old_sha256 = engine::certificate_info_from_der(old_der).sha256;
  // Guards the checks that follow: with an empty fingerprint they would compare empty texts and
  // prove little.
  ASSERT_FALSE(old_sha256.empty());
  EXPECT_EQ(certificate_trusted_before(trusted, details), std::vector<std::string>{old_sha256});
  // The same certificate trusted before for this host is no change.
  EXPECT_TRUE(certificate_trusted_before(
                  std::vector<storage::TrustedCert>{
                      {details.certificates[0].der, "ftp.example.net", 0, 0, 21, false}},
                  details)
                  .empty());

  // The list of trusted certificates is passed in directly, so the test controls what counts as
  // trusted before without filling the trust store.
  gui_open_certificate_prompt(app.dialogs, route, details, trusted);
  window.run(scene);
  const auto& probe = window.probe();
  EXPECT_NE(probe.find("ftp.example.net's certificate has changed since you trusted it"), nullptr);
  // The "changed" headline replaces the usual one; the two are not shown together.
  EXPECT_EQ(probe.find("ftp.example.net isn't vouched for by a trusted authority"), nullptr);
  EXPECT_NE(probe.find("Trusted before  " + old_sha256), nullptr);
  EXPECT_NE(probe.find("Presented now   11:22:33"), nullptr);
  // Accepting stays closed, by click and by keyboard, until the change is confirmed.
  window.click("Trust and connect", scene);
  // Gives the dialog a frame in which it could have finished before checking that it neither
  // answered nor closed.
  window.run(scene);
  EXPECT_TRUE(received(1).empty());
  EXPECT_EQ(finished, 0);
  ASSERT_TRUE(
      window.click("I've confirmed the new certificate with the server's administrator", scene));
  ASSERT_TRUE(window.click("Trust and connect", scene));
  // Confirming a change isn't the same as keeping the certificate: the second value stays false
  // because the tick for permanent trust was not set.
  EXPECT_EQ(only_answer<engine::CertificateAnswer>(),
            (engine::CertificateAnswer{true, false, false}));
}

TEST_F(PromptWindows, CertificateTrustedFromNowOnAndTheLookOnlyWindowAnswersNothing) {
  // Without a list of certificates trusted before, the prompt is for a new one, and a single click
  // on the accepting button is enough.
  gui_open_certificate_prompt(app.dialogs, route, tls_details(1));
  window.run(scene);
  EXPECT_EQ(window.probe().find("Server", WidgetRole::Button), nullptr);  // one certificate
  ASSERT_TRUE(window.click("Trust this certificate from now on", scene));
  ASSERT_TRUE(window.click("Trust and connect", scene));
  EXPECT_EQ(only_answer<engine::CertificateAnswer>(),
            (engine::CertificateAnswer{true, true, false}));

  // Without a route there is no session to answer, so the same dialog only shows the details: its
  // title differs, and it has no accepting button.
  gui_open_certificate_prompt(app.dialogs, std::nullopt, tls_details(2, true));
  EXPECT_EQ(app.dialogs.back()->title(), "Connection security");
  window.run(scene);
  EXPECT_NE(window.probe().find(certificate_mismatch_text(tls_details(2, true))), nullptr);
  EXPECT_EQ(window.probe().find("Trust and connect"), nullptr);
  window.press({Key::Enter});
  window.run(scene);
  // One from the accepted prompt above and one from this window, which Enter simply closes.
  EXPECT_EQ(finished, 2);
  gui_open_certificate_prompt(app.dialogs, std::nullopt, tls_details(0));
  window.run(scene);
  EXPECT_NE(window.probe().find("TLS 1.3"), nullptr);  // the session without a chain
  // Closing runs on_close here too. With no route it must send nothing, which the two empty
  // channels confirm.
  close_top();
  EXPECT_TRUE(received(0).empty());
  EXPECT_TRUE(received(1).empty());
}

// Order is judged by where the rows are drawn: a smaller y is higher up, so the first suite must
// lie above the last one.
TEST_F(PromptWindows, CipherSuitesListTheNineOfferedInOrder) {
  gui_open_tls_ciphers_dialog(app.dialogs);
  window.run(scene);
  const auto* first = window.probe().find("TLS13_AES_256_GCM_SHA384");
  const auto* last = window.probe().find("TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256");
  ASSERT_NE(first, nullptr);
  ASSERT_NE(last, nullptr);
  EXPECT_LT(first->rect.min.y, last->rect.min.y);
  ASSERT_TRUE(window.click("Done", scene));
  EXPECT_EQ(finished, 1);
}

// --- Insecure connections and tab reuse --------------------------------------------------------

TEST(InsecureConnection, EarlierEncryptionTextsAndAnswers) {
  // One certificate trusted for one host and port. This record is the sign that an earlier
  // connection to that server was encrypted.
  std::vector<storage::TrustedCert> trusted(1);
  trusted[0].host = "ftp.example.net";
  trusted[0].port = 21;
  struct Where {
    std::string host;
    std::uint16_t port;
    bool earlier;
  };
  // Host and port both have to match. The comparison of hosts is exact here, so "FTP.example.net"
  // doesn't count as the server on record.
  for (const Where& w : std::vector<Where>{{"ftp.example.net", 21, true},
                                           {"ftp.example.net", 990, false},
                                           {"FTP.example.net", 21, false}}) {
    engine::InsecureConnectionPrompt prompt;
    prompt.host = w.host;
    prompt.port = w.port;
    EXPECT_EQ(insecure_prompt_model(prompt, trusted)->earlier_encryption, w.earlier) << w.host;
  }

  engine::InsecureConnectionPrompt plain;
  // The flag chooses the text: with 1 it starts at "Anyone on the network path", with 0 a sentence
  // saying that the server doesn't offer FTP over TLS goes before it.
  plain.flags = 1;
  auto model = *insecure_prompt_model(plain, {});
  EXPECT_EQ(insecure_prompt_title(model), "No encryption");
  EXPECT_TRUE(insecure_prompt_text(model).starts_with("Anyone on the network path"));
  plain.flags = 0;
  EXPECT_TRUE(insecure_prompt_text(*insecure_prompt_model(plain, {}))
                  .starts_with("The server doesn't offer FTP over TLS. Anyone"));
  // The question about session resumption uses the same model and window as the one about missing
  // encryption, with a title of its own.
  const auto resumption = *insecure_prompt_model(engine::SessionResumptionPrompt{21, "h"}, {});
  EXPECT_EQ(insecure_prompt_title(resumption), "Data channel unprotected");
  // Kinds of question that this window doesn't handle give no model, which lets a caller try
  // another window.
  EXPECT_FALSE(insecure_prompt_model(engine::HostKeyPrompt{}, {}));

  struct Case {
    bool dont_ask;
    SecurityChoice choice;
    engine::InsecureConnectionAnswer want;
  };
  // The last two rows tick "don't ask" without accepting. The mark must not survive there, or the
  // refusal would be remembered as a standing permission. No choice at all counts as a refusal.
  for (const Case& c : std::vector<Case>{{false, SecurityChoice::Accept, {true, false}},
                                         {true, SecurityChoice::Accept, {true, true}},
                                         {true, SecurityChoice::Refuse, {false, false}},
                                         {true, SecurityChoice::None, {false, false}}}) {
    model.dont_ask = c.dont_ask;
    EXPECT_EQ(insecure_answer(model, c.choice), c.want);
  }
}

TEST_F(PromptWindows, InsecureWarningsShowTheirBadgesAndEnterRefuses) {
  // Puts a certificate for this host and port into the store, so the prompt finds an earlier
  // encrypted connection and shows its badge.
  app.services.trust_store->trust("ftp.example.net", 21, std::vector<std::uint8_t>{1, 2, 3}, false,
                                  true);
  engine::InsecureConnectionPrompt plain;
  plain.host = "ftp.example.net";
  plain.port = 21;
  gui_show_engine_prompt(app.services, app.sessions, app.workspace, app.dialogs, route, plain);
  window.run(scene);
  EXPECT_NE(window.probe().find("Earlier connections to this server were encrypted. Something "
                                "may be stripping the encryption."),
            nullptr);
  // The tick is set before refusing, to show that only an accepting answer carries it.
  ASSERT_TRUE(window.click("Don't ask again for this server", scene));
  ASSERT_TRUE(window.click("Don't connect", scene));
  EXPECT_EQ(only_answer<engine::InsecureConnectionAnswer>(),
            (engine::InsecureConnectionAnswer{false, false}));

  // Same host and port as before, but another kind of question. It is answered with the same type,
  // so the session needs to know only one kind of answer.
  gui_show_engine_prompt(app.services, app.sessions, app.workspace, app.dialogs, route,
                         engine::SessionResumptionPrompt{21, "ftp.example.net"});
  window.run(scene);
  EXPECT_NE(window.probe().find("This can be a sign of tampering. Check with the server's "
                                "administrator before you carry on."),
            nullptr);
  ASSERT_TRUE(window.click("Don't ask again for this server", scene));
  window.press({Key::Enter});
  window.run(scene);
  EXPECT_EQ(only_answer<engine::InsecureConnectionAnswer>(),
            (engine::InsecureConnectionAnswer{false, false}));

  gui_show_engine_prompt(app.services, app.sessions, app.workspace, app.dialogs, route, plain);
  // A new prompt starts unticked. If the tick had carried over from the prompts before, this click
  // would clear it and the answer would be {true, false}.
  ASSERT_TRUE(window.click("Don't ask again for this server", scene));
  ASSERT_TRUE(window.click("Connect anyway", scene));
  EXPECT_EQ(only_answer<engine::InsecureConnectionAnswer>(),
            (engine::InsecureConnectionAnswer{true, true}));
  gui_show_engine_prompt(app.services, app.sessions, app.workspace, app.dialogs, route, plain);
  close_top();
  EXPECT_EQ(only_answer<engine::InsecureConnectionAnswer>(),
            (engine::InsecureConnectionAnswer{false, false}));
}

// First the function that turns the choice into an option value, then the window, which is
// cancelled after both the choice and the tick were changed.
TEST_F(PromptWindows, TabReuseSavesTheChoiceOnlyWhenAskedAndCancelDoesNothing) {
  struct Case {
    // Choice 1 opens a new tab and 0 replaces the one in use. They are saved as 1 and 2, because 0
    // in the option is what it reads while no choice has been saved.
    std::uint8_t choice;
    bool dont_ask;
    std::optional<std::int64_t> saved;
  };
  for (const Case& c : std::vector<Case>{
           {1, true, 1}, {0, true, 2}, {1, false, std::nullopt}, {0, false, std::nullopt}}) {
    TabReuseModel model;
    model.choice = c.choice;
    model.dont_ask = c.dont_ask;
    EXPECT_EQ(tab_reuse_saved_choice(model), c.saved);
  }
  core::Site site;
  site.server.host = "b.example";
  gui_open_tab_reuse_prompt(app.workspace, app.dialogs, site, std::nullopt);
  EXPECT_EQ(app.dialogs.back()->title(), "This tab is in use");
  window.run(scene);
  // A new tab is the choice selected at the start, so accepting without a change leaves the tab in
  // use alone.
  EXPECT_TRUE(window.probe().find("Open a new tab")->selected);
  ASSERT_TRUE(window.click("Replace this one", scene));
  ASSERT_TRUE(window.click("Don't ask again", scene));
  EXPECT_EQ(top<TabReusePrompt>()->model().choice, 0);
  ASSERT_TRUE(window.click("Cancel", scene));
  EXPECT_EQ(finished, 1);
  // Neither a new tab nor a saved choice: "Don't ask again" has no effect unless the question is
  // answered.
  EXPECT_EQ(app.workspace.tabs.size(), 2u);
  EXPECT_EQ(core::options_get_int(*app.services.options, OptionId::AlreadyConnectedChoice), 0);
}

// --- File exists -----------------------------------------------------------------------------

engine::FileExistsPrompt clash(bool download, bool can_resume,
                               std::optional<std::chrono::hours> local_age,
                               std::optional<std::chrono::hours> remote_age) {
  // A fixed point in time. The ages are taken off it, so the larger age is the older file, and
  // equal ages give equal times.
  const auto base = core::FileTime(std::chrono::seconds(1'700'000'000));
  engine::FileExistsPrompt prompt;
  prompt.download = download;
  prompt.can_resume = can_resume;
  prompt.local_path = "/home/u/site/index.html";
  prompt.local_size = 100;
  // Without an age the time stays unset, as for a file whose time isn't known.
  if (local_age) prompt.local_time = base - *local_age;
  prompt.remote_dir = *core::server_path_parse("/srv/www", core::ServerType::Unix);
  prompt.remote_name = "index.html";
  prompt.remote_size = 200;
  if (remote_age) prompt.remote_time = base - *remote_age;
  // Differs from remote_name, so a test can tell which of the two names a model proposes.
  prompt.free_name = "index (1).html";
  return prompt;
}

// Which file is the incoming one depends on the direction: the server's for a download, the local
// one for an upload. The same ages therefore mark different cards.
TEST(FileExistsPrompt, CardsNewerMarkAndNewName) {
  struct Case {
    bool download;
    std::optional<std::chrono::hours> local_age, remote_age;
    bool incoming_newer, existing_newer;
  };
  // In the first row the local file is 0 h old and the server's 5 h. For a download the local file
  // is the existing one, so that card is marked. Equal times or a missing time mark neither.
  const std::vector<Case> cases = {
      {true, 0h, 5h, false, true},  // download, local newer: the "On this computer" card
      {true, 5h, 0h, true, false},
      {false, 0h, 5h, true, false},  // upload: the local file is incoming
      {true, 3h, 3h, false, false},
      {true, std::nullopt, 3h, false, false},
  };
  for (const Case& c : cases) {
    const auto model =
        file_exists_prompt_model(clash(c.download, false, c.local_age, c.remote_age));
    EXPECT_EQ(model.incoming.newer, c.incoming_newer);
    EXPECT_EQ(model.existing.newer, c.existing_newer);
  }
  const auto down = file_exists_prompt_model(clash(true, false, 0h, 0h));
  EXPECT_EQ(down.incoming.caption, "Incoming from server");
  EXPECT_EQ(down.incoming.name, "/srv/www/index.html");
  EXPECT_EQ(down.existing.caption, "On this computer");
  // "Keep both" proposes the free name the session found, never the one already taken.
  EXPECT_EQ(down.new_name, "index (1).html");
  auto unknown = clash(true, false, 0h, 0h);
  // When the session found no free name, the field falls back to the file's own name, which the
  // user then has to change to keep both.
  unknown.free_name.clear();
  EXPECT_EQ(file_exists_prompt_model(unknown).new_name, "index.html");
  const auto up = file_exists_prompt_model(clash(false, false, 0h, 0h));
  EXPECT_EQ(up.new_name, "index (1).html");
  EXPECT_EQ(up.incoming.caption, "Incoming from this computer");
  EXPECT_EQ(up.existing.caption, "On the server");
  EXPECT_EQ(up.action, FileExistsAction::Overwrite);
  EXPECT_EQ(file_exists_prompt_button(FileExistsAction::OverwriteIfSizeDiffersOrNewer),
            "Replace if newer or different");
  // "Ask" is no answer to give to a clash, so its button gets a neutral text.
  EXPECT_EQ(file_exists_prompt_button(FileExistsAction::Ask), "Continue");
}

// A server time listed to the minute marks no card newer than a local file written within that
// minute: the rule "Replace if newer" takes neither for the newer there.
TEST(FileExistsPrompt, ACardIsNewerOnlyWhereTheTimesTell) {
  using std::chrono::seconds;
  // The seconds are counted from the start of a whole minute, and negative ones fall into the
  // minute before.
  const struct Case {
    int local_second;  // after the minute's start
    int remote_second;
    std::uint8_t remote_precision;
    bool local_newer, remote_newer;
  } cases[] = {
      {20, 0, 3, false, false}, {70, 0, 3, true, false},   {-5, 0, 3, false, true},
      {20, 40, 4, false, true}, {20, 20, 4, false, false},
  };
  // A multiple of 60 seconds (28'333'334 minutes), so it is the start of a minute. If it weren't,
  // offsets such as 20 or 70 could land in a minute other than the one the cases mean.
  const auto minute = core::FileTime(seconds(1'700'000'040));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.local_second);
    // Built without ages, because the times and the precision of the server's time are set by hand
    // below.
    auto prompt = clash(true, false, std::nullopt, std::nullopt);
    prompt.local_time = minute + seconds(c.local_second);
    prompt.remote_time = minute + seconds(c.remote_second);
    prompt.remote_time_precision = c.remote_precision;
    const auto model = file_exists_prompt_model(prompt);
    // These are downloads, so the existing card is the local file. With precision 3, 20 s against
    // 0 s lies within the same minute and marks nothing, while 70 s is in the next minute and
    // marks the local file. With precision 4, 20 s against 40 s is enough.
    EXPECT_EQ(model.existing.newer, c.local_newer);
    EXPECT_EQ(model.incoming.newer, c.remote_newer);
  }
}

// Only a partial copy of the incoming file (the engine knows a download's own by its mark, and
// reads the ends of both files otherwise) preselects going on with it, in either direction;
// any other shorter file of that name keeps "Replace".
TEST(FileExistsPrompt, OnlyAPartialCopyOfTheIncomingFilePreselectsResume) {
  struct Case {
    bool download, can_resume, partial_copy;
    std::optional<std::uint64_t> local_size, remote_size;
    FileExistsAction action;
  };
  // Resume needs all of it: a session that can resume, a partial copy, and an existing file that
  // isn't empty and is shorter than the incoming one. Equal sizes such as 200 and 200 leave
  // nothing to continue. An unknown incoming size doesn't stand in the way.
  const std::vector<Case> cases = {
      {true, true, true, 98'566'144, 209'715'200, FileExistsAction::Resume},
      {true, true, true, 100, std::nullopt, FileExistsAction::Resume},
      {true, true, false, 98'566'144, 209'715'200, FileExistsAction::Overwrite},
      {true, false, true, 100, 200, FileExistsAction::Overwrite},
      {true, true, true, 200, 200, FileExistsAction::Overwrite},
      {true, true, true, 0, 200, FileExistsAction::Overwrite},
      // An upload: the server's file is the existing one.
      {false, true, true, 209'715'200, 123'207'680, FileExistsAction::Resume},
      {false, true, true, std::nullopt, 100, FileExistsAction::Resume},
      {false, true, false, 209'715'200, 123'207'680, FileExistsAction::Overwrite},
      {false, false, true, 200, 100, FileExistsAction::Overwrite},
      {false, true, true, 100, 200, FileExistsAction::Overwrite},
      {false, true, true, 200, 0, FileExistsAction::Overwrite},
  };
  for (const Case& c : cases) {
    // Both ages are equal, so the times have no say in which action is preselected.
    engine::FileExistsPrompt prompt = clash(c.download, c.can_resume, 0h, 0h);
    prompt.partial_copy = c.partial_copy;
    prompt.local_size = c.local_size;
    prompt.remote_size = c.remote_size;
    // For a download the local size is compared as the existing one, for an upload the server's.
    // So 200 local and 100 on the server resumes an upload, while a download with 100 local and
    // 200 on the server would be the matching case.
    EXPECT_EQ(file_exists_prompt_model(prompt).action, c.action)
        << c.download << c.can_resume << c.partial_copy << c.local_size.value_or(0) << "/"
        << c.remote_size.value_or(0);
  }
}

TEST(FileExistsPrompt, EveryClashRulesAndOptions) {
  struct Case {
    bool download;
    FileExistsAction action;
    bool every, only_queued, only_direction;
    // In these arrays index 0 stands for uploads and index 1 for downloads. An empty entry means
    // that the direction is left as it is.
    std::array<std::optional<std::int32_t>, 2> rules;  // upload, download
    std::array<std::optional<std::int64_t>, 2> options;
    std::array<std::optional<std::uint32_t>, 2> queued{};
  };
  using R = std::array<std::optional<std::int32_t>, 2>;
  using O = std::array<std::optional<std::int64_t>, 2>;
  using Q = std::array<std::optional<std::uint32_t>, 2>;
  // Skip for every clash gives 5 in both directions, as a rule of this run and as the stored
  // default. Limited to one direction, only the entry of the clash's own direction is filled:
  // index 1 for a download. Rename leaves no rule even when every clash is ticked.
  const std::vector<Case> cases = {
      {true, FileExistsAction::Skip, true, false, false, R{5, 5}, O{5, 5}},
      // Only for what is queued: no rule that later files would take.
      {true, FileExistsAction::Skip, true, true, false, R{}, O{}, Q{5, 5}},
      {true, FileExistsAction::Skip, true, false, true, R{std::nullopt, 5}, O{std::nullopt, 5}},
      {false, FileExistsAction::Overwrite, true, true, true, R{}, O{}, Q{1, std::nullopt}},
      {true, FileExistsAction::Rename, true, false, false, R{}, O{}},  // needs a name per file
      {true, FileExistsAction::Skip, false, false, false, R{}, O{}},
  };
  for (const Case& c : cases) {
    FileExistsPromptModel model = file_exists_prompt_model(clash(c.download, true, 0h, 0h));
    model.action = c.action;
    model.every_clash = c.every;
    model.only_queued = c.only_queued;
    model.only_direction = c.only_direction;
    model.new_name = "index (1).html";
    // The second argument says whether the user cancelled. The function only returns what should
    // change; storing it and sending the answer happen elsewhere.
    const FileExistsDecision decision = file_exists_decide(model, false);
    EXPECT_EQ(decision.rules, c.rules) << int(c.action);
    EXPECT_EQ(decision.options, c.options) << int(c.action);
    EXPECT_EQ(decision.queued, c.queued) << int(c.action);
    EXPECT_EQ(decision.answer.action, c.action);
    // A name goes with the answer only for Rename, although the model has one filled in for each
    // case.
    EXPECT_EQ(decision.answer.new_name.has_value(), c.action == FileExistsAction::Rename);
  }
  FileExistsPromptModel model = file_exists_prompt_model(clash(true, true, 0h, 0h));
  model.every_clash = true;
  // Cancelling becomes Skip for this file alone. The tick for every clash is set, and still no
  // rule comes out of it.
  const FileExistsDecision cancel = file_exists_decide(model, true);
  EXPECT_EQ(cancel.answer, (engine::FileExistsAnswer{std::nullopt, FileExistsAction::Skip}));
  EXPECT_EQ(cancel.rules, (R{}));
}

TEST_F(PromptWindows, NameClashStoresRulesAndAnswersOnce) {
  // A value other than the default, so the check near the end can tell "left alone" from "reset to
  // 0".
  core::options_set_int(*app.services.options, OptionId::FileExistsActionUpload, 1);
  // Queued before the answer: two files of no action of their own, one with its own.
  app.workspace.queue.options = app.services.options;
  // Queues a file and returns its id. The queue's next id goes into the local path, which keeps
  // the paths of the items distinct.
  const auto queued = [&](bool download, std::uint32_t action) {
    queue::QueueItem item;
    item.download = download;
    item.local_path = "/tmp/q" + std::to_string(app.workspace.queue.next_id);
    item.remote_name = "q";
    item.file_exists_action = action;
    return queue::queue_add_item(app.workspace.queue, "", core::Server{}, {}, item);
  };
  // The ids are kept so that each item can be looked up again after the answer.
  const std::array<std::uint64_t, 3> before = {queued(true, 0), queued(false, 0), queued(true, 6)};
  gui_show_engine_prompt(app.services, app.sessions, app.workspace, app.dialogs, route,
                         clash(true, false, 0h, 5h));
  ASSERT_EQ(app.dialogs.back()->title(), "Name clash");
  window.run(scene);
  EXPECT_NE(window.probe().find("index.html"), nullptr);
  // This session can't resume, so "Continue" is greyed, and the click on it further down must
  // leave the action at Overwrite.
  EXPECT_FALSE(window.probe().find("Continue", WidgetRole::NavItem)->enabled);
  EXPECT_EQ(window.probe().find("Replace", WidgetRole::PrimaryButton)->role,
            WidgetRole::PrimaryButton);
  // The direction limit has a meaning only together with "every clash", so it stays greyed until
  // that is ticked.
  EXPECT_FALSE(window.probe().find("Only for downloads")->enabled);
  ASSERT_TRUE(window.click("Continue", scene, WidgetRole::NavItem));
  EXPECT_EQ(top<FileExistsPromptWindow>()->model().action, FileExistsAction::Overwrite);
  ASSERT_TRUE(window.click("Skip", scene, WidgetRole::NavItem));
  // What the tick stores beyond this run is said where it is ticked.
  constexpr std::string_view kStored =
      "Also stored as the default in Preferences › Conflicts, for later runs.";
  EXPECT_EQ(window.probe().find(kStored), nullptr);
  ASSERT_TRUE(window.click("Use this answer for every clash", scene));
  window.run(scene);
  EXPECT_NE(window.probe().find(kStored), nullptr);
  ASSERT_TRUE(window.click("Only for what's already in the transfer list", scene));
  window.run(scene);
  EXPECT_EQ(window.probe().find(kStored), nullptr) << "nothing is stored for what is queued";
  // Looked up as the primary button, because the list of actions has an entry with the same text,
  // and a click there would only select it.
  ASSERT_TRUE(window.click("Skip", scene, WidgetRole::PrimaryButton));
  EXPECT_EQ(finished, 1);
  EXPECT_EQ(only_answer<engine::FileExistsAnswer>(),
            (engine::FileExistsAnswer{std::nullopt, FileExistsAction::Skip}));
  // Only for what is queued: those files take the answer, and no rule is left for the files
  // queued later, which ask.
  EXPECT_EQ(app.workspace.queue.conflict_override, (std::array<std::int32_t, 2>{-1, -1}));
  const auto action_of = [&](std::uint64_t id) {
    return queue::queue_find_item(app.workspace.queue, id)->file_exists_action;
  };
  // One download and one upload: the limit to one direction wasn't ticked, so both take 5, the
  // value of Skip. The third item keeps the action it was given.
  EXPECT_EQ(action_of(before[0]), 5u);
  EXPECT_EQ(action_of(before[1]), 5u);
  EXPECT_EQ(action_of(before[2]), 6u);
  EXPECT_EQ(action_of(queued(true, 0)), 0u);
  // Nothing was written to the stored defaults: uploads still have the 1 set at the start, and
  // downloads the 0 they began with.
  EXPECT_EQ(core::options_get_int(*app.services.options, OptionId::FileExistsActionUpload), 1);
  EXPECT_EQ(core::options_get_int(*app.services.options, OptionId::FileExistsActionDownload), 0);

  // "Keep both" shows the name field and sends the typed name; closing answers "Skip".
  gui_show_engine_prompt(app.services, app.sessions, app.workspace, app.dialogs, route,
                         clash(false, true, 0h, 5h));
  ASSERT_TRUE(window.click("Keep both", scene, WidgetRole::NavItem));
  ASSERT_NE(window.probe().find("New name", WidgetRole::TextField), nullptr);
  // Written straight into the model the window draws from, so the button below sends this name
  // instead of the proposed one.
  top<FileExistsPromptWindow>()->model().new_name = "index (2).html";
  ASSERT_TRUE(window.click("Keep both", scene, WidgetRole::PrimaryButton));
  EXPECT_EQ(only_answer<engine::FileExistsAnswer>(),
            (engine::FileExistsAnswer{"index (2).html", FileExistsAction::Rename}));
  gui_show_engine_prompt(app.services, app.sessions, app.workspace, app.dialogs, route,
                         clash(false, true, 0h, 5h));
  close_top();
  EXPECT_EQ(only_answer<engine::FileExistsAnswer>(),
            (engine::FileExistsAnswer{std::nullopt, FileExistsAction::Skip}));
}

// "Conflict rules" opens on the rules in force (the run's where one is set, else the stored
// default), says what the stored defaults are, changes only the direction the user changed,
// and makes "Ask me" the stored default too when the user asks for that.
TEST_F(PromptWindows, ConflictRulesShowTheRulesInForceAndApplyWhatChanged) {
  queue::QueueManager& queue = app.workspace.queue;
  queue.options = app.services.options;
  core::Options& options = *app.services.options;
  // Reads the option again on each call, so the same lambda shows the values before and after
  // Apply.
  const auto stored = [&](OptionId id) { return core::options_get_int(options, id); };
  core::options_set_int(options, OptionId::FileExistsActionDownload, 5);
  core::options_set_int(options, OptionId::FileExistsActionUpload, 5);
  queue.conflict_override = {-1, 1};  // downloads replace for this run; uploads follow Skip

  // An empty list of ids opens the dialog for the general rules; the ids of items would make it a
  // dialog for a selection.
  gui_open_file_exists_dialog(queue, app.dialogs, {});
  window.run(scene, 2);
  auto* dialog = top<ConflictRulesDialog>();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->title(), "Conflict rules");
  // Downloads show 1, the rule of the run, although the stored default is 5. Uploads have -1 for
  // the run and so show the stored 5.
  EXPECT_EQ(dialog->model().download_action, 1);
  EXPECT_EQ(dialog->model().upload_action, 5);
  EXPECT_NE(window.probe().find(
                "Default in Preferences › Conflicts: downloading \"Skip\", uploading \"Skip\"."),
            nullptr);
  // The tick is offered only once a direction is set to "Ask me", which neither is yet.
  EXPECT_EQ(window.probe().find("Make \"Ask me\" the default too"), nullptr);
  // Uploads to "Ask me" only: the run's rule of downloads stays as it was.
  dialog->model().upload_action = 0;
  window.run(scene);
  ASSERT_TRUE(window.click("Make \"Ask me\" the default too", scene));
  ASSERT_TRUE(window.click("Apply", scene, WidgetRole::PrimaryButton));
  // Uploads now hold 0, an explicit "Ask me" for the run. That differs from -1, which would fall
  // back to the stored default.
  EXPECT_EQ(queue.conflict_override, (std::array<std::int32_t, 2>{0, 1}));
  EXPECT_EQ(stored(OptionId::FileExistsActionUpload), 0);
  EXPECT_EQ(stored(OptionId::FileExistsActionDownload), 5) << "a direction set to Replace";

  // Opened again: the rules now in force; left as they are, Apply changes nothing.
  gui_open_file_exists_dialog(queue, app.dialogs, {});
  window.run(scene, 2);
  dialog = top<ConflictRulesDialog>();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->model().download_action, 1);
  EXPECT_EQ(dialog->model().upload_action, 0);
  // The dialog compares with the values it opened with, not with the queue's present ones. It
  // opened on 0 for uploads and the user left that alone, so Apply must not write the 0 over the 3
  // set in the meantime.
  queue.conflict_override = {3, 1};  // changed meanwhile, as by a tick in a "Name clash"
  ASSERT_TRUE(window.click("Apply", scene, WidgetRole::PrimaryButton));
  EXPECT_EQ(queue.conflict_override, (std::array<std::int32_t, 2>{3, 1}));

  // For a selection: the file items take the action, folders and the rules are left alone.
  queue::QueueItem file;
  file.local_path = "/tmp/sel";
  file.remote_name = "sel";
  // A copy of the file item, changed only in what makes it a folder, so a difference in the result
  // comes from that.
  queue::QueueItem folder = file;
  folder.folder = true;
  folder.local_path = "/tmp/dir";
  const auto ids = queue::queue_add_items(queue, "", core::Server{}, {}, {file, folder});
  gui_open_file_exists_dialog(queue, app.dialogs, ids);
  window.run(scene, 2);
  dialog = top<ConflictRulesDialog>();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->title(), "Conflict rule for selection");
  // For a selection there is one action for all the items, and Apply takes it from this field.
  dialog->model().download_action = 6;
  ASSERT_TRUE(window.click("Apply", scene, WidgetRole::PrimaryButton));
  EXPECT_EQ(queue::queue_find_item(queue, ids[0])->file_exists_action, 6u);
  // The folder was part of the selection but keeps 0: a clash is about files, and the folder's own
  // action isn't touched.
  EXPECT_EQ(queue::queue_find_item(queue, ids[1])->file_exists_action, 0u);
  EXPECT_EQ(queue.conflict_override, (std::array<std::int32_t, 2>{3, 1}));
}

// --- Saved-password lock ---------------------------------------------------------------------

TEST(PasswordLock, NewPasswordRuleCountsCharactersNotBytes) {
  struct Case {
    std::string first, second;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"1234567", "1234567", "Use at least 8 characters."},
      {"éééééé", "éééééé", "Use at least 8 characters."},  // 12 bytes, 6 characters
      {"éèêëàâäç", "éèêëàâäç", std::nullopt},              // 16 bytes, 8 characters
      {"12345678", "12345679", "Those two don't match."},
      {"12345678", "12345678", std::nullopt},
  };
  // Each row breaks at most one of the two rules, so the test doesn't fix which message comes
  // first when a password is both too short and not repeated correctly.
  for (const Case& c : cases) EXPECT_EQ(gui_check_new_password(c.first, c.second), c.error);
}

TEST_F(PromptWindows, KeepPasswordsOfferSetsTheLockOnlyWhenEverythingSucceeded) {
  // The offer opens only when nothing speaks against it: no kiosk mode, not asked before, and no
  // lock yet. The last three rows each break one of these.
  struct Offer {
    std::int64_t kiosk, prompted;
    bool locked;
    bool opens;
  };
  for (const Offer& o : std::vector<Offer>{
           {0, 0, false, true}, {1, 0, false, false}, {0, 1, false, false}, {0, 0, true, false}}) {
    // A new store for each row, so no option is left over from the row before. The login store is
    // rebuilt as well, since it has to work on the same options as the app.
    auto options = core::options_store_new();
    app.services.options = options;
    app.services.login = std::make_unique<storage::LoginStore>(options);
    core::options_set_int(*options, OptionId::KioskMode, o.kiosk);
    core::options_set_int(*options, OptionId::PromptPasswordSave, o.prompted);
    // A non-empty option is enough to count as locked here; nothing tries to unlock with this
    // value.
    if (o.locked) core::options_set_string(*options, OptionId::MasterPasswordEncryptor, "a:b");
    app.dialogs.clear();
    gui_should_offer_password_lock(*app.services.options, app.dialogs);
    EXPECT_EQ(!app.dialogs.empty(), o.opens) << o.kiosk << o.prompted << o.locked;
  }
  core::Options& options = *app.services.options;
  // The loop ended with the row that has a lock, and its store stays in use below. The option is
  // cleared so that the offer opens again.
  core::options_set_string(options, OptionId::MasterPasswordEncryptor, "");
  core::options_set_int(options, OptionId::SavePasswords, 2);
  app.dialogs.clear();
  gui_should_offer_password_lock(*app.services.options, app.dialogs);
  ASSERT_NE(top<LockSetupWindow>(), nullptr);
  EXPECT_EQ(top<LockSetupWindow>()->model().choice, 1);  // 2 shows as 1

  // "Cancel" changes nothing, so the offer comes again.
  ASSERT_TRUE(window.click("Cancel", scene));
  EXPECT_EQ(core::options_get_int(options, OptionId::PromptPasswordSave), 0);

  gui_should_offer_password_lock(*app.services.options, app.dialogs);
  ASSERT_TRUE(window.click("Keep them, locked", scene));
  window.run(scene);
  // This field is drawn only after the locked choice was made, hence the frame run before the
  // look-up.
  ASSERT_NE(window.probe().find("Lock with", WidgetRole::TextField), nullptr);
  // A reference into the open window. It holds through the refused attempt, because the window
  // stays open, and must not be used after the "Done" that finishes it.
  LockSetupModel& model = top<LockSetupWindow>()->model();
  model.first = "short";
  model.second = "short";
  window.press({Key::Enter});  // Enter does not choose here
  window.run(scene);
  // Still the 1 from the Cancel above: Enter has not closed the window.
  EXPECT_EQ(finished, 1);
  ASSERT_TRUE(window.click("Done", scene));
  EXPECT_EQ(model.error, "Use at least 8 characters.");
  // The check comes before anything is set, so a refused password leaves no lock behind and the
  // window stays open for another try.
  EXPECT_FALSE(storage::has_master_password(*app.services.login));
  model.first = "correct horse";
  model.second = "correct horse";
  ASSERT_TRUE(window.click("Done", scene));
  EXPECT_EQ(finished, 2);
  EXPECT_TRUE(storage::login_verify_master_password(*app.services.login, "correct horse"));
  EXPECT_EQ(core::options_get_int(options, OptionId::SavePasswords), 2);
  // Marked as asked only now that the lock has been set. Had this been written earlier, a failure
  // would have kept the offer from ever coming back.
  EXPECT_EQ(core::options_get_int(options, OptionId::PromptPasswordSave), 1);
}

TEST_F(PromptWindows, UnlockWithAWrongPasswordStaysAndTheRightOneRunsTheAction) {
  ASSERT_TRUE(storage::login_set_master_password(*app.services.login, "old password"));
  // Collects the password passed to the action at each run, which shows both whether it ran and
  // with what.
  std::vector<std::string> ran;
  gui_open_password_unlock_with_action(
      app.dialogs, [&](AppState&, std::string_view password) { ran.emplace_back(password); });
  window.run(scene, 2);
  // The field has the focus from the first frame: typing goes there.
  ASSERT_TRUE(window.probe().find("Password", WidgetRole::TextField)->enabled);
  EXPECT_TRUE(window.probe().find("Password", WidgetRole::TextField)->selected);
  window.type("not it");
  window.run(scene);
  ASSERT_EQ(top<UnlockWindow>()->model().password, "not it");  // the first frame's focus
  window.press({Key::Enter});
  window.run(scene);
  EXPECT_EQ(finished, 0);
  EXPECT_TRUE(ran.empty());
  EXPECT_EQ(top<UnlockWindow>()->model().error, std::string(kWrongLockPassword));
  // The wrong text is cleared, so the user starts again with an empty field. The window stays open
  // and the action has not run.
  EXPECT_TRUE(top<UnlockWindow>()->model().password.empty());

  // Changing the lock password through the unlocked action.
  top<UnlockWindow>()->model().password = "old password";
  ASSERT_TRUE(window.click("Unlock", scene));
  EXPECT_EQ(finished, 1);
  EXPECT_EQ(ran, std::vector<std::string>{"old password"});
  // The action receives the password in plain text because changing the lock needs the old one.
  // The site tree goes along, since the passwords saved in it depend on the lock.
  auto changed = storage::login_change_master_password(*app.services.login, ran[0], "new password",
                                                       app.documents.sites.own_sites);
  ASSERT_TRUE(changed) << changed.error();
  EXPECT_TRUE(storage::login_verify_master_password(*app.services.login, "new password"));
  EXPECT_FALSE(storage::login_verify_master_password(*app.services.login, "old password"));
}

TEST_F(PromptWindows, ForgottenLockPasswordErasesEverySavedPasswordAfterAYes) {
  // The lock has to exist before the credentials are protected below, so that they are stored
  // under it.
  ASSERT_TRUE(storage::login_set_master_password(*app.services.login, "lock password"));
  core::Site site;
  site.name = "Build";
  site.server.host = "a.example";
  site.credentials.logon_type = core::LogonType::Password;
  site.credentials.password = "server secret";
  ASSERT_TRUE(storage::login_protect_credentials(*app.services.login, site.credentials));
  // The site goes into a folder of the tree and also into the recent servers. Erasing must
  // therefore go down into folders and cover both lists.
  storage::SiteNode node;
  node.value = site;
  storage::SiteFolder folder;
  folder.name = "Work";
  folder.children.push_back(node);
  storage::SiteNode folder_node;
  folder_node.value = folder;
  app.documents.sites.own_sites.push_back(folder_node);
  app.documents.recent_servers.push_back(site);

  // "No" comes first because "Yes" removes the lock, and with it what the other case has to find
  // unchanged.
  for (const MessageBoxReply reply : {MessageBoxReply::No, MessageBoxReply::Yes}) {
    std::vector<std::string> ran;
    gui_open_password_unlock_with_action(
        app.dialogs, [&](AppState&, std::string_view password) { ran.emplace_back(password); });
    ASSERT_TRUE(window.click("Forgotten it? Erase every password it locks", scene));
    window.run(scene);
    // Ticking the erase option makes the password pointless, so its field is greyed.
    EXPECT_FALSE(window.probe().find("Password", WidgetRole::TextField)->enabled);
    ASSERT_TRUE(window.click("Erase", scene));
    auto* question = top<MessageBox>();
    ASSERT_NE(question, nullptr);
    EXPECT_EQ(question->title(), "Erase saved passwords?");
    // Answered by a direct call rather than by a click. `scene` then has no part in removing the
    // box, so it is popped by hand.
    question->answer(app, reply);
    app.dialogs.pop_back();
    if (reply == MessageBoxReply::No) {
      EXPECT_TRUE(ran.empty());
      EXPECT_TRUE(storage::has_master_password(*app.services.login));
    } else {
      // The action does run after the erasure, with an empty password, because there is no lock
      // left to open.
      EXPECT_EQ(ran, std::vector<std::string>{""});
      EXPECT_FALSE(storage::has_master_password(*app.services.login));
    }
  }
  const core::Site& kept = *app.documents.sites.own_sites[0].folder()->children[0].site();
  EXPECT_FALSE(kept.credentials.encrypted_password);
  // The site itself is kept, but with its password gone it is set to ask for one at the next
  // sign-in.
  EXPECT_EQ(kept.credentials.logon_type, core::LogonType::Ask);
  EXPECT_FALSE(app.documents.recent_servers[0].credentials.encrypted_password);
  EXPECT_EQ(core::options_get_int(*app.services.options, OptionId::SavePasswords), 1);
}

// --- Sign in ---------------------------------------------------------------------------------

TEST_F(PromptWindows, SignInAnswersTheTypedPasswordOrACancel) {
  engine::PasswordPrompt prompt;
  prompt.host = "dav.example.org";
  prompt.flags = 1;  // ask for the user name
  gui_show_engine_prompt(app.services, app.sessions, app.workspace, app.dialogs, route, prompt);
  ASSERT_EQ(app.dialogs.back()->title(), "Sign in");
  window.run(scene);
  ASSERT_NE(window.probe().find("User", WidgetRole::TextField), nullptr);
  ASSERT_TRUE(window.click("Continue", scene));
  // Nothing was typed, and the answer still isn't a cancel. The user name was asked for, so it is
  // present as an empty text rather than as nullopt.
  EXPECT_EQ(only_answer<engine::PasswordAnswer>(),
            (engine::PasswordAnswer{"", std::string(), false}));

  prompt.flags = 0;
  prompt.user = "deploy";
  gui_show_engine_prompt(app.services, app.sessions, app.workspace, app.dialogs, route, prompt);
  window.run(scene, 2);
  EXPECT_EQ(window.probe().find("User", WidgetRole::TextField), nullptr);
  // With the user name given, the password is the first thing to fill in and has the focus, so
  // typing needs no click.
  EXPECT_TRUE(window.probe().find("Password", WidgetRole::TextField)->selected);
  window.type("s3cret");
  window.run(scene);
  window.press({Key::Enter});
  window.run(scene);
  // nullopt for the user says that the name wasn't asked for, so the one the session already has
  // isn't replaced.
  EXPECT_EQ(only_answer<engine::PasswordAnswer>(),
            (engine::PasswordAnswer{"s3cret", std::nullopt, false}));

  gui_show_engine_prompt(app.services, app.sessions, app.workspace, app.dialogs, route, prompt);
  top<SignInWindow>()->model().password = "typed";
  close_top();
  // The text typed before closing is dropped: a cancel carries an empty password and is told from
  // an empty entry by its last value.
  EXPECT_EQ(only_answer<engine::PasswordAnswer>(),
            (engine::PasswordAnswer{"", std::nullopt, true}));
}

TEST_F(PromptWindows, EveryKindOfQuestionOpensItsWindow) {
  struct Case {
    engine::EnginePrompt prompt;
    std::string title;
  };
  const std::vector<Case> cases = {
      {clash(true, false, 0h, 0h), "Name clash"},
      {engine::CertificatePrompt{tls_details(1)}, "Unverified certificate"},
      {host_key(false), "Unknown host key"},
      {engine::InsecureConnectionPrompt{21, "h", 0}, "No encryption"},
      {engine::SessionResumptionPrompt{21, "h"}, "Data channel unprotected"},
      {engine::PasswordPrompt{}, "Sign in"},
  };
  // The prompts are neither answered nor closed, so they pile up, and the newest is on top for the
  // look at its title.
  for (const Case& c : cases) {
    gui_show_engine_prompt(app.services, app.sessions, app.workspace, app.dialogs, route, c.prompt);
    ASSERT_FALSE(app.dialogs.empty());
    EXPECT_EQ(app.dialogs.back()->title(), c.title);
  }
  // One window for each question: none was swallowed, replaced or opened twice.
  EXPECT_EQ(app.dialogs.size(), cases.size());
}

// Auto-sized dialogs keep their width from frame to frame: nothing they draw (the title bar's
// close control, a right-aligned button row) may reach past the width the last frame gave
// them, or the window grows a little on every frame.
TEST_F(PromptWindows, AutoSizedDialogsKeepTheirWidthOverManyFrames) {
  // Draws through the dialog stack itself instead of the fixture's `scene`, because the stack is
  // what places and sizes the windows. The probe is cleared first so that it holds the current
  // frame only; an older record could hide a change in width.
  const FrameScene stack = [this](FrameContext& frame) {
    if (frame.probe != nullptr) frame.probe->clear();
    gui_draw_dialog_stack(app, frame.input, frame.probe);
  };
  struct Case {
    std::function<void()> open;
    std::string title;
  };
  const std::vector<Case> cases = {
      {[&] {
         gui_show_engine_prompt(app.services, app.sessions, app.workspace, app.dialogs, route,
                                engine::InsecureConnectionPrompt{21, "h", 0});
       },
       "No encryption"},
      {[&] {
         gui_show_engine_prompt(app.services, app.sessions, app.workspace, app.dialogs, route,
                                engine::SessionResumptionPrompt{21, "h"});
       },
       "Data channel unprotected"},
      {[&] {
         gui_show_engine_prompt(app.services, app.sessions, app.workspace, app.dialogs, route,
                                host_key(false));
       },
       "Unknown host key"},
      {[&] {
         gui_show_engine_prompt(app.services, app.sessions, app.workspace, app.dialogs, route,
                                host_key(true));
       },
       "Host key changed"},
      {[&] {
         gui_show_engine_prompt(app.services, app.sessions, app.workspace, app.dialogs, route,
                                engine::PasswordPrompt{});
       },
       "Sign in"},
      {[&] {
         gui_message_box(app.dialogs, "Transfer failed", "The server closed the connection.");
       },
       "Transfer failed"},
  };
  for (const Case& c : cases) {
    app.dialogs.clear();
    c.open();
    ASSERT_EQ(app.dialogs.size(), 1u) << c.title;
    const std::string title = app.dialogs.back()->title();
    const auto width = [&] {
      // Looked up by role, since a label in the dialog could have the same text as its title.
      // Without a window the result is -1, which the check for a positive width turns into a
      // failure.
      const WidgetRecord* w = window.probe().find(title, WidgetRole::Window);
      return w == nullptr ? -1.0f : w->rect.width();
    };
    // A few frames for the automatic size to settle before it is measured.
    window.run(stack, 4);
    const float settled = width();
    ASSERT_GT(settled, 0) << title;
    // Growth by even a fraction of a pixel per frame would add up over 40 frames, and the exact
    // comparison below would show it.
    window.run(stack, 40);
    EXPECT_EQ(width(), settled) << title;
  }
}

}  // namespace
}  // namespace quillon::gui
