/*
 * Answers the REST calls of an object store from memory, so a test can run a client against real
 * HTTP requests and then look at what was stored. One fallback handler takes each request: it
 * checks the signature, locks the shared state, splits the path into bucket and key, and works
 * down from the service to bucket, multipart upload and object. The public methods seed that
 * state, set up failures or read results back under the same mutex. A multipart upload has to be
 * initiated before its parts are accepted, and its parts become an object only when the completing
 * request lists them.
 */
#include "support/fake_qingstor.hpp"

#include <fmt/format.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "support/wire_text.hpp"

namespace quillon::test {

using nlohmann::json;

// Held through a shared_ptr by both the fake and its request handler. The fields below the mutex
// are read and written only while it is held.
struct FakeQingStor::State {
  struct Upload {
    std::string bucket;
    std::string key;
    // Keyed by part number, so sending a part again replaces the earlier bytes.
    std::map<std::uint64_t, std::string> parts;
  };
  mutable std::mutex mutex;
  bool anonymous = false;
  std::size_t page_size = 1000;
  bool omit_next_marker = false;
  bool omit_upload_id = false;
  // Consumed from the front, one status for each part upload; empty means that parts succeed.
  std::deque<std::uint16_t> part_failures;
  // Bucket name to key to content. The listing relies on the key order of the inner map, both for
  // sorted pages and for resuming after a marker.
  std::map<std::string, std::map<std::string, std::string>> buckets;
  std::map<std::string, Upload> uploads;
  std::size_t next_upload = 1;
  std::size_t aborted = 0;
  std::string last_string_to_sign;
};

namespace {

// The object's time in listings and replies: 2023-11-14 22:13:20 UTC.
constexpr std::int64_t kModified = 1700000000;

FakeResponse qingstor_error(std::uint16_t status, std::string code, std::string message) {
  return FakeResponse::json(
      json{{"code", code}, {"message", message}, {"request_id", "fake"}}.dump(), status);
}

// The digest buffer fits the 32 bytes SHA-256 yields; the result is the base64 of the raw digest,
// not of a hex string.
std::string hmac_base64(std::string_view key, std::string_view text) {
  unsigned char digest[32];
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest, &length);
  return base64(digest, length);
}

// Only these query names enter the string to sign. Others, such as "prefix", "marker" or "limit",
// can change without changing the signature.
bool is_subresource(std::string_view name) {
  static const char* const kNames[] = {"acl",
                                       "cors",
                                       "stats",
                                       "cname",
                                       "image",
                                       "delete",
                                       "mirror",
                                       "policy",
                                       "append",
                                       "uploads",
                                       "logging",
                                       "position",
                                       "upload_id",
                                       "lifecycle",
                                       "part_number",
                                       "replication",
                                       "notification",
                                       "response-expires",
                                       "response-content-type",
                                       "response-cache-control",
                                       "response-content-language",
                                       "response-content-encoding",
                                       "response-content-disposition"};
  return std::any_of(std::begin(kNames), std::end(kNames),
                     [&](const char* known) { return name == known; });
}

// The string the service signs, from the request as it arrived.
std::string string_to_sign(const RecordedRequest& request) {
  // Names are lowercased and the pairs sorted, so neither the case nor the order in which the
  // client sent its headers affects the result.
  std::vector<std::pair<std::string, std::string>> qs;
  for (const auto& [name, value] : request.headers) {
    const std::string key = lower(name);
    if (key.starts_with("x-qs-")) qs.emplace_back(key, trim(value));
  }
  std::sort(qs.begin(), qs.end());
  // A header that is absent still contributes an empty line, which keeps the later fields in their
  // places.
  std::string text = fmt::format(
      "{}\n{}\n{}\n{}\n", request.method, trim(request.header("content-md5").value_or("")),
      trim(request.header("content-type").value_or("")), trim(request.header("date").value_or("")));
  for (const auto& [name, value] : qs) text += name + ":" + value + "\n";
  std::vector<std::string> params;
  for (const auto& [name, value] : query_pairs(request.query)) {
    // A parameter without a value is signed as its bare name. For "/b/k?uploads&limit=5" the
    // signed resource is "/b/k?uploads".
    if (is_subresource(name)) params.push_back(value.empty() ? name : name + "=" + value);
  }
  // Sorting makes the order in the URL irrelevant: "?upload_id=upload-1&part_number=0" is signed
  // as "?part_number=0&upload_id=upload-1".
  std::sort(params.begin(), params.end());
  text += request.path;
  for (std::size_t i = 0; i < params.size(); ++i) text += (i == 0 ? "?" : "&") + params[i];
  return text;
}

// Returns the first match. A missing parameter and one with an empty value both give an empty
// string; has_query tells them apart.
std::string qingstor_query_value(const RecordedRequest& request, std::string_view name) {
  for (auto& [key, value] : query_pairs(request.query)) {
    if (key == name) return value;
  }
  return {};
}

// Needed for flags such as "uploads", which carry no value.
bool has_query(const RecordedRequest& request, std::string_view name) {
  for (auto& [key, value] : query_pairs(request.query)) {
    if (key == name) return true;
  }
  return false;
}

// The bucket and the key of "/{bucket}/{key}", decoded.
std::pair<std::string, std::string> bucket_and_key(std::string_view path) {
  // The split is made on the raw path and decoding comes after, so an encoded slash never
  // separates bucket from key. "/b/dir/x" gives "b" and "dir/x"; "/b" and "/b/" both give an empty
  // key, which the handler takes as a request on the bucket itself.
  if (path.starts_with('/')) path.remove_prefix(1);
  const auto slash = path.find('/');
  if (slash == std::string_view::npos) return {percent_decode(path, false), ""};
  return {percent_decode(path.substr(0, slash), false),
          percent_decode(path.substr(slash + 1), false)};
}

// Builds one page by walking the sorted keys from the marker. A key and a common prefix each count
// as one entry towards the limit.
FakeResponse list_page(const std::map<std::string, std::string>& objects,
                       const RecordedRequest& request, std::size_t page_size, bool omit_marker) {
  const std::string prefix = qingstor_query_value(request, "prefix");
  const std::string marker = qingstor_query_value(request, "marker");
  const bool delimiter = qingstor_query_value(request, "delimiter") == "/";
  const std::string limit_text = qingstor_query_value(request, "limit");
  // The smaller of the requested limit and the configured page size wins: a limit of 500 with a
  // page size of 2 gives pages of 2. Without a limit, 1000 is assumed before the cap is applied.
  const std::size_t limit =
      std::min<std::size_t>(limit_text.empty() ? 1000 : std::stoul(limit_text), page_size);
  json keys = json::array();
  json prefixes = json::array();
  std::string last;
  bool more = false;
  std::size_t count = 0;
  // The marker is exclusive: upper_bound starts at the first key after it, so the last entry of
  // one page isn't repeated on the next.
  for (auto it = objects.upper_bound(marker); it != objects.end(); ++it) {
    if (!it->first.starts_with(prefix)) continue;
    // Checked only once another matching key has turned up, so a final page that is exactly full
    // still reports that nothing is left.
    if (count == limit) {
      more = true;
      break;
    }
    // The search starts behind the prefix, so slashes within the prefix don't form a group. With
    // prefix "a/", the key "a/b/c" falls under "a/b/" while "a/d" is listed as a key.
    const auto slash = it->first.find('/', prefix.size());
    if (delimiter && slash != std::string::npos) {
      // The whole group goes as one common prefix; the marker moves past it.
      const std::string common = it->first.substr(0, slash + 1);
      prefixes.push_back(common);
      while (std::next(it) != objects.end() && std::next(it)->first.starts_with(common)) ++it;
    } else {
      keys.push_back({{"key", it->first},
                      {"size", it->second.size()},
                      {"modified", kModified},
                      {"mime_type", "application/octet-stream"}});
    }
    // After a group this is the last key inside it, not the common prefix. With "a/1", "a/2" and
    // "b" and a limit of 1, the first page holds "a/" and ends at "a/2", so the next one starts at
    // "b"; a marker of "a/" would return the same group again.
    last = it->first;
    ++count;
  }
  json out = {{"keys", keys},     {"common_prefixes", prefixes},
              {"has_more", more}, {"limit", limit},
              {"prefix", prefix}, {"marker", marker}};
  // With the marker omitted, "has_more" stays true, which lets a test see how a client copes with
  // a page it can't continue from.
  if (more && !omit_marker) out["next_marker"] = last;
  return FakeResponse::json(out.dump());
}

}  // namespace

