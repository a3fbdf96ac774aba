// Yandex Disk listings, page by page, and the folder and file changes.

#include <nlohmann/json.hpp>

#include "core/server_path.hpp"
#include "engine/cloud/listing_names.hpp"
#include "engine/cloud/offset_pager.hpp"
#include "engine/cloud/rename_log.hpp"
#include "engine/cloud/reply_body.hpp"
#include "engine/cloud/reply_items.hpp"
#include "engine/cloud/request.hpp"
#include "engine/cloud/sentences.hpp"
#include "engine/cloud/yandex/backend.hpp"

namespace quillon::engine::cloud::yandex {

namespace {

// Returns null when "_embedded" or "items" is missing and also when "items" is not an array, so
// callers can loop over the result unchecked. An empty array is not null, a difference
// path_holds_entries relies on.
const json* embedded_items(const json& reply) {
  const json* embedded = json_member(reply, "_embedded");
  const json* items = embedded ? json_member(*embedded, "items") : nullptr;
  return items && items->is_array() ? items : nullptr;
}

}  // namespace

// Hands the pager a function that fetches one page by offset. The pager is awaited here, so the
// locals the function captures by reference, is_file among them, outlive every call to it.
Task<CloudResult<std::vector<DirEntry>>> YandexBackend::list_folder(
    const CommandContext& ctx, const core::ServerPath& folder) {
  const std::string where = disk_path(folder.segments);
  bool is_file = false;
  auto pages = co_await cloud_fetch_offset_pages<DirEntry>(
      ctx, [&](std::uint64_t offset) -> Task<CloudResult<OffsetPage<DirEntry>>> {
        const std::vector<QueryPair> query = {{"path", where},
                                              {"limit", std::to_string(kListingPageSize)},
                                              {"offset", std::to_string(offset)}};
        auto reply = co_await send_checked(
            ctx, "GET", yandex_api_url(endpoints_.api_base, "/resources", query));
        if (!reply) co_return std::unexpected(reply.error());
        auto value = co_await cloud_parse_json_reply(std::move(*reply), ctx);
        if (!value) co_return std::unexpected(value.error());
        OffsetPage<DirEntry> page;
        // The same address answers for files too. The flag carries that out of the page function,
        // which can only return a page or an error, and it is read once the pager is done.
        if (json_text_member(*value, "type") == "file") {
          is_file = true;
          co_return page;
        }
        if (const json* items = embedded_items(*value)) {
          // Counts what the server sent, not what could be read. Items that yandex_read_resource
          // turns down are still part of the server's numbering, so leaving them out would shift
          // the end test below.
          page.count = items->size();
          for (const auto& item : *items) {
            if (auto entry = yandex_read_resource(item)) page.items.push_back(std::move(*entry));
            // The slash keeps different pages apart: names "ab", "c" give "ab/c/", while "a", "bc"
            // give "a/bc/". An item without a name still adds its slash.
            page.fingerprint += json_text_member(item, "name").value_or("") + '/';
          }
        }
        const json* embedded = json_member(*value, "_embedded");
        const auto total = embedded ? json_count_member(*embedded, "total") : std::nullopt;
        // With a total of 250, offset 200 and 50 items, 250 < 250 ends the listing. Without a
        // total, a full page is taken to mean that more may follow, and a short one ends it.
        page.more = total ? offset + page.count < *total : page.count >= kListingPageSize;
        co_return page;
      });
  if (!pages) co_return std::unexpected(pages.error());
  // Tested only after the error check, since a file otherwise looks like a folder with no entries.
  if (is_file) {
    cloud_log_error(ctx, cloud_sentence(service().protocol, Sentence::FileNotFolder,
                                        {.path = core::server_path_display(folder)}));
    co_return std::unexpected(CommandResult::Failed);
  }
  co_return std::move(*pages);
}

// A folder's reply carries one of its items at most: only the type is read.
Task<CloudResult<PathKind>> YandexBackend::stat_path(const CommandContext& ctx,
                                                     const std::vector<std::string>& path) {
  const std::vector<QueryPair> query = {{"path", disk_path(path)}, {"limit", "1"}};
  // Sent without the status check, because a 404 is an answer here and not a failure. The other
  // statuses are checked by cloud_parse_checked_json after it.
  auto reply = co_await send(ctx, "GET", yandex_api_url(endpoints_.api_base, "/resources", query));
  if (!reply) co_return std::unexpected(reply.error());
  if (reply->status() == 404) co_return PathKind::None;
  auto value = co_await cloud_parse_checked_json(std::move(*reply), ctx);
  if (!value) co_return std::unexpected(value.error());
  // Anything other than "dir", a missing type included, counts as a file.
  co_return json_text_member(*value, "type") == "dir" ? PathKind::Folder : PathKind::File;
}

// A folder there already is answered with a 409.
Task<CloudResult<std::string>> YandexBackend::make_folder(const CommandContext& ctx,
                                                          const std::vector<std::string>& path,
                                                          const CachedItem&) {
  const std::vector<QueryPair> query = {{"path", disk_path(path)}};
  // Plain send, so that the 409 can be read below before cloud_check_status would turn it into an
  // error.
  auto reply = co_await send(ctx, "PUT", yandex_api_url(endpoints_.api_base, "/resources", query));
  if (!reply) co_return std::unexpected(reply.error());
  if (reply->status() == 409) co_return std::string();  // there already
  auto checked = co_await cloud_check_status(std::move(*reply), ctx);
  if (!checked) co_return std::unexpected(checked.error());
  co_return std::string();
}

// One item asked for tells; a reply without the folder's items counts as a folder that holds
// some.
Task<CloudResult<bool>> YandexBackend::path_holds_entries(const CommandContext& ctx,
                                                          const core::ServerPath& folder) {
  const std::vector<QueryPair> query = {{"path", disk_path(folder.segments)}, {"limit", "1"}};
  auto reply =
      co_await send_checked(ctx, "GET", yandex_api_url(endpoints_.api_base, "/resources", query));
  if (!reply) co_return std::unexpected(reply.error());
  auto value = co_await cloud_parse_json_reply(std::move(*reply), ctx);
  if (!value) co_return std::unexpected(value.error());
  const json* items = embedded_items(*value);
  // The null test must come first. With one item asked for, [] gives false, [x] gives true and no
  // array at all gives true.
  co_return !items || !items->empty();
}

// Renames and moves are the same request: full source path in "from", full target path in "path".
// The server is told not to overwrite, so a taken target comes back as a 409.
Task<CommandResult> YandexBackend::move(const CommandContext& ctx, const core::ServerPath& from_dir,
                                        std::string_view from_name, const core::ServerPath& to_dir,
                                        std::string_view to_name) {
  const std::vector<QueryPair> query = {{"from", disk_path(from_dir.segments, from_name)},
                                        {"path", disk_path(to_dir.segments, to_name)},
                                        {"overwrite", "false"}};
  auto reply =
      co_await send(ctx, "POST", yandex_api_url(endpoints_.api_base, "/resources/move", query));
  if (!reply) co_return reply.error();
  // Caught before the general status check so that the user is told which name in which folder is
  // taken.
  if (reply->status() == 409) {
    co_return cloud_refuse_taken(ctx, to_dir, to_name);
  }
  auto checked = co_await cloud_check_status(std::move(*reply), ctx);
  if (!checked) co_return checked.error();
  // An accepted request need not be a finished one, so the reply goes to finish_operation, and Ok
  // is returned only when that succeeds too.
  auto finished = co_await finish_operation(ctx, std::move(*checked));
  co_return finished ? CommandResult::Ok : finished.error();
}

}  // namespace quillon::engine::cloud::yandex
