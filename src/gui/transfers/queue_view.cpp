/*
 * Draws the transfer queue as tabs of rows and carries out what the user picks there. A frame
 * draws the tab strip, maps the chosen list to flat row numbers, and draws just the rows in sight.
 * Clicks change the selection at once, while menu choices and the Delete key are held as one
 * pending action that runs after the last row is drawn, because rows point straight into the
 * queue. The selection is kept in the view state as item ids and shared by the three lists; queue
 * commands read it from there and clear it.
 */
#include "gui/transfers/queue_view.hpp"

#include <imgui.h>

#include <algorithm>
#include <filesystem>

#include "core/size_format.hpp"
#include "core/unicode.hpp"
#include "gui/dialogs/message_box.hpp"
#include "gui/dialogs/text_prompt.hpp"
#include "gui/prompts/tab_reply.hpp"
#include "gui/shell/status_bar.hpp"
#include "gui/state/services.hpp"
#include "gui/state/view_state.hpp"
#include "gui/state/workspace.hpp"
#include "gui/tabs/message_log.hpp"
#include "gui/transfers/file_exists_prompt.hpp"
#include "gui/widgets/icons.hpp"
#include "gui/widgets/look.hpp"
#include "gui/widgets/selection.hpp"
#include "gui/widgets/theme_style.hpp"
#include "gui/widgets/ui.hpp"
#include "gui/widgets/widgets.hpp"
#include "queue/completion.hpp"
#include "queue/view_text.hpp"

