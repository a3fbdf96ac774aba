/*
 * Answers put.io's API and its tus uploads from an in-memory item store, so a client can be tested
 * without the network. A request enters through the handler the constructor registers and is
 * handled by answer(), which holds the state's mutex for the whole request; the setters and
 * getters take the same mutex, so tests may call them while requests arrive. Within answer() the
 * order matters: downloads come first and must carry no token, then the token is checked, outside
 * uploads are adopted, and the tus and /v2/ calls are served. Malformed requests get a 400 and are
 * kept for problems(), while ordinary failures such as an unknown id only get their error reply.
 */
#include "support/fake_putio.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "support/fake_drive_kit.hpp"
#include "support/wire_text.hpp"

namespace quillon::test {

namespace {

using nlohmann::json;

// Builds the reply only; nothing is added to problems(), so a test may provoke these errors on
// purpose.
FakeResponse putio_error_reply(std::uint16_t status, const std::string& type) {
  return FakeResponse::json(
      json{{"status", "ERROR"}, {"error_type", type}, {"error_message", type}}.dump(), status);
}

// "%Y-%m-%dT%H:%M:%S" in UTC, as put.io writes its times.
std::string putio_time(std::chrono::system_clock::time_point time) {
  // The last character of utc_seconds() is dropped because the format above has no zone mark.
  std::string text = utc_seconds(time);
  text.pop_back();
  return text;
}

// The pairs of the Upload-Metadata header, values decoded.
std::optional<std::vector<std::pair<std::string, std::string>>> tus_metadata(
    std::string_view text) {
  // An empty header gives an empty list, not nullopt. "name YS50eHQ=,parent_id MA==" gives
  // name=a.txt and parent_id=0.
  std::vector<std::pair<std::string, std::string>> out;
  while (!text.empty()) {
    const auto comma = text.find(',');
    const std::string_view piece = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    const auto space = piece.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    const std::string value(piece.substr(space + 1));
    // Decoding and encoding again must give the same text, so wrong padding or stray characters
    // are refused even where unbase64() would tolerate them.
    if (base64(unbase64(value)) != value) return std::nullopt;
    out.emplace_back(std::string(piece.substr(0, space)), unbase64(value));
  }
  return out;
}

}  // namespace

// With a shared service own_ stays null; otherwise service_ is taken from *own_, so own_ has to be
// initialised first, which the order of declaration in the class decides.
FakePutIo::FakePutIo(FakeHttpService* shared)
    : state_(std::make_shared<State>()),
      own_(shared ? nullptr : std::make_unique<FakeHttpService>()),
      service_(shared ? *shared : *own_) {
  // The handler holds its own shared_ptr to the state, so a shared service that outlives this
  // object can still answer.
  service_.fallback([state = state_, base = service_.base_url()](const RecordedRequest& r) {
    return answer(*state, base, r);
  });
}

// Replaces the whole set: a token left out is answered 401 from the next request that needs one.
void FakePutIo::accept_tokens(std::set<std::string> tokens) {
  std::lock_guard lock(state_->mutex);
  state_->tokens = std::move(tokens);
}
// Sets how many children a listing page holds, whatever per_page the client asks for. It must be
// above zero: with 0 a folder that has children would give empty pages with the same cursor again
// and again.
void FakePutIo::set_page_size(std::size_t size) {
  std::lock_guard lock(state_->mutex);
  state_->page_size = size;
}
void FakePutIo::ignore_ranges(bool ignore) {
  std::lock_guard lock(state_->mutex);
  state_->ignore_ranges = ignore;
}
// The source is called during each request that passes the token check, with the state's mutex
// held, so it must not call back into this object. It may return the same uploads every time, as
// ids already adopted are skipped.
void FakePutIo::take_uploads_from(std::function<std::vector<Upload>()> source) {
  std::lock_guard lock(state_->mutex);
  state_->uploads = std::move(source);
}
std::vector<std::string> FakePutIo::problems() const {
  std::lock_guard lock(state_->mutex);
  return state_->problems;
}
// One "key=value,key=value" text for each creation whose metadata decoded, in order of arrival,
// including creations refused afterwards.
std::vector<std::string> FakePutIo::upload_metadata() const {
  std::lock_guard lock(state_->mutex);
  return state_->metadata;
}
// Counts uploads created but not yet complete; those of zero length never enter this map.
std::size_t FakePutIo::open_uploads() const {
  std::lock_guard lock(state_->mutex);
  return state_->tus.size();
}

std::optional<std::int64_t> FakePutIo::id_of(std::string_view path) const {
  std::lock_guard lock(state_->mutex);
  const auto item = state_->store.resolve(path);
  if (!item) return std::nullopt;
  if (item->id == state_->store.root()) return 0;
  // Adopted files go by the id their source gave them, so they are looked up before the number is
  // taken from the store's id, as with "id17" giving 17.
  for (const auto& [public_id, id] : state_->adopted) {
    if (id == item->id) return public_id;
  }
  return std::stoll(item->id.substr(2));
}

FakeResponse FakePutIo::answer(State& s, const std::string& base, const RecordedRequest& request) {
  std::lock_guard lock(s.mutex);
  // Records the request with the reason, then answers 400.
  auto refuse = [&](std::string why) {
    s.problems.push_back(request.method + " " + request.target + ": " + why);
    return putio_error_reply(400, "BadRequest");
  };
  // The reverse of store_id(). An empty id is the root's missing parent and becomes 0, like the
  // root itself.
  auto public_id = [&](const std::string& id) -> std::int64_t {
    if (id == s.store.root() || id.empty()) return 0;
    for (const auto& [pub, stored] : s.adopted) {
      if (stored == id) return pub;
    }
    return std::stoll(id.substr(2));
  };
  auto store_id = [&](std::string_view text) -> std::optional<std::string> {
    std::int64_t number = 0;
    try {
      std::size_t used = 0;
      number = std::stoll(std::string(text), &used);
      // stoll stops at the first character that is no digit, so "12x" would pass as 12 without
      // this check.
      if (used != text.size()) return std::nullopt;
    } catch (...) {
      return std::nullopt;
    }
    if (number == 0) return s.store.root();
    // An upload adopted as 900 and stored as "id7" is found here; for other numbers the id is
    // built and must exist in the store.
    if (auto it = s.adopted.find(number); it != s.adopted.end()) return it->second;
    const std::string id = "id" + std::to_string(number);
    if (!s.store.get(id)) return std::nullopt;
    return id;
  };
  auto entry = [&](const FakeItem& item) {
    json out{{"id", public_id(item.id)},
             {"name", item.name},
             {"parent_id", public_id(item.parent)},
             {"file_type", item.is_dir ? "FOLDER" : "FILE"},
             {"size", item.bytes.size()},
             {"created_at", putio_time(item.modified)},
             {"updated_at", putio_time(item.modified)}};
    return out;
  };
  const auto& path = request.path;
  const bool content = path.starts_with("/download/");
  const auto auth = request.header("Authorization");
  // This comes before the token check because the download link works without a token, and sending
  // one along counts as a problem.
  if (content) {
    if (auth) return refuse("a token went to the content host");
    const auto id = store_id(path.substr(10));
    const auto item = id ? s.store.get(*id) : std::nullopt;
    if (!item || item->is_dir) return putio_error_reply(404, "NotFound");
    return serve_bytes(request, item->bytes,
                       s.ignore_ranges ? RangePlay::Ignore : RangePlay::Honour);
  }
  if (!auth || !auth->starts_with("Bearer ") || !s.tokens.contains(auth->substr(7))) {
    return putio_error_reply(401, "invalid_grant");
  }
  // Adoption happens before routing, so a listing already shows uploads that arrived since the
  // last request. Entries in adopted are never removed, so a deleted file does not come back; an
  // upload with an unknown parent is tried again at the next request.
  if (s.uploads) {
    for (auto& upload : s.uploads()) {
      if (s.adopted.contains(upload.id)) continue;
      const auto parent = store_id(std::to_string(upload.parent_id));
      if (!parent) continue;
      s.adopted[upload.id] = s.store.add_file(*parent, upload.name, std::move(upload.bytes));
    }
  }

  // The tus endpoint.
  if (path == "/files/" || path.starts_with("/files/up")) {
    if (request.header("Tus-Resumable") != "1.0.0") return refuse("Tus-Resumable");
    const std::string m = request.method;
    if (m == "POST" && path == "/files/") {
      const auto length_text = request.header("Upload-Length").value_or("");
      if (length_text.empty() || length_text.find_first_not_of("0123456789") != std::string::npos) {
        return refuse("Upload-Length " + length_text);
      }
      if (!request.body.empty()) return refuse("a creation with a body");
      const auto pairs = tus_metadata(request.header("Upload-Metadata").value_or(""));
      if (!pairs) return refuse("Upload-Metadata not base64 pairs");
      // With a repeated key the map keeps the first value, while the recorded text below lists
      // every pair.
      std::map<std::string, std::string> meta(pairs->begin(), pairs->end());
      std::string decoded;
      for (const auto& [key, value] : *pairs) {
        decoded += (decoded.empty() ? "" : ",") + key + "=" + value;
      }
      // Recorded before the checks that follow, so a test can see what a refused creation sent.
      s.metadata.push_back(decoded);
      if (meta["no-torrent"] != "true") return refuse("no-torrent");
      const auto parent = store_id(meta["parent_id"]);
      if (!parent || !s.store.get(*parent)->is_dir) return putio_error_reply(404, "ParentNotFound");
      const std::string id = "up" + std::to_string(s.next_tus++);
      FakeResponse made = FakeResponse::text(201, "")
                              .with_header("Location", "/files/" + id)
                              .with_header("Tus-Resumable", "1.0.0");
      // An upload of no bytes is whole once made, and the creation names the new file.
      if (std::stoull(length_text) == 0) {
        // No PATCH would follow for zero bytes, so the file is stored now and no open upload is
        // kept.
        const std::string file = s.store.add_file(*parent, meta["name"], "");
        return std::move(made).with_header("Putio-File-Id", std::to_string(public_id(file)));
      }
      s.tus[id] = TusUpload{*parent, meta["name"], std::stoull(length_text), {}};
      return made;
    }
    const std::string id = path.substr(7);
    auto it = s.tus.find(id);
    if (it == s.tus.end()) return putio_error_reply(404, "NotFound");
    TusUpload& upload = it->second;
    // The offset is the number of bytes held, from which an interrupted client resumes.
    if (m == "HEAD") {
      return FakeResponse::text(200, "")
          .with_header("Upload-Offset", std::to_string(upload.bytes.size()))
          .with_header("Upload-Length", std::to_string(upload.length))
          .with_header("Tus-Resumable", "1.0.0");
    }
    if (m != "PATCH") return refuse("tus method");
    if (request.header("Content-Type") != "application/offset+octet-stream") {
      return refuse("PATCH Content-Type");
    }
    // With 5 of 10 bytes held, only a PATCH at offset 5 is taken. Any other offset gets 409,
    // leaves the bytes as they were and is not recorded as a problem.
    if (request.header("Upload-Offset") != std::to_string(upload.bytes.size())) {
      return FakeResponse::text(409, "offset mismatch");
    }
    if (upload.bytes.size() + request.body.size() > upload.length) {
      return refuse("more than Upload-Length");
    }
    upload.bytes += request.body;
    FakeResponse done = FakeResponse::text(204, "")
                            .with_header("Upload-Offset", std::to_string(upload.bytes.size()))
                            .with_header("Tus-Resumable", "1.0.0");
    // The file appears in the store only once its last byte is in. It is added before the erase
    // because upload refers into the map entry and dangles afterwards.
    if (upload.bytes.size() == upload.length) {
      const std::string file = s.store.add_file(upload.parent, upload.name, upload.bytes);
      s.tus.erase(it);
      done.headers.emplace_back("Putio-File-Id", std::to_string(public_id(file)));
    }
    return done;
  }

  if (!path.starts_with("/v2/")) return refuse("unknown path");
  // Drops "/v2" and keeps the slash that follows it.
  const std::string api = path.substr(3);
  const std::string& m = request.method;
  std::vector<std::pair<std::string, std::string>> form;
  if (m == "POST") {
    if (request.header("Content-Type") != "application/x-www-form-urlencoded") {
      return refuse("form Content-Type");
    }
    form = query_pairs(request.body);
  }
  // The fields must match in number and order, so an extra, missing or reordered one is refused.
  auto form_is = [&](std::vector<std::string> keys) {
    if (form.size() != keys.size()) return false;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (form[i].first != keys[i]) return false;
    }
    return true;
  };
  auto field = [&](const std::string& key) {
    for (const auto& [k, v] : form) {
      if (k == key) return v;
    }
    return std::string();
  };
  // The cursor carries the next offset and the folder's store id. With a page size of 2 and 5
  // children in "id4", the pages end with "c2:id4", "c4:id4" and null. Children are read anew for
  // each page, so changes between pages shift what an offset means. The folder must exist, which
  // both callers check.
  auto page = [&](const std::string& folder, std::size_t from) {
    const auto children = s.store.children(folder);
    json files = json::array();
    for (std::size_t i = from; i < children.size() && i < from + s.page_size; ++i) {
      files.push_back(entry(children[i]));
    }
    json out{{"status", "OK"}, {"files", files}, {"parent", entry(*s.store.get(folder))}};
    if (from + s.page_size < children.size()) {
      out["cursor"] = fmt::format("c{}:{}", from + s.page_size, folder);
    } else {
      out["cursor"] = nullptr;
    }
    return FakeResponse::json(out.dump());
  };

