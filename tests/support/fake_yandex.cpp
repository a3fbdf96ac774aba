/*
 * Plays the disk from two services over one item store. answer() takes the interface requests: it
 * deals with tokens, then operation polls, then turns the "path" parameter into a store path and
 * reads or changes the store. answer_content() moves the bytes through links that answer() gave
 * out: a download link carries the item's id, an upload link a key that State maps to a path.
 * State also holds the switches that tests set. Its mutex is not recursive, so a helper that locks
 * must be called with the mutex free.
 */
#include "support/fake_yandex.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <map>
#include <mutex>
#include <set>

#include "support/wire_text.hpp"

namespace quillon::test {

using nlohmann::json;

namespace {

constexpr const char* kAppFolder = "/Applications/Quillon";

FakeResponse yandex_error(std::uint16_t status, const std::string& name) {
  return FakeResponse::json(json{{"error", name}, {"description", name}}.dump(), status);
}

// Splits at the last slash: "/a/b" gives "/a" and "b". "/a" gives "/" and "a", since cutting there
// would leave an empty parent. The path must hold a slash, as the results of store_path do.
std::pair<std::string, std::string> split_parent(const std::string& path) {
  const auto slash = path.rfind('/');
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

}  // namespace

// Holds what the item store does not. Request handlers and the test's own calls share it, so once
// the handlers are registered its fields are used under the mutex.
struct FakeYandex::State {
  mutable std::mutex mutex;
  std::set<std::string> access;
  std::set<std::string> refresh;
  int issued = 0;
  bool omit_total = false;
  bool ignore_offset = false;
  // With 2, an operation reports "in-progress" twice and the final status on the third poll. With
  // 0 there is still a link, but its first poll is final.
  int async_polls = -1;  // -1: deletes and moves finish at once
  std::string final_status = "success";
  std::string operation_base;
  std::string link_base;
  bool upload_operation = false;
  std::map<std::string, int> operations;  // id -> polls left
  int next_operation = 0;
  int polls = 0;
  // Keyed by id rather than path, so a kept time follows its item through a move.
  std::map<std::string, std::string> kept;     // item id -> kept time
  // An entry lasts from the reply that names the link to the first PUT on it.
  std::map<std::string, std::string> uploads;  // link id -> store path
  int next_link = 0;

