/*
 * Plays an Uloz.to account over HTTP for tests, with answer() as the handler for every request. A
 * client signs in for a session and then works on entries by slug; an upload takes a link, a form
 * post, a placing and a confirmation, and the file joins the store only at the placing. Download
 * and upload links are handled before the token checks because they are used without tokens.
 * Sessions, trash, waiting uploads and the call log are in the shared State under its mutex, while
 * the entries are in a separate item store.
 */
#include "support/fake_ulozto.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "support/fake_drive_kit.hpp"
#include "support/fake_form.hpp"
#include "support/wire_text.hpp"

namespace quillon::test {

using nlohmann::json;

namespace {

// The code in the body tells apart errors with one status: 70002 for the application token and
// 70001 for the session are both 401.
FakeResponse ulozto_error(std::uint16_t status, std::int64_t code, const std::string& message) {
  return FakeResponse::json(json{{"error", code}, {"message", message}}.dump(), status);
}

}  // namespace

// The mutex covers the fields here. A file in the trash is still in the item store, and only its
// slug in the trash set hides it.
struct FakeUlozTo::State {
  mutable std::mutex mutex;
  std::set<std::string> sessions;
  int issued = 0;
  // When none, the upload reply names the digest of the bytes that arrived.
  std::optional<std::string> md5;
  std::string link_base;
  bool ignore_ranges = false;
  std::set<std::string> trash;  // slugs in the trash, hidden from lists
  // The batch is the text after "up-" in the upload link's token; the placing must name it again.
  struct Pending {
    std::string name;
    std::string bytes;
    std::string batch;
  };
  std::map<std::string, Pending> pending;  // uploaded file slug -> its bytes
  std::set<std::string> confirmed;         // batches
  int uploads = 0;
  std::vector<std::string> calls;
};

// Download links start with the service's own address until set_link_base() changes it, which can
// only be filled in once the service exists.
FakeUlozTo::FakeUlozTo() : state_(std::make_shared<State>()) {
  state_->link_base = service_.base_url();
  service_.fallback([this](const RecordedRequest& request) { return answer(request); });
}

// Leaves the sign-in count alone, so the next session gets a new number and an old token does not
// become valid again.
void FakeUlozTo::expire_sessions() {
  std::lock_guard lock(state_->mutex);
  state_->sessions.clear();
}

void FakeUlozTo::report_md5(std::optional<std::string> md5) {
  std::lock_guard lock(state_->mutex);
  state_->md5 = std::move(md5);
}

void FakeUlozTo::set_link_base(std::string base) {
  std::lock_guard lock(state_->mutex);
  state_->link_base = std::move(base);
}

void FakeUlozTo::ignore_ranges(bool ignore) {
  std::lock_guard lock(state_->mutex);
  state_->ignore_ranges = ignore;
}

// Comes out sorted by slug, not in the order of deletion.
std::vector<std::string> FakeUlozTo::trash() const {
  std::lock_guard lock(state_->mutex);
  return {state_->trash.begin(), state_->trash.end()};
}

std::vector<std::string> FakeUlozTo::calls() const {
  std::lock_guard lock(state_->mutex);
  return state_->calls;
}

// calls() takes the lock and returns a copy, so this method must not hold the lock itself. The
// text must match whole, as in "PUT /v6/session", without the query.
std::size_t FakeUlozTo::count(const std::string& method_and_path) const {
  const auto all = calls();
  return static_cast<std::size_t>(std::count(all.begin(), all.end(), method_and_path));
}

int FakeUlozTo::sign_ins() const {
  std::lock_guard lock(state_->mutex);
  return state_->issued;
}

std::vector<RecordedRequest> FakeUlozTo::requests_to(const std::string& path) const {
  std::vector<RecordedRequest> out;
  for (auto& request : service_.requests()) {
    if (request.path == path) out.push_back(std::move(request));
  }
  return out;
}

// Logs the call before checking anything, so refused requests count as well. The lock is held to
// the end, which keeps calls that touch both the State and the store from mixing.
FakeResponse FakeUlozTo::answer(const RecordedRequest& request) {
  std::lock_guard lock(state_->mutex);
  state_->calls.push_back(request.method + " " + request.path);
  // With a repeated key the last value wins. Reading a missing key with [] gives an empty string
  // and adds the key, so optional keys are tested with contains() first.
  std::map<std::string, std::string> query;
  for (auto& [key, value] : query_pairs(request.query)) query[key] = value;

  // Treats a file in the trash as absent. Nearly every call looks entries up through this;
  // deleting a file does not, as it must still find trashed ones.
  const auto item_of = [&](const std::string& slug) -> std::optional<FakeItem> {
    if (state_->trash.contains(slug)) return std::nullopt;
    return store_.get(slug);
  };
  if (request.path.starts_with("/dl/")) {
    const auto item = item_of(request.path.substr(4));
    // The hash is not part of the link; the client has to add the one it got in the same reply.
    // Entry "7" needs "hash=h-7".
    if (!item || item->is_dir || query["hash"] != "h-" + item->id) {
      return FakeResponse::text(404, "no such link");
    }
    return serve_bytes(request, item->bytes,
                       state_->ignore_ranges ? RangePlay::Ignore : RangePlay::Honour);
  }
  if (request.path == "/upload") {
    // The upload link stands on its own, so a client that sends its account tokens along is
    // refused.
    if (request.has_header("X-Auth-Token") || request.has_header("X-User-Token")) {
      return FakeResponse::text(400, "no tokens on the upload link");
    }
    // The link comes with only its token. The client has to add the other two parameters.
    if (query["batch_file_id"] != "1" || query["is_porn"] != "false" ||
        !query["token"].starts_with("up-")) {
      return FakeResponse::text(400, "bad upload link");
    }
    auto form = parse_form(request);
    if (!form) return FakeResponse::text(400, form.error());
    if (form->size() != 1 || form->front().name != "file" || !form->front().filename ||
        form->front().content_type != "application/octet-stream") {
      return FakeResponse::text(400, "unexpected form");
    }
    // This slug only names the waiting upload, "up1" for the first. The store gives the file its
    // own id when it is placed.
    const std::string slug = fmt::format("up{}", ++state_->uploads);
    state_->pending[slug] = {*form->front().filename, form->front().value,
                             query["token"].substr(3)};
    // report_md5() can put another digest here, to show what the client does when the sum does not
    // match its bytes.
    return FakeResponse::json(
        json{{"slug", slug}, {"md5", state_->md5.value_or(md5_hex(form->front().value))}}.dump());
  }

  if (request.header("X-Auth-Token") != kAppToken) {
    return ulozto_error(401, 70002, "Invalid application token");
  }
  json body = nullptr;
  if (!request.body.empty()) {
    if (request.header("Content-Type") != "application/json")
      return ulozto_error(400, 1, "Not JSON");
    // With exceptions off, broken JSON gives a discarded value, which is not an object and so
    // fails the next check.
    body = json::parse(request.body, nullptr, false);
    // The parsed object keeps its keys sorted and dump() writes no spaces, so only a compact,
    // sorted body equals its own dump. {"b":1,"a":2} comes back as {"a":2,"b":1} and is refused.
    if (!body.is_object() || body.dump() != request.body)
      return ulozto_error(400, 1, "Malformed JSON");
  }
  if (request.method == "PUT" && request.path == "/v6/session") {
    // A client must drop its old session token before it signs in again.
    if (request.has_header("X-User-Token")) return ulozto_error(400, 1, "Already signed in");
    if (body.value("login", "") != kUser || body.value("password", "") != kPassword) {
      return ulozto_error(401, 10001, "Wrong login or password");
    }
    const std::string token = fmt::format("session-{}", ++state_->issued);
    state_->sessions.insert(token);
    return FakeResponse::json(
        json{{"token_id", token},
             {"session", {{"user", {{"login", kUser}, {"root_folder_slug", "root"}}}}}}
            .dump());
  }
  // A missing header reads as an empty string, which is never an issued session, so it gets the
  // same answer as an ended one.
  if (!state_->sessions.contains(request.header("X-User-Token").value_or(""))) {
    return ulozto_error(401, 70001, "Session expired");
  }

  const std::string user_path = std::string("/user/") + kUser;
  // Serves both kinds of list: the flag picks subfolders or files, and the reply's key follows it.
  // "status" and "limit" are required, "offset" defaults to 0.
  const auto listing = [&](const std::string& slug, bool folders) -> FakeResponse {
    const auto folder = item_of(slug);
    if (!folder || !folder->is_dir) return ulozto_error(404, 30001, "Folder not found");
    if (query["status"] != "ok" || query["limit"].empty()) return ulozto_error(400, 1, "Bad query");
    const std::size_t limit = std::stoul(query["limit"]);
    const std::size_t offset = query.contains("offset") ? std::stoul(query["offset"]) : 0;
    json items = json::array();
    std::size_t seen = 0;
    for (const auto& child : store_.children(folder->id)) {
      if (child.is_dir != folders || state_->trash.contains(child.id)) continue;
      if (query.contains("search_query") &&
          child.name.find(query["search_query"]) == std::string::npos) {
        continue;
      }
      // Only entries that passed the filters above are counted, so offsets fit the filtered list.
      // With limit 2 and offset 2, the first two matches are skipped, the third and fourth are
      // taken, and the fifth ends the loop.
      if (seen++ < offset) continue;
      if (items.size() == limit) break;
      json item = {{"name", child.name},
                   {"slug", child.id},
                   {"last_user_modified", utc_seconds(child.modified)}};
      if (!folders) item["filesize"] = child.bytes.size();
      items.push_back(std::move(item));
    }
    return FakeResponse::json(json{{folders ? "subfolders" : "items", items}}.dump());
  };
  // "/v9/user/anna/folder/{slug}/folder-list" and "/v8/.../file-list".
  const std::string folder_prefix = user_path + "/folder/";
  for (const auto& [version, kind] :
       {std::pair<std::string, std::string>{"/v9", "/folder-list"}, {"/v8", "/file-list"}}) {
    const std::string prefix = version + folder_prefix;
    if (request.method == "GET" && request.path.starts_with(prefix) &&
        request.path.ends_with(kind)) {
      // The slug is what remains between the prefix and the ending.
      const std::string slug = percent_decode(
          request.path.substr(prefix.size(), request.path.size() - prefix.size() - kind.size()),
          false);
      return listing(slug, kind == "/folder-list");
    }
  }
  if (request.method == "POST" && request.path == "/v6" + user_path + "/folder") {
    const auto parent = item_of(body.value("parent_folder_slug", ""));
    // A missing "name" reads as null through [] and fails the string test, so it gets the same 404
    // as a bad parent.
    if (!parent || !parent->is_dir || !body["name"].is_string()) {
      return ulozto_error(404, 30001, "Folder not found");
    }
    return FakeResponse::json(json{{"slug", store_.add_folder(parent->id, body["name"])}}.dump(),
                              201);
  }
  if (request.method == "DELETE" && request.path == "/v5" + user_path + "/folder-list") {
    // Folders are removed at once and do not pass through the trash, which holds files only.
    for (const auto& slug : body.value("slugs", json::array())) {
      const auto folder = item_of(slug.get<std::string>());
      if (!folder || !folder->is_dir) return ulozto_error(404, 30001, "Folder not found");
      store_.remove(folder->id);
    }
    return FakeResponse::json("{}");
  }
  if (request.method == "DELETE" && request.path.starts_with("/v6/file/") &&
      request.path.ends_with("/private")) {
    // "/v6/file/" has 9 characters and "/private" has 8, hence 17. "/v6/file/abc/private" has 20,
    // which leaves the 3 of "abc".
    const std::string slug =
        percent_decode(request.path.substr(9, request.path.size() - 17), false);
    const auto file = store_.get(slug);
    if (!file || file->is_dir) return ulozto_error(404, 40001, "File not found");
    // The first delete puts the slug in the trash; a second one finds it there, takes it out and
    // removes the file for good.
    if (state_->trash.erase(slug) == 1) {
      store_.remove(slug);
    } else {
      state_->trash.insert(slug);
    }
    return FakeResponse::text(204, "");
  }
  if (request.method == "PATCH" && request.path.starts_with("/v8/file/") &&
      request.path.ends_with("/private")) {
    const auto file =
        item_of(percent_decode(request.path.substr(9, request.path.size() - 17), false));
    if (!file || file->is_dir) return ulozto_error(404, 40001, "File not found");
    // Folder and name are each optional, so one call can move, rename or do both. The slug stays
    // the same.
    if (body.contains("folder_slug")) {
      const auto folder = item_of(body["folder_slug"]);
      if (!folder || !folder->is_dir) return ulozto_error(404, 30001, "Folder not found");
      store_.move(file->id, folder->id);
    }
    if (body.contains("name")) store_.rename(file->id, body["name"]);
    return FakeResponse::json(json{{"slug", file->id}}.dump());
  }
  if (request.method == "PATCH" &&
      request.path == "/v6" + user_path + "/folder-list/parent-folder") {
    const auto parent = item_of(body.value("parent_folder_slug", ""));
    if (!parent || !parent->is_dir) return ulozto_error(404, 30001, "Folder not found");
    for (const auto& slug : body.value("slugs", json::array())) {
      // The store decides whether a move is possible, and its refusal becomes a 400.
      if (!store_.move(slug.get<std::string>(), parent->id))
        return ulozto_error(400, 1, "Bad move");
    }
    return FakeResponse::json("{}");
  }
  const std::string rename_prefix = "/v7" + user_path + "/folder/";
  if (request.method == "PATCH" && request.path.starts_with(rename_prefix)) {
    const auto folder = item_of(percent_decode(request.path.substr(rename_prefix.size()), false));
    if (!folder || !folder->is_dir || !body["name"].is_string()) {
      return ulozto_error(404, 30001, "Folder not found");
    }
    store_.rename(folder->id, body["name"]);
    return FakeResponse::json("{}");
  }
  if (request.method == "POST" && request.path == "/v5/upload/link") {
    // Compares the whole value, so an extra or missing member is refused too.
    if (body != json{{"realm", "ulozto"}, {"user_login", kUser}})
      return ulozto_error(400, 1, "Bad ask");
    // Only a finished upload raises the count, so the first link carries "batch1" and its upload
    // becomes "up1".
    const std::string batch = fmt::format("batch{}", state_->uploads + 1);
    return FakeResponse::json(json{
        {"upload_url", service_.url("/upload?token=up-" + batch)},
        {"private_slug", batch}}.dump());
  }
  if (request.method == "PATCH" && request.path == "/v8/file-list/private") {
    const auto folder = item_of(body.value("folder_slug", ""));
    if (!folder || !folder->is_dir) return ulozto_error(404, 30001, "Folder not found");
    // The description must be present and empty: when it is missing, the null default differs from
    // "". Exactly one slug is placed per call.
    if (body.value("description", json()) != "" || !body["slugs"].is_array() ||
        body["slugs"].size() != 1) {
      return ulozto_error(400, 1, "Bad placing");
    }
    const std::string slug = body["slugs"][0];
    const auto pending = state_->pending.find(slug);
    // The upload must be named with its own batch. For slug "up1" from "batch1" the value is
    // {"up1":"batch1:1"}.
    if (pending == state_->pending.end() ||
        body["upload_tokens"] != json{{slug, pending->second.batch + ":1"}}) {
      return ulozto_error(404, 40001, "Upload not found");
    }
    // From here the file shows up in lists, under the id the reply gives.
    const std::string id = store_.add_file(folder->id, body["name"], pending->second.bytes);
    // Must come after the bytes were handed to the store. A second placing of the same upload then
    // gets 404.
    state_->pending.erase(pending);
    return FakeResponse::json(json::array({{{"slug", id}, {"name", body["name"]}}}).dump());
  }
  const std::string batch_prefix = "/v8/upload-batch/private/";
  if (request.method == "PATCH" && request.path.starts_with(batch_prefix)) {
    if (body != json{{"owner_login", kUser}, {"status", "confirmed"}}) {
      return ulozto_error(400, 1, "Bad confirmation");
    }
    state_->confirmed.insert(request.path.substr(batch_prefix.size()));
    return FakeResponse::json("{}");
  }
  if (request.method == "POST" && request.path == "/v5/file/download-link/vipdata") {
    const auto file = item_of(body.value("file_slug", ""));
    // The device id has to be a non-empty string of digits.
    const std::string device = body.value("device_id", "");
    if (!file || file->is_dir || body.value("user_login", "") != kUser || device.empty() ||
        device.find_first_not_of("0123456789") != std::string::npos) {
      return ulozto_error(404, 40001, "File not found");
    }
    // The link already has a query, so the client must join the hash with "&". The base may name
    // another host, set by set_link_base().
    return FakeResponse::json(json{
        {"link", state_->link_base + "/dl/" + file->id + "?x=1"},
        {"hash", "h-" + file->id}}.dump());
  }
  return ulozto_error(404, 1, "Unknown call");
}

}  // namespace quillon::test