  if (m == "GET" && api == "/account/info") {
    return FakeResponse::json(R"({"status":"OK","info":{"username":"alice","mail":"a@x"}})");
  }
  if (m == "GET" && api == "/files/list") {
    const auto pairs = query_pairs(request.query);
    if (pairs.size() != 2 || pairs[0].first != "parent_id" ||
        pairs[1] != std::pair<std::string, std::string>{"per_page", "1000"}) {
      return refuse("list query " + request.query);
    }
    const auto folder = store_id(pairs[0].second);
    if (!folder || !s.store.get(*folder)->is_dir) return putio_error_reply(404, "NotFound");
    return page(*folder, 0);
  }
  if (m == "POST" && api == "/files/list/continue") {
    if (!form_is({"cursor", "per_page"}) || field("per_page") != "1000") return refuse("continue");
    const std::string cursor = field("cursor");
    const auto colon = cursor.find(':');
    if (!cursor.starts_with('c') || colon == std::string::npos)
      return putio_error_reply(400, "BadCursor");
    const std::string folder = cursor.substr(colon + 1);
    if (!s.store.get(folder)) return putio_error_reply(400, "BadCursor");
    // In "c2:id4" the colon is at 2, so one character after the "c" is read: offset 2.
    return page(folder, std::stoull(cursor.substr(1, colon - 1)));
  }
  if (m == "POST" && api == "/files/create-folder") {
    if (!form_is({"name", "parent_id"})) return refuse("create-folder fields");
    const auto parent = store_id(field("parent_id"));
    if (!parent || !s.store.get(*parent)->is_dir) return putio_error_reply(404, "NotFound");
    const std::string id = s.store.add_folder(*parent, field("name"));
    return FakeResponse::json(json{{"status", "OK"}, {"file", entry(*s.store.get(id))}}.dump());
  }
  if (m == "POST" && api == "/files/delete") {
    if (!form_is({"file_ids"})) return refuse("delete fields");
    // One id per call: a list such as "12,13" is not a whole number and gets 404.
    const auto id = store_id(field("file_ids"));
    if (!id || *id == s.store.root()) return putio_error_reply(404, "NotFound");
    s.store.remove(*id);
    return FakeResponse::json(R"({"status":"OK"})");
  }
  if (m == "POST" && api == "/files/rename") {
    if (!form_is({"file_id", "name"})) return refuse("rename fields");
    const auto id = store_id(field("file_id"));
    if (!id || *id == s.store.root()) return putio_error_reply(404, "NotFound");
    s.store.rename(*id, field("name"));
    return FakeResponse::json(R"({"status":"OK"})");
  }
  if (m == "POST" && api == "/files/move") {
    if (!form_is({"file_id", "parent_id", "name"})) return refuse("move fields");
    const auto id = store_id(field("file_id"));
    const auto parent = store_id(field("parent_id"));
    if (!id || !parent || *id == s.store.root()) return putio_error_reply(404, "NotFound");
    // The move goes first, so a refused one leaves the name unchanged too.
    if (!s.store.move(*id, *parent)) return putio_error_reply(400, "CannotMove");
    s.store.rename(*id, field("name"));
    return FakeResponse::json(R"({"status":"OK"})");
  }
  if (m == "GET" && api.starts_with("/files/") && api.ends_with("/url")) {
    if (request.query != "notunnel=0") return refuse("url query " + request.query);
    // "/files/" and "/url" take 11 characters together, so "/files/12/url" leaves "12". The link
    // repeats that id, and the download branch above resolves it.
    const auto id = store_id(api.substr(7, api.size() - 11));
    const auto item = id ? s.store.get(*id) : std::nullopt;
    if (!item || item->is_dir) return putio_error_reply(404, "NotFound");
    return FakeResponse::json(
        json{{"status", "OK"}, {"url", base + "/download/" + api.substr(7, api.size() - 11)}}
            .dump());
  }
  return refuse("unknown call");
}

}  // namespace quillon::test
