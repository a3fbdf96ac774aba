#pragma once
// What Google Cloud Storage keeps of the program's files, and how it is read back: a file or
// folder name as one segment of an object name, the modification time as custom metadata,
// the time read back from an object resource, the size of a listed object, and the offset a
// resumable upload continues at.
//
// A name becomes one segment: NUL, line feed, carriage return and "/" turn into visible
// stand-ins (U+2400, U+240A, U+240D, U+FF0F), U+201B quotes a stand-in that was in the name
// itself, and "." and ".." become full-width stops, so every name reads back as it was.
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/compare.hpp"

namespace quillon::engine::cloud::gcs {

std::string gcs_encode_name(std::string_view name);
std::string gcs_decode_name(std::string_view encoded);
// Each segment encoded, in order.
std::vector<std::string> gcs_encode_segments(const std::vector<std::string>& segments);

// {"goog-reserved-file-mtime": whole seconds since 1970 (rounded down), "mtime": RFC 3339 UTC
// with nine fraction digits}.
nlohmann::json gcs_mtime_metadata(core::FileTime modified);
// The object's time: its custom "mtime", else "goog-reserved-file-mtime", else "updated".
std::optional<core::FileTime> gcs_read_mtime(const nlohmann::json& object);
// "size" as a decimal string (an optional "+"), else as a non-negative whole number.
std::optional<std::uint64_t> gcs_object_size(const nlohmann::json& object);
// The offset after the last byte a "Range" reply header ("bytes=0-N") confirms; 0 without a
// usable header.
std::uint64_t gcs_next_upload_offset(std::optional<std::string_view> range);

}  // namespace quillon::engine::cloud::gcs
