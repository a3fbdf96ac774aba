#include "support/fake_gofile.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "support/fake_drive_kit.hpp"
#include "support/fake_form.hpp"
#include "support/wire_text.hpp"

namespace quillon::test {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

FakeResponse status(const std::string& code, std::uint16_t http = 200) {
  return FakeResponse::json(json{{"status", code}, {"data", json::object()}}.dump(), http);
}

FakeResponse gofile_ok(json data, json metadata = nullptr) {
  json reply = {{"status", "ok"}, {"data", std::move(data)}};
  if (!metadata.is_null()) reply["metadata"] = std::move(metadata);
  return FakeResponse::json(reply.dump());
}

std::int64_t seconds_of(std::chrono::system_clock::time_point time) {
  return std::chrono::floor<std::chrono::seconds>(time).time_since_epoch().count();
}

}  // namespace

struct FakeGofile::State {
  mutable std::mutex mutex;
  std::string link_base;
  bool ignore_ranges = false;
  std::optional<std::size_t> page;
  bool endless = false;
  std::map<std::string, std::int64_t> mod_times;  // item id -> modTime given
  std::vector<std::string> calls;
};

FakeGofile::FakeGofile(bool tls)
    : state_(std::make_shared<State>()), service_(FakeHttpService::Config{.tls = tls}), tls_(tls) {
  state_->link_base = service_.base_url();
  service_.fallback([this](const RecordedRequest& request) { return answer(request); });
}

std::string FakeGofile::host() const {
  return fmt::format("{}:{}", tls_ ? "localhost" : "127.0.0.1", service_.port());
}

void FakeGofile::set_link_base(std::string base) {
  std::lock_guard lock(state_->mutex);
  state_->link_base = std::move(base);
}

void FakeGofile::ignore_ranges(bool ignore) {
  std::lock_guard lock(state_->mutex);
  state_->ignore_ranges = ignore;
}

void FakeGofile::set_page(std::size_t children, bool endless) {
  std::lock_guard lock(state_->mutex);
  state_->page = children;
  state_->endless = endless;
}

std::string FakeGofile::add_folder(const std::string& path) { return store_.make_folders(path); }

std::string FakeGofile::add_file(const std::string& path, std::string bytes) {
  return store_.add_file_beside(path, std::move(bytes));
}

std::vector<std::string> FakeGofile::files(const std::string& path) const {
  return store_.files_at(path);
}

bool FakeGofile::exists(const std::string& path) const { return store_.resolve(path).has_value(); }

std::vector<std::string> FakeGofile::calls() const {
  std::lock_guard lock(state_->mutex);
  return state_->calls;
}

std::size_t FakeGofile::count(const std::string& method_and_path) const {
  const auto all = calls();
  return static_cast<std::size_t>(std::count(all.begin(), all.end(), method_and_path));
}

std::vector<RecordedRequest> FakeGofile::requests_to(const std::string& path) const {
  std::vector<RecordedRequest> out;
  for (auto& request : service_.requests()) {
    if (request.path == path) out.push_back(std::move(request));
  }
  return out;
}

