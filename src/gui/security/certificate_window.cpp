/*
 * Draws certificate details either for viewing or as a question that must be answered, and builds
 * the reply to that question. Earlier trusted fingerprints are worked out when the window opens;
 * the drawing code then edits the model's check boxes and returns a choice, and the dialog turns
 * that choice into an answer sent through its reply route. Whether a reply route exists decides
 * between the two modes. Helpers turn raw name attributes, validity dates and host names into
 * display text, and the rule that enables acceptance is shared by the button and the answer. A
 * second, independent dialog lists the TLS cipher suites on offer.
 */
#include "gui/security/certificate_window.hpp"

#include <imgui.h>

#include <algorithm>
#include <array>

#include "core/ascii.hpp"
#include "engine/net/tls.hpp"
#include "gui/dialogs/dialog_widgets.hpp"
#include "gui/state/date_formats.hpp"
#include "gui/state/window_parts.hpp"
#include "gui/widgets/look.hpp"
#include "gui/widgets/theme_style.hpp"
#include "gui/widgets/ui.hpp"
#include "gui/widgets/widgets.hpp"

namespace quillon::gui {

namespace {

// Groups the spellings under which one name attribute may arrive. The keys are compared with
// normalised input, so they must be written in lower case without spaces.
struct NameKind {
  std::string_view label;
  std::array<std::string_view, 3> keys;  // empty entries unused
};
// The order matters twice: it is the order in which certificate_name_rows lists the rows, and
// certificate_mismatch_text relies on index 0 being the common name.
constexpr std::array<NameKind, 7> kNameKinds = {{
    {"Common name", {"cn", "commonname", ""}},
    {"Organisation", {"o", "organization", "organizationname"}},
    {"Unit", {"ou", "organizationalunit", "organizationalunitname"}},
    {"Country", {"c", "country", "countryname"}},
    {"State or province", {"st", "state", "stateorprovincename"}},
    {"Locality", {"l", "locality", "localityname"}},
    {"Email", {"e", "email", "emailaddress"}},
}};

// The key lower-cased (ASCII) with its spaces removed.
std::string normalised_key(std::string_view key) {
  // "Common Name" and "commonName" both become "commonname", so one table entry covers both.
  std::string out;
  for (char c : key) {
    if (c != ' ') out += core::ascii_lower(c);
  }
  return out;
}

// The kind an attribute key belongs to, or kNameKinds.size().
std::size_t name_kind_of(std::string_view key) {
  const std::string normal = normalised_key(key);
  for (std::size_t i = 0; i < kNameKinds.size(); ++i) {
    for (std::string_view k : kNameKinds[i].keys) {
      // Without the empty check, an attribute with an empty key would match the unused slot of the
      // first entry and be shown as a common name.
      if (!k.empty() && k == normal) return i;
    }
  }
  return kNameKinds.size();
}

// An absent time gives an empty string, so callers can join the result without testing it first.
std::string local_time_text(const std::optional<std::chrono::sys_seconds>& time) {
  return time ? format_local_datetime(std::chrono::system_clock::time_point(*time)) : "";
}

void name_grid(Ui& ui, std::string_view id, std::span<const engine::NameAttribute> attributes) {
  const auto rows = certificate_name_rows(attributes);
  gui_key_value_grid(ui, id, rows);
}

// Shows one certificate of the chain, not necessarily the server's own; the caller picks it by the
// selected segment.
void certificate_sections(Ui& ui, const engine::CertificateInfo& cert) {
  gui_titled_section(ui, "Fingerprint", [&](Ui& inner, const ThemePalette& p) {
    gui_sized_text(inner, "SHA-256  " + cert.sha256, 11, p.text, TextStyle::Mono);
    gui_sized_text(inner, "SHA-1    " + cert.sha1, 11, p.text, TextStyle::Mono);
  });
  gui_titled_section(ui, "Certificate", [&](Ui& inner, const ThemePalette&) {
    std::string others;
    for (const std::string& name : cert.other_names) {
      if (!others.empty()) others += ", ";
      others += name;
    }
    // The validity text is rebuilt with the current time on each draw, so a window left open picks
    // up an expiry.
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"Valid", certificate_validity_text(cert, std::chrono::system_clock::now())},
        {"Serial", cert.serial},
        {"Key", cert.key_algorithm + ", " + std::to_string(cert.key_bits) + " bits"},
        {"Signed with", cert.signature_algorithm},
        {"Other names", others.empty() ? "—" : others},
    };
    gui_key_value_grid(inner, "cert_details", rows);
  });
  gui_titled_section(ui, "Issued to", [&](Ui& inner, const ThemePalette&) {
    name_grid(inner, "subject", cert.subject);
  });
  gui_titled_section(ui, "Issued by", [&](Ui& inner, const ThemePalette&) {
    // For a self-signed certificate the issuer grid would only repeat the subject, so a single
    // line replaces it.
    if (cert.self_signed) {
      inner.text("Itself (self-signed)");
    } else {
      name_grid(inner, "issuer", cert.issuer);
    }
  });
}

