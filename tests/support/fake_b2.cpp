/*
 * Answers the B2 API from buckets held in memory. FakeB2::answer locks the state and routes each
 * request: authorize hands out account tokens, call runs the JSON calls that need one, upload
 * takes bytes at a path and token given out by an earlier call, and download serves files. A file
 * is a series of versions, and its newest one decides whether it is present, so uploads and hide
 * markers are appended and readers search from the end. Refusals recorded on the way let a test
 * see what the client got wrong.
 */
#include "support/fake_b2.hpp"

#include <fmt/format.h>
#include <openssl/sha.h>

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "support/wire_text.hpp"

namespace quillon::test {

using nlohmann::json;

namespace {

// One step in a file's history. A hide marker is a version too, with no bytes and no info.
struct Version {
  std::string id;
  std::string name;
  std::string action;  // "upload" or "hide"
  std::string bytes;
  json info = json::object();
  // Taken from State::clock when the version is added, so a later version has a higher value.
  std::int64_t uploaded = 0;
};

// latest() relies on the order of the versions and doesn't compare their timestamps, so new ones
// must go at the end.
struct Bucket {
  std::string id;
  std::vector<Version> versions;  // oldest first
};

// An upload in parts that is neither finished nor cancelled. The parts are keyed by number, so
// they can arrive in any order, and sending one again replaces it.
struct LargeFile {
  // The bucket's id, not its name, which is the key in State::buckets.
  std::string bucket;
  std::string name;
  json info;
  std::map<std::uint64_t, std::pair<std::string, std::string>> parts;  // bytes, sha1
};

FakeResponse error(std::uint16_t status, const std::string& code, const std::string& message) {
  return FakeResponse::json(json{{"code", code}, {"message", message}, {"status", status}}.dump(),
                            status);
}

// Two lower-case digits a byte, 40 in all. Upload and finish compare this text with what the
// client sent, so the case and the leading zeros matter.
std::string sha1_hex(const std::string& bytes) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  std::string out;
  for (unsigned char c : digest) out += fmt::format("{:02x}", c);
  return out;
}

}  // namespace

// The methods here expect the mutex to be held by the FakeB2 method that calls them; taking it
// again would deadlock.
struct FakeB2::State {
  mutable std::mutex mutex;
  // The service's own address. It stands in for the two URLs below while they are empty, and
  // upload URLs start with it.
  std::string base;
  std::string api_url;
  std::string download_url;
  // Names of the buckets the key is limited to; empty means no limit.
  std::vector<std::string> allowed;
  // The account tokens accepted now. Signing in again adds one and leaves the earlier ones valid.
  std::set<std::string> tokens;
  std::size_t sign_ins = 0;
  // Statuses to answer the next uploads with, one used up by each upload.
  std::deque<std::uint16_t> upload_failures;
  std::size_t page_size = 1000;
  // Names that count as in use although no bucket here has them.
  std::set<std::string> taken;
  std::map<std::string, Bucket> buckets;
  std::map<std::string, LargeFile> large;
  std::map<std::string, std::string> upload_tokens;  // upload path -> token
  std::size_t cancelled = 0;
  // One counter serves ids, upload paths and upload tokens, so no number is given out twice.
  std::size_t next = 1;
  // Independent of the real time: it moves on by 1000 for each version, so no two versions share a
  // timestamp and sorting by age has one result.
  std::int64_t clock = 1700000000000;
  std::vector<std::string> refusals;

  // Unlike error(), also keeps the reason, which refusals() hands to the test. Meant for requests
  // of the wrong form, while plain failures such as an unknown id use error().
  FakeResponse refuse(std::uint16_t status, const std::string& why) {
    refusals.push_back(why);
    return error(status, "bad_request", why);
  }

  // With next at 7, new_id("bucket") gives "bucket_0007".
  std::string new_id(const char* kind) { return fmt::format("{}_{:04}", kind, next++); }

