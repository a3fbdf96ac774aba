/*
 * Plays the OpenDrive account behind the JSON calls, with one handler for every path under
 * "/api/v1/". A request passes through the same stages in order: its JSON body is checked, a login
 * is answered, the session is taken from path, query or body and looked up, and only then is the
 * call matched by method and path. Folders and files live in the item store, while sessions, open
 * uploads, recorded chunks and noted problems sit beside it in the shared state. A file's uploaded
 * bytes gather in the upload entry and reach the store only when the upload is closed.
 */
#include "support/fake_opendrive.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "support/fake_drive_kit.hpp"
#include "support/wire_text.hpp"

namespace quillon::test {

namespace {

using nlohmann::json;

// Rounds down, also before 1970: 1.9 s gives 1 and -0.5 s gives -1.
std::int64_t seconds(std::chrono::system_clock::time_point time) {
  return std::chrono::floor<std::chrono::seconds>(time.time_since_epoch()).count();
}

}  // namespace

FakeOpenDrive::FakeOpenDrive() : state_(std::make_shared<State>()) {
  // The handler holds `this`, so the object must stay where it was built; copying is deleted in
  // the header.
  service_.route_prefix("*", "/api/v1/", [this](const RecordedRequest& r) { return api(r); });
}

// The sign-in counter is left alone, so a session handed out afterwards never repeats the id of an
// expired one.
void FakeOpenDrive::expire_sessions() {
  std::lock_guard lock(state_->mutex);
  state_->sessions.clear();
}
std::size_t FakeOpenDrive::sign_ins() const {
  std::lock_guard lock(state_->mutex);
  return state_->sign_ins;
}
void FakeOpenDrive::short_write(std::optional<std::int64_t> written) {
  std::lock_guard lock(state_->mutex);
  state_->short_write = written;
}
std::optional<std::string> FakeOpenDrive::mtime(const std::string& id) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->mtimes.find(id);
  if (it == state_->mtimes.end()) return std::nullopt;
  return it->second;
}
std::vector<std::map<std::string, std::string>> FakeOpenDrive::chunks() const {
  std::lock_guard lock(state_->mutex);
  return state_->chunks;
}
std::vector<std::string> FakeOpenDrive::problems() const {
  std::lock_guard lock(state_->mutex);
  return state_->problems;
}

