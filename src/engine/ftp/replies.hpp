#pragma once
// Replies of an FTP server: the framing of single and multi-line replies, the reply text,
// the feature list of "FEAT" and the folder named by a "PWD" reply. Pure functions; the
// reading itself is in engine/ftp/session.hpp.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillon::engine::ftp {

// One complete reply: the three-digit code of its first line and its lines, decoded with the
// session's character set and without line endings (at least one line; a multi-line reply
// includes its first and last line).
struct FtpReply {
  std::uint16_t code = 0;
  std::vector<std::string> lines;

  bool is_1xx() const { return code >= 100 && code <= 199; }
  bool is_2xx() const { return code >= 200 && code <= 299; }
  bool is_3xx() const { return code >= 300 && code <= 399; }

  friend bool operator==(const FtpReply&, const FtpReply&) = default;
};

// The longest reply line read, line feed included.
inline constexpr std::size_t kMaxReplyLineBytes = 65536;
// The most lines one reply may have, the first and the last included.
inline constexpr std::size_t kMaxReplyLines = 1000;

// The code of a reply line: its first three bytes as ASCII digits; none for a shorter line
// or one that does not start with three digits.
std::optional<std::uint16_t> reply_code_from_line(std::span<const std::uint8_t> line);
std::optional<std::uint16_t> reply_code_from_line(std::string_view line);

// Decides where a reply ends, fed with the raw bytes of one line at a time (line ending
// removed). Reply codes and the markers are looked at on the bytes, never on decoded text.
class ReplyFramer {
 public:
  enum class Step : std::uint8_t {
    Complete,  // the line ended the reply
    More,      // read another line
    Invalid,   // the first line has no reply code
    TooLong,   // the reply went past kMaxReplyLines without ending
  };

  // Feeds the next line of the reply.
  Step feed(std::string_view line);
  // The code of the first line (valid once a first line was accepted).
  std::uint16_t code() const { return code_; }
  std::size_t lines() const { return lines_; }

 private:
  std::uint16_t code_ = 0;
  std::size_t lines_ = 0;
};

// The text of a reply: its last line without the first four characters, white space trimmed
// at both ends; empty when the line has four characters or fewer. Characters are counted as
// UTF-8 code points.
std::string ftp_reply_text(const FtpReply& reply);

// The fourteen features a server announces in its answer to "FEAT".
struct FtpFeatures {
  bool mlst = false;
  bool mlsd = false;
  bool utf8 = false;
  bool mfmt = false;
  bool mdtm = false;
  bool size = false;
  bool rest_stream = false;
  bool epsv = false;
  bool eprt = false;
  bool tvfs = false;
  bool clnt = false;
  bool pret = false;
  bool auth_tls = false;
  bool mode_z = false;

  friend bool operator==(const FtpFeatures&, const FtpFeatures&) = default;
};

// The features of a 2xx answer to "FEAT": every line but the first and the last is a feature
// line (a reply of fewer than three lines announces nothing).
FtpFeatures ftp_features_from_reply(const FtpReply& reply);

// Whether the system a 2xx "SYST" reply names keeps text files with LF line ends, as this
// computer does: a text whose first word is "UNIX" (ASCII letter case ignored) says so, unless
// it says the Unix is emulated (a Windows server answering as Unix keeps CR LF); any other
// system name says not. None for a refusal or an empty text.
std::optional<bool> ftp_system_uses_lf(const FtpReply& reply);

// The path text of the last line of a 2xx "PWD" reply: the quoted folder (doubled quotes
// standing for one), else the text before " is ". None when there is no usable text.
std::optional<std::string> ftp_pwd_path_text(std::string_view last_line);

}  // namespace quillon::engine::ftp
