/*
 * Turns two directory listings into the rows that two panes draw. Entries are first reduced to the
 * indexes that pass the hidden, filter and find tests; those are then either sorted for each side
 * or paired across both sides. Row texts go into one store shared by both lists, so a row stays
 * readable for as long as its list is held. file_list_rows gathers the inputs from the active tab,
 * hashes them into a key and builds again only when that key differs from the cached one.
 * Selection totals have a cache of their own, checked against the row list it counted.
 */
#include "gui/file_list/rows.hpp"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstring>
#include <filesystem>

#include "core/compare.hpp"
#include "core/dir_compare.hpp"
#include "core/options.hpp"
#include "core/sort_items.hpp"
#include "core/unicode.hpp"
#include "engine/listing.hpp"
#include "gui/file_list/columns.hpp"
#include "gui/file_list/tab_panes.hpp"
#include "gui/state/documents.hpp"
#include "gui/state/workspace.hpp"
#include "storage/filters.hpp"

namespace quillon::gui {

namespace {

using core::OptionId;

// SipHash-1-3 with zero keys, fed in pieces.
class SipHasher {
 public:
  // Gathers input in an 8-byte buffer and mixes it in whenever the buffer is full, so the way the
  // input is cut does not matter: 3 bytes and then 5 give the same block as 8 at once.
  void bytes(const void* data, std::size_t size) {
    const auto* p = static_cast<const unsigned char*>(data);
    total_ += size;
    while (size > 0) {
      const std::size_t take = std::min<std::size_t>(8 - fill_, size);
      std::memcpy(buffer_ + fill_, p, take);
      fill_ += take;
      p += take;
      size -= take;
      if (fill_ == 8) {
        std::uint64_t m = 0;
        std::memcpy(&m, buffer_, 8);  // little-endian machines only, as this one is
        block(m);
        fill_ = 0;
      }
    }
  }
  // A text with its length, so that two texts never run into each other.
  void text(std::string_view s) {
    number(s.size());
    bytes(s.data(), s.size());
  }
  void number(std::uint64_t n) { bytes(&n, sizeof n); }
  void flag(bool b) { number(b ? 1 : 0); }

  // Ends the hash and changes the state while doing so, so call it once, after all input.
  std::uint64_t finish() {
    // The last block holds the 0 to 7 leftover bytes at the bottom and the low byte of the total
    // length at the top. After 13 bytes, that is 5 leftover bytes and the value 13. Bytes past
    // fill_ may be old data from an earlier block and are not read.
    std::uint64_t m = static_cast<std::uint64_t>(total_ & 0xff) << 56;
    for (std::size_t i = 0; i < fill_; ++i) m |= static_cast<std::uint64_t>(buffer_[i]) << (8 * i);
    block(m);
    v2_ ^= 0xff;
    for (int i = 0; i < 3; ++i) round();
    return v0_ ^ v1_ ^ v2_ ^ v3_;
  }

 private:
  void round() {
    v0_ += v1_;
    v1_ = std::rotl(v1_, 13);
    v1_ ^= v0_;
    v0_ = std::rotl(v0_, 32);
    v2_ += v3_;
    v3_ = std::rotl(v3_, 16);
    v3_ ^= v2_;
    v0_ += v3_;
    v3_ = std::rotl(v3_, 21);
    v3_ ^= v0_;
    v2_ += v1_;
    v1_ = std::rotl(v1_, 17);
    v1_ ^= v2_;
    v2_ = std::rotl(v2_, 32);
  }
  void block(std::uint64_t m) {
    v3_ ^= m;
    round();
    v0_ ^= m;
  }

