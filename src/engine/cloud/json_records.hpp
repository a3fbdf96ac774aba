#pragma once
// The on-demand reading of large JSON replies (the pages of a listing): the members a reader
// names, taken in one walk over the text, without building the reply's whole tree first (which
// is where nlohmann's reader spends most of a 10,000-entry listing). A listing reader names the
// array that holds its items, the members it needs of each item, and those of the reply itself:
//
//   constexpr std::string_view kItem[] = {"id", "name", "size", "file/hash"};
//   constexpr std::string_view kTop[] = {"next_marker"};
//   auto read = cloud_read_json_records(*text, "entries", kItem, kTop);
//   page.skipped = cloud_take_records(*read, page.items, [](auto f) -> std::optional<Item> {
//     if (auto name = f[1].as_text()) ...
//   });
//
// A path names a member inside members with "/" ("data/list", "file/hash"). A member's value is
// kept when it is a string, a number, true, false or null; an object or array is only marked as
// one. Where a name appears twice in an object, the last one counts.
#include <cstdint>
#include <expected>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/cloud/request.hpp"

namespace quillon::engine::cloud {

// One member as the reader found it.
struct JsonScalar {
  enum class Kind : std::uint8_t {
    Absent,
    Null,
    Boolean,
    Text,
    Count,
    Negative,
    Real,
    Object,
    Array
  };
  Kind kind = Kind::Absent;
  bool boolean = false;
  std::string_view text;  // Text, unescaped: valid while its JsonRecords lives
  // One number, as its kind says (a listing holds one cell per item and member).
  union {
    std::uint64_t count = 0;  // Count: a number without fraction or exponent from 0 to 2^64-1
    std::int64_t negative;    // Negative: one below 0 (down to -2^63)
    double real;              // Real: any other number
  };

  std::optional<std::string_view> as_text() const {
    return kind == Kind::Text ? std::optional<std::string_view>(text) : std::nullopt;
  }
  std::optional<std::uint64_t> as_count() const {
    return kind == Kind::Count ? std::optional<std::uint64_t>(count) : std::nullopt;
  }
  // A whole number that fits a signed 64-bit one (as json_int64 reads it).
  std::optional<std::int64_t> as_int64() const {
    if (kind == Kind::Negative) return negative;
    if (kind == Kind::Count && count <= static_cast<std::uint64_t>(INT64_MAX)) {
      return static_cast<std::int64_t>(count);
    }
    return std::nullopt;
  }
  bool is_true() const { return kind == Kind::Boolean && boolean; }
};

// What the reader took: the elements of the items' array, each its named members in the order
// of the names (all absent for an element that is no object), and the reply's named members.
// The texts point into memory it holds.
class JsonRecords {
 public:
  // The array's elements; none when the reply holds no array at that path.
  std::size_t size() const { return objects_.size(); }
  bool array() const { return array_; }
  std::span<const JsonScalar> item(std::size_t i) const {
    return std::span<const JsonScalar>(cells_).subspan(i * width_, width_);
  }
  bool item_is_object(std::size_t i) const { return objects_[i]; }
  std::span<const JsonScalar> top() const { return top_; }

 private:
  friend struct JsonRecordsWalk;
  friend std::expected<JsonRecords, std::string> cloud_read_json_records(
      std::string& text, std::string_view items_path, std::span<const std::string_view> item_fields,
      std::span<const std::string_view> top_fields);
  std::shared_ptr<void> memory_;  // the reader, whose buffer holds the texts
  std::size_t width_ = 0;
  std::vector<JsonScalar> cells_;
  std::vector<bool> objects_;
  std::vector<JsonScalar> top_;
  bool array_ = false;
};

// Reads `text` (a reply body as cloud_read_body gives it; room for the reader's padding is
// added when it has none) as one JSON value by the rule of every reply (json_text.hpp; a text of
// only white space is no value, and no reply): the array at `items_path` (empty: the value
// itself) with `item_fields` of each element, and `top_fields` of the value. The reader's reason
// when the text is not one JSON value. Nesting is not limited: the reader walks into the named
// members only, and steps over the rest without recursion.
std::expected<JsonRecords, std::string> cloud_read_json_records(
    std::string& text, std::string_view items_path, std::span<const std::string_view> item_fields,
    std::span<const std::string_view> top_fields = {});

// A size as every listing reads one: a whole number of bytes, written as one (0 to 2^64-1) or
// with a fraction or an exponent (1.5e3, below 2^63); none for any other number or value (-1,
// 2.5, 18446744073709551616, 1.8446744073709552e19), and the entry is listed without a size.
std::optional<std::uint64_t> cloud_json_size(const JsonScalar& value);
// The rule of cloud_json_size for a number read as a double.
std::optional<std::uint64_t> cloud_size_of_real(double value);
// The rule of cloud_json_size for a value nlohmann's reader parsed (cloud_parse_json_text), and
// for the member of that name of an object (none when missing).
std::optional<std::uint64_t> cloud_json_size(const nlohmann::json& value);
std::optional<std::uint64_t> cloud_json_size_member(const nlohmann::json& object,
                                                    std::string_view name);
// A size written as a text (a service that quotes its numbers): the text of a JSON number and
// nothing else, read by the rule of cloud_json_size ("1500", "1.5e3"; not "+5", " 5", "0x10",
// nor "").
std::optional<std::uint64_t> cloud_text_size(std::string_view text);
// A size written either way: cloud_text_size of a text, else cloud_json_size.
std::optional<std::uint64_t> cloud_json_or_text_size(const JsonScalar& value);
std::optional<std::uint64_t> cloud_json_or_text_size(const nlohmann::json& value);

// The member's text where it is one.
std::optional<std::string> cloud_text(const JsonScalar& value);
// The member's text where it is one and not empty (a pointer to the next page, a token).
std::optional<std::string> cloud_nonempty_text(const JsonScalar& value);

// Appends to `items` what `item_of` makes of each element `read` took (its members in the
// order of the names, as a std::span<const JsonScalar>): an item, or none for an element the
// listing leaves out. How many were left out, for Page::skipped.
template <class Item, class ItemOf>
std::size_t cloud_take_records(const JsonRecords& read, std::vector<Item>& items, ItemOf item_of) {
  const std::size_t before = items.size();
  items.reserve(before + read.size());
  for (std::size_t i = 0; i < read.size(); ++i) {
    if (std::optional<Item> item = item_of(read.item(i))) items.push_back(std::move(*item));
  }
  return read.size() - (items.size() - before);
}

// The members at `fields` of a value nlohmann's reader parsed, as cloud_read_json_records
// takes them from an item: a reader of single replies keeps the rules of the listing's reader.
// The texts point into `value`.
std::vector<JsonScalar> cloud_json_scalars(const nlohmann::json& value,
                                           std::span<const std::string_view> fields);
// One value as cloud_json_scalars takes it (a text points into `value`).
JsonScalar cloud_json_scalar(const nlohmann::json& value);

// Logs "The server's reply isn't valid JSON: {reason}".
void cloud_log_invalid_json(const CommandContext& ctx, std::string_view reason);

// What a reader built from the records, or Failed after cloud_log_invalid_json.
template <class T>
CloudResult<T> cloud_json_read_result(const CommandContext& ctx,
                                      std::expected<T, std::string> read) {
  if (read) return std::move(*read);
  cloud_log_invalid_json(ctx, read.error());
  return std::unexpected(CommandResult::Failed);
}

}  // namespace quillon::engine::cloud
