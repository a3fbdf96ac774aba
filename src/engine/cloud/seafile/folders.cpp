// Libraries and folders of the Seafile backend: the library table, opening (and unlocking)
// a library, folder listings, making and renaming folders, file operations, and the family's
// listing and removal hooks and the mkdir built on them.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/server_path.hpp"
#include "engine/cloud/epoch_time.hpp"
#include "engine/cloud/json_records.hpp"
#include "engine/cloud/list_items.hpp"
#include "engine/cloud/reply_body.hpp"
#include "engine/cloud/seafile/backend.hpp"
#include "engine/cloud/slash_path.hpp"
#include "engine/prompt.hpp"

namespace quillon::engine::cloud::seafile {

namespace {

// Query pairs built outside coroutine frames (g++ 12 cannot keep a braced list's array in
// one).
std::vector<QueryPair> pairs(std::string name, std::string value) {
  std::vector<QueryPair> out;
  out.emplace_back(std::move(name), std::move(value));
  return out;
}
// The first pair goes through the two-argument overload, so pairs keep the order they are given
// in.
std::vector<QueryPair> pairs(std::string name, std::string value, std::string name2,
                             std::string value2) {
  std::vector<QueryPair> out = pairs(std::move(name), std::move(value));
  out.emplace_back(std::move(name2), std::move(value2));
  return out;
}

// `retry` changes only the wording. The caller sets it once a typed password has been refused, so
// a refused stored key still leads to the plain first question.
QuestionsPrompt library_password_prompt(const std::string& name, bool retry) {
  QuestionsPrompt prompt;
  prompt.instruction = retry
                           ? fmt::format(
                                 "That password didn't work. Enter the password for the encrypted "
                                 "library {}.",
                                 name)
                           : fmt::format("Enter the password for the encrypted library {}.", name);
  prompt.questions.push_back(PromptQuestion{"Library password", false});
  return prompt;
}

std::string display(const core::ServerPath& path) { return core::server_path_display(path); }

}  // namespace

// --- Listing items -----------------------------------------------------------------------

bool seafile_listing_has_name(const std::vector<json>& listing, std::string_view name) {
  return seafile_listing_find_name(listing, name).has_value();
}

// Compares names exactly, case included, and skips items that are not objects or have no string
// name. The first match is returned as a copy, so it stays valid after the listing is gone.
std::optional<json> seafile_listing_find_name(const std::vector<json>& listing,
                                              std::string_view name) {
  for (const auto& item : listing) {
    if (!item.is_object()) continue;
    const auto found = item.find("name");
    if (found != item.end() && found->is_string() && found->get_ref<const std::string&>() == name) {
      return item;
    }
  }
  return std::nullopt;
}

// Reads "mtime" as whole seconds since the epoch. A missing, fractional or textual value gives no
// time rather than an error, so the entry is still listed without a date.
std::optional<core::FileTime> seafile_mtime(const json& item) {
  if (!item.is_object()) return std::nullopt;
  const auto found = item.find("mtime");
  if (found == item.end()) return std::nullopt;
  std::int64_t seconds = 0;
  if (found->is_number_unsigned()) {
    // The JSON library keeps unsigned numbers apart from signed ones. A value above INT64_MAX,
    // such as 9223372036854775808, would turn negative in the cast below, so it counts as no time.
    if (found->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    seconds = static_cast<std::int64_t>(found->get<std::uint64_t>());
  } else if (found->is_number_integer()) {
    seconds = found->get<std::int64_t>();
  } else {
    return std::nullopt;
  }
  return cloud_time_from_epoch_seconds(seconds);
}

// Libraries appear as folders at the root of the tree. An item without a string name gives
// nothing, and the caller leaves it out of the listing.
std::optional<DirEntry> seafile_library_entry(const json& item) {
  if (!item.is_object()) return std::nullopt;
  const auto name = item.find("name");
  if (name == item.end() || !name->is_string()) return std::nullopt;
  return cloud_folder_entry(name->get<std::string>(), seafile_mtime(item));
}

// Needs both a string name and a type of exactly "dir" or "file"; anything else gives nothing and
// is dropped from the listing instead of being shown as the wrong kind.
std::optional<DirEntry> seafile_folder_entry(const json& item) {
  if (!item.is_object()) return std::nullopt;
  const auto name = item.find("name");
  const auto type = item.find("type");
  if (name == item.end() || !name->is_string() || type == item.end() || !type->is_string()) {
    return std::nullopt;
  }
  const std::string& kind = type->get_ref<const std::string&>();
  if (kind != "dir" && kind != "file") return std::nullopt;
  // The helper builds a folder entry, so the kind is set again from the reply, and a size is read
  // for files only.
  DirEntry entry = cloud_folder_entry(name->get<std::string>(), seafile_mtime(item));
  entry.is_dir = kind == "dir";
  if (!entry.is_dir) {
    entry.size = cloud_json_size_member(item, "size");
  }
  return entry;
}

// --- Libraries ---------------------------------------------------------------------------

Task<SeafileResult<std::vector<json>>> SeafileBackend::seafile_load_libraries(
    const CommandContext& ctx) {
  // Refills the name-to-id table that seafile_open_library and run_mkdir look names up in, and
  // hands the raw items back for the root listing.
  auto reply = co_await seafile_send_json(ctx, seafile_call("GET", "api2/repos/"));
  if (!reply) co_return std::unexpected(reply.error());
  // Cleared only once the reply is in, so a failed request leaves the earlier table usable. A
  // reply that is not an array empties the table and gives an empty list.
  libraries_.clear();
  std::vector<json> items;
  if (!reply->is_array()) co_return items;
  for (auto& item : *reply) {
    if (item.is_object()) {
      const auto name = item.find("name");
      const auto id = item.find("id");
      if (name != item.end() && name->is_string() && id != item.end() && id->is_string()) {
        const auto encrypted = item.find("encrypted");
        // Keyed by name: if two libraries share one, the later item in the reply wins. "encrypted"
        // counts only as a JSON true; when it is missing or of another type, the library is opened
        // without a password.
        libraries_[name->get<std::string>()] = LibraryInfo{
            id->get<std::string>(),
            encrypted != item.end() && encrypted->is_boolean() && encrypted->get<bool>()};
      }
    }
    // Moved last, because the iterators read above point into this item. Items that did not
    // qualify for the table are still returned.
    items.push_back(std::move(item));
  }
  co_return items;
}

// Turns a library name into its id, first unlocking an encrypted library if needed. The other
// operations call this before any request that needs the id, so the password prompt can come up
// from any of them.
Task<SeafileResult<std::string>> SeafileBackend::seafile_open_library(const CommandContext& ctx,
                                                                      const std::string& name) {
  if (name.empty()) {
    cloud_log_error(ctx, "Files can only be stored inside a library. Open a library first.");
    co_return std::unexpected(SeafileFailure{0, CommandResult::Failed});
  }
  // The table is fetched again only when the name is not in it, so a known library costs no
  // request here.
  if (!libraries_.contains(name)) {
    auto loaded = co_await seafile_load_libraries(ctx);
    if (!loaded) co_return std::unexpected(loaded.error());
  }
  const auto found = libraries_.find(name);
  if (found == libraries_.end()) {
    cloud_log_error(ctx, fmt::format("Library not found: {}", name));
    co_return std::unexpected(SeafileFailure{0, CommandResult::Failed});
  }
  // Copied out of the table: the prompt and the unlock request below suspend this coroutine, and a
  // reload in the meantime would clear the map and leave `found` dangling.
  const LibraryInfo library = found->second;
  if (!library.encrypted) co_return library.id;
  const auto now = clock_();
  // An earlier unlock is trusted up to and including kUnlockLifetime after it was recorded; past
  // that, the password is sent again.
  if (const auto unlocked = unlocked_libraries_.find(library.id);
      unlocked != unlocked_libraries_.end() && now - unlocked->second <= kUnlockLifetime) {
    co_return library.id;
  }

  std::optional<std::string> candidate;
  // The stored key goes first and without a question. It is tried at most once per call, since a
  // refusal clears the candidate and each later round asks the user.
  if (!library_key_.empty()) candidate = library_key_;
  bool typed = false;
  bool typed_refused = false;
  for (;;) {
    if (!candidate) {
      EnginePrompt prompt = library_password_prompt(name, typed_refused);
      auto answer = co_await engine_ask_user(ctx, std::move(prompt));
      const auto* fields = answer ? std::get_if<QuestionsAnswer>(&*answer) : nullptr;
      // No answer, an answer of another kind and a declined prompt all end as Cancelled, the only
      // way out of the loop when passwords keep being refused.
      if (fields == nullptr || fields->declined) {
        co_return std::unexpected(SeafileFailure{0, CommandResult::Cancelled});
      }
      // An answer without responses is sent as an empty password, leaving the server to refuse it.
      candidate = fields->responses.empty() ? std::string() : fields->responses.front();
      typed = true;
    }
    send_log(ctx, LogKind::Status, fmt::format("Unlocking the library {}\u2026", name));
    auto reply = co_await seafile_send_checked(
        ctx, seafile_call("POST", fmt::format("api2/repos/{}/", library.id), {},
                          form_urlencode(pairs("password", *candidate)),
                          "application/x-www-form-urlencoded", true));
    // Status 409 is accepted just like a successful reply. The time is taken afresh here, so time
    // spent at the prompt does not shorten the unlock.
    if (reply || reply.error().status == 409) {
      unlocked_libraries_[library.id] = clock_();
      // A typed password is kept only after it worked. It then becomes the first candidate for the
      // next encrypted library, and for this one when its unlock runs out.
      if (typed) library_key_ = *candidate;
      co_return library.id;
    }
    // Only 400 is read as a wrong password and leads to another question; any other failure would
    // not be cured by asking again, so it goes to the caller.
    if (reply.error().status != 400) co_return std::unexpected(reply.error());
    cloud_log_error(ctx, fmt::format("The password for the library {} is wrong.", name));
    typed_refused = typed_refused || typed;
    candidate.reset();
  }
}

// --- Folders -----------------------------------------------------------------------------

Task<SeafileResult<FolderListing>> SeafileBackend::seafile_list_folder(
    const CommandContext& ctx, const std::string& library_id, const std::string& path) {
  // The two server generations differ in address and in reply shape: version 6 answers with the
  // bare array of entries, later ones with an object holding it under "dirent_list". The parsing
  // below must follow the same switch.
  auto request =
      is_version_6_
          ? seafile_call("GET", fmt::format("api2/repos/{}/dir/", library_id), pairs("p", path))
          : seafile_call("GET", fmt::format("api/v2.1/repos/{}/dir/", library_id),
                         pairs("p", path, "recursive", "0"));
  auto reply = co_await seafile_send_checked(ctx, std::move(request));
  FolderListing listing;
  if (!reply) {
    // A missing folder is a result here, not an error. folder_items reports it as a failure, while
    // a move takes a missing target folder as one still to be made.
    if (reply.error().status != 404) co_return std::unexpected(reply.error());
    listing.found = false;
    co_return listing;
  }
  // Read before the reply is moved into the parser, as a parse failure still has to report the
  // status.
  const std::uint16_t status = reply->status();
  auto parsed = co_await cloud_parse_json_reply(std::move(*reply), ctx);
  if (!parsed) co_return std::unexpected(SeafileFailure{status, parsed.error()});
  json* items = nullptr;
  if (is_version_6_) {
    items = &*parsed;
  } else if (parsed->is_object()) {
    if (const auto found = parsed->find("dirent_list"); found != parsed->end()) items = &*found;
  }
  if (items != nullptr && items->is_array()) {
    for (auto& item : *items) listing.entries.push_back(std::move(item));
  }
  co_return listing;
}

// Works down from the library root, checking each level and creating those that are missing, as
// each parent must exist before its child.
Task<SeafileResult<void>> SeafileBackend::seafile_make_folders(const CommandContext& ctx,
                                                               const std::string& library_id,
                                                               const std::string& path) {
  std::string current;
  std::size_t start = 0;
  // For "/docs/2024" the segments are "", "docs" and "2024", giving requests for "/docs" and then
  // "/docs/2024". Empty segments are skipped, so "/" makes no request and doubled or trailing
  // slashes do no harm. With no slash left, `start` ends one past the size and stops the loop.
  while (start <= path.size()) {
    const std::size_t slash = std::min(path.find('/', start), path.size());
    const std::string segment = path.substr(start, slash - start);
    start = slash + 1;
    if (segment.empty()) continue;
    current += "/" + segment;
    auto exists = co_await seafile_send_checked(
        ctx, seafile_call("GET", fmt::format("api/v2.1/repos/{}/dir/detail/", library_id),
                          pairs("path", current)));
    if (exists) continue;
    // Only a 404 means the folder has to be made. After any other failure its state is unknown, so
    // nothing is created.
    if (exists.error().status != 404) co_return std::unexpected(exists.error());
    send_log(ctx, LogKind::Status, fmt::format("Creating folder {}\u2026", current));
    auto made = co_await seafile_send_checked(
        ctx,
        seafile_call("POST", fmt::format("api2/repos/{}/dir/", library_id), pairs("p", current),
                     "operation=mkdir", "application/x-www-form-urlencoded"));
    if (!made) co_return std::unexpected(made.error());
  }
  co_return SeafileResult<void>{};
}

Task<SeafileResult<void>> SeafileBackend::seafile_rename_folder(const CommandContext& ctx,
                                                                const std::string& library_id,
                                                                const std::string& path,
                                                                const std::string& new_name) {
  // `path` is the full path inside the library, while `new_name` is a bare name. It is
  // form-encoded because a name may hold "&" or "=", which would otherwise split the body.
  auto reply = co_await seafile_send_checked(
      ctx, seafile_call("POST", fmt::format("api2/repos/{}/dir/", library_id), pairs("p", path),
                        form_urlencode(pairs("operation", "rename", "newname", new_name)),
                        "application/x-www-form-urlencoded"));
  if (!reply) co_return std::unexpected(reply.error());
  co_return SeafileResult<void>{};
}

Task<SeafileResult<json>> SeafileBackend::seafile_file_operation(const CommandContext& ctx,
                                                                 const std::string& library_id,
                                                                 const std::string& path,
                                                                 const json& body) {
  // Shared by file renames and moves; the "operation" in the body decides which. The parsed reply
  // is returned because a move reads the file's resulting name from it.
  co_return co_await seafile_send_json(
      ctx, seafile_call("POST", fmt::format("api/v2.1/repos/{}/file/", library_id),
                        pairs("p", path), body.dump(), "application/json"));
}

// --- Operations --------------------------------------------------------------------------

Task<CloudResult<std::vector<json>>> SeafileBackend::folder_items(const CommandContext& ctx,
                                                                  const core::ServerPath& folder) {
  const SeafilePath where = seafile_path(folder.segments);
  auto id = co_await seafile_open_library(ctx, where.library);
  if (!id) co_return std::unexpected(id.error().kind);
  auto items = co_await seafile_list_folder(ctx, *id, where.inner);
  if (!items) co_return std::unexpected(items.error().kind);
  // seafile_list_folder leaves a missing folder unreported, so the message is written here, where
  // the full path is known.
  if (!items->found) {
    cloud_log_error(ctx, fmt::format("Folder not found: {}", display(folder)));
    co_return std::unexpected(CommandResult::Failed);
  }
  co_return std::move(items->entries);
}

Task<CloudResult<std::vector<DirEntry>>> SeafileBackend::list_folder(
    const CommandContext& ctx, const core::ServerPath& folder) {
  std::vector<DirEntry> entries;
  // An empty library name means the root, whose entries are the libraries. This also refreshes the
  // table, so later calls can open what was listed.
  if (seafile_path(folder.segments).library.empty()) {
    auto libraries = co_await seafile_load_libraries(ctx);
    if (!libraries) co_return std::unexpected(libraries.error().kind);
    for (const auto& item : *libraries) {
      if (auto entry = seafile_library_entry(item)) entries.push_back(std::move(*entry));
    }
    co_return entries;
  }
  auto items = co_await folder_items(ctx, folder);
  if (!items) co_return std::unexpected(items.error());
  for (const auto& item : *items) {
    if (auto entry = seafile_folder_entry(item)) entries.push_back(std::move(*entry));
  }
  co_return entries;
}

Task<CommandResult> SeafileBackend::run_mkdir(const CommandContext& ctx,
                                              const core::ServerPath& path) {
  const SeafilePath where = seafile_path(path.segments);
  // The root is always there, so there is nothing to make.
  if (where.library.empty()) co_return CommandResult::Ok;
  if (!libraries_.contains(where.library)) {
    auto loaded = co_await seafile_load_libraries(ctx);
    if (!loaded) co_return loaded.error().kind;
  }
  // Checked twice on purpose: the first miss may only mean an outdated table, and only a miss
  // after the reload creates a library.
  if (!libraries_.contains(where.library)) {
    send_log(ctx, LogKind::Status, fmt::format("Creating library {}\u2026", where.library));
    json body = json::object();
    body["name"] = where.library;
    body["desc"] = "";
    body["passwd"] = "";
    auto created = co_await seafile_send_json(
        ctx, seafile_call("POST", "api2/repos/", {}, body.dump(), "application/json"));
    if (!created) co_return created.error().kind;
    // The creation reply is not read for an id; the reload puts the new library in the table,
    // where seafile_open_library finds it below.
    auto loaded = co_await seafile_load_libraries(ctx);
    if (!loaded) co_return loaded.error().kind;
  }
  // The library is a folder; below it, a file on the path is refused before anything is made.
  const CommandResult free = co_await refuse_file_on_path(ctx, path.segments, 1);
  if (free != CommandResult::Ok) co_return free;
  auto id = co_await seafile_open_library(ctx, where.library);
  if (!id) co_return id.error().kind;
  auto made = co_await seafile_make_folders(ctx, *id, where.inner);
  co_return made ? CommandResult::Ok : made.error().kind;
}

Task<CloudResult<bool>> SeafileBackend::path_holds_entries(const CommandContext& ctx,
                                                           const core::ServerPath& folder) {
  auto items = co_await folder_items(ctx, folder);
  if (!items) co_return std::unexpected(items.error());
  // Counts raw items, including those list_folder would drop, so a folder holding only entries of
  // an unknown type is not taken for empty. A missing folder is an error, not "empty".
  co_return !items->empty();
}

Task<CloudResult<void>> SeafileBackend::remove_path(const CommandContext& ctx,
                                                    const std::vector<std::string>& path,
                                                    PathKind kind) {
  const SeafilePath where = seafile_path(path);
  auto id = co_await seafile_open_library(ctx, where.library);
  if (!id) co_return std::unexpected(id.error().kind);
  RequestBuilder request;
  // Files are told apart first, so the branch that deletes a whole library is reached only for a
  // non-file path whose inner part is "/".
  if (kind == PathKind::File) {
    request =
        seafile_call("DELETE", fmt::format("api2/repos/{}/file/", *id), pairs("p", where.inner));
  } else if (where.inner == "/") {
    // The library itself: the whole library goes.
    libraries_.erase(where.library);
    // With its table entry already gone, the next use of this name reloads the table instead of
    // relying on the old id, whether or not the delete succeeds.
    request = seafile_call("DELETE", fmt::format("api2/repos/{}/", *id));
  } else {
    request =
        seafile_call("DELETE", fmt::format("api2/repos/{}/dir/", *id), pairs("p", where.inner));
  }
  auto reply = co_await seafile_send_checked(ctx, std::move(request));
  if (!reply) {
    // The check says nothing of a 404, which would leave a failed delete without a word.
    if (kind == PathKind::File && reply.error().status == 404) {
      cloud_log_error(ctx, fmt::format("File not found: {}", cloud_slash_path(path)));
    }
    co_return std::unexpected(reply.error().kind);
  }
  co_return CloudResult<void>{};
}

}  // namespace quillon::engine::cloud::seafile