  // The map is keyed by name but the calls give ids, so this searches; null when no bucket has the
  // id. The pointer stays good when other buckets are added, as a map doesn't move its elements.
  Bucket* bucket_by_id(const std::string& id) {
    for (auto& [name, bucket] : buckets) {
      if (bucket.id == id) return &bucket;
    }
    return nullptr;
  }
  std::string bucket_name(const std::string& id) const {
    for (const auto& [name, bucket] : buckets) {
      if (bucket.id == id) return name;
    }
    return {};
  }

  // Searches from the newest end. The result may be a hide marker, so callers look at its action
  // before they treat the file as present; null means the name has no version left. It points into
  // the vector, so adding or erasing a version can invalidate it.
  const Version* latest(const Bucket& bucket, const std::string& name) const {
    for (auto it = bucket.versions.rbegin(); it != bucket.versions.rend(); ++it) {
      if (it->name == name) return &*it;
    }
    return nullptr;
  }

  // Takes its strings by value, so a caller may pass parts of a version in the same vector. The
  // clock is raised before it is read, which gives the first version 1700000001000. The reference
  // returned holds until the bucket's versions change again.
  Version& add_version(Bucket& bucket, std::string name, std::string action, std::string bytes,
                       json info) {
    bucket.versions.push_back(Version{new_id("4_z"), std::move(name), std::move(action),
                                      std::move(bytes), std::move(info), clock += 1000});
    return bucket.versions.back();
  }

  // The SHA-1 is worked out from the stored bytes each time, so it can't drift from the content.
  json record(const std::string& bucket_id, const Version& v) const {
    return json{{"accountId", kAccount},
                {"action", v.action},
                {"bucketId", bucket_id},
                {"contentLength", v.bytes.size()},
                {"contentSha1", sha1_hex(v.bytes)},
                {"contentType", "application/octet-stream"},
                {"fileId", v.id},
                {"fileInfo", v.info},
                {"fileName", v.name},
                {"uploadTimestamp", v.uploaded}};
  }

  FakeResponse authorize(const RecordedRequest& request) {
    const std::string want = "Basic " + base64(std::string(kKeyId) + ":" + kKey);
    if (request.header("Authorization") != want) {
      return error(401, "unauthorized", "The application key ID or key is wrong.");
    }
    ++sign_ins;
    // Numbered by sign-ins, which expire_tokens() doesn't reset, so a new token differs from the
    // expired ones.
    const std::string token = fmt::format("4_acct_token_{}", sign_ins);
    tokens.insert(token);
    json storage = {{"apiUrl", api_url.empty() ? base : api_url},
                    {"downloadUrl", download_url.empty() ? base : download_url},
                    {"absoluteMinimumPartSize", 5000000},
                    {"recommendedPartSize", 100000000}};
    if (!allowed.empty()) {
      json list = json::array();
      // at() throws for a name without a bucket; restrict_to() makes the missing ones before it
      // sets the list.
      for (const auto& name : allowed)
        list.push_back({{"id", buckets.at(name).id}, {"name", name}});
      storage["allowed"] = {{"buckets", list}, {"capabilities", {"listFiles", "writeFiles"}}};
    } else {
      storage["allowed"] = {{"buckets", nullptr}, {"capabilities", {"listBuckets"}}};
    }
    return FakeResponse::json(json{
        {"accountId", kAccount},
        {"apiInfo", {{"storageApi", storage}}},
        {"authorizationToken",
         token}}.dump());
  }

