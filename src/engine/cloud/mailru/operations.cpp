// Mail.ru Cloud listings (one reply a folder) and changes: deletes through the web API, folders
// and renames through the meta server.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/server_path.hpp"
#include "engine/cloud/folder_making.hpp"
#include "engine/cloud/listing_names.hpp"
#include "engine/cloud/mailru/backend.hpp"
#include "engine/cloud/rename_log.hpp"
#include "engine/cloud/reply_items.hpp"
#include "engine/cloud/request.hpp"
#include "engine/cloud/sentences.hpp"
#include "engine/cloud/slash_path.hpp"

namespace quillon::engine::cloud::mailru {

namespace {

// A whole folder in one reply.
constexpr std::uint64_t kWholeFolder = 2147483647;

}  // namespace

// A file at the path is an error, logged here. A reply with no body, or whose body holds no list
// array, gives an empty array, the same as an empty folder. The limit goes to the server
// unchanged: list_folder asks for everything at once, path_holds_entries for a single item.
Task<CloudResult<json>> MailruBackend::list_items(const CommandContext& ctx,
                                                  const std::string& path, std::uint64_t limit) {
  auto reply = co_await api_request(ctx, "folder", path, fmt::format("&offset=0&limit={}", limit));
  if (!reply) co_return std::unexpected(reply.error());
  const json* body = json_member(*reply, "body");
  // This request can answer for a file too, so the kind is looked at before the list. Without the
  // check, a file whose body has no list would pass for an empty folder.
  if (body && json_text_member(*body, "kind") == "file") {
    cloud_log_error(ctx,
                    cloud_sentence(service().protocol, Sentence::FileNotFolder, {.path = path}));
    co_return std::unexpected(CommandResult::Failed);
  }
  const json* list = body ? json_member(*body, "list") : nullptr;
  // The list is handed back by value, since the reply it belongs to ends with this coroutine.
  co_return list && list->is_array() ? *list : json::array();
}

Task<CloudResult<void>> MailruBackend::remove_item(const CommandContext& ctx,
                                                   const std::string& path) {
  auto reply = co_await api_request(ctx, "file/remove", path, "");
  if (!reply) co_return std::unexpected(reply.error());
  // The service can refuse inside a reply that api_request let through, so the status in the JSON
  // is read as well: 200 is success, any other number compared here is a failure. A reply without
  // an integer status counts as done.
  if (const json* status = json_member(*reply, "status"); status && status->is_number_integer()) {
    // The JSON library keeps parsed non-negative integers as unsigned. The bound keeps a number
    // past INT64_MAX from turning negative when it is read as signed.
    const bool fits = !status->is_number_unsigned() ||
                      status->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX);
    if (fits && status->get<std::int64_t>() != 200) {
      cloud_log_error(ctx, fmt::format("Mail.ru couldn't delete {} (error {}).", path,
                                       status->get<std::int64_t>()));
      co_return std::unexpected(CommandResult::Failed);
    }
  }
  co_return CloudResult<void>{};
}

// Limit 0 asks for the kind without any entries. A failed request comes back as an error, not as
// false: make_folder and replace_file decide by this answer whether a name is held by a file, and
// must stop when it isn't known.
Task<CloudResult<bool>> MailruBackend::is_file(const CommandContext& ctx, const std::string& path) {
  auto reply = co_await api_request(ctx, "folder", path, "&offset=0&limit=0");
  if (!reply) co_return std::unexpected(reply.error());
  const json* body = json_member(*reply, "body");
  co_return body != nullptr&& json_text_member(*body, "kind") == "file";
}

Task<CloudResult<std::vector<DirEntry>>> MailruBackend::list_folder(
    const CommandContext& ctx, const core::ServerPath& folder) {
  auto items = co_await list_items(ctx, cloud_slash_path(folder.segments), kWholeFolder);
  if (!items) co_return std::unexpected(items.error());
  std::vector<DirEntry> entries;
  entries.reserve(items->size());
  for (const auto& item : *items) {
    // Items mailru_read_item can't turn into an entry are left out, so the result may be shorter
    // than the reply.
    if (auto entry = mailru_read_item(item)) entries.push_back(std::move(*entry));
  }
  co_return entries;
}

