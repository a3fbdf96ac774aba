#include "engine/cloud/request_bodies.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <cstring>

#include "core/percent.hpp"
#include "engine/cloud/detail/url.hpp"

namespace quillon::engine::cloud {

std::uint64_t random_u64() {
  std::uint64_t value = 0;
  randombytes_buf(&value, sizeof value);
  return value;
}

std::string form_urlencode(const std::vector<QueryPair>& pairs) {
  const auto encode = [](std::string& out, std::string_view text) {
    for (const char c : text) {
      const bool kept = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                        (c >= 'A' && c <= 'Z') || c == '*' || c == '-' || c == '.' || c == '_';
      if (kept) {
        out += c;
      } else if (c == ' ') {
        out += '+';
      } else {
        out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
      }
    }
  };
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out += '&';
    encode(out, name);
    out += '=';
    encode(out, value);
  }
  return out;
}

std::string cloud_xml_escape(std::string_view text, XmlApostrophe apostrophe) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += apostrophe == XmlApostrophe::Named     ? "&apos;"
               : apostrophe == XmlApostrophe::Numeric ? "&#39;"
                                                      : "'";
        break;
      default:
        out += c;
    }
  }
  return out;
}

namespace {

void append(Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

void append_text_field(Bytes& head, std::string_view boundary, std::string_view name,
                       std::string_view value) {
  append(head, fmt::format("--{}\r\nContent-Disposition: form-data; name=\"{}\"\r\n\r\n{}\r\n",
                           boundary, name, value));
}

void append_file_head(Bytes& head, std::string_view boundary, std::string_view name,
                      std::string_view file_name) {
  append(head,
         fmt::format("--{}\r\nContent-Disposition: form-data; name=\"{}\"; filename=\"{}\"\r\n"
                     "Content-Type: application/octet-stream\r\n\r\n",
                     boundary, name, file_name));
}

}  // namespace

std::vector<std::string> encode_query_pairs(const std::vector<QueryPair>& pairs) {
  std::vector<std::string> out;
  out.reserve(pairs.size());
  for (const auto& [key, value] : pairs) {
    out.push_back(core::percent_encode_component(key) + "=" +
                  core::percent_encode_component(value));
  }
  return out;
}

std::string join_query_pairs(const std::vector<QueryPair>& pairs) {
  std::string out;
  for (const auto& piece : encode_query_pairs(pairs)) {
    if (!out.empty()) out += '&';
    out += piece;
  }
  return out;
}

std::string strip_header_unsafe_chars(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '"' && c != '\r' && c != '\n') out += c;
  }
  return out;
}

namespace {

std::string multipart_name(std::string_view name, MultipartNames policy) {
  if (policy == MultipartNames::Strip) return strip_header_unsafe_chars(name);
  std::string out;
  for (char c : name) {
    if (c == '"') {
      out += "%22";
    } else if (c == '\r' || c == '\n') {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

MultipartBody build_multipart(const std::vector<QueryPair>& fields,
                              const std::optional<MultipartFile>& file, MultipartNames names,
                              std::string_view boundary_prefix) {
  const std::string boundary = fmt::format("{}{:016x}", boundary_prefix, random_u64());
  MultipartBody body;
  for (const auto& [name, value] : fields) {
    append_text_field(body.head, boundary, multipart_name(name, names), value);
  }
  if (file) {
    append_file_head(body.head, boundary, multipart_name(file->field_name, names),
                     multipart_name(file->file_name, names));
    body.tail = fmt::format("\r\n--{}--\r\n", boundary);
  } else {
    body.tail = fmt::format("--{}--\r\n", boundary);
  }
  body.content_type = fmt::format("multipart/form-data; boundary={}", boundary);
  return body;
}

std::string random_alnum_string(std::size_t length) {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string out(length, '\0');
  // randombytes_uniform rejects the values that would bias the choice.
  for (auto& c : out) c = kAlphabet[randombytes_uniform(sizeof kAlphabet - 1)];
  return out;
}

bool url_is_secure_or_same_origin(std::string_view candidate, std::string_view base) {
  // Both as the HTTP layer sends them: a base it would not send has no origin to share.
  const auto c = detail::parse_http_url(candidate);
  const auto b = detail::parse_http_url(base);
  if (!c || !b) return false;
  if (c->scheme == "https") return true;
  return c->scheme == b->scheme && c->host == b->host && c->port == b->port;
}

}  // namespace quillon::engine::cloud
