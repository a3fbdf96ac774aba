/*
 * Plays a Linkbox account in one static handler, which runs under the mutex of the shared `State`.
 * An upload takes three calls: "get_upload_url" signs an address for a content key, a PUT to that
 * address files the bytes under the key, and "folder_upload_file" puts them into a folder, at once
 * or after some listings. Errors go two ways: `refused` is the service's own JSON reply to a
 * well-formed call, while the `refuse` lambda answers 400 and notes a malformed one for
 * `problems`.
 */
#include "support/fake_linkbox.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "support/fake_drive_kit.hpp"
#include "support/wire_text.hpp"

namespace quillon::test {

namespace {

using nlohmann::json;

FakeResponse refused(std::int64_t status, const std::string& message) {
  return FakeResponse::json(json{{"status", status}, {"msg", message}}.dump());
}
// Null data leaves the "data" member out altogether, as the deletions and the registration do.
FakeResponse accepted(json data = json()) {
  json out{{"status", 1}, {"msg", "ok"}};
  if (!data.is_null()) out["data"] = std::move(data);
  return FakeResponse::json(out.dump());
}

// Names content by the MD5 of its first 10 MiB (10 << 20 = 10485760 bytes) and its full size.
// "abc" gives the MD5 of "abc", a space and "3". Larger contents that differ only past the first
// 10 MiB but have equal sizes share one key.
std::string content_key(std::string_view bytes) {
  return md5_hex(bytes.substr(0, 10u << 20)) + " " + std::to_string(bytes.size());
}

}  // namespace

FakeLinkbox::FakeLinkbox() : state_(std::make_shared<State>()) {
  // The handler owns a share of the state and a copy of the address, so it doesn't depend on the
  // FakeLinkbox object itself.
  service_.fallback([state = state_, base = service_.base_url()](const RecordedRequest& r) {
    return answer(*state, base, r);
  });
}

void FakeLinkbox::set_page_size(std::size_t size) {
  std::lock_guard lock(state_->mutex);
  // Only the length of the pages changes; requests must still ask for a "pageSize" of 1000. A
  // small value here thus forces a client through several pages.
  state_->page_size = size;
}
void FakeLinkbox::expire_sessions() {
  std::lock_guard lock(state_->mutex);
  // Later listings with an old token get status -1 until the client signs in again.
  state_->sessions.clear();
}
void FakeLinkbox::delay_registrations(unsigned listings) {
  std::lock_guard lock(state_->mutex);
  // Read when a file is registered, so files already pending keep the count they were given.
  state_->delay = listings;
}
void FakeLinkbox::redirect_uploads(bool redirect) {
  std::lock_guard lock(state_->mutex);
  state_->redirect = redirect;
}
std::int64_t FakeLinkbox::folder_id(std::string_view path) const {
  std::lock_guard lock(state_->mutex);
  const auto item = state_->store.resolve(path);
  // Store ids are "id" and a number, so "id7" gives 7. A path with nothing there gives 0, just
  // like the root.
  if (!item || item->id == state_->store.root()) return 0;
  return std::stoll(item->id.substr(2));
}
std::vector<std::string> FakeLinkbox::problems() const {
  std::lock_guard lock(state_->mutex);
  return state_->problems;
}
std::size_t FakeLinkbox::sign_ins() const {
  std::lock_guard lock(state_->mutex);
  return state_->sign_ins;
}
std::size_t FakeLinkbox::puts() const {
  std::lock_guard lock(state_->mutex);
  return state_->puts;
}

FakeResponse FakeLinkbox::answer(State& s, const std::string& base,
                                 const RecordedRequest& request) {
  // Held for the whole request, so the store is covered as well. The mutex isn't recursive:
  // nothing called from here may lock it again.
  std::lock_guard lock(s.mutex);
  auto refuse = [&](std::string why) {
    s.problems.push_back(request.method + " " + request.target + ": " + why);
    return FakeResponse::text(400, "bad request");
  };
  const auto& path = request.path;
  // Turns a public folder number into its item: "0" is the root, "12" is looked up as "id12".
  // Anything but digits, an unknown number or the number of a file gives nothing.
  auto folder_of = [&](const std::string& pid) -> std::optional<FakeItem> {
    if (pid == "0") return s.store.get(s.store.root());
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) {
      return std::nullopt;
    }
    auto item = s.store.get("id" + pid);
    if (!item || !item->is_dir) return std::nullopt;
    return item;
  };
  // The way back: "id12" becomes 12, and the root or an empty parent becomes 0.
  auto public_id = [&](const std::string& id) -> std::int64_t {
    return id == s.store.root() || id.empty() ? 0 : std::stoll(id.substr(2));
  };

