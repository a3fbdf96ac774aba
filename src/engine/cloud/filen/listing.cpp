// Filen listings: the items of a folder with their metadata decrypted, their names checked,
// and the uuids of subfolders kept in the path cache; paths resolved through it.
#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>

#include "core/unicode.hpp"
#include "engine/cloud/clock.hpp"
#include "engine/cloud/epoch_time.hpp"
#include "engine/cloud/filen/backend.hpp"
#include "engine/cloud/folder_walk.hpp"
#include "engine/cloud/json_numbers.hpp"
#include "engine/cloud/listing_names.hpp"
#include "engine/cloud/reply_body.hpp"
#include "engine/cloud/reply_items.hpp"
#include "engine/cloud/request.hpp"
#include "engine/cloud/sole_item.hpp"

namespace quillon::engine::cloud::filen {

namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// Text that decrypts but isn't a JSON object counts as unreadable, just like text no key opens, so
// callers have a single failure to handle.
std::optional<json> metadata_object(const FilenKeyring& keys, const std::string& sealed) {
  const auto plain = filen_decrypt_metadata(keys, sealed);
  if (!plain) return std::nullopt;
  json parsed = cloud_json_or_null(*plain);
  if (!parsed.is_object()) return std::nullopt;
  return parsed;
}

// A missing member and one that holds no usable number both give none, which lets callers fall
// back to another field.
std::optional<std::int64_t> integer(const json& object, const char* name) {
  const json* value = json_member(object, name);
  return value ? filen_json_integer(*value) : std::nullopt;
}

// Without a usable number the entry keeps its default time, and the precision is set only along
// with a time.
void set_time(DirEntry& entry, std::optional<std::int64_t> number,
              std::chrono::system_clock::time_point now) {
  if (!number) return;
  if (auto time = filen_time_from_number(*number, now)) {
    entry.mtime = *time;
    entry.mtime_precision = kTimePrecisionSecond;
  }
}

}  // namespace

// Accepts numbers and numeric strings alike. Unsigned values are tested first because the JSON
// library also counts them as integers, and reading one above the signed maximum as signed would
// turn it negative; here it is capped at kMax.
std::optional<std::int64_t> filen_json_integer(const json& value) {
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    return n > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(n);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) return cloud_cut_to_int64(value.get<double>());
  if (!value.is_string()) return std::nullopt;
  const std::string trimmed(core::trim_unicode_whitespace(value.get_ref<const std::string&>()));
  if (trimmed.empty()) return std::nullopt;
  double number = 0;
  const char* begin = trimmed.data();
  const char* end = begin + trimmed.size();
  // std::from_chars doesn't accept a leading plus sign, so it is stepped over: "+15" reads as 15.
  if (*begin == '+') ++begin;
  const auto [stop, error] = std::from_chars(begin, end, number);
  // The number must fill the whole trimmed string: " 42 " is 42, but "42 MB" is none, not 42.
  if (stop != end) return std::nullopt;
  if (error == std::errc::result_out_of_range) return number < 0 ? kMin : kMax;
  if (error != std::errc()) return std::nullopt;
  return cloud_cut_to_int64(number);
}

// A number may be seconds or milliseconds, and the reading that lands nearer to now wins. With now
// at 1,700,000,000,000 ms, 1,690,000,000 is far off as milliseconds but only 10,000,000,000 ms
// away as seconds, so it is seconds; 1,690,000,000,000 is that close as milliseconds already. A
// tie goes to seconds.
std::optional<core::FileTime> filen_time_from_number(std::int64_t number,
                                                     std::chrono::system_clock::time_point now) {
  using std::chrono::milliseconds;
  const std::int64_t now_ms =
      std::chrono::duration_cast<milliseconds>(now.time_since_epoch()).count();
  const auto distance = [&](std::int64_t value) {
    // The difference is taken in floating point because two int64 values far apart would overflow.
    const long double d = static_cast<long double>(value) - static_cast<long double>(now_ms);
    return d < 0 ? -d : d;
  };
  // The product is first formed in floating point and compared with the int64 limits; the integer
  // multiplication runs only when it can't overflow, otherwise the value is pinned to the nearest
  // limit.
  const long double scaled = static_cast<long double>(number) * 1000;
  const std::int64_t as_seconds_ms = scaled >= 9.2233720368547758e18L    ? kMax
                                     : scaled <= -9.2233720368547758e18L ? kMin
                                                                         : number * 1000;
  if (distance(number) < distance(as_seconds_ms)) return cloud_time_from_epoch_millis(number);
  return cloud_time_from_epoch_seconds(number);
}