  std::uint64_t v0_ = 0x736f6d6570736575ULL;
  std::uint64_t v1_ = 0x646f72616e646f6dULL;
  std::uint64_t v2_ = 0x6c7967656e657261ULL;
  std::uint64_t v3_ = 0x7465646279746573ULL;
  unsigned char buffer_[8] = {};
  std::size_t fill_ = 0;
  std::uint64_t total_ = 0;
};

void hash_filters(SipHasher& h, const storage::FilterData& data) {
  // Each list is hashed after its length, so an item that moves from the end of one list to the
  // start of the next still changes the key.
  h.number(data.filters.size());
  for (const storage::Filter& f : data.filters) {
    h.text(f.name);
    h.flag(f.filter_files);
    h.flag(f.filter_dirs);
    h.flag(f.match_case);
    h.number(static_cast<std::uint64_t>(f.match_type));
    h.number(f.conditions.size());
    for (const storage::FilterCondition& c : f.conditions) {
      h.number(static_cast<std::uint64_t>(c.kind));
      h.number(static_cast<std::uint64_t>(c.condition));
      h.text(c.value);
    }
  }
  h.number(data.sets.size());
  for (const storage::FilterSet& set : data.sets) {
    h.text(set.name);
    for (const auto* flags : {&set.local, &set.remote}) {
      h.number(flags->size());
      for (bool on : *flags) h.flag(on);
    }
  }
  h.number(data.current_set);
}

// Whether a switched-on filter hides the entry: the filters made ready once for the listing.
struct EntryFilter {
  std::optional<storage::FilterMatcher> matcher;  // none: no filter is on
  std::string_view folder;

  // Needs a matcher: it is dereferenced without a test, and build_side calls this only after
  // checking that there is one.
  bool hides(std::string_view name, bool is_dir, const std::optional<std::uint64_t>& size,
             std::int64_t attributes, const std::optional<core::FileTime>& modified,
             std::string_view permissions) const {
    storage::FilterEntry entry;
    entry.name = name;
    entry.path = folder;
    entry.is_dir = is_dir;
    entry.size_known = size.has_value();
    entry.size = static_cast<std::int64_t>(size.value_or(0));
    entry.attributes = attributes;
    if (modified) {
      entry.modified = std::chrono::time_point_cast<std::chrono::system_clock::duration>(*modified);
    }
    entry.permissions = permissions;
    return matcher->hides(entry);
  }
};

// Gives a filter without a matcher when filtering is off, there is no filter data, no switches are
// found for the side, or the matcher reports itself inactive. build_side then skips the filter
// test for the whole listing.
EntryFilter make_filter(const RowsInput& in, FileSide side, std::string_view folder) {
  EntryFilter f;
  if (!in.filter || in.filters == nullptr) return f;
  const auto* switches = storage::filter_current_switches(
      *in.filters,
      side == FileSide::Local ? storage::FilterSide::Local : storage::FilterSide::Remote);
  if (switches == nullptr) return f;
  f.matcher.emplace(in.filters->filters, *switches);
  if (!f.matcher->active()) f.matcher.reset();
  // Borrowed, so the folder text must outlive the filter.
  f.folder = folder;
  return f;
}

// The entries of one side that show, by their index in the listing and in its order; no row is
// made of them yet.
struct SideBuild {
  std::vector<std::size_t> kept;
  std::uint64_t hidden = 0;
};

// What the rules, the find text and the order read of an entry, borrowed from it.
core::FileListSortItem entry_view(const LocalEntry& e) {
  return {e.is_dir, e.size, e.name, {}, e.modified, e.permissions, {}};
}
core::FileListSortItem entry_view(const engine::DirEntry& e) {
  return {e.is_dir, e.size, e.name, {}, e.mtime, e.permissions, e.owner};
}

// Makes rows whose texts are copied into one text store; a permission or owner text equal to
// the previous row's is shared rather than copied again.
class RowMaker {
 public:
  // The store must outlive the maker and the rows it makes, as the rows hold views into it.
  explicit RowMaker(RowText& text) : text_(text) {}

