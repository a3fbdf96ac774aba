/*
 * Answers Google Cloud Storage JSON calls from memory and checks how the client phrases them. Each
 * request passes through one routing function, which holds the state's mutex throughout and hands
 * the work to a helper of the state. A signed assertion buys a bearer token, and that token opens
 * the bucket, object, upload and rewrite calls. Uploads arrive in one multipart body or in chunks
 * of a session, and both end in the same store step. Malformed requests are also written to a list
 * of refusals, so a test can tell them from ordinary service errors such as a missing object.
 */
#include "support/fake_gcs.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "support/wire_text.hpp"

namespace quillon::test {

using nlohmann::json;

namespace {

// Objects share this one update time, so listings compare equal from run to run.
constexpr std::string_view kUpdated = "2023-11-14T22:13:20.000Z";

// Objects placed by add_object() keep generation 1, while uploads and rewrites take theirs from a
// counter that starts at 2.
struct Object {
  std::string bytes;
  json metadata;  // null for none
  std::string storage_class = "STANDARD";
  std::int64_t generation = 1;
};

// An upload in progress. Its bytes gather in received and become an object only when total is
// reached. Finished sessions stay in the map, so a repeated request can still be answered.
struct Session {
  std::string bucket;
  json description;
  std::uint64_t total = 0;
  std::string received;
  bool finished = false;
};

FakeResponse gcs_error(std::uint16_t status, const std::string& message) {
  return FakeResponse::json(json{{"error", {{"code", status}, {"message", message}}}}.dump(),
                            status);
}

// Turns the URL alphabet back into the plain one and restores the padding that a JWS leaves out.
// YWI has three characters, gets one = and decodes to ab.
std::string unbase64url(std::string text) {
  for (char& c : text) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (text.size() % 4 != 0) text += '=';
  return unbase64(text);
}

// The path's segments, percent-decoded.
std::vector<std::string> segments(std::string_view path) {
  // The path is split before it is decoded, so an encoded slash stays inside its segment.
  // /storage/v1/b/b1/o/a%2Fb gives six segments, the last being a/b. Empty segments are skipped.
  std::vector<std::string> out;
  while (!path.empty()) {
    if (path.front() == '/') {
      path.remove_prefix(1);
      continue;
    }
    const auto slash = path.find('/');
    out.push_back(percent_decode(path.substr(0, slash), false));
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash);
  }
  return out;
}

// Gives the first value of that name. A missing parameter and an empty one look the same here, so
// code that must tell them apart asks gcs_has_query().
std::string query_value(const RecordedRequest& request, const std::string& name) {
  for (const auto& [key, value] : query_pairs(request.query)) {
    if (key == name) return value;
  }
  return {};
}

bool gcs_has_query(const RecordedRequest& request, const std::string& name) {
  for (const auto& [key, value] : query_pairs(request.query)) {
    if (key == name) return true;
  }
  return false;
}

}  // namespace

// Everything here is guarded by the mutex. The helpers below don't lock it themselves, so a caller
// must hold it already; locking again inside one of them would deadlock.
struct FakeGcs::State {
  mutable std::mutex mutex;
  std::set<std::string> tokens;
  std::size_t issued = 0;
  std::string jwt_header;
  std::string jwt_claims;
  std::vector<std::string> refusals;
  std::size_t page_size = 1000;
  std::size_t rewrite_steps = 1;
  std::map<std::string, std::size_t> rewrites;  // token -> step reached
  std::string session_base;
  std::map<std::string, std::map<std::string, Object>> buckets;
  std::map<std::string, Session> sessions;
  std::size_t next_session = 1;
  // One entry per chunk of data, telling whether it carried an Authorization header. Status
  // queries are left out.
  std::vector<bool> chunk_bearers;
  std::string bucket_body;
  std::string description;
  std::int64_t next_generation = 2;

  // For requests the client phrased wrongly: the reason is both noted and sent. Plain gcs_error()
  // is for outcomes a correct client may meet, or for reasons sorted_json() has already noted.
  FakeResponse refuse(std::uint16_t status, std::string why) {
    refusals.push_back(why);
    return gcs_error(status, why);
  }

