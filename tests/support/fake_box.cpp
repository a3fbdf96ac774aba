#include "support/fake_box.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "support/wire_text.hpp"

namespace quillon::test {

namespace {

using nlohmann::json;

FakeResponse error_reply(std::uint16_t status, const std::string& code, json context = json()) {
  json body{{"type", "error"}, {"status", status}, {"code", code}, {"message", code}};
  if (!context.is_null()) body["context_info"] = std::move(context);
  return FakeResponse::json(body.dump(), status);
}

// The path split at "/" without the empty first piece.
std::vector<std::string> pieces(std::string_view path) {
  std::vector<std::string> out;
  while (!path.empty()) {
    if (path.front() == '/') path.remove_prefix(1);
    const auto slash = path.find('/');
    out.emplace_back(path.substr(0, slash));
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash);
  }
  return out;
}

}  // namespace

FakeBox::FakeBox() : state_(std::make_shared<State>()) {
  service_.fallback([this](const RecordedRequest& r) { return answer(r); });
}

void FakeBox::accept_tokens(std::set<std::string> tokens) {
  std::lock_guard lock(state_->mutex);
  state_->tokens = std::move(tokens);
}
void FakeBox::expect_as_user(std::optional<std::string> user) {
  std::lock_guard lock(state_->mutex);
  state_->as_user = std::move(user);
}
void FakeBox::set_page_size(std::size_t size) {
  std::lock_guard lock(state_->mutex);
  state_->page_size = size;
}
void FakeBox::set_part_size(std::uint64_t size) {
  std::lock_guard lock(state_->mutex);
  state_->part_size = size;
}
void FakeBox::set_commit_waits(unsigned count, std::optional<std::string> retry_after) {
  std::lock_guard lock(state_->mutex);
  state_->commit_waits = count;
  state_->retry_after = std::move(retry_after);
}
std::vector<std::string> FakeBox::problems() const {
  std::lock_guard lock(state_->mutex);
  return state_->problems;
}
std::size_t FakeBox::aborted_sessions() const {
  std::lock_guard lock(state_->mutex);
  return state_->aborted;
}
std::size_t FakeBox::open_sessions() const {
  std::lock_guard lock(state_->mutex);
  return state_->sessions.size();
}