  // Works in two passes: the first gathers current files and folder names in a map, which sorts
  // them and merges repeats; the second fills one page from startFileName on.
  FakeResponse list_file_names(const json& body) {
    Bucket* bucket = bucket_by_id(body.value("bucketId", ""));
    if (!bucket) return error(400, "bad_bucket_id", "Invalid bucketId");
    const std::string prefix = body.value("prefix", "");
    const std::string delimiter = body.value("delimiter", "");
    const std::string start = body.value("startFileName", "");
    // page_size caps what the client asks for, so a test can force several pages with few files.
    const std::size_t most = std::min<std::size_t>(body.value("maxFileCount", 100), page_size);
    std::map<std::string, const Version*> entries;  // name -> version (null: a folder)
    for (const auto& v : bucket->versions) {
      // A version counts only if it is the newest of its name, compared by address, and is an
      // upload. A hidden file is left out this way even though its older versions are still
      // stored.
      if (!v.name.starts_with(prefix) || latest(*bucket, v.name) != &v || v.action != "upload") {
        continue;
      }
      const std::string rest = v.name.substr(prefix.size());
      const auto cut = delimiter.empty() ? std::string::npos : rest.find(delimiter);
      if (cut != std::string::npos) {
        // With the prefix "a/" and the delimiter "/", "a/b/c" leaves "b/c", cut at 1, and is
        // entered as the folder "a/b/". Everything below that folder falls on the same key.
        entries[prefix + rest.substr(0, cut + 1)] = nullptr;
      } else {
        entries[v.name] = &v;
      }
    }
    json files = json::array();
    json next = nullptr;
    // Includes startFileName itself, because nextFileName is the first entry not yet sent.
    for (auto it = entries.lower_bound(start); it != entries.end(); ++it) {
      // Tested before adding, so a next name is given only if an entry is left over. Of a, b and c
      // with a limit of 2, the first page has a and b and names c; the second has c and null.
      if (files.size() == most) {
        next = it->first;
        break;
      }
      if (it->second) {
        files.push_back(record(bucket->id, *it->second));
      } else {
        files.push_back({{"action", "folder"}, {"fileId", nullptr}, {"fileName", it->first}});
      }
    }
    return FakeResponse::json(json{{"files", files}, {"nextFileName", next}}.dump());
  }

  // Lists all versions, hide markers among them. Here the page is limited by maxFileCount alone,
  // not by page_size.
  FakeResponse list_file_versions(const json& body) {
    Bucket* bucket = bucket_by_id(body.value("bucketId", ""));
    if (!bucket) return error(400, "bad_bucket_id", "Invalid bucketId");
    const std::string prefix = body.value("prefix", "");
    const std::string start_name = body.value("startFileName", "");
    const std::string start_id = body.value("startFileId", "");
    const std::size_t most = body.value("maxFileCount", 100);
    std::vector<const Version*> all;  // by name, newest first
    for (const auto& v : bucket->versions) {
      if (v.name.starts_with(prefix) && v.name >= start_name) all.push_back(&v);
    }
    // Orders by name and puts the newest version of each name first, the reverse of the order they
    // are stored in.
    std::stable_sort(all.begin(), all.end(), [](const Version* a, const Version* b) {
      return a->name != b->name ? a->name < b->name : a->uploaded > b->uploaded;
    });
    auto from = all.begin();
    // A page can end between two versions of one name. The name alone would start again at its
    // newest version, so the id leads on to the exact one.
    if (!start_id.empty()) {
      from =
          std::find_if(all.begin(), all.end(), [&](const Version* v) { return v->id == start_id; });
      if (from == all.end()) return error(400, "bad_request", "Invalid startFileId");
    }
    json files = json::array();
    json next_name = nullptr;
    json next_id = nullptr;
    for (auto it = from; it != all.end(); ++it) {
      if (files.size() == most) {
        // The name and the id go together: they point to the first version not sent, and both stay
        // null on the last page.
        next_name = (*it)->name;
        next_id = (*it)->id;
        break;
      }
      files.push_back(record(bucket->id, **it));
    }
    return FakeResponse::json(
        json{{"files", files}, {"nextFileId", next_id}, {"nextFileName", next_name}}.dump());
  }