  // Generation and size are sent as decimal strings, since the service's JSON writes 64-bit
  // numbers that way. Metadata is left out altogether when the object has none.
  json resource(const std::string& bucket, const std::string& name, const Object& object) const {
    json out = {{"bucket", bucket},
                {"generation", std::to_string(object.generation)},
                {"kind", "storage#object"},
                {"name", name},
                {"size", std::to_string(object.bytes.size())},
                {"storageClass", object.storage_class},
                {"updated", kUpdated}};
    if (!object.metadata.is_null()) out["metadata"] = object.metadata;
    return out;
  }

  // A body that must be compact JSON with its members sorted.
  std::optional<json> sorted_json(const std::string& text) {
    // The last argument turns parse exceptions off, so bad text comes back as a discarded value.
    json parsed = json::parse(text, nullptr, false);
    if (parsed.is_discarded()) {
      refusals.push_back("a body isn't JSON: " + text);
      return std::nullopt;
    }
    // The library keeps object members sorted and dumps without spaces, so writing the parsed
    // value again gives the one accepted spelling. {"b":1,"a":2} comes back as {"a":2,"b":1} and
    // is refused; spaces, repeated members and needless escapes fail in the same way.
    if (parsed.dump() != text) {
      refusals.push_back("a JSON body isn't compact and sorted: " + text);
      return std::nullopt;
    }
    return parsed;
  }

  FakeResponse token(const RecordedRequest& request) {
    const std::string prefix =
        "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer"
        "&assertion=";
    // The signed assertion is the proof of identity here, so a bearer would mean the client mixed
    // up its two kinds of request.
    if (request.header("Authorization")) return refuse(400, "the token request has a bearer");
    if (request.header("Content-Type") != "application/x-www-form-urlencoded") {
      return refuse(400, "the token request isn't a form");
    }
    if (!request.body.starts_with(prefix)) return refuse(400, "bad token form: " + request.body);
    const std::string assertion = request.body.substr(prefix.size());
    // Without a first dot the start position wraps to 0 and the second search finds nothing
    // either, so the test below catches both cases.
    const auto first = assertion.find('.');
    const auto second = assertion.find('.', first + 1);
    if (first == std::string::npos || second == std::string::npos ||
        assertion.find_first_of("=+/") != std::string::npos) {
      return refuse(400, "the assertion isn't a compact JWS in base64url without padding");
    }
    const std::string header = unbase64url(assertion.substr(0, first));
    const std::string claims = unbase64url(assertion.substr(first + 1, second - first - 1));
    const std::string signature = unbase64url(assertion.substr(second + 1));
    // The signature covers the encoded header and claims with the dot between them, just as sent,
    // not the decoded JSON.
    if (!rsa_test_key_verifies(assertion.substr(0, second), signature)) {
      return refuse(400, "the JWT's signature doesn't verify");
    }
    auto parsed = sorted_json(claims);
    // sorted_json() has noted the reason already, so the plain error avoids a second entry.
    if (!parsed || !sorted_json(header)) return gcs_error(400, "invalid_grant");
    const json want = json::parse(header, nullptr, false);
    // The size test rules out extra members: alg and typ make two, and a kid makes three.
    if (want.value("alg", "") != "RS256" || want.value("typ", "") != "JWT" ||
        want.size() != (want.contains("kid") ? 3u : 2u)) {
      return refuse(400, "the JWT header is " + header);
    }
    const std::int64_t iat = parsed->value("iat", std::int64_t{-1});
    // The audience is the endpoint the request was sent to.
    const std::string audience = fmt::format("{}://{}{}", request.tls ? "https" : "http",
                                             request.header("Host").value_or(""), request.path);
    // The lifetime is judged by the claims alone: an iat of 1700000000 needs an exp of 1700003600.
    // Exactly five members are allowed, so an additional claim is refused even when these are
    // right.
    if ((*parsed)["aud"] != audience || (*parsed)["iss"] != kClientEmail ||
        (*parsed)["scope"] != kScope || parsed->value("exp", std::int64_t{0}) != iat + 3600 ||
        parsed->size() != 5) {
      return refuse(400, "the JWT claims are " + claims);
    }
    jwt_header = header;
    jwt_claims = claims;
    // The count isn't reset when tokens expire, so a renewed token differs from the earlier ones
    // and a test can see that the client switched.
    const std::string token = fmt::format("gcs-token-{}", ++issued);
    tokens.insert(token);
    return FakeResponse::json(
        json{{"access_token", token}, {"expires_in", 3599}, {"token_type", "Bearer"}}.dump());
  }

