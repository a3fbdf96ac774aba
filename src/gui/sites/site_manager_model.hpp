#pragma once
// The site manager's model, without the toolkit: the selection and how it resolves in the two
// site trees, the pending-name cell shared with the naming prompt and the removal question,
// the tree operations (add a site, a group or a place, rename, duplicate, remove) and the
// naming rules. The window (gui/sites/site_manager.hpp) draws it; tests drive it directly.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/server.hpp"
#include "storage/site_tree.hpp"

namespace quillon::gui {

enum class SiteSelectionKind : std::uint8_t { Entry = 0, Place = 1, Nothing = 2 };
// Which tree: the user's sites ("Your sites") or the predefined ones ("Bundled").
enum class SiteTreeId : std::uint8_t { Own = 0, Predefined = 1 };

// What is selected: an entry (folder or site) or a place of a site, by the child indices from
// the root of its tree; an empty path is the section heading itself.
struct SiteSelection {
  SiteSelectionKind kind = SiteSelectionKind::Nothing;
  std::size_t place_index = 0;
  std::vector<std::size_t> path;
  SiteTreeId tree = SiteTreeId::Own;

  static SiteSelection entry(SiteTreeId tree, std::vector<std::size_t> path) {
    return {SiteSelectionKind::Entry, 0, std::move(path), tree};
  }
  static SiteSelection place(SiteTreeId tree, std::vector<std::size_t> site_path,
                             std::size_t index) {
    return {SiteSelectionKind::Place, index, std::move(site_path), tree};
  }
  // Kind, tree and path equal, and the place index for places; nothing equals nothing.
  friend bool operator==(const SiteSelection& a, const SiteSelection& b) {
    if (a.kind != b.kind) return false;
    if (a.kind == SiteSelectionKind::Nothing) return true;
    return a.tree == b.tree && a.path == b.path &&
           (a.kind != SiteSelectionKind::Place || a.place_index == b.place_index);
  }
};

enum class SiteManagerAction : std::uint8_t {
  Connect = 0,
  AddSite = 1,
  AddGroup = 2,
  AddPlace = 3,
  Rename = 4,
  Remove = 5,
  Duplicate = 6,
  None = 255,
};

// The kind of a tree row and of a selection: 0 section heading (or nothing), 1 folder, 2 site,
// 3 place.
enum class SiteRowKind : std::uint8_t { Section = 0, Folder = 1, Site = 2, Place = 3 };

// The site editor's text buffers: the fields typed as text, copied into the record by
// site_editor_apply_fields (gui/sites/site_editor_model.hpp).
struct SiteEditorBuffer {
  std::string port_text;           // empty: the protocol's usual port
  std::string server_folder_text;  // the site's default server folder, or the place's
  std::int64_t clock_hours = 0;
  std::int64_t clock_minutes = 0;
  std::int64_t connection_limit = 0;