  // The body must be a JSON object, which answer() has checked, as value() throws on other kinds.
  FakeResponse call(const std::string& name, const json& body) {
    if (name == "b2_list_buckets") {
      if (body.value("accountId", "") != kAccount) return error(401, "unauthorized", "account");
      json list = json::array();
      for (const auto& [bucket_name, bucket] : buckets) {
        // Without bucketName all buckets are listed; with it, that one or an empty list.
        if (body.contains("bucketName") && body["bucketName"] != bucket_name) continue;
        list.push_back({{"bucketId", bucket.id}, {"bucketName", bucket_name}});
      }
      return FakeResponse::json(json{{"buckets", list}}.dump());
    }
    if (name == "b2_create_bucket") {
      const std::string bucket = body.value("bucketName", "");
      if (body.value("bucketType", "") != "allPrivate") return refuse(400, "a bucket type");
      // A name taken elsewhere gets the same error as one of the account's own buckets.
      if (buckets.contains(bucket) || taken.contains(bucket)) {
        return error(400, "duplicate_bucket_name", "Bucket name is already in use.");
      }
      buckets[bucket].id = new_id("bucket");
      return FakeResponse::json(
          json{{"bucketId", buckets[bucket].id}, {"bucketName", bucket}}.dump());
    }
    if (name == "b2_delete_bucket") {
      const std::string bucket = bucket_name(body.value("bucketId", ""));
      if (bucket.empty()) return error(400, "bad_bucket_id", "Invalid bucketId");
      // Hide markers and old versions count too, so a bucket whose files are all hidden can't be
      // deleted until those versions are gone.
      if (!buckets.at(bucket).versions.empty()) {
        return error(400, "cannot_delete_non_empty_bucket", "Cannot delete non-empty bucket");
      }
      buckets.erase(bucket);
      return FakeResponse::json("{}");
    }
    if (name == "b2_list_file_names") return list_file_names(body);
    if (name == "b2_list_file_versions") return list_file_versions(body);
    if (name == "b2_hide_file") {
      Bucket* bucket = bucket_by_id(body.value("bucketId", ""));
      if (!bucket) return error(400, "bad_bucket_id", "Invalid bucketId");
      const Version* last = latest(*bucket, body.value("fileName", ""));
      if (!last) return error(404, "no_such_file", "File not present");
      if (last->action == "hide") return error(400, "already_hidden", "File already hidden");
      // The name is copied into add_version()'s parameter before the vector grows, which may leave
      // `last` dangling.
      return FakeResponse::json(
          record(bucket->id, add_version(*bucket, last->name, "hide", "", json::object())).dump());
    }
    if (name == "b2_delete_file_version") {
      // The request names no bucket, so all are searched, and the id and the name must both match.
      // Erasing the newest version makes the one before it current: deleting a hide marker brings
      // the file back.
      for (auto& [bucket_name, bucket] : buckets) {
        auto& versions = bucket.versions;
        const auto found = std::find_if(versions.begin(), versions.end(), [&](const Version& v) {
          return v.id == body.value("fileId", "") && v.name == body.value("fileName", "");
        });
        if (found != versions.end()) {
          versions.erase(found);
          return FakeResponse::json(json{{"fileId", body["fileId"]}}.dump());
        }
      }
      return error(400, "file_not_present", "File not present");
    }
    if (name == "b2_copy_file") {
      Bucket* target = bucket_by_id(body.value("destinationBucketId", ""));
      if (!target || body.value("metadataDirective", "") != "COPY") {
        return refuse(400, "a copy without its target or directive");
      }
      for (auto& [bucket_name, bucket] : buckets) {
        for (const auto& v : bucket.versions) {
          if (v.id != body.value("sourceFileId", "")) continue;
          // Copied first, because a copy within one bucket appends to the vector that v refers
          // into. The return straight after keeps the loops from going on with iterators the
          // append may have invalidated.
          const Version copy = v;
          return FakeResponse::json(record(target->id, add_version(*target, body["fileName"],
                                                                   "upload", copy.bytes, copy.info))
                                        .dump());
        }
      }
      return error(400, "bad_request", "No such source file");
    }
    if (name == "b2_get_upload_url") {
      Bucket* bucket = bucket_by_id(body.value("bucketId", ""));
      if (!bucket) return error(400, "bad_bucket_id", "Invalid bucketId");
      // Every call gives a new path with its own token. The pair stays in the map after an upload
      // and isn't touched by expire_tokens(), so one URL can take several uploads.
      const std::string path = fmt::format("/upload/{}/{}", bucket->id, next++);
      const std::string token = fmt::format("4_upload_token_{}", next++);
      upload_tokens[path] = token;
      return FakeResponse::json(
          json{{"authorizationToken", token}, {"bucketId", bucket->id}, {"uploadUrl", base + path}}
              .dump());
    }
    if (name == "b2_start_large_file") {
      Bucket* bucket = bucket_by_id(body.value("bucketId", ""));
      if (!bucket || body.value("contentType", "") != "b2/x-auto") {
        return refuse(400, "a large file without a bucket or content type");
      }
      const std::string id = new_id("4_large");
      // Nothing shows in the bucket yet; the version is added when the large file is finished.
      large[id] =
          LargeFile{bucket->id, body.value("fileName", ""), body.value("fileInfo", json()), {}};
      return FakeResponse::json(json{{"fileId", id}, {"fileName", large[id].name}}.dump());
    }
    if (name == "b2_get_upload_part_url") {
      const std::string id = body.value("fileId", "");
      if (!large.contains(id)) return error(400, "bad_request", "No such large file");
      const std::string path = fmt::format("/upload_part/{}/{}", id, next++);
      const std::string token = fmt::format("4_part_token_{}", next++);
      upload_tokens[path] = token;
      return FakeResponse::json(
          json{{"authorizationToken", token}, {"fileId", id}, {"uploadUrl", base + path}}.dump());
    }
    if (name == "b2_finish_large_file") {
      const auto found = large.find(body.value("fileId", ""));
      if (found == large.end()) return error(400, "bad_request", "No such large file");
      const json hashes = body.value("partSha1Array", json::array());
      std::string bytes;
      std::uint64_t number = 1;
      // The map gives the parts in number order, and they must run 1, 2, 3 without a gap, each
      // matching the hash at number - 1. With parts 1 and 3, the second round finds part 3 where
      // number is 2 and refuses. The size test comes before the index, so a short array isn't read
      // past its end.
      for (const auto& [part, content] : found->second.parts) {
        if (part != number || hashes.size() < number || hashes[number - 1] != content.second) {
          return refuse(400, "the parts' SHA-1s don't match the parts in order");
        }
        bytes += content.first;
        ++number;
      }
      // The loop has caught too few hashes; this catches more hashes than parts.
      if (hashes.size() != found->second.parts.size()) return refuse(400, "extra part hashes");
      Bucket* bucket = bucket_by_id(found->second.bucket);
      Version& v = add_version(*bucket, found->second.name, "upload", bytes, found->second.info);
      // Erased only after the version is made, since its name and info are read from this entry.
      large.erase(found);
      return FakeResponse::json(record(bucket->id, v).dump());
    }
    if (name == "b2_cancel_large_file") {
      // Nothing erased means that the id is unknown or the file was already finished or cancelled.
      if (large.erase(body.value("fileId", "")) == 0) return error(400, "bad_request", "gone");
      ++cancelled;
      return FakeResponse::json("{}");
    }
    return error(404, "not_found", "unknown call " + name);
  }

