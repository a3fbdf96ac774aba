#include "storage/xml.hpp"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <limits>
#include <mutex>
#include <pugixml.hpp>
#include <set>

#include "core/unicode.hpp"
#include "storage/detail/log.hpp"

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
// Number parsing

std::optional<std::int64_t> parse_decimal_i64(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Accumulate as a negative number so that the minimum value fits.
  std::int64_t value = 0;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  for (char c : text) {
    const int digit = c - '0';
    if (value < kMin / 10) return std::nullopt;
    value *= 10;
    if (value < kMin + digit) return std::nullopt;
    value -= digit;
  }
  if (negative) return value;
  if (value == kMin) return std::nullopt;
  return -value;
}

std::optional<std::uint64_t> parse_decimal_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// ---------------------------------------------------------------------------------------------
// Element operations

XmlElement xml_new_root() {
  XmlElement root;
  root.name = "Quillon";
  root.attributes = {{"version", "1"}, {"platform", "windows"}};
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
  return parse_decimal_i64(core::trim_unicode_whitespace(*text));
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

bool convert_from_pugi(const pugi::xml_node& from, XmlElement& to, int depth) {
  if (depth > kMaxDepth) return false;
  to.name = from.name();
  // Sized once up front: large files (a long queue) would otherwise regrow every child list.
  std::size_t attribute_count = 0;
  for (auto it = from.attributes_begin(); it != from.attributes_end(); ++it) ++attribute_count;
  to.attributes.reserve(attribute_count);
  for (const auto& attr : from.attributes()) to.attributes.emplace_back(attr.name(), attr.value());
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
      case pugi::node_pcdata:
        to.children.push_back(XmlNode{XmlNodeKind::Text, child.value(), {}});
        break;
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
  return true;
}

// The writer: our own serialiser, so that saving builds no second tree. Elements that hold only
// elements are indented two spaces per level; an element with text keeps its content exactly
// as it is, on one line.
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

void write_element(std::string& out, const XmlElement& e, int depth, bool indent) {
  out += '<';
  out += e.name;
  for (const auto& [k, v] : e.attributes) {
    out += ' ';
    out += k;
    out += "=\"";
    escape_into(out, v, true);
    out += '"';
  }
  if (e.children.empty()) {
    out += " />";
    return;
  }
  out += '>';
  const bool has_text = std::any_of(e.children.begin(), e.children.end(), [](const XmlNode& n) {
    return n.kind == XmlNodeKind::Text || n.kind == XmlNodeKind::CData;
  });
  const bool block = indent && !has_text;
  for (const auto& node : e.children) {
    if (block) {
      out += '\n';
      out.append(static_cast<std::size_t>(depth + 1) * 2, ' ');
    }
    switch (node.kind) {
      case XmlNodeKind::Element:
        write_element(out, node.element, depth + 1, block);
        break;
      case XmlNodeKind::Text:
        escape_into(out, node.text, false);
        break;
      case XmlNodeKind::CData: {
        // "]]>" cannot stand inside one section: split it over two.
        std::string_view rest = node.text;
        out += "<![CDATA[";
        for (auto pos = rest.find("]]>"); pos != std::string_view::npos; pos = rest.find("]]>")) {
          out.append(rest.substr(0, pos + 2));
          out += "]]><![CDATA[";
          rest.remove_prefix(pos + 2);
        }
        out.append(rest);
        out += "]]>";
        break;
      }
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
  if (block) {
    out += '\n';
    out.append(static_cast<std::size_t>(depth) * 2, ' ');
  }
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
  write_element(out, root, 0, true);
  out += '\n';
  return out;
}

std::expected<XmlElement, XmlFileError> xml_load_file(const fs::path& path) {
  auto refuse = [&](XmlFileError::Kind kind, std::uint32_t version = 0) {
    note_unloadable_file(path);
    return std::unexpected(XmlFileError{kind, path, version});
  };
  std::string content;
  switch (read_whole_file(path, content)) {
    case ReadResult::Missing:
      return xml_new_root();
    case ReadResult::Failed:
      return refuse(XmlFileError::Kind::Load);
    case ReadResult::Ok:
      break;
  }
  if (is_ascii_blank(content)) return xml_new_root();
  if (!core::is_valid_utf8(content)) return refuse(XmlFileError::Kind::Load);

  pugi::xml_document doc;
  const auto parsed = doc.load_buffer(
      content.data(), content.size(),
      pugi::parse_default | pugi::parse_comments | pugi::parse_pi | pugi::parse_fragment,
      pugi::encoding_utf8);
  if (!parsed) return refuse(XmlFileError::Kind::Load);
  // Exactly one element at the top and no text beside it.
  pugi::xml_node root_node;
  for (const auto& node : doc.children()) {
    if (node.type() == pugi::node_element) {
      if (root_node) return refuse(XmlFileError::Kind::Load);
      root_node = node;
    } else if (node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata) {
      return refuse(XmlFileError::Kind::Load);
    }
  }
  if (!root_node) return refuse(XmlFileError::Kind::Load);
  const std::string_view root_name = root_node.name();
  if (root_name != "Quillon" && root_name != "Quillon3") return refuse(XmlFileError::Kind::Load);

  if (auto version_attr = root_node.attribute("version")) {
    if (auto v = parse_decimal_u64(core::trim_unicode_whitespace(version_attr.value()));
        v && *v >= 2 && *v <= std::numeric_limits<std::uint32_t>::max()) {
      return refuse(XmlFileError::Kind::NewerVersion, static_cast<std::uint32_t>(*v));
    }
  }

  XmlElement root;
  if (!convert_from_pugi(root_node, root, 0)) return refuse(XmlFileError::Kind::Load);
  return root;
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

fs::path with_suffix(const fs::path& path, std::string_view suffix) {
  fs::path out = path;
  out += std::string(suffix);
  return out;
}

void sync_folder(const fs::path& file) {
  fs::path folder = file.parent_path();
  if (folder.empty()) folder = ".";
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Moves a file that could not be loaded out of the way under a name that is not taken yet.
void set_aside_unloadable(const fs::path& path) {
  {
    std::lock_guard lock(g_unloadable_mutex);
    if (unloadable_files().erase(registry_key(path)) == 0) return;
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;  // gone meanwhile: nothing to keep
  for (int n = 1; n < 1000; ++n) {
    const fs::path target =
        with_suffix(path, n == 1 ? std::string(".unreadable") : ".unreadable." + std::to_string(n));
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

template <typename WriteBody>
std::expected<void, XmlFileError> save_safely(const fs::path& path, WriteBody&& write_body) {
  const fs::path tilde = with_suffix(path, "~");
  const fs::path backup = with_suffix(path, ".bak");
  auto fail_write = [&] {
    ::unlink(tilde.c_str());
    return std::unexpected(XmlFileError{XmlFileError::Kind::Write, path, 0});
  };

  set_aside_unloadable(path);

  // 1. A fresh tilde file, never one that someone else left or planted.
  if (::unlink(tilde.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(XmlFileError{XmlFileError::Kind::Write, path, 0});
  }
  const int fd = ::open(tilde.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(XmlFileError{XmlFileError::Kind::Write, path, 0});

  // 2-3. Write through the buffer, flush it and the file's data to the device, close.
  BufferedFdWriter writer(fd);
  bool ok = write_body(writer);
  ok = writer.flush() && ok;
  ok = ok && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  if (!ok) return fail_write();

  // 4. The previous file becomes the backup.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (::rename(path.c_str(), backup.c_str()) != 0) {
      ::unlink(tilde.c_str());
      return std::unexpected(XmlFileError{XmlFileError::Kind::Backup, path, 0});
    }
  }
  // 5. The new file takes its place.
  if (::rename(tilde.c_str(), path.c_str()) != 0) {
    return std::unexpected(XmlFileError{XmlFileError::Kind::Write, path, 0});
  }
  sync_folder(path);
  return {};
}

}  // namespace

std::expected<void, XmlFileError> xml_save_file(const fs::path& path, const XmlElement& root) {
  return save_text_file(path, xml_to_string(root));
}

std::expected<void, XmlFileError> save_text_file(const fs::path& path, std::string_view content) {
  return save_safely(path, [&](BufferedFdWriter& writer) {
    writer.write(content.data(), content.size());
    return writer.ok();
  });
}

}  // namespace quillon::storage
