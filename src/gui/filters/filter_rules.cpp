/*
 * Changes and checks filter rules and the presets that tick them per side, and draws the ImGui
 * controls for both. The rules dialog edits the live documents in place, so edits count at once;
 * Cancel and dismissal put saved_ back, and OK closes only after validation succeeds. The preset
 * row and the grid change nothing themselves: they return a FilterToggleChange, which
 * filter_toggle_apply carries out at once or turns into a dialog left in pending. Name prompts
 * validate against a copy taken when they open, while their accept callbacks receive the documents
 * again and find their target by index.
 */
#include "gui/filters/filter_rules.hpp"

#include <date/date.h>
#include <imgui.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <sstream>

#include "gui/dialogs/dialog_widgets.hpp"
#include "gui/dialogs/message_box.hpp"
#include "gui/dialogs/text_prompt.hpp"
#include "gui/state/documents.hpp"
#include "gui/widgets/exact_label.hpp"
#include "gui/widgets/ui.hpp"
#include "gui/widgets/widgets.hpp"

namespace quillon::gui {

using storage::Filter;
using storage::FilterCondition;
using storage::FilterData;
using storage::FilterKind;

namespace {

// The position of a text is the number of its MatchType: rule_editor casts between the two, so the
// order here must follow the enum.
const std::array<std::string, 4> kMatchTexts = {
    "Hide when every condition matches", "Hide when any condition matches",
    "Hide when no condition matches", "Hide unless every condition matches"};
// Indexed by the FilterKind number in both directions. Position 4, "Path", is also what
// condition_row shows for a number past the end.
const std::array<std::string, 6> kKindTexts = {"Filename",   "Filesize", "Attribute",
                                               "Permission", "Path",     "Date"};
// The chosen position is what a condition stores, so "ends with" is saved as 3. Reordering the
// texts would change the meaning of existing conditions.
const std::array<std::string, 7> kTextComparisons = {
    "contains",      "is equal to",      "begins with",   "ends with",
    "matches regex", "does not contain", "does not equal"};
// Stored numbers have a meaning only together with the kind: 1 is "is equal to" here, but "is
// unset" for an attribute or permission.
const std::array<std::string, 4> kSizeComparisons = {"greater than", "is equal to",
                                                     "does not equal", "less than"};
const std::array<std::string, 2> kBitComparisons = {"is set", "is unset"};
const std::array<std::string, 4> kDateComparisons = {"before", "equals", "after", "does not equal"};
// The number, not the name, goes into the condition's value as decimal text: picking "hidden"
// stores "8".
const std::array<std::pair<std::string, std::int64_t>, 6> kAttributeChoices = {
    std::pair<std::string, std::int64_t>{"archive", 1},
    {"compressed", 2},
    {"encrypted", 4},
    {"hidden", 8},
    {"read-only", 16},
    {"system", 32}};
// The Unix permission bits in decimal: 256 is octal 0400, 64 is 0100 and 1 is 0001. Each choice is
// a single bit, so one condition tests one permission.
const std::array<std::pair<std::string, std::int64_t>, 9> kPermissionChoices = {
    std::pair<std::string, std::int64_t>{"owner readable", 256},
    {"owner writeable", 128},
    {"owner executable", 64},
    {"group readable", 32},
    {"group writeable", 16},
    {"group executable", 8},
    {"world readable", 4},
    {"world writeable", 2},
    {"world executable", 1}};

// The result is a view into the argument and must not outlive it. For "  a b " first is 2 and last
// is 4, giving the three characters "a b"; blank text gives an empty view.
std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\v\f");
  return text.substr(first, last - first + 1);
}

// GCC 12, inlining the date library's parser here, warns about a seconds value inside the library
// that it cannot prove is set; the warning is the library's, not this function's.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
bool is_date(std::string_view text) {
  // Trimming first lets spaces around the date pass, although the end-of-input test below refuses
  // whatever follows the day.
  std::istringstream in{std::string(trimmed(text))};
  date::year_month_day day{};
  in >> date::parse("%Y-%m-%d", day);
  // fail() has to be read before peek(), because peeking a stream already at its end sets the fail
  // bit itself. The end test refuses "2010-07-18x", and ok() refuses days that don't exist, such
  // as 2010-02-30.
  return !in.fail() && in.peek() == std::char_traits<char>::eof() && day.ok();
}
#pragma GCC diagnostic pop

// A kind accepted here must also have entries in filter_bit_choices, because condition_row indexes
// that list without checking for an empty one.
bool bit_kind(FilterKind kind) {
  return kind == FilterKind::Attribute || kind == FilterKind::Permission;
}

}  // namespace

