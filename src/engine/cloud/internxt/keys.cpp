// The pure pieces of Internxt: addresses, names, the salted texts of the sign-in, the content
// cipher and hash, and listing items.
#include <fmt/chrono.h>
#include <fmt/format.h>

#include <array>
#include <charconv>

#include "core/ascii.hpp"
#include "core/local_path.hpp"
#include "core/unicode.hpp"
#include "engine/cloud/http_address.hpp"
#include "engine/cloud/internxt/backend.hpp"
#include "engine/cloud/json_records.hpp"
#include "engine/cloud/reply_items.hpp"
#include "engine/cloud/timestamps.hpp"
#include "engine/crypto/digest.hpp"
#include "engine/crypto/salted.hpp"

namespace quillon::engine::cloud::internxt {

using crypto::bytes_of;
using crypto::ByteView;
using crypto::DigestAlgorithm;

namespace {

// The value is a local static, so it is built on first use and doesn't depend on the order in
// which other globals are initialised. The reference lets the getter and the setter below share
// it.
std::optional<std::string>& secret_override() {
  static std::optional<std::string> secret;
  return secret;
}

// A modificationTime that is present decides alone: when it doesn't parse, updatedAt is not tried.
std::optional<core::FileTime> modification_time(const json& item) {
  if (auto modified = json_text_member(item, "modificationTime"))
    return parse_cloud_timestamp(*modified);
  if (auto updated = json_text_member(item, "updatedAt")) return parse_cloud_timestamp(*updated);
  return std::nullopt;
}

}  // namespace

#ifndef QUILLON_INTERNXT_APP_SECRET
#define QUILLON_INTERNXT_APP_SECRET ""
#endif

std::string internxt_app_secret() {
  if (secret_override()) return *secret_override();
  return QUILLON_INTERNXT_APP_SECRET;
}

// Passing nullopt drops the override, and the compiled-in value applies again.
void set_internxt_app_secret(std::optional<std::string> secret) {
  secret_override() = std::move(secret);
}

// Rounds up, so that a short last part is counted. With multipart_from 100 and part_size 30, size
// 99 gives 1 and size 100 gives 129 / 30 = 4. The part size must not be zero once the threshold is
// reached. The upload asks for this many addresses and refuses any other number.
std::uint64_t internxt_part_count(std::uint64_t size, std::uint64_t multipart_from,
                                  std::uint64_t part_size) {
  return size < multipart_from ? 1 : (size + part_size - 1) / part_size;
}

std::string internxt_base_url(std::string_view host, std::uint16_t port) {
  return cloud_service_base_url(host, port, kInternxtApiHost);
}

// Rounding down rather than towards zero keeps the fraction between 0 and 999 for times before the
// epoch as well: -1500 ms becomes second -2 plus 500 ms.
std::string internxt_time_text(core::FileTime time) {
  using namespace std::chrono;
  const auto millis = floor<milliseconds>(time);
  const auto seconds = floor<std::chrono::seconds>(millis);
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:03}Z", seconds, (millis - seconds).count());
}

