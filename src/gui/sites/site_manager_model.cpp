/*
 * Finds and changes entries in the working copy of the two site trees and keeps the selection in
 * step. A selection names a tree, a path of child positions and, for a place, an index into the
 * site's bookmarks; lookups walk that path afresh, because pointers into the nested vectors go
 * stale as soon as a list grows or shrinks. The editing functions therefore find the list, change
 * it, and then point the selection at the new position. New names and removals arrive through the
 * pending cell, which a dialog fills and site_manager_apply_pending empties. A path that leads
 * nowhere gives null, no value or false, and the trees stay as they are.
 */
#include "gui/sites/site_manager_model.hpp"

#include <algorithm>

#include "storage/sites.hpp"

namespace quillon::gui {

namespace {

using storage::SiteNode;

constexpr std::string_view kUntitledSite = "Untitled site";
constexpr std::string_view kUntitledGroup = "Untitled group";
constexpr std::string_view kUntitledPlace = "Untitled place";

// Walks one level per index: {2, 0} takes the third root node, which must be a folder, and then
// its first child. An empty path, an index past the end or a site in the middle of the path gives
// null. The return type follows the constness of the tree, so one body serves both overloads of
// site_tree_resolve.
template <class Tree>
auto resolve(Tree& tree, std::span<const std::size_t> path) -> decltype(&tree.front()) {
  if (path.empty()) return nullptr;
  auto* level = &tree;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] >= level->size()) return nullptr;
    auto& node = (*level)[path[i]];
    if (i + 1 == path.size()) return &node;
    if (node.folder() == nullptr) return nullptr;
    level = &node.folder()->children;
  }
  return nullptr;
}

// Also true for the root of the user's tree, where the path is empty; callers that need an actual
// entry have to check for that themselves.
bool selection_is_user_entry(const SiteManagerModel& model) {
  return model.selection.kind != SiteSelectionKind::Nothing &&
         model.selection.tree == SiteTreeId::Own;
}

// The places of the selected site, for a place selection.
std::vector<core::Bookmark>* selected_places(SiteManagerModel& model) {
  core::Site* site = selected_site(model);
  return site != nullptr ? &site->bookmarks : nullptr;
}

}  // namespace

std::vector<SiteNode>& site_tree_of(storage::SiteTrees& trees, SiteTreeId tree) {
  return tree == SiteTreeId::Own ? trees.own_sites : trees.predefined_sites;
}

const std::vector<SiteNode>& site_tree_of(const storage::SiteTrees& trees, SiteTreeId tree) {
  return tree == SiteTreeId::Own ? trees.own_sites : trees.predefined_sites;
}

SiteNode* site_tree_resolve(std::vector<SiteNode>& tree, std::span<const std::size_t> path) {
  return resolve(tree, path);
}

const SiteNode* site_tree_resolve(const std::vector<SiteNode>& tree,
                                  std::span<const std::size_t> path) {
  return resolve(tree, path);
}

std::vector<SiteNode>* site_tree_children(std::vector<SiteNode>& tree,
                                          std::span<const std::size_t> path) {
  // Here an empty path means the root list, whereas site_tree_resolve gives null for it. The
  // pointer is good until a list above it changes.
  if (path.empty()) return &tree;
  SiteNode* node = site_tree_resolve(tree, path);
  return node != nullptr && node->folder() != nullptr ? &node->folder()->children : nullptr;
}

// For a place this is the node of its site, because a place selection keeps the site's path and
// adds an index.
SiteNode* selected_node(SiteManagerModel& model) {
  if (model.selection.kind == SiteSelectionKind::Nothing) return nullptr;
  return site_tree_resolve(site_tree_of(model.trees, model.selection.tree), model.selection.path);
}

const SiteNode* selected_node(const SiteManagerModel& model) {
  if (model.selection.kind == SiteSelectionKind::Nothing) return nullptr;
  return site_tree_resolve(site_tree_of(model.trees, model.selection.tree), model.selection.path);
}

// Null for a folder as well as for a path that leads nowhere.
core::Site* selected_site(SiteManagerModel& model) {
  SiteNode* node = selected_node(model);
  return node != nullptr ? node->site() : nullptr;
}

const core::Site* selected_site(const SiteManagerModel& model) {
  const SiteNode* node = selected_node(model);
  return node != nullptr ? node->site() : nullptr;
}

// Nothing selected and the root of a tree both count as a section. A path that can't be resolved
// still comes out as Site or Place, so the result doesn't prove that the node exists.
SiteRowKind selection_row_kind(const SiteManagerModel& model) {
  if (model.selection.kind == SiteSelectionKind::Nothing || model.selection.path.empty()) {
    return SiteRowKind::Section;
  }
  const SiteNode* node = selected_node(model);
  if (node != nullptr && node->is_folder()) return SiteRowKind::Folder;
  return model.selection.kind == SiteSelectionKind::Place ? SiteRowKind::Place : SiteRowKind::Site;
}