  FakeResponse list_buckets(const RecordedRequest& request) {
    if (query_value(request, "project") != kProject) return gcs_error(400, "Unknown project id");
    const std::size_t page = page_for(request);
    std::vector<std::string> names;
    for (const auto& [name, objects] : buckets) names.push_back(name);
    return page_of(names, {}, request, page, [](const std::string& name) {
      return json{{"kind", "storage#bucket"}, {"name", name}};
    });
  }

  std::size_t page_for(const RecordedRequest& request) const {
    std::size_t size = page_size;
    if (auto max = query_value(request, "maxResults"); !max.empty()) {
      // The request can lower the page size but not raise it: a limit of 1000 with maxResults=2
      // gives 2. The lower bound of 1 below keeps a listing moving forward.
      size = std::min<std::size_t>(size, std::stoul(max));
    }
    return std::max<std::size_t>(size, 1);
  }

  // A page of names (items) and prefixes in name order after the page token.
  template <class Describe>
  FakeResponse page_of(const std::vector<std::string>& items, const std::set<std::string>& prefixes,
                       const RecordedRequest& request, std::size_t size, Describe describe) {
    // Items and prefixes share one order and one page limit, as a page counts both. The flag sends
    // each entry back to its own array.
    std::vector<std::pair<std::string, bool>> all;  // name, is prefix
    for (const auto& name : items) all.emplace_back(name, false);
    for (const auto& name : prefixes) all.emplace_back(name, true);
    std::sort(all.begin(), all.end());
    const std::string after = query_value(request, "pageToken");
    json out = json::object();
    json item_list = json::array();
    json prefix_list = json::array();
    std::size_t taken = 0;
    std::string last;
    bool more = false;
    for (const auto& [name, is_prefix] : all) {
      // The page token is the last name already given, so the listing goes on behind it even if
      // that entry has since been deleted.
      if (!after.empty() && name <= after) continue;
      // A token is given only when a further entry exists. With a, b, c and size 2 the first page
      // holds a and b with token b, and the second holds c without one; a full last page has none
      // either.
      if (taken == size) {
        more = true;
        break;
      }
      ++taken;
      last = name;
      if (is_prefix) {
        prefix_list.push_back(name);
      } else {
        item_list.push_back(describe(name));
      }
    }
    if (!item_list.empty()) out["items"] = item_list;
    if (!prefix_list.empty()) out["prefixes"] = prefix_list;
    if (more) out["nextPageToken"] = last;
    return FakeResponse::json(out.dump());
  }

  FakeResponse list_objects(const RecordedRequest& request, const std::string& bucket) {
    const auto found = buckets.find(bucket);
    if (found == buckets.end()) return gcs_error(404, "The specified bucket does not exist.");
    const std::string prefix = query_value(request, "prefix");
    const std::string delimiter = query_value(request, "delimiter");
    std::vector<std::string> items;
    std::set<std::string> prefixes;
    for (const auto& [name, object] : found->second) {
      if (!name.starts_with(prefix)) continue;
      const std::string rest = name.substr(prefix.size());
      // The guard matters, because searching for an empty delimiter would match at 0 and turn each
      // object into a prefix.
      const auto cut = delimiter.empty() ? std::string::npos : rest.find(delimiter);
      if (cut != std::string::npos) {
        // With prefix a/ and delimiter /, the name a/b/c leaves b/c, is cut at 1 and counts as
        // a/b/. The set folds further objects below a/b/ into that one entry.
        prefixes.insert(prefix + rest.substr(0, cut + delimiter.size()));
      } else {
        items.push_back(name);
      }
    }
    return page_of(items, prefixes, request, page_for(request), [&](const std::string& name) {
      return resource(bucket, name, found->second.at(name));
    });
  }

