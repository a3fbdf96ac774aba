/*
 * Draws the editor pane for the selected site, or for one of its saved places, afresh each frame.
 * site_details_frame is the entry: it picks the page, draws it through site_editor_page, then
 * copies the typed buffer into the site. Most rows edit core::Site in place; the port, server
 * folder, clock shift and connection limit pass through SiteEditorBuffer, because they are checked
 * or converted first. The rules about protocols, sign-in and service fields come from the site
 * editor model, and this code only calls them. Messages and requests to browse for a path travel
 * back to the caller in SiteEditorOutput.
 */
#include "gui/sites/site_editor_view.hpp"

#include <imgui.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <array>

#include "core/server_path.hpp"
#include "core/site_fields.hpp"
#include "gui/dialogs/dialog_widgets.hpp"
#include "gui/dialogs/form_pieces.hpp"
#include "gui/dialogs/shared_rows.hpp"
#include "gui/sites/site_editor_model.hpp"
#include "gui/widgets/theme_style.hpp"
#include "gui/widgets/ui.hpp"
#include "gui/widgets/widgets.hpp"

namespace quillon::gui {

namespace {

using core::LogonType;
using core::SiteField;
using core::SiteFieldKind;

// Unscaled width; users pass it through Ui::pt. Changing it moves the indented controls and hints,
// but not the labels of label_cell, which gui_form_label lays out without this constant.
constexpr float kLabelColumn = 132;

float row_height() { return ImGui::GetFrameHeight(); }

void label_cell(Ui& ui, std::string_view label) {
  gui_form_label(ui, label, row_height(), ui.palette().text_muted);
}

// An empty label column, so that a control lines up with the others.
void empty_label_cell() {
  // The dummy has a full frame height, so the row is as tall as one with a label, and the zero
  // spacing puts the control directly at the column's edge.
  ImGui::Dummy(ImVec2(Ui::pt(kLabelColumn), row_height()));
  ImGui::SameLine(0, 0);
}

// A wrap position of 0 wraps at the right edge of the window's content, so the text follows the
// pane's width. The push and pop must stay paired around the text.
void muted_wrapped(Ui& ui, std::string_view text, Color colour) {
  ImGui::PushTextWrapPos(0);
  ui.text_colored(text, colour);
  ImGui::PopTextWrapPos();
}

// One section: heading, optional description, the rows, then the closing line.
template <class Rows>
void section(Ui& ui, std::string_view title, std::string_view description, Rows&& rows) {
  const ThemePalette& p = ui.palette();
  ImGui::BeginGroup();
  ui.space(4);
  gui_hint_text(ui, title);
  if (!description.empty()) muted_wrapped(ui, description, p.text_muted);
  ui.space(4);
  // Runs once, before section returns, so callers may capture their locals by reference.
  rows();
  ui.space(8);
  // The draw list paints without moving the layout cursor, so the line takes no room of its own;
  // the small space after it keeps the next section off the line.
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const float width = ImGui::GetContentRegionAvail().x;
  ImGui::GetWindowDrawList()->AddLine(at, ImVec2(at.x + width, at.y),
                                      im_color(color_at(p.border, 0.7f)), Ui::pt(1));
  ui.space(2);
  ImGui::EndGroup();
}

// Edits the text in place and returns true only in a frame where the user changed it. The widget
// id comes from the label, so two rows with the same label need different ids pushed around them.
bool input_row(Ui& ui, std::string_view label, std::string& text, ImGuiInputTextFlags flags) {
  label_cell(ui, label);
  const std::string id = "##" + std::string(label);
  ImGui::SetNextItemWidth(-FLT_MIN);
  ImGui::InputText(id.c_str(), &text, flags);
  // IsItemEdited speaks of the last submitted item, so it has to be asked before another widget is
  // drawn.
  const bool edited = ImGui::IsItemEdited() && ui.enabled();
  ui.record_last(label, WidgetRole::TextField, ImGui::IsItemActive(), ui.enabled());
  return edited;
}

// An index equal to the number of items stands for "nothing chosen"; the row is then recorded
// under its id, since there is no item text to use.
bool combo_row(Ui& ui, std::string_view label, std::string_view id, std::size_t& index,
               std::span<const std::string> items) {
  label_cell(ui, label);
  ImGui::SetNextItemWidth(-FLT_MIN);
  const std::string combo_id = "##" + std::string(id);
  const bool changed = gui_string_combo(ui, combo_id, index, items);
  ui.record_last(index < items.size() ? std::string_view(items[index]) : std::string_view(id),
                 WidgetRole::Other);
  return changed;
}

bool check_row(Ui& ui, std::string_view text, bool& flag) {
  empty_label_cell();
  return gui_check_box(ui, text, flag);
}

// --- Server page -----------------------------------------------------------------------------

void where_section(Ui& ui, ProtocolPickerState& picker, core::Site& site,
                   SiteEditorBuffer& buffer) {
  section(ui, "Where", "", [&] {
    core::Server& server = site.server;
    // The pick goes through site_editor_set_protocol instead of a plain assignment, because the
    // host, port text, sign-in method and password may have to change with it. It is handled first
    // so that the rows below already follow the new protocol in this frame.
    if (const auto picked = site_editor_protocol_picker(ui, picker, "Service", server.protocol)) {
      site_editor_set_protocol(site, buffer.port_text, *picked);
    }
    if (site_editor_shows_address(server.protocol)) {
      label_cell(ui, site_editor_address_label(server.protocol));
      // Keeps 120 points for the port label and box, but never goes under 60. With 400 points free
      // the host gets 280; with 100 free it gets 60, not -20, which ImGui would read as a distance
      // from the right edge.
      ImGui::SetNextItemWidth(std::max(Ui::pt(60), ImGui::GetContentRegionAvail().x - Ui::pt(120)));
      ImGui::InputText("##host", &server.host);
      ui.record_last("host", WidgetRole::TextField, ImGui::IsItemActive(), ui.enabled());
      ui.same_line();
      ImGui::AlignTextToFramePadding();
      ui.text_colored("Port", ui.palette().text_muted);
      ui.same_line();
      ImGui::SetNextItemWidth(-FLT_MIN);
      // Worked out each frame from the current protocol and never written to port_text, so an
      // untouched port stays empty and keeps following the protocol.
      const std::string placeholder = std::to_string(protocol_usual_port(server.protocol));
      ImGui::InputTextWithHint("##port", placeholder.c_str(), &buffer.port_text);
      ui.record_last("port", WidgetRole::TextField, ImGui::IsItemActive(), ui.enabled());
      // A second record holds the port the user sees: the typed text, or the usual port when the
      // box is empty.
      ui.record_last(buffer.port_text.empty() ? placeholder : buffer.port_text, WidgetRole::Label);
      site_editor_hint(ui, "An empty port means the usual one.");
    }
    if (site_editor_shows_encryption(server.protocol)) {
      const auto choices = ftp_encryption_choices();
      std::vector<std::string> items;
      std::size_t index = 0;
      for (std::size_t i = 0; i < choices.size(); ++i) {
        items.emplace_back(choices[i].text);
        if (choices[i].protocol == server.protocol) index = i;
      }
      // Each encryption choice is a protocol of its own, so picking one is a protocol change with
      // all its side effects.
      if (combo_row(ui, "Encryption", "sm_enc", index, items)) {
        site_editor_set_protocol(site, buffer.port_text, choices[index].protocol);
      }
    }
    if (site_editor_shows_unsupported(server.protocol)) {
      site_editor_hint(ui, "");
      empty_label_cell();
      ImGui::BeginGroup();
      muted_wrapped(ui,
                    "Quillon can't connect to this service yet. The site is kept for when it can.",
                    ui.palette().danger);
      ImGui::EndGroup();
    }
  });
}

// The method list comes first and credentials is a reference, so the rows below it match a newly
// picked method in the same frame.
void sign_in_section(Ui& ui, core::Site& site, bool passwords_kept, SiteEditorOutput& out) {
  section(ui, "Sign in", "", [&] {
    const core::Protocol protocol = site.server.protocol;
    core::Credentials& credentials = site.credentials;
    const std::vector<LogonType> offered = site_editor_logon_types(protocol);
    // names and offered run in parallel: position i in the list shown is offered[i], which is how
    // the picked index is turned back into a method.
    std::vector<std::string> names;
    std::size_t index = 0;
    for (std::size_t i = 0; i < offered.size(); ++i) {
      names.emplace_back(site_editor_logon_type_name(protocol, offered[i]));
      if (offered[i] == credentials.logon_type) index = i;
    }
    if (combo_row(ui, "Method", "sm_logon", index, names) && index < offered.size()) {
      // The call updates the credentials itself. A returned message means the pick was refused and
      // another method was set, so the text is handed to the caller to show.
      if (auto instead =
              site_editor_pick_logon_type(credentials, offered[index], passwords_kept, protocol)) {
        out.notice = std::move(instead);
      }
    }
    site_editor_user_row(ui, protocol, credentials.user,
                         credentials.logon_type != LogonType::Anonymous);
    // This test comes before the password one: a browser sign-in site gets the status row even
    // when its stored method is Password, since its sign-in is kept where others keep a password.
    if (site_editor_browser_sign_in(protocol)) {
      const ThemePalette& p = ui.palette();
      label_cell(ui, "Status");
      ImGui::AlignTextToFramePadding();
      if (site_editor_authorised(credentials)) {
        gui_status_badge(ui, "CONNECTED", p.success);
        ui.same_line(8);
        ui.text_colored("Access is saved with this site.", p.text_muted);
        ui.same_line(8);
        if (ui.button("Sign out")) site_editor_sign_out(credentials);
      } else {
        gui_status_badge(ui, "NOT YET AUTHORISED", p.text_muted);
      }
      site_editor_hint(ui, "Using your own app? Set its redirect address to " +
                               std::string(kBrowserRedirect) + ".");
    } else if (credentials.logon_type == LogonType::Password ||
               credentials.logon_type == LogonType::Account) {
      // Only an edit that leaves text in the box drops the encrypted password, so a box that is
      // merely blank keeps it. The first typed character already drops it, and deleting that
      // character does not bring it back.
      if (gui_form_password_row(ui, site_editor_password_label(protocol), credentials.password) &&
          !credentials.password.empty()) {
        credentials.encrypted_password.reset();
      }
      if (credentials.encrypted_password) site_editor_hint(ui, "Blank keeps the saved password.");
    }
    // A separate test, not a further else: the Account method needs its password row above as well
    // as this one.
    if (credentials.logon_type == LogonType::Account) {
      gui_form_text_row(ui, "Account", credentials.account);
    } else if (credentials.logon_type == LogonType::KeyFile) {
      static const std::array<FileTypeFilter, 3> kKeyFilters = {
          FileTypeFilter{"PPK files", {"ppk"}}, FileTypeFilter{"PEM files", {"pem"}},
          FileTypeFilter{"All files", {"*"}}};
      auto response = gui_path_row(ui, "Key file", credentials.key_file, kKeyFilters);
      // The row only reports that browsing was asked for; the request names the field so that the
      // caller knows where the chosen path belongs.
      if (response.browse) out.browse = SitePathBrowse{SitePathField::KeyFile, *response.browse};
    }
  });
}

void label_section(Ui& ui, core::Site& site) {
  section(ui, "Label and notes", "", [&] {
    // Built once, on the first call. The position in the list is the colour number, 0 to 7, which
    // lets the index be stored directly.
    static const std::vector<std::string> kColours = [] {
      std::vector<std::string> names;
      for (std::int32_t c = 0; c < 8; ++c) names.emplace_back(core::site_colour_name(c));
      return names;
    }();
    // A colour outside 0 to 7, such as 9 or -1, maps to index 8, one past the end, so no name is
    // selected and the stored number stays until the user picks one.
    std::size_t index = site.colour >= 0 && site.colour < 8 ? static_cast<std::size_t>(site.colour)
                                                            : kColours.size();
    if (combo_row(ui, "Tag colour", "sm_colour", index, kColours)) {
      site.colour = static_cast<std::int32_t>(index);
    }
    label_cell(ui, "Notes");
    ImGui::InputTextMultiline(
        "##notes", &site.comments,
        ImVec2(-FLT_MIN, ImGui::GetTextLineHeight() * 3 + ImGui::GetStyle().FramePadding.y * 2));
    ui.record_last("Notes", WidgetRole::TextField, ImGui::IsItemActive(), ui.enabled());
  });
}

// --- Startup, Throughput, Names ---------------------------------------------------------------

void startup_page(Ui& ui, core::Site& site, SiteEditorBuffer& buffer, SiteEditorOutput& out) {
  core::Server& server = site.server;
  section(ui, "Server", "", [&] {
    // Filled in order of the server type numbers, so the list index converts to a type and back by
    // number. Another order would store the wrong type.
    static const std::vector<std::string> kStyles = [] {
      std::vector<std::string> names;
      for (int t = 0; t < core::kServerTypeCount; ++t) {
        names.emplace_back(core::server_type_display_name(core::server_type_from_number(t)));
      }
      return names;
    }();
    std::size_t index = static_cast<std::size_t>(server.server_type);
    if (combo_row(ui, "Path style", "sm_stype", index, kStyles)) {
      server.server_type = core::server_type_from_number(static_cast<std::int64_t>(index));
    }
    check_row(ui, "Connect directly, skipping the proxy", server.bypass_proxy);
  });
  section(ui, "Open in", "Where each side starts once connected.", [&] {
    auto response = gui_path_row(ui, "On this computer", site.bookmark.local_dir, {});
    if (response.browse) out.browse = SitePathBrowse{SitePathField::LocalDir, *response.browse};
    // Typed into the buffer, not the bookmark, because the folder is checked when
    // site_editor_apply_fields copies it. The local folder above is edited directly.
    gui_form_text_row(ui, "On the server", buffer.server_folder_text);
    check_row(ui, "Follow folders on both sides", site.bookmark.sync_browsing);
    check_row(ui, "Start in side-by-side diff", site.bookmark.directory_comparison);
  });
  section(ui, "Clock", "Shift the server's file times if its clock or time zone is off.", [&] {
    label_cell(ui, "Shift by");
    // Both parts may be negative, for a server whose clock runs the other way. They change only
    // the buffer until the fields are applied.
    gui_number_field(ui, "clock_hours", buffer.clock_hours, -24, 24, "hours", 70);
    ui.same_line();
    gui_number_field(ui, "clock_minutes", buffer.clock_minutes, -59, 59, "minutes", 70);
  });
}

void throughput_page(Ui& ui, core::Site& site, SiteEditorBuffer& buffer) {
  core::Server& server = site.server;
  // Active and passive data connections are FTP's own: no other protocol opens one.
  if (core::protocol_is_ftp(server.protocol)) {
    section(ui, "Data channel", "Passive gets through most firewalls and routers.", [&] {
      // These numbers are cast straight to core::PasvMode and back, so they must agree with that
      // enum's values.
      static const std::array<ValueLabel, 3> kModes = {
          ValueLabel{0, "Use preference"}, ValueLabel{1, "Active"}, ValueLabel{2, "Passive"}};
      label_cell(ui, "Mode");
      std::int64_t mode = static_cast<std::int64_t>(server.pasv_mode);
      if (gui_toggle_button_row(ui, mode, kModes)) {
        server.pasv_mode = static_cast<core::PasvMode>(mode);
      }
    });
  }
  section(ui, "Parallel connections", "Some servers turn away more than a few at once.", [&] {
    // There is no separate flag: a max_connections of 0 means no cap, and the check box is derived
    // from it each frame.
    bool capped = server.max_connections != 0;
    if (check_row(ui, "Cap connections to this server", capped)) {
      // Ticking the box takes the limit from the buffer, held to 1 to 10: a buffered 0 becomes 1
      // and 25 becomes 10. Unticking stores 0 but leaves the buffer alone, so ticking again brings
      // the former number back.
      server.max_connections =
          capped
              ? static_cast<std::int32_t>(std::clamp<std::int64_t>(buffer.connection_limit, 1, 10))
              : 0;
      // Puts the clamped number back in the buffer, so the row below shows the limit that was
      // really stored.
      if (capped) buffer.connection_limit = server.max_connections;
    }
    site_editor_connection_limit_row(ui, buffer.connection_limit, server.max_connections != 0);
  });
}

void names_page(Ui& ui, core::Site& site) {
  core::ServerEncoding& encoding = site.server.encoding;
  section(ui, "File names", "The character set the server uses for names.", [&] {
    const auto radio = [&](std::string_view text, core::EncodingKind kind) {
      empty_label_cell();
      const std::string label(text);
      const bool selected = encoding.kind == kind;
      // Clicking the option already chosen must do nothing, or a second click on "Something else"
      // would wipe the typed character set. A real switch does clear it.
      if (ImGui::RadioButton(label.c_str(), selected) && ui.enabled() && !selected) {
        encoding.kind = kind;
        encoding.charset.clear();
      }
      ui.record_last(text, WidgetRole::CheckBox, selected, ui.enabled());
    };
    radio("Work it out", core::EncodingKind::Auto);
    radio("UTF-8", core::EncodingKind::Utf8);
    radio("Something else", core::EncodingKind::Custom);
    if (encoding.kind == core::EncodingKind::Custom) {
      gui_form_text_row(ui, "Character set", encoding.charset);
    }
    empty_label_cell();
    ui.text_colored("Garbled names usually mean the wrong character set.", ui.palette().text_muted);
  });
}

void quirks_page(Ui& ui, core::Site& site) {
  section(ui, "SFTP quirks", "Workarounds for servers that bend the SFTP rules.", [&] {
    for (const SftpQuirk& quirk : sftp_quirks()) {
      const auto found = site.server.extra_settings.find(quirk.key);
      // Only the exact text "1" counts as on; a missing key or any other value shows as off.
      bool on = found != site.server.extra_settings.end() && found->second == "1";
      if (check_row(ui, quirk.text, on)) {
        // Off is passed as an empty value, not "0". The iterator found is not used after this
        // call, which may change the map it points into.
        core::server_set_extra_setting(site.server, quirk.key, on ? "1" : "");
      }
    }
  });
}

// Edits a place's own folders and flags. It shares server_folder_text with the startup page, so
// the buffer must have been loaded for this selection before drawing. PlaceLocalDir tells the
// caller that a browsed path belongs to the place and not to the site's bookmark.
void place_section(Ui& ui, core::Bookmark& place, SiteEditorBuffer& buffer, SiteEditorOutput& out) {
  section(ui, "Opens", "The folders this place takes you to.", [&] {
    auto response = gui_path_row(ui, "On this computer", place.local_dir, {});
    if (response.browse) {
      out.browse = SitePathBrowse{SitePathField::PlaceLocalDir, *response.browse};
    }
    gui_form_text_row(ui, "On the server", buffer.server_folder_text);
    check_row(ui, "Follow folders on both sides", place.sync_browsing);
    check_row(ui, "Start in side-by-side diff", place.directory_comparison);
  });
}

}  // namespace

bool gui_form_text_row(Ui& ui, std::string_view label, std::string& text) {
  return input_row(ui, label, text, 0);
}

bool gui_form_password_row(Ui& ui, std::string_view label, std::string& text) {
  return input_row(ui, label, text, ImGuiInputTextFlags_Password);
}

// Indents by the label column with a dummy of no height, then groups the text so that it stays to
// the right of that column. Empty text draws only the blank indent.
void site_editor_hint(Ui& ui, std::string_view text) {
  ImGui::Dummy(ImVec2(Ui::pt(kLabelColumn), 0));
  ImGui::SameLine(0, ImGui::GetStyle().ItemSpacing.x);
  ImGui::BeginGroup();
  if (!text.empty()) muted_wrapped(ui, text, ui.palette().text_muted);
  ImGui::EndGroup();
}

// Works on a copy: read the value, let the widget change it, settle it, then store it if it
// differs from what was read. Stored changes are appended to changes for the caller to act on
// later.
void site_manager_extra_setting_row(std::vector<SiteFieldChange>& changes, Ui& ui, core::Site& site,
                                    const SiteField& field) {
  const std::string read = site_field_read(site, field);
  std::string value = read;
  const std::string id = "pf_" + std::string(field.key);
  // Several rows use fixed ids such as "##text", or ids made from labels, so each field needs its
  // own id scope.
  ImGui::PushID(id.c_str());
  ImGui::BeginGroup();
  switch (field.kind) {
    case SiteFieldKind::Text:
    case SiteFieldKind::Number:
      gui_form_text_row(ui, field.label, value);
      break;
    case SiteFieldKind::Secret:
      gui_form_password_row(ui, field.label, value);
      break;
    case SiteFieldKind::CheckBox: {
      bool on = core::site_field_checkbox_on(value);
      check_row(ui, field.label, on);
      value = on ? "1" : "0";
      break;
    }
    case SiteFieldKind::Choice: {
      std::vector<std::string> labels;
      // A stored value that is not in the list falls back to the first choice, and value is then
      // set to it even without a pick, so drawing an enabled row can itself replace the stored
      // value. If two choices share a value, the first is shown.
      std::size_t index = 0;
      bool found = false;
      for (std::size_t i = 0; i < field.choices.size(); ++i) {
        labels.emplace_back(field.choices[i].label);
        if (!found && field.choices[i].value == value) {
          index = i;
          found = true;
        }
      }
      combo_row(ui, field.label, id, index, labels);
      if (index < field.choices.size()) value = std::string(field.choices[index].value);
      break;
    }
    // The box takes free text, while the arrow beside it lists presets that overwrite that text.
    // The arrow has no preview because the box already shows the value.
    case SiteFieldKind::ChoiceOrText: {
      label_cell(ui, field.label);
      ImGui::SetNextItemWidth(Ui::pt(220));
      ImGui::InputText("##text", &value);
      ui.record_last(field.label, WidgetRole::TextField, ImGui::IsItemActive(), ui.enabled());
      ImGui::SameLine(0, 0);
      ImGui::SetNextItemWidth(Ui::pt(24));
      if (ImGui::BeginCombo(("##" + id).c_str(), "", ImGuiComboFlags_NoPreview)) {
        for (std::size_t i = 0; i < field.choices.size(); ++i) {
          const auto& choice = field.choices[i];
          const std::string text =
              std::string(choice.label) + "  (" + std::string(choice.value) + ")";
          // The position serves as id, so presets with identical text remain separate entries.
          ImGui::PushID(static_cast<int>(i));
          if (ImGui::Selectable(text.c_str(), choice.value == value) && ui.enabled()) {
            value = std::string(choice.value);
          }
          ui.record_last(text, WidgetRole::MenuItem, choice.value == value);
          ImGui::PopID();
        }
        ImGui::EndCombo();
      }
      break;
    }
  }
  // Closing the group makes the whole row one item, so the hover test that follows covers the
  // label as well as the control. Nothing may be drawn between the two.
  ImGui::EndGroup();
  if (!field.help.empty()) {
    if (ImGui::IsItemHovered()) {
      ImGui::BeginTooltip();
      ImGui::PushTextWrapPos(Ui::pt(360));
      // Passes both ends of the text, because a string view need not end in a null character.
      ImGui::TextUnformatted(field.help.data(), field.help.data() + field.help.size());
      ImGui::PopTextWrapPos();
      ImGui::EndTooltip();
    }
    site_editor_hint(ui, field.help);
  }
  ImGui::PopID();
  // Settling comes before the comparison, so only tidied text can be stored: "2a2" typed in a
  // number field becomes "22". A disabled row is settled too, but never written.
  value = site_field_settle(field, std::move(value));
  if (ui.enabled() && site_field_store(site, field, read, value)) {
    changes.push_back(SiteFieldChange{std::string(field.key), std::move(value)});
  }
}

void site_extra_settings_section(Ui& ui, core::Site& site, std::string_view title,
                                 std::string_view description, std::span<const SiteField> fields,
                                 std::string_view advanced_id) {
  // Without fields, not even the heading is drawn.
  if (fields.empty()) return;
  // Changes are collected while drawing and applied after the last row, so one field's derived
  // values cannot alter others halfway through the frame. A row shows them from the next frame on.
  std::vector<SiteFieldChange> changes;
  section(ui, title, description, [&] {
    for (const SiteField& field : fields) {
      if (!field.advanced) site_manager_extra_setting_row(changes, ui, site, field);
    }
  });
  if (std::any_of(fields.begin(), fields.end(), [](const SiteField& f) { return f.advanced; })) {
    // ImGui hides what follows "##" but uses it for the id, so two headers with the same words
    // keep separate open states.
    const std::string header = "MORE OPTIONS##" + std::string(advanced_id);
    ImGui::PushStyleColor(ImGuiCol_Text, im_color4(ui.palette().text_muted));
    const bool open = ImGui::TreeNodeEx(header.c_str(), ImGuiTreeNodeFlags_SpanAvailWidth);
    ImGui::PopStyleColor();
    ui.record_last("MORE OPTIONS", WidgetRole::Tab, open);
    // TreePop may be called only when the node is open. While it is closed the advanced rows are
    // not drawn, so their values are neither settled nor stored.
    if (open) {
      for (const SiteField& field : fields) {
        if (field.advanced) site_manager_extra_setting_row(changes, ui, site, field);
      }
      ImGui::TreePop();
    }
  }
  for (const SiteFieldChange& change : changes) {
    core::apply_derived_site_fields(site.server, change.key, change.value);
  }
}

void site_editor_page(Ui& ui, ProtocolPickerState& picker, std::int64_t page, SiteEditorOutput& out,
                      core::Site& site, SiteEditorBuffer& buffer, bool passwords_kept) {
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing,
                      ImVec2(ImGui::GetStyle().ItemSpacing.x, Ui::pt(6)));
  // Each case leaves by break, not return, so that the style pushed above is popped again.
  switch (page) {
    case 0: {
      where_section(ui, picker, site, buffer);
      sign_in_section(ui, site, passwords_kept, out);
      // Looked up after where_section, which may have just changed the protocol; an earlier lookup
      // would draw the old service's fields.
      const core::ProtocolDescriptor& descriptor = core::protocol_descriptor(site.server.protocol);
      site_extra_settings_section(ui, site, "Service options", descriptor.help, descriptor.fields,
                                  "pf_advanced");
      label_section(ui, site);
      break;
    }
    case 1:
      startup_page(ui, site, buffer, out);
      break;
    case 2:
      throughput_page(ui, site, buffer);
      break;
    case 3:
      names_page(ui, site);
      break;
    case 4:
      quirks_page(ui, site);
      break;
    // Page 5, Encryption, lands here, as would any other number; the caller first narrows the page
    // to one the protocol shows.
    default:
      site_extra_settings_section(
          ui, site, "Encrypt before upload",
          "Scrambles file contents and names on this computer, so the server only ever sees "
          "ciphertext. Compatible with rclone crypt.",
          crypt_site_fields(), "crypt_advanced");
      break;
  }
  ImGui::PopStyleVar();
}

