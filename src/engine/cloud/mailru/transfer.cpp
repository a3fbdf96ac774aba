// Mail.ru Cloud transfers: downloads from a download server the dispatcher names (resumed by
// range); uploads by content hash: offered by hash alone first where the settings allow, else
// sent to an upload server, then registered in their folder through the meta server.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/ascii.hpp"
#include "core/percent.hpp"
#include "core/server_path.hpp"
#include "core/unicode.hpp"
#include "engine/cloud/download.hpp"
#include "engine/cloud/local_digest.hpp"
#include "engine/cloud/local_files.hpp"
#include "engine/cloud/mailru/backend.hpp"
#include "engine/cloud/reply_body.hpp"
#include "engine/cloud/reply_items.hpp"
#include "engine/cloud/request_bodies.hpp"
#include "engine/cloud/slash_path.hpp"

namespace quillon::engine::cloud::mailru {

namespace {

constexpr std::size_t kHashChunk = 256u << 10;
// The smallest file the hash-only attempt is made for.
constexpr std::uint64_t kSpeedupMinimum = 512;
// Files up to this size are their own hash: nothing is sent.
constexpr std::uint64_t kHashIsContent = 20;

// The same statuses a 403 gets in the other requests: one new sign-in, then once more.
ReplyVerdict classify_transfer(const HttpReply& reply) {
  if (reply.status() == 403) return {ReplyClass::Expired, std::nullopt};
  return classify_reply(reply).kind == ReplyClass::RateLimited
             ? ReplyVerdict{ReplyClass::RateLimited, std::nullopt}
             : ReplyVerdict{};
}

// The add-file statuses by which the file is in place.
bool registered(std::uint8_t status) { return status == 0 || status == 9 || status == 12; }

// The failure of an add-file status that is not registered, logged.
CommandResult add_file_failure(const CommandContext& ctx, std::uint8_t status) {
  switch (status) {
    case 7:
      cloud_log_error(ctx, "Your Mail.ru Cloud is full.");
      return CommandResult::FailedFinal;
    case 10:
      cloud_log_error(ctx, "Mail.ru doesn't allow this file name.");
      return CommandResult::FailedFinal;
    default:
      cloud_log_error(ctx, fmt::format("Mail.ru couldn't add the file (error {}).", status));
      return CommandResult::Failed;
  }
}

std::string leading_word(std::string_view text) {
  text = core::trim_unicode_whitespace(text);
  std::size_t end = 0;
  while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end]))) ++end;
  return std::string(text.substr(0, end));
}

}  // namespace

// From a download server the dispatcher names; a server that failed is asked for again.
Task<CommandResult> MailruBackend::prepare_download(const CommandContext& ctx,
                                                    const TransferRequest& request,
                                                    CloudDownload& download) {
  std::string remote = cloud_slash_path(request.remote_dir.segments, request.remote_name);
  while (remote.starts_with('/')) remote.erase(0, 1);
  download.send = [this, remote](const CommandContext& c,
                                 std::uint64_t from) -> Task<CloudResult<HttpReply>> {
    auto server = co_await dispatcher_server(c, 'd');
    if (!server) co_return std::unexpected(server.error());
    auto reply = co_await send_authorized(
        c,
        [&](const HttpClientPtr& client) -> Task<CloudResult<HttpRequest>> {
          auto token = co_await access_token(c);
          if (!token) co_return std::unexpected(token.error());
          std::string url = *server;
          if (!url.ends_with('/')) url += '/';
          HttpRequest get =
              client->get(url + core::percent_encode_component(remote) + server_query(*token))
                  .mark_secret();
          get.header("Accept", "*/*");
          if (from > 0) get.header("Range", fmt::format("bytes={}-", from));
          co_return std::move(get);
        },
        classify_transfer);
    // A server that failed is asked for again next time.
    if (!reply) dispatcher_cache_.erase('d');
    co_return reply;
  };
  download.report_error = [this, &ctx](HttpReply reply) -> Task<CommandResult> {
    dispatcher_cache_.erase('d');
    auto checked = co_await cloud_check_status(std::move(reply), ctx);
    co_return checked ? CommandResult::Failed : checked.error();
  };
  co_return CommandResult::Ok;
}

