#include "support/fake_internxt.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "support/drive_crypto.hpp"

namespace quillon::test {

namespace dc = drive_crypto;
using nlohmann::json;

namespace {

constexpr const char* kSalt = "0a1b2c3d4e5f60718293a4b5c6d7e8f9";
constexpr const char* kMnemonic =
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
    "about";
constexpr const char* kUserId = "user-42";
constexpr const char* kBridgeUser = "bridge@example.com";

std::pair<std::string, std::string> internxt_split(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {name, ""};
  return {name.substr(0, dot), name.substr(dot + 1)};
}

std::string salted_hex(std::string_view passphrase, std::string_view plain) {
  return dc::hex(dc::salted_seal(passphrase, dc::random_bytes(8), plain));
}

std::string file_key(const std::string& bucket_key, const std::string& index) {
  return dc::sha512(bucket_key + index).substr(0, 32);
}

std::vector<std::string> parts_of(std::string_view path) {
  std::vector<std::string> out;
  for (std::size_t start = 1; start <= path.size();) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    out.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::string internxt_query_value(std::string_view query, std::string_view key) {
  for (std::size_t start = 0; start <= query.size();) {
    const std::size_t end = std::min(query.find('&', start), query.size());
    const std::string_view pair = query.substr(start, end - start);
    if (pair.starts_with(key) && pair.size() > key.size() && pair[key.size()] == '=') {
      return std::string(pair.substr(key.size() + 1));
    }
    start = end + 1;
  }
  return {};
}

FakeResponse internxt_error(std::uint16_t status, std::string message) {
  return FakeResponse::json(json{{"error", std::move(message)}}.dump(), status);
}

}  // namespace

FakeInternxt::FakeInternxt(FakeHttpService::Config service) : service_(std::move(service)) {
  salt_ = *dc::unhex(kSalt);
  const std::string seed = dc::pbkdf2("SHA512", kMnemonic, "mnemonic", 2048, 64);
  bucket_key_ = dc::sha512(seed + *dc::unhex(kBucket)).substr(0, 32);
  user_ = {{"mnemonic", salted_hex(kPassword, kMnemonic)},
           {"bucket", kBucket},
           {"rootFolderId", store_.root()},
           {"userId", kUserId},
           {"bridgeUser", kBridgeUser},
           {"email", kEmail}};
  top_ = {{"newToken", kToken}, {"token", "drive-token-old"}};
  service_.fallback([this](const RecordedRequest& request) { return answer(request); });
}

std::string FakeInternxt::bridge_auth() const {
  return "Basic " + dc::base64(std::string(kBridgeUser) + ":" + dc::hex(dc::sha256(kUserId)));
}

std::string FakeInternxt::store_content(const std::string& index, const std::string& cipher) {
  const std::string id = fmt::format("net{}", next_++);
  contents_[id] = Stored{index, cipher, dc::hex(dc::ripemd160(dc::sha256(cipher)))};
  return id;
}

std::string FakeInternxt::add_folder(const std::string& parent, const std::string& name) {
  std::lock_guard lock(mutex_);
  return store_.add_folder(parent, name);
}

std::string FakeInternxt::add_file(const std::string& parent, const std::string& name,
                                   const std::string& content) {
  std::lock_guard lock(mutex_);
  const std::string id = store_.add_file(parent, name, "");
  const auto [plain, type] = internxt_split(name);
  Record record{plain, type, "", content.size(), json::object()};
  if (!content.empty()) {
    const std::string index = dc::random_bytes(32);
    record.file_id =
        store_content(index, dc::ctr(file_key(bucket_key_, index), index.substr(0, 16), content));
  }
  records_[id] = std::move(record);
  return id;
}

void FakeInternxt::add_raw_item(const std::string& parent, bool folder, json item) {
  std::lock_guard lock(mutex_);
  raw_[parent + (folder ? "/folders" : "/files")].push_back(std::move(item));
}

std::optional<FakeInternxt::Record> FakeInternxt::record(const std::string& uuid) const {
  std::lock_guard lock(mutex_);
  auto it = records_.find(uuid);
  if (it == records_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> FakeInternxt::content(const std::string& uuid) const {
  std::lock_guard lock(mutex_);
  auto it = records_.find(uuid);
  if (it == records_.end()) return std::nullopt;
  if (it->second.file_id.empty()) return std::string();
  auto stored = contents_.find(it->second.file_id);
  if (stored == contents_.end()) return std::nullopt;
  const Stored& s = stored->second;
  return dc::ctr(file_key(bucket_key_, s.index), s.index.substr(0, 16), s.cipher);
}

std::optional<std::string> FakeInternxt::ciphertext(const std::string& uuid) const {
  std::lock_guard lock(mutex_);
  auto record = records_.find(uuid);
  if (record == records_.end()) return std::nullopt;
  auto stored = contents_.find(record->second.file_id);
  if (stored == contents_.end()) return std::nullopt;
  return stored->second.cipher;
}

void FakeInternxt::set_ciphertext(const std::string& uuid, std::string cipher) {
  std::lock_guard lock(mutex_);
  contents_[records_.at(uuid).file_id].cipher = std::move(cipher);
}

void FakeInternxt::set_listed_size(const std::string& uuid, json size) {
  std::lock_guard lock(mutex_);
  listed_sizes_[uuid] = std::move(size);
}

void FakeInternxt::set_two_factor(std::optional<std::string> code) {
  std::lock_guard lock(mutex_);
  two_factor_ = std::move(code);
}
void FakeInternxt::set_page_size(std::size_t size) {
  std::lock_guard lock(mutex_);
  page_size_ = size;
}
void FakeInternxt::set_keep_hash(bool keep) {
  std::lock_guard lock(mutex_);
  keep_hash_ = keep;
}
void FakeInternxt::set_sign_in_member(std::string name, json value, bool top) {
  std::lock_guard lock(mutex_);
  json& target = top ? top_ : user_;
  if (value.is_null()) {
    target.erase(name);
  } else {
    target[name] = std::move(value);
  }
}

json FakeInternxt::item_json(const FakeItem& item) const {
  const std::string time = "2024-05-01T12:34:56.789Z";
  if (item.is_dir) {
    return {{"uuid", item.id},   {"plainName", item.name}, {"status", "EXISTS"},
            {"updatedAt", time}, {"deleted", false},       {"removed", false}};
  }
  const Record& record = records_.at(item.id);
  json out = {
      {"uuid", item.id},          {"plainName", record.plain_name},      {"type", record.type},
      {"fileId", record.file_id}, {"size", std::to_string(record.size)}, {"status", "EXISTS"},
      {"modificationTime", time}};
  if (const auto listed = listed_sizes_.find(item.id); listed != listed_sizes_.end()) {
    if (listed->second.is_null()) {
      out.erase("size");
    } else {
      out["size"] = listed->second;
    }
  }
  return out;
}

FakeResponse FakeInternxt::answer(const RecordedRequest& request) {
  std::lock_guard lock(mutex_);
  json body;
  if (!request.body.empty() && !request.path.starts_with("/storage/")) {
    body = json::parse(request.body, nullptr, false);
    if (body.is_discarded()) return internxt_error(400, "body is not JSON");
  }
  if (request.path.starts_with("/drive/")) return drive(request, body);
  if (request.path.starts_with("/network/")) return network(request, body);
  if (request.path.starts_with("/storage/")) {
    if (request.has_header("Authorization"))
      return internxt_error(401, "storage takes no credentials");
    const auto parts = parts_of(request.path);
    if (request.method == "PUT" && parts.size() == 3) {
      auto& sent = parts_[parts[1]];
      const std::size_t n = std::stoul(parts[2]);
      if (sent.size() <= n) sent.resize(n + 1);
      sent[n] = request.body;
      return FakeResponse::text(200, "", "").with_header("ETag", fmt::format("\"etag-{}\"", n));
    }
    if (request.method == "GET" && parts.size() == 3 && parts[1] == "get") {
      auto stored = contents_.find(parts[2]);
      if (stored == contents_.end()) return internxt_error(404, "no such content");
      const std::string& cipher = stored->second.cipher;
      const auto range = request.header("Range");
      if (!range) return FakeResponse::text(200, cipher, "application/octet-stream");
      const std::uint64_t from = std::stoull(range->substr(6));
      if (from >= cipher.size()) return FakeResponse::text(416, "", "");
      return FakeResponse::text(206, cipher.substr(from), "application/octet-stream")
          .with_header("Content-Range",
                       fmt::format("bytes {}-{}/{}", from, cipher.size() - 1, cipher.size()));
    }
  }
  return internxt_error(404, "no route");
}

FakeResponse FakeInternxt::drive(const RecordedRequest& request, const json& body) {
  const std::string path = request.path.substr(6);  // without "/drive"
  const auto text = [&](const char* name) {
    return body.is_object() && body.contains(name) && body[name].is_string()
               ? body[name].get<std::string>()
               : std::string();
  };
  if (path == "/auth/login" && request.method == "POST") {
    if (text("email") != kEmail) return internxt_error(400, "unknown user");
    return FakeResponse::json(json{
        {"sKey", salted_hex(kAppSecret, dc::hex(salt_))},
        {"tfa",
         two_factor_.has_value()}}.dump());
  }
  if (path == "/auth/cli/login/access" && request.method == "POST") {
    const auto sent = dc::salted_open(kAppSecret, dc::unhex(text("password")).value_or(""));
    const std::string expected = dc::hex(dc::pbkdf2("SHA1", kPassword, salt_, 10000, 32));
    if (text("email") != kEmail || sent != expected) return internxt_error(401, "wrong password");
    if (two_factor_ ? text("tfa") != *two_factor_ : body.contains("tfa")) {
      return internxt_error(401, "wrong code");
    }
    json reply = top_;
    reply["user"] = user_;
    return FakeResponse::json(reply.dump());
  }
  if (request.header("Authorization") != std::string("Bearer ") + kToken) {
    return internxt_error(401, "not signed in");
  }
  const auto parts = parts_of(path);
  if (request.method == "GET" && parts.size() == 5 && parts[0] == "folders" && parts[1] == "v2" &&
      parts[2] == "content") {
    const std::string& uuid = parts[3];
    const bool folders = parts[4] == "folders";
    if (internxt_query_value(request.query, "limit") != "1000" ||
        internxt_query_value(request.query, "order") != "ASC") {
      return internxt_error(400, "bad query");
    }
    const auto folder = store_.get(uuid);
    if (!folder || !folder->is_dir) return internxt_error(404, "no such folder");
    std::vector<json> all;
    for (const FakeItem& item : store_.children(uuid)) {
      if (item.is_dir == folders) all.push_back(item_json(item));
    }
    if (auto raw = raw_.find(uuid + (folders ? "/folders" : "/files")); raw != raw_.end()) {
      all.insert(all.end(), raw->second.begin(), raw->second.end());
    }
    // Cursors hold characters that must be percent-encoded in the query.
    std::size_t from = 0;
    if (const std::string cursor = internxt_query_value(request.query, "cursor"); !cursor.empty()) {
      if (!cursor.starts_with("p%2B") || !cursor.ends_with("%2F%3D"))
        return internxt_error(400, "cursor");
      from = std::stoul(cursor.substr(4));
    }
    const std::size_t to = std::min(all.size(), from + page_size_);
    json reply = {{folders ? "folders" : "files",
                   json(std::vector<json>(all.begin() + static_cast<long>(from),
                                          all.begin() + static_cast<long>(to)))}};
    if (to < all.size()) reply["nextCursor"] = fmt::format("p+{}/=", to);
    return FakeResponse::json(reply.dump());
  }
  if (path == "/folders" && request.method == "POST") {
    const auto parent = store_.get(text("parentFolderUuid"));
    if (!parent || !parent->is_dir || text("plainName").empty() || text("creationTime").empty()) {
      return internxt_error(400, "bad folder");
    }
    const std::string id = store_.add_folder(parent->id, text("plainName"));
    return FakeResponse::json(json{{"uuid", id}, {"plainName", text("plainName")}}.dump());
  }
  if (path == "/files" && request.method == "POST") {
    if (request.header("internxt-version") != "v1.0.436") return internxt_error(400, "version");
    const auto folder = store_.get(text("folderUuid"));
    if (!folder || !folder->is_dir || text("bucket") != kBucket ||
        text("encryptVersion") != "03-aes") {
      return internxt_error(400, "bad record");
    }
    Record record{text("plainName"), text("type"), text("fileId"),
                  body.value("size", std::uint64_t{0}), body};
    if (!record.file_id.empty() && !contents_.contains(record.file_id)) {
      return internxt_error(400, "no such content");
    }
    const std::string name =
        record.type.empty() ? record.plain_name : record.plain_name + "." + record.type;
    for (const FakeItem& old : store_.find(folder->id, name)) {
      if (!old.is_dir) return internxt_error(409, "a file of that name exists");
    }
    const std::string id = store_.add_file(folder->id, name, "");
    records_[id] = std::move(record);
    return FakeResponse::json(json{{"uuid", id}}.dump(), 201);
  }
  if (parts.size() >= 2 && (parts[0] == "files" || parts[0] == "folders")) {
    const bool file = parts[0] == "files";
    const auto item = store_.get(parts[1]);
    if (!item || item->is_dir == file) return internxt_error(404, "no such item");
    if (request.method == "DELETE" && parts.size() == 2) {
      store_.remove(item->id);
      records_.erase(item->id);
      return FakeResponse::text(200, "", "");
    }
    if (request.method == "PUT" && parts.size() == 3 && parts[2] == "meta") {
      if (file) {
        Record& record = records_.at(item->id);
        record.plain_name = text("plainName");
        record.type = text("type");
        store_.rename(item->id, record.type.empty() ? record.plain_name
                                                    : record.plain_name + "." + record.type);
      } else {
        store_.rename(item->id, text("plainName"));
      }
      return FakeResponse::text(200, "", "");
    }
    if (request.method == "PATCH" && parts.size() == 2) {
      const auto to = store_.get(text("destinationFolder"));
      if (!to || !to->is_dir) return internxt_error(404, "no such folder");
      store_.move(item->id, to->id);
      if (body.contains("name")) {
        if (file) {
          Record& record = records_.at(item->id);
          record.plain_name = text("name");
          record.type = text("type");
          store_.rename(item->id, record.type.empty() ? record.plain_name
                                                      : record.plain_name + "." + record.type);
        } else {
          store_.rename(item->id, text("name"));
        }
      }
      return FakeResponse::json("{}");
    }
  }
  return internxt_error(404, "no route");
}

FakeResponse FakeInternxt::network(const RecordedRequest& request, const json& body) {
  if (request.header("Authorization") != bridge_auth() ||
      request.header("internxt-version") != "1.0") {
    return internxt_error(401, "bad bridge credentials");
  }
  const std::string path = request.path.substr(8);  // without "/network"
  const std::string buckets = fmt::format("/v2/buckets/{}/files/", kBucket);
  if (path == buckets + "start" && request.method == "POST") {
    const std::size_t parts = std::stoul(internxt_query_value(request.query, "multiparts"));
    const std::string uuid = fmt::format("up{}", next_++);
    json upload = {{"uuid", uuid}, {"UploadId", "mp-" + uuid}};
    if (parts == 1) {
      upload["url"] = service_.url("/storage/" + uuid + "/0");
    } else {
      json urls = json::array();
      for (std::size_t i = 0; i < parts; ++i)
        urls.push_back(service_.url(fmt::format("/storage/{}/{}", uuid, i)));
      upload["urls"] = urls;
    }
    parts_[uuid].clear();
    return FakeResponse::json(json{{"uploads", json::array({upload})}}.dump());
  }
  if (path == buckets + "finish" && request.method == "POST") {
    const json& shard = body["shards"][0];
    const std::string uuid = shard.value("uuid", "");
    std::string cipher;
    for (const auto& part : parts_[uuid]) cipher += part;
    if (shard.value("hash", "") != dc::hex(dc::ripemd160(dc::sha256(cipher)))) {
      return internxt_error(400, "the hash doesn't match the content");
    }
    if (shard.contains("parts")) {
      if (shard["parts"].size() != parts_[uuid].size() || shard["UploadId"] != "mp-" + uuid) {
        return internxt_error(400, "parts");
      }
      for (std::size_t i = 0; i < shard["parts"].size(); ++i) {
        if (shard["parts"][i] != json{{"PartNumber", i + 1}, {"ETag", fmt::format("etag-{}", i)}}) {
          return internxt_error(400, "part receipts");
        }
      }
    }
    const auto index = dc::unhex(body.value("index", ""));
    if (!index || index->size() != 32) return internxt_error(400, "index");
    parts_.erase(uuid);
    return FakeResponse::json(json{{"id", store_content(*index, cipher)}}.dump());
  }
  const std::string info_prefix = fmt::format("/buckets/{}/files/", kBucket);
  if (request.method == "GET" && path.starts_with(info_prefix) && path.ends_with("/info")) {
    const std::string id = path.substr(info_prefix.size(), path.size() - info_prefix.size() - 5);
    auto stored = contents_.find(id);
    if (stored == contents_.end()) return internxt_error(404, "no such file");
    json shard = {{"url", service_.url("/storage/get/" + id)}, {"index", 0}};
    if (keep_hash_) shard["hash"] = stored->second.hash;
    return FakeResponse::json(json{
        {"index", dc::hex(stored->second.index)},
        {"size", stored->second.cipher.size()},
        {"shards",
         json::array({shard})}}.dump());
  }
  return internxt_error(404, "no route");
}

}  // namespace quillon::test