// Describes the connection rather than a certificate, so it stays the same whichever certificate
// of the chain is selected.
void session_section(Ui& ui, const engine::TlsDetails& details) {
  gui_titled_section(ui, "Session", [&](Ui& inner, const ThemePalette&) {
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"Server", details.host + ":" + std::to_string(details.port)},
        {"Protocol", details.protocol},
        {"Key exchange", details.key_exchange},
        {"Cipher", details.cipher},
        {"MAC", details.mac},
    };
    gui_key_value_grid(inner, "tls_session", rows);
  });
}

}  // namespace

std::vector<std::pair<std::string, std::string>> certificate_name_rows(
    std::span<const engine::NameAttribute> attributes) {
  std::vector<std::pair<std::string, std::string>> rows;
  // Looping over kinds on the outside sorts by kind while keeping repeated attributes in their
  // given order. For O=b, CN=a, X=d, CN=c the rows are Common name a, Common name c, Organisation
  // b, and then X d from the second pass.
  for (std::size_t kind = 0; kind < kNameKinds.size(); ++kind) {
    for (const auto& [key, value] : attributes) {
      if (name_kind_of(key) == kind) rows.emplace_back(kNameKinds[kind].label, value);
    }
  }
  // Attributes of no known kind are kept, under their original key and after the known ones, so
  // nothing in the name is hidden.
  for (const auto& [key, value] : attributes) {
    if (name_kind_of(key) == kNameKinds.size()) rows.emplace_back(key, value);
  }
  return rows;
}

// Labels go by position alone, with the server's certificate first. A length of 4 gives Server,
// Intermediate, Intermediate, Root; 2 gives Server, Root; below 2 the list is empty because there
// is nothing to switch between.
std::vector<std::string> certificate_chain_labels(std::size_t length) {
  std::vector<std::string> labels;
  if (length < 2) return labels;
  labels.emplace_back("Server");
  for (std::size_t i = 1; i + 1 < length; ++i) labels.emplace_back("Intermediate");
  labels.emplace_back("Root");
  return labels;
}

std::string certificate_validity_text(const engine::CertificateInfo& certificate,
                                      std::chrono::system_clock::time_point now) {
  std::string text =
      local_time_text(certificate.not_before) + " to " + local_time_text(certificate.not_after);
  // Expiry is tested first, so at most one remark is added. Both comparisons are strict, and a
  // missing date adds no remark.
  if (certificate.not_after &&
      std::chrono::system_clock::time_point(*certificate.not_after) < now) {
    text += "  ·  expired";
  } else if (certificate.not_before &&
             std::chrono::system_clock::time_point(*certificate.not_before) > now) {
    text += "  ·  not valid yet";
  }
  return text;
}