// The spans view constants of static lifetime, so callers may keep them. The default covers
// Filename, Path and unknown numbers, which means the result is never empty and index 0 can serve
// as a fallback.
std::span<const std::string> filter_comparison_texts(FilterKind kind) {
  switch (kind) {
    case FilterKind::Filesize:
      return kSizeComparisons;
    case FilterKind::Attribute:
    case FilterKind::Permission:
      return kBitComparisons;
    case FilterKind::Date:
      return kDateComparisons;
    default:
      return kTextComparisons;
  }
}

std::span<const std::pair<std::string, std::int64_t>> filter_bit_choices(FilterKind kind) {
  if (kind == FilterKind::Attribute) return kAttributeChoices;
  if (kind == FilterKind::Permission) return kPermissionChoices;
  return {};
}

// Finds the choice whose number the value text holds. For an attribute, " +16 " is trimmed, loses
// its plus and gives index 4, "read-only". Blank text, text that isn't a number and numbers
// outside the list, such as 24, give 0, which can't be told from a real first choice.
std::size_t filter_bit_choice_index(const FilterCondition& condition) {
  const auto choices = filter_bit_choices(condition.kind);
  std::string_view text = trimmed(condition.value);
  // from_chars accepts a minus but no leading plus, so the plus is taken off by hand.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::int64_t number = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  // from_chars stops at the first character it can't use and still reports success, so the end
  // pointer is compared too: "16kb" would otherwise count as 16.
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return 0;
  for (std::size_t i = 0; i < choices.size(); ++i) {
    if (choices[i].second == number) return i;
  }
  return 0;
}

// The comparison number and the value are read differently under each kind, so neither is carried
// over. For a bit kind, condition_row fills the emptied value with the first choice later in the
// same frame.
void filter_condition_set_kind(FilterCondition& condition, FilterKind kind) {
  condition.kind = kind;
  condition.condition = 0;
  condition.value.clear();
}

// Either request may be absent. The removal is done first, so insert_at counts positions in the
// list that is left; a removal index past the end is ignored.
void filter_conditions_edit(Filter& filter, std::optional<std::size_t> remove,
                            std::optional<std::size_t> insert_at) {
  if (remove && *remove < filter.conditions.size()) {
    filter.conditions.erase(filter.conditions.begin() + static_cast<std::ptrdiff_t>(*remove));
  }
  if (insert_at) {
    FilterCondition fresh;
    fresh.number = 0;
    // An insertion point past the end becomes an append: with two conditions, 5 turns into 2.
    const std::size_t at = std::min(*insert_at, filter.conditions.size());
    filter.conditions.insert(filter.conditions.begin() + static_cast<std::ptrdiff_t>(at), fresh);
  }
}

// Returns the message to show, or nullopt when the name is accepted. A rename passes the rule's
// own index as skip, a new rule passes nullopt. Trimming serves only the blank test; the text goes
// on to the storage check as typed.
std::optional<std::string> filter_rule_name_check(std::span<const Filter> rules,
                                                  const std::string& text,
                                                  std::optional<std::size_t> skip) {
  if (trimmed(text).empty()) return "Give the rule a name.";
  const auto checked =
      storage::filter_name_validate(rules, text, skip.has_value(), skip.value_or(0));
  if (!checked) return checked.error();
  return std::nullopt;
}

// The comparison is exact and includes the rule being copied, so the name the prompt suggests is
// refused until it is changed.
std::optional<std::string> filter_copy_name_check(std::span<const Filter> rules,
                                                  const std::string& text) {
  if (trimmed(text).empty()) return "Give the copy a name.";
  for (const Filter& rule : rules) {
    if (rule.name == text) return "A filter with that name already exists";
  }
  return std::nullopt;
}

