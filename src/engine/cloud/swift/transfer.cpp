// Downloads (resumed with a range, the stored modification time applied) and uploads: one PUT
// up to the segment size, above it numbered segments under a prefix of their own and a manifest
// written last at the file's name, so that a failed upload leaves the old object as it was.
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <sodium.h>

#include <boost/asio/this_coro.hpp>

#include "core/base64.hpp"
#include "core/decimal.hpp"
#include "engine/cloud/clock.hpp"
#include "engine/cloud/download.hpp"
#include "engine/cloud/epoch_time.hpp"
#include "engine/cloud/http_address.hpp"
#include "engine/cloud/local_files.hpp"
#include "engine/cloud/object_mtime.hpp"
#include "engine/cloud/object_transfer.hpp"
#include "engine/cloud/swift/swift.hpp"
#include "engine/cloud/timestamps.hpp"
#include "engine/cloud/upload_session.hpp"

namespace quillon::engine::cloud::swift {

std::optional<core::FileTime> swift_parse_mtime(std::string_view text) {
  const std::size_t dot = text.find('.');
  const auto whole = core::parse_decimal_u64(text.substr(0, dot), core::DecimalSign::PlusAllowed);
  if (!whole || *whole > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  std::uint64_t nanos = 0;
  if (dot != std::string_view::npos) {
    std::string digits(text.substr(dot + 1, 9));
    digits.resize(9, '0');
    const auto fraction = core::parse_decimal_u64(digits, core::DecimalSign::PlusAllowed);
    if (!fraction || digits.front() == '+') return std::nullopt;
    nanos = *fraction;
  }
  return cloud_time_from_epoch(std::chrono::seconds(static_cast<std::int64_t>(*whole)),
                               std::chrono::nanoseconds(nanos));
}

bool swift_single_container_host(std::string_view auth_url,
                                 std::span<const std::string_view> suffixes) {
  const auto origin = url_origin(auth_url);
  if (!origin || origin->host.empty()) return false;
  for (const std::string_view suffix : suffixes) {
    if (origin->host.ends_with(suffix)) return true;
  }
  return false;
}

std::string swift_segment_container(std::string_view container, bool single_container) {
  return single_container ? std::string(container) : fmt::format("{}_segments", container);
}

std::string swift_segment_prefix(std::string_view key, bool single_container, core::FileTime now,
                                 const std::array<std::uint8_t, 16>& random) {
  const auto second = std::chrono::floor<std::chrono::seconds>(now);
  const std::string base =
      single_container ? fmt::format(".file-segments/{}", key) : std::string(key);
  return fmt::format("{}/{:%Y-%m-%d-%H%M%S}-{}", base, second,
                     core::base64_encode(random, core::Base64Alphabet::UrlSafe, false));
}

std::string swift_segment_name(std::string_view prefix, std::uint64_t number) {
  return fmt::format("{}/{:08}", prefix, number);
}

std::string swift_manifest_value(std::string_view segment_container, std::string_view prefix) {
  return swift_encode_key(fmt::format("{}/{}", segment_container, prefix));
}

void SwiftBackend::prepare_object_download(const CommandContext&, const ObjectAddress& object,
                                           CloudDownload& download) {
  const std::string path = swift_object_path(object.bucket, object.key);
  download.send = [this, path](const CommandContext& ctx,
                               std::uint64_t from) -> Task<CloudResult<HttpReply>> {
    Request get{.method = "GET", .path = path};
    if (from > 0) get.headers.emplace_back("Range", fmt::format("bytes={}-", from));
    co_return co_await send(ctx, get);
  };
  download.modified = [](const HttpReply& reply) -> std::optional<core::FileTime> {
    if (auto mtime = swift_reply_header(reply, "X-Object-Meta-Mtime")) {
      if (auto time = swift_parse_mtime(*mtime)) return time;
    }
    if (auto last = swift_reply_header(reply, "Last-Modified")) return parse_cloud_timestamp(*last);
    return std::nullopt;
  };
}

Task<CommandResult> SwiftBackend::read_error_reply(const CommandContext& ctx, HttpReply reply) {
  co_return co_await cloud_status_failure(std::move(reply), ctx);
}

Task<CloudResult<void>> SwiftBackend::put_body(const CommandContext& ctx,
                                               const std::string& container, const std::string& key,
                                               Request::FileBody body, const std::string& mtime) {
  Request put{.method = "PUT",
              .path = swift_object_path(container, key),
              .headers = Headers{{"Content-Length", std::to_string(body.length)},
                                 {"X-Object-Meta-Mtime", mtime}}};
  put.body = std::move(body);
  auto reply = co_await send_checked(ctx, put);
  if (!reply) co_return std::unexpected(reply.error());
  co_return CloudResult<void>{};
}

Task<CommandResult> SwiftBackend::send_object(const CommandContext& ctx,
                                              const ObjectUpload& upload) {
  const std::string& local_path = upload.request.local_path;
  const std::string& container = upload.object.bucket;
  const std::string& key = upload.object.key;
  const std::uint64_t size = upload.size;
  const std::string mtime = cloud_mtime_text(upload.modified.value_or(core::FileTime{}));
  const std::string no_policy_source;
  auto ensured = co_await ensure_container(ctx, container, no_policy_source);
  if (!ensured) co_return ensured.error();
  // The segments of the object being replaced, removed once the new one is in place.
  auto old_segments = co_await manifest_segments(ctx, container, key);
  if (!old_segments) co_return old_segments.error();
  const auto progress = cloud_start_upload_progress(ctx, size);

  if (size <= segment_size_) {
    Request::FileBody whole{local_path, 0, size, progress};
    auto put = co_await put_body(ctx, container, key, std::move(whole), mtime);
    if (!put) co_return put.error();
  } else {
    const std::string segments = swift_segment_container(container, single_container_);
    if (segments != container) {
      auto made = co_await ensure_container(ctx, segments, container);
      if (!made) co_return made.error();
    }
    std::array<std::uint8_t, 16> random{};
    randombytes_buf(random.data(), random.size());
    const std::string prefix = swift_segment_prefix(
        key, single_container_, std::chrono::time_point_cast<std::chrono::nanoseconds>(cloud_now()),
        random);
    const std::uint64_t count = (size + segment_size_ - 1) / segment_size_;
    send_log(ctx, LogKind::Status, fmt::format("Uploading in {} segments", count));

    std::vector<std::string> sent;
    CloudResult<void> written;
    for (std::uint64_t number = 0; number < count && written; ++number) {
      const std::uint64_t offset = number * segment_size_;
      sent.push_back(swift_segment_name(prefix, number));
      Request::FileBody part{local_path, offset, std::min(segment_size_, size - offset), progress};
      written = co_await put_body(ctx, segments, sent.back(), std::move(part), mtime);
    }
    if (written) {
      const Request put{
          .method = "PUT",
          .path = swift_object_path(container, key),
          .headers = Headers{{"X-Object-Manifest", swift_manifest_value(segments, prefix)},
                             {"X-Object-Meta-Mtime", mtime},
                             {"Content-Length", "0"}}};
      auto manifest = co_await send_checked(ctx, put);
      if (!manifest) written = std::unexpected(manifest.error());
    }
    if (!written) {
      // The segment whose PUT failed may have been stored all the same: it goes too.
      send_log(ctx, LogKind::Status, "Removing the uploaded segments");
      const auto executor = co_await boost::asio::this_coro::executor;
      for (const auto& name : sent) {
        if (const HttpClientPtr& client = http_client()) {
          HttpRequest removal = client->delete_(storage_url_ + swift_object_path(segments, name));
          authorize(removal);
          cloud_clean_up(ctx, executor, std::move(removal),
                         fmt::format("the segment {}/{}", segments, name));
        }
      }
      co_return cancel_requested(ctx) ? CommandResult::Cancelled : written.error();
    }
  }

  for (const auto& [segment_container, segment] : *old_segments) {
    if (!co_await delete_key(ctx, segment_container, segment)) {
      cloud_log_error(
          ctx, fmt::format("Could not delete the old segment {}/{}", segment_container, segment));
    }
  }
  co_return CommandResult::Ok;
}

}  // namespace quillon::engine::cloud::swift