  FileListRow operator()(const LocalEntry& e) {
    FileListRow row;
    row.size = e.size;
    row.name = text_.add(e.name);
    row.permissions = repeated(e.permissions, permissions_);
    row.modified = e.modified;
    row.is_dir = e.is_dir;
    row.is_link = e.is_link;
    row.precision = 4;
    return row;
  }
  FileListRow operator()(const engine::DirEntry& e) {
    FileListRow row;
    row.size = e.size;
    row.name = text_.add(e.name);
    row.permissions = repeated(e.permissions, permissions_);
    row.owner = repeated(e.owner, owner_);
    row.modified = e.mtime;
    row.is_dir = e.is_dir;
    row.is_link = e.is_link;
    row.precision = e.mtime_precision;
    return row;
  }

 private:
  std::string_view repeated(std::string_view text, std::string_view& last) {
    // Only the last text is compared, so rw, rw, r, rw makes three copies. An empty first text
    // equals the empty start value and stores nothing.
    if (text != last) last = text_.add(text);
    return last;
  }

  RowText& text_;
  std::string_view permissions_;
  std::string_view owner_;
};

// The entries that show: `skipped` entries never do, the filter's count as hidden, and with a
// find text only names holding it (any case) are kept.
template <class Entry, class Skipped, class Attributes>
SideBuild build_side(const std::vector<Entry>& entries, const EntryFilter& filter,
                     std::string_view find, Skipped skipped, Attributes attributes) {
  SideBuild out;
  out.kept.reserve(entries.size());
  const std::string needle = find.empty() ? std::string() : core::utf8_to_lower(find);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    if (skipped(e)) continue;
    const core::FileListSortItem v = entry_view(e);
    // The order of the tests decides the count: of 5 entries with 1 skipped, 2 filtered and 1
    // failing the find text, 1 is kept and hidden is 2.
    if (filter.matcher &&
        filter.hides(v.name, v.is_dir, v.size, attributes(e), v.modified, v.permissions)) {
      ++out.hidden;
      continue;
    }
    if (!needle.empty() && core::utf8_to_lower(v.name).find(needle) == std::string::npos) continue;
    out.kept.push_back(i);
  }
  return out;
}

const std::vector<LocalEntry>& local_entries(const RowsInput& in) {
  // An empty static list lets the function return a reference even without a listing.
  static const std::vector<LocalEntry> none;
  return in.local != nullptr ? *in.local : none;
}

const std::vector<engine::DirEntry>& remote_entries(const RowsInput& in) {
  static const std::vector<engine::DirEntry> none;
  return in.remote != nullptr ? in.remote->entries : none;
}

SideBuild build_local(const RowsInput& in) {
  const bool view_hidden = in.options.view_hidden;
  return build_side(
      local_entries(in), make_filter(in, FileSide::Local, in.local_folder), in.local_find,
      [view_hidden](const LocalEntry& e) { return e.is_hidden && !view_hidden; },
      [](const LocalEntry& e) { return static_cast<std::int64_t>(e.attributes); });
}

SideBuild build_remote(const RowsInput& in, const std::string& folder_text) {
  // Remote entries are never left out for being hidden: the server decided what to send.
  return build_side(
      remote_entries(in), make_filter(in, FileSide::Remote, folder_text), in.remote_find,
      [](const engine::DirEntry&) { return false; },
      [](const engine::DirEntry&) { return std::int64_t{0}; });
}

// The rows of the kept entries in listing order.
template <class Entry, class MakeRow>
std::vector<FileListRow> listing_rows(const std::vector<Entry>& entries, const SideBuild& side,
                                      MakeRow& make_row) {
  std::vector<FileListRow> out;
  out.reserve(side.kept.size());
  for (std::size_t i : side.kept) out.push_back(make_row(entries[i]));
  return out;
}

FileListRow parent_row() {
  FileListRow row;
  row.name = "..";
  row.is_dir = true;
  row.is_parent = true;
  return row;
}

// The rows of the kept entries in the pane's order, after the ".." row when there is one. The
// entries are sorted by views of their fields, and each row is made once, straight in its place.
template <class Entry, class MakeRow>
std::vector<FileListRow> sorted_rows(const std::vector<Entry>& entries, const SideBuild& side,
                                     const RowOptions& options, const SortOrder& order, bool parent,
                                     MakeRow& make_row) {
  std::vector<FileListRow> out;
  const std::size_t n = side.kept.size();
  out.reserve(n + (parent ? 1 : 0));
  if (parent) out.push_back(parent_row());
  if (n < 2) {
    for (std::size_t i : side.kept) out.push_back(make_row(entries[i]));
    return out;
  }
  const bool by_type = order.column == FileColumn::Type;
  std::vector<std::string> types;
  if (by_type) {
    types.reserve(n);
    for (std::size_t i : side.kept)
      types.push_back(file_type_text(entries[i].name, entries[i].is_dir));
  }
  // Keys are added in the order of side.kept, so the sort hands back positions in kept, not entry
  // indexes. With kept {2, 5, 7} and sorted {1, 0, 2}, the rows come from entries 5, 2 and 7.
  core::FileListSortKeys keys(order.column, options.name_sort, n);
  for (std::size_t k = 0; k < n; ++k) {
    core::FileListSortItem item = entry_view(entries[side.kept[k]]);
    if (by_type) item.type_text = types[k];
    keys.add(item);
  }
  const auto sorted =
      core::file_list_key_order(std::move(keys), options.directory_sort, order.ascending);
  // The entries are read in the new order, far apart: each one is fetched from memory a few
  // rows ahead (its name a little later, once the entry is there to say where it is), so that
  // the row maker finds them in the cache.
  constexpr std::size_t kAhead = 8;
  for (std::size_t j = 0; j < n; ++j) {
    // The bounds test keeps sorted from being read past its end: with 20 rows, the last fetch this
    // far ahead happens at j = 11.
    if (j + kAhead < n) __builtin_prefetch(&entries[side.kept[sorted[j + kAhead]]]);
    if (j + kAhead / 2 < n)
      __builtin_prefetch(entries[side.kept[sorted[j + kAhead / 2]]].name.data());
    out.push_back(make_row(entries[side.kept[sorted[j]]]));
  }
  return out;
}

FileListRow placeholder_row() {
  FileListRow row;
  row.is_placeholder = true;
  return row;
}

// Output position i stands for row i, which lets file_list_build_rows use the indexes in a
// comparison pair to find its rows.
std::vector<core::ComparisonEntry> comparison_entries(const std::vector<FileListRow>& rows) {
  std::vector<core::ComparisonEntry> out;
  out.reserve(rows.size());
  for (const FileListRow& row : rows) {
    out.push_back(core::ComparisonEntry{row.size, std::string(row.name), row.modified, row.is_dir});
  }
  return out;
}

// A root has no relative part, so / gives false, while /home has the part home and the parent /
// and gives true.
bool local_has_parent(std::string_view folder) {
  if (folder.empty()) return false;
  const std::filesystem::path p(folder);
  return p.has_relative_path() && p.parent_path() != p;
}

// True only with a listing and a known, non-empty folder of at least one segment, so a server's
// root gets no parent row.
bool remote_has_parent(const RowsInput& in) {
  if (in.remote == nullptr || in.remote_folder == nullptr || !*in.remote_folder) return false;
  const core::ServerPath& folder = **in.remote_folder;
  return !folder.empty && !folder.segments.empty();
}

RowListPtr finish(std::vector<FileListRow> rows, std::shared_ptr<const RowText> text) {
  auto list = std::make_shared<RowList>();
  list->text = std::move(text);
  list->rows = std::move(rows);
  for (const FileListRow& row : list->rows) list->totals.add(row);
  return list;
}

}  // namespace