// The presets keep their ticks by rule index, so the data is normalized as soon as the list of
// rules has grown.
void filter_rule_add(FilterData& data, std::string name) {
  Filter rule;
  rule.name = std::move(name);
  data.filters.push_back(std::move(rule));
  storage::filter_data_normalize(data);
}

// The index comes from a prompt opened earlier, so one that no longer fits is ignored. The
// duplicate goes to the end of the list, not next to its source.
void filter_rule_duplicate(FilterData& data, std::size_t index, std::string name) {
  if (index >= data.filters.size()) return;
  // A full copy, not a reference: push_back may move the vector's elements while growing.
  Filter copy = data.filters[index];
  copy.name = std::move(name);
  data.filters.push_back(std::move(copy));
  storage::filter_data_normalize(data);
}

// Returns the first failing rule's index with its message, or nullopt when all pass; a bad date in
// the second rule gives index 1. The data isn't const because the first pass parses the values
// inside the conditions.
std::optional<std::pair<std::size_t, std::string>> filter_rules_validate(FilterData& data) {
  for (Filter& rule : data.filters) {
    for (FilterCondition& condition : rule.conditions)
      storage::filter_condition_parse_value(condition);
  }
  for (std::size_t i = 0; i < data.filters.size(); ++i) {
    for (const FilterCondition& condition : data.filters[i].conditions) {
      // Dates are tested ahead of the rule's general validation, so a mistyped one gets the
      // message that shows the expected form.
      if (condition.kind == FilterKind::Date && !is_date(condition.value)) {
        return std::pair{i, std::string("Enter a date as YYYY-MM-DD, for example 2010-07-18.")};
      }
    }
    if (auto valid = storage::filter_validate(data.filters[i]); !valid) {
      return std::pair{i, valid.error()};
    }
  }
  return std::nullopt;
}

namespace {

// A small square button with a tooltip; true when clicked.
bool small_button(Ui& ui, const char* label, std::string_view tooltip) {
  // The labels are just "+" and "-", so callers drawing several of these need an ImGui ID scope
  // around each one.
  const bool clicked = ImGui::Button(label, ImVec2(Ui::pt(22), 0));
  // The copy supplies the terminating zero that a string_view doesn't promise, and "%s" keeps
  // percent signs in the text from being read as formats.
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", std::string(tooltip).c_str());
  ui.record_last(tooltip, WidgetRole::Button);
  return clicked && ui.enabled();
}

std::string fmt_value_label(std::size_t index) { return "Value " + std::to_string(index + 1); }

// One condition's row; asks for an insertion after it or its removal.
void condition_row(Ui& ui, FilterCondition& condition, std::size_t index,
                   std::optional<std::size_t>& remove, std::optional<std::size_t>& insert_at) {
  // Every row uses the same widget labels, such as "##kind" and "+"; the index in the ID keeps
  // ImGui from mixing up the rows.
  ImGui::PushID(static_cast<int>(index));
  const auto kind_number = static_cast<std::size_t>(condition.kind);
  std::size_t kind = kind_number < kKindTexts.size() ? kind_number : 4;
  ImGui::SetNextItemWidth(Ui::pt(110));
  if (gui_string_combo(ui, "##kind", kind, kKindTexts)) {
    // Done before the comparison texts are looked up, so the rest of the row is already drawn for
    // the new kind in this frame.
    filter_condition_set_kind(condition, static_cast<FilterKind>(kind));
  }
  ImGui::SameLine();
  const auto comparisons = filter_comparison_texts(condition.kind);
  // A negative number, or one too large for the kind, shows as the first comparison. The stored
  // number stays as it was until the user picks something.
  std::size_t comparison =
      condition.condition < 0 ? 0 : static_cast<std::size_t>(condition.condition);
  if (comparison >= comparisons.size()) comparison = 0;
  ImGui::SetNextItemWidth(Ui::pt(130));
  if (gui_string_combo(ui, "##cond", comparison, comparisons)) {
    condition.condition = static_cast<std::int32_t>(comparison);
  }
  ImGui::SameLine();
  // The value takes what the row has left once the two buttons (and a size's unit) are placed.
  const bool size = condition.kind == FilterKind::Filesize;
  const float spacing = ImGui::GetStyle().ItemSpacing.x;
  // Room for two buttons of 22 points, each with its spacing. The clamp below keeps the field at
  // least 60 points wide even when the row is too narrow for everything.
  float trailing = 2 * (Ui::pt(22) + spacing);
  if (size) trailing += ImGui::CalcTextSize("bytes").x + spacing;
  const float value_width =
      std::clamp(ImGui::GetContentRegionAvail().x - trailing, Ui::pt(60), Ui::pt(size ? 120 : 200));
  if (bit_kind(condition.kind)) {
    const auto choices = filter_bit_choices(condition.kind);
    std::vector<std::string> names;
    for (const auto& choice : choices) names.push_back(choice.first);
    std::size_t shown = filter_bit_choice_index(condition);
    ImGui::SetNextItemWidth(value_width);
    const bool picked = gui_string_combo(ui, "##bit", shown, names);
    // An empty value takes the first choice without a click, so that the condition stores what the
    // combo shows. Text that isn't empty but matches no choice is left alone until a pick.
    if (picked || trimmed(condition.value).empty()) {
      condition.value = std::to_string(choices[shown].second);
    }
  } else {
    ImGui::SetNextItemWidth(value_width);
    ImGui::InputText("##value", &condition.value);
    ui.record_last(fmt_value_label(index), WidgetRole::TextField, ImGui::IsItemActive());
    if (size) {
      ImGui::SameLine();
      ui.text("bytes");
    }
  }
  ImGui::SameLine();
  // Only a request: index + 1 is the place below this row, and rule_editor makes the change once
  // all rows are drawn.
  if (small_button(ui, "+", "Add a condition below")) insert_at = index + 1;
  ImGui::SameLine();
  if (small_button(ui, "-", "Remove this condition")) remove = index;
  ImGui::PopID();
}

}  // namespace

