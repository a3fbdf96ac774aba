#include "support/fake_pikpak.hpp"

#include <fmt/format.h>

#include "support/fake_drive_kit.hpp"
#include "support/wire_text.hpp"

namespace quillon::test {

namespace {

using nlohmann::json;

constexpr const char* kClientId = "Qh3TrWz7KcVd2LsE";
constexpr const char* kPackage = "pikpak.example";

std::string sha1_of(std::string_view bytes) { return digest_of("SHA1", bytes); }

// The content hash as the service computes it: SHA-1 over the SHA-1s of the blocks.
std::string content_hash(const std::string& bytes) {
  const std::uint64_t size = bytes.size();
  std::uint64_t block = 256u << 10;
  if (size > (128u << 20)) block = 512u << 10;
  if (size > (256u << 20)) block = 1u << 20;
  if (size > (512u << 20)) block = 2u << 20;
  std::string joined;
  for (std::uint64_t at = 0; at < size; at += block) joined += sha1_of(bytes.substr(at, block));
  std::string hex = hex_of(sha1_of(joined));
  for (auto& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return hex;
}

FakeResponse pikpak_error(std::uint16_t status, const std::string& code,
                          const std::string& text = "") {
  json body{{"error", code}};
  if (!text.empty()) body["error_description"] = text;
  return FakeResponse::json(body.dump(), status);
}

json item_json(const FakeItem& item, const std::string& root) {
  json out{{"id", item.id},
           {"name", item.name},
           {"parent_id", item.parent == root ? "" : item.parent},
           {"kind", item.is_dir ? "drive#folder" : "drive#file"},
           {"modified_time", utc_seconds(item.modified)}};
  if (!item.is_dir) out["size"] = std::to_string(item.bytes.size());
  return out;
}

}  // namespace

FakePikPak::FakePikPak(std::vector<std::string> salts) : state_(std::make_shared<State>()) {
  state_->salts = std::move(salts);
  state_->device_id = md5_hex(kUser);
  service_.fallback([state = state_, base = service_.base_url()](const RecordedRequest& r) {
    return answer(*state, base, r);
  });
}

void FakePikPak::set_captcha_lifetime(json value) {
  std::lock_guard lock(state_->mutex);
  state_->captcha_lifetime = std::move(value);
}
void FakePikPak::set_page_size(std::size_t size) {
  std::lock_guard lock(state_->mutex);
  state_->page_size = size;
}
void FakePikPak::set_task_polls(unsigned polls) {
  std::lock_guard lock(state_->mutex);
  state_->task_polls = polls;
}
void FakePikPak::know_content(const std::string& hash) {
  std::lock_guard lock(state_->mutex);
  state_->known.insert(hash);
}
void FakePikPak::expire_tokens() {
  std::lock_guard lock(state_->mutex);
  state_->access_tokens.clear();
}
void FakePikPak::use_bucket(std::string bucket, std::string access_key, std::string secret) {
  std::lock_guard lock(state_->mutex);
  state_->bucket = std::move(bucket);
  state_->access_key = std::move(access_key);
  state_->secret = std::move(secret);
}
std::vector<std::string> FakePikPak::bucket_keys() const {
  std::lock_guard lock(state_->mutex);
  return state_->keys;
}
std::string FakePikPak::device_id() const {
  std::lock_guard lock(state_->mutex);
  return state_->device_id;
}
std::vector<std::string> FakePikPak::problems() const {
  std::lock_guard lock(state_->mutex);
  return state_->problems;
}
std::size_t FakePikPak::captchas() const {
  std::lock_guard lock(state_->mutex);
  return state_->captchas;
}
std::size_t FakePikPak::sign_ins() const {
  std::lock_guard lock(state_->mutex);
  return state_->sign_ins;
}
std::size_t FakePikPak::renewals() const {
  std::lock_guard lock(state_->mutex);
  return state_->renewals;
}
std::vector<std::string> FakePikPak::actions() const {
  std::lock_guard lock(state_->mutex);
  return state_->actions;
}

FakeResponse FakePikPak::answer(State& s, const std::string& base, const RecordedRequest& request) {
  std::lock_guard lock(s.mutex);
  auto refuse = [&](std::string why) {
    s.problems.push_back(request.method + " " + request.target + ": " + why);
    return FakeResponse::text(400, "bad request");
  };
  const auto& path = request.path;
  const std::string root = s.store.root();

  // The bucket: path style below the service's own address.
  if (path.starts_with("/bucket/")) {
    const std::string key = percent_decode(path.substr(8), false);
    const auto auth = request.header("Authorization").value_or("");
    const std::string signed_headers =
        request.has_header("x-amz-security-token")
            ? "host;x-amz-content-sha256;x-amz-date;x-amz-security-token"
            : "host;x-amz-content-sha256;x-amz-date";
    if (!auth.starts_with("AWS4-HMAC-SHA256 Credential=STSKEY/") ||
        auth.find("/pikpak/s3/aws4_request, SignedHeaders=" + signed_headers + ", Signature=") ==
            std::string::npos ||
        request.header("x-amz-content-sha256") != "UNSIGNED-PAYLOAD" ||
        request.has_header("x-captcha-token") || request.has_header("x-client-id")) {
      return refuse("bucket request not signed as the bucket wants");
    }
    const auto file = s.pending.find(key);
    if (file == s.pending.end()) return FakeResponse::text(404, "NoSuchKey");
    const auto pairs = query_pairs(request.query);
    s.actions.push_back(request.method + " " + request.target.substr(0, request.target.find('?')) +
                        (request.query.empty() ? "" : "?" + request.query));
    if (request.method == "PUT" && request.query.empty()) {
      if (content_hash(request.body) != s.hashes[file->second]) return refuse("content hash");
      s.store.write(file->second, request.body);
      return FakeResponse::text(200, "").with_header("ETag", "\"e\"");
    }
    if (request.method == "POST" && request.query == "uploads") {
      const std::string id = fmt::format("up/{}+x", s.next++);
      s.parts[id];
      return FakeResponse::xml(
          "<?xml version=\"1.0\"?><InitiateMultipartUploadResult><Bucket>bucket</Bucket>"
          "<Key>" +
          key + "</Key><UploadId>" + id + "</UploadId></InitiateMultipartUploadResult>");
    }
    if (pairs.empty()) return refuse("bucket query");
    const std::string id = pairs.back().first == "uploadId" ? pairs.back().second : "";
    if (!s.parts.contains(id)) return FakeResponse::text(404, "NoSuchUpload");
    if (request.method == "PUT" && pairs.size() == 2 && pairs[0].first == "partNumber") {
      const int number = std::stoi(pairs[0].second);
      s.parts[id][number] = request.body;
      return FakeResponse::text(200, "").with_header("ETag", fmt::format("\"&p{}\"", number));
    }
    if (request.method == "POST" && pairs.size() == 1) {
      std::string whole;
      std::string expected = "<CompleteMultipartUpload>";
      for (const auto& [number, bytes] : s.parts[id]) {
        whole += bytes;
        expected +=
            fmt::format("<Part><PartNumber>{}</PartNumber><ETag>&quot;&amp;p{}&quot;</ETag></Part>",
                        number, number);
      }
      if (request.body != expected + "</CompleteMultipartUpload>") {
        return refuse("completion body " + request.body);
      }
      if (content_hash(whole) != s.hashes[file->second]) return refuse("content hash");
      s.store.write(file->second, whole);
      s.parts.erase(id);
      return FakeResponse::xml("<CompleteMultipartUploadResult/>");
    }
    if (request.method == "DELETE" && pairs.size() == 1) {
      s.parts.erase(id);
      return FakeResponse::text(204, "");
    }
    return refuse("bucket request");
  }
  if (path.starts_with("/content/")) {
    if (request.has_header("Authorization") || request.has_header("x-captcha-token")) {
      return refuse("a credential went with the download");
    }
    const auto item = s.store.get(path.substr(9));
    if (!item || item->is_dir) return FakeResponse::text(404, "not found");
    return serve_bytes(request, item->bytes);
  }

  // Every request to the service names the client.
  if (request.header("x-client-id") != kClientId || request.header("x-client-version") != "2.0.0" ||
      request.header("x-device-id") != s.device_id ||
      request.header("Referer") != std::string("https://") + kPackage + "/" ||
      !request.header("User-Agent").value_or("").starts_with("Mozilla/5.0")) {
    return refuse("client identity headers");
  }
  json body;
  if (!request.body.empty() && request.header("Content-Type") == "application/json") {
    body = json::parse(request.body, nullptr, false);
  }
  if (!body.is_object()) body = json::object();

  if (request.method == "POST" && path == "/v1/shield/captcha/init") {
    if (body.value("client_id", "") != kClientId || body.value("device_id", "") != s.device_id ||
        !body.contains("captcha_token")) {
      return refuse("captcha body");
    }
    const std::string action = body.value("action", "");
    const json meta = body.value("meta", json());
    if (action == "POST:/v1/auth/signin") {
      if (meta != json{{"username", kUser}}) return refuse("sign-in captcha meta");
    } else {
      const std::string timestamp = meta.value("timestamp", "");
      std::string text = std::string(kClientId) + "2.0.0" + kPackage + s.device_id + timestamp;
      for (const auto& salt : s.salts) text = md5_hex(text + salt);
      if (meta.value("captcha_sign", "") != "1." + text ||
          meta.value("client_version", "") != "2.0.0" ||
          meta.value("package_name", "") != kPackage || !meta.contains("user_id")) {
        return refuse("captcha meta " + meta.dump());
      }
    }
    const std::string token = fmt::format("cap-{}", ++s.captchas);
    s.captcha_tokens.insert(token);
    return FakeResponse::json(
        json{{"captcha_token", token}, {"expires_in", s.captcha_lifetime}}.dump());
  }
  if (request.method == "POST" && path == "/v1/auth/signin") {
    if (!s.captcha_tokens.contains(request.header("x-captcha-token").value_or(""))) {
      return pikpak_error(400, "captcha_invalid");
    }
    ++s.sign_ins;
    if (body != json{{"client_id", kClientId}, {"password", kPassword}, {"username", kUser}}) {
      return pikpak_error(400, "invalid_account_or_password", "The account or password is wrong");
    }
    const std::string access = fmt::format("access-{}", s.next++);
    const std::string refresh = fmt::format("refresh-{}", s.next++);
    s.access_tokens.insert(access);
    s.refresh_tokens.insert(refresh);
    return FakeResponse::json(json{
        {"access_token", access},
        {"token_type", "Bearer"},
        {"refresh_token", refresh},
        {"expires_in", 7200},
        {"sub", "user-7"}}.dump());
  }
  if (request.method == "POST" && path == "/v1/auth/token") {
    if (request.has_header("Authorization") || request.has_header("x-captcha-token")) {
      return refuse("credentials with the renewal");
    }
    const auto pairs = query_pairs(request.body);
    if (pairs.size() != 3 ||
        pairs[0] != std::pair<std::string, std::string>{"grant_type", "refresh_token"} ||
        pairs[1].first != "refresh_token" || pairs[2].second != kClientId) {
      return refuse("renewal form");
    }
    ++s.renewals;
    if (!s.refresh_tokens.contains(pairs[1].second)) return pikpak_error(400, "invalid_grant");
    const std::string access = fmt::format("access-{}", s.next++);
    s.access_tokens.insert(access);
    return FakeResponse::json(json{{"access_token", access}, {"token_type", "Bearer"}}.dump());
  }

  // The drive API.
  const auto bearer = auth_token(request, "Bearer");
  if (!bearer || !s.access_tokens.contains(*bearer)) return pikpak_error(401, "unauthenticated");
  if (!s.captcha_tokens.contains(request.header("x-captcha-token").value_or(""))) {
    return pikpak_error(400, "captcha_invalid");
  }
  auto folder_of = [&](const std::string& id) -> std::optional<FakeItem> {
    auto item = s.store.get(id.empty() ? root : id);
    if (!item || !item->is_dir) return std::nullopt;
    return item;
  };
  auto new_task = [&]() {
    const std::string id = fmt::format("task-{}", s.next++);
    s.tasks[id] = s.task_polls;
    return id;
  };

  if (request.method == "GET" && path == "/drive/v1/files") {
    const auto pairs = query_pairs(request.query);
    std::map<std::string, std::string> q(pairs.begin(), pairs.end());
    if (pairs.size() < 5 || pairs[0].first != "thumbnail_size" || q["limit"] != "500" ||
        q["filters"] != R"({"phase":{"eq":"PHASE_TYPE_COMPLETE"},"trashed":{"eq":false}})" ||
        !q.contains("page_token") || pairs.back().first != "page_token") {
      return refuse("listing query");
    }
    const auto folder = folder_of(q["parent_id"]);
    if (!folder) return pikpak_error(404, "file_not_found");
    const auto children = s.store.children(folder->id);
    const std::size_t start = q["page_token"].empty() ? 0 : std::stoul(q["page_token"]);
    json files = json::array();
    for (std::size_t i = start; i < children.size() && i < start + s.page_size; ++i) {
      files.push_back(item_json(children[i], root));
    }
    json reply{{"files", files}};
    if (start + s.page_size < children.size()) {
      reply["next_page_token"] = std::to_string(start + s.page_size);
    }
    return FakeResponse::json(reply.dump());
  }
  if (request.method == "POST" && path == "/drive/v1/files") {
    const auto parent = folder_of(body.value("parent_id", ""));
    if (!parent) return pikpak_error(404, "file_not_found");
    const std::string name = body.value("name", "");
    if (!s.store.find(parent->id, name).empty()) return pikpak_error(400, "file_duplicated_name");
    if (body.value("kind", "") == "drive#folder") {
      if (body != json{{"folder_type", ""},
                       {"kind", "drive#folder"},
                       {"name", name},
                       {"parent_id", body["parent_id"]}}) {
        return refuse("folder body");
      }
      const std::string id = s.store.add_folder(parent->id, name);
      return FakeResponse::json(json{{"file", item_json(*s.store.get(id), root)}}.dump());
    }
    if (body.value("kind", "") != "drive#file" || body.value("folder_type", "") != "NORMAL" ||
        body.value("upload_type", "") != "UPLOAD_TYPE_RESUMABLE" ||
        body.value("resumable", json()) != json{{"provider", "PROVIDER_ALIYUN"}} ||
        !body["size"].is_number_unsigned() || body.value("hash", "").size() != 40) {
      return refuse("file body " + body.dump());
    }
    const std::string hash = body["hash"];
    const std::string id = s.store.add_file(parent->id, name, "");
    json file = item_json(*s.store.get(id), root);
    if (s.known.contains(hash)) {
      file["phase"] = "PHASE_TYPE_COMPLETE";
      return FakeResponse::json(json{{"file", file}}.dump());
    }
    file["phase"] = "PHASE_TYPE_PENDING";
    const std::string key = fmt::format("u/{}/{}", id, name);
    s.keys.push_back(key);
    s.pending[key] = id;
    s.hashes[id] = hash;
    return FakeResponse::json(json{{"file", file},
                                   {"task", {{"id", new_task()}}},
                                   {"resumable",
                                    {{"params",
                                      {{"bucket", s.bucket},
                                       {"key", key},
                                       {"endpoint", ""},
                                       {"access_key_id", s.access_key},
                                       {"access_key_secret", s.secret},
                                       {"security_token", "sts-token"}}}}}}
                                  .dump());
  }
  if (request.method == "GET" && path.starts_with("/drive/v1/tasks/")) {
    const auto task = s.tasks.find(path.substr(16));
    if (task == s.tasks.end()) return pikpak_error(404, "task_not_found");
    if (task->second > 0) {
      --task->second;
      return FakeResponse::json(R"({"phase":"PHASE_TYPE_RUNNING"})");
    }
    return FakeResponse::json(R"({"phase":"PHASE_TYPE_COMPLETE"})");
  }
  if (path.starts_with("/drive/v1/files/")) {
    const std::string id = path.substr(16);
    const auto item = s.store.get(id);
    if (!item || id == root) return pikpak_error(404, "file_not_found");
    if (request.method == "GET" && request.query == "usage=FETCH") {
      json details = item_json(*item, root);
      details["links"] = {{"application/octet-stream", {{"url", base + "/content/" + id}}}};
      return FakeResponse::json(details.dump());
    }
    if (request.method == "PATCH") {
      const std::string name = body.value("name", "");
      if (name.empty()) return refuse("rename body");
      s.store.rename(id, name);
      return FakeResponse::json(json{{"file", item_json(*s.store.get(id), root)}}.dump());
    }
    return refuse("file request");
  }
  if (request.method == "POST" && path.starts_with("/drive/v1/files:")) {
    const std::string action = path.substr(16);
    s.actions.push_back(action);
    if (!body.contains("ids") || !body["ids"].is_array()) return refuse("batch body");
    for (const auto& id : body["ids"]) {
      if (!id.is_string() || !s.store.get(id)) return pikpak_error(404, "file_not_found");
    }
    for (const std::string id : body["ids"]) {
      if (action == "batchTrash" || action == "batchDelete") {
        s.store.remove(id);
      } else if (action == "batchMove") {
        const auto to = folder_of(body["to"].value("parent_id", ""));
        if (!to) return pikpak_error(404, "file_not_found");
        s.store.move(id, to->id);
      } else {
        return refuse("batch action");
      }
    }
    return FakeResponse::json(json{{"task_id", new_task()}}.dump());
  }
  return refuse("unknown request");
}

}  // namespace quillon::test
