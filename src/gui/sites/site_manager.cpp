/*
 * Draws the site window one frame at a time and turns clicks into changes of the dialog's working
 * copy. A frame first takes up the answers that earlier dialogs left in shared cells, then draws
 * the tree, the details and the bottom strip, and acts on clicks last. The callbacks of the
 * dialogs opened here write into a cell and leave the model alone, so their answer takes effect on
 * the next frame. Changes of the selection are followed by site_editor_load_buffers, so that the
 * typed fields belong to the entry now selected. Saving hands back a SiteSaveOutcome, and leave
 * turns it into the answer whether the window closes.
 */
#include "gui/sites/site_manager.hpp"

#include <imgui.h>

#include <algorithm>
#include <utility>

#include "core/options.hpp"
#include "gui/dialogs/message_box.hpp"
#include "gui/dialogs/shared_rows.hpp"
#include "gui/sites/site_editor_model.hpp"
#include "gui/sites/site_save.hpp"
#include "gui/sites/site_tree_panel.hpp"
#include "gui/state/documents.hpp"
#include "gui/state/services.hpp"
#include "gui/state/view_state.hpp"
#include "gui/widgets/icons.hpp"
#include "gui/widgets/look.hpp"
#include "gui/widgets/theme_style.hpp"
#include "gui/widgets/ui.hpp"
#include "storage/sites.hpp"

namespace quillon::gui {

namespace {

using storage::SiteNode;

// The empty state of the details area; true when "Add a site" was pressed.
bool empty_state(Ui& ui, IconKind icon, std::string_view title, std::string_view text) {
  const ThemePalette& p = ui.palette();
  const ImVec2 avail = ImGui::GetContentRegionAvail();
  // The top gap is 30% of the free height but at least 20 points, so a low window still keeps some
  // distance.
  ImGui::Dummy(ImVec2(0, std::max(Ui::pt(20), avail.y * 0.3f)));
  // Half of the leftover width goes to the left of the item. A text wider than the area gets an
  // offset of 0 and starts at the left edge instead of being pushed out of it.
  const auto centre = [&](float width) {
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0f, (avail.x - width) / 2));
  };
  centre(Ui::pt(22));
  ui.icon(icon, 22, p.text_muted);
  ui.space(6);
  ImFont* font = ImGui::GetFont();
  // The width is needed before the text is drawn, because the cursor has to be moved first.
  // CalcTextSizeA gets both the begin and the end pointer, so the view needs no terminating null.
  const float title_width =
      font->CalcTextSizeA(Ui::pt(13.5f), FLT_MAX, 0, title.data(), title.data() + title.size()).x;
  centre(title_width);
  gui_sized_text(ui, title, 13.5f, p.text, TextStyle::Brand);
  const float text_width =
      font->CalcTextSizeA(Ui::pt(12), FLT_MAX, 0, text.data(), text.data() + text.size()).x;
  centre(text_width);
  gui_sized_text(ui, text, 12, p.text_muted, TextStyle::Label12);
  ui.space(10);
  // The button is centred as if it were 90 points wide; its label is not measured.
  centre(Ui::pt(90));
  return ui.button("Add a site");
}

// The header of a site or place: tile, name, badge, subtitle and "READ-ONLY".
void details_header(Ui& ui, IconKind icon, Color colour, std::string_view name,
                    std::optional<std::string_view> badge, std::string_view subtitle,
                    bool read_only) {
  const ThemePalette& p = ui.palette();
  const float side = Ui::pt(22);
  const ImVec2 at = ImGui::GetCursorScreenPos();
  site_tile(Vec2{at.x, at.y}, side, icon, colour, ui_dark_mode());
  // Reserves the tile's square in the layout, so that SameLine puts the text to the right of it.
  ImGui::Dummy(ImVec2(side, side));
  ImGui::SameLine(0, Ui::pt(8));
  // Inside the group a new line starts at the group's left edge, so the subtitle lands under the
  // name and not under the tile.
  ImGui::BeginGroup();
  gui_sized_text(ui, name, 14, p.text, TextStyle::Strong13);
  if (badge) {
    ImGui::SameLine(0, Ui::pt(8));
    gui_status_badge(ui, *badge, colour);
  }
  gui_sized_text(ui, subtitle, 12, p.text_muted, TextStyle::Label12);
  if (read_only) {
    ImGui::SameLine(0, Ui::pt(8));
    gui_status_badge(ui, "READ-ONLY", p.text_muted);
  }
  ImGui::EndGroup();
}

