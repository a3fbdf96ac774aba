#pragma once
// Records kept as one flat JSON object of text members (a saved sign-in, a token), read
// strictly: the text must be one JSON object, each named member may appear once and must be a
// string, and members not named are skipped whatever they hold.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillon::engine::cloud {

// The named members in the order of `names` (none for an absent one); none for a text that is
// not such a record.
std::optional<std::vector<std::optional<std::string>>> json_text_record(
    std::string_view text, std::span<const std::string_view> names);

// `value` as a JSON string (a byte that is not UTF-8 becomes U+FFFD).
std::string json_text(std::string_view value);

}  // namespace quillon::engine::cloud
