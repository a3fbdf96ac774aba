#pragma once
// The settings folder, the cache folder and the administrator's defaults.xml beside the
// program file: its settings, the folders it may move, and "Kiosk mode".
#include <chrono>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/options.hpp"
#include "storage/xml.hpp"

namespace quillon::storage {

using SettingPair = std::pair<std::string, std::string>;

// The settings folder: $QUILLON_CONFIG_DIR, else the defaults file's "Config Location", else
// the roaming application-data folder joined with "Quillon", else ~/.config/Quillon. The
// folder is created (0700) when missing; a failure is left to the readers and writers.
// Computed anew on every call.
std::filesystem::path resolve_config_dir();
// The cache folder: the defaults file's "Cache directory", else the local application-data
// folder joined with "Quillon", else the settings folder joined with "cache". Created too.
std::filesystem::path resolve_cache_dir();
// The same with a given defaults document (null for none) in place of the loaded one.
std::filesystem::path resolve_config_dir_with(const XmlElement* defaults);
std::filesystem::path resolve_cache_dir_with(const XmlElement* defaults);

// The first candidate that is an existing file (not a folder).
std::optional<std::filesystem::path> find_existing_file(
    std::span<const std::filesystem::path> candidates);
// defaults.xml in the program file's folder, when it is an existing file.
std::optional<std::filesystem::path> find_defaults_file();
// The defaults document, loaded on the first call and kept for the whole run; null when there
// is none or it does not load (one warning in the diagnostic log).
const XmlElement* load_defaults_xml();

// The first pair whose name equals the key.
const SettingPair* find_pair_by_key(std::span<const SettingPair> pairs, std::string_view key);
// The Setting elements of a defaults document, in document order.
std::vector<SettingPair> defaults_settings_list_from(const XmlElement* defaults);
std::vector<SettingPair> defaults_settings_list();
// The value of the defaults document's first Setting of that name.
std::optional<std::string> defaults_setting(std::string_view name);
// Pairs turned into option ids; names that are no option are dropped.
std::vector<std::pair<core::OptionId, std::string>> defaults_settings_to_ids(
    std::span<const SettingPair> pairs);
// Stores the defaults in the options store: "Config Location", "Kiosk mode" and "Cache
// directory" always locked, and every option locked when the first "Kiosk mode" value is a
// number above 1.
void defaults_apply_to_options(core::Options& options,
                               std::span<const std::pair<core::OptionId, std::string>> pairs);

// A path text of the defaults file: "." or "./..." is relative to the program's folder, any
// other text is expanded ("~", "$VAR") and relative to the current folder.
std::filesystem::path resolve_defaults_path(std::string_view text);

// "%Y-%m-%d %H:%M:%S" in local time; empty for none.
std::string format_local_datetime(std::optional<std::chrono::system_clock::time_point> time);

// Whether option "Kiosk mode" is 2: no settings file is written.
bool kiosk_blocks_writing(const core::Options& options);

}  // namespace quillon::storage