// Joins the open fields of an upload with those sealed in its "metadata" text. Without a uuid,
// name, size or key the item is none, and filen_list_folder then counts it as skipped; the other
// fields are optional.
std::optional<FilenFileEntry> filen_read_file_entry(const FilenKeyring& keys, const json& value) {
  const auto sealed = json_text_member(value, "metadata");
  if (!sealed) return std::nullopt;
  auto metadata = metadata_object(keys, *sealed);
  if (!metadata) return std::nullopt;
  FilenFileEntry entry;
  auto uuid = json_text_member(value, "uuid");
  auto name = json_text_member(*metadata, "name");
  if (!uuid || !name) return std::nullopt;
  // The sealed size is preferred, and the open one beside it serves only when the sealed one is
  // missing or unreadable.
  auto size = integer(*metadata, "size");
  if (!size) size = integer(value, "size");
  if (!size) return std::nullopt;
  // A negative size becomes 0, since filen_entries casts it to unsigned and -1 would turn into a
  // huge size.
  entry.size = std::max<std::int64_t>(*size, 0);
  // Zero or a negative time counts as unknown, so the entry shows no time rather than one around
  // 1970.
  if (auto modified = integer(*metadata, "lastModified"); modified && *modified > 0) {
    entry.last_modified = modified;
  }
  entry.bucket = json_text_member(value, "bucket").value_or("");
  entry.region = json_text_member(value, "region").value_or("");
  // A negative or fractional version is ignored and the entry keeps its default.
  if (const json* version = json_member(value, "version");
      version && version->is_number_integer() &&
      (version->is_number_unsigned() || version->get<std::int64_t>() >= 0)) {
    entry.version = version->get<std::uint64_t>();
  }
  auto key = json_text_member(*metadata, "key");
  if (!key) return std::nullopt;
  entry.uuid = std::move(*uuid);
  entry.name = std::move(*name);
  entry.key = std::move(*key);
  entry.metadata = std::move(*metadata);
  return entry;
}

// For folders the sealed JSON sits in the "name" member itself, so the real name is the "name"
// inside the decrypted object. make_folder writes the same shape.
std::optional<FilenFolderEntry> filen_read_folder_entry(const FilenKeyring& keys,
                                                        const json& value) {
  const auto sealed = json_text_member(value, "name");
  if (!sealed) return std::nullopt;
  auto metadata = metadata_object(keys, *sealed);
  if (!metadata) return std::nullopt;
  auto uuid = json_text_member(value, "uuid");
  auto name = json_text_member(*metadata, "name");
  if (!uuid || !name) return std::nullopt;
  FilenFolderEntry entry;
  // The sealed creation time wins if it is positive; otherwise the open "timestamp" is used, which
  // may be absent too.
  if (auto creation = integer(*metadata, "creation"); creation && *creation > 0) {
    entry.time = creation;
  } else {
    entry.time = integer(value, "timestamp");
  }
  entry.uuid = std::move(*uuid);
  entry.name = std::move(*name);
  entry.metadata = std::move(*metadata);
  return entry;
}

// Folders come before files, each group in the order of the reply. One value of now serves for the
// whole list, so the unit of each time is judged against the same moment.
std::vector<DirEntry> filen_entries(const FilenFolderContent& content,
                                    std::chrono::system_clock::time_point now) {
  std::vector<DirEntry> out;
  out.reserve(content.folders.size() + content.files.size());
  for (const auto& folder : content.folders) {
    DirEntry entry;
    entry.name = folder.name;
    entry.is_dir = true;
    set_time(entry, folder.time, now);
    out.push_back(std::move(entry));
  }
  for (const auto& file : content.files) {
    DirEntry entry;
    entry.name = file.name;
    entry.size = static_cast<std::uint64_t>(file.size);
    set_time(entry, file.last_modified, now);
    out.push_back(std::move(entry));
  }
  return out;
}

// --- Folders of the service ----------------------------------------------------------------

