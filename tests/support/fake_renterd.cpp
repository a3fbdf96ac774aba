/*
 * Serves a renterd node's bus and worker calls from one sorted map of keys to contents. The
 * constructor makes answer() the service's fallback; it locks the public mutex, checks the
 * password, decodes the path and hands over to list(), rename() or object(), which rely on that
 * lock and don't take it themselves. Keys start with "/", which the routes cut off with the URL
 * prefix and put back.
 */
#include "support/fake_renterd.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/percent.hpp"

namespace quillon::test {

using nlohmann::json;

// The query value of `name` in "a=1&b=2", decoded.
namespace {

// For "b" in "a=1&b=2" it looks at "a=1", then starts again at 4 and returns "2". The "=" is part
// of the comparison, so a longer name with the same beginning doesn't match. A missing name and an
// empty value both give an empty string.
std::string renterd_query_value(const std::string& query, std::string_view name) {
  std::size_t start = 0;
  while (start <= query.size()) {
    const auto end = std::min(query.find('&', start), query.size());
    const std::string_view pair = std::string_view(query).substr(start, end - start);
    if (pair.starts_with(std::string(name) + "=")) {
      return core::percent_decode_lossy(pair.substr(name.size() + 1));
    }
    // After the last pair this lies one past the query's size, which ends the loop.
    start = end + 1;
  }
  return {};
}

}  // namespace

// The handler keeps a pointer to this object, so the object must outlive the requests that the
// service passes on.
FakeRenterd::FakeRenterd(FakeHttpService& service) {
  service.fallback([this](const RecordedRequest& request) { return answer(request); });
}

FakeResponse FakeRenterd::answer(const RecordedRequest& request) {
  std::lock_guard lock(mutex);
  if (request.header("Authorization") != "Basic OnNpYS1wYXNz") {  // ":sia-pass"
    return FakeResponse::text(401, "unauthorized");
  }
  const std::string path = core::percent_decode_lossy(request.path);
  if (path == "/api/bus/state") return FakeResponse::json(R"({"version":"v1.1.0"})");
  if (path.starts_with("/api/bus/bucket/")) {
    return path == "/api/bus/bucket/default" ? FakeResponse::json("{}")
                                             : FakeResponse::text(404, "bucket not found");
  }
  // The method check matters: rename and remove share this prefix and would otherwise be taken for
  // listings.
  if (path.starts_with("/api/bus/objects/") && request.method == "GET") return list(request);
  if (path == "/api/bus/objects/rename") return rename(json::parse(request.body));
  if (path == "/api/bus/objects/remove") {
    const std::string prefix = json::parse(request.body)["prefix"];
    // A plain text comparison: "/a" also removes "/ab", while "/a/" keeps to the folder. Removing
    // nothing is still a 200.
    std::erase_if(objects, [&](const auto& item) { return item.first.starts_with(prefix); });
    return FakeResponse::text(200, "");
  }
  if (path.starts_with("/api/worker/object/")) {
    const std::string key = "/" + path.substr(std::string("/api/worker/object/").size());
    return object(request, key);
  }
  return FakeResponse::text(404, "no route");
}

FakeResponse FakeRenterd::list(const RecordedRequest& request) {
  const std::string prefix =
      "/" +
      core::percent_decode_lossy(request.path.substr(std::string("/api/bus/objects/").size()));
  const std::string marker = renterd_query_value(request.query, "marker");
  // The request must carry a numeric limit, since stoul throws on an empty string. The smaller of
  // it and page_size wins, so a test can force short pages.
  const std::size_t limit =
      std::min<std::size_t>(page_size, std::stoul(renterd_query_value(request.query, "limit")));
  json page = {{"objects", json::array()}, {"hasMore", false}};
  std::string last;
  for (const auto& [key, content] : objects) {
    // The marker is exclusive, and the map's key order makes it a reliable place to resume.
    if (!key.starts_with(prefix) || (!marker.empty() && key <= marker)) continue;
    const auto slash = key.find('/', prefix.size());
    // With prefix "/a/", the key "/a/b/" ends at its next slash and is listed as a folder, while
    // "/a/b/c" goes on and is skipped. The key "/a/" itself has no further slash and is listed
    // too.
    if (slash != std::string::npos && slash + 1 != key.size()) continue;  // deeper
    // Reached only when another matching key exists, so a page that exactly holds the remaining
    // keys reports no more.
    if (page["objects"].size() == limit) {
      page["hasMore"] = true;
      page["nextMarker"] = last;
      break;
    }
    page["objects"].push_back(
        {{"key", key}, {"size", content.size()}, {"modTime", "2024-05-01T10:20:30Z"}});
    last = key;
  }
  return FakeResponse::json(page.dump());
}

FakeResponse FakeRenterd::rename(const json& body) {
  const std::string from = body["from"];
  const std::string to = body["to"];
  if (body["force"] != false) return FakeResponse::text(400, "force is not expected");
  if (body["mode"] == "single") {
    if (!objects.contains(from)) return FakeResponse::text(404, "object not found");
    if (objects.contains(to)) return FakeResponse::text(409, "object already exists");
    objects[to] = objects[from];
    objects.erase(from);
    return FakeResponse::text(200, "");
  }
  // Renamed entries are set aside until the scan is over. Inserted at once, a rename from "/a/" to
  // "/a/b/" would meet its own results again and never end.
  std::map<std::string, std::string> moved;
  for (auto it = objects.begin(); it != objects.end();) {
    if (it->first.starts_with(from)) {
      moved[to + it->first.substr(from.size())] = it->second;
      it = objects.erase(it);
    } else {
      ++it;
    }
  }
  // merge() doesn't touch a key that is already present, so existing objects keep their content.
  objects.merge(moved);
  return FakeResponse::text(200, "");
}

FakeResponse FakeRenterd::object(const RecordedRequest& request, const std::string& key) {
  if (request.method == "PUT") {
    objects[key] = request.body;
    return FakeResponse::text(200, "");
  }
  const auto found = objects.find(key);
  if (found == objects.end()) return FakeResponse::text(404, "object not found");
  if (request.method == "DELETE") {
    objects.erase(found);
    return FakeResponse::text(200, "");
  }
  const std::string& content = found->second;
  if (auto range = request.header("Range")) {
    // Skips "bytes=" and reads the start; an end given in the header is ignored. For "bytes=3-"
    // and 10 bytes the reply covers "bytes 3-9/10". A start at or past the size gets 416, which
    // also keeps size() - 1 below from wrapping for an empty object.
    const std::size_t from = std::stoul(range->substr(6));
    if (from >= content.size()) {
      return FakeResponse::text(416, "").with_header("Content-Range",
                                                     fmt::format("bytes */{}", content.size()));
    }
    return FakeResponse::text(206, content.substr(from), "application/octet-stream")
        .with_header("Content-Range",
                     fmt::format("bytes {}-{}/{}", from, content.size() - 1, content.size()));
  }
  return FakeResponse::text(200, content, "application/octet-stream")
      .with_header("Last-Modified", "Wed, 21 Oct 2015 07:28:00 GMT");
}

}  // namespace quillon::test