// Accepted IDs go into request paths without escaping, so slashes, dots, percent signs and
// question marks must not pass. The explicit ASCII ranges keep the result independent of the
// locale.
bool internxt_is_valid_id(std::string_view text) {
  if (text.empty() || text.size() > 128) return false;
  for (char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Splits at the last dot: a.tar.gz gives "a.tar" and "gz". A name without a dot, or with its only
// dot in front such as .env, stays whole with an empty type. internxt_read_item joins the two
// again.
std::pair<std::string, std::string> internxt_split_name(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {std::string(name), {}};
  return {std::string(name.substr(0, dot)), std::string(name.substr(dot + 1))};
}

std::optional<std::string> decrypt_salted_aes_text(std::string_view text,
                                                   std::string_view passphrase) {
  auto bytes = crypto::hex_decode(core::trim_unicode_whitespace(text));
  if (!bytes || bytes->size() < crypto::kSaltedHeaderSize) return std::nullopt;
  auto plain = crypto::salted_decrypt(*bytes, bytes_of(passphrase));
  if (!plain) return std::nullopt;
  const std::string_view out = crypto::text_of(*plain);
  // Decrypted bytes that aren't UTF-8 are refused as well, so a caller gets either text or
  // nullopt. The view points into plain, hence the copy on return.
  if (!core::is_valid_utf8(out)) return std::nullopt;
  return std::string(out);
}

std::string encrypt_salted_aes_text(std::string_view plain, std::string_view passphrase) {
  std::array<std::uint8_t, 8> salt{};
  // A new salt for each call makes the same text and passphrase give different results. An empty
  // result means that the random generator or the encryption failed.
  if (!crypto::random_bytes(salt)) return {};
  const auto sealed = crypto::salted_encrypt(bytes_of(plain), bytes_of(passphrase), salt);
  return sealed ? crypto::hex_lower(*sealed) : std::string();
}

// The key is the first half of SHA-512 over the bucket key followed by the index, and the index's
// first block starts the counter, so the index must be at least one block long. Counter mode
// encrypts and decrypts alike, which is why uploads and downloads share this.
crypto::AesCtr internxt_file_cipher(ByteView bucket_key, ByteView index, std::uint64_t offset) {
  crypto::Digest sha(DigestAlgorithm::Sha512);
  sha.update(bucket_key).update(index);
  SecretBytes key(64);
  (void)sha.finish_to(key);
  crypto::AesCtr cipher(ByteView(key).first(32), index.first(crypto::kAesBlock));
  // The key can be wiped only after the cipher has been built from it.
  crypto::wipe(key);
  (void)cipher.seek(offset);
  return cipher;
}

// Takes the raw SHA-256 digest of the ciphertext, not the content and not hex text; the result is
// 40 lowercase hex digits.
std::string internxt_content_hash(ByteView sha256_digest) {
  return crypto::hex_lower(crypto::digest(DigestAlgorithm::Ripemd160, sha256_digest));
}

// A missing size must stay apart from zero: download_whole makes an empty file for zero without
// asking the network.
std::optional<std::uint64_t> internxt_read_size(const json& item) {
  const json* size = json_member(item, "size");
  if (size == nullptr) return std::nullopt;
  return cloud_json_or_text_size(*size);
}

std::optional<InternxtItem> internxt_read_item(const json& value, bool folder) {
  // A record without a status passes; only a status other than EXISTS rules it out. The flags
  // below count only as real booleans set to true.
  if (auto status = json_text_member(value, "status"); status && *status != "EXISTS")
    return std::nullopt;
  for (const char* flag : {"deleted", "removed"}) {
    const json* set = json_member(value, flag);
    if (set && set->is_boolean() && set->get<bool>()) return std::nullopt;
  }
  auto uuid = json_text_member(value, "uuid");
  auto plain = json_text_member(value, "plainName");
  if (!uuid || !internxt_is_valid_id(*uuid) || !plain) return std::nullopt;
  InternxtItem item;
  item.uuid = std::move(*uuid);
  item.plain_name = std::move(*plain);
  item.is_folder = folder;
  item.modified = modification_time(value);
  if (folder) {
    item.name = item.plain_name;
  } else {
    item.type = json_text_member(value, "type").value_or("");
    item.name = item.type.empty() ? item.plain_name : item.plain_name + "." + item.type;
    item.file_id = json_text_member(value, "fileId").value_or("");
    item.size = internxt_read_size(value);
  }
  return item;
}

std::vector<DirEntry> internxt_items_to_entries(const std::vector<InternxtItem>& items) {
  std::vector<DirEntry> out;
  out.reserve(items.size());
  for (const auto& item : items) {
    DirEntry entry;
    entry.name = item.name;
    entry.is_dir = item.is_folder;
    if (!item.is_folder) entry.size = item.size;
    if (item.modified) {
      entry.mtime = item.modified;
      // The precision is set only together with a time, and says whole seconds even when the
      // service's text is finer.
      entry.mtime_precision = kTimePrecisionSecond;
    }
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace quillon::engine::cloud::internxt
