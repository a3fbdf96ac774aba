/*
 * Answers storage API calls from memory, through one handler that gets the requests no script or
 * route of the HTTP service has taken. A request is either a token refresh or must pass the bearer
 * check; it then goes by path and method to a branch that reads or changes the item store. Files
 * and folders live in that store, while tokens, set times and raw listing members live in State
 * under its mutex. Tests reach the same data through the public methods, to prepare it before a
 * request and inspect it afterwards.
 */
#include "support/fake_hidrive.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include "support/wire_text.hpp"

namespace quillon::test {

using nlohmann::json;

namespace {

FakeResponse hidrive_error(std::uint16_t status, const std::string& message) {
  return FakeResponse::json(json{{"code", std::to_string(status)}, {"msg", message}}.dump(),
                            status);
}

// Expects a path from absolute(), which has a leading slash and no trailing one: "/a/b" gives
// {"/a", "b"}, and "/a" gives {"/", "a"} instead of an empty parent.
std::pair<std::string, std::string> hidrive_split_parent(const std::string& path) {
  const auto slash = path.rfind('/');
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// Names as the service sends them: every byte but letters, digits, "-._~" and the blank as %XX.
std::string encode_name(std::string_view name) {
  std::string out;
  // The bytes are taken as unsigned because isalnum is undefined for negative values. A two-byte
  // letter such as é becomes "%C3%A9".
  for (unsigned char c : name) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == ' ') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Brings a query's path to the one form used for lookups and as key of the raw members: "root" and
// "/root/" both give "/root", and an empty or absent path gives "/".
std::string absolute(std::string path) {
  if (!path.starts_with('/')) path.insert(0, "/");
  while (path.size() > 1 && path.ends_with('/')) path.pop_back();
  return path;
}

}  // namespace

// Guarded by its mutex, since tests and the service's threads both use it. The mutex is not
// recursive, so a method that holds it must not call another one that locks it.
struct FakeHiDrive::State {
  mutable std::mutex mutex;
  std::set<std::string> access;
  std::set<std::string> refresh;
  int issued = 0;
  // Holds the refresh tokens that were accepted, in order; refreshes() returns this list.
  std::vector<std::string> scopes;
  // Keyed by item id, not by path.
  std::map<std::string, std::int64_t> mtimes;
  std::map<std::string, std::vector<json>> raw;  // folder path -> extra members

