/*
 * Plays a File Fabric server whose RPC calls all post a form to one path and name their function
 * in the first field. answer() checks the form, the token, the scripted busy replies and the
 * session in that order before it acts on the function. A client trades its permanent token for a
 * session, which later calls carry. An upload takes three steps: doInitUpload gives a code, a PUT
 * to uploader() leaves the bytes on that upload's record, and doCompleteUpload writes them to the
 * store. Both handlers hold the one mutex for their whole run, and badly formed requests are noted
 * in the problems list.
 */
#include "support/fake_filefabric.hpp"

#include <fmt/format.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "support/fake_drive_kit.hpp"
#include "support/fake_oauth.hpp"
#include "support/wire_text.hpp"

namespace quillon::test {

namespace {

using nlohmann::json;

FakeResponse status_reply(std::string status, std::string message = "") {
  return FakeResponse::json(
      json{{"status", std::move(status)}, {"statusmessage", std::move(message)}}.dump());
}

// Puts a space in place of the "T" at index 10 and drops the "Z". The 20 characters become 19, the
// length doCompleteUpload demands of "remotetime".
std::string fabric_time(std::chrono::system_clock::time_point time) {
  std::string text = utc_seconds(time);  // "YYYY-MM-DDTHH:MM:SSZ"
  text[10] = ' ';
  text.pop_back();
  return text;
}

}  // namespace

// The RPC path is matched whole, the uploader's by prefix because the file name follows it. Both
// handlers keep a pointer to this object, which must outlive their use.
FakeFileFabric::FakeFileFabric() : state_(std::make_shared<State>()) {
  service_.route("POST", "/api/rpc.php", [this](const RecordedRequest& r) { return answer(r); });
  service_.route_prefix("PUT", "/cgi-bin/uploader/uploader1.cgi/",
                        [this](const RecordedRequest& r) { return uploader(r); });
}

// Sessions already issued stay valid; only later exchanges compare with the new token.
void FakeFileFabric::accept_permanent(std::string token) {
  std::lock_guard lock(state_->mutex);
  state_->permanent = std::move(token);
}
// Counts down once for each call that passes the form and token-kind checks, token exchanges
// included.
void FakeFileFabric::busy(std::size_t count) {
  std::lock_guard lock(state_->mutex);
  state_->busy = count;
}
// Each of the next calls with a valid session loses that session for good, so the client has to
// fetch a new one every time.
void FakeFileFabric::expire_tokens(std::size_t count) {
  std::lock_guard lock(state_->mutex);
  state_->expire = count;
}
// With no value, renames and moves answer task id 0 and there is nothing to poll. A number is how
// often a task reports "r" before "c"; 0 gives a task that is done at the first poll. Tasks
// already started keep their count.
void FakeFileFabric::set_task_polls(std::optional<std::size_t> polls) {
  std::lock_guard lock(state_->mutex);
  state_->task_polls = polls;
}
void FakeFileFabric::set_page_size(std::size_t size) {
  std::lock_guard lock(state_->mutex);
  state_->page_size = size;
}
// Only a mark: the item stays in the store and in listings, with "trash" true.
void FakeFileFabric::trash(const std::string& id) {
  std::lock_guard lock(state_->mutex);
  state_->trashed.insert(id);
}
// Applies to both the listing entry and the download's Content-Type.
void FakeFileFabric::set_content_type(const std::string& id, std::string type) {
  std::lock_guard lock(state_->mutex);
  state_->types[id] = std::move(type);
}
// While set, getFile fails with this message for every existing file; passing no value ends it.
void FakeFileFabric::fail_get_file(std::optional<std::string> statusmessage) {
  std::lock_guard lock(state_->mutex);
  state_->get_file_error = std::move(statusmessage);
}
// Includes calls answered as busy or expired, since the name is recorded before those checks.
std::vector<std::string> FakeFileFabric::functions() const {
  std::lock_guard lock(state_->mutex);
  return state_->functions;
}
std::size_t FakeFileFabric::tokens_issued() const {
  std::lock_guard lock(state_->mutex);
  return state_->issued;
}
std::size_t FakeFileFabric::aborted_uploads() const {
  std::lock_guard lock(state_->mutex);
  return state_->aborted;
}
std::vector<std::string> FakeFileFabric::problems() const {
  std::lock_guard lock(state_->mutex);
  return state_->problems;
}

FakeResponse FakeFileFabric::answer(const RecordedRequest& request) {
  State& s = *state_;
  std::lock_guard lock(s.mutex);
  // Keeps the first 60 characters of the body, enough to show the function. It writes to the
  // problems list, so it may run only under the lock.
  auto refuse = [&](std::string why) {
    s.problems.push_back(request.body.substr(0, 60) + ": " + why);
    return status_reply("error", "bad request");
  };
  if (request.header("Content-Type") != "application/x-www-form-urlencoded") {
    return refuse("content type");
  }
  const auto pairs = parse_form(request.body);
  // The size test must come first, as the other conditions index the first three pairs. Their
  // order counts: function, token, apiformat.
  if (pairs.size() < 3 || pairs[0].first != "function" || pairs[1].first != "token" ||
      pairs[2] != std::pair<std::string, std::string>("apiformat", "json")) {
    return refuse("the first fields");
  }
  const std::string function = pairs[0].second;
  const std::string& token = pairs[1].second;
  s.functions.push_back(function);
  std::map<std::string, std::string> f;
  // Starts after the three fixed fields. A repeated field keeps its last value.
  for (std::size_t i = 3; i < pairs.size(); ++i) f[pairs[i].first] = pairs[i].second;
  // A missing field reads as empty text; where the difference matters, f.contains is asked
  // instead.
  auto field = [&](const std::string& name) { return f.contains(name) ? f[name] : std::string(); };

  const bool unsigned_call = function == "getApplianceInfo" || function == "getTokenByAuthToken";
  // Refuses both mismatches: getFile with "*" and getApplianceInfo with a session token.
  if (unsigned_call != (token == "*")) return refuse("token " + token);
  // Comes before the session check, so a busy reply uses up neither the session nor a scripted
  // expiry, and the same call can be repeated.
  if (s.busy > 0) {
    --s.busy;
    return status_reply("error_background", "busy");
  }
  if (function == "getApplianceInfo") {
    return FakeResponse::json(
        R"({"status":"ok","sitetitle":"Acme Fabric","softwareversionlabel":"3.1"})");
  }
  if (function == "getTokenByAuthToken") {
    if (field("authtoken") != s.permanent) return status_reply("error", "Invalid token");
    const std::string session = fmt::format("sess-{}", ++s.issued);
    s.sessions.insert(session);
    return FakeResponse::json(json{{"status", "ok"}, {"token", session}}.dump());
  }
  if (!s.sessions.contains(token)) return status_reply("login_token_expired");
  if (s.expire > 0) {
    --s.expire;
    // Without this the same token would work again once the count runs out, and a client that
    // never renews its session would go unnoticed.
    s.sessions.erase(token);
    return status_reply("login_token_expired");
  }

  // An empty id stands for the root, as element() also writes it for the parent of top-level
  // items.
  auto folder_of = [&](const std::string& id) -> std::optional<FakeItem> {
    auto item = s.store.get(id.empty() ? s.store.root() : id);
    if (!item || !item->is_dir) return std::nullopt;
    return item;
  };
  // The index is the position in the whole folder, not in the page, so an item's type keeps its
  // form whatever page it comes on.
  auto element = [&](const FakeItem& item, std::size_t index) {
    json out{{"fi_id", item.id},
             {"fi_pid", item.parent == s.store.root() ? "" : item.parent},
             {"fi_name", item.name},
             {"fi_localtime", fabric_time(item.modified)},
             {"fi_modified", fabric_time(item.modified)},
             {"trash", s.trashed.contains(item.id)}};
    // The type as a number or as text, by turns.
    if (index % 2 == 0) {
      out["fi_type"] = item.is_dir ? 1 : 0;
    } else {
      out["fi_type"] = item.is_dir ? "1" : "0";
    }
    if (!item.is_dir) {
      out["fi_size"] = std::to_string(item.bytes.size());
      out["fi_contenttype"] =
          s.types.contains(item.id) ? s.types[item.id] : "application/octet-stream";
    }
    return out;
  };
  // The rename or move is already done in the store when this runs; the task only delays the
  // report of it. A real task id is sent as text, the "nothing to wait for" 0 as a number.
  auto task_reply = [&] {
    json out{{"status", "ok"}};
    if (s.task_polls) {
      const std::string id = std::to_string(s.next_task++);
      s.tasks[id] = *s.task_polls;
      out["taskid"] = id;
    } else {
      out["taskid"] = 0;
    }
    return FakeResponse::json(out.dump());
  };
  // Ignores case, and skips the item itself so that "a.txt" can be renamed to "A.txt". A new
  // folder has no id yet and passes an empty one.
  auto taken = [&](const std::string& parent, const std::string& name, const std::string& self) {
    for (const auto& child : s.store.children(parent)) {
      if (child.id != self && lower(child.name) == lower(name)) return true;
    }
    return false;
  };

  if (function == "getFolderContents") {
    const auto folder = folder_of(field("fi_pid"));
    if (!folder) return status_reply("error", "no such folder");
    if (field("count") != "1000" || field("subfolders") != "y" ||
        field("options") !=
            "filelist|fi_id|fi_pid|fi_name|fi_type|fi_size|fi_contenttype|fi_modified|"
            "fi_localtime|trash|subfolders") {
      return refuse("contents fields");
    }
    const std::size_t from = f.contains("from") ? std::stoull(f["from"]) : 0;
    // The first page must leave "from" out; an explicit 0 is refused.
    if (f.contains("from") && from == 0) return refuse("from 0");
    const auto children = s.store.children(folder->id);
    json list = json::array();
    // With 5 children and a page size of 2, no "from" gives items 0 and 1, from 2 gives 2 and 3,
    // and from 4 gives the last. A start past the end gives an empty list. "total" stays 5, which
    // tells the client when to stop.
    for (std::size_t i = from; i < children.size() && i < from + s.page_size; ++i) {
      list.push_back(element(children[i], i));
    }
    return FakeResponse::json(
        json{{"status", "ok"}, {"total", children.size()}, {"filelist", list}}.dump());
  }
  if (function == "doCreateNewFolder") {
    const auto parent = folder_of(field("fi_pid"));
    if (!parent) return status_reply("error", "no such folder");
    if (taken(parent->id, field("fi_name"), "")) return status_reply("error", "exists");
    const std::string id = s.store.add_folder(parent->id, field("fi_name"));
    return FakeResponse::json(json{{"status", "ok"}, {"file", {{"fi_id", id}}}}.dump());
  }
  if (function == "doDeleteFile" || function == "doDeleteFolder") {
    const auto item = s.store.get(field("fi_id"));
    // The function must fit the kind of item, so doDeleteFile cannot remove a folder, and the root
    // is never removed.
    if (!item || item->is_dir != (function == "doDeleteFolder") || item->id == s.store.root()) {
      return status_reply("error", "no such item");
    }
    if (function == "doDeleteFile" && field("completedeletion") != "n") return refuse("deletion");
    s.store.remove(item->id);
    return status_reply("ok");
  }
  if (function == "doRenameFile" || function == "doRenameFolder") {
    const auto item = s.store.get(field("fi_id"));
    if (!item || item->is_dir != (function == "doRenameFolder")) {
      return status_reply("error", "no such item");
    }
    if (taken(item->parent, field("fi_name"), item->id)) return status_reply("error", "exists");
    s.store.rename(item->id, field("fi_name"));
    return task_reply();
  }
  if (function == "doMoveFiles" || function == "doMoveFolders") {
    const auto item = s.store.get(field("fi_ids"));
    const auto target = folder_of(field("dir_id"));
    if (!item || !target || item->is_dir != (function == "doMoveFolders")) {
      return status_reply("error", "no such item");
    }
    if (taken(target->id, item->name, item->id)) return status_reply("error", "exists");
    s.store.move(item->id, target->id);
    return task_reply();
  }
  if (function == "getUserBackgroundTasks") {
    // A count of 2 answers "r", "r", then "c". A finished task is kept and goes on answering "c";
    // an unknown id gets an empty list.
    auto task = s.tasks.find(field("taskid"));
    if (task == s.tasks.end()) return FakeResponse::json(R"({"status":"ok","tasks":[]})");
    if (task->second == 0)
      return FakeResponse::json(R"({"status":"ok","tasks":[{"bt_status":"c"}]})");
    --task->second;
    return FakeResponse::json(R"({"status":"ok","tasks":[{"bt_status":"r"}]})");
  }
  if (function == "doInitUpload") {
    const auto parent = folder_of(field("fi_pid"));
    if (!parent) return status_reply("error", "no such folder");
    // The nine fields, counted without the first three, are the ones this branch reads, so an
    // extra one is refused.
    if (f.size() != 9 || field("fi_name") != field("fi_filename") ||
        field("fi_localtime") != field("fi_modified") || field("responsetype") != "json" ||
        field("directuploadsupport") != "n") {
      return refuse("init fields");
    }
    const std::string code = fmt::format("UC{}", s.next_upload++);
    // The bytes start unset, which keeps "nothing sent yet" apart from an empty file.
    s.uploads[code] = {parent->id, field("fi_name"), std::stoull(field("fi_size")),
                       field("fi_contenttype"), std::nullopt};
    return FakeResponse::json(json{{"status", "ok"}, {"uploadcode", code}}.dump());
  }
  if (function == "doCompleteUpload" || function == "doAbortUpload") {
    auto upload = s.uploads.find(field("uploadcode"));
    if (upload == s.uploads.end()) return status_reply("error", "no such upload");
    if (function == "doAbortUpload") {
      ++s.aborted;
      // The code is dead from here on: a later PUT with it gets 404, and the store was never
      // touched.
      s.uploads.erase(upload);
      return status_reply("ok");
    }
    // Completing needs a PUT that has arrived and the same size as announced at the start.
    if (!upload->second.bytes || field("fi_size") != std::to_string(upload->second.size) ||
        field("remotetime").size() != 19) {
      return refuse("complete fields");
    }
    // A file of that name is overwritten and keeps its id; otherwise a new one is added.
    const auto existing = s.store.find(upload->second.folder, upload->second.name);
    if (existing.empty()) {
      s.store.add_file(upload->second.folder, upload->second.name, *upload->second.bytes);
    } else {
      s.store.write(existing.front().id, *upload->second.bytes);
    }
    s.uploads.erase(upload);
    return status_reply("ok");
  }
  if (function == "getFile") {
    const auto item = s.store.get(field("fi_id"));
    if (!item || item->is_dir) return status_reply("error", "no such file");
    if (s.get_file_error) {
      return FakeResponse::json(
          json{{"status", "error"}, {"statusmessage", *s.get_file_error}}.dump());
    }
    FakeResponse served = serve_bytes(request, item->bytes);
    // A stored file is served with its own type.
    if (s.types.contains(item->id)) {
      for (auto& [name, value] : served.headers) {
        if (lower(name) == "content-type") value = s.types[item->id];
      }
    }
    return served;
  }
  return refuse("unknown function " + function);
}

FakeResponse FakeFileFabric::uploader(const RecordedRequest& request) {
  State& s = *state_;
  std::lock_guard lock(s.mutex);
  // The whole query string is the upload code, with no key before it.
  auto upload = s.uploads.find(request.query);
  if (upload == s.uploads.end()) return FakeResponse::json(R"({"success":"n"})", 404);
  // 32 is the length of the route's prefix, which leaves the last path segment.
  const std::string segment = request.path.substr(32);
  // The name travels as base64, percent-encoded. Base64 can contain "/", which must arrive
  // escaped, so the test below looks for a bare slash in the segment before decoding.
  const std::string name = unbase64(percent_decode(segment, false));
  if (name != upload->second.name || segment.find('/') != std::string::npos ||
      request.header("Content-Type") != upload->second.type ||
      request.body.size() != upload->second.size) {
    s.problems.push_back("upload of " + name + " to " + request.path);
    return FakeResponse::json(R"({"success":"n"})", 400);
  }
  // Kept on the upload's record, not in the store; a repeated PUT replaces it.
  upload->second.bytes = request.body;
  return FakeResponse::json(
      json{{"success", "y"}, {"filesize", std::to_string(request.body.size())}}.dump());
}

}  // namespace quillon::test