// With nothing selected, adding is offered because new entries then go to the root of the user's
// tree. A folder there offers add and modify but no place, and a predefined site offers none of
// the three.
SiteManagerOffers site_manager_offers(const SiteManagerModel& model) {
  const bool own =
      model.selection.kind == SiteSelectionKind::Nothing || model.selection.tree == SiteTreeId::Own;
  const SiteRowKind kind = selection_row_kind(model);
  SiteManagerOffers offers;
  offers.add = own;
  offers.modify = own && kind != SiteRowKind::Section;
  offers.add_place = own && (kind == SiteRowKind::Site || kind == SiteRowKind::Place);
  return offers;
}

// Relies on a node being either a folder or a site: when folder() is null, site() is used
// unchecked.
const std::string& site_node_name(const SiteNode& node) {
  return node.folder() != nullptr ? node.folder()->name : node.site()->name;
}

std::vector<std::string> site_tree_child_names(std::span<const SiteNode> entries) {
  std::vector<std::string> names;
  names.reserve(entries.size());
  for (const SiteNode& node : entries) names.push_back(site_node_name(node));
  return names;
}

std::vector<std::string> place_names(std::span<const core::Bookmark> places) {
  std::vector<std::string> names;
  names.reserve(places.size());
  for (const core::Bookmark& place : places) names.push_back(place.name);
  return names;
}

// Gives the name to start from and the names it must not clash with: the other places of the site
// for a place, the entries of the same list for a site or folder.
std::optional<NamePromptTarget> site_name_prompt_target(const SiteManagerModel& model) {
  const SiteSelection& selection = model.selection;
  if (selection.kind == SiteSelectionKind::Nothing || selection.path.empty()) return std::nullopt;
  NamePromptTarget target;
  if (selection.kind == SiteSelectionKind::Place) {
    const core::Site* site = selected_site(model);
    if (site == nullptr || selection.place_index >= site->bookmarks.size()) return std::nullopt;
    target.current = site->bookmarks[selection.place_index].name;
    target.siblings = place_names(site->bookmarks);
  } else {
    const SiteNode* node = selected_node(model);
    if (node == nullptr) return std::nullopt;
    target.current = site_node_name(*node);
    const auto& tree = site_tree_of(model.trees, selection.tree);
    // The path without its last index: {1, 4} gives {1}, and {4} gives an empty path, meaning the
    // root list.
    const std::span<const std::size_t> parent(selection.path.data(), selection.path.size() - 1);
    // The parent needs no null check, since the node itself was resolved through it and it must
    // therefore be a folder.
    const std::vector<SiteNode>* siblings =
        parent.empty() ? &tree : &site_tree_resolve(tree, parent)->folder()->children;
    target.siblings = site_tree_child_names(*siblings);
  }
  // The entry's own name is taken out, so keeping it doesn't count as a clash. std::erase removes
  // every equal name.
  std::erase(target.siblings, target.current);
  return target;
}

core::Site site_new_record(std::string name) {
  core::Site site;
  site.name = std::move(name);
  site.server.protocol = core::kProtocolFtp;
  // The standard FTP control port, matching the protocol set above.
  site.server.port = 21;
  site.credentials = core::credentials_default();
  return site;
}

// A new entry goes to the end of a list: inside the selected folder, or beside the selected site
// or the site of the selected place. Without a selected entry in the user's tree it goes to the
// root. If folder {1} has three children, selecting the folder or its child {1, 0} both lead to
// {1, 3}.
bool site_manager_add_entry(SiteManagerModel& model, bool group) {
  // The target list, always in the user's tree.
  std::vector<std::size_t> parent;
  const SiteSelection& selection = model.selection;
  if (selection.kind != SiteSelectionKind::Nothing && !selection.path.empty() &&
      selection.tree == SiteTreeId::Own) {
    const SiteNode* node = selected_node(model);
    if (node == nullptr) return false;
    parent = selection.path;
    // For a site or a place the last index is the site itself, so dropping it leaves the list that
    // holds the site.
    if (!node->is_folder() || selection.kind == SiteSelectionKind::Place) parent.pop_back();
  }
  std::vector<SiteNode>* target = site_tree_children(model.trees.own_sites, parent);
  if (target == nullptr) return false;
  const std::vector<std::string> names = site_tree_child_names(*target);
  std::string name = storage::site_unique_copy_name(names, group ? kUntitledGroup : kUntitledSite);
  if (group) {
    storage::SiteFolder folder;
    folder.name = std::move(name);
    folder.expanded = true;
    target->push_back(SiteNode{std::move(folder)});
  } else {
    target->push_back(SiteNode{site_new_record(std::move(name))});
  }
  // Taken after the push, so size() - 1 is the new entry, and the parent's path becomes the
  // entry's path.
  parent.push_back(target->size() - 1);
  model.selection = SiteSelection::entry(SiteTreeId::Own, std::move(parent));
  // Asks the next drawn frame to bring the new row into view.
  model.scroll_to_selection = true;
  return true;
}

