// The File Fabric backend's address and sign-in, its calls with the fabric's busy and expired
// replies, the session token, the wait for background tasks, folder contents in pages, paths
// through the path cache, listings, and the folder and file operations.
#include "engine/cloud/filefabric/backend.hpp"

#include <fmt/format.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <nlohmann/json.hpp>

#include "core/base64.hpp"
#include "core/decimal.hpp"
#include "core/unicode.hpp"
#include "engine/cloud/clock.hpp"
#include "engine/cloud/epoch_time.hpp"
#include "engine/cloud/folder_paths.hpp"
#include "engine/cloud/http_address.hpp"
#include "engine/cloud/json_records.hpp"
#include "engine/cloud/list_items.hpp"
#include "engine/cloud/listing_names.hpp"
#include "engine/cloud/log_lines.hpp"
#include "engine/cloud/offset_pager.hpp"
#include "engine/cloud/rename_steps.hpp"
#include "engine/cloud/reply_body.hpp"
#include "engine/cloud/reply_items.hpp"
#include "engine/cloud/request_bodies.hpp"

namespace quillon::engine::cloud::filefabric {

namespace {

constexpr std::string_view kContentsOptions =
    "filelist|fi_id|fi_pid|fi_name|fi_type|fi_size|fi_contenttype|fi_modified|fi_localtime|trash|"
    "subfolders";
constexpr int kBusyRetries = 3;

}  // namespace

// --- Pure pieces -------------------------------------------------------------------------

std::string filefabric_form_body(std::string_view function, std::string_view token,
                                 const FabricFields& fields) {
  std::vector<QueryPair> pairs = {
      {"function", std::string(function)}, {"token", std::string(token)}, {"apiformat", "json"}};
  pairs.insert(pairs.end(), fields.begin(), fields.end());
  return form_urlencode(pairs);
}

namespace {

std::optional<std::uint64_t> u64_of_text(std::string_view text) {
  text = core::trim_unicode_whitespace(text);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  return core::parse_decimal_u64(text, core::DecimalSign::PlusAllowed);
}

// A count the Fabric writes as a number or a decimal text (a page's total, an item's type).
std::optional<std::uint64_t> u64_of(const JsonScalar& value) {
  if (const auto count = value.as_count()) return count;
  if (const auto text = value.as_text()) return u64_of_text(*text);
  return std::nullopt;
}

}  // namespace

std::optional<core::FileTime> filefabric_parse_time(std::string_view text) {
  // "YYYY-MM-DD HH:MM:SS", digits where the layout has them.
  constexpr std::string_view kLayout = "0000-00-00 00:00:00";
  if (text.size() != kLayout.size()) return std::nullopt;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (kLayout[i] == '0' ? !digit : text[i] != kLayout[i]) return std::nullopt;
  }
  auto number = [&](std::size_t at, std::size_t length) {
    int out = 0;
    for (std::size_t i = at; i < at + length; ++i) out = out * 10 + (text[i] - '0');
    return out;
  };
  return cloud_time_from_civil({.year = number(0, 4),
                                .month = static_cast<unsigned>(number(5, 2)),
                                .day = static_cast<unsigned>(number(8, 2)),
                                .hour = static_cast<unsigned>(number(11, 2)),
                                .minute = static_cast<unsigned>(number(14, 2)),
                                .second = static_cast<unsigned>(number(17, 2))});
}

std::string filefabric_time_text(core::FileTime time) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(time);
  const auto day = std::chrono::floor<std::chrono::days>(seconds);
  const std::chrono::year_month_day date{day};
  const std::chrono::hh_mm_ss clock{seconds - day};
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     clock.hours().count(), clock.minutes().count(), clock.seconds().count());
}