  // Does not lock: the caller must already hold the mutex, as issue_tokens() and the token
  // endpoint do. The first pair is "hd-access-1" and "hd-refresh-1".
  std::pair<std::string, std::string> issue() {
    ++issued;
    auto pair =
        std::make_pair(fmt::format("hd-access-{}", issued), fmt::format("hd-refresh-{}", issued));
    access.insert(pair.first);
    refresh.insert(pair.second);
    return pair;
  }
};

// The handler captures this, which works because service_ is the last member: it is destroyed
// first and joins its threads while the store and the state still exist.
FakeHiDrive::FakeHiDrive(bool tls)
    : state_(std::make_shared<State>()), service_(FakeHttpService::Config{.tls = tls}) {
  service_.fallback([this](const RecordedRequest& request) { return answer(request); });
}

std::pair<std::string, std::string> FakeHiDrive::issue_tokens() {
  std::lock_guard lock(state_->mutex);
  return state_->issue();
}

// Refresh tokens stay valid, so the next API call gets 401 and the client can recover through the
// token endpoint.
void FakeHiDrive::expire_access_tokens() {
  std::lock_guard lock(state_->mutex);
  state_->access.clear();
}

std::vector<std::string> FakeHiDrive::refreshes() const {
  std::lock_guard lock(state_->mutex);
  return state_->scopes;
}

std::string FakeHiDrive::add_folder(const std::string& path) { return store_.make_folders(path); }

std::string FakeHiDrive::add_file(const std::string& path, std::string bytes) {
  return store_.put_file(path, std::move(bytes));
}

std::optional<std::string> FakeHiDrive::file(const std::string& path) const {
  return store_.file_bytes(path);
}

bool FakeHiDrive::exists(const std::string& path) const { return store_.resolve(path).has_value(); }

// Reports only a time set by a request's mtime parameter; an item that never got one yields
// nullopt, just like a missing path.
std::optional<std::int64_t> FakeHiDrive::mtime(const std::string& path) const {
  auto item = store_.resolve(path);
  std::lock_guard lock(state_->mutex);
  if (!item || !state_->mtimes.contains(item->id)) return std::nullopt;
  return state_->mtimes.at(item->id);
}

// The folder must be written as absolute() gives it, such as "/docs", or the listing will not find
// the member.
void FakeHiDrive::add_raw_member(const std::string& folder, json member) {
  std::lock_guard lock(state_->mutex);
  state_->raw[folder].push_back(std::move(member));
}

std::vector<std::string> FakeHiDrive::files() const {
  std::vector<std::string> out;
  // Walks the tree with an explicit stack. The root's path is empty so that its children become
  // "/a" and not "//a"; the order of the walk does not matter because the result is sorted.
  std::vector<std::pair<std::string, std::string>> folders = {{store_.root(), ""}};
  while (!folders.empty()) {
    const auto [id, path] = folders.back();
    folders.pop_back();
    for (const auto& child : store_.children(id)) {
      if (child.is_dir) {
        folders.emplace_back(child.id, path + "/" + child.name);
      } else {
        out.push_back(path + "/" + child.name);
      }
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Compares the full path without the query, so api_path includes the version, as in "/2.1/dir".
// The requests are a copy, which is why they can be moved from.
std::vector<RecordedRequest> FakeHiDrive::requests_to(const std::string& method,
                                                      const std::string& api_path) const {
  std::vector<RecordedRequest> out;
  for (auto& request : service_.requests()) {
    if (request.method == method && request.path == api_path) out.push_back(std::move(request));
  }
  return out;
}

FakeResponse FakeHiDrive::answer(const RecordedRequest& request) {
  // A repeated key keeps its last value, and reading an absent one through [] gives an empty
  // string, so the checks below treat missing and empty parameters alike.
  std::map<std::string, std::string> query;
  for (auto& [key, value] : query_pairs(request.query)) query[key] = value;

  if (request.path == "/oauth2/token" && request.method == "POST") {
    std::map<std::string, std::string> form;
    for (auto& [key, value] : query_pairs(request.body)) form[key] = value;
    std::lock_guard lock(state_->mutex);
    // The erase comes last, so a refresh token is spent only when the other fields are right. It
    // works once: a second use finds nothing to erase and gets 400.
    if (form["grant_type"] != "refresh_token" || form["client_id"] != kClientId ||
        form["client_secret"] != kClientSecret ||
        state_->refresh.erase(form["refresh_token"]) != 1) {
      return FakeResponse::json(R"({"hidrive_error":"invalid_grant"})", 400);
    }
    state_->scopes.push_back(form["refresh_token"]);
    const auto [access, refresh] = state_->issue();
    return FakeResponse::json(json{
        {"access_token", access},
        {"token_type", "Bearer"},
        {"refresh_token", refresh},
        {"expires_in", 3600}}.dump());
  }
  {
    // The inner block releases the mutex before the branches below, some of which lock it again.
    const auto token = auth_token(request, "Bearer");
    std::lock_guard lock(state_->mutex);
    if (!token || !state_->access.contains(*token)) return hidrive_error(401, "Unauthorized");
  }
  if (!request.path.starts_with("/2.1/")) return hidrive_error(404, "Not Found");
  // Drops "/2.1" but keeps the slash: "/2.1/dir" becomes "/dir".
  const std::string api = request.path.substr(4);
  // An upload needs a Content-Length equal to the bytes received, so a chunked one without that
  // header is refused.
  auto with_body = [&] {
    return request.header("Content-Type") == "application/octet-stream" &&
           request.header("Content-Length") == std::to_string(request.body.size());
  };
  auto set_mtime = [&](const std::string& id) {
    if (!query.contains("mtime")) return;
    std::lock_guard lock(state_->mutex);
    state_->mtimes[id] = std::stoll(query["mtime"]);
  };

  if (api == "/meta") {
    const auto item = store_.resolve(absolute(query["path"]));
    if (!item) return hidrive_error(404, "Not Found");
    if (request.method == "GET") {
      if (query["fields"] != "name,type") return hidrive_error(400, "fields");
      return FakeResponse::json(
          json{{"name", encode_name(item->name)}, {"type", item->is_dir ? "dir" : "file"}}.dump());
    }
    if (request.method == "PATCH") {
      set_mtime(item->id);
      return FakeResponse::json("{}");
    }
  }
  if (api == "/dir") {
    const std::string path = absolute(query["path"]);
    const auto item = store_.resolve(path);
    if (request.method == "GET") {
      if (!item || !item->is_dir) return hidrive_error(404, "Not Found");
      std::vector<json> members;
      for (const auto& child : store_.children(item->id)) {
        json member = {{"name", encode_name(child.name)},
                       {"type", child.is_dir ? "dir" : "file"},
                       {"id", child.id},
                       {"mtime", std::chrono::duration_cast<std::chrono::seconds>(
                                     child.modified.time_since_epoch())
                                     .count()}};
        if (!child.is_dir) member["size"] = child.bytes.size();
        members.push_back(std::move(member));
      }
      {
        // Raw members come after the real children and skip encode_name, but they count in
        // nmembers and in the paging like the others.
        std::lock_guard lock(state_->mutex);
        for (const auto& raw : state_->raw[path]) members.push_back(raw);
      }
      // The limit is "offset,count": "100,50" asks for members 100 to 149. An offset past the end
      // gives an empty page, and nmembers remains the full count.
      const auto limit = query["limit"];
      const auto comma = limit.find(',');
      if (query["members"] != "all" || comma == std::string::npos)
        return hidrive_error(400, "limit");
      const std::size_t offset = std::stoul(limit.substr(0, comma));
      const std::size_t count = std::stoul(limit.substr(comma + 1));
      json page = json::array();
      for (std::size_t i = offset; i < members.size() && i < offset + count; ++i) {
        page.push_back(members[i]);
      }
      return FakeResponse::json(json{{"nmembers", members.size()}, {"members", page}}.dump());
    }
    if (request.method == "POST") {
      // An existing item of either kind is a conflict. This also stops a request for "/", before
      // the path is split.
      if (item) return hidrive_error(409, "Conflict");
      const auto [parent, name] = hidrive_split_parent(path);
      const auto folder = store_.resolve(parent);
      if (!folder || !folder->is_dir) return hidrive_error(404, "Not Found");
      store_.add_folder(folder->id, name);
      return FakeResponse::json(json{{"name", encode_name(name)}}.dump(), 201);
    }
    if (request.method == "DELETE") {
      if (!item || !item->is_dir) return hidrive_error(404, "Not Found");
      if (query["recursive"] != "false") return hidrive_error(400, "recursive");
      if (!store_.children(item->id).empty()) return hidrive_error(409, "Conflict");
      store_.remove(item->id);
      return FakeResponse::text(204, "");
    }
  }
  // The endpoint must fit the kind of the source: a file sent to /dir/move gets 404, as a missing
  // one does.
  if ((api == "/dir/move" || api == "/file/move") && request.method == "POST") {
    const auto source = store_.resolve(absolute(query["src"]));
    if (!source || source->is_dir != (api == "/dir/move")) return hidrive_error(404, "Not Found");
    const std::string target = absolute(query["dst"]);
    if (store_.resolve(target)) return hidrive_error(409, "Conflict");
    const auto [parent, name] = hidrive_split_parent(target);
    const auto folder = store_.resolve(parent);
    if (!folder || !folder->is_dir) return hidrive_error(404, "Not Found");
    // Moving /a/x to /b/y first puts the item into /b and then names it y, both by id.
    store_.move(source->id, folder->id);
    store_.rename(source->id, name);
    return FakeResponse::json("{}");
  }
  if (api == "/file") {
    if (request.method == "GET" || request.method == "DELETE" || request.method == "PATCH") {
      const auto item = store_.resolve(absolute(query["path"]));
      if (!item || item->is_dir) return hidrive_error(404, "Not Found");
      if (request.method == "GET") return serve_bytes(request, item->bytes);
      if (request.method == "DELETE") {
        store_.remove(item->id);
        return FakeResponse::text(204, "");
      }
      if (!with_body()) return hidrive_error(400, "body");
      // A chunk can only be appended: a file of 5 bytes accepts offset=5, and a chunk of 3 bytes
      // then makes it 8 long. Another offset gets 416 and leaves the file as it was.
      if (query["offset"] != std::to_string(item->bytes.size()))
        return hidrive_error(416, "offset");
      store_.write(item->id, item->bytes + request.body);
      return FakeResponse::json("{}");
    }
    if (request.method == "POST" || request.method == "PUT") {
      if (!with_body()) return hidrive_error(400, "body");
      const auto folder = store_.resolve(absolute(query["dir"]));
      if (!folder || !folder->is_dir) return hidrive_error(404, "Not Found");
      // The lookup returns a list, and PUT removes each entry before adding the new file, whose id
      // then receives the mtime.
      const auto existing = store_.find(folder->id, query["name"]);
      if (!existing.empty() && request.method == "POST") return hidrive_error(409, "Conflict");
      for (const auto& old : existing) store_.remove(old.id);
      const std::string id = store_.add_file(folder->id, query["name"], request.body);
      set_mtime(id);
      return FakeResponse::json(json{{"name", encode_name(query["name"])}}.dump(), 201);
    }
  }
  // Also reached by a known path with a method that its branch does not handle.
  return hidrive_error(404, "Not Found");
}

}  // namespace quillon::test