FakeQingStor::FakeQingStor() : state_(std::make_shared<State>()) {
  // The handler uses this for signature_fault, so the object has to stay alive and in place while
  // requests are served.
  service_.fallback([this, state = state_](const RecordedRequest& request) -> FakeResponse {
    // Has to come before the lock: signature_fault takes the same non-recursive mutex for unsigned
    // requests and would deadlock under it.
    if (auto fault = signature_fault(request)) {
      return qingstor_error(401, "signature_not_match", "Signature does not match: " + *fault);
    }
    std::lock_guard lock(state->mutex);
    // Reached only once the signature has held. Unsigned requests let through as anonymous leave
    // the recorded string as it was.
    if (request.has_header("authorization")) state->last_string_to_sign = string_to_sign(request);
    const auto& method = request.method;
    const auto [bucket_name, key] = bucket_and_key(request.path);
    if (bucket_name.empty()) {
      if (method != "GET") return qingstor_error(405, "method_not_allowed", "Not allowed");
      if (!request.has_header("location"))
        return qingstor_error(400, "invalid_location", "No zone");
      json buckets = json::array();
      for (const auto& [name, objects] : state->buckets) {
        buckets.push_back({{"name", name}, {"created", "2024-03-05T09:07:03Z"}});
      }
      return FakeResponse::json(json{{"count", buckets.size()}, {"buckets", buckets}}.dump());
    }
    auto bucket = state->buckets.find(bucket_name);
    // Creation is handled before the check for a missing bucket, since it is the one bucket
    // request that needs the name to be free.
    if (key.empty() && method == "PUT") {
      if (bucket != state->buckets.end()) {
        return qingstor_error(409, "bucket_already_exists", "The bucket already exists");
      }
      // The subscript alone inserts an empty bucket.
      state->buckets[bucket_name];
      return FakeResponse::text(201, "");
    }
    if (bucket == state->buckets.end()) {
      return qingstor_error(404, "bucket_not_exists",
                            fmt::format("The bucket {} does not exist", bucket_name));
    }
    auto& objects = bucket->second;
    if (key.empty()) {
      if (method == "DELETE") {
        if (!objects.empty())
          return qingstor_error(409, "bucket_not_empty", "The bucket is not empty");
        state->buckets.erase(bucket);
        return FakeResponse::text(204, "");
      }
      if (method == "GET") {
        return list_page(objects, request, state->page_size, state->omit_next_marker);
      }
      return qingstor_error(405, "method_not_allowed", "Not allowed");
    }
    // Initiation comes before the "upload_id" branch and the plain object requests; the new id is
    // what later part, abort and complete requests look up.
    if (method == "POST" && has_query(request, "uploads")) {
      const std::string id = fmt::format("upload-{}", state->next_upload++);
      state->uploads[id] = {bucket_name, key, {}};
      json out = {{"bucket", bucket_name}, {"key", key}};
      // The upload is registered even when its id is left out of the reply, so it still counts in
      // open_uploads().
      if (!state->omit_upload_id) out["upload_id"] = id;
      return FakeResponse::json(out.dump());
    }
    if (has_query(request, "upload_id")) {
      auto upload = state->uploads.find(qingstor_query_value(request, "upload_id"));
      // An id used with a key other than the one it was created for is answered like an unknown
      // id.
      if (upload == state->uploads.end() || upload->second.key != key) {
        return qingstor_error(404, "upload_not_exists", "No such upload");
      }
      if (method == "DELETE") {
        state->uploads.erase(upload);
        ++state->aborted;
        return FakeResponse::text(204, "");
      }
      if (method == "PUT") {
        // A scripted failure returns before the body is stored, so the part stays missing until
        // the client sends it again.
        if (!state->part_failures.empty()) {
          const std::uint16_t status = state->part_failures.front();
          state->part_failures.pop_front();
          return qingstor_error(status, "service_unavailable", "Busy");
        }
        upload->second.parts[std::stoull(qingstor_query_value(request, "part_number"))] =
            request.body;
        return FakeResponse::text(201, "");
      }
      if (request.header("content-type") != "application/json") {
        return qingstor_error(400, "invalid_request", "The part list must be JSON");
      }
      // With exceptions turned off, malformed JSON gives a discarded value, which fails the
      // is_object test and is answered 400.
      const auto body = json::parse(request.body, nullptr, false);
      if (!body.is_object() || !body.contains("object_parts")) {
        return qingstor_error(400, "invalid_request", "No part list");
      }
      std::string content;
      std::uint64_t expected = 0;
      for (const auto& part : body["object_parts"]) {
        // An entry without a number gets the largest 64-bit value, which can't match the expected
        // count.
        const std::uint64_t number = part.value("part_number", ~0ull);
        auto found = upload->second.parts.find(number);
        // Parts must be listed from 0 without gaps, and each must have been uploaded. The list 0,
        // 1, 2 passes; 0, 2 fails at its second entry, where 1 is expected. The upload stays open
        // on failure, so completion can be tried again.
        if (number != expected++ || found == upload->second.parts.end()) {
          return qingstor_error(400, "invalid_part", "A part is missing or out of order");
        }
        content += found->second;
      }
      // The object appears, or is replaced, only after the whole list has been accepted. Parts
      // that were uploaded but not listed are dropped with the upload.
      objects[key] = std::move(content);
      state->uploads.erase(upload);
      return FakeResponse::text(201, "");
    }
    if (method == "PUT") {
      if (auto source = request.header("x-qs-copy-source")) {
        // The header holds a path in the same "/{bucket}/{key}" form, percent-encoded, so it is
        // split and decoded like the request path. The source may be in another bucket.
        const auto [from_bucket, from_key] = bucket_and_key(trim(*source));
        auto b = state->buckets.find(from_bucket);
        if (b == state->buckets.end() || !b->second.contains(from_key)) {
          return qingstor_error(404, "object_not_exists", "The copy source does not exist");
        }
        if (!request.body.empty())
          return qingstor_error(400, "invalid_request", "A copy has no body");
        std::string content = b->second[from_key];
        objects[key] = std::move(content);
        return FakeResponse::text(201, "");
      }
      objects[key] = request.body;
      return FakeResponse::text(201, "");
    }
    // Object writes have returned by now; what remains needs an object that exists, and deleting a
    // missing one is a 404.
    auto object = objects.find(key);
    if (object == objects.end()) {
      return qingstor_error(404, "object_not_exists",
                            fmt::format("The object {} does not exist", key));
    }
    if (method == "DELETE") {
      objects.erase(object);
      return FakeResponse::text(204, "");
    }
    if (method == "HEAD") return FakeResponse::text(200, "", "application/octet-stream");
    if (method != "GET") return qingstor_error(405, "method_not_allowed", "Not allowed");
    const std::string& content = object->second;
    FakeResponse response = FakeResponse::text(200, content, "application/octet-stream");
    if (auto range = request.header("range"); range && range->starts_with("bytes=")) {
      const std::uint64_t from = std::stoull(range->substr(6));
      // Also protects the lines below, where substr would throw past the end and size() - 1 would
      // wrap for an empty object. An empty object therefore answers 416 even for "bytes=0-".
      if (from >= content.size()) {
        return FakeResponse::text(416, "").with_header("Content-Range",
                                                       fmt::format("bytes */{}", content.size()));
      }
      // For a 10-byte object, "bytes=4-" returns the last 6 bytes with "bytes 4-9/10".
      response = FakeResponse::text(206, content.substr(from), "application/octet-stream");
      response.headers.emplace_back(
          "Content-Range", fmt::format("bytes {}-{}/{}", from, content.size() - 1, content.size()));
    }
    response.headers.emplace_back("Last-Modified", "Tue, 14 Nov 2023 22:13:20 GMT");
    return response;
  });
}

