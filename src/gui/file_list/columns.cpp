/*
 * Converts a pane's column setup and sort order between option text and typed values. Each side
 * has its own four options, picked by column_options, and each option holds comma-separated
 * numbers. Loading accepts damaged or short text: a piece that can't be read leaves the default or
 * is skipped, and the order is completed so that each column the side offers appears once. Saving
 * writes the same form back, with columns named by their index in kFileColumns, so reordering that
 * table would change the meaning of stored text.
 */
#include "gui/file_list/columns.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "core/options.hpp"
#include "gui/file_list/cells.hpp"

namespace quillon::gui {

namespace {

using core::OptionId;

struct ColumnOptions {
  OptionId shown, widths, order, sort;
};

ColumnOptions column_options(FileSide side) {
  if (side == FileSide::Local) {
    return {OptionId::LocalFilelistShownColumns, OptionId::LocalFilelistColwidths,
            OptionId::LocalFilelistColumnOrder, OptionId::LocalFilelistSortorder};
  }
  return {OptionId::RemoteFilelistShownColumns, OptionId::RemoteFilelistColwidths,
          OptionId::RemoteFilelistColumnOrder, OptionId::RemoteFilelistSortorder};
}

// The comma-separated pieces, each trimmed.
std::vector<std::string_view> pieces(std::string_view text) {
  // The pieces are views into the text, which must outlive them. There is always at least one:
  // empty text gives a single empty piece, and "1,,2" gives three.
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const auto comma = text.find(',', start);
    out.push_back(
        trim_blanks(text.substr(start, comma == std::string_view::npos ? comma : comma - start)));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

// A whole piece as a signed 32-bit number ("+" or "-" allowed).
std::optional<std::int32_t> read_int(std::string_view piece) {
  // from_chars accepts a minus sign but no plus, so a plus is taken off first.
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  std::int32_t value = 0;
  const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  // The end check refuses trailing text such as "12x", and an overflowing number fails through ec.
  if (ec != std::errc{} || end != piece.data() + piece.size() || piece.empty()) {
    return std::nullopt;
  }
  return value;
}

// Works like read_int; from_chars expects "." as the decimal point whatever the locale is.
std::optional<float> read_float(std::string_view piece) {
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  float value = 0;
  const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  if (ec != std::errc{} || end != piece.data() + piece.size() || piece.empty()) {
    return std::nullopt;
  }
  return value;
}

// The column a stored number names, if one does.
std::optional<FileColumn> column_of_number(std::optional<std::int32_t> number) {
  // The range is checked before the number is used as an index into kFileColumns.
  if (!number || *number < 0 || *number >= static_cast<std::int32_t>(kFileColumns.size())) {
    return std::nullopt;
  }
  return kFileColumns[static_cast<std::size_t>(*number)].column;
}

std::string number_of_column(FileColumn column) {
  return std::to_string(file_column_index(column));
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += ',';
    out += parts[i];
  }
  return out;
}

}  // namespace

std::string_view file_column_name(FileColumn column) {
  return kFileColumns[file_column_index(column)].name;
}

bool file_column_available(FileColumn column, FileSide side) {
  return side == FileSide::Remote || kFileColumns[file_column_index(column)].local;
}

// Shown flags and widths are indexed by column, the order by display position. Missing or
// unreadable flags and widths keep the defaults of FileListColumns: "1,0" sets the first two flags
// only.
FileListColumns file_list_load_columns(const core::Options& options, FileSide side) {
  const ColumnOptions ids = column_options(side);
  FileListColumns out;

  const std::string shown = core::options_get_string(options, ids.shown);
  const auto shown_pieces = pieces(shown);
  for (std::size_t i = 0; i < kFileColumnCount && i < shown_pieces.size(); ++i) {
    if (const auto value = read_int(shown_pieces[i])) out.shown[i] = *value != 0;
  }
  // Set after reading, so a stored 0 can't hide the name column.
  out.shown[file_column_index(FileColumn::Name)] = true;

  const std::string widths = core::options_get_string(options, ids.widths);
  const auto width_pieces = pieces(widths);
  for (std::size_t i = 0; i < kFileColumnCount && i < width_pieces.size(); ++i) {
    // Widths below 10 are ignored in favour of the default, so a column can't be loaded too
    // narrow.
    if (const auto value = read_float(width_pieces[i]); value && *value >= 10) {
      out.widths[i] = *value;
    }
  }

  const std::string order = core::options_get_string(options, ids.order);
  std::vector<FileColumn> list;
  for (std::string_view piece : pieces(order)) {
    // The minus is tested on the text because "-0" would otherwise be read as column 0.
    if (piece.empty() || piece.front() == '-') continue;
    if (const auto column = column_of_number(read_int(piece))) list.push_back(*column);
  }
  // Columns that the stored text leaves out go to the end in table order, so none is lost from the
  // pane.
  for (const FileColumnInfo& info : kFileColumns) {
    const FileColumn column = info.column;
    if (file_column_available(column, side) &&
        std::find(list.begin(), list.end(), column) == list.end()) {
      list.push_back(column);
    }
  }
  // Drops columns this side doesn't have and repeats, the first mention winning: "2,0,2" starts
  // with 2, 0 and continues with the other columns.
  for (FileColumn column : list) {
    if (!file_column_available(column, side)) continue;
    if (std::find(out.order.begin(), out.order.end(), column) != out.order.end()) continue;
    out.order.push_back(column);
  }
  return out;
}

// Flags and widths are written for every column, even those the side doesn't offer, since loading
// finds them by place in the list. Widths are rounded to whole numbers, so 80.6 is stored as 81.
void file_list_save_columns(const FileListColumns& columns, core::Options& options, FileSide side) {
  const ColumnOptions ids = column_options(side);
  std::vector<std::string> shown, widths, order;
  for (std::size_t i = 0; i < kFileColumnCount; ++i) {
    shown.emplace_back(columns.shown[i] ? "1" : "0");
    widths.push_back(std::to_string(static_cast<long long>(std::lround(columns.widths[i]))));
  }
  for (FileColumn column : columns.order) {
    order.push_back(number_of_column(column));
  }
  core::options_set_string_owned(options, ids.shown, join(shown));
  core::options_set_string_owned(options, ids.widths, join(widths));
  core::options_set_string_owned(options, ids.order, join(order));
}

// The two parts are read independently: "x,0" keeps the default column but sorts descending.
// parts[0] exists even for empty text, because pieces never returns an empty list.
SortOrder sort_order_parse(std::string_view text) {
  const auto parts = pieces(text);
  SortOrder out;
  if (const auto column = column_of_number(read_int(parts[0]))) out.column = *column;
  if (parts.size() > 1) {
    if (const auto ascending = read_int(parts[1])) out.ascending = *ascending != 0;
  }
  return out;
}

std::string sort_order_text(const SortOrder& order) {
  return number_of_column(order.column) + (order.ascending ? ",1" : ",0");
}

SortOrder file_list_load_sort_order(const core::Options& options, FileSide side) {
  SortOrder order = sort_order_parse(core::options_get_string(options, column_options(side).sort));
  // A column this side lacks resets the direction too, not just the column.
  if (!file_column_available(order.column, side)) order = SortOrder{};
  return order;
}

// Choosing the current column again flips its direction, and another column starts ascending. The
// new order is stored at once, and the caller must keep the returned value as its current order
// for the next flip to work.
SortOrder file_list_apply_sort_by(const SortOrder& current, FileColumn column,
                                  core::Options& options, FileSide side) {
  SortOrder next{column, current.column == column ? !current.ascending : true};
  core::options_set_string_owned(options, column_options(side).sort, sort_order_text(next));
  return next;
}

}  // namespace quillon::gui
