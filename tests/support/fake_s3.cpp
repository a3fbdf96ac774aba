/*
 * Plays a path-style S3 service over a map of buckets, each a sorted map from key to bytes.
 * answer() holds the state's mutex for the whole request, splits the path into bucket and key, and
 * then serves the bucket list, a listing of one bucket, or an operation on one object. Listings
 * depend on the sorted keys: a page ends with a token, and the next one starts at the first key
 * after it.
 */
#include "support/fake_s3.hpp"

#include <fmt/format.h>

#include <set>

#include "support/fake_drive_kit.hpp"
#include "support/wire_text.hpp"

namespace quillon::test {

namespace {

// Goes through the text once, character by character, so the ampersands it writes are not escaped
// a second time.
std::string xml_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

FakeResponse s3_error(std::uint16_t status, std::string_view code) {
  return FakeResponse::xml(
      fmt::format("<Error><Code>{}</Code><Message>{}</Message></Error>", code, code), status);
}

}  // namespace

FakeS3::FakeS3() : state_(std::make_shared<State>()) {
  // The handler holds its own reference to the state and doesn't use this, so the state lives as
  // long as the handler does.
  service_.fallback([state = state_](const RecordedRequest& r) { return answer(*state, r); });
}

void FakeS3::add_bucket(const std::string& name) {
  std::lock_guard lock(state_->mutex);
  // Indexing creates an empty bucket; one that exists keeps its objects.
  state_->buckets[name];
}

void FakeS3::put(const std::string& bucket, const std::string& key, std::string bytes) {
  std::lock_guard lock(state_->mutex);
  // Creates the bucket as well when it is missing, and replaces an object with the same key.
  state_->buckets[bucket][key] = std::move(bytes);
}

// Returns a copy, since the stored bytes may change once the mutex is released. A missing bucket
// and a missing key look the same to the caller.
std::optional<std::string> FakeS3::object(const std::string& bucket, const std::string& key) const {
  std::lock_guard lock(state_->mutex);
  const auto found = state_->buckets.find(bucket);
  if (found == state_->buckets.end()) return std::nullopt;
  const auto object = found->second.find(key);
  if (object == found->second.end()) return std::nullopt;
  return object->second;
}

FakeResponse FakeS3::answer(State& s, const RecordedRequest& request) {
  std::lock_guard lock(s.mutex);
  const auto query = query_map(request.query);
  std::string_view rest(request.path);
  rest.remove_prefix(1);
  // The split comes before the decoding, so an escaped slash can't move the border between bucket
  // and key. "/b" and "/b/" both give an empty key and mean the bucket itself.
  const auto slash = rest.find('/');
  const std::string bucket_name = percent_decode(rest.substr(0, slash), false);
  const std::string key =
      slash == std::string_view::npos ? "" : percent_decode(rest.substr(slash + 1), false);
  const std::string& m = request.method;

  if (bucket_name.empty() && m == "GET") {
    std::string out = "<ListAllMyBucketsResult><Buckets>";
    for (const auto& [name, objects] : s.buckets) {
      out += fmt::format("<Bucket><Name>{}</Name></Bucket>", xml_escape(name));
    }
    return FakeResponse::xml(out + "</Buckets></ListAllMyBucketsResult>");
  }
  const auto bucket = s.buckets.find(bucket_name);
  // This applies to all methods, so a PUT doesn't create a bucket; a test must add it first.
  if (bucket == s.buckets.end()) return s3_error(404, "NoSuchBucket");
  auto& objects = bucket->second;

  if (key.empty()) {
    if (m == "HEAD") return FakeResponse::text(200, "");
    if (m != "GET") return s3_error(405, "MethodNotAllowed");
    const std::string prefix = query.contains("prefix") ? query.at("prefix") : "";
    const bool delimiter = query.contains("delimiter") && query.at("delimiter") == "/";
    const std::size_t most = query.contains("max-keys") ? std::stoul(query.at("max-keys")) : 1000;
    const std::string after =
        query.contains("continuation-token") ? query.at("continuation-token") : "";
    std::string contents;
    std::set<std::string> prefixes;
    std::size_t count = 0;
    std::string last;
    bool truncated = false;
    // upper_bound() starts strictly after the token, so the last entry of the previous page isn't
    // repeated.
    for (auto it = objects.upper_bound(after); it != objects.end(); ++it) {
      if (!it->first.starts_with(prefix)) continue;
      // With prefix "a/" and delimiter "/", the key "a/b/c" has its next slash at 3 and is grouped
      // as "a/b/". The key "a/x" has none and is listed as an object.
      const auto cut = it->first.find('/', prefix.size());
      const bool grouped = delimiter && cut != std::string::npos;
      const std::string common = grouped ? it->first.substr(0, cut + 1) : "";
      // Must come before the limit check: further keys of a group already reported take no room
      // and must not mark the page as truncated.
      if (grouped && prefixes.contains(common)) continue;
      // Objects and groups count alike towards the limit. Truncation is noted only once another
      // entry turns up, so an exactly filled page isn't marked.
      if (count == most) {
        truncated = true;
        break;
      }
      ++count;
      if (grouped) {
        prefixes.insert(common);
        // The token has to sort after all the keys of the group, or the next page would report the
        // group again. The byte 0xff does not occur in UTF-8, so "a/b/" followed by it lies behind
        // "a/b/z" and before "a/c".
        last = common + "\xff";
      } else {
        contents += fmt::format(
            "<Contents><Key>{}</Key><Size>{}</Size><LastModified>2024-01-01T00:00:00.000Z"
            "</LastModified></Contents>",
            xml_escape(it->first), it->second.size());
        last = it->first;
      }
    }
    std::string out = fmt::format("<ListBucketResult><Name>{}</Name><Prefix>{}</Prefix>",
                                  xml_escape(bucket_name), xml_escape(prefix));
    out += contents;
    for (const auto& common : prefixes) {
      out +=
          fmt::format("<CommonPrefixes><Prefix>{}</Prefix></CommonPrefixes>", xml_escape(common));
    }
    out += fmt::format("<IsTruncated>{}</IsTruncated>", truncated ? "true" : "false");
    if (truncated) {
      out += fmt::format("<NextContinuationToken>{}</NextContinuationToken>", xml_escape(last));
    }
    return FakeResponse::xml(out + "</ListBucketResult>");
  }

  const auto object = objects.find(key);
  if (m == "GET" || m == "HEAD") {
    if (object == objects.end()) return s3_error(404, "NoSuchKey");
    if (m == "HEAD") {
      FakeResponse head = FakeResponse::text(200, object->second, "application/octet-stream");
      return head;
    }
    return serve_bytes(request, object->second);
  }
  if (m == "PUT") {
    if (const auto source = request.header("x-amz-copy-source")) {
      std::string_view from = *source;
      // The copy source may be written with or without a leading slash; both forms name the same
      // object.
      if (from.starts_with('/')) from.remove_prefix(1);
      const auto cut = from.find('/');
      const std::string from_bucket = percent_decode(from.substr(0, cut), false);
      const std::string from_key = percent_decode(from.substr(cut + 1), false);
      const auto holder = s.buckets.find(from_bucket);
      if (holder == s.buckets.end() || !holder->second.contains(from_key)) {
        return s3_error(404, "NoSuchKey");
      }
      // The source may be in another bucket, while the target is the bucket and key of the request
      // path. References into a std::map survive insertion, so creating the target doesn't disturb
      // the source.
      objects[key] = holder->second.at(from_key);
      return FakeResponse::xml(
          "<CopyObjectResult><ETag>\"e\"</ETag><LastModified>2024-01-01T00:00:00.000Z"
          "</LastModified></CopyObjectResult>");
    }
    objects[key] = request.body;
    // The ETag is a constant, not a digest, so it can't show whether the content changed.
    return FakeResponse::text(200, "").with_header("ETag", "\"e\"");
  }
  if (m == "DELETE") {
    // Deleting a key that doesn't exist also gives 204.
    objects.erase(key);
    return FakeResponse::text(204, "");
  }
  return s3_error(405, "MethodNotAllowed");
}

}  // namespace quillon::test