std::optional<std::string> filefabric_uploader_url(std::string_view base, std::string_view name,
                                                   std::string_view code) {
  std::string segment = core::base64_encode(name);
  for (std::size_t at = segment.find('/'); at != std::string::npos; at = segment.find('/', at)) {
    segment.replace(at, 1, "%2F");
  }
  const std::string address = fmt::format("{}/cgi-bin/uploader/uploader1.cgi/", base);
  auto parsed = boost::urls::parse_uri(address);
  if (!parsed) return std::nullopt;
  boost::urls::url url(*parsed);
  std::string path(url.encoded_path());
  if (!path.ends_with('/')) return std::nullopt;
  url.set_encoded_path(path + segment);
  url.set_query(code);
  return std::string(url.buffer());
}

namespace {

constexpr std::string_view kFabricPageTop[] = {"status", "statusmessage", "total"};

// The page's envelope, total and length from what the reader took.
FabricPage filefabric_page_head(const JsonRecords& read) {
  enum Top { kStatus, kMessage, kTotal };
  FabricPage page;
  const auto top = read.top();
  page.envelope.status = std::string(top[kStatus].as_text().value_or(""));
  page.envelope.message = std::string(top[kMessage].as_text().value_or(""));
  page.total = u64_of(top[kTotal]);
  page.listed = read.size();
  return page;
}

}  // namespace

std::expected<FabricPage, std::string> filefabric_read_page_head(std::string& text) {
  auto read = cloud_read_json_records(text, "filelist", {}, kFabricPageTop);
  if (!read) return std::unexpected(std::move(read.error()));
  return filefabric_page_head(*read);
}

std::expected<FabricPage, std::string> filefabric_read_page(std::string& text) {
  enum Field { kTrash, kName, kType, kId, kSize, kLocalTime, kModified, kContentType };
  static constexpr std::string_view kFields[] = {"trash",       "fi_name",       "fi_type",
                                                 "fi_id",       "fi_size",       "fi_localtime",
                                                 "fi_modified", "fi_contenttype"};
  auto read = cloud_read_json_records(text, "filelist", kFields, kFabricPageTop);
  if (!read) return std::unexpected(std::move(read.error()));
  FabricPage page = filefabric_page_head(*read);
  cloud_take_records(*read, page.items, [&page](auto f) -> std::optional<FabricItem> {
    const auto name = f[kName].as_text();
    const auto id = f[kId].as_text();
    page.fingerprint += id.value_or("");
    page.fingerprint += '|';
    page.fingerprint += name.value_or("");
    page.fingerprint += '/';
    if (f[kTrash].is_true()) return std::nullopt;
    ++page.outside_trash;
    const auto kind = u64_of(f[kType]);
    if (!name || !kind || *kind > 1) return std::nullopt;
    FabricItem item;
    item.id = std::string(id.value_or(""));
    item.name = std::string(*name);
    item.is_dir = *kind == 1;
    if (!item.is_dir) item.size = cloud_json_or_text_size(f[kSize]);
    for (const Field member : {kLocalTime, kModified}) {
      if (const auto time = f[member].as_text()) {
        if ((item.modified = filefabric_parse_time(*time))) break;
      }
    }
    item.content_type = std::string(f[kContentType].as_text().value_or(""));
    return item;
  });
  return page;
}

// --- Connecting --------------------------------------------------------------------------

Task<CommandResult> FileFabricBackend::configure(const CommandContext& ctx) {
  base_url_ = cloud_site_base_url(site().host, site().port);
  permanent_token_ = std::string(core::trim_unicode_whitespace(credentials().password));
  root_id_ = setting("root_folder_id");
  session_token_.clear();
  reset_cache(CachedItem{root_id_, "", true});
  if (core::trim_unicode_whitespace(site().host).empty()) {
    cloud_log_error(ctx, "Enter the address of your File Fabric.");
    co_return CommandResult::FailedFinal;
  }
  if (permanent_token_.empty()) {
    cloud_log_error(ctx, "Enter your permanent authentication token as the password.");
    co_return CommandResult::FailedFinal;
  }
  cloud_log_opening(ctx, base_url_);
  co_return CommandResult::Ok;
}

