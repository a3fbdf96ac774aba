// Box transfers. Downloads go through the one download entry, resumed by range. Uploads ask the
// service first (the preflight, whose 409 names a file of that name, which then gets a new
// version), then send the file in one multipart request up to the cutoff, else through an
// upload session: the SHA-1 of every part and of the file from one read, each part streamed
// from the file with its digest, and a commit that waits while the service assembles the file.
#include <fmt/format.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "core/base64.hpp"
#include "core/unicode.hpp"
#include "engine/cloud/box/backend.hpp"
#include "engine/cloud/clock.hpp"
#include "engine/cloud/download.hpp"
#include "engine/cloud/local_files.hpp"
#include "engine/cloud/new_item_id.hpp"
#include "engine/cloud/object_mtime.hpp"
#include "engine/cloud/part_digests.hpp"
#include "engine/cloud/reply_body.hpp"
#include "engine/cloud/reply_items.hpp"
#include "engine/cloud/request_bodies.hpp"
#include "engine/cloud/retry.hpp"
#include "engine/cloud/upload_session.hpp"

namespace quillon::engine::cloud::box {

namespace {

// With no Retry-After, 100 attempts at 10 seconds each come to about 1000 seconds of waiting
// before the commit is given up.
constexpr unsigned kCommitAttempts = 100;
constexpr std::chrono::seconds kCommitWait{10};

std::string compact(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Counts characters, not bytes, so the cut doesn't fall inside a multi-byte one. Text shorter than
// count comes back whole.
std::string first_chars(std::string_view text, std::size_t count) {
  std::size_t end = 0;
  for (std::size_t n = 0; n < count && end < text.size(); ++n) {
    end += core::decode_utf8_at(text, end).length;
  }
  return std::string(text.substr(0, end));
}

// The "id" of the first of the reply's "entries".
std::optional<std::string> first_entry_id(const json& reply) {
  const json* entries = json_member(reply, "entries");
  // The test for empty must come before front, which is undefined on an empty array.
  if (!entries || !entries->is_array() || entries->empty()) return std::nullopt;
  return json_text_member(entries->front(), "id");
}

// Encodes the raw digest bytes in Base64, not their hex text. Used for the parts and for the whole
// file alike.
std::string sha_digest(const crypto::Bytes& digest) { return "sha=" + core::base64_encode(digest); }

}  // namespace

Task<CommandResult> BoxBackend::prepare_download(const CommandContext& ctx,
                                                 const TransferRequest& request,
                                                 CloudDownload& download) {
  // Content is addressed by id, so the address can be built only once the path has been resolved
  // to a CachedItem.
  const FileAddress content = [this](const CachedItem& file) {
    return api_base_ + "/files/" + file.id + "/content";
  };
  co_return co_await prepare_signed_download(ctx, request, download, content);
}

// The preflight, one request or a session, the cache entry.
Task<CommandResult> BoxBackend::send_file(const CommandContext& ctx, const TransferRequest& request,
                                          const LocalFileMetadata& local) {
  const std::uint64_t size = local.size;
  const std::string time_text = cloud_utc_seconds_text(local.modified.value_or(core::FileTime{}));

  // Resolved first because the preflight body carries the parent's id.
  auto folder =
      co_await upload_folder_id(ctx, request.remote_dir, request.settings.make_remote_dir);
  if (!folder) co_return folder.error();
  const std::string parent_id = std::move(*folder);
  // Encoded once, so the preflight asks about exactly the name that the upload then uses. The
  // error message below shows the name as the user gave it.
  const std::string box_name = box_encode_name(request.remote_name);

  // The preflight: a 409 names the file of that name, which gets a new version.
  const std::string preflight =
      compact(json{{"name", box_name}, {"parent", {{"id", parent_id}}}, {"size", size}});
  const std::string preflight_url = api_base_ + "/files/content";
  const RequestBuilder ask = [&](const HttpClientPtr& client) -> Task<CloudResult<HttpRequest>> {
    co_return client->request("OPTIONS", preflight_url)
        .body(std::string_view(preflight), "application/json");
  };
  // A 409 is an answer here rather than a failure, so the status is looked at before
  // cloud_check_status can turn it into an error.
  auto asked = co_await send_authorized(ctx, ask);
  if (!asked) co_return asked.error();
  std::optional<std::string> existing;
  if (asked->status() == 409) {
    auto conflict = co_await cloud_parse_json_reply(std::move(*asked), ctx);
    if (!conflict) co_return conflict.error();
    auto item = box_conflict_item(*conflict);
    // Only a file can take a new version. A conflict with a folder, or one without a readable id
    // or type, ends the upload before any content is sent.
    if (!item || item->second != "file") {
      cloud_log_error(ctx, fmt::format("A folder named {} already exists", request.remote_name));
      co_return CommandResult::Failed;
    }
    existing = item->first;
  } else if (auto checked = co_await cloud_check_status(std::move(*asked), ctx); !checked) {
    co_return checked.error();
  }

  std::string id;
  // A file exactly as large as the cutoff still goes in one request.
  if (size <= upload_cutoff_) {
    const json attributes{{"content_created_at", time_text},
                          {"content_modified_at", time_text},
                          {"name", box_name},
                          {"parent", {{"id", parent_id}}}};
    const MultipartBody form =
        build_multipart({{"attributes", compact(attributes)}}, MultipartFile{"file", box_name},
                        MultipartNames::Strip, "quillon");
    // The length must count the form's text around the file as well: a head of 300 bytes, a file
    // of 1000 and a tail of 40 give 1340.
    const std::uint64_t length = form.head.size() + size + form.tail.size();
    const std::string url =
        upload_base_ + (existing ? "/files/" + *existing + "/content" : "/files/content");
    const RequestBuilder send = [&](const HttpClientPtr& client) -> Task<CloudResult<HttpRequest>> {
      // The tail is copied, not moved out of form, and the file is opened anew from offset 0: a
      // repeated request needs its whole body again, which a stream already read can't give.
      Bytes tail(form.tail.begin(), form.tail.end());
      auto source =
          co_await cloud_open_upload_file(form.head, std::move(tail), ctx, local.path, 0, size);
      if (!source) co_return std::unexpected(source.error());
      co_return client->post(url)
          .header("Content-Type", form.content_type)
          .body_stream(std::move(*source), length);
    };
    auto sent = co_await send_authorized_checked(ctx, send);
    if (!sent) co_return sent.error();
    auto reply = co_await cloud_parse_json_reply(std::move(*sent), ctx);
    if (!reply) co_return reply.error();
    auto uploaded =
        cloud_new_item_id(ctx, first_entry_id(*reply), "The server's upload reply named no file");
    if (!uploaded) co_return uploaded.error();
    id = std::move(*uploaded);
  } else {
    // A new version names its file in the address, so the body gives only the size; a new file
    // needs its name and folder too.
    json body = existing
                    ? json{{"file_size", size}}
                    : json{{"file_name", box_name}, {"file_size", size}, {"folder_id", parent_id}};
    const std::string url = upload_base_ + (existing ? "/files/" + *existing + "/upload_sessions"
                                                     : "/files/upload_sessions");
    auto made = co_await box_call(ctx, "POST", url, &body);
    if (!made) co_return made.error();
    auto session = made->is_object() ? json_text_member(*made, "id") : std::nullopt;
    auto part_size = json_count_member(*made, "part_size");
    // A part size of 0 would make box_part_ranges return nothing, and the commit would then list
    // no parts. The upper bound limits how large a part the server can ask for.
    if (!session || !part_size || *part_size == 0 || *part_size > kBoxMaxPartSize) {
      cloud_log_error(ctx, "The server's upload session reply couldn't be read");
      co_return CommandResult::Failed;
    }
    send_log(ctx, LogKind::Trace1,
             fmt::format("Upload session {}, part size {}", *session, *part_size));
    const std::string session_url = upload_base_ + "/files/upload_sessions/" + *session;
    // The times go along because the session was opened without them; the commit carries them.
    auto committed = co_await box_upload_session(ctx, request.local_path, size, *part_size,
                                                 session_url, time_text);
    if (!committed) {
      // Abandoned in the background, outside the cancel signal: a cancelled upload leaves no
      // session behind either.
      const auto executor = co_await boost::asio::this_coro::executor;
      // With no client the abort is skipped; the upload's own error is returned either way.
      if (const HttpClientPtr client = http_client()) {
        HttpRequest abort = client->delete_(session_url);
        authorize(abort);
        cloud_clean_up(ctx, executor, std::move(abort), "the unfinished upload session");
      }
      co_return committed.error();
    }
    id = std::move(*committed);
  }
  // Both ways meet here with the file's id, whether the file is new or got a new version.
  co_return keep_uploaded_file(ctx, request, std::move(id));
}

// Sends the parts one after another while hashing one part ahead, then repeats the commit until
// the server names the file, whose id is the result. On an error it simply returns, since
// send_file sees to abandoning the session.
Task<CloudResult<std::string>> BoxBackend::box_upload_session(
    const CommandContext& ctx, const std::string& local_path, std::uint64_t size,
    std::uint64_t part_size, const std::string& url, const std::string& time_text) {
  using namespace boost::asio::experimental::awaitable_operators;
  const std::filesystem::path local(local_path);
  const std::vector<std::string> ranges = box_part_ranges(size, part_size);
  // Each part streamed from the file with its digest; the next part is hashed meanwhile.
  auto send_part = [&](std::size_t index, std::string digest) -> Task<CloudResult<json>> {
    // Must agree with box_part_ranges, whose text goes out as Content-Range. For a size of 25 and
    // parts of 10, index 2 gives offset 20 and length 5, which is bytes 20-24/25.
    const std::uint64_t offset = index * part_size;
    const std::uint64_t length = std::min(part_size, size - offset);
    const RequestBuilder send =
        [&, offset, length](const HttpClientPtr& client) -> Task<CloudResult<HttpRequest>> {
      // Opened inside the builder, so that a repeated request streams the part from its start.
      auto source = co_await cloud_open_upload_source(ctx, local, offset, length);
      if (!source) co_return std::unexpected(source.error());
      co_return client->put(url)
          .header("Content-Type", "application/octet-stream")
          .header("Content-Range", ranges[index])
          .header("Digest", digest)
          .body_stream(std::move(*source), length);
    };
    auto sent = co_await send_authorized_checked(ctx, send);
    if (!sent) co_return std::unexpected(sent.error());
    auto reply = co_await cloud_parse_json_reply(std::move(*sent), ctx);
    if (!reply) co_return std::unexpected(reply.error());
    const json* part = json_member(*reply, "part");
    co_return part ? *part : json();
  };
  PartDigester digester(local, size, part_size, crypto::DigestAlgorithm::Sha1);
  json parts = json::array();
  if (!ranges.empty()) {
    // The digest travels in a header, ahead of the content, so the first part has to be hashed
    // before anything is sent.
    auto digest = co_await digester.part(ctx, 0);
    if (!digest) co_return std::unexpected(digest.error());
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      auto sending = send_part(i, sha_digest(*digest));
      CloudResult<json> sent = std::unexpected(CommandResult::Failed);
      if (i + 1 < ranges.size()) {
        auto hashing = digester.part(ctx, i + 1);
        // Waits for both, so a step takes about as long as the slower one. A CloudResult error is
        // an ordinary value, so a failed send doesn't cut the hashing short, and both results have
        // to be looked at.
        auto [part, next] = co_await (std::move(sending) && std::move(hashing));
        // A failed send wins over a failed hash. When both fail, this test doesn't apply, and the
        // check after the branch returns before digest, which then holds an error, is read.
        if (part && !next) co_return std::unexpected(next.error());
        sent = std::move(part);
        digest = std::move(next);
      } else {
        sent = co_await std::move(sending);
      }
      if (!sent) co_return std::unexpected(sent.error());
      // Parts are sent one at a time, so their records stand in file order in the commit.
      parts.push_back(std::move(*sent));
    }
  }
  // Read only after the loop, once digester has gone through every part; earlier it could not
  // cover the whole file.
  const crypto::Bytes file_digest = digester.whole();

