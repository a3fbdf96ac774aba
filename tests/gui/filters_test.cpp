// The filter rules window and the filter set controls over the live filter data: names and
// their duplicates, conditions added and removed, the checks of "OK" (dates read in a pinned
// time zone), "Cancel" and close putting the opening copy back, presets saved, renamed and
// deleted, and the per-side ticks of the rules grid.
#include <gtest/gtest.h>
#include <time.h>

#include "app_fixture.hpp"
#include "gui/filters/filter_rules.hpp"
#include "gui/shell/headless_frames.hpp"
#include "prompt_answer.hpp"

namespace quillon::gui::testing {
namespace {

using storage::Filter;
using storage::FilterCondition;
using storage::FilterData;
using storage::FilterKind;

FilterCondition condition(FilterKind kind, std::int32_t code, std::string value) {
  FilterCondition c;
  c.kind = kind;
  c.condition = code;
  c.value = std::move(value);
  return c;
}

Filter rule(std::string name, std::vector<FilterCondition> conditions) {
  Filter f;
  f.name = std::move(name);
  f.conditions = std::move(conditions);
  return f;
}

struct TzPin {
  test::EnvGuard env{"TZ", "UTC-2"};  // two hours east of UTC, no summer time
  TzPin() { ::tzset(); }
  ~TzPin() { ::tzset(); }
};

TEST(FilterRules, NamesConditionsAndTheChecksOfOk) {
  FilterData data;
  data.filters = {rule("Logs", {condition(FilterKind::Filename, 3, ".log")})};
  storage::filter_data_normalize(data);
  data.sets[0].local = {true};

  struct Name {
    std::string text;
    std::optional<std::size_t> skip;
    std::optional<std::string> error;
  };
  for (const Name& c :
       std::vector<Name>{{" ", std::nullopt, "Give the rule a name."},
                         {"Logs", std::nullopt, "A filter with that name already exists"},
                         {"Logs ", std::nullopt, std::nullopt},  // spaces count
                         {"logs", std::nullopt, std::nullopt},   // case counts
                         {"Logs", 0, std::nullopt}}) {
    EXPECT_EQ(filter_rule_name_check(data.filters, c.text, c.skip), c.error) << c.text;
  }
  EXPECT_EQ(filter_copy_name_check(data.filters, "Logs"), "A filter with that name already exists");
  EXPECT_EQ(filter_copy_name_check(data.filters, ""), "Give the copy a name.");

  filter_rule_add(data, "Logs ");
  filter_rule_duplicate(data, 0, "Logs copy");
  filter_rule_duplicate(data, 9, "gone");  // its rule was deleted meanwhile: nothing
  ASSERT_EQ(data.filters.size(), 3u);
  EXPECT_EQ(data.filters[1].name, "Logs ");
  EXPECT_TRUE(data.filters[1].filter_files && data.filters[1].filter_dirs);
  EXPECT_EQ(data.filters[2].conditions, data.filters[0].conditions);
  EXPECT_EQ(data.sets[0].local, (std::vector<bool>{true, false, false}));  // new ones are off

  // A removal first, then an insertion clamped to the end.
  Filter& edited = data.filters[1];
  filter_conditions_edit(edited, std::nullopt, 0);
  filter_conditions_edit(edited, std::nullopt, 7);
  ASSERT_EQ(edited.conditions.size(), 2u);
  edited.conditions[0].value = "first";
  filter_conditions_edit(edited, 0, 5);
  ASSERT_EQ(edited.conditions.size(), 2u);
  EXPECT_EQ(edited.conditions[0].value, "");
  EXPECT_EQ(edited.conditions[0].kind, FilterKind::Filename);
  filter_condition_set_kind(edited.conditions[0], FilterKind::Date);
  EXPECT_EQ(edited.conditions[0].condition, 0);

  struct Check {
    std::string date;
    std::optional<std::pair<std::size_t, std::string>> failed;
  };
  for (const Check& c : std::vector<Check>{
           {"18/07/2010",
            std::pair<std::size_t, std::string>{
                1, "Enter a date as YYYY-MM-DD, for example 2010-07-18."}},
           {"2010-02-30",
            std::pair<std::size_t, std::string>{
                1, "Enter a date as YYYY-MM-DD, for example 2010-07-18."}},
           {" 2010-07-18 ",
            std::pair<std::size_t, std::string>{1, "A condition is missing its value"}}}) {
    edited.conditions[0].value = c.date;
    EXPECT_EQ(filter_rules_validate(data), c.failed) << c.date;
  }
  edited.conditions[1].value = "x";
  EXPECT_EQ(filter_rules_validate(data), std::nullopt);
  EXPECT_EQ(edited.conditions[0].date,
            std::chrono::year_month_day(std::chrono::year(2010) / 7 / 18));

  // The date compares with an entry's day in the local time zone: 23:30 UTC on the 17th is
  // already the 18th two hours east.
  TzPin pin;
  Filter on_day = rule("Day", {edited.conditions[0]});
  on_day.conditions[0].condition = 1;  // equals
  const std::vector<bool> on = {true};
  const auto late = std::chrono::sys_days(std::chrono::year(2010) / 7 / 17) +
                    std::chrono::hours(23) + std::chrono::minutes(30);
  EXPECT_FALSE(
      storage::filter_apply_to_entry(std::span(&on_day, 1), on, "a", "/a", false, true, 1, late));
  EXPECT_TRUE(storage::filter_apply_to_entry(std::span(&on_day, 1), on, "a", "/a", false, true, 1,
                                             late - std::chrono::hours(2)));
}

TEST(FilterRules, BitChoicesReadTheValueAsANumber) {
  struct Case {
    FilterKind kind;
    std::string value;
    std::size_t shown;
  };
  for (const Case& c : std::vector<Case>{{FilterKind::Permission, "", 0},
                                         {FilterKind::Permission, " 8 ", 5},
                                         {FilterKind::Permission, "+1", 8},
                                         {FilterKind::Permission, "3", 0},
                                         {FilterKind::Attribute, "16", 4},
                                         {FilterKind::Attribute, "-16", 0}}) {
    EXPECT_EQ(filter_bit_choice_index(condition(c.kind, 0, c.value)), c.shown) << c.value;
  }
}

struct FilterWindows : AppFixture {
  std::unique_ptr<AppState> app;
  HeadlessFrames window;
  void SetUp() override {
    write_complete();
    app = start();
    ASSERT_TRUE(app);
  }
  FilterData& live() { return app->documents.filters; }
  std::optional<std::string> answer(const std::string& text) {
    return answer_top_prompt(*app, window, text);
  }
};

TEST_F(FilterWindows, RulesWindowEditsLiveDataAndCancelPutsTheCopyBack) {
  const FilterData opened = live();
  ASSERT_FALSE(opened.filters.empty());
  gui_push_dialog(app->dialogs, std::make_unique<FilterRulesDialog>(live()));
  auto* dialog = dynamic_cast<FilterRulesDialog*>(app->dialogs.back().get());
  bool done = false;
  const auto scene = ui_scene([&](Ui& ui) { done = dialog->show(ui, *app) || done; });
  window.run(scene);
  EXPECT_EQ(dialog->title(), "Rules");

  ASSERT_TRUE(window.click("New rule", scene));
  EXPECT_EQ(answer(opened.filters[0].name), "A filter with that name already exists");
  // The prompt checks the rules as they were when it opened: one added since doesn't count.
  live().filters.push_back(rule("Perms", {}));
  storage::filter_data_normalize(live());
  EXPECT_EQ(answer("Perms"), std::nullopt);
  ASSERT_EQ(live().filters.back().name, "Perms");
  EXPECT_EQ(dialog->selected(), 0u);  // the selection stays

  // A Permission condition with no value shows "owner readable" and takes 256 at once.
  dialog->select(live().filters.size() - 1);
  window.run(scene);
  ASSERT_TRUE(window.click("Add a condition", scene));
  ASSERT_EQ(live().filters.back().conditions.size(), 1u);
  filter_condition_set_kind(live().filters.back().conditions[0], FilterKind::Permission);
  window.run(scene);
  EXPECT_EQ(live().filters.back().conditions[0].value, "256");
  ASSERT_TRUE(window.click("Add a condition below", scene));
  ASSERT_TRUE(window.click("Remove this condition", scene));
  EXPECT_EQ(live().filters.back().conditions.size(), 1u);

  // "OK" refuses a bad date and selects its rule.
  live().filters[0].conditions.push_back(condition(FilterKind::Date, 0, "18/07/2010"));
  ASSERT_TRUE(window.click("OK", scene));
  EXPECT_FALSE(done);
  EXPECT_EQ(dialog->selected(), 0u);
  EXPECT_EQ(boxes(*app).back(),
            (std::pair<std::string, std::string>{
                "Rule can't be saved", "Enter a date as YYYY-MM-DD, for example 2010-07-18."}));
  app->dialogs.pop_back();

  // Deleting the last rule moves the selection to the new last one.
  dialog->select(live().filters.size() - 1);
  ASSERT_TRUE(window.click("Delete", scene));
  window.run(scene);
  EXPECT_EQ(dialog->selected(), live().filters.size() - 1);
  ASSERT_TRUE(window.click("Duplicate", scene));
  EXPECT_EQ(answer(live().filters[dialog->selected()].name),
            "A filter with that name already exists");
  EXPECT_EQ(answer("Copy"), std::nullopt);

  ASSERT_TRUE(window.click("Cancel", scene));
  EXPECT_TRUE(done);
  EXPECT_EQ(live(), opened);

  // Closing by the frame puts the copy back too; with no rules the buttons are dimmed.
  FilterRulesDialog empty(live());
  live().filters.clear();
  live().sets.clear();
  bool closed = false;
  const auto empty_scene = ui_scene([&](Ui& ui) { closed = empty.show(ui, *app) || closed; });
  window.run(empty_scene);
  EXPECT_NE(window.probe().find("Pick a rule on the left."), nullptr);
  for (const char* label : {"Delete", "Rename", "Duplicate"}) {
    EXPECT_FALSE(window.probe().find(label)->enabled) << label;
  }
  empty.on_close(*app);
  EXPECT_EQ(live(), opened);
}

TEST_F(FilterWindows, PresetsAndTheRulesGrid) {
  FilterData& data = live();
  storage::filter_data_normalize(data);
  data.current_set = 0;
  AppDialogPtr pending;

  filter_preset_delete(pending, data);  // the built-in set stays
  auto* box = dynamic_cast<MessageBox*>(pending.get());
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->title(), "Preset");
  EXPECT_EQ(box->message(), "This filter set can't be removed.");
  EXPECT_EQ(data.sets.size(), 1u);