const std::unordered_map<std::string_view, std::size_t>& RowList::name_index() const {
  // The keys are views of the row names, valid as long as the rows and their text stay as they
  // are. Of selectable rows with equal names the first one keeps its place, because emplace does
  // not replace.
  if (!index_) {
    index_.emplace();
    index_->reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (file_row_selectable(rows[i])) index_->emplace(rows[i].name, i);
    }
  }
  return *index_;
}

BuiltRows file_list_build_rows(const RowsInput& in) {
  const std::string remote_folder_text = in.remote_folder != nullptr && *in.remote_folder
                                             ? core::server_path_display(**in.remote_folder)
                                             : std::string();
  const SideBuild local = build_local(in);
  const SideBuild remote = build_remote(in, remote_folder_text);

  const bool local_parent = local_has_parent(in.local_folder);
  const bool remote_parent = remote_has_parent(in);
  auto text = std::make_shared<RowText>();
  RowMaker make_row(*text);
  std::vector<FileListRow> left, right;
  if (in.comparison) {
    // Both sides stay in listing order here: the pairs from compare_directories set the final
    // order, and the panes' own sort orders are not used.
    const auto local_rows = listing_rows(local_entries(in), local, make_row);
    const auto remote_rows = listing_rows(remote_entries(in), remote, make_row);
    const auto pairs = core::compare_directories(
        comparison_entries(local_rows), comparison_entries(remote_rows), in.options.compare_by_time,
        in.options.threshold_minutes, in.options.hide_identical);
    // If either side has a parent, both get a first row, so that the pairs below stay level. With
    // a local root and a remote /pub, the left side gets a placeholder and the right side "..".
    const std::size_t extra = local_parent || remote_parent ? 1 : 0;
    left.reserve(pairs.size() + extra);
    right.reserve(pairs.size() + extra);
    if (extra) {
      left.push_back(local_parent ? parent_row() : placeholder_row());
      right.push_back(remote_parent ? parent_row() : placeholder_row());
    }
    for (const core::ComparisonRow& pair : pairs) {
      const auto mark = static_cast<std::uint8_t>(pair.mark);
      // A pair may lack one side, whose place a placeholder takes; each pair adds one row to both
      // lists, which keeps them the same length.
      left.push_back(pair.left ? local_rows[*pair.left] : placeholder_row());
      right.push_back(pair.right ? remote_rows[*pair.right] : placeholder_row());
      left.back().mark = mark;
      right.back().mark = mark;
    }
  } else {
    left = sorted_rows(local_entries(in), local, in.options, in.local_sort, local_parent, make_row);
    right = sorted_rows(remote_entries(in), remote, in.options, in.remote_sort, remote_parent,
                        make_row);
  }
  BuiltRows out;
  // The local list gets a copy of the text pointer before the remote list takes the pointer
  // itself, so this order matters: a moved-from pointer would be null.
  out.local = SideRows{finish(std::move(left), text), local.hidden};
  out.remote = SideRows{finish(std::move(right), std::move(text)), remote.hidden};
  return out;
}

