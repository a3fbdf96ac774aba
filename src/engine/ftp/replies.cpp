/*
 * Turns the lines of a server's replies into codes, flags and paths, with no input or output of
 * its own. ReplyFramer takes the lines of one reply in order and holds the only state kept between
 * calls; each reply needs a new framer. The other functions work on finished text:
 * ftp_system_uses_lf reads the words that ftp_reply_text cuts out, while the feature and folder
 * parsers look at the lines themselves. What can't be read gives none, an empty text or unset
 * flags, never an exception of the parser's own.
 */
#include "engine/ftp/replies.hpp"

#include <algorithm>

#include "core/ascii.hpp"
#include "core/unicode.hpp"

namespace quillon::engine::ftp {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

}  // namespace

// "226 Done" gives 2*100 + 2*10 + 6 = 226. No range is checked, so "099" gives 99; the highest
// value, 999, fits the 16 bits.
std::optional<std::uint16_t> reply_code_from_line(std::string_view line) {
  if (line.size() < 3 || !is_digit(line[0]) || !is_digit(line[1]) || !is_digit(line[2])) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>((line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0'));
}

std::optional<std::uint16_t> reply_code_from_line(std::span<const std::uint8_t> line) {
  return reply_code_from_line(
      std::string_view(reinterpret_cast<const char*>(line.data()), line.size()));
}

ReplyFramer::Step ReplyFramer::feed(std::string_view line) {
  // No line has been accepted yet. An invalid first line leaves the count at 0.
  if (lines_ == 0) {
    auto code = reply_code_from_line(line);
    if (!code) return Step::Invalid;
    code_ = *code;
    lines_ = 1;
    // "220-Hello" opens a multi-line reply; "220 Hello" and a bare "220" are whole replies.
    return (line.size() >= 4 && line[3] == '-') ? Step::More : Step::Complete;
  }
  ++lines_;
  auto code = reply_code_from_line(line);
  // Only the first line's code followed by a space or nothing closes the reply. After
  // "211-Features", neither "211-More" nor "226 Done" ends it, but "211 End" does.
  if (code && *code == code_ && (line.size() == 3 || line[3] == ' ')) return Step::Complete;
  return lines_ >= kMaxReplyLines ? Step::TooLong : Step::More;
}

std::string ftp_reply_text(const FtpReply& reply) {
  if (reply.lines.empty()) return {};
  std::string_view line = reply.lines.back();
  // The first four characters are ASCII in any reply that has a code; a fifth byte inside a
  // multi-byte character means the fourth character was not.
  if (line.size() <= 4 || (static_cast<unsigned char>(line[4]) & 0xC0) == 0x80) return {};
  return std::string(core::trim_unicode_whitespace(line.substr(4)));
}

std::optional<bool> ftp_system_uses_lf(const FtpReply& reply) {
  if (!reply.is_2xx()) return std::nullopt;
  const std::string text = ftp_reply_text(reply);
  if (text.empty()) return std::nullopt;
  const std::string lower = core::ascii_lower(text);
  // With no blank in the text, find_first_of gives npos and substr takes all of it. "UNIX Type:
  // L8" gives "unix".
  const std::string_view first = std::string_view(lower).substr(0, lower.find_first_of(" \t"));
  return first == "unix" && lower.find("emulated") == std::string::npos;
}

FtpFeatures ftp_features_from_reply(const FtpReply& reply) {
  FtpFeatures f;
  if (reply.lines.size() < 3) return f;
  // Of five lines, indexes 1 to 3 are read.
  for (std::size_t i = 1; i + 1 < reply.lines.size(); ++i) {
    std::string line(core::trim_unicode_whitespace(reply.lines[i]));
    std::transform(line.begin(), line.end(), line.begin(),
                   [](char c) { return core::ascii_upper(c); });
    const auto end = std::find_if(line.begin(), line.end(), is_space);
    const std::string_view word(line.data(), static_cast<std::size_t>(end - line.begin()));
    // Every feature known here has a four-letter name, so other lengths can be skipped.
    if (word.size() != 4) continue;
    if (word == "MLST") {
      f.mlst = true;
      f.mlsd = true;
    } else if (word == "MLSD") {
      f.mlsd = true;
    } else if (word == "UTF8") {
      f.utf8 = true;
    } else if (word == "MFMT") {
      f.mfmt = true;
    } else if (word == "MDTM") {
      f.mdtm = true;
    } else if (word == "SIZE") {
      f.size = true;
    } else if (word == "REST") {
      // The "or" keeps a flag that an earlier line has set when the same feature is listed twice.
      f.rest_stream = f.rest_stream || line.find("STREAM") != std::string::npos;
    } else if (word == "EPSV") {
      f.epsv = true;
    } else if (word == "EPRT") {
      f.eprt = true;
    } else if (word == "TVFS") {
      f.tvfs = true;
    } else if (word == "CLNT") {
      f.clnt = true;
    } else if (word == "PRET") {
      f.pret = true;
    } else if (word == "AUTH") {
      f.auth_tls = f.auth_tls || line.find("TLS") != std::string::npos ||
                   line.find("SSL") != std::string::npos;
    } else if (word == "MODE") {
      f.mode_z = f.mode_z || line.find('Z') != std::string::npos;
    }
  }
  return f;
}

std::optional<std::string> ftp_pwd_path_text(std::string_view last_line) {
  // A continuation byte at index 4 means that cutting there would split a character.
  if (last_line.size() <= 4 || (static_cast<unsigned char>(last_line[4]) & 0xC0) == 0x80) {
    return std::nullopt;
  }
  const std::string_view text = core::trim_unicode_whitespace(last_line.substr(4));
  const auto quote = text.find('"');
  if (quote != std::string_view::npos) {
    std::string path;
    for (std::size_t i = quote + 1; i < text.size(); ++i) {
      if (text[i] != '"') {
        // For `"/a ""b""" is current` the loop gives `/a "b"`: each doubled quote adds one, and
        // the quote followed by a space ends the path.
        path.push_back(text[i]);
      } else if (i + 1 < text.size() && text[i + 1] == '"') {
        path.push_back('"');
        ++i;
      } else {
        return path;
      }
    }
    return std::nullopt;  // no closing quote
  }
  // Without quotes, "/home is current" gives "/home"; with no " is " the whole text is taken.
  const auto is = text.find(" is ");
  const std::string_view before =
      core::trim_unicode_whitespace(is == std::string_view::npos ? text : text.substr(0, is));
  if (before.empty()) return std::nullopt;
  return std::string(before);
}

}  // namespace quillon::engine::ftp
