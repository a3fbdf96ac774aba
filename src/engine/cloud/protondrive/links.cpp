/*
 * Reads the service's JSON without throwing on missing or mistyped members, and builds file
 * details from decrypted attributes. The text, integer and flag readers all go through
 * proton_json_member, which answers with one shared null value when there is nothing to find.
 * Lookups can therefore be nested without checks in between, and a malformed reply ends as empty
 * text or an absent value. That constant null is the only state kept here.
 */
#include "engine/cloud/protondrive/links.hpp"

#include <limits>

#include "core/unicode.hpp"
#include "engine/cloud/reply_body.hpp"
#include "engine/cloud/timestamps.hpp"
#include "engine/crypto/digest.hpp"

namespace quillon::engine::cloud::protondrive {

namespace {
// A static, so that references to it stay valid after the call returns.
const json& null_value() {
  static const json value;
  return value;
}
}  // namespace

json proton_reply_json(std::string_view text) {
  return cloud_parse_json_text(text).value_or(json());
}

// The result points into `value` or at the shared null, so `value` must outlive it.
const json& proton_json_member(const json& value, std::string_view name) {
  if (!value.is_object()) return null_value();
  const auto found = value.find(name);
  return found == value.end() ? null_value() : *found;
}

std::string proton_json_text(const json& value, std::string_view name) {
  const json& member = proton_json_member(value, name);
  return member.is_string() ? member.get<std::string>() : std::string();
}

std::string proton_json_text(const json& value, std::string_view outer, std::string_view name) {
  return proton_json_text(proton_json_member(value, outer), name);
}

std::optional<std::int64_t> proton_json_int(const json& value, std::string_view name) {
  const json& member = proton_json_member(value, name);
  // Tested first because the library's is_number_integer() is also true for unsigned numbers:
  // without this branch 18446744073709551615 would come out as -1.
  if (member.is_number_unsigned()) {
    const auto v = member.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(v);
  }
  if (member.is_number_integer()) return member.get<std::int64_t>();
  return std::nullopt;
}

std::string proton_link_id(const json& item) { return proton_json_text(item, "Link", "LinkID"); }

bool proton_json_flag(const json& value, std::string_view name) {
  const json& member = proton_json_member(value, name);
  if (member.is_boolean()) return member.get<bool>();
  return proton_json_int(value, name) == 1;
}

bool proton_code_ok(const json& value) {
  const auto code = proton_json_int(value, "Code");
  return !code || *code == 1000 || *code == 1001;
}

std::string proton_name_hash(ByteView hash_key, std::string_view name) {
  return crypto::hex_lower(crypto::hmac_sha256(hash_key, crypto::bytes_of(name)));
}

// The pointer leads into `array` and lasts only while that is alive and unchanged; null means no
// match or no array.
const json* proton_find_by_id(const json& array, std::string_view id) {
  if (!array.is_array()) return nullptr;
  for (const json& element : array) {
    const json& member = proton_json_member(element, "ID");
    if (member.is_string() && member.get_ref<const std::string&>() == id) return &element;
  }
  return nullptr;
}

std::optional<core::FileTime> proton_parse_modification_time(std::string_view text) {
  if (auto parsed = parse_iso8601_time(text)) return parsed;
  return parse_cloud_timestamp(text);
}

FileDetails proton_file_details_from(const json& attributes) {
  FileDetails details;
  const json& common = proton_json_member(attributes, "Common");
  const std::string time = proton_json_text(common, "ModificationTime");
  if (!time.empty()) details.modified = proton_parse_modification_time(time);
  const json& size = proton_json_member(common, "Size");
  // Negative numbers are refused before the unsigned read, where -1 would turn into
  // 18446744073709551615.
  if (size.is_number_unsigned() || (size.is_number_integer() && size.get<std::int64_t>() >= 0)) {
    details.size = size.get<std::uint64_t>();
  }
  const json& blocks = proton_json_member(common, "BlockSizes");
  if (blocks.is_array()) {
    // Unusable elements are dropped, not replaced: [100, -1, 50] gives 100 and 50.
    for (const json& block : blocks) {
      if (block.is_number_unsigned() ||
          (block.is_number_integer() && block.get<std::int64_t>() >= 0)) {
        details.block_sizes.push_back(block.get<std::uint64_t>());
      }
    }
  }
  return details;
}

}  // namespace quillon::engine::cloud::protondrive
