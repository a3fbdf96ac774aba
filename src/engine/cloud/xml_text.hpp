#pragma once
// Texts read from XML replies.
#include <string>
#include <string_view>

namespace pugi {
class xml_node;
}

namespace quillon::engine::cloud {

// The text of the first child element of that name; empty when it is missing or has none.
std::string xml_child_text(const pugi::xml_node& element, std::string_view name);

}  // namespace quillon::engine::cloud
