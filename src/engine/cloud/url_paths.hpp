#pragma once
// URLs of items below a service's root: folders and items from path segments, the path of a
// URL, and a reference resolved against a base. The root's text always ends with "/".
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillon::engine::cloud {

// The root followed by each segment percent-encoded and "/"; the root itself when the text
// does not parse as an absolute URL.
std::string cloud_folder_url(std::string_view base_url, const std::vector<std::string>& segments);
// The same over the segments ending with the item's name; without `collection` the final "/"
// is removed (when at least one segment was added).
std::string cloud_item_url(std::string_view base_url, const std::vector<std::string>& segments,
                           bool collection);
// The path of a URL as written (still percent-encoded); empty when it does not parse.
std::string cloud_url_path(std::string_view url);
// `reference` resolved against `base`; none when either does not parse.
std::optional<std::string> cloud_resolve_url(std::string_view base, std::string_view reference);

}  // namespace quillon::engine::cloud
