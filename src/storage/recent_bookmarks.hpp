#pragma once
// recentservers.xml (the servers connected to lately, at most 10) and bookmarks.xml (the
// global bookmarks), with the checks a bookmark passes before it is accepted.
#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/options.hpp"
#include "core/server.hpp"
#include "storage/login.hpp"
#include "storage/xml.hpp"

namespace quillon::storage {

inline constexpr std::size_t kMaxRecentServers = 10;

struct RecentServersLoadResult {
  std::vector<core::Site> sites;
  std::optional<std::string> error;  // the load error's text; the list is then empty
};

struct BookmarksLoadResult {
  std::vector<core::Bookmark> bookmarks;
  std::optional<std::string> error;
};

// Writes the first 10 sites to recentservers.xml (nothing under "Kiosk mode" 2).
std::expected<void, std::string> recent_servers_save(std::span<const core::Site> sites,
                                                     const LoginStore& lock,
                                                     const core::Options& options);
RecentServersLoadResult recent_servers_load();
// The first 10 readable Server elements of a loaded document.
std::vector<core::Site> recent_servers_read(const XmlElement& root);

// Writes bookmarks.xml (nothing under "Kiosk mode" 2).
std::expected<void, std::string> bookmarks_save(std::span<const core::Bookmark> bookmarks,
                                                const core::Options& options);
BookmarksLoadResult bookmarks_load();
// The named bookmarks of a loaded document.
std::vector<core::Bookmark> bookmarks_read(const XmlElement& root);

// None when the candidate may join the list (the bookmark at `editing` is left out of the name
// comparison), else the first rule it breaks.
std::optional<std::string> bookmark_validate(std::span<const core::Bookmark> existing,
                                             const core::Bookmark& candidate,
                                             std::optional<std::size_t> editing);

}  // namespace quillon::storage
