// File names of the encrypted-site format: the standard mode (PKCS#7 padding, EME, base32hex or
// URL-safe base64), the obfuscation, and the mode off.
#include <charconv>
#include <cstring>

#include "core/base64.hpp"
#include "core/unicode.hpp"
#include "engine/crypt/crypt_format.hpp"
#include "engine/crypt/eme.hpp"

namespace quillon::engine::crypt {
namespace {

// A symbol's position is its value: '0' is 0, 'a' is 10 and 'v' is 31. Reordering it would make
// names already stored decode to something else.
constexpr std::string_view kBase32Alphabet = "0123456789abcdefghijklmnopqrstuv";
// Capitals come first, so 'Z' is 25 and 'a' is 26; letter_index relies on this order.
constexpr std::string_view kLetters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

// Unpadded encoding into an alphabet of 2^bits symbols, most significant bits first.
std::string encode_bits(std::span<const std::uint8_t> data, std::string_view alphabet,
                        unsigned bits) {
  std::string out;
  // Rounded up to whole symbols: 16 bytes at 5 bits give (128 + 4) / 5 = 26.
  out.reserve((data.size() * 8 + bits - 1) / bits);
  std::uint32_t acc = 0;
  unsigned held = 0;
  const std::uint32_t mask = (1u << bits) - 1;
  for (std::uint8_t byte : data) {
    // Bits already written are left in acc above the held ones. They do no harm, because the mask
    // cuts them off and the unsigned shift drops them at the top.
    acc = (acc << 8) | byte;
    held += 8;
    while (held >= bits) {
      held -= bits;
      out.push_back(alphabet[(acc >> held) & mask]);
    }
  }
  // The last bits are filled with zeros on the right. The single byte 0xFF in base32 gives 31,
  // then 111 becomes 11100, which is 28, so the text is "vs".
  if (held > 0) out.push_back(alphabet[(acc << (bits - held)) & mask]);
  return out;
}

// The inverse of encode_bits. Fails on a symbol outside the alphabet, a length no encoding
// produces, or leftover bits that are not zero.
std::optional<std::vector<std::uint8_t>> decode_bits(std::string_view text,
                                                     const std::array<int, 256>& table,
                                                     unsigned bits) {
  std::vector<std::uint8_t> out;
  // Rounded down: 26 base32 symbols carry 130 bits, which are 16 bytes and two leftover bits.
  out.reserve(text.size() * bits / 8);
  std::uint32_t acc = 0;
  unsigned held = 0;
  for (char c : text) {
    // The cast matters where char is signed: a byte of 0x80 or above would otherwise index before
    // the table.
    const int value = table[static_cast<unsigned char>(c)];
    if (value < 0) return std::nullopt;
    acc = (acc << bits) | static_cast<std::uint32_t>(value);
    held += bits;
    // One test is enough: at most 7 bits are held before a 5-bit symbol arrives, so no more than
    // one byte can be complete.
    if (held >= 8) {
      held -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> held));
    }
    // Unlike in encode_bits, the used bits must be cleared here, since the final test reads the
    // whole of acc as the leftover.
    acc &= (1u << held) - 1;
  }
  // Leftover bits must be fewer than one symbol (else the length is impossible) and zero.
  if (held >= bits || acc != 0) return std::nullopt;
  return out;
}

// Maps each byte to its symbol value, or to -1 when it is not in the alphabet. With folding, 'A'
// gets the same value as 'a'.
std::array<int, 256> symbol_table(std::string_view alphabet, bool fold_lower_case) {
  std::array<int, 256> table;
  table.fill(-1);
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    const auto c = static_cast<unsigned char>(alphabet[i]);
    table[c] = static_cast<int>(i);
    if (fold_lower_case && c >= 'a' && c <= 'z') table[c - 'a' + 'A'] = static_cast<int>(i);
  }
  return table;
}

std::string encode_name(NameEncoding encoding, std::span<const std::uint8_t> data) {
  return encoding == NameEncoding::Base32
             ? encode_bits(data, kBase32Alphabet, 5)
             : core::base64_encode(data, core::Base64Alphabet::UrlSafe, false);
}

std::optional<std::vector<std::uint8_t>> decode_name(NameEncoding encoding, std::string_view text) {
  // base32 is read in either letter case; base64 only as written.
  static const auto base32 = symbol_table(kBase32Alphabet, true);
  if (encoding == NameEncoding::Base32) return decode_bits(text, base32, 5);
  std::vector<std::uint8_t> out;
  if (!core::base64_decode_into(
          text, {core::Base64Alphabet::UrlSafe, core::Base64Padding::Forbidden}, out)) {
    return std::nullopt;
  }
  return out;
}

// Surrogates are code points but not characters, so UTF-8 may not carry them.
bool is_scalar(char32_t c) { return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF); }