  FakeResponse upload(const RecordedRequest& request) {
    const auto token = upload_tokens.find(request.path);
    if (token == upload_tokens.end()) return error(404, "not_found", "unknown upload URL");
    if (request.header("Authorization") != token->second) {
      return error(401, "bad_auth_token", "The upload token is not this URL's");
    }
    // Comes after the token check and before anything is stored, so a failed upload leaves no
    // trace but its used-up status. With 503 queued twice, the third upload goes through. Parts
    // draw on the same queue.
    if (!upload_failures.empty()) {
      const std::uint16_t status = upload_failures.front();
      upload_failures.pop_front();
      return error(status, "service_unavailable", "fake failure");
    }
    if (request.header("X-Bz-Content-Sha1") != sha1_hex(request.body)) {
      return refuse(400, "X-Bz-Content-Sha1 doesn't match the body");
    }
    if (request.path.starts_with("/upload_part/")) {
      // "/upload_part/" is 13 characters, so the id runs from there to the next slash:
      // "/upload_part/4_large_0003/5" gives "4_large_0003".
      const std::string id = request.path.substr(13, request.path.find('/', 13) - 13);
      const auto found = large.find(id);
      if (found == large.end()) return error(400, "bad_request", "No such large file");
      const std::uint64_t number = std::stoull(request.header("X-Bz-Part-Number").value_or("0"));
      found->second.parts[number] = {request.body, sha1_hex(request.body)};
      return FakeResponse::json(json{{"fileId", id}, {"partNumber", number}}.dump());
    }
    if (request.header("Content-Type") != "b2/x-auto") return refuse(400, "an upload's type");
    const std::string name = percent_decode(request.header("X-Bz-File-Name").value_or(""), false);
    // "/upload/" is 8 characters and the last slash ends the id: in "/upload/bucket_0001/2" it is
    // at 19, so 11 characters are taken, "bucket_0001".
    Bucket* bucket = bucket_by_id(request.path.substr(8, request.path.rfind('/') - 8));
    json info = json::object();
    if (auto millis = request.header("X-Bz-Info-src_last_modified_millis")) {
      info["src_last_modified_millis"] = *millis;
    }
    return FakeResponse::json(
        record(bucket->id, add_version(*bucket, name, "upload", request.body, info)).dump());
  }

