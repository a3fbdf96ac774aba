// What a server says before any file moves: on an FTP control connection the reply framing and
// texts, the features of "FEAT", the folder of "PWD", the data addresses of "PASV" and "EPSV",
// the time of "MDTM", whether the system "SYST" names keeps LF line ends, the line ends of an
// ASCII-mode transfer and the character sets a server's names come in; and the certificate a TLS
// server presents (what the certificate window shows of it, whether it names the host, the
// validity times the trust store keeps); a proxy's answers to the HTTP CONNECT, SOCKS 5 and
// SOCKS 4 handshakes; and the head of an HTTP reply as the HTTP library hands it over line by
// line. The first byte chooses the reader.
#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/unicode.hpp"
#include "engine/cloud/detail/curl_multi.hpp"
#include "engine/ftp/charset.hpp"
#include "engine/ftp/data_connection.hpp"
#include "engine/ftp/operations.hpp"
#include "engine/ftp/replies.hpp"
#include "engine/net/proxy.hpp"
#include "engine/net/tls.hpp"
#include "entry_checks.hpp"
#include "fuzz_input.hpp"
#include "storage/trust_store.hpp"

using namespace quillon;
using namespace quillon::engine::ftp;

namespace {

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Lines fed one at a time as the session reads them; every complete reply is read on.
void replies(std::string_view text) {
  ReplyFramer framer;
  FtpReply reply;
  for (const std::string_view line : split_lines(text)) {
    const auto step = framer.feed(line);
    if (step == ReplyFramer::Step::Invalid) {
      FUZZ_CHECK(reply.lines.empty() && !reply_code_from_line(line));
      framer = {};
      continue;
    }
    if (reply.lines.empty()) {
      const auto code = reply_code_from_line(line);
      FUZZ_CHECK(code && *code == framer.code());
      reply.code = *code;
    }
    reply.lines.emplace_back(line);
    FUZZ_CHECK(framer.lines() == reply.lines.size());
    FUZZ_CHECK(reply.lines.size() <= kMaxReplyLines);
    if (step == ReplyFramer::Step::More) continue;
    if (step == ReplyFramer::Step::Complete) {
      const std::string text_of_reply = ftp_reply_text(reply);
      FUZZ_CHECK(text_of_reply.size() <= reply.lines.back().size());
      (void)ftp_features_from_reply(reply);
      if (reply.lines.size() < 3) FUZZ_CHECK(ftp_features_from_reply(reply) == FtpFeatures{});
      if (const auto path = ftp_pwd_path_text(reply.lines.back())) {
        FUZZ_CHECK(path->size() < reply.lines.back().size());
      }
      // "SYST": a system is named only by a 2xx reply with a text.
      if (ftp_system_uses_lf(reply)) FUZZ_CHECK(reply.is_2xx() && !text_of_reply.empty());
    }
    reply = {};
    framer = {};
  }
}

// The texts that follow a 2xx reply's code.
void reply_texts(std::string_view text) {
  if (const auto pasv = parse_pasv_reply(text)) FUZZ_CHECK(pasv->port != 0);
  (void)parse_epsv_reply(text);
  const auto time = parse_mdtm_time(text);
  fuzz::check_time(time);
  // What "MFMT" sends of a time reads back as that time.
  if (time) FUZZ_CHECK(parse_mdtm_time(format_mfmt_time(*time)) == time);
}

// A transfer's bytes in ASCII mode, in blocks of the sizes the input asks for: the blocks give
// what the whole does, an upload puts a CR before every LF that has none and changes nothing
// else, a download drops the CR of every CR LF and nothing else, and it reads an upload's bytes
// back as it reads the bytes before the upload.
std::vector<std::uint8_t> line_ends(std::span<const std::uint8_t> bytes, bool upload,
                                    std::span<const std::uint8_t> block_sizes) {
  std::vector<std::uint8_t> out;
  bool carried = false;
  std::size_t at = 0;
  for (std::size_t i = 0; at < bytes.size(); ++i) {
    const std::size_t wanted = i < block_sizes.size() ? block_sizes[i] : bytes.size();
    const std::size_t length = std::min(wanted, bytes.size() - at);
    const auto block = bytes.subspan(at, length);
    if (upload) {
      ascii_upload_convert(block, carried, out);
    } else {
      ascii_download_convert(block, carried, out);
    }
    at += length;
  }
  // A download's CR still held at the end is the file's last byte.
  if (!upload && carried) out.push_back('\r');
  return out;
}

void line_ends(fuzz::FuzzInput& input) {
  const std::string sizes = input.text();
  const std::string_view rest = input.rest();
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(rest.data()),
                                            rest.size());
  const std::span<const std::uint8_t> blocks(reinterpret_cast<const std::uint8_t*>(sizes.data()),
                                             sizes.size());
  const auto sent = line_ends(bytes, true, blocks);
  FUZZ_CHECK(sent == line_ends(bytes, true, {}));
  std::size_t bare_lfs = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\n' && (i == 0 || bytes[i - 1] != '\r')) ++bare_lfs;
  }
  FUZZ_CHECK(sent.size() == bytes.size() + bare_lfs);
  for (std::size_t i = 0; i < sent.size(); ++i) {
    if (sent[i] == '\n') FUZZ_CHECK(i > 0 && sent[i - 1] == '\r');
  }

  const auto received = line_ends(bytes, false, blocks);
  FUZZ_CHECK(received == line_ends(bytes, false, {}));
  std::size_t pairs = 0;
  for (std::size_t i = 1; i < bytes.size(); ++i) pairs += bytes[i - 1] == '\r' && bytes[i] == '\n';
  FUZZ_CHECK(received.size() == bytes.size() - pairs);
  FUZZ_CHECK(line_ends(sent, false, blocks) == received);
}