// One UTF-8 sequence at text[pos]; advances pos. Nothing for an ill-formed sequence.
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& pos) {
  // The caller must ensure that pos is inside the text. It moves past the lead byte even when the
  // sequence turns out to be ill-formed.
  const auto lead = static_cast<unsigned char>(text[pos++]);
  if (lead < 0x80) return lead;
  std::size_t extra;
  char32_t c;
  char32_t min;
  if ((lead & 0xE0) == 0xC0) {
    // min is the smallest code point that needs this length. It exposes overlong forms: C0 80
    // decodes to 0, which is below 0x80 and is refused.
    extra = 1, c = lead & 0x1F, min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    extra = 2, c = lead & 0x0F, min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    extra = 3, c = lead & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  // pos is at most text.size() here, so the subtraction cannot wrap.
  if (text.size() - pos < extra) return std::nullopt;
  for (std::size_t i = 0; i < extra; ++i) {
    const auto byte = static_cast<unsigned char>(text[pos + i]);
    if ((byte & 0xC0) != 0x80) return std::nullopt;
    c = (c << 6) | (byte & 0x3F);
  }
  if (c < min || !is_scalar(c)) return std::nullopt;
  pos += extra;
  return c;
}

std::optional<std::u32string> code_points(std::string_view text) {
  std::u32string out;
  // The byte count is an upper bound, as a code point takes at least one byte.
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    auto c = next_code_point(text, pos);
    if (!c) return std::nullopt;
    out.push_back(*c);
  }
  return out;
}

using core::append_utf8;

// The amounts by which each class of character is moved, from the number d.
struct Shifts {
  // Each shift is at least 1 and smaller than the size of its class (10, 52, 96 and 256), so a
  // shifted character always changes.
  unsigned digit, letter, latin1, block;
};

// d mod k for d = number + key_sum, with the non-negative remainder; number may be negative.
unsigned mod_sum(std::int64_t number, unsigned key_sum, unsigned k) {
  const auto kk = static_cast<std::int64_t>(k);
  // The remainder in C++ takes the sign of the dividend: -1 % 9 is -1, and adding 9 makes it 8.
  // Reducing both numbers before adding them keeps the sum from overflowing for a number near the
  // 64-bit limits.
  const std::int64_t r = ((number % kk) + kk + static_cast<std::int64_t>(key_sum % k)) % kk;
  return static_cast<unsigned>(r);
}

Shifts shifts_for(std::int64_t number, unsigned key_sum) {
  // With number 100 and key sum 4, the total of 104 gives digit 6, letter 5, latin1 10 and block
  // 105.
  return Shifts{mod_sum(number, key_sum, 9) + 1, mod_sum(number, key_sum, 25) + 1,
                mod_sum(number, key_sum, 95) + 1, mod_sum(number, key_sum, 127) + 1};
}