FakeResponse FakeOpenDrive::api(const RecordedRequest& request) {
  // The lock is held for the whole request, so each call sees and leaves a consistent state. The
  // lambdas below touch that state without locking and must run inside this function.
  State& s = *state_;
  std::lock_guard lock(s.mutex);
  // Only answers made here are noted in problems(); the 401, 404 and 409 replies are ordinary
  // outcomes and leave no trace there.
  auto refuse = [&](std::string why) {
    s.problems.push_back(request.method + " " + request.target + ": " + why);
    return FakeResponse::json(json{{"error", {{"code", 400}, {"message", why}}}}.dump(), 400);
  };
  auto expired = [] {
    return FakeResponse::json(R"({"error":{"code":401,"message":"Session expired"}})", 401);
  };
  // Keeps the leading slash: "/api/v1/folder.json" becomes "/folder.json".
  const std::string call = request.path.substr(std::string("/api/v1").size());
  json body = json::object();
  if (request.header("Content-Type") == "application/json") {
    // Parsing without exceptions yields a discarded value for bad JSON. Dumping the parsed body
    // again gives compact text with sorted keys, so {"b":1,"a":2} or a stray space no longer
    // equals what was sent and is refused. Without a JSON content type the body stays an empty
    // object and lookups fall back to their defaults.
    body = json::parse(request.body, nullptr, false);
    if (body.is_discarded() || !body.is_object() || body.dump() != request.body)
      return refuse("body not compact JSON");
  }
  if (request.method == "POST" && call == "/session/login.json") {
    if (body.value("username", "") != kUser || body.value("passwd", "") != kPassword) {
      return FakeResponse::json(R"({"error":{"code":401,"message":"Wrong login"}})", 401);
    }
    // The first id is "sess/1+x". Its slash and plus sign make a client that puts the id in a path
    // or query unescaped fail the session check.
    const std::string id = fmt::format("sess/{}+x", ++s.sign_ins);
    s.sessions.insert(id);
    return FakeResponse::json(json{{"SessionID", id}, {"UserName", "Anna A."}}.dump());
  }
  // The session: the last path segment pair, the query or the body.
  auto in_path =
      [&](std::string_view prefix) -> std::optional<std::pair<std::string, std::string>> {
    if (!call.starts_with(prefix)) return std::nullopt;
    // Splits at the first slash before decoding, so an escaped slash stays inside the session id:
    // "sess%2F1%2Bx/0" gives "sess/1+x" and "0", while an unescaped id would be cut to "sess".
    const std::string rest = call.substr(prefix.size());
    const auto slash = rest.find('/');
    if (slash == std::string::npos) return std::nullopt;
    return std::pair(percent_decode(rest.substr(0, slash), false),
                     percent_decode(rest.substr(slash + 1), false));
  };
  std::string session = body.value("session_id", "");
  const auto listing = in_path("/folder/list.json/");
  const auto deletion = in_path("/file.json/");
  if (listing) session = listing->first;
  if (deletion) session = deletion->first;
  std::optional<KitFormPart> data;
  std::map<std::string, std::string> fields;
  if (call == "/upload/upload_file_chunk.json") {
    auto form = parse_form_data(request.header("Content-Type").value_or(""), request.body);
    if (!form) return refuse("chunk form");
    // The file part is recorded as its length and file name, and its bytes are kept in `data` for
    // the append further down. The move comes last because size and name are read from the part
    // first.
    for (auto& part : *form) {
      if (part.file_name) {
        fields["file_data"] = std::to_string(part.value.size());
        fields["filename"] = *part.file_name;
        data = std::move(part);
      } else {
        fields[part.name] = part.value;
      }
    }
    session = fields["session_id"];
  }
  if (call.starts_with("/download/file.json/")) {
    for (const auto& [key, value] : query_pairs(request.query)) {
      if (key == "session_id") session = value;
    }
  }
  // A request without a session ends here too, since an empty string is never handed out. An
  // unknown call therefore gets 401 without a session and 400 with one.
  if (!s.sessions.contains(session)) return expired();

  auto folder_of = [&](const std::string& id) -> std::optional<std::string> {
    // Callers name the top folder "0", which is translated to the store's own root id; a file's id
    // counts as not found.
    const std::string store_id = id == "0" ? s.store.root() : id;
    auto item = s.store.get(store_id);
    if (!item || !item->is_dir) return std::nullopt;
    return store_id;
  };
  auto file_of = [&](const std::string& id) -> std::optional<FakeItem> {
    auto item = s.store.get(id);
    if (!item || item->is_dir) return std::nullopt;
    return item;
  };
  auto not_found = [] {
    return FakeResponse::json(R"({"error":{"code":404,"message":"Not found"}})", 404);
  };

  if (request.method == "GET" && listing) {
    auto folder = folder_of(listing->second);
    if (!folder) return not_found();
    json folders = json::array();
    json files = json::array();
    for (const auto& child : s.store.children(*folder)) {
      if (child.is_dir) {
        // The date is a number for folders, but size and date are strings for files, so a client
        // has to read both forms.
        folders.push_back({{"FolderID", child.id},
                           {"Name", child.name},
                           {"DateModified", seconds(child.modified)}});
      } else {
        files.push_back({{"FileId", child.id},
                         {"Name", child.name},
                         {"Size", std::to_string(child.bytes.size())},
                         {"DateModified", std::to_string(seconds(child.modified))}});
      }
    }
    return FakeResponse::json(json{{"Folders", folders}, {"Files", files}}.dump());
  }
  if (request.method == "POST" && call == "/folder.json") {
    auto parent = folder_of(body.value("folder_sub_parent", ""));
    if (!parent) return not_found();
    // The default of -1 makes a missing flag fail like a wrong one, before any folder is made.
    if (body.value("folder_is_public", -1) != 0) return refuse("public flags");
    return FakeResponse::json(
        json{{"FolderID", s.store.add_folder(*parent, body.value("folder_name", ""))}}.dump());
  }
  if (request.method == "POST" && call == "/folder/remove.json") {
    auto folder = folder_of(body.value("folder_id", ""));
    if (!folder) return not_found();
    s.store.remove(*folder);
    return FakeResponse::json("{}");
  }
  if (request.method == "DELETE" && deletion) {
    auto file = file_of(deletion->second);
    if (!file) return not_found();
    s.store.remove(file->id);
    return FakeResponse::json(R"({"DirUpdateTime":"1"})");
  }
  // Files and folders share this branch and differ only in field names: a folder's new name comes
  // in "folder_name", a file's in "new_file_name".
  if (request.method == "POST" && (call == "/folder/rename.json" || call == "/file/rename.json")) {
    const bool folder = call.starts_with("/folder");
    const std::string id = body.value(folder ? "folder_id" : "file_id", "");
    if (!s.store.get(id)) return not_found();
    s.store.rename(id, body.value(folder ? "folder_name" : "new_file_name", ""));
    return FakeResponse::json("{}");
  }
  if (request.method == "POST" &&
      (call == "/folder/move_copy.json" || call == "/file/move_copy.json")) {
    const bool folder = call.starts_with("/folder");
    const std::string id = body.value(folder ? "folder_id" : "src_file_id", "");
    auto target = folder_of(body.value("dst_folder_id", ""));
    if (!s.store.get(id) || !target) return not_found();
    if (body.value("move", "") != "true") return refuse("move flag");
    const std::string name = body.value(folder ? "new_folder_name" : "new_file_name", "");
    const auto taken = s.store.find(*target, name);
    // All other checks have passed by now, so a refused move has removed nothing. A folder never
    // replaces an item of the same name; a file does only when the flag is the string "true".
    if (!taken.empty()) {
      if (folder || body.value("overwrite_if_exists", "") != "true") {
        return FakeResponse::json(R"({"error":{"code":409,"message":"Exists"}})", 409);
      }
      for (const auto& old : taken) s.store.remove(old.id);
    }
    s.store.move(id, *target);
    s.store.rename(id, name);
    return FakeResponse::json("{}");
  }
  if (request.method == "GET" && call.starts_with("/download/file.json/")) {
    auto file = file_of(call.substr(std::string("/download/file.json/").size()));
    if (!file) return not_found();
    return serve_bytes(request, file->bytes);
  }
  if (request.method == "POST" && call == "/upload/create_file.json") {
    auto folder = folder_of(body.value("folder_id", ""));
    if (!folder) return not_found();
    // The new file is empty; its content arrives through the open, chunk and close calls.
    return FakeResponse::json(
        json{{"FileId", s.store.add_file(*folder, body.value("file_name", ""), "")}}.dump());
  }
  if (request.method == "POST" && call == "/upload/open_file_upload.json") {
    if (!file_of(body.value("file_id", ""))) return not_found();
    // A missing field reads as null here and is refused, as is a size sent as a string.
    if (!body["file_size"].is_number()) return refuse("file_size");
    // Entries stay in the map after closing, so the size plus one gives a fresh name each time:
    // "tmp1", then "tmp2". Erasing them on close would let names repeat.
    const std::string temp = fmt::format("tmp{}", s.uploads.size() + 1);
    s.uploads[temp] = Upload{body["file_id"], body["file_size"].get<std::uint64_t>(), ""};
    return FakeResponse::json(json{{"TempLocation", temp}}.dump());
  }
  if (request.method == "POST" && call == "/upload/upload_file_chunk.json") {
    // Recorded before the checks, so refused chunks show up in chunks() as well, and before the
    // lookups below, which add empty entries for missing fields.
    s.chunks.push_back(fields);
    auto upload = s.uploads.find(fields["temp_location"]);
    if (upload == s.uploads.end() || !data) return refuse("chunk target");
    if (fields["file_id"] != upload->second.file) return refuse("chunk file");
    // Chunks must arrive in order without gaps: after two stored chunks of 4 bytes the next must
    // say offset "8". The comparison is on text, so "08" would not do.
    if (fields["chunk_offset"] != std::to_string(upload->second.bytes.size()) ||
        fields["chunk_size"] != std::to_string(data->value.size())) {
      return refuse("chunk offset or size");
    }
    std::int64_t written = static_cast<std::int64_t>(data->value.size());
    // Applies to one chunk only, and none of its bytes are kept. With 3 set, a 10-byte chunk at
    // offset 0 is answered 3, and the next accepted chunk must again start at offset 0.
    if (s.short_write) {
      written = *s.short_write;
      s.short_write.reset();
    } else {
      upload->second.bytes += data->value;
    }
    return FakeResponse::json(json{{"TotalWritten", written}}.dump());
  }
  if (request.method == "POST" && call == "/upload/close_file_upload.json") {
    auto upload = s.uploads.find(body.value("temp_location", ""));
    if (upload == s.uploads.end()) return refuse("close target");
    // The bytes gathered must match the size announced at opening exactly; an upload opened with
    // size 0 can be closed without any chunk.
    if (upload->second.bytes.size() != upload->second.size) return refuse("closed short");
    s.store.write(upload->second.file, upload->second.bytes);
    return FakeResponse::json(
        json{{"FileID", upload->second.file}, {"Size", upload->second.size}}.dump());
  }
  if (request.method == "PUT" && call == "/file/filesettings.json") {
    // Kept as the text that was sent, without looking the id up in the store; a later call for the
    // same id replaces it.
    s.mtimes[body.value("file_id", "")] = body.value("file_modification_time", "");
    return FakeResponse::json("{}");
  }
  return refuse("unknown call");
}

}  // namespace quillon::test
