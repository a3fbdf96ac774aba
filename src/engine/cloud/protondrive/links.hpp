#pragma once
// Links as the service describes them and what opening one gives. A link item is the JSON
// object of the service ("Link", and "Folder" or "File"); its texts and integers are read
// leniently: a missing member or one of another type reads as the empty text or as absent.
#include <cstdint>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/compare.hpp"
#include "engine/cloud/pager.hpp"
#include "engine/cloud/protondrive/crypto/keys.hpp"
#include "engine/listing.hpp"

namespace quillon::engine::cloud::protondrive {

// An opened link: the folder's hash key (folders only), the item as received, the link's key
// (shared by every copy).
struct ProtonNode {
  std::optional<SecretBytes> hash_key;
  nlohmann::json item;
  KeyRef key;
};

// What a file's extended attributes say.
struct FileDetails {
  std::optional<std::uint64_t> size;
  std::vector<std::uint64_t> block_sizes;
  std::optional<core::FileTime> modified;
};

// Opens a link's node with its parent's key: the node passphrase decrypted and its signature
// checked by one of `signers`, the node key unlocked with it, and a folder's hash key decrypted
// (checked, when signed, by the signers or the node key itself). The node key goes into
// `keyring` so that it can sign and check signatures; without one it only decrypts, which is
// all a file's details need (a folder's hash key signed by its own node key then fails).
std::expected<ProtonNode, std::string> proton_open_node(const UnlockedKey& parent,
                                                        const nlohmann::json& item,
                                                        const KeyList& signers,
                                                        const std::shared_ptr<Keyring>& keyring);
// A file's encrypted details opened with the file's key, their signature checked by one of
// `signers`; empty details when the revision has none.
std::expected<FileDetails, std::string> proton_open_file_details(const UnlockedKey& file,
                                                                 const nlohmann::json& item,
                                                                 KeyList signers);

// A reply body (or a file's decrypted details) as the toolkit's JSON parser reads it; a null
// value, which has no members for the readers below, when it is empty, no JSON or nested too
// deeply.
nlohmann::json proton_reply_json(std::string_view text);

// The member's text; empty when the value is no object or the member no text.
std::string proton_json_text(const nlohmann::json& value, std::string_view name);
// The member of the member's text ("Link", "LinkID").
std::string proton_json_text(const nlohmann::json& value, std::string_view outer,
                             std::string_view name);
// The member as a signed 64-bit integer; none when missing, no integer or out of range.
std::optional<std::int64_t> proton_json_int(const nlohmann::json& value, std::string_view name);
// The member as an object; a null value when missing.
const nlohmann::json& proton_json_member(const nlohmann::json& value, std::string_view name);
// "Link"."LinkID".
std::string proton_link_id(const nlohmann::json& item);
// Integer 1 or true.
bool proton_json_flag(const nlohmann::json& value, std::string_view name);
// A reply's "Code" reads as success: none, 1000 or 1001.
bool proton_code_ok(const nlohmann::json& value);

// HMAC-SHA-256 of the name's bytes under the hash key, as 64 lower-case hex digits.
std::string proton_name_hash(ByteView hash_key, std::string_view name);

// The first element whose "ID" is a text equal to `id`.
const nlohmann::json* proton_find_by_id(const nlohmann::json& array, std::string_view id);

// One page of a folder's children: the link ids it names appended to `ids` (elements that are no
// text left out) and, while "More" says so, the "AnchorID" the next page starts at; none when it
// says there is more but names no anchor.
std::optional<PageStep> proton_read_children_page(const nlohmann::json& reply,
                                                  std::vector<std::string>& ids);
// The first active link ("State" 1) among `items` whose "NameHash" is `name_hash`.
std::optional<std::size_t> proton_find_active_link(const std::vector<nlohmann::json>& items,
                                                   std::string_view name_hash);
// A child's entry as its link says, before its name is opened: a folder for "Type" 1, else a
// file of its encrypted size; its time from "ModifyTime" (Unix seconds, 0 when it is missing).
DirEntry proton_link_entry(const nlohmann::json& item);

// The extended attributes' modification time: RFC 3339 (its offset also as "+hhmm" or "+hh"),
// else the cloud timestamp forms.
std::optional<core::FileTime> proton_parse_modification_time(std::string_view text);
// FileDetails from the decrypted extended attributes (JSON null when they are not JSON).
FileDetails proton_file_details_from(const nlohmann::json& attributes);

}  // namespace quillon::engine::cloud::protondrive
