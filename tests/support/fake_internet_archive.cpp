#include "support/fake_internet_archive.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include "core/percent.hpp"

namespace quillon::test {

using nlohmann::json;

namespace {

// The item and key of a decoded "/{item}/{key}".
std::pair<std::string, std::string> split(std::string_view path) {
  path.remove_prefix(path.starts_with('/') ? 1 : 0);
  const std::size_t slash = path.find('/');
  if (slash == std::string_view::npos) return {std::string(path), {}};
  return {std::string(path.substr(0, slash)), std::string(path.substr(slash + 1))};
}

FakeResponse internet_archive_refuse(std::string why) {
  return FakeResponse::text(400, std::move(why));
}

}  // namespace

FakeInternetArchive::FakeInternetArchive(FakeHttpService& web, FakeHttpService& s3,
                                         std::string access, std::string secret)
    : authorization_(fmt::format("LOW {}:{}", access, secret)) {
  web.route_prefix("GET", "/metadata/", [this](const RecordedRequest& r) { return metadata(r); });
  web.route_prefix("GET", "/download/", [this](const RecordedRequest& r) { return download(r); });
  s3.fallback([this](const RecordedRequest& r) { return ias3(r); });
}

std::string FakeInternetArchive::check_authorization(const RecordedRequest& request,
                                                     bool required) const {
  const auto given = request.header("Authorization");
  if (!given) return required ? "Authorization is required" : "";
  return *given == authorization_ ? "" : "wrong keys";
}

FakeResponse FakeInternetArchive::metadata(const RecordedRequest& request) {
  std::lock_guard lock(mutex);
  if (auto bad = check_authorization(request, false); !bad.empty()) {
    return FakeResponse::text(403, bad);
  }
  const std::string item =
      core::percent_decode_lossy(request.path.substr(std::string_view("/metadata/").size()));
  const auto found = items.find(item);
  if (found == items.end()) return FakeResponse::json("{}");
  if (found->second.dark) return FakeResponse::json(R"({"is_dark":true})");
  json files = json::array();
  for (const auto& [key, file] : found->second.files) {
    json value = {{"name", key}, {"size", std::to_string(file.bytes.size())}};
    if (!file.mtime.empty()) value["rclone-mtime"] = file.mtime;
    files.push_back(std::move(value));
  }
  for (const auto& value : found->second.extra) files.push_back(value);
  return FakeResponse::json(json{{"files", files}, {"metadata", {{"identifier", item}}}}.dump());
}

FakeResponse FakeInternetArchive::download(const RecordedRequest& request) {
  std::lock_guard lock(mutex);
  if (auto bad = check_authorization(request, false); !bad.empty()) {
    return FakeResponse::text(403, bad);
  }
  const auto [item, key] =
      split(core::percent_decode_lossy(request.path.substr(std::string_view("/download").size())));
  const auto found = items.find(item);
  if (found == items.end() || !found->second.files.contains(key)) {
    return FakeResponse::text(404, "not found");
  }
  auto reply = ranged_content(request, found->second.files[key].bytes, false);
  if (!reply) return internet_archive_refuse("bad range");
  return std::move(*reply).with_header("Last-Modified", "Wed, 21 Oct 2015 07:28:00 GMT");
}

FakeResponse FakeInternetArchive::ias3(const RecordedRequest& request) {
  std::lock_guard lock(mutex);
  if (auto bad = check_authorization(request, true); !bad.empty()) {
    return FakeResponse::text(403, bad);
  }
  if (request.method == "GET" && request.path == "/") {
    return FakeResponse::xml("<ListAllMyBucketsResult/>");
  }
  const auto [item, key] = split(core::percent_decode_lossy(request.path));
  if (item.empty() || key.empty()) return internet_archive_refuse("item and key expected");
  const auto header_is = [&](const char* name, std::string_view value) {
    return request.header(name) == std::string(value);
  };
  if (request.method == "DELETE") {
    if (!header_is("x-archive-cascade-delete", "1"))
      return internet_archive_refuse("x-archive-cascade-delete");
    auto found = items.find(item);
    if (found == items.end() || found->second.files.erase(key) == 0) {
      return FakeResponse::text(404, "NoSuchKey");
    }
    return FakeResponse::text(204, "");
  }
  if (request.method != "PUT") return FakeResponse::text(405, "method");
  if (!header_is("x-archive-auto-make-bucket", "1"))
    return internet_archive_refuse("x-archive-auto-make-bucket");
  if (!header_is("x-archive-keep-old-version", "0"))
    return internet_archive_refuse("x-archive-keep-old-version");
  if (auto source = request.header("x-amz-copy-source")) {
    if (!header_is("x-amz-metadata-directive", "COPY"))
      return internet_archive_refuse("x-amz-metadata-directive");
    if (!header_is("x-archive-queue-derive", "0"))
      return internet_archive_refuse("a copy derives nothing");
    if (request.body_size != 0) return internet_archive_refuse("a copy has no body");
    const auto [from_item, from_key] = split(core::percent_decode_lossy(*source));
    const auto found = items.find(from_item);
    if (found == items.end() || !found->second.files.contains(from_key)) {
      return FakeResponse::text(404, "NoSuchKey");
    }
    const File copied = found->second.files[from_key];
    items[item].files[key] = copied;
    return FakeResponse::text(200, "");
  }
  static const RE2 nine_digits(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{9}Z)");
  const std::string mtime = request.header("x-amz-filemeta-rclone-mtime").value_or("");
  if (!RE2::FullMatch(mtime, nine_digits))
    return internet_archive_refuse("x-amz-filemeta-rclone-mtime: " + mtime);
  if (!header_is("x-amz-auto-make-bucket", "1"))
    return internet_archive_refuse("x-amz-auto-make-bucket");
  if (!header_is("x-archive-cascade-delete", "1"))
    return internet_archive_refuse("x-archive-cascade-delete");
  if (!header_is("x-archive-size-hint", std::to_string(request.body_size))) {
    return internet_archive_refuse("x-archive-size-hint");
  }
  const auto derive = request.header("x-archive-queue-derive");
  if (!derive || (*derive != "0" && *derive != "1"))
    return internet_archive_refuse("x-archive-queue-derive");
  last_derive = *derive;
  items[item].files[key] = File{request.body, mtime};
  return FakeResponse::text(200, "");
}

}  // namespace quillon::test
