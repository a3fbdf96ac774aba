#include "support/fake_sharefile.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "support/wire_text.hpp"

namespace quillon::test {

namespace {

using nlohmann::json;

constexpr const char* kFields =
    "odata.count,FileCount,Name,FileName,CreationDate,IsHidden,FileSizeBytes,odata.type,Id,Hash,"
    "ClientModifiedDate";

// "$select" and the fields as a query pair, percent-encoded by hand.
std::string select_pair() {
  std::string out = "%24select=";
  for (const char* c = kFields; *c; ++c) out += *c == ',' ? std::string("%2C") : std::string(1, *c);
  return out;
}

FakeResponse odata_error(std::uint16_t status, const std::string& message) {
  return FakeResponse::json(json{{"code", status}, {"message", {{"value", message}}}}.dump(),
                            status);
}

// The id of "/sf/v3/Items(ID)...", and what follows the parenthesis.
std::optional<std::pair<std::string, std::string>> item_of(const std::string& path) {
  const std::string prefix = "/sf/v3/Items(";
  if (!path.starts_with(prefix)) return std::nullopt;
  const auto close = path.find(')', prefix.size());
  if (close == std::string::npos) return std::nullopt;
  return std::pair{path.substr(prefix.size(), close - prefix.size()), path.substr(close + 1)};
}

}  // namespace

FakeOAuthServer::Settings FakeShareFile::oauth_settings() {
  FakeOAuthServer::Settings settings;
  settings.authorize_path = "/oauth/authorize";
  settings.token_path = "/oauth/token";
  return settings;
}

FakeShareFile::FakeShareFile(FakeOAuthServer& oauth)
    : state_(std::make_shared<State>()), service_(oauth.service()) {
  state_->transfer_base = service_.base_url();
  service_.route_prefix("*", "/sf/v3/", [this](const RecordedRequest& r) { return answer(r); });
  service_.route_prefix("*", "/xfer/", [this](const RecordedRequest& r) { return transfer(r); });
}

void FakeShareFile::accept_tokens(std::set<std::string> tokens) {
  std::lock_guard lock(state_->mutex);
  state_->tokens = std::move(tokens);
}

void FakeShareFile::set_transfer_base(std::string base) {
  std::lock_guard lock(state_->mutex);
  state_->transfer_base = std::move(base);
}

std::vector<std::string> FakeShareFile::problems() const {
  std::lock_guard lock(state_->mutex);
  return state_->problems;
}

FakeResponse FakeShareFile::answer(const RecordedRequest& request) {
  State& s = *state_;
  std::lock_guard lock(s.mutex);
  auto refuse = [&](std::string why) {
    s.problems.push_back(request.method + " " + request.path + ": " + why);
    return odata_error(400, "bad request");
  };
  const auto auth = request.header("Authorization").value_or("");
  if (!auth.starts_with("Bearer ") || !s.tokens.contains(auth.substr(7))) {
    return odata_error(401, "unauthorized");
  }
  json body;
  if (!request.body.empty()) {
    if (request.header("Content-Type") != "application/json") return refuse("content type");
    body = json::parse(request.body, nullptr, false);
    if (body.is_discarded() || body.dump() != request.body) {
      return refuse("body not compact and sorted: " + request.body);
    }
  }
  auto entry = [&](const FakeItem& item) {
    json out{
        {"odata.type", item.is_dir ? "ShareFile.Api.Models.Folder" : "ShareFile.Api.Models.File"},
        {"Id", item.id},
        {"Name", item.name},
        {"FileName", item.name},
        {"CreationDate", utc_seconds(item.modified)}};
    if (!item.is_dir) {
      out["FileSizeBytes"] = item.bytes.size();
      out["ClientModifiedDate"] = utc_seconds(item.modified);
    }
    return out;
  };
  auto folder = [&](const std::string& id) -> std::optional<FakeItem> {
    auto item = s.store.get(id);
    if (!item || !item->is_dir) return std::nullopt;
    return item;
  };
  auto taken = [&](const std::string& parent, const std::string& name, const std::string& self) {
    for (const auto& child : s.store.find(parent, name)) {
      if (child.id != self) return true;
    }
    return false;
  };
  const std::string select = select_pair();
  const std::string& m = request.method;

  if (request.path == "/sf/v3/Items" && m == "GET") {
    if (request.query != select) return refuse("query " + request.query);
    return FakeResponse::json(entry(*s.store.get(s.store.root())).dump());
  }
  const auto item = item_of(request.path);
  if (!item) return refuse("unknown path");
  const auto& [id, rest] = *item;
  if (m == "GET" && rest == "/Children") {
    if (request.query != select) return refuse("query " + request.query);
    auto parent = folder(id);
    if (!parent) return odata_error(404, "not found");
    json values = json::array();
    for (const auto& child : s.store.children(parent->id)) values.push_back(entry(child));
    return FakeResponse::json(json{{"odata.count", values.size()}, {"value", values}}.dump());
  }
  if (m == "POST" && rest == "/Folder") {
    if (request.query != select + "&overwrite=false&passthrough=false") {
      return refuse("query " + request.query);
    }
    auto parent = folder(id);
    if (!parent) return odata_error(404, "not found");
    if (body.value("Name", "") != body.value("FileName", "?")) return refuse("names differ");
    const std::string name = body.value("Name", "");
    if (taken(parent->id, name, "")) return odata_error(409, "an item with this name exists");
    const std::string made = s.store.add_folder(parent->id, name);
    return FakeResponse::json(entry(*s.store.get(made)).dump());
  }
  if (m == "DELETE" && rest.empty()) {
    if (request.query != "singleversion=false&forceSync=true")
      return refuse("query " + request.query);
    if (id == s.store.root() || !s.store.remove(id)) return odata_error(404, "not found");
    return FakeResponse::text(204, "");
  }
  if (m == "PATCH" && rest.empty()) {
    if (request.query != select + "&overwrite=false") return refuse("query " + request.query);
    auto current = s.store.get(id);
    if (!current) return odata_error(404, "not found");
    if (body.contains("Parent")) {
      if (body.size() != 1) return refuse("a move with more " + request.body);
      auto parent = folder(body["Parent"].value("Id", ""));
      if (!parent) return odata_error(404, "not found");
      if (taken(parent->id, current->name, id)) return odata_error(409, "name taken");
      s.store.move(id, parent->id);
    } else {
      if (body.value("Name", "") != body.value("FileName", "?") || body.size() != 2) {
        return refuse("names " + request.body);
      }
      if (taken(current->parent, body.value("Name", ""), id)) return odata_error(409, "name taken");
      s.store.rename(id, body.value("Name", ""));
    }
    return FakeResponse::json(entry(*s.store.get(id)).dump());
  }
  if (m == "GET" && rest == "/Download") {
    if (request.query != "redirect=false") return refuse("query " + request.query);
    auto file = s.store.get(id);
    if (!file || file->is_dir) return odata_error(404, "not found");
    return FakeResponse::json(
        json{{"DownloadUrl", fmt::format("{}/xfer/download/{}?sig=abc", s.transfer_base, id)}}
            .dump());
  }
  if (m == "POST" && rest == "/Upload2") {
    auto parent = folder(id);
    if (!parent) return odata_error(404, "not found");
    const std::string method = body.value("method", "");
    const bool threaded = method == "threaded";
    const std::size_t members = threaded ? 9 : 7;
    if ((method != "standard" && !threaded) || body.size() != members ||
        body.value("raw", false) != true || body.value("overwrite", false) != true ||
        body.value("tool", "") != "Quillon/0.2.0" ||
        body.value("ClientCreatedDate", "") != body.value("ClientModifiedDate", "?") ||
        (threaded && (!body.contains("fileSize") || body.value("threadCount", 0) != 1))) {
      return refuse("UploadSpecification " + request.body);
    }
    const std::string upload = fmt::format("U{}", s.next_upload++);
    s.uploads[upload] = {parent->id, body.value("fileName", ""),
                         threaded,   body.value("fileSize", std::uint64_t{0}),
                         "",         0,
                         false};
    json reply{{"ChunkUri",
                fmt::format("{}/xfer/upload/{}?uploadid={}", s.transfer_base, upload, upload)}};
    if (threaded) {
      reply["FinishUri"] =
          fmt::format("{}/xfer/finish/{}?uploadid={}", s.transfer_base, upload, upload);
    }
    return FakeResponse::json(reply.dump());
  }
  return refuse("unknown request");
}

FakeResponse FakeShareFile::transfer(const RecordedRequest& request) {
  State& s = *state_;
  std::lock_guard lock(s.mutex);
  auto refuse = [&](std::string why) {
    s.problems.push_back(request.method + " " + request.target + ": " + why);
    return FakeResponse::json(R"({"error":true,"errorMessage":"bad request","errorCode":400})",
                              400);
  };
  if (request.has_header("Authorization")) return refuse("an Authorization header");
  auto finish = [&](std::map<std::string, Upload>::iterator upload) {
    Upload done = std::move(upload->second);
    s.uploads.erase(upload);
    auto existing = s.store.find(done.folder, done.name);
    std::string id;
    if (existing.empty()) {
      id = s.store.add_file(done.folder, done.name, std::move(done.bytes));
    } else if (existing.front().is_dir) {
      return FakeResponse::json(R"({"error":true,"errorMessage":"a folder","errorCode":409})");
    } else {
      id = existing.front().id;
      s.store.write(id, std::move(done.bytes));
    }
    return FakeResponse::json(json{{"error", false}, {"value", {{{"id", id}}}}}.dump());
  };

  const auto slash = request.path.rfind('/');
  const std::string key = request.path.substr(slash + 1);
  if (request.method == "GET" && request.path.starts_with("/xfer/download/")) {
    if (request.query != "sig=abc") return refuse("query");
    auto file = s.store.get(key);
    if (!file) return FakeResponse::text(404, "");
    const std::string& bytes = file->bytes;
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
  auto upload = s.uploads.find(key);
  if (request.method != "POST" || upload == s.uploads.end()) return refuse("unknown transfer");
  Upload& one = upload->second;
  const std::string id_pair = "uploadid=" + key;
  if (request.path.starts_with("/xfer/finish/")) {
    if (request.query != id_pair || !request.body.empty()) return refuse("finish request");
    if (!one.threaded || !one.finished_chunks) return refuse("finish before the last chunk");
    return finish(upload);
  }
  if (!one.threaded) {
    if (request.query != id_pair + "&fmt=json") return refuse("standard query " + request.query);
    one.bytes = request.body;
    return finish(upload);
  }
  if (request.header("Content-Type") != "application/octet-stream") return refuse("chunk type");
  const std::string md5 = hex_of(digest_of("MD5", request.body));
  std::string expected = fmt::format("{}&index={}&byteOffset={}&hash={}&fmt=json", id_pair,
                                     one.next_index, one.bytes.size(), md5);
  const bool last = one.bytes.size() + request.body.size() == one.size;
  if (last) {
    expected += fmt::format("&finish=true&fileSize={}&fileHash={}", one.size,
                            hex_of(digest_of("MD5", one.bytes + request.body)));
  }
  if (one.finished_chunks || request.query != expected) {
    return refuse("chunk query " + request.query + " expected " + expected);
  }
  one.bytes += request.body;
  ++one.next_index;
  one.finished_chunks = last;
  return FakeResponse::json("{}");
}

}  // namespace quillon::test