std::string certificate_mismatch_text(const engine::TlsDetails& details) {
  // A certificate names hosts, never ports.
  std::string text = "This certificate wasn't issued for " + details.host + ".";
  if (details.certificates.empty()) return text;
  const engine::CertificateInfo& cert = details.certificates.front();
  // The names it is valid for: its alternative names, else its common names.
  std::vector<std::string> names = cert.other_names;
  // Common names count only when there are no alternative names at all; the two lists are never
  // mixed.
  if (names.empty()) {
    for (const auto& [key, value] : cert.subject) {
      if (name_kind_of(key) == 0) names.push_back(value);
    }
  }
  if (names.empty()) return text + " It names no host at all.";
  constexpr std::size_t kShown = 3;
  std::string list;
  for (std::size_t i = 0; i < names.size() && i < kShown; ++i) {
    if (i > 0) list += ", ";
    list += names[i];
  }
  // Three names are listed in full, while five names a to e read "a, b, c, …".
  if (names.size() > kShown) list += ", \u2026";
  return text + " It was issued for " + list + ".";
}

// Looks at the server's own certificate only. Both the check box and the answer use this test, so
// they agree on when other names can be trusted.
bool certificate_offers_other_names(const engine::TlsDetails& details) {
  return !details.certificates.empty() && !details.certificates.front().other_names.empty();
}

std::vector<std::string> certificate_trusted_before(std::span<const storage::TrustedCert> trusted,
                                                    const engine::TlsDetails& details) {
  std::vector<std::string> out;
  if (details.certificates.empty()) return out;
  const std::vector<std::uint8_t>& now = details.certificates.front().der;
  for (const storage::TrustedCert& cert : trusted) {
    // Trust is held per host and port: an entry for example.org:443 is no earlier certificate of
    // example.org:8443. Host case is ignored, and an entry with the same DER bytes as the
    // presented certificate is skipped because it shows no change.
    if (cert.port != details.port || !core::ascii_iequals(cert.host, details.host) ||
        cert.data == now) {
      continue;
    }
    std::string sha256 = engine::certificate_info_from_der(cert.data).sha256;
    // Several stored entries may hold the same certificate, so a fingerprint is listed once, in
    // the order first met.
    if (std::ranges::find(out, sha256) == out.end()) out.push_back(std::move(sha256));
  }
  return out;
}

// With no differing earlier certificate, accepting needs no extra step; otherwise the confirmation
// box must be ticked.
bool certificate_accept_enabled(const CertificateWindowModel& model) {
  return model.trusted_before.empty() || model.confirmed;
}

engine::CertificateAnswer certificate_answer(const CertificateWindowModel& model,
                                             SecurityChoice choice) {
  // The confirmation is tested again here, so an Accept choice alone can't produce a positive
  // answer. Anything else yields the default-constructed answer.
  if (choice != SecurityChoice::Accept || !certificate_accept_enabled(model)) return {};
  return engine::CertificateAnswer{
      true, model.permanently, model.other_names && certificate_offers_other_names(model.details)};
}