Task<FilenResult<FilenFolderContent>> FilenBackend::filen_list_folder(
    const CommandContext& ctx, const std::string& uuid, const std::vector<std::string>& path) {
  const json body = {{"uuid", uuid}};
  auto data = co_await filen_api_request(ctx, "POST", "/v3/dir/content", &body);
  if (!data) co_return std::unexpected(data.error());
  FilenFolderContent content;
  if (const json* uploads = json_member(*data, "uploads"); uploads && uploads->is_array()) {
    // The raw count is added before anything is decrypted, because remove_folder relies on it to
    // see items that never reach the lists.
    content.item_count += uploads->size();
    for (const json& item : *uploads) {
      if (auto file = filen_read_file_entry(keys_, item)) content.files.push_back(std::move(*file));
    }
  }
  if (const json* folders = json_member(*data, "folders"); folders && folders->is_array()) {
    content.item_count += folders->size();
    for (const json& item : *folders) {
      if (auto folder = filen_read_folder_entry(keys_, item)) {
        content.folders.push_back(std::move(*folder));
      }
    }
  }
  // Taken before unusable names are dropped, so the log counts only items that couldn't be read: 5
  // items with 4 read give 1 skipped.
  const std::size_t read = content.files.size() + content.folders.size();
  if (read < content.item_count) {
    send_log(ctx, LogKind::Trace1,
             fmt::format("Skipped {} items that couldn't be decrypted", content.item_count - read));
  }
  // Decrypted names become path segments: those that cannot be one are left out.
  drop_unusable_names(ctx, content.folders);
  drop_unusable_names(ctx, content.files);
  // Caching comes after the dropping, so no unusable name becomes part of a cached path. The path
  // given must be that of the listed folder, as the subfolders are stored beneath it.
  cloud_cache_first_folders(folder_cache_, path, content.folders);
  co_return content;
}

Task<FilenResult<std::optional<std::string>>> FilenBackend::filen_resolve_folder(
    const CommandContext& ctx, const std::vector<std::string>& path) {
  // A refusal on the way is kept here, for the caller to report in Filen's words.
  std::optional<FilenFailure> failed;
  // The walk's callback can return only a general result, so it leaves the detailed failure in the
  // captured variable. It captures by reference, which holds because this coroutine's frame
  // outlives the awaited walk.
  ListSubfolders list = [&](const std::vector<std::string>& parent,
                            const CachedItem& folder) -> Task<CloudResult<void>> {
    auto content = co_await filen_list_folder(ctx, folder.id, parent);
    if (content) co_return CloudResult<void>{};
    failed = content.error();
    co_return std::unexpected(CommandResult::Failed);
  };
  auto found = co_await cloud_walk_folders(folder_cache_, path, list);
  // Checked before the walk's own result, which would only say Failed and lose the details. The
  // remaining errors come from the walk itself, and an empty result means the path doesn't exist.
  if (failed) co_return std::unexpected(*failed);
  if (!found) co_return std::unexpected(FilenFailure(found.error()));
  if (!*found) co_return std::optional<std::string>{};
  co_return (*found)->id;
}

// For callers that can't go on without the folder: a missing one is logged with its path and
// becomes a failure, where filen_resolve_folder returns an empty success.
Task<FilenResult<std::string>> FilenBackend::filen_require_folder(const CommandContext& ctx,
                                                                  const core::ServerPath& path) {
  co_return cloud_found_or(co_await filen_resolve_folder(ctx, path.segments), [&] {
    cloud_log_error(ctx, fmt::format("Not found: {}", core::server_path_display(path)));
    return FilenFailure(CommandResult::Failed);
  });
}

Task<FilenResult<FilenBackend::FoundItem>> FilenBackend::filen_find_item(
    const CommandContext& ctx, const core::ServerPath& parent, std::string_view name) {
  auto uuid = co_await filen_require_folder(ctx, parent);
  if (!uuid) co_return std::unexpected(uuid.error());
  auto content = co_await filen_list_folder(ctx, *uuid, parent.segments);
  if (!content) co_return std::unexpected(content.error());
  FoundItem found;
  found.parent_uuid = std::move(*uuid);
  // The content moves in before the search, because the pointers set below refer to elements
  // inside found.content. They are valid only while that content lives and its lists stay
  // unchanged.
  found.content = std::move(*content);
  for (const auto& file : found.content.files) {
    if (file.name != name) continue;
    // The first match is kept and the count runs on: two files of one name give files_named 2 and
    // a pointer to the first, so the caller can tell an ambiguous name from a unique one. Names
    // must match exactly, case included.
    if (found.files_named++ == 0) found.file = &file;
  }
  // Folders are counted apart from files, so each caller can look at just the kind it works on. No
  // match is no failure here: the pointer keeps its default and the count stays 0.
  for (const auto& folder : found.content.folders) {
    if (folder.name != name) continue;
    if (found.folders_named++ == 0) found.folder = &folder;
  }
  co_return found;
}

// Resolves the path, fetches the content and converts it, passing on the first failure. Items that
// couldn't be read are absent from the result without making it fail.
Task<FilenBackend::FolderEntries> FilenBackend::list_whole(const CommandContext& ctx,
                                                           const core::ServerPath& folder, bool) {
  auto uuid = co_await filen_require_folder(ctx, folder);
  if (!uuid) co_return std::unexpected(uuid.error());
  auto content = co_await filen_list_folder(ctx, *uuid, folder.segments);
  if (!content) co_return std::unexpected(content.error());
  co_return filen_entries(*content, cloud_now());
}

}  // namespace quillon::engine::cloud::filen
