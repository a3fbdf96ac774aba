/*
 * Takes a recorded request apart as a strict multipart form and stops at the first deviation,
 * giving a short reason in place of the parts. The boundary comes from the Content-Type header and
 * fixes the three delimiters by which the body is then cut. One index walks forward from head to
 * value to the next delimiter until the closing one is reached. A test then looks up a field in
 * the finished list by name.
 */
#include "support/fake_form.hpp"

namespace quillon::test {

namespace {

bool quillon_boundary(const std::string& boundary) {
  if (boundary.size() != 23 || !boundary.starts_with("quillon")) return false;
  // The 16 digits start at index 7, after the seven letters, which gives the length of 23 tested
  // above.
  for (std::size_t i = 7; i < boundary.size(); ++i) {
    const char c = boundary[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Reads `"text"` at `pos` (no quote or line break inside); moves past it.
std::optional<std::string> quoted(const std::string& line, std::size_t& pos) {
  // On failure pos stays where it was. For the line "a"; x with pos 0, the closing quote is at 2,
  // so the result is a and pos becomes 3.
  if (pos >= line.size() || line[pos] != '"') return std::nullopt;
  const auto end = line.find('"', pos + 1);
  if (end == std::string::npos) return std::nullopt;
  std::string out = line.substr(pos + 1, end - pos - 1);
  pos = end + 1;
  return out;
}

}  // namespace

std::expected<std::vector<FormPart>, std::string> parse_form(const RecordedRequest& request) {
  const std::string type = request.header("Content-Type").value_or("");
  const std::string prefix = "multipart/form-data; boundary=";
  if (!type.starts_with(prefix)) return std::unexpected("not a form: " + type);
  const std::string boundary = type.substr(prefix.size());
  if (!quillon_boundary(boundary)) return std::unexpected("boundary " + boundary);
  // The bytes kept must match the size counted for the request, or a cut-off body would be
  // reported as a boundary error.
  if (request.body.size() != request.body_size) return std::unexpected("body not kept");

  const std::string& body = request.body;
  const std::string opening = "--" + boundary + "\r\n";
  const std::string between = "\r\n--" + boundary + "\r\n";
  const std::string closing = "\r\n--" + boundary + "--\r\n";
  if (!body.starts_with(opening)) return std::unexpected(std::string("no opening boundary"));
  std::vector<FormPart> parts;
  std::size_t pos = opening.size();
  for (;;) {
    const auto head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string::npos) return std::unexpected(std::string("part without head"));
    const std::string head = body.substr(pos, head_end - pos);
    FormPart part;
    const std::string disposition = "Content-Disposition: form-data; name=";
    const auto line_end = head.find("\r\n");
    const std::string first = head.substr(0, line_end);
    if (!first.starts_with(disposition)) return std::unexpected("part head " + first);
    std::size_t at = disposition.size();
    auto name = quoted(first, at);
    if (!name) return std::unexpected("part name " + first);
    part.name = *name;
    if (at < first.size()) {
      const std::string file = "; filename=";
      if (first.compare(at, file.size(), file) != 0) return std::unexpected("part head " + first);
      at += file.size();
      part.filename = quoted(first, at);
      if (!part.filename || at != first.size()) return std::unexpected("file name " + first);
      // Without a second head line rest stays empty and fails the prefix test below, so a file
      // part must state its type.
      const std::string rest = line_end == std::string::npos ? "" : head.substr(line_end + 2);
      const std::string content = "Content-Type: ";
      if (!rest.starts_with(content) || rest.find("\r\n") != std::string::npos) {
        return std::unexpected("file part type " + rest);
      }
      part.content_type = rest.substr(content.size());
    } else if (line_end != std::string::npos) {
      return std::unexpected("text part with more head lines");
    }
    const std::size_t value_start = head_end + 4;
    const auto next = body.find(between, value_start);
    if (next == std::string::npos) {
      // The last value must run up to a closing delimiter that is the first one found and also
      // ends the body. The size test comes first, so the closing can't overlap the head and the
      // length computed below can't wrap.
      if (body.size() < value_start + closing.size() || !body.ends_with(closing) ||
          body.find(closing, value_start) != body.size() - closing.size()) {
        return std::unexpected(std::string("no closing boundary"));
      }
      part.value = body.substr(value_start, body.size() - closing.size() - value_start);
      parts.push_back(std::move(part));
      return parts;
    }
    part.value = body.substr(value_start, next - value_start);
    parts.push_back(std::move(part));
    pos = next + between.size();
  }
}

// With duplicate names the first part wins. The pointer leads into the caller's vector and lasts
// only as long as that vector is unchanged.
const FormPart* form_part(const std::vector<FormPart>& parts, const std::string& name) {
  for (const auto& part : parts) {
    if (part.name == name) return &part;
  }
  return nullptr;
}

}  // namespace quillon::test
