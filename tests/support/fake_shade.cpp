/*
 * Plays a drive API and the storage service behind it on two HTTP services that share one
 * mutex-guarded state. A client fetches a token with its key, then sends it as Bearer on the drive
 * calls, which list, create, move and delete items in the store. Content normally travels through
 * links to the storage service, which refuses requests carrying an Authorization header. An upload
 * is started, asks for a link per part, puts the parts to storage and is completed; the file
 * enters the store only at completion. Protocol mistakes are answered with 400 and recorded for
 * the test to read.
 */
#include "support/fake_shade.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "support/fake_drive_kit.hpp"
#include "support/wire_text.hpp"

namespace quillon::test {

namespace {

using nlohmann::json;

// Base64 without padding and with '-' and '_' for '+' and '/', so the text fits in a token or as
// one URL path segment. "up 1" gives "dXAgMQ==" and then "dXAgMQ"; stored() reverses this for part
// links.
std::string base64url(std::string_view bytes) {
  std::string text = base64(bytes);
  while (!text.empty() && text.back() == '=') text.pop_back();
  for (char& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return text;
}

// The first value under the key wins. An absent key gives nullopt, which differs from a key sent
// with an empty value.
std::optional<std::string> shade_query_value(const RecordedRequest& request, std::string_view key) {
  for (const auto& [name, value] : query_pairs(request.query)) {
    if (name == key) return value;
  }
  return std::nullopt;
}

std::int64_t millis(std::chrono::system_clock::time_point time) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

}  // namespace

// The default expiry is one hour ahead (3600 seconds), and links point at the storage service
// until set_link_base() changes that. The routes match the path in its percent-encoded form, hence
// "%20" in the prefix. The handlers capture this, so the object has to stay where it was built.
FakeShade::FakeShade() : state_(std::make_shared<State>()) {
  state_->link_base = storage_.base_url();
  state_->exp =
      std::to_string(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now())
                         .time_since_epoch()
                         .count() +
                     3600);
  service_.route_prefix("GET", "/workspaces/drives/",
                        [this](const RecordedRequest& r) { return token(r); });
  service_.route_prefix("*", "/drive%207/", [this](const RecordedRequest& r) { return fs(r); });
  storage_.route_prefix("*", "/", [this](const RecordedRequest& r) { return stored(r); });
}

// Changes only what later tokens say about themselves. fs() does not compare the expiry with the
// clock: a token works until revoke_tokens() removes it.
void FakeShade::set_token_expiry(std::string exp) {
  std::lock_guard lock(state_->mutex);
  state_->exp = std::move(exp);
}

// Later token requests hand out this text unchanged, and fs() accepts it as a bearer; nullopt goes
// back to generated tokens.
void FakeShade::set_raw_token(std::optional<std::string> token) {
  std::lock_guard lock(state_->mutex);
  state_->raw_token = std::move(token);
}

// Tokens already handed out now get 401 from fs(), so a client has to fetch a new one. The issued
// count is kept.
void FakeShade::revoke_tokens() {
  std::lock_guard lock(state_->mutex);
  state_->tokens.clear();
}

std::size_t FakeShade::tokens_issued() const {
  std::lock_guard lock(state_->mutex);
  return state_->issued;
}

void FakeShade::set_link_base(std::string base) {
  std::lock_guard lock(state_->mutex);
  state_->link_base = std::move(base);
}

// The text has to be a JSON object, parsed each time a part link is made or used. A string value
// is a header the client must send exactly; any other value, such as null, marks a header it must
// not send.
void FakeShade::set_part_headers(std::string headers_json) {
  std::lock_guard lock(state_->mutex);
  state_->part_headers = std::move(headers_json);
}

// Drops the ETag from part replies and also the ETag check at completion, since the client then
// has none to report.
void FakeShade::omit_etags(bool omit) {
  std::lock_guard lock(state_->mutex);
  state_->omit_etags = omit;
}

// When set, fs/download answers with the bytes, ranges included, instead of a link to storage.
void FakeShade::serve_content_directly(bool direct) {
  std::lock_guard lock(state_->mutex);
  state_->direct = direct;
}

// Affects blob requests on the storage service only, not content served directly by fs/download.
void FakeShade::ignore_ranges(bool ignore) {
  std::lock_guard lock(state_->mutex);
  state_->ignore_ranges = ignore;
}

// Copies in the order the uploads were started. Sorting by id would not give that order, as "up
// 10" comes before "up 2" as text.
std::vector<FakeShade::Upload> FakeShade::uploads() const {
  std::lock_guard lock(state_->mutex);
  std::vector<Upload> out;
  for (const auto& id : state_->upload_order) out.push_back(state_->uploads.at(id));
  return out;
}

// Holds the refusals made with 400 by fs() and stored(). Replies of 401, 404 and 409 are ordinary
// outcomes and are not recorded.
std::vector<std::string> FakeShade::problems() const {
  std::lock_guard lock(state_->mutex);
  return state_->problems;
}

FakeResponse FakeShade::token(const RecordedRequest& request) {
  State& s = *state_;
  std::lock_guard lock(s.mutex);
  if (request.path != "/workspaces/drives/drive%207/shade-fs-token") {
    return FakeResponse::text(404, "no such drive");
  }
  if (request.header("Authorization") != kApiKey) return FakeResponse::text(401, "bad key");
  // Counted after the drive and key checks, so refused requests do not add to tokens_issued(),
  // while raw tokens do.
  ++s.issued;
  std::string token;
  if (s.raw_token) {
    token = *s.raw_token;
  } else {
    // The expiry is pasted in unquoted, so a test can play a value that is not a number. The
    // counter keeps two tokens with the same expiry distinct: the first payload ends in "n":1, the
    // next in "n":2.
    const std::string payload = fmt::format(R"({{"exp":{},"n":{}}})", s.exp, s.issued);
    token = "eyJhbGciOiJIUzI1NiJ9." + base64url(payload) + ".c2ln";
  }
  s.tokens.insert(token);
  // The space and newline around the token are not part of what was stored above, so a client that
  // does not trim them fails the bearer check.
  return FakeResponse::text(200, " " + token + "\n");
}

FakeResponse FakeShade::fs(const RecordedRequest& request) {
  State& s = *state_;
  std::lock_guard lock(s.mutex);
  // Needs the lock held by the handler, because it appends to the shared problem list.
  auto refuse = [&](std::string why) {
    s.problems.push_back(request.method + " " + request.target + ": " + why);
    return FakeResponse::text(400, why);
  };
  const auto bearer = auth_token(request, "Bearer");
  // Checked before the body is looked at, so an expired token gives a plain 401 and no recorded
  // problem.
  if (!bearer || !s.tokens.contains(*bearer)) return FakeResponse::text(401, "token expired");
  json body;
  if (!request.body.empty()) {
    body = json::parse(request.body, nullptr, false);
    // Parsing and dumping again must give the same bytes. That rules out whitespace, and also keys
    // out of alphabetical order, since this JSON type sorts them.
    if (body.is_discarded() || body.dump() != request.body) return refuse("body not compact JSON");
    if (request.header("Content-Type") != "application/json") return refuse("no JSON type");
  }
  const std::string call = request.path.substr(std::string("/drive%207/").size());
  const std::string path = shade_query_value(request, "path").value_or("");
  // Paths are given relative to the drive root without a leading slash: "b" in folder "a" is
  // "a/b", and in the root just "b". Folders carry no size.
  auto item_json = [&](const FakeItem& item, const std::string& where) {
    json out{{"path", where.empty() ? item.name : where + "/" + item.name},
             {"type", item.is_dir ? "tree" : "file"},
             {"mtime", millis(item.modified)}};
    if (!item.is_dir) out["size"] = item.bytes.size();
    return out;
  };
  // Splits off the last segment: "a/b/c" gives "a/b" and "c", while "c" gives an empty parent,
  // which resolves as the root once "/" is put in front.
  auto split = [](const std::string& text) {
    const auto slash = text.rfind('/');
    if (slash == std::string::npos) return std::pair<std::string, std::string>("", text);
    return std::pair(text.substr(0, slash), text.substr(slash + 1));
  };

  if (request.method == "GET" && call == "fs/listdir") {
    auto folder = s.store.resolve("/" + path);
    if (!folder || !folder->is_dir) return FakeResponse::text(404, "not found");
    json out = json::array();
    for (const auto& child : s.store.children(folder->id)) out.push_back(item_json(child, path));
    return FakeResponse::json(out.dump());
  }
  if (request.method == "POST" && call == "fs/mkdir") {
    // Only the last segment is created. A missing parent is 404, so a client has to make nested
    // folders from the top down.
    const auto [parent, name] = split(path);
    auto folder = s.store.resolve("/" + parent);
    if (!folder || !folder->is_dir || name.empty()) return FakeResponse::text(404, "no parent");
    if (!s.store.find(folder->id, name).empty()) return FakeResponse::text(409, "exists");
    s.store.add_folder(folder->id, name);
    return FakeResponse::json("{}", 201);
  }
  if (request.method == "POST" && call == "fs/delete") {
    auto item = s.store.resolve("/" + path);
    // An empty path stands for the root, which cannot be deleted.
    if (!item || path.empty()) return FakeResponse::text(404, "not found");
    s.store.remove(item->id);
    return FakeResponse::json("{}");
  }
  if (request.method == "POST" && call == "fs/move") {
    const auto to = shade_query_value(request, "to");
    const auto from = shade_query_value(request, "from");
    // The target must appear both as "path" and as "to", with equal values; a mismatch is recorded
    // as a client mistake.
    if (!to || !from || *to != path) return refuse("move names its target twice");
    auto item = s.store.resolve("/" + *from);
    const auto [parent, name] = split(*to);
    auto folder = s.store.resolve("/" + parent);
    if (!item || !folder) return FakeResponse::text(404, "not found");
    // The service replaces what stands at the target.
    for (const auto& old : s.store.find(folder->id, name)) s.store.remove(old.id);
    s.store.move(item->id, folder->id);
    s.store.rename(item->id, name);
    return FakeResponse::json("{}");
  }
  if (request.method == "GET" && call == "fs/download") {
    auto item = s.store.resolve("/" + path);
    if (!item || item->is_dir) return FakeResponse::text(404, "not found");
    if (s.direct) return serve_bytes(request, item->bytes);
    // A range belongs on the request to storage, so one sent here is treated as a mistake rather
    // than ignored.
    if (request.has_header("Range")) return refuse("range on the link request");
    // The link in the body, and as the redirect's target too: a client that followed it would
    // ask the storage without the range it resumes from.
    const std::string link = s.link_base + "/blob/" + item->id;
    return FakeResponse::text(307, link + "\n").with_header("Location", link);
  }
  if (request.method == "POST" && call == "upload/multipart") {
    if (!body.contains("partSize") || !body.contains("path")) return refuse("start body");
    // The id holds a space on purpose of the check: it cannot stand unescaped in a query or path.
    // Ids stay unique because upload_order only grows.
    const std::string id = fmt::format("up {}", s.upload_order.size() + 1);
    Upload upload;
    upload.path = body["path"].get<std::string>();
    if (s.store.file_above("/" + upload.path))
      return FakeResponse::text(409, "a file is in the way");
    upload.part_size = body["partSize"].get<std::uint64_t>();
    s.uploads[id] = std::move(upload);
    s.upload_order.push_back(id);
    return FakeResponse::json(json{{"token", id}}.dump());
  }
  const std::string token = shade_query_value(request, "token").value_or("");
  auto upload = s.uploads.find(token);
  // Guards the calls below that use the iterator: they all start with "upload/", so they are
  // reached only with a known upload. Other unknown calls fall through to the last refusal.
  if (upload == s.uploads.end() && call.starts_with("upload/")) return refuse("unknown token");
  if (request.method == "POST" && call.starts_with("upload/multipart/part/")) {
    const std::string number = call.substr(std::string("upload/multipart/part/").size());
    const json headers = json::parse(s.part_headers);
    return FakeResponse::json(json{
        {"url", s.link_base + "/part/" + base64url(token) + "/" + number},
        {"headers", headers}}.dump());
  }
  if (request.method == "POST" && call == "upload/multipart/complete") {
    Upload& u = upload->second;
    // Kept before the checks, so a test can also read the body of a completion that is refused.
    u.completion = request.body;
    std::string bytes;
    std::uint64_t expected = 1;
    for (const auto& part : body.value("parts", json::array())) {
      // Parts must be listed as 1, 2, 3 and so on without gaps, because the bytes are joined in
      // list order.
      if (part.value("PartNumber", 0u) != expected) return refuse("parts out of order");
      if (!s.omit_etags && part.value("ETag", "") != fmt::format("\"etag-{}\"", expected)) {
        return refuse("wrong ETag");
      }
      auto sent = u.parts.find(expected);
      if (sent == u.parts.end()) return refuse("part never sent");
      // Every part but the highest-numbered one must be exactly the announced size. With a part
      // size of 5, 12 bytes have to arrive as 5, 5 and 2.
      if (sent != std::prev(u.parts.end()) && sent->second.size() != u.part_size) {
        return refuse("short part before the last");
      }
      bytes += sent->second;
      ++expected;
    }
    // After three listed parts expected is 4, so 3 must equal the number of parts sent. An empty
    // list with nothing sent passes and stores an empty file.
    if (expected - 1 != u.parts.size()) return refuse("parts missing from the completion");
    if (s.store.put_file("/" + u.path, std::move(bytes)).empty()) {
      return FakeResponse::text(409, "a file is in the way");
    }
    u.completed = true;
    return FakeResponse::json("{}");
  }
  if (request.method == "POST" && call == "upload/abort/multipart") {
    // Only marks the upload; its entry and parts remain visible through uploads().
    upload->second.aborted = true;
    return FakeResponse::json("{}");
  }
  return refuse("unknown call");
}

FakeResponse FakeShade::stored(const RecordedRequest& request) {
  State& s = *state_;
  std::lock_guard lock(s.mutex);
  auto refuse = [&](std::string why) {
    s.problems.push_back(request.method + " " + request.target + ": " + why);
    return FakeResponse::text(400, why);
  };
  if (request.has_header("Authorization")) return refuse("storage request with Authorization");
  if (request.method == "GET" && request.path.starts_with("/blob/")) {
    // The link carries the item's id instead of its path; an id no longer in the store gives 404.
    auto item = s.store.get(request.path.substr(6));
    if (!item) return FakeResponse::text(404, "gone");
    return serve_bytes(request, item->bytes,
                       s.ignore_ranges ? RangePlay::Ignore : RangePlay::Honour);
  }
  if (request.method == "PUT" && request.path.starts_with("/part/")) {
    const std::string rest = request.path.substr(6);
    const auto slash = rest.find('/');
    // Undoes base64url() to get the upload id: "dXAgMQ" is padded back to eight characters and
    // decodes to "up 1".
    std::string id = percent_decode(rest.substr(0, slash), false);
    for (char& c : id) {
      if (c == '-') c = '+';
      if (c == '_') c = '/';
    }
    while (id.size() % 4 != 0) id += '=';
    id = unbase64(id);
    auto upload = s.uploads.find(id);
    if (upload == s.uploads.end()) return refuse("unknown upload");
    const json headers = json::parse(s.part_headers);
    for (const auto& [name, value] : headers.items()) {
      const auto sent = request.header(name);
      // These two are not compared with the announced values; the length is checked against the
      // received body below.
      if (name == "Content-Length" || name == "Host") continue;
      if (value.is_string() ? sent != value.get<std::string>() : sent.has_value()) {
        return refuse("header " + name);
      }
    }
    if (request.header("Content-Length") != std::to_string(request.body.size())) {
      return refuse("Content-Length");
    }
    const std::uint64_t number = std::stoull(rest.substr(slash + 1));
    // Sending a part number again replaces the earlier bytes, so a retried part is not counted
    // twice. Its ETag depends on the number alone and stays the same.
    upload->second.parts[number] = request.body;
    FakeResponse reply = FakeResponse::text(200, "");
    if (!s.omit_etags) reply.headers.emplace_back("ETag", fmt::format("\"etag-{}\"", number));
    return reply;
  }
  return refuse("unknown storage request");
}

}  // namespace quillon::test
