/*
 * Serves a fake FileLu account from memory, with every request coming in through one handler,
 * answer(), that runs under the state's mutex. The handler logs the call, then tries the routes
 * that carry no key (direct links, the form upload, the multipart server) before it checks the key
 * for the "/rclone/" calls. Folders and files live in store_, while State holds the switches, the
 * call log and the uploads in progress. An upload takes two steps: "/upload/server" or
 * "/multipart/init" hands out a session, and the upload routes accept nothing without one.
 */
#include "support/fake_filelu.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "support/fake_drive_kit.hpp"
#include "support/fake_form.hpp"
#include "support/wire_text.hpp"

namespace quillon::test {

using nlohmann::json;

namespace {

// The failure's number goes into the JSON body, and no HTTP status is passed along with it.
FakeResponse filelu_status(int code, const std::string& message) {
  return FakeResponse::json(json{{"status", code}, {"msg", message}}.dump());
}

FakeResponse filelu_ok(json result) {
  return FakeResponse::json(json{{"status", 200}, {"result", std::move(result)}}.dump());
}

}  // namespace

struct FakeFileLu::State {
  mutable std::mutex mutex;
  std::string upload_base;
  bool ignore_ranges = false;
  bool remove_newest = false;
  // One counter numbers both kinds of upload: after "sess-1" from "/upload/server", the next
  // "/multipart/init" gives "mp-2".
  int sessions = 0;
  struct Multipart {
    std::string folder;
    std::string name;
    std::string session;
    std::string object_path;
    // Sorted by part number, which the finishing POST relies on to join the parts in order and to
    // notice a gap.
    std::map<std::uint64_t, std::string> parts;
  };
  std::map<std::string, Multipart> multiparts;         // by upload id
  std::map<std::string, std::string> upload_sessions;  // session id -> "" (single uploads)
  std::vector<std::string> calls;
};

FakeFileLu::FakeFileLu() : state_(std::make_shared<State>()) {
  state_->upload_base = service_.base_url();
  // The handler holds a plain pointer to this object, which stays good because the class can't be
  // copied.
  service_.fallback([this](const RecordedRequest& request) { return answer(request); });
}

// Applies to addresses handed out afterwards. "/upload" and "/mp" are appended directly, so the
// base should not end in a slash.
void FakeFileLu::set_upload_base(std::string base) {
  std::lock_guard lock(state_->mutex);
  state_->upload_base = std::move(base);
}

void FakeFileLu::ignore_ranges(bool ignore) {
  std::lock_guard lock(state_->mutex);
  state_->ignore_ranges = ignore;
}

void FakeFileLu::remove_newest(bool newest) {
  std::lock_guard lock(state_->mutex);
  state_->remove_newest = newest;
}

std::vector<std::string> FakeFileLu::calls() const {
  std::lock_guard lock(state_->mutex);
  return state_->calls;
}

std::size_t FakeFileLu::count(const std::string& method_and_path) const {
  // calls() takes the mutex and returns a copy, so this method must not lock it as well.
  const auto all = calls();
  return static_cast<std::size_t>(std::count(all.begin(), all.end(), method_and_path));
}

std::vector<RecordedRequest> FakeFileLu::requests_to(const std::string& path) const {
  std::vector<RecordedRequest> out;
  for (auto& request : service_.requests()) {
    if (request.path == path) out.push_back(std::move(request));
  }
  return out;
}

FakeResponse FakeFileLu::answer(const RecordedRequest& request) {
  std::lock_guard lock(state_->mutex);
  // Logged before any check, so refused requests count too. The query is left out of the entry.
  state_->calls.push_back(request.method + " " + request.path);
  const auto pairs = query_pairs(request.query);
  // The map serves lookups by name and keeps the first of repeated keys. The pairs are still
  // needed below, as the map loses their order.
  std::map<std::string, std::string> query(pairs.begin(), pairs.end());
  // The store names the root "/", and every folder path starts with "/".
  const auto folder_at = [&](const std::string& path) -> std::optional<FakeItem> {
    // An empty path means the root here: a file path such as "/b.txt" leaves "" once its name is
    // cut off.
    auto item = store_.resolve(path.empty() ? "/" : path);
    if (!item || !item->is_dir) return std::nullopt;
    return item;
  };

  if (request.path.starts_with("/dl/")) {
    const auto item = store_.get(request.path.substr(4));
    if (!item || item->is_dir) return FakeResponse::text(404, "no such link");
    return serve_bytes(request, item->bytes,
                       state_->ignore_ranges ? RangePlay::Ignore : RangePlay::Honour);
  }
  if (request.method == "POST" && request.path == "/upload") {
    auto form = parse_form(request);
    if (!form) return FakeResponse::text(400, form.error());
    const FormPart* session = form_part(*form, "sess_id");
    const FormPart* type = form_part(*form, "utype");
    const FormPart* folder_path = form_part(*form, "fld_path");
    const FormPart* file = form_part(*form, "file_0");
    // Exactly four fields, with the file last. The size is tested first, so index 3 exists by the
    // time it is read.
    if (form->size() != 4 || !session || !state_->upload_sessions.contains(session->value) ||
        !type || type->value != "prem" || !folder_path || !file || !file->filename ||
        (*form)[3].name != "file_0") {
      return FakeResponse::text(400, "unexpected form");
    }
    const auto folder = folder_at(folder_path->value);
    if (!folder) return FakeResponse::json(R"([{"file_status":"no such folder"}])");
    const std::string id = store_.add_file(folder->id, *file->filename, file->value);
    return FakeResponse::json(json::array({{{"file_code", id}, {"file_status", "OK"}}}).dump());
  }
  if (request.path == "/mp") {
    const auto upload = state_->multiparts.find(request.header("X-RC-Upload-Id").value_or(""));
    // All three headers must match what "/multipart/init" handed out; a missing one compares
    // unequal. The end() test comes first because the others read the entry.
    if (upload == state_->multiparts.end() ||
        request.header("X-Sess-ID") != upload->second.session ||
        request.header("X-Object-Path") != upload->second.object_path) {
      return FakeResponse::text(400, "unknown upload");
    }
    if (request.method == "PUT") {
      // The part number must be the same in the query and in the header.
      const std::string number = query["partNumber"];
      if (query["uploadId"] != upload->first || number.empty() ||
          request.header("X-RC-Part-No") != number) {
        return FakeResponse::text(400, "bad part");
      }
      // A part sent again under the same number replaces the earlier bytes.
      upload->second.parts[std::stoull(number)] = request.body;
      return FakeResponse::text(200, "");
    }
    if (request.method == "POST" && request.query.empty()) {
      std::string bytes;
      std::uint64_t expected = 1;
      for (const auto& [number, part] : upload->second.parts) {
        // Numbers must run 1, 2, 3 and so on. With parts 1 and 3, the second round meets 3 while
        // expecting 2 and refuses.
        if (number != expected++) return FakeResponse::text(400, "a part is missing");
        bytes += part;
      }
      // Looked up again, since the folder may have been deleted after the upload began.
      const auto folder = folder_at(upload->second.folder);
      if (!folder) return FakeResponse::text(404, "no such folder");
      store_.add_file(folder->id, upload->second.name, bytes);
      // The upload id ends here, so a second finishing POST gets "unknown upload".
      state_->multiparts.erase(upload);
      return FakeResponse::text(202, "");
    }
    return FakeResponse::text(405, "");
  }

  if (!request.path.starts_with("/rclone/") || request.method != "GET") {
    return FakeResponse::text(404, "unknown");
  }
  // The key has to be the first parameter, not just present.
  if (pairs.empty() || pairs.front().first != "key" || pairs.front().second != kKey) {
    return filelu_status(403, "Invalid key");
  }
  // Drops "/rclone" but keeps the slash: "/rclone/folder/list" becomes "/folder/list".
  const std::string call = request.path.substr(7);
  if (call == "/account/info") return filelu_ok({{"email", "anna@example.org"}});
  if (call == "/folder/list") {
    const std::string path = query["folder_path"];
    const auto folder = folder_at(path);
    if (!folder) return filelu_status(404, "Folder not found");
    json folders = json::array();
    json files = json::array();
    for (const auto& child : store_.children(folder->id)) {
      if (child.is_dir) {
        // An empty folder_path gives "/docs" for a child of the root, and "/a" gives "/a/docs".
        folders.push_back({{"name", child.name}, {"path", path + "/" + child.name}});
      } else {
        files.push_back({{"name", child.name}, {"size", child.bytes.size()}});
      }
    }
    return filelu_ok({{"folders", folders}, {"files", files}});
  }
  if (call == "/folder/create") {
    const std::string path = query["folder_path"];
    if (path.empty() || path.front() != '/') return filelu_status(400, "Bad path");
    if (store_.make_folders(path).empty()) {
      return filelu_status(400, "Can't create the folder: a file of that name is in the way");
    }
    return filelu_ok(json::object());
  }
  if (call == "/folder/delete") {
    const auto folder = folder_at(query["folder_path"]);
    // The root can't be deleted and is answered like a folder that doesn't exist.
    if (!folder || folder->id == store_.root()) return filelu_status(404, "Folder not found");
    if (!store_.children(folder->id).empty()) return filelu_status(400, "Folder is not empty");
    store_.remove(folder->id);
    return filelu_ok(json::object());
  }
  const std::string file_path = query["file_path"];
  // "/a/b.txt" splits into the folder "/a" and the name "b.txt". Calls without a file_path have no
  // slash, so they get no folder and an empty list, and go on to the routes below.
  const auto slash = file_path.rfind('/');
  const auto folder =
      slash == std::string::npos ? std::nullopt : folder_at(file_path.substr(0, slash));
  const auto files =
      folder ? store_.find(folder->id, file_path.substr(slash + 1)) : std::vector<FakeItem>();
  std::optional<FakeItem> oldest;
  std::optional<FakeItem> newest;
  for (const auto& item : files) {
    if (item.is_dir) continue;
    // On equal times, "<" keeps the first file and ">=" takes the last, so two files of the same
    // age still give different answers. Both are set together, so testing oldest covers newest
    // too.
    if (!oldest || item.modified < oldest->modified) oldest = item;
    if (!newest || item.modified >= newest->modified) newest = item;
  }
  if (call == "/file/remove") {
    if (!oldest) return filelu_status(404, "File not found");
    store_.remove(state_->remove_newest ? newest->id : oldest->id);
    return filelu_ok(json::object());
  }
  if (call == "/file/direct_link") {
    if (!oldest) return filelu_status(404, "File not found");
    // The link carries the file's id instead of its path, so it stays with this file when others
    // share the name.
    return filelu_ok({{"url", service_.url("/dl/" + oldest->id)}, {"size", oldest->bytes.size()}});
  }
  if (call == "/upload/server") {
    const std::string session = fmt::format("sess-{}", ++state_->sessions);
    state_->upload_sessions[session] = "";
    // Built by hand because "sess_id" sits beside "result" here, not inside it as filelu_ok would
    // place it.
    return FakeResponse::json(json{
        {"status", 200},
        {"result", state_->upload_base + "/upload"},
        {"sess_id", session}}.dump());
  }
  if (call == "/multipart/init") {
    if (!folder_at(query["folder_path"]) || query["filename"].empty()) {
      return filelu_status(404, "Folder not found");
    }
    const std::string id = fmt::format("mp-{}", ++state_->sessions);
    // The values follow the order of Multipart's fields. The session and object path must equal
    // those returned below, as "/mp" compares the client's headers with them.
    state_->multiparts[id] = {query["folder_path"],
                              query["filename"],
                              "s-" + id,
                              query["folder_path"] + "/" + query["filename"],
                              {}};
    return filelu_ok({{"server", state_->upload_base + "/mp"},
                      {"upload_id", id},
                      {"sess_id", "s-" + id},
                      {"object_path", query["folder_path"] + "/" + query["filename"]}});
  }
  return filelu_status(404, "Unknown call");
}

}  // namespace quillon::test
