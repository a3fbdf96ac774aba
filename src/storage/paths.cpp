/*
 * Picks the settings and cache folders from ordered lists of sources and feeds the administrator's
 * defaults document into the options store. The document is loaded once and shared by pointer,
 * while the folders are worked out, and created when missing, on each call. Its name and value
 * pairs come out of defaults_settings_list_from, become option ids in defaults_settings_to_ids and
 * end in defaults_apply_to_options. Lookups by name take the first match, so document order
 * decides between duplicates.
 */
#include "storage/paths.hpp"

#include <errno.h>
#include <sys/stat.h>
#include <time.h>

#include <cstdlib>
#include <mutex>

#include "core/decimal.hpp"
#include "core/local_path.hpp"
#include "core/unicode.hpp"
#include "platform/folders.hpp"
#include "storage/detail/log.hpp"

namespace quillon::storage {

namespace fs = std::filesystem;
using core::OptionId;

namespace {

// Creates the folder and its missing parents, each 0700; failures are left to later readers.
void create_private_folders(const fs::path& folder) {
  if (folder.empty()) return;
  std::error_code ec;
  // An existing folder is left as it is, so 0700 applies to newly made folders alone.
  if (fs::is_directory(folder, ec)) return;
  fs::path partial;
  for (const auto& part : folder) {
    partial /= part;
    if (partial == partial.root_path()) continue;
    // EEXIST is the normal case for parents already there, and also covers another process making
    // the folder first. Any other error ends the walk, since the deeper folders could not be made
    // either.
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return;
  }
}

// Returns a copy because the pairs die with this call. A setting that is present but empty gives
// an empty string, not nullopt.
std::optional<std::string> setting_of(const XmlElement* defaults, std::string_view name) {
  const auto pairs = defaults_settings_list_from(defaults);
  if (const auto* pair = find_pair_by_key(pairs, name)) return pair->second;
  return std::nullopt;
}

}  // namespace

fs::path resolve_config_dir_with(const XmlElement* defaults) {
  fs::path dir;
  const char* env = std::getenv("QUILLON_CONFIG_DIR");
  // A value that is blank or not valid UTF-8 counts as unset, and the next source is tried.
  if (env != nullptr && core::is_valid_utf8(env) && !core::trim_unicode_whitespace(env).empty()) {
    dir = core::expand_local_path(env);
  } else if (auto location = setting_of(defaults, "Config Location");
             location && !core::trim_unicode_whitespace(*location).empty()) {
    dir = resolve_defaults_path(*location);
  } else if (auto roaming = platform::roaming_app_data_dir()) {
    dir = *roaming / "Quillon";
  } else {
    fs::path profile = platform::profile_dir().value_or(fs::path("/"));
    dir = profile / ".config" / "Quillon";
  }
  create_private_folders(dir);
  return dir;
}

fs::path resolve_cache_dir_with(const XmlElement* defaults) {
  fs::path dir;
  if (auto cache = setting_of(defaults, "Cache directory");
      cache && !core::trim_unicode_whitespace(*cache).empty()) {
    dir = resolve_defaults_path(*cache);
  } else if (auto local = platform::local_app_data_dir()) {
    dir = *local / "Quillon";
  } else {
    // This fallback also creates the settings folder, as the call does that itself.
    dir = resolve_config_dir_with(defaults) / "cache";
  }
  create_private_folders(dir);
  return dir;
}

fs::path resolve_config_dir() { return resolve_config_dir_with(load_defaults_xml()); }
fs::path resolve_cache_dir() { return resolve_cache_dir_with(load_defaults_xml()); }

std::optional<fs::path> find_existing_file(std::span<const fs::path> candidates) {
  for (const auto& candidate : candidates) {
    std::error_code ec;
    // The error_code overload makes a candidate that can't be examined count as absent instead of
    // throwing.
    if (fs::is_regular_file(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

std::optional<fs::path> find_defaults_file() {
  auto program_dir = platform::program_dir();
  if (!program_dir) return std::nullopt;
  const fs::path candidates[] = {*program_dir / "defaults.xml"};
  return find_existing_file(candidates);
}

const XmlElement* load_defaults_xml() {
  static std::once_flag once;
  static std::optional<XmlElement> document;
  // Runs once even with concurrent first callers, who wait for it. A missing or unreadable file is
  // remembered too, so a defaults.xml added later is seen only after a restart.
  std::call_once(once, [] {
    auto path = find_defaults_file();
    if (!path) return;
    auto loaded = xml_load_file(*path);
    if (!loaded) {
      detail::log_warning(detail::kLogPaths, xml_file_error_into_string(std::move(loaded.error())));
      return;
    }
    document = std::move(*loaded);
  });
  return document ? &*document : nullptr;
}

// The result points into the caller's pairs and is valid only as long as they are.
const SettingPair* find_pair_by_key(std::span<const SettingPair> pairs, std::string_view key) {
  for (const auto& pair : pairs) {
    if (pair.first == key) return &pair;
  }
  return nullptr;
}

std::vector<SettingPair> defaults_settings_list_from(const XmlElement* defaults) {
  std::vector<SettingPair> pairs;
  if (defaults == nullptr) return pairs;
  const XmlElement* settings = defaults->first_child("Settings");
  if (settings == nullptr) return pairs;
  for (const XmlElement* setting : settings->children_named("Setting")) {
    const std::string* name = setting->attribute("name");
    if (name == nullptr) continue;
    // A Setting without text is kept with an empty value; only one without a name is skipped.
    pairs.emplace_back(*name, setting->text().value_or(std::string()));
  }
  return pairs;
}

std::vector<SettingPair> defaults_settings_list() {
  return defaults_settings_list_from(load_defaults_xml());
}

std::optional<std::string> defaults_setting(std::string_view name) {
  return setting_of(load_defaults_xml(), name);
}

std::vector<std::pair<OptionId, std::string>> defaults_settings_to_ids(
    std::span<const SettingPair> pairs) {
  std::vector<std::pair<OptionId, std::string>> out;
  for (const auto& [name, value] : pairs) {
    const OptionId id = core::options_id_from_name(name);
    if (id != OptionId::Invalid) out.emplace_back(id, value);
  }
  return out;
}

void defaults_apply_to_options(core::Options& options,
                               std::span<const std::pair<OptionId, std::string>> pairs) {
  bool lock_down = false;
  // A separate first pass, because "Kiosk mode" may stand after settings it has to lock. The first
  // entry alone decides: "2" locks everything, "1" does not, and 0 followed by 2 does not either.
  for (const auto& [id, value] : pairs) {
    if (id != OptionId::KioskMode) continue;
    auto n = core::parse_decimal_i64(core::trim_unicode_whitespace(value));
    lock_down = n && *n > 1;
    break;
  }
  for (const auto& [id, value] : pairs) {
    const bool always_locked = id == OptionId::ConfigLocation || id == OptionId::KioskMode ||
                               id == OptionId::CacheDirectory;
    if (always_locked || lock_down) {
      core::options_set_locked(options, id, value);
    } else {
      core::options_set_string_owned(options, id, value);
    }
  }
}

fs::path resolve_defaults_path(std::string_view text) {
  const std::string_view trimmed = core::trim_unicode_whitespace(text);
  // Names such as ".hidden" or "../x" don't match here and go to the general expansion below.
  if (trimmed == "." || trimmed.starts_with("./") || trimmed.starts_with(".\\")) {
    fs::path base = platform::program_dir().value_or(fs::path("."));
    // Leading separators must go, because joining an absolute path would replace the base:
    // "./conf" leaves "/conf", then "conf", which is put under the program's folder.
    std::string_view rest = trimmed.substr(1);
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
    if (rest.empty()) return base;
    return base / fs::path(std::string(rest));
  }
  return core::expand_local_path(trimmed);
}

std::string format_local_datetime(std::optional<std::chrono::system_clock::time_point> time) {
  if (!time) return {};
  const std::time_t t = std::chrono::system_clock::to_time_t(*time);
  std::tm local{};
  // The reentrant form fills our own buffer, so threads don't share a result. It gives null when
  // the year can't be represented, and the text is then empty.
  if (::localtime_r(&t, &local) == nullptr) return {};
  char buffer[64];
  const std::size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &local);
  return std::string(buffer, n);
}

bool kiosk_blocks_writing(const core::Options& options) {
  return core::options_get_int(options, OptionId::KioskMode) == 2;
}

}  // namespace quillon::storage