  FakeResponse media(const RecordedRequest& request, const Object& object) {
    const std::string& bytes = object.bytes;
    auto range = request.header("Range");
    if (!range) return FakeResponse::text(200, bytes, "application/octet-stream");
    // Only open-ended ranges such as bytes=4- are accepted, the form used to resume a download.
    if (!range->starts_with("bytes=") || !range->ends_with("-")) {
      return refuse(400, "bad range " + *range);
    }
    const std::uint64_t from = std::stoull(range->substr(6));
    if (from >= bytes.size()) {
      return FakeResponse::text(416, "", "text/plain")
          .with_header("Content-Range", fmt::format("bytes */{}", bytes.size()));
    }
    // For 10 bytes and a start of 4 the header reads bytes 4-9/10, as the last position is
    // inclusive.
    return FakeResponse::text(206, bytes.substr(from), "application/octet-stream")
        .with_header("Content-Range",
                     fmt::format("bytes {}-{}/{}", from, bytes.size() - 1, bytes.size()));
  }

  FakeResponse store(const std::string& bucket, const json& description, std::string bytes) {
    // The bucket must exist, since at() throws otherwise; answer() checks it before either kind of
    // upload begins.
    auto& objects = buckets.at(bucket);
    const std::string name = description.value("name", "");
    Object object;
    object.bytes = std::move(bytes);
    if (description.contains("metadata")) object.metadata = description["metadata"];
    if (description.contains("storageClass")) object.storage_class = description["storageClass"];
    // An object of the same name is replaced and gets a new generation, without any precondition.
    object.generation = next_generation++;
    objects[name] = object;
    return FakeResponse::json(resource(bucket, name, object).dump());
  }

  FakeResponse multipart(const RecordedRequest& request, const std::string& bucket) {
    const std::string type = request.header("Content-Type").value_or("");
    const std::string marker = "multipart/related; boundary=";
    if (!type.starts_with(marker)) return refuse(400, "bad multipart type " + type);
    const std::string boundary = type.substr(marker.size());
    const std::string& body = request.body;
    // The delimiters include the parts' full heads, so another header, another order or another
    // line ending doesn't match.
    const std::string open =
        "--" + boundary + "\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n";
    const std::string between =
        "\r\n--" + boundary + "\r\nContent-Type: application/octet-stream\r\n\r\n";
    const std::string close = "\r\n--" + boundary + "--\r\n";
    const auto split = body.find(between);
    // The last test keeps the closing delimiter from overlapping the head of the content. It runs
    // only after the body is known to end with that delimiter, so the subtraction can't wrap.
    if (!body.starts_with(open) || split == std::string::npos || !body.ends_with(close) ||
        split + between.size() > body.size() - close.size()) {
      return refuse(400, "the multipart body isn't framed by its boundary");
    }
    const std::string text = body.substr(open.size(), split - open.size());
    auto description = sorted_json(text);
    if (!description) return gcs_error(400, "bad description");
    this->description = text;
    // The content is what lies between the second head and the closing delimiter; it may be empty
    // and may hold arbitrary bytes.
    const std::size_t start = split + between.size();
    return store(bucket, *description, body.substr(start, body.size() - close.size() - start));
  }

  FakeResponse start_session(const RecordedRequest& request, const std::string& bucket,
                             const std::string& own_base) {
    auto description = sorted_json(request.body);
    if (!description) return gcs_error(400, "bad description");
    if (request.header("Content-Type") != "application/json; charset=UTF-8") {
      return refuse(400, "the session's description has no JSON type");
    }
    // The full size must be announced here, because chunk() measures each range and the end of the
    // upload against it.
    const auto length = request.header("X-Upload-Content-Length");
    if (!length) return refuse(400, "no X-Upload-Content-Length");
    this->description = request.body;
    const std::string id = fmt::format("s{}", next_session++);
    sessions[id] = Session{bucket, *description, std::stoull(*length), {}, false};
    // Another base lets a test send the chunks to a different address from the one that began the
    // session. The rest of the link stays the same, so session s1 ends in /upload/session/s1.
    const std::string base = session_base.empty() ? own_base : session_base;
    return FakeResponse::json("{}").with_header("Location", base + "/upload/session/" + id);
  }