SiteEditorOutput site_details_frame(Ui& ui, ProtocolPickerState& picker, bool editable,
                                    const SiteSelection& selection, core::Site& site,
                                    SiteEditorBuffer& buffer, std::int64_t& page,
                                    bool passwords_kept) {
  SiteEditorOutput out;
  ImGui::BeginDisabled(!editable);
  // BeginDisabled stops ImGui's own widgets, while this copy carries the same state to the rows
  // that test ui.enabled() before they store something. Both are needed.
  Ui inner = ui.with_enabled(ui.enabled() && editable);
  if (selection.kind == SiteSelectionKind::Place) {
    // Guards against a selection whose place is no longer in the list; then nothing is drawn.
    if (selection.place_index < site.bookmarks.size()) {
      place_section(inner, site.bookmarks[selection.place_index], buffer, out);
    }
    if (editable) {
      (void)site_editor_set_bookmark_remote_dir(buffer.server_folder_text, site,
                                                selection.place_index);
    }
    // This early return needs its own EndDisabled to match the BeginDisabled above.
    ImGui::EndDisabled();
    return out;
  }
  // page outlives the frame and may come from a site of another protocol, for example 4, Quirks,
  // where that page does not exist. It is corrected before the tabs are built, and the caller sees
  // the corrected number.
  page = site_editor_page_for(page, site.server.protocol);
  std::vector<ValueLabel> tabs;
  for (const std::int64_t p : site_editor_pages(site.server.protocol)) {
    tabs.emplace_back(p, std::string(site_editor_page_title(p)));
  }
  // A click changes page here, before the page is drawn, so the new one appears in the same frame.
  gui_tab_strip(inner, tabs, page);
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::GetWindowDrawList()->AddLine(at, ImVec2(at.x + ImGui::GetContentRegionAvail().x, at.y),
                                      im_color(ui.palette().border), Ui::pt(1));
  ui.space(10);
  // The page scrolls inside its own child window, which leaves the tabs in place. EndChild is
  // required whatever BeginChild returns.
  ImGui::BeginChild("sm_page", ImVec2(0, 0), false);
  site_editor_page(inner, picker, page, out, site, buffer, passwords_kept);
  ImGui::EndChild();
  // Runs after the page is drawn, so this frame's typing, or a port text emptied by a protocol
  // change, reaches the site at once. A site that can't be edited is left untouched.
  if (editable) (void)site_editor_apply_fields(buffer, site);
  ImGui::EndDisabled();
  return out;
}

}  // namespace quillon::gui