Task<CommandResult> FileFabricBackend::sign_in(const CommandContext& ctx) {
  const FabricFields none;
  auto info = co_await filefabric_api_call(ctx, "getApplianceInfo", "*", none);
  if (!info) co_return info.error().kind;
  send_log(ctx, LogKind::Status,
           fmt::format("Connected to {} {}",
                       json_text_member(*info, "sitetitle").value_or("File Fabric"),
                       json_text_member(*info, "softwareversionlabel").value_or("")));
  auto token = co_await filefabric_session_token(ctx, true);
  if (!token) co_return token.error();
  send_log(ctx, LogKind::Status, "Signed in");
  co_return CommandResult::Ok;
}

// --- Calls -------------------------------------------------------------------------------

CloudResult<HttpRequest> FileFabricBackend::filefabric_request(std::string_view function,
                                                               std::string_view token,
                                                               const FabricFields& fields) const {
  const HttpClientPtr& client = http_client();
  if (!client) return std::unexpected(CommandResult::NotConnected);
  return client->post(base_url_ + "/api/rpc.php")
      .body(filefabric_form_body(function, token, fields), "application/x-www-form-urlencoded")
      .mark_secret();
}

Task<std::expected<void, FileFabricBackend::CallError>> FileFabricBackend::filefabric_api_read(
    const CommandContext& ctx, std::string function, std::string token, FabricFields fields,
    const FabricReader& read) {
  for (int busy = 0;;) {
    auto request = filefabric_request(function, token, fields);
    if (!request) co_return std::unexpected(CallError{"", request.error()});
    auto reply = co_await cloud_send_checked(ctx, std::move(*request));
    if (!reply) co_return std::unexpected(CallError{"", reply.error()});
    auto text = co_await cloud_read_body(std::move(*reply), ctx);
    if (!text) co_return std::unexpected(CallError{"", text.error()});
    auto envelope = read(*text);
    if (!envelope) {
      cloud_log_invalid_json(ctx, envelope.error());
      co_return std::unexpected(CallError{"", CommandResult::Failed});
    }
    const std::string& status = envelope->status;
    if (status == "ok") co_return std::expected<void, CallError>{};
    if (status == "error_background" && busy < kBusyRetries) {
      ++busy;
      send_log(ctx, LogKind::Status,
               "The Fabric is busy with an earlier operation, retrying\u2026");
      if (!co_await cloud_wait(ctx, std::chrono::seconds(1 << busy))) {
        co_return std::unexpected(CallError{status, CommandResult::Cancelled});
      }
      continue;
    }
    if (status != "login_token_expired") {
      cloud_log_error(ctx, fmt::format("The Fabric reported an error: {} ({})",
                                       core::trim_unicode_whitespace(envelope->message), status));
    }
    co_return std::unexpected(CallError{status, CommandResult::Failed});
  }
}

namespace {

// A reader that parses the reply as JSON into `value`.
std::function<std::expected<FabricStatus, std::string>(std::string&)> json_reader(json& value) {
  return [&value](std::string& text) -> std::expected<FabricStatus, std::string> {
    auto parsed = cloud_parse_json_text(text);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    value = std::move(*parsed);
    return FabricStatus{json_text_member(value, "status").value_or(""),
                        json_text_member(value, "statusmessage").value_or("")};
  };
}

}  // namespace

Task<std::expected<json, FileFabricBackend::CallError>> FileFabricBackend::filefabric_api_call(
    const CommandContext& ctx, std::string function, std::string token, FabricFields fields) {
  json value;
  const FabricReader read = json_reader(value);
  auto done = co_await filefabric_api_read(ctx, std::move(function), std::move(token),
                                           std::move(fields), read);
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return std::move(value);
}

Task<CloudResult<std::string>> FileFabricBackend::filefabric_session_token(
    const CommandContext& ctx, bool force) {
  if (!force && !session_token_.empty() && session_expiry_ && cloud_now() < *session_expiry_) {
    co_return session_token_;
  }
  send_log(ctx, LogKind::Status, "Getting a session token\u2026");
  const FabricFields fields = {{"authtoken", permanent_token_}};
  auto reply = co_await filefabric_api_call(ctx, "getTokenByAuthToken", "*", fields);
  if (!reply) {
    if (reply.error().kind != CommandResult::Failed) co_return std::unexpected(reply.error().kind);
    cloud_log_error(ctx,
                    "The Fabric didn't accept the token. Create a new permanent token and enter "
                    "it as the password.");
    co_return std::unexpected(CommandResult::FailedFinal);
  }
  auto token = json_text_member(*reply, "token");
  if (!token || token->empty()) {
    cloud_log_error(ctx, "The Fabric returned no session token.");
    co_return std::unexpected(CommandResult::FailedFinal);
  }
  session_token_ = std::move(*token);
  session_expiry_ = cloud_now() + kSessionLife;
  co_return session_token_;
}

