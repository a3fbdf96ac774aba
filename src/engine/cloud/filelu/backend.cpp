// FileLu's request layer, sign-in, listings and changes. The API key goes first in the query of
// every call and never into the log; a reply counts only when its "status" is the number 200,
// and a reason that speaks of the key or of authorisation means the key was refused.
#include "engine/cloud/filelu/backend.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/server_path.hpp"
#include "core/unicode.hpp"
#include "engine/cloud/address_parts.hpp"
#include "engine/cloud/http_address.hpp"
#include "engine/cloud/json_records.hpp"
#include "engine/cloud/listing_names.hpp"
#include "engine/cloud/log_lines.hpp"
#include "engine/cloud/reply_body.hpp"
#include "engine/cloud/reply_items.hpp"
#include "engine/cloud/request.hpp"
#include "engine/cloud/site_setting.hpp"

namespace quillon::engine::cloud::filelu {

namespace {

constexpr std::uint64_t kDefaultCutoffMib = 500;
constexpr std::uint64_t kDefaultChunkMib = 64;

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view without_leading_slashes(std::string_view text) {
  while (!text.empty() && text.front() == '/') text.remove_prefix(1);
  return text;
}

}  // namespace

std::string filelu_folder_path(const core::ServerPath& folder) {
  std::string out;
  for (const auto& segment : folder.segments) out += "/" + segment;
  return out;
}

std::string filelu_file_path(const core::ServerPath& folder, std::string_view name) {
  return filelu_folder_path(folder) + "/" + std::string(name);
}

std::optional<std::string> filelu_upload_server_url(std::string_view server,
                                                    std::string_view api_base) {
  const auto origin = url_origin(server);
  if (!origin) return std::nullopt;
  if (origin->scheme == "https" || origin == url_origin(api_base)) return std::string(server);
  return std::nullopt;
}

std::vector<std::string> filelu_child_folders(const json& result, std::string_view parent) {
  std::vector<std::string> out;
  const json* folders = json_member(result, "folders");
  if (!folders || !folders->is_array()) return out;
  for (const auto& folder : *folders) {
    const std::string path = json_text_member(folder, "path").value_or("");
    const std::string_view trimmed = without_leading_slashes(path);
    if (!trimmed.empty()) {
      const auto slash = trimmed.rfind('/');
      const std::string_view above =
          slash == std::string_view::npos ? std::string_view() : trimmed.substr(0, slash);
      if (trimmed == parent || above != parent) continue;
    }
    std::string name = json_text_member(folder, "name").value_or("");
    if (name.empty()) {
      const auto slash = trimmed.rfind('/');
      name = std::string(slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1));
    }
    if (!name.empty()) out.push_back(std::move(name));
  }
  return out;
}

FileLuBackend::FileLuBackend() : FileHostBackend(cloud_service(core::kProtocolFileLu), "FileLu") {}

Task<CloudResult<json>> FileLuBackend::call(const CommandContext& ctx, std::string_view path,
                                            std::vector<QueryPair> pairs) {
  const std::string url = api_base_ + std::string(path);
  if (!url_origin(url)) co_return std::unexpected(CommandResult::Failed);
  pairs.insert(pairs.begin(), QueryPair{"key", api_key_});
  const HttpClientPtr client = http_client();
  if (!client) co_return std::unexpected(CommandResult::NotConnected);
  // The query holds the key (no log line shows a query).
  auto reply = co_await cloud_send_checked(
      ctx, client->get(url + "?" + form_urlencode(pairs)).mark_secret());
  if (!reply) co_return std::unexpected(reply.error());
  auto text = co_await cloud_read_body(std::move(*reply), ctx);
  if (!text) co_return std::unexpected(text.error());
  auto value = cloud_parse_json_text(*text);
  if (!value) {
    cloud_log_error(ctx, "FileLu's reply isn't valid JSON: " + value.error());
    co_return std::unexpected(CommandResult::Failed);
  }
  const json* status = json_member(*value, "status");
  if (status && status->is_number_integer() && *status == 200) co_return std::move(*value);
  const std::string reason = json_text_member(*value, "msg").value_or("unknown error");
  const std::string lower = ascii_lower(reason);
  if (lower.find("key") != std::string::npos || lower.find("auth") != std::string::npos) {
    cloud_log_error(ctx, fmt::format("FileLu didn't accept the API key ({}). Check the Rclone key "
                                     "under My Account on {}.",
                                     reason, hosts_.web));
    co_return std::unexpected(CommandResult::FailedFinal);
  }
  cloud_log_error(ctx, "FileLu error: " + reason);
  co_return std::unexpected(CommandResult::Failed);
}

Task<CloudResult<json>> FileLuBackend::folder_listing(const CommandContext& ctx,
                                                      const core::ServerPath& folder) {
  auto reply =
      co_await call(ctx, "/folder/list", one_pair("folder_path", filelu_folder_path(folder)));
  if (!reply) co_return std::unexpected(reply.error());
  const json* result = json_member(*reply, "result");
  co_return result ? *result : json();
}