namespace quillon::gui {

namespace {

using core::OptionId;
using K = AppCommandKind;
using queue::QueueItem;
using queue::QueueItemState;

constexpr std::string_view kRouteArrow = "  \xC2\xBB  ";

// The options the rows read, once per frame.
struct QueueRowOptions {
  bool current_speed = false;
  std::int32_t size_format = 0;
  bool thousands = false;
  std::int32_t decimals = 0;
};

QueueRowOptions queue_row_options(const core::Options& options) {
  QueueRowOptions out;
  out.current_speed = core::options_get_int(options, OptionId::DisplayCurrentSpeed) != 0;
  const auto format = core::options_get_int(options, OptionId::SizeFormat);
  // A stored format outside 1 to 3 counts as 0, so 7 or -1 selects format 0.
  out.size_format = format >= 1 && format <= 3 ? static_cast<std::int32_t>(format) : 0;
  out.thousands = core::options_get_int(options, OptionId::SizeThousandsSeparator) != 0;
  out.decimals =
      static_cast<std::int32_t>(core::options_get_int(options, OptionId::SizeDecimalPlaces));
  return out;
}

// One line cut with an ellipsis to the cell's width; the whole text (or `hover`) shows as a
// tooltip when hovered and cut.
void truncated_label(std::string_view text, Color color, const char* hover = nullptr) {
  // The width is what is left of the current cell, so the caller must have chosen the table column
  // first.
  const FittedLine line = gui_fit_line(ImGui::GetFont(), text, ImGui::GetContentRegionAvail().x);
  ImGui::PushStyleColor(ImGuiCol_Text, im_color4(color));
  ImGui::TextUnformatted(line.shown.c_str());
  ImGui::PopStyleColor();
  // A given `hover` shows even when the line fits; without one, just a cut line gets a tooltip.
  if (ImGui::IsItemHovered() && (hover != nullptr || line.cut)) {
    const std::string tip = hover != nullptr ? std::string(hover) : std::string(text);
    // The text goes through "%s" because a file name may hold percent signs, which would otherwise
    // be read as a format.
    ImGui::SetTooltip("%s", tip.c_str());
  }
}

void row_icon(IconKind kind, float row_height) {
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const float side = Ui::pt(12);
  // Centres the icon: in a row 20 high, a side of 12 leaves 8, so it starts 4 down. A row lower
  // than the icon starts it at the top. The icon is painted on the draw list and does not move the
  // layout cursor.
  const float y = at.y + std::max(0.0f, (row_height - side) / 2);
  if (ImGui::IsRectVisible(ImVec2(at.x, y), ImVec2(at.x + side, y + side))) {
    gui_paint_icon(ImGui::GetWindowDrawList(), kind, Rect{{at.x, y}, {at.x + side, y + side}},
                   ui_themed_palette().text);
  }
}

void header_row(std::string_view last_title) {
  const float height = ImGui::GetTextLineHeight() + Ui::pt(4);
  ImGui::TableNextRow(ImGuiTableRowFlags_Headers, height);
  // A string_view need not end in a null character, but the array below holds C strings, so the
  // title is copied and the copy must outlive the loop.
  const std::string last(last_title);
  const char* titles[] = {"", "File", "Route", "Size", last.c_str()};
  ImGui::PushFont(detail::font(TextStyle::Small));
  for (int column = 0; column < 5; ++column) {
    ImGui::TableSetColumnIndex(column);
    ImGui::PushStyleColor(ImGuiCol_Text, im_color4(ui_themed_palette().text_muted));
    ImGui::TextUnformatted(titles[column]);
    ImGui::PopStyleColor();
  }
  ImGui::PopFont();
}

void context_menu(Ui& ui, QueueList list, core::Options& options, bool processing,
                  std::optional<QueueMenuAction>& pending) {
  // This has to be called in every frame, open or not; a closed popup ends here and leaves
  // `pending` as it was.
  if (!ImGui::BeginPopup("queue_menu")) return;
  const auto entry = [&](const char* label, QueueMenuAction action) {
    // The item is drawn even when the interface is disabled, but its click is then ignored.
    if (ImGui::MenuItem(label) && ui.enabled()) pending = std::move(action);
    ui.record_last(label, WidgetRole::MenuItem);
  };
  const auto command = [](K kind) { return QueueMenuAction{AppCommand::plain(kind)}; };
  switch (list) {
    case QueueList::UpNext: {
      // `processing` comes from queue_runs_everything, the same test the toggle command makes, so
      // the label agrees with what the click does.
      entry(processing ? "Pause all" : "Start all", command(K::ToggleProcessQueue));
      entry("Stop and empty the list", QueueStopAndEmpty{});
      entry("Remove selected", command(K::QueueRemoveSelected));
      if (ImGui::BeginMenu("Priority")) {
        const char* names[] = {"Highest", "High", "Normal", "Low", "Lowest"};
        // Priorities count down as the names go on: index 0, "Highest", gives 4 and index 4,
        // "Lowest", gives 0.
        for (std::uint32_t i = 0; i < 5; ++i) entry(names[i], QueueSetPriority{4 - i});
        ImGui::EndMenu();
      }
      ui.record_last("Priority", WidgetRole::MenuItem);
      entry("Conflict rules…", QueueConflictRules{});
      if (ImGui::BeginMenu("Afterwards")) {
        const auto current = core::options_get_int(options, OptionId::QueueCompletionAction);
        for (std::int64_t v = 0; v <= 7; ++v) {
          const std::string label(queue::queue_completion_action_label(v));
          if (ImGui::MenuItem(label.c_str(), nullptr, v == current) && ui.enabled()) {
            // Even the value 2 is just passed on here; queue_view_execute decides that it needs a
            // prompt first.
            pending = QueueSetCompletionAction{v};
          }
          ui.record_last(label, WidgetRole::MenuItem, v == current);
        }
        ImGui::EndMenu();
      }
      ui.record_last("Afterwards", WidgetRole::MenuItem);
      break;
    }
    case QueueList::Failed:
      entry("Retry selected", command(K::QueueResetRequeueSelected));
      entry("Retry all", command(K::QueueResetRequeueAll));
      entry("Remove selected", command(K::QueueRemoveSelected));
      entry("Clear all", command(K::QueueClearFailed));
      break;
    case QueueList::Done: {
      entry("Remove selected", command(K::QueueRemoveSelected));
      entry("Clear all", command(K::QueueClearSuccessful));
      const bool tidy = core::options_get_int(options, OptionId::QueueSuccessfulAutoclear) != 0;
      if (ImGui::MenuItem("Tidy away finished items", nullptr, tidy) && ui.enabled()) {
        // This toggle is written at once and not left pending, as it changes an option and none of
        // the rows being drawn.
        core::options_set_string(options, OptionId::QueueSuccessfulAutoclear, tidy ? "0" : "1");
      }
      ui.record_last("Tidy away finished items", WidgetRole::MenuItem, tidy);
      break;
    }
  }
  ImGui::EndPopup();
}

// One body row; true when it asks for the context menu.
bool body_row(Ui& ui, const queue::QueueManager& queue, const QueueViewRow& row, std::size_t index,
              float height, const QueueRowOptions& opts, std::set<std::uint64_t>& selection,
              const std::set<std::uint64_t>& asking) {
  const ThemePalette& p = ui_themed_palette();
  ImGui::TableNextRow(ImGuiTableRowFlags_None, height);
  ImGui::TableSetColumnIndex(0);
  // The row number serves as the id because group rows have no item id; it keeps the "##row" of
  // one row apart from the next. Each return below needs its own PopID.
  ImGui::PushID(static_cast<int>(index));
  const bool selected = row.item != nullptr && selection.contains(row.item->id);
  // The selectable covers the whole row and moves the cursor on, so the start of the cell is kept
  // here and restored after the click tests, letting icon and text draw over it.
  const ImVec2 cell = ImGui::GetCursorScreenPos();
  ImGui::Selectable("##row", selected,
                    ImGuiSelectableFlags_SpanAllColumns | ImGuiSelectableFlags_AllowItemOverlap,
                    ImVec2(0, height));
  bool menu = false;
  const bool usable = ui.enabled();
  // IsItemClicked asks about the last item submitted, so the click tests must come before anything
  // else in the row is drawn.
  if (usable && ImGui::IsItemClicked(ImGuiMouseButton_Right)) menu = true;
  // Group rows have no item: a right click on one still opens the menu but leaves the selection
  // alone, and a left click does nothing.
  if (row.item != nullptr && usable) {
    if (ImGui::IsItemClicked(ImGuiMouseButton_Left)) {
      selection_click(selection, row.item->id, ImGui::GetIO().KeyCtrl);
    } else if (menu) {
      selection_secondary_click(selection, row.item->id);
    }
  }
  ImGui::SetCursorScreenPos(cell);

  if (row.kind == QueueViewRow::Kind::Group) {
    row_icon(IconKind::Server, height);
    ImGui::TableSetColumnIndex(1);
    const std::string label = queue_view_group_label(queue, row);
    ImGui::PushFont(detail::font(TextStyle::Strong13));
    truncated_label(label, p.text);
    ImGui::PopFont();
    ui.record_last(label, WidgetRole::Label);
    ImGui::PopID();
    return menu;
  }

  // The item is set from here on, since QueueRows::at leaves it null just for group rows, and
  // those have returned above.
  const QueueItem& item = *row.item;
  row_icon(item.download ? IconKind::Download : IconKind::Upload, height);
  ImGui::TableSetColumnIndex(1);
  const std::string name = queue_row_name(item);
  // A file offers its full local path as the tooltip even when its name fits; a folder shows its
  // name, and only when cut.
  truncated_label(name, p.text,
                  row.kind == QueueViewRow::Kind::File ? item.local_path.c_str() : nullptr);
  ui.record_last(name, WidgetRole::Label, selected);
  ImGui::TableSetColumnIndex(2);
  truncated_label(queue_row_route(item), p.text_muted);
  ImGui::TableSetColumnIndex(3);
  if (row.kind == QueueViewRow::Kind::File) {
    const std::string size =
        item.size ? core::format_size(*item.size, opts.size_format, opts.thousands, opts.decimals)
                  : std::string("?");
    ImGui::TextUnformatted(size.c_str());
  }
  ImGui::TableSetColumnIndex(4);
  const bool asks = asking.contains(item.id);
  // The bar needs a transferring file that has a status and is not waiting for an answer. In all
  // other cases the cell holds the state text, which may be empty.
  if (row.kind == QueueViewRow::Kind::File && item.state == QueueItemState::Transferring &&
      item.status && !asks) {
    const std::string text = queue::queue_progress_text(*item.status, opts.current_speed,
                                                        opts.size_format, opts.thousands);
    ImGui::PushStyleColor(ImGuiCol_PlotHistogram, im_color4(p.accent));
    // A width of -FLT_MIN stretches the bar to the right edge of the cell.
    ImGui::ProgressBar(queue_row_fraction(*item.status), ImVec2(-FLT_MIN, height - Ui::pt(4)),
                       text.c_str());
    ImGui::PopStyleColor();
  } else {
    const std::string state = queue_row_state_text(item, asks);
    ImGui::TextUnformatted(state.c_str());
    if (!state.empty()) ui.record_last(state, WidgetRole::Label);
  }
  ImGui::PopID();
  return menu;
}

void push_completion_prompt(AppServices& services, DialogStack& dialogs) {
  const std::string current =
      core::options_get_string(*services.options, OptionId::QueueCompletionCommand);
  // Nothing is stored here. Command and action are both written in the callback, so the options
  // stay as they were until it runs.
  auto prompt = text_prompt_new(
      "Command to run",
      "Enter the full path of a program, with any arguments. Quillon runs it once all transfers "
      "have finished.",
      current, with_parts<AppServices>([](AppServices& now, std::string text) {
        queue_completion_command_set(now, std::move(text));
      }));
  prompt->set_validator(command_not_blank);
  gui_push_dialog(dialogs, std::move(prompt));
}

}  // namespace

std::array<std::string, 3> queue_view_tab_labels(const queue::QueueManager& queue) {
  return {"Up next  " + std::to_string(queue::queue_file_item_count(queue)),
          "Failed  " + std::to_string(queue.failed.size()),
          "Done  " + std::to_string(queue.done.size())};
}

// Lays the list out as runs, each a group row followed by its items, without copying an item. Two
// waiting groups of 2 and 3 items give runs starting at rows 0 and 3 and a size of 7. The runs and
// the rows made from them hold pointers into the queue, so the object must be built anew after the
// queue changes.
QueueRows::QueueRows(const queue::QueueManager& queue, QueueList list)
    : queue_(&queue), list_(list) {
  switch (list) {
    case QueueList::UpNext:
      for (const queue::QueueServerGroup& group : queue::queue_groups(queue)) {
        runs_.push_back(Run{size_, &group.site_key, &group.server, &group.items, 0});
        size_ += 1 + group.items.size();
      }
      break;
    case QueueList::Failed:
      for (std::size_t i = 0; i < queue.failed.size(); ++i) {
        const queue::FailedQueueEntry& entry = queue.failed[i];
        // Failed entries are kept in one flat list, so a group row is added where the server
        // differs from that of the entry before. Servers A, A, B, A give three runs, with group
        // rows at 0, 3 and 5, first entries 0, 2 and 3, and a size of 7; the last A is not joined
        // to the first.
        if (i == 0 || entry.site_key != queue.failed[i - 1].site_key ||
            !queue::queue_server_equal(entry.server, queue.failed[i - 1].server)) {
          runs_.push_back(Run{size_, &entry.site_key, &entry.server, nullptr, i});
          ++size_;
        }
        ++size_;
      }
      break;
    case QueueList::Done:
      // Finished items have no group rows, so the row number is the index into the list.
      size_ = queue.done.size();
      break;
  }
}

// Finds a row by binary search over the runs; `row` must be below size(). With runs at rows 0 and
// 3, row 4 finds no later run, steps back to the one at 3, and gets offset 4 - 3 - 1 = 0, the
// first item of the second group. Stepping back is valid because the first run starts at row 0.
QueueViewRow QueueRows::at(std::size_t row) const {
  const auto file_or_folder = [](const QueueItem& item) {
    return QueueViewRow{item.folder ? QueueViewRow::Kind::Folder : QueueViewRow::Kind::File, &item};
  };
  if (list_ == QueueList::Done) return file_or_folder(queue_->done[row]);
  // The run holding the row: the last whose group row is not after it.
  const auto run = std::prev(
      std::upper_bound(runs_.begin(), runs_.end(), row,
                       [](std::size_t value, const Run& r) { return value < r.first_row; }));
  if (row == run->first_row) {
    return QueueViewRow{QueueViewRow::Kind::Group, nullptr, run->site_key, run->server};
  }
  const std::size_t offset = row - run->first_row - 1;
  if (list_ == QueueList::UpNext) return file_or_folder((*run->items)[offset]);
  // The run's first entry turns the offset into an index of the flat list: a run starting at entry
  // 2 with offset 0 reads failed[2].
  return file_or_folder(queue_->failed[run->first_entry + offset].item);
}

std::string queue_view_group_label(const queue::QueueManager& queue, const QueueViewRow& row) {
  // Both pointers are dereferenced, so the row must be a group row; file and folder rows leave
  // them unset.
  const queue::QueueServerKey key{*row.site_key, *row.server};
  return queue::queue_group_label(*row.server, queue::queue_group_credentials(queue, key));
}

std::string queue_row_name(const QueueItem& item) {
  if (!item.folder) return item.remote_name;
  namespace fs = std::filesystem;
  fs::path path(item.local_path);
  // A path with a trailing slash has an empty filename, so "/home/a/docs/" is first taken to its
  // parent "/home/a/docs" and shown as "docs/". A bare root has no relative part and is left as it
  // is.
  if (path.filename().empty() && path.has_relative_path()) path = path.parent_path();
  const std::string last = path.filename().string();
  return (last.empty() ? item.local_path : last) + "/";
}

std::string queue_row_route(const QueueItem& item) {
  const std::string remote = core::server_path_display(item.remote_path);
  // A file shows the folder that holds it, as its name has a column of its own; a folder shows its
  // own path. For "/home/a/x.txt" the local side is "/home/a", which stands on the right for a
  // download and on the left for an upload.
  const std::string local =
      item.folder ? item.local_path : std::filesystem::path(item.local_path).parent_path().string();
  std::string out = item.download ? remote : local;
  out += kRouteArrow;
  out += item.download ? local : remote;
  return out;
}

std::string queue_row_state_text(const QueueItem& item, bool asking) {
  // An open question replaces the text of a transferring item alone; a failed or finished one
  // keeps its own state.
  if (asking && item.state == QueueItemState::Transferring) return std::string(kWaitingForAnswer);
  switch (item.state) {
    case QueueItemState::Transferring:
      return "Transferring";
    case QueueItemState::Failed:
      return item.failure_reason;
    case QueueItemState::Done:
      return "Done";
    case QueueItemState::Skipped:
      return "Skipped";
    default:
      // The remaining states give an empty text, which body_row draws but does not record.
      return {};
  }
}

float queue_row_fraction(const engine::TransferStatus& status) {
  // An unknown total leaves the bar empty. An empty file counts as complete, which also keeps zero
  // out of the division below.
  if (!status.total_size) return 0;
  if (*status.total_size == 0) return 1;
  // The division is done in double, as large byte counts lose precision in a float. The cap holds
  // the bar at full when more has arrived than the total says: 150 of 100 gives 1.
  return std::min(1.0f, static_cast<float>(static_cast<double>(status.transferred) /
                                           static_cast<double>(*status.total_size)));
}

std::optional<std::string> command_not_blank(const std::string& text) {
  // Trimming is for the test only; a command that passes is kept with its spaces.
  if (core::trim_unicode_whitespace(text).empty()) return std::string("Enter a command.");
  return std::nullopt;
}

void queue_completion_command_set(AppServices& services, std::string text) {
  core::options_set_string(*services.options, OptionId::QueueCompletionCommand, text);
  // Action 2 is the one that runs the command, so the command is stored before the action that
  // relies on it.
  core::options_set_string(*services.options, OptionId::QueueCompletionAction, "2");
}

void queue_view_execute(AppServices& services, Workspace& workspace, ViewStateStore& views,
                        DialogStack& dialogs, QueueMenuAction action) {
  const std::set<std::uint64_t>& selection = views.get<QueueViewState>().selection;
  // The ids are copied out of the set as a vector, in ascending order, for the branches that pass
  // them on. The AppCommand branch does not use them: gui_handle_queue_command reads the selection
  // itself.
  const std::vector<std::uint64_t> ids(selection.begin(), selection.end());
  std::visit(
      [&](auto& value) {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, AppCommand>) {
          (void)gui_handle_queue_command(workspace, views, dialogs, value);
        } else if constexpr (std::is_same_v<T, QueueSetPriority>) {
          // Only the items still waiting in the groups; failed and done keep theirs.
          std::vector<std::uint64_t> waiting;
          for (std::uint64_t id : ids) {
            if (queue::queue_find_item(workspace.queue, id) != nullptr) waiting.push_back(id);
          }
          queue::queue_set_priority(workspace.queue, waiting, value.priority);
        } else if constexpr (std::is_same_v<T, QueueConflictRules>) {
          gui_open_file_exists_dialog(workspace.queue, dialogs, ids);
        } else if constexpr (std::is_same_v<T, QueueSetCompletionAction>) {
          // Choosing 2 does not set the option yet; queue_completion_command_set does that along
          // with the command.
          if (value.value == 2) {
            push_completion_prompt(services, dialogs);
          } else {
            core::options_set_int(*services.options, OptionId::QueueCompletionAction,
                                  std::clamp<std::int64_t>(value.value, 0, 7));
          }
        } else {
          // What remains is QueueStopAndEmpty; `true` asks for the queue to be stopped as well as
          // emptied.
          queue_view_confirm_clear(workspace, dialogs, true);
        }
      },
      action);
}