// The full path is tried first, which costs one request when the parent exists. Only status 1
// starts the walk from the top. With /a present and /a/b/c wanted, the first try gives 1, then /a
// gives 4 (a folder, accepted), /a/b gives 0 and /a/b/c gives 0. The returned string is empty on
// each success, and the cached parent isn't used.
Task<CloudResult<std::string>> MailruBackend::make_folder(const CommandContext& ctx,
                                                          const std::vector<std::string>& path,
                                                          const CachedItem&) {
  // The folder at `at` asked for: made or there (0, 9), its name taken (4: by a folder, the one
  // asked for, or by a file, refused), its parent missing (1, handed back), or refused in the
  // status's sentence.
  const auto create = [&](const CommandContext& c,
                          const std::vector<std::string>& at) -> Task<CloudResult<std::uint8_t>> {
    auto status = co_await meta_request(c, mailru_create_folder_request(cloud_slash_path(at)));
    // Status 1 goes back unlogged because its meaning depends on the caller: a cue to walk the
    // levels after the first try, a failure inside the walk.
    if (!status || *status == 0 || *status == 9 || *status == 1) co_return status;
    if (*status != 4) {
      cloud_log_error(c,
                      *status == 10
                          ? std::string("Mail.ru doesn't allow this folder name.")
                          : fmt::format("Mail.ru couldn't create the folder (error {}).", *status));
      co_return std::unexpected(CommandResult::Failed);
    }
    auto file = co_await is_file(c, cloud_slash_path(at));
    if (!file) co_return std::unexpected(file.error());
    if (*file) {
      cloud_log_error(c, file_in_the_way(at));
      co_return std::unexpected(CommandResult::Failed);
    }
    co_return status;
  };
  auto status = co_await create(ctx, path);
  if (!status) co_return std::unexpected(status.error());
  // Whatever else is left here (0, 4 or 9) means the folder exists, as create turned the other
  // statuses into errors.
  if (*status != 1) co_return std::string();
  // The parent is missing: each level from the top, the folder itself last, each its own
  // making, so that a level the server refuses is the one said.
  core::ServerPath folder = core::server_path_root(core::ServerType::Unix);
  for (const auto& segment : path) {
    folder.segments.push_back(segment);
    FolderMaking making(ctx, folder);
    auto level = co_await create(making.context(), folder.segments);
    // The level above was just accepted, so a missing parent is now a real failure. Left as it is,
    // the 1 would count as success below, because status holds a value.
    if (level && *level == 1) {
      cloud_log_error(making.context(),
                      fmt::format("Mail.ru couldn't create the folder (error {}).", *level));
      level = std::unexpected(CommandResult::Failed);
    }
    // Ended before the early return, so that a failed level is closed with its own result too.
    making.end(level ? CommandResult::Ok : level.error());
    if (!level) co_return std::unexpected(level.error());
  }
  co_return std::string();
}

// One item asked for tells.
Task<CloudResult<bool>> MailruBackend::path_holds_entries(const CommandContext& ctx,
                                                          const core::ServerPath& folder) {
  // The raw items are counted, so one that list_folder would leave out still makes the folder
  // count as filled.
  auto items = co_await list_items(ctx, cloud_slash_path(folder.segments), 1);
  if (!items) co_return std::unexpected(items.error());
  co_return !items->empty();
}

// The kind is ignored: files and folders are deleted by the same call.
Task<CloudResult<void>> MailruBackend::remove_path(const CommandContext& ctx,
                                                   const std::vector<std::string>& path, PathKind) {
  co_return co_await remove_item(ctx, cloud_slash_path(path));
}

// Both full paths go into one request, so a new name and a new folder can be given together. A
// taken target is reported, not replaced as an upload does in replace_file.
Task<CommandResult> MailruBackend::move(const CommandContext& ctx, const core::ServerPath& from_dir,
                                        std::string_view from_name, const core::ServerPath& to_dir,
                                        std::string_view to_name) {
  auto status = co_await meta_request(
      ctx, mailru_rename_request(cloud_slash_path(from_dir.segments, from_name),
                                 cloud_slash_path(to_dir.segments, to_name)));
  if (!status) co_return status.error();
  switch (*status) {
    case 0:
      co_return CommandResult::Ok;
    case 1:
      cloud_log_error(ctx, "The item to rename doesn't exist.");
      break;
    case 4:
      cloud_log_taken(ctx, core::server_path_format_file(to_dir, to_name));
      break;
    default:
      cloud_log_error(ctx, fmt::format("Mail.ru couldn't rename the item (error {}).", *status));
  }
  co_return CommandResult::Failed;
}

}  // namespace quillon::engine::cloud::mailru
