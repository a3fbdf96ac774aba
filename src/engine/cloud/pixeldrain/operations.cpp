// Pixeldrain listings and changes, all by path: a folder's "?stat" gives its children in one
// reply; folders are made with their parents, removed only when empty (the service refuses
// otherwise), and renames and moves go to a target path the service refuses to overwrite.

#include <nlohmann/json.hpp>

#include "core/server_path.hpp"
#include "engine/cloud/listing_names.hpp"
#include "engine/cloud/pixeldrain/backend.hpp"
#include "engine/cloud/rename_log.hpp"
#include "engine/cloud/reply_body.hpp"
#include "engine/cloud/reply_items.hpp"
#include "engine/cloud/request.hpp"
#include "engine/cloud/sentences.hpp"

namespace quillon::engine::cloud::pixeldrain {

// A name that no path may hold ends the listing before any request is sent, and a failed request
// or an unreadable reply ends it with its own result. A child that pixeldrain_read_file can't read
// is left out without failing the rest, and a reply without a "children" array gives an empty
// listing.
Task<CloudResult<std::vector<DirEntry>>> PixeldrainBackend::list_folder(
    const CommandContext& ctx, const core::ServerPath& folder) {
  auto url = node_url(ctx, folder);
  if (!url) co_return std::unexpected(url.error());
  // The lambda below captures this text by reference. That holds because send_checked is awaited
  // here, so the text outlives each request built from it.
  const std::string stat = *url + "?stat";
  const RequestBuilder build = [&](const HttpClientPtr& client) -> Task<CloudResult<HttpRequest>> {
    co_return client->get(stat);
  };
  auto reply = co_await send_checked(ctx, build);
  if (!reply) co_return std::unexpected(reply.error());
  auto node = co_await cloud_parse_json_reply(std::move(*reply), ctx);
  if (!node) co_return std::unexpected(node.error());

  // The index picks the element of "path" whose type is checked: with "base_index" 2 and three
  // nodes, the third one. A missing index counts as 0. The bounds test has to come before the
  // element access, since indexing a const JSON array past its end is undefined.
  const std::size_t index = json_count_member(*node, "base_index").value_or(0);
  if (const json* nodes = json_member(*node, "path");
      nodes && nodes->is_array() && index < nodes->size() &&
      json_text_member((*nodes)[index], "type") == "file") {
    // Without this branch a file's reply that has no "children" would pass for an empty folder.
    cloud_log_error(ctx, cloud_sentence(service().protocol, Sentence::FileNotFolder,
                                        {.path = core::server_path_display(folder)}));
    co_return std::unexpected(CommandResult::Failed);
  }
  std::vector<DirEntry> entries;
  if (const json* children = json_member(*node, "children"); children && children->is_array()) {
    for (const auto& child : *children) {
      if (auto entry = pixeldrain_read_file(child)) entries.push_back(std::move(*entry));
    }
  }
  co_return entries;
}

// The cached parent goes unused: the whole path is sent, so no parent id is needed.
Task<CloudResult<std::string>> PixeldrainBackend::make_folder(const CommandContext& ctx,
                                                              const std::vector<std::string>& path,
                                                              const CachedItem&) {
  core::ServerPath folder = core::server_path_root(core::ServerType::Unix);
  folder.segments = path;
  auto url = node_url(ctx, folder);
  if (!url) co_return std::unexpected(url.error());
  std::vector<std::pair<std::string, std::string>> fields = {{"action", "mkdirall"}};
  const CommandResult made = co_await post_form(ctx, *url, std::move(fields));
  if (made != CommandResult::Ok) co_return std::unexpected(made);
  // Nodes are addressed by path here, so there is no id to hand back.
  co_return std::string();
}

// Emptiness isn't checked here; the request is the same DELETE that delete_file sends.
Task<CommandResult> PixeldrainBackend::remove_folder(const CommandContext& ctx,
                                                     const core::ServerPath& folder) {
  auto url = node_url(ctx, folder);
  if (!url) co_return url.error();
  co_return co_await delete_node(ctx, *url);
}

Task<CommandResult> PixeldrainBackend::delete_file(const CommandContext& ctx,
                                                   const core::ServerPath& directory,
                                                   const std::string& name) {
  // The name has to be passed: without it node_url gives the directory's own address, and the
  // DELETE would go there.
  auto url = node_url(ctx, directory, name);
  if (!url) co_return url.error();
  co_return co_await delete_node(ctx, *url);
}

// A rename in place and a move between folders are the same request, posted to the source's
// encoded address. The target travels as a form field, so it is plain path text with the root id
// in front: root "me", segments "a" and "b" and the name "c d" give "/me/a/b/c d".
Task<CommandResult> PixeldrainBackend::move(const CommandContext& ctx,
                                            const core::ServerPath& from_dir,
                                            std::string_view from_name,
                                            const core::ServerPath& to_dir,
                                            std::string_view to_name) {
  auto source = node_url(ctx, from_dir, from_name);
  if (!source) co_return source.error();
  // The target is checked as an address would be: its path is sent as it stands.
  if (!node_url(ctx, to_dir, to_name)) co_return CommandResult::Failed;
  // The service refuses a target that exists ("node_already_exists"): nothing is replaced.
  std::vector<std::pair<std::string, std::string>> fields = {
      {"action", "rename"},
      {"target", pixeldrain_path_text(root_, to_dir.segments, to_name)},
      {"make_parents", "true"}};
  // The readable target path goes along only for the log, where report names it if the target
  // exists.
  co_return co_await post_form(ctx, *source, std::move(fields),
                               core::server_path_format_file(to_dir, to_name));
}

}  // namespace quillon::engine::cloud::pixeldrain
