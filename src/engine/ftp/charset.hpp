#pragma once
// The character set of an FTP control connection and of its listing data: UTF-8, the local
// character set, Latin-1, or an encoding of the WHATWG Encoding Standard named by one of its
// labels. Text inside the
// program is always UTF-8; these functions convert between it and the server's bytes.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quillon::engine::ftp {

struct FtpCharset {
  // Local: the locale's character set, UTF-8 on this platform. A name that is not valid in it
  // keeps its bytes (core/kept_bytes.hpp), so that every command sends them as they came.
  enum class Kind : std::uint8_t { Utf8, Local, Latin1, Named };
  Kind kind = Kind::Latin1;
  // For Named: the encoding's name as the Encoding Standard writes it ("windows-1252",
  // "Shift_JIS", ...). Points at a static table.
  std::string_view encoding;

  static FtpCharset utf8() { return {Kind::Utf8, {}}; }
  static FtpCharset local() { return {Kind::Local, {}}; }
  static FtpCharset latin1() { return {Kind::Latin1, {}}; }

  friend bool operator==(const FtpCharset&, const FtpCharset&) = default;
};

// The encoding a label names (ASCII case ignored, surrounding ASCII white space ignored), as
// a Named charset; none for a text that is not a label of the Encoding Standard.
std::optional<FtpCharset> ftp_charset_from_label(std::string_view label);

// The server's bytes as text. UTF-8 replaces each malformed sequence by U+FFFD; the local
// character set keeps each byte it cannot read; Latin-1 maps
// each byte to the code point of its value; a named encoding decodes by the standard's rules
// (a leading byte-order mark of UTF-8, UTF-16LE or UTF-16BE wins and is removed; malformed
// input becomes U+FFFD). Never fails.
std::string ftp_decode_text(const FtpCharset& charset, std::span<const std::uint8_t> bytes);
std::string ftp_decode_text(const FtpCharset& charset, std::string_view bytes);

// The text as the server's bytes (kept bytes back to their values for the local character
// set); none when a character cannot be written in the charset.
std::optional<std::string> ftp_encode_text(const FtpCharset& charset, std::string_view text);

// One character per byte, the byte's value as the code point.
std::string latin1_to_string(std::span<const std::uint8_t> bytes);

}  // namespace quillon::engine::ftp
