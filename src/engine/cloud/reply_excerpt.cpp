/*
 * Measures the cut by decoding one character after another, and trims after cutting, so leading
 * white space uses up part of the count.
 */
#include "engine/cloud/reply_excerpt.hpp"

#include "core/unicode.hpp"

namespace quillon::engine::cloud {

std::string_view cloud_reply_excerpt(std::string_view text, std::size_t characters) {
  std::size_t end = 0;
  for (std::size_t n = 0; n < characters && end < text.size(); ++n) {
    end += core::decode_utf8_at(text, end).length;
  }
  return core::trim_unicode_whitespace(text.substr(0, end));
}

}  // namespace quillon::engine::cloud
