#include "engine/cloud/listing_names.hpp"

#include <fmt/format.h>

#include "engine/cloud/byte_words.hpp"
#include "engine/events.hpp"

namespace quillon::engine::cloud {

namespace {

// Whether none of the eight bytes can make a name unusable: no control character, DEL or "/",
// and no C2 that could start a C1 control.
bool word_is_usable(const char* at) {
  const std::uint64_t word = word_at(at);
  return (word_has_byte_below(word, 0x20) | word_has_byte(word, 0x7f) | word_has_byte(word, '/') |
          word_has_byte(word, 0xc2)) == 0;
}

}  // namespace

bool listing_name_usable(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // Most names are checked a word at a time; the bytes from the first word that holds a byte
  // to look at more closely go one by one.
  std::size_t start = 0;
  while (name.size() - start >= 8 && word_is_usable(name.data() + start)) start += 8;
  for (std::size_t i = start; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7f || c == '/') return false;
    // U+0080-U+009F are C2 80 - C2 9F in UTF-8.
    if (c == 0xc2 && i + 1 < name.size()) {
      const auto next = static_cast<unsigned char>(name[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return false;
    }
  }
  return true;
}

std::string quoted_name(std::string_view name) {
  std::string out = "\"";
  for (std::size_t i = 0; i < name.size();) {
    const auto c = static_cast<unsigned char>(name[i]);
    std::size_t length = c < 0x80 ? 1 : c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 ? 2 : 0;
    bool valid = length > 0 && i + length <= name.size();
    for (std::size_t k = 1; valid && k < length; ++k) {
      valid = (static_cast<unsigned char>(name[i + k]) & 0xc0) == 0x80;
    }
    const bool control = c < 0x20 || c == 0x7f ||
                         (valid && c == 0xc2 && static_cast<unsigned char>(name[i + 1]) <= 0x9f);
    if (!valid || control) {
      // A C1 control is written byte by byte like an invalid sequence.
      const std::size_t bytes = valid ? length : 1;
      for (std::size_t k = 0; k < bytes; ++k) {
        out += fmt::format("\\x{:02X}", static_cast<unsigned char>(name[i + k]));
      }
      i += bytes;
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out.append(name.substr(i, length));
    i += length;
  }
  out += '"';
  return out;
}

void log_unusable_names(const CommandContext& ctx, std::size_t count, std::string_view example) {
  if (count == 0) return;
  if (ctx.dropped_names) *ctx.dropped_names += count;
  send_log(ctx, core::LogKind::Error,
           fmt::format("Skipped {} {} whose names cannot be used, such as {}.", count,
                       count == 1 ? "entry" : "entries", quoted_name(example)));
}

std::size_t drop_unusable_entries(const CommandContext& ctx, std::vector<DirEntry>& entries) {
  return drop_unusable_names(ctx, entries);
}

}  // namespace quillon::engine::cloud