Task<CloudResult<void>> FileFabricBackend::filefabric_call_read(const CommandContext& ctx,
                                                                std::string function,
                                                                FabricFields fields,
                                                                const FabricReader& read) {
  auto token = co_await filefabric_session_token(ctx, false);
  if (!token) co_return std::unexpected(token.error());
  auto reply = co_await filefabric_api_read(ctx, function, *token, fields, read);
  if (!reply && reply.error().status == "login_token_expired") {
    token = co_await filefabric_session_token(ctx, true);
    if (!token) co_return std::unexpected(token.error());
    reply = co_await filefabric_api_read(ctx, function, *token, fields, read);
    if (!reply && reply.error().status == "login_token_expired") {
      cloud_log_error(ctx, "The Fabric called its new session token expired as well.");
    }
  }
  if (!reply) co_return std::unexpected(reply.error().kind);
  co_return CloudResult<void>{};
}

Task<CloudResult<json>> FileFabricBackend::filefabric_call(const CommandContext& ctx,
                                                           std::string function,
                                                           FabricFields fields) {
  json value;
  const FabricReader read = json_reader(value);
  auto done = co_await filefabric_call_read(ctx, std::move(function), std::move(fields), read);
  if (!done) co_return std::unexpected(done.error());
  co_return std::move(value);
}

Task<CloudResult<void>> FileFabricBackend::filefabric_wait_task(const CommandContext& ctx,
                                                                const json& reply) {
  std::string task;
  if (const json* id = json_member(reply, "taskid")) {
    if (id->is_number()) task = id->dump();
    if (id->is_string()) task = id->get<std::string>();
  }
  if (task.empty() || task == "0") co_return CloudResult<void>{};
  for (int poll = 0; poll < kTaskPolls; ++poll) {
    const FabricFields fields = {{"taskid", task}};
    auto state = co_await filefabric_call(ctx, "getUserBackgroundTasks", fields);
    if (!state) co_return std::unexpected(state.error());
    const json* tasks = json_member(*state, "tasks");
    if (!tasks || !tasks->is_array() || tasks->empty() ||
        json_text_member(tasks->front(), "bt_status") == "c") {
      co_return CloudResult<void>{};
    }
    if (poll == 0) send_log(ctx, LogKind::Status, "Waiting for the Fabric to finish\u2026");
    if (!co_await cloud_wait(ctx, std::chrono::seconds(1))) {
      co_return std::unexpected(CommandResult::Cancelled);
    }
  }
  cloud_log_error(ctx, fmt::format("The Fabric hadn't finished after {} checks; the change may "
                                   "still be made later.",
                                   kTaskPolls));
  co_return std::unexpected(CommandResult::Failed);
}

// --- Folder contents and paths -----------------------------------------------------------