  FakeResponse confirmed(const Session& session) {
    FakeResponse out = FakeResponse::text(308, "", "text/plain");
    // With 10 bytes held the range is bytes=0-9. With none the header is left out, because an
    // inclusive range can't express zero bytes.
    if (!session.received.empty()) {
      out.headers.emplace_back("Range", fmt::format("bytes=0-{}", session.received.size() - 1));
    }
    return out;
  }

  FakeResponse chunk(const RecordedRequest& request, const std::string& id) {
    const auto found = sessions.find(id);
    if (found == sessions.end()) return gcs_error(404, "No such upload session");
    Session& session = found->second;
    const std::string range = request.header("Content-Range").value_or("");
    // A finished session answers with its object again, whatever the request holds, so a client
    // that lost the last reply can ask once more.
    if (session.finished) {
      return FakeResponse::json(
          resource(session.bucket, session.description.value("name", ""),
                   buckets.at(session.bucket).at(session.description.value("name", "")))
              .dump());
    }
    // A range with a star instead of positions asks how much has arrived. It must name the
    // announced total and changes nothing.
    if (range == fmt::format("bytes */{}", session.total)) {
      if (!request.body.empty()) return refuse(400, "a status query with a body");
      if (request.header("Authorization")) return refuse(400, "a status query with a bearer");
      return confirmed(session);
    }
    // Noted before the range is checked, so refused chunks count too.
    chunk_bearers.push_back(request.has_header("Authorization"));
    const auto dash = range.find('-');
    const auto slash = range.find('/');
    if (!range.starts_with("bytes ") || dash == std::string::npos || slash == std::string::npos) {
      return refuse(400, "bad Content-Range " + range);
    }
    // The digits start after the six characters of the unit and its space. bytes 10-19/30 gives
    // first 10, last 19 and total 30, and needs a body of 10 bytes.
    const std::uint64_t first = std::stoull(range.substr(6, dash - 6));
    const std::uint64_t last = std::stoull(range.substr(dash + 1, slash - dash - 1));
    if (std::stoull(range.substr(slash + 1)) != session.total ||
        last + 1 - first != request.body.size() || last >= session.total) {
      return refuse(400, "the Content-Range doesn't fit the chunk: " + range);
    }
    // A chunk that starts elsewhere than at the end of the received bytes isn't stored. The reply
    // tells how far the upload has come, from where the client must go on.
    if (first != session.received.size()) return confirmed(session);
    session.received += request.body;
    if (session.received.size() < session.total) return confirmed(session);
    // The object appears only now; until the last byte arrives, listings and reads don't show the
    // upload.
    session.finished = true;
    return store(session.bucket, session.description, session.received);
  }