  if (path.starts_with("/dl/")) {
    if (request.header("User-Agent").value_or("").find("Chrome/131.0.0.0") == std::string::npos) {
      return refuse("download without the browser's user agent");
    }
    const auto item = s.store.get(path.substr(4));
    if (!item || item->is_dir) return FakeResponse::text(404, "not found");
    return serve_bytes(request, item->bytes);
  }
  if (path.starts_with("/sign/") || path.starts_with("/put/")) {
    const bool sign = path.starts_with("/sign/");
    const std::string key = path.substr(sign ? 6 : 5);
    // Keys are never removed from `signs`, so an address stays usable after its PUT.
    const auto it = s.signs.find(key);
    if (it == s.signs.end()) return FakeResponse::text(403, "expired");
    if (request.method == "HEAD" && sign) {
      if (!s.redirect) return FakeResponse::text(200, "");
      // Relative to "/sign/k1", the location "../put/k1" leads to "/put/k1", so the client has to
      // resolve it against the address it asked.
      return FakeResponse::text(302, "").with_header("Location", "../put/" + key);
    }
    if (request.method != "PUT") return refuse("upload method");
    if (sign && s.redirect) return refuse("the redirect was not followed");
    if (request.header("Authorization")) return refuse("a credential went to the upload address");
    // Counted before the content is compared, so a PUT with the wrong bytes counts too.
    ++s.puts;
    // The body must have the hash and size the address was signed for.
    if (content_key(request.body) != it->second) return FakeResponse::text(400, "not the file");
    s.sent[it->second] = request.body;
    return FakeResponse::text(200, "");
  }
  if (request.method != "GET" || !path.starts_with("/api/")) return refuse("unknown path");
  const std::string api = path.substr(5);
  const auto pairs = query_pairs(request.query);
  // Values must be form-encoded: the fake reads a "+" as a space, as the service does.
  auto keys_are = [&](std::vector<std::string> keys) {
    // Number, names and order must all match. Once this holds, the values can be read by position.
    if (pairs.size() != keys.size()) return false;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (pairs[i].first != keys[i]) return false;
    }
    return true;
  };
  // Does no bounds check, so it may be called only after `keys_are` or the test for an empty query
  // has passed.
  auto value = [&](std::size_t i) { return pairs[i].second; };

  if (api == "user/login_email") {
    if (!keys_are({"email", "pwd", "platform", "pf", "lan"}) || value(2) != "web" ||
        value(3) != "web" || value(4) != "en") {
      return refuse("sign-in query");
    }
    // Wrong passwords count as well, but a malformed query has already returned.
    ++s.sign_ins;
    if (value(0) != kEmail || value(1) != kPassword) {
      return refused(0, "wrong email or password");
    }
    const std::string token = fmt::format("session-{}", s.next_session++);
    s.sessions.insert(token);
    return accepted({{"token", token}, {"userInfo", {{"email", kEmail}}}});
  }
  if (api == "file/my_file_list/web") {
    if (!keys_are({"token", "pid", "pageNo", "pageSize"}) || value(3) != "1000") {
      return refuse("list query");
    }
    // Status -1 sets a dead session apart from the 0 used for other failures.
    if (!s.sessions.contains(value(0))) return refused(-1, "please login first");
    const auto folder = folder_of(value(1));
    if (!folder) return refused(0, "folder not found");
    // Each request for a page of the folder counts as a listing. With a delay of 2 the first
    // lowers the count to 1 and shows nothing; the second brings it to 0, and the loop below adds
    // the file in time for that same reply.
    for (auto& pending : s.pending) {
      if (pending.folder == folder->id && pending.listings > 0) --pending.listings;
    }
    for (auto it = s.pending.begin(); it != s.pending.end();) {
      if (it->folder == folder->id && it->listings == 0) {
        s.store.add_file(it->folder, it->name, it->bytes);
        it = s.pending.erase(it);
      } else {
        ++it;
      }
    }
    const std::size_t page = std::stoul(value(2));
    const auto children = s.store.children(folder->id);
    json list = json::array();
    // Pages count from 1: with a page size of 2, page 2 covers indexes 2 and 3. A page past the
    // end is an empty list, not an error.
    for (std::size_t i = (page - 1) * s.page_size; i < children.size() && i < page * s.page_size;
         ++i) {
      const auto& item = children[i];
      json one{{"name", item.name},
               {"pid", public_id(item.parent)},
               {"ctime",
                std::chrono::duration_cast<std::chrono::seconds>(item.modified.time_since_epoch())
                    .count()}};
      // Folders go by their number in "id", files by the full store id in "item_id"; the deletion
      // calls expect them in those same forms.
      if (item.is_dir) {
        one["type"] = "dir";
        one["id"] = public_id(item.id);
      } else {
        one["type"] = "video";
        one["item_id"] = item.id;
        one["size"] = item.bytes.size();
        one["url"] = base + "/dl/" + item.id;
      }
      list.push_back(std::move(one));
    }
    return accepted({{"list", list}});
  }
  if (!api.starts_with("open/")) return refuse("unknown call");
  if (pairs.empty() || pairs[0].first != "token") return refuse("the API token is not first");
  if (value(0) != kToken) return refused(0, "token invalid");
  const std::string call = api.substr(5);
  if (call == "folder_create") {
    if (!keys_are(
            {"token", "name", "pid", "isShare", "canInvite", "canShare", "withBodyImg", "desc"}) ||
        value(3) != "0" || value(4) != "1" || value(5) != "1" || value(6) != "1" ||
        !value(7).empty()) {
      return refuse("folder_create query");
    }
    const auto parent = folder_of(value(2));
    if (!parent) return refused(0, "parent not found");
    const std::string id = s.store.add_folder(parent->id, value(1));
    return accepted({{"dirId", public_id(id)}});
  }
  if (call == "folder_del") {
    if (!keys_are({"token", "dirIds"})) return refuse("folder_del query");
    const auto folder = folder_of(value(1));
    // The number "0" resolves to the root, which must not be removed.
    if (!folder || folder->id == s.store.root()) return refused(0, "folder not found");
    s.store.remove(folder->id);
    return accepted();
  }
  if (call == "file_del") {
    if (!keys_are({"token", "itemIds"})) return refuse("file_del query");
    const auto item = s.store.get(value(1));
    if (!item || item->is_dir) return refused(0, "file not found");
    s.store.remove(item->id);
    return accepted();
  }
  if (call == "get_upload_url") {
    if (!keys_are({"token", "fileMd5ofPre10m", "fileSize"})) return refuse("get_upload_url query");
    const std::string key = value(1) + " " + value(2);
    // Status 600 means a PUT has already delivered this content, so the client can go straight on
    // to the registration.
    if (s.sent.contains(key)) return refused(600, "file exists");
    // As `signs` never shrinks, its size gives a new key each time: k1, k2 and so on.
    const std::string sign = fmt::format("k{}", s.signs.size() + 1);
    s.signs[sign] = key;
    return accepted({{"signUrl", base + "/sign/" + sign}});
  }
  if (call == "folder_upload_file") {
    if (!keys_are({"token", "fileMd5ofPre10m", "fileSize", "pid", "diyName"})) {
      return refuse("folder_upload_file query");
    }
    // The content must have arrived by PUT under the same hash and size before it can be
    // registered.
    const auto it = s.sent.find(value(1) + " " + value(2));
    if (it == s.sent.end()) return refused(0, "content not uploaded");
    const auto folder = folder_of(value(3));
    if (!folder) return refused(0, "folder not found");
    s.pending.push_back({folder->id, value(4), it->second, s.delay});
    // Without a delay the file goes into the store now and its entry is dropped again; left in
    // place, it would be added a second time by the next listing.
    if (s.delay == 0) {
      s.store.add_file(folder->id, value(4), it->second);
      s.pending.pop_back();
    }
    return accepted();
  }
  return refuse("unknown open call");
}

}  // namespace quillon::test
