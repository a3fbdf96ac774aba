/*
 * Serves 1Fichier's API, one-time downloads and uploads out of one item store. Requests that no
 * scripted reply takes reach answer(), which holds the state's mutex throughout and sorts them by
 * path: downloads first, then the key check, the two upload steps and last the JSON calls. An
 * upload is parked under its upload id by "/upload.cgi" and enters the store only when "/end.pl"
 * names that id. A download needs a link from get_token.cgi first. The store knows text ids while
 * the wire carries folder numbers and file links, so the small converters stand between the two.
 */
#include "support/fake_fichier.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "support/fake_drive_kit.hpp"
#include "support/fake_form.hpp"
#include "support/wire_text.hpp"

namespace quillon::test {

using nlohmann::json;

namespace {

// A failed call still answers HTTP 200 by default, so a client must read "status" in the body;
// callers pass another code for a bad key, method, JSON body or call name.
FakeResponse ko(const std::string& message, std::uint16_t status = 200) {
  return FakeResponse::json(json{{"status", "KO"}, {"message", message}}.dump(), status);
}

// The value must be a JSON object, since "status" is added to it here.
FakeResponse fichier_ok(json value = json::object()) {
  value["status"] = "OK";
  return FakeResponse::json(value.dump());
}

// Store ids are "id{N}": 1Fichier's number is N; the root is 0.
std::int64_t number_of(const std::string& id) {
  // Skips the two letters "id", so "id12" gives 12. Text without digits there would make stoll
  // throw.
  return id == "root" ? 0 : std::stoll(id.substr(2));
}
// The inverse of number_of: 12 gives "id12". The result may name no item, so callers check what
// the store returns.
std::string id_of(std::int64_t number) {
  return number == 0 ? "root" : "id" + std::to_string(number);
}
// The link ends in the whole store id, prefix included ("?id7"), whereas folders travel as bare
// numbers.
std::string url_of(const std::string& id) { return "https://1fichier.com/?" + id; }
std::string id_of_url(const std::string& url) {
  const std::string prefix = "https://1fichier.com/?";
  return url.starts_with(prefix) ? url.substr(prefix.size()) : "";
}

std::string listing_time(std::chrono::system_clock::time_point time) {
  return fmt::format("{:%Y-%m-%d %H:%M:%S}", std::chrono::floor<std::chrono::seconds>(time));
}

}  // namespace

// Everything here is read and written under the mutex. The item store is not part of it.
struct FakeFichier::State {
  mutable std::mutex mutex;
  std::string upload_host = "up.localhost";
  std::string upload_id = "UPL0ad1";
  bool ignore_ranges = false;
  std::map<std::string, std::string> tokens;  // download token -> file id
  // Raised before use and never reset, so the first token is "t1" and a spent token never comes
  // back for another file.
  int issued = 0;
  struct Pending {
    std::string folder;
    std::string name;
    std::string bytes;
  };
  // A second post under the same upload id replaces the first.
  std::map<std::string, Pending> pending;  // upload id -> the file posted
  // Holds "/v1" calls only; downloads and the two upload steps leave no entry.
  std::vector<std::string> calls;
};

FakeFichier::FakeFichier(bool tls)
    : state_(std::make_shared<State>()), service_(FakeHttpService::Config{.tls = tls}), tls_(tls) {
  service_.fallback([this](const RecordedRequest& request) { return answer(request); });
}

std::string FakeFichier::host() const {
  return fmt::format("{}:{}", tls_ ? "localhost" : "127.0.0.1", service_.port());
}

// Both values change under one lock, so a reply from get_upload_server.cgi cannot pair the old
// host with the new id.
void FakeFichier::set_upload_server(std::string host, std::string id) {
  std::lock_guard lock(state_->mutex);
  state_->upload_host = std::move(host);
  state_->upload_id = std::move(id);
}

// Read when a download is served, so it also affects links issued earlier.
void FakeFichier::ignore_ranges(bool ignore) {
  std::lock_guard lock(state_->mutex);
  state_->ignore_ranges = ignore;
}

std::string FakeFichier::add_folder(const std::string& path) { return store_.make_folders(path); }

std::string FakeFichier::add_file(const std::string& path, std::string bytes) {
  return store_.add_file_beside(path, std::move(bytes));
}

std::vector<std::string> FakeFichier::files(const std::string& path) const {
  return store_.files_at(path);
}

bool FakeFichier::exists(const std::string& path) const { return store_.resolve(path).has_value(); }

std::vector<std::string> FakeFichier::calls() const {
  std::lock_guard lock(state_->mutex);
  return state_->calls;
}

// An entry is the path, a space and the body, so the text before the first space is compared.
// get_upload_server.cgi is recorded without a body; find then gives npos and the whole entry is
// taken. The lock is taken inside calls(), so it must not be held here.
std::size_t FakeFichier::count(const std::string& path) const {
  std::size_t n = 0;
  for (const auto& call : calls()) {
    if (call.substr(0, call.find(' ')) == path) ++n;
  }
  return n;
}

// Compares the full request path, "/v1" included, unlike count(), which expects it without.
std::vector<RecordedRequest> FakeFichier::requests_to(const std::string& path) const {
  std::vector<RecordedRequest> out;
  for (auto& request : service_.requests()) {
    if (request.path == path) out.push_back(std::move(request));
  }
  return out;
}

FakeResponse FakeFichier::answer(const RecordedRequest& request) {
  std::lock_guard lock(state_->mutex);
  // Must come before the key check: a download has to arrive without the Authorization header that
  // everything below requires.
  if (request.path.starts_with("/dl/")) {
    if (request.has_header("Authorization")) return FakeResponse::text(400, "no key here");
    const auto token = state_->tokens.find(request.path.substr(4));
    if (token == state_->tokens.end()) return FakeResponse::text(404, "link used or unknown");
    const auto item = store_.get(token->second);
    // Erased only after its file id has been read. The link is spent even when the file is gone or
    // just a range was asked for, so resuming needs a new token.
    state_->tokens.erase(token);  // a link serves one request
    if (!item) return FakeResponse::text(404, "gone");
    return serve_bytes(request, item->bytes,
                       state_->ignore_ranges ? RangePlay::Ignore : RangePlay::Honour);
  }

  if (auth_token(request, "Bearer") != kKey) return ko("Not authenticated", 401);

  if (request.path == "/upload.cgi") {
    if (request.method != "POST") return FakeResponse::text(405, "POST only");
    std::map<std::string, std::string> query;
    for (auto& [key, value] : query_pairs(request.query)) query[key] = value;
    auto form = parse_form(request);
    if (!form) return FakeResponse::text(400, form.error());
    const FormPart* did = form_part(*form, "did");
    const FormPart* file = form_part(*form, "file[]");
    // The form must hold exactly two parts with "did" first. The size test runs before front(),
    // which an empty form does not have.
    if (form->size() != 2 || !did || did != &form->front() || did->filename || !file ||
        file->content_type != "application/octet-stream") {
      return FakeResponse::text(400, "unexpected form");
    }
    const auto folder = store_.get(id_of(std::stoll(did->value)));
    if (!folder || !folder->is_dir) return FakeResponse::text(400, "no such folder");
    // Only parked: files() does not show it until "/end.pl" runs.
    state_->pending[query["id"]] = {folder->id, *file->filename, file->value};
    return FakeResponse::text(200, "<html>Upload done</html>", "text/html");
  }
  if (request.path == "/end.pl") {
    if (request.header("JSON") != "1") return FakeResponse::text(400, "html page");
    std::map<std::string, std::string> query;
    for (auto& [key, value] : query_pairs(request.query)) query[key] = value;
    const auto pending = state_->pending.find(query["xid"]);
    // An unknown id, or one already finished, gets an empty list, so repeating the call never
    // stores the file twice.
    if (pending == state_->pending.end()) return FakeResponse::json(R"({"incoming":0,"links":[]})");
    const std::string id =
        store_.add_file(pending->second.folder, pending->second.name, pending->second.bytes);
    // Built before the entry is erased, since it reads the name and size from it. The size is text
    // here but a number in "/file/ls.cgi".
    json links = json::array({{{"download", url_of(id)},
                               {"filename", pending->second.name},
                               {"size", std::to_string(pending->second.bytes.size())}}});
    state_->pending.erase(pending);
    return FakeResponse::json(json{{"incoming", 0}, {"links", links}}.dump());
  }
  if (!request.path.starts_with("/v1/")) return FakeResponse::text(404, "unknown");
  // Drops "/v1" but keeps the slash: "/v1/folder/ls.cgi" becomes "/folder/ls.cgi".
  const std::string call = request.path.substr(3);
  if (call == "/upload/get_upload_server.cgi") {
    state_->calls.push_back(call);
    if (request.method != "GET") return ko("GET only", 405);
    return FakeResponse::json(json{{"url", state_->upload_host}, {"id", state_->upload_id}}.dump());
  }
  if (request.method != "POST" || request.header("Content-Type") != "application/json") {
    return ko("Expected a JSON POST", 400);
  }
  // With exceptions off, bad JSON gives a discarded value that fails is_object() below. The call
  // is recorded before that test, so calls() shows malformed bodies too.
  json body = json::parse(request.body, nullptr, false);
  state_->calls.push_back(call + " " + request.body);
  // dump() writes compact JSON with sorted keys, so a round trip exposes any other form: {"b":1,
  // "a":2} comes back as {"a":2,"b":1} and is refused.
  if (!body.is_object() || body.dump() != request.body) return ko("Malformed JSON body", 400);

  // Gives nothing for a missing key, a number sent as text, an unknown folder or the id of a file.
  const auto folder_arg = [&](const char* key) -> std::optional<FakeItem> {
    if (!body.contains(key) || !body[key].is_number_integer()) return std::nullopt;
    auto item = store_.get(id_of(body[key].get<std::int64_t>()));
    if (!item || !item->is_dir) return std::nullopt;
    return item;
  };
  const auto file_arg = [&](const std::string& url) -> std::optional<FakeItem> {
    auto item = store_.get(id_of_url(url));
    if (!item || item->is_dir) return std::nullopt;
    return item;
  };

  if (call == "/user/info.cgi") return FakeResponse::json(json{{"email", kEmail}}.dump());
  if (call == "/folder/ls.cgi") {
    const auto folder = folder_arg("folder_id");
    if (!folder) return ko("Folder not found #510");
    json subs = json::array();
    for (const auto& child : store_.children(folder->id)) {
      if (!child.is_dir) continue;
      subs.push_back({{"name", child.name},
                      {"id", number_of(child.id)},
                      {"create_date", listing_time(child.modified)}});
    }
    return fichier_ok({{"folder_id", number_of(folder->id)}, {"sub_folders", subs}});
  }
  if (call == "/file/ls.cgi") {
    const auto folder = folder_arg("folder_id");
    if (!folder) return ko("Folder not found #510");
    json items = json::array();
    for (const auto& child : store_.children(folder->id)) {
      if (child.is_dir) continue;
      items.push_back({{"filename", child.name},
                       {"url", url_of(child.id)},
                       {"size", child.bytes.size()},
                       {"date", listing_time(child.modified)}});
    }
    return fichier_ok({{"items", items}});
  }
  if (call == "/folder/mkdir.cgi") {
    const auto parent = folder_arg("folder_id");
    if (!parent || !body.value("name", json()).is_string()) return ko("Bad folder #520");
    const std::string name = body["name"];
    // Only a folder of that name is in the way; a file may share it.
    for (const auto& child : store_.find(parent->id, name)) {
      if (child.is_dir) return ko("Folder already exists #521");
    }
    return fichier_ok(
        {{"folder_id", number_of(store_.add_folder(parent->id, name))}, {"name", name}});
  }
  if (call == "/folder/rm.cgi") {
    const auto folder = folder_arg("folder_id");
    if (!folder || folder->id == "root") return ko("Folder not found #510");
    if (!store_.children(folder->id).empty()) return ko("Folder not empty #530");
    store_.remove(folder->id);
    return fichier_ok();
  }
  if (call == "/file/rm.cgi") {
    if (!body.contains("files") || !body["files"].is_array()) return ko("No files #540");
    // Entries are handled one by one, so those before an unknown link stay removed although the
    // reply is KO.
    for (const auto& entry : body["files"]) {
      const auto file = entry.is_object() ? file_arg(entry.value("url", "")) : std::nullopt;
      if (!file) return ko("File not found #541");
      store_.remove(file->id);
    }
    return fichier_ok();
  }
  if (call == "/file/rename.cgi") {
    if (body.value("pretty", 0) != 1 || !body["urls"].is_array()) return ko("Bad rename #550");
    for (const auto& entry : body["urls"]) {
      const auto file = file_arg(entry.value("url", ""));
      if (!file) return ko("File not found #541");
      store_.rename(file->id, entry.value("filename", ""));
    }
    return fichier_ok();
  }
  if (call == "/file/mv.cgi") {
    const auto target = folder_arg("destination_folder_id");
    // Indexing a missing key on this non-const body adds a null, which then fails the type test
    // instead of throwing.
    if (!target || !body["urls"].is_array() || !body["rename"].is_string()) {
      return ko("Bad move #560");
    }
    for (const auto& url : body["urls"]) {
      const auto file = file_arg(url.is_string() ? url.get<std::string>() : "");
      if (!file) return ko("File not found #541");
      store_.move(file->id, target->id);
      store_.rename(file->id, body["rename"]);
    }
    return fichier_ok();
  }
  if (call == "/folder/mv.cgi") {
    const auto folder = folder_arg("folder_id");
    const auto target = folder_arg("destination_folder_id");
    if (!folder || !target || body.value("destination_user", json()) != "" ||
        !body["rename"].is_string()) {
      return ko("Bad folder move #570");
    }
    // The rename waits for the move to succeed, so a refused move leaves the name as it was.
    if (!store_.move(folder->id, target->id)) return ko("Cannot move a folder into itself #571");
    store_.rename(folder->id, body["rename"]);
    return fichier_ok();
  }
  if (call == "/download/get_token.cgi") {
    const auto file = file_arg(body.value("url", ""));
    if (!file || body.value("single", 0) != 1) return ko("Resource not found #620");
    const std::string token = fmt::format("t{}", ++state_->issued);
    state_->tokens[token] = file->id;
    // The link leads back to this same service, where the "/dl/" branch looks the token up.
    return fichier_ok({{"url", service_.url("/dl/" + token)}});
  }
  return ko("Unknown call", 404);
}

}  // namespace quillon::test