  FakeResponse download(const RecordedRequest& request) {
    // Needs an account token from authorize(); the tokens of upload URLs aren't in this set.
    if (!tokens.contains(request.header("Authorization").value_or(""))) {
      return error(401, "unauthorized", "The download needs the account token");
    }
    const std::string rest = request.path.substr(6);  // after "/file/"
    const auto slash = rest.find('/');
    if (slash == std::string::npos) return error(404, "not_found", "no file");
    // Split at the slash before decoding, so an encoded slash in a name isn't taken for the
    // separator.
    const auto bucket = buckets.find(percent_decode(rest.substr(0, slash), false));
    if (bucket == buckets.end()) return error(404, "not_found", "no bucket");
    const std::string name = percent_decode(rest.substr(slash + 1), false);
    const Version* v = latest(bucket->second, name);
    // A file whose newest version is a hide marker is answered like one that was never there.
    if (!v || v->action != "upload") return error(404, "not_found", "File not present: " + name);
    std::uint64_t from = 0;
    FakeResponse out;
    if (auto range = request.header("Range")) {
      from = std::stoull(range->substr(6));
      // Also catches any range of an empty file, so the size - 1 below can't wrap around.
      if (from >= v->bytes.size()) {
        return FakeResponse::text(416, "", "")
            .with_header("Content-Range", fmt::format("bytes */{}", v->bytes.size()));
      }
      // Sends from the start given to the end: "bytes=2-" on 5 bytes gives 3 bytes and "bytes
      // 2-4/5".
      out = FakeResponse::text(206, v->bytes.substr(from), "application/octet-stream")
                .with_header("Content-Range", fmt::format("bytes {}-{}/{}", from,
                                                          v->bytes.size() - 1, v->bytes.size()));
    } else {
      out = FakeResponse::text(200, v->bytes, "application/octet-stream");
    }
    // Goes back still percent-encoded, just as the request had it.
    out.headers.emplace_back("x-bz-file-name", rest.substr(slash + 1));
    // The hash is that of the whole file, also when only a range is sent.
    out.headers.emplace_back("x-bz-content-sha1", sha1_hex(v->bytes));
    out.headers.emplace_back("x-bz-upload-timestamp", std::to_string(v->uploaded));
    if (v->info.contains("src_last_modified_millis")) {
      out.headers.emplace_back("x-bz-info-src_last_modified_millis",
                               v->info["src_last_modified_millis"].get<std::string>());
    }
    return out;
  }
};

