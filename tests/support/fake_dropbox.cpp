#include "support/fake_dropbox.hpp"

#include <fmt/format.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "support/wire_text.hpp"

namespace quillon::test {

namespace {

using nlohmann::json;

// The header form the service expects: compact, sorted, ASCII only with lower-case escapes.
std::string header_form(const json& value) {
  std::string out;
  for (char c : value.dump(-1, ' ', true)) {
    if (c == '\x7f') {
      out += "\\u007f";
    } else {
      out += c;
    }
  }
  return out;
}

FakeResponse conflict(const std::string& summary) {
  json body{{"error_summary", summary},
            {"error", {{".tag", summary.substr(0, summary.find('/'))}}}};
  return FakeResponse::json(body.dump(), 409);
}

std::pair<std::string, std::string> dropbox_split_parent(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {"", path};
  return {path.substr(0, slash), path.substr(slash + 1)};
}

}  // namespace

FakeOAuthServer::Settings FakeDropbox::oauth_settings() {
  FakeOAuthServer::Settings settings;
  settings.token_path = "/oauth2/token";
  settings.authorize_path = "/oauth2/authorize";
  return settings;
}

FakeDropbox::FakeDropbox(FakeOAuthServer& oauth)
    : state_(std::make_shared<State>()), service_(oauth.service()) {
  service_.route_prefix("POST", "/2/", [this](const RecordedRequest& r) { return answer(r); });
}

void FakeDropbox::accept_tokens(std::set<std::string> tokens) {
  std::lock_guard lock(state_->mutex);
  state_->tokens = std::move(tokens);
}

void FakeDropbox::expect_path_root(std::optional<std::string> value) {
  std::lock_guard lock(state_->mutex);
  state_->path_root = std::move(value);
}

void FakeDropbox::set_page_size(std::size_t size) {
  std::lock_guard lock(state_->mutex);
  state_->page_size = size;
}

std::vector<std::string> FakeDropbox::problems() const {
  std::lock_guard lock(state_->mutex);
  return state_->problems;
}

FakeResponse FakeDropbox::answer(const RecordedRequest& request) {
  State& s = *state_;
  std::lock_guard lock(s.mutex);
  const std::string endpoint = request.path.substr(3);
  auto refuse = [&](std::string why) {
    s.problems.push_back(endpoint + ": " + why);
    return FakeResponse::json(R"({"error_summary":"bad_request/"})", 400);
  };

  const auto auth = request.header("Authorization").value_or("");
  if (!auth.starts_with("Bearer ") || !s.tokens.contains(auth.substr(7))) {
    return FakeResponse::json(
        R"({"error_summary":"expired_access_token/","error":{".tag":"expired_access_token"}})",
        401);
  }
  if (request.header("Dropbox-API-Path-Root") != s.path_root) {
    return refuse("path root " + request.header("Dropbox-API-Path-Root").value_or("missing"));
  }

  const bool content = endpoint == "files/download" || endpoint == "files/upload" ||
                       endpoint.starts_with("files/upload_session/");
  json arg;
  if (content) {
    const auto header = request.header("Dropbox-API-Arg");
    if (!header) return refuse("no Dropbox-API-Arg");
    for (unsigned char c : *header) {
      if (c < 0x20 || c > 0x7e) return refuse("Dropbox-API-Arg not printable ASCII");
    }
    arg = json::parse(*header, nullptr, false);
    if (arg.is_discarded()) return refuse("Dropbox-API-Arg not JSON");
    if (header_form(arg) != *header) return refuse("Dropbox-API-Arg not canonical: " + *header);
    if (endpoint != "files/download" &&
        request.header("Content-Type") != "application/octet-stream") {
      return refuse("content type " + request.header("Content-Type").value_or("none"));
    }
  } else {
    if (request.header("Content-Type") != "application/json") {
      return refuse("content type " + request.header("Content-Type").value_or("none"));
    }
    arg = json::parse(request.body, nullptr, false);
    if (arg.is_discarded()) return refuse("body not JSON");
    if (arg.dump() != request.body) return refuse("body not compact and sorted: " + request.body);
  }

  auto item_at = [&](const std::string& path) -> std::optional<FakeItem> {
    if (path.empty()) return s.store.get(s.store.root());
    if (!path.starts_with('/')) return std::nullopt;
    return s.store.resolve(path);
  };
  auto metadata = [&](const FakeItem& item) {
    json out{{".tag", item.is_dir ? "folder" : "file"}, {"name", item.name}, {"id", item.id}};
    if (!item.is_dir) {
      out["size"] = item.bytes.size();
      out["client_modified"] = utc_seconds(item.modified);
    }
    return out;
  };
  // Creates the folders of a path that are missing; the last one's id, or none when a file is
  // in the way.
  auto make_folders = [&](const std::string& path) -> std::optional<std::string> {
    std::string current = s.store.root();
    std::size_t pos = 1;
    while (pos <= path.size() && !path.empty()) {
      const std::size_t slash = path.find('/', pos);
      const std::string name =
          path.substr(pos, slash == std::string::npos ? path.npos : slash - pos);
      pos = slash == std::string::npos ? path.size() + 1 : slash + 1;
      auto found = s.store.find(current, name);
      if (found.empty()) {
        current = s.store.add_folder(current, name);
      } else if (!found.front().is_dir) {
        return std::nullopt;
      } else {
        current = found.front().id;
      }
    }
    return current;
  };
  auto write_file = [&](const std::string& path, std::string bytes) -> FakeResponse {
    const auto [parent_path, name] = dropbox_split_parent(path);
    auto parent = make_folders(parent_path);
    if (!parent) return conflict("path/conflict/file/..");
    auto existing = s.store.find(*parent, name);
    std::string id;
    if (existing.empty()) {
      id = s.store.add_file(*parent, name, std::move(bytes));
    } else if (existing.front().is_dir) {
      return conflict("path/conflict/folder/..");
    } else {
      id = existing.front().id;
      s.store.write(id, std::move(bytes));
    }
    return FakeResponse::json(metadata(*s.store.get(id)).dump());
  };
  auto commit_ok = [&](const json& commit) {
    return commit.is_object() && commit.value("autorename", true) == false &&
           commit.contains("client_modified") && commit.contains("path") &&
           commit.value("mode", json()) == json{{".tag", "overwrite"}};
  };

  if (endpoint == "users/get_current_account") {
    if (!arg.is_null()) return refuse("argument " + arg.dump());
    return FakeResponse::json(
        R"({"account_id":"dbid:1","email":"alice@example.com","name":{"display_name":"Alice Example"}})");
  }
  if (endpoint == "files/list_folder" || endpoint == "files/list_folder/continue") {
    std::string folder_id;
    std::size_t offset = 0;
    std::size_t limit = s.page_size;
    if (endpoint == "files/list_folder") {
      if (arg.value("recursive", true)) return refuse("recursive listing");
      auto folder = item_at(arg.value("path", std::string("?")));
      if (!folder) return conflict("path/not_found/..");
      if (!folder->is_dir) return conflict("path/not_folder/..");
      folder_id = folder->id;
      limit = std::min<std::size_t>(limit, arg.value("limit", 1000));
    } else {
      const std::string cursor = arg.value("cursor", std::string());
      const auto colon = cursor.find(':', 2);
      if (!cursor.starts_with("c:") || colon == std::string::npos) return conflict("reset/..");
      folder_id = cursor.substr(2, colon - 2);
      const auto rest = cursor.substr(colon + 1);
      const auto second = rest.find(':');
      offset = std::stoul(rest.substr(0, second));
      limit = std::stoul(rest.substr(second + 1));
    }
    const auto children = s.store.children(folder_id);
    json entries = json::array();
    for (std::size_t i = offset; i < children.size() && i < offset + limit; ++i) {
      entries.push_back(metadata(children[i]));
    }
    const std::size_t next = offset + entries.size();
    json reply{{"entries", entries},
               {"cursor", fmt::format("c:{}:{}:{}", folder_id, next, limit)},
               {"has_more", next < children.size()}};
    return FakeResponse::json(reply.dump());
  }
  if (endpoint == "files/get_metadata") {
    const std::string path = arg.value("path", std::string("?"));
    if (path.empty()) return refuse("metadata of the root");
    auto item = item_at(path);
    if (!item) return conflict("path/not_found/..");
    return FakeResponse::json(metadata(*item).dump());
  }
  if (endpoint == "files/create_folder_v2") {
    if (arg.value("autorename", true)) return refuse("autorename");
    const std::string path = arg.value("path", std::string());
    if (auto existing = item_at(path)) {
      return conflict(existing->is_dir ? "path/conflict/folder/.." : "path/conflict/file/..");
    }
    auto made = make_folders(path);
    if (!made) return conflict("path/conflict/file/..");
    return FakeResponse::json(json{{"metadata", metadata(*s.store.get(*made))}}.dump());
  }
  if (endpoint == "files/delete_v2") {
    auto item = item_at(arg.value("path", std::string("?")));
    if (!item || item->id == s.store.root()) return conflict("path_lookup/not_found/..");
    s.store.remove(item->id);
    return FakeResponse::json(json{{"metadata", metadata(*item)}}.dump());
  }
  if (endpoint == "files/move_v2") {
    if (arg.value("autorename", true)) return refuse("autorename");
    auto from = item_at(arg.value("from_path", std::string("?")));
    if (!from || from->id == s.store.root()) return conflict("from_lookup/not_found/..");
    const std::string to = arg.value("to_path", std::string());
    if (auto target = item_at(to)) {
      return conflict(target->is_dir ? "to/conflict/folder/.." : "to/conflict/file/..");
    }
    const auto [parent_path, name] = dropbox_split_parent(to);
    auto parent = item_at(parent_path);
    if (!parent || !parent->is_dir) return conflict("to/not_found/..");
    s.store.move(from->id, parent->id);
    s.store.rename(from->id, name);
    return FakeResponse::json(json{{"metadata", metadata(*s.store.get(from->id))}}.dump());
  }
  if (endpoint == "files/download") {
    auto item = item_at(arg.value("path", std::string("?")));
    if (!item || item->is_dir) return conflict("path/not_found/..");
    const std::string& bytes = item->bytes;
    FakeResponse reply = FakeResponse::text(200, bytes, "application/octet-stream");
    if (auto range = request.header("Range")) {
      if (!range->starts_with("bytes=") || !range->ends_with("-")) return refuse("range " + *range);
      const std::uint64_t from = std::stoull(range->substr(6));
      if (from >= bytes.size()) {
        return FakeResponse::text(416, "", "")
            .with_header("Content-Range", fmt::format("bytes */{}", bytes.size()));
      }
      reply = FakeResponse::text(206, bytes.substr(from), "application/octet-stream")
                  .with_header("Content-Range",
                               fmt::format("bytes {}-{}/{}", from, bytes.size() - 1, bytes.size()));
    }
    reply.headers.emplace_back("Dropbox-API-Result", header_form(metadata(*item)));
    return reply;
  }
  if (endpoint == "files/upload") {
    if (!commit_ok(arg)) return refuse("commit " + arg.dump());
    return write_file(arg["path"].get<std::string>(), request.body);
  }
  if (endpoint == "files/upload_session/start") {
    if (request.header("Dropbox-API-Arg") != "{}") return refuse("start argument");
    if (!request.body.empty()) return refuse("start body");
    const std::string id = "session-" + std::to_string(s.next_session++);
    s.sessions[id] = {};
    return FakeResponse::json(json{{"session_id", id}}.dump());
  }
  const json cursor = arg.value("cursor", json());
  const std::string session_id = cursor.value("session_id", std::string());
  auto session = s.sessions.find(session_id);
  if (session == s.sessions.end()) return conflict("not_found/..");
  if (cursor.value("offset", std::uint64_t{0}) != session->second.bytes.size()) {
    return conflict(fmt::format("incorrect_offset/{}/..", session->second.bytes.size()));
  }
  if (endpoint == "files/upload_session/append_v2") {
    if (session->second.closed) return conflict("closed/..");
    session->second.bytes += request.body;
    session->second.closed = arg.value("close", false);
    return FakeResponse::json("null");
  }
  if (endpoint == "files/upload_session/finish") {
    if (!request.body.empty()) return refuse("finish body");
    if (!session->second.closed) return refuse("finish of a session never closed");
    const json commit = arg.value("commit", json());
    if (!commit_ok(commit)) return refuse("commit " + commit.dump());
    std::string bytes = std::move(session->second.bytes);
    s.sessions.erase(session);
    return write_file(commit["path"].get<std::string>(), std::move(bytes));
  }
  return refuse("unknown endpoint");
}

}  // namespace quillon::test