constexpr std::array<std::string_view, 12> kLabels = {
    "windows-1252", "shift_jis", "euc-jp",   "iso-2022-jp", "euc-kr", "gb18030",
    "big5",         "utf-16le",  "utf-16be", "iso-8859-2",  "koi8-r", "utf-8"};

// The server's bytes as text are UTF-8 the program can show, and text written in the charset
// reads back as it was.
void charset(std::uint8_t choice, std::string_view bytes) {
  FtpCharset set = FtpCharset::utf8();
  if (choice % 16 == 1) set = FtpCharset::local();
  if (choice % 16 == 2) set = FtpCharset::latin1();
  const std::size_t label = choice % 16;
  if (label >= 3 && label - 3 < kLabels.size()) {
    const auto named = ftp_charset_from_label(kLabels[label - 3]);
    FUZZ_CHECK(named);
    set = *named;
  }
  const std::string text = ftp_decode_text(set, bytes);
  if (set.kind != FtpCharset::Kind::Local) FUZZ_CHECK(core::is_valid_utf8(text));
  if (set.kind == FtpCharset::Kind::Utf8 && core::is_valid_utf8(bytes)) FUZZ_CHECK(text == bytes);
  const auto written = ftp_encode_text(set, text);
  if (set.kind == FtpCharset::Kind::Latin1 || set.kind == FtpCharset::Kind::Local) {
    // Every byte has its character here: the bytes come back as they were sent.
    FUZZ_CHECK(written && *written == bytes);
  }
  // A leading byte-order mark is taken off once more on the way back; the UTF-16 encodings
  // write UTF-8, as the Encoding Standard has them.
  if (written && !text.starts_with("\xEF\xBB\xBF") && !set.encoding.starts_with("UTF-16"))
    FUZZ_CHECK(ftp_decode_text(set, *written) == text);
}

