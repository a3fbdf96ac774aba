#pragma once
// Pieces the fakes of the regional drives share: file bytes served with the ranges a client
// asks for, digests of stored bytes, and the credential a request carries. Written from the
// HTTP rules themselves, not from the program's code.
#include <openssl/evp.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/fake_http_service.hpp"

namespace quillon::test {

// How a fake answers a ranged request.
enum class RangePlay : std::uint8_t {
  Honour,  // 206 with Content-Range, 416 with "bytes */N" past the end
  Ignore,  // the whole file with 200, as a server that does not do ranges
};

// The bytes, or the part a "Range: bytes=N-" (or "bytes=N-M") asks for.
inline FakeResponse serve_bytes(const RecordedRequest& request, const std::string& bytes,
                                RangePlay play = RangePlay::Honour) {
  FakeResponse whole = FakeResponse::text(200, bytes, "application/octet-stream");
  const auto range = request.header("Range");
  if (!range || play == RangePlay::Ignore || !range->starts_with("bytes=")) return whole;
  const std::string range_text = range->substr(6);
  const auto dash = range_text.find('-');
  if (dash == std::string::npos || dash == 0) return whole;
  const std::uint64_t from = std::stoull(range_text.substr(0, dash));
  std::uint64_t to = bytes.empty() ? 0 : bytes.size() - 1;
  if (dash + 1 < range_text.size())
    to = std::min<std::uint64_t>(to, std::stoull(range_text.substr(dash + 1)));
  if (from >= bytes.size()) {
    return FakeResponse::text(416, "").with_header("Content-Range",
                                                   "bytes */" + std::to_string(bytes.size()));
  }
  return FakeResponse::text(206, bytes.substr(from, to - from + 1), "application/octet-stream")
      .with_header("Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(to) +
                                        "/" + std::to_string(bytes.size()));
}

inline std::string digest_bytes(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), out, &size, md, nullptr);
  return std::string(reinterpret_cast<const char*>(out), size);
}

inline std::string to_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

inline std::string md5_hex(std::string_view data) { return to_hex(digest_bytes(EVP_md5(), data)); }

// The token of "Authorization: {scheme} {token}"; none without one of that scheme.
inline std::optional<std::string> auth_token(const RecordedRequest& request,
                                             std::string_view scheme) {
  const auto header = request.header("Authorization");
  const std::string prefix = std::string(scheme) + " ";
  if (!header || !header->starts_with(prefix)) return std::nullopt;
  return header->substr(prefix.size());
}

// One part of a multipart/form-data body: its field name, its file name when it has one, and
// its content.
struct KitFormPart {
  std::string name;
  std::optional<std::string> file_name;
  std::string value;
};

// The parts of a multipart/form-data body (RFC 7578) with the boundary its Content-Type
// names; none when the body is not laid out so.
inline std::optional<std::vector<KitFormPart>> parse_form_data(const std::string& content_type,
                                                            const std::string& body) {
  const std::string marker = "boundary=";
  const auto at = content_type.find(marker);
  if (!content_type.starts_with("multipart/form-data;") || at == std::string::npos) {
    return std::nullopt;
  }
  const std::string delimiter = "--" + content_type.substr(at + marker.size());
  if (!body.starts_with(delimiter + "\r\n") || !body.ends_with("\r\n" + delimiter + "--\r\n")) {
    return std::nullopt;
  }
  std::vector<KitFormPart> parts;
  std::size_t pos = delimiter.size() + 2;
  const std::string separator = "\r\n" + delimiter;
  while (pos < body.size()) {
    const auto end = body.find(separator, pos);
    if (end == std::string::npos) return std::nullopt;
    const std::string part = body.substr(pos, end - pos);
    const auto blank = part.find("\r\n\r\n");
    if (blank == std::string::npos) return std::nullopt;
    const std::string head = part.substr(0, blank);
    KitFormPart out;
    out.value = part.substr(blank + 4);
    const auto name = head.find("name=\"");
    if (name == std::string::npos) return std::nullopt;
    out.name = head.substr(name + 6, head.find('"', name + 6) - name - 6);
    if (const auto file = head.find("filename=\""); file != std::string::npos) {
      out.file_name = head.substr(file + 10, head.find('"', file + 10) - file - 10);
    }
    parts.push_back(std::move(out));
    pos = end + separator.size();
    if (body.compare(pos, 2, "--") == 0) break;
    pos += 2;
  }
  return parts;
}

}  // namespace quillon::test
