/*
 * Changes the permission bits of the selected remote entries through a dialog with nine tick boxes
 * and a three-digit mode text. Opening it merges the bits of all entries into one model, where a
 * cell they disagree on is marked unchanged. A tick rewrites the text and a valid text rewrites
 * the grid, so the two follow each other. Apply reads the text, not the grid, then sends one chmod
 * per entry, merged into that entry's own bits, and queues a recursive operation for folders if
 * that was asked for.
 */
#include "gui/panes/remote/access_rights.hpp"

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <array>
#include <utility>

#include "engine/listing.hpp"
#include "gui/dialogs/dialog_widgets.hpp"
#include "gui/dialogs/message_box.hpp"
#include "gui/file_list/pane_parts.hpp"
#include "gui/panes/remote/remote_commands.hpp"
#include "gui/panes/remote/remote_recursive.hpp"
#include "gui/prompts/tab_reply.hpp"
#include "gui/state/documents.hpp"
#include "gui/state/services.hpp"
#include "gui/state/workspace.hpp"
#include "gui/widgets/ui.hpp"
#include "gui/widgets/widgets.hpp"

namespace quillon::gui {

namespace {

// Setuid, setgid and sticky. The grid has no cells for them, so they are carried over from the
// entry's own mode.
constexpr std::uint32_t kSpecialBits = 07000;

// Compares plain characters, so the locale plays no part and a negative char is no problem, as it
// would be for std::isspace.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Cells run from owner read to others run: cell 0 is 1 << 8 = 0400, cell 8 is 0001. A cell above 8
// would make the shift count wrap, so callers stay within the grid.
std::uint32_t bit_of(std::size_t cell) { return 1u << (8 - cell); }

// Sends to app.active(), so it has to run inside gui_run_for_session, which puts the model's own
// tab in that place.
void send_access_rights(const PaneParts& app, const AccessRightsModel& model,
                        const PermissionGrid& grid) {
  // Each entry gets its own result. With "7x0", an entry at 755 is sent 750 and one at 644 is sent
  // 740.
  for (const AccessEntry& entry : model.entries) {
    (void)app.active().handle.send(
        engine::ChmodCommand{model.folder, entry.name, chmod_apply_bits(entry.bits, grid)});
    // The folder itself has been sent its chmod by now, whatever apply_to says; that choice only
    // governs the walk below it.
    if (!model.recursive || !entry.is_dir) continue;
    const auto child = core::server_path_child(model.folder, entry.name);
    if (!child) continue;
    RecursivePermissions permissions;
    // Everything passes both tests, while Files and Folders each switch the other kind off.
    permissions.apply_to_files = model.apply_to != ChmodApplyTo::Folders;
    permissions.apply_to_folders = model.apply_to != ChmodApplyTo::Files;
    // The grid's own text: the walk merges it into each descendant's listed bits.
    permissions.permissions = chmod_grid_text(grid);
    gui_push_recursive_op(app.services, app.workspace,
                          recursive_op_new(RecursiveKind::Permissions, *child, nullptr, false, {},
                                           std::move(permissions)));
  }
}

}  // namespace

// Starts from the present bits, so an unchanged cell needs no code: it is neither cleared nor set.
// Mode 04755 with the grid of "7x0" gives 0750 for the lower bits and "4750" as the text.
std::string chmod_apply_bits(std::uint32_t mode, const PermissionGrid& grid) {
  std::uint32_t bits = mode & 0777;
  for (std::size_t i = 0; i < grid.size(); ++i) {
    if (grid[i] == kCellOff) bits &= ~bit_of(i);
    if (grid[i] == kCellOn) bits |= bit_of(i);
  }
  const std::uint32_t special = mode & kSpecialBits;
  // The fourth digit appears only when a special bit is set; zero padding keeps the others at
  // three, so no bits at all gives "000".
  if (special != 0) return fmt::format("{:04o}", special | bits);
  return fmt::format("{:03o}", bits);
}

// Accepts three digits, each 0 to 7 or x, with blanks around them; anything else gives nullopt, so
// a caller can keep what it had.
std::optional<PermissionGrid> chmod_parse_octal(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  // "0755" is read as "755", but "4755" keeps its four characters and is refused below, as the
  // grid cannot hold special bits.
  if (text.size() == 4 && text.front() == '0') text.remove_prefix(1);
  if (text.size() != 3) return std::nullopt;
  PermissionGrid grid{};
  for (std::size_t c = 0; c < 3; ++c) {
    const char ch = text[c];
    if (ch == 'x' || ch == 'X') {
      // An x stands for a whole digit, so all three cells of the class are left unchanged.
      grid[c * 3] = grid[c * 3 + 1] = grid[c * 3 + 2] = kCellUnchanged;
    } else if (ch >= '0' && ch <= '7') {
      const int digit = ch - '0';
      // The digit's bits are read, write and run from high to low: 5 is 4 + 1, so read and run are
      // on and write is off.
      grid[c * 3] = (digit & 4) ? kCellOn : kCellOff;
      grid[c * 3 + 1] = (digit & 2) ? kCellOn : kCellOff;
      grid[c * 3 + 2] = (digit & 1) ? kCellOn : kCellOff;
    } else {
      return std::nullopt;
    }
  }
  return grid;
}

// The text can only speak of whole digits, so a single unchanged cell turns its class into x.
std::string chmod_grid_text(const PermissionGrid& grid) {
  std::string out;
  for (std::size_t c = 0; c < 3; ++c) {
    const auto* cells = &grid[c * 3];
    if (cells[0] == kCellUnchanged || cells[1] == kCellUnchanged || cells[2] == kCellUnchanged) {
      out += 'x';
    } else {
      // Needs kCellOff to be 0 and kCellOn to be 1: on, off, on gives 4 + 0 + 1, the digit 5.
      out += static_cast<char>('0' + cells[0] * 4 + cells[1] * 2 + cells[2]);
    }
  }
  return out;
}

bool chmod_grid_has_unchanged(const PermissionGrid& grid) {
  return std::find(grid.begin(), grid.end(), kCellUnchanged) != grid.end();
}

// Entries at 755 and 750 agree on owner and group but not on others, so the text starts as "75x".
// The session is not set here; the caller has to fill it in before the dialog can apply anything.
AccessRightsModel access_rights_model_new(core::ServerPath folder,
                                          std::vector<AccessEntry> entries) {
  AccessRightsModel model;
  model.folder = std::move(folder);
  model.entries = std::move(entries);
  for (std::size_t i = 0; i < model.grid.size(); ++i) {
    std::optional<bool> shared;
    bool differ = false;
    for (const AccessEntry& entry : model.entries) {
      const bool set = (entry.bits & bit_of(i)) != 0;
      // Comparing each entry with the one before is enough, because `differ` is never cleared: on,
      // off, off still counts as different.
      if (shared && *shared != set) differ = true;
      shared = set;
    }
    // With no entries `shared` stays empty and the cell is off.
    model.grid[i] = differ ? kCellUnchanged : (shared.value_or(false) ? kCellOn : kCellOff);
  }
  model.mode_text = chmod_grid_text(model.grid);
  return model;
}

// A single entry is named; several are counted, so five entries with two folders among them read
// "3 files and 2 folders".
std::string access_rights_heading(std::span<const AccessEntry> entries) {
  if (entries.size() == 1) return entries.front().name;
  const auto folders = static_cast<std::size_t>(
      std::count_if(entries.begin(), entries.end(), [](const auto& e) { return e.is_dir; }));
  const std::size_t files = entries.size() - folders;
  if (folders == 0) return fmt::format("{} files", files);
  if (files == 0) return fmt::format("{} folders", folders);
  return fmt::format("{} files and {} folders", files, folders);
}

// An unchanged cell becomes on at the first click and then alternates between on and off; only
// typing x brings the unchanged state back.
void access_rights_toggle(AccessRightsModel& model, std::size_t cell) {
  if (cell >= model.grid.size()) return;
  model.grid[cell] = model.grid[cell] == kCellOn ? kCellOff : kCellOn;
  model.mode_text = chmod_grid_text(model.grid);
}

// Half-typed text such as "75" does not parse and leaves the grid at its last valid state. The
// text itself is not rewritten, so typing is not disturbed.
void access_rights_text_edited(AccessRightsModel& model) {
  if (auto grid = chmod_parse_octal(model.mode_text)) model.grid = *grid;
}

// The result tells the dialog whether it may close. Invalid text keeps it open for correction, and
// the grid is no substitute then, since it still shows the last valid mode.
bool access_rights_apply(const PaneParts& app, const AccessRightsModel& model) {
  const auto grid = chmod_parse_octal(model.mode_text);
  if (!grid) {
    gui_message_box(app.dialogs, "Access rights", "Use three digits from 0 to 7, such as 755.");
    return false;
  }
  // The tab the entries came from, even when another is active now; gone, nothing is sent.
  (void)gui_run_for_session(app.workspace, model.session,
                            [&] { send_access_rights(app, model, *grid); });
  return true;
}

namespace {

// The order here and in kRights has to match bit_of: class * 3 + right is the cell, so Group and
// Write give cell 4, which is 0020.
constexpr std::array<std::string_view, 3> kClasses = {"Owner", "Group", "Others"};
constexpr std::array<std::string_view, 3> kRights = {"Read", "Write", "Run"};

// A tick box showing a cell: ticked, empty or the indeterminate mark; true when clicked.
bool cell_box(Ui& ui, std::size_t cell, std::uint8_t value) {
  // ImGui hides what follows "##", which leaves an id of its own for each cell and no label.
  const std::string id = fmt::format("##cell{}", cell);
  // A copy for ImGui to flip; the real change is made by access_rights_toggle, which also knows
  // the unchanged state.
  bool shown = value == kCellOn;
  if (value == kCellUnchanged) ImGui::PushItemFlag(ImGuiItemFlags_MixedValue, true);
  const bool clicked = ImGui::Checkbox(id.c_str(), &shown);
  // The same test as for the push, on a value that cannot change in between, so the flag stack
  // stays balanced.
  if (value == kCellUnchanged) ImGui::PopItemFlag();
  ui.record_last(fmt::format("{} {}", kClasses[cell / 3], kRights[cell % 3]), WidgetRole::CheckBox,
                 value == kCellOn);
  return clicked && ui.enabled();
}

}  // namespace

// Returns true once the dialog is finished: after Cancel, or after an Apply whose mode text was
// accepted.
bool AccessRightsDialog::draw_pane(Ui& ui, const PaneParts& app) {
  const ThemePalette& p = ui.palette();
  ImGui::Dummy(ImVec2(Ui::pt(360), 0));
  gui_sized_text(ui, access_rights_heading(model_.entries), 14, p.text);
  ui.space(8);
  if (ImGui::BeginTable("chmod_grid", 4, ImGuiTableFlags_SizingFixedFit)) {
    ImGui::TableNextRow();
    for (std::size_t r = 0; r < kRights.size(); ++r) {
      // Column 0 is kept for the class names, so the rights start at column 1.
      ImGui::TableSetColumnIndex(static_cast<int>(r + 1));
      ui.text_colored(kRights[r], p.text_muted);
    }
    for (std::size_t c = 0; c < kClasses.size(); ++c) {
      ImGui::TableNextRow();
      ImGui::TableSetColumnIndex(0);
      ImGui::AlignTextToFramePadding();
      ui.text(kClasses[c]);
      for (std::size_t r = 0; r < kRights.size(); ++r) {
        ImGui::TableSetColumnIndex(static_cast<int>(r + 1));
        const std::size_t cell = c * 3 + r;
        if (cell_box(ui, cell, model_.grid[cell])) access_rights_toggle(model_, cell);
      }
    }
    ImGui::EndTable();
  }
  ui.space(6);
  ImGui::AlignTextToFramePadding();
  ui.text_colored("Mode", p.text_muted);
  ImGui::SameLine();
  ImGui::SetNextItemWidth(Ui::pt(48));
  ImGui::InputText("##mode", &model_.mode_text);
  // Asks about the last item, so it has to stay directly behind the text field.
  const bool edited = ImGui::IsItemEdited() && ui.enabled();
  ui.record_last("Mode", WidgetRole::TextField, ImGui::IsItemActive());
  if (edited) access_rights_text_edited(model_);
  ImGui::SameLine();
  gui_sized_text(ui, "x keeps a digit as it is", 11.5f, p.text_muted);
  if (std::any_of(model_.entries.begin(), model_.entries.end(),
                  [](const auto& e) { return e.is_dir; })) {
    ui.space(6);
    gui_check_box(ui, "Also change what's inside the folders", model_.recursive);
    // The numbers are cast straight to ChmodApplyTo and back, so they must stay equal to its
    // values.
    static const std::array<std::pair<std::int64_t, std::string>, 3> kApplyTo = {
        std::pair<std::int64_t, std::string>{0, "Everything"}, {1, "Files"}, {2, "Folders"}};
    ImGui::BeginDisabled(!model_.recursive);
    // BeginDisabled covers ImGui's own items, while this Ui carries the same state to widgets that
    // ask enabled() themselves.
    Ui choice = ui.with_enabled(ui.enabled() && model_.recursive);
    auto apply_to = static_cast<std::int64_t>(model_.apply_to);
    if (gui_card_frame(choice, apply_to, kApplyTo)) {
      model_.apply_to = static_cast<ChmodApplyTo>(apply_to);
    }
    ImGui::EndDisabled();
  }
  constexpr std::array<std::string_view, 2> kButtons = {"Apply", "Cancel"};
  const auto pressed = gui_dialog_buttons(ui, kButtons, true);
  // With no button pressed the optional is empty and does not equal 0, so the dialog stays open.
  if (pressed == 0) return access_rights_apply(app, model_);
  return pressed.has_value();
}

void gui_open_access_rights(const PaneParts& app) {
  if (app.workspace.tabs.empty()) return;
  const ConnectionTab& tab = app.active();
  if (!tab.remote_path || !tab.site) return;
  std::vector<AccessEntry> entries;
  for (const engine::DirEntry& entry : remote_selected_entries(tab)) {
    const auto mode = engine::permission_mode_from_text(entry.permissions);
    entries.push_back({entry.name, entry.is_dir, mode.value_or(0)});
  }
  if (entries.empty()) return;
  // Takes a copy of the folder, so browsing on in the tab while the dialog is open does not
  // redirect the change.
  AccessRightsModel model = access_rights_model_new(*tab.remote_path, std::move(entries));
  model.session = tab.handle.id();
  gui_push_dialog(app.dialogs, std::make_unique<AccessRightsDialog>(std::move(model)));
}

}  // namespace quillon::gui
