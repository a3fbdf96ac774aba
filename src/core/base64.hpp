#pragma once
// Base64 of RFC 4648: the standard alphabet ("+", "/") and the URL-safe one ("-", "_"), with
// or without "=" padding. Decoding is strict: only the alphabet's characters, the padding the
// options ask for, and no stray bits in the last character; optionally white space (space, tab,
// CR, LF) is skipped anywhere, as in PEM bodies and wrapped key files.
//
//   std::string text = base64_encode(bytes);                           // "Zm9vYg=="
//   std::string id = base64_encode(bytes, Base64Alphabet::UrlSafe, false);
//   std::optional<std::string> raw = base64_decode(text);              // none if not canonical
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillon::core {

enum class Base64Alphabet : std::uint8_t { Standard, UrlSafe };

// How a decoder treats "=": demanded where the length calls for it, refused, or either.
enum class Base64Padding : std::uint8_t { Required, Forbidden, Optional };

struct Base64Decoding {
  Base64Alphabet alphabet = Base64Alphabet::Standard;
  Base64Padding padding = Base64Padding::Required;
  bool skip_whitespace = false;
};

// The length of the encoding of `size` bytes.
std::size_t base64_encoded_size(std::size_t size, bool padding = true);

// Writes the encoding of `bytes` to `out`, which holds base64_encoded_size(bytes.size(),
// padding) characters.
void base64_encode_to(std::span<const std::uint8_t> bytes, char* out,
                      Base64Alphabet alphabet = Base64Alphabet::Standard, bool padding = true);

std::string base64_encode(std::span<const std::uint8_t> bytes,
                          Base64Alphabet alphabet = Base64Alphabet::Standard, bool padding = true);
inline std::string base64_encode(std::string_view bytes,
                                 Base64Alphabet alphabet = Base64Alphabet::Standard,
                                 bool padding = true) {
  return base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                       alphabet, padding);
}

// Decodes into `out` (resized to the decoded length); false, with `out` emptied, when the text
// is not a valid encoding under `how`. Buffers that wipe their memory use base64_decode_to.
bool base64_decode_into(std::string_view text, const Base64Decoding& how, std::string& out);
bool base64_decode_into(std::string_view text, const Base64Decoding& how,
                        std::vector<std::uint8_t>& out);
// The decoded length bound (exact when the text holds no padding or white space).
std::size_t base64_decoded_size_bound(std::size_t text_size);
// The core of the decoders above: decodes into `out`, which has room for
// base64_decoded_size_bound(text.size()) bytes; the decoded length, or none.
std::optional<std::size_t> base64_decode_to(std::string_view text, const Base64Decoding& how,
                                            std::uint8_t* out);

std::optional<std::string> base64_decode(std::string_view text, const Base64Decoding& how = {});

}  // namespace quillon::core