FakeB2::FakeB2() : state_(std::make_shared<State>()) {
  // Set before the handler is in place, since sign-in answers and upload URLs are built from it.
  state_->base = service_.base_url();
  // The handler keeps a plain `this`, so the object must stay in place while the service answers.
  service_.fallback([this](const RecordedRequest& request) { return answer(request); });
}

FakeResponse FakeB2::answer(const RecordedRequest& request) {
  // Held for the whole request, so calls from the test fall between requests and not inside one.
  std::lock_guard lock(state_->mutex);
  State& s = *state_;
  if (request.method == "GET" && request.path == "/b2api/v4/b2_authorize_account") {
    return s.authorize(request);
  }
  if (request.method == "POST" && request.path.starts_with("/b2api/v1/")) {
    if (!s.tokens.contains(request.header("Authorization").value_or(""))) {
      return error(401, "expired_auth_token", "Authorization token has expired");
    }
    if (request.header("Content-Type") != "application/json") {
      return s.refuse(400, "an API call without a JSON body");
    }
    // With false as its last argument, parse() gives a discarded value instead of throwing. dump()
    // writes compact JSON with sorted keys, so comparing it with the raw body demands that very
    // form: {"b":1,"a":2} parses but dumps as {"a":2,"b":1} and is refused.
    json body = json::parse(request.body, nullptr, false);
    if (body.is_discarded() || !body.is_object() || body.dump() != request.body) {
      return s.refuse(400, "a body that isn't compact, sorted JSON: " + request.body);
    }
    // "/b2api/v1/" is 10 characters, so what remains is the call's name.
    return s.call(request.path.substr(10), body);
  }
  if (request.method == "POST" &&
      (request.path.starts_with("/upload/") || request.path.starts_with("/upload_part/"))) {
    return s.upload(request);
  }
  if (request.method == "GET" && request.path.starts_with("/file/")) return s.download(request);
  return error(404, "not_found", "Not found: " + request.path);
}

void FakeB2::restrict_to(const std::vector<std::string>& buckets) {
  // has_bucket() and add_bucket() each take the mutex, which isn't recursive, so this loop must
  // run before the lock below.
  for (const auto& name : buckets) {
    if (!has_bucket(name)) add_bucket(name);
  }
  std::lock_guard lock(state_->mutex);
  state_->allowed = buckets;
}

void FakeB2::set_api_url(std::string url) {
  std::lock_guard lock(state_->mutex);
  state_->api_url = std::move(url);
}

void FakeB2::set_download_url(std::string url) {
  std::lock_guard lock(state_->mutex);
  state_->download_url = std::move(url);
}

void FakeB2::expire_tokens() {
  std::lock_guard lock(state_->mutex);
  state_->tokens.clear();
}

std::size_t FakeB2::sign_ins() const {
  std::lock_guard lock(state_->mutex);
  return state_->sign_ins;
}

void FakeB2::fail_uploads(std::vector<std::uint16_t> statuses) {
  std::lock_guard lock(state_->mutex);
  // Replaces what was left of an earlier queue; an empty list ends the failures.
  state_->upload_failures.assign(statuses.begin(), statuses.end());
}

void FakeB2::set_page_size(std::size_t size) {
  std::lock_guard lock(state_->mutex);
  state_->page_size = size;
}

void FakeB2::take_bucket_name(const std::string& name) {
  std::lock_guard lock(state_->mutex);
  state_->taken.insert(name);
}