struct DetailsOutput {
  SiteEditorOutput editor;
  SiteManagerAction action = SiteManagerAction::None;
};

// The cases go from least to most specific: nothing selected, the root of a tree, a folder or a
// path that leads nowhere, and last a site or place. Just the last one reaches the editor; the
// empty states can report AddSite and nothing else.
DetailsOutput details_area(Ui& ui, SiteManagerModel& model, ProtocolPickerState& picker,
                           bool passwords_kept) {
  DetailsOutput out;
  const SiteSelection& selection = model.selection;
  const auto add_on = [&](bool pressed) {
    if (pressed) out.action = SiteManagerAction::AddSite;
  };
  if (selection.kind == SiteSelectionKind::Nothing) {
    add_on(empty_state(ui, IconKind::Sites, "Pick a site",
                       "Choose one from the list, or add a new one with +."));
    return out;
  }
  // An empty path stands for the tree itself, not for an entry in it.
  if (selection.path.empty()) {
    add_on(empty_state(ui, IconKind::Folder,
                       selection.tree == SiteTreeId::Own ? "Your sites" : "Bundled",
                       "Pick a site to edit it, or add one here with +."));
    return out;
  }
  SiteNode* node = selected_node(model);
  if (node == nullptr || node->is_folder()) {
    // A place whose site can't be found draws nothing at all, while an entry that can't be found
    // falls through to the folder text with the name "Group" and 0 children.
    if (node == nullptr && selection.kind == SiteSelectionKind::Place) return out;
    const std::size_t children = node != nullptr ? node->folder()->children.size() : 0;
    // The conditional builds a temporary std::string. It lives until the end of the whole
    // expression, so the view passed to empty_state holds for that call.
    add_on(empty_state(ui, IconKind::Folder, node != nullptr ? node->folder()->name : "Group",
                       site_folder_summary(children)));
    return out;
  }
  core::Site& site = *node->site();
  const bool predefined = selection.tree == SiteTreeId::Predefined;
  const bool dark = ui_dark_mode();
  if (selection.kind == SiteSelectionKind::Place) {
    // The place index is checked separately, since the path only proves that the site exists. An
    // index past the end gives an empty name in the header.
    const std::string place_name = selection.place_index < site.bookmarks.size()
                                       ? site.bookmarks[selection.place_index].name
                                       : std::string();
    details_header(ui, IconKind::Bookmark, ui.palette().accent_alt, place_name, std::nullopt,
                   "Place in " + site.name, predefined);
  } else {
    details_header(ui, IconKind::Server, site_protocol_colour(site.server.protocol, dark),
                   site.name, core::protocol_short_name(site.server.protocol),
                   site_address_label(site, true), predefined);
  }
  ui.space(6);
  // The editor writes straight into the node in model.trees through this reference, so no node may
  // be added or removed while it runs. Entries of the predefined tree are passed as not editable.
  out.editor = site_details_frame(ui, picker, !predefined, selection, site, model.buffer,
                                  model.page, passwords_kept);
  return out;
}

// The bottom strip: 0 Connect, 1 Save, 2 Discard.
std::optional<std::size_t> button_strip(Ui& ui) {
  const ThemePalette& p = ui.palette();
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const float width = ImGui::GetContentRegionAvail().x;
  // Goes directly into the draw list and takes no layout space; it runs 16 points past the content
  // on both sides.
  ImGui::GetWindowDrawList()->AddLine(ImVec2(at.x - Ui::pt(16), at.y),
                                      ImVec2(at.x + width + Ui::pt(16), at.y), im_color(p.border),
                                      Ui::pt(1));
  ui.space(6);
  ImGui::AlignTextToFramePadding();
  gui_sized_text(ui, "Edits stay here until you save or connect.", 11.5f, p.text_muted,
                 TextStyle::Small);
  ImGui::SameLine();
  constexpr std::array<std::string_view, 3> kButtons = {"Connect", "Save", "Discard"};
  return ui.button_row_right(kButtons, 0);
}

