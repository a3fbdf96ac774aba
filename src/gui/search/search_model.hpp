#pragma once
// The "Find" window's model: what it searches (mode, folders, conditions), the matches of
// both sides, their selections and the searches that are running. Everything here is plain
// data and functions of it and the application state, without any drawing; the window in
// gui/search/search_window.hpp draws it.
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "core/dir_compare.hpp"
#include "core/server_path.hpp"
#include "engine/listing.hpp"
#include "gui/search/local_search.hpp"
#include "gui/walks/recursive_op.hpp"
#include "queue/manager.hpp"
#include "storage/filters.hpp"

namespace quillon::core {
class Options;
struct Site;
}  // namespace quillon::core

namespace quillon::gui {

struct AppServices;
struct ConnectionTab;
struct Workspace;

enum class SearchMode : std::int64_t { Server = 0, Local = 1, Both = 2 };
enum class SearchSide : std::uint8_t { Server = 0, Local = 1 };

// The numbers of a comma-separated option text, in order; pieces that do not read as a number
// (after trimming blanks) are skipped.
std::vector<double> search_option_numbers(std::string_view text);
// The window's opening size from option "Search window size": its first two numbers when the
// width is above 200 and the height above 150, else 760 x 520.
std::pair<int, int> search_window_size(std::string_view text);

// --- Conditions --------------------------------------------------------------------------

// The kinds the condition list offers, in list order.
inline constexpr std::array<storage::FilterKind, 5> kSearchKinds = {
    storage::FilterKind::Filename, storage::FilterKind::Filesize, storage::FilterKind::Path,
    storage::FilterKind::Date, storage::FilterKind::Permission};
std::string_view search_kind_name(storage::FilterKind kind);
// The operators shown for a kind; the operator index is the position in this list.
std::vector<std::string_view> search_operator_names(storage::FilterKind kind);
// A fresh condition: Filename, "contains", empty value (its parsed value computed).
storage::FilterCondition search_condition_new();
// The filter a new window starts with: one fresh condition, files and folders, match all.
storage::Filter search_filter_new();
// Choosing a kind: another kind resets the operator and the value; true when it changed.
bool search_condition_set_kind(storage::FilterCondition& condition, storage::FilterKind kind);
// A Permission value text read as a signed decimal number; anything else reads as 0.
std::int64_t search_permission_value(std::string_view text);

// Whether an entry found in `folder` on the server matches: folders and files as the filter
// admits them, then every condition, with the full path (folder and name) for Path.
bool search_filter_test(const storage::Filter& filter, const core::ServerPath& folder,
                        const engine::DirEntry& entry);

// --- The window's record -------------------------------------------------------------------

struct SearchModel {
  SearchMode mode = SearchMode::Local;
  std::string server_folder_text;
  std::string local_folder_text;
  storage::Filter filter = search_filter_new();
  std::vector<SearchRow> server_rows;
  std::vector<SearchRow> local_rows;
  std::optional<core::ServerPath> server_base;
  std::optional<std::filesystem::path> local_base;
  std::optional<std::string> message;  // the last refusal of Find
  // The tab the window works through, by its session (tabs move as others close).
  std::uint64_t session_id = 0;
  std::set<std::size_t> server_selection;
  std::set<std::size_t> local_selection;
  // The running (or drained but not yet noticed) search of this computer.
  std::optional<LocalSearch> local_search;
  std::pair<float, float> saved_size{760, 520};
  bool server_search_running = false;
  // Rise with every change of the rows, so that views built from them know when to rebuild.
  std::uint64_t server_generation = 0;
  std::uint64_t local_generation = 0;
};

// The window's record as it opens over the active tab.
SearchModel search_model_new(const AppServices& services, const Workspace& workspace);
// The window's tab, or null when it was closed.
ConnectionTab* search_tab(Workspace& workspace, const SearchModel& model);
bool search_searching(const SearchModel& model);
// "Nothing found yet", "1 match", "{} matches".
std::string search_count_text(std::size_t matches);
SearchRow search_row_from_entry(const core::ServerPath& folder, const engine::DirEntry& entry);

// Find: refusals are left in `message`; starts the searches of the mode.
void search_start(SearchModel& model, AppServices& services, Workspace& workspace);
// Stop (and closing the window): ends the server walk, keeping what it found, and the local
// search.
void search_stop(SearchModel& model, AppServices& services, Workspace& workspace);
// Marks the walk stopped and forgets everything it still meant to do; its matches stay.
void search_stop_operation(RecursiveOperation& op);
// Each frame: takes the server matches the tab delivered (or notices the walk is gone) and
// the rows the local search sent since the last frame.
void search_take_results(SearchModel& model, Workspace& workspace);
// Stores a new content size when it differs from the saved one by more than two points;
// the option text to write then ("760,520"), else none.
std::optional<std::string> search_size_changed(SearchModel& model, float width, float height);

// --- Results table -------------------------------------------------------------------------

inline constexpr std::array<std::string_view, 5> kSearchColumns = {"Name", "Folder", "Size",
                                                                   "Modified", "Permissions"};
// Column widths from option "Search column widths".
std::array<float, 5> search_column_widths(std::string_view text);
// The clicked row's effect on the selection (primary or secondary button, Ctrl held).
void search_select_click(std::set<std::size_t>& selection, std::size_t row, bool secondary,
                         bool ctrl);
// "Delete 1 item from the server?" / "Delete 3 items from the server?"
std::string search_delete_question(std::size_t count);
// Rows grouped by folder, in the order the folders first appear.
std::vector<std::pair<core::ServerPath, std::vector<SearchRow>>> search_rows_by_server_folder(
    const std::vector<SearchRow>& rows);
// Links of the rows that have a server folder, one a line.
std::string search_copy_links(const core::Site& site, const std::vector<SearchRow>& rows);
// The remote folder a local row uploads into: `remote` extended by the row's folder below
// the local base.
core::ServerPath search_upload_folder(const core::ServerPath& remote, const SearchRow& row,
                                      const std::optional<std::filesystem::path>& base);

// --- Download matches ----------------------------------------------------------------------

struct DownloadMatchesPlan {
  std::vector<queue::QueueItem> files;
  // Folder downloads: the server folder and the local folder its content goes into.
  std::vector<std::pair<core::ServerPath, std::filesystem::path>> folders;
};
// What "Download" queues for the rows. Every local path made of a server's names goes through
// the safe local-path helper: a row whose folder or name cannot be a local name is skipped,
// so nothing is ever written outside `target`.
DownloadMatchesPlan download_matches_plan(const std::vector<SearchRow>& rows,
                                          const core::ServerPath& base,
                                          const std::filesystem::path& target, bool all_in_one,
                                          std::uint32_t data_type);

// --- Comparison view -----------------------------------------------------------------------

struct SearchComparisonLine {
  std::string left_key;
  std::string left_size;
  std::string right_key;
  std::string right_size;
  core::CompareMark mark = core::CompareMark::Same;
  bool left = false;
  bool right = false;
};

struct SearchComparisonSettings {
  bool by_time = false;
  std::int64_t threshold_minutes = 1;
  bool hide_identical = false;
  std::int32_t size_style = 0;
  bool thousands = false;
  std::int32_t decimals = 0;
  friend bool operator==(const SearchComparisonSettings&,
                         const SearchComparisonSettings&) = default;
};
SearchComparisonSettings search_comparison_settings(const core::Options& options);

// The comparison of the local rows (left) with the server rows (right), built again only when
// the rows or the settings changed since the last call.
class SearchComparison {
 public:
  const std::vector<SearchComparisonLine>& lines(const SearchModel& model,
                                                 const SearchComparisonSettings& settings);
  std::size_t builds() const { return builds_; }

 private:
  std::optional<std::tuple<std::uint64_t, std::uint64_t, SearchComparisonSettings>> key_;
  std::vector<SearchComparisonLine> lines_;
  std::size_t builds_ = 0;
};
std::vector<SearchComparisonLine> search_comparison_build(const SearchModel& model,
                                                          const SearchComparisonSettings& settings);

}  // namespace quillon::gui
