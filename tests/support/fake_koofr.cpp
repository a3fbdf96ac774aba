/*
 * Answers HTTP requests as a Koofr account would, out of an in-memory item tree. The constructor
 * hooks `answer` into the service as its fallback. There a request passes the credential check,
 * then the mounts call, then the split of its path into mount and operation, before one of the
 * operation branches reads or changes `store_`. `State` keeps what the tree has no place for, the
 * mounts reply and the upload times by item id, and its mutex covers just those two.
 */
#include "support/fake_koofr.hpp"

#include <fmt/format.h>

#include <map>
#include <mutex>

#include "support/wire_text.hpp"

namespace quillon::test {

using nlohmann::json;

namespace {

// The code goes into both the body and the HTTP status: 404 gives
// {"error":{"code":404,"message":"Not found"}} with status 404.
FakeResponse koofr_error(std::uint16_t status, const std::string& message) {
  return FakeResponse::json(json{{"error", {{"code", status}, {"message", message}}}}.dump(),
                            status);
}

// Expects a path with a slash in it. "/docs/b.txt" gives "/docs" and "b.txt"; "/b.txt" has its
// only slash at 0, so the parent becomes "/" instead of an empty text.
std::pair<std::string, std::string> koofr_split_parent(const std::string& path) {
  const auto slash = path.rfind('/');
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

}  // namespace

struct FakeKoofr::State {
  mutable std::mutex mutex;
  // The primary mount comes second on purpose of the data: a client that takes the first entry
  // without reading "isPrimary" gets a mount whose file calls all end in 404.
  json mounts = {{"mounts",
                  {{{"id", kOther}, {"name", "Dropbox"}, {"isPrimary", false}},
                   {{"id", kPrimary}, {"name", "Koofr"}, {"isPrimary", true}}}}};
  std::map<std::string, std::int64_t> modified;  // item id -> uploaded time in ms
};

FakeKoofr::FakeKoofr() : state_(std::make_shared<State>()) {
  // The handler holds a bare `this`. `service_` is the last member, so it is destroyed first,
  // while the store and state the handler uses still exist.
  service_.fallback([this](const RecordedRequest& request) { return answer(request); });
}

void FakeKoofr::set_mounts(json reply) {
  std::lock_guard lock(state_->mutex);
  state_->mounts = std::move(reply);
}

std::optional<std::int64_t> FakeKoofr::modified(const std::string& path) const {
  auto item = store_.resolve(path);
  std::lock_guard lock(state_->mutex);
  // Empty both for a path with nothing there and for an item that was uploaded without a
  // "modified" value.
  if (!item || !state_->modified.contains(item->id)) return std::nullopt;
  return state_->modified.at(item->id);
}

std::vector<RecordedRequest> FakeKoofr::requests_to(const std::string& operation) const {
  std::vector<RecordedRequest> out;
  for (auto& request : service_.requests()) {
    // Matching the end of the path catches both interfaces, with and without the leading
    // "/content".
    if (request.path.ends_with("/files/" + operation)) out.push_back(std::move(request));
  }
  return out;
}

FakeResponse FakeKoofr::answer(const RecordedRequest& request) {
  // A missing header is an empty optional, which differs from any text, so it gets the 401 too.
  if (request.header("Authorization") != "Basic " + base64(std::string(kEmail) + ":" + kPassword)) {
    return koofr_error(401, "Unauthorized");
  }
  if (request.path == "/api/v2/mounts" && request.method == "GET") {
    std::lock_guard lock(state_->mutex);
    return FakeResponse::json(state_->mounts.dump());
  }
  std::map<std::string, std::string> query;
  // If a key is repeated, the last value wins.
  for (auto& [key, value] : query_pairs(request.query)) query[key] = value;
  std::string path = request.path;
  const bool content = path.starts_with("/content");
  // "/content/api/v2/mounts/mount-primary/files/get" loses 8 characters here, then the prefix, and
  // at last splits into mount "mount-primary" and operation "get".
  if (content) path = path.substr(8);
  const std::string prefix = "/api/v2/mounts/";
  if (!path.starts_with(prefix)) return koofr_error(404, "Not found");
  path = path.substr(prefix.size());
  const auto files = path.find("/files/");
  if (files == std::string::npos) return koofr_error(404, "Not found");
  const std::string mount = path.substr(0, files);
  const std::string operation = path.substr(files + 7);
  if (mount != kPrimary) return koofr_error(404, "Mount not found");
  // Resolved once for all operations. The path means the item itself for info, remove, move and
  // get, but the containing folder for list, folder and put, so each branch makes its own check.
  const auto item = store_.resolve(query["path"]);
  auto item_json = [&](const FakeItem& x) {
    // The time comes from the store's item in milliseconds, not from the upload time in
    // `State::modified`, which tests read through `modified`.
    json out = {{"name", x.name},
                {"type", x.is_dir ? "dir" : "file"},
                {"modified", std::chrono::duration_cast<std::chrono::milliseconds>(
                                 x.modified.time_since_epoch())
                                 .count()}};
    out["size"] = x.is_dir ? 0 : x.bytes.size();
    return out;
  };

  if (!content && operation == "list" && request.method == "GET") {
    if (!item || !item->is_dir) return koofr_error(404, "Not found");
    json list = json::array();
    for (const auto& child : store_.children(item->id)) list.push_back(item_json(child));
    return FakeResponse::json(json{{"files", list}}.dump());
  }
  if (!content && operation == "info" && request.method == "GET") {
    if (!item) return koofr_error(404, "Not found");
    return FakeResponse::json(item_json(*item).dump());
  }
  if (!content && operation == "folder" && request.method == "POST") {
    // With exceptions turned off, a malformed body parses to a discarded value. That is no object,
    // so it ends in the 404 below instead of a throw.
    const json body = json::parse(request.body, nullptr, false);
    if (!item || !item->is_dir || !body.is_object() || !body["name"].is_string()) {
      return koofr_error(404, "Not found");
    }
    if (!store_.find(item->id, body["name"].get<std::string>()).empty()) {
      return koofr_error(409, "Already exists");
    }
    store_.add_folder(item->id, body["name"]);
    return FakeResponse::text(201, "");
  }
  if (!content && operation == "remove" && request.method == "DELETE") {
    if (!item || item->id == store_.root()) return koofr_error(404, "Not found");
    store_.remove(item->id);
    return FakeResponse::text(200, "");
  }
  if (!content && operation == "move" && request.method == "PUT") {
    const json body = json::parse(request.body, nullptr, false);
    if (!item || !body.is_object() || body["toMountId"] != kPrimary ||
        !body["toPath"].is_string()) {
      return koofr_error(404, "Not found");
    }
    // "toPath" is the full new path with the name, so one call can both move and rename.
    const auto [parent, name] = koofr_split_parent(body["toPath"].get<std::string>());
    const auto folder = store_.resolve(parent);
    if (!folder || !folder->is_dir) return koofr_error(404, "Not found");
    // As the service's move does: an item already at the target gives way.
    for (const auto& old : store_.find(folder->id, name)) store_.remove(old.id);
    // Both steps work on the same id, so an upload time recorded for the item stays with it.
    store_.move(item->id, folder->id);
    store_.rename(item->id, name);
    return FakeResponse::text(200, "");
  }
  if (content && operation == "get" && request.method == "GET") {
    if (!item || item->is_dir) return koofr_error(404, "Not found");
    return serve_bytes(request, item->bytes);
  }
  if (content && operation == "put" && request.method == "POST") {
    if (!item || !item->is_dir) return koofr_error(404, "Not found");
    // The flags are checked as sent: the bare key must stand as it is.
    if (request.query.find("&overwriteIgnoreNonexisting&") == std::string::npos ||
        query["info"] != "true" || query["autorename"] != "false" || query["overwrite"] != "true") {
      return koofr_error(400, "Bad flags");
    }
    const auto type = request.header("Content-Type").value_or("");
    const std::string lead = "multipart/form-data; boundary=";
    if (!type.starts_with(lead)) return koofr_error(400, "Not a form");
    // The rest of the header is the boundary, so it must be unquoted and come last.
    const std::string boundary = type.substr(lead.size());
    const std::string head = "--" + boundary +
                             "\r\nContent-Disposition: form-data; name=\"file\"; "
                             "filename=\"dummy\"\r\nContent-Type: application/octet-stream\r\n\r\n";
    const std::string tail = "\r\n--" + boundary + "--\r\n";
    // Head ends and tail begins with a line break, so a body could match both while they share
    // those bytes. The size check rules that out and keeps the subtraction below from wrapping.
    if (!request.body.starts_with(head) || !request.body.ends_with(tail) ||
        request.body.size() < head.size() + tail.size()) {
      return koofr_error(400, "Bad form");
    }
    const std::string bytes =
        request.body.substr(head.size(), request.body.size() - head.size() - tail.size());
    // The root already ends in a slash; without this case the target would be "//name".
    const std::string target =
        query["path"] == "/" ? "/" + query["filename"] : query["path"] + "/" + query["filename"];
    const std::string id = store_.put_file(target, bytes);
    std::lock_guard lock(state_->mutex);
    if (query.contains("modified")) state_->modified[id] = std::stoll(query["modified"]);
    return FakeResponse::json(json{{"name", query["filename"]}}.dump());
  }
  // A known operation sent with another method, or through the wrong interface, ends here as well.
  return koofr_error(404, "Not found");
}

}  // namespace quillon::test
