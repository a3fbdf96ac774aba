#include "support/fake_drime.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "support/fake_drive_kit.hpp"
#include "support/wire_text.hpp"

namespace quillon::test {

namespace {

using nlohmann::json;

json entry_of(const FakeItem& item, const std::optional<std::string>& url) {
  json out{{"id", std::stoll(FakeDrime::wire_id(item.id))},
           {"name", item.name},
           {"type", item.is_dir ? "folder" : "text"},
           {"updated_at", utc_seconds(item.modified)}};
  if (!item.is_dir) {
    out["file_size"] = item.bytes.size();
    out["url"] = url.value_or("/files/" + item.id + "/content");
  }
  return out;
}

}  // namespace

std::string FakeDrime::wire_id(const std::string& store_id) {
  return store_id == "root" ? std::string() : store_id.substr(2);
}

FakeDrime::FakeDrime() : state_(std::make_shared<State>()) {
  state_->part_base = storage_.base_url();
  service_.route_prefix("*", "/api/v1/", [this](const RecordedRequest& r) { return api(r); });
  service_.route_prefix("GET", "/files/", [this](const RecordedRequest& r) { return api(r); });
  storage_.route_prefix("PUT", "/part/", [this](const RecordedRequest& r) { return part(r); });
}

void FakeDrime::expect_workspace(std::optional<std::string> workspace) {
  std::lock_guard lock(state_->mutex);
  state_->workspace = std::move(workspace);
}
void FakeDrime::set_wrong_current_page(bool wrong) {
  std::lock_guard lock(state_->mutex);
  state_->wrong_page = wrong;
}
void FakeDrime::set_empty_page(std::uint64_t page) {
  std::lock_guard lock(state_->mutex);
  state_->empty_page = page;
}
void FakeDrime::set_delete_errors(std::optional<std::string> errors_json) {
  std::lock_guard lock(state_->mutex);
  state_->delete_errors = std::move(errors_json);
}
void FakeDrime::set_entry_url(std::optional<std::string> url) {
  std::lock_guard lock(state_->mutex);
  state_->entry_url = std::move(url);
}
void FakeDrime::set_part_base(std::string base) {
  std::lock_guard lock(state_->mutex);
  state_->part_base = std::move(base);
}
void FakeDrime::omit_etags(bool omit) {
  std::lock_guard lock(state_->mutex);
  state_->omit_etags = omit;
}
void FakeDrime::ignore_ranges(bool ignore) {
  std::lock_guard lock(state_->mutex);
  state_->ignore_ranges = ignore;
}

std::vector<std::string> FakeDrime::trashed() const {
  std::lock_guard lock(state_->mutex);
  std::vector<std::string> out;
  for (const auto& id : state_->trash) {
    if (auto item = state_->store.get(id)) out.push_back(item->name);
  }
  return out;
}

std::vector<FakeDrime::Upload> FakeDrime::uploads() const {
  std::lock_guard lock(state_->mutex);
  std::vector<Upload> out;
  for (const auto& id : state_->order) out.push_back(state_->uploads.at(id));
  return out;
}

std::vector<std::vector<std::pair<std::string, std::string>>> FakeDrime::forms() const {
  std::lock_guard lock(state_->mutex);
  return state_->forms;
}

std::vector<std::string> FakeDrime::problems() const {
  std::lock_guard lock(state_->mutex);
  return state_->problems;
}

FakeResponse FakeDrime::part(const RecordedRequest& request) {
  State& s = *state_;
  std::lock_guard lock(s.mutex);
  if (request.has_header("Authorization")) {
    s.problems.push_back("part with Authorization: " + request.target);
    return FakeResponse::text(400, "no token here");
  }
  const std::string rest = request.path.substr(6);
  const auto slash = rest.find('/');
  auto upload = s.uploads.find(rest.substr(0, slash));
  if (upload == s.uploads.end()) return FakeResponse::text(404, "no upload");
  const std::uint64_t number = std::stoull(rest.substr(slash + 1));
  upload->second.parts[number] = request.body;
  FakeResponse reply = FakeResponse::text(200, "");
  if (!s.omit_etags) reply.headers.emplace_back("ETag", fmt::format("\"p{}\"", number));
  return reply;
}

FakeResponse FakeDrime::api(const RecordedRequest& request) {
  State& s = *state_;
  std::lock_guard lock(s.mutex);
  auto refuse = [&](std::string why) {
    s.problems.push_back(request.method + " " + request.target + ": " + why);
    return FakeResponse::json(json{{"message", why}}.dump(), 400);
  };
  if (request.header("Authorization") != std::string("Bearer ") + kToken) {
    return FakeResponse::json(R"({"message":" Unauthenticated. "})", 401);
  }
  auto q = query_pairs(request.query);
  std::map<std::string, std::string> query(q.begin(), q.end());
  const std::string& path = request.path;
  if (path.starts_with("/files/")) {
    if (query.contains("workspaceId")) return refuse("workspace on the content");
    auto item = s.store.get(path.substr(7, path.find('/', 7) - 7));
    if (!item || item->is_dir) return FakeResponse::text(404, "gone");
    return serve_bytes(request, item->bytes,
                       s.ignore_ranges ? RangePlay::Ignore : RangePlay::Honour);
  }
  if (request.header("Accept") != "application/json") return refuse("Accept");
  const auto workspace = query.find("workspaceId");
  if ((workspace == query.end()) != !s.workspace ||
      (s.workspace && workspace->second != *s.workspace)) {
    return refuse("workspace");
  }
  json body;
  if (request.header("Content-Type") == "application/json") {
    body = json::parse(request.body, nullptr, false);
    if (body.is_discarded() || body.dump() != request.body) return refuse("body not compact JSON");
  }
  auto store_id = [&](const json& value) -> std::optional<std::string> {
    const std::string wire = value.is_string()   ? value.get<std::string>()
                             : value.is_number() ? value.dump()
                                                 : std::string("?");
    if (wire.empty()) return s.store.root();
    auto item = s.store.get("id" + wire);
    if (!item) return std::nullopt;
    return item->id;
  };
  const std::string call = path.substr(std::string("/api/v1").size());

  if (request.method == "GET" && call == "/user/space-usage") {
    return FakeResponse::json(R"({"used":5242880,"available":10737418240})");
  }
  if (request.method == "GET" && call == "/drive/file-entries") {
    const std::uint64_t per_page = std::stoull(query["perPage"]);
    const std::uint64_t page = std::stoull(query["page"]);
    auto folder = query.contains("folderId") ? store_id(query["folderId"]) : s.store.root();
    if (query.contains("folderId") && query["folderId"].empty()) return refuse("empty folderId");
    if (!folder) return FakeResponse::json(R"({"message":"Not found"})", 404);
    std::vector<FakeItem> items;
    for (auto& child : s.store.children(*folder)) {
      if (!s.trash.contains(child.id)) items.push_back(std::move(child));
    }
    json data = json::array();
    for (std::uint64_t i = (page - 1) * per_page; i < items.size() && i < page * per_page; ++i) {
      data.push_back(entry_of(items[i], s.entry_url));
    }
    if (page == s.empty_page) data = json::array();
    const std::uint64_t last = std::max<std::uint64_t>(1, (items.size() + per_page - 1) / per_page);
    return FakeResponse::json(json{
        {"current_page", s.wrong_page ? page + 1 : page},
        {"last_page", last},
        {"data", data}}.dump());
  }
  if (request.method == "POST" && call == "/folders") {
    auto parent = body.contains("parentId") ? store_id(body["parentId"]) : s.store.root();
    if (!parent) return FakeResponse::json(R"({"message":"No parent"})", 404);
    const std::string id = s.store.add_folder(*parent, body.value("name", ""));
    return FakeResponse::json(json{{"folder", {{"id", std::stoll(wire_id(id))}}}}.dump());
  }
  if (request.method == "POST" && call == "/file-entries/delete") {
    if (s.delete_errors)
      return FakeResponse::json(json{{"errors", json::parse(*s.delete_errors)}}.dump());
    for (const auto& wire : body.value("entryIds", json::array())) {
      auto id = store_id(wire);
      if (!id) return FakeResponse::json(R"({"message":"Not found"})", 404);
      if (body.value("deleteForever", false)) {
        if (!s.trash.contains(*id)) return refuse("deleted for good before the trash");
        s.store.remove(*id);
        s.trash.erase(*id);
      } else {
        s.trash.insert(*id);
      }
    }
    return FakeResponse::json("{}");
  }
  if (request.method == "POST" && call == "/file-entries/move") {
    auto target = store_id(body.value("destinationId", json("?")));
    if (!target) return FakeResponse::json(R"({"message":"No folder"})", 404);
    for (const auto& wire : body.value("entryIds", json::array())) {
      auto id = store_id(wire);
      if (!id) return FakeResponse::json(R"({"message":"Not found"})", 404);
      s.store.move(*id, *target);
    }
    return FakeResponse::json("{}");
  }
  if (request.method == "POST" && call.starts_with("/file-entries/")) {
    if (request.header("X-HTTP-Method-Override") != "PUT") return refuse("override");
    auto id = store_id(call.substr(14));
    if (!id) return FakeResponse::json(R"({"message":"Not found"})", 404);
    s.store.rename(*id, body.value("name", ""));
    return FakeResponse::json(R"({"fileEntry":{}})");
  }
  if (request.method == "POST" && call == "/uploads") {
    auto form = parse_form_data(request.header("Content-Type").value_or(""), request.body);
    if (!form || form->size() != 4 || form->back().name != "file") return refuse("form");
    std::vector<std::pair<std::string, std::string>> fields;
    for (std::size_t i = 0; i + 1 < form->size(); ++i) {
      fields.emplace_back((*form)[i].name, (*form)[i].value);
    }
    s.forms.push_back(fields);
    auto parent = store_id(json((*form)[0].value));
    if (!parent) return FakeResponse::json(R"({"message":"No folder"})", 404);
    s.store.add_file(*parent, (*form)[1].value, form->back().value);
    return FakeResponse::json(R"({"status":"success"})", 201);
  }
  if (request.method == "POST" && call == "/s3/multipart/create") {
    const std::string id = fmt::format("U{}", s.order.size() + 1);
    Upload upload;
    upload.create = request.body;
    s.uploads[id] = std::move(upload);
    s.order.push_back(id);
    return FakeResponse::json(json{{"uploadId", id}, {"key", "uploads/abc/" + id + ".bin"}}.dump());
  }
  const std::string upload_id = body.value("uploadId", "");
  auto upload = s.uploads.find(upload_id);
  if (call.starts_with("/s3/multipart/") && upload == s.uploads.end()) return refuse("upload id");
  if (request.method == "POST" && call == "/s3/multipart/batch-sign-part-urls") {
    const auto number = body["partNumbers"].at(0).get<std::uint64_t>();
    return FakeResponse::json(
        json{{"urls",
              json::array({{{"url", fmt::format("{}/part/{}/{}", s.part_base, upload_id, number)},
                            {"partNumber", number}}})}}
            .dump());
  }
  if (request.method == "POST" && call == "/s3/multipart/complete") {
    upload->second.complete = request.body;
    std::string bytes;
    std::uint64_t expected = 1;
    for (const auto& part : body.value("parts", json::array())) {
      const std::uint64_t number = part.value("PartNumber", 0u);
      if (number != expected++) return refuse("part order");
      if (!s.omit_etags && part.value("ETag", "") != fmt::format("\"p{}\"", number)) {
        return refuse("ETag");
      }
      bytes += upload->second.parts[number];
    }
    s.completed[upload_id] = std::move(bytes);
    return FakeResponse::json("{}");
  }
  if (request.method == "POST" && call == "/s3/multipart/abort") {
    upload->second.aborted = true;
    return FakeResponse::json("{}");
  }
  if (request.method == "POST" && call == "/s3/entries") {
    const std::string filename = body.value("filename", "");
    const std::string id = filename.substr(0, filename.find('.'));
    auto done = s.completed.find(id);
    if (done == s.completed.end()) return refuse("no completed upload for " + filename);
    s.uploads[id].entry = request.body;
    auto parent = store_id(body.value("parentId", json("?")));
    if (!parent) return FakeResponse::json(R"({"message":"No folder"})", 404);
    s.store.add_file(*parent, body.value("clientName", ""), done->second);
    return FakeResponse::json(R"({"fileEntry":{}})");
  }
  return refuse("unknown call");
}

}  // namespace quillon::test