namespace {

constexpr std::string_view kRuleTitle = "Rule";

// The rule editor of the central panel.
void rule_editor(Ui& ui, Filter& rule) {
  // A number past the last text is shown as the last one, and is stored only if the user picks
  // from the combo.
  std::size_t mode = std::min<std::size_t>(static_cast<std::size_t>(rule.match_type), 3);
  ImGui::SetNextItemWidth(Ui::pt(280));
  if (gui_string_combo(ui, "##match", mode, kMatchTexts)) {
    rule.match_type = static_cast<storage::MatchType>(mode);
  }
  ui.space(4);
  gui_hint_text(ui, "Conditions");
  // Filled in by the rows and applied after the loop, since inserting or erasing inside it would
  // shift the indexes and invalidate the condition being drawn.
  std::optional<std::size_t> remove;
  std::optional<std::size_t> insert_at;
  const float row = ImGui::GetFrameHeightWithSpacing();
  // The list grows with its conditions up to 240 points and then scrolls. Counting at least one
  // row leaves room for the lone "+" of an empty rule.
  const float height = std::min(
      Ui::pt(240), row * static_cast<float>(std::max<std::size_t>(1, rule.conditions.size())) +
                       ImGui::GetStyle().WindowPadding.y * 2);
  ImGui::BeginChild("conds", ImVec2(0, height), false);
  // Without conditions there is no row to carry a "+", so this one is the way to add the first.
  if (rule.conditions.empty()) {
    if (small_button(ui, "+", "Add a condition")) insert_at = 0;
  }
  for (std::size_t i = 0; i < rule.conditions.size(); ++i) {
    condition_row(ui, rule.conditions[i], i, remove, insert_at);
  }
  ImGui::EndChild();
  filter_conditions_edit(rule, remove, insert_at);
  gui_check_box(ui, "Match case", rule.match_case);
  ImGui::AlignTextToFramePadding();
  ui.text_colored("Applies to", ui.palette().text_muted);
  ImGui::SameLine();
  gui_check_box(ui, "Files", rule.filter_files);
  ImGui::SameLine();
  gui_check_box(ui, "Folders", rule.filter_dirs);
}

}  // namespace

