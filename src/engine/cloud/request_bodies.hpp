#pragma once
// Request pieces that many service backends build alike: percent-encoded query strings and
// form bodies, multipart form bodies around an uploaded file, names made safe for header and
// form fields, random texts for temporary names, and the check of an address a service hands
// back before it may receive a sign-in or a transfer.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/cloud/http_client.hpp"

namespace quillon::engine::cloud {

// A key and a value, both unencoded.
using QueryPair = std::pair<std::string, std::string>;

// "key=value" for each pair, both percent-encoded (a space becomes "%20").
std::vector<std::string> encode_query_pairs(const std::vector<QueryPair>& pairs);
// The encoded pairs joined with "&"; an empty list gives an empty text.
std::string join_query_pairs(const std::vector<QueryPair>& pairs);
// The pairs as application/x-www-form-urlencoded text: ASCII letters, digits and "*", "-",
// ".", "_" kept, a space as "+", every other byte as "%XX"; pairs joined with "&".
std::string form_urlencode(const std::vector<QueryPair>& pairs);
// How an XML escape writes the apostrophe: "&apos;", "&#39;", or unchanged (where a service
// writes it so on the wire).
enum class XmlApostrophe { Named, Numeric, Kept };
// Text as XML character data or an attribute value: "&", "<", ">" and '"' as entities, and
// "'" as `apostrophe` says; nothing else changes.
std::string cloud_xml_escape(std::string_view text,
                             XmlApostrophe apostrophe = XmlApostrophe::Named);

// A multipart form body: the request sends head, then the file's bytes, then tail.
struct MultipartBody {
  std::string content_type;  // "multipart/form-data; boundary=..."
  Bytes head;                // the text fields, then the head of the file part
  std::string tail;          // the closing delimiter
};

struct MultipartFile {
  std::string field_name;
  std::string file_name;
};

// How names go into the Content-Disposition of a part (field names and the file name).
enum class MultipartNames : std::uint8_t {
  Strip,   // double quotes, CR and LF dropped
  Escape,  // a double quote as "%22", CR and LF as spaces
};

// A multipart/form-data body: the text fields in order, then the file part when there is one
// (its head ends the head; the request sends the file's bytes between head and tail).
// Boundary: the prefix and 16 random hex digits. Values are written as they are; names go
// through the name policy, so no name can end its header line. Without a file part the tail
// closes a body of text fields only.
MultipartBody build_multipart(const std::vector<QueryPair>& fields,
                              const std::optional<MultipartFile>& file, MultipartNames names,
                              std::string_view boundary_prefix = "quillon");

// A copy without double quotes, CR or LF.
std::string strip_header_unsafe_chars(std::string_view text);

// A random 64-bit number from the system's secure source.
std::uint64_t random_u64();
// `length` characters drawn uniformly from a-z and 0-9.
std::string random_alnum_string(std::size_t length);

// True for any https address, and for another address only on the base's origin (scheme,
// host and port, a missing port counting as the scheme's default); false when either does not
// parse as an absolute URL.
bool url_is_secure_or_same_origin(std::string_view candidate, std::string_view base);

}  // namespace quillon::engine::cloud