bool is_letter(char32_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Only for characters that is_letter accepts; others would give an index outside kLetters.
unsigned letter_index(char32_t c) { return c <= 'Z' ? c - 'A' : c - 'a' + 26; }

// The name is valid UTF-8 (crypt_encrypt_name sees to it).
std::string obfuscate(const CryptCipher& cipher, std::string_view name) {
  const std::u32string chars = code_points(name).value_or(U"");
  std::uint64_t sum = 0;
  for (char32_t c : chars) sum += c;
  // The shifts depend on the plain characters, which a reader of the stored name does not have, so
  // this number has to be stored in front of the text.
  const unsigned dir = static_cast<unsigned>(sum % 256);
  const Shifts s = shifts_for(dir, cipher.name_key_sum());

  // With key sum 4, "a1" adds up to 97 + 49 = 146. The total of 150 gives letter shift 1 and digit
  // shift 7, so the stored name is "146.b8".
  std::string out = std::to_string(dir);
  out.push_back('.');
  for (char32_t c : chars) {
    if (c == '!') {
      // '!' is the escape mark in the stored text, so a real one is doubled.
      out += "!!";
    } else if (c >= '0' && c <= '9') {
      out.push_back(static_cast<char>('0' + (c - '0' + s.digit) % 10));
    } else if (is_letter(c)) {
      // The rotation runs through both cases: with shift 5, 'X' (23) moves to 28, which is 'c'.
      out.push_back(kLetters[(letter_index(c) + s.letter) % 52]);
    } else if (c >= 0xA0 && c <= 0xFF) {
      append_utf8(out, 0xA0 + (c - 0xA0 + s.latin1) % 96);
    } else if (c >= 0x100) {
      // The character stays within its own run of 256 code points: with shift 105, U+0416 becomes
      // U+047F.
      const char32_t base = c & ~char32_t{0xFF};
      const char32_t moved = base + (c - base + s.block) % 256;
      if (is_scalar(moved)) {
        append_utf8(out, moved);
      } else {
        out.push_back('!');
        append_utf8(out, c);
      }
    } else {
      append_utf8(out, c);
    }
  }
  return out;
}

std::optional<std::int64_t> parse_signed(std::string_view text) {
  // from_chars takes a minus sign but no plus sign, so the plus is removed by hand. Without the
  // second test "+-5" would then pass as -5.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  std::int64_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // The whole text must be a number in range: "12x" stops early and an overflow sets ec.
  if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

std::optional<std::string> deobfuscate(const CryptCipher& cipher, std::string_view stored) {
  const std::size_t dot = stored.find('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  const std::string_view head = stored.substr(0, dot);
  const std::string_view rest = stored.substr(dot + 1);
  if (head == "!") return std::string(rest);
  const auto number = parse_signed(head);
  if (!number) return std::nullopt;
  const auto chars = code_points(rest);
  if (!chars) return std::nullopt;
  const Shifts s = shifts_for(*number, cipher.name_key_sum());

  std::string out;
  out.reserve(rest.size());
  for (std::size_t i = 0; i < chars->size(); ++i) {
    char32_t c = (*chars)[i];
    if (c == '!') {
      // The character after '!' is taken literally, so an escape with nothing after it is an
      // error.
      if (++i == chars->size()) return std::nullopt;
      append_utf8(out, (*chars)[i]);
    } else if (c >= '0' && c <= '9') {
      // Adding 10 before subtracting keeps the unsigned value from wrapping: with shift 7, '8'
      // gives (8 + 10 - 7) % 10 = 1. The other classes add their own size for the same reason.
      out.push_back(static_cast<char>('0' + (c - '0' + 10 - s.digit) % 10));
    } else if (is_letter(c)) {
      out.push_back(kLetters[(letter_index(c) + 52 - s.letter) % 52]);
    } else if (c >= 0xA0 && c <= 0xFF) {
      append_utf8(out, 0xA0 + (c - 0xA0 + 96 - s.latin1) % 96);
    } else if (c >= 0x100) {
      const char32_t base = c & ~char32_t{0xFF};
      const char32_t moved = base + (c - base + 256 - s.block) % 256;
      if (!is_scalar(moved)) return std::nullopt;
      append_utf8(out, moved);
    } else {
      append_utf8(out, c);
    }
  }
  return out;
}

std::optional<std::string> encrypt_standard(const CryptCipher& cipher, std::string_view name) {
  // Padding is 1 to 16 bytes, never 0, so that the last byte always tells its length. A 5-byte
  // name gets eleven bytes of 11, and a 16-byte name gets a whole extra block.
  const std::size_t padding = kNameBlockSize - name.size() % kNameBlockSize;
  const std::size_t size = name.size() + padding;
  if (size > kMaxNameCiphertext) return std::nullopt;
  std::array<std::uint8_t, kMaxNameCiphertext> block;
  std::memcpy(block.data(), name.data(), name.size());
  std::memset(block.data() + name.size(), static_cast<int>(padding), padding);
  const std::span<std::uint8_t> data(block.data(), size);
  // The tweak is the same for every name of a cipher, so equal names give equal stored names and a
  // path can be looked up by encrypting it.
  if (!cipher.name_cipher().encrypt(cipher.keys().name_tweak, data, data)) return std::nullopt;
  return encode_name(cipher.encoding(), data);
}

std::optional<std::string> decrypt_standard(const CryptCipher& cipher, std::string_view stored) {
  auto data = decode_name(cipher.encoding(), stored);
  // The empty case must be refused before data->back() is read below.
  if (!data || data->empty() || data->size() % kNameBlockSize != 0 ||
      data->size() > kMaxNameCiphertext) {
    return std::nullopt;
  }
  if (!cipher.name_cipher().decrypt(cipher.keys().name_tweak, *data, *data)) return std::nullopt;
  const std::size_t padding = data->back();
  // A wrong key or a changed name normally shows up here, as the decrypted bytes are then
  // effectively random and seldom end in valid padding.
  if (padding < 1 || padding > kNameBlockSize) return std::nullopt;
  for (std::size_t i = data->size() - padding; i < data->size(); ++i) {
    if ((*data)[i] != padding) return std::nullopt;
  }
  std::string name(reinterpret_cast<const char*>(data->data()), data->size() - padding);
  // Random bytes can still end in a valid 1 by chance; this test turns away most of those.
  if (!core::is_valid_utf8(name)) return std::nullopt;
  return name;
}

}  // namespace

std::optional<std::string> crypt_encrypt_name(const CryptCipher& cipher, std::string_view name) {
  // An empty name stays empty in every mode; without this, the standard mode would turn it into a
  // block of padding.
  if (name.empty()) return std::string();
  // Decryption gives only UTF-8 back: bytes that are not would come back as another name, or
  // not at all, so they have no stored form.
  if (cipher.mode() != NameEncryption::Off && !core::is_valid_utf8(name)) return std::nullopt;
  switch (cipher.mode()) {
    case NameEncryption::Standard:
      return encrypt_standard(cipher, name);
    case NameEncryption::Obfuscate:
      return obfuscate(cipher, name);
    case NameEncryption::Off:
      break;
  }
  return std::string(name);
}

std::optional<std::string> crypt_decrypt_name(const CryptCipher& cipher, std::string_view stored) {
  if (stored.empty()) return std::string();
  switch (cipher.mode()) {
    case NameEncryption::Standard:
      return decrypt_standard(cipher, stored);
    case NameEncryption::Obfuscate:
      return deobfuscate(cipher, stored);
    case NameEncryption::Off:
      break;
  }
  return std::string(stored);
}

}  // namespace quillon::engine::crypt