// A file dialog's answer for the field it was opened for.
void apply_picked_path(SiteManagerModel& model, std::optional<PickedSitePath>& picked) {
  if (!picked) return;
  PickedSitePath answer = std::move(*picked);
  // The cell is emptied before the checks below, so an answer that no longer fits is dropped and
  // not tried again on later frames.
  picked.reset();
  // The answer carries the selection it was asked for. If another entry has been selected since,
  // the path would end up in the wrong record.
  if (!(answer.selection == model.selection)) return;
  core::Site* site = selected_site(model);
  if (site == nullptr || model.selection.tree != SiteTreeId::Own) return;
  switch (answer.field) {
    case SitePathField::KeyFile:
      site->credentials.key_file = std::move(answer.path);
      break;
    case SitePathField::LocalDir:
      site->bookmark.local_dir = std::move(answer.path);
      break;
    case SitePathField::PlaceLocalDir:
      if (model.selection.kind == SiteSelectionKind::Place &&
          model.selection.place_index < site->bookmarks.size()) {
        site->bookmarks[model.selection.place_index].local_dir = std::move(answer.path);
      }
      break;
  }
}

}  // namespace

// The result holds child positions, so it fits only a tree laid out like the one searched. A path
// that can't be located gives the default selection.
SiteSelection site_manager_find(const storage::SiteTrees& trees, std::string_view site_path) {
  std::optional<storage::SitePathPlace> place = storage::site_path_locate(trees, site_path);
  if (!place) return {};
  return SiteSelection::entry(place->predefined ? SiteTreeId::Predefined : SiteTreeId::Own,
                              std::move(place->indices));
}

// A 1920 by 1080 screen gives 900 by 540, and 800 by 500 gives 760 by 420, because min(400, 540)
// is below the floor of 420. The floors win over the screen: a width of 600 still gives 640, which
// the caller has to cap.
Vec2 site_manager_min_size(Vec2 screen) {
  return Vec2{std::max(640.0f, std::min(screen.x - 40, 900.0f)),
              std::max(420.0f, std::min(screen.y - 100, 540.0f))};
}

void site_manager_open_name_prompt(SiteManagerModel& model, DialogStack& dialogs,
                                   std::string label) {
  auto target = site_name_prompt_target(model);
  if (!target) return;
  // The callback keeps the cell and not a reference to the model. site_manager_apply_pending takes
  // the name out at the start of a later frame and gives it to whatever is selected then.
  PendingNameCell cell = model.pending;
  auto validate = [siblings = std::move(target->siblings)](const std::string& name) {
    return storage::site_name_validate(name, siblings);
  };
  gui_push_dialog(dialogs,
                  gui_name_prompt("Rename", std::move(label), std::move(target->current),
                                  std::move(validate), with_parts<>([cell](std::string name) {
                                    *cell = PendingName{std::move(name)};
                                  })));
}

