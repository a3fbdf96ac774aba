/*
 * Answers Object Storage requests from memory, through a single fallback handler that does its own
 * routing. Each request must first pass the signature check; its path is then split into decoded
 * segments, whose count and fixed letters ("n", "b", "o", "u") select the namespace, a bucket, an
 * object or a multipart upload. Buckets and objects are kept in sorted maps, which the paged
 * listings depend on. Uploads collect their parts separately and become an object only when
 * committed. The setters and getters used by tests work on the same state under the same mutex.
 */
#include "support/fake_oracle.hpp"

#include <fmt/format.h>
#include <openssl/sha.h>

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "support/rsa_keys.hpp"
#include "support/wire_text.hpp"

namespace quillon::test {

using nlohmann::json;

// Shared between the FakeOracle and its request handler, which holds its own pointer to it. All
// fields are read and written under `mutex`.
struct FakeOracle::State {
  struct Object {
    std::string content;
    std::string mtime;
  };
  struct Upload {
    std::string bucket;
    std::string key;
    std::string mtime;
    // Keyed by part number, so sending a number again replaces the earlier bytes.
    std::map<std::uint64_t, std::string> parts;
  };
  mutable std::mutex mutex;
  std::size_t page_size = 1000;
  // Statuses still to be given to part uploads, taken from the front.
  std::deque<std::uint16_t> part_failures;
  std::optional<std::string> namespace_reply;
  std::map<std::string, std::map<std::string, Object>> buckets;
  std::map<std::string, Upload> uploads;
  std::size_t next_upload = 1;
  std::size_t aborted = 0;
  std::string last_signed;
};

namespace {

FakeResponse oracle_error(std::uint16_t status, std::string code, std::string message) {
  return FakeResponse::json(json{{"code", code}, {"message", message}}.dump(), status);
}

FakeResponse not_authenticated(std::string why) {
  return oracle_error(401, "NotAuthenticated",
                      "The required information to complete authentication "
                      "was not provided or was incorrect: " +
                          why);
}

std::string sha256_base64(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  // Encodes the 32 raw digest bytes, not their hex form.
  return base64(digest, sizeof digest);
}

// The parameters of `Signature a="b",c="d"`.
std::map<std::string, std::string> signature_params(std::string_view value) {
  std::map<std::string, std::string> out;
  if (!value.starts_with("Signature ")) return out;
  value.remove_prefix(10);
  while (!value.empty()) {
    // Each round takes one name and its quoted value, then the comma after it:
    // `version="1",keyId="a/b"` gives two entries. Text that no longer fits the pattern ends the
    // loop, and what was read before it is kept.
    const auto eq = value.find("=\"");
    if (eq == std::string_view::npos) break;
    const auto close = value.find('"', eq + 2);
    if (close == std::string_view::npos) break;
    out[std::string(value.substr(0, eq))] = std::string(value.substr(eq + 2, close - eq - 2));
    value.remove_prefix(close + 1);
    if (!value.empty() && value.front() == ',') value.remove_prefix(1);
  }
  return out;
}

// Why the request's signature does not hold; none when it does.
std::optional<std::string> signature_fault(const RecordedRequest& request, std::string* names) {
  const auto auth = request.header("authorization");
  if (!auth) return "no authorization header";
  // A parameter that is absent reads as an empty string from here on, which fails the comparisons
  // below like a wrong value does.
  auto params = signature_params(*auth);
  if (params["version"] != "1" || params["algorithm"] != "rsa-sha256") return "wrong scheme";
  if (params["keyId"] !=
      fmt::format("{}/{}/{}", FakeOracle::kTenancy, FakeOracle::kUser, FakeOracle::kFingerprint)) {
    return "unknown key id " + params["keyId"];
  }
  std::vector<std::string> signed_names;
  for (std::string_view rest = params["headers"]; !rest.empty();) {
    const auto space = rest.find(' ');
    signed_names.emplace_back(rest.substr(0, space));
    // The end has to be handled apart: npos + 1 wraps to 0, which would start the same text over
    // and never finish.
    rest = space == std::string_view::npos ? std::string_view{} : rest.substr(space + 1);
  }
  auto signs = [&](std::string_view name) {
    return std::find(signed_names.begin(), signed_names.end(), name) != signed_names.end();
  };
  for (const char* needed : {"date", "(request-target)", "host"}) {
    if (!signs(needed)) return fmt::format("{} is not signed", needed);
  }
  // Only a POST has to sign its body headers. Other methods may, and when they do, the values are
  // checked below all the same.
  if (request.method == "POST") {
    for (const char* needed : {"content-length", "content-type", "x-content-sha256"}) {
      if (!signs(needed)) return fmt::format("{} is not signed", needed);
    }
  }
  // Rebuilds the text the client signed: one "name: value" line per signed header, in the order
  // its "headers" parameter lists them, with newlines between lines but none at the end. A GET of
  // "/n/" contributes "(request-target): get /n/".
  std::string text;
  for (const auto& name : signed_names) {
    std::string value;
    if (name == "(request-target)") {
      value = lower(request.method) + " " + request.target;
    } else {
      auto header = request.header(name);
      if (!header) return fmt::format("signed header {} is missing", name);
      value = *header;
    }
    // The signature covers just the header's value, so comparing that value with the hash of the
    // received body is what ties the body to the signature.
    if (name == "x-content-sha256" && value != sha256_base64(request.body)) {
      return "x-content-sha256 is not the body's";
    }
    if (name == "content-length" && value != std::to_string(request.body.size())) {
      return "content-length is not the body's";
    }
    if (!text.empty()) text += '\n';
    text += name + ": " + value;
  }
  if (!rsa_test_key_verifies(text, unbase64(params["signature"]))) return "the signature is wrong";
  *names = params["headers"];
  // `names` has been filled in by this point and is left untouched on every failing path.
  return std::nullopt;
}

std::vector<std::string> oracle_split_path(std::string_view path) {
  std::vector<std::string> out;
  if (path.starts_with('/')) path.remove_prefix(1);
  // Splits first and decodes each segment afterwards, so an escaped slash does not make a new
  // segment. A trailing slash yields an empty last segment: "/n/fakens/b/" gives "n", "fakens",
  // "b" and "", which the bucket collection route relies on.
  for (;;) {
    const auto slash = path.find('/');
    out.push_back(percent_decode(path.substr(0, slash), false));
    if (slash == std::string_view::npos) return out;
    path.remove_prefix(slash + 1);
  }
}

// Returns the first match; a missing parameter and an empty one look the same to the callers.
std::string oracle_query_value(const RecordedRequest& request, std::string_view name) {
  for (auto& [key, value] : query_pairs(request.query)) {
    if (key == name) return value;
  }
  return {};
}

std::string iso_time() { return "2024-03-05T09:07:03.000Z"; }

}  // namespace

FakeOracle::FakeOracle() : state_(std::make_shared<State>()) {
  // The lambda copies the shared pointer instead of holding `this`, so the state lives as long as
  // either of them.
  service_.fallback([state = state_](const RecordedRequest& request) -> FakeResponse {
    std::string names;
    // Runs before the lock because it reads only the request and constants. A request that fails
    // here changes nothing, not even last_signed.
    if (auto fault = signature_fault(request, &names)) return not_authenticated(*fault);
    std::lock_guard lock(state->mutex);
    state->last_signed = names;
    const auto parts = oracle_split_path(request.path);
    const auto& method = request.method;
    if (parts.size() < 2 || parts[0] != "n") return oracle_error(404, "NotFound", "No such route");
    if (parts.size() == 2 && parts[1].empty() && method == "GET") {
      // By default the body is a JSON string, quotes included; a reply set by a test is sent as it
      // is.
      return FakeResponse::json(state->namespace_reply.value_or(json(kNamespace).dump()));
    }
    // The count is checked before the later segments are read, so parts[3] below exists.
    if (parts[1] != kNamespace || parts.size() < 4 || parts[2] != "b") {
      return oracle_error(404, "NamespaceNotFound",
                          "Either the namespace does not exist or you are not "
                          "authorized to view it");
    }
    const std::string& bucket_name = parts[3];
    if (parts.size() == 4 && bucket_name.empty()) {
      if (method == "POST") {
        const auto body = json::parse(request.body, nullptr, false);
        // Unparsable text gives a discarded value, which is not an object either, so it gets the
        // same 400.
        if (!body.is_object() || !body.contains("name"))
          return oracle_error(400, "InvalidParameter", "");
        // Creates an empty bucket, or leaves an existing one and its objects as they are.
        state->buckets[body["name"].get<std::string>()];
        return FakeResponse::json(body.dump());
      }
      if (oracle_query_value(request, "compartmentId") != kTenancy) {
        return oracle_error(404, "CompartmentNotFound", "No such compartment");
      }
      const std::string page = oracle_query_value(request, "page");
      json out = json::array();
      std::optional<std::string> next;
      // The page token is the name of the first bucket not yet returned. With a, b, c and a page
      // size of 2, the first reply holds a and b with opc-next-page c, and asking for page c
      // starts at c itself. An empty token starts at the beginning.
      for (auto it = state->buckets.lower_bound(page); it != state->buckets.end(); ++it) {
        // Tested before adding, so a page that is exactly full with nothing after it announces no
        // next page.
        if (out.size() == state->page_size) {
          next = it->first;
          break;
        }
        out.push_back({{"name", it->first}, {"timeCreated", iso_time()}});
      }
      auto response = FakeResponse::json(out.dump());
      if (next) response.headers.emplace_back("opc-next-page", *next);
      return response;
    }
    auto bucket = state->buckets.find(bucket_name);
    if (bucket == state->buckets.end()) {
      return oracle_error(404, "BucketNotFound",
                          "Either the bucket does not exist or you are not "
                          "authorized to access it");
    }
    auto& objects = bucket->second;
    if (parts.size() == 4 && method == "DELETE") {
      // Only an empty bucket can go; its objects have to be deleted first.
      if (!objects.empty()) return oracle_error(409, "BucketNotEmpty", "Bucket is not empty");
      state->buckets.erase(bucket);
      return FakeResponse::text(204, "");
    }
    if (parts.size() == 5 && parts[4] == "o" && method == "GET") {
      const std::string prefix = oracle_query_value(request, "prefix");
      const std::string start = oracle_query_value(request, "start");
      const bool delimiter = oracle_query_value(request, "delimiter") == "/";
      // The leading "0" keeps a missing limit from throwing and leaves numbers unchanged: "025"
      // reads as 25. The page size caps whatever the client asks for.
      const std::size_t limit = std::min<std::size_t>(
          std::stoul("0" + oracle_query_value(request, "limit")), state->page_size);
      json items = json::array();
      json prefixes = json::array();
      std::string last_prefix;
      std::optional<std::string> next;
      std::size_t count = 0;
      // `start` is inclusive, matching the nextStartWith given out below. Keys with a common
      // prefix lie side by side in the sorted map, so the first key without it ends the listing.
      for (auto it = objects.lower_bound(std::max(start, prefix)); it != objects.end(); ++it) {
        if (!it->first.starts_with(prefix)) break;
        // Objects and prefixes count together towards the limit.
        if (count == limit) {
          next = it->first;
          break;
        }
        // The search begins after the prefix: with prefix "a/" the key "a/b/c.txt" is folded into
        // "a/b/". All keys under one such folder are neighbours, so comparing with the last prefix
        // is enough to list it once.
        const auto slash = it->first.find('/', prefix.size());
        if (delimiter && slash != std::string::npos) {
          const std::string common = it->first.substr(0, slash + 1);
          if (common != last_prefix) {
            prefixes.push_back(common);
            last_prefix = common;
            ++count;
          }
          continue;
        }
        items.push_back({{"name", it->first},
                         {"size", it->second.content.size()},
                         {"timeModified", iso_time()}});
        ++count;
      }
      json out = {{"objects", items}, {"prefixes", prefixes}};
      if (next) out["nextStartWith"] = *next;
      return FakeResponse::json(out.dump());
    }
    if (parts.size() == 6 && parts[4] == "actions" && parts[5] == "renameObject") {
      const auto body = json::parse(request.body, nullptr, false);
      const std::string from = body.value("sourceName", "");
      const std::string to = body.value("newName", "");
      auto source = objects.find(from);
      if (source == objects.end()) {
        return oracle_error(404, "ObjectNotFound",
                            fmt::format("The object '{}' does not exist", from));
      }
      // With "*" an existing target blocks the rename; without it the target is overwritten.
      if (body.value("newObjIfNoneMatchETag", "") == "*" && objects.contains(to)) {
        return oracle_error(412, "IfNoneMatchFailed",
                            "The If-None-Match header is '*' but there is an existing entity");
      }
      // The object is taken out before its entry is erased, since erasing ends the iterator's
      // validity. Inserting after the erase also lets a rename to the same name keep the object.
      // Its mtime travels with it.
      State::Object moved = std::move(source->second);
      objects.erase(source);
      objects[to] = std::move(moved);
      return FakeResponse::text(200, "");
    }
    if (parts.size() >= 6 && parts[4] == "o") {
      // Joins the remaining segments again, so "a/b" and "a%2Fb" in the path name the same key.
      std::string key = parts[5];
      for (std::size_t i = 6; i < parts.size(); ++i) key += "/" + parts[i];
      if (method == "PUT") {
        // Replaces content and mtime together; without the header the old mtime is lost and
        // becomes empty.
        objects[key] = {request.body, request.header("opc-meta-mtime").value_or("")};
        return FakeResponse::text(200, "").with_header("etag", "e-" + key);
      }
      auto object = objects.find(key);
      if (object == objects.end()) {
        return oracle_error(404, "ObjectNotFound",
                            fmt::format("The object '{}' does not exist", key));
      }
      if (method == "DELETE") {
        objects.erase(object);
        return FakeResponse::text(204, "");
      }
      // Any method other than PUT and DELETE is answered as a read from here on.
      const std::string& content = object->second.content;
      FakeResponse response = FakeResponse::text(200, content, "application/octet-stream");
      if (auto range = request.header("range"); range && range->starts_with("bytes=")) {
        // Parsing stops at the dash, and the reply runs to the end of the object: "bytes=5-" on 10
        // bytes gives 206 with "bytes 5-9/10". A start at or past the end gives 416, so an empty
        // object has no range that can be met.
        const std::uint64_t from = std::stoull(range->substr(6));
        if (from >= content.size()) {
          return FakeResponse::text(416, "").with_header("Content-Range",
                                                         fmt::format("bytes */{}", content.size()));
        }
        response = FakeResponse::text(206, content.substr(from), "application/octet-stream");
        response.headers.emplace_back(
            "Content-Range",
            fmt::format("bytes {}-{}/{}", from, content.size() - 1, content.size()));
      }
      // Added after the range handling, which replaces the whole response and would drop headers
      // set earlier.
      if (!object->second.mtime.empty()) {
        response.headers.emplace_back("opc-meta-mtime", object->second.mtime);
      }
      // The same moment as iso_time(), so listings and reads agree on an object's time.
      response.headers.emplace_back("last-modified", "Tue, 05 Mar 2024 09:07:03 GMT");
      return response;
    }
    if (parts.size() == 5 && parts[4] == "u" && method == "POST") {
      const auto body = json::parse(request.body, nullptr, false);
      // Taken from a counter, so an id is not used again after its upload is committed or aborted.
      const std::string id = fmt::format("upload-{}", state->next_upload++);
      State::Upload upload{bucket_name, body.value("object", ""), "", {}};
      // The mtime is given at opening and reaches the object at commit.
      if (body.contains("metadata")) upload.mtime = body["metadata"].value("opc-meta-mtime", "");
      state->uploads[id] = std::move(upload);
      return FakeResponse::json(
          json{{"uploadId", id}, {"object", body.value("object", "")}}.dump());
    }
    if (parts.size() >= 6 && parts[4] == "u") {
      auto upload = state->uploads.find(oracle_query_value(request, "uploadId"));
      if (upload == state->uploads.end())
        return oracle_error(404, "NoSuchUpload", "No such upload");
      if (method == "DELETE") {
        state->uploads.erase(upload);
        ++state->aborted;
        return FakeResponse::text(204, "");
      }
      if (method == "PUT") {
        // Comes after the upload was found, so an unknown id uses up no status, and before the
        // part is stored, so a failed part leaves nothing behind and must be sent again.
        if (!state->part_failures.empty()) {
          const std::uint16_t status = state->part_failures.front();
          state->part_failures.pop_front();
          return oracle_error(status, "ServiceUnavailable", "Busy").with_header("Retry-After", "1");
        }
        const std::uint64_t number = std::stoull(oracle_query_value(request, "uploadPartNum"));
        upload->second.parts[number] = request.body;
        return FakeResponse::text(200, "").with_header("etag", fmt::format("etag-{}", number));
      }
      const auto body = json::parse(request.body, nullptr, false);
      std::string content;
      // The content follows the order of the commit list, not the part numbers, and parts that are
      // not listed are left out. Each entry must repeat the ETag its upload was answered with,
      // such as "etag-2" for part 2.
      for (const auto& part : body["partsToCommit"]) {
        const std::uint64_t number = part["partNum"].get<std::uint64_t>();
        auto found = upload->second.parts.find(number);
        if (found == upload->second.parts.end() || part["etag"] != fmt::format("etag-{}", number)) {
          return oracle_error(400, "InvalidPart", "A part is missing or its ETag is wrong");
        }
        content += found->second;
      }
      // Reached only when every listed part was found, so a refused commit leaves both the old
      // object and the open upload in place. The key is the one named when the upload was opened.
      objects[upload->second.key] = {std::move(content), upload->second.mtime};
      state->uploads.erase(upload);
      return FakeResponse::text(200, "");
    }
    return oracle_error(404, "NotFound", "No such route");
  });
}

void FakeOracle::set_page_size(std::size_t size) {
  std::lock_guard lock(state_->mutex);
  // Applies to bucket and object listings alike.
  state_->page_size = size;
}

void FakeOracle::fail_parts(std::vector<std::uint16_t> statuses) {
  std::lock_guard lock(state_->mutex);
  // Replaces statuses still waiting. With {503, 503} the next two part uploads fail and the third
  // is stored.
  state_->part_failures.assign(statuses.begin(), statuses.end());
}

void FakeOracle::set_namespace_reply(std::string json_text) {
  std::lock_guard lock(state_->mutex);
  state_->namespace_reply = std::move(json_text);
}

void FakeOracle::add_bucket(const std::string& name) {
  std::lock_guard lock(state_->mutex);
  state_->buckets[name];
}

void FakeOracle::add_object(const std::string& bucket, const std::string& key,
                            std::string content) {
  std::lock_guard lock(state_->mutex);
  // Makes the bucket if it does not exist. The empty mtime means reads of this object carry no
  // opc-meta-mtime header.
  state_->buckets[bucket][key] = {std::move(content), ""};
}

bool FakeOracle::has_bucket(const std::string& name) const {
  std::lock_guard lock(state_->mutex);
  return state_->buckets.contains(name);
}

std::optional<std::string> FakeOracle::object(const std::string& bucket,
                                              const std::string& key) const {
  return find_object(bucket, key, [](const auto& object) { return object.content; });
}

std::optional<std::string> FakeOracle::object_mtime(const std::string& bucket,
                                                    const std::string& key) const {
  // An object stored without a mtime gives an empty string; none means that the object or its
  // bucket does not exist.
  return find_object(bucket, key, [](const auto& object) { return object.mtime; });
}

template <class Field>
std::optional<std::string> FakeOracle::find_object(const std::string& bucket,
                                                   const std::string& key, Field field) const {
  // Looks up with find, so asking about a missing bucket does not create it. `field` runs while
  // the lock is held, and its result is returned as a copy that later requests cannot change.
  std::lock_guard lock(state_->mutex);
  auto b = state_->buckets.find(bucket);
  if (b == state_->buckets.end()) return std::nullopt;
  auto o = b->second.find(key);
  if (o == b->second.end()) return std::nullopt;
  return field(o->second);
}

std::size_t FakeOracle::open_uploads() const {
  std::lock_guard lock(state_->mutex);
  // Committed and aborted uploads have both left the map, so anything counted here was neither
  // finished nor cancelled.
  return state_->uploads.size();
}

std::size_t FakeOracle::aborted_uploads() const {
  std::lock_guard lock(state_->mutex);
  return state_->aborted;
}

std::string FakeOracle::last_signed_headers() const {
  std::lock_guard lock(state_->mutex);
  return state_->last_signed;
}

}  // namespace quillon::test
