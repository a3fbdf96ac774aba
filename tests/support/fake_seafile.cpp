/*
 * Imitates a Seafile server together with its file service, with libraries held in memory as sets
 * of folder paths and maps of files. Both halves share one handler, answer(), which holds the
 * state's mutex throughout and whose order of checks matters: file service, server info, Accept
 * header, login, token, and last the calls on libraries. Content doesn't pass through the API
 * calls: these hand out numbered links, and the file service looks the links up to read or store
 * the bytes. The setters and inspection methods take the same mutex, so they must not be called
 * from inside the handler.
 */
#include "support/fake_seafile.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "support/wire_text.hpp"

namespace quillon::test {

using nlohmann::json;

// All that the handler and the test share. Its methods don't lock; their callers already hold the
// mutex.
struct FakeSeafile::State {
  mutable std::mutex mutex;
  std::string version = "9.0.4";
  std::optional<std::string> otp;
  std::set<std::string> tokens;
  // Counts up even when tokens are revoked, so a new token never equals an earlier one.
  int issued = 0;
  std::string file_service;
  bool relative_links = false;
  std::optional<std::int64_t> reported_size;
  // A vector, so libraries are listed in the order they were added, and two may have the same
  // name.
  std::vector<std::pair<std::string, Library>> libraries;
  // Ids of unlocked libraries. The state belongs to the server, not to a token, so revoking the
  // tokens leaves a library unlocked.
  std::set<std::string> unlocked;
  std::map<std::string, int> unlock_count;
  // One-time links: link id -> (library id, path).
  std::map<std::string, std::pair<std::string, std::string>> downloads;
  std::map<std::string, std::string> uploads;  // link id -> library id
  // Shared by download and upload links, so no number is used for both.
  int links = 0;

