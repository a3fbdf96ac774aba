#pragma once
// The user's documents: what the settings files hold and a quit saves back.
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "core/server.hpp"
#include "gui/state/layout.hpp"
#include "storage/filters.hpp"
#include "storage/layout_store.hpp"
#include "storage/queue_file.hpp"
#include "storage/site_tree.hpp"

namespace quillon::gui {

// The settings files the start-up reads, in load order.
enum class SettingsFile : std::uint8_t {
  Settings,
  TrustStore,
  Sites,
  Bookmarks,
  Filters,
  RecentServers,
  Layout,
  Queue,
};

struct UserDocuments {
  storage::SiteTrees sites;
  std::vector<core::Bookmark> bookmarks;
  storage::FilterData filters;
  std::vector<core::Site> recent_servers;
  storage::LayoutStore layout_store;
  WindowLayout layout;
  std::vector<std::string> load_errors;
  // Files that could not be loaded at start-up, with what was used in their place. A quit
  // leaves such a file alone unless its data changed during the run.
  std::set<SettingsFile> load_failed;
  std::vector<storage::SavedQueueGroup> restored_queue;  // what queue.xml gave, when it failed
  // A renewed sign-in changed the sites: sites.xml is to be written, off the window's thread.
  bool sites_write_due = false;
};

}  // namespace quillon::gui