SecurityChoice certificate_window_draw(Ui& ui, CertificateWindowModel& model, bool prompt) {
  const ThemePalette& p = ui.palette();
  const engine::TlsDetails& details = model.details;
  // Earlier fingerprints matter only when a question is being asked; this flag selects the
  // warning, the extra check box and the space kept for it.
  const bool changed = prompt && !model.trusted_before.empty();
  if (changed) {
    gui_sized_text(ui, details.host + "'s certificate has changed since you trusted it", 14, p.text,
                   TextStyle::Strong13, ImGui::GetContentRegionAvail().x);
    ui.space(4);
    gui_tinted_badge(ui, p.danger,
                     "The certificate doesn't match the one you trusted for " + details.host + ":" +
                         std::to_string(details.port) +
                         ". Either it was replaced, or someone is intercepting the connection. "
                         "Confirm with its administrator before going on.");
    ui.space(4);
    gui_titled_section(ui, "Fingerprints (SHA-256)", [&](Ui& inner, const ThemePalette& q) {
      for (const std::string& before : model.trusted_before) {
        gui_sized_text(inner, "Trusted before  " + before, 11, q.text_muted, TextStyle::Mono);
      }
      // front() needs a non-empty chain. certificate_trusted_before ensures this by returning no
      // fingerprints for an empty chain, which keeps this branch from being taken.
      gui_sized_text(inner, "Presented now   " + details.certificates.front().sha256, 11, q.text,
                     TextStyle::Mono);
    });
    ui.space(6);
  } else if (prompt) {
    gui_sized_text(ui, details.host + " isn't vouched for by a trusted authority", 14, p.text,
                   TextStyle::Strong13, ImGui::GetContentRegionAvail().x);
    gui_sized_text(ui,
                   "Compare the fingerprint below with one you got from the server's "
                   "administrator, then decide.",
                   13, p.text_muted, TextStyle::Body, ImGui::GetContentRegionAvail().x);
    ui.space(6);
  }
  if (details.name_mismatch) {
    gui_tinted_badge(ui, p.danger, certificate_mismatch_text(details));
    ui.space(6);
  }
  const std::size_t count = details.certificates.size();
  if (count > 1) {
    // The selection persists in the model between frames, so it is brought into range before use:
    // 5 in a chain of 3 becomes 2.
    model.shown = std::min(model.shown, count - 1);
    const std::vector<std::string> labels = certificate_chain_labels(count);
    std::vector<std::pair<std::int64_t, std::string>> segments;
    for (std::size_t i = 0; i < labels.size(); ++i) {
      // Several intermediates need ids of their own.
      segments.emplace_back(static_cast<std::int64_t>(i), labels[i] == "Intermediate" && count > 3
                                                              ? labels[i] + "##" + std::to_string(i)
                                                              : labels[i]);
    }
    auto shown = static_cast<std::int64_t>(model.shown);
    if (gui_card_frame(ui, shown, segments)) model.shown = static_cast<std::size_t>(shown);
    ui.space(4);
  }
  const float remaining = ImGui::GetContentRegionAvail().y;
  // Leaves room below the scrolling details for the buttons and check boxes, which differ by mode.
  // With 400 points left, a changed certificate gets 400 - 135 = 265; the height never falls below
  // 120, even if the controls then need more space.
  const float height = std::max(Ui::pt(120), remaining - Ui::pt(changed  ? 135.0f
                                                                : prompt ? 110.0f
                                                                         : 50.0f));
  ImGui::BeginChild("certificate_details", ImVec2(0, height), false);
  {
    Ui inner = ui;
    // With an empty chain the certificate sections are left out and only the session is shown.
    if (model.shown < count) certificate_sections(inner, details.certificates[model.shown]);
    session_section(inner, details);
  }
  // ImGui requires EndChild after BeginChild whatever that returned, so this call must stay
  // unconditional.
  ImGui::EndChild();
  if (!prompt) {
    constexpr std::array<std::string_view, 1> kDone = {"Done"};
    // When viewing, Accept merely means "close"; the dialog has no reply route then and sends
    // nothing.
    return gui_dialog_buttons(ui, kDone, true) ? SecurityChoice::Accept : SecurityChoice::None;
  }
  ui.space(6);
  gui_check_box(ui, "Trust this certificate from now on", model.permanently);
  if (certificate_offers_other_names(details)) {
    gui_check_box(ui, "Also trust it for its other names", model.other_names);
  }
  if (changed) {
    gui_check_box(ui, "I've confirmed the new certificate with the server's administrator",
                  model.confirmed);
  }
  return security_buttons(ui, "Trust and connect", certificate_accept_enabled(model));
}

ConnectionSecurityDialog::ConnectionSecurityDialog(std::optional<PromptReplyRoute> route,
                                                   engine::TlsDetails details,
                                                   std::vector<std::string> trusted_before) {
  // The presence of answer_ is what marks the dialog as a prompt later on, in both draw and
  // dismiss.
  if (route) answer_.emplace(*route);
  model_.details = std::move(details);
  if (route) model_.trusted_before = std::move(trusted_before);
}

