// The setting rows: each bound to one option of the working copy, greyed while the option is
// locked in the application's options.
#include <imgui.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <cfloat>

#include "gui/dialogs/dialog_widgets.hpp"
#include "gui/dialogs/form_pieces.hpp"
#include "gui/dialogs/shared_rows.hpp"
#include "gui/settings/settings_view.hpp"
#include "gui/widgets/theme_style.hpp"
#include "gui/widgets/ui.hpp"
#include "storage/sealed_option.hpp"

namespace quillon::gui {

using core::OptionId;

namespace {

// Returns an owned std::string so that callers can put "##" in front of it and hand c_str() to
// ImGui as a widget id.
std::string option_name(OptionId id) { return std::string(core::options_definition(id).name); }

// Draws the content greyed and inert while `locked`.
template <class Content>
void maybe_locked(Ui& ui, bool locked, Content&& content) {
  // BeginDisabled is called even when nothing is locked, so that EndDisabled below can run
  // unconditionally; the two calls must stay paired.
  ImGui::BeginDisabled(locked);
  // The inner Ui carries the same state as ImGui's disabled stack, because several rows test
  // row.enabled() before they write. A row inside an already disabled Ui stays disabled whatever
  // its own lock says.
  Ui inner = ui.with_enabled(ui.enabled() && !locked);
  content(inner);
  ImGui::EndDisabled();
}

}  // namespace

// At one pixel per point, 300 available gives 102 and is raised to 140, 500 gives 170, and 800
// gives 272 and is cut to 210.
float settings_label_width(float available) {
  return std::clamp(available * 0.34f, Ui::pt(140), Ui::pt(210));
}

namespace detail {

// The label column of a labelled row, then the cursor after it on the same line.
void settings_row_label(Ui& ui, std::string_view label) {
  const float width = settings_label_width(ImGui::GetContentRegionAvail().x);
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const float height = ImGui::GetFrameHeight();
  // Only the Dummy takes part in the layout. The text is painted over it through the draw list and
  // moves no cursor, so the column keeps its width however long the label is.
  ImGui::Dummy(ImVec2(width, height));
  const ImVec2 size = ImGui::CalcTextSize(label.data(), label.data() + label.size());
  // Half the spare height goes above the text: in a 24 pixel frame, 14 pixel text starts 5 pixels
  // down. The end pointer is passed because a string_view need not end in a zero byte.
  ImGui::GetWindowDrawList()->AddText(ImVec2(at.x, at.y + (height - size.y) / 2),
                                      im_color(color_at(ui.palette().text, 0.85f)), label.data(),
                                      label.data() + label.size());
  ui.record(label, WidgetRole::Label, Rect{{at.x, at.y}, {at.x + width, at.y + height}});
  // With zero spacing the control starts exactly where the reserved column ends.
  ImGui::SameLine(0, 0);
}

}  // namespace detail

void settings_number_row(SettingsModel& model, Ui& ui, std::string_view label, OptionId option,
                         std::int64_t minimum, std::int64_t maximum, std::string_view unit) {
  detail::settings_row_label(ui, label);
  maybe_locked(ui, core::options_is_locked(*model.store, option), [&](Ui& row) {
    std::int64_t value = core::options_get_int(*model.working, option);
    const std::int64_t before = value;
    const std::string id = "##" + option_name(option);
    ImGui::SetNextItemWidth(Ui::pt(120));
    gui_drag_number(id, value, minimum, maximum, "%lld");
    // Both record_last and IsItemActive refer to the item submitted last, so this must stay
    // directly after the drag field and before the unit text.
    row.record_last(label, WidgetRole::TextField, ImGui::IsItemActive());
    // Writing only on a real change leaves the option's text in the working copy as it was while
    // the row is merely shown.
    if (row.enabled() && value != before) core::options_set_int(*model.working, option, value);
    if (!unit.empty()) {
      row.same_line();
      ImGui::AlignTextToFramePadding();
      gui_sized_text(row, unit, 11.5f, row.palette().text_muted);
    }
  });
}

void settings_value_choice_row(SettingsModel& model, Ui& ui, std::string_view label,
                               OptionId option, std::span<const SettingsChoice> choices) {
  if (!label.empty()) detail::settings_row_label(ui, label);
  maybe_locked(ui, core::options_is_locked(*model.store, option), [&](Ui& row) {
    std::int64_t value = core::options_get_int(*model.working, option);
    // The option number scopes the ids, so two rows with the same choice captions do not clash.
    ImGui::PushID(static_cast<int>(option));
    // The option receives the number paired with the choice, not its position as in
    // settings_index_choice_row.
    if (gui_segmented_choice(row, value, choices))
      core::options_set_int(*model.working, option, value);
    ImGui::PopID();
  });
}

bool settings_choice_combo(Ui& ui, std::string_view id, std::size_t& index,
                           std::span<const std::string> choices) {
  ImGui::SetNextItemWidth(Ui::pt(240));
  return gui_string_combo(ui, "##" + std::string(id), index, choices);
}

void settings_index_choice_row(SettingsModel& model, Ui& ui, std::string_view label,
                               OptionId option, std::span<const std::string> labels) {
  detail::settings_row_label(ui, label);
  maybe_locked(ui, core::options_is_locked(*model.store, option), [&](Ui& row) {
    const std::int64_t last = static_cast<std::int64_t>(labels.size()) - 1;
    // With three labels, a stored 7 shows as position 2 and a stored -1 as position 0. The clamp
    // affects only what is shown; the option keeps its number until another entry is picked. There
    // must be at least one label, since std::clamp needs a lower bound that is not above the upper
    // one.
    auto index = static_cast<std::size_t>(
        std::clamp<std::int64_t>(core::options_get_int(*model.working, option), 0, last));
    if (settings_choice_combo(row, option_name(option), index, labels)) {
      core::options_set_int(*model.working, option, static_cast<std::int64_t>(index));
    }
  });
}

namespace {

void text_row(SettingsModel& model, Ui& ui, std::string_view label, OptionId option, bool masked) {
  detail::settings_row_label(ui, label);
  maybe_locked(ui, core::options_is_locked(*model.store, option), [&](Ui& row) {
    std::string text = core::options_get_string(*model.working, option);
    // A password still locked under the master password shows empty; typing replaces it.
    const bool sealed = masked && storage::is_sealed_value(text);
    // Only the local copy is emptied; the sealed value stays in the working copy until an edit
    // replaces it.
    if (sealed) text.clear();
    const std::string id = "##" + option_name(option);
    ImGui::SetNextItemWidth(-FLT_MIN);
    ImGui::InputTextWithHint(id.c_str(), sealed ? "Saved and locked" : "", &text,
                             masked ? ImGuiInputTextFlags_Password : 0);
    row.record_last(label, WidgetRole::TextField, ImGui::IsItemActive());
    // The test is for an edit, not for a difference from the stored text: a sealed value was
    // blanked above and would differ in every frame.
    if (ImGui::IsItemEdited() && row.enabled()) {
      core::options_set_string_owned(*model.working, option, std::move(text));
    }
  });
}

}  // namespace

void settings_text_row(SettingsModel& model, Ui& ui, std::string_view label, OptionId option) {
  text_row(model, ui, label, option, false);
}

void settings_password_row(SettingsModel& model, Ui& ui, OptionId option) {
  text_row(model, ui, "Password", option, true);
}

void settings_multiline_row(SettingsModel& model, Ui& ui, OptionId option, int lines) {
  maybe_locked(ui, core::options_is_locked(*model.store, option), [&](Ui& row) {
    std::string text = core::options_get_string(*model.working, option);
    const std::string id = "##" + option_name(option);
    // Five lines of 13 pixels with a vertical frame padding of 3 come to 5 * 13 + 2 * 3 = 71.
    const float height = ImGui::GetTextLineHeight() * static_cast<float>(lines) +
                         ImGui::GetStyle().FramePadding.y * 2;
    ImGui::InputTextMultiline(id.c_str(), &text, ImVec2(-FLT_MIN, height));
    // This row draws no label, so the option's name identifies the field in the record.
    row.record_last(option_name(option), WidgetRole::TextField, ImGui::IsItemActive());
    if (ImGui::IsItemEdited() && row.enabled()) {
      core::options_set_string_owned(*model.working, option, std::move(text));
    }
  });
}

bool settings_check_box(const core::Options& store, core::Options& working, Ui& ui, OptionId option,
                        std::string_view label) {
  // Any non-zero number counts as ticked, while a click stores exactly 1 or 0.
  bool ticked = core::options_get_int(working, option) != 0;
  maybe_locked(ui, core::options_is_locked(store, option), [&](Ui& row) {
    if (gui_check_box(row, label, ticked)) {
      core::options_set_string(working, option, ticked ? "1" : "0");
    }
  });
  // The check box changed `ticked` by reference, so a caller can adapt dependent rows in the same
  // frame.
  return ticked;
}

void settings_line_list(core::Options& working, Ui& ui, OptionId option, char separator,
                        std::optional<std::size_t>& list_state) {
  // Splitting the option again in each frame makes the list follow additions and removals at once.
  // Nothing is written to the option here; only the selection in `list_state` can change.
  const std::vector<std::string> entries =
      settings_list_split(core::options_get_string(working, option), separator);
  const ThemePalette& p = ui.palette();
  ImGui::PushStyleColor(ImGuiCol_ChildBg, im_color4(p.input_bg));
  ImGui::PushStyleColor(ImGuiCol_Border, im_color4(p.border));
  ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, Ui::pt(5));
  ImGui::PushStyleVar(ImGuiStyleVar_ChildBorderSize, Ui::pt(1));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(Ui::pt(4), Ui::pt(4)));
  const float row = ImGui::GetTextLineHeightWithSpacing();
  // An empty list still gets the height of one row. With rows of 17 and item spacing of 4, three
  // entries want 51 + 8 + 4 = 63; ten want 182 and are cut to 140 below, where the child scrolls.
  const float wanted = static_cast<float>(std::max<std::size_t>(entries.size(), 1)) * row +
                       Ui::pt(8) + ImGui::GetStyle().ItemSpacing.y;
  const std::string id = option_name(option);
  ImGui::BeginChild(id.c_str(), ImVec2(0, std::min(wanted, Ui::pt(140))), true);
  settings_text_list(ui, entries, list_state);
  ImGui::EndChild();
  // The counts must match the three style variables and two colours pushed above, or the style
  // would leak into later widgets.
  ImGui::PopStyleVar(3);
  ImGui::PopStyleColor(2);
}

}  // namespace quillon::gui
