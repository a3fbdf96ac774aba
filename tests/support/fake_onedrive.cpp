/*
 * Two HTTP services, one answering as Graph and one as its content host, run on handlers built in
 * the constructor and share one State behind one mutex. A Graph request passes the token check, is
 * parsed into an Address, resolved to an item of one of the two stores, then matched on
 * sub-resource and method. Downloads and upload sessions begin on the Graph side, which hands out
 * a content-host URL; the content handlers find the item again by drive and id, or the session by
 * its key. A broken protocol rule usually ends in State::refuse, which records the reason for the
 * test to read. The public methods at the end arrange or read that same State.
 */
#include "support/fake_onedrive.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <expected>
#include <nlohmann/json.hpp>

#include "support/wire_text.hpp"

namespace quillon::test {

using nlohmann::json;

namespace {

// 320 KiB in bytes (320 * 1024). The length of each part but the last must be a multiple of it.
constexpr std::uint64_t kPartUnit = 327'680;

// Whole seconds only: floor drops the fraction and rounds downward even for times before 1970, so
// 12:00:00.9 gives "12:00:00Z".
std::string time_text(std::chrono::system_clock::time_point time) {
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}Z", std::chrono::floor<std::chrono::seconds>(time));
}

// Builds the error body without recording anything. Answers a correct client may meet, such as 404
// or 409, come from here directly, while State::refuse adds the entry in refusals().
FakeResponse graph_error(std::uint16_t status, std::string code, std::string message) {
  return FakeResponse::json(json{{"error", {{"code", code}, {"message", message}}}}.dump(), status);
}

FakeResponse not_found() {
  return graph_error(404, "itemNotFound", "The resource could not be found.");
}

bool same_name(std::string_view a, std::string_view b) {
  return lower(std::string(a)) == lower(std::string(b));
}

// Gives the first pair with the key; later duplicates are ignored.
std::optional<std::string> onedrive_query_value(const RecordedRequest& request,
                                                std::string_view key) {
  for (auto& [k, v] : query_pairs(request.query)) {
    if (k == key) return v;
  }
  return std::nullopt;
}

// The pair "key=value" of a query as it was written.
std::optional<std::string> raw_pair(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    // The '=' must follow the key at once, so looking for "@a1" does not match a pair such as
    // "@a10=x".
    if (piece.starts_with(key) && piece.size() > key.size() && piece[key.size()] == '=') {
      return std::string(piece);
    }
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
  }
  return std::nullopt;
}

}  // namespace

// Shared by the handlers of both services and the public methods. Apart from the settings, which
// are filled in before any route exists, its fields are read and written with the mutex held.
struct FakeOneDrive::State {
  Settings settings;
  mutable std::mutex mutex;
  std::set<std::string> tokens{kAccessToken};
  std::map<std::string, std::string> shared;  // own item id -> sharer's folder id
  std::set<std::string> notebooks;
  // Item id in the user's own drive -> the size to report and to generate. The stored item itself
  // has no bytes.
  std::map<std::string, std::uint64_t> generated;
  std::map<std::string, json> times;  // item id (of either drive) -> fileSystemInfo
  // An upload in progress. The target is kept as parent id and name, not as an item id, because
  // the file may not exist until the last part arrives.
  struct Session {
    FakeItemStore* store = nullptr;
    std::string drive;
    std::string parent;
    std::string name;
    json times;
    std::string bytes;
    // The position the next part must start at. It is counted apart from bytes.size() because
    // bytes stays empty when uploads are not kept.
    std::uint64_t received = 0;
    std::size_t parts = 0;
    // Number of the part to cut, counted from 1, and how many of its bytes to take first.
    std::optional<std::pair<std::size_t, std::size_t>> cut;
  };
  std::map<std::string, Session> sessions;
  std::size_t session_count = 0;
  // Waits here until the next session is created, which takes it over.
  std::optional<std::pair<std::size_t, std::size_t>> next_cut;
  bool ignore_ranges = false;
  std::uint64_t received_bytes = 0;
  std::vector<std::string> refusals;
  std::vector<std::string> recycled;
  std::vector<std::string> purged;

  // The caller must already hold the mutex. Locking it here would deadlock, since the handlers
  // call this with it held and it is not recursive.
  FakeResponse refuse(std::string why) {
    refusals.push_back(why);
    return graph_error(400, "invalidRequest", why);
  }
};