  // The pointer leads into the vector and is valid only until a library is added or removed.
  Library* library_by_id(const std::string& id) {
    for (auto& [name, library] : libraries) {
      if (library.id == id) return &library;
    }
    return nullptr;
  }
  // Of several libraries with this name, the first one added is found.
  Library* library_by_name(const std::string& wanted) {
    for (auto& [name, library] : libraries) {
      if (name == wanted) return &library;
    }
    return nullptr;
  }
};

namespace {

// Shared by all the entries and libraries listed, so a change of content never shows in the time.
constexpr std::int64_t kMtime = 1700000000;

// The decoded value of a query or form pair ("+" is a space).
std::optional<std::string> form_value(std::string_view text, std::string_view name) {
  // Takes the first pair with this name. An absent name gives nullopt, which callers can tell from
  // an empty value.
  for (auto& [key, value] : query_pairs(text)) {
    if (key == name) return std::move(value);
  }
  return std::nullopt;
}

FakeResponse seafile_error(std::uint16_t status, std::string message) {
  return FakeResponse::json(json{{"error_msg", std::move(message)}}.dump(), status);
}

// "/a/b" gives "/a", and "/a" gives "/", because cutting at slash 0 would leave an empty string.
// The root is its own parent.
std::string parent_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}
std::string name_of(const std::string& path) { return path.substr(path.rfind('/') + 1); }
// Keeps the root from producing a double slash: "/" and "a" give "/a", while "/a" and "b" give
// "/a/b".
std::string join(const std::string& parent, const std::string& name) {
  return parent == "/" ? "/" + name : parent + "/" + name;
}

// Files and folders share one namespace, so a new name has to be free in both collections.
bool has_name(const FakeSeafile::Library& library, const std::string& path) {
  return library.folders.contains(path) || library.files.contains(path);
}

// The folder's direct entries as Seafile lists them.
json entries(const FakeSeafile::Library& library, const std::string& folder) {
  json out = json::array();
  for (const auto& path : library.folders) {
    // The root is left out because parent_of() names it as its own parent, and it would otherwise
    // be listed inside itself.
    if (path != "/" && parent_of(path) == folder) {
      out.push_back({{"type", "dir"}, {"name", name_of(path)}, {"mtime", kMtime}, {"id", "d"}});
    }
  }
  for (const auto& [path, content] : library.files) {
    if (parent_of(path) == folder) {
      out.push_back({{"type", "file"},
                     {"name", name_of(path)},
                     {"size", content.size()},
                     {"mtime", kMtime},
                     {"id", "f"}});
    }
  }
  return out;
}

// Moves a folder and everything below it to another path, possibly in another library.
void move_tree(FakeSeafile::Library& from, const std::string& path, FakeSeafile::Library& to,
               const std::string& target) {
  // The added slash keeps neighbours apart: moving "/a" takes "/a/x" but not "/ab".
  const auto below = [&](const std::string& item) {
    return item == path || item.starts_with(path + "/");
  };
  // Moved items are collected first, because from and to may be the same library, and items
  // inserted during the scan could be visited again.
  std::set<std::string> folders;
  std::map<std::string, std::string> files;
  for (auto it = from.folders.begin(); it != from.folders.end();) {
    if (below(*it)) {
      // Swaps the leading path for the target: moving "/a/x" to "/b" turns "/a/x/y" into "/b/y",
      // and "/a/x" itself into "/b".
      folders.insert(target + it->substr(path.size()));
      it = from.folders.erase(it);
    } else {
      ++it;
    }
  }
  for (auto it = from.files.begin(); it != from.files.end();) {
    if (below(it->first)) {
      files[target + it->first.substr(path.size())] = it->second;
      it = from.files.erase(it);
    } else {
      ++it;
    }
  }
  // merge() skips names that already exist in the destination, so callers check beforehand that
  // the target is free.
  to.folders.merge(folders);
  to.files.merge(files);
}

// The parts of a multipart form: name -> (file name, content).
std::map<std::string, std::pair<std::string, std::string>> multipart(
    const RecordedRequest& request) {
  std::map<std::string, std::pair<std::string, std::string>> out;
  const std::string type = request.header("Content-Type").value_or("");
  const auto at = type.find("boundary=");
  if (at == std::string::npos) return out;
  // Takes the rest of the header as the boundary, so it must be the last parameter and stand
  // without quotes.
  const std::string delimiter = "--" + type.substr(at + 9);
  const std::string& body = request.body;
  std::size_t pos = body.find(delimiter);
  while (pos != std::string::npos) {
    pos += delimiter.size();
    // Two dashes right after the delimiter mark the end of the form.
    if (body.compare(pos, 2, "--") == 0) break;
    pos += 2;  // CRLF
    const std::size_t head_end = body.find("\r\n\r\n", pos);
    // The line break belongs to the delimiter and not to the content, so the content keeps its own
    // final line break if it has one. Without a header end this search starts at npos and fails
    // too, and the next line leaves the loop.
    const std::size_t next = body.find("\r\n" + delimiter, head_end);
    if (head_end == std::string::npos || next == std::string::npos) break;
    const std::string head = body.substr(pos, head_end - pos);
    // Reads a quoted parameter from the part's header. Searching for "name" would also hit the end
    // of "filename", so this counts on "name" being written first. The 2 skips the equals sign and
    // the opening quote.
    const auto field = [&](std::string_view key) {
      const auto start = head.find(std::string(key) + "=\"");
      if (start == std::string::npos) return std::string();
      const auto from = start + key.size() + 2;
      return head.substr(from, head.find('"', from) - from);
    };
    // The 4 is the length of the blank line's "\r\n\r\n" between header and content. A part
    // without a file name gets an empty one.
    out[field("name")] = {field("filename"), body.substr(head_end + 4, next - head_end - 4)};
    pos = body.find(delimiter, next);
  }
  return out;
}

}  // namespace

FakeSeafile::FakeSeafile() : state_(std::make_shared<State>()) {
  // Links lead back to this same service unless a test names another base. It is set before the
  // handler is registered, so no request sees it empty.
  state_->file_service = service_.base_url();
  service_.fallback([this](const RecordedRequest& request) { return answer(request); });
}

