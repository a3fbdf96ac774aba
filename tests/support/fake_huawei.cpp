/*
 * Plays Huawei's drive API for the cloud tests: token refresh, folder listings, item changes and
 * uploads over an in-memory item store. One service sends its requests to api and a second sends
 * its requests to chunk, and both work on the same state under one mutex. A resumable upload
 * begins in api, which opens a session and hands out its address, and goes on in chunk until the
 * announced size is reached and the file enters the store. Calls are matched strictly: one that
 * differs from the expected form gets a 400 and is noted in the problem list, so a test can check
 * afterwards that the list is empty. The setters switch special behaviour on for later requests.
 */
#include "support/fake_huawei.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "support/fake_drive_kit.hpp"
#include "support/wire_text.hpp"

namespace quillon::test {

namespace {

using nlohmann::json;

constexpr const char* kFolderType = "application/vnd.huawei-apps.folder";
// The session's key follows this prefix. api builds the Location from it and chunk cuts it off
// again to find the session.
constexpr const char* kSessionPath = "/upload/drive/v1/session/";

FakeResponse huawei_error(std::uint16_t status, const std::string& message) {
  return FakeResponse::json(
      json{{"error", {{"code", status}, {"message", message}, {"errorDetail", json::array()}}}}
          .dump(),
      status);
}

std::string huawei_time_text(std::chrono::system_clock::time_point time) {
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}Z", std::chrono::floor<std::chrono::seconds>(time));
}

}  // namespace

FakeHuaweiDrive::FakeHuaweiDrive(bool tls)
    : state_(std::make_shared<State>()),
      service_(FakeHttpService::Config{.tls = tls}),
      sessions_(FakeHttpService::Config{.tls = tls}) {
  // With no route registered here, the fallbacks take the requests. They capture this, so the
  // object must stay at its address while the services run.
  service_.fallback([this](const RecordedRequest& r) { return api(r); });
  sessions_.fallback([this](const RecordedRequest& r) { return chunk(r); });
}

// Returns the access token first, then the refresh token. The counter is shared with the token
// endpoint in api, so a pair issued here and one from a refresh never carry the same number.
std::pair<std::string, std::string> FakeHuaweiDrive::issue_tokens() {
  std::lock_guard lock(state_->mutex);
  ++state_->issued;
  auto pair = std::make_pair(fmt::format("hw-access-{}", state_->issued),
                             fmt::format("hw-refresh-{}", state_->issued));
  state_->access.insert(pair.first);
  state_->refresh.insert(pair.second);
  return pair;
}
// Refresh tokens stay valid, so the next API call gets a 401 and the client can still recover
// through the token endpoint.
void FakeHuaweiDrive::expire_access_tokens() {
  std::lock_guard lock(state_->mutex);
  state_->access.clear();
}
void FakeHuaweiDrive::set_domain(std::optional<std::string> domain) {
  std::lock_guard lock(state_->mutex);
  state_->domain = std::move(domain);
}
// Sets how many items a listing page really holds, whatever pageSize the request names. It must be
// above zero: with 0 a page is empty and its token points at the same offset again.
void FakeHuaweiDrive::set_page_size(std::size_t size) {
  std::lock_guard lock(state_->mutex);
  state_->page_size = size;
}
void FakeHuaweiDrive::sessions_elsewhere(bool elsewhere) {
  std::lock_guard lock(state_->mutex);
  state_->elsewhere = elsewhere;
}
// Applies to the next accepted chunk only, since chunk clears the value once it has used it.
void FakeHuaweiDrive::keep_short(std::uint64_t bytes) {
  std::lock_guard lock(state_->mutex);
  state_->keep_short = bytes;
}
void FakeHuaweiDrive::answer_early(bool early) {
  std::lock_guard lock(state_->mutex);
  state_->early = early;
}
// Stays in force until switched off, unlike answer_early, which chunk clears after one answer.
void FakeHuaweiDrive::answer_last_with_308(bool last_308) {
  std::lock_guard lock(state_->mutex);
  state_->last_308 = last_308;
}
std::vector<std::string> FakeHuaweiDrive::chunk_authorizations() const {
  std::lock_guard lock(state_->mutex);
  return state_->chunk_authorizations;
}
std::vector<std::string> FakeHuaweiDrive::chunk_ranges() const {
  std::lock_guard lock(state_->mutex);
  return state_->chunk_ranges;
}
std::vector<std::string> FakeHuaweiDrive::problems() const {
  std::lock_guard lock(state_->mutex);
  return state_->problems;
}

