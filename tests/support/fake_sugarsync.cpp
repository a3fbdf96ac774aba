/*
 * Plays a SugarSync account over HTTP for tests, with one handler, answer(), taking every routed
 * request. A client trades its credentials for a refresh token, trades that for an access token,
 * and then sends the access token with each further call, so the order of these steps matters.
 * Entries live in the item store, while tokens, test switches and the log of problems sit beside
 * it in one shared State. The setters and getters take the same mutex that answer() holds for a
 * whole request, so a test can change or read the state between calls.
 */
#include "support/fake_sugarsync.hpp"

#include <fmt/format.h>

#include <regex>

#include "support/fake_drive_kit.hpp"
#include "support/wire_text.hpp"

namespace quillon::test {

namespace {

// Request bodies must start with exactly this text, and the XML replies built here start with it
// too.
constexpr std::string_view kDeclaration = R"(<?xml version="1.0" encoding="UTF-8"?>)";

// Goes over the text one character at a time, so an "&" already in a name becomes "&amp;" once and
// the entities written here are not escaped again.
std::string escape(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The five entities back to their characters; none when any other "&" is left.
std::optional<std::string> unescape(const std::string& text) {
  // Holds the same five pairs that escape() writes, so unescape(escape(x)) gives x back.
  static const std::pair<std::string_view, char> kEntities[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    // A raw markup character means the sender did not escape its text, quotes and apostrophes
    // included, so the whole field is rejected.
    if (text[i] == '<' || text[i] == '>' || text[i] == '"' || text[i] == '\'') return std::nullopt;
    if (text[i] != '&') {
      out += text[i++];
      continue;
    }
    bool known = false;
    for (const auto& [entity, c] : kEntities) {
      // Decoded characters go to the output and are not scanned again: "&amp;lt;" becomes "&lt;"
      // and not "<".
      if (std::string_view(text).substr(i).starts_with(entity)) {
        out += c;
        i += entity.size();
        known = true;
        break;
      }
    }
    // A bare "&" or a numeric entity such as "&#39;" ends here.
    if (!known) return std::nullopt;
  }
  return out;
}

}  // namespace

// The prefix "/" sends every path of these four methods to answer(). The handlers keep a pointer
// to this object, so it must stay where it was built.
FakeSugarSync::FakeSugarSync() : state_(std::make_shared<State>()) {
  for (const char* method : {"GET", "POST", "PUT", "DELETE"}) {
    service_.route_prefix(method, "/", [this](const RecordedRequest& r) { return answer(r); });
  }
}

// Takes no lock on the State, because answer() calls it while holding that mutex, which is not
// recursive. An id the store does not know gets a folder address.
std::string FakeSugarSync::ref(const std::string& id) const {
  const auto item = state_->store.get(id);
  return fmt::format("{}/{}/{}", service_.base_url(), item && !item->is_dir ? "file" : "folder",
                     id);
}

// Read when a token is issued, so it changes later authorization replies and not earlier ones. The
// text goes into the XML as given.
void FakeSugarSync::set_expiration(std::optional<std::string> text) {
  std::lock_guard lock(state_->mutex);
  state_->expiration = std::move(text);
}
void FakeSugarSync::set_page_size(std::size_t size) {
  std::lock_guard lock(state_->mutex);
  state_->page_size = size;
}
void FakeSugarSync::foreign_refs(bool on) {
  std::lock_guard lock(state_->mutex);
  state_->foreign = on;
}
void FakeSugarSync::omit_location(bool on) {
  std::lock_guard lock(state_->mutex);
  state_->no_location = on;
}
// Counts successful token replies only; a refused sign-in leaves it alone.
std::size_t FakeSugarSync::access_tokens_issued() const {
  std::lock_guard lock(state_->mutex);
  return state_->issued;
}
std::vector<std::string> FakeSugarSync::deleted_files() const {
  std::lock_guard lock(state_->mutex);
  return state_->deleted;
}
std::vector<std::string> FakeSugarSync::problems() const {
  std::lock_guard lock(state_->mutex);
  return state_->problems;
}

// Handles one request at a time under the lock. The two sign-in posts come first because they
// carry no access token, then the token check, then "/user", and last the entry addresses, which
// are split by method and tail.
FakeResponse FakeSugarSync::answer(const RecordedRequest& request) {
  State& s = *state_;
  std::lock_guard lock(s.mutex);
  const std::string base = service_.base_url();
  // For requests a correct client would not send: they get 400 and a line in problems(). Wrong
  // credentials and unknown entries get a plain 401 or 404 and are not noted.
  auto refuse = [&](std::string why) {
    s.problems.push_back(request.method + " " + request.target + ": " + why);
    return FakeResponse::text(400, "bad request");
  };
  // The element of an XML body, its fields read in the order given; none when it is not the
  // declaration directly followed by exactly that element.
  auto fields =
      [&](const std::string& element,
          const std::vector<std::string>& names) -> std::optional<std::vector<std::string>> {
    if (request.header("Content-Type") != "application/xml; charset=UTF-8") return std::nullopt;
    std::string pattern = "<" + element + ">";
    // "[^<]*" also takes an empty field but stops at the next tag. Nothing may stand between the
    // elements, so whitespace, a line break or another field order fails the match.
    for (const auto& name : names) pattern += "<" + name + ">([^<]*)</" + name + ">";
    pattern += "</" + element + ">";
    std::smatch match;
    const std::string body = request.body;
    if (!body.starts_with(kDeclaration)) return std::nullopt;
    // The match results point into this string, so it has to be a named local that lives as long
    // as they do.
    const std::string rest = body.substr(kDeclaration.size());
    if (!std::regex_match(rest, match, std::regex(pattern))) return std::nullopt;
    std::vector<std::string> out;
    for (std::size_t i = 1; i < match.size(); ++i) {
      auto text = unescape(match[i].str());
      if (!text) return std::nullopt;
      out.push_back(std::move(*text));
    }
    return out;
  };
  // Used for listed entries only. With foreign_refs() on, the address keeps its path but names
  // another host, so a test can see whether the client follows it.
  auto item_ref = [&](const FakeItem& item) {
    return fmt::format("{}/{}/{}", s.foreign ? "https://elsewhere.example" : base,
                       item.is_dir ? "folder" : "file", item.id);
  };

  if (request.method == "POST" && request.path == "/app-authorization") {
    auto f = fields("appAuthorization",
                    {"username", "password", "application", "accessKeyId", "privateAccessKey"});
    if (!f) return refuse("app authorization body " + request.body);
    // kPassword holds all five escaped characters, so a client that escapes wrongly fails at the
    // body check or here.
    if (*f != std::vector<std::string>{kUser, kPassword, kApp, kKeyId, kPrivateKey}) {
      return FakeResponse::text(401, "Authentication failed");
    }
    // Refresh tokens are never removed, so the size plus one gives a new number each time: r1,
    // then r2.
    const std::string token = fmt::format("{}/app-authorization/r{}", base, s.refresh.size() + 1);
    s.refresh.insert(token);
    return FakeResponse::text(201, "").with_header("Location", token);
  }
  if (request.method == "POST" && request.path == "/authorization") {
    auto f = fields("tokenAuthRequest", {"accessKeyId", "privateAccessKey", "refreshToken"});
    if (!f) return refuse("token body " + request.body);
    if ((*f)[0] != kKeyId || (*f)[1] != kPrivateKey || !s.refresh.contains((*f)[2])) {
      return FakeResponse::text(401, "Authentication failed");
    }
    // The count goes up before it is used, so the first token ends in "a1".
    const std::string token = fmt::format("{}/authorization/a{}", base, ++s.issued);
    s.access.insert(token);
    std::string body = std::string(kDeclaration) + "<authorization>";
    if (s.expiration) body += "<expiration>" + *s.expiration + "</expiration>";
    body += "<user>" + base + "/user</user></authorization>";
    return FakeResponse::xml(body, 201).with_header("Location", token);
  }

  // The header must be the token address itself, with no scheme word before it.
  const auto authorization = request.header("Authorization");
  if (!authorization || !s.access.contains(std::string(*authorization))) {
    return FakeResponse::text(401, "Authorization required");
  }
  if (request.method == "GET" && request.path == "/user") {
    return FakeResponse::xml(fmt::format(
        "{}<user><username>{}</username><syncfolders>{}/folder/root/contents</syncfolders>"
        "<deleted>{}/folder/deleted</deleted></user>",
        kDeclaration, kUser, base, base));
  }

  // "/folder/{id}" or "/file/{id}", then "/contents" or "/data".
  static const std::regex kAddress("/(folder|file)/([^/]+)(/contents|/data)?");
  std::smatch match;
  // A local copy, since the match results refer to the string that was searched.
  const std::string path = request.path;
  if (!std::regex_match(path, match, kAddress)) return refuse("address");
  const bool folder_address = match[1] == "folder";
  const std::string id = match[2];
  const std::string tail = match[3];
  const auto item = s.store.get(id);
  // The kind in the address must agree with the entry: a file's id under "/folder/" is not found.
  if (!item || item->is_dir != folder_address) return FakeResponse::text(404, "Not found");

  if (request.method == "GET" && tail == "/contents") {
    const auto query = query_pairs(request.query);
    // Checks the order as well as the names: "max=500" first, then "start".
    if (query.size() != 2 || query[0] != std::pair<std::string, std::string>("max", "500") ||
        query[1].first != "start") {
      return refuse("contents query " + request.query);
    }
    const std::size_t start = std::stoull(query[1].second);
    const auto children = s.store.children(id);
    // The page length comes from set_page_size(), not from "max". With five children and a size of
    // 2, start 0 gives entries 0 and 1, and start 4 gives only entry 4.
    const std::size_t end = std::min(children.size(), start + s.page_size);
    // The "end" attribute is the index of the last entry, one less than the local end: 1 for the
    // first page of that example. An empty folder reports 0, since subtracting from an unsigned
    // zero would wrap.
    std::string body =
        fmt::format("{}<collectionContents start=\"{}\" hasMore=\"{}\" end=\"{}\">", kDeclaration,
                    start, end < children.size() ? "true" : "false", end == 0 ? 0 : end - 1);
    for (std::size_t i = start; i < end; ++i) {
      const FakeItem& child = children[i];
      if (child.is_dir) {
        body += fmt::format(
            "<collection type=\"folder\"><displayName>{}</displayName><ref>{}</ref>"
            "<timeCreated>{}</timeCreated></collection>",
            escape(child.name), item_ref(child), utc_seconds(child.modified));
      } else {
        body += fmt::format(
            "<file><displayName>{}</displayName><ref>{}</ref><size>{}</size>"
            "<lastModified>{}</lastModified><presentOnServer>true</presentOnServer></file>",
            escape(child.name), item_ref(child), child.bytes.size(), utc_seconds(child.modified));
      }
    }
    return FakeResponse::xml(body + "</collectionContents>");
  }
  if (request.method == "POST" && tail.empty() && folder_address) {
    std::string made;
    // Directly under the root the element is "syncFolder", deeper down it is "folder". A body that
    // fits neither is tried as a file next.
    if (auto f = fields(id == s.store.root() ? "syncFolder" : "folder", {"displayName"})) {
      // The version header must be "1.5" for a folder under the root and must not be that anywhere
      // else.
      if ((id == s.store.root()) != (request.header("X-SugarSync-API-Version") == "1.5")) {
        return refuse("API version header");
      }
      made = s.store.add_folder(id, (*f)[0]);
    } else if (auto g = fields("file", {"displayName", "mediaType"})) {
      if ((*g)[1] != "application/octet-stream") return refuse("media type");
      // The file starts empty; its bytes come later with a PUT to "/data".
      made = s.store.add_file(id, (*g)[0], "");
    } else {
      return refuse("creation body " + request.body);
    }
    FakeResponse reply = FakeResponse::text(201, "");
    // The entry already exists at this point, so the client has to find it without being told its
    // address.
    if (s.no_location) return reply;
    return std::move(reply).with_header("Location", ref(made));
  }
  // One update carries both name and parent, so a plain rename must repeat the current parent and
  // a plain move the current name.
  if (request.method == "PUT" && tail.empty()) {
    auto f = fields(folder_address ? "folder" : "file", {"displayName", "parent"});
    if (!f) return refuse("update body " + request.body);
    const std::string& parent = (*f)[1];
    // Must come before the general prefix check, because this address also begins with
    // "{base}/folder/". The name noted is the one sent in the update, and the file leaves the
    // store.
    if (parent == base + "/folder/deleted") {
      if (folder_address) return refuse("a folder into Deleted Files");
      s.deleted.push_back((*f)[0]);
      s.store.remove(id);
      return FakeResponse::text(200, "");
    }
    const std::string prefix = base + "/folder/";
    // Catches a parent on another host, such as one copied from a foreign ref.
    if (!parent.starts_with(prefix)) return refuse("parent " + parent);
    const auto target = s.store.get(parent.substr(prefix.size()));
    if (!target || !target->is_dir) return FakeResponse::text(404, "Not found");
    s.store.move(id, target->id);
    s.store.rename(id, (*f)[0]);
    return FakeResponse::text(200, "");
  }
  if (request.method == "DELETE" && tail.empty()) {
    if (id == s.store.root()) return refuse("the root removed");
    s.store.remove(id);
    return FakeResponse::text(204, "");
  }
  if (tail == "/data" && request.method == "GET") {
    // The header is named "range" by the client; header lookups ignore case.
    return serve_bytes(request, item->bytes);
  }
  if (tail == "/data" && request.method == "PUT") {
    if (request.header("Content-Type") != "application/octet-stream") return refuse("data type");
    s.store.write(id, request.body);
    return FakeResponse::text(204, "");
  }
  // Reached by known entries with a method and tail that do not go together, such as a POST to a
  // file.
  return refuse("unknown request");
}

}  // namespace quillon::test
