/*
 * Collects a reply's chunks into one string under the size cap, mends its UTF-8 and parses it as
 * JSON or XML. The awaiting functions own the reply and log what fails, while the text parsers
 * they call return a reason and log nothing, so those also suit text that came from elsewhere.
 * Both parsers apply their depth limit before a tree is built. For a reply whose status is still
 * unchecked, the checked JSON reader looks at the status first, as an error body would otherwise
 * be parsed as the answer.
 */
#include "engine/cloud/reply_body.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "core/unicode.hpp"
#include "engine/cloud/json_numbers.hpp"
#include "engine/cloud/json_text.hpp"
#include "engine/deadline.hpp"

namespace quillon::engine::cloud {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTooLarge = "The server's reply is too large";

// The reader's description without its "[json.exception...] " tag.
std::string json_failure_text(const std::exception& error) {
  std::string_view text = error.what();
  if (text.starts_with("[json.exception.")) {
    if (auto end = text.find("] "); end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  return std::string(text);
}

// nlohmann's tree builder, with every number that is no whole one read from its text by the one
// reading of every reader (a number too small for a double is not 0).
class NumberKeepingDom : public nlohmann::detail::json_sax_dom_parser<nlohmann::json> {
 public:
  explicit NumberKeepingDom(nlohmann::json& into) : json_sax_dom_parser(into) {}
  // Hides the base's function without being virtual. That works because sax_parse is a template on
  // the handler's type, so it must be given a pointer to this class and not to the base. The
  // parser's own double is ignored.
  bool number_float(double, const std::string& text) {
    return json_sax_dom_parser::number_float(cloud_json_real(text), text);
  }
};

// True when the text nests elements 257 levels deep or more, by the raw pre-scan: every "<"
// counts, comments and attribute values included.
bool xml_nested_too_deeply(std::string_view text) {
  std::size_t depth = 0;
  std::size_t deepest = 0;
  // Keeping this position means the text is searched for ">" once over, not again from every "<".
  std::size_t next_gt = 0;  // cached position of the next ">" (npos: none left)
  bool gt_known = false;
  for (std::size_t pos = text.find('<'); pos != std::string_view::npos;
       pos = text.find('<', pos + 1)) {
    // A "<" as the last character opens nothing.
    if (pos + 1 >= text.size()) break;
    const char c = text[pos + 1];
    if (c == '!' || c == '?') {
      // comments, CDATA, document type and processing instructions change nothing
    } else if (c == '/') {
      if (depth > 0) --depth;
    } else {
      // Looked up again only when the cached ">" lies behind this "<"; once none is left, the
      // search is not repeated.
      if (!gt_known || (next_gt != std::string_view::npos && next_gt <= pos)) {
        next_gt = text.find('>', pos + 1);
        gt_known = true;
      }
      // A "/" right before the ">" marks an empty element, which adds no level: "<a><b/></a>"
      // reaches depth 1, "<a><b></b></a>" depth 2. With no ">" left, the text's last character
      // decides.
      const char before = next_gt == std::string_view::npos ? text.back() : text[next_gt - 1];
      if (before != '/') deepest = std::max(deepest, ++depth);
    }
    // Stops at the first element on level 257, so the rest of a hostile or broken text is not
    // scanned.
    if (deepest >= kXmlMaxDepth + 1) return true;
  }
  return false;
}

}  // namespace

asio::awaitable<CloudResult<std::optional<Bytes>>> cloud_next_piece(HttpReply& reply,
                                                                    const CommandContext& ctx,
                                                                    std::string_view failure) {
  // The result has three layers: the outer one is empty when the wait was cancelled or ran out,
  // the next holds a read error, and the innermost is empty at the end of the body.
  auto piece = co_await run_with_idle_timeout(ctx, reply.next_chunk());
  if (!piece) {
    co_return std::unexpected(cancel_requested(ctx) ? CommandResult::Cancelled
                                                    : CommandResult::TimedOut);
  }
  if (!*piece) {
    cloud_log_error(ctx, fmt::format("{}: {}", failure, error_chain_text(piece->error())));
    co_return std::unexpected(CommandResult::TimedOut);
  }
  co_return std::move(**piece);
}

asio::awaitable<CloudResult<std::string>> cloud_read_body(HttpReply reply,
                                                          const CommandContext& ctx) {
  // An announced length over the cap is refused before a byte is read. A body without a length is
  // caught by the count in the loop.
  if (auto length = reply.content_length(); length && *length > kReplyBodyCap) {
    cloud_log_error(ctx, std::string(kTooLarge));
    co_return std::unexpected(CommandResult::Failed);
  }
  // Read straight into the text, with room behind it for an on-demand JSON reader's padding.
  std::string buffer;
  // The cap was tested above, so this reserves at most 64 MiB plus the padding.
  if (auto length = reply.content_length()) {
    buffer.reserve(static_cast<std::size_t>(*length) + kReplyTextPadding);
  }
  for (;;) {
    auto piece = co_await cloud_next_piece(reply, ctx);
    if (!piece) co_return std::unexpected(piece.error());
    if (!*piece) break;
    const Bytes& chunk = **piece;
    // Tested before the append, so the buffer does not grow past the cap even when the announced
    // length was missing or too small.
    if (buffer.size() + chunk.size() > kReplyBodyCap) {
      cloud_log_error(ctx, std::string(kTooLarge));
      co_return std::unexpected(CommandResult::Failed);
    }
    buffer.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
    // The chunk is handed back after its bytes are copied; `chunk` must not be used from here on.
    reply.recycle(std::move(**piece));
  }
  // Checked on the whole text and not on each chunk, since a character may be split between two
  // chunks.
  if (core::is_valid_utf8(buffer)) co_return buffer;
  co_return core::utf8_repair(buffer);
}

asio::awaitable<CloudResult<nlohmann::json>> cloud_parse_json_reply(HttpReply reply,
                                                                    const CommandContext& ctx) {
  auto text = co_await cloud_read_body(std::move(reply), ctx);
  if (!text) co_return std::unexpected(text.error());
  auto value = cloud_parse_json_text(*text);
  if (value) co_return std::move(*value);
  cloud_log_error(ctx, fmt::format("The server's reply isn't valid JSON: {}", value.error()));
  co_return std::unexpected(CommandResult::Failed);
}

asio::awaitable<CloudResult<nlohmann::json>> cloud_parse_checked_json(HttpReply reply,
                                                                      const CommandContext& ctx) {
  auto checked = co_await cloud_check_status(std::move(reply), ctx);
  if (!checked) co_return std::unexpected(checked.error());
  co_return co_await cloud_parse_json_reply(std::move(*checked), ctx);
}

std::expected<nlohmann::json, std::string> cloud_parse_json_text(std::string_view text) {
  // Runs ahead of the parser, so text that is too deep or breaks the stricter rule builds no tree.
  if (auto problem = cloud_json_text_error(text, kJsonMaxDepth)) {
    return std::unexpected(std::move(*problem));
  }
  try {
    nlohmann::json value;
    NumberKeepingDom dom(value);
    // The returned bool can be ignored: the tree builder throws on a parse error, and the catch
    // below turns that into the reason.
    nlohmann::json::sax_parse(cloud_json_without_mark(text), &dom);
    return value;
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(json_failure_text(e));
  }
}

nlohmann::json cloud_json_or_null(std::string_view text) {
  auto value = cloud_parse_json_text(text);
  // A text that is the JSON word null gives the same result as one that cannot be parsed.
  return value ? std::move(*value) : nlohmann::json();
}

// These members are defined here because the header only declares pugi::xml_document, and a
// unique_ptr needs the complete type to delete it. Holding the document by pointer also keeps its
// nodes valid when a CloudXml is moved.
CloudXml::CloudXml(std::unique_ptr<pugi::xml_document> document) : document_(std::move(document)) {}
CloudXml::CloudXml(CloudXml&&) noexcept = default;
CloudXml& CloudXml::operator=(CloudXml&&) noexcept = default;
CloudXml::~CloudXml() = default;

// Must not be called on an object that was moved from, whose pointer is null.
pugi::xml_node CloudXml::root() const { return document_->document_element(); }

std::expected<CloudXml, std::string> cloud_parse_xml_reply(std::string_view text) {
  if (xml_nested_too_deeply(text)) {
    return std::unexpected(std::string("The server's XML reply is nested too deeply"));
  }
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  while (text.starts_with(kBom)) text.remove_prefix(kBom.size());

  auto document = std::make_unique<pugi::xml_document>();
  // Comments and processing instructions are kept in the tree, so they can stand beside the root
  // element.
  const unsigned flags = pugi::parse_default | pugi::parse_comments | pugi::parse_pi;
  // load_buffer parses a copy of the text, so the tree may outlive the string it came from.
  pugi::xml_parse_result result =
      document->load_buffer(text.data(), text.size(), flags, pugi::encoding_utf8);
  auto invalid = [](std::string_view why) {
    return std::unexpected(fmt::format("The server's reply isn't valid XML: {}", why));
  };
  if (!result) {
    return invalid(fmt::format("{} at offset {}", result.description(), result.offset));
  }
  // pugixml accepts several top-level elements, so they are counted here. The type test leaves out
  // comments and processing instructions: "<!-- x --><a/>" has one root, "<a/><b/>" has two.
  std::size_t roots = 0;
  for (pugi::xml_node child : document->children()) {
    if (child.type() == pugi::node_element) ++roots;
  }
  if (roots != 1) return invalid(roots == 0 ? "no root element" : "more than one root element");
  return CloudXml(std::move(document));
}

asio::awaitable<CloudResult<CloudXml>> cloud_read_xml_reply(HttpReply reply,
                                                            const CommandContext& ctx,
                                                            std::string_view what) {
  auto text = co_await cloud_read_body(std::move(reply), ctx);
  if (!text) co_return std::unexpected(text.error());
  auto xml = cloud_parse_xml_reply(*text);
  if (xml) co_return std::move(*xml);
  cloud_log_error(ctx, what.empty() ? xml.error() : fmt::format("{}: {}", what, xml.error()));
  co_return std::unexpected(CommandResult::Failed);
}

}  // namespace quillon::engine::cloud