bool site_manager_add_place(SiteManagerModel& model) {
  // Places can be added to sites of the user's tree alone; for a folder or a root the lookup below
  // gives null and nothing is added.
  if (!selection_is_user_entry(model)) return false;
  std::vector<core::Bookmark>* places = selected_places(model);
  if (places == nullptr) return false;
  core::Bookmark place;
  place.name = storage::site_unique_copy_name(place_names(*places), kUntitledPlace);
  places->push_back(std::move(place));
  // The path stays the site's own, so this works alike whether the site or one of its places was
  // selected.
  model.selection =
      SiteSelection::place(model.selection.tree, model.selection.path, places->size() - 1);
  model.scroll_to_selection = true;
  return true;
}

// Puts the copy right after the original and selects it: a copy of entry 2 becomes entry 3, and
// the later ones move up by one.
bool site_manager_duplicate(SiteManagerModel& model) {
  if (!selection_is_user_entry(model) || model.selection.path.empty()) return false;
  if (model.selection.kind == SiteSelectionKind::Place) {
    std::vector<core::Bookmark>* places = selected_places(model);
    const std::size_t index = model.selection.place_index;
    if (places == nullptr || index >= places->size()) return false;
    // Copied by value first, because the insert may move the elements and leave a reference into
    // the list dangling.
    core::Bookmark copy = (*places)[index];
    copy.name = storage::site_unique_copy_name(place_names(*places), copy.name);
    places->insert(places->begin() + static_cast<std::ptrdiff_t>(index + 1), std::move(copy));
    model.selection.place_index = index + 1;
  } else {
    std::vector<std::size_t> parent = model.selection.path;
    const std::size_t index = parent.back();
    parent.pop_back();
    std::vector<SiteNode>* list = site_tree_children(model.trees.own_sites, parent);
    if (list == nullptr || index >= list->size()) return false;
    // Copying a folder takes its whole subtree along. Only the top node needs a new name, as the
    // names below it sit in a list of their own.
    SiteNode copy = (*list)[index];
    const std::string name =
        storage::site_unique_copy_name(site_tree_child_names(*list), site_node_name(copy));
    if (copy.folder() != nullptr) {
      copy.folder()->name = name;
    } else {
      copy.site()->name = name;
    }
    list->insert(list->begin() + static_cast<std::ptrdiff_t>(index + 1), std::move(copy));
    model.selection.path.back() = index + 1;
  }
  model.scroll_to_selection = true;
  return true;
}

void site_manager_apply_pending(SiteManagerModel& model) {
  // Moving out of an optional leaves it holding a moved-from value, so the reset is needed;
  // without it the next frame would apply a pending change again. The cell is emptied even when
  // nothing is selected, which drops the answer.
  std::optional<PendingName> pending = std::move(*model.pending);
  model.pending->reset();
  if (!pending || model.selection.kind == SiteSelectionKind::Nothing) return;
  SiteSelection& selection = model.selection;
  if (std::holds_alternative<RemovalMark>(*pending)) {
    if (selection.kind == SiteSelectionKind::Place) {
      std::vector<core::Bookmark>* places = selected_places(model);
      if (places != nullptr && selection.place_index < places->size()) {
        places->erase(places->begin() + static_cast<std::ptrdiff_t>(selection.place_index));
      }
      // The selection falls back to the site that held the place, since the old index would now
      // name the next place or none.
      selection = SiteSelection::entry(selection.tree, selection.path);
      return;
    }
    // An entry of the predefined tree is not erased; it merely loses the selection below.
    if (selection.tree == SiteTreeId::Own && !selection.path.empty()) {
      std::vector<std::size_t> parent = selection.path;
      const std::size_t index = parent.back();
      parent.pop_back();
      std::vector<SiteNode>* list = site_tree_children(model.trees.own_sites, parent);
      if (list != nullptr && index < list->size()) {
        list->erase(list->begin() + static_cast<std::ptrdiff_t>(index));
      }
    }
    // Cleared because the same path would now name the following sibling: once {0, 2} is gone, the
    // former {0, 3} is found there.
    selection = SiteSelection{};
    return;
  }
  std::string name = std::get<std::string>(std::move(*pending));
  if (selection.kind == SiteSelectionKind::Place) {
    std::vector<core::Bookmark>* places = selected_places(model);
    if (places != nullptr && selection.place_index < places->size()) {
      (*places)[selection.place_index].name = std::move(name);
    }
    return;
  }
  // The root of a tree has no node, so a name arriving for it changes nothing. The name is stored
  // as given; the check against the siblings belongs to the prompt.
  if (SiteNode* node = selected_node(model)) {
    if (node->folder() != nullptr) {
      node->folder()->name = std::move(name);
    } else {
      node->site()->name = std::move(name);
    }
  }
}

}  // namespace quillon::gui
