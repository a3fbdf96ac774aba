#pragma once
// Saving the site manager's working copy: the checks of the selected site in order, making
// the copy the application's sites, writing sites.xml, the saved-password follow-ups and, for
// "Connect", the connection to the selected site or place.
#include <optional>
#include <string>

#include "core/options.hpp"
#include "core/server.hpp"
#include "gui/sites/site_manager_model.hpp"
#include "gui/state/window_parts.hpp"
#include "storage/site_tree.hpp"

namespace quillon::gui {

inline constexpr std::string_view kSiteNeedsFix = "This site needs a fix";

// Option "Save passwords" is not 0 and "Kiosk mode" is not 1.
bool site_passwords_kept(const core::Options& options);
// A connected site as the recent servers remember it: a saved site with the secrets its last
// save wrote (never a password tried in the site manager and not saved), any other with the
// secrets typed only when passwords were kept at the time.
core::Site site_as_remembered(const core::Site& connected, const storage::SiteTrees& saved,
                              const core::Options& options);
// The first failing check of the selected site of the user's tree (a place: its folders), or
// none. Applies the typed fields to the record as it goes.
std::optional<std::string> site_manager_check(SiteManagerModel& model);

// What connecting to the selection takes: a copy of the site with the place's folders when a
// place is selected; none for a folder, a heading or a stale path.
std::optional<core::Site> site_manager_connect_target(const SiteManagerModel& model);

// What "Save" or "Connect" came to: whether the window may close, and the connection it leaves
// for the window (run once the window's frame is done; none when nothing connects).
struct SiteSaveOutcome {
  bool close = false;
  PartsCallback<> then;
};
// "Save" (connect false) and "Connect". A refused check shows "This site needs a fix"; a sites
// file that cannot be written keeps the window open with the edits and says why, and nothing is
// connected. "Connect" uses the site as the window shows it but writes the secrets (passwords,
// secret settings) as they were saved: only "Save" writes one typed in the window, or the
// answer to "Keep passwords?", which a secret typed in the window brings up first. While
// passwords are not kept, a site whose method needs one connects with the password typed and
// is kept as asking each time.
SiteSaveOutcome site_manager_save(SiteManagerModel& model, AppServices& services,
                                  UserDocuments& documents, DialogStack& dialogs, bool connect);

}  // namespace quillon::gui
