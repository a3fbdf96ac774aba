/*
 * Saves and loads two lists, the recent servers and the bookmarks, each in its own file in the
 * settings folder. A save builds a new document from the whole list and passes it to save_root; a
 * load opens the file and hands its root to the matching read function, which skips unusable
 * entries without a message. Server entries can carry secrets and so take the secret-file route,
 * while bookmarks use the plain one. bookmark_validate touches no file and only checks a candidate
 * against a given list.
 */
#include "storage/recent_bookmarks.hpp"

#include "core/unicode.hpp"
#include "storage/paths.hpp"
#include "storage/sites.hpp"

namespace quillon::storage {

namespace {

// `kept`: for a file that keeps secrets, the forms its copies may keep them in.
std::expected<void, std::string> save_root(const std::filesystem::path& path,
                                           const XmlElement& root,
                                           const SecretForms* kept = nullptr) {
  // A null `kept` selects the plain save. The pointer is used only during this call, so it may
  // refer to a caller's local.
  if (auto saved =
          kept != nullptr ? xml_save_secret_file(path, root, *kept) : xml_save_file(path, root);
      !saved) {
    return std::unexpected(xml_file_error_into_string(std::move(saved.error())));
  }
  return {};
}

}  // namespace

std::expected<void, std::string> recent_servers_save(std::span<const core::Site> sites,
                                                     const LoginStore& lock,
                                                     const core::Options& options) {
  // Reports success although nothing is written, so callers can't tell this case from a real save.
  if (kiosk_blocks_writing(options)) return {};
  XmlElement root = xml_new_root();
  XmlElement& recent = xml_child_element_or_insert(root, "RecentServers");
  // Sites past the limit are left out, so the order of the list matters: those at the front
  // survive.
  for (std::size_t i = 0; i < sites.size() && i < kMaxRecentServers; ++i) {
    recent.append_child(sites_write_listed_server(sites[i], lock, options));
  }
  const SecretForms kept = secret_forms_in_force(options);
  return save_root(resolve_config_dir() / "recentservers.xml", root, &kept);
}

std::vector<core::Site> recent_servers_read(const XmlElement& root) {
  std::vector<core::Site> sites;
  const XmlElement* recent = root.first_child("RecentServers");
  if (recent == nullptr) return sites;
  for (const XmlElement* server : recent->children_named("Server")) {
    // The limit counts sites that were read, not elements: an unreadable Server takes up no place.
    if (sites.size() == kMaxRecentServers) break;
    if (auto site = sites_read_server(*server)) sites.push_back(std::move(*site));
  }
  return sites;
}

RecentServersLoadResult recent_servers_load() {
  auto root = xml_load_file(resolve_config_dir() / "recentservers.xml");
  if (!root) return {{}, xml_file_error_into_string(std::move(root.error()))};
  return {recent_servers_read(*root), std::nullopt};
}

std::expected<void, std::string> bookmarks_save(std::span<const core::Bookmark> bookmarks,
                                                const core::Options& options) {
  if (kiosk_blocks_writing(options)) return {};
  XmlElement root = xml_new_root();
  XmlElement& list = xml_child_element_or_insert(root, "Bookmarks");
  for (const auto& b : bookmarks) {
    XmlElement& element = list.append_child("Bookmark");
    xml_append_text_child(element, "Name", b.name);
    bookmark_write_fields(element, b);
  }
  return save_root(resolve_config_dir() / "bookmarks.xml", root);
}

std::vector<core::Bookmark> bookmarks_read(const XmlElement& root) {
  std::vector<core::Bookmark> bookmarks;
  const XmlElement* list = root.first_child("Bookmarks");
  if (list == nullptr) return bookmarks;
  for (const XmlElement* element : list->children_named("Bookmark")) {
    core::Bookmark b = bookmark_read(*element);
    // Entries with an empty name are dropped; duplicate names are kept as they come.
    if (!b.name.empty()) bookmarks.push_back(std::move(b));
  }
  return bookmarks;
}

BookmarksLoadResult bookmarks_load() {
  auto root = xml_load_file(resolve_config_dir() / "bookmarks.xml");
  if (!root) return {{}, xml_file_error_into_string(std::move(root.error()))};
  return {bookmarks_read(*root), std::nullopt};
}

// Returns the message of the first rule broken, or nullopt when the candidate is acceptable.
std::optional<std::string> bookmark_validate(std::span<const core::Bookmark> existing,
                                             const core::Bookmark& candidate,
                                             std::optional<std::size_t> editing) {
  if (core::trim_unicode_whitespace(candidate.name).empty()) return "Give the bookmark a name.";
  for (std::size_t i = 0; i < existing.size(); ++i) {
    // The bookmark being edited is not compared with itself; otherwise saving it under an
    // unchanged name would be refused.
    if (editing && *editing == i) continue;
    // The comparison is exact, so "Docs" and "docs" count as two names.
    if (existing[i].name == candidate.name) return "A bookmark with that name already exists.";
  }
  if (candidate.local_dir.empty() && !candidate.remote_dir) {
    return "Enter a local or remote path; a bookmark can't be empty.";
  }
  // One folder is enough for an ordinary bookmark, but not here: a local folder alone passes the
  // check above and fails this one when sync_browsing is set.
  if (candidate.sync_browsing && (candidate.local_dir.empty() || !candidate.remote_dir)) {
    return "Following folders needs a folder on both sides.";
  }
  return std::nullopt;
}

}  // namespace quillon::storage