Task<CloudResult<FileFabricBackend::FabricContents>> FileFabricBackend::filefabric_folder_contents(
    const CommandContext& ctx, const std::string& id) {
  FabricContents contents;
  std::function<Task<CloudResult<OffsetPage<FabricItem>>>(std::uint64_t)> page =
      [&](std::uint64_t from) -> Task<CloudResult<OffsetPage<FabricItem>>> {
    FabricFields fields = {{"fi_pid", id},
                           {"count", "1000"},
                           {"subfolders", "y"},
                           {"options", std::string(kContentsOptions)}};
    if (from > 0) fields.emplace_back("from", std::to_string(from));
    // The envelope, total and length first, so that the next page is asked for while the
    // items are read from the reply kept.
    FabricPage head;
    std::string kept;
    const FabricReader reader =
        [&head, &kept](std::string& text) -> std::expected<FabricStatus, std::string> {
      auto got = filefabric_read_page_head(text);
      if (!got) return std::unexpected(std::move(got.error()));
      head = std::move(*got);
      kept = text;
      return head.envelope;
    };
    auto reply = co_await filefabric_call_read(ctx, "getFolderContents", std::move(fields), reader);
    if (!reply) co_return std::unexpected(reply.error());
    OffsetPage<FabricItem> out;
    out.count = head.listed;
    out.more = head.total && from + out.count < *head.total;
    out.take = [&ctx, &contents,
                text = std::move(kept)]() mutable -> CloudResult<OffsetPageItems<FabricItem>> {
      auto read = cloud_json_read_result(ctx, filefabric_read_page(text));
      if (!read) return std::unexpected(read.error());
      contents.outside_trash += read->outside_trash;
      return OffsetPageItems<FabricItem>{std::move(read->items), std::move(read->fingerprint)};
    };
    co_return out;
  };
  auto items = co_await cloud_fetch_offset_pages<FabricItem>(ctx, page);
  if (!items) co_return std::unexpected(items.error());
  contents.items = std::move(*items);
  co_return contents;
}

Task<CloudResult<std::vector<FabricItem>>> FileFabricBackend::filefabric_folder_items(
    const CommandContext& ctx, const std::string& id, const std::vector<std::string>* folder) {
  auto contents = co_await filefabric_folder_contents(ctx, id);
  if (!contents) co_return std::unexpected(contents.error());
  std::vector<FabricItem> items = std::move(contents->items);
  if (folder) remember_listing(*folder, items);
  co_return items;
}

Task<CloudResult<std::vector<CachedItem>>> FileFabricBackend::list_children(
    const CommandContext& ctx, const std::vector<std::string>&, const CachedItem& item) {
  auto items = co_await filefabric_folder_items(ctx, item.id);
  if (!items) co_return std::unexpected(items.error());
  std::erase_if(*items, [](const FabricItem& i) { return !listing_name_usable(i.name); });
  co_return cached_children(*items);
}

Task<CloudResult<std::optional<FabricItem>>> FileFabricBackend::filefabric_find_item(
    const CommandContext& ctx, const core::ServerPath& folder, std::string_view name) {
  auto id = co_await folder_id(ctx, folder);
  if (!id) co_return std::unexpected(id.error());
  auto items = co_await filefabric_folder_items(ctx, *id, &folder.segments);
  if (!items) co_return std::unexpected(items.error());
  for (auto& item : *items) {
    if (item.name == name) co_return std::move(item);
  }
  co_return std::optional<FabricItem>();
}

// --- Listings ----------------------------------------------------------------------------

Task<CloudResult<std::vector<CloudListItem>>> FileFabricBackend::list_entries(
    const CommandContext& ctx, const core::ServerPath& folder, const std::string& id) {
  auto items = co_await filefabric_folder_items(ctx, id, &folder.segments);
  if (!items) co_return std::unexpected(items.error());
  std::vector<CloudListItem> listed;
  listed.reserve(items->size());
  for (auto& item : *items) {
    listed.push_back(
        {item.size, std::move(item.id), item.is_dir, std::move(item.name), item.modified});
  }
  co_return listed;
}

// --- Folder and file operations ----------------------------------------------------------

Task<CloudResult<std::string>> FileFabricBackend::make_folder(const CommandContext& ctx,
                                                              const std::vector<std::string>& path,
                                                              const CachedItem& parent) {
  const FabricFields fields = {{"fi_pid", parent.id}, {"fi_name", path.back()}};
  auto made = co_await filefabric_call(ctx, "doCreateNewFolder", fields);
  if (!made) co_return std::unexpected(made.error());
  const json* file = json_member(*made, "file");
  auto id = file ? json_text_member(*file, "fi_id") : std::nullopt;
  if (!id || id->empty()) {
    cloud_log_error(ctx, "The Fabric didn't return the new folder.");
    co_return std::unexpected(CommandResult::Failed);
  }
  co_return std::move(*id);
}