FakeResponse FakeBox::answer(const RecordedRequest& request) {
  State& s = *state_;
  std::lock_guard lock(s.mutex);
  auto refuse = [&](std::string why) {
    s.problems.push_back(request.method + " " + request.path + ": " + why);
    return error_reply(400, "bad_request");
  };
  const auto auth = request.header("Authorization").value_or("");
  if (!auth.starts_with("Bearer ") || !s.tokens.contains(auth.substr(7))) {
    return error_reply(401, "unauthorized");
  }
  if (request.header("As-User") != s.as_user) {
    return refuse("As-User " + request.header("As-User").value_or("missing"));
  }
  const auto path = pieces(request.path);
  const bool upload = path.size() >= 2 && path[0] == "api" && path[1] == "2.0";
  if (!upload && (path.empty() || path[0] != "2.0")) return refuse("unknown path");
  const std::vector<std::string> p(path.begin() + (upload ? 2 : 1), path.end());

  json body;
  const bool json_body = request.header("Content-Type") == "application/json";
  if (json_body) {
    body = json::parse(request.body, nullptr, false);
    if (body.is_discarded()) return refuse("body not JSON");
    if (body.dump() != request.body) return refuse("body not compact and sorted: " + request.body);
  }
  auto folder_of = [&](const std::string& id) -> std::optional<FakeItem> {
    auto item = s.store.get(id == "0" ? s.store.root() : id);
    if (!item || !item->is_dir) return std::nullopt;
    return item;
  };
  auto public_id = [&](const std::string& id) { return id == s.store.root() ? "0" : id; };
  auto entry = [&](const FakeItem& item) {
    json out{{"type", item.is_dir ? "folder" : "file"},
             {"id", public_id(item.id)},
             {"name", item.name},
             {"item_status", "active"},
             {"modified_at", utc_seconds(item.modified)}};
    if (!item.is_dir) {
      out["size"] = item.bytes.size();
      out["content_modified_at"] = utc_seconds(item.modified);
    }
    return out;
  };
  auto sibling = [&](const std::string& folder, const std::string& name) {
    auto found = s.store.find(folder, name);
    return found.empty() ? std::optional<FakeItem>() : std::optional<FakeItem>(found.front());
  };
  auto conflict = [&](const FakeItem& item, bool as_array) {
    json one{{"type", item.is_dir ? "folder" : "file"}, {"id", item.id}, {"name", item.name}};
    json conflicts = as_array ? json::array({one}) : one;
    return error_reply(409, "item_name_in_use", json{{"conflicts", conflicts}});
  };
  auto stored = [&](const std::string& id) {
    return FakeResponse::json(
        json{{"total_count", 1}, {"entries", {entry(*s.store.get(id))}}}.dump(), 201);
  };
  // Writes a new file or a new version; the reply or a conflict.
  auto write = [&](const std::string& folder, const std::string& name, const std::string& existing,
                   std::string bytes) -> FakeResponse {
    if (!existing.empty()) {
      if (!s.store.write(existing, std::move(bytes))) return error_reply(404, "not_found");
      return stored(existing);
    }
    auto parent = folder_of(folder);
    if (!parent) return error_reply(404, "not_found");
    if (auto taken = sibling(parent->id, name)) return conflict(*taken, false);
    return stored(s.store.add_file(parent->id, name, std::move(bytes)));
  };

  const std::string& m = request.method;
  if (!upload && m == "GET" && p == std::vector<std::string>{"users", "me"}) {
    if (request.query != "fields=login,name,space_amount,space_used") return refuse(request.query);
    return FakeResponse::json(
        R"({"login":"alice@example.com","name":"Alice","space_amount":10737418240,"space_used":1073741824})");
  }
  if (!upload && m == "GET" && p.size() == 3 && p[0] == "folders" && p[2] == "items") {
    const std::string prefix =
        "fields=type,id,name,size,modified_at,content_modified_at,item_status&limit=1000&"
        "usemarker=true";
    std::size_t offset = 0;
    if (request.query != prefix) {
      if (!request.query.starts_with(prefix + "&marker=m")) return refuse(request.query);
      offset = std::stoul(request.query.substr(prefix.size() + 9));
    }
    auto folder = folder_of(p[1]);
    if (!folder) return error_reply(404, "not_found");
    const auto children = s.store.children(folder->id);
    json entries = json::array();
    for (std::size_t i = offset; i < children.size() && i < offset + s.page_size; ++i) {
      entries.push_back(entry(children[i]));
    }
    json reply{{"entries", entries}, {"limit", 1000}};
    if (offset + entries.size() < children.size()) {
      reply["next_marker"] = fmt::format("m{}", offset + entries.size());
    }
    return FakeResponse::json(reply.dump());
  }
  if (!upload && m == "POST" && p == std::vector<std::string>{"folders"}) {
    if (request.query != "fields=id,type,name" || !json_body) return refuse("create folder");
    auto parent = folder_of(body["parent"].value("id", std::string()));
    if (!parent) return error_reply(404, "not_found");
    const std::string name = body.value("name", std::string());
    if (auto taken = sibling(parent->id, name)) return conflict(*taken, true);
    const std::string id = s.store.add_folder(parent->id, name);
    return FakeResponse::json(json{{"type", "folder"}, {"id", id}, {"name", name}}.dump(), 201);
  }
  if (!upload && m == "DELETE" && p.size() == 2 && (p[0] == "folders" || p[0] == "files")) {
    auto item = s.store.get(p[1]);
    if (!item || item->is_dir != (p[0] == "folders")) return error_reply(404, "not_found");
    if (item->is_dir) {
      if (request.query != "recursive=false") return refuse("recursive removal");
      if (!s.store.children(item->id).empty()) return error_reply(400, "folder_not_empty");
    }
    s.store.remove(item->id);
    return FakeResponse::text(204, "");
  }
  if (!upload && m == "PUT" && p.size() == 2 && (p[0] == "folders" || p[0] == "files")) {
    if (request.query != "fields=id" || !json_body) return refuse("update");
    auto item = s.store.get(p[1]);
    if (!item || item->is_dir != (p[0] == "folders")) return error_reply(404, "not_found");
    auto parent = folder_of(body["parent"].value("id", std::string()));
    if (!parent) return error_reply(404, "not_found");
    const std::string name = body.value("name", std::string());
    if (auto taken = sibling(parent->id, name); taken && taken->id != item->id) {
      return conflict(*taken, true);
    }
    s.store.move(item->id, parent->id);
    s.store.rename(item->id, name);
    return FakeResponse::json(json{{"id", item->id}}.dump());
  }
  if (!upload && m == "OPTIONS" && p == std::vector<std::string>{"files", "content"}) {
    if (!json_body || !body.contains("size")) return refuse("preflight");
    auto parent = folder_of(body["parent"].value("id", std::string()));
    if (!parent) return error_reply(404, "not_found");
    if (auto taken = sibling(parent->id, body.value("name", std::string()))) {
      return conflict(*taken, false);
    }
    return FakeResponse::json(R"({"upload_url":"https://upload.example/api/2.0/files/content"})");
  }
  if (!upload && m == "GET" && p.size() == 3 && p[0] == "files" && p[2] == "content") {
    auto item = s.store.get(p[1]);
    if (!item || item->is_dir) return error_reply(404, "not_found");
    const std::string& bytes = item->bytes;
    auto range = request.header("Range");
    if (!range) return FakeResponse::text(200, bytes, "application/octet-stream");
    const std::uint64_t from = std::stoull(range->substr(6));
    if (from >= bytes.size()) {
      return FakeResponse::text(416, "", "")
          .with_header("Content-Range", fmt::format("bytes */{}", bytes.size()));
    }
    return FakeResponse::text(206, bytes.substr(from), "application/octet-stream")
        .with_header("Content-Range",
                     fmt::format("bytes {}-{}/{}", from, bytes.size() - 1, bytes.size()));
  }

  if (upload && m == "POST" &&
      (p == std::vector<std::string>{"files", "content"} ||
       (p.size() == 3 && p[0] == "files" && p[2] == "content"))) {
    const std::string type = request.header("Content-Type").value_or("");
    const std::string prefix = "multipart/form-data; boundary=quillon";
    if (!type.starts_with(prefix) || type.size() != prefix.size() + 16) return refuse(type);
    const std::string b = type.substr(type.find('=') + 1);
    const std::string head =
        "--" + b + "\r\nContent-Disposition: form-data; name=\"attributes\"\r\n\r\n";
    const std::string& all = request.body;
    const std::string tail = "\r\n--" + b + "--\r\n";
    if (!all.starts_with(head) || !all.ends_with(tail)) return refuse("multipart frame");
    const auto attributes_end = all.find("\r\n--" + b + "\r\n", head.size());
    if (attributes_end == std::string::npos) return refuse("multipart attributes");
    const json attributes =
        json::parse(all.substr(head.size(), attributes_end - head.size()), nullptr, false);
    if (attributes.is_discarded() ||
        attributes.dump() != all.substr(head.size(), attributes_end - head.size())) {
      return refuse("attributes not compact and sorted");
    }
    const std::string name = attributes.value("name", std::string());
    std::string stripped;
    for (char c : name) {
      if (c != '"' && c != '\r' && c != '\n') stripped += c;
    }
    const std::string file_head = "\r\n--" + b +
                                  "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
                                  stripped + "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
    if (all.compare(attributes_end, file_head.size(), file_head) != 0) {
      return refuse("multipart file head");
    }
    if (!attributes.contains("content_created_at") || !attributes.contains("content_modified_at")) {
      return refuse("attributes without times");
    }
    const std::size_t start = attributes_end + file_head.size();
    std::string bytes = all.substr(start, all.size() - tail.size() - start);
    return write(attributes["parent"].value("id", std::string()), name,
                 p.size() == 3 ? p[1] : std::string(), std::move(bytes));
  }
  if (upload && m == "POST" &&
      (p == std::vector<std::string>{"files", "upload_sessions"} ||
       (p.size() == 3 && p[0] == "files" && p[2] == "upload_sessions"))) {
    if (!json_body) return refuse("session without JSON");
    Session session;
    session.size = body.value("file_size", std::uint64_t{0});
    if (p.size() == 3) {
      if (body.size() != 1) return refuse("version session body " + body.dump());
      session.existing = p[1];
    } else {
      session.folder = body.value("folder_id", std::string());
      session.name = body.value("file_name", std::string());
    }
    const std::string id = fmt::format("S{}", s.next_session++);
    s.sessions[id] = std::move(session);
    const auto parts = (s.sessions[id].size + s.part_size - 1) / s.part_size;
    return FakeResponse::json(
        json{{"id", id}, {"part_size", s.part_size}, {"total_parts", parts}}.dump(), 201);
  }
  if (upload && p.size() >= 3 && p[0] == "files" && p[1] == "upload_sessions") {
    auto session = s.sessions.find(p[2]);
    if (session == s.sessions.end()) return error_reply(404, "session_not_found");
    Session& one = session->second;
    if (m == "DELETE" && p.size() == 3) {
      s.sessions.erase(session);
      ++s.aborted;
      return FakeResponse::text(204, "");
    }
    if (m == "PUT" && p.size() == 3) {
      if (request.header("Content-Type") != "application/octet-stream") return refuse("part type");
      const std::string range = request.header("Content-Range").value_or("");
      std::uint64_t first = 0, last = 0, total = 0;
      if (std::sscanf(range.c_str(), "bytes %lu-%lu/%lu", &first, &last, &total) != 3 ||
          range != fmt::format("bytes {}-{}/{}", first, last, total)) {
        return refuse("range " + range);
      }
      if (first != one.bytes.size() || total != one.size || first % s.part_size != 0 ||
          last - first + 1 != request.body.size() ||
          (request.body.size() != s.part_size && last + 1 != total)) {
        return error_reply(416, "range_not_satisfiable");
      }
      const std::string sha1 = digest_of("SHA1", request.body);
      if (request.header("Digest") != "sha=" + base64(sha1)) return refuse("part digest");
      json part{{"part_id", fmt::format("{:08X}", one.parts.size() + 1)},
                {"offset", first},
                {"size", request.body.size()},
                {"sha1", hex_of(sha1)}};
      one.parts.push_back(part.dump());
      one.bytes += request.body;
      return FakeResponse::json(json{{"part", part}}.dump());
    }
    if (m == "POST" && p.size() == 4 && p[3] == "commit") {
      if (!json_body) return refuse("commit without JSON");
      if (request.header("Digest") != "sha=" + base64(digest_of("SHA1", one.bytes))) {
        return refuse("file digest");
      }
      json parts = json::array();
      for (const auto& part : one.parts) parts.push_back(json::parse(part));
      if (body.value("parts", json()) != parts || one.bytes.size() != one.size) {
        return error_reply(400, "parts_mismatch");
      }
      const json attributes = body.value("attributes", json());
      if (!attributes.contains("content_created_at") ||
          !attributes.contains("content_modified_at")) {
        return refuse("commit without times");
      }
      if (s.commit_waits > 0) {
        --s.commit_waits;
        FakeResponse wait = FakeResponse::json("{}", 202);
        if (s.retry_after) wait.headers.emplace_back("Retry-After", *s.retry_after);
        return wait;
      }
      Session done = std::move(one);
      s.sessions.erase(session);
      return write(done.folder, done.name, done.existing, std::move(done.bytes));
    }
  }
  return refuse("unknown request");
}

}  // namespace quillon::test
