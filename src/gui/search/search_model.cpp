/*
 * Holds the search window's logic apart from drawing: it reads saved options, builds and tests
 * filters, runs searches and shapes the matches for the table, transfers and comparison. A server
 * search is a recursive operation on the tab with the model's session id, and its matches come
 * back through that tab's search_results. A local search streams rows from its own walk. After
 * search_start, search_take_results must be called repeatedly to move rows into the model and to
 * notice the end. Changes to the rows bump a generation counter, which tells the comparison cache
 * when to rebuild.
 */
#include "gui/search/search_model.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>
#include <span>
#include <system_error>

#include "core/local_path.hpp"
#include "core/options.hpp"
#include "core/size_format.hpp"
#include "gui/file_list/cells.hpp"
#include "gui/state/services.hpp"
#include "gui/state/window_parts.hpp"
#include "gui/state/workspace.hpp"
#include "gui/tabs/tab_walks.hpp"

namespace quillon::gui {

namespace fs = std::filesystem;
using storage::FilterKind;

namespace {

std::string_view trim_blank(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

constexpr std::pair<int, int> kDefaultWindowSize{760, 520};
constexpr std::array<float, 5> kInitialWidths = {160, 200, 70, 130, 90};
constexpr std::array<float, 5> kMinimumWidths = {80, 80, 50, 80, 60};

}  // namespace

// Reads a comma separated list. A piece that isn't a number is dropped without leaving a gap, so
// later numbers move up: "160,x,70" gives {160, 70}.
std::vector<double> search_option_numbers(std::string_view text) {
  std::vector<double> numbers;
  while (true) {
    const auto comma = text.find(',');
    const std::string_view piece = trim_blank(text.substr(0, comma));
    double value = 0;
    const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    // The end check refuses trailing text such as "12px", and isfinite refuses "inf" and "nan",
    // which from_chars accepts.
    if (!piece.empty() && ec == std::errc() && end == piece.data() + piece.size() &&
        std::isfinite(value)) {
      numbers.push_back(value);
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return numbers;
}

std::pair<int, int> search_window_size(std::string_view text) {
  const auto numbers = search_option_numbers(text);
  // The lower limits are exclusive: "200,150" falls back to the default and "201,151" is taken.
  // The upper limit keeps the casts to int in range.
  if (numbers.size() < 2 || numbers[0] <= 200 || numbers[1] <= 150 || numbers[0] > 1e6 ||
      numbers[1] > 1e6) {
    return kDefaultWindowSize;
  }
  return {static_cast<int>(numbers[0]), static_cast<int>(numbers[1])};
}

// --- Conditions --------------------------------------------------------------------------

std::string_view search_kind_name(FilterKind kind) {
  switch (kind) {
    case FilterKind::Filename:
      return "Filename";
    case FilterKind::Filesize:
      return "Filesize";
    case FilterKind::Attribute:
      return "Attribute";
    case FilterKind::Permission:
      return "Permission";
    case FilterKind::Date:
      return "Date";
    default:
      return "Path";
  }
}

std::vector<std::string_view> search_operator_names(FilterKind kind) {
  switch (kind) {
    case FilterKind::Filesize:
      return {"greater than", "is equal to", "does not equal", "less than"};
    case FilterKind::Attribute:
    case FilterKind::Permission:
      return {"is set", "is unset"};
    case FilterKind::Date:
      return {"before", "equals", "after", "does not equal"};
    default:
      return {"contains",      "is equal to",      "begins with",   "ends with",
              "matches regex", "does not contain", "does not equal"};
  }
}

storage::FilterCondition search_condition_new() {
  storage::FilterCondition condition;
  storage::filter_condition_parse_value(condition);
  return condition;
}

storage::Filter search_filter_new() {
  storage::Filter filter;
  filter.filter_files = true;
  filter.filter_dirs = true;
  filter.match_case = false;
  filter.match_type = storage::MatchType::All;
  filter.conditions.push_back(search_condition_new());
  return filter;
}

// Returns true only when the kind really changed. The operator lists differ by kind in length and
// meaning (seven text operators, two for attributes), so the operator and the value start over;
// choosing the same kind again keeps both.
bool search_condition_set_kind(storage::FilterCondition& condition, FilterKind kind) {
  if (condition.kind == kind) return false;
  condition.kind = kind;
  condition.condition = 0;
  condition.value.clear();
  storage::filter_condition_parse_value(condition);
  return true;
}

// Reads an optionally signed number in base ten: "-12" gives -12, while empty text, "12a" or a
// number too large for 64 bits gives 0. The sign is taken off by hand because from_chars doesn't
// accept a leading plus.
std::int64_t search_permission_value(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return 0;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return negative ? -value : value;
}

bool search_filter_test(const storage::Filter& filter, const core::ServerPath& folder,
                        const engine::DirEntry& entry) {
  if (entry.is_dir ? !filter.filter_dirs : !filter.filter_files) return false;
  // Without conditions, every entry of an allowed type is a match.
  if (filter.conditions.empty()) return true;
  // Path conditions see the folder and the name together, as the search of this computer
  // gives them the full local path.
  const std::string path = core::server_path_format_file(folder, entry.name);
  std::optional<std::chrono::system_clock::time_point> modified;
  if (entry.mtime) {
    modified = std::chrono::time_point_cast<std::chrono::system_clock::duration>(*entry.mtime);
  }
  // An unsigned size above the signed maximum is clamped, as a plain cast would turn it negative.
  // An unknown size is passed as 0 together with a false has-size flag, so the two can be told
  // apart.
  const storage::FilterEntry subject{
      entry.name,
      path,
      entry.is_dir,
      entry.size.has_value(),
      entry.size ? static_cast<std::int64_t>(std::min<std::uint64_t>(
                       *entry.size, std::numeric_limits<std::int64_t>::max()))
                 : 0,
      0,
      modified,
      entry.permissions};
  static const std::vector<bool> kOn{true};
  // The filter list code is reused with a list of one filter that is switched on; an entry it
  // would hide is a match here.
  return storage::filter_hides_entry(std::span(&filter, 1), kOn, subject);
}

// --- The window's record -------------------------------------------------------------------

SearchModel search_model_new(const AppServices& services, const Workspace& workspace) {
  const ConnectionTab& tab = gui_active_tab(workspace);
  SearchModel model;
  model.mode = tab.state == TabConnectionState::Connected ? SearchMode::Server : SearchMode::Local;
  model.server_folder_text = tab.remote_path ? core::server_path_display(*tab.remote_path) : "";
  model.local_folder_text = tab.local_dir;
  // The session id is kept instead of an index or pointer, so the tab is looked up again at each
  // use and may have been closed in between.
  model.session_id = tab.handle.id();
  const auto [width, height] = search_window_size(
      core::options_get_string(*services.options, core::OptionId::SearchWindowSize));
  model.saved_size = {static_cast<float>(width), static_cast<float>(height)};
  return model;
}

// Returns null when no tab has the model's session any more. The pointer refers to an element of
// the tab list, so don't keep it across a change to that list.
ConnectionTab* search_tab(Workspace& workspace, const SearchModel& model) {
  const auto index = gui_tab_of_session(workspace, model.session_id);
  return index ? &workspace.tabs[*index] : nullptr;
}

// Stopping a search doesn't make this false at once: both members are cleared in
// search_take_results, after the last rows have been collected.
bool search_searching(const SearchModel& model) {
  return model.local_search.has_value() || model.server_search_running;
}

std::string search_count_text(std::size_t matches) {
  if (matches == 0) return "Nothing found yet";
  if (matches == 1) return "1 match";
  return fmt::format("{} matches", matches);
}

SearchRow search_row_from_entry(const core::ServerPath& folder, const engine::DirEntry& entry) {
  SearchRow row;
  row.size = entry.size;
  row.name = entry.name;
  row.permissions = entry.permissions;
  row.server_folder = folder;
  row.modified = entry.mtime;
  row.is_dir = entry.is_dir;
  row.precision = entry.mtime_precision;
  return row;
}

namespace {

// Ends the tab's operation only if it is a search, so a running download or delete is left alone.
// The stopped operation stays on the tab here; only its lists are emptied.
void end_server_walk(AppServices& services, Workspace& workspace, ConnectionTab& tab) {
  if (tab.recursive_op && tab.recursive_op->kind == RecursiveKind::Search) {
    search_stop_operation(*tab.recursive_op);
    const auto index = gui_tab_of_session(workspace, tab.handle.id());
    if (index) gui_queue_pending_batch(services, workspace, *index);
  }
}

}  // namespace

// The server part runs first in every mode but Local, and Server mode returns after it; a
// remaining mode goes on to search this computer as well. A failure in the server part returns
// before the local part, so neither search starts. A failure in the local part leaves the server
// search running.
void search_start(SearchModel& model, AppServices& services, Workspace& workspace) {
  model.message.reset();
  if (model.mode != SearchMode::Local) {
    ConnectionTab* tab = search_tab(workspace, model);
    if (tab == nullptr || tab->state != TabConnectionState::Connected) {
      model.message = "Not connected.";
      return;
    }
    // A tab has a single slot for a recursive operation, so starting now would overwrite the one
    // in progress.
    if (tab->busy() || tab->recursive_op) {
      model.message = "The server is still busy. Try again in a moment.";
      return;
    }
    // How the folder text is parsed depends on the server type; Detect stands in while the tab has
    // no remote path to tell it.
    const core::ServerType type =
        tab->remote_path ? tab->remote_path->server_type : core::ServerType::Detect;
    auto base = core::server_path_parse(model.server_folder_text, type);
    if (!base) {
      model.message = "That isn't a folder on this server.";
      return;
    }
    // The lambda holds its own copy of the filter, so edits in the window don't change a search
    // that is already running.
    RecursiveOperation op = recursive_op_new(
        RecursiveKind::Search, *base,
        [filter = model.filter](const core::ServerPath& folder, const engine::DirEntry& entry) {
          return search_filter_test(filter, folder, entry);
        },
        true);
    // Old results must go before the search starts, because search_take_results takes a non-empty
    // list as the sign that the search has ended.
    tab->search_results.clear();
    tab->recursive_op = std::move(op);
    if (const auto index = gui_tab_of_session(workspace, model.session_id)) {
      gui_queue_pending_batch(services, workspace, *index);
    }
    model.server_rows.clear();
    model.server_selection.clear();
    ++model.server_generation;
    model.server_base = std::move(*base);
    model.server_search_running = true;
    if (model.mode == SearchMode::Server) return;
  }
  const fs::path folder = core::expand_local_path(model.local_folder_text);
  std::error_code ec;
  // With the error code overload, a missing or unreadable path gives false and a message instead
  // of an exception.
  if (!fs::is_directory(folder, ec)) {
    model.message = fmt::format("{} is not a folder.", folder.string());
    return;
  }
  if (model.local_search) model.local_search->stop();
  model.local_search.reset();  // stops the old walk; its unread rows go with it
  LocalSearch search = local_search_start(folder, model.filter);
  // Until the new walk has started, the old rows, selection and base stay untouched, so after a
  // failed start the table still shows the previous matches.
  if (const auto& error = search.start_error()) {
    model.message = fmt::format("The search couldn't start: {}", *error);
    return;
  }
  model.local_search = std::move(search);
  model.local_rows.clear();
  model.local_selection.clear();
  ++model.local_generation;
  model.local_base = folder;
}

void search_stop_operation(RecursiveOperation& op) {
  op.stopped = true;
  op.pending.clear();
  op.queued.clear();
  op.outstanding.clear();
}

// Only asks the searches to end. Keep calling search_take_results afterwards: it collects the
// local rows already sent and clears the running state of both sides.
void search_stop(SearchModel& model, AppServices& services, Workspace& workspace) {
  if (model.server_search_running) {
    if (ConnectionTab* tab = search_tab(workspace, model))
      end_server_walk(services, workspace, *tab);
  }
  if (model.local_search) model.local_search->stop();
}

// The two sides arrive differently. Server matches replace the rows in one go when the search
// ends, while local rows are appended as the walk finds them.
void search_take_results(SearchModel& model, Workspace& workspace) {
  if (model.server_search_running) {
    ConnectionTab* tab = search_tab(workspace, model);
    if (tab == nullptr) {
      // The tab was closed under the search: its walk went with it.
      model.server_search_running = false;
      model.message = "Not connected.";
    } else if (!tab->search_results.empty() || (!tab->recursive_op && tab->waiting_ops.empty())) {
      // A moved-from container has no guaranteed content, so it is cleared explicitly; leftovers
      // would be taken for the results of the next search. A search without matches also gets
      // here, once the tab has neither an operation nor waiting ones.
      auto pairs = std::move(tab->search_results);
      tab->search_results.clear();
      model.server_rows.clear();
      model.server_rows.reserve(pairs.size());
      for (const auto& [folder, entry] : pairs) {
        model.server_rows.push_back(search_row_from_entry(folder, entry));
      }
      model.server_selection.clear();
      ++model.server_generation;
      model.server_search_running = false;
    }
  }
  if (model.local_search) {
    const std::size_t before = model.local_rows.size();
    model.local_search->take(model.local_rows, std::numeric_limits<std::size_t>::max());
    // New rows go to the end, so selected row numbers stay valid and the selection is kept, unlike
    // for the server rows above.
    if (model.local_rows.size() != before) ++model.local_generation;
    // Tested after the take, so that the last rows are in the model before the search is dropped.
    if (model.local_search->drained()) model.local_search.reset();
  }
}

std::optional<std::string> search_size_changed(SearchModel& model, float width, float height) {
  // The same lower limits as in search_window_size, which would refuse such a size when reading it
  // back.
  if (height <= 150 || width <= 200) return std::nullopt;
  const float dx = width - model.saved_size.first;
  const float dy = height - model.saved_size.second;
  // The distance is measured from the last reported size, so small steps add up. From 760 by 520,
  // a change to 761 by 521 (about 1.4) is ignored, but 762 by 522 (about 2.8) is reported as
  // "762,522".
  if (std::sqrt(dx * dx + dy * dy) <= 2) return std::nullopt;
  model.saved_size = {width, height};
  return fmt::format("{},{}", std::lround(width), std::lround(height));
}

// --- Results table -------------------------------------------------------------------------

std::array<float, 5> search_column_widths(std::string_view text) {
  const auto numbers = search_option_numbers(text);
  std::array<float, 5> widths = kInitialWidths;
  for (std::size_t i = 0; i < widths.size() && i < numbers.size(); ++i) {
    // Values outside this range, like missing ones, keep the initial width; values inside it are
    // raised to the column's minimum. So "30,500" gives 80 and 500, then the initial 70, 130 and
    // 90, while a first value of 15 gives 160.
    if (numbers[i] >= 20 && numbers[i] < 1e5) {
      widths[i] = std::max(static_cast<float>(numbers[i]), kMinimumWidths[i]);
    }
  }
  return widths;
}

void search_select_click(std::set<std::size_t>& selection, std::size_t row, bool secondary,
                         bool ctrl) {
  if (secondary) {
    // A secondary click inside the selection keeps it, so that a following action can apply to all
    // selected rows; outside it, the clicked row becomes the selection.
    if (!selection.contains(row)) selection = {row};
    return;
  }
  if (ctrl) {
    // erase returns 0 when the row wasn't selected, which makes this a toggle.
    if (!selection.erase(row)) selection.insert(row);
    return;
  }
  selection = {row};
}

std::string search_delete_question(std::size_t count) {
  return fmt::format("Delete {} {} from the server?", count, count == 1 ? "item" : "items");
}

std::vector<std::pair<core::ServerPath, std::vector<SearchRow>>> search_rows_by_server_folder(
    const std::vector<SearchRow>& rows) {
  // Groups keep the order in which their folders first appear, and rows keep their order within a
  // group. The linear search needs only equality between server paths.
  std::vector<std::pair<core::ServerPath, std::vector<SearchRow>>> groups;
  for (const SearchRow& row : rows) {
    if (!row.server_folder) continue;
    auto found = std::find_if(groups.begin(), groups.end(),
                              [&](const auto& group) { return group.first == *row.server_folder; });
    if (found == groups.end()) {
      groups.emplace_back(*row.server_folder, std::vector<SearchRow>{});
      // emplace_back may move the groups in memory, so the iterator has to be taken again.
      found = std::prev(groups.end());
    }
    found->second.push_back(row);
  }
  return groups;
}

std::string search_copy_links(const core::Site& site, const std::vector<SearchRow>& rows) {
  std::string text;
  for (const SearchRow& row : rows) {
    if (!row.server_folder) continue;
    // The line break goes before each link but the first, so the text doesn't end with one.
    if (!text.empty()) text += '\n';
    text += remote_file_url(site, *row.server_folder, row.name, false);
  }
  return text;
}

// Rebuilds the row's place below the search base under the remote folder: with base /data, a row
// in /data/x/y and remote /up, the result is /up/x/y. Rows without a local folder, or with no
// base, go to the remote folder itself.
core::ServerPath search_upload_folder(const core::ServerPath& remote, const SearchRow& row,
                                      const std::optional<fs::path>& base) {
  core::ServerPath folder = remote;
  if (!row.local_folder || !base) return folder;
  const fs::path relative = row.local_folder->lexically_relative(*base);
  // An empty result means the two paths have no relative form, and a leading ".." means the row
  // lies outside the base; both use the remote folder unchanged. A row directly in the base gives
  // ".", which the loop skips.
  if (relative.empty() || *relative.begin() == "..") return folder;
  for (const fs::path& part : relative) {
    const std::string piece = part.string();
    if (piece.empty() || piece == ".") continue;
    if (!core::server_path_add_segment(folder, piece)) break;
  }
  return folder;
}

// --- Download matches ----------------------------------------------------------------------

DownloadMatchesPlan download_matches_plan(const std::vector<SearchRow>& rows,
                                          const core::ServerPath& base, const fs::path& target,
                                          bool all_in_one, std::uint32_t data_type) {
  DownloadMatchesPlan plan;
  for (const SearchRow& row : rows) {
    if (!row.server_folder) continue;
    // With base /pub and target /dl, a match f in /pub/a/b is planned as /dl/a/b/f, or as /dl/f
    // when everything goes into one folder. A folder with no relative text to the base also maps
    // to the target itself.
    fs::path folder = target;
    bool safe = true;
    if (!all_in_one) {
      const auto relative = core::server_path_relative_text(*row.server_folder, base);
      std::string_view rest = relative ? std::string_view(*relative) : std::string_view{};
      while (safe && !rest.empty()) {
        // The text is split at both kinds of slash, so each name passes through local_child_path
        // on its own. If one is refused, the whole row is left out of the plan rather than saved
        // somewhere else.
        const auto cut = rest.find_first_of("/\\");
        const std::string_view piece = rest.substr(0, cut);
        if (!piece.empty()) {
          auto child = core::local_child_path(folder, piece);
          if (child) {
            folder = std::move(*child);
          } else {
            safe = false;
          }
        }
        if (cut == std::string_view::npos) break;
        rest.remove_prefix(cut + 1);
      }
    }
    if (!safe) continue;
    if (row.is_dir) {
      auto remote = core::server_path_child(*row.server_folder, row.name);
      if (!remote) continue;
      // In the all-in-one case a matched folder is paired with the target itself, without a
      // subfolder of its own name.
      std::optional<fs::path> local = folder;
      if (!all_in_one) local = core::local_child_path(folder, row.name);
      if (!local) continue;
      plan.folders.emplace_back(std::move(*remote), std::move(*local));
      continue;
    }
    auto local = core::local_child_path(folder, row.name);
    if (!local) continue;
    queue::QueueItem item;
    item.local_path = local->string();
    item.remote_path = *row.server_folder;
    item.remote_name = row.name;
    item.size = row.size;
    item.data_type = data_type;
    item.download = true;
    plan.files.push_back(std::move(item));
  }
  return plan;
}

// --- Comparison view -----------------------------------------------------------------------

SearchComparisonSettings search_comparison_settings(const core::Options& options) {
  using core::OptionId;
  SearchComparisonSettings settings;
  // Any nonzero mode compares by time.
  settings.by_time = core::options_get_int(options, OptionId::ComparisonMode) != 0;
  settings.threshold_minutes = core::options_get_int(options, OptionId::ComparisonThreshold);
  settings.hide_identical = core::options_get_int(options, OptionId::ComparisonHideIdentical) != 0;
  const SizeFormatter sizes = size_formatter_from_options(options);
  settings.size_style = sizes.style;
  settings.thousands = sizes.thousands;
  settings.decimals = sizes.decimals;
  return settings;
}

std::vector<SearchComparisonLine> search_comparison_build(
    const SearchModel& model, const SearchComparisonSettings& settings) {
  // Makes one entry per row in the same order, because the comparison refers back to entries by
  // index. Names are keys relative to each side's search base, so that the same file under
  // different base folders can be paired.
  const auto entries = [&](const std::vector<SearchRow>& rows) {
    std::vector<core::ComparisonEntry> out;
    out.reserve(rows.size());
    for (const SearchRow& row : rows) {
      core::SearchResultLocation where{row.name, row.server_folder, row.local_folder};
      out.push_back({row.size,
                     core::comparison_relative_key(where, model.server_base, model.local_base),
                     row.modified, row.is_dir});
    }
    return out;
  };
  const auto left = entries(model.local_rows);
  const auto right = entries(model.server_rows);
  const auto size_text = [&](const std::optional<std::uint64_t>& size) {
    return size ? core::format_size(*size, settings.size_style, settings.thousands,
                                    settings.decimals)
                : std::string();
  };
  std::vector<SearchComparisonLine> lines;
  for (const core::ComparisonRow& row : core::compare_directories(
           left, right, settings.by_time, settings.threshold_minutes, settings.hide_identical)) {
    SearchComparisonLine line;
    line.mark = row.mark;
    // Each side is an optional index into the list built above. For an item found on one side
    // only, the other side of the line keeps its default values.
    if (row.left) {
      line.left = true;
      line.left_key = left[*row.left].name;
      line.left_size = size_text(left[*row.left].size);
    }
    if (row.right) {
      line.right = true;
      line.right_key = right[*row.right].name;
      line.right_size = size_text(right[*row.right].size);
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

// Rebuilds the lines only when the key differs from the last one, so it is cheap to call often.
// The returned reference is to the cached list, whose content changes with the next rebuild.
const std::vector<SearchComparisonLine>& SearchComparison::lines(
    const SearchModel& model, const SearchComparisonSettings& settings) {
  // The key holds the generations, not the rows, so code that changes rows or a base must bump the
  // matching counter or the old lines stay. The settings are included because the lines contain
  // finished size text.
  auto key = std::tuple{model.local_generation, model.server_generation, settings};
  if (!key_ || *key_ != key) {
    lines_ = search_comparison_build(model, settings);
    key_ = std::move(key);
    ++builds_;
  }
  return lines_;
}

}  // namespace quillon::gui
