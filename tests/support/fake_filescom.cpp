#include "support/fake_filescom.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "support/fake_drive_kit.hpp"
#include "support/wire_text.hpp"

namespace quillon::test {

namespace {

using nlohmann::json;

constexpr std::string_view kApi = "/api/rest/v1/";

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

FakeResponse files_error(std::uint16_t status, std::string type, std::string message) {
  return FakeResponse::json(json{{"error", std::move(message)}, {"type", std::move(type)}}.dump(),
                            status);
}

// The decoded segments of an encoded path ("" gives none).
std::vector<std::string> filescom_segments_of(std::string_view path) {
  std::vector<std::string> out;
  while (!path.empty()) {
    const auto slash = path.find('/');
    out.push_back(percent_decode(path.substr(0, slash), false));
    path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
  }
  return out;
}

std::string joined(const std::vector<std::string>& segments) {
  std::string out;
  for (const auto& s : segments) out += (out.empty() ? "" : "/") + s;
  return out;
}

}  // namespace

FakeFilesCom::FakeFilesCom() : state_(std::make_shared<State>()) {
  state_->link_base = service_.base_url();
  service_.route_prefix("*", std::string(kApi),
                        [this](const RecordedRequest& r) { return answer(r); });
  service_.route_prefix("*", "/link/", [this](const RecordedRequest& r) { return link(r); });
}

void FakeFilesCom::accept_key(std::string key) {
  std::lock_guard lock(state_->mutex);
  state_->key = std::move(key);
}
void FakeFilesCom::accept_login(std::string user, std::string password) {
  std::lock_guard lock(state_->mutex);
  state_->user = std::move(user);
  state_->password = std::move(password);
}
void FakeFilesCom::set_page_size(std::size_t size) {
  std::lock_guard lock(state_->mutex);
  state_->page_size = size;
}
void FakeFilesCom::set_cursor_header(CursorHeader header) {
  std::lock_guard lock(state_->mutex);
  state_->cursor_header = header;
}
void FakeFilesCom::repeat_cursors(bool repeat) {
  std::lock_guard lock(state_->mutex);
  state_->repeat = repeat;
}
void FakeFilesCom::set_migration(std::optional<std::size_t> polls, bool fails) {
  std::lock_guard lock(state_->mutex);
  state_->migration_polls = polls;
  state_->migration_fails = fails;
}
void FakeFilesCom::linger_folders(std::size_t count) {
  std::lock_guard lock(state_->mutex);
  state_->linger = count;
}
void FakeFilesCom::set_parts(std::uint64_t size, std::size_t per_reply, bool as_object,
                             std::string method) {
  std::lock_guard lock(state_->mutex);
  state_->part_size = size;
  state_->per_reply = per_reply;
  state_->as_object = as_object;
  state_->method = std::move(method);
}
void FakeFilesCom::answer_more_parts(std::string reply) {
  std::lock_guard lock(state_->mutex);
  state_->more_reply = std::move(reply);
}
void FakeFilesCom::set_link_base(std::string base) {
  std::lock_guard lock(state_->mutex);
  state_->link_base = std::move(base);
}
std::string FakeFilesCom::last_mtime() const {
  std::lock_guard lock(state_->mutex);
  return state_->last_mtime;
}
std::string FakeFilesCom::last_etags() const {
  std::lock_guard lock(state_->mutex);
  return state_->last_etags;
}
std::vector<std::string> FakeFilesCom::problems() const {
  std::lock_guard lock(state_->mutex);
  return state_->problems;
}

FakeResponse FakeFilesCom::answer(const RecordedRequest& request) {
  State& s = *state_;
  std::lock_guard lock(s.mutex);
  auto refuse = [&](std::string why) {
    s.problems.push_back(request.method + " " + request.target + ": " + why);
    return files_error(400, "bad-request", "bad request");
  };
  if (request.header("Accept") != "application/json") return refuse("Accept");
  json body;
  if (!request.body.empty()) {
    if (request.header("Content-Type") != "application/json") return refuse("content type");
    body = json::parse(request.body, nullptr, false);
    if (body.is_discarded() || body.dump() != request.body) return refuse("body " + request.body);
  }
  const std::string route = request.path.substr(kApi.size());
  const std::string& m = request.method;
  if (m == "POST" && route == "sessions") {
    if (request.has_header("X-FilesAPI-Key") || request.has_header("X-FilesAPI-Auth")) {
      return refuse("a sign-in header on the session request");
    }
    if (body.value("username", "") != s.user || body.value("password", "") != s.password) {
      return files_error(401, "not-authenticated/invalid-credentials", "Invalid credentials");
    }
    return FakeResponse::json(R"({"id":"sess-1"})");
  }
  const bool signed_in = request.header("X-FilesAPI-Key") == s.key ||
                         request.header("X-FilesAPI-Auth") == std::optional<std::string>("sess-1");
  if (!signed_in) return files_error(401, "not-authenticated/invalid-api-key", "Bad key");

  // Items by their path of names.
  auto walk = [&](const std::vector<std::string>& path) -> std::optional<FakeItem> {
    std::optional<FakeItem> at = s.store.get(s.store.root());
    for (const auto& name : path) {
      if (!at->is_dir) return std::nullopt;
      const auto found = s.store.find(at->id, name);
      if (found.empty()) return std::nullopt;
      at = found.front();
    }
    return at;
  };
  auto record = [&](const FakeItem& item, const std::vector<std::string>& path) {
    json out{{"path", joined(path)},
             {"display_name", item.name},
             {"type", item.is_dir ? "directory" : "file"},
             {"mtime", utc_seconds(item.modified)}};
    if (!item.is_dir) {
      out["size"] = item.bytes.size();
      out["download_uri"] = fmt::format("{}/link/dl/{}", s.link_base, item.id);
    }
    return out;
  };
  auto split = [&](std::string_view prefix) -> std::optional<std::vector<std::string>> {
    if (!route.starts_with(prefix)) return std::nullopt;
    return filescom_segments_of(std::string_view(route).substr(prefix.size()));
  };
  auto not_found = [] { return files_error(404, "not-found", "Not Found"); };
  // Files.com keeps nothing below a file: a path through one is refused before anything is made.
  auto through_file = [&](const std::vector<std::string>& path) {
    std::string at = s.store.root();
    for (std::size_t i = 0; i + 1 < path.size(); ++i) {
      const auto found = s.store.find(at, path[i]);
      if (found.empty()) return false;
      if (!found.front().is_dir) return true;
      at = found.front().id;
    }
    return false;
  };
  auto parent_is_file = [] {
    return files_error(422, "processing-failure/destination-parent-is-file",
                       "The destination's parent is a file.");
  };

  if (auto path = split("folders/"); path && m == "GET") {
    const auto folder = walk(*path);
    if (!folder || !folder->is_dir) return not_found();
    const auto pairs = query_pairs(request.query);
    if (pairs.empty() || pairs[0] != std::pair<std::string, std::string>("per_page", "1000")) {
      if (!(pairs.size() == 1 && pairs[0].second == "1" && path->empty()))
        return refuse("per_page");
    }
    std::size_t offset = 0;
    std::string cursor;
    if (pairs.size() == 2 && pairs[1].first == "cursor") {
      cursor = pairs[1].second;
      if (!cursor.starts_with("at ")) return refuse("cursor " + cursor);
      offset = std::stoull(cursor.substr(3));
    }
    const auto children = s.store.children(folder->id);
    json items = json::array();
    for (std::size_t i = offset; i < children.size() && i < offset + s.page_size; ++i) {
      auto child_path = *path;
      child_path.push_back(children[i].name);
      items.push_back(record(children[i], child_path));
    }
    FakeResponse reply = FakeResponse::json(items.dump());
    if (offset + s.page_size < children.size()) {
      const std::string next =
          s.repeat && !cursor.empty() ? cursor : fmt::format("at {}", offset + s.page_size);
      if (s.cursor_header != CursorHeader::Plain)
        reply.headers.emplace_back("X-Files-Cursor-Next", next);
      if (s.cursor_header != CursorHeader::Next) {
        reply.headers.emplace_back("X-Files-Cursor",
                                   s.cursor_header == CursorHeader::Both ? "wrong" : next);
      }
    }
    return reply;
  }
  if (auto path = split("folders/"); path && m == "POST") {
    if (body != json{{"mkdir_parents", true}}) return refuse("folder body");
    if (walk(*path)) {
      return files_error(422, "processing-failure/destination-exists", "The destination exists.");
    }
    std::string at = s.store.root();
    for (const auto& name : *path) {
      const auto found = s.store.find(at, name);
      if (!found.empty() && !found.front().is_dir) return files_error(422, "x", "a file");
      at = found.empty() ? s.store.add_folder(at, name) : found.front().id;
    }
    return FakeResponse::json(record(*s.store.get(at), *path).dump(), 201);
  }
  if (auto path = split("files/"); path && m == "DELETE") {
    if (!request.query.empty()) return refuse("a query on a deletion");
    const auto item = walk(*path);
    if (!item || path->empty()) return not_found();
    if (item->is_dir && (s.linger > 0 || !s.store.children(item->id).empty())) {
      if (s.linger > 0) --s.linger;
      return files_error(422, "processing-failure/folder-not-empty", "Folder not empty");
    }
    s.store.remove(item->id);
    return FakeResponse::text(204, "");
  }
  if (auto path = split("file_actions/move/"); path && m == "POST") {
    if (body.size() != 1 || !body.contains("destination") || !body["destination"].is_string()) {
      return refuse("move body");
    }
    const auto item = walk(*path);
    if (!item || path->empty()) return not_found();
    // The destination is plain text, not encoded.
    std::vector<std::string> target;
    std::string_view destination = body["destination"].get_ref<const std::string&>();
    while (!destination.empty()) {
      const auto slash = destination.find('/');
      target.emplace_back(destination.substr(0, slash));
      destination = slash == std::string_view::npos ? "" : destination.substr(slash + 1);
    }
    if (target.empty()) return refuse("destination");
    const std::string name = target.back();
    target.pop_back();
    const auto parent = walk(target);
    if (!parent || !parent->is_dir) return not_found();
    if (!s.store.find(parent->id, name).empty()) {
      return files_error(422, "processing-failure/destination-exists", "The destination exists.");
    }
    s.store.move(item->id, parent->id);
    s.store.rename(item->id, name);
    if (!s.migration_polls) return FakeResponse::json("{}");
    const std::uint64_t id = s.next_migration++;
    s.migrations[id] = *s.migration_polls;
    return FakeResponse::json(json{{"file_migration_id", id}}.dump());
  }
  if (route.starts_with("file_migrations/") && m == "GET") {
    const auto found = s.migrations.find(std::stoull(route.substr(16)));
    if (found == s.migrations.end()) return not_found();
    if (found->second > 0) {
      --found->second;
      return FakeResponse::json(R"({"status":"processing"})");
    }
    return FakeResponse::json(s.migration_fails ? R"({"status":"failed"})"
                                                : R"({"status":"completed"})");
  }
  if (auto path = split("files/"); path && m == "GET") {
    const auto item = walk(*path);
    if (!item || path->empty()) return not_found();
    return FakeResponse::json(record(*item, *path).dump());
  }

  // Uploads.
  auto descriptors = [&](const std::string& ref, std::uint64_t from) {
    const Upload& upload = s.uploads[ref];
    const std::uint64_t count =
        std::max<std::uint64_t>(1, (upload.size + s.part_size - 1) / s.part_size);
    json out = json::array();
    for (std::uint64_t k = from; k <= count; ++k) {
      if (s.per_reply != 0 && out.size() == s.per_reply) break;
      out.push_back({{"ref", ref},
                     {"upload_uri", fmt::format("{}/link/up/{}/{}", s.link_base, ref, k)},
                     {"http_method", s.method},
                     {"partsize", s.part_size},
                     {"part_number", k},
                     {"headers",
                      {{"x-part-check", fmt::format("part {}", k)},
                       {"Content-Length", "999"},
                       {"x-odd", 5}}}});
    }
    return FakeResponse::json(s.as_object && out.size() == 1 ? out[0].dump() : out.dump());
  };
  if (auto path = split("file_actions/begin_upload/"); path && m == "POST") {
    if (body.contains("ref")) {
      if (body.size() != 2 || !body["part"].is_number_unsigned()) return refuse("more body");
      const std::string ref = body.value("ref", "");
      if (!s.uploads.contains(ref)) return not_found();
      if (s.more_reply) return FakeResponse::json(*s.more_reply);
      return descriptors(ref, body["part"].get<std::uint64_t>());
    }
    if (body.size() != 2 || body.value("mkdir_parents", false) != true ||
        !body["size"].is_number_unsigned()) {
      return refuse("begin body");
    }
    if (through_file(*path)) return parent_is_file();
    const std::string ref = fmt::format("ref-{}", s.next_upload++);
    s.uploads[ref] = {*path, body["size"].get<std::uint64_t>(), {}};
    return descriptors(ref, 1);
  }
  if (auto path = split("files/"); path && m == "POST") {
    const std::string ref = body.value("ref", "");
    auto upload = s.uploads.find(ref);
    if (upload == s.uploads.end() || body.value("action", "") != "end" ||
        upload->second.path != *path) {
      return refuse("finish " + request.body);
    }
    std::string bytes;
    json expected = json::array();
    for (const auto& [k, part] : upload->second.parts) {
      bytes += part;
      expected.push_back({{"etag", fmt::format("etag-{}", k)}, {"part", std::to_string(k)}});
    }
    if (body.value("etags", json::array()) != expected || bytes.size() != upload->second.size) {
      return refuse("etags or size " + request.body);
    }
    s.last_mtime = body.value("provided_mtime", "");
    s.last_etags = body.contains("etags") ? body["etags"].dump() : "";
    std::vector<std::string> folder = *path;
    const std::string name = folder.back();
    folder.pop_back();
    std::string at = s.store.root();
    for (const auto& segment : folder) {
      const auto found = s.store.find(at, segment);
      at = found.empty() ? s.store.add_folder(at, segment) : found.front().id;
    }
    const auto existing = s.store.find(at, name);
    if (existing.empty()) {
      s.store.add_file(at, name, std::move(bytes));
    } else {
      s.store.write(existing.front().id, std::move(bytes));
    }
    s.uploads.erase(upload);
    return FakeResponse::json(R"({"type":"file"})");
  }
  return refuse("unknown request");
}

FakeResponse FakeFilesCom::link(const RecordedRequest& request) {
  State& s = *state_;
  std::lock_guard lock(s.mutex);
  auto refuse = [&](std::string why) {
    s.problems.push_back(request.method + " " + request.target + ": " + why);
    return FakeResponse::text(400, "bad request");
  };
  for (const char* header : {"X-FilesAPI-Key", "X-FilesAPI-Auth", "Authorization"}) {
    if (request.has_header(header)) return refuse(std::string("a header ") + header);
  }
  if (request.header("Accept") == "application/json") return refuse("the API's Accept");
  const auto parts = filescom_segments_of(std::string_view(request.path).substr(6));
  if (request.method == "GET" && parts.size() == 2 && parts[0] == "dl") {
    const auto file = s.store.get(parts[1]);
    if (!file) return FakeResponse::text(404, "");
    return serve_bytes(request, file->bytes);
  }
  if (parts.size() == 3 && parts[0] == "up" && request.method == upper(s.method)) {
    auto upload = s.uploads.find(parts[1]);
    if (upload == s.uploads.end()) return FakeResponse::text(404, "");
    const std::uint64_t k = std::stoull(parts[2]);
    if (request.header("x-part-check") != fmt::format("part {}", k) ||
        request.header("Content-Length") != std::to_string(request.body.size()) ||
        request.has_header("x-odd")) {
      return refuse("part headers");
    }
    upload->second.parts[k] = request.body;
    return FakeResponse::text(200, "").with_header("ETag", fmt::format("\"etag-{}\"", k));
  }
  return refuse("unknown link");
}

}  // namespace quillon::test
