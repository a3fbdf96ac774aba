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

// Applies defaults.xml and then settings.xml to the store and clears its dirty flag. The
// settings.xml load error, if any, is returned as its text (the store keeps the defaults).
std::expected<void, std::string> settings_load(core::Options& options);
// Applies the Setting elements of a loaded settings document (locked options stay unchanged).
void settings_read_element(const XmlElement& root, core::Options& options);
// Writes settings.xml (nothing under "Kiosk mode" 2) and clears the dirty flag on success.
std::expected<void, std::string> settings_save(core::Options& options);
// The "Settings" element: every saved option whose value is not its default and that is not
// locked, in ascending id order.
XmlElement settings_write_element(const core::Options& options);

// Reads layout.xml from the settings folder.
std::expected<LayoutStore, std::string> layout_load();
// Writes the store to its path when it is dirty (never under "Kiosk mode" 2).
std::expected<void, std::string> layout_save(LayoutStore& store, const core::Options& options);

}  // namespace quillon::storage