bool ConnectionSecurityDialog::draw(Ui& ui, SessionRegistry& sessions, Workspace& workspace) {
  const SecurityChoice choice = certificate_window_draw(ui, model_, answer_.has_value());
  // None means no button was pressed in this frame, so the dialog stays open and nothing is sent.
  if (choice == SecurityChoice::None) return false;
  if (answer_) answer_->send(sessions, workspace, certificate_answer(model_, choice));
  return true;
}

void ConnectionSecurityDialog::dismiss(SessionRegistry& sessions, Workspace& workspace) {
  // Closing a prompt without choosing still sends a reply, the same default answer that a choice
  // other than Accept gives.
  if (answer_) answer_->send(sessions, workspace, engine::CertificateAnswer{});
}

bool TlsCiphersDialog::draw(Ui& ui) {
  const ThemePalette& p = ui.palette();
  gui_sized_text(ui, "Offered, in order of preference, when a TLS session starts.", 11.5f,
                 p.text_muted, TextStyle::Body);
  ui.space(4);
  const bool dark = ui_dark_mode();
  const Color fill = dark ? rgb(0x0B0D10) : rgb(0xFFFFFF);
  const Color border = dark ? rgb(0x252A33) : rgb(0xDFE2E7);
  // These pushes must precede BeginChild to affect the child window, and the pops after EndChild
  // must match them: three style variables and two colours.
  ImGui::PushStyleColor(ImGuiCol_ChildBg, im_color4(fill));
  ImGui::PushStyleColor(ImGuiCol_Border, im_color4(border));
  ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, Ui::pt(5));
  ImGui::PushStyleVar(ImGuiStyleVar_ChildBorderSize, Ui::pt(1));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(Ui::pt(8), Ui::pt(8)));
  const auto names = engine::tls_offered_suite_names();
  float width = 0;
  float height = 0;
  ImFont* mono = detail::font(TextStyle::Mono);
  // FontSize is in pixels and Ui::pt(1) is the pixels per point, so this is the factor from the
  // font's own size to 11.5 points. With 26 pixels at 2 pixels per point the font is 13 points,
  // the scale about 0.885 and the text 23 pixels high.
  const float scale = 11.5f / (mono->FontSize / Ui::pt(1));
  for (std::string_view name : names) {
    const ImVec2 size = mono->CalcTextSizeA(mono->FontSize * scale, FLT_MAX, 0, name.data(),
                                            name.data() + name.size());
    width = std::max(width, size.x);
    height += size.y + ImGui::GetStyle().ItemSpacing.y;
  }
  // The 16 points are the 8-point padding on both sides. Scrollbar width is always reserved, so
  // names keep their full width when the list exceeds the 260-point limit and scrolls.
  ImGui::BeginChild("tls_ciphers",
                    ImVec2(width + Ui::pt(16) + ImGui::GetStyle().ScrollbarSize,
                           std::min(Ui::pt(260), height + Ui::pt(16))),
                    true);
  {
    Ui inner = ui;
    for (std::string_view name : names) {
      gui_sized_text(inner, name, 11.5f, p.text, TextStyle::Mono);
    }
  }
  ImGui::EndChild();
  ImGui::PopStyleVar(3);
  ImGui::PopStyleColor(2);
  constexpr std::array<std::string_view, 1> kDone = {"Done"};
  return gui_dialog_buttons(ui, kDone, true).has_value();
}

void gui_open_certificate_prompt(DialogStack& dialogs, std::optional<PromptReplyRoute> route,
                                 engine::TlsDetails details,
                                 std::span<const storage::TrustedCert> trusted) {
  // Must run before details is moved into the dialog, since it reads the host, port and chain from
  // it.
  std::vector<std::string> before = certificate_trusted_before(trusted, details);
  gui_push_dialog(dialogs, std::make_unique<ConnectionSecurityDialog>(route, std::move(details),
                                                                      std::move(before)));
}

void gui_open_tls_ciphers_dialog(DialogStack& dialogs) {
  gui_push_dialog(dialogs, std::make_unique<TlsCiphersDialog>());
}

}  // namespace quillon::gui