  friend bool operator==(const SiteEditorBuffer&, const SiteEditorBuffer&) = default;
};

// What the naming prompt or the removal question hands back to the window.
struct RemovalMark {
  friend bool operator==(const RemovalMark&, const RemovalMark&) = default;
};
using PendingName = std::variant<RemovalMark, std::string>;
// Shared by the window, the naming prompt and the removal question (window thread only). A
// later result replaces one not yet applied; the window takes it at the start of a frame.
using PendingNameCell = std::shared_ptr<std::optional<PendingName>>;

// A save that waits for a window: run again once it is answered.
struct SaveAfterAnswer {
  bool connect = false;
  bool keep_passwords_answered = false;  // the window was "Keep passwords?", not the unlock
};

// The window's state: working copies of both trees and the editor's buffers.
struct SiteManagerModel {
  SiteSelection selection;
  // The selection the buffers were last loaded for; none before the first frame.
  std::optional<SiteSelection> loaded;
  storage::SiteTrees trees;
  SiteEditorBuffer buffer;
  std::string filter;
  PendingNameCell pending = std::make_shared<std::optional<PendingName>>();
  // Filled by the unlock window or "Keep passwords?" that a save waits for: the save's
  // "connect" flag, and whether it was "Keep passwords?" that was answered. The window runs the
  // save again at the start of the next frame.
  std::shared_ptr<std::optional<SaveAfterAnswer>> save_after_unlock =
      std::make_shared<std::optional<SaveAfterAnswer>>();
  // Set for the save run again after "Keep passwords?": "Connect" then writes the secrets typed
  // in the window too, since the answer was asked about them.
  bool typed_secrets_answered = false;
  std::int64_t page = 0;
  bool scroll_to_selection = true;
  bool filter_focused = false;
};

// --- Resolving -------------------------------------------------------------------------------

std::vector<storage::SiteNode>& site_tree_of(storage::SiteTrees& trees, SiteTreeId tree);
const std::vector<storage::SiteNode>& site_tree_of(const storage::SiteTrees& trees,
                                                   SiteTreeId tree);
// The entry a path names: every index but the last through a folder; null for an empty path,
// an index past the end or a step through a site.
storage::SiteNode* site_tree_resolve(std::vector<storage::SiteNode>& tree,
                                     std::span<const std::size_t> path);
const storage::SiteNode* site_tree_resolve(const std::vector<storage::SiteNode>& tree,
                                           std::span<const std::size_t> path);
// The list a path's entries live in: the top level for an empty path, else the children of
// the folder it names; null when it names no folder.
std::vector<storage::SiteNode>* site_tree_children(std::vector<storage::SiteNode>& tree,
                                                   std::span<const std::size_t> path);
// The selected entry (for a place, its site); null for nothing, a heading or a stale path.
storage::SiteNode* selected_node(SiteManagerModel& model);
const storage::SiteNode* selected_node(const SiteManagerModel& model);
// The selected site, or the site of the selected place.
core::Site* selected_site(SiteManagerModel& model);
const core::Site* selected_site(const SiteManagerModel& model);
SiteRowKind selection_row_kind(const SiteManagerModel& model);

// What the tree panel offers for the selection.
struct SiteManagerOffers {
  bool add = false;        // new site or group
  bool add_place = false;  // a place in the selected site
  bool modify = false;     // rename, duplicate, remove
};
SiteManagerOffers site_manager_offers(const SiteManagerModel& model);

// --- Names -----------------------------------------------------------------------------------

std::vector<std::string> site_tree_child_names(std::span<const storage::SiteNode> entries);
std::vector<std::string> place_names(std::span<const core::Bookmark> places);
// The name of an entry (folder or site).
const std::string& site_node_name(const storage::SiteNode& node);

// What the naming prompt needs for the selection: the current name and the names it must not
// take (its siblings, its own current name left out). None for nothing, a heading or a stale
// path.
struct NamePromptTarget {
  std::string current;
  std::vector<std::string> siblings;
};
std::optional<NamePromptTarget> site_name_prompt_target(const SiteManagerModel& model);

// --- Operations ------------------------------------------------------------------------------

// The defaults of a new site: FTP on port 21, anonymous sign-in, the name given.
core::Site site_new_record(std::string name);
// Adds "Untitled site" (or "Untitled group", expanded) under a unique name to the target list
// in the user's tree and selects it. False when the target does not resolve.
bool site_manager_add_entry(SiteManagerModel& model, bool group);
// Adds "Untitled place" under a unique name to the selected site and selects it.
bool site_manager_add_place(SiteManagerModel& model);
// Inserts a copy of the selected place or entry right after it, named uniquely, and selects
// the copy.
bool site_manager_duplicate(SiteManagerModel& model);
// Takes the pending-name cell and applies it to the selection: a removal mark removes the
// place (the site becomes the selection) or the entry (nothing selected); a name renames.
void site_manager_apply_pending(SiteManagerModel& model);

}  // namespace quillon::gui
