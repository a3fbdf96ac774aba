#pragma once
// What a server's reply must be to be read as JSON, the one rule of every reader of replies
// (cloud_parse_json_text, cloud_read_json_records): one JSON value (RFC 8259) with only white
// space (space, tab, line feed, carriage return) around it, after at most one UTF-8 byte-order
// mark. Text that breaks the grammar anywhere is not JSON, inside members no reader asks for
// too; so is a NUL byte, which is no white space (`[1]\0…` is not one value), an escaped UTF-16
// surrogate without its other half, and a number too large for a double (1e400, which no reader
// can hold).
#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace quillon::engine::cloud {

inline constexpr std::string_view kUtf8Mark = "\xEF\xBB\xBF";

// The text without its byte-order mark, when it starts with one.
std::string_view cloud_json_without_mark(std::string_view text);

// Why the text is not one JSON value by the rule above (where: "line L column C", counted from
// 1), also when arrays and objects nest deeper than `max_depth`; none when it is one.
std::optional<std::string> cloud_json_text_error(
    std::string_view text, std::size_t max_depth = std::numeric_limits<std::size_t>::max());

}  // namespace quillon::engine::cloud