  filter_set_tick(data, storage::FilterSide::Remote, 0, true);
  filter_preset_save_as(pending, data);
  app->dialogs.push_back(std::move(pending));
  EXPECT_EQ(answer(""), "Give the filter set a name.");
  EXPECT_EQ(answer(data.sets[0].name), "A filter set with that name already exists");
  EXPECT_EQ(answer("Mine"), std::nullopt);
  ASSERT_EQ(data.sets.size(), 2u);
  EXPECT_EQ(data.current_set, 1u);
  EXPECT_EQ(data.sets[1].remote, data.sets[0].remote);  // the ticks are copied
  EXPECT_TRUE(data.sets[1].remote[0]);

  filter_preset_rename(pending, data);
  app->dialogs.push_back(std::move(pending));
  EXPECT_EQ(answer("Mine, renamed"), std::nullopt);
  EXPECT_EQ(data.sets[1].name, "Mine, renamed");

  // Deleting the current set makes the one before it current.
  filter_preset_delete(pending, data);
  EXPECT_EQ(pending, nullptr);
  EXPECT_EQ(data.sets.size(), 1u);
  EXPECT_EQ(data.current_set, 0u);

  // The grid: header, one row per rule, "All" / "None" per side; a rule added later is off.
  bool opened_rules = false;
  const auto scene = ui_scene([&](Ui& ui) {
    filter_toggle_apply(data, filter_preset_row(ui, data), pending);
    filter_toggle_apply(data, filter_rules_grid(ui, data), pending);
    if (pending && dynamic_cast<FilterRulesDialog*>(pending.get())) opened_rules = true;
  });
  window.run(scene);
  const std::string first = data.filters[0].name;
  EXPECT_TRUE(window.probe().find(first + " on the server")->selected);
  ASSERT_TRUE(window.click("All on this computer", scene));
  for (bool on : data.sets[0].local) EXPECT_TRUE(on);
  ASSERT_TRUE(window.click("None on the server", scene));
  for (bool on : data.sets[0].remote) EXPECT_FALSE(on);
  ASSERT_TRUE(window.click(first + " on the server", scene));
  EXPECT_TRUE(data.sets[0].remote[0]);
  filter_rule_add(data, "Later");
  EXPECT_FALSE(data.sets[0].local.back());
  EXPECT_FALSE(data.sets[0].remote.back());
  ASSERT_TRUE(window.click("Edit rules\xe2\x80\xa6", scene));
  EXPECT_TRUE(opened_rules);

  // Drawing alone changes nothing: the controls return what was asked for.
  const storage::FilterData before_draw = data;
  FilterToggleChange asked;
  const auto draw_only = ui_scene([&](Ui& ui) {
    if (auto change = filter_rules_grid(ui, data); change.kind != FilterToggleChange::Kind::None) {
      asked = change;
    }
  });
  window.run(draw_only);
  ASSERT_TRUE(window.click("None on this computer", draw_only));
  EXPECT_EQ(data.sets[0].local, before_draw.sets[0].local);
  EXPECT_EQ(asked.kind, FilterToggleChange::Kind::SelectAll);
  EXPECT_EQ(asked.side, storage::FilterSide::Local);
  EXPECT_FALSE(asked.on);

  data.filters.clear();
  window.run(scene);
  EXPECT_NE(window.probe().find("This computer"), nullptr);
  EXPECT_NE(window.probe().find("All on the server"), nullptr);
}

}  // namespace
}  // namespace quillon::gui::testing
