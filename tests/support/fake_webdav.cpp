/*
 * Plays a WebDAV share below "/dav" for tests, behind Basic authentication. Each request path is
 * split into decoded names and walked from the store's root to an entry, and the method then
 * decides what a missing entry means. Replies go the other way, building encoded addresses from
 * names. Nothing is kept between requests but the item store.
 */
#include "support/fake_webdav.hpp"

#include <fmt/format.h>

#include <optional>
#include <vector>

#include "support/fake_drive_kit.hpp"
#include "support/wire_text.hpp"

namespace quillon::test {

namespace {

// Stripped from request paths and put in front of every address in a listing.
constexpr std::string_view kRoot = "/dav";

// Every byte but letters, digits and "-_~" as %XX: a name stays one segment whatever it holds.
std::string encode_segment(std::string_view name) {
  // The loop reads unsigned char because std::isalnum must not get a negative value. The dot is
  // encoded as well: "a b.txt" becomes "a%20b%2Etxt", so a client has to decode addresses before
  // it compares them.
  std::string out;
  for (unsigned char c : name) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// The names of a path below the root, each segment decoded on its own; none outside the root.
std::optional<std::vector<std::string>> segments_of(std::string_view path) {
  // "/dav" and "/dav/" both give an empty list, which is the root. "/davx" passes this test but
  // fails at the slash check below.
  if (!path.starts_with(kRoot)) return std::nullopt;
  path.remove_prefix(kRoot.size());
  std::vector<std::string> out;
  while (!path.empty()) {
    if (path.front() != '/') return std::nullopt;
    path.remove_prefix(1);
    const auto slash = path.find('/');
    // Splits before decoding, so a "%2F" stays inside its name: "/dav/a%2Fb/c" gives "a/b" and
    // "c".
    const std::string_view piece = path.substr(0, slash);
    // Empty pieces are dropped, so a trailing or doubled slash changes nothing.
    if (!piece.empty()) out.push_back(percent_decode(piece, false));
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash);
  }
  return out;
}

// An empty list gives the root. A name must match exactly one child at each level, so a missing
// name and two entries with the same name both give none.
std::optional<FakeItem> walk(const FakeItemStore& store, const std::vector<std::string>& names) {
  std::optional<FakeItem> at = store.get(store.root());
  for (const auto& name : names) {
    if (!at->is_dir) return std::nullopt;
    const auto found = store.find(at->id, name);
    if (found.size() != 1) return std::nullopt;
    at = found.front();
  }
  return at;
}

// Folders end in a slash, as WebDAV collections usually do.
std::string href_of(const std::vector<std::string>& names, bool folder) {
  std::string out(kRoot);
  for (const auto& name : names) out += "/" + encode_segment(name);
  if (folder) out += "/";
  return out;
}

// Only files carry a length; for folders the collection element marks the kind. The date is the
// same for every entry, whatever the store holds.
std::string response_xml(const std::string& href, const FakeItem& item) {
  std::string prop = item.is_dir ? "<d:resourcetype><d:collection/></d:resourcetype>"
                                 : fmt::format(
                                       "<d:resourcetype/><d:getcontentlength>{}"
                                       "</d:getcontentlength>",
                                       item.bytes.size());
  return fmt::format(
      "<d:response><d:href>{}</d:href><d:propstat><d:prop>{}<d:getlastmodified>"
      "Mon, 01 Jan 2024 00:00:00 GMT</d:getlastmodified></d:prop><d:status>HTTP/1.1 200 OK"
      "</d:status></d:propstat></d:response>",
      href, prop);
}

}  // namespace

FakeWebDav::FakeWebDav(bool tls) : service_(FakeHttpService::Config{.tls = tls}) {
  service_.fallback([this](const RecordedRequest& request) { return answer(request); });
}

FakeResponse FakeWebDav::answer(const RecordedRequest& request) {
  // Checked before the path, so without the right credentials an unknown path also gets 401.
  const std::string basic = "Basic " + base64(std::string(kUser) + ":" + kPassword);
  if (request.header("Authorization") != basic) {
    return FakeResponse::text(401, "").with_header("WWW-Authenticate", "Basic realm=\"dav\"");
  }
  const auto names = segments_of(request.path);
  if (!names) return FakeResponse::text(404, "");
  // None is not an error yet: PUT and MKCOL need to know that the place is free.
  const auto item = walk(store_, *names);
  const std::string& m = request.method;
  // Gives the folder that would hold the last name: for "a/b" that is "a". The root has no parent,
  // so a PUT to it ends in 409 and callers may use back() once this has a value.
  auto parent_of = [&](const std::vector<std::string>& path) -> std::optional<FakeItem> {
    if (path.empty()) return std::nullopt;
    auto parent = walk(store_, std::vector<std::string>(path.begin(), path.end() - 1));
    if (!parent || !parent->is_dir) return std::nullopt;
    return parent;
  };

  if (m == "PROPFIND") {
    if (!item) return FakeResponse::text(404, "");
    std::string body = R"(<?xml version="1.0" encoding="utf-8"?><d:multistatus xmlns:d="DAV:">)";
    body += response_xml(href_of(*names, item->is_dir), *item);
    // Any Depth but "0", a missing one included, lists the direct children and goes no deeper.
    if (item->is_dir && request.header("Depth") != "0") {
      for (const auto& child : store_.children(item->id)) {
        auto path = *names;
        path.push_back(child.name);
        body += response_xml(href_of(path, child.is_dir), child);
      }
    }
    return FakeResponse::xml(body + "</d:multistatus>", 207);
  }
  if (m == "GET" || m == "HEAD") {
    if (!item || item->is_dir) return FakeResponse::text(404, "");
    return serve_bytes(request, item->bytes);
  }
  if (m == "PUT") {
    const auto parent = parent_of(*names);
    if (!parent) return FakeResponse::text(409, "");
    // An existing file keeps its id and gets new bytes with 204; a new one gets 201.
    if (item) {
      if (item->is_dir) return FakeResponse::text(405, "");
      store_.write(item->id, request.body);
      return FakeResponse::text(204, "");
    }
    store_.add_file(parent->id, names->back(), request.body);
    return FakeResponse::text(201, "");
  }
  if (m == "MKCOL") {
    // Comes before the parent check, so an MKCOL on the root gets 405 and not 409.
    if (item) return FakeResponse::text(405, "");
    const auto parent = parent_of(*names);
    if (!parent) return FakeResponse::text(409, "");
    store_.add_folder(parent->id, names->back());
    return FakeResponse::text(201, "");
  }
  if (m == "DELETE") {
    // An empty list is the root, which can be neither deleted nor moved.
    if (!item || names->empty()) return FakeResponse::text(404, "");
    store_.remove(item->id);
    return FakeResponse::text(204, "");
  }
  if (m == "MOVE") {
    if (!item || names->empty()) return FakeResponse::text(404, "");
    std::string destination = request.header("Destination").value_or("");
    if (const auto scheme = destination.find("://"); scheme != std::string::npos) {
      const auto path = destination.find('/', scheme + 3);
      destination = path == std::string::npos ? "/" : destination.substr(path);
    }
    const auto target = segments_of(destination);
    if (!target || target->empty()) return FakeResponse::text(400, "");
    const auto parent = parent_of(*target);
    if (!parent) return FakeResponse::text(409, "");
    if (const auto taken = walk(store_, *target)) {
      // Only an explicit "F" protects the target; without the header it is replaced.
      if (request.header("Overwrite") == "F") return FakeResponse::text(412, "");
      // The old entry has to go first, or two children would share the name and walk() would find
      // neither.
      store_.remove(taken->id);
    }
    store_.move(item->id, parent->id);
    store_.rename(item->id, target->back());
    return FakeResponse::text(201, "");
  }
  // Any other method ends here.
  return FakeResponse::text(405, "");
}

}  // namespace quillon::test
