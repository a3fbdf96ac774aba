#pragma once
// Walking the XML replies of WebDAV and SharePoint servers, whose element names carry
// whatever namespace prefix the server chose: names compare on the part after the prefix.
#include <pugixml.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace quillon::engine::cloud::webdav {

// The element's name without its namespace prefix.
std::string_view xml_local_name(const pugi::xml_node& element);
// The element itself when its local name matches, else the first match among its children,
// each searched depth first before the next; none (an empty node) when there is none.
pugi::xml_node xml_find_element(const pugi::xml_node& element, std::string_view name);
// The first child element of that local name; an empty node when there is none.
pugi::xml_node xml_child(const pugi::xml_node& element, std::string_view name);
// The element's own text and CDATA pieces, joined, trimmed of white space at both ends.
std::string xml_text(const pugi::xml_node& element);
// Whether the element has any text or CDATA piece of its own.
bool xml_has_text(const pugi::xml_node& element);

// For each name in order, the trimmed text of the first element of that name (the root
// included, depth first); names without such an element, or whose element has no text, give
// nothing.
std::vector<std::string> soap_fault_texts(const pugi::xml_node& root,
                                          const std::vector<std::string_view>& names);

}  // namespace quillon::engine::cloud::webdav