  FakeResponse rewrite(const RecordedRequest& request, const std::string& bucket,
                       const std::string& name, const std::string& target_bucket,
                       const std::string& target) {
    const auto from = buckets.find(bucket);
    if (from == buckets.end() || !from->second.contains(name)) {
      return gcs_error(404, "No such object: " + bucket + "/" + name);
    }
    const auto to = buckets.find(target_bucket);
    if (to == buckets.end()) return gcs_error(404, "The destination bucket does not exist.");
    // Generation 0 stands for an object that doesn't exist, so this makes the rewrite create its
    // target and never replace one. The 412 below is the answer when the target is already there.
    if (query_value(request, "ifGenerationMatch") != "0") {
      return refuse(400, "a rewrite without ifGenerationMatch=0");
    }
    if (to->second.contains(target))
      return gcs_error(412, "At least one of the pre-conditions you specified did not hold.");
    auto body = sorted_json(request.body);
    if (!body) return gcs_error(400, "bad rewrite body");
    // A first call is step 1, and a call with a token is one past the step the token stands for.
    // With three steps, the first two calls return tokens and the third makes the copy.
    std::size_t step = 1;
    if (gcs_has_query(request, "rewriteToken")) {
      const auto known = rewrites.find(query_value(request, "rewriteToken"));
      if (known == rewrites.end()) return refuse(400, "an unknown rewrite token");
      step = known->second + 1;
    }
    if (step < rewrite_steps) {
      const std::string token = fmt::format("rewrite-{}-{}", next_generation, step);
      // The token remembers the step alone; source and target are read from the path of each call,
      // so the client must repeat them.
      rewrites[token] = step;
      return FakeResponse::json(json{
          {"done", false},
          {"kind", "storage#rewriteResponse"},
          {"rewriteToken", token}}.dump());
    }
    // Bytes and metadata come from the source, and the body can change the storage class. The
    // source stays, so a move needs a separate deletion.
    Object copy = from->second.at(name);
    if (body->contains("storageClass")) copy.storage_class = (*body)["storageClass"];
    copy.generation = next_generation++;
    to->second[target] = copy;
    return FakeResponse::json(json{{"done", true},
                                   {"kind", "storage#rewriteResponse"},
                                   {"resource", resource(target_bucket, target, copy)}}
                                  .dump());
  }
};

FakeGcs::FakeGcs() : FakeGcs(FakeHttpService::Config{}) {}

FakeGcs::FakeGcs(FakeHttpService::Config config)
    : state_(std::make_shared<State>()), service_(std::move(config)) {
  // The handler keeps this pointer, so the object must stay at its address while the service can
  // still call it.
  service_.fallback([this](const RecordedRequest& request) { return answer(request); });
}

FakeResponse FakeGcs::answer(const RecordedRequest& request) {
  // Held for the whole request, so requests are handled one after another and a test's queries
  // never see a half-made change.
  std::lock_guard lock(state_->mutex);
  State& s = *state_;
  const auto path = segments(request.path);
  // Comes before the bearer check, since this is the call that gives the client its first token.
  if (request.method == "POST" && request.path == "/token") return s.token(request);
  const bool session = path.size() == 3 && path[0] == "upload" && path[1] == "session";
  if (session && request.method == "PUT") {
    // Session requests may come without a bearer, because the link itself identifies the upload.
    // One that is sent must be valid, so a chunk with an expired token gets 401.
    if (auto bearer = request.header("Authorization");
        bearer && (!bearer->starts_with("Bearer ") || !s.tokens.contains(bearer->substr(7)))) {
      return s.refuse(401, "a session request with a bad bearer");
    }
    return s.chunk(request, path[2]);
  }
  const auto bearer = request.header("Authorization").value_or("");
  if (!bearer.starts_with("Bearer ") || !s.tokens.contains(bearer.substr(7))) {
    // Not noted as a refusal: an expired token is normal, and the client is expected to get a new
    // one and try again.
    return gcs_error(401, "Invalid Credentials");
  }
  // /storage/v1/b[/{bucket}[/o[/{object}[/rewriteTo/b/{bucket}/o/{object}]]]]
  const bool api = path.size() >= 3 && path[0] == "storage" && path[1] == "v1" && path[2] == "b";
  const bool upload = path.size() == 6 && path[0] == "upload" && path[1] == "storage" &&
                      path[2] == "v1" && path[3] == "b" && path[5] == "o";
  if (upload && request.method == "POST") {
    if (!s.buckets.contains(path[4])) return gcs_error(404, "The specified bucket does not exist.");
    const std::string type = query_value(request, "uploadType");
    if (type == "multipart") return s.multipart(request, path[4]);
    // The service's own address is passed in, as the state doesn't know the service it belongs to.
    if (type == "resumable") return s.start_session(request, path[4], service_.base_url());
    return s.refuse(400, "unknown uploadType " + type);
  }
  if (!api) return gcs_error(404, "Not Found");
  if (path.size() == 3 && request.method == "GET") return s.list_buckets(request);
  if (path.size() == 3 && request.method == "POST") {
    if (query_value(request, "project") != kProject) return gcs_error(400, "Unknown project id");
    auto body = s.sorted_json(request.body);
    if (!body) return gcs_error(400, "bad bucket body");
    // Kept before the name is checked, so last_bucket_body() also shows a request that ends in
    // 409.
    s.bucket_body = request.body;
    const std::string name = body->value("name", "");
    if (s.buckets.contains(name))
      return gcs_error(
          409,
          "Your previous request to create the named bucket succeeded and you already own it.");
    s.buckets[name];
    return FakeResponse::json(json{{"kind", "storage#bucket"}, {"name", name}}.dump());
  }
  const std::string bucket = path.size() > 3 ? path[3] : "";
  if (path.size() == 4 && request.method == "DELETE") {
    const auto found = s.buckets.find(bucket);
    if (found == s.buckets.end()) return gcs_error(404, "The specified bucket does not exist.");
    // A bucket must be emptied first, so a client has to delete the objects before the bucket.
    if (!found->second.empty())
      return gcs_error(409, "The bucket you tried to delete is not empty.");
    s.buckets.erase(found);
    return FakeResponse::text(204, "", "");
  }
  if (path.size() == 5 && path[4] == "o" && request.method == "GET") {
    return s.list_objects(request, bucket);
  }
  // Eleven segments: source bucket and object at 3 and 5, target bucket and object at 8 and 10. A
  // slash in an object name must be sent as %2F, or the count no longer fits.
  if (path.size() == 11 && path[6] == "rewriteTo" && path[7] == "b" && path[9] == "o" &&
      request.method == "POST") {
    return s.rewrite(request, bucket, path[5], path[8], path[10]);
  }
  if (path.size() != 6 || path[4] != "o") return gcs_error(404, "Not Found");
  const auto found = s.buckets.find(bucket);
  if (found == s.buckets.end()) return gcs_error(404, "The specified bucket does not exist.");
  const auto object = found->second.find(path[5]);
  if (object == found->second.end())
    return gcs_error(404, "No such object: " + bucket + "/" + path[5]);
  if (request.method == "DELETE") {
    found->second.erase(object);
    return FakeResponse::text(204, "", "");
  }
  if (request.method != "GET") return gcs_error(405, "Method not allowed");
  // The same address serves both: alt=media gives the bytes, and without it the description comes
  // back as JSON.
  if (query_value(request, "alt") == "media") return s.media(request, object->second);
  return FakeResponse::json(s.resource(bucket, object->first, object->second).dump());
}