// Doesn't look at the taken names, unlike b2_create_bucket.
std::string FakeB2::add_bucket(const std::string& name) {
  std::lock_guard lock(state_->mutex);
  state_->buckets[name].id = state_->new_id("bucket");
  return state_->buckets[name].id;
}

void FakeB2::add_file(const std::string& bucket, const std::string& name, std::string bytes,
                      std::optional<std::string> millis) {
  std::lock_guard lock(state_->mutex);
  json info = json::object();
  if (millis) info["src_last_modified_millis"] = *millis;
  // The bucket must exist, or at() throws. Adding a name again puts a newer version on top and
  // keeps the old one.
  state_->add_version(state_->buckets.at(bucket), name, "upload", std::move(bytes), info);
}

std::optional<std::string> FakeB2::file(const std::string& bucket, const std::string& name) const {
  std::lock_guard lock(state_->mutex);
  const auto found = state_->buckets.find(bucket);
  if (found == state_->buckets.end()) return std::nullopt;
  const Version* v = state_->latest(found->second, name);
  // Agrees with download(): a hidden file counts as absent.
  if (!v || v->action != "upload") return std::nullopt;
  return v->bytes;
}

std::vector<std::string> FakeB2::versions(const std::string& bucket,
                                          const std::string& name) const {
  std::lock_guard lock(state_->mutex);
  std::vector<std::string> out;
  const auto found = state_->buckets.find(bucket);
  if (found == state_->buckets.end()) return out;
  // Gives the actions oldest first, so an upload that was later hidden reads "upload", "hide".
  for (const auto& v : found->second.versions) {
    if (v.name == name) out.push_back(v.action);
  }
  return out;
}

std::vector<std::string> FakeB2::names(const std::string& bucket) const {
  std::lock_guard lock(state_->mutex);
  std::set<std::string> out;
  const auto found = state_->buckets.find(bucket);
  if (found == state_->buckets.end()) return {};
  for (const auto& v : found->second.versions) {
    // Can't be null, since v itself has this name. The set merges the versions of one file into a
    // single sorted entry.
    const Version* last = state_->latest(found->second, v.name);
    if (last->action == "upload") out.insert(v.name);
  }
  return {out.begin(), out.end()};
}

bool FakeB2::has_bucket(const std::string& name) const {
  std::lock_guard lock(state_->mutex);
  return state_->buckets.contains(name);
}

std::optional<std::string> FakeB2::info_millis(const std::string& bucket,
                                               const std::string& name) const {
  std::lock_guard lock(state_->mutex);
  const auto found = state_->buckets.find(bucket);
  if (found == state_->buckets.end()) return std::nullopt;
  // Looks at the newest version whatever its action, so a hidden file gives nothing: its marker
  // carries no info.
  const Version* v = state_->latest(found->second, name);
  if (!v || !v->info.contains("src_last_modified_millis")) return std::nullopt;
  return v->info["src_last_modified_millis"].get<std::string>();
}

std::int64_t FakeB2::upload_timestamp(const std::string& bucket, const std::string& name) const {
  std::lock_guard lock(state_->mutex);
  // Throws for an unknown bucket and gives 0 for a name without versions. A hide marker's time
  // counts when it is the newest.
  const Version* v = state_->latest(state_->buckets.at(bucket), name);
  return v ? v->uploaded : 0;
}

std::size_t FakeB2::open_large_files() const {
  std::lock_guard lock(state_->mutex);
  // Finishing and cancelling both erase the entry, so what remains are the uploads the client left
  // open.
  return state_->large.size();
}

std::size_t FakeB2::cancelled_large_files() const {
  std::lock_guard lock(state_->mutex);
  return state_->cancelled;
}

std::vector<std::string> FakeB2::refusals() const {
  std::lock_guard lock(state_->mutex);
  return state_->refusals;
}

}  // namespace quillon::test
