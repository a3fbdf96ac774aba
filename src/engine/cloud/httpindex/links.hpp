#pragma once
// The links of a folder index page: every anchor's href found by one fixed pattern, its
// character references decoded, resolved against the page's folder, and kept only when it
// names a direct child of that folder. Pure functions, no traffic.
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace quillon::engine::cloud::httpindex {

// The anchor pattern, compiled once per program run; its three groups hold an href written
// in double quotes, in single quotes, or bare.
const re2::RE2& index_link_regex();

// Every href of the page, in page order, as written (groups of index_link_regex).
std::vector<std::string> index_page_hrefs(std::string_view page);

// Decodes the references lt, gt, amp, quot and apos and the numeric ones (decimal, or
// hexadecimal after "#x"); any other "&" stays as it is.
std::string decode_character_references(std::string_view text);

// A child of the listed folder: its decoded name and whether its link ends with "/".
struct IndexLink {
  std::string name;
  bool is_dir = false;
  friend bool operator==(const IndexLink&, const IndexLink&) = default;
};

// The children the page links to, in the order of their first link, each once: hrefs that
// resolve (against `base_url`, an absolute URL whose path ends with "/") to the same origin,
// have no query, and lie exactly one level below the base's path. Names that are empty, ".",
// "..", or hold "/" or "\" are dropped.
std::vector<IndexLink> index_page_links(std::string_view page, std::string_view base_url);

}  // namespace quillon::engine::cloud::httpindex
