// Transfers: a download asks the document service for the file's address and streams the
// content from there through the one local end; an upload sends the content to an address the
// document service hands out and then adds the document to the drive. A file of the same name
// goes to the trash only once the new content is confirmed, just before the document update.
#include <fmt/format.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "core/percent.hpp"
#include "engine/cloud/download.hpp"
#include "engine/cloud/header_values.hpp"
#include "engine/cloud/http_address.hpp"
#include "engine/cloud/icloud/backend.hpp"
#include "engine/cloud/icloud/constants.hpp"
#include "engine/cloud/local_files.hpp"
#include "engine/cloud/log_lines.hpp"
#include "engine/cloud/reply_body.hpp"

namespace quillon::engine::cloud::icloud {

namespace {

// The content requests of one download: the first and one after a 330 reply.
constexpr int kContentRequests = 2;

// The address of the token the download-address reply names; empty when it names none.
std::string download_address(const json& reply) {
  const auto data = reply.find("data_token");
  const auto package = reply.find("package_token");
  const json* token = nullptr;
  if (data != reply.end() && data->is_object()) {
    token = &*data;
  } else if (package != reply.end()) {
    token = &*package;
  }
  if (!token || !token->is_object()) return {};
  const auto url = token->find("url");
  return url != token->end() && url->is_string() ? url->get<std::string>() : std::string();
}

// The bodies, made outside the coroutines: g++ 12 cannot keep a braced list's array in a
// coroutine frame.
json upload_address_body(std::string_view content_type, std::string_view name, std::uint64_t size) {
  return json{{"content_type", content_type},
              {"filename", name},
              {"size", std::to_string(size)},
              {"type", "FILE"}};
}

// What the content upload's receipt hands on to the document update.
json receipt_of(const json& single) {
  json data = json::object();
  const std::pair<const char*, const char*> texts[] = {{"receipt", "receipt"},
                                                       {"reference_signature", "referenceChecksum"},
                                                       {"signature", "fileChecksum"},
                                                       {"wrapping_key", "wrappingKey"}};
  for (const auto& [to, from] : texts) {
    const auto it = single.find(from);
    if (it != single.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      data[to] = *it;
    }
  }
  const auto size = single.find("size");
  if (size != single.end() && size->is_number_integer() && size->get<std::int64_t>() > 0) {
    data["size"] = *size;
  }
  return data;
}

json update_body(const json& data, const std::string& document_id, std::int64_t millis,
                 std::string_view name, const std::string& parent_document) {
  return json{
      {"allow_conflict", true},
      {"btime", millis},
      {"command", "add_file"},
      {"create_short_guid", true},
      {"data", data},
      {"document_id", document_id},
      {"file_flags", {{"is_executable", true}, {"is_hidden", false}, {"is_writable", true}}},
      {"mtime", millis},
      {"path", {{"path", name}, {"starting_document_id", parent_document}}}};
}

struct UploadTarget {
  std::string url;
  std::string document_id;
};
// The upload address and the new document's id of the first element of the reply.
std::optional<UploadTarget> upload_target(const json& reply) {
  if (!reply.is_array() || reply.empty() || !reply[0].is_object()) return std::nullopt;
  const json& first = reply[0];
  const auto url = first.find("url");
  const auto document = first.find("document_id");
  if (url == first.end() || !url->is_string() || document == first.end() ||
      !document->is_string()) {
    return std::nullopt;
  }
  return UploadTarget{url->get<std::string>(), document->get<std::string>()};
}

// Whether the update's first result holds the document it added.
bool document_added(const json& reply) {
  if (!reply.is_object()) return false;
  const auto results = reply.find("results");
  if (results == reply.end() || !results->is_array() || results->empty()) return false;
  const json& first = (*results)[0];
  if (!first.is_object()) return false;
  const auto document = first.find("document");
  return document != first.end() && document->is_object();
}

// Whole seconds since 1970 in milliseconds; 0 before 1970.
std::int64_t millis_of(std::optional<core::FileTime> time) {
  if (!time) return 0;
  const auto seconds = std::chrono::floor<std::chrono::seconds>(*time).time_since_epoch().count();
  return seconds < 0 ? 0 : seconds * 1000;
}

}  // namespace

Task<CommandResult> ICloudDriveBackend::prepare_download(const CommandContext& ctx,
                                                         const TransferRequest& request,
                                                         CloudDownload& plan) {
  auto item = co_await item_at_path(ctx, request.remote_dir, request.remote_name);
  if (!item) co_return item.error();
  const std::string shown = core::server_path_format_file(request.remote_dir, request.remote_name);
  if (item->is_folder) co_return cloud_log_refusal(ctx, shown + " is a folder");
  const ItemId id = icloud_split_item_id(item->drivewsid);
  std::string by_id = "/ws/" + id.zone + "/download/by_id?document_id=" +
                      core::percent_encode_component(id.document_id);
  if (item->size) plan.size = item->size;
  plan.time = item->date_modified;
  // Asked for only once a request for the content is due: a copy that is already complete
  // sends nothing.
  auto address = std::make_shared<std::optional<std::string>>();
  plan.send = [this, by_id = std::move(by_id), address](
                  const CommandContext& ctx, std::uint64_t from) -> Task<CloudResult<HttpReply>> {
    if (!*address) {
      const RequestMaker make = [&by_id](const ICloudWebContext& web) {
        HttpRequest get = web.client->get(web.docws + by_id);
        icloud_web_headers(get, web.cookies);
        return get;
      };
      auto reply = co_await drive_request(ctx, make);
      if (!reply) co_return std::unexpected(reply.error());
      *address = download_address(*reply);
    }
    auto web = web_context();
    if (!web) co_return std::unexpected(web.error());
    std::string url = **address;
    for (int sent = 0;; ++sent) {
      if (sent == kContentRequests) {
        co_return std::unexpected(
            cloud_log_refusal(ctx, "iCloud Drive redirected the download too often."));
      }
      if (!cloud_link_trusted_from(addresses_.allow_plain_http, url)) {
        co_return std::unexpected(
            cloud_log_refusal(ctx, "iCloud Drive returned no usable download address."));
      }
      HttpRequest get = web->client->get(url);
      // Apple signs the address's path: no log line shows it.
      get.hide_path_in_log();
      icloud_web_headers(get, web->cookies);
      if (from > 0) get.header("Range", fmt::format("bytes={}-", from));
      auto reply = co_await cloud_send_request(ctx, std::move(get));
      if (!reply) co_return std::unexpected(reply.error());
      if (reply->status() != 330) co_return std::move(*reply);
      const auto location = reply->header("Location");
      url = location && cloud_header_token(*location) ? std::string(*location) : std::string();
    }
  };
  co_return CommandResult::Ok;
}

Task<CommandResult> ICloudDriveBackend::send_file(const CommandContext& ctx,
                                                  const TransferRequest& request,
                                                  const LocalFileMetadata& local) {
  auto done = co_await upload_file(ctx, request, local);
  co_return done ? CommandResult::Ok : done.error();
}

Task<CloudResult<void>> ICloudDriveBackend::upload_file(const CommandContext& ctx,
                                                        const TransferRequest& request,
                                                        const LocalFileMetadata& local) {
  const std::string shown = core::server_path_format_file(request.remote_dir, request.remote_name);
  if (request.settings.make_remote_dir) {
    // The folders made are kept in the item cache, where the lookups below find them.
    auto made = co_await make_folder_chain(ctx, request.remote_dir.segments);
    if (!made) co_return std::unexpected(made.error());
  }
  CloudResult<Child> found;
  if (listing_shows_name_free(request)) {
    // No item there, so no version tag to be current.
    auto folder = co_await resolve_folder(ctx, request.remote_dir);
    if (!folder) co_return std::unexpected(folder.error());
    found = Child{std::move(*folder), std::nullopt};
  } else {
    found = co_await find_child(ctx, request.remote_dir, request.remote_name);
    if (!found) co_return std::unexpected(found.error());
  }
  if (found->child && found->child->is_folder) {
    co_return std::unexpected(cloud_log_refusal(ctx, shown + " is a folder"));
  }
  const ItemId parent = icloud_split_item_id(found->parent.drivewsid);
  const std::string_view content_type = icloud_upload_content_type(request.remote_name);

  const json address_body = upload_address_body(content_type, request.remote_name, local.size);
  const std::string address_path = "/ws/" + parent.zone + "/upload/web";
  const RequestMaker ask = [&](const ICloudWebContext& web) {
    return icloud_post_json(web, web.docws + address_path, address_body);
  };
  auto addressed = co_await drive_request(ctx, ask);
  if (!addressed) co_return std::unexpected(addressed.error());
  const auto target = upload_target(*addressed);
  if (!target) {
    co_return std::unexpected(cloud_log_refusal(ctx, "iCloud Drive returned no upload address."));
  }
  const std::string& upload_url = target->url;
  const std::string& document_id = target->document_id;
  if (!cloud_link_trusted_from(addresses_.allow_plain_http, upload_url)) {
    co_return std::unexpected(
        cloud_log_refusal(ctx, "iCloud Drive returned an upload address that isn't HTTPS."));
  }

  auto web = web_context();
  if (!web) co_return std::unexpected(web.error());
  auto source = co_await cloud_open_upload_source(ctx, local.path, 0, local.size);
  if (!source) co_return std::unexpected(source.error());
  HttpRequest post = web->client->post(upload_url);
  // Apple signs the address's path: no log line shows it.
  post.hide_path_in_log();
  post.header("User-Agent", kBrowserUserAgent);
  post.header("Origin", kWebOrigin);
  if (const std::string cookie = web->cookies.header_for(upload_url); !cookie.empty()) {
    post.header("Cookie", cookie);
  }
  post.header("Content-Type", content_type);
  post.body_stream(std::move(*source), local.size);
  auto sent = co_await cloud_send_request(ctx, std::move(post));
  if (!sent) co_return std::unexpected(sent.error());
  auto receipt = co_await cloud_parse_checked_json(std::move(*sent), ctx);
  if (!receipt) co_return std::unexpected(receipt.error());
  const auto single = receipt->find("singleFile");
  if (single == receipt->end() || !single->is_object()) {
    co_return std::unexpected(cloud_log_refusal(ctx, "iCloud Drive didn't confirm the upload."));
  }

  // The new content is safe at Apple: only now does the old file make way for it.
  const bool replaced = found->child.has_value();
  if (replaced) {
    auto trashed = co_await move_to_trash(ctx, *found->child);
    forget(request.remote_dir, request.remote_name);
    if (!trashed) co_return std::unexpected(trashed.error());
  }
  const json update = update_body(receipt_of(*single), document_id, millis_of(local.modified),
                                  request.remote_name, parent.document_id);
  const std::string update_path = "/ws/" + parent.zone + "/update/documents";
  const RequestMaker add = [&](const ICloudWebContext& web) {
    return icloud_post_json(web, web.docws + update_path, update);
  };
  auto added = co_await drive_request(ctx, add);
  std::optional<CommandResult> failed;
  if (!added) {
    failed = added.error();
  } else if (!document_added(*added)) {
    failed = cloud_log_refusal(ctx, "iCloud Drive didn't add the uploaded file.");
  }
  forget(request.remote_dir, request.remote_name);
  if (failed) {
    if (replaced) {
      cloud_log_error(ctx, fmt::format("The earlier {} is in the iCloud Drive trash.", shown));
    }
    co_return std::unexpected(*failed);
  }
  co_return CloudResult<void>{};
}

}  // namespace quillon::engine::cloud::icloud