namespace {

// Where a request points: a drive, the item the address starts from, the names after it (as
// stored) and the sub-resource.
struct Address {
  FakeItemStore* store = nullptr;
  std::string drive;
  std::string base;
  std::vector<std::string> names;
  std::string suffix;
};

// Empty pieces are dropped, so "/a//b/" gives {"a", "b"} and "" or "/" gives no names, which
// leaves an address at its base item.
std::vector<std::string> split_path(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at <= text.size()) {
    const std::size_t slash = text.find('/', at);
    const std::string piece =
        text.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
    if (!piece.empty()) out.push_back(piece);
    if (slash == std::string::npos) break;
    at = slash + 1;
  }
  return out;
}

}  // namespace

FakeOneDrive::FakeOneDrive() : FakeOneDrive(Settings{}) {}

FakeOneDrive::~FakeOneDrive() = default;

// The handlers keep raw pointers to the state, the stores and the services, and the Graph handler
// keeps this as well. That relies on the member order: graph_ and content_ are declared after the
// state and the stores, so they are destroyed first. The deleted copy operations keep this from
// going stale.
FakeOneDrive::FakeOneDrive(Settings settings) : state_(std::make_shared<State>()) {
  state_->settings = std::move(settings);
  State* s = state_.get();
  FakeItemStore* own = &own_;
  FakeItemStore* sharer = &sharer_;
  FakeHttpService* content = &content_;
  const std::string drive_type = s->settings.drive_type;

  auto store_of = [own, sharer](std::string_view drive) -> FakeItemStore* {
    if (drive == kDriveId) return own;
    if (drive == kSharerDriveId) return sharer;
    return nullptr;
  };

  // The JSON of an item of a drive.
  auto item_json = [s, own](FakeItemStore& store, const std::string& drive, const FakeItem& item) {
    json out = {{"id", item.id},
                {"name", item.name},
                {"lastModifiedDateTime", time_text(item.modified)},
                {"parentReference", {{"driveId", drive}, {"id", item.parent}}}};
    auto times = s->times.find(item.id);
    // A time the client has set is returned exactly as it was sent; otherwise both times come from
    // the store's modification time.
    out["fileSystemInfo"] = times != s->times.end()
                                ? times->second
                                : json{{"createdDateTime", time_text(item.modified)},
                                       {"lastModifiedDateTime", time_text(item.modified)}};
    // Shared folders and notebooks exist only in the user's own drive. Both return early, so their
    // JSON has "remoteItem" or "package" and no "folder" or "file" at the top level, although the
    // store holds them as plain folders.
    if (&store == own) {
      if (auto shared = s->shared.find(item.id); shared != s->shared.end()) {
        out["remoteItem"] = {{"id", shared->second},
                             {"folder", {{"childCount", 0}}},
                             {"parentReference", {{"driveId", kSharerDriveId}}}};
        return out;
      }
      if (s->notebooks.contains(item.id)) {
        out["package"] = {{"type", "oneNote"}};
        return out;
      }
    }
    if (item.is_dir) {
      out["folder"] = {{"childCount", store.children(item.id).size()}};
    } else {
      // The map holds ids of the user's drive, so an item of the sharer's drive is not looked up
      // in it.
      auto generated = &store == own ? s->generated.find(item.id) : s->generated.end();
      out["size"] = generated != s->generated.end() ? generated->second : item.bytes.size();
      out["file"] = json::object();
    }
    return out;
  };

  // The child of a folder by name, without regard to ASCII case.
  auto child = [](FakeItemStore& store, const std::string& parent,
                  const std::string& name) -> std::optional<FakeItem> {
    for (auto& item : store.children(parent)) {
      if (same_name(item.name, name)) return item;
    }
    return std::nullopt;
  };

  // The item an address names; none when a name is missing or the path leads through a shared
  // folder (whose content is on the sharer's drive).
  auto resolve = [s, own, child](const Address& address) -> std::optional<FakeItem> {
    // With no names the base item itself is the result. The shared-folder test runs only before a
    // step down, so the shared folder can still be addressed, renamed or deleted, but for names
    // {a, b} with a shared the result is none.
    std::optional<FakeItem> at = address.store->get(address.base);
    for (const auto& name : address.names) {
      if (!at || !at->is_dir) return std::nullopt;
      if (address.store == own && s->shared.contains(at->id)) return std::nullopt;
      at = child(*address.store, at->id, name);
    }
    return at;
  };

  // Reads the address of a Graph path after "/v1.0/drives/".
  auto parse = [s, store_of](const RecordedRequest& r,
                             std::string_view rest) -> std::expected<Address, FakeResponse> {
    Address out;
    const std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return std::unexpected(not_found());
    out.drive = std::string(rest.substr(0, slash));
    out.store = store_of(out.drive);
    if (out.store == nullptr) return std::unexpected(not_found());
    rest.remove_prefix(slash);
    // Takes the base off the front and leaves the rest for the path form:
    // "/items/42:/a/b:/children" gives base "42" and leaves ":/a/b:/children".
    if (rest.starts_with("/root")) {
      out.base = "root";
      rest.remove_prefix(5);
    } else if (rest.starts_with("/items/")) {
      rest.remove_prefix(7);
      const std::size_t end = rest.find_first_of("/:");
      out.base = std::string(rest.substr(0, end));
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    } else {
      return std::unexpected(not_found());
    }
    // This branch returns on its own, so the colon form below is never read with the china setting
    // on. An address without the parameter still works and names the base item.
    if (s->settings.china) {
      if (rest.starts_with(":"))
        return std::unexpected(s->refuse("a path form in the China cloud"));
      constexpr std::string_view kParameter = "/children('@a1')";
      if (rest.starts_with(kParameter)) {
        rest.remove_prefix(kParameter.size());
        auto value = onedrive_query_value(r, "@a1");
        // The size test comes first in effect: a value of one lone quote would pass both quote
        // tests and make size() - 2 wrap around.
        if (!value || value->size() < 2 || value->front() != '\'' || value->back() != '\'') {
          return std::unexpected(s->refuse("no quoted @a1 parameter"));
        }
        std::string path;
        const std::string inner = value->substr(1, value->size() - 2);
        // Undoes the doubling of apostrophes inside the quoted value: 'it''s/b' becomes it's/b and
        // so the names "it's" and "b". A single one would have ended the literal, so it is
        // refused.
        for (std::size_t i = 0; i < inner.size(); ++i) {
          if (inner[i] == '\'') {
            if (i + 1 >= inner.size() || inner[i + 1] != '\'') {
              return std::unexpected(s->refuse("a lone apostrophe in @a1"));
            }
            ++i;
          }
          path += inner[i];
        }
        out.names = split_path(path);
      }
      out.suffix = std::string(rest);
      return out;
    }
    // ":/a/b:/children" gives the escaped path "a/b" and the suffix "/children"; without a second
    // colon the suffix is empty and the item itself is meant. The first colon ends the path, so a
    // colon within a name has to arrive escaped.
    if (rest.starts_with(":/")) {
      rest.remove_prefix(2);
      const std::size_t colon = rest.find(':');
      const std::string escaped(rest.substr(0, colon));
      // Checked before decoding, when an unescaped byte can still be told from an escaped one.
      // Spaces, control bytes and raw UTF-8 bytes fall outside 0x21 to 0x7e.
      for (const char c : escaped) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x21 || u > 0x7e || c == '#' || c == '?') {
          return std::unexpected(s->refuse("an unescaped byte in the path"));
        }
      }
      out.names = split_path(percent_decode(escaped, false));
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    }
    out.suffix = std::string(rest);
    return out;
  };

  // The JSON body of a request: compact, keys in order, as application/json.
  auto body_json = [s](const RecordedRequest& r) -> std::expected<json, FakeResponse> {
    if (r.header("Content-Type") != "application/json") {
      return std::unexpected(s->refuse("a JSON body without application/json"));
    }
    // With exceptions turned off, malformed text gives a discarded value instead of throwing. The
    // comparison with dump() then enforces the form: json keeps object keys sorted, so
    // {"name":"a","folder":{}} is refused because it dumps with "folder" first.
    json value = json::parse(r.body, nullptr, false);
    if (value.is_discarded() || value.dump() != r.body) {
      return std::unexpected(s->refuse("a body that is not compact JSON in key order: " + r.body));
    }
    return value;
  };

  auto drive_json = [drive_type](const std::string& id) {
    return json{{"id", id},
                {"driveType", drive_type},
                {"name", "OneDrive"},
                {"owner", {{"user", {{"displayName", "Alice Example"}}}}}}
        .dump();
  };

  auto handle = [=, this](const RecordedRequest& r) -> FakeResponse {
    // Held for the whole request, so the lookups and the change that follows them see one state.
    // The helpers above count on it and take no lock themselves.
    std::unique_lock lock(s->mutex);
    // Comes before any look at the path, so after revoke_tokens() even an unknown address gets 401
    // until a token is accepted again.
    const auto auth = r.header("Authorization");
    if (!auth || !auth->starts_with("Bearer ") || !s->tokens.contains(auth->substr(7))) {
      return graph_error(401, "InvalidAuthenticationToken",
                         "Access token has expired or is not yet valid.");
    }
    std::string_view path = r.path;
    // The route prefix "/v1.0/" guarantees these characters, and the slash after them stays for
    // the comparisons below.
    path.remove_prefix(std::string_view("/v1.0").size());
    if (path == "/me/drive" && r.method == "GET") return FakeResponse::json(drive_json(kDriveId));
    if (!path.starts_with("/drives/")) return not_found();
    path.remove_prefix(8);
    if (path.find('/') == std::string_view::npos) {
      const std::string id = percent_decode(path, false);
      if (store_of(id) == nullptr) return not_found();
      return FakeResponse::json(drive_json(id));
    }
    auto address = parse(r, path);
    if (!address) return address.error();
    FakeItemStore& store = *address->store;
    const std::string& suffix = address->suffix;
    // A missing item is not an error yet: an upload to a new path arrives here without one, so
    // each operation decides for itself.
    auto item = resolve(*address);

    if (suffix.empty() && r.method == "GET") {
      if (!item) return not_found();
      return FakeResponse::json(item_json(store, address->drive, *item).dump());
    }
    if (suffix == "/children" && r.method == "GET") {
      if (!item || !item->is_dir) return not_found();
      const auto top = onedrive_query_value(r, "$top");
      std::size_t size = s->settings.page_size;
      // The client can make pages smaller but not larger than the setting. With 5 children and a
      // size of 2, the pages start at 0, 2 and 4, and the last has no link because 4 + 2 is not
      // below 5.
      if (top) size = std::min<std::size_t>(size, std::stoul(*top));
      const std::size_t skip = std::stoul(onedrive_query_value(r, "$skiptoken").value_or("0"));
      auto children = store.children(item->id);
      json values = json::array();
      for (std::size_t i = skip; i < children.size() && i < skip + size; ++i) {
        values.push_back(item_json(store, address->drive, children[i]));
      }
      json page = {{"value", values}};
      if (skip + size < children.size()) {
        std::string next = graph_.base_url() + r.path + "?";
        // The link has to carry the path parameter along, or following it with the china setting
        // on would be refused for lacking @a1. It is copied as written to keep the client's
        // escaping.
        if (auto a1 = raw_pair(r.query, "@a1")) next += *a1 + "&";
        next += fmt::format("$top={}&$skiptoken={}", size, skip + size);
        page["@odata.nextLink"] = next;
      }
      return FakeResponse::json(page.dump());
    }
    if (suffix == "/children" && r.method == "POST") {
      if (!item || !item->is_dir) return not_found();
      auto body = body_json(r);
      if (!body) return body.error();
      // Indexing a missing key adds a null, which is not a string, so an absent name is refused
      // here too.
      if (!(*body)["name"].is_string() || !body->contains("folder")) {
        return s->refuse("a folder without a name");
      }
      const std::string name = (*body)["name"];
      // The behaviour must be stated: leaving it out is refused just like any value other than
      // "fail".
      if (body->value("@name.conflictBehavior", "") != "fail") {
        return s->refuse("a new folder that may replace");
      }
      if (child(store, item->id, name)) {
        return graph_error(409, "nameAlreadyExists", "An item with the same name already exists.");
      }
      const std::string id = store.add_folder(item->id, name);
      return FakeResponse::json(item_json(store, address->drive, *store.get(id)).dump(), 201);
    }
    if (suffix.empty() && r.method == "PATCH") {
      if (!item) return not_found();
      auto body = body_json(r);
      if (!body) return body.error();
      // Rename, move and time change share one request, and a field left out keeps its current
      // value. The checks all come before the first change, so a refused or clashing request
      // alters nothing.
      std::string parent = item->parent;
      if (body->contains("parentReference")) {
        const json& ref = (*body)["parentReference"];
        if (!ref.value("driveId", "").empty() &&
            lower(ref.value("driveId", "")) != lower(address->drive)) {
          return s->refuse("a move to another drive");
        }
        parent = ref.value("id", "");
        auto folder = store.get(parent);
        if (!folder || !folder->is_dir) return not_found();
      }
      const std::string name = body->value("name", item->name);
      // Names match without regard to case, so renaming "a.txt" to "A.txt" finds the item itself;
      // comparing ids lets that through.
      if (auto clash = child(store, parent, name); clash && clash->id != item->id) {
        return graph_error(409, "nameAlreadyExists", "An item with the same name already exists.");
      }
      store.rename(item->id, name);
      if (parent != item->parent) store.move(item->id, parent);
      if (body->contains("fileSystemInfo")) s->times[item->id] = (*body)["fileSystemInfo"];
      // Read again from the store, since item is a copy taken before the change.
      return FakeResponse::json(item_json(store, address->drive, *store.get(item->id)).dump());
    }
    if ((suffix.empty() && r.method == "DELETE") ||
        (suffix == "/permanentDelete" && r.method == "POST")) {
      if (!item || item->id == "root") return not_found();
      // The permanent form must say that it has no body: a missing Content-Length is refused as
      // well as one other than 0.
      if (r.method == "POST" && (!r.body.empty() || r.header("Content-Length") != "0")) {
        return s->refuse("a permanent delete with a body");
      }
      (r.method == "POST" ? s->purged : s->recycled).push_back(item->name);
      store.remove(item->id);
      FakeResponse done;
      done.status = 204;
      return done;
    }
    if (suffix == "/content" && r.method == "GET") {
      if (!item || item->is_dir) return not_found();
      return FakeResponse::redirect(
          302, content->url(fmt::format("/download/{}/{}", address->drive, item->id)));
    }
    // Writes name the item by its path, which may not exist yet.
    if (address->names.empty()) return s->refuse("a write to a folder's own address");
    // The parent is resolved on its own because a missing item does not tell whether its folder
    // exists. Missing folders on the way give 404 and are not created.
    Address parent_address = *address;
    parent_address.names.pop_back();
    auto parent = resolve(parent_address);
    if (!parent || !parent->is_dir) return not_found();
    const std::string name = address->names.back();
    if (suffix == "/content" && r.method == "PUT") {
      if (onedrive_query_value(r, "@microsoft.graph.conflictBehavior") != "replace") {
        return s->refuse("a simple upload without conflictBehavior=replace");
      }
      if (item && item->is_dir)
        return graph_error(409, "nameAlreadyExists", "A folder has the name.");
      std::string id;
      // Replacing keeps the item's id and answers 200; a new file gets an id from the store and
      // answers 201.
      if (item) {
        id = item->id;
        store.write(id, r.body);
      } else {
        id = store.add_file(parent->id, name, r.body);
      }
      return FakeResponse::json(item_json(store, address->drive, *store.get(id)).dump(),
                                item ? 200 : 201);
    }
    if (suffix == "/createUploadSession" && r.method == "POST") {
      auto body = body_json(r);
      if (!body) return body.error();
      const json& described = (*body)["item"];
      if (!described.is_object() ||
          described.value("@microsoft.graph.conflictBehavior", "") != "replace" ||
          !described.contains("fileSystemInfo")) {
        return s->refuse("a session without replace and fileSystemInfo");
      }
      if (item && item->is_dir)
        return graph_error(409, "nameAlreadyExists", "A folder has the name.");
      // The counter only grows, so the URL of a finished or cancelled session never leads to a
      // later one.
      const std::string key = std::to_string(++s->session_count);
      State::Session session;
      session.store = &store;
      session.drive = address->drive;
      session.parent = parent->id;
      session.name = name;
      session.times = described["fileSystemInfo"];
      // The planned cut moves into this session and is cleared, so it strikes one session only.
      session.cut = s->next_cut;
      s->next_cut.reset();
      s->sessions.emplace(key, std::move(session));
      return FakeResponse::json(json{
          {"uploadUrl", content->url("/upload/" + key + "?tempauth=t0k3n")},
          {"expirationDateTime", "2030-01-01T00:00:00Z"},
          {"nextExpectedRanges",
           {"0-"}}}.dump());
    }
    return s->refuse(fmt::format("{} {}", r.method, r.target));
  };
  graph_.route_prefix("*", "/v1.0/", handle);

  content_.route_prefix("GET", "/download/", [s, store_of](const RecordedRequest& r) {
    std::lock_guard lock(s->mutex);
    if (r.has_header("Authorization")) return s->refuse("a token sent to the content host");
    const std::string rest = r.path.substr(10);
    const std::size_t slash = rest.find('/');
    FakeItemStore* store = store_of(rest.substr(0, slash));
    auto item = store ? store->get(rest.substr(slash + 1)) : std::nullopt;
    if (!item) return not_found();
    // Must come before the ranged reply, which would serve the empty bytes the store holds for
    // such a file.
    if (auto generated = s->generated.find(item->id); generated != s->generated.end()) {
      return FakeResponse::generated(generated->second);
    }
    auto reply = ranged_content(r, item->bytes, s->ignore_ranges);
    if (!reply) return s->refuse("range " + r.header("Range").value_or(""));
    return std::move(*reply);
  });

  content_.route_prefix("*", "/upload/", [s, item_json, content](const RecordedRequest& r) {
    std::lock_guard lock(s->mutex);
    // Parts that are not kept are not recorded either.
    if (!s->settings.keep_uploads) content->clear();
    if (r.has_header("Authorization")) {
      // Recorded by hand and not through refuse(), because the answer here is 401 and not 400.
      s->refusals.push_back("a token sent to the upload URL");
      return graph_error(401, "unauthenticated", "The upload URL is pre-authorised.");
    }
    // The client has to use the URL with its query as handed out; a lost or altered parameter is
    // refused before the session is looked up.
    if (onedrive_query_value(r, "tempauth") != "t0k3n") return s->refuse("an upload URL changed");
    const std::string key = r.path.substr(8);
    auto found = s->sessions.find(key);
    if (found == s->sessions.end()) return graph_error(404, "itemNotFound", "No such session.");
    State::Session& session = found->second;
    if (r.method == "DELETE") {
      s->sessions.erase(found);
      FakeResponse done;
      done.status = 204;
      return done;
    }
    // Reads the count at the time of the call, so after a part is added it names the new position,
    // for example "327680-".
    auto expected = [&] {
      return json{{"nextExpectedRanges", {fmt::format("{}-", session.received)}}};
    };
    if (r.method == "GET") return FakeResponse::json(expected().dump());
    if (r.method != "PUT") return s->refuse("an upload request " + r.method);
    if (r.has_header("Content-Type")) return s->refuse("a part with a Content-Type");
    std::uint64_t first = 0, last = 0, total = 0;
    const auto range = r.header("Content-Range").value_or("");
    // Both ends are inclusive: "bytes 0-9/10" is 10 bytes and the whole file. The two comparisons
    // keep the length below from wrapping, and they also mean that an empty file cannot be sent
    // through a session, as its total of 0 is never above last.
    if (std::sscanf(range.c_str(), "bytes %lu-%lu/%lu", &first, &last, &total) != 3 ||
        last < first || last >= total) {
      return s->refuse("Content-Range " + range);
    }
    const std::uint64_t length = last - first + 1;
    if (r.body.size() != length || r.header("Content-Length") != std::to_string(length)) {
      return s->refuse("a part whose length is not its range's");
    }
    // Covers a gap as well as an overlap. It is answered without an entry in refusals().
    if (first != session.received) {
      return graph_error(416, "invalidRange",
                         "The uploaded fragment overlaps with data that has "
                         "already been received.");
    }
    // A total of 1,000,000 can go as three parts of 327,680 and a last one of 16,960. Only the
    // length is tested, not the start, so a client may continue from an odd position after a cut.
    if (last + 1 != total && length % kPartUnit != 0)
      return s->refuse("a part not of 320 KiB units");
    // Counted after the checks, so a refused part does not shift the number that cut_part() waits
    // for.
    ++session.parts;
    std::uint64_t taken = length;
    const bool cut = session.cut && session.cut->first == session.parts;
    // With cut_part(2, 1000) and parts of 327,680, the second part adds only 1,000 bytes: the
    // session stands at 328,680 and the client gets a reset. The next part is number 3, so the cut
    // does not repeat.
    if (cut) taken = std::min<std::uint64_t>(session.cut->second, length);
    if (s->settings.keep_uploads) session.bytes.append(r.body, 0, taken);
    session.received += taken;
    s->received_bytes += taken;
    // The bytes taken are already counted, so a GET on the session tells the client where to
    // continue. Leaving here also means that a cut part never finishes the upload.
    if (cut) return FakeResponse::reset();
    if (session.received < total) return FakeResponse::json(expected().dump(), 202);

    FakeItemStore& store = *session.store;
    std::optional<FakeItem> existing;
    // Looked up now and not when the session was created, so a file made in the meantime is
    // replaced instead of doubled.
    for (auto& item : store.children(session.parent)) {
      if (same_name(item.name, session.name)) existing = item;
    }
    std::string id;
    if (existing) {
      id = existing->id;
      store.write(id, std::move(session.bytes));
    } else {
      id = store.add_file(session.parent, session.name, std::move(session.bytes));
    }
    // Set before the reply is built, so that its fileSystemInfo shows the times given when the
    // session was created.
    s->times[id] = session.times;
    // Copied because session refers into the map and is gone after the erase.
    const std::string drive = session.drive;
    s->sessions.erase(found);
    return FakeResponse::json(item_json(store, drive, *store.get(id)).dump(), existing ? 200 : 201);
  });
}

