/*
 * Builds a multipart POST that streams a local file between the form's two ends.
 */
#include "engine/cloud/form_upload.hpp"

#include "engine/cloud/local_files.hpp"

namespace quillon::engine::cloud {

RequestBuilder cloud_form_upload(const CommandContext& ctx, std::string url, MultipartBody form,
                                 std::filesystem::path local_path, std::uint64_t size) {
  // The coroutine reads its captures out of this lambda, so the builder must stay alive until the
  // awaitable has finished.
  return [&ctx, url = std::move(url), form = std::move(form), local_path = std::move(local_path),
          size](const HttpClientPtr& client) -> boost::asio::awaitable<CloudResult<HttpRequest>> {
    // Copies, because a further attempt needs the form intact.
    Bytes head = form.head;
    Bytes tail(form.tail.begin(), form.tail.end());
    auto body =
        co_await cloud_open_upload_file(std::move(head), std::move(tail), ctx, local_path, 0, size);
    if (!body) co_return std::unexpected(body.error());
    // A 200-byte head, 1000-byte file and 50-byte tail announce 1250.
    const std::uint64_t length = form.head.size() + size + form.tail.size();
    HttpRequest post = client->post(url);
    post.header("Content-Type", form.content_type);
    post.body_stream(std::move(*body), length);
    co_return std::move(post);
  };
}

}  // namespace quillon::engine::cloud