// Draws one frame and returns true once the dialog is finished.
bool FilterRulesDialog::draw(Ui& ui, UserDocuments& documents, DialogStack& dialogs) {
  FilterData& live = documents.filters;
  // Repeated each frame because the list may have shrunk since the last one: after deleting the
  // third of three rules, selected_ goes from 2 to 1.
  selected_ = live.filters.empty() ? 0 : std::min(selected_, live.filters.size() - 1);
  const bool any = !live.filters.empty();

  const float body = footer_.body_height(80);
  if (ImGui::BeginTable("filters_layout", 2,
                        ImGuiTableFlags_Resizable | ImGuiTableFlags_BordersInnerV,
                        ImVec2(0, body))) {
    ImGui::TableSetupColumn("filters_list", ImGuiTableColumnFlags_WidthFixed, Ui::pt(200));
    ImGui::TableSetupColumn("filters_editor", ImGuiTableColumnFlags_WidthStretch);
    ImGui::TableNextRow();
    ImGui::TableSetColumnIndex(0);
    gui_hint_text(ui, "Rules");
    ImGui::BeginChild("filters_list", ImVec2(0, body - Ui::pt(24)), false);
    for (std::size_t i = 0; i < live.filters.size(); ++i) {
      // Scopes each entry by its index, so rules with the same label remain separate items.
      ImGui::PushID(static_cast<int>(i));
      const bool current = i == selected_;
      if (ImGui::Selectable(gui_exact_label(live.filters[i].name, "rule").c_str(), current) &&
          ui.enabled()) {
        selected_ = i;
      }
      ui.record_last(live.filters[i].name, WidgetRole::Label, current);
      ImGui::PopID();
    }
    ImGui::EndChild();
    ImGui::TableSetColumnIndex(1);
    if (any) {
      rule_editor(ui, live.filters[selected_]);
    } else {
      ui.text_colored("Pick a rule on the left.", ui.palette().text_muted);
    }
    ImGui::EndTable();
  }

  // The rule buttons, then "OK" and "Cancel".
  footer_.begin();
  // The prompts' callbacks capture this index by value, so they keep to the rule selected now even
  // if the selection moves.
  const std::size_t at = selected_;
  if (ui.button("New rule")) {
    auto prompt = text_prompt_new(std::string(kRuleTitle), "Rule name", "",
                                  with_parts<UserDocuments>([](UserDocuments& d, std::string text) {
                                    filter_rule_add(d.filters, std::move(text));
                                  }));
    // The validator runs in later frames, so it owns a copy of the rules instead of referring to
    // the live list.
    prompt->set_validator([rules = live.filters](const std::string& text) {
      return filter_rule_name_check(rules, text, std::nullopt);
    });
    gui_push_dialog(dialogs, std::move(prompt));
  }
  for (const std::string_view label : {"Delete", "Rename", "Duplicate"}) {
    ImGui::SameLine();
    ImGui::BeginDisabled(!any);
    // BeginDisabled covers the ImGui side; the derived Ui carries the same state for the code that
    // asks enabled().
    Ui button = ui.with_enabled(ui.enabled() && any);
    const bool clicked = button.button(label);
    ImGui::EndDisabled();
    if (!clicked || !any) continue;
    if (label == "Delete") {
      // Takes effect at once, with no question. Until the dialog closes with OK, Cancel can still
      // bring the rule back from saved_.
      storage::filter_remove(live, at);
    } else if (label == "Rename") {
      auto prompt =
          text_prompt_new(std::string(kRuleTitle), "Rule name", live.filters[at].name,
                          with_parts<UserDocuments>([at](UserDocuments& d, std::string text) {
                            auto& rules = d.filters.filters;
                            // The list is looked up again on acceptance, so the index is checked
                            // against its size at that moment.
                            if (at < rules.size()) rules[at].name = std::move(text);
                          }));
      prompt->set_validator([rules = live.filters, at](const std::string& text) {
        return filter_rule_name_check(rules, text, at);
      });
      gui_push_dialog(dialogs, std::move(prompt));
    } else {
      auto prompt =
          text_prompt_new(std::string(kRuleTitle), "Name of the copy", live.filters[at].name,
                          with_parts<UserDocuments>([at](UserDocuments& d, std::string text) {
                            filter_rule_duplicate(d.filters, at, std::move(text));
                          }));
      prompt->set_validator([rules = live.filters](const std::string& text) {
        return filter_copy_name_check(rules, text);
      });
      gui_push_dialog(dialogs, std::move(prompt));
    }
  }
  if (close_) return true;
  constexpr std::array<std::string_view, 2> kButtons = {"OK", "Cancel"};
  const auto pressed = gui_dialog_buttons(ui, kButtons, false);
  footer_.end();
  if (pressed == 0) {
    // A failure keeps the dialog open and selects the offending rule, so it is in the editor when
    // the message is closed.
    if (auto failed = filter_rules_validate(live)) {
      selected_ = failed->first;
      gui_message_box(dialogs, "Rule can't be saved", std::move(failed->second));
    } else {
      close_ = true;
    }
  } else if (pressed == 1) {
    // Restores the whole FilterData, so preset ticks that changed along with the rules return as
    // well.
    live = saved_;
    close_ = true;
  }
  return close_;
}