std::string FakeGcs::key_file(RsaPemForm form, std::string key_id,
                              std::optional<std::string> token_uri) const {
  // The client's address here is the one token() demands as the issuer, so a client that reads
  // this file can sign in.
  json file = {{"type", "service_account"},    {"project_id", "quillon-test"},
               {"private_key_id", key_id},     {"private_key", rsa_test_key_pem(form)},
               {"client_email", kClientEmail}, {"client_id", "1234567890"}};
  // Without a value the member is missing altogether, so a test can see how the client copes with
  // a key file that names no endpoint.
  if (token_uri) file["token_uri"] = *token_uri;
  return file.dump(2);
}

// Lets a test skip the sign-in. Such a token isn't counted by tokens_issued().
void FakeGcs::accept_token(const std::string& token) {
  std::lock_guard lock(state_->mutex);
  state_->tokens.insert(token);
}

void FakeGcs::expire_tokens() {
  std::lock_guard lock(state_->mutex);
  // From now on the old tokens get 401, including those from accept_token(). The count of issued
  // tokens stays, so a test can see the renewal as a rise by one.
  state_->tokens.clear();
}

std::size_t FakeGcs::tokens_issued() const {
  std::lock_guard lock(state_->mutex);
  return state_->issued;
}

std::string FakeGcs::last_jwt_header() const {
  std::lock_guard lock(state_->mutex);
  return state_->jwt_header;
}

std::string FakeGcs::last_jwt_claims() const {
  std::lock_guard lock(state_->mutex);
  return state_->jwt_claims;
}

std::vector<std::string> FakeGcs::refusals() const {
  std::lock_guard lock(state_->mutex);
  return state_->refusals;
}

