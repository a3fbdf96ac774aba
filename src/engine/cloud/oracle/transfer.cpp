// Oracle transfers: downloads with resume, uploads with one PUT below the cutoff and a
// multipart upload from it on.
#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "core/percent.hpp"
#include "core/unicode.hpp"
#include "engine/cloud/download.hpp"
#include "engine/cloud/header_values.hpp"
#include "engine/cloud/object_mtime.hpp"
#include "engine/cloud/object_transfer.hpp"
#include "engine/cloud/oracle/oracle.hpp"
#include "engine/cloud/reply_body.hpp"
#include "engine/cloud/reply_items.hpp"
#include "engine/cloud/timestamps.hpp"
#include "engine/cloud/upload_session.hpp"

namespace quillon::engine::cloud::oracle {

namespace {

// The opc-meta-mtime value wins over last-modified. A value that fails the token check or does not
// parse falls through to last-modified rather than ending the search, and with neither header
// usable there is no time.
std::optional<core::FileTime> reply_time(const HttpReply& reply) {
  if (auto mtime = reply.header("opc-meta-mtime"); mtime && cloud_header_token(*mtime)) {
    if (auto time = cloud_parse_mtime(core::trim_unicode_whitespace(*mtime))) return time;
  }
  if (auto last = reply.header("last-modified"); last && cloud_header_token(*last)) {
    return parse_cloud_timestamp(*last);
  }
  return std::nullopt;
}

}  // namespace

std::string oracle_mtime_text(core::FileTime time) { return cloud_mtime_text(time); }

// Empty text stands for an upload without a time; start_multipart tests for it.
std::string OracleBackend::mtime_of(const ObjectUpload& upload) {
  return upload.modified ? oracle_mtime_text(*upload.modified) : std::string();
}

// The object path is built once and copied into the lambda, while each call of the lambda signs a
// request anew. The backend and ctx are held by pointer and reference, so both must outlive
// download.send.
void OracleBackend::prepare_object_download(const CommandContext& ctx, const ObjectAddress& object,
                                            CloudDownload& download) {
  download.send = cloud_ranged_get([this, &ctx, path = object_path(object.bucket, object.key)]() {
    return sign_request(ctx, {.method = "GET", .path = path});
  });
  download.modified = reply_time;
}

ObjectUploadSizes OracleBackend::upload_sizes() const {
  return {.cutoff = session_->upload_cutoff, .part_size = session_->part_size};
}

// The body is a range over the whole local file, from 0 to upload.size, so the content is not
// loaded here. Only the success of the send decides the result; the reply itself is not looked at.
Task<CommandResult> OracleBackend::put_object(const CommandContext& ctx,
                                              const ObjectUpload& upload) {
  OracleRequest put{
      .method = "PUT",
      .path = object_path(upload.object.bucket, upload.object.key),
      .headers = {{"opc-meta-mtime", mtime_of(upload)}, {"storage-tier", session_->storage_tier}},
      .body = LocalFileRange{upload.request.local_path, 0, upload.size}};
  auto reply = co_await send(ctx, std::move(put));
  co_return reply ? CommandResult::Ok : reply.error();
}

// Each name is encoded on its own before it is joined, so the slashes of the pattern stay
// separators: namespace ns and bucket b1 give /n/ns/b/b1/u.
std::string OracleBackend::multipart_path(const std::string& bucket) const {
  return fmt::format("/n/{}/b/{}/u", core::percent_encode_component(session_->namespace_name),
                     core::percent_encode_component(bucket));
}

Task<CloudResult<std::string>> OracleBackend::start_multipart(const CommandContext& ctx,
                                                              const ObjectUpload& upload) {
  // The key goes in as plain JSON text; only the paths of fill_multipart percent-encode it.
  json create = {{"object", upload.object.key}};
  // Without a time from the file system the object carries no time at all.
  if (const std::string mtime = mtime_of(upload); !mtime.empty()) {
    create["metadata"] = {{"opc-meta-mtime", mtime}};
  }
  if (!session_->storage_tier.empty()) create["storageTier"] = session_->storage_tier;
  OracleRequest start{.method = "POST",
                      .path = multipart_path(upload.object.bucket),
                      .body = OracleJson{create.dump()}};
  auto created = co_await send(ctx, std::move(start));
  if (!created) co_return std::unexpected(created.error());
  auto value = co_await cloud_parse_json_reply(std::move(*created), ctx);
  if (!value) co_return std::unexpected(value.error());
  // A reply that parses but lacks uploadId gives an empty id as a value, not as an error.
  co_return json_text_member(*value, "uploadId").value_or("");
}

// The callbacks run after this function has returned. They therefore copy upload_path, a local,
// but refer to ctx, upload and the backend, which must outlive the session's use of them. Being
// coroutines, they read their captures from the stored callable, which has to stay in place until
// its task ends.
void OracleBackend::fill_multipart(const CommandContext& ctx, const ObjectUpload& upload,
                                   const std::string& upload_id, std::uint64_t,
                                   UploadSession& session) {
  const std::string upload_path = fmt::format(
      "{}/{}?uploadId={}", multipart_path(upload.object.bucket),
      core::percent_encode_component(upload.object.key), core::percent_encode_component(upload_id));
  // Gives back a signed request without sending it. The path already carries the uploadId query,
  // hence the & before the part number.
  session.part = [&, upload_path](std::uint64_t number, std::uint64_t offset,
                                  std::uint64_t length) -> Task<CloudResult<HttpRequest>> {
    OracleRequest part{.method = "PUT",
                       .path = fmt::format("{}&uploadPartNum={}", upload_path, number),
                       .body = LocalFileRange{upload.request.local_path, offset, length}};
    co_return co_await sign_request(ctx, std::move(part));
  };
  // Names the reply header whose values finish takes as its etags, one for each part.
  session.receipt_header = "etag";
  session.finish = [&,
                    upload_path](const std::vector<std::string>& etags) -> Task<CloudResult<void>> {
    json parts = json::array();
    // Part numbers come from the position, so the etags must be in part order and the parts
    // numbered from 1: etags a, b commit as partNum 1 with a and partNum 2 with b.
    for (std::size_t i = 0; i < etags.size(); ++i) {
      parts.push_back({{"partNum", i + 1}, {"etag", etags[i]}});
    }
    const json commit = {{"partsToCommit", std::move(parts)}};
    OracleRequest finish{.method = "POST", .path = upload_path, .body = OracleJson{commit.dump()}};
    auto committed = co_await send(ctx, std::move(finish));
    if (!committed) co_return std::unexpected(committed.error());
    co_return CloudResult<void>{};
  };
  // Like part, and unlike finish, this only signs the request; sending it is left to the caller.
  session.abort = [&, upload_path]() -> Task<CloudResult<HttpRequest>> {
    OracleRequest abort{.method = "DELETE", .path = upload_path};
    co_return co_await sign_request(ctx, std::move(abort));
  };
}

}  // namespace quillon::engine::cloud::oracle