FakeResponse FakeHuaweiDrive::api(const RecordedRequest& request) {
  // The hand-off comes before the lock because chunk locks the same mutex itself; locking first
  // would take it twice on one thread.
  if (request.path.starts_with(kSessionPath)) return chunk(request);
  State& s = *state_;
  std::lock_guard lock(s.mutex);
  // Records the call as a problem and answers 400. The 401 and 404 answers below don't go through
  // it, so expired tokens and absent items leave the problem list untouched.
  auto refuse = [&](std::string why) {
    s.problems.push_back(request.method + " " + request.target + ": " + why);
    return huawei_error(400, why);
  };
  std::map<std::string, std::string> query;
  // A parameter given twice keeps its last value. Reading an absent one with [] yields an empty
  // string but also inserts the key, so contains has to be asked before [] wherever presence
  // matters.
  for (auto& [key, value] : query_pairs(request.query)) query[key] = value;

  // Handled ahead of the bearer check, as a client whose access token has expired must still be
  // able to get here.
  if (request.method == "POST" && request.path == "/oauth2/v3/token") {
    std::map<std::string, std::string> form;
    for (auto& [key, value] : query_pairs(request.body)) form[key] = value;
    if (form["grant_type"] != "refresh_token" || form["client_id"] != kClientId ||
        form["client_secret"] != kClientSecret) {
      return refuse("token request");
    }
    // Erasing the token as it is checked makes each refresh token good for one use: a second try
    // with the same one finds nothing and gets invalid_grant.
    if (s.refresh.erase(form["refresh_token"]) != 1) {
      return FakeResponse::json(R"({"huawei_error":"invalid_grant"})", 400);
    }
    ++s.issued;
    const std::string access = fmt::format("hw-access-{}", s.issued);
    const std::string refresh = fmt::format("hw-refresh-{}", s.issued);
    s.access.insert(access);
    s.refresh.insert(refresh);
    return FakeResponse::json(json{
        {"access_token", access},
        {"token_type", "Bearer"},
        {"refresh_token", refresh},
        {"expires_in", 3600}}.dump());
  }
  const auto token = auth_token(request, "Bearer");
  if (!token || !s.access.contains(*token)) return huawei_error(401, "Access token expired");

  json body = json::object();
  if (!request.body.empty() &&
      request.header("Content-Type") == "application/json; charset=UTF-8") {
    // Parsing without exceptions turns bad input into a discarded value. Dumping the result writes
    // keys in sorted order without spaces, so {"b":1,"a":2} comes back as {"a":2,"b":1}, differs
    // from what was sent and is refused.
    body = json::parse(request.body, nullptr, false);
    if (body.is_discarded() || !body.is_object() || body.dump() != request.body) {
      return refuse("body not compact sorted JSON");
    }
  }
  FakeItemStore& store = s.store;
  auto item_json = [&](const FakeItem& item) {
    json out{{"id", item.id},
             {"fileName", item.name},
             {"mimeType", item.is_dir ? kFolderType : "application/octet-stream"},
             {"editedTime", huawei_time_text(item.modified)},
             {"parentFolder", json::array({item.parent})}};
    if (!item.is_dir) out["size"] = item.bytes.size();
    return out;
  };
  // Accepts exactly one parent, which must be an existing folder in the store; anything else gives
  // nullopt. The contains test has to come first because [] on a const json may not be used with a
  // missing key.
  auto parent_of = [&](const json& value) -> std::optional<std::string> {
    const json* parents = value.contains("parentFolder") ? &value["parentFolder"] : nullptr;
    if (!parents || !parents->is_array() || parents->size() != 1 || !(*parents)[0].is_string()) {
      return std::nullopt;
    }
    auto folder = store.get((*parents)[0].get<std::string>());
    if (!folder || !folder->is_dir) return std::nullopt;
    return folder->id;
  };
  const std::string files = "/drive/v1/files/";

  if (request.method == "GET" && request.path == "/drive/v1/about") {
    json out{{"user", {{"displayName", "Li Wei"}}}};
    if (s.domain) out["domain"] = *s.domain;
    return FakeResponse::json(out.dump());
  }
  // Has to stand before the branch for single items, which would otherwise take "root" as an
  // item's id.
  if (request.method == "GET" && request.path == "/drive/v1/files/root") {
    return FakeResponse::json(json{{"id", store.root()}}.dump());
  }
  if (request.method == "GET" && request.path == "/drive/v1/files") {
    // The reference stays valid while the checks below insert other keys, since a std::map doesn't
    // move its elements.
    const std::string& q = query["queryParam"];
    if (!q.starts_with("'") || !q.ends_with("' in parentFolder") || query["fields"] != "*" ||
        query["containers"] != "drive" || query["pageSize"] != "1000") {
      return refuse("listing query");
    }
    std::string id;
    // Drops the opening quote and the closing suffix of 17 characters: 'f1' in parentFolder has 20
    // characters after its first quote is counted in, so 20 - 1 - 17 leaves the 2 of f1.
    const std::string quoted = q.substr(1, q.size() - 1 - std::string("' in parentFolder").size());
    for (std::size_t i = 0; i < quoted.size(); ++i) {
      // A backslash is skipped and the character after it taken literally, so a\'b becomes a'b. A
      // lone backslash at the end is kept.
      if (quoted[i] == '\\' && i + 1 < quoted.size()) ++i;
      id += quoted[i];
    }
    auto folder = store.get(id);
    if (!folder || !folder->is_dir) return huawei_error(404, "Folder not found");
    const auto children = store.children(id);
    // The page token is simply the offset of the next item. With 5 children and a page size of 2
    // the pages start at 0, 2 and 4, and the last has no token because 4 + 2 is not below 5.
    const std::size_t from = query.contains("pageToken") ? std::stoul(query["pageToken"]) : 0;
    json page = json::array();
    for (std::size_t i = from; i < children.size() && i < from + s.page_size; ++i) {
      page.push_back(item_json(children[i]));
    }
    json out{{"files", page}};
    if (from + s.page_size < children.size()) {
      out["nextPageToken"] = std::to_string(from + s.page_size);
    }
    return FakeResponse::json(out.dump());
  }
  if (request.method == "POST" && request.path == "/drive/v1/files") {
    const auto parent = parent_of(body);
    // A missing fileName is inserted as null by [] and so fails is_string, which refuses the call
    // instead of throwing.
    if (!parent || !body["fileName"].is_string() || query["fields"] != "*") {
      return refuse("new item");
    }
    const std::string name = body["fileName"];
    if (body["mimeType"] == kFolderType) {
      if (body.value("description", "") != "folder") return refuse("folder description");
      return FakeResponse::json(item_json(*store.get(store.add_folder(*parent, name))).dump());
    }
    if (body.contains("autoRename")) return refuse("autoRename on an empty file");
    return FakeResponse::json(item_json(*store.get(store.add_file(*parent, name, ""))).dump());
  }
  if (request.path.starts_with(files)) {
    const std::string rest = request.path.substr(files.size());
    const std::string id = percent_decode(rest, false);
    auto item = store.get(id);
    if (!item) return huawei_error(404, "File not found");
    if (request.method == "GET" && query["form"] == "content") {
      if (item->is_dir) return refuse("content of a folder");
      return serve_bytes(request, item->bytes);
    }
    if (request.method == "DELETE") {
      // As the service does: a folder goes with everything in it.
      store.remove(id);
      return FakeResponse::text(204, "");
    }
    if (request.method == "PATCH") {
      // The body may hold the new name and nothing else; a move travels in the query parameters.
      if (!body["fileName"].is_string() || body.size() != 1) return refuse("rename body");
      if (query.contains("addParentFolder") != query.contains("removeParentFolder")) {
        return refuse("parent parameters");
      }
      if (query.contains("addParentFolder")) {
        // Every check is done before the store changes, so a refused move leaves both the parent
        // and the name as they were.
        if (query["removeParentFolder"] != item->parent) return refuse("old parent");
        auto target = store.get(query["addParentFolder"]);
        if (!target || !target->is_dir) return huawei_error(404, "Folder not found");
        store.move(id, target->id);
      }
      store.rename(id, body["fileName"]);
      return FakeResponse::json(item_json(*store.get(id)).dump());
    }
  }
  if (request.path == "/upload/drive/v1/files" ||
      request.path.starts_with("/upload/drive/v1/files/")) {
    // Set only when the path carries an id: PUT then replaces that file's content, while POST
    // without an id creates a new file.
    std::optional<std::string> replaces;
    if (request.path.size() > std::string("/upload/drive/v1/files").size()) {
      replaces =
          percent_decode(request.path.substr(std::string("/upload/drive/v1/files/").size()), false);
      auto old = store.get(*replaces);
      if (!old || old->is_dir || request.method != "PUT") return refuse("replaced file");
    } else if (request.method != "POST") {
      return refuse("new file method");
    }
    json metadata;
    std::string bytes;
    if (query["uploadType"] == "multipart") {
      const std::string type = request.header("Content-Type").value_or("");
      const std::string marker = "multipart/related; boundary=";
      if (!type.starts_with(marker)) return refuse("multipart type");
      const std::string boundary = type.substr(marker.size());
      // The body must be head, metadata, middle, content and tail, byte for byte. The first
      // occurrence of middle splits it, so content that happens to contain the same text stays
      // whole.
      const std::string head =
          "--" + boundary + "\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n";
      const std::string middle =
          "\r\n--" + boundary + "\r\nContent-Type: application/octet-stream\r\n\r\n";
      const std::string tail = "\r\n--" + boundary + "--\r\n";
      const auto split = request.body.find(middle);
      if (!request.body.starts_with(head) || !request.body.ends_with(tail) ||
          split == std::string::npos) {
        return refuse("multipart body");
      }
      metadata = json::parse(request.body.substr(head.size(), split - head.size()), nullptr, false);
      // What remains after the framing is the content: in a body of 380 bytes with split at 200, a
      // middle of 60 and a tail of 20, it is the 100 bytes from offset 260.
      bytes = request.body.substr(split + middle.size(),
                                  request.body.size() - tail.size() - split - middle.size());
    } else if (query["uploadType"] == "resume") {
      metadata = body;
    } else {
      return refuse("upload type");
    }
    const auto parent = parent_of(metadata);
    // Testing the parent first also stops metadata that failed to parse, before [] would throw on
    // a value that is no object. autoRename must be present for a new file and absent for a
    // replacement.
    if (!parent || !metadata["fileName"].is_string() ||
        metadata.value("mimeType", "") != "application/octet-stream" ||
        metadata.contains("autoRename") == replaces.has_value()) {
      return refuse("upload metadata");
    }
    const std::string name = metadata["fileName"];
    if (query["uploadType"] == "multipart") {
      std::string id;
      if (replaces) {
        id = *replaces;
        store.write(id, bytes);
      } else {
        id = store.add_file(*parent, name, bytes);
      }
      return FakeResponse::json(item_json(*store.get(id)).dump());
    }
    const auto length = request.header("X-Upload-Content-Length");
    if (!length || request.header("X-Upload-Content-Type") != "application/octet-stream") {
      return refuse("session headers");
    }
    // Neither api nor chunk erases a session, finished ones included, so the size plus one is a
    // key not yet in use.
    const std::string key = std::to_string(s.sessions.size() + 1);
    s.sessions[key] = Session{*parent, replaces, name, std::stoull(*length), ""};
    // The session lives in the shared state, so its chunks are accepted at either address: the
    // second service calls chunk directly and the first gets there through api.
    const std::string location =
        (s.elsewhere ? sessions_.base_url() : service_.base_url()) + kSessionPath + key;
    return FakeResponse::json("{}").with_header("Location", location);
  }
  return refuse("unknown call");
}

