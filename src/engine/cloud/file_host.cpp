#include "engine/cloud/file_host.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/server_path.hpp"
#include "engine/cloud/folder_chain.hpp"
#include "engine/cloud/http_address.hpp"
#include "engine/cloud/log_lines.hpp"
#include "engine/cloud/reply_body.hpp"
#include "engine/cloud/reply_items.hpp"

namespace quillon::engine::cloud {

std::optional<nlohmann::json> file_host_first_record(std::vector<nlohmann::json> records,
                                                     const char* member, std::string_view value,
                                                     const char* id_member) {
  for (auto& record : records) {
    if (json_text_member(record, member) == value && json_text_member(record, id_member)) {
      return std::move(record);
    }
  }
  return std::nullopt;
}

FileHostBackend::FileHostBackend(const CloudService& service, std::string_view host_name)
    : CloudBackend(service), host_name_(host_name) {}

FileHostBackend::FileHostBackend(const CloudService& service, std::string_view host_name,
                                 std::optional<std::string> root_id)
    : CloudBackend(service), host_name_(host_name), root_known_(root_id.has_value()) {
  if (root_id) cache_ = new_path_cache(CachedItem{std::move(*root_id), "", true});
  use_path_cache(cache_);
}

std::optional<std::string> FileHostBackend::usable_link(const CommandContext& ctx,
                                                        const std::optional<std::string>& link,
                                                        bool https_only) const {
  const auto origin = link ? url_origin(*link) : std::nullopt;
  const bool usable =
      origin && (origin->scheme == "https" || (!https_only && origin->scheme == "http"));
  if (usable) return *link;
  cloud_log_error(ctx, fmt::format("{} didn't give a download link for this file.", host_name()));
  return std::nullopt;
}

Task<CloudResult<HostReply>> FileHostBackend::send_for_reply(const CommandContext& ctx,
                                                             const RequestBuilder& build) {
  auto reply = co_await send_authorized(ctx, build);
  if (!reply) co_return std::unexpected(reply.error());
  HostReply out;
  out.status = reply->status();
  auto text = co_await cloud_read_body(std::move(*reply), ctx);
  if (!text) co_return std::unexpected(text.error());
  out.text = std::move(*text);
  out.value = cloud_parse_json_text(out.text).value_or(nlohmann::json());
  co_return out;
}

CloudResult<HttpRequest> FileHostBackend::link_get(const std::string& url,
                                                   bool with_sign_in) const {
  const HttpClientPtr& client = http_client();
  if (!client) return std::unexpected(CommandResult::NotConnected);
  HttpRequest get = client->get(url);
  if (with_sign_in) authorize(get);
  return get;
}

Task<CloudResult<std::optional<CachedItem>>> FileHostBackend::find_folder(const CommandContext&,
                                                                          const CachedItem&,
                                                                          std::string_view) {
  co_return std::optional<CachedItem>();
}

Task<CloudResult<std::string>> FileHostBackend::folder_id(const CommandContext& ctx,
                                                          const core::ServerPath& folder,
                                                          bool make_missing) {
  if (!root_known_) co_return std::unexpected(CommandResult::NotConnected);
  if (make_missing) co_return co_await make_folder_chain(ctx, folder.segments);
  const PathCache::FindChild find = [&](const CachedItem& parent, std::string_view name) {
    return find_folder(ctx, parent, name);
  };
  co_return co_await cloud_folder_chain_id(ctx, cache_, folder, find);
}

Task<CloudResult<std::optional<nlohmann::json>>> FileHostBackend::find_file_record(
    const CommandContext&, const std::string&, std::string_view) {
  co_return std::optional<nlohmann::json>();
}

Task<CloudResult<nlohmann::json>> FileHostBackend::file_record(const CommandContext& ctx,
                                                               const core::ServerPath& folder,
                                                               std::string_view name) {
  auto id = co_await folder_id(ctx, folder, false);
  if (!id) co_return std::unexpected(id.error());
  co_return cloud_found_or(co_await find_file_record(ctx, *id, name), [&] {
    return cloud_log_not_found(ctx, "File", core::server_path_format_file(folder, name));
  });
}

Task<CommandResult> FileHostBackend::delete_file(const CommandContext& ctx,
                                                 const core::ServerPath& directory,
                                                 const std::string& name) {
  auto file = co_await file_record(ctx, directory, name);
  if (!file) co_return file.error();
  auto deleted = co_await delete_file_record(ctx, *file);
  co_return deleted ? CommandResult::Ok : deleted.error();
}

Task<CloudResult<void>> FileHostBackend::delete_file_record(const CommandContext& ctx,
                                                            const nlohmann::json&) {
  send_log(ctx, LogKind::Error, "This service can't delete files.");
  co_return std::unexpected(CommandResult::Unsupported);
}

void FileHostBackend::set_root_folder(std::string id) {
  cache_ = new_path_cache(CachedItem{std::move(id), "", true});
  root_known_ = true;
}

Task<CloudResult<std::optional<CachedItem>>> FileHostBackend::look_up_child(
    const CommandContext& ctx, const std::vector<std::string>& path, const CachedItem& parent) {
  co_return co_await find_folder(ctx, parent, path.back());
}

}  // namespace quillon::engine::cloud
