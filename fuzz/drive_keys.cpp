// The end-to-end encrypted drives' readers under fixed keys: MEGA's nodes, attributes, MPIs,
// base64, session id, hashcash challenge and a reply's answer or refusal; Filen's metadata,
// names, file keys and listing entries; Internxt's salted texts and items. Each refuses or reads
// without harm, and what the matching writer makes reads back the same.
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <variant>

#include "core/unicode.hpp"
#include "engine/cloud/filen/backend.hpp"
#include "engine/cloud/filen/keys.hpp"
#include "engine/cloud/internxt/backend.hpp"
#include "engine/cloud/listing_names.hpp"
#include "engine/cloud/mega/backend.hpp"
#include "engine/cloud/mega/crypto.hpp"
#include "engine/cloud/mega/nodes.hpp"
#include "engine/cloud/mega/proof_of_work.hpp"
#include "engine/cloud/mega/session_key.hpp"
#include "engine/cloud/reply_body.hpp"
#include "entry_checks.hpp"
#include "fuzz_check.hpp"
#include "fuzz_input.hpp"

using namespace quillon;
using namespace quillon::engine::cloud;
using nlohmann::json;
using quillon::engine::SecretBytes;

namespace {

// Fixed, so that an input gives the same result on every run.
const mega::MegaKey kMasterKey = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// Tries the parsed JSON as a single node, then as a collection of nodes, and last as a whole
// reply. The same key serves as master key and as the key of the one share.
void mega_value(const json& value) {
  const std::map<std::string, mega::MegaKey> shares = {{"share", kMasterKey}};
  if (auto node = mega::mega_parse_node(value, kMasterKey, shares)) {
    // The key length follows from the kind of node: 32 bytes for a file, 16 for a folder. A node
    // that is neither has no length checked here.
    if (node->is_file()) FUZZ_CHECK(node->key.size() == 32);
    if (node->is_folder()) FUZZ_CHECK(node->key.size() == 16);
  }
  // Iterating a JSON scalar would yield the scalar itself again, so only containers are walked.
  // For an object the loop sees the member values, not their names.
  if (value.is_object() || value.is_array()) {
    for (const auto& element : value) (void)mega::mega_parse_node(element, kMasterKey, shares);
  }
  // A reply's answer or its refusal: a refusal is always one of the negative codes.
  if (const auto answer = mega::mega_classify_reply(value); answer && !*answer) {
    // An empty result passes unchecked. Once there is an error, it has to hold a MegaCode: any
    // other alternative makes the pointer null and fails the check.
    const auto* code = std::get_if<mega::MegaCode>(&answer->error());
    FUZZ_CHECK(code && code->number < 0);
  }
}

void mega_text(std::string_view text) {
  if (auto decoded = mega::mega_base64_decode(text)) {
    // Compares the decoded bytes, not the texts, so the input need not be spelled the way the
    // encoder would spell it.
    FUZZ_CHECK(mega::mega_base64_decode(mega::mega_base64_encode(*decoded)) == decoded);
    (void)mega::mega_read_mpi(*decoded);
  }
  if (auto attributes = mega::mega_decrypt_attributes(kMasterKey, text)) {
    FUZZ_CHECK(mega::mega_decrypt_attributes(
                   kMasterKey, mega::mega_encrypt_attributes(kMasterKey, *attributes)) ==
               attributes);
  }
  if (auto challenge = mega::mega_read_hashcash(text)) {
    (void)mega::mega_proof_within_limit(challenge->easiness);
    (void)mega::mega_proof_block(challenge->token);
  }
  // The text splits at its first colon: "ab:cd:ef" gives "ab" and "cd:ef". Without a colon the
  // first part is the whole text and the second is empty.
  const std::size_t cut = text.find(':');
  (void)mega::mega_decrypt_session_id(kMasterKey, text.substr(0, cut),
                                      cut == std::string_view::npos ? "" : text.substr(cut + 1));
}

// An account of auth version 2 (one master key) and one of version 3 (a data key as well).
const filen::FilenKeyring& filen_keys(bool version3) {
  static const auto make = [](bool v3) {
    filen::FilenKeyring keys;
    keys.auth_version = v3 ? 3 : 2;
    keys.master_keys.push_back(filen::filen_master_key_new("fuzz master key"));
    if (v3) {
      keys.dek = SecretBytes(32);
      keys.hmac_key = SecretBytes(32);
    }
    return keys;
  };
  // Both keyrings are made once and live until the program ends, so the returned reference stays
  // valid across inputs.
  static const filen::FilenKeyring v2 = make(false), v3 = make(true);
  return version3 ? v3 : v2;
}

void filen_text(std::string_view text, bool version3) {
  const auto& keys = filen_keys(version3);
  (void)filen::filen_decrypt_metadata(keys, text);
  (void)filen::filen_parse_file_key(text);
  (void)filen::filen_hash_name(keys, text);
  const SecretBytes key(32);
  (void)filen::filen_decrypt_v2(key, text);
  (void)filen::filen_decrypt_v3(key, text);
  // Metadata is UTF-8: a text the writer seals opens to itself.
  if (auto sealed = filen::filen_encrypt_metadata(keys, text)) {
    const auto opened = filen::filen_decrypt_metadata(keys, *sealed);
    // Text that isn't valid UTF-8 may open to something else or to nothing; it still goes through
    // both calls.
    FUZZ_CHECK(opened == std::string(text) || !core::is_valid_utf8(text));
  }
}

void filen_value(const json& value, bool version3, std::string_view source) {
  const auto& keys = filen_keys(version3);
  filen::FilenFolderContent content;
  // Each item is offered to both readers, whatever it claims to be, so one item can land in both
  // lists.
  const auto read = [&](const json& item) {
    if (auto file = filen::filen_read_file_entry(keys, item)) content.files.push_back(*file);
    if (auto folder = filen::filen_read_folder_entry(keys, item))
      content.folders.push_back(*folder);
  };
  read(value);
  // Unlike an array, an object is read only as an item itself; its members aren't tried.
  if (value.is_array()) {
    for (const auto& element : value) read(element);
  }
  // A fixed clock keeps the entries from depending on when the run takes place.
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  for (const auto& entry : filen::filen_entries(content, now)) {
    fuzz::check_entry(entry, source);
  }
}

// The value is null when the text isn't JSON. The salted text checks run either way, and only the
// item part is skipped.
void internxt_text(std::string_view text, const json* value) {
  const std::string_view source = text;
  constexpr std::string_view kPassphrase = "fuzz passphrase";
  (void)internxt::decrypt_salted_aes_text(text, kPassphrase);
  const auto sealed = internxt::encrypt_salted_aes_text(text, kPassphrase);
  const auto opened = internxt::decrypt_salted_aes_text(sealed, kPassphrase);
  FUZZ_CHECK(opened == std::string(text) || !core::is_valid_utf8(text));
  if (value) {
    std::vector<internxt::InternxtItem> items;
    // The same value is read once as a file and once as a folder, so up to two items reach the
    // conversion.
    for (const bool folder : {false, true}) {
      if (auto item = internxt::internxt_read_item(*value, folder)) items.push_back(*item);
    }
    for (const auto& entry : internxt::internxt_items_to_entries(items)) {
      fuzz::check_entry(entry, source);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::FuzzInput input(data, size);
  const std::uint8_t reader = input.byte();
  const std::string_view text = input.rest();
  // The remainder picks the reader. For case 4 the top bit also picks the keyring: 4 gives version
  // 2, while 0x82 (130, remainder 4) gives version 3.
  switch (reader % 6) {
    case 0:
      if (auto value = cloud_parse_json_text(text)) mega_value(*value);
      break;
    case 1:
      mega_text(text);
      break;
    // Remainder 2 uses the version 2 keyring and 3 the version 3 one.
    case 2:
    case 3:
      filen_text(text, reader % 6 == 3);
      break;
    case 4:
      if (auto value = cloud_parse_json_text(text)) filen_value(*value, reader & 0x80, text);
      break;
    case 5: {
      // Held in a local because the call gets a pointer into it, and parsed outside a condition
      // because the text is used even when parsing fails.
      auto value = cloud_parse_json_text(text);
      internxt_text(text, value ? &*value : nullptr);
      break;
    }
  }
  return 0;
}
