// The site manager's tree operations and naming rules on a working copy, without a window.
#include "gui/sites/site_manager_model.hpp"

#include <gtest/gtest.h>

#include "gui/sites/site_editor_model.hpp"
#include "gui/sites/site_tree_panel.hpp"
#include "storage/sites.hpp"

namespace quillon::gui {
namespace {

using storage::SiteFolder;
using storage::SiteNode;

// Builds small site trees by hand, points the selection at an entry or a place, runs one
// operation, then checks both the tree and where the selection ended up. Paths are child indexes
// from the root, so {0, 1} is the second child of the first entry and an empty path is the tree's
// heading. Adding and duplicating act at once and return whether they did anything, while renames
// and removals wait in model.pending until they are applied. Later steps in a test often rely on
// the selection an earlier one left, so their order matters.
SiteNode site_node(std::string name) { return SiteNode{site_new_record(std::move(name))}; }

// The children come by value and are moved in, so nested calls can build a whole subtree in one
// expression.
SiteNode folder_node(std::string name, std::vector<SiteNode> children) {
  return SiteNode{SiteFolder{std::move(name), false, std::move(children)}};
}

// The looked-up list is dereferenced without a check, so the path has to be empty, for the root,
// or lead to an existing folder.
std::vector<std::string> names_at(const SiteManagerModel& model, std::vector<std::size_t> path) {
  // The const is dropped only for the lookup; this helper changes nothing through the reference.
  auto& tree = const_cast<std::vector<SiteNode>&>(model.trees.own_sites);
  return site_tree_child_names(*site_tree_children(tree, path));
}

// Work/{Web, Mail/{}}, Build, and a predefined "Demo".
SiteManagerModel sample() {
  // The paths used by the tests follow from this order: Work is {0}, Web {0, 0}, Mail {0, 1} and
  // Build {1} in the own tree, and Demo is {0} in the predefined one.
  SiteManagerModel model;
  model.trees.own_sites.push_back(folder_node("Work", {site_node("Web"), folder_node("Mail", {})}));
  model.trees.own_sites.push_back(site_node("Build"));
  model.trees.predefined_sites.push_back(site_node("Demo"));
  return model;
}

TEST(SiteManagerModel, AddingSitesAndGroupsNamesThemUniquelyWhereTheSelectionSays) {
  SiteManagerModel empty;
  // Each new site becomes the selection, yet the next one lands beside it, because a selected site
  // passes the new entry on to the list that holds it.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(site_manager_add_entry(empty, false));
  EXPECT_EQ(names_at(empty, {}), (std::vector<std::string>{"Untitled site", "Copy of Untitled site",
                                                           "Copy (2) of Untitled site"}));
  EXPECT_EQ(empty.selection, SiteSelection::entry(SiteTreeId::Own, {2}));
  const core::Site& fresh = *empty.trees.own_sites[0].site();
  EXPECT_EQ(fresh.server.protocol, core::kProtocolFtp);
  EXPECT_EQ(fresh.server.port, 21);
  EXPECT_EQ(fresh.credentials.logon_type, core::LogonType::Anonymous);

  struct Case {
    const char* what;
    SiteSelection selection;
    bool group;
    // Path of the list that has to receive the new entry, not of the entry itself.
    std::vector<std::size_t> target;
  };
  // A folder takes the entry in, a site or one of its places hands it to the surrounding list, and
  // everything else falls back to the root of the own tree. "Build" has no places, so the place
  // case also shows that adding an entry needs only the site's path to resolve.
  const std::vector<Case> cases = {
      {"nothing selected", SiteSelection{}, false, {}},
      {"a heading", SiteSelection::entry(SiteTreeId::Own, {}), true, {}},
      {"a folder", SiteSelection::entry(SiteTreeId::Own, {0}), false, {0}},
      {"a site in a folder", SiteSelection::entry(SiteTreeId::Own, {0, 0}), true, {0}},
      {"a place of a site", SiteSelection::place(SiteTreeId::Own, {1}, 0), false, {}},
      {"the predefined tree", SiteSelection::entry(SiteTreeId::Predefined, {0}), false, {}},
  };
  for (const Case& c : cases) {
    SiteManagerModel model = sample();
    model.selection = c.selection;
    // The old count is also the index of an appended entry: "Work" holds two children, so a site
    // added there is expected at {0, 2}.
    const std::size_t before = names_at(model, c.target).size();
    ASSERT_TRUE(site_manager_add_entry(model, c.group)) << c.what;
    const std::vector<std::string> after = names_at(model, c.target);
    ASSERT_EQ(after.size(), before + 1) << c.what;
    EXPECT_EQ(after.back(), c.group ? "Untitled group" : "Untitled site") << c.what;
    std::vector<std::size_t> expected = c.target;
    expected.push_back(before);
    EXPECT_EQ(model.selection, SiteSelection::entry(SiteTreeId::Own, expected)) << c.what;
    // A new group starts out expanded.
    if (c.group) {
      EXPECT_TRUE(site_tree_resolve(model.trees.own_sites, expected)->folder()->expanded);
    }
    EXPECT_EQ(model.trees.predefined_sites.size(), 1u) << c.what;
  }

  SiteManagerModel stale = sample();
  // "Work" has only the indexes 0 and 1, so this path leads nowhere; the call has to refuse and
  // leave the whole tree as it was.
  stale.selection = SiteSelection::entry(SiteTreeId::Own, {0, 7});
  EXPECT_FALSE(site_manager_add_entry(stale, false));
  EXPECT_EQ(stale.trees.own_sites, sample().trees.own_sites);
}

TEST(SiteManagerModel, DuplicatesGoRightAfterTheSourceWithCopyNames) {
  SiteManagerModel model;
  model.trees.own_sites = {site_node("Web"), site_node("Other")};
  model.selection = SiteSelection::entry(SiteTreeId::Own, {0});
  ASSERT_TRUE(site_manager_duplicate(model));
  EXPECT_EQ(model.selection, SiteSelection::entry(SiteTreeId::Own, {1}));
  ASSERT_TRUE(site_manager_duplicate(model));  // the copy is selected now
  // Going back to "Web" makes the name "Copy of Web" collide with the first copy, so this one
  // becomes "Copy (2) of Web". It is inserted at index 1 and pushes both older copies down, which
  // is why it comes before them in the list.
  model.selection = SiteSelection::entry(SiteTreeId::Own, {0});
  ASSERT_TRUE(site_manager_duplicate(model));
  EXPECT_EQ(names_at(model, {}), (std::vector<std::string>{"Web", "Copy (2) of Web", "Copy of Web",
                                                           "Copy of Copy of Web", "Other"}));

  // A folder is copied whole; only the top copy is renamed.
  SiteManagerModel folders = sample();
  folders.selection = SiteSelection::entry(SiteTreeId::Own, {0});
  ASSERT_TRUE(site_manager_duplicate(folders));
  EXPECT_EQ(names_at(folders, {}), (std::vector<std::string>{"Work", "Copy of Work", "Build"}));
  // The children keep their names although the original folder holds the same ones, since a name
  // only has to be unique among its siblings.
  EXPECT_EQ(names_at(folders, {1}), (std::vector<std::string>{"Web", "Mail"}));

  // Places of one site.
  SiteManagerModel places;
  core::Site site = site_new_record("S");
  // Only "Docs" has linked browsing switched on, so finding it on the copy shows that the other
  // fields are duplicated along with the name.
  site.bookmarks = {core::Bookmark{"Docs", "/tmp", std::nullopt, true, false},
                    core::Bookmark{"Logs", "/var", std::nullopt, false, false}};
  places.trees.own_sites.push_back(SiteNode{site});
  places.selection = SiteSelection::place(SiteTreeId::Own, {0}, 0);
  ASSERT_TRUE(site_manager_duplicate(places));
  const auto& copied = places.trees.own_sites[0].site()->bookmarks;
  ASSERT_EQ(place_names(copied), (std::vector<std::string>{"Docs", "Copy of Docs", "Logs"}));
  EXPECT_TRUE(copied[1].sync_browsing);
  EXPECT_EQ(copied[1].local_dir, "/tmp");
  EXPECT_EQ(places.selection, SiteSelection::place(SiteTreeId::Own, {0}, 1));

  // Nothing in the predefined tree is copied.
  SiteManagerModel predefined = sample();
  predefined.selection = SiteSelection::entry(SiteTreeId::Predefined, {0});
  EXPECT_FALSE(site_manager_duplicate(predefined));
}

// The pending slot holds either a new name or a removal mark. It is applied to whatever is
// selected at that moment, so the selection has to be right before each call.
TEST(SiteManagerModel, PendingNamesAndRemovalsApplyToTheSelection) {
  SiteManagerModel model = sample();
  model.selection = SiteSelection::entry(SiteTreeId::Own, {0, 0});
  *model.pending = PendingName{std::string("Website")};
  site_manager_apply_pending(model);
  EXPECT_EQ(names_at(model, {0}), (std::vector<std::string>{"Website", "Mail"}));
  // The slot is emptied after use; otherwise the next call would apply the same name again.
  EXPECT_FALSE(model.pending->has_value());

  ASSERT_TRUE(site_manager_add_place(model));
  EXPECT_EQ(model.selection, SiteSelection::place(SiteTreeId::Own, {0, 0}, 0));
  // A place is selected by now, and the second place still goes to the same site, after the first.
  ASSERT_TRUE(site_manager_add_place(model));
  // This refers to the list inside the tree, so it shows the later rename and removal without a
  // new lookup. It must not be used once "Work" is removed further down, as that destroys the
  // site.
  const auto& places =
      site_tree_resolve(model.trees.own_sites, std::vector<std::size_t>{0, 0})->site()->bookmarks;
  EXPECT_EQ(place_names(places),
            (std::vector<std::string>{"Untitled place", "Copy of Untitled place"}));
  *model.pending = PendingName{std::string("Assets")};
  // The selection is still the place added last, so the name goes to that place and not to its
  // site.
  site_manager_apply_pending(model);
  EXPECT_EQ(places[1].name, "Assets");

  // Removing a place selects its site; removing an entry selects nothing.
  *model.pending = PendingName{RemovalMark{}};
  site_manager_apply_pending(model);
  EXPECT_EQ(place_names(places), (std::vector<std::string>{"Untitled place"}));
  EXPECT_EQ(model.selection, SiteSelection::entry(SiteTreeId::Own, {0, 0}));
  model.selection = SiteSelection::entry(SiteTreeId::Own, {0});
  *model.pending = PendingName{RemovalMark{}};
  site_manager_apply_pending(model);
  EXPECT_EQ(names_at(model, {}), (std::vector<std::string>{"Build"}));
  // "Build" has moved up to index 0, so a selection kept at {0} would now point at a different
  // entry.
  EXPECT_EQ(model.selection, SiteSelection{});

  // With nothing selected a pending value is dropped.
  *model.pending = PendingName{std::string("Lost")};
  site_manager_apply_pending(model);
  EXPECT_EQ(names_at(model, {}), (std::vector<std::string>{"Build"}));
  // A value left waiting here would rename whichever entry is selected next.
  EXPECT_FALSE(model.pending->has_value());

  // A stale path removes nothing and clears the selection.
  model.selection = SiteSelection::entry(SiteTreeId::Own, {5});
  *model.pending = PendingName{RemovalMark{}};
  site_manager_apply_pending(model);
  EXPECT_EQ(names_at(model, {}), (std::vector<std::string>{"Build"}));
  EXPECT_EQ(model.selection, SiteSelection{});
}

TEST(SiteManagerModel, NamePromptChecksAgainstSiblingsOnly) {
  SiteManagerModel model = sample();
  model.selection = SiteSelection::entry(SiteTreeId::Own, {1});  // "Build" beside folder "Work"
  // The target carries the current name and the names to check against. Its own name is not among
  // the siblings, which is why "Build" passes below.
  auto target = site_name_prompt_target(model);
  ASSERT_TRUE(target);
  EXPECT_EQ(target->current, "Build");
  struct Case {
    const char* name;
    // No value means the name is accepted.
    std::optional<std::string> message;
  };
  const std::vector<Case> cases = {
      {"Build", std::nullopt},  // keeping its own name
      {"Work", "Something with that name already exists here."},
      {"work", std::nullopt},  // letter case differs
      {"Build ", "The name can't start or end with a space."},
      {" Build", "The name can't start or end with a space."},
      {"", "Enter a name."},
      {"Web", std::nullopt},  // a name inside the folder is not a sibling
  };
  for (const Case& c : cases) {
    EXPECT_EQ(storage::site_name_validate(c.name, target->siblings), c.message) << c.name;
  }

  // Places: the other places of the same site only.
  core::Site a = site_new_record("A");
  a.bookmarks = {core::Bookmark{"Docs", "/tmp", std::nullopt, false, false},
                 core::Bookmark{"Logs", "/var", std::nullopt, false, false}};
  core::Site b = site_new_record("B");
  b.bookmarks = {core::Bookmark{"Media", "/srv", std::nullopt, false, false}};
  SiteManagerModel places;
  places.trees.own_sites = {SiteNode{a}, SiteNode{b}};
  places.selection = SiteSelection::place(SiteTreeId::Own, {0}, 1);
  target = site_name_prompt_target(places);
  ASSERT_TRUE(target);
  EXPECT_EQ(target->current, "Logs");
  // The result is the message, so true means refused: "Docs" belongs to the same site, while
  // "Media" is a place of the other one and stays free to use.
  EXPECT_TRUE(storage::site_name_validate("Docs", target->siblings));
  EXPECT_FALSE(storage::site_name_validate("Media", target->siblings));

  // A heading has no name to change, and index 9 is past the site's two places, so neither gives a
  // target.
  places.selection = SiteSelection::entry(SiteTreeId::Own, {});
  EXPECT_FALSE(site_name_prompt_target(places));
  places.selection = SiteSelection::place(SiteTreeId::Own, {0}, 9);
  EXPECT_FALSE(site_name_prompt_target(places));
}

TEST(SiteManagerModel, OffersAndRowMenusFollowTheTreeAndKind) {
  struct Case {
    const char* what;
    SiteSelection selection;
    SiteRowKind kind;
    bool add, add_place, modify;
  };
  // Kind and offers don't depend on the path resolving: the stale {9} counts as a site with
  // everything offered, and it is left to the operation to refuse. In the predefined tree even
  // adding is not offered, although the add call itself would put the entry in the own tree.
  const std::vector<Case> cases = {
      {"nothing", SiteSelection{}, SiteRowKind::Section, true, false, false},
      {"heading", SiteSelection::entry(SiteTreeId::Own, {}), SiteRowKind::Section, true, false,
       false},
      {"folder", SiteSelection::entry(SiteTreeId::Own, {0}), SiteRowKind::Folder, true, false,
       true},
      {"site", SiteSelection::entry(SiteTreeId::Own, {1}), SiteRowKind::Site, true, true, true},
      {"place", SiteSelection::place(SiteTreeId::Own, {1}, 0), SiteRowKind::Place, true, true,
       true},
      {"stale", SiteSelection::entry(SiteTreeId::Own, {9}), SiteRowKind::Site, true, true, true},
      {"predefined site", SiteSelection::entry(SiteTreeId::Predefined, {0}), SiteRowKind::Site,
       false, false, false},
  };
  for (const Case& c : cases) {
    SiteManagerModel model = sample();
    model.selection = c.selection;
    EXPECT_EQ(selection_row_kind(model), c.kind) << c.what;
    const SiteManagerOffers offers = site_manager_offers(model);
    EXPECT_EQ(offers.add, c.add) << c.what;
    EXPECT_EQ(offers.add_place, c.add_place) << c.what;
    EXPECT_EQ(offers.modify, c.modify) << c.what;
  }
  // Turns a row menu into one digit per entry, in menu order, with 1 for enabled, so a single
  // string comparison checks both the states and the number of entries.
  const auto enabled = [](SiteRowKind kind, SiteTreeId tree) {
    std::string out;
    for (const auto& entry : site_tree_row_menu_entries(kind, tree))
      out += entry.enabled ? '1' : '0';
    return out;
  };
  // A predefined site keeps just the first of the seven entries.
  EXPECT_EQ(enabled(SiteRowKind::Site, SiteTreeId::Predefined), "1000000");
  EXPECT_EQ(enabled(SiteRowKind::Site, SiteTreeId::Own), "1111111");
  // A folder loses the first and fourth entries, and a heading keeps only the second and third.
  EXPECT_EQ(enabled(SiteRowKind::Folder, SiteTreeId::Own), "0110111");
  EXPECT_EQ(enabled(SiteRowKind::Section, SiteTreeId::Own), "0110000");
}

}  // namespace
}  // namespace quillon::gui