// Works on model.selection, so the caller must select the intended row first. Rename and Remove
// merely open a dialog here, and their change comes later through the pending cell. Connect is the
// one action that can return something other than an empty outcome.
SiteSaveOutcome site_manager_dispatch(SiteManagerModel& model, AppServices& services,
                                      UserDocuments& documents, DialogStack& dialogs,
                                      SiteManagerAction action) {
  using A = SiteManagerAction;
  switch (action) {
    case A::Connect:
      return site_manager_save(model, services, documents, dialogs, true);
    case A::AddSite:
    case A::AddGroup:
      // The entry is created and selected under a placeholder name before the prompt opens,
      // because the prompt finds its target through the selection. If the prompt gives no answer,
      // the entry stays with that placeholder.
      if (site_manager_add_entry(model, action == A::AddGroup)) {
        site_editor_load_buffers(model);
        site_manager_open_name_prompt(model, dialogs, "Give it a name");
      }
      return {};
    case A::AddPlace:
      if (site_manager_add_place(model)) {
        site_editor_load_buffers(model);
        site_manager_open_name_prompt(model, dialogs, "Name this place");
      }
      return {};
    case A::Rename:
      site_manager_open_name_prompt(model, dialogs, "New name");
      return {};
    case A::Remove: {
      // Used here just to test that there is something to remove: the root of a tree and a path or
      // place index that leads nowhere have no target.
      if (!site_name_prompt_target(model)) return {};
      PendingNameCell cell = model.pending;
      gui_ask(dialogs, "Remove from Sites?", "This can't be undone once you save.",
              MessageBoxButtons::YesNo, with_parts<>([cell](MessageBoxReply reply) {
                // The pending value is a variant of a new name and a removal mark; in_place_type
                // picks the mark.
                if (reply == MessageBoxReply::Yes) cell->emplace(std::in_place_type<RemovalMark>);
              }));
      return {};
    }
    case A::Duplicate:
      if (site_manager_duplicate(model)) site_editor_load_buffers(model);
      return {};
    case A::None:
      return {};
  }
  return {};
}

// The two parts of the outcome are independent: a follow-up is queued even when the window is to
// stay open.
bool SiteManagerDialog::leave(SiteSaveOutcome outcome) {
  if (outcome.then) then(std::move(outcome.then));
  return outcome.close;
}

bool SiteManagerDialog::draw(Ui& ui, AppServices& services, UserDocuments& documents,
                             ViewStateStore& views, DialogStack& dialogs) {
  SiteManagerModel& model = model_;
  // Must come before any drawing, and before the buffers are loaded: a removal changes the
  // selection, and the tree, the details and the typed fields have to agree on it within the
  // frame.
  site_manager_apply_pending(model);
  site_editor_load_buffers(model);
  apply_picked_path(model, *picked_);
  // The request is taken out before the save runs, so it is carried out once, and a save that has
  // to wait again can store a new one. The earlier answer about keeping passwords goes back into
  // the model first, where the save can find it.
  if (auto again = std::exchange(*model.save_after_unlock, std::nullopt)) {
    model.typed_secrets_answered = again->keep_passwords_answered;
    if (leave(site_manager_save(model, services, documents, dialogs, again->connect))) return true;
  }
  const bool kept = site_passwords_kept(*services.options);
  const ImVec2 display = ImGui::GetIO().DisplaySize;
  const Vec2 minimum = site_manager_min_size(Vec2{display.x, display.y});
  const ImVec2 window = ImGui::GetWindowSize();
  // Grows a window that is too small and leaves larger ones alone. The target is capped at the
  // display: with a scale of 1 and a display 600 wide, the minimum of 640 becomes 600.
  if (window.x < Ui::pt(minimum.x) || window.y < Ui::pt(minimum.y)) {
    ImGui::SetWindowSize(ImVec2(std::max(window.x, std::min(display.x, Ui::pt(minimum.x))),
                                std::max(window.y, std::min(display.y, Ui::pt(minimum.y)))));
  }
  // The request to scroll is good for one frame; left set, it would pull the list back to the
  // selection whenever the user scrolls away.
  const bool scroll = std::exchange(model.scroll_to_selection, false);

  const ImGuiStyle& style = ImGui::GetStyle();
  // The strip's line, gap and buttons (the window's padding keeps the margin below them).
  const float strip_height = Ui::pt(26) + Ui::pt(7) + style.ItemSpacing.y * 2;
  // Kept positive because BeginChild reads a height of zero or less as relative to the remaining
  // space.
  const float body_height = std::max(Ui::pt(20), ImGui::GetContentRegionAvail().y - strip_height);
  ImGui::BeginChild("sm_tree", ImVec2(tree_width_, body_height), false);
  const SiteTreeOutput tree = site_manager_tree_panel(ui, model, scroll);
  ImGui::EndChild();
  ImGui::SameLine(0, 0);
  // The splitter is an invisible button, which stays active while the mouse button is held, even
  // when the pointer runs off its 6 points.
  ImGui::InvisibleButton("sm_split", ImVec2(Ui::pt(6), body_height));
  if (ImGui::IsItemActive() && ui.enabled()) {
    // At a scale of 1, a window 980 wide allows 96 to 680. One 350 wide would give an upper bound
    // of 50, which is raised to 96, since std::clamp is undefined when the upper bound lies below
    // the lower.
    tree_width_ = std::clamp(tree_width_ + ImGui::GetIO().MouseDelta.x, Ui::pt(96),
                             std::max(Ui::pt(96), ImGui::GetWindowWidth() - Ui::pt(300)));
  }
  if (ImGui::IsItemHovered()) ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeEW);
  ImGui::SameLine(0, Ui::pt(6));
  ImGui::BeginChild("sm_details", ImVec2(0, body_height), false);
  DetailsOutput details = details_area(ui, model, views.get<ProtocolPickerState>(), kept);
  ImGui::EndChild();
  const std::optional<std::size_t> pressed = button_strip(ui);

  if (details.editor.notice) {
    gui_message_box_plain(dialogs, "Sign in", std::move(*details.editor.notice));
  }
  // The callback gets copies of the shared cell, the selection and the field, so the answer stays
  // tied to the entry that asked. A cancelled picker leaves the cell as it was.
  if (details.editor.browse) {
    auto picked = picked_;
    const SiteSelection selection = model.selection;
    const SitePathField field = details.editor.browse->field;
    gui_open_file_picker(
        dialogs, std::move(details.editor.browse->request),
        with_parts<>([picked, selection, field](std::optional<std::filesystem::path> path) {
          if (path) *picked = PickedSitePath{selection, field, path->string()};
        }));
  }
  // Selection changes wait until the details are drawn, because details_area works with references
  // into the selected record and applies the typed fields to it.
  if (tree.clicked) {
    model.selection = *tree.clicked;
    site_editor_load_buffers(model);
  }
  SiteManagerAction action = SiteManagerAction::None;
  // One action is carried out per frame: the context menu comes before the toolbar, and the
  // toolbar before the details area. The menu's row is selected first, as the dispatch acts on the
  // selection.
  if (tree.context) {
    model.selection = tree.context->second;
    site_editor_load_buffers(model);
    action = tree.context->first;
  } else if (tree.toolbar != SiteManagerAction::None) {
    action = tree.toolbar;
  } else {
    action = details.action;
  }
  // Ends the frame here, so a press on the bottom strip in the same frame is not looked at.
  if (action != SiteManagerAction::None) {
    return leave(site_manager_dispatch(model, services, documents, dialogs, action));
  }
  if (!pressed) return false;
  switch (*pressed) {
    case 0:
      return leave(site_manager_save(model, services, documents, dialogs, true));
    case 1:
      return leave(site_manager_save(model, services, documents, dialogs, false));
    // Discard closes without a save, and the working copy goes away with the dialog.
    default:
      return true;
  }
}

