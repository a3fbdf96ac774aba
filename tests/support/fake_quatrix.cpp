/*
 * Answers Quatrix API requests from an in-memory item store. Both registered prefixes lead to
 * answer(), which holds the state's mutex for the whole request, checks the key, then the JSON
 * body, and then tries the routes one after another. An upload passes through three of them: the
 * link makes an empty file and a key, chunks gather under that key, and finalisation writes them
 * to the store. The setters change the same state under the same mutex, so a test can alter the
 * behaviour between requests.
 */
#include "support/fake_quatrix.hpp"

#include <fmt/format.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "support/fake_drive_kit.hpp"
#include "support/wire_text.hpp"

namespace quillon::test {

namespace {

using nlohmann::json;

// Used directly for refusals that a correct client may meet, such as 404 or 409. These leave no
// trace in the list of problems, unlike the ones made through refuse() in answer().
FakeResponse quatrix_error(std::uint16_t status, std::string message) {
  return FakeResponse::json(json{{"code", status}, {"msg", std::move(message)}}.dump(), status);
}

}  // namespace

// The handlers capture this, which is why the class can't be copied. service_ is declared after
// state_ and so is destroyed before it.
FakeQuatrix::FakeQuatrix() : state_(std::make_shared<State>()) {
  service_.route_prefix("*", "/api/1.0/", [this](const RecordedRequest& r) { return answer(r); });
  service_.route_prefix("*", "/upload/chunked/",
                        [this](const RecordedRequest& r) { return answer(r); });
}

void FakeQuatrix::accept_key(std::string key) {
  std::lock_guard lock(state_->mutex);
  state_->key = std::move(key);
}
void FakeQuatrix::mark_project(const std::string& id) {
  std::lock_guard lock(state_->mutex);
  state_->projects.insert(id);
}
void FakeQuatrix::report_size(std::optional<std::int64_t> size) {
  std::lock_guard lock(state_->mutex);
  state_->reported_size = size;
}
// Counting starts afresh with this call, so chunks accepted earlier don't use up the allowance.
void FakeQuatrix::fail_chunks_after(std::size_t ok, std::uint16_t status) {
  std::lock_guard lock(state_->mutex);
  state_->chunks_ok = ok;
  state_->chunk_status = status;
  state_->chunks = 0;
}
void FakeQuatrix::set_link_id(std::optional<std::string> id) {
  std::lock_guard lock(state_->mutex);
  state_->link_id = std::move(id);
}
std::vector<std::pair<std::string, bool>> FakeQuatrix::deleted() const {
  std::lock_guard lock(state_->mutex);
  return state_->deleted;
}
std::vector<std::string> FakeQuatrix::problems() const {
  std::lock_guard lock(state_->mutex);
  return state_->problems;
}

FakeResponse FakeQuatrix::answer(const RecordedRequest& request) {
  State& s = *state_;
  std::lock_guard lock(s.mutex);
  // For requests that break the protocol: the reply stays vague, while the reason goes to the
  // problems list, where a test can find it. The mutex is already held here, so calling problems()
  // from answer() would lock it twice.
  auto refuse = [&](std::string why) {
    s.problems.push_back(request.method + " " + request.target + ": " + why);
    return quatrix_error(400, "bad request");
  };
  // A missing header is an empty optional, which differs from any string and so also gives 401.
  if (request.header("Authorization") != "Bearer " + s.key) {
    return quatrix_error(401, "Invalid API key");
  }
  json body;
  // Chunks carry raw file bytes, so they are kept out of the JSON checks. For a request without a
  // body, the JSON value stays null and has size 0, which the size checks of the routes below then
  // refuse.
  if (!request.body.empty() && !request.path.starts_with("/upload/chunked/")) {
    if (request.header("Content-Type") != "application/json") return refuse("content type");
    body = json::parse(request.body, nullptr, false);
    // Dumping the parsed value gives compact JSON with sorted keys, so comparing it with the
    // received text checks the exact form. A body {"b":1,"a":2} dumps as {"a":2,"b":1} and is
    // refused.
    if (body.is_discarded() || body.dump() != request.body) return refuse("body " + request.body);
  }
  auto type_of = [&](const FakeItem& item) -> std::string {
    if (!item.is_dir) return "F";
    return s.projects.contains(item.id) ? "S" : "D";
  };
  // A std::function rather than auto, because the lambda calls itself for the folders below.
  std::function<std::uint64_t(const FakeItem&)> size_of = [&](const FakeItem& item) {
    if (!item.is_dir) return static_cast<std::uint64_t>(item.bytes.size());
    std::uint64_t total = 0;
    for (const auto& child : s.store.children(item.id)) total += size_of(child);
    return total;
  };
  auto entry = [&](const FakeItem& item) {
    const double seconds = std::chrono::duration<double>(item.modified.time_since_epoch()).count();
    json out{{"id", item.id},
             {"name", item.name},
             {"type", type_of(item)},
             {"size", size_of(item)},
             {"modified", seconds}};
    // Only files get this field, and it differs from "modified" by half a unit, so a test can tell
    // which of the two a client has read.
    if (!item.is_dir) out["modified_ms"] = seconds + 0.5;
    return out;
  };
  // Stays empty for chunk requests, so none of the API routes below can match them.
  const std::string route = request.path.starts_with("/api/1.0/") ? request.path.substr(9) : "";
  const std::string& m = request.method;

  if (m == "GET" && route == "profile/info") {
    return FakeResponse::json(R"({"acc_used":5368709120,"acc_limit":10737418240})");
  }
  if (m == "POST" && route == "file/id") {
    if (!body.contains("path") || body.size() > 2) return refuse("file/id body");
    std::string at = s.store.root();
    if (body.contains("parent_id")) {
      const auto parent = s.store.get(body.value("parent_id", ""));
      if (!parent || !parent->is_dir) return quatrix_error(404, "not found");
      at = parent->id;
    }
    // Walks the path one name at a time from the starting folder. For "a/b" it finds "a", keeps
    // "b", finds that inside "a" and ends with an empty path. An empty path thus names the
    // starting folder itself. The view points into body, which must stay unchanged during the
    // walk.
    std::string_view path = body["path"].get_ref<const std::string&>();
    while (!path.empty()) {
      const auto slash = path.find('/');
      const auto found = s.store.find(at, path.substr(0, slash));
      if (found.empty()) return quatrix_error(404, "not found");
      at = found.front().id;
      path = slash == std::string_view::npos ? "" : path.substr(slash + 1);
    }
    const auto item = s.store.get(at);
    return FakeResponse::json(json{{"file_id", item->id}, {"type", type_of(*item)}}.dump());
  }
  if (m == "GET" && route.starts_with("file/metadata/")) {
    const auto item = s.store.get(route.substr(14));
    if (!item) return quatrix_error(404, "not found");
    json out = entry(*item);
    // Just two forms are accepted: "content=0" for the item alone, and no query for the item with
    // its direct children.
    if (request.query != "content=0") {
      if (!request.query.empty()) return refuse("metadata query");
      out["content"] = json::array();
      for (const auto& child : s.store.children(item->id)) out["content"].push_back(entry(child));
    }
    return FakeResponse::json(out.dump());
  }
  if (m == "POST" && route == "file/makedir") {
    // A missing "resolve" counts as false and is refused, so the client must send true explicitly.
    if (body.size() != 3 || body.value("resolve", false) != true) return refuse("makedir body");
    const auto parent = s.store.get(body.value("target", ""));
    if (!parent || !parent->is_dir) return quatrix_error(404, "not found");
    const std::string name = body.value("name", "");
    if (!s.store.find(parent->id, name).empty()) return refuse("makedir of an existing name");
    return FakeResponse::json(json{{"id", s.store.add_folder(parent->id, name)}}.dump());
  }
  if (m == "POST" && route == "file/delete") {
    // Reading a missing "delete_permanently" yields null, which isn't a boolean, so the request is
    // refused.
    if (body.size() != 2 || !body["delete_permanently"].is_boolean()) return refuse("delete body");
    json ids = json::array();
    for (const auto& id : body["ids"]) {
      // The root and ids that can't be removed are passed over without an error. The client learns
      // of them only by their absence from the echoed ids.
      if (id == s.store.root() || !s.store.remove(id)) continue;
      s.deleted.emplace_back(id, body["delete_permanently"].get<bool>());
      ids.push_back(id);
    }
    return FakeResponse::json(json{{"ids", ids}}.dump());
  }
  if (m == "POST" && route == "file/moveone") {
    const bool overwrite = body.value("resolve", false);
    // An overwriting move has six keys, "resolve_mode" being the extra one; a plain move has five.
    // "mtime" must be present, but its value isn't applied to the item.
    if (!body.contains("mtime") || body.size() != (overwrite ? 6u : 5u) ||
        (overwrite && body.value("resolve_mode", "") != "overwrite")) {
      return refuse("moveone body " + request.body);
    }
    const std::string id = body.value("file_id", "");
    const auto item = s.store.get(id);
    const auto target = s.store.get(body.value("target_id", ""));
    if (!item || !target || !target->is_dir) return quatrix_error(404, "not found");
    const std::string name = body.value("name", "");
    for (const auto& other : s.store.find(target->id, name)) {
      // The moved item may already hold this name in the target folder, as when it is moved to
      // where it is; that is no clash.
      if (other.id == id) continue;
      // A folder is never overwritten, even when overwriting was asked for.
      if (!overwrite || other.is_dir) return quatrix_error(409, "The name is taken");
      // The replaced file makes room before the move. It isn't added to the list behind deleted(),
      // which records delete requests only.
      s.store.remove(other.id);
    }
    s.store.move(id, target->id);
    s.store.rename(id, name);
    return FakeResponse::json(json{{"id", id}}.dump());
  }
  if (m == "POST" && route == "file/modify") return refuse("a file emptied in place");
  if (m == "POST" && route == "file/download-link") {
    if (body.size() != 1 || body["ids"].size() != 1) return refuse("download-link body");
    const auto item = s.store.get(body["ids"][0].get<std::string>());
    if (!item) return quatrix_error(404, "not found");
    return FakeResponse::json(json{{"id", s.link_id.value_or("dl-" + item->id)}}.dump());
  }
  if (m == "GET" && route.starts_with("file/download/dl-")) {
    const auto item = s.store.get(route.substr(17));
    if (!item) return quatrix_error(404, "not found");
    return serve_bytes(request, item->bytes);
  }
  if (m == "POST" && route == "upload/link") {
    // The default is true here, so leaving out "resolve" is refused just like sending true.
    if (body.size() != 3 || body.value("resolve", true) != false) return refuse("link body");
    const auto parent = s.store.get(body.value("parent_id", ""));
    if (!parent || !parent->is_dir) return quatrix_error(404, "not found");
    const std::string name = body.value("name", "");
    // A taken name is an ordinary 409 here, whereas makedir notes it as a problem.
    if (!s.store.find(parent->id, name).empty()) return quatrix_error(409, "The name is taken");
    const std::string key = fmt::format("key{}", s.next_key++);
    // The empty file is in the store from now on, so an upload that is never finalised leaves it
    // there.
    const std::string file_id = s.store.add_file(parent->id, name, "");
    s.uploads[key] = {file_id, ""};
    return FakeResponse::json(json{{"file_id", file_id}, {"upload_key", key}}.dump());
  }
  if (m == "POST" && request.path.starts_with("/upload/chunked/")) {
    auto upload = s.uploads.find(request.path.substr(16));
    if (upload == s.uploads.end()) return quatrix_error(404, "not found");
    // The counter moves only while a limit is set. With a limit of 2, counts 0 and 1 pass, and the
    // third chunk and those after it fail. The check comes before any bytes are kept, so a failed
    // chunk leaves the upload's offset as it was.
    if (s.chunks_ok && s.chunks++ >= *s.chunks_ok) return quatrix_error(s.chunk_status, "busy");
    const std::uint64_t from = upload->second.bytes.size();
    const std::string range = request.header("Content-Range").value_or("");
    // After 4 received bytes, a chunk of 3 must start its range with "bytes 4-6/". The total
    // behind the slash isn't compared. An empty body would make the end meaningless, so the next
    // line refuses it.
    const std::string expected = fmt::format("bytes {}-{}/", from, from + request.body.size() - 1);
    if (request.body.empty() || !range.starts_with(expected)) return refuse("range " + range);
    upload->second.bytes += request.body;
    return FakeResponse::json("{}");
  }
  if (m == "GET" && route.starts_with("upload/finalize/")) {
    auto upload = s.uploads.find(route.substr(16));
    if (upload == s.uploads.end()) return quatrix_error(404, "not found");
    const auto pairs = query_pairs(request.query);
    if (pairs.size() != 1 || pairs[0].first != "mtime") return refuse("finalize query");
    if (!s.store.write(upload->second.file_id, upload->second.bytes)) {
      return quatrix_error(404, "not found");
    }
    // Only the reply carries the scripted size; the store has already received the real bytes. The
    // size is taken before the erase below, which ends the upload and makes a second finalisation
    // a 404.
    const std::int64_t size =
        s.reported_size.value_or(static_cast<std::int64_t>(upload->second.bytes.size()));
    s.uploads.erase(upload);
    return FakeResponse::json(json{{"size", size}}.dump());
  }
  return refuse("unknown request");
}

}  // namespace quillon::test