void queue_view_panel(Ui& ui, AppServices& services, Workspace& workspace, ViewStateStore& views,
                      DialogStack& dialogs) {
  QueueViewState& view = views.get<QueueViewState>();
  queue::QueueManager& queue = workspace.queue;

  // The tab strip.
  const auto labels = queue_view_tab_labels(queue);
  ImGui::BeginGroup();
  for (std::uint8_t i = 0; i < 3; ++i) {
    if (i > 0) ImGui::SameLine(0, 0);
    // The three headers share the id "queue_tab", so the pushed index is what tells them apart.
    ImGui::PushID(i);
    // Fixed ids: the counts in the texts change while the queue runs, a click must not.
    if (gui_tab_header(ui, labels[i], view.tab == i, "queue_tab")) view.tab = i;
    ImGui::PopID();
  }
  if (view.log_tab) {
    ImGui::SameLine(0, 0);
    if (gui_tab_header(ui, "Session log", view.tab == 3)) view.tab = 3;
  }
  ImGui::EndGroup();
  ImGui::Separator();
  // The tab is read after the strip has been drawn, so a click shows its list in the same frame.
  if (view.tab == 3 && view.log_tab) {
    gui_message_log_panel(ui, services, workspace, views);
    return;
  }

  // If the log tab is switched off while it is the chosen one, the tab number is still 3 and is
  // cut to 2, which shows the finished items.
  const auto list = static_cast<QueueList>(std::min<std::uint8_t>(view.tab, 2));
  // The rows point into the queue until the end of the frame, so nothing before the last line of
  // this method may add or remove items.
  const QueueRows rows(queue, list);
  // The items whose sessions wait for an answer (a host key, a sign-in, a name clash): they are
  // not transferring yet.
  std::set<std::uint64_t> asking;
  for (const queue::QueueWorkerSlot& slot : queue.slots) {
    if (slot.item && slot.handle && gui_tab_question_open(dialogs, slot.handle->id())) {
      asking.insert(*slot.item);
    }
  }
  const QueueRowOptions opts = queue_row_options(*services.options);
  // The clipper works out which rows are in sight from this one height, so each row, group rows
  // included, must be drawn with it.
  const float row_height = ImGui::GetTextLineHeight() + Ui::pt(4);
  std::optional<QueueMenuAction> pending;
  bool open_menu = false;

  const ImVec2 view_min = ImGui::GetCursorScreenPos();
  const ImVec2 avail = ImGui::GetContentRegionAvail();
  // Leaves about one row's height free under the table for the blank area, but never makes the
  // table lower than two rows: 200 available with rows of 20 gives 180.
  const float table_height = std::max(row_height * 2, avail.y - row_height);
  // Each list gets its own id, so scroll position and column widths are kept separately for the
  // three tables.
  ImGui::PushID(static_cast<int>(list));
  constexpr ImGuiTableFlags kTable = ImGuiTableFlags_RowBg | ImGuiTableFlags_Resizable |
                                     ImGuiTableFlags_ScrollY | ImGuiTableFlags_NoSavedSettings;
  if (ImGui::BeginTable("queue_table", 5, kTable, ImVec2(0, table_height))) {
    ImGui::TableSetupScrollFreeze(0, 1);
    ImGui::TableSetupColumn(
        "##icon", ImGuiTableColumnFlags_WidthFixed | ImGuiTableColumnFlags_NoResize, Ui::pt(18));
    ImGui::TableSetupColumn("File", ImGuiTableColumnFlags_WidthFixed, Ui::pt(200));
    ImGui::TableSetupColumn("Route", ImGuiTableColumnFlags_WidthFixed, Ui::pt(320));
    ImGui::TableSetupColumn("Size", ImGuiTableColumnFlags_WidthFixed, Ui::pt(80));
    ImGui::TableSetupColumn("Status",
                            ImGuiTableColumnFlags_WidthStretch | ImGuiTableColumnFlags_NoResize);
    header_row(list == QueueList::Failed ? "Reason" : "Status");
    ImGuiListClipper clipper;
    clipper.Begin(static_cast<int>(rows.size()), row_height);
    while (clipper.Step()) {
      for (int r = clipper.DisplayStart; r < clipper.DisplayEnd; ++r) {
        const auto index = static_cast<std::size_t>(r);
        // body_row stands first in the condition on purpose: with `open_menu` first, the rows
        // after the clicked one would be skipped and not drawn in that frame.
        open_menu =
            body_row(ui, queue, rows.at(index), index, row_height, opts, view.selection, asking) ||
            open_menu;
      }
    }
    ImGui::EndTable();
  }
  ImGui::PopID();

  // The space below the table.
  const float below = std::max(1.0f, ImGui::GetContentRegionAvail().y);
  // Takes clicks on the blank space: left clears the selection, right opens the menu. Both sides
  // are at least 1 because ImGui does not accept an invisible button of zero size.
  ImGui::InvisibleButton("queue_below", ImVec2(std::max(1.0f, avail.x), below),
                         ImGuiButtonFlags_MouseButtonLeft | ImGuiButtonFlags_MouseButtonRight);
  ui.record_last("queue_below", WidgetRole::Other);
  if (ui.enabled() && ImGui::IsItemClicked(ImGuiMouseButton_Left)) view.selection.clear();
  if (ui.enabled() && ImGui::IsItemClicked(ImGuiMouseButton_Right)) open_menu = true;
  const ImVec2 view_max = ImGui::GetItemRectMax();
  ui.record("queue_view", WidgetRole::Panel,
            Rect{{view_min.x, view_min.y}, {view_max.x, view_max.y}});

  // The popup is opened here and not in the row, because its id depends on the id stack, which
  // must be the same as for BeginPopup in context_menu.
  if (open_menu) ImGui::OpenPopup("queue_menu");
  context_menu(ui, list, *services.options, queue::queue_runs_everything(queue), pending);

  // Delete while the pointer is over the view and no field takes the keys.
  const bool over = ImGui::IsMouseHoveringRect(view_min, view_max) &&
                    ImGui::IsWindowHovered(ImGuiHoveredFlags_ChildWindows);
  if (over && !ImGui::GetIO().WantTextInput && !ui.input().keyboard_focus_taken &&
      ui.presses(Key::Delete) > 0) {
    // Delete replaces a menu choice made in the same frame, as there is room for one pending
    // action.
    pending = QueueMenuAction{AppCommand::plain(K::QueueRemoveSelected)};
  }
  // Runs last, when no row pointer is used any more, as the action may remove the items they point
  // to.
  if (pending) queue_view_execute(services, workspace, views, dialogs, std::move(*pending));
}

