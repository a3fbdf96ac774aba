/*
 * Serves canned replies for resolving a DOI, reading its landing page and dataset records, and
 * downloading files. Tests fill the maps through the setters, and answer() looks up the rest of
 * the request path, or a query parameter, in the map belonging to the route. The setters and
 * answer() take the same mutex, so data can be added while the service is running. Setting an
 * entry again replaces it.
 */
#include "support/fake_doi.hpp"

#include <fmt/format.h>

#include "core/percent.hpp"
#include "support/wire_text.hpp"

namespace quillon::test {

using nlohmann::json;

namespace {

// The common reply for unknown records, datasets and files, and for paths no route takes.
FakeResponse doi_not_found() {
  return FakeResponse::json(R"({"status":404,"message":"not found"})", 404);
}

}  // namespace

// The handler captures this object, which must therefore outlive the requests sent to the service.
FakeDoi::FakeDoi(FakeHttpService& service) : service_(service) {
  service.fallback([this](const RecordedRequest& request) { return answer(request); });
}

// The key must be spelled as it appears in the request path, because the handle lookup does not
// decode it.
void FakeDoi::publish(const std::string& doi, const std::string& landing_url) {
  std::lock_guard lock(mutex_);
  handles[doi] = {{"responseCode", 1},
                  {"handle", doi},
                  {"values",
                   {{{"index", 1},
                     {"type", "URL"},
                     {"data", {{"format", "string"}, {"value", landing_url}}}}}}};
}

void FakeDoi::landing(const std::string& name, std::string link_header) {
  std::lock_guard lock(mutex_);
  link_headers_[name] = std::move(link_header);
}

void FakeDoi::record(const std::string& id, json entries) {
  std::lock_guard lock(mutex_);
  // Points each entry that has a string "key" at this service, creating "links" when absent. The
  // key "a b.csv" becomes "/content/a%20b.csv", which answer() decodes again, so its bytes belong
  // under content("a b.csv", ...). Entries without such a key stay as given.
  for (auto& entry : entries) {
    if (entry.contains("key") && entry["key"].is_string()) {
      entry["links"]["content"] = service_.url(
          "/content/" + core::percent_encode_component(entry["key"].get<std::string>()));
    }
  }
  records_[id] = std::move(entries);
}

void FakeDoi::dataset(const std::string& persistent_id, json version) {
  std::lock_guard lock(mutex_);
  datasets_[persistent_id] = std::move(version);
}

// The same bytes are reachable through "/content/" and through "/api/access/datafile/".
void FakeDoi::content(const std::string& name, std::string bytes) {
  std::lock_guard lock(mutex_);
  contents_[name] = std::move(bytes);
}

FakeResponse FakeDoi::answer(const RecordedRequest& request) {
  std::lock_guard lock(mutex_);
  // Checked ahead of the routes, so credentials are refused even on a path that doesn't exist.
  if (request.has_header("Authorization") || request.has_header("Cookie")) {
    return FakeResponse::text(400, "no credentials are expected");
  }
  if (request.method != "GET") return FakeResponse::text(405, "read only");
  const std::string& path = request.path;
  if (path.starts_with("/api/handles/")) {
    if (request.query != "index=1") return FakeResponse::text(400, "index=1 is expected");
    const auto found = handles.find(path.substr(std::string_view("/api/handles/").size()));
    if (found == handles.end()) {
      return FakeResponse::json(R"({"responseCode":100,"handle":"?"})", 404);
    }
    return FakeResponse::json(found->second.dump());
  }
  if (path.starts_with("/landing/")) {
    const auto found = link_headers_.find(path.substr(std::string_view("/landing/").size()));
    if (found == link_headers_.end()) return FakeResponse::text(404, "<html>no page</html>");
    FakeResponse page = FakeResponse::text(200, "<html>dataset</html>", "text/html");
    // An empty entry means the page exists but has no Link header, unlike an unknown name, which
    // gives 404.
    if (!found->second.empty()) return std::move(page).with_header("Link", found->second);
    return page;
  }
  if (path.starts_with("/api/records/")) {
    std::string id = path.substr(std::string_view("/api/records/").size());
    // One prefix serves two calls. "42/files" is cut back to "42" before the lookup and answers
    // with the entries; plain "42" answers with the record and its "self" link.
    const bool files = id.ends_with("/files");
    if (files) id.resize(id.size() - std::string_view("/files").size());
    const auto found = records_.find(id);
    if (found == records_.end()) return doi_not_found();
    if (files) return FakeResponse::json(json{{"entries", found->second}}.dump());
    return FakeResponse::json(
        json{{"id", id}, {"links", {{"self", service_.url("/api/records/" + id)}}}}.dump());
  }
  // ":persistentId" is a literal part of the path; the identifier itself comes in the query.
  if (path == "/api/datasets/:persistentId/") {
    const auto query = query_map(request.query);
    const auto id = query.find("persistentId");
    // A missing parameter takes the same way out as an unknown dataset, namely 404.
    const auto found = id != query.end() ? datasets_.find(id->second) : datasets_.end();
    if (found == datasets_.end()) return doi_not_found();
    return FakeResponse::json(
        json{{"status", "OK"}, {"data", {{"latestVersion", found->second}}}}.dump());
  }
  if (path.starts_with("/api/access/datafile/")) {
    if (request.query != "format=original") return FakeResponse::text(400, "format=original");
    // The id is used as it stands in the path, whereas "/content/" below decodes the name first.
    const auto found =
        contents_.find(path.substr(std::string_view("/api/access/datafile/").size()));
    if (found == contents_.end()) return doi_not_found();
    // ranged_content gives no reply for a range it can't serve, and that becomes a 400.
    if (auto reply = ranged_content(request, found->second, false)) return std::move(*reply);
    return FakeResponse::text(400, "bad range");
  }
  if (path.starts_with("/content/")) {
    const auto found = contents_.find(
        core::percent_decode_lossy(path.substr(std::string_view("/content/").size())));
    if (found == contents_.end()) return doi_not_found();
    if (auto reply = ranged_content(request, found->second, false)) return std::move(*reply);
    return FakeResponse::text(400, "bad range");
  }
  return doi_not_found();
}

}  // namespace quillon::test