FakeResponse FakeHuaweiDrive::chunk(const RecordedRequest& request) {
  State& s = *state_;
  std::lock_guard lock(s.mutex);
  auto refuse = [&](std::string why) {
    s.problems.push_back(request.method + " " + request.target + ": " + why);
    return huawei_error(400, why);
  };
  // Authorization and range are noted before any check, so refused chunks show up in both lists
  // too. The token is only recorded here, not compared with the issued ones.
  s.chunk_authorizations.push_back(request.header("Authorization").value_or(""));
  const std::string range = request.header("Content-Range").value_or("");
  s.chunk_ranges.push_back(range);
  if (request.method != "PUT" || !request.path.starts_with(kSessionPath)) {
    return refuse("session call");
  }
  auto found = s.sessions.find(request.path.substr(std::string(kSessionPath).size()));
  if (found == s.sessions.end()) return huawei_error(404, "No such session");
  Session& session = found->second;
  // A chunk must start right where the kept bytes end: with 4 of 10 bytes kept, the next 6 must be
  // sent as bytes 4-9/10. For an empty body the unsigned end may wrap around, but the test below
  // refuses that body anyway.
  const std::string expected =
      fmt::format("bytes {}-{}/{}", session.bytes.size(),
                  session.bytes.size() + request.body.size() - 1, session.size);
  if (range != expected || request.body.empty()) return refuse("chunk range " + range);
  std::string kept = request.body;
  if (s.keep_short) {
    // Keeps only the front of the chunk, as if the rest had been lost. If 4 of 10 bytes are kept,
    // the answer's Range says 0-3 and the client has to resend from byte 4.
    kept.resize(std::min<std::uint64_t>(*s.keep_short, kept.size()));
    s.keep_short.reset();
  }
  session.bytes += kept;
  const bool complete = session.bytes.size() == session.size;
  // An early answer claims success while bytes are still due. Nothing is stored then, and the
  // session keeps what it has.
  const bool early = s.early && !complete;
  if (early) s.early = false;
  // With last_308 set, a complete upload falls through to the 308 below, whose Range covers the
  // whole file, and the store isn't touched.
  if ((complete && !s.last_308) || early) {
    if (complete) {
      if (session.replaces) {
        s.store.write(*session.replaces, session.bytes);
      } else {
        s.store.add_file(session.parent, session.name, session.bytes);
      }
    }
    return FakeResponse::json(R"({"id":"done"})", complete ? 201 : 200);
  }
  // With nothing kept there is no last byte to name, and size - 1 would wrap, so the Range header
  // is left out.
  if (session.bytes.empty()) return FakeResponse::text(308, "");
  return FakeResponse::text(308, "").with_header(
      "Range", fmt::format("bytes=0-{}", session.bytes.size() - 1));
}

}  // namespace quillon::test