std::uint64_t file_list_rows_key(const RowsInput& in, std::uint64_t listing_generation,
                                 std::size_t tab_index) {
  SipHasher h;
  h.number(tab_index);
  // Only the entry counts are hashed below, not the entries; a change that keeps the count is
  // noticed through this generation.
  h.number(listing_generation);
  // The added 1 separates an empty listing, hashed as 1, from no listing, hashed as 0.
  h.number(in.local != nullptr ? in.local->size() + 1 : 0);
  h.flag(in.remote != nullptr);
  if (in.remote != nullptr) h.number(in.remote->entries.size());
  const bool folder_known = in.remote_folder != nullptr && in.remote_folder->has_value();
  h.flag(folder_known);
  if (folder_known) h.text(core::server_path_display(**in.remote_folder));
  h.text(in.local_folder);
  h.text(in.local_find);
  h.text(in.remote_find);
  // Both sort orders count even while the comparison is on, so changing one then also causes a
  // build.
  h.text(sort_order_text(in.local_sort));
  h.text(sort_order_text(in.remote_sort));
  h.flag(in.comparison);
  h.flag(in.filter);
  h.flag(in.options.view_hidden);
  h.number(static_cast<std::uint64_t>(in.options.directory_sort));
  h.number(static_cast<std::uint64_t>(in.options.name_sort));
  h.flag(in.options.compare_by_time);
  h.number(static_cast<std::uint64_t>(in.options.threshold_minutes));
  h.flag(in.options.hide_identical);
  // Filter edits made while filtering is off leave the key as it is and cause no build.
  if (in.filter && in.filters != nullptr) hash_filters(h, *in.filters);
  return h.finish();
}