Task<CloudResult<std::vector<std::optional<std::uint64_t>>>> FileLuBackend::file_sizes(
    const CommandContext& ctx, const core::ServerPath& folder, std::string_view name) {
  auto result = co_await folder_listing(ctx, folder);
  if (!result) co_return std::unexpected(result.error());
  std::vector<std::optional<std::uint64_t>> sizes;
  if (const json* files = json_member(*result, "files"); files && files->is_array()) {
    for (const auto& file : *files) {
      if (json_text_member(file, "name") == name)
        sizes.push_back(cloud_json_size_member(file, "size"));
    }
  }
  co_return sizes;
}

Task<CloudResult<void>> FileLuBackend::remove_file(const CommandContext& ctx,
                                                   const core::ServerPath& folder,
                                                   std::string_view name) {
  auto reply =
      co_await call(ctx, "/file/remove", one_pair("file_path", filelu_file_path(folder, name)));
  if (!reply) co_return std::unexpected(reply.error());
  co_return CloudResult<void>{};
}

// --- Connecting --------------------------------------------------------------------------

Task<CommandResult> FileLuBackend::configure(const CommandContext& ctx) {
  api_base_ =
      cloud_service_base_url(site(), hosts_.api).value_or("https://" + hosts_.api) + "/rclone";
  api_key_ = std::string(core::trim_unicode_whitespace(credentials().password));
  upload_cutoff_ = site_setting_mib(site(), "upload_cutoff", kDefaultCutoffMib);
  chunk_size_ = site_setting_mib(site(), "chunk_size", kDefaultChunkMib);
  if (api_key_.empty()) {
    cloud_log_error(ctx,
                    fmt::format("Enter your FileLu Rclone key from My Account on {}.", hosts_.web));
    co_return CommandResult::FailedFinal;
  }
  co_return CommandResult::Ok;
}

Task<CommandResult> FileLuBackend::sign_in(const CommandContext& ctx) {
  cloud_log_opening(ctx, cloud_split_address(api_base_).rest);
  auto account = co_await call(ctx, "/account/info", std::vector<QueryPair>());
  if (!account) co_return account.error();
  const json* result = json_member(*account, "result");
  send_log(ctx, LogKind::Status,
           fmt::format("Signed in as {}",
                       result ? json_text_member(*result, "email").value_or("?") : "?"));
  co_return CommandResult::Ok;
}

// --- Listings and changes ----------------------------------------------------------------

Task<CloudResult<std::vector<DirEntry>>> FileLuBackend::list_folder(
    const CommandContext& ctx, const core::ServerPath& folder) {
  auto result = co_await folder_listing(ctx, folder);
  if (!result) co_return std::unexpected(result.error());
  std::vector<DirEntry> entries;
  std::string parent;
  for (const auto& segment : folder.segments) {
    if (!parent.empty()) parent += "/";
    parent += segment;
  }
  for (auto& name : filelu_child_folders(*result, parent)) {
    DirEntry entry;
    entry.name = std::move(name);
    entry.is_dir = true;
    entries.push_back(std::move(entry));
  }
  if (const json* files = json_member(*result, "files"); files && files->is_array()) {
    for (const auto& file : *files) {
      auto name = json_text_member(file, "name");
      if (!name) continue;
      DirEntry entry;
      entry.name = std::move(*name);
      entry.size = cloud_json_size_member(file, "size");
      entries.push_back(std::move(entry));
    }
  }
  co_return entries;
}

Task<CloudResult<std::string>> FileLuBackend::make_folder(const CommandContext& ctx,
                                                          const std::vector<std::string>& path,
                                                          const CachedItem&) {
  core::ServerPath folder = core::server_path_root(core::ServerType::Unix);
  folder.segments = path;
  auto made =
      co_await call(ctx, "/folder/create", one_pair("folder_path", filelu_folder_path(folder)));
  if (!made) co_return std::unexpected(made.error());
  co_return std::string();
}

Task<CommandResult> FileLuBackend::remove_folder(const CommandContext& ctx,
                                                 const core::ServerPath& folder) {
  auto result = co_await folder_listing(ctx, folder);
  if (!result) co_return result.error();
  for (const char* kind : {"files", "folders"}) {
    const json* items = json_member(*result, kind);
    if (items && items->is_array() && !items->empty()) {
      co_return refuse_full_folder(ctx, folder);
    }
  }
  auto gone =
      co_await call(ctx, "/folder/delete", one_pair("folder_path", filelu_folder_path(folder)));
  co_return gone ? CommandResult::Ok : gone.error();
}

Task<CommandResult> FileLuBackend::delete_file(const CommandContext& ctx,
                                               const core::ServerPath& directory,
                                               const std::string& name) {
  auto gone = co_await remove_file(ctx, directory, name);
  co_return gone ? CommandResult::Ok : gone.error();
}

Task<CommandResult> FileLuBackend::rename_item(const CommandContext& ctx, const core::ServerPath&,
                                               std::string_view, const core::ServerPath&,
                                               std::string_view) {
  cloud_log_error(
      ctx, "FileLu can't rename or move files and folders. Download and upload again instead.");
  co_return CommandResult::Unsupported;
}

}  // namespace quillon::engine::cloud::filelu
