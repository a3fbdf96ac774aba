#pragma once
// The XML settings files: a small element tree of our own, the loader with what it refuses,
// the crash-safe saver (tilde file, backup, rename) and the element helpers that every
// settings file shares. The XML parser itself stays inside xml.cpp.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/secret_forms.hpp"

namespace quillon::storage {

struct XmlNode;

// One element: a name, its attributes (order carries no meaning) and its ordered children.
struct XmlElement {
  std::string name;
  std::vector<std::pair<std::string, std::string>> attributes;
  std::vector<XmlNode> children;

  // The value of an attribute, or nullptr.
  const std::string* attribute(std::string_view key) const;
  // Sets an attribute, replacing an earlier value of the same name.
  void set_attribute(std::string_view key, std::string value);

  // The first child element of that exact name, or nullptr.
  const XmlElement* first_child(std::string_view child_name) const;
  XmlElement* first_child(std::string_view child_name);
  // Every child element of that exact name, in order.
  std::vector<const XmlElement*> children_named(std::string_view child_name) const;
  // Every child element, in order.
  std::vector<const XmlElement*> child_elements() const;

  // Appends a new empty child element and returns it. The reference stays valid until the
  // next child is added to this element.
  XmlElement& append_child(std::string child_name);
  // Appends a whole element built elsewhere.
  XmlElement& append_child(XmlElement child);
  // Appends a text node.
  void append_text(std::string text);

  // Text and CDATA children joined in order; none when the element has no such child.
  std::optional<std::string> text() const;
};

enum class XmlNodeKind : std::uint8_t { Element, Text, CData, Comment, ProcessingInstruction };

// A child of an element. `element` is used by elements; `text` by the other kinds (for a
// processing instruction `element.name` holds its target and `text` its value).
struct XmlNode {
  XmlNodeKind kind = XmlNodeKind::Element;
  std::string text;
  XmlElement element;
};

// The error of loading or saving one settings file. `path` is always the target file, never
// its tilde or backup file.
struct XmlFileError {
  enum class Kind : std::uint8_t { Load, NewerVersion, Backup, Write };
  Kind kind = Kind::Load;
  std::filesystem::path path;
  std::uint32_t version = 0;  // NewerVersion only; carried, not shown
};

// The message shown for the error.
std::string xml_file_error_text(const XmlFileError& error);
std::string xml_file_error_into_string(XmlFileError&& error);

// The common root: "Quillon" with version "1" and this platform's name ("linux"), no children.
XmlElement xml_new_root();

// Reads a settings file. A missing or blank file gives a new common root. Refuses (Load) an
// unreadable, ill-formed or foreign-rooted file, and (NewerVersion) a file of version 2 or
// more. Never changes anything on disk.
std::expected<XmlElement, XmlFileError> xml_load_file(const std::filesystem::path& path);

// What xml_load_file_or_backup gives: the tree, and the notice to show when it came from the
// ".bak" file.
struct XmlLoaded {
  XmlElement root;
  std::optional<std::string> notice;
};

// xml_load_file for the files whose loss hurts most (sites.xml): a file that is blank or cannot
// be loaded is passed over for its backup when that holds a document, and the notice says
// which file was loaded. A blank file never replaces the backup on the next save.
std::expected<XmlLoaded, XmlFileError> xml_load_file_or_backup(const std::filesystem::path& path);

// The loader's reading of a document's text, as xml_load_file reads it (errors carry no path).
std::expected<XmlElement, XmlFileError> xml_parse_document(std::string_view content);

// Writes the tree as the file's new content: the tilde file is written, flushed to the device
// and closed, the old file becomes the ".bak" file, the tilde file takes its place and the
// folder is flushed (a blank old file is replaced without becoming the backup). Files are
// created 0600. A file that this process refused to load is first
// set aside under "<name>.unreadable" (or ".unreadable.N") so that it is never lost. A file
// that, like its backup, already holds exactly this content is left as it is.
std::expected<void, XmlFileError> xml_save_file(const std::filesystem::path& path,
                                                const XmlElement& root);

// xml_save_file for a file that keeps secrets (sites, recent servers, queue, settings): the
// copies it keeps beside the file follow the forms `kept` allows (secret_forms_in_force), so
// that none keeps a secret as the user no longer wants it kept. A backup that would becomes a
// copy of the new file; a damaged file set aside loses those secrets, the rest of it stays.
// This holds when the file itself cannot be written too: it is left as it was, to be written
// by a later save, and the error names it.
std::expected<void, XmlFileError> xml_save_secret_file(const std::filesystem::path& path,
                                                       const XmlElement& root,
                                                       const SecretForms& kept);

// The same crash-safe sequence for a plain text file (known_hosts).
std::expected<void, XmlFileError> save_text_file(const std::filesystem::path& path,
                                                 std::string_view content);

// Removes the copies that saving and loading leave beside a settings file: its ".bak" backup,
// a left-over "~" file and the ".unreadable" (".unreadable.N") files set aside. Used once the
// file itself was written without data the user asked to erase, so that no older copy keeps
// it. The first failure's text; a copy that is not there is no failure.
std::expected<void, std::string> settings_file_drop_copies(const std::filesystem::path& path);

// Records that the file at `path` could not be loaded, so that the next save sets it aside
// first. xml_load_file does this itself; readers of non-XML files call it.
void note_unloadable_file(const std::filesystem::path& path);

// The tree as XML text, as the saver writes it (declaration, two-space indentation, "\n").
std::string xml_to_string(const XmlElement& root);

// Element operations shared by the file readers and writers.
XmlElement& xml_child_element_or_insert(XmlElement& parent, std::string_view name);
XmlElement& xml_append_text_child(XmlElement& parent, std::string name, std::string text);
std::optional<std::string> xml_first_child_text(const XmlElement& parent, std::string_view name);
std::optional<std::int64_t> xml_first_child_int(const XmlElement& parent, std::string_view name);
std::string xml_element_text(const XmlElement& element);

}  // namespace quillon::storage