void FakeOneDrive::accept_token(std::string token) {
  std::lock_guard lock(state_->mutex);
  state_->tokens.insert(std::move(token));
}

// Removes the initial token too, so each Graph request gets 401 until accept_token() is called.
void FakeOneDrive::revoke_tokens() {
  std::lock_guard lock(state_->mutex);
  state_->tokens.clear();
}

// The store sees an ordinary empty folder; the entry in shared is what turns it into a remote item
// and stops paths at it. The sharer's folder id is taken as given, without a lookup.
std::string FakeOneDrive::add_shared_folder(const std::string& parent, const std::string& name,
                                            const std::string& sharer_folder) {
  const std::string id = own_.add_folder(parent, name);
  std::lock_guard lock(state_->mutex);
  state_->shared[id] = sharer_folder;
  return id;
}

std::string FakeOneDrive::add_notebook(const std::string& parent, const std::string& name) {
  const std::string id = own_.add_folder(parent, name);
  std::lock_guard lock(state_->mutex);
  state_->notebooks.insert(id);
  return id;
}

// The store gets an empty file, so a very large size costs no memory; listings and downloads take
// the size from the map.
std::string FakeOneDrive::add_generated_file(const std::string& parent, const std::string& name,
                                             std::uint64_t size) {
  const std::string id = own_.add_file(parent, name, "");
  std::lock_guard lock(state_->mutex);
  state_->generated[id] = size;
  return id;
}

