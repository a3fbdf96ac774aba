#pragma once
// Pieces the site manager, the settings window, the place form and a few prompts draw: the
// page strip, the tree menus, the sign-in rows of the site editor, the text list of the
// settings pages, the place form rows, the unlock prompt's password row and the editor entry
// of the open-with picker.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/protocol.hpp"
#include "core/server.hpp"

namespace quillon::gui {

class Ui;

// Site manager and site editor.
// "Rename…" (4), "Duplicate" (6), "Remove…" (5), enabled only with a selection.
void site_tree_more_menu(Ui& ui, bool has_selection, std::optional<int>& chosen);
// "Site" (1) and "Group" (2) enabled by `can_add`, "Place in this site" (3) by `can_add_place`.
void site_tree_add_menu(Ui& ui, bool can_add, bool can_add_place, std::optional<int>& chosen);
// The user row's label for a protocol.
std::string site_editor_user_label(core::Protocol protocol);
bool site_editor_user_row(Ui& ui, core::Protocol protocol, std::string& user, bool enabled);
// "Up to" and a number field 1 to 10.
bool site_editor_connection_limit_row(Ui& ui, std::int64_t& limit, bool enabled);

// Settings: the entries of a "|"-separated list, one selectable row each; "Nothing here yet"
// when empty. True when a click selected an entry.
bool settings_text_list(Ui& ui, std::span<const std::string> entries,
                        std::optional<std::size_t>& selected);

// The place form (add-place window and places menus).
struct PlaceFormValues {
  std::string name;
  std::string remote_dir;
  std::string local_dir;
  bool sync_browsing = false;
  bool comparison = false;
  std::int64_t scope = 1;  // 1 everywhere, 0 with this site only
};
void place_form_follow_row(Ui& ui, std::string_view label, PlaceFormValues& place);
void place_form_compare_row(Ui& ui, std::string_view label, PlaceFormValues& place);
void place_form_remote_row(Ui& ui, std::string_view label, PlaceFormValues& place);
void place_form_local_row(Ui& ui, std::string_view label, PlaceFormValues& place);
void place_form_name_row(Ui& ui, std::string_view label, PlaceFormValues& place);
void place_form_scope_row(Ui& ui, std::string_view label, PlaceFormValues& place);

// "Your editor (<setting trimmed>)", selected while `choice` is 1; a click sets it to 1.
bool open_with_editor_choice(Ui& ui, std::int64_t& choice, std::string_view editor);
std::string open_with_editor_text(std::string_view editor);

}  // namespace quillon::gui
