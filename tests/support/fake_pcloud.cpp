#include "support/fake_pcloud.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "support/wire_text.hpp"

namespace quillon::test {

using nlohmann::json;

namespace {

FakeResponse result(int code, const std::string& error) {
  return FakeResponse::json(json{{"result", code}, {"error", error}}.dump());
}

FakeResponse pcloud_ok(json value = json::object()) {
  value["result"] = 0;
  return FakeResponse::json(value.dump());
}

std::pair<std::string, std::string> pcloud_split_parent(const std::string& path) {
  const auto slash = path.rfind('/');
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

std::string rfc2822(std::chrono::system_clock::time_point time) {
  return fmt::format("{:%a, %d %b %Y %H:%M:%S} +0000",
                     std::chrono::floor<std::chrono::seconds>(time));
}

}  // namespace

struct FakePCloud::State {
  mutable std::mutex mutex;
  std::string region = "us";
  std::set<std::string> access;
  std::set<std::string> refresh;
  int issued = 0;
  std::optional<std::string> link_host;
  bool ignore_ranges = false;
  std::map<std::string, std::int64_t> mtimes;  // item id -> uploaded mtime
  std::vector<std::string> calls;

  std::pair<std::string, std::string> issue() {
    ++issued;
    auto pair =
        std::make_pair(fmt::format("pc-access-{}", issued), fmt::format("pc-refresh-{}", issued));
    access.insert(pair.first);
    refresh.insert(pair.second);
    return pair;
  }
};

FakePCloud::FakePCloud(bool tls)
    : state_(std::make_shared<State>()),
      us_(FakeHttpService::Config{.tls = tls}),
      eu_(FakeHttpService::Config{.tls = tls}) {
  us_.fallback([this](const RecordedRequest& request) { return answer(request, "us"); });
  eu_.fallback([this](const RecordedRequest& request) { return answer(request, "eu"); });
}

std::string FakePCloud::us_host() const { return fmt::format("127.0.0.1:{}", us_.port()); }
std::string FakePCloud::eu_host() const { return fmt::format("localhost:{}", eu_.port()); }

void FakePCloud::set_account_region(std::string region) {
  std::lock_guard lock(state_->mutex);
  state_->region = std::move(region);
}

std::pair<std::string, std::string> FakePCloud::issue_tokens() {
  std::lock_guard lock(state_->mutex);
  return state_->issue();
}

void FakePCloud::expire_access_tokens() {
  std::lock_guard lock(state_->mutex);
  state_->access.clear();
}

void FakePCloud::set_link_host(std::optional<std::string> host) {
  std::lock_guard lock(state_->mutex);
  state_->link_host = std::move(host);
}

void FakePCloud::ignore_ranges(bool ignore) {
  std::lock_guard lock(state_->mutex);
  state_->ignore_ranges = ignore;
}

std::string FakePCloud::add_folder(const std::string& path) { return store_.make_folders(path); }

std::string FakePCloud::add_file(const std::string& path, std::string bytes) {
  return store_.put_file(path, std::move(bytes));
}

std::optional<std::string> FakePCloud::file(const std::string& path) const {
  return store_.file_bytes(path);
}

bool FakePCloud::exists(const std::string& path) const { return store_.resolve(path).has_value(); }

std::optional<std::int64_t> FakePCloud::mtime(const std::string& path) const {
  auto item = store_.resolve(path);
  std::lock_guard lock(state_->mutex);
  if (!item || !state_->mtimes.contains(item->id)) return std::nullopt;
  return state_->mtimes.at(item->id);
}

std::vector<std::string> FakePCloud::calls() const {
  std::lock_guard lock(state_->mutex);
  return state_->calls;
}

std::vector<RecordedRequest> FakePCloud::requests_to(const std::string& method) const {
  std::vector<RecordedRequest> out;
  for (const auto* service : {&us_, &eu_}) {
    for (auto& request : service->requests()) {
      if (request.path == "/" + method) out.push_back(std::move(request));
    }
  }
  return out;
}

FakeResponse FakePCloud::answer(const RecordedRequest& request, const std::string& region) {
  std::map<std::string, std::string> query;
  for (auto& [key, value] : query_pairs(request.query)) query[key] = value;
  const std::string method = request.path.substr(1);

  if (request.path.starts_with("/dl/")) {
    if (request.has_header("Authorization")) return FakeResponse::text(400, "no token here");
    auto item = store_.get(request.path.substr(4));
    if (!item || item->is_dir) return FakeResponse::text(404, "gone");
    std::lock_guard lock(state_->mutex);
    return serve_bytes(request, item->bytes,
                       state_->ignore_ranges ? RangePlay::Ignore : RangePlay::Honour);
  }
  if (method == "oauth2_token" && request.method == "POST") {
    std::map<std::string, std::string> form;
    for (auto& [key, value] : query_pairs(request.body)) form[key] = value;
    std::lock_guard lock(state_->mutex);
    if (form["grant_type"] != "refresh_token" || form["client_id"] != kClientId ||
        form["client_secret"] != kClientSecret ||
        state_->refresh.erase(form["refresh_token"]) != 1) {
      return FakeResponse::json(R"({"error":"invalid_grant"})", 400);
    }
    const auto [access, refresh] = state_->issue();
    return FakeResponse::json(
        json{{"access_token", access}, {"token_type", "bearer"}, {"refresh_token", refresh}}
            .dump());
  }

  {
    std::lock_guard lock(state_->mutex);
    state_->calls.push_back(method + " " + request.query);
    const auto token = auth_token(request, "Bearer");
    if (!token || !state_->access.contains(*token)) {
      return result(2094, "Invalid 'access_token' provided.");
    }
    if (method == "userinfo") {
      if (region != state_->region) return result(2000, "Log in failed.");
      return pcloud_ok({{"email", kEmail}, {"userid", 7}});
    }
  }

  const std::string path = query.contains("path") ? query["path"] : "";
  const auto item = path.empty() ? std::nullopt : store_.resolve(path);
  auto item_json = [&](const FakeItem& x) {
    json out = {{"name", x.name},
                {"isfolder", x.is_dir},
                {"modified", rfc2822(x.modified)},
                {"created", rfc2822(x.modified)}};
    if (!x.is_dir) out["size"] = x.bytes.size();
    return out;
  };

  if (method == "listfolder") {
    if (!item || !item->is_dir) return result(2005, "Directory does not exist.");
    json contents = json::array();
    for (const auto& child : store_.children(item->id)) contents.push_back(item_json(child));
    json metadata = item_json(*item);
    metadata["contents"] = std::move(contents);
    return pcloud_ok({{"metadata", metadata}});
  }
  if (method == "createfolderifnotexists") {
    if (item) return item->is_dir ? pcloud_ok() : result(2004, "File or folder alredy exists.");
    const auto [parent, name] = pcloud_split_parent(path);
    const auto folder = store_.resolve(parent);
    if (!folder || !folder->is_dir) {
      return result(2002, "A component of parent directory does not exist.");
    }
    store_.add_folder(folder->id, name);
    return pcloud_ok();
  }
  if (method == "deletefolder") {
    if (!item || !item->is_dir) return result(2005, "Directory does not exist.");
    if (!store_.children(item->id).empty()) return result(2006, "Folder is not empty.");
    store_.remove(item->id);
    return pcloud_ok();
  }
  if (method == "deletefile") {
    if (!item || item->is_dir) return result(2009, "File not found.");
    store_.remove(item->id);
    return pcloud_ok();
  }
  if (method == "renamefile" || method == "renamefolder") {
    const bool folders = method == "renamefolder";
    if (!item || item->is_dir != folders) {
      return folders ? result(2005, "Directory does not exist.") : result(2009, "File not found.");
    }
    const auto [parent, name] = pcloud_split_parent(query["topath"]);
    const auto target_folder = store_.resolve(parent);
    if (!target_folder || !target_folder->is_dir) {
      return result(2002, "A component of parent directory does not exist.");
    }
    // As the service does: a file already at the target is replaced.
    for (const auto& old : store_.find(target_folder->id, name)) {
      if (old.id != item->id) store_.remove(old.id);
    }
    store_.move(item->id, target_folder->id);
    store_.rename(item->id, name);
    return pcloud_ok();
  }
  if (method == "getfilelink") {
    if (!item || item->is_dir) return result(2009, "File not found.");
    std::lock_guard lock(state_->mutex);
    const std::string host = state_->link_host.value_or(region == "us" ? us_host() : eu_host());
    return pcloud_ok({{"hosts", json::array({host, "second.example"})},
                      {"path", "/dl/" + item->id},
                      {"size", item->bytes.size()}});
  }
  if (method == "uploadfile") {
    if (query["nopartial"] != "1" || query["filename"].empty()) {
      return result(1000, "Bad upload query.");
    }
    const auto folder = store_.resolve(query["path"]);
    if (!folder || !folder->is_dir) return result(2005, "Directory does not exist.");
    std::string bytes;
    if (request.method == "PUT") {
      if (request.header("Content-Type") != "application/octet-stream") {
        return result(1000, "Bad content type.");
      }
      bytes = request.body;
    } else {
      // An empty file comes as a form with one empty part named "content".
      const auto type = request.header("Content-Type").value_or("");
      const std::string prefix = "multipart/form-data; boundary=";
      if (!type.starts_with(prefix)) return result(1000, "Bad form.");
      const std::string boundary = type.substr(prefix.size());
      const std::string expected_start = "--" + boundary +
                                         "\r\nContent-Disposition: form-data; name=\"content\"; "
                                         "filename=\"";
      const std::string expected_end =
          "\"\r\nContent-Type: application/octet-stream\r\n\r\n\r\n--" + boundary + "--\r\n";
      if (!request.body.starts_with(expected_start) || !request.body.ends_with(expected_end)) {
        return result(1000, "Bad form.");
      }
    }
    const std::string id = add_file(
        query["path"] == "/" ? "/" + query["filename"] : query["path"] + "/" + query["filename"],
        std::move(bytes));
    std::lock_guard lock(state_->mutex);
    if (query.contains("mtime")) state_->mtimes[id] = std::stoll(query["mtime"]);
    return pcloud_ok({{"metadata", json::array({{{"name", query["filename"]}}})}});
  }
  return result(2000, "Unknown method.");
}

}  // namespace quillon::test
