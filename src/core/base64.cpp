/*
 * Turns bytes into Base64 text and back, in the standard or the URL-safe alphabet. Encoding sizes
 * the string first, then fills it three bytes at a time. Decoding looks each character up in a
 * table built at compile time, gathers four symbols into three bytes, then judges the padding and
 * the leftover symbols. The string and vector decoders share one template, which sizes the buffer
 * that base64_decode_to fills without a bounds check of its own.
 */
#include "core/base64.hpp"

#include <array>

namespace quillon::core {
namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlSafe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Symbol values of one alphabet; 0xFF for every other byte.
constexpr std::array<std::uint8_t, 256> symbol_values(const char* alphabet) {
  std::array<std::uint8_t, 256> table{};
  // Zero cannot mark a foreign byte, since it is the value of "A".
  for (auto& v : table) v = 0xFF;
  for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(alphabet[i])] = i;
  return table;
}

constexpr auto kStandardValues = symbol_values(kStandard);
constexpr auto kUrlSafeValues = symbol_values(kUrlSafe);

bool is_whitespace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

std::size_t base64_encoded_size(std::size_t size, bool padding) {
  // Four bytes take 8 characters with padding, (4 + 2) / 3 * 4, and 6 without, (16 + 2) / 3.
  return padding ? (size + 2) / 3 * 4 : (size * 4 + 2) / 3;
}

void base64_encode_to(std::span<const std::uint8_t> bytes, char* out, Base64Alphabet alphabet,
                      bool padding) {
  const char* symbols = alphabet == Base64Alphabet::UrlSafe ? kUrlSafe : kStandard;
  const std::uint8_t* in = bytes.data();
  std::size_t left = bytes.size();
  for (; left >= 3; left -= 3, in += 3) {
    const std::uint32_t v = (std::uint32_t{in[0]} << 16) | (std::uint32_t{in[1]} << 8) | in[2];
    *out++ = symbols[v >> 18];
    *out++ = symbols[(v >> 12) & 63];
    *out++ = symbols[(v >> 6) & 63];
    *out++ = symbols[v & 63];
  }
  if (left == 0) return;
  // A single leftover byte must not read in[1], which would lie past the end of the input.
  const std::uint32_t v =
      (std::uint32_t{in[0]} << 16) | (left == 2 ? std::uint32_t{in[1]} << 8 : 0);
  *out++ = symbols[v >> 18];
  *out++ = symbols[(v >> 12) & 63];
  if (left == 2) *out++ = symbols[(v >> 6) & 63];
  if (padding) {
    *out++ = '=';
    if (left == 1) *out++ = '=';
  }
}

std::string base64_encode(std::span<const std::uint8_t> bytes, Base64Alphabet alphabet,
                          bool padding) {
  std::string out(base64_encoded_size(bytes.size(), padding), '\0');
  base64_encode_to(bytes, out.data(), alphabet, padding);
  return out;
}

// Rounds a partial group up to three whole bytes, so 6 symbols reserve 6 bytes though they decode
// to 4.
std::size_t base64_decoded_size_bound(std::size_t text_size) { return (text_size + 3) / 4 * 3; }

std::optional<std::size_t> base64_decode_to(std::string_view text, const Base64Decoding& how,
                                            std::uint8_t* out) {
  const auto& values = how.alphabet == Base64Alphabet::UrlSafe ? kUrlSafeValues : kStandardValues;
  std::uint8_t* const start = out;
  std::uint32_t acc = 0;
  std::size_t held = 0;  // symbols in acc, 0 to 3
  std::size_t i = 0;
  const std::size_t size = text.size();
  for (; i < size; ++i) {
    const char c = text[i];
    const std::uint8_t v = values[static_cast<unsigned char>(c)];
    if (v == 0xFF) {
      // The first "=" ends the data; a symbol after it is refused by the loop below, so two padded
      // encodings joined together fail.
      if (c == '=') break;
      if (how.skip_whitespace && is_whitespace(c)) continue;
      return std::nullopt;
    }
    acc = (acc << 6) | v;
    if (++held == 4) {
      *out++ = static_cast<std::uint8_t>(acc >> 16);
      *out++ = static_cast<std::uint8_t>(acc >> 8);
      *out++ = static_cast<std::uint8_t>(acc);
      acc = 0;
      held = 0;
    }
  }
  // What is left after the data symbols: "=" signs and, where allowed, white space.
  std::size_t pads = 0;
  for (; i < size; ++i) {
    const char c = text[i];
    if (c == '=') {
      ++pads;
    } else if (!(how.skip_whitespace && is_whitespace(c))) {
      return std::nullopt;
    }
  }
  if (held == 1) return std::nullopt;  // no encoding ends with a lone symbol
  // Two held symbols want two "=", three want one, and complete groups want none, so "====" alone
  // is refused even where padding is optional.
  const std::size_t wanted = held == 0 ? 0 : 4 - held;
  switch (how.padding) {
    case Base64Padding::Required:
      if (pads != wanted) return std::nullopt;
      break;
    case Base64Padding::Forbidden:
      if (pads != 0) return std::nullopt;
      break;
    case Base64Padding::Optional:
      if (pads != 0 && pads != wanted) return std::nullopt;
      break;
  }
  // Two symbols carry 12 bits for one byte, so the low 4 must be zero: "Zg==" gives 25 * 64 + 32 =
  // 1632, and 1632 >> 4 is 102, "f". "Zh==" leaves a bit set and is refused.
  if (held == 2) {
    if ((acc & 0x0F) != 0) return std::nullopt;  // stray bits
    *out++ = static_cast<std::uint8_t>(acc >> 4);
  } else if (held == 3) {
    // Three symbols carry 18 bits for two bytes, leaving 2 spare.
    if ((acc & 0x03) != 0) return std::nullopt;
    *out++ = static_cast<std::uint8_t>(acc >> 10);
    *out++ = static_cast<std::uint8_t>(acc >> 2);
  }
  return static_cast<std::size_t>(out - start);
}

namespace {

template <class Container>
bool decode_into(std::string_view text, const Base64Decoding& how, Container& out) {
  out.resize(base64_decoded_size_bound(text.size()));
  const auto length = base64_decode_to(text, how, reinterpret_cast<std::uint8_t*>(out.data()));
  if (!length) {
    // A failed decode may already have written some bytes, so they are dropped here.
    out.clear();
    return false;
  }
  out.resize(*length);
  return true;
}

}  // namespace

bool base64_decode_into(std::string_view text, const Base64Decoding& how, std::string& out) {
  return decode_into(text, how, out);
}

bool base64_decode_into(std::string_view text, const Base64Decoding& how,
                        std::vector<std::uint8_t>& out) {
  return decode_into(text, how, out);
}

std::optional<std::string> base64_decode(std::string_view text, const Base64Decoding& how) {
  std::string out;
  // Empty text is a valid encoding under every padding rule and gives an empty string, not none.
  if (!base64_decode_into(text, how, out)) return std::nullopt;
  return out;
}

}  // namespace quillon::core
