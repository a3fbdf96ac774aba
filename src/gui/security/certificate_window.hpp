#pragma once
// The windows that show a TLS session and its certificate chain: the prompt "Unverified
// certificate" for a certificate no trusted authority vouches for (refuse, or trust for this
// connection or from now on; a certificate other than the one trusted for that host and port
// before is said to have changed, shows both fingerprints and is accepted only once the user
// confirms), the same window opened from the status bar only to look ("Connection security"),
// and the list of cipher suites the client offers.
#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/events.hpp"
#include "gui/prompts/prompt_window.hpp"
#include "gui/state/dialog.hpp"
#include "storage/trust_store.hpp"

namespace quillon::gui {

struct CertificateWindowModel {
  engine::TlsDetails details;
  std::size_t shown = 0;  // the certificate of the chain shown
  bool permanently = false;
  bool other_names = false;
  // SHA-256 fingerprints of the other certificates trusted from now on for this host and port:
  // the server's certificate has changed since.
  std::vector<std::string> trusted_before;
  bool confirmed = false;  // the user confirmed the changed certificate
};

// The fingerprints of the permanently trusted certificates for the details' host (ASCII case
// ignored) and port whose bytes differ from the server's certificate.
std::vector<std::string> certificate_trusted_before(std::span<const storage::TrustedCert> trusted,
                                                    const engine::TlsDetails& details);
// Whether accepting is open: always, but for a changed certificate not yet confirmed.
bool certificate_accept_enabled(const CertificateWindowModel& model);

// (label, value) rows of a distinguished name: the known kinds first, in their fixed order,
// then every other attribute under its own key, each group in certificate order.
std::vector<std::pair<std::string, std::string>> certificate_name_rows(
    std::span<const engine::NameAttribute> attributes);
// "Server", "Intermediate"..., "Root" for a chain of that length (nothing for one or none).
std::vector<std::string> certificate_chain_labels(std::size_t length);
// "{from} to {until}" in local time, then "  ·  expired" or "  ·  not valid yet" against now.
std::string certificate_validity_text(const engine::CertificateInfo& certificate,
                                      std::chrono::system_clock::time_point now);
// "This certificate wasn't issued for {host}." and the names it was issued for (its
// alternative names, else its common names; the first three), or that it names none.
std::string certificate_mismatch_text(const engine::TlsDetails& details);
// Whether "Also trust it for its other names" is offered.
bool certificate_offers_other_names(const engine::TlsDetails& details);
// The answer to a choice: refusing answers all false, and so does accepting while it is not
// open; accepting carries the two marks (the other-names mark only while it is offered).
engine::CertificateAnswer certificate_answer(const CertificateWindowModel& model,
                                             SecurityChoice choice);
// One frame; `prompt` false draws the look-only window, whose "Done" reports Accept.
SecurityChoice certificate_window_draw(Ui& ui, CertificateWindowModel& model, bool prompt);

// The prompt (with a route) or the look-only window (without).
class ConnectionSecurityDialog final : public PromptDialog {
 public:
  ConnectionSecurityDialog(std::optional<PromptReplyRoute> route, engine::TlsDetails details,
                           std::vector<std::string> trusted_before = {});
  std::string title() const override {
    return answer_ ? "Unverified certificate" : "Connection security";
  }
  std::optional<std::pair<float, float>> default_size() const override {
    return std::pair{600.0f, 560.0f};
  }
  bool resizable() const override { return true; }
  bool draw(Ui& ui, SessionRegistry& sessions, Workspace& workspace) override;
  void dismiss(SessionRegistry& sessions, Workspace& workspace) override;
  CertificateWindowModel& model() { return model_; }

 private:
  std::optional<PromptAnswerOnce> answer_;
  CertificateWindowModel model_;
};

class TlsCiphersDialog final : public PartsDialog<> {
 public:
  std::string title() const override { return "TLS cipher suites"; }
  bool draw(Ui& ui) override;
};

// Opens the certificate prompt for an engine question (with its route), compared with the
// certificates trusted before, or the look-only window (no route).
void gui_open_certificate_prompt(DialogStack& dialogs, std::optional<PromptReplyRoute> route,
                                 engine::TlsDetails details,
                                 std::span<const storage::TrustedCert> trusted = {});
// `ShowTlsCiphers`.
void gui_open_tls_ciphers_dialog(DialogStack& dialogs);

}  // namespace quillon::gui
