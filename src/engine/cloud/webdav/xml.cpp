/*
 * Finds elements by local name in a pugixml tree and reads their text. The searches return node
 * handles, and an empty handle tests false, so a miss can be passed on without a null check. Fault
 * texts combine the deep search with the text test and the joined, trimmed text.
 */
#include "engine/cloud/webdav/xml.hpp"

#include "core/unicode.hpp"

namespace quillon::engine::cloud::webdav {

// The view points into the document's own memory, so it must not outlive the document.
std::string_view xml_local_name(const pugi::xml_node& element) {
  std::string_view name = element.name();
  if (const auto colon = name.rfind(':'); colon != std::string_view::npos) {
    name.remove_prefix(colon + 1);
  }
  return name;
}

pugi::xml_node xml_find_element(const pugi::xml_node& element, std::string_view name) {
  // A document node fails the type test, so passing the whole document simply searches its
  // children.
  if (element.type() == pugi::node_element && xml_local_name(element) == name) return element;
  for (pugi::xml_node child = element.first_child(); child; child = child.next_sibling()) {
    if (child.type() != pugi::node_element) continue;
    if (pugi::xml_node found = xml_find_element(child, name)) return found;
  }
  return {};
}

pugi::xml_node xml_child(const pugi::xml_node& element, std::string_view name) {
  for (pugi::xml_node child = element.first_child(); child; child = child.next_sibling()) {
    if (child.type() == pugi::node_element && xml_local_name(child) == name) return child;
  }
  return {};
}

bool xml_has_text(const pugi::xml_node& element) {
  for (pugi::xml_node child = element.first_child(); child; child = child.next_sibling()) {
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) return true;
  }
  return false;
}

std::string xml_text(const pugi::xml_node& element) {
  std::string text;
  for (pugi::xml_node child = element.first_child(); child; child = child.next_sibling()) {
    // Text inside child elements is left out: "x<b>y</b>z" reads as "xz".
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
      text += child.value();
    }
  }
  return std::string(core::trim_unicode_whitespace(text));
}

std::vector<std::string> soap_fault_texts(const pugi::xml_node& root,
                                          const std::vector<std::string_view>& names) {
  std::vector<std::string> out;
  for (const auto name : names) {
    const pugi::xml_node found = xml_find_element(root, name);
    // The first element of a name decides: when it has no text, a later one of the same name is
    // not tried.
    if (found && xml_has_text(found)) out.push_back(xml_text(found));
  }
  return out;
}

}  // namespace quillon::engine::cloud::webdav
