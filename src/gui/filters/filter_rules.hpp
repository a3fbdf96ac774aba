#pragma once
// The filter rules and filter sets: the "Rules" window that creates, renames, copies, deletes
// and edits rules on the application's live filter data (a copy taken at opening puts
// everything back on "Cancel" or close), and the preset row, preset menu and rules grid that
// the "Hide files by rule" window draws over the same live data.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "gui/dialogs/dialog_stack.hpp"
#include "gui/state/parts_dialog.hpp"
#include "storage/filters.hpp"

namespace quillon::gui {

// The combo texts of a condition kind's comparisons.
std::span<const std::string> filter_comparison_texts(storage::FilterKind kind);
// The value choices (name, number) of the Attribute and Permission kinds; empty for others.
std::span<const std::pair<std::string, std::int64_t>> filter_bit_choices(storage::FilterKind kind);
// The choice shown for an Attribute or Permission condition: the one whose number is the
// trimmed value text read as a decimal integer, else the first.
std::size_t filter_bit_choice_index(const storage::FilterCondition& condition);

// Kind changed by the user: comparison 0, empty value.
void filter_condition_set_kind(storage::FilterCondition& condition, storage::FilterKind kind);
// A removal (first) and an insertion asked for in one frame.
void filter_conditions_edit(storage::Filter& filter, std::optional<std::size_t> remove,
                            std::optional<std::size_t> insert_at);

// The name prompts' checks. `skip` leaves one rule out of the duplicate check.
std::optional<std::string> filter_rule_name_check(std::span<const storage::Filter> rules,
                                                  const std::string& text,
                                                  std::optional<std::size_t> skip);
std::optional<std::string> filter_copy_name_check(std::span<const storage::Filter> rules,
                                                  const std::string& text);
// A new rule named as typed, off in every set.
void filter_rule_add(storage::FilterData& data, std::string name);
// A copy of rule `index` (when still there) named as typed, off in every set.
void filter_rule_duplicate(storage::FilterData& data, std::size_t index, std::string name);

// "OK": refreshes every condition's cached value, then the first failing rule and its error.
std::optional<std::pair<std::size_t, std::string>> filter_rules_validate(storage::FilterData& data);

class FilterRulesDialog final : public PartsDialog<UserDocuments, DialogStack> {
 public:
  explicit FilterRulesDialog(storage::FilterData saved) : saved_(std::move(saved)) {}
  std::string title() const override { return "Rules"; }
  std::optional<std::pair<float, float>> default_size() const override {
    return std::pair{720.0f, 440.0f};
  }
  bool resizable() const override { return true; }
  std::size_t selected() const { return selected_; }
  void select(std::size_t index) { selected_ = index; }

 private:
  bool draw(Ui& ui, UserDocuments& documents, DialogStack& dialogs) override;
  // Closing by the frame puts the copy taken at opening back.
  void dismiss(UserDocuments& documents, DialogStack& dialogs) override;

  storage::FilterData saved_;
  std::size_t selected_ = 0;
  bool close_ = false;
  DialogFooter footer_{76};  // the rule buttons, then "OK" and "Cancel"
};

// The controls of the "Hide files by rule" window. They only read the filter data and return
// what was asked of them in this frame; filter_toggle_apply changes the live data (the
// application's) afterwards, and new windows (prompts, the rule editor, message boxes) go into
// `pending`, which the host pushes after drawing.
struct FilterToggleChange {
  enum class Kind : std::uint8_t {
    None,
    SelectSet,  // `index` becomes the current set
    Tick,       // the rule `index` on `side` becomes `on`
    SelectAll,  // every rule on `side` becomes `on`
    SaveAs,
    Rename,
    Delete,
    EditRules,
  };
  Kind kind = Kind::None;
  std::size_t index = 0;
  storage::FilterSide side = storage::FilterSide::Local;
  bool on = false;
};

// The preset row: "Preset", the sets' combo, the "•••" menu and "Edit rules…".
FilterToggleChange filter_preset_row(Ui& ui, const storage::FilterData& live);
// The preset menu's entries, drawn inside an open popup or menu.
FilterToggleChange filter_set_menu(Ui& ui);
// The grid of rules with a tick box per side for the current set, and "All" / "None".
FilterToggleChange filter_rules_grid(Ui& ui, const storage::FilterData& live);
// Makes a change the controls returned; nothing happens to None.
void filter_toggle_apply(storage::FilterData& live, const FilterToggleChange& change,
                         AppDialogPtr& pending);

// The menu's actions, as the entries run them.
void filter_preset_save_as(AppDialogPtr& pending, const storage::FilterData& live);
void filter_preset_rename(AppDialogPtr& pending, const storage::FilterData& live);
void filter_preset_delete(AppDialogPtr& pending, storage::FilterData& live);
// A tick of the grid: normalised first, then the flag of rule `index` on one side.
void filter_set_tick(storage::FilterData& live, storage::FilterSide side, std::size_t index,
                     bool on);

std::optional<std::string> filter_set_new_validator(const storage::FilterData& sets,
                                                    const std::string& name);
std::optional<std::string> filter_set_rename_validator(const storage::FilterData& sets,
                                                       std::size_t index, const std::string& name);
// The preset prompts' actions: a refusal is said in a "Preset" box.
void filter_set_new_action(storage::FilterData& live, DialogStack& dialogs, std::string name);
void filter_set_rename_action(storage::FilterData& live, DialogStack& dialogs, std::size_t index,
                              std::string name);

}  // namespace quillon::gui
