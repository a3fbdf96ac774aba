#pragma once
// sites.xml: the user's tree of folders and sites, the predefined sites of the defaults file,
// the Server element that carries one site (also in queue.xml and recentservers.xml), site
// paths such as "0/My Sites/Work/Build server", and the name rules of the site manager.
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/options.hpp"
#include "core/server.hpp"
#include "storage/login.hpp"
#include "storage/site_tree.hpp"
#include "storage/xml.hpp"

namespace quillon::storage {

// What sites_load gives: both trees, and the load error's text when sites.xml could not be
// read (the own tree is then empty and the file is kept on disk; the next save sets it aside),
// and the notice to show when the tree came from the backup file instead.
struct SitesLoadResult {
  SiteTrees trees;
  std::optional<std::string> error;
  std::optional<std::string> notice;
};

SitesLoadResult sites_load();
// The children of a document's Servers element (the root itself when it is named "Servers",
// else its first child of that name), converted one by one.
std::vector<SiteNode> sites_read_tree(const XmlElement& root);
// Writes the own tree to sites.xml (nothing under "Kiosk mode" 2). A background write still
// running is waited for first, so an older tree never lands over this one.
std::expected<void, std::string> sites_save(const SiteTrees& trees, const LoginStore& lock,
                                            const core::Options& options);
// sites_save in two steps, so that the file can be written on another thread: the document
// made now (none under "Kiosk mode" 2), then its write.
struct SitesFileWrite {
  std::filesystem::path path;
  XmlElement root;
  SecretForms kept;  // the forms its copies may keep secrets in
};
std::optional<SitesFileWrite> sites_save_prepare(const SiteTrees& trees, const LoginStore& lock,
                                                 const core::Options& options);
std::expected<void, std::string> sites_save_prepared(const SitesFileWrite& write);
// Writes sites.xml from the own tree as it is now on a thread of its own
// (storage/background_write.hpp): false, and nothing started, while the previous one still runs.
bool sites_save_in_background(const SiteTrees& trees, const LoginStore& lock,
                              const core::Options& options);
// The outcome of the background write that has ended, given once; none while it runs.
std::optional<std::expected<void, std::string>> sites_background_save_outcome();
// Appends Folder and Server elements for the nodes.
void sites_write_tree(XmlElement& parent, std::span<const SiteNode> nodes, const LoginStore& lock,
                      const core::Options& options);
// The Server element of one site, passwords kept as option "Save passwords" says.
XmlElement sites_write_server(const core::Site& site, const LoginStore& lock,
                              const core::Options& options);
// The Server element of a site in queue.xml or recentservers.xml: while the user has not
// chosen how passwords are kept (password_choice_pending), without any secret, as if none were
// kept; then as sites_write_server.
XmlElement sites_write_listed_server(const core::Site& site, const LoginStore& lock,
                                     const core::Options& options);
// One site from a Server element; none without a usable Host.
std::optional<core::Site> sites_read_server(const XmlElement& element);
// One child of a Servers or Folder element: a folder, a site, or none.
std::optional<SiteNode> site_tree_read_node(const XmlElement& element);
// A bookmark from the children Name, LocalDir, RemoteDir, SyncBrowsing, DirectoryComparison.
core::Bookmark bookmark_read(const XmlElement& element);
// Appends LocalDir, RemoteDir, SyncBrowsing and DirectoryComparison.
void bookmark_write_fields(XmlElement& element, const core::Bookmark& bookmark);

// Recomputes the site path of every site of both trees.
void sites_assign_paths(SiteTrees& trees);
// Where a site path leads: "0/My Sites/..." into the user's tree, "1/Predefined Sites/..."
// into the predefined one, then folders by exact name (the first of that name) and a site last.
// The child index of each step and the site; none when the path names no site.
struct SitePathPlace {
  bool predefined = false;
  std::vector<std::size_t> indices;
  const core::Site* site = nullptr;
};
std::optional<SitePathPlace> site_path_locate(const SiteTrees& trees, std::string_view path);
// A copy of the site a site path names.
std::optional<core::Site> site_lookup_by_path(const SiteTrees& trees, std::string_view path);
// The components of a site path ("\" escapes the next character).
std::vector<std::string> site_path_split(std::string_view text);
// None when the name is acceptable among the other names at its level, else the message.
std::optional<std::string> site_name_validate(std::string_view name,
                                              std::span<const std::string> others);
// The name itself when free, else "Copy of <name>", "Copy (2) of <name>", ...
std::string site_unique_copy_name(std::span<const std::string> names, std::string_view name);
// A full copy of a site, as the site manager's dialogs take it (they own this helper; a site is a
// plain value, so the copy shares nothing).
inline core::Site site_entry_clone(const core::Site& site) { return core::site_clone(site); }

// The sites of a tree, depth first, in tree order.
std::vector<core::Site*> sites_flatten(std::vector<SiteNode>& nodes);
std::vector<const core::Site*> sites_flatten(const std::vector<SiteNode>& nodes);

}  // namespace quillon::storage