  const std::string commit = compact(
      json{{"attributes", {{"content_created_at", time_text}, {"content_modified_at", time_text}}},
           {"parts", parts}});
  const std::string whole = sha_digest(file_digest);
  const std::string commit_url = url + "/commit";
  const RequestBuilder send = [&](const HttpClientPtr& client) -> Task<CloudResult<HttpRequest>> {
    co_return client->post(commit_url)
        .header("Digest", whole)
        .body(std::string_view(commit), "application/json");
  };
  // The same commit goes out on each pass. A 202, or a 400 that mentions parts_mismatch, means
  // wait and ask again; other replies end the loop.
  for (unsigned attempt = 1;; ++attempt) {
    auto reply = co_await send_authorized(ctx, send);
    if (!reply) co_return std::unexpected(reply.error());
    // Set anew on each pass, so that one reply's Retry-After doesn't carry over to the next.
    std::chrono::seconds wait = kCommitWait;
    if (reply->status() == 400) {
      auto text = co_await cloud_read_body(std::move(*reply), ctx);
      if (!text) co_return std::unexpected(text.error());
      // The status alone doesn't tell whether waiting can help, so the body is searched. For other
      // causes its first 500 characters go to the log.
      if (text->find("parts_mismatch") == std::string::npos) {
        cloud_log_error(ctx, "The server returned 400 Bad Request: " + first_chars(*text, 500));
        co_return std::unexpected(CommandResult::Failed);
      }
    } else if (reply->status() == 202) {
      if (auto after = reply->header("Retry-After")) {
        if (auto seconds = parse_retry_after(*after)) {
          // Capped, so that a huge value from the server can't stall the upload. A value below the
          // cap replaces the 10 seconds, even when it is shorter.
          wait = std::chrono::seconds(std::min<std::uint64_t>(*seconds, kMaxRetryAfter.count()));
        }
      }
    } else {
      auto checked = co_await cloud_check_status(std::move(*reply), ctx);
      if (!checked) co_return std::unexpected(checked.error());
      auto done = co_await cloud_parse_json_reply(std::move(*checked), ctx);
      if (!done) co_return std::unexpected(done.error());
      co_return cloud_new_item_id(ctx, first_entry_id(*done),
                                  "The server's commit reply named no file");
    }
    send_log(
        ctx, LogKind::Status,
        fmt::format("Waiting {} seconds for the server to process the upload\u2026", wait.count()));
    // A cancel ends the wait early and comes back as an error, so send_file abandons the session
    // then too.
    if (!co_await cloud_wait(ctx, wait)) co_return std::unexpected(CommandResult::Cancelled);
    if (attempt >= kCommitAttempts) {
      cloud_log_error(ctx, "The upload was not committed in time");
      co_return std::unexpected(CommandResult::Failed);
    }
  }
}

}  // namespace quillon::engine::cloud::box