// Closing the dialog by other means discards the edits just as Cancel does.
void FilterRulesDialog::dismiss(UserDocuments& documents, DialogStack&) {
  documents.filters = saved_;
}

// --- Filter set controls -------------------------------------------------------------------

void filter_preset_save_as(AppDialogPtr& pending, const FilterData& live) {
  auto prompt = text_prompt_new("New preset", "Preset name", "",
                                with_parts<UserDocuments, DialogStack>(
                                    [](UserDocuments& d, DialogStack& dialogs, std::string text) {
                                      filter_set_new_action(d.filters, dialogs, std::move(text));
                                    }));
  prompt->set_validator(
      [copy = live](const std::string& text) { return filter_set_new_validator(copy, text); });
  pending = std::move(prompt);
}

// The index is fixed when the prompt opens, so the rename reaches that preset even if another
// becomes current meanwhile. If current_set is out of range, the prompt starts with an empty name.
void filter_preset_rename(AppDialogPtr& pending, const FilterData& live) {
  const std::size_t index = live.current_set;
  const std::string name = index < live.sets.size() ? live.sets[index].name : std::string();
  auto prompt =
      text_prompt_new("Rename preset", "Preset name", name,
                      with_parts<UserDocuments, DialogStack>(
                          [index](UserDocuments& d, DialogStack& dialogs, std::string text) {
                            filter_set_rename_action(d.filters, dialogs, index, std::move(text));
                          }));
  prompt->set_validator([copy = live, index](const std::string& text) {
    return filter_set_rename_validator(copy, index, text);
  });
  pending = std::move(prompt);
}

// Removes the current preset directly; pending is touched only when the removal is refused, to
// show the reason.
void filter_preset_delete(AppDialogPtr& pending, FilterData& live) {
  if (auto removed = storage::filter_set_remove(live, live.current_set); !removed) {
    pending = std::make_unique<MessageBox>("Preset", std::move(removed.error()),
                                           MessageBoxButtons::Ok, MessageBoxIcon::Error);
  }
}

// Normalizing comes first because current_set is then used as an index without a check. The rule
// index is still checked, and a tick for a rule the flags don't cover is dropped.
void filter_set_tick(FilterData& live, storage::FilterSide side, std::size_t index, bool on) {
  storage::filter_data_normalize(live);
  auto& set = live.sets[live.current_set];
  auto& flags = side == storage::FilterSide::Local ? set.local : set.remote;
  if (index < flags.size()) flags[index] = on;
}

FilterToggleChange filter_set_menu(Ui& ui) {
  using Kind = FilterToggleChange::Kind;
  std::optional<int> chosen;
  // The last number of each item is what comes back in chosen, so it must agree with the
  // comparisons below.
  const std::array<ActionMenuItem, 3> items = {
      ActionMenuItem{"Save as a new preset\xe2\x80\xa6", true, 0},
      ActionMenuItem{"Rename preset\xe2\x80\xa6", true, 1},
      ActionMenuItem{"Delete preset", true, 2}};
  gui_action_menu_items(ui, items, chosen);
  if (chosen == 0) return {.kind = Kind::SaveAs};
  if (chosen == 1) return {.kind = Kind::Rename};
  if (chosen == 2) return {.kind = Kind::Delete};
  return {};
}