SideRows file_list_rows(const core::Options& options, const UserDocuments& documents,
                        Workspace& workspace, FileSide side) {
  const std::size_t index = workspace.active_tab;
  ConnectionTab& tab = gui_active_tab(workspace);
  TabPanes& panes = tab_panes(options, tab);

  // The input only borrows from the tab, its panes and the documents, all of which outlive this
  // call.
  RowsInput in;
  in.local = panes.local_entries ? &*panes.local_entries : nullptr;
  in.local_folder = tab.local_dir;
  in.remote = tab.remote_listing ? &*tab.remote_listing : nullptr;
  in.remote_folder = &tab.remote_path;
  in.local_find = tab.local_find;
  in.remote_find = tab.remote_find;
  in.local_sort = panes.local.sort;
  in.remote_sort = panes.remote.sort;
  in.comparison = tab.comparison;
  in.filter = tab.filter;
  in.filters = &documents.filters;
  in.options.view_hidden = core::options_get_int(options, OptionId::ViewHiddenFiles) != 0;
  in.options.directory_sort =
      static_cast<std::int32_t>(core::options_get_int(options, OptionId::FilelistDirectorySort));
  in.options.name_sort =
      static_cast<std::int32_t>(core::options_get_int(options, OptionId::FilelistNameSort));
  in.options.compare_by_time = core::options_get_int(options, OptionId::ComparisonMode) != 0;
  in.options.threshold_minutes = core::options_get_int(options, OptionId::ComparisonThreshold);
  in.options.hide_identical =
      core::options_get_int(options, OptionId::ComparisonHideIdentical) != 0;

  // Two counters are folded into one number: remote 2 and local 5 give 2 * 1'000'003 + 5 =
  // 2000011. A plain sum would mix that up with remote 3 and local 4.
  const std::uint64_t key =
      file_list_rows_key(in, tab.remote_generation * 1'000'003 + panes.local_generation, index);
  // An unset key differs from any value, so the first call builds. The key is stored after the
  // build, so a build that throws is tried again on the next call.
  if (panes.rows.key != key) {
    panes.rows.built = file_list_build_rows(in);
    panes.rows.key = key;
    ++panes.rows.builds;
  }
  // The caller gets its own share in the list, so rows being drawn survive a later rebuild.
  return side == FileSide::Local ? panes.rows.built.local : panes.rows.built.remote;
}

const ListTotals& selection_totals(SelectionTotals& cache, const RowListPtr& rows,
                                   const std::set<std::string>& selection, std::uint64_t version) {
  // Size alone cannot tell one selected name swapped for another; the version covers that.
  if (cache.rows == rows && cache.selection_size == selection.size() && cache.version == version) {
    return cache.totals;
  }
  cache.totals = ListTotals{};
  if (!selection.empty()) {
    const auto& index = rows->name_index();
    for (const std::string& name : selection) {
      // Selected names that are not among the rows, for example because the filter hides them now,
      // add nothing.
      if (const auto it = index.find(name); it != index.end()) {
        cache.totals.add(rows->rows[it->second]);
      }
    }
  }
  cache.rows = rows;
  cache.selection_size = selection.size();
  cache.version = version;
  return cache.totals;
}

}  // namespace quillon::gui