// The content hashed, sent unless the service has it already (or it is its own hash), then
// registered under the name.
Task<CommandResult> MailruBackend::send_file(const CommandContext& ctx,
                                             const TransferRequest& request,
                                             const LocalFileMetadata& local) {
  const std::uint64_t size = local.size;
  const std::int64_t mtime = std::max<std::int64_t>(
      0, std::chrono::floor<std::chrono::seconds>(local.modified.value_or(core::FileTime{}))
             .time_since_epoch()
             .count());

  MailruHasher hasher;
  auto read = co_await cloud_read_local_file(
      ctx, request.local_path, kHashChunk,
      [&](std::span<const std::uint8_t> chunk) { hasher.update(chunk); });
  if (!read) {
    if (read.error().step == LocalReadFault::Step::Cancelled) co_return CommandResult::Cancelled;
    cloud_log_error(ctx, fmt::format("Could not read the local file {}", request.local_path));
    co_return CommandResult::FailedFinal;
  }
  const ContentHash hash = hasher.finish();
  const std::string path = cloud_slash_path(request.remote_dir.segments, request.remote_name);

  const std::string speedup = std::string(
      core::trim_unicode_whitespace(core::server_get_extra_setting(site(), "speedup_enable")));
  if ((speedup == "1" || speedup == "true") && size >= kSpeedupMinimum &&
      mailru_speedup_matches(core::server_get_extra_setting(site(), "speedup_file_patterns"),
                             request.remote_name)) {
    // A name taken already (4) is no file in place: the upload goes on, and replaces it.
    auto status = co_await meta_request(ctx, mailru_add_file_request(path, size, mtime, hash));
    if (status && registered(*status)) {
      send_log(ctx, LogKind::Status,
               "Mail.ru already had this file's content, so no data was sent");
      co_return CommandResult::Ok;
    }
    if (!status && status.error() == CommandResult::Cancelled) {
      co_return CommandResult::Cancelled;
    }
  }

  if (size > kHashIsContent) {
    auto server = co_await dispatcher_server(ctx, 'u');
    if (!server) co_return server.error();
    auto token = co_await access_token(ctx);
    if (!token) co_return token.error();
    auto source = co_await cloud_open_upload_source(ctx, request.local_path, 0, size);
    if (!source) co_return source.error();
    const HttpClientPtr client = http_client();
    if (!client) co_return CommandResult::NotConnected;
    HttpRequest put = client->put(*server + server_query(*token)).mark_secret();
    put.header("Accept", "*/*");
    put.body_stream(std::move(*source), size);
    auto reply = co_await cloud_send_request(ctx, std::move(put));
    if (!reply) co_return reply.error();
    auto checked = co_await cloud_check_status(std::move(*reply), ctx);
    if (!checked) {
      dispatcher_cache_.erase('u');
      co_return checked.error();
    }
    auto body = co_await cloud_read_body(std::move(*checked), ctx);
    if (!body) co_return body.error();
    const std::string received = leading_word(*body);
    const std::string expected = mailru_hash_text(hash);
    if (!core::ascii_iequals(received, expected)) {
      cloud_log_error(ctx, fmt::format("The uploaded file's checksum doesn't match (expected {}, "
                                       "got {}). Try again.",
                                       expected, received));
      co_return CommandResult::Failed;
    }
  }

  auto status = co_await meta_request(ctx, mailru_add_file_request(path, size, mtime, hash));
  if (status && *status == 1 && request.settings.make_remote_dir) {
    // The folder is missing. It is made only now, so that an upload into a folder there already
    // asks nothing more; the service holds the content by now, so the file is simply added again.
    auto made = co_await make_folder_chain(ctx, request.remote_dir.segments);
    if (!made) co_return made.error();
    status = co_await meta_request(ctx, mailru_add_file_request(path, size, mtime, hash));
  }
  if (!status) co_return status.error();
  if (*status == 4) {
    const CommandResult replaced = co_await replace_file(ctx, request, path, size, mtime, hash);
    if (replaced != CommandResult::Ok) co_return replaced;
  } else if (!registered(*status)) {
    co_return add_file_failure(ctx, *status);
  }
  co_return CommandResult::Ok;
}

Task<CommandResult> MailruBackend::replace_file(const CommandContext& ctx,
                                                const TransferRequest& request,
                                                const std::string& path, std::uint64_t size,
                                                std::int64_t mtime, const ContentHash& hash) {
  // Only a file is replaced: a folder of the name stays, and everything in it.
  auto file = co_await is_file(ctx, path);
  if (!file) co_return file.error();
  if (!*file) {
    cloud_log_error(ctx, folder_in_the_way(request.remote_name));
    co_return CommandResult::Failed;
  }
  // The service holds the content by now: registering it again sends no data.
  const std::string temporary =
      cloud_slash_path(request.remote_dir.segments,
                       fmt::format("{}.{}", request.remote_name, random_alnum_string(8)));
  auto status = co_await meta_request(ctx, mailru_add_file_request(temporary, size, mtime, hash));
  if (!status) co_return status.error();
  if (!registered(*status)) co_return add_file_failure(ctx, *status);
  if (auto removed = co_await remove_item(ctx, path); !removed) {
    // The old file stays as it was; the new content goes again.
    if (auto dropped = co_await remove_item(ctx, temporary); !dropped) {
      cloud_log_error(ctx, fmt::format("The new content is kept as {}.", temporary));
    }
    co_return removed.error();
  }
  auto renamed = co_await meta_request(ctx, mailru_rename_request(temporary, path));
  if (!renamed || *renamed != 0) {
    cloud_log_error(ctx, fmt::format("The new content is kept as {}; it could not replace {}.",
                                     temporary, path));
    co_return renamed ? CommandResult::Failed : renamed.error();
  }
  co_return CommandResult::Ok;
}

}  // namespace quillon::engine::cloud::mailru