void queue_view_confirm_clear(Workspace& workspace, DialogStack& dialogs, bool stop) {
  if (!queue::queue_confirm_clear_needed(workspace.queue)) return;
  gui_ask(dialogs, queue::kConfirmClearTitle, std::string(queue::kConfirmClearText),
          MessageBoxButtons::YesNo,
          with_parts<Workspace, ViewStateStore>(
              [stop](Workspace& tabs, ViewStateStore& view_states, MessageBoxReply reply) {
                // The queue is told of either answer, while the selection is dropped only on Yes.
                queue::queue_confirm_clear_answer(tabs.queue, stop, reply == MessageBoxReply::Yes);
                if (reply == MessageBoxReply::Yes) {
                  view_states.get<QueueViewState>().selection.clear();
                }
              }));
}

// Carries out a queue command, from the menu or elsewhere, and returns false for a kind it does
// not handle, leaving queue and selection untouched.
bool gui_handle_queue_command(Workspace& workspace, ViewStateStore& views, DialogStack& dialogs,
                              const AppCommand& command) {
  if (command.kind == AppCommandKind::ToggleProcessQueue) {
    if (queue::queue_runs_everything(workspace.queue)) {
      queue::queue_set_processing(workspace.queue, false);
    } else {
      queue::queue_start_all(workspace.queue);
    }
    // Starting or pausing returns early, so the selection is kept.
    return true;
  }
  const std::vector<std::uint64_t> selected(views.get<QueueViewState>().selection.begin(),
                                            views.get<QueueViewState>().selection.end());
  switch (command.kind) {
    case AppCommandKind::QueueRemoveSelected:
      queue::queue_remove_items(workspace.queue, selected);
      break;
    case AppCommandKind::QueueRemoveAll:
      // This only opens the question; the list is emptied by its callback.
      queue_view_confirm_clear(workspace, dialogs, false);
      break;
    case AppCommandKind::QueueResetRequeueSelected:
      queue::queue_retry_failed(workspace.queue, selected);
      break;
    case AppCommandKind::QueueResetRequeueAll:
      queue::queue_retry_all_failed(workspace.queue);
      break;
    case AppCommandKind::QueueClearSuccessful:
      workspace.queue.done.clear();
      break;
    case AppCommandKind::QueueClearFailed:
      queue::queue_clear_failed(workspace.queue);
      break;
    default:
      return false;
  }
  // The ids may now belong to items that are gone or have moved to another list, so the selection
  // is emptied after each command handled by the switch.
  views.get<QueueViewState>().selection.clear();
  return true;
}

}  // namespace quillon::gui
