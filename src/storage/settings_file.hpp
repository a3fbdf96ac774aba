#pragma once
// settings.xml (the options that differ from their defaults) and layout.xml (the window's
// flat map of layout keys and values).
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/options.hpp"
#include "storage/layout_store.hpp"
#include "storage/xml.hpp"

namespace quillon::storage {

class LoginStore;

// Applies defaults.xml and then settings.xml to the store and clears its dirty flag. The
// settings.xml load error, if any, is returned as its text (the store keeps the defaults).
std::expected<void, std::string> settings_load(core::Options& options);
// Applies the Setting elements of a loaded settings document (locked options stay unchanged).
// An encrypted password option (sealed_option.hpp) is kept sealed until the lock opens.
void settings_read_element(const XmlElement& root, core::Options& options);
// Writes settings.xml (nothing under "Kiosk mode" 2) and clears the dirty flag on success.
// `lock` encrypts the secret options (see settings_write_element); none stands for a lock
// that is closed.
std::expected<void, std::string> settings_save(core::Options& options, const LoginStore* lock);
// The "Settings" element: every saved option whose value is not its default and that is not
// locked, in ascending id order. A password option follows "Save passwords" as the site
// passwords do: never under "Never keep them", in kiosk mode 1 or while "Keep passwords?" is
// unanswered; otherwise, while a master password is set, only encrypted (encoding="crypt" and
// the salt as attributes: a typed value under the held key, a sealed one as it was read; a typed
// value that a closed lock cannot encrypt is left out), and without one as typed under "Keep
// them as plain text". A sealed value is left out once no master password opens it.
XmlElement settings_write_element(const core::Options& options, const LoginStore* lock);
// True when passwords are kept, a master password is set, the lock is closed (or
// absent) and a password option holds a typed value: saving now would leave it out of the file.
bool settings_secrets_need_unlock(const core::Options& options, const LoginStore* lock);

// Reads layout.xml from the settings folder.
std::expected<LayoutStore, std::string> layout_load();
// Writes the store to its path when it is dirty (never under "Kiosk mode" 2).
std::expected<void, std::string> layout_save(LayoutStore& store, const core::Options& options);

}  // namespace quillon::storage
