#include "support/fake_jottacloud.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <map>
#include <mutex>
#include <set>

#include "support/wire_text.hpp"

namespace quillon::test {

using nlohmann::json;

namespace {

constexpr const char* kDevice = "Jotta";
constexpr const char* kMount = "Archive";

std::string jottacloud_xml_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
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
      default:
        out += c;
    }
  }
  return out;
}

std::vector<std::string> jottacloud_split_path(std::string_view path) {
  std::vector<std::string> out;
  while (!path.empty()) {
    const auto slash = path.find('/');
    const auto piece = path.substr(0, slash);
    if (!piece.empty()) out.push_back(percent_decode(piece, false));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

std::string join_path(const std::vector<std::string>& segments, std::size_t from = 0) {
  std::string out;
  for (std::size_t i = from; i < segments.size(); ++i) out += "/" + segments[i];
  return out.empty() ? "/" : out;
}

std::string jottacloud_time_text(std::chrono::system_clock::time_point time) {
  return fmt::format("{:%Y-%m-%d-T%H:%M:%S}Z", std::chrono::floor<std::chrono::seconds>(time));
}

FakeResponse json_reply(const json& value, std::uint16_t status = 200) {
  return FakeResponse::json(value.dump(), status);
}

}  // namespace

struct FakeJottacloud::State {
  mutable std::mutex mutex;
  std::set<std::string> access;
  std::set<std::string> refresh;
  std::set<std::string> secrets;
  int issued = 0;
  int login_tokens = 0;
  bool refuse_refreshes = false;
  std::vector<std::string> grants;
  std::vector<std::string> forms;
  std::set<std::string> deleted;     // item ids moved to the trash
  std::set<std::string> incomplete;  // file ids whose upload never finished
  std::string upload_base;
  json allocation_extra = json::object();
  bool ignore_ranges = false;
  std::vector<json> allocations;
  struct Pending {
    std::string path;
    std::string md5;
    std::uint64_t bytes = 0;
    std::string received;
  };
  std::map<std::string, Pending> pending;  // upload id -> upload
  int uploads = 0;

  std::pair<std::string, std::string> issue() {
    ++issued;
    std::string access_token = fmt::format("jotta-access-{}", issued);
    std::string refresh_token = fmt::format("jotta-refresh-{}", issued);
    access.insert(access_token);
    refresh.insert(refresh_token);
    return {access_token, refresh_token};
  }
};

FakeJottacloud::FakeJottacloud(bool tls_uploads)
    : state_(std::make_shared<State>()), uploads_(FakeHttpService::Config{.tls = tls_uploads}) {
  // Another host than the API's: the platform's upload servers have names of their own.
  state_->upload_base = uploads_.base_url();
  state_->upload_base.replace(state_->upload_base.find("127.0.0.1"), 9, "localhost");
  service_.fallback([this](const RecordedRequest& request) { return answer(request); });
  uploads_.fallback([this](const RecordedRequest& request) { return answer_upload(request); });
}

std::string FakeJottacloud::well_known(const std::string& realm) const {
  return base_url() + "/auth/realms/" + realm + "/.well-known/openid-configuration";
}

std::string FakeJottacloud::login_token() {
  std::lock_guard lock(state_->mutex);
  const std::string secret = fmt::format("one-time-{}", ++state_->login_tokens);
  state_->secrets.insert(secret);
  const json token = {{"username", kUser},
                      {"well_known_link", well_known("jottacloud")},
                      {"auth_token", secret},
                      {"customer", "ignored"}};
  std::string text = base64(token.dump());
  for (char& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  while (text.ends_with('=')) text.pop_back();
  return text;
}

void FakeJottacloud::expire_access_tokens() {
  std::lock_guard lock(state_->mutex);
  state_->access.clear();
}

void FakeJottacloud::refuse_refreshes() {
  std::lock_guard lock(state_->mutex);
  state_->refuse_refreshes = true;
}

std::pair<std::string, std::string> FakeJottacloud::issue_tokens() {
  std::lock_guard lock(state_->mutex);
  return state_->issue();
}

std::vector<std::string> FakeJottacloud::grants() const {
  std::lock_guard lock(state_->mutex);
  return state_->grants;
}

std::vector<std::string> FakeJottacloud::token_forms() const {
  std::lock_guard lock(state_->mutex);
  return state_->forms;
}

std::string FakeJottacloud::add_folder(const std::string& path) {
  return store_.make_folders(path);
}

std::string FakeJottacloud::add_file(const std::string& path, std::string bytes) {
  return store_.put_file(path, std::move(bytes));
}

void FakeJottacloud::mark_deleted(const std::string& path) {
  std::lock_guard lock(state_->mutex);
  if (auto item = store_.resolve(path)) state_->deleted.insert(item->id);
}

void FakeJottacloud::mark_incomplete(const std::string& path) {
  std::lock_guard lock(state_->mutex);
  if (auto item = store_.resolve(path)) state_->incomplete.insert(item->id);
}

std::optional<std::string> FakeJottacloud::file(const std::string& path) const {
  auto item = store_.resolve(path);
  std::lock_guard lock(state_->mutex);
  if (!item || item->is_dir || state_->deleted.contains(item->id)) return std::nullopt;
  return item->bytes;
}

bool FakeJottacloud::exists(const std::string& path) const {
  auto item = store_.resolve(path);
  std::lock_guard lock(state_->mutex);
  return item && !state_->deleted.contains(item->id);
}

bool FakeJottacloud::deleted(const std::string& path) const {
  auto item = store_.resolve(path);
  std::lock_guard lock(state_->mutex);
  return item && state_->deleted.contains(item->id);
}

void FakeJottacloud::add_partial_upload(const std::string& path, const std::string& whole,
                                        std::size_t received) {
  std::lock_guard lock(state_->mutex);
  state_->pending[fmt::format("up{}", ++state_->uploads)] =
      State::Pending{path, md5_hex(whole), whole.size(), whole.substr(0, received)};
}

void FakeJottacloud::set_upload_base(std::string base) {
  std::lock_guard lock(state_->mutex);
  state_->upload_base = std::move(base);
}

void FakeJottacloud::set_allocation_extra(json extra) {
  std::lock_guard lock(state_->mutex);
  state_->allocation_extra = std::move(extra);
}

void FakeJottacloud::ignore_ranges(bool ignore) {
  std::lock_guard lock(state_->mutex);
  state_->ignore_ranges = ignore;
}

std::vector<json> FakeJottacloud::allocations() const {
  std::lock_guard lock(state_->mutex);
  return state_->allocations;
}

std::vector<RecordedRequest> FakeJottacloud::data_requests() const { return uploads_.requests(); }

FakeResponse FakeJottacloud::answer(const RecordedRequest& request) {
  const std::vector<std::string> parts = jottacloud_split_path(request.path);
  // The sign-in realm: /auth/realms/{realm}/...
  if (parts.size() >= 3 && parts[0] == "auth" && parts[1] == "realms") {
    const std::string realm_base = base_url() + "/auth/realms/" + parts[2];
    if (request.path.ends_with("/.well-known/openid-configuration")) {
      return json_reply({{"token_endpoint", realm_base + "/protocol/openid-connect/token"},
                         {"authorization_endpoint", realm_base + "/protocol/openid-connect/auth"}});
    }
    if (request.method == "POST" && request.path.ends_with("/protocol/openid-connect/token")) {
      std::map<std::string, std::string> form;
      for (auto& [key, value] : query_pairs(request.body)) form[key] = value;
      std::lock_guard lock(state_->mutex);
      state_->forms.push_back(request.body);
      const std::string grant = form["grant_type"];
      bool good = false;
      if (grant == "password") {
        good = form["client_id"] == "tjgogrie" && form["scope"] == "openid offline_access" &&
               form["username"] == kUser && state_->secrets.erase(form["password"]) == 1;
      } else if (grant == "refresh_token") {
        good = !state_->refuse_refreshes && state_->refresh.erase(form["refresh_token"]) == 1;
      }
      if (!good) return json_reply({{"error", "invalid_grant"}}, 400);
      state_->grants.push_back(grant);
      const auto [access, refresh] = state_->issue();
      return json_reply({{"access_token", access},
                         {"token_type", "bearer"},
                         {"refresh_token", refresh},
                         {"expires_in", 3600}});
    }
    return FakeResponse::text(404, "no such realm page");
  }

  {
    const auto token = auth_token(request, "Bearer");
    std::lock_guard lock(state_->mutex);
    if (!token || !state_->access.contains(*token)) {
      return json_reply({{"error", "invalid_token"}}, 401);
    }
  }
  if (request.path == "/account/v1/customer") {
    return json_reply({{"username", kUser}, {"email", kEmail}, {"quota", 1}});
  }
  if (request.path == "/files/v1/allocate" && request.method == "POST") {
    const json body = json::parse(request.body, nullptr, false);
    std::lock_guard lock(state_->mutex);
    state_->allocations.push_back(body);
    const std::string prefix = fmt::format("/jfs/{}/{}/", kDevice, kMount);
    if (!body.is_object() || body.size() != 5 || !body["bytes"].is_number_unsigned() ||
        !body["md5"].is_string() || !body["path"].is_string() ||
        !body["path"].get<std::string>().starts_with(prefix)) {
      return json_reply({{"error", "bad allocation"}}, 400);
    }
    const std::string path = "/" + body["path"].get<std::string>().substr(prefix.size());
    if (store_.file_above(path)) return json_reply({{"error", "a file stands on the path"}}, 409);
    const std::string md5 = body["md5"];
    const std::uint64_t bytes = body["bytes"];
    // Content the platform holds already makes the file at once.
    std::optional<std::string> known;
    std::vector<std::string> folders = {store_.root()};
    while (!folders.empty() && !known) {
      const std::string folder = folders.back();
      folders.pop_back();
      for (const auto& child : store_.children(folder)) {
        if (child.is_dir) {
          folders.push_back(child.id);
        } else if (!state_->incomplete.contains(child.id) && md5_hex(child.bytes) == md5) {
          known = child.bytes;
        }
      }
    }
    json reply;
    if (known && known->size() == bytes) {
      add_file(path, *known);
      reply = {{"state", "COMPLETED"}};
    } else {
      std::string id;
      for (auto& [key, upload] : state_->pending) {
        if (upload.path == path && upload.md5 == md5 && upload.bytes == bytes) id = key;
      }
      if (id.empty()) {
        id = fmt::format("up{}", ++state_->uploads);
        state_->pending[id] = State::Pending{path, md5, bytes, {}};
      }
      reply = {{"state", "INCOMPLETE"},
               {"upload_url", state_->upload_base + "/upload/" + id},
               {"resume_pos", state_->pending[id].received.size()}};
    }
    for (const auto& [key, value] : state_->allocation_extra.items()) reply[key] = value;
    return json_reply(reply);
  }

  // The file-system interface: /jfs/{user}/{device}/{mount}/{path...}
  if (parts.size() < 4 || parts[0] != "jfs" || parts[1] != kUser || parts[2] != kDevice ||
      parts[3] != kMount) {
    return FakeResponse::text(404, "no such device or mount point");
  }
  const std::string path = join_path(parts, 4);
  const auto query = query_pairs(request.query);
  auto item = store_.resolve(path);
  auto node_xml = [&](const FakeItem& node, bool with_children) {
    std::lock_guard lock(state_->mutex);
    auto attributes = [&](const FakeItem& x) {
      return fmt::format(R"( name="{}"{})", jottacloud_xml_escape(x.name),
                         state_->deleted.contains(x.id) ? R"( deleted="true")" : "");
    };
    auto revision = [&](const FakeItem& x) {
      return fmt::format(
          "<currentRevision><state>{}</state><size>{}</size><modified>{}</modified>"
          "</currentRevision>",
          state_->incomplete.contains(x.id) ? "INCOMPLETE" : "COMPLETED", x.bytes.size(),
          jottacloud_time_text(x.modified));
    };
    if (!node.is_dir) {
      return fmt::format("<?xml version=\"1.0\"?><file{}>{}</file>", attributes(node),
                         revision(node));
    }
    std::string folders, files;
    if (with_children) {
      for (const auto& child : store_.children(node.id)) {
        if (child.is_dir) {
          folders += fmt::format("<folder{}/>", attributes(child));
        } else {
          files += fmt::format("<file{}>{}</file>", attributes(child), revision(child));
        }
      }
    }
    return fmt::format(
        "<?xml version=\"1.0\"?><folder{}><path>{}</path><folders>{}</folders>"
        "<files>{}</files></folder>",
        attributes(node), jottacloud_xml_escape(path), folders, files);
  };

  if (request.method == "GET") {
    if (!item) return FakeResponse::text(404, "no such item");
    for (const auto& [key, value] : query) {
      if (key == "mode" && value == "bin") {
        if (item->is_dir) return FakeResponse::text(404, "a folder has no content");
        const bool ignore = [&] {
          std::lock_guard lock(state_->mutex);
          return state_->ignore_ranges;
        }();
        return serve_bytes(request, item->bytes, ignore ? RangePlay::Ignore : RangePlay::Honour);
      }
    }
    return FakeResponse::xml(node_xml(*item, true));
  }
  if (request.method != "POST" || query.size() != 1) return FakeResponse::text(400, "bad request");
  const auto& [key, value] = query.front();
  if (key == "mkDir" && value == "true") {
    const std::string id = add_folder(path);
    if (id.empty()) return FakeResponse::text(409, "a file stands on the path");
    return FakeResponse::xml(node_xml(*store_.get(id), false), 201);
  }
  if (!item) return FakeResponse::text(404, "no such item");
  const bool folder_key = key == "dlDir" || key == "rmDir" || key == "mvDir";
  if (folder_key != item->is_dir) return FakeResponse::text(400, "wrong kind of item");
  if ((key == "dl" || key == "dlDir") && value == "true") {
    std::lock_guard lock(state_->mutex);
    state_->deleted.insert(item->id);
    return FakeResponse::text(200, "");
  }
  if ((key == "rm" || key == "rmDir") && value == "true") {
    store_.remove(item->id);
    return FakeResponse::text(200, "");
  }
  if (key == "mv" || key == "mvDir") {
    // The target is "/{user}/{device}/{mount}/{path...}"; whatever is there is replaced.
    const auto target = jottacloud_split_path(value);
    if (target.size() < 4 || target[0] != kUser || target[1] != kDevice || target[2] != kMount) {
      return FakeResponse::text(400, "bad target");
    }
    const std::string target_path = join_path(target, 3);
    const auto slash = target_path.rfind('/');
    const std::string parent = add_folder(target_path.substr(0, slash));
    const std::string name = target_path.substr(slash + 1);
    for (const auto& old : store_.find(parent, name)) {
      if (old.id != item->id) store_.remove(old.id);
    }
    store_.move(item->id, parent);
    store_.rename(item->id, name);
    return FakeResponse::xml(node_xml(*store_.get(item->id), false));
  }
  return FakeResponse::text(400, "unknown change");
}

FakeResponse FakeJottacloud::answer_upload(const RecordedRequest& request) {
  if (request.method != "POST" || !request.path.starts_with("/upload/")) {
    return FakeResponse::text(404, "no such upload");
  }
  std::unique_lock lock(state_->mutex);
  if (const auto token = auth_token(request, "Bearer"); token && !state_->access.contains(*token)) {
    return json_reply({{"error", "invalid_token"}}, 401);
  }
  const auto found = state_->pending.find(request.path.substr(8));
  if (found == state_->pending.end()) return FakeResponse::text(404, "no such upload");
  State::Pending& upload = found->second;
  const std::uint64_t offset = upload.received.size();
  const auto range = request.header("Range");
  const std::string wanted_range =
      fmt::format("bytes={}-{}", offset, upload.bytes == 0 ? 0 : upload.bytes - 1);
  if ((offset > 0) != range.has_value() || (range && *range != wanted_range) ||
      request.header("Content-Length") != std::to_string(upload.bytes - offset) ||
      request.body.size() != upload.bytes - offset) {
    return json_reply({{"error", "the upload does not continue where the server stands"}}, 400);
  }
  upload.received += request.body;
  if (md5_hex(upload.received) != upload.md5) {
    state_->pending.erase(found);
    return json_reply({{"error", "checksum mismatch"}}, 400);
  }
  const std::string path = upload.path;
  std::string bytes = std::move(upload.received);
  state_->pending.erase(found);
  lock.unlock();
  add_file(path, std::move(bytes));
  return json_reply({{"md5", "ok"}}, 201);
}

}  // namespace quillon::test
