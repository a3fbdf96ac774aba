/*
 * Plays a workspace file service: listings, folder and file changes, downloads by redirect, and
 * uploads sent whole or in parts. API calls go through api(), which checks key, workspace header
 * and body before it picks a route; a download is redirected to an address that serve() answers on
 * either of two services. Both handlers work on one State under its mutex, where the setters leave
 * the behaviour a test wants and the sessions keep what the client sent. Requests that break the
 * protocol are also noted in problems(), while ordinary failures such as a missing file are only
 * answered.
 */
#include "support/fake_dosya.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "support/fake_drive_kit.hpp"
#include "support/wire_text.hpp"

namespace quillon::test {

namespace {

using nlohmann::json;

// Adds the "ok" member to whatever object the caller built, so routes needn't set it.
FakeResponse ok(json body = json::object(), std::uint16_t status = 200) {
  body["ok"] = true;
  return FakeResponse::json(body.dump(), status);
}

FakeResponse dosya_failure(std::uint16_t status, std::string code, std::string message) {
  return FakeResponse::json(
      json{{"ok", false}, {"error", std::move(message)}, {"error_code", std::move(code)}}.dump(),
      status);
}

// When a key is repeated, its last value wins.
std::map<std::string, std::string> query_map(const std::string& query) {
  std::map<std::string, std::string> out;
  for (auto& [key, value] : query_pairs(query)) out[key] = value;
  return out;
}

std::int64_t dosya_seconds(std::chrono::system_clock::time_point time) {
  return std::chrono::floor<std::chrono::seconds>(time.time_since_epoch()).count();
}

}  // namespace

// The API and "/content/" live on one service and "/blob/" on the other, so a download can lead to
// the same host and port or to a different port.
FakeDosya::FakeDosya() : state_(std::make_shared<State>()) {
  service_.route_prefix("*", "/api/", [this](const RecordedRequest& r) { return api(r); });
  service_.route_prefix("GET", "/content/", [this](const RecordedRequest& r) { return serve(r); });
  content_.route_prefix("GET", "/blob/", [this](const RecordedRequest& r) { return serve(r); });
}

void FakeDosya::set_workspaces(int count) {
  std::lock_guard lock(state_->mutex);
  state_->workspaces = count;
}
void FakeDosya::set_page_size(std::size_t files) {
  std::lock_guard lock(state_->mutex);
  state_->page_size = files;
}
void FakeDosya::set_link_form(LinkForm form) {
  std::lock_guard lock(state_->mutex);
  state_->link_form = form;
}
// A given location is sent as it is and takes precedence over the link form; nullopt brings the
// link form back.
void FakeDosya::set_location(std::optional<std::string> location) {
  std::lock_guard lock(state_->mutex);
  state_->location = std::move(location);
}
// Counts down by one with each upload start it refuses; at zero, starts are accepted again.
void FakeDosya::refuse_sessions(int count) {
  std::lock_guard lock(state_->mutex);
  state_->refusals = count;
}
// The text must be valid JSON, as it is parsed when a session starts. It takes precedence over the
// part size.
void FakeDosya::set_resumable(std::optional<std::string> resumable_json) {
  std::lock_guard lock(state_->mutex);
  state_->resumable = std::move(resumable_json);
}
// With 0 the reply to an upload start has no "resumable" member, unless set_resumable() supplies
// one.
void FakeDosya::set_part_size(std::uint64_t part_size) {
  std::lock_guard lock(state_->mutex);
  state_->part_size = part_size;
}
// The number of folder deletions answered as incomplete before one takes effect.
void FakeDosya::delay_removals(int count) {
  std::lock_guard lock(state_->mutex);
  state_->removal_delay = count;
}
void FakeDosya::trash_first(bool trash) {
  std::lock_guard lock(state_->mutex);
  state_->trash_first = trash;
}
void FakeDosya::ignore_ranges(bool ignore) {
  std::lock_guard lock(state_->mutex);
  state_->ignore_ranges = ignore;
}

std::vector<FakeDosya::Session> FakeDosya::sessions() const {
  std::lock_guard lock(state_->mutex);
  std::vector<Session> out;
  // Follows the order of creation; sorted as text, "sess_10" would come before "sess_2".
  for (const auto& id : state_->order) out.push_back(state_->sessions.at(id));
  return out;
}

std::vector<std::string> FakeDosya::problems() const {
  std::lock_guard lock(state_->mutex);
  return state_->problems;
}

// Serves both content routes, taking the id after the last slash. The key and workspace header
// belong to API calls, so a client that carries them along through the redirect is refused and
// noted.
FakeResponse FakeDosya::serve(const RecordedRequest& request) {
  State& s = *state_;
  std::lock_guard lock(s.mutex);
  if (request.has_header("Authorization") || request.has_header("X-Dosya-Workspace")) {
    s.problems.push_back("content request with the key: " + request.target);
    return FakeResponse::text(400, "no key here");
  }
  const std::string id = request.path.substr(request.path.rfind('/') + 1);
  auto item = s.store.get(id);
  if (!item || item->is_dir) return FakeResponse::text(404, "gone");
  return serve_bytes(request, item->bytes, s.ignore_ranges ? RangePlay::Ignore : RangePlay::Honour);
}

FakeResponse FakeDosya::api(const RecordedRequest& request) {
  State& s = *state_;
  std::lock_guard lock(s.mutex);
  // For requests the client should never send: the reason goes into problems() as well as into the
  // reply. Plain dosya_failure calls stand for outcomes a client has to handle and leave no note.
  auto refuse = [&](std::string why) {
    s.problems.push_back(request.method + " " + request.target + ": " + why);
    return dosya_failure(400, "bad_request", why);
  };
  if (request.header("Authorization") != std::string("Bearer ") + kKey) {
    return dosya_failure(401, "unauthorized", "Invalid API key");
  }
  const std::string& path = request.path;
  // Placed before the header check below, since a client can't name a workspace until it has
  // listed them.
  if (request.method == "GET" && path == "/api/workspaces") {
    json list = json::array();
    for (int i = 0; i < s.workspaces; ++i) {
      // The first workspace is the one the other calls accept; further ones are numbered from
      // "ws_2".
      list.push_back(i == 0 ? json{{"id", kWorkspace}, {"name", "Mine"}}
                            : json{{"id", fmt::format("ws_{}", i + 1)}, {"name", "Team"}});
    }
    return ok({{"workspaces", list}});
  }
  if (request.header("X-Dosya-Workspace") != kWorkspace) return refuse("workspace header");
  json body;
  if (!request.body.empty() && request.header("Content-Type") == "application/json") {
    body = json::parse(request.body, nullptr, false);
    // Writing the parsed body out again gives sorted keys and no spaces, so {"b":1,"a":2} is
    // refused although it is valid JSON.
    if (body.is_discarded() || body.dump() != request.body) return refuse("body not compact JSON");
  }
  // Null stands for the root. Callers pass the string "missing" when the member is absent, so
  // leaving it out is looked up as an id and isn't mistaken for the root.
  auto folder_of = [&](const json& value) -> std::optional<std::string> {
    if (value.is_null()) return s.store.root();
    if (!value.is_string()) return std::nullopt;
    auto item = s.store.get(value.get<std::string>());
    if (!item || !item->is_dir) return std::nullopt;
    return item->id;
  };
  // Cuts the id out of the path: "/api/files/f1/move" gives "f1".
  auto id_after = [&](std::string_view prefix) {
    std::string rest = path.substr(prefix.size());
    return rest.substr(0, rest.find('/'));
  };

  if (path == "/api/workspaces/" + std::string(kWorkspace)) return ok({{"workspace", {}}});
  if (request.method == "GET" && path == "/api/files") {
    auto q = query_map(request.query);
    if (q["workspace_id"] != kWorkspace || q["per_page"] != "500" || q["sort"] != "name" ||
        q["dir"] != "asc") {
      return refuse("listing query");
    }
    const std::string folder = q.contains("folder_id") ? q["folder_id"] : s.store.root();
    // The root has to be listed by leaving folder_id out; naming its id counts as a protocol
    // error.
    if (q.contains("folder_id") && folder == s.store.root()) return refuse("root by id");
    auto item = s.store.get(folder);
    if (!item || !item->is_dir) return dosya_failure(404, "not_found", "Folder not found");
    const std::size_t page = std::stoul(q["page"]);
    json folders = json::array();
    std::vector<FakeItem> files;
    for (const auto& child : s.store.children(folder)) {
      if (child.is_dir) {
        folders.push_back({{"id", child.id},
                           {"name", child.name},
                           {"created_at", dosya_seconds(child.modified)}});
      } else if (!s.trashed[child.id]) {
        files.push_back(child);
      }
    }
    json page_files = json::array();
    // Pages count from 1. With 5 files and a page size of 2, page 3 starts at index 4 and holds
    // one file.
    for (std::size_t i = (page - 1) * s.page_size; i < files.size() && i < page * s.page_size;
         ++i) {
      page_files.push_back({{"id", files[i].id},
                            {"name", files[i].name},
                            {"size_bytes", files[i].bytes.size()},
                            {"updated_at", dosya_seconds(files[i].modified)}});
    }
    // Rounds up, so 5 files at 2 per page make 3 pages; an empty folder still reports one page.
    const std::size_t pages =
        std::max<std::size_t>(1, (files.size() + s.page_size - 1) / s.page_size);
    json reply{{"files", page_files}, {"pagination", {{"total_pages", pages}, {"page", page}}}};
    // Folders come complete with the first page and don't count towards its size; a client that
    // looks for them on later pages finds no such member.
    if (page == 1) reply["folders"] = folders;
    return ok(reply);
  }
  if (request.method == "POST" && path == "/api/folders") {
    if (body.value("workspace_id", "") != kWorkspace) return refuse("folder workspace");
    auto parent = folder_of(body.value("parent_id", json("missing")));
    if (!parent) return dosya_failure(404, "not_found", "Parent not found");
    const std::string name = body.value("name", "");
    // Only a folder of the same name is a conflict; a file of that name doesn't prevent the
    // creation.
    for (const auto& child : s.store.find(*parent, name)) {
      if (child.is_dir) return dosya_failure(409, "exists", "Folder exists");
    }
    return ok({{"folder", {{"id", s.store.add_folder(*parent, name)}, {"name", name}}}}, 201);
  }
  if (path.starts_with("/api/folders/")) {
    const std::string id = id_after("/api/folders/");
    auto folder = s.store.get(id);
    if (!folder || !folder->is_dir) return dosya_failure(404, "not_found", "Folder not found");
    if (request.method == "DELETE") {
      if (request.query != "permanent=1&if_empty=1") return refuse("removal query");
      if (!s.store.children(id).empty())
        return dosya_failure(409, "not_empty", "Folder is not empty");
      // The folder stays in place while the answer is incomplete, so the client has to ask again:
      // after delay_removals(2) the third request removes it. Requests for a non-empty folder are
      // refused above and don't use up the count.
      if (s.removal_delay > 0) {
        --s.removal_delay;
        return ok({{"permanent", true}, {"complete", false}});
      }
      s.store.remove(id);
      return ok({{"permanent", true}, {"complete", true}});
    }
    if (request.method == "PUT" && path.ends_with("/move")) {
      auto parent = folder_of(body.value("parent_id", json("missing")));
      if (!parent) return dosya_failure(404, "not_found", "Parent not found");
      s.store.move(id, *parent);
      // The new name is optional here; without it the folder keeps its own.
      if (body.contains("name")) s.store.rename(id, body["name"]);
      return ok({{"name", s.store.get(id)->name}});
    }
    if (request.method == "PUT" && path.ends_with("/rename")) {
      s.store.rename(id, body.value("name", ""));
      return ok({{"name", s.store.get(id)->name}});
    }
  }
  if (path.starts_with("/api/files/")) {
    const std::string id = id_after("/api/files/");
    auto file = s.store.get(id);
    if (!file || file->is_dir) return dosya_failure(404, "not_found", "File not found");
    if (request.method == "DELETE") {
      if (request.query != "permanent=1") return refuse("deletion query");
      // The first deletion just marks the file and reports "permanent" as false. The file stays in
      // the store, so a second deletion still finds it and removes it for good.
      if (s.trash_first && !s.trashed[id]) {
        s.trashed[id] = true;
        return ok({{"permanent", false}});
      }
      s.store.remove(id);
      return ok({{"permanent", true}});
    }
    if (request.method == "PUT" && path.ends_with("/move")) {
      auto parent = folder_of(body.value("folder_id", json("missing")));
      if (!parent) return dosya_failure(404, "not_found", "Folder not found");
      const std::string name = body.value("name", file->name);
      // The service replaces what stands at the target.
      for (const auto& old : s.store.find(*parent, name)) s.store.remove(old.id);
      s.store.move(id, *parent);
      s.store.rename(id, name);
      return ok({{"file", {{"id", id}}}});
    }
    if (request.method == "GET" && path.ends_with("/download")) {
      std::string location;
      // An address starting with "//" names host and port but leaves the scheme to the client, and
      // one starting with "/content/" leaves the host too. Both must be resolved against the
      // address of the request.
      if (s.location) {
        location = *s.location;
      } else if (s.link_form == LinkForm::Absolute) {
        location = content_.url("/blob/" + id);
      } else if (s.link_form == LinkForm::OtherHost) {
        location = fmt::format("//127.0.0.1:{}/blob/{}", content_.port(), id);
      } else {
        location = "/content/" + id;
      }
      return FakeResponse::redirect(302, location);
    }
  }
  if (request.method == "POST" && path == "/api/upload/init") {
    // Tested before the body, so a refused start is not checked further and creates no session.
    if (s.refusals > 0) {
      --s.refusals;
      return dosya_failure(409, "concurrent_upload_limit", "All upload slots are in use");
    }
    if (body.value("workspace_id", "") != kWorkspace ||
        body.value("mime_type", "") != "application/octet-stream") {
      return refuse("init body");
    }
    if (!folder_of(body.value("folder_id", json("missing")))) {
      return dosya_failure(404, "not_found", "Folder not found");
    }
    // Sessions are not dropped from the order list, even when aborted, so its length gives an
    // unused number.
    const std::string id = fmt::format("sess_{}", s.order.size() + 1);
    Session session;
    // The raw body is kept for tests to inspect; the later upload calls parse it again for the
    // size, folder and name.
    session.init = request.body;
    s.sessions[id] = std::move(session);
    s.order.push_back(id);
    json reply{{"session_id", id}};
    if (s.resumable) {
      reply["resumable"] = json::parse(*s.resumable);
    } else if (s.part_size > 0) {
      const std::uint64_t size = body.value("file_size", std::uint64_t{0});
      // The number of parts is rounded up: 10 bytes in parts of 4 make 3.
      reply["resumable"] = {{"part_size", s.part_size},
                            {"total_parts", (size + s.part_size - 1) / s.part_size}};
    }
    return ok(reply);
  }
  if (path.starts_with("/api/upload/")) {
    const std::string id = id_after("/api/upload/");
    auto session = s.sessions.find(id);
    if (session == s.sessions.end()) return dosya_failure(404, "not_found", "No such session");
    Session& u = session->second;
    if (request.method == "DELETE") {
      // The session is marked and kept, so sessions() can still show that it was aborted.
      u.aborted = true;
      return ok();
    }
    const json init = json::parse(u.init);
    // The common end of whole and multipart uploads. The size must equal the "file_size" announced
    // at the start; a mismatch is refused before anything in the store changes. Then what bears
    // the name in the target folder is replaced, and the session is marked completed.
    auto finish = [&](std::string bytes) {
      if (bytes.size() != init["file_size"].get<std::uint64_t>()) return refuse("size");
      const std::string parent =
          init["folder_id"].is_null() ? s.store.root() : init["folder_id"].get<std::string>();
      const std::string name = init["file_name"];
      for (const auto& old : s.store.find(parent, name)) s.store.remove(old.id);
      s.store.add_file(parent, name, std::move(bytes));
      u.completed = true;
      return ok({{"file", {{"name", name}}}});
    };
    if (request.method == "PUT" && path == "/api/upload/" + id) {
      if (request.header("Content-Type") != "application/octet-stream") return refuse("type");
      u.mtime = request.header("x-dosya-source-mtime").value_or("");
      return finish(request.body);
    }
    if (request.method == "PUT" && path.starts_with("/api/upload/" + id + "/part/")) {
      const std::uint64_t number = std::stoull(path.substr(path.rfind('/') + 1));
      // Parts are stored by number, so sending one again replaces it. Their numbering is checked
      // on completion.
      u.parts[number] = request.body;
      return ok();
    }
    if (request.method == "POST" && path == "/api/upload/" + id + "/complete") {
      u.mtime = request.header("x-dosya-source-mtime").value_or("");
      std::string bytes;
      // Numbers must run from 1 without a gap: with parts 1 and 3, the loop expects 2 at the
      // second part and refuses. Parts missing at the end don't show here but make the total too
      // short for the size check in finish().
      std::uint64_t expected = 1;
      for (const auto& [number, part] : u.parts) {
        if (number != expected++) return refuse("part missing");
        bytes += part;
      }
      return finish(std::move(bytes));
    }
  }
  // Also reached by a known path with a method or ending that none of its branches handles, so
  // such calls end up in problems() too.
  return refuse("unknown call");
}

}  // namespace quillon::test
