/*
 * Reads an Internet Archive item's flat list of files as a tree of folders, and holds the text
 * rules for addresses, identifiers and times. The list gives full names such as "a/b/c.txt"; a
 * folder's prefix gets a "/" appended, and the names that go on past it are its contents. Listing,
 * key collection and the check for entries share that one match, so they agree on what lies in a
 * folder. Nothing here sends a request or keeps state: callers pass in the parsed "files", and a
 * value that isn't an array counts as no files.
 */
#include "engine/cloud/internetarchive/items.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <unordered_set>

#include "core/decimal.hpp"
#include "core/unicode.hpp"
#include "engine/cloud/address_parts.hpp"
#include "engine/cloud/http_address.hpp"
#include "engine/cloud/json_records.hpp"
#include "engine/cloud/object_key.hpp"
#include "engine/cloud/object_mtime.hpp"
#include "engine/cloud/reply_items.hpp"
#include "engine/cloud/timestamps.hpp"

namespace quillon::engine::cloud::internetarchive {

namespace {

// The part of a file's name below the folder's lead; none for a file elsewhere or the lead
// itself.
std::optional<std::string_view> rest_below(const json& file, std::string_view lead) {
  // The view returned points into the JSON's own string, so it lasts only as long as the file
  // list. With the lead "a/", "a/b.txt" gives "b.txt" and "a/" gives none.
  const json* name = json_member(file, "name");
  if (!name || !name->is_string()) return std::nullopt;
  const std::string_view text = name->get_ref<const std::string&>();
  if (!text.starts_with(lead) || text.size() == lead.size()) return std::nullopt;
  return text.substr(lead.size());
}

// The closing "/" keeps "ab/c" out of the folder "a"; at the item's root the lead is empty and
// every non-empty name matches.
std::string lead_of(std::string_view prefix) {
  return prefix.empty() ? std::string() : fmt::format("{}/", prefix);
}

}  // namespace

std::string archive_https_url(std::string_view text, std::string_view default_host) {
  text = core::trim_unicode_whitespace(text);
  while (text.ends_with('/')) text.remove_suffix(1);
  // Tested after the slashes are gone, so that a text of "/" alone also gets the default host.
  if (text.empty()) text = default_host;
  return cloud_site_base_url(text, 0);
}

bool archive_is_valid_item(std::string_view item) {
  if (item.empty() || item.size() > 100 || item.front() == '.') return false;
  return std::all_of(item.begin(), item.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.';
  });
}

ItemPath archive_resolve_item(std::string_view site_item, const core::ServerPath& folder) {
  auto [item, prefix] = cloud_bucket_and_key(site_item, folder.segments,
                                             [](const std::string& name) { return name; });
  return {std::move(item), std::move(prefix)};
}

std::string archive_encode_path(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // Where char is signed, a byte above 0x7F is negative and would not print as two hex digits.
    // "é" in UTF-8 becomes "%C3%A9".
    const auto byte = static_cast<unsigned char>(c);
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '/' || c == '_' || c == '~';
    if (keep) {
      out += c;
    } else {
      out += fmt::format("%{:02X}", byte);
    }
  }
  return out;
}

std::optional<std::uint64_t> archive_file_size(const json& file) {
  // The archive writes its sizes as texts.
  const json* size = json_member(file, "size");
  return size ? cloud_json_or_text_size(*size) : std::nullopt;
}

std::optional<core::FileTime> archive_file_time(const json& file) {
  // This member may be one text or an array of texts; when none of them can be parsed, the search
  // goes on to "mtime".
  if (const json* stamps = json_member(file, "rclone-mtime")) {
    if (stamps->is_string()) {
      if (auto time = parse_cloud_timestamp(stamps->get_ref<const std::string&>())) return time;
    } else if (stamps->is_array()) {
      for (const json& stamp : *stamps) {
        if (!stamp.is_string()) continue;
        if (auto time = parse_cloud_timestamp(stamp.get_ref<const std::string&>())) return time;
      }
    }
  }
  if (auto seconds = json_text_member(file, "mtime")) return cloud_parse_mtime(*seconds);
  return std::nullopt;
}

std::vector<DirEntry> archive_folder_entries(const json& files, std::string_view prefix) {
  std::vector<DirEntry> entries;
  if (!files.is_array()) return entries;
  const std::string lead = lead_of(prefix);
  std::unordered_set<std::string_view> folders;
  for (const json& file : files) {
    const auto rest = rest_below(file, lead);
    if (!rest) continue;
    if (const auto slash = rest->find('/'); slash != std::string_view::npos) {
      // "a//b" seen from the folder "a" leaves "/b", which would make a folder without a name.
      if (slash == 0) continue;
      const std::string_view folder = rest->substr(0, slash);
      // "x/1" and "x/2" both give "x", and only the first insert succeeds. The set holds folders
      // alone, so a file named "x" still gets its own entry.
      if (folders.insert(folder).second) {
        DirEntry entry;
        entry.name = std::string(folder);
        entry.is_dir = true;
        entries.push_back(std::move(entry));
      }
      continue;
    }
    DirEntry entry;
    entry.name = std::string(*rest);
    entry.size = archive_file_size(file);
    if (auto time = archive_file_time(file)) {
      entry.mtime = std::chrono::time_point_cast<std::chrono::seconds>(*time);
      entry.mtime_precision = kTimePrecisionSecond;
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::vector<std::string> archive_keys_below(const json& files, std::string_view lead,
                                            std::size_t limit) {
  std::vector<std::string> keys;
  if (!files.is_array()) return keys;
  for (const json& file : files) {
    // Tested before a name is added, so a limit of 0 gives an empty result.
    if (keys.size() >= limit) break;
    const auto rest = rest_below(file, lead);
    if (rest && !rest->starts_with('/')) {
      // The full name is returned, not the rest. A rest exists only for a text "name", so the
      // member needs no second check here.
      keys.emplace_back(json_member(file, "name")->get_ref<const std::string&>());
    }
  }
  return keys;
}

bool archive_folder_has_entries(const json& files, std::string_view prefix) {
  // A limit of 1 ends the scan at the first match.
  return !archive_keys_below(files, lead_of(prefix), 1).empty();
}

bool archive_has_file(const json& files, std::string_view key) {
  if (!files.is_array()) return false;
  return std::any_of(files.begin(), files.end(), [&](const json& file) {
    const json* name = json_member(file, "name");
    return name && name->is_string() && name->get_ref<const std::string&>() == key;
  });
}

std::string archive_time_text(core::FileTime time) {
  using namespace std::chrono;
  const auto since = time.time_since_epoch();
  // Rounds down rather than towards zero, which keeps the fraction from going negative before
  // 1970: -0.5 s becomes -1 s and 500000000 ns.
  auto whole = floor<seconds>(since);
  const auto nanos = duration_cast<nanoseconds>(since - whole).count();
  const sys_seconds moment{whole};
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:09}Z", moment, nanos);
}

}  // namespace quillon::engine::cloud::internetarchive