void gui_open_site_manager(const UserDocuments& documents, const core::Options& options,
                           DialogStack& dialogs, std::optional<core::Site> server) {
  SiteManagerModel model;
  model.trees.own_sites = documents.sites.own_sites;
  model.trees.predefined_sites = documents.sites.predefined_sites;
  // Found in the documents' trees but used on the copy made just above; the positions match
  // because nothing has been added to the copy yet.
  model.selection = site_manager_find(
      documents.sites, core::options_get_string(options, core::OptionId::SitemanagerLastSelected));
  if (server) {
    // A new site: the path of the site the connection came from is not its own.
    server->site_path.clear();
    // A server without a name takes its host as the name. The unique name is worked out before the
    // site joins the list, otherwise it would clash with itself.
    if (server->name.empty()) server->name = server->server.host;
    server->name =
        storage::site_unique_copy_name(site_tree_child_names(model.trees.own_sites), server->name);
    model.trees.own_sites.push_back(SiteNode{std::move(*server)});
    // Replaces the remembered selection. With three entries already at the root, the new site is
    // at position 3.
    model.selection = SiteSelection::entry(SiteTreeId::Own, {model.trees.own_sites.size() - 1});
  }
  gui_push_dialog(dialogs, std::make_unique<SiteManagerDialog>(std::move(model)));
}

}  // namespace quillon::gui