void FakeSeafile::set_version(std::string version) {
  std::lock_guard lock(state_->mutex);
  state_->version = std::move(version);
}
// Passing nullopt turns the second factor off again.
void FakeSeafile::set_otp(std::optional<std::string> code) {
  std::lock_guard lock(state_->mutex);
  state_->otp = std::move(code);
}
// Affects only tokens issued by logins; kApiToken stays valid, since it is compared separately.
void FakeSeafile::revoke_tokens() {
  std::lock_guard lock(state_->mutex);
  state_->tokens.clear();
}
void FakeSeafile::set_file_service(std::string base) {
  std::lock_guard lock(state_->mutex);
  state_->file_service = std::move(base);
}
// Applies to download links only; upload links keep the full base.
void FakeSeafile::set_relative_download_links(bool relative) {
  std::lock_guard lock(state_->mutex);
  state_->relative_links = relative;
}
void FakeSeafile::set_reported_upload_size(std::optional<std::int64_t> size) {
  std::lock_guard lock(state_->mutex);
  state_->reported_size = size;
}

// An empty password means an unencrypted library, here and in the handler.
void FakeSeafile::add_library(const std::string& name, const std::string& id,
                              std::string password) {
  std::lock_guard lock(state_->mutex);
  Library library;
  library.id = id;
  library.password = std::move(password);
  state_->libraries.emplace_back(name, std::move(library));
}
void FakeSeafile::add_folder(const std::string& library, const std::string& path) {
  std::lock_guard lock(state_->mutex);
  // The library must have been added before, because the pointer is used without a check. Parent
  // folders aren't created along the way.
  state_->library_by_name(library)->folders.insert(path);
}
void FakeSeafile::add_file(const std::string& library, const std::string& path,
                           std::string content) {
  std::lock_guard lock(state_->mutex);
  state_->library_by_name(library)->files[path] = std::move(content);
}
std::optional<std::string> FakeSeafile::file(const std::string& library,
                                             const std::string& path) const {
  std::lock_guard lock(state_->mutex);
  const Library* found = state_->library_by_name(library);
  if (found == nullptr || !found->files.contains(path)) return std::nullopt;
  return found->files.at(path);
}
bool FakeSeafile::has_folder(const std::string& library, const std::string& path) const {
  std::lock_guard lock(state_->mutex);
  const Library* found = state_->library_by_name(library);
  return found != nullptr && found->folders.contains(path);
}
bool FakeSeafile::has_library(const std::string& name) const {
  std::lock_guard lock(state_->mutex);
  return state_->library_by_name(name) != nullptr;
}
std::vector<std::string> FakeSeafile::tree(const std::string& library) const {
  std::lock_guard lock(state_->mutex);
  std::vector<std::string> out;
  const Library* found = state_->library_by_name(library);
  if (found == nullptr) return out;
  for (const auto& folder : found->folders) {
    // Folders get a trailing slash so that they differ from files, and the root is omitted. A file
    // "/a/x" in folder "/a" gives "/a/" and "/a/x".
    if (folder != "/") out.push_back(folder + "/");
  }
  for (const auto& [path, content] : found->files) out.push_back(path);
  std::sort(out.begin(), out.end());
  return out;
}
// Counts attempts rather than successes, as the handler adds one before it looks at the password.
int FakeSeafile::unlocks(const std::string& id) const {
  std::lock_guard lock(state_->mutex);
  const auto found = state_->unlock_count.find(id);
  return found == state_->unlock_count.end() ? 0 : found->second;
}