// Recomputes the signature from the received request and compares it with the one sent. The Date
// header is required even when anonymous access is allowed. The caller must not hold the state
// mutex.
std::optional<std::string> FakeQingStor::signature_fault(const RecordedRequest& request) const {
  if (!request.has_header("date")) return "no Date header";
  const auto auth = request.header("authorization");
  if (!auth) {
    std::lock_guard lock(state_->mutex);
    if (state_->anonymous) return std::nullopt;
    return "the request is not signed";
  }
  const std::string head = fmt::format("QS {}:", kAccessKey);
  if (!auth->starts_with(head)) return "unknown access key in " + *auth;
  // Everything after the colon is compared, so trailing characters make the signature fail too.
  if (auth->substr(head.size()) != hmac_base64(kSecret, string_to_sign(request))) {
    return "the signature is wrong";
  }
  return std::nullopt;
}

void FakeQingStor::allow_anonymous(bool allow) {
  std::lock_guard lock(state_->mutex);
  state_->anonymous = allow;
}

// Takes effect from the next listing request. The size should be at least 1: with 0 a page has no
// entries, yet reports more as soon as one key matches.
void FakeQingStor::set_page_size(std::size_t size) {
  std::lock_guard lock(state_->mutex);
  state_->page_size = size;
}

void FakeQingStor::omit_next_marker(bool omit) {
  std::lock_guard lock(state_->mutex);
  state_->omit_next_marker = omit;
}