// Gives a value only after a PATCH or a finished upload session has set the times; a simple upload
// does not set them.
std::optional<std::string> FakeOneDrive::modified_time(const std::string& id) const {
  std::lock_guard lock(state_->mutex);
  auto found = state_->times.find(id);
  if (found == state_->times.end()) return std::nullopt;
  return found->second.value("lastModifiedDateTime", "");
}

// Sessions already open are not affected, and a second call before the next session replaces the
// first.
void FakeOneDrive::cut_part(std::size_t number, std::size_t kept) {
  std::lock_guard lock(state_->mutex);
  state_->next_cut = std::pair{number, kept};
}

void FakeOneDrive::ignore_ranges(bool ignore) {
  std::lock_guard lock(state_->mutex);
  state_->ignore_ranges = ignore;
}

// Returns a copy made under the lock, since a handler may append while the test reads.
std::vector<std::string> FakeOneDrive::refusals() const {
  std::lock_guard lock(state_->mutex);
  return state_->refusals;
}

std::vector<std::string> FakeOneDrive::recycled() const {
  std::lock_guard lock(state_->mutex);
  return state_->recycled;
}

std::vector<std::string> FakeOneDrive::purged() const {
  std::lock_guard lock(state_->mutex);
  return state_->purged;
}

// A session leaves the map when its last part is taken or it is deleted, so one cut off and never
// resumed still counts.
std::size_t FakeOneDrive::open_sessions() const {
  std::lock_guard lock(state_->mutex);
  return state_->sessions.size();
}

// Refused parts add nothing and a cut part adds only the bytes taken. As each part must start
// where its session stands, no byte of a session is counted twice.
std::uint64_t FakeOneDrive::received_bytes() const {
  std::lock_guard lock(state_->mutex);
  return state_->received_bytes;
}

}  // namespace quillon::test
