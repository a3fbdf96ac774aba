/*
 * Plays the drive on the service of an OAuth server, strictly enough to catch malformed requests.
 * The constructor sends three path prefixes to answer(), which checks the token, then the headers
 * and body form of interface calls, and then tries the routes in turn against the item store. A
 * request of the wrong shape goes through `refuse`, which replies 400 and notes the reason for
 * problems(). One lock covers the whole of answer(), so its lambdas use the state freely, and the
 * public methods, which lock too, must not be called from it.
 */
#include "support/fake_zoho.hpp"

#include <fmt/format.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <regex>

#include "support/fake_drive_kit.hpp"
#include "support/wire_text.hpp"

namespace quillon::test {

namespace {

using nlohmann::json;

// The time is sent as a string of milliseconds, the size as a number: 1.5 seconds past the epoch
// gives "1500". Folders have no "storage_info".
json zoho_item_json(const FakeItem& item) {
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(item.modified.time_since_epoch());
  json attributes{{"name", item.name},
                  {"is_folder", item.is_dir},
                  {"modified_time_in_millisecond", std::to_string(millis.count())}};
  if (!item.is_dir) attributes["storage_info"] = {{"size_in_bytes", item.bytes.size()}};
  return json{{"id", item.id}, {"type", "files"}, {"attributes", attributes}};
}

// Returns the first match, and "" when the key is absent, so a missing parameter and an empty one
// look the same to the caller.
std::string zoho_query_value(const RecordedRequest& request, const std::string& key) {
  for (const auto& [k, v] : query_pairs(request.query)) {
    if (k == key) return v;
  }
  return {};
}

// Both kinds of upload reply with this: "data" is a list of one entry, and the file's id is in its
// attributes as "resource_id".
FakeResponse upload_reply(const std::string& id) {
  return FakeResponse::json(
      json{{"data", json::array({{{"attributes", {{"resource_id", id}}}, {"type", "files"}}})}}
          .dump());
}

}  // namespace

// Sets the two paths and leaves the other settings at their defaults.
FakeOAuthServer::Settings FakeZoho::oauth_settings() {
  FakeOAuthServer::Settings settings;
  settings.authorize_path = "/oauth/v2/auth";
  settings.token_path = "/oauth/v2/token";
  return settings;
}

// The handlers capture `this`, so the object must stay in place for as long as the service can
// still call them.
FakeZoho::FakeZoho(FakeOAuthServer& oauth)
    : state_(std::make_shared<State>()), service_(oauth.service()) {
  for (const char* prefix : {"/api/v1/", "/workdrive-api/v1/", "/v1/workdrive/"}) {
    service_.route_prefix("*", prefix, [this](const RecordedRequest& r) { return answer(r); });
  }
}

// Replaces the whole set: a token left out of the new one gets 401 from the next request on.
void FakeZoho::accept_tokens(std::set<std::string> tokens) {
  std::lock_guard lock(state_->mutex);
  state_->tokens = std::move(tokens);
}

// The body is sent word for word with the 401 reply to a missing or unknown token.
void FakeZoho::set_rejection(std::string body) {
  std::lock_guard lock(state_->mutex);
  state_->rejection = std::move(body);
}

// Sets how many children a page really holds. The "page[limit]" a client sends does not change it.
void FakeZoho::set_page_size(std::size_t size) {
  std::lock_guard lock(state_->mutex);
  state_->page_size = size;
}

// From the second page on, the next link then carries the cursor just used, so a client that
// follows it without a check never reaches the end.
void FakeZoho::repeat_cursors(bool repeat) {
  std::lock_guard lock(state_->mutex);
  state_->repeat = repeat;
}

// The edition "PERSONAL" also opens the private space directly under the user "u1". Teams get the
// ids "t1", "t2" and so on by their place in the list.
void FakeZoho::set_account(std::string edition, std::vector<std::string> teams) {
  std::lock_guard lock(state_->mutex);
  state_->edition = std::move(edition);
  state_->teams = std::move(teams);
}

// A status other than 0 is sent for moves to another parent, which then change nothing; 0 lets
// them work again. Trashing and renaming are not affected.
void FakeZoho::fail_moves(std::uint16_t status) {
  std::lock_guard lock(state_->mutex);
  state_->move_status = status;
}

// Ids in the order they were trashed. The items themselves have left the store.
std::vector<std::string> FakeZoho::trashed() const {
  std::lock_guard lock(state_->mutex);
  return state_->trashed;
}

// Holds the well-formed ids of stream uploads in order of arrival, including those of requests
// refused later for their headers.
std::vector<std::string> FakeZoho::upload_ids() const {
  std::lock_guard lock(state_->mutex);
  return state_->upload_ids;
}

// Holds the requests that were refused with 400. Replies of 401, 404 and 409 add nothing here.
std::vector<std::string> FakeZoho::problems() const {
  std::lock_guard lock(state_->mutex);
  return state_->problems;
}

FakeResponse FakeZoho::answer(const RecordedRequest& request) {
  State& s = *state_;
  std::lock_guard lock(s.mutex);
  auto refuse = [&](std::string why) {
    s.problems.push_back(request.method + " " + request.target + ": " + why);
    return FakeResponse::json(R"({"errors":[{"id":"F000","title":"bad request"}]})", 400);
  };
  const auto token = auth_token(request, "Zoho-oauthtoken");
  if (!token || !s.tokens.contains(*token)) return FakeResponse::json(s.rejection, 401);
  const std::string& path = request.path;
  const std::string& m = request.method;
  // The form upload shares the prefix but carries a multipart body, so the header and JSON checks
  // below leave it out.
  const bool api = path.starts_with("/api/v1/") && path != "/api/v1/upload";
  if (api && request.header("Accept") != "application/vnd.api+json") return refuse("Accept");
  json body;
  if (api && !request.body.empty()) {
    if (request.header("Content-Type") != "application/json") return refuse("content type");
    body = json::parse(request.body, nullptr, false);
    // dump() writes no spaces and sorts the keys, so comparing it with the raw text also catches
    // layout and order: {"b":1,"a":2} would be written as {"a":2,"b":1} and is refused. A body
    // that failed to parse must be caught first.
    if (body.is_discarded() || body.dump() != request.body) {
      return refuse("body not compact and sorted: " + request.body);
    }
  }
  auto not_found = [] {
    return FakeResponse::json(R"({"errors":[{"id":"R008","title":"not found"}]})", 404);
  };
  // Tells whether an item other than `self` has the name, so an item may be renamed to its own
  // name or moved to the folder it is in. New items pass "".
  auto taken = [&](const std::string& parent, const std::string& name, const std::string& self) {
    for (const auto& child : s.store.find(parent, name)) {
      if (child.id != self) return true;
    }
    return false;
  };
  // Yields nothing for a file as well as for an unknown id, so both end as 404 when used as a
  // parent.
  auto folder = [&](const std::string& id) -> std::optional<FakeItem> {
    auto item = s.store.get(id);
    if (!item || !item->is_dir) return std::nullopt;
    return item;
  };

  // The account.
  if (m == "GET" && path == "/api/v1/users/me") {
    return FakeResponse::json(
        json{{"data",
              {{"id", "u1"},
               {"attributes", {{"email_id", "alice@example.com"}, {"edition", s.edition}}}}}}
            .dump());
  }
  if (m == "GET" && path == "/api/v1/users/u1/teams") {
    json teams = json::array();
    for (std::size_t i = 0; i < s.teams.size(); ++i) {
      teams.push_back({{"id", fmt::format("t{}", i + 1)}, {"attributes", {{"name", s.teams[i]}}}});
    }
    return FakeResponse::json(json{{"data", teams}}.dump());
  }
  // Links the account calls: "u1" lists the teams, the team "t1" gives the member id "m1", and
  // that id opens the private space, which is the store's root.
  if (m == "GET" && path == "/api/v1/teams/t1/currentuser") {
    return FakeResponse::json(R"({"data":{"id":"m1"}})");
  }
  if (m == "GET" && (path == "/api/v1/users/m1/privatespace" ||
                     (s.edition == "PERSONAL" && path == "/api/v1/users/u1/privatespace"))) {
    return FakeResponse::json(json{{"data", json::array({{{"id", s.store.root()}}})}}.dump());
  }

  // Children of a folder, a page at a time: the cursor is "p {offset}", written in the next
  // link as form data.
  static const std::regex children_path("/api/v1/files/([^/]+)/files");
  std::smatch match;
  if (m == "GET" && std::regex_match(path, match, children_path)) {
    const auto parent = folder(percent_decode(match[1].str(), false));
    if (!parent) return not_found();
    // Must be 1000 even when `page_size` makes the pages shorter, so a client has to go by the
    // reply's cursor and not by the count it asked for.
    if (zoho_query_value(request, "page[limit]") != "1000") return refuse("page limit");
    const std::string cursor = zoho_query_value(request, "page[next]");
    std::size_t offset = 0;
    // The first page must be asked for with "0". A missing cursor reads as "" and is refused.
    if (cursor != "0") {
      if (!cursor.starts_with("p ")) return refuse("cursor " + cursor);
      offset = std::stoull(cursor.substr(2));
    }
    const auto children = s.store.children(parent->id);
    json data = json::array();
    for (std::size_t i = offset; i < children.size() && i < offset + s.page_size; ++i) {
      data.push_back(zoho_item_json(children[i]));
    }
    // With pages of 2 and five children, the cursors are "0", "p 2" and "p 4". The last page ends
    // at 6, past the five, so it has no next link.
    const std::size_t end = offset + s.page_size;
    json reply{{"data", data}};
    if (end < children.size()) {
      const std::string next = s.repeat && cursor != "0" ? cursor : fmt::format("p {}", end);
      // The space is written as a plus sign: "p 2" becomes "p+2". A client that sends the plus
      // back percent-encoded gives the cursor "p+2", which is refused above.
      const std::string form_next = "p+" + next.substr(2);
      reply["links"] = {
          {"cursor",
           {{"has_next", true},
            {"next", fmt::format("{}/api/v1/files/{}/files?page%5Blimit%5D=1000&page%5Bnext%5D={}",
                                 service_.base_url(), parent->id, form_next)}}}};
    } else {
      reply["links"] = {{"cursor", {{"has_next", false}}}};
    }
    return FakeResponse::json(reply.dump());
  }

  // Folder creation, and the batch changes: moves and the trash.
  if (path == "/api/v1/files" && m == "POST") {
    // Without a body, `body` is null and so is this member, which fails the object check and is
    // refused. The sizes allow no members beyond the type, the name and the parent.
    const json& data = body["data"];
    if (!data.is_object() || data.value("type", "") != "files" || data.size() != 2 ||
        data["attributes"].size() != 2) {
      return refuse("folder body " + request.body);
    }
    const auto parent = folder(data["attributes"].value("parent_id", ""));
    if (!parent) return not_found();
    const std::string name = data["attributes"].value("name", "");
    if (taken(parent->id, name, "")) return FakeResponse::json(R"({"errors":[]})", 409);
    const std::string id = s.store.add_folder(parent->id, name);
    return FakeResponse::json(json{{"data", zoho_item_json(*s.store.get(id))}}.dump(), 201);
  }
  if (path == "/api/v1/files" && m == "PATCH") {
    const json& data = body["data"];
    // Takes one item with one attribute per request, so a request either trashes or moves, never
    // both.
    if (!data.is_array() || data.size() != 1 || data[0].size() != 3 ||
        data[0].value("type", "") != "files" || data[0]["attributes"].size() != 1) {
      return refuse("batch body " + request.body);
    }
    const std::string id = data[0].value("id", "");
    const json& attributes = data[0]["attributes"];
    const auto current = s.store.get(id);
    // The root can be neither moved nor trashed; it gets the same 404 as an unknown id.
    if (!current || id == s.store.root()) return not_found();
    if (attributes.contains("status")) {
      // The status must be the string "51"; the number 51 is a different JSON value and is
      // refused.
      if (attributes["status"] != "51") return refuse("status");
      s.trashed.push_back(id);
      s.store.remove(id);
      return FakeResponse::json(R"({"data":[]})");
    }
    // Comes after the trash branch and before any change, so a scripted failure leaves the item
    // where it was.
    if (s.move_status != 0) return FakeResponse::json(R"({"errors":[]})", s.move_status);
    const auto parent = folder(attributes.value("parent_id", ""));
    if (!parent) return not_found();
    // The item keeps its name in a move, so that name must be free in the new folder.
    if (taken(parent->id, current->name, id)) return FakeResponse::json(R"({"errors":[]})", 409);
    if (!s.store.move(id, parent->id)) return refuse("move into itself");
    return FakeResponse::json(R"({"data":[]})");
  }
  // The segment may hold no slash, so the path of a children listing does not match.
  static const std::regex item_path("/api/v1/files/([^/]+)");
  if (m == "PATCH" && std::regex_match(path, match, item_path)) {
    const json& data = body["data"];
    // The id comes from the path, so the body holds just the type and the new name, and other
    // members are refused.
    if (!data.is_object() || data.size() != 2 || data.value("type", "") != "files" ||
        data["attributes"].size() != 1 || !data["attributes"].contains("name")) {
      return refuse("rename body " + request.body);
    }
    const std::string id = percent_decode(match[1].str(), false);
    const auto current = s.store.get(id);
    if (!current) return not_found();
    const std::string name = data["attributes"].value("name", "");
    if (taken(current->parent, name, id)) return FakeResponse::json(R"({"errors":[]})", 409);
    s.store.rename(id, name);
    return FakeResponse::json(json{{"data", zoho_item_json(*s.store.get(id))}}.dump());
  }

  // Uploads replace a file of the same name once the bytes are in.
  auto store_upload = [&](const std::string& parent_id, const std::string& name,
                          std::string bytes) {
    const auto parent = folder(parent_id);
    if (!parent) return not_found();
    const auto existing = s.store.find(parent->id, name);
    if (!existing.empty() && existing.front().is_dir) {
      return FakeResponse::json(R"({"errors":[]})", 409);
    }
    std::string id;
    if (existing.empty()) {
      id = s.store.add_file(parent->id, name, std::move(bytes));
    } else {
      id = existing.front().id;
      s.store.write(id, std::move(bytes));
    }
    return upload_reply(id);
  };
  if (m == "POST" && path == "/api/v1/upload") {
    const auto pairs = query_pairs(request.query);
    // The order of the parameters counts as well as their values.
    if (pairs.size() != 3 || pairs[0].first != "filename" || pairs[1].first != "parent_id" ||
        pairs[2] != std::pair<std::string, std::string>("override-name-exist", "true")) {
      return refuse("upload query");
    }
    // The query was already decoded once by query_pairs, so a percent sign in a name has to be
    // encoded twice: "a%b" is sent as "a%2525b".
    const std::string name = percent_decode(pairs[0].second, true);
    const std::string type = request.header("Content-Type").value_or("");
    const std::string lead = "multipart/form-data; boundary=";
    if (!type.starts_with(lead)) return refuse("upload type " + type);
    const std::string boundary = type.substr(lead.size());
    // The part's header must match this text byte for byte, with the same name as the query. The
    // boundary is the rest of the header value, so quotes around it would count as part of it.
    const std::string head = fmt::format(
        "--{}\r\nContent-Disposition: form-data; name=\"content\"; filename=\"{}\"\r\n"
        "Content-Type: application/octet-stream\r\n\r\n",
        boundary, name);
    const std::string tail = "\r\n--" + boundary + "--\r\n";
    // The size check keeps head and tail from sharing the line break where they meet, which would
    // make the length below wrap around. An empty file is exactly head and tail.
    if (!request.body.starts_with(head) || !request.body.ends_with(tail) ||
        request.body.size() < head.size() + tail.size()) {
      return refuse("upload form for " + name);
    }
    return store_upload(
        pairs[1].second, name,
        request.body.substr(head.size(), request.body.size() - head.size() - tail.size()));
  }
  if (m == "POST" && path == "/workdrive-api/v1/stream/upload") {
    // Takes lower-case hex, with the third group starting with "4" and the fourth with "a"; the
    // other variant digits of a random UUID, 8, 9 and b, are not accepted.
    static const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-a[0-9a-f]{3}-[0-9a-f]{12}");
    const std::string id = request.header("upload-id").value_or("");
    const bool fresh =
        std::find(s.upload_ids.begin(), s.upload_ids.end(), id) == s.upload_ids.end();
    if (!std::regex_match(id, uuid) || !fresh) return refuse("upload id " + id);
    // Noted before the headers are checked, so after a refusal for those, a retry needs a new id
    // too.
    s.upload_ids.push_back(id);
    if (request.header("Content-Type") != "application/octet-stream" ||
        request.header("x-override-name-exist") != "true" ||
        request.header("x-streammode") != "1") {
      return refuse("stream headers");
    }
    // The raw body is the file. A missing parent header reads as "", which is looked up like any
    // other id.
    return store_upload(request.header("x-parent_id").value_or(""),
                        percent_decode(request.header("x-filename").value_or(""), true),
                        request.body);
  }
  if (m == "GET" && path.starts_with("/v1/workdrive/download/")) {
    // "/v1/workdrive/download/" is 23 characters long, so the rest is the id, still
    // percent-encoded.
    const auto file = s.store.get(percent_decode(path.substr(23), false));
    if (!file || file->is_dir) return not_found();
    return serve_bytes(request, file->bytes);
  }
  // A route or method not handled above is noted as a problem too, so a call to a wrong address
  // shows up in problems().
  return refuse("unknown request");
}

}  // namespace quillon::test