// Replaces any statuses still waiting rather than adding to them. With {503, 500} the next two
// part uploads fail in that order and the third is stored.
void FakeQingStor::fail_parts(std::vector<std::uint16_t> statuses) {
  std::lock_guard lock(state_->mutex);
  state_->part_failures.assign(statuses.begin(), statuses.end());
}

void FakeQingStor::omit_upload_id(bool omit) {
  std::lock_guard lock(state_->mutex);
  state_->omit_upload_id = omit;
}

// Leaves a bucket that already exists, and its objects, untouched.
void FakeQingStor::add_bucket(const std::string& name) {
  std::lock_guard lock(state_->mutex);
  state_->buckets[name];
}

// Creates the bucket if needed and overwrites an object under the same key, without going through
// a signed request.
void FakeQingStor::add_object(const std::string& bucket, const std::string& key,
                              std::string content) {
  std::lock_guard lock(state_->mutex);
  state_->buckets[bucket][key] = std::move(content);
}

bool FakeQingStor::has_bucket(const std::string& name) const {
  std::lock_guard lock(state_->mutex);
  return state_->buckets.contains(name);
}

// Returns a copy made under the lock, so later requests don't change it. None means that either
// the bucket or the key is missing.
std::optional<std::string> FakeQingStor::object(const std::string& bucket,
                                                const std::string& key) const {
  std::lock_guard lock(state_->mutex);
  auto b = state_->buckets.find(bucket);
  if (b == state_->buckets.end()) return std::nullopt;
  auto o = b->second.find(key);
  if (o == b->second.end()) return std::nullopt;
  return o->second;
}

// Falls when an upload is completed or aborted; a client that gives up without aborting leaves it
// above zero.
std::size_t FakeQingStor::open_uploads() const {
  std::lock_guard lock(state_->mutex);
  return state_->uploads.size();
}

// Counts only uploads ended by a DELETE with their id, not completed ones.
std::size_t FakeQingStor::aborted_uploads() const {
  std::lock_guard lock(state_->mutex);
  return state_->aborted;
}

std::string FakeQingStor::last_string_to_sign() const {
  std::lock_guard lock(state_->mutex);
  return state_->last_string_to_sign;
}

}  // namespace quillon::test
