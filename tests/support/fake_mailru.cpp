/*
 * Plays a Mail.ru cloud: sign-in, a dispatcher that names the servers, a JSON API, a binary meta
 * server, and upload and download addresses. `answer` serves the sign-in and the dispatcher
 * without a token, then checks the token before everything else. An upload has two halves, a PUT
 * that files the content under its hash and a meta call that makes a file from that hash. `State`
 * holds tokens, content and logs under its mutex, which is locked for short stretches and never
 * across a call to `answer_meta`.
 */
#include "support/fake_mailru.hpp"

#include <fmt/format.h>

#include <mutex>
#include <set>

#include "support/wire_text.hpp"

namespace quillon::test {

using nlohmann::json;

// Up to 20 bytes, the hash is the content itself, filled up with zero bytes: "abc" gives 616263
// and 34 more zeros. Longer content gets a SHA-1 over a fixed prefix, the bytes and the size in
// decimal, so 21 bytes are hashed with "21" after them.
std::string mailru_reference_hash(const std::string& bytes) {
  if (bytes.size() <= 20) return to_hex(bytes + std::string(20 - bytes.size(), '\0'));
  return to_hex(digest_bytes(EVP_sha1(), "mrCloud" + bytes + std::to_string(bytes.size())));
}

namespace {

// A reader of the meta server's requests: bytes, LEB128 numbers and counted texts.
class MetaReader {
 public:
  explicit MetaReader(std::string_view bytes) : bytes_(bytes) {}
  // At the end of the input the result is empty, which is unequal to any number. A test such as
  // `in.byte() != 0` therefore rejects both a wrong byte and a missing one.
  std::optional<std::uint8_t> byte() {
    if (at_ >= bytes_.size()) return std::nullopt;
    return static_cast<std::uint8_t>(bytes_[at_++]);
  }
  // Takes seven bits a byte, lowest first, until a byte has its top bit clear. AC 02 gives 0x2c +
  // (2 << 7) = 44 + 256 = 300. Input that ends early, or a tenth byte that still asks for more,
  // gives nothing.
  std::optional<std::uint64_t> number() {
    std::uint64_t value = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      const auto b = byte();
      if (!b) return std::nullopt;
      value |= static_cast<std::uint64_t>(*b & 0x7f) << shift;
      if ((*b & 0x80) == 0) return value;
    }
    return std::nullopt;
  }
  // The length counts the closing zero byte, so "/a" travels as 03 2F 61 00. A length of 0 leaves
  // no room for that byte and is refused.
  std::optional<std::string> text() {
    const auto length = number();
    if (!length || *length == 0 || at_ + *length > bytes_.size()) return std::nullopt;
    std::string out(bytes_.substr(at_, *length - 1));
    at_ += *length;
    if (bytes_[at_ - 1] != '\0') return std::nullopt;
    return out;
  }
  std::optional<std::string> raw(std::size_t count) {
    if (at_ + count > bytes_.size()) return std::nullopt;
    std::string out(bytes_.substr(at_, count));
    at_ += count;
    return out;
  }
  // Callers check this last, so that a request with extra bytes at its end is refused.
  bool done() const { return at_ == bytes_.size(); }

 private:
  std::string_view bytes_;
  std::size_t at_ = 0;
};

// The HTTP status is 200 even for a failure; the outcome is in the first byte. The text after it
// makes sure a client reads that byte alone and doesn't compare the whole body.
FakeResponse status_byte(std::uint8_t status) {
  return FakeResponse::text(200, std::string(1, static_cast<char>(status)) + "trailing",
                            "application/octet-stream");
}

// "/a/b.txt" gives "/a" and "b.txt", and "/b.txt" gives "/" and "b.txt". The path must contain a
// slash.
std::pair<std::string, std::string> mailru_split_parent(const std::string& path) {
  const auto slash = path.rfind('/');
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

}  // namespace

// Several token pairs can be live at once, hence the sets. `forms` logs every token request but
// `grants` only the accepted ones, and `mtimes` goes by item id, so an entry outlives a rename.
struct FakeMailru::State {
  mutable std::mutex mutex;
  std::set<std::string> access;
  std::set<std::string> refresh;
  int issued = 0;
  bool refuse_refreshes = false;
  std::vector<std::string> grants;
  std::vector<std::string> forms;
  std::map<char, std::string> servers;
  std::map<char, int> dispatched;
  std::optional<std::string> upload_answer;
  std::map<std::string, std::string> blobs;  // hash in hex -> content
  std::map<std::string, std::int64_t> mtimes;
  std::vector<std::string> meta;

