#pragma once
// Names from a server whose bytes are not valid UTF-8 keep those bytes inside the program's
// UTF-8 text: each such byte (0x80 to 0xFF) becomes the code point U+F700 plus its value, the
// range that the Encoding Standard's x-user-defined encoding gives to these bytes. A valid
// sequence that itself encodes a code point of that range is kept the same way, byte by byte,
// so that turning the text back gives exactly the server's bytes. Commands send the bytes; the
// window shows each kept byte as U+FFFD.
#include <string>
#include <string_view>

namespace quillon::core {

// The bytes as UTF-8 text: well-formed sequences as they are, every other byte kept.
std::string utf8_keeping_bytes(std::string_view bytes);
// The bytes again: every kept byte back to its value, everything else as it is.
std::string kept_bytes_restore(std::string_view text);
// Whether the text holds a kept byte.
bool holds_kept_bytes(std::string_view text);
// The text to show: each kept byte as U+FFFD.
std::string kept_bytes_display(std::string_view text);

}  // namespace quillon::core