FakeResponse FakeGofile::answer(const RecordedRequest& request) {
  std::lock_guard lock(state_->mutex);
  state_->calls.push_back(request.method + " " + request.path);
  const bool token = auth_token(request, "Bearer") == kToken;
  if (request.path.starts_with("/dl/")) {
    const auto item = store_.get(request.path.substr(4));
    if (!item || item->is_dir) return FakeResponse::text(404, "gone");
    return serve_bytes(request, item->bytes,
                       state_->ignore_ranges ? RangePlay::Ignore : RangePlay::Honour);
  }
  if (!token) return status("error-auth", 401);

  const auto child_json = [&](const FakeItem& item) {
    json out = {{"id", item.id},
                {"type", item.is_dir ? "folder" : "file"},
                {"name", item.name},
                {"modTime", state_->mod_times.contains(item.id) ? state_->mod_times[item.id]
                                                                : seconds_of(item.modified)}};
    if (!item.is_dir) {
      out["size"] = item.bytes.size();
      out["link"] = state_->link_base + "/dl/" + item.id;
    }
    return out;
  };
  const auto root = store_.get(store_.root());

  if (request.method == "GET" && request.path == "/accounts/getid")
    return gofile_ok({{"id", kAccount}});
  if (request.method == "GET" && request.path == std::string("/accounts/") + kAccount) {
    return gofile_ok(
        {{"id", kAccount}, {"email", kEmail}, {"rootFolder", root->id}, {"tier", "premium"}});
  }
  if (request.method == "POST" && request.path == "/uploadfile") {
    auto form = parse_form(request);
    if (!form) return FakeResponse::text(400, form.error());
    const FormPart* folder_id = form_part(*form, "folderId");
    const FormPart* mod_time = form_part(*form, "modTime");
    const FormPart* file = form_part(*form, "file");
    if (form->size() != 3 || &form->at(0) != folder_id || &form->at(1) != mod_time || !file ||
        !file->filename || file->content_type != "application/octet-stream" ||
        mod_time->value.empty() ||
        mod_time->value.find_first_not_of("-0123456789") != std::string::npos) {
      return FakeResponse::text(400, "unexpected form");
    }
    const auto folder = store_.get(folder_id->value);
    if (!folder || !folder->is_dir) return status("error-notFound", 404);
    const std::string id = store_.add_file(folder->id, *file->filename, file->value);
    state_->mod_times[id] = std::stoll(mod_time->value);
    return gofile_ok({{"id", id}, {"name", *file->filename}, {"parentFolder", folder->id}});
  }
  if (request.method == "GET" && request.path.starts_with("/contents/")) {
    const auto item = store_.get(request.path.substr(10));
    if (!item) return status("error-notFound", 404);
    if (!item->is_dir) return gofile_ok(child_json(*item));
    std::map<std::string, std::string> query;
    for (auto& [key, value] : query_pairs(request.query)) query[key] = value;
    if (query["pageSize"] != "1000" || query["page"].empty()) return status("error-params", 400);
    const std::size_t per_page = state_->page.value_or(1000);
    const std::size_t page = std::stoul(query["page"]);
    std::vector<FakeItem> kids;
    for (const auto& child : store_.children(item->id)) {
      if (!query.contains("contentname") || child.name == query["contentname"]) {
        kids.push_back(child);
      }
    }
    std::sort(kids.begin(), kids.end(),
              [](const FakeItem& a, const FakeItem& b) { return a.id < b.id; });
    std::size_t from = std::min(kids.size(), (page - 1) * per_page);
    // An endless listing serves its last page again and again.
    if (state_->endless && from == kids.size() && !kids.empty()) {
      from = (kids.size() - 1) / per_page * per_page;
    }
    const std::size_t to = std::min(kids.size(), from + per_page);
    ordered_json children = ordered_json::object();
    for (std::size_t i = to; i > from; --i) {
      children[kids[i - 1].id] = ordered_json::parse(child_json(kids[i - 1]).dump());
    }
    ordered_json reply = {
        {"status", "ok"},
        {"data",
         {{"id", item->id}, {"type", "folder"}, {"name", item->name}, {"children", children}}},
        {"metadata",
         {{"totalCount", kids.size()},
          {"page", page},
          {"pageSize", 1000},
          {"hasNextPage", state_->endless || to < kids.size()}}}};
    return FakeResponse::json(reply.dump());
  }

  // The calls with JSON bodies.
  if (request.header("Content-Type") != "application/json") return status("error-params", 400);
  json body = json::parse(request.body, nullptr, false);
  if (!body.is_object() || body.dump() != request.body) return status("error-params", 400);

  if (request.method == "POST" && request.path == "/contents/createFolder") {
    const auto parent = store_.get(body.value("parentFolderId", ""));
    if (!parent || !parent->is_dir || !body["folderName"].is_string() ||
        !body["modTime"].is_number_integer() || body.size() != 3) {
      return status("error-params", 400);
    }
    const std::string id = store_.add_folder(parent->id, body["folderName"]);
    return gofile_ok({{"id", id}, {"type", "folder"}, {"name", body["folderName"]}});
  }
  if (request.method == "DELETE" && request.path == "/contents/") {
    const std::string id = body.value("contentsId", "");
    const auto item = store_.get(id);
    if (!item || item->id == root->id) return gofile_ok({{id, {{"status", "error-notFound"}}}});
    store_.remove(id);
    return gofile_ok({{id, {{"status", "ok"}, {"data", json::object()}}}});
  }
  if (request.method == "PUT" && request.path == "/contents/move") {
    const auto item = store_.get(body.value("contentsId", ""));
    const auto folder = store_.get(body.value("folderId", ""));
    if (!item || !folder || !folder->is_dir) return status("error-notFound", 404);
    if (!store_.move(item->id, folder->id)) return status("error-params", 400);
    return gofile_ok(json::object());
  }
  if (request.method == "PUT" && request.path.starts_with("/contents/") &&
      request.path.ends_with("/update")) {
    const auto item = store_.get(request.path.substr(10, request.path.size() - 17));
    if (!item) return status("error-notFound", 404);
    if (body.value("attribute", "") != "name" || !body["attributeValue"].is_string()) {
      return status("error-params", 400);
    }
    store_.rename(item->id, body["attributeValue"]);
    return gofile_ok(json::object());
  }
  return status("error-notFound", 404);
}

}  // namespace quillon::test