// The host name the certificate is checked against comes first, its length before it; the
// rest is the certificate's DER.
void certificate(fuzz::FuzzInput& input) {
  const std::string host = input.text();
  const std::string_view rest = input.rest();
  const std::span<const std::uint8_t> der(reinterpret_cast<const std::uint8_t*>(rest.data()),
                                          rest.size());
  const auto info = engine::certificate_info_from_der(der);
  // Fingerprints of any blob; every text the window shows is text.
  FUZZ_CHECK(info.sha1.size() == 59 && info.sha256.size() == 95);
  for (const auto* names : {&info.subject, &info.issuer}) {
    for (const auto& [attribute, value] : *names) {
      FUZZ_CHECK(core::is_valid_utf8(attribute) && core::is_valid_utf8(value));
    }
  }
  for (const auto& name : info.other_names) FUZZ_CHECK(core::is_valid_utf8(name));
  FUZZ_CHECK(core::is_valid_utf8(info.serial) && core::is_valid_utf8(info.signature_algorithm) &&
             core::is_valid_utf8(info.key_algorithm));
  (void)engine::certificate_matches_host(info, host);
  // The window and the trust store read the same validity.
  const auto [not_before, not_after] = storage::cert_validity_times(der);
  if (info.not_before && info.not_after && (not_before != 0 || not_after != 0)) {
    FUZZ_CHECK(info.not_before->time_since_epoch().count() == not_before);
    FUZZ_CHECK(info.not_after->time_since_epoch().count() == not_after);
  }
}

// The proxy's bytes, handed over as the handshake asks for them: it ends once they run out,
// never asks for nothing, and fails with a text the log can show.
void proxy(fuzz::FuzzInput& input) {
  constexpr engine::ProxyKind kKinds[] = {engine::ProxyKind::Http, engine::ProxyKind::Socks5,
                                          engine::ProxyKind::Socks4};
  const engine::ProxyKind kind = kKinds[input.byte() % 3];
  const std::string target = input.flag() ? "files.example.com" : "2001:db8::1";
  std::string_view bytes = input.rest();
  const std::size_t sent_by_proxy = bytes.size();
  engine::ProxyHandshake handshake({"proxy.example.com", "user", "secret", 1080, kind}, target, 21);
  auto step = handshake.start();
  for (std::size_t steps = 0;; ++steps) {
    FUZZ_CHECK(steps <= 2 * sent_by_proxy + 16);
    if (std::holds_alternative<engine::ProxyHandshake::Send>(step)) {
      step = handshake.sent();
    } else if (const auto* receive = std::get_if<engine::ProxyHandshake::Receive>(&step)) {
      FUZZ_CHECK(receive->count > 0);
      if (bytes.size() < receive->count) return;
      const std::span<const std::uint8_t> piece(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                                receive->count);
      bytes.remove_prefix(receive->count);
      step = handshake.received(piece);
    } else {
      break;
    }
  }
  if (const auto* fail = std::get_if<engine::ProxyHandshake::Fail>(&step)) {
    FUZZ_CHECK(!fail->text.empty() && core::is_valid_utf8(fail->text));
  }
}

// A reply head as the HTTP library hands it over, a line at a time: the head ends at a blank
// line after a final status, and its names and values hold no white space at their ends.
void reply_head(std::string_view text) {
  engine::cloud::detail::ReplyHeadReader reader;
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size() - 1) + 1;
    const auto head = reader.feed(text.substr(0, end));
    text.remove_prefix(end);
    if (!head) continue;
    FUZZ_CHECK(head->status < 100 || head->status >= 200 || head->status == 101);
    for (const auto& [name, value] : head->headers.items()) {
      for (const std::string_view part : {std::string_view(name), std::string_view(value)}) {
        FUZZ_CHECK(part.empty() || (part.front() != ' ' && part.front() != '\t' &&
                                    part.back() != ' ' && part.back() != '\t'));
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::FuzzInput input(data, size);
  const std::uint8_t reader = input.byte();
  if (reader % 12 == 6) {
    line_ends(input);
    return 0;
  }
  switch (reader % 6) {
    case 0:
      replies(input.rest());
      break;
    case 1:
      reply_texts(input.rest());
      break;
    case 3:
      certificate(input);
      break;
    case 4:
      proxy(input);
      break;
    case 5:
      reply_head(input.rest());
      break;
    default: {
      const std::uint8_t choice = input.byte();
      charset(choice, input.rest());
      break;
    }
  }
  return 0;
}