FakeResponse FakeSeafile::answer(const RecordedRequest& request) {
  std::lock_guard lock(state_->mutex);
  State& s = *state_;
  const std::string& path = request.path;
  const auto query = [&](std::string_view name) { return form_value(request.query, name); };

  // The file service: one-time links, never the API token.
  if (path.starts_with("/seafhttp/")) {
    if (auto auth = request.header("Authorization");
        auth && !s.tokens.contains(auth->substr(std::min<std::size_t>(6, auth->size())))) {
      return FakeResponse::text(400, "unexpected Authorization header");
    }
    if (path.starts_with("/seafhttp/files/") && request.method == "GET") {
      // Cuts the id out of "/seafhttp/files/00000001/a.txt"; 16 is the length of the part before
      // it. The file name at the end isn't compared with the stored path.
      const std::string id = path.substr(16, path.find('/', 16) - 16);
      const auto link = s.downloads.find(id);
      if (link == s.downloads.end()) return FakeResponse::text(404, "no such link");
      Library* library = s.library_by_id(link->second.first);
      // A link stores a path and no content. It therefore serves what the file holds at the time
      // of the download, and fails once the file has been moved or deleted.
      if (library == nullptr || !library->files.contains(link->second.second)) {
        return FakeResponse::text(404, "gone");
      }
      const std::string& content = library->files.at(link->second.second);
      if (auto range = request.header("Range")) {
        // Skips "bytes=" and reads only the start of the range. "bytes=4-" on 10 bytes returns the
        // last six with "bytes 4-9/10"; a start of 10 or more gets 416.
        const std::size_t from = std::stoul(range->substr(6));
        if (from >= content.size()) {
          return FakeResponse::text(416, "").with_header("Content-Range",
                                                         fmt::format("bytes */{}", content.size()));
        }
        return FakeResponse::text(206, content.substr(from), "application/octet-stream")
            .with_header("Content-Range",
                         fmt::format("bytes {}-{}/{}", from, content.size() - 1, content.size()));
      }
      return FakeResponse::text(200, content, "application/octet-stream");
    }
    if (path.starts_with("/seafhttp/upload-api/") && request.method == "POST") {
      const auto link = s.uploads.find(path.substr(21));
      if (link == s.uploads.end()) return FakeResponse::text(403, "no such link");
      // An absent parameter is nullopt and differs from "1", so it is refused as well.
      if (query("ret-json") != "1") return FakeResponse::text(400, "ret-json missing");
      Library* library = s.library_by_id(link->second);
      auto parts = multipart(request);
      // Indexing a missing part creates an empty one, which fails these comparisons. Uploads must
      // be addressed to the root with replacing switched on; a deeper folder is named by
      // "relative_path".
      if (library == nullptr || !parts.contains("file") || parts["parent_dir"].second != "/" ||
          parts["replace"].second != "1") {
        return FakeResponse::text(400, "bad form");
      }
      std::string folder = "/";
      if (parts.contains("relative_path")) {
        const std::string relative = parts["relative_path"].second;
        if (relative.empty() || relative.starts_with('/')) {
          return FakeResponse::text(400, "bad relative_path");
        }
        std::size_t start = 0;
        // Creates the folders of the path one level at a time: "a/b" adds "/a" and then "/a/b". If
        // a file is in the way further down, the folders added before it remain.
        while (start <= relative.size()) {
          const std::size_t end = std::min(relative.find('/', start), relative.size());
          folder = join(folder, relative.substr(start, end - start));
          if (library->files.contains(folder)) {
            return seafile_error(400, "A file stands where the relative path names a folder.");
          }
          library->folders.insert(folder);
          start = end + 1;
        }
      }
      const auto& [file_name, content] = parts["file"];
      // Overwrites a file of the same name, as the required "replace" value asks.
      library->files[join(folder, file_name)] = content;
      // A test can have a wrong size reported, while the content stored above stays complete.
      const std::int64_t size = s.reported_size.value_or(static_cast<std::int64_t>(content.size()));
      return FakeResponse::json(
          json::array({{{"name", file_name}, {"id", "x"}, {"size", size}}}).dump());
    }
    return FakeResponse::text(404, "no route");
  }

  // Comes before the Accept and token checks, so a client can ask for the version before it logs
  // in.
  if (path == "/api2/server-info/" && request.method == "GET") {
    return FakeResponse::json(json{{"version", s.version}, {"features", json::array()}}.dump());
  }
  if (request.header("Accept") != "application/json" && path != "/api2/auth-token/") {
    return FakeResponse::text(406, "Accept: application/json expected");
  }
  if (path == "/api2/auth-token/" && request.method == "POST") {
    if (request.header("Content-Type") != "application/json" ||
        request.has_header("Authorization")) {
      return FakeResponse::text(400, "bad token request");
    }
    // Parsing without exceptions gives a discarded value for bad input. The is_object() test has
    // to come first, because value() throws on anything but an object.
    const json body = json::parse(request.body, nullptr, false);
    if (!body.is_object() || body.value("username", "") != kUser ||
        body.value("password", "") != kPassword) {
      return FakeResponse::json(
          R"({"non_field_errors":["Unable to login with provided credentials."]})", 400);
    }
    // Reached only with the right password. Both refusals carry the "X-Seafile-OTP" header, which
    // tells a client that a code is needed; the 400 for wrong credentials lacks it.
    if (s.otp) {
      const auto code = request.header("X-SEAFILE-OTP");
      if (!code) {
        return FakeResponse::json(R"({"non_field_errors":["Two factor auth token is missing."]})",
                                  400)
            .with_header("X-Seafile-OTP", "required");
      }
      if (*code != *s.otp) {
        return FakeResponse::json(R"({"non_field_errors":["Two factor auth token is invalid."]})",
                                  400)
            .with_header("X-Seafile-OTP", "required");
      }
    }
    const std::string token = fmt::format("tok-{:04}", ++s.issued);
    s.tokens.insert(token);
    return FakeResponse::json(json{{"token", token}}.dump());
  }

  // A missing header becomes an empty string and fails the "Token " test, so substr(6) is
  // evaluated only on a string long enough for it. All the routes below need a token.
  const std::string auth = request.header("Authorization").value_or("");
  if (!auth.starts_with("Token ") ||
      (auth.substr(6) != kApiToken && !s.tokens.contains(auth.substr(6)))) {
    return FakeResponse::json(R"({"detail":"Invalid token"})", 401);
  }
  if (path == "/api2/account/info/") {
    return FakeResponse::json(json{{"email", kUser}, {"usage", 0}}.dump());
  }
  if (path == "/api2/repos/" && request.method == "GET") {
    json out = json::array();
    for (const auto& [name, library] : s.libraries) {
      out.push_back({{"name", name},
                     {"id", library.id},
                     {"encrypted", !library.password.empty()},
                     {"mtime", kMtime},
                     {"type", "repo"}});
    }
    return FakeResponse::json(out.dump());
  }
  if (path == "/api2/repos/" && request.method == "POST") {
    const json body = json::parse(request.body, nullptr, false);
    // The default "x" makes a missing "desc" or "passwd" fail, so both must be sent, and sent
    // empty.
    if (request.header("Content-Type") != "application/json" || !body.is_object() ||
        !body.contains("name") || body.value("desc", "x") != "" ||
        body.value("passwd", "x") != "") {
      return seafile_error(400, "bad library request");
    }
    Library library;
    library.id = fmt::format("repo-{}", s.libraries.size() + 1);
    s.libraries.emplace_back(body["name"].get<std::string>(), library);
    return FakeResponse::json(json{{"repo_id", library.id}}.dump());
  }
  // Has to stand before the general "/api/v2.1/repos/" handling, which would take
  // "sync-batch-move-item" for a library id.
  if (path == "/api/v2.1/repos/sync-batch-move-item/" && request.method == "POST") {
    const json body = json::parse(request.body, nullptr, false);
    if (!body.is_object() || !body["src_dirents"].is_array() || body["src_dirents"].size() != 1) {
      return seafile_error(400, "bad move");
    }
    Library* from = s.library_by_id(body.value("src_repo_id", ""));
    Library* to = s.library_by_id(body.value("dst_repo_id", ""));
    const std::string name = body["src_dirents"][0];
    const std::string source = join(body.value("src_parent_dir", ""), name);
    const std::string target = join(body.value("dst_parent_dir", ""), name);
    // This route moves folders only; a file named as the source gets 404. Single files move
    // through the "/file/" call further down.
    if (from == nullptr || to == nullptr || !from->folders.contains(source)) {
      return seafile_error(404, "Folder not found.");
    }
    // The target parent must exist and the name must be free. Unlike the move of a file, no other
    // name is chosen.
    if (!to->folders.contains(body.value("dst_parent_dir", "")) || has_name(*to, target)) {
      return seafile_error(400, "Destination is not usable.");
    }
    move_tree(*from, source, *to, target);
    return FakeResponse::json(R"({"success":true})");
  }

  // The calls on one library: "/api2/repos/{id}/..." and "/api/v2.1/repos/{id}/...".
  std::string rest;
  bool v21 = false;
  if (path.starts_with("/api2/repos/")) {
    rest = path.substr(12);
  } else if (path.starts_with("/api/v2.1/repos/")) {
    rest = path.substr(16);
    v21 = true;
  } else {
    return seafile_error(404, "no route");
  }
  // "repo-1/dir/" splits into the id "repo-1" and the call "/dir/", which keeps both slashes. A
  // call of just "/" means the library itself.
  const std::string id = rest.substr(0, rest.find('/'));
  const std::string call = rest.substr(id.size());
  Library* library = s.library_by_id(id);
  if (library == nullptr) return seafile_error(404, "Library not found.");
  // Unlocking comes before the encryption check below, which would otherwise shut out the very
  // call that opens the library.
  if (!v21 && call == "/" && request.method == "POST") {
    // Counted before the form and the password are checked, so failed attempts show in unlocks()
    // too.
    ++s.unlock_count[id];
    if (request.header("Content-Type") != "application/x-www-form-urlencoded") {
      return seafile_error(400, "form expected");
    }
    if (form_value(request.body, "password") != library->password) {
      return seafile_error(400, "Wrong password");
    }
    s.unlocked.insert(id);
    return FakeResponse::json(R"("success")");
  }
  if (!v21 && call == "/" && request.method == "DELETE") {
    // After this, library no longer points at a valid entry, so nothing may use it before the
    // return. An encrypted library can be deleted without being unlocked.
    std::erase_if(s.libraries, [&](const auto& item) { return item.second.id == id; });
    return FakeResponse::json(R"("success")");
  }
  // Guards all the calls below. Those above work on a locked library.
  if (!library->password.empty() && !s.unlocked.contains(id)) {
    return seafile_error(400, "Library is encrypted.");
  }
  // The detail call names its folder "path", the other calls "p".
  const std::string p = query(v21 && call == "/dir/detail/" ? "path" : "p").value_or("");
  if (call == "/dir/" && request.method == "GET") {
    if (!library->folders.contains(p)) return seafile_error(404, "Folder not found.");
    // The same entries in two shapes: wrapped in "dirent_list" for v2.1, and as a bare array for
    // the older API.
    if (v21) {
      if (query("recursive") != "0") return seafile_error(400, "recursive missing");
      return FakeResponse::json(json{{"dirent_list", entries(*library, p)}}.dump());
    }
    return FakeResponse::json(entries(*library, p).dump());
  }
  if (v21 && call == "/dir/detail/") {
    if (!library->folders.contains(p)) return seafile_error(404, "Folder not found.");
    return FakeResponse::json(json{{"path", p}}.dump());
  }
  if (!v21 && call == "/dir/" && request.method == "POST") {
    if (request.header("Content-Type") != "application/x-www-form-urlencoded") {
      return seafile_error(400, "form expected");
    }
    const auto operation = form_value(request.body, "operation");
    if (operation == "mkdir") {
      // Parents aren't created here, so a client has to make a nested folder level by level.
      // Uploads with a relative path are different and add the missing levels.
      if (!library->folders.contains(parent_of(p))) return seafile_error(404, "Parent not found.");
      if (has_name(*library, p)) return seafile_error(400, "Already exists.");
      library->folders.insert(p);
      return FakeResponse::json(R"("success")", 201);
    }
    if (operation == "rename") {
      const std::string target = join(parent_of(p), form_value(request.body, "newname").value());
      if (!library->folders.contains(p)) return seafile_error(404, "Folder not found.");
      // A folder renamed to its present name is refused too, since that name is taken by the
      // folder itself.
      if (has_name(*library, target)) return seafile_error(409, "Name is taken.");
      // Source and destination are the same library here, a case move_tree() allows for by
      // collecting before it merges.
      move_tree(*library, p, *library, target);
      return FakeResponse::json(R"("success")");
    }
    return seafile_error(400, "bad operation");
  }
  if (!v21 && call == "/dir/" && request.method == "DELETE") {
    if (!library->folders.contains(p) || p == "/") return seafile_error(404, "Folder not found.");
    library->folders.erase(p);
    return FakeResponse::json(R"({"success":true})");
  }
  if (!v21 && call == "/file/" && request.method == "GET") {
    if (!library->files.contains(p)) return seafile_error(404, "File not found.");
    const std::string link = fmt::format("{:08}", ++s.links);
    s.downloads[link] = {id, p};
    const std::string tail = fmt::format("/seafhttp/files/{}/{}", link, name_of(p));
    // The reply is a bare JSON string. The relative form has no host, so the client must complete
    // it itself.
    return FakeResponse::json(json(s.relative_links ? tail : s.file_service + tail).dump());
  }
  if (!v21 && call == "/file/" && request.method == "DELETE") {
    if (!library->files.erase(p)) return seafile_error(404, "File not found.");
    return FakeResponse::json(R"({"success":true})");
  }
  if (!v21 && call == "/upload-link/" && request.method == "GET") {
    const std::string link = fmt::format("{:08}", ++s.links);
    // The link remembers only the library; the folder comes later with the upload form.
    s.uploads[link] = id;
    return FakeResponse::json(json(s.file_service + "/seafhttp/upload-api/" + link).dump());
  }
  if (v21 && call == "/file/" && request.method == "POST") {
    const json body = json::parse(request.body, nullptr, false);
    if (request.header("Content-Type") != "application/json" || !body.is_object()) {
      return seafile_error(400, "JSON expected");
    }
    if (!library->files.contains(p)) return seafile_error(404, "File not found.");
    const std::string operation = body.value("operation", "");
    if (operation == "rename") {
      const std::string target = join(parent_of(p), body.value("newname", ""));
      if (has_name(*library, target)) return seafile_error(400, "Name is taken.");
      // The target was found free and so differs from p, which means the erase below can't remove
      // the new entry.
      library->files[target] = library->files[p];
      library->files.erase(p);
      return FakeResponse::json(json{{"obj_name", name_of(target)}}.dump());
    }
    if (operation == "move") {
      Library* to = s.library_by_id(body.value("dst_repo", ""));
      const std::string dir = body.value("dst_dir", "");
      if (to == nullptr || !to->folders.contains(dir))
        return seafile_error(404, "Folder not found.");
      // A name that is taken gets " (1)" before its extension, as Seafile does.
      std::string name = name_of(p);
      // Each try starts from the original name, so "a.txt" becomes "a (1).txt" and then "a
      // (2).txt", not "a (1) (2).txt". Only the last dot counts: "a.tar.gz" gives "a.tar (1).gz".
      // A leading dot starts no extension, so ".rc" gives ".rc (1)". A file moved into its own
      // folder clashes with itself and is numbered as well.
      for (int n = 1; has_name(*to, join(dir, name)); ++n) {
        const std::string base = name_of(p);
        const auto dot = base.rfind('.');
        name = dot == std::string::npos || dot == 0
                   ? fmt::format("{} ({})", base, n)
                   : fmt::format("{} ({}){}", base.substr(0, dot), n, base.substr(dot));
      }
      to->files[join(dir, name)] = library->files[p];
      library->files.erase(p);
      // The reply carries the final name, since the client can't know whether a number was added.
      return FakeResponse::json(json{{"obj_name", name}, {"repo_id", to->id}}.dump());
    }
    return seafile_error(400, "bad operation");
  }
  return seafile_error(404, "no route");
}

}  // namespace quillon::test
