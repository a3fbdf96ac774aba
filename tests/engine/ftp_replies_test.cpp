// FTP reply framing, reply texts, FEAT feature lines and PWD folder texts.
#include <gtest/gtest.h>

#include "engine/ftp/replies.hpp"

namespace quillon::engine::ftp {
namespace {

using Step = ReplyFramer::Step;

// What feeding a list of lines produced: the framer's last answer, how many lines it took to get
// there and the code it then held.
struct Framed {
  // An empty list never enters the loop in frame, so it reports More with nothing fed.
  Step last = Step::More;
  std::size_t lines_fed = 0;
  std::uint16_t code = 0;
};

// Feeds lines until the framer answers anything but More. The line that settles it is counted, so
// lines_fed shows where the reply ended even when further lines follow.
Framed frame(const std::vector<std::string>& lines) {
  ReplyFramer framer;
  Framed out;
  for (const auto& line : lines) {
    ++out.lines_fed;
    out.last = framer.feed(line);
    if (out.last != Step::More) break;
  }
  out.code = framer.code();
  return out;
}

// Inside a multi-line reply only the opening code, alone or followed by a space, ends it: after
// "220-Hello" neither "421 Bye" nor, after "200-a", the lines "200x" and "2000" do. On a first
// line the rule is looser, and "200x ok" is complete by itself.
TEST(FtpReplyFramer, WhereRepliesEnd) {
  struct {
    std::vector<std::string> lines;
    Step last;
    std::size_t fed;
    std::uint16_t code;
  } cases[] = {
      {{"150-Opening", "150 Done"}, Step::Complete, 2, 150},
      {{"211-Features", " MDTM", "211 End"}, Step::Complete, 3, 211},
      {{"230-Welcome", "230-more", "230"}, Step::Complete, 3, 230},
      {{"220-Hello", "421 Bye", "220 Ready"}, Step::Complete, 3, 220},
      {{"200"}, Step::Complete, 1, 200},
      {{"200 ok"}, Step::Complete, 1, 200},
      {{"200x ok"}, Step::Complete, 1, 200},
      {{"200-a", "200x", "200-b", "2000", "200 end"}, Step::Complete, 5, 200},
      {{"200-a", "201 other"}, Step::More, 2, 200},
      {{"20"}, Step::Invalid, 1, 0},
      {{"abc 200"}, Step::Invalid, 1, 0},
      {{""}, Step::Invalid, 1, 0},
  };
  for (const auto& c : cases) {
    auto framed = frame(c.lines);
    EXPECT_EQ(framed.last, c.last) << c.lines.front();
    EXPECT_EQ(framed.lines_fed, c.fed) << c.lines.front();
    // The code in the Invalid rows is only a filler and is not compared.
    if (c.last != Step::Invalid) {
      EXPECT_EQ(framed.code, c.code) << c.lines.front();
    }
  }
}

// The opening line and 998 continuations make 999, so the closing line is number 1000 and still
// completes the reply.
TEST(FtpReplyFramer, AtMostOneThousandLines) {
  std::vector<std::string> lines{"250-start"};
  for (int i = 0; i < 998; ++i) lines.push_back("continued");
  auto ended = lines;
  ended.push_back("250 end");
  auto framed = frame(ended);
  EXPECT_EQ(framed.last, Step::Complete);
  EXPECT_EQ(framed.lines_fed, kMaxReplyLines);

  auto endless = lines;
  endless.push_back("still going");
  endless.push_back("250 end");
  framed = frame(endless);
  EXPECT_EQ(framed.last, Step::TooLong);
  EXPECT_EQ(framed.lines_fed, kMaxReplyLines);
}

// Only the last line counts, with spaces trimmed at both ends: "226-first" is ignored and "226
// Done  " gives "Done".
TEST(FtpReplyText, LastLineAfterItsCode) {
  struct {
    std::vector<std::string> lines;
    std::string text;
  } cases[] = {
      {{"227 Entering Passive Mode (1,2,3,4,5,6)"}, "Entering Passive Mode (1,2,3,4,5,6)"},
      {{"226-first", "226   Done  "}, "Done"},
      {{"200"}, ""},
      {{"200 "}, ""},
      {{"200 \xc3\xa9t\xc3\xa9"}, "\xc3\xa9t\xc3\xa9"},
      {{"200\xc3\xa9t\xc3\xa9"}, ""},  // the fifth byte is inside a character
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ftp_reply_text(FtpReply{200, c.lines}), c.text) << c.lines.back();
  }
}

TEST(FtpFeatures, FeatureLines) {
  // Wraps the feature lines in an opening and a closing line, since features are read only from
  // the lines between those two.
  auto features = [](std::vector<std::string> middle) {
    FtpReply reply{211, {"211-Features:"}};
    for (auto& line : middle) reply.lines.push_back(std::move(line));
    reply.lines.push_back("211 End");
    return ftp_features_from_reply(reply);
  };
  // The lower-case "rest stream" must match too. The expected flags are given by position, so
  // reordering the members of FtpFeatures changes what this compares.
  FtpFeatures all =
      features({" MLST type*;size*;", " UTF8", " MFMT", " MDTM", " SIZE", " rest stream", " EPSV",
                " EPRT", " TVFS", " CLNT", " PRET", " AUTH TLS", " MODE Z"});
  EXPECT_EQ(all, (FtpFeatures{true, true, true, true, true, true, true, true, true, true, true,
                              true, true, true}));

  FtpFeatures only_mlsd = features({" MLSD"});
  EXPECT_TRUE(only_mlsd.mlsd);
  EXPECT_FALSE(only_mlsd.mlst);

  // REST without STREAM, AUTH without TLS or SSL, MODE without Z set nothing; a later line of
  // the same word does not clear a flag; words must be exactly four letters.
  FtpFeatures partial = features({" REST", " AUTH KERBEROS", " MODE B", " SIZES", " UTF-8",
                                  " AUTH ssl", " REST STREAM", " REST"});
  EXPECT_TRUE(partial.rest_stream);
  EXPECT_TRUE(partial.auth_tls);
  EXPECT_FALSE(partial.mode_z);
  EXPECT_FALSE(partial.size);
  EXPECT_FALSE(partial.utf8);

  // MLSD on the only line or on the closing line is not a feature line and sets nothing.
  EXPECT_EQ(ftp_features_from_reply(FtpReply{211, {"211 MLSD UTF8"}}), FtpFeatures{});
  EXPECT_EQ(ftp_features_from_reply(FtpReply{211, {"211-x", "211 MLSD"}}), FtpFeatures{});
}

// In a quoted folder a doubled quote stands for one, and a bare folder ends at the first space.
// Empty quotes give an empty string, which differs from the nullopt of a missing or unterminated
// folder.
TEST(FtpPwdText, QuotedAndBareFolders) {
  struct {
    const char* line;
    std::optional<std::string> path;
  } cases[] = {
      {"257 \"/home/a\"\"b\" is the current directory", "/home/a\"b"},
      {"257 \"/\"", "/"},
      {"257 /srv is the current folder", "/srv"},
      {"257 /srv", "/srv"},
      {"257 \"/unterminated", std::nullopt},
      {"257", std::nullopt},
      {"257  ", std::nullopt},
      {"257 \"\" is current", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ftp_pwd_path_text(c.line), c.path) << c.line;
}

}  // namespace
}  // namespace quillon::engine::ftp
