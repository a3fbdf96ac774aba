#pragma once
// The trees of saved sites: the user's own sites (sites.xml) and the predefined sites of the
// defaults file, each a list of folders and sites.
#include <string>
#include <variant>
#include <vector>

#include "core/server.hpp"

namespace quillon::storage {

struct SiteNode;

struct SiteFolder {
  std::string name;
  bool expanded = false;  // the site manager shows its children
  std::vector<SiteNode> children;

  friend bool operator==(const SiteFolder&, const SiteFolder&);
};

// One entry of a tree: a folder or a site.
struct SiteNode {
  std::variant<SiteFolder, core::Site> value;

  bool is_folder() const { return std::holds_alternative<SiteFolder>(value); }
  SiteFolder* folder() { return std::get_if<SiteFolder>(&value); }
  const SiteFolder* folder() const { return std::get_if<SiteFolder>(&value); }
  core::Site* site() { return std::get_if<core::Site>(&value); }
  const core::Site* site() const { return std::get_if<core::Site>(&value); }

  friend bool operator==(const SiteNode&, const SiteNode&) = default;
};

inline bool operator==(const SiteFolder& a, const SiteFolder& b) {
  return a.name == b.name && a.expanded == b.expanded && a.children == b.children;
}

struct SiteTrees {
  std::vector<SiteNode> own_sites;         // sites.xml, in file order
  std::vector<SiteNode> predefined_sites;  // the defaults file's sites; never written back
};

}  // namespace quillon::storage
