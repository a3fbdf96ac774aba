#pragma once
// Reply bodies read into memory under a 64 MiB cap and parsed as JSON or XML. File contents
// never come this way: downloads stream into local files.
//
// The JSON value is nlohmann::json (include <nlohmann/json.hpp> to use it); the XML tree is
// a pugixml document (include <pugixml.hpp> to walk it).
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "engine/cloud/request.hpp"

namespace pugi {
class xml_document;
class xml_node;
}  // namespace pugi

namespace quillon::engine::cloud {

// The most bytes of a reply body read into memory: 64 MiB.
inline constexpr std::uint64_t kReplyBodyCap = 64ull << 20;
// Room kept behind the text of a reply read into memory (when its length was announced), which
// an on-demand JSON reader needs to read it where it stands.
inline constexpr std::size_t kReplyTextPadding = 64;
// The deepest nesting of elements an XML reply may have.
inline constexpr std::size_t kXmlMaxDepth = 256;
// The deepest nesting of arrays and objects a JSON reply may have.
inline constexpr std::size_t kJsonMaxDepth = 128;

// The reply's next piece, the wait under the session's inactivity deadline: its bytes, or none
// at the end of the body. Cancelled, or TimedOut when the wait outlasts the deadline or the
// body breaks off (logged as "{failure}: {reason}").
boost::asio::awaitable<CloudResult<std::optional<Bytes>>> cloud_next_piece(
    HttpReply& reply, const CommandContext& ctx,
    std::string_view failure = "Could not read the server's reply");

// Reads the whole body as text (invalid UTF-8 becomes U+FFFD), each wait for a chunk under
// the session's inactivity deadline. Failed for a body over the cap ("The server's reply is
// too large"), Disconnected when it breaks off ("Could not read the server's reply: {}") or
// stalls, Cancelled.
boost::asio::awaitable<CloudResult<std::string>> cloud_read_body(HttpReply reply,
                                                                 const CommandContext& ctx);
// cloud_read_body, then the text parsed as one JSON value (cloud_parse_json_text); Failed with "The
// server's reply isn't valid JSON: {}" when it is not one (or nests deeper than kJsonMaxDepth).
boost::asio::awaitable<CloudResult<nlohmann::json>> cloud_parse_json_reply(
    HttpReply reply, const CommandContext& ctx);
// The reply's status checked (cloud_check_status), then cloud_parse_json_reply.
boost::asio::awaitable<CloudResult<nlohmann::json>> cloud_parse_checked_json(
    HttpReply reply, const CommandContext& ctx);
// The parsing step of cloud_parse_json_reply on text read before: the value, or the reason when
// the text is not one JSON value by the rule of every reply (engine/cloud/json_text.hpp).
std::expected<nlohmann::json, std::string> cloud_parse_json_text(std::string_view text);
// cloud_parse_json_text's value, or null when the text is not one JSON value by that rule: for
// what is read where it can be and passed over where it cannot (a failed reply's words, a
// header, a token's claims), never by a looser rule.
nlohmann::json cloud_json_or_null(std::string_view text);

// A parsed XML reply: the document and its root element.
class CloudXml {
 public:
  explicit CloudXml(std::unique_ptr<pugi::xml_document> document);
  CloudXml(CloudXml&&) noexcept;
  CloudXml& operator=(CloudXml&&) noexcept;
  ~CloudXml();

  pugi::xml_node root() const;
  const pugi::xml_document& document() const { return *document_; }

 private:
  std::unique_ptr<pugi::xml_document> document_;
};

// Parses XML text read before: refuses nesting of 257 levels or more by a pre-scan ("The
// server's XML reply is nested too deeply"), skips leading byte order marks, and returns the
// tree or "The server's reply isn't valid XML: {}". Logs nothing.
std::expected<CloudXml, std::string> cloud_parse_xml_reply(std::string_view text);
// cloud_read_body, then cloud_parse_xml_reply; a body that is not XML is logged as an error
// (the reader's text, after "{what}: " when `what` is given) and gives Failed.
boost::asio::awaitable<CloudResult<CloudXml>> cloud_read_xml_reply(HttpReply reply,
                                                                   const CommandContext& ctx,
                                                                   std::string_view what = {});

}  // namespace quillon::engine::cloud