// Reports at most one change per frame; a later control overwrites an earlier one.
FilterToggleChange filter_preset_row(Ui& ui, const FilterData& live) {
  using Kind = FilterToggleChange::Kind;
  FilterToggleChange change;
  ImGui::AlignTextToFramePadding();
  ui.text_colored("Preset", ui.palette().text_muted);
  ImGui::SameLine();
  std::vector<std::string> names;
  for (const auto& set : live.sets) names.push_back(set.name);
  // The combo works on a local copy because the data is const; the preset switches when the caller
  // applies the change.
  std::size_t current = live.current_set;
  ImGui::SetNextItemWidth(Ui::pt(200));
  if (gui_string_combo(ui, "##filter_sets", current, names)) {
    change = {.kind = Kind::SelectSet, .index = current};
  }
  ImGui::SameLine();
  const std::string dots = "\xe2\x80\xa2\xe2\x80\xa2\xe2\x80\xa2";
  if (ui.button(dots)) ImGui::OpenPopup("filter_set_menu");
  if (ImGui::BeginPopup("filter_set_menu")) {
    // The open menu yields None in frames without a choice, and the test keeps that from wiping
    // out a change already found.
    if (auto chosen = filter_set_menu(ui); chosen.kind != Kind::None) change = chosen;
    ImGui::EndPopup();
  }
  const std::string_view edit = "Edit rules\xe2\x80\xa6";
  // Moves the button to the right edge. When the space is narrower than the button, the max keeps
  // it from starting left of the line's beginning.
  ImGui::SameLine(std::max(ImGui::GetCursorPosX(),
                           ImGui::GetContentRegionMax().x - Ui::button_width(edit, false)));
  if (ui.button(edit)) change = {.kind = Kind::EditRules};
  return change;
}

// Draws a row for each rule with a box per side, then a row of "All" and "None" buttons, and
// returns what was clicked.
FilterToggleChange filter_rules_grid(Ui& ui, const FilterData& live) {
  using Kind = FilterToggleChange::Kind;
  FilterToggleChange change;
  const ThemePalette& p = ui.palette();
  ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(Ui::pt(9), Ui::pt(2)));
  if (!ImGui::BeginTable("rules_grid", 3, ImGuiTableFlags_SizingFixedFit)) {
    // The early return needs its own pop, or the cell padding would stay on ImGui's style stack.
    ImGui::PopStyleVar();
    return change;
  }
  for (int c = 0; c < 3; ++c) {
    ImGui::TableSetupColumn(c == 0 ? "rule" : (c == 1 ? "local" : "remote"),
                            ImGuiTableColumnFlags_WidthFixed, Ui::pt(c == 0 ? 240 : 110));
  }
  ImGui::TableNextRow();
  const std::array<std::string_view, 3> header = {"Rule", "This computer", "Server"};
  for (int c = 0; c < 3; ++c) {
    ImGui::TableSetColumnIndex(c);
    ui.text_colored(header[static_cast<std::size_t>(c)], p.text_muted);
  }
  // With no valid current preset the rules are still listed, and all their boxes show as off.
  const storage::FilterSet* set =
      live.current_set < live.sets.size() ? &live.sets[live.current_set] : nullptr;
  for (std::size_t i = 0; i < live.filters.size(); ++i) {
    ImGui::TableNextRow();
    ImGui::TableSetColumnIndex(0);
    ImGui::AlignTextToFramePadding();
    gui_elided_label(ui, live.filters[i].name, p.text, 0);
    for (int side = 0; side < 2; ++side) {
      ImGui::TableSetColumnIndex(side + 1);
      const auto* flags = set == nullptr ? nullptr : (side == 0 ? &set->local : &set->remote);
      // A flag list shorter than the rules reads as off for the missing entries.
      bool on = flags != nullptr && i < flags->size() && (*flags)[i];
      const bool before = on;
      // Two numbers per rule keep the IDs distinct: rule 3 uses 6 for this computer and 7 for the
      // server.
      ImGui::PushID(static_cast<int>(i * 2 + static_cast<std::size_t>(side)));
      ImGui::Checkbox("##on", &on);
      ImGui::PopID();
      ui.record_last(live.filters[i].name + (side == 0 ? " on this computer" : " on the server"),
                     WidgetRole::CheckBox, before);
      // The box flips only the local variable, so a click while disabled is forgotten and the next
      // frame shows the stored flag again.
      if (on != before && ui.enabled()) {
        change = {.kind = Kind::Tick,
                  .index = i,
                  .side = side == 0 ? storage::FilterSide::Local : storage::FilterSide::Remote,
                  .on = on};
      }
    }
  }
  ImGui::TableNextRow();
  for (int side = 0; side < 2; ++side) {
    ImGui::TableSetColumnIndex(side + 1);
    // "All" and "None" occur once per side, and the side number separates them. Rule 0's boxes use
    // 0 and 1 too, but under the label "##on", so the IDs don't clash.
    ImGui::PushID(side);
    const auto which = side == 0 ? storage::FilterSide::Local : storage::FilterSide::Remote;
    const std::string suffix = side == 0 ? " on this computer" : " on the server";
    if (ImGui::SmallButton("All") && ui.enabled()) {
      change = {.kind = Kind::SelectAll, .side = which, .on = true};
    }
    ui.record_last("All" + suffix, WidgetRole::Button);
    ImGui::SameLine();
    if (ImGui::SmallButton("None") && ui.enabled()) {
      change = {.kind = Kind::SelectAll, .side = which, .on = false};
    }
    ui.record_last("None" + suffix, WidgetRole::Button);
    ImGui::PopID();
  }
  ImGui::EndTable();
  ImGui::PopStyleVar();
  return change;
}

