/*
 * Reads a child element's text untrimmed, comparing the whole name, namespace prefix included, and
 * stopping at the first match.
 */
#include "engine/cloud/xml_text.hpp"

#include <pugixml.hpp>

namespace quillon::engine::cloud {

std::string xml_child_text(const pugi::xml_node& element, std::string_view name) {
  for (pugi::xml_node child = element.first_child(); child; child = child.next_sibling()) {
    if (child.type() == pugi::node_element && name == child.name()) return child.text().get();
  }
  return {};
}

}  // namespace quillon::engine::cloud