void FakeGcs::set_page_size(std::size_t size) {
  std::lock_guard lock(state_->mutex);
  state_->page_size = size;
}

void FakeGcs::set_rewrite_steps(std::size_t steps) {
  std::lock_guard lock(state_->mutex);
  // Values of 0 and 1 both finish a rewrite in its first call.
  state_->rewrite_steps = steps;
}

void FakeGcs::set_session_base(std::string base) {
  std::lock_guard lock(state_->mutex);
  // Applies to sessions begun afterwards, as links already given out don't change. An empty base
  // goes back to the service's own address.
  state_->session_base = std::move(base);
}

void FakeGcs::add_bucket(const std::string& name) {
  std::lock_guard lock(state_->mutex);
  // Indexing creates the bucket when it is missing and leaves an existing one with its objects.
  state_->buckets[name];
}

void FakeGcs::add_object(const std::string& bucket, const std::string& name, std::string bytes,
                         std::string metadata) {
  std::lock_guard lock(state_->mutex);
  Object object;
  object.bytes = std::move(bytes);
  // The metadata is JSON text, and parse throws on bad input. When it is empty the field stays
  // null and the description has no such member.
  if (!metadata.empty()) object.metadata = json::parse(metadata);
  // Creates the bucket if needed and replaces an object of that name, bypassing the checks made on
  // requests.
  state_->buckets[bucket][name] = std::move(object);
}

bool FakeGcs::has_bucket(const std::string& name) const {
  std::lock_guard lock(state_->mutex);
  return state_->buckets.contains(name);
}

std::optional<std::string> FakeGcs::object(const std::string& bucket,
                                           const std::string& name) const {
  std::lock_guard lock(state_->mutex);
  const auto found = state_->buckets.find(bucket);
  if (found == state_->buckets.end()) return std::nullopt;
  const auto object = found->second.find(name);
  if (object == found->second.end()) return std::nullopt;
  // Returns a copy, so the caller can use it after the lock is gone. An empty object gives an
  // empty string, which differs from none for a missing one.
  return object->second.bytes;
}

std::optional<std::string> FakeGcs::resource(const std::string& bucket,
                                             const std::string& name) const {
  std::lock_guard lock(state_->mutex);
  const auto found = state_->buckets.find(bucket);
  if (found == state_->buckets.end() || !found->second.contains(name)) return std::nullopt;
  // The same text that a request for the object's description is answered with, built by the same
  // helper.
  return state_->resource(bucket, name, found->second.at(name)).dump();
}

std::vector<std::string> FakeGcs::objects(const std::string& bucket) const {
  std::lock_guard lock(state_->mutex);
  std::vector<std::string> out;
  const auto found = state_->buckets.find(bucket);
  // A missing bucket gives the same empty list as an empty one; has_bucket() tells them apart.
  // Names come in map order, sorted by byte.
  if (found == state_->buckets.end()) return out;
  for (const auto& [name, object] : found->second) out.push_back(name);
  return out;
}

std::string FakeGcs::last_bucket_body() const {
  std::lock_guard lock(state_->mutex);
  return state_->bucket_body;
}

std::string FakeGcs::last_description() const {
  std::lock_guard lock(state_->mutex);
  // The JSON as the client sent it, from the latest multipart upload or session start, whichever
  // came last.
  return state_->description;
}

std::size_t FakeGcs::sessions() const {
  std::lock_guard lock(state_->mutex);
  // Counts the sessions ever begun, since finished ones aren't removed; the difference from
  // finished_sessions() is the number left open.
  return state_->sessions.size();
}

std::size_t FakeGcs::finished_sessions() const {
  std::lock_guard lock(state_->mutex);
  return static_cast<std::size_t>(
      std::count_if(state_->sessions.begin(), state_->sessions.end(),
                    [](const auto& entry) { return entry.second.finished; }));
}

std::vector<bool> FakeGcs::chunk_bearers() const {
  std::lock_guard lock(state_->mutex);
  // In order of arrival over all sessions, so a test can check which chunks were sent with a
  // sign-in header.
  return state_->chunk_bearers;
}

}  // namespace quillon::test