  // The caller must hold the mutex. The access token contains "/" and "+" so that a client has to
  // encode it: a bare "+" in a query is read as a space, and the token would no longer be known.
  std::pair<std::string, std::string> issue() {
    ++issued;
    auto pair =
        std::make_pair(fmt::format("mr/access+{}", issued), fmt::format("mr-refresh-{}", issued));
    access.insert(pair.first);
    refresh.insert(pair.second);
    return pair;
  }
};

FakeMailru::FakeMailru(bool tls)
    : state_(std::make_shared<State>()), service_(FakeHttpService::Config{.tls = tls}) {
  // By default all three servers are this same service under different paths; `set_server` can
  // point a letter elsewhere.
  state_->servers['m'] = base_url() + "/meta";
  state_->servers['u'] = base_url() + "/upload";
  state_->servers['d'] = base_url() + "/get";
  service_.fallback([this](const RecordedRequest& request) { return answer(request); });
}

void FakeMailru::expire_access_tokens() {
  std::lock_guard lock(state_->mutex);
  // Refresh tokens stay, so a client that gets a 403 can still refresh its way back.
  state_->access.clear();
}

void FakeMailru::refuse_refreshes() {
  std::lock_guard lock(state_->mutex);
  // Password sign-ins go on working.
  state_->refuse_refreshes = true;
}

std::vector<std::string> FakeMailru::grants() const {
  std::lock_guard lock(state_->mutex);
  return state_->grants;
}

std::vector<std::string> FakeMailru::token_forms() const {
  std::lock_guard lock(state_->mutex);
  return state_->forms;
}

void FakeMailru::set_server(char letter, std::string address) {
  std::lock_guard lock(state_->mutex);
  state_->servers[letter] = std::move(address);
}

int FakeMailru::dispatcher_requests(char letter) const {
  std::lock_guard lock(state_->mutex);
  // Includes requests for a letter that has no server, which were answered 404.
  return state_->dispatched.contains(letter) ? state_->dispatched.at(letter) : 0;
}

void FakeMailru::set_upload_answer(std::optional<std::string> answer) {
  std::lock_guard lock(state_->mutex);
  // Without a value, uploads are answered with the content's real hash again.
  state_->upload_answer = std::move(answer);
}

void FakeMailru::add_blob(const std::string& bytes) {
  std::lock_guard lock(state_->mutex);
  // Makes content known without a PUT, so that a meta call can add a file by its hash alone.
  state_->blobs[mailru_reference_hash(bytes)] = bytes;
}

std::optional<std::int64_t> FakeMailru::mtime(const std::string& path) const {
  auto item = store_.resolve(path);
  std::lock_guard lock(state_->mutex);
  // Empty for an item that didn't come in through the meta server's add call, as only that call
  // records a time.
  if (!item || !state_->mtimes.contains(item->id)) return std::nullopt;
  return state_->mtimes.at(item->id);
}

std::vector<std::string> FakeMailru::meta_calls() const {
  std::lock_guard lock(state_->mutex);
  return state_->meta;
}

std::vector<RecordedRequest> FakeMailru::requests_to(const std::string& path) const {
  std::vector<RecordedRequest> out;
  for (auto& request : service_.requests()) {
    if (request.path == path) out.push_back(std::move(request));
  }
  return out;
}

FakeResponse FakeMailru::answer(const RecordedRequest& request) {
  std::map<std::string, std::string> query;
  for (auto& [key, value] : query_pairs(request.query)) query[key] = value;

  if (request.path == "/token" && request.method == "POST") {
    std::map<std::string, std::string> form;
    for (auto& [key, value] : query_pairs(request.body)) form[key] = value;
    std::lock_guard lock(state_->mutex);
    state_->forms.push_back(request.body);
    bool good = form["client_id"] == kClientId;
    if (form["grant_type"] == "password") {
      good = good && trim(form["username"]) == kEmail && form["password"] == kPassword;
    } else if (form["grant_type"] == "refresh_token") {
      // A refresh token works once: `erase` both tests for it and uses it up. As it stands last in
      // the chain, a wrong client ID or a forced refusal leaves the token in place.
      good = good && !state_->refuse_refreshes && state_->refresh.erase(form["refresh_token"]) == 1;
    } else {
      good = false;
    }
    if (!good) {
      return FakeResponse::json(
          R"({"error":"invalid_grant","error_description":"wrong email or password"})", 400);
    }
    state_->grants.push_back(form["grant_type"]);
    const auto [access, refresh] = state_->issue();
    return FakeResponse::json(
        json{{"access_token", access}, {"refresh_token", refresh}, {"expires_in", 3600}}.dump());
  }
  // A path of two characters, such as "/m", asks the dispatcher for the server of that letter.
  if (request.method == "GET" && request.path.size() == 2) {
    std::lock_guard lock(state_->mutex);
    const char letter = request.path[1];
    ++state_->dispatched[letter];
    if (!state_->servers.contains(letter)) return FakeResponse::text(404, "");
    // The address stands between white space and further fields, so a client must pick out the
    // first word, not take the whole line.
    return FakeResponse::text(200, "\n  " + state_->servers[letter] + " 127.0.0.1 1\n");
  }

  // Everything else wants a token: "access_token" for the API, "token" with the client ID for
  // the servers.
  const bool api = request.path.starts_with("/api/m1/");
  {
    // The block releases the lock before the request is handled. The branches below lock the same
    // mutex again, and it isn't recursive.
    std::lock_guard lock(state_->mutex);
    const std::string token = api ? query["access_token"] : query["token"];
    if (!state_->access.contains(token) || (!api && query["client_id"] != kClientId)) {
      return FakeResponse::json(R"({"error":"token"})", 403);
    }
  }
  if (api) {
    std::map<std::string, std::string> form;
    for (auto& [key, value] : query_pairs(request.body)) form[key] = value;
    // The item's path comes from the body, even though the token and "limit" are in the query.
    const std::string path = form["home"];
    const auto item = store_.resolve(path);
    // Drops "/api/m1/", 8 characters: "/api/m1/file/remove" leaves "file/remove".
    const std::string method = request.path.substr(8);
    if (!item) return FakeResponse::json(R"({"status":404})", 404);
    if (method == "folder") {
      // A file isn't an error here: the reply has the kind "file" and no list.
      if (!item->is_dir) {
        return FakeResponse::json(json{{"status", 200}, {"body", {{"kind", "file"}}}}.dump());
      }
      const std::size_t limit = std::stoul(query["limit"]);
      json list = json::array();
      for (const auto& child : store_.children(item->id)) {
        // The list is cut without notice: with a limit of 2, a folder of three items shows the
        // first two.
        if (list.size() == limit) break;
        json entry = {{"name", child.name},
                      {"kind", child.is_dir ? "folder" : "file"},
                      {"mtime", std::chrono::duration_cast<std::chrono::seconds>(
                                    child.modified.time_since_epoch())
                                    .count()}};
        if (!child.is_dir) entry["size"] = child.bytes.size();
        list.push_back(std::move(entry));
      }
      return FakeResponse::json(
          json{{"status", 200}, {"body", {{"kind", "folder"}, {"list", list}}}}.dump());
    }
    if (method == "file/remove") {
      // Takes folders as well as files.
      store_.remove(item->id);
      return FakeResponse::json(R"({"status":200})");
    }
    return FakeResponse::json(R"({"status":400})", 400);
  }
  if (request.path == "/meta" && request.method == "POST") return answer_meta(request);
  if (request.path == "/upload" && request.method == "PUT") {
    const std::string hash = mailru_reference_hash(request.body);
    std::lock_guard lock(state_->mutex);
    // Filed under the true hash even if `upload_answer` makes the reply name another one. The line
    // break after the reply is for the client to strip.
    state_->blobs[hash] = request.body;
    return FakeResponse::text(200, state_->upload_answer.value_or(hash) + "\n");
  }
  if (request.path.starts_with("/get/") && request.method == "GET") {
    if (request.header("Accept") != "*/*") return FakeResponse::text(400, "accept");
    // "/get/a/b.txt" loses 5 characters and gets its leading slash back, which gives "/a/b.txt".
    const std::string path = "/" + percent_decode(request.path.substr(5), false);
    const auto item = store_.resolve(path);
    if (!item || item->is_dir) return FakeResponse::text(404, "");
    return serve_bytes(request, item->bytes);
  }
  return FakeResponse::text(404, "");
}

// Reads a whole request before it changes anything, so a malformed one gets a 400, leaves the tree
// alone and isn't logged. Well-formed calls are logged with their status: 0 for done, 1 if an item
// or parent folder is missing, 4 if the path is taken, 6 if the content isn't known or has another
// size.
FakeResponse FakeMailru::answer_meta(const RecordedRequest& request) {
  MetaReader in(request.body);
  const auto opcode = in.byte();
  if (!opcode || in.byte() != 0) return FakeResponse::text(400, "");
  // Locks the mutex itself, so it must not be called while the lock is held.
  auto log = [&](std::string call, std::uint8_t status) {
    std::lock_guard lock(state_->mutex);
    state_->meta.push_back(call + " -> " + std::to_string(status));
    return status_byte(status);
  };
  // Creates a folder: its path, then a zero byte.
  if (*opcode == 106) {
    const auto path = in.text();
    if (!path || in.byte() != 0 || !in.done()) return FakeResponse::text(400, "");
    // Looked at before the parent, so a path that exists gives 4.
    if (store_.resolve(*path)) return log("create " + *path, 4);
    const auto [parent, name] = mailru_split_parent(*path);
    const auto folder = store_.resolve(parent);
    if (!folder || !folder->is_dir) return log("create " + *path, 1);
    store_.add_folder(folder->id, name);
    return log("create " + *path, 0);
  }
  if (*opcode == 105) {
    const auto from = in.text();
    // Read in a statement of its own, because the reader moves on with each call and this byte
    // lies between the two paths.
    const bool first_end = in.byte() == 0;
    const auto to = in.text();
    if (!from || !first_end || !to || in.byte() != 0 || !in.done()) {
      return FakeResponse::text(400, "");
    }
    const std::string call = "rename " + *from + " " + *to;
    const auto item = store_.resolve(*from);
    if (!item) return log(call, 1);
    // Nothing is overwritten, so a rename of an item to its own path gives 4 too.
    if (store_.resolve(*to)) return log(call, 4);
    const auto [parent, name] = mailru_split_parent(*to);
    const auto folder = store_.resolve(parent);
    if (!folder || !folder->is_dir) return log(call, 1);
    store_.move(item->id, folder->id);
    store_.rename(item->id, name);
    return log(call, 0);
  }
  // Adds a file: path, size, time, a zero byte, 20 raw bytes of hash and a closing byte of 1.
  if (*opcode == 103) {
    const auto path = in.text();
    const auto size = in.number();
    const auto mtime = in.number();
    const bool zero = in.byte() == 0;
    const auto hash = in.raw(20);
    if (!path || !size || !mtime || !zero || !hash || in.byte() != 1 || !in.done()) {
      return FakeResponse::text(400, "");
    }
    const std::string hex = to_hex(*hash);
    const std::string call = fmt::format("add {} {} {} {}", *path, *size, *mtime, hex);
    if (store_.resolve(*path)) return log(call, 4);
    std::optional<std::string> content;
    if (*size <= 20) {
      // So short a content is carried by the hash itself, the reverse of `mailru_reference_hash`:
      // with size 3, 61 62 63 and 17 zero bytes give "abc". No upload is needed.
      content = hash->substr(0, *size);
    } else {
      std::lock_guard lock(state_->mutex);
      // Longer content must have come by PUT or `add_blob`. The lock ends with this block, before
      // `log` takes it.
      if (state_->blobs.contains(hex)) content = state_->blobs[hex];
    }
    if (!content || content->size() != *size) return log(call, 6);
    const auto [parent, name] = mailru_split_parent(*path);
    const auto folder = store_.resolve(parent);
    if (!folder || !folder->is_dir) return log(call, 1);
    const std::string id = store_.add_file(folder->id, name, *content);
    {
      std::lock_guard lock(state_->mutex);
      // The time the client sent is kept here; folder listings show the store's own time.
      state_->mtimes[id] = static_cast<std::int64_t>(*mtime);
    }
    return log(call, 0);
  }
  return FakeResponse::text(400, "");
}

}  // namespace quillon::test