  // Call with the mutex held, as it changes the counter and the map without locking. A negative
  // `async_polls` is stored as it is and ends at the first poll, like 0; upload operations can
  // meet that case.
  std::string start_operation() {
    const std::string id = fmt::format("op{}", ++next_operation);
    operations[id] = async_polls;
    return id;
  }
};

// The handlers are registered last, when the state and folders they use are in place. They capture
// `this`, so the object has to stay at one address.
FakeYandex::FakeYandex(bool tls)
    : state_(std::make_shared<State>()),
      service_(FakeHttpService::Config{.tls = tls}),
      content_(FakeHttpService::Config{.tls = tls}) {
  state_->operation_base = service_.base_url() + "/v1/disk";
  state_->link_base = content_.base_url();
  store_.add_folder(store_.root(), "Applications");
  add_folder(kAppFolder);
  service_.fallback([this](const RecordedRequest& request) { return answer(request); });
  content_.fallback([this](const RecordedRequest& request) { return answer_content(request); });
}

// Locks the mutex itself, so a caller must have released it. The first call returns "ya-access-1"
// and "ya-refresh-1"; pairs issued earlier stay valid.
std::pair<std::string, std::string> FakeYandex::issue_tokens() {
  std::lock_guard lock(state_->mutex);
  ++state_->issued;
  auto pair = std::make_pair(fmt::format("ya-access-{}", state_->issued),
                             fmt::format("ya-refresh-{}", state_->issued));
  state_->access.insert(pair.first);
  state_->refresh.insert(pair.second);
  return pair;
}

// Refresh tokens are kept, so a client that now gets 401 can still trade one for a new pair.
void FakeYandex::expire_access_tokens() {
  std::lock_guard lock(state_->mutex);
  state_->access.clear();
}

void FakeYandex::omit_total(bool omit) {
  std::lock_guard lock(state_->mutex);
  state_->omit_total = omit;
}

void FakeYandex::ignore_offset(bool ignore) {
  std::lock_guard lock(state_->mutex);
  state_->ignore_offset = ignore;
}

// A negative count goes back to immediate replies. Operations already started keep their own count
// of polls, but report the new final status, which is read when they are polled.
void FakeYandex::set_async(int polls, std::string final_status) {
  std::lock_guard lock(state_->mutex);
  state_->async_polls = polls;
  state_->final_status = std::move(final_status);
}

// "/operations/{id}" is appended to the base when an operation starts, so links already sent keep
// the old base.
void FakeYandex::set_operation_base(std::string base) {
  std::lock_guard lock(state_->mutex);
  state_->operation_base = std::move(base);
}

void FakeYandex::set_link_base(std::string base) {
  std::lock_guard lock(state_->mutex);
  state_->link_base = std::move(base);
}

void FakeYandex::set_upload_operation(bool on) {
  std::lock_guard lock(state_->mutex);
  state_->upload_operation = on;
}

std::string FakeYandex::add_folder(const std::string& path) { return store_.make_folders(path); }

// Without a kept time, one already held under the same id is left in place.
std::string FakeYandex::add_file(const std::string& path, std::string bytes,
                                 std::optional<std::string> kept_time) {
  const std::string id = store_.put_file(path, std::move(bytes));
  std::lock_guard lock(state_->mutex);
  if (kept_time) state_->kept[id] = *kept_time;
  return id;
}

std::optional<std::string> FakeYandex::file(const std::string& path) const {
  return store_.file_bytes(path);
}

bool FakeYandex::exists(const std::string& path) const { return store_.resolve(path).has_value(); }

// Gives nullopt both for a missing path and for an item with no kept time.
std::optional<std::string> FakeYandex::kept_time(const std::string& path) const {
  auto item = store_.resolve(path);
  std::lock_guard lock(state_->mutex);
  if (!item || !state_->kept.contains(item->id)) return std::nullopt;
  return state_->kept.at(item->id);
}

// Searches the interface service alone, so transfers on the content service are not listed. The
// path must match in full, without the query.
std::vector<RecordedRequest> FakeYandex::requests_to(const std::string& path) const {
  std::vector<RecordedRequest> out;
  for (auto& request : service_.requests()) {
    if (request.path == path) out.push_back(std::move(request));
  }
  return out;
}

int FakeYandex::operation_polls() const {
  std::lock_guard lock(state_->mutex);
  return state_->polls;
}

FakeResponse FakeYandex::answer(const RecordedRequest& request) {
  std::map<std::string, std::string> query;
  // A repeated parameter keeps its last value. The [] lookups below yield "" for an absent one
  // instead of throwing, and the comparisons then treat it as a wrong value.
  for (auto& [key, value] : query_pairs(request.query)) query[key] = value;

  // Comes before the access token check, because a client refreshes when it has no valid access
  // token.
  if (request.path == "/token" && request.method == "POST") {
    std::map<std::string, std::string> form;
    for (auto& [key, value] : query_pairs(request.body)) form[key] = value;
    if (form["grant_type"] != "refresh_token" || form["client_id"] != kClientId) {
      return FakeResponse::json(R"({"yandex_error":"invalid_request"})", 400);
    }
    {
      std::lock_guard lock(state_->mutex);
      // erase() checks and spends the token in one step: it returns 1 if the token was there, so a
      // second refresh with the same token gets "invalid_grant". The lock must end with this
      // block, since issue_tokens() takes the same mutex.
      if (state_->refresh.erase(form["refresh_token"]) != 1) {
        return FakeResponse::json(R"({"yandex_error":"invalid_grant"})", 400);
      }
    }
    const auto [access, refresh] = issue_tokens();
    return FakeResponse::json(json{
        {"access_token", access},
        {"token_type", "bearer"},
        {"refresh_token", refresh},
        {"expires_in", 31536000}}.dump());
  }
  {
    // The block ends the lock here because several of the routes below lock again.
    const auto token = auth_token(request, "OAuth");
    std::lock_guard lock(state_->mutex);
    if (!token || !state_->access.contains(*token)) return yandex_error(401, "UnauthorizedError");
  }
  if (request.path == "/v1/disk") {
    return FakeResponse::json(json{
        {"user", {{"login", kLogin}, {"display_name", "Ivan I."}}},
        {"total_space", 1}}.dump());
  }
  if (request.path.starts_with("/v1/disk/operations/")) {
    std::lock_guard lock(state_->mutex);
    // Counts polls of unknown operations too.
    ++state_->polls;
    // "/v1/disk/operations/" is 20 characters long, so the rest is the id.
    const auto found = state_->operations.find(request.path.substr(20));
    if (found == state_->operations.end()) return yandex_error(404, "DiskNotFoundError");
    if (found->second > 0) {
      --found->second;
      return FakeResponse::json(R"({"status":"in-progress"})");
    }
    return FakeResponse::json(json{{"status", state_->final_status}}.dump());
  }

  // Disk paths: "disk:/a/b" is the store's "/a/b"; "app:/a" the app folder's "a".
  auto store_path = [](const std::string& disk) -> std::optional<std::string> {
    std::string rest;
    if (disk.starts_with("disk:/")) {
      // Dropping five characters keeps the slash that store paths start with.
      rest = disk.substr(5);
    } else if (disk.starts_with("app:/")) {
      // "app:/a" keeps "/a" and becomes "/Applications/Quillon/a"; a bare "app:/" adds nothing and
      // names the app folder itself.
      rest = std::string(kAppFolder) + (disk.size() > 5 ? disk.substr(4) : "");
    } else {
      return std::nullopt;
    }
    while (rest.size() > 1 && rest.ends_with('/')) rest.pop_back();
    // Trailing slashes are gone here, so "disk:/a/" and "disk:/a" name the same item, while the
    // root stays "/".
    return rest;
  };
  // Locks the mutex to read the kept time, so it must not be called while the mutex is held.
  auto resource = [&](const FakeItem& item) {
    // The time is cut to whole seconds before formatting, or fmt would print a fraction:
    // 12:00:00.9 is sent as "12:00:00+00:00".
    json out = {{"name", item.name},
                {"type", item.is_dir ? "dir" : "file"},
                {"modified", fmt::format("{:%Y-%m-%dT%H:%M:%S}+00:00",
                                         std::chrono::floor<std::chrono::seconds>(item.modified))}};
    if (!item.is_dir) out["size"] = item.bytes.size();
    std::lock_guard lock(state_->mutex);
    if (state_->kept.contains(item.id)) {
      out["custom_properties"] = {{"rclone_modified", state_->kept.at(item.id)}};
    }
    return out;
  };
  // 202 with an operation link, or the caller's reply at once.
  auto maybe_async = [&](FakeResponse now) {
    // The caller has already changed the store. An operation delays the news, not the change, and
    // a final status that reports failure undoes nothing.
    std::lock_guard lock(state_->mutex);
    if (state_->async_polls < 0) return now;
    const std::string id = state_->start_operation();
    return FakeResponse::json(
        json{{"href", state_->operation_base + "/operations/" + id}, {"method", "GET"}}.dump(),
        202);
  };

  // For a move this is the target, and "from" is the source. A missing "path" reads as "" and gets
  // 400 before the route is looked at.
  const auto path = store_path(query["path"]);
  if (!path) return yandex_error(400, "FieldValidationError");
  const auto item = store_.resolve(*path);

  if (request.path == "/v1/disk/resources") {
    if (request.method == "GET") {
      if (!item) return yandex_error(404, "DiskNotFoundError");
      json out = resource(*item);
      if (item->is_dir) {
        const auto children = store_.children(item->id);
        // Limit 2 and offset 2 over five children list indexes 2 and 3, with a total of 5. An
        // offset past the end lists nothing.
        const std::size_t limit = query.contains("limit") ? std::stoul(query["limit"]) : 20;
        std::size_t offset = query.contains("offset") ? std::stoul(query["offset"]) : 0;
        bool omit_total = false;
        {
          std::lock_guard lock(state_->mutex);
          // The reply then reports offset 0 as well, and a client asking for later pages gets the
          // first one again. The switches are copied in this block because resource() locks below.
          if (state_->ignore_offset) offset = 0;
          omit_total = state_->omit_total;
        }
        json items = json::array();
        for (std::size_t i = offset; i < children.size() && i < offset + limit; ++i) {
          items.push_back(resource(children[i]));
        }
        out["_embedded"] = {{"items", items}, {"limit", limit}, {"offset", offset}};
        if (!omit_total) out["_embedded"]["total"] = children.size();
      }
      return FakeResponse::json(out.dump());
    }
    if (request.method == "PUT") {
      // A file at the path conflicts just as a folder does. One level is made per request, so the
      // parent must exist.
      if (item) return yandex_error(409, "DiskPathPointsToExistentDirectoryError");
      const auto [parent, name] = split_parent(*path);
      const auto folder = store_.resolve(parent);
      if (!folder || !folder->is_dir) return yandex_error(409, "DiskPathDoesntExistsError");
      store_.add_folder(folder->id, name);
      return FakeResponse::json(R"({"href":"created","method":"GET"})", 201);
    }
    if (request.method == "DELETE") {
      if (!item) return yandex_error(404, "DiskNotFoundError");
      // The parameter must be spelled out, but both values remove the item from the store alike.
      if (query["permanently"] != "true" && query["permanently"] != "false") {
        return yandex_error(400, "FieldValidationError");
      }
      store_.remove(item->id);
      return maybe_async(FakeResponse::text(204, ""));
    }
    if (request.method == "PATCH") {
      if (!item) return yandex_error(404, "DiskNotFoundError");
      // With exceptions turned off, bad JSON parses to a discarded value, which is not an object
      // and so gets 400.
      const json body = json::parse(request.body, nullptr, false);
      if (!body.is_object() || !body.contains("custom_properties") ||
          request.header("Content-Type") != "application/json") {
        return yandex_error(400, "FieldValidationError");
      }
      std::lock_guard lock(state_->mutex);
      state_->kept[item->id] = body["custom_properties"].value("rclone_modified", "");
      return FakeResponse::json("{}");
    }
  }
  if (request.path == "/v1/disk/resources/move" && request.method == "POST") {
    const auto from = store_path(query["from"]);
    const auto source = from ? store_.resolve(*from) : std::nullopt;
    if (!source) return yandex_error(404, "DiskNotFoundError");
    if (item && query["overwrite"] != "true")
      return yandex_error(409, "DiskResourceAlreadyExistsError");
    const auto [parent, name] = split_parent(*path);
    const auto folder = store_.resolve(parent);
    if (!folder || !folder->is_dir) return yandex_error(409, "DiskPathDoesntExistsError");
    // The checks above come before the first change, so a refused move leaves the store as it was.
    // The old target goes first to free its name for the source.
    if (item) store_.remove(item->id);
    store_.move(source->id, folder->id);
    store_.rename(source->id, name);
    return maybe_async(FakeResponse::json(R"({"href":"moved"})", 201));
  }
  if (request.path == "/v1/disk/resources/download" && request.method == "GET") {
    if (!item || item->is_dir) return yandex_error(404, "DiskNotFoundError");
    std::lock_guard lock(state_->mutex);
    // The link names the item by id and is not used up, so it can be fetched repeatedly.
    return FakeResponse::json(json{{"href", state_->link_base + "/dl/" + item->id}}.dump());
  }
  if (request.path == "/v1/disk/resources/upload" && request.method == "GET") {
    if (query["overwrite"] != "true") return yandex_error(400, "FieldValidationError");
    const auto [parent, name] = split_parent(*path);
    const auto folder = store_.resolve(parent);
    if (!folder || !folder->is_dir) return yandex_error(409, "DiskPathDoesntExistsError");
    std::lock_guard lock(state_->mutex);
    const std::string link = fmt::format("up{}", ++state_->next_link);
    // Ties the link to the path; nothing is stored until the PUT. The target's folder is checked
    // here and not again then.
    state_->uploads[link] = *path;
    json out = {{"href", state_->link_base + "/up/" + link}, {"method", "PUT"}};
    // The operation starts with the link, not with the PUT, and needs the lock taken above. An
    // empty id is sent when there is none to wait for.
    out["operation_id"] = state_->upload_operation ? state_->start_operation() : "";
    return FakeResponse::json(out.dump());
  }
  return yandex_error(404, "NotFound");
}

FakeResponse FakeYandex::answer_content(const RecordedRequest& request) {
  if (request.has_header("Authorization")) return FakeResponse::text(400, "no token here");
  if (request.method == "GET" && request.path.starts_with("/dl/")) {
    auto item = store_.get(request.path.substr(4));
    if (!item || item->is_dir) return FakeResponse::text(404, "gone");
    return serve_bytes(request, item->bytes);
  }
  if (request.method == "PUT" && request.path.starts_with("/up/")) {
    std::string path;
    {
      std::lock_guard lock(state_->mutex);
      const auto found = state_->uploads.find(request.path.substr(4));
      if (found == state_->uploads.end()) return FakeResponse::text(404, "no such link");
      path = found->second;
      // The path is copied out before its entry goes. The link is spent even if the length check
      // below refuses the body, so a retry needs a new one.
      state_->uploads.erase(found);
    }
    // A missing Content-Length counts as a mismatch too, so a chunked upload is refused.
    if (request.header("Content-Length") != std::to_string(request.body.size())) {
      return FakeResponse::text(400, "length");
    }
    // Locks the mutex itself, which is why the block above has ended. No time is passed; a client
    // sets it with a separate PATCH.
    add_file(path, request.body);
    return FakeResponse::text(201, "");
  }
  return FakeResponse::text(404, "");
}

}  // namespace quillon::test
