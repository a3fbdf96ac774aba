#include "storage/xml.hpp"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>
#include <pugixml.hpp>
#include <set>

#include "core/decimal.hpp"
#include "core/unicode.hpp"
#include "platform/platform_name.hpp"
#include "storage/detail/codec.hpp"
#include "storage/detail/log.hpp"
#include "storage/secret_forms.hpp"

namespace quillon::storage {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------------
// Element tree

const std::string* XmlElement::attribute(std::string_view key) const {
  for (const auto& [k, v] : attributes) {
    if (k == key) return &v;
  }
  return nullptr;
}

void XmlElement::set_attribute(std::string_view key, std::string value) {
  for (auto& [k, v] : attributes) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  attributes.emplace_back(std::string(key), std::move(value));
}

const XmlElement* XmlElement::first_child(std::string_view child_name) const {
  for (const auto& node : children) {
    if (node.kind == XmlNodeKind::Element && node.element.name == child_name) return &node.element;
  }
  return nullptr;
}

XmlElement* XmlElement::first_child(std::string_view child_name) {
  for (auto& node : children) {
    if (node.kind == XmlNodeKind::Element && node.element.name == child_name) return &node.element;
  }
  return nullptr;
}

std::vector<const XmlElement*> XmlElement::children_named(std::string_view child_name) const {
  std::vector<const XmlElement*> out;
  for (const auto& node : children) {
    if (node.kind == XmlNodeKind::Element && node.element.name == child_name) {
      out.push_back(&node.element);
    }
  }
  return out;
}

std::vector<const XmlElement*> XmlElement::child_elements() const {
  std::vector<const XmlElement*> out;
  for (const auto& node : children) {
    if (node.kind == XmlNodeKind::Element) out.push_back(&node.element);
  }
  return out;
}

XmlElement& XmlElement::append_child(std::string child_name) {
  XmlNode& node = children.emplace_back();
  node.kind = XmlNodeKind::Element;
  node.element.name = std::move(child_name);
  return node.element;
}

XmlElement& XmlElement::append_child(XmlElement child) {
  XmlNode& node = children.emplace_back();
  node.kind = XmlNodeKind::Element;
  node.element = std::move(child);
  return node.element;
}

void XmlElement::append_text(std::string value) {
  XmlNode& node = children.emplace_back();
  node.kind = XmlNodeKind::Text;
  node.text = std::move(value);
}

std::optional<std::string> XmlElement::text() const {
  std::optional<std::string> out;
  for (const auto& node : children) {
    if (node.kind == XmlNodeKind::Text || node.kind == XmlNodeKind::CData) {
      if (!out) out.emplace();
      out->append(node.text);
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Errors

std::string xml_file_error_text(const XmlFileError& error) {
  const std::string path = error.path.string();
  switch (error.kind) {
    case XmlFileError::Kind::Load:
      return "Could not load " + path + ". Check that the file is readable and not damaged.";
    case XmlFileError::Kind::NewerVersion:
      return path +
             " was saved by a newer version of Quillon.\nLoading it with this version could "
             "lose data.";
    case XmlFileError::Kind::Backup:
      return "Could not make a backup copy of " + path + ".";
    case XmlFileError::Kind::Write:
      return "Could not write " + path + ".";
  }
  return {};
}

std::string xml_file_error_into_string(XmlFileError&& error) {
  XmlFileError owned = std::move(error);
  return xml_file_error_text(owned);
}

// ---------------------------------------------------------------------------------------------
// Element operations

XmlElement xml_new_root() {
  XmlElement root;
  root.name = "Quillon";
  root.attributes = {{"version", "1"}, {"platform", std::string(platform::kPlatformName)}};
  return root;
}

XmlElement& xml_child_element_or_insert(XmlElement& parent, std::string_view name) {
  if (XmlElement* existing = parent.first_child(name)) return *existing;
  return parent.append_child(std::string(name));
}

XmlElement& xml_append_text_child(XmlElement& parent, std::string name, std::string text) {
  XmlElement& child = parent.append_child(std::move(name));
  if (!text.empty()) child.append_text(std::move(text));
  return child;
}

std::optional<std::string> xml_first_child_text(const XmlElement& parent, std::string_view name) {
  const XmlElement* child = parent.first_child(name);
  if (child == nullptr) return std::nullopt;
  return child->text().value_or(std::string());
}

std::optional<std::int64_t> xml_first_child_int(const XmlElement& parent, std::string_view name) {
  auto text = xml_first_child_text(parent, name);
  if (!text) return std::nullopt;
  return core::parse_decimal_i64(core::trim_unicode_whitespace(*text));
}

std::string xml_element_text(const XmlElement& element) {
  auto text = element.text();
  if (!text) return {};
  return std::string(core::trim_unicode_whitespace(*text));
}

// ---------------------------------------------------------------------------------------------
// Conversion between pugixml and our tree

namespace {

// Deeper nesting than this is no settings file; refusing it keeps recursion bounded.
constexpr int kMaxDepth = 512;

// A value that is not UTF-8 (a Linux file name, a raw SFTP name) or that holds a NUL byte (which
// XML has no form for, not even a character reference) cannot stand in XML text as it is: such
// an element's text is written with those bytes and "%" percent-encoded, and the element carries
// bytes="percent", so that it reads back to the same bytes.
constexpr std::string_view kBytesAttribute = "bytes";
constexpr std::string_view kBytesPercent = "percent";

bool is_text_node(const XmlNode& node) {
  return node.kind == XmlNodeKind::Text || node.kind == XmlNodeKind::CData;
}

// An element with an element, comment or instruction among its children is laid out over
// several lines; one with only text is written on one line, exactly as its text is.
bool is_block(const XmlElement& e) {
  return std::any_of(e.children.begin(), e.children.end(),
                     [](const XmlNode& n) { return !is_text_node(n); });
}

// The writer ends every text run of a block element with a line break and the next line's
// indentation; removing the last line break with the blanks after it gives the text back.
void strip_indentation(std::string& text) {
  const auto newline = text.rfind('\n');
  if (newline == std::string::npos) return;
  if (text.find_first_not_of(" \t", newline + 1) != std::string::npos) return;
  text.erase(newline);
}

void strip_block_indentation(XmlElement& e) {
  if (!is_block(e)) return;
  for (std::size_t i = 0; i < e.children.size(); ++i) {
    if (e.children[i].kind != XmlNodeKind::Text) continue;
    if (i + 1 < e.children.size() && is_text_node(e.children[i + 1])) continue;
    strip_indentation(e.children[i].text);
  }
  std::erase_if(e.children,
                [](const XmlNode& n) { return n.kind == XmlNodeKind::Text && n.text.empty(); });
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::optional<std::string> percent_decode_exact(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hex_value(text[i + 1]);
    const int low = hex_value(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

// Turns the text of an element marked bytes="percent" back into its bytes. A mark whose text
// does not decode is left as it is.
void decode_marked_bytes(XmlElement& e) {
  const std::string* mark = e.attribute(kBytesAttribute);
  if (mark == nullptr || *mark != kBytesPercent) return;
  std::vector<std::string> decoded;
  for (const XmlNode& node : e.children) {
    if (!is_text_node(node)) continue;
    auto bytes = percent_decode_exact(node.text);
    if (!bytes) return;
    decoded.push_back(std::move(*bytes));
  }
  std::size_t next = 0;
  for (XmlNode& node : e.children) {
    if (is_text_node(node)) node.text = std::move(decoded[next++]);
  }
  std::erase_if(e.attributes, [](const auto& a) { return a.first == kBytesAttribute; });
}

// The entity and character references of a text or attribute value, read the way XML parsers
// read them: the five named entities, "&#" with decimal digits and "&#x" with hexadecimal ones,
// each closed by ";"; anything else beginning with "&" stays as it is. False when a reference
// stands for no character XML allows (NUL, a surrogate, or beyond U+10FFFF): such a file is not
// well-formed, and taking it would cut the value at the NUL or keep bytes that are no text.
bool decode_references(std::string_view raw, std::string& out) {
  static constexpr std::pair<std::string_view, char> kNamed[] = {
      {"amp;", '&'}, {"lt;", '<'}, {"gt;", '>'}, {"quot;", '"'}, {"apos;", '\''}};
  out.clear();
  out.reserve(raw.size());
  std::size_t i = 0;
  for (std::size_t amp = raw.find('&'); amp != std::string_view::npos; amp = raw.find('&', i)) {
    out.append(raw.substr(i, amp - i));
    const std::string_view rest = raw.substr(amp + 1);
    i = amp + 1;
    const auto named = std::find_if(std::begin(kNamed), std::end(kNamed),
                                    [&](const auto& n) { return rest.starts_with(n.first); });
    if (named != std::end(kNamed)) {
      out += named->second;
      i += named->first.size();
      continue;
    }
    if (!rest.starts_with('#')) {
      out += '&';  // no reference: the "&" and what follows stay as they are
      continue;
    }
    const bool hex = rest.starts_with("#x");
    const std::size_t digits = hex ? 2 : 1;
    std::size_t end = digits;
    std::uint32_t value = 0;
    for (; end < rest.size(); ++end) {
      const char c = rest[end];
      const int digit = hex ? hex_value(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
      if (digit < 0) break;
      // Anything beyond U+10FFFF is refused below; stop growing well before overflow.
      value = std::min<std::uint32_t>(value * (hex ? 16 : 10) + static_cast<std::uint32_t>(digit),
                                      0x110000);
    }
    if (end == digits || end == rest.size() || rest[end] != ';') {
      out += '&';
      continue;
    }
    if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
    core::append_utf8(out, value);
    i += end + 1;
  }
  out.append(raw.substr(i));
  return true;
}

// A value of the parsed file with its references read; false as for decode_references, or when
// the value is not UTF-8.
bool read_value(const char* raw, std::string& out) {
  const std::string_view text(raw);
  if (!core::is_valid_utf8(text)) return false;
  if (text.find('&') == std::string_view::npos) {
    out.assign(text);
    return true;
  }
  return decode_references(text, out);
}

// False when nesting is too deep, or a value is not UTF-8 or holds a reference to no character:
// such a file is not well-formed.
bool convert_from_pugi(const pugi::xml_node& from, XmlElement& to, int depth) {
  if (depth > kMaxDepth) return false;
  to.name = from.name();
  // Sized once up front: large files (a long queue) would otherwise regrow every child list.
  std::size_t attribute_count = 0;
  for (auto it = from.attributes_begin(); it != from.attributes_end(); ++it) ++attribute_count;
  to.attributes.reserve(attribute_count);
  for (const auto& attr : from.attributes()) {
    auto& attribute = to.attributes.emplace_back(attr.name(), std::string());
    if (!read_value(attr.value(), attribute.second)) return false;
  }
  std::size_t child_count = 0;
  for (auto it = from.begin(); it != from.end(); ++it) ++child_count;
  to.children.reserve(child_count);
  for (const auto& child : from.children()) {
    switch (child.type()) {
      case pugi::node_element: {
        XmlNode& node = to.children.emplace_back();
        node.kind = XmlNodeKind::Element;
        if (!convert_from_pugi(child, node.element, depth + 1)) return false;
        break;
      }
      case pugi::node_pcdata: {
        // Text on both sides of a node that is not kept (a declaration inside an element) is
        // one text, as the file reads once that node is gone.
        if (to.children.empty() || to.children.back().kind != XmlNodeKind::Text) {
          to.children.emplace_back().kind = XmlNodeKind::Text;
        }
        std::string text;
        if (!read_value(child.value(), text)) return false;
        to.children.back().text += text;
        break;
      }
      case pugi::node_cdata:
        to.children.push_back(XmlNode{XmlNodeKind::CData, child.value(), {}});
        break;
      case pugi::node_comment:
        to.children.push_back(XmlNode{XmlNodeKind::Comment, child.value(), {}});
        break;
      case pugi::node_pi: {
        XmlNode& node = to.children.emplace_back();
        node.kind = XmlNodeKind::ProcessingInstruction;
        node.element.name = child.name();
        node.text = child.value();
        break;
      }
      default:
        break;
    }
  }
  strip_block_indentation(to);
  decode_marked_bytes(to);
  return true;
}

// The writer: our own serialiser, so that saving builds no second tree. Elements are indented
// two spaces per level; the text of an element with children is followed by the line break and
// indentation that the reader strips again, so that every text reads back exactly.
void escape_into(std::string& out, std::string_view text, bool attribute) {
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (ch == '&') {
      out += "&amp;";
    } else if (ch == '<') {
      out += "&lt;";
    } else if (ch == '>') {
      out += "&gt;";
    } else if (ch == '"' && attribute) {
      out += "&quot;";
    } else if (c < 0x20 && (attribute || (ch != '\t' && ch != '\n'))) {
      out += "&#" + std::to_string(c) + ";";
    } else {
      out += ch;
    }
  }
}

// The bytes that break UTF-8, NUL, and "%" itself, as "%XX".
std::string percent_encode_bytes(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() + 16);
  for (std::size_t i = 0; i < text.size();) {
    const auto point = core::decode_utf8_at(text, i);
    if (point.value == core::kMalformedUtf8 || text[i] == '%' || text[i] == '\0') {
      const auto c = static_cast<unsigned char>(text[i]);
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out.append(text.substr(i, point.length));
    }
    i += point.length;
  }
  return out;
}

bool needs_byte_mark(const XmlElement& e) {
  return std::any_of(e.children.begin(), e.children.end(), [](const XmlNode& n) {
    return is_text_node(n) &&
           (!core::is_valid_utf8(n.text) || n.text.find('\0') != std::string::npos);
  });
}

void write_cdata(std::string& out, std::string_view rest) {
  // "]]>" cannot stand inside one section: split it over two. A carriage return would be read
  // back as a line feed: it goes between two sections as a character reference.
  out += "<![CDATA[";
  for (auto pos = rest.find_first_of("]\r"); pos != std::string_view::npos;
       pos = rest.find_first_of("]\r")) {
    if (rest[pos] == '\r') {
      out.append(rest.substr(0, pos));
      out += "]]>&#13;<![CDATA[";
      rest.remove_prefix(pos + 1);
    } else if (rest.substr(pos).starts_with("]]>")) {
      out.append(rest.substr(0, pos + 2));
      out += "]]><![CDATA[";
      rest.remove_prefix(pos + 2);
    } else {
      out.append(rest.substr(0, pos + 1));
      rest.remove_prefix(pos + 1);
    }
  }
  out.append(rest);
  out += "]]>";
}

void write_element(std::string& out, const XmlElement& e, int depth) {
  const bool mark_bytes = needs_byte_mark(e);
  out += '<';
  out += e.name;
  for (const auto& [k, v] : e.attributes) {
    if (mark_bytes && k == kBytesAttribute) continue;
    out += ' ';
    out += k;
    out += "=\"";
    escape_into(out, v, true);
    out += '"';
  }
  if (mark_bytes) {
    out += ' ';
    out += kBytesAttribute;
    out += "=\"";
    out += kBytesPercent;
    out += '"';
  }
  if (e.children.empty()) {
    out += " />";
    return;
  }
  out += '>';
  const bool block = is_block(e);
  auto new_line = [&](int level) {
    out += '\n';
    out.append(static_cast<std::size_t>(level) * 2, ' ');
  };
  for (const auto& node : e.children) {
    if (block && !is_text_node(node)) new_line(depth + 1);
    switch (node.kind) {
      case XmlNodeKind::Element:
        write_element(out, node.element, depth + 1);
        break;
      case XmlNodeKind::Text:
        escape_into(out, mark_bytes ? percent_encode_bytes(node.text) : node.text, false);
        break;
      case XmlNodeKind::CData:
        write_cdata(out, mark_bytes ? percent_encode_bytes(node.text) : node.text);
        break;
      case XmlNodeKind::Comment:
        out += "<!--";
        out += node.text;
        out += "-->";
        break;
      case XmlNodeKind::ProcessingInstruction:
        out += "<?";
        out += node.element.name;
        if (!node.text.empty()) {
          out += ' ';
          out += node.text;
        }
        out += "?>";
        break;
    }
  }
  if (block) new_line(depth);
  out += "</";
  out += e.name;
  out += '>';
}

bool is_ascii_blank(std::string_view text) {
  for (char c : text) {
    if (c != '\t' && c != '\n' && c != '\f' && c != '\r' && c != ' ') return false;
  }
  return true;
}

enum class ReadResult { Ok, Missing, Failed };

ReadResult read_whole_file(const fs::path& path, std::string& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? ReadResult::Missing : ReadResult::Failed;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return ReadResult::Failed;
  }
  out.clear();
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return ReadResult::Failed;
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return ReadResult::Ok;
}

// Files this process refused to load; their next save sets them aside first.
std::mutex g_unloadable_mutex;
std::set<fs::path>& unloadable_files() {
  static std::set<fs::path> files;
  return files;
}

fs::path with_suffix(const fs::path& path, std::string_view suffix) {
  fs::path out = path;
  out += std::string(suffix);
  return out;
}

fs::path registry_key(const fs::path& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  return (ec ? path : abs).lexically_normal();
}

}  // namespace

void note_unloadable_file(const fs::path& path) {
  std::lock_guard lock(g_unloadable_mutex);
  unloadable_files().insert(registry_key(path));
}

std::string xml_to_string(const XmlElement& root) {
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  write_element(out, root, 0);
  out += '\n';
  return out;
}

std::expected<XmlElement, XmlFileError> xml_parse_document(std::string_view content) {
  auto refuse = [](XmlFileError::Kind kind, std::uint32_t version = 0) {
    return std::unexpected(XmlFileError{kind, {}, version});
  };
  if (is_ascii_blank(content)) return xml_new_root();
  if (!core::is_valid_utf8(content)) return refuse(XmlFileError::Kind::Load);

  pugi::xml_document doc;
  // White space is kept everywhere: a value made only of it is a value; the indentation the
  // writer adds is taken off again when the tree is built. References are read when the tree is
  // built too (decode_references), so that one to a NUL refuses the file instead of cutting the
  // value short.
  const auto parsed =
      doc.load_buffer(content.data(), content.size(),
                      (pugi::parse_default & ~pugi::parse_escapes) | pugi::parse_comments |
                          pugi::parse_pi | pugi::parse_fragment | pugi::parse_ws_pcdata,
                      pugi::encoding_utf8);
  if (!parsed) return refuse(XmlFileError::Kind::Load);
  // Exactly one element at the top and no text beside it.
  pugi::xml_node root_node;
  for (const auto& node : doc.children()) {
    if (node.type() == pugi::node_element) {
      if (root_node) return refuse(XmlFileError::Kind::Load);
      root_node = node;
    } else if (node.type() == pugi::node_cdata) {
      return refuse(XmlFileError::Kind::Load);
    } else if (node.type() == pugi::node_pcdata) {
      std::string text;
      if (!read_value(node.value(), text) || !is_ascii_blank(text)) {
        return refuse(XmlFileError::Kind::Load);
      }
    }
  }
  if (!root_node) return refuse(XmlFileError::Kind::Load);
  const std::string_view root_name = root_node.name();
  if (root_name != "Quillon" && root_name != "Quillon3") return refuse(XmlFileError::Kind::Load);

  std::string version;
  if (auto version_attr = root_node.attribute("version");
      version_attr && read_value(version_attr.value(), version)) {
    if (auto v = core::parse_decimal_u64(core::trim_unicode_whitespace(version),
                                         core::DecimalSign::PlusAllowed);
        v && *v >= 2 && *v <= std::numeric_limits<std::uint32_t>::max()) {
      return refuse(XmlFileError::Kind::NewerVersion, static_cast<std::uint32_t>(*v));
    }
  }

  XmlElement root;
  if (!convert_from_pugi(root_node, root, 0)) return refuse(XmlFileError::Kind::Load);
  return root;
}

namespace {

// What reading one file gave, and whether it was missing or blank.
struct FileLoad {
  std::expected<XmlElement, XmlFileError> root;
  bool missing = false;
  bool blank = false;
};

FileLoad load_file(const fs::path& path) {
  std::string content;
  switch (read_whole_file(path, content)) {
    case ReadResult::Missing:
      return {xml_new_root(), true, false};
    case ReadResult::Failed:
      return {std::unexpected(XmlFileError{XmlFileError::Kind::Load, path, 0}), false, false};
    case ReadResult::Ok:
      break;
  }
  FileLoad out{xml_parse_document(content), false, is_ascii_blank(content)};
  if (!out.root) out.root.error().path = path;
  return out;
}

}  // namespace

std::expected<XmlElement, XmlFileError> xml_load_file(const fs::path& path) {
  auto loaded = load_file(path).root;
  if (!loaded) note_unloadable_file(path);
  return loaded;
}

std::expected<XmlLoaded, XmlFileError> xml_load_file_or_backup(const fs::path& path) {
  FileLoad loaded = load_file(path);
  if (!loaded.root) note_unloadable_file(path);
  const bool unreadable = !loaded.root && loaded.root.error().kind == XmlFileError::Kind::Load;
  if (loaded.blank || unreadable) {
    const fs::path backup = with_suffix(path, ".bak");
    FileLoad from_backup = load_file(backup);
    if (from_backup.root && !from_backup.missing && !from_backup.blank) {
      std::string notice = unreadable ? xml_file_error_text(loaded.root.error()) + "\n"
                                      : path.string() + " is empty.\n";
      notice += "Its backup copy " + backup.string() + " was loaded instead.";
      return XmlLoaded{std::move(*from_backup.root), std::move(notice)};
    }
  }
  if (!loaded.root) return std::unexpected(std::move(loaded.root.error()));
  return XmlLoaded{std::move(*loaded.root), std::nullopt};
}

// ---------------------------------------------------------------------------------------------
// The saver

namespace {

// Writes through one 8 KiB buffer into a file descriptor; remembers the first failure.
class BufferedFdWriter {
 public:
  explicit BufferedFdWriter(int fd) : fd_(fd) {}

  void write(const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0 && ok_) {
      const std::size_t room = sizeof buffer_ - used_;
      const std::size_t n = size < room ? size : room;
      std::memcpy(buffer_ + used_, p, n);
      used_ += n;
      p += n;
      size -= n;
      if (used_ == sizeof buffer_) flush();
    }
  }

  bool flush() {
    std::size_t done = 0;
    while (ok_ && done < used_) {
      const ssize_t n = ::write(fd_, buffer_ + done, used_ - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        ok_ = false;
      } else {
        done += static_cast<std::size_t>(n);
      }
    }
    used_ = 0;
    return ok_;
  }

  bool ok() const { return ok_; }

 private:
  int fd_;
  bool ok_ = true;
  std::size_t used_ = 0;
  char buffer_[8192];
};

bool is_blank_file(const fs::path& path, const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return false;
  if (st.st_size == 0) return true;
  // Only a small file can be all white space worth looking at.
  if (st.st_size > 4096) return false;
  std::string content;
  return read_whole_file(path, content) == ReadResult::Ok && is_ascii_blank(content);
}

void sync_folder(const fs::path& file) {
  fs::path folder = file.parent_path();
  if (folder.empty()) folder = ".";
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// The names a file that could not be loaded is set aside under, tried in turn: ".unreadable",
// then ".unreadable.2" up to ".unreadable.999".
constexpr int kSetAsideNames = 999;
fs::path set_aside_name(const fs::path& path, int n) {
  return with_suffix(path,
                     n == 1 ? std::string(".unreadable") : ".unreadable." + std::to_string(n));
}

// Moves a file that could not be loaded out of the way under a name that is not taken yet.
void set_aside_unloadable(const fs::path& path) {
  {
    std::lock_guard lock(g_unloadable_mutex);
    if (unloadable_files().erase(registry_key(path)) == 0) return;
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;  // gone meanwhile: nothing to keep
  for (int n = 1; n <= kSetAsideNames; ++n) {
    const fs::path target = set_aside_name(path, n);
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
      detail::log_warning(
          detail::kLogPaths,
          path.string() + " could not be loaded and was kept as " + target.string() + ".");
      return;
    }
    if (errno != EEXIST) break;
  }
  // Could not set it aside: it then becomes the backup file of this save, as before.
  detail::log_warning(detail::kLogPaths, "Could not set aside " + path.string() + ".");
}

// Writes the content into a new file beside `path`, flushed to the device and closed: the
// tilde file, fresh (never one that someone else left or planted). Nothing is left behind on
// failure.
std::expected<fs::path, XmlFileError> write_new_file(const fs::path& path,
                                                     std::string_view content) {
  const fs::path temporary = with_suffix(path, "~");
  if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(XmlFileError{XmlFileError::Kind::Write, path, 0});
  }
  const int fd =
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(XmlFileError{XmlFileError::Kind::Write, path, 0});
  BufferedFdWriter writer(fd);
  writer.write(content.data(), content.size());
  bool ok = writer.flush();
  ok = ok && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  if (!ok) {
    ::unlink(temporary.c_str());
    return std::unexpected(XmlFileError{XmlFileError::Kind::Write, path, 0});
  }
  return temporary;
}

bool forms_kept(const SecretForms& forms, const SecretForms& kept) {
  return std::ranges::includes(kept, forms);
}

// The backup holds a secret in a form no longer allowed (the previous file was kept under
// another master key, or readable where passwords are now sealed or not kept): it becomes a
// copy of the new content, or, failing that, goes.
void keep_backup_to_forms(const fs::path& path, std::string_view content, const SecretForms& kept) {
  const fs::path backup = with_suffix(path, ".bak");
  std::string held;
  if (read_whole_file(backup, held) != ReadResult::Ok || forms_kept(secret_forms(held), kept)) {
    return;
  }
  detail::wipe(held);
  auto written = write_new_file(backup, content);
  if (written && ::rename(written->c_str(), backup.c_str()) == 0) return;
  if (written) ::unlink(written->c_str());
  if (::unlink(backup.c_str()) != 0 && errno != ENOENT) {
    detail::log_warning(
        detail::kLogPaths,
        "Could not remove " + backup.string() +
            ", which keeps passwords in a form no longer used: " + std::strerror(errno) + ".");
  }
}

// The files set aside because they could not be loaded keep no secret in a form no longer
// allowed either: those secrets are emptied, the rest of the file stays for the user to
// recover.
void keep_set_aside_to_forms(const fs::path& path, const SecretForms& kept) {
  for (int n = 1; n <= kSetAsideNames; ++n) {
    const fs::path copy = set_aside_name(path, n);
    std::string held;
    const ReadResult read = read_whole_file(copy, held);
    if (read == ReadResult::Missing) return;
    if (read != ReadResult::Ok) continue;
    RedactedText redacted = redact_secrets(held, kept);
    detail::wipe(held);
    if (redacted.removed == 0) continue;
    auto written = write_new_file(copy, redacted.text);
    detail::wipe(redacted.text);
    if (written && ::rename(written->c_str(), copy.c_str()) == 0) {
      detail::log_warning(detail::kLogPaths,
                          copy.string() + " kept passwords in a form no longer used: " +
                              std::to_string(redacted.removed) + " removed from it.");
      continue;
    }
    if (written) ::unlink(written->c_str());
    if (::unlink(copy.c_str()) == 0) {
      detail::log_warning(
          detail::kLogPaths,
          copy.string() + " kept passwords in a form no longer used and was removed.");
    } else {
      detail::log_warning(detail::kLogPaths, "Could not remove " + copy.string() +
                                                 ", which keeps passwords in a form no longer "
                                                 "used: " +
                                                 std::strerror(errno) + ".");
    }
  }
}

// The tilde file, backup and rename sequence itself.
std::expected<void, XmlFileError> replace_file(const fs::path& path, std::string_view content) {
  const fs::path backup = with_suffix(path, ".bak");

  set_aside_unloadable(path);
  auto written = write_new_file(path, content);
  if (!written) return std::unexpected(written.error());

  // The previous file becomes the backup; a blank one is simply replaced, so that it never
  // pushes a good backup out.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && !is_blank_file(path, st)) {
    if (::rename(path.c_str(), backup.c_str()) != 0) {
      ::unlink(written->c_str());
      return std::unexpected(XmlFileError{XmlFileError::Kind::Backup, path, 0});
    }
  }
  // The new file takes its place.
  if (::rename(written->c_str(), path.c_str()) != 0) {
    ::unlink(written->c_str());
    return std::unexpected(XmlFileError{XmlFileError::Kind::Write, path, 0});
  }
  sync_folder(path);
  return {};
}

// `kept`: the forms the file's secrets may be kept in, for a file that holds secrets.
std::expected<void, XmlFileError> save_safely(const fs::path& path, std::string_view content,
                                              const SecretForms* kept) {
  auto replaced = replace_file(path, content);
  // Whoever saves this file, the copies beside it follow the way its secrets are kept now, also
  // when the file itself could not be written: it stays as it was until a later save gets
  // through, but no copy goes on keeping its secrets under a key or a form the user gave up.
  if (kept != nullptr) {
    keep_backup_to_forms(path, content, *kept);
    keep_set_aside_to_forms(path, *kept);
  }
  return replaced;
}

}  // namespace

std::expected<void, std::string> settings_file_drop_copies(const fs::path& path) {
  std::vector<fs::path> copies = {with_suffix(path, ".bak"), with_suffix(path, "~")};
  for (int n = 1; n <= kSetAsideNames; ++n) copies.push_back(set_aside_name(path, n));
  for (const fs::path& copy : copies) {
    if (::unlink(copy.c_str()) != 0 && errno != ENOENT) {
      return std::unexpected("Could not remove " + copy.string() + ": " + std::strerror(errno));
    }
  }
  return {};
}

std::expected<void, XmlFileError> xml_save_file(const fs::path& path, const XmlElement& root) {
  return save_text_file(path, xml_to_string(root));
}

namespace {

// Whether the file and its backup already are what saving `content` would leave them: the file
// a regular file of this account's with mode 0600, one link and exactly these bytes, which this
// process did not refuse to load, and its backup these bytes too. Writing again would change
// nothing but cost two flushes to the disk, which on a busy disk held a quit up for seconds.
bool already_saved(const fs::path& path, std::string_view content) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
      st.st_uid != ::geteuid() || (st.st_mode & 07777) != 0600 ||
      static_cast<std::uint64_t>(st.st_size) != content.size()) {
    return false;
  }
  {
    std::lock_guard lock(g_unloadable_mutex);
    if (unloadable_files().contains(registry_key(path))) return false;
  }
  const auto holds = [content](const fs::path& file) {
    struct stat own {};
    std::string held;
    return ::lstat(file.c_str(), &own) == 0 && S_ISREG(own.st_mode) &&
           read_whole_file(file, held) == ReadResult::Ok && held == content;
  };
  return holds(path) && holds(with_suffix(path, ".bak"));
}

}  // namespace

std::expected<void, XmlFileError> save_text_file(const fs::path& path, std::string_view content) {
  if (already_saved(path, content)) return {};
  return save_safely(path, content, nullptr);
}

std::expected<void, XmlFileError> xml_save_secret_file(const fs::path& path, const XmlElement& root,
                                                       const SecretForms& kept) {
  const std::string content = xml_to_string(root);
  if (already_saved(path, content)) {
    // The file and its backup are this content, made under the forms in force: a damaged file
    // set aside under an earlier choice may still keep one no longer allowed.
    keep_set_aside_to_forms(path, kept);
    return {};
  }
  return save_safely(path, content, &kept);
}

}  // namespace quillon::storage