// The meaning of index depends on the kind: a preset for SelectSet, a rule for Tick. Kinds that
// need a name or an editor put a dialog into pending, replacing what it held.
void filter_toggle_apply(FilterData& live, const FilterToggleChange& change,
                         AppDialogPtr& pending) {
  using Kind = FilterToggleChange::Kind;
  switch (change.kind) {
    case Kind::None:
      return;
    case Kind::SelectSet:
      // An index beyond the presets leaves the current one in place.
      if (change.index < live.sets.size()) live.current_set = change.index;
      return;
    case Kind::Tick:
      filter_set_tick(live, change.side, change.index, change.on);
      return;
    case Kind::SelectAll:
      // Normalized before the bulk change, as for a single tick, so both work on data in the same
      // state.
      storage::filter_data_normalize(live);
      storage::filter_set_select_all(live, change.side, change.on);
      return;
    case Kind::SaveAs:
      filter_preset_save_as(pending, live);
      return;
    case Kind::Rename:
      filter_preset_rename(pending, live);
      return;
    case Kind::Delete:
      filter_preset_delete(pending, live);
      return;
    case Kind::EditRules:
      pending = std::make_unique<FilterRulesDialog>(live);
      return;
  }
}

// Turns the storage result into what a prompt expects: nullopt accepts the name, a string is the
// reason for refusing it. The false and 0 say that no existing preset is being renamed.
std::optional<std::string> filter_set_new_validator(const storage::FilterData& sets,
                                                    const std::string& name) {
  auto ok = storage::filter_set_name_validate(sets, name, false, 0);
  if (ok) return std::nullopt;
  return std::move(ok.error());
}

std::optional<std::string> filter_set_rename_validator(const storage::FilterData& sets,
                                                       std::size_t index, const std::string& name) {
  auto ok = storage::filter_set_name_validate(sets, name, true, index);
  if (ok) return std::nullopt;
  return std::move(ok.error());
}

// Adding can still fail after the prompt's validator agreed, since that one looked at an older
// copy. The current preset then stays and a message explains why.
void filter_set_new_action(FilterData& live, DialogStack& dialogs, std::string name) {
  auto added = storage::filter_set_add(live, name);
  if (!added) {
    gui_message_box(dialogs, "Preset", std::move(added.error()));
    return;
  }
  // The new preset becomes the current one, so ticks made from here on go into it.
  live.current_set = *added;
}

// Addresses the preset by the index the prompt captured and leaves current_set alone. A refusal by
// storage is shown as a message.
void filter_set_rename_action(FilterData& live, DialogStack& dialogs, std::size_t index,
                              std::string name) {
  if (auto renamed = storage::filter_set_rename(live, index, name); !renamed) {
    gui_message_box(dialogs, "Preset", std::move(renamed.error()));
  }
}

}  // namespace quillon::gui