// Whatever the fabric holds there counts, but for what is in its trash.
Task<CloudResult<bool>> FileFabricBackend::folder_holds_entries(const CommandContext& ctx,
                                                                const core::ServerPath&,
                                                                const CachedItem& folder) {
  auto contents = co_await filefabric_folder_contents(ctx, folder.id);
  if (!contents) co_return std::unexpected(contents.error());
  co_return contents->outside_trash > 0;
}

Task<CommandResult> FileFabricBackend::delete_item(const CommandContext& ctx,
                                                   const CachedItem& item) {
  const FabricFields fields = item.is_dir
                                  ? FabricFields{{"fi_id", item.id}}
                                  : FabricFields{{"fi_id", item.id}, {"completedeletion", "n"}};
  const std::string function = item.is_dir ? "doDeleteFolder" : "doDeleteFile";
  auto deleted = co_await filefabric_call(ctx, function, fields);
  co_return deleted ? CommandResult::Ok : deleted.error();
}

Task<CommandResult> FileFabricBackend::delete_file(const CommandContext& ctx,
                                                   const core::ServerPath& directory,
                                                   const std::string& name) {
  auto item = co_await filefabric_find_item(ctx, directory, name);
  if (!item) co_return item.error();
  if (!*item || (*item)->is_dir) {
    cloud_log_error(
        ctx, fmt::format("File not found: {}", core::server_path_format_file(directory, name)));
    co_return CommandResult::Failed;
  }
  const CachedItem file{(*item)->id, (*item)->name, false};
  co_return co_await delete_item(ctx, file);
}

Task<CommandResult> FileFabricBackend::move(const CommandContext& ctx,
                                            const core::ServerPath& from_dir,
                                            std::string_view from_name,
                                            const core::ServerPath& to_dir,
                                            std::string_view to_name) {
  auto source = co_await filefabric_find_item(ctx, from_dir, from_name);
  if (!source) co_return source.error();
  if (!*source) {
    cloud_log_error(
        ctx, fmt::format("Not found: {}", core::server_path_format_file(from_dir, from_name)));
    co_return CommandResult::Failed;
  }
  const FabricItem item = **source;
  auto from_id = co_await folder_id(ctx, from_dir);
  if (!from_id) co_return from_id.error();
  auto to_id = co_await folder_id(ctx, to_dir);
  if (!to_id) co_return to_id.error();
  const std::string rename_function = item.is_dir ? "doRenameFolder" : "doRenameFile";
  const std::string move_function = item.is_dir ? "doMoveFolders" : "doMoveFiles";
  const RenameSteps steps{
      .from_dir = from_dir,
      .from_name = std::string(from_name),
      .to_dir = to_dir,
      .to_name = std::string(to_name),
      .parent_changed = *from_id != *to_id,
      .temporary = fmt::format("{}.{:08x}", to_name, static_cast<std::uint32_t>(random_u64())),
      .set_name = [&](std::string_view name, RenameStep) -> Task<CloudResult<void>> {
        const FabricFields fields = {{"fi_id", item.id}, {"fi_name", std::string(name)}};
        auto renamed = co_await filefabric_call(ctx, rename_function, fields);
        if (!renamed) co_return std::unexpected(renamed.error());
        co_return co_await filefabric_wait_task(ctx, *renamed);
      },
      .move = [&]() -> Task<CloudResult<void>> {
        const FabricFields fields = {{"fi_ids", item.id}, {"dir_id", *to_id}};
        auto moved = co_await filefabric_call(ctx, move_function, fields);
        if (!moved) co_return std::unexpected(moved.error());
        co_return co_await filefabric_wait_task(ctx, *moved);
      }};
  auto renamed = co_await cloud_rename_in_steps(ctx, steps);
  // The item's old path and everything cached below it are gone either way.
  forget_below(path_components_with_child(from_dir.segments, from_name));
  forget_below(path_components_with_child(to_dir.segments, to_name));
  co_return renamed ? CommandResult::Ok : renamed.error();
}

}  // namespace quillon::engine::cloud::filefabric
