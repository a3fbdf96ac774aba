/*
 * Answers signed uploads and administration calls on one fake service and hands out the stored
 * bytes on another. The constructor installs a fallback handler on both services. API requests
 * pass through answer(), which picks a route and leaves uploads, deletions and listings to
 * helpers. Handlers and helpers share the public maps, and both handlers take the one mutex; the
 * helpers don't lock it themselves, because it isn't recursive and is already held when they run.
 * An upload that comes in chunks gathers in partial_ and becomes a resource once its last byte is
 * in.
 */
#include "support/fake_cloudinary.hpp"

#include <fmt/format.h>

#include "core/percent.hpp"
#include "support/wire_text.hpp"

namespace quillon::test {

using nlohmann::json;

namespace {

std::string cloudinary_sha1_hex(std::string_view text) { return hex_of(digest_of("SHA1", text)); }

FakeResponse cloudinary_error(std::uint16_t status, std::string message) {
  return FakeResponse::json(json{{"error", {{"message", std::move(message)}}}}.dump(), status);
}

// Takes what follows the last dot: "a.tar.gz" gives "gz", while a name without a dot or ending in
// one gives an empty string.
std::string extension_of(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  return dot == std::string::npos ? "" : name.substr(dot + 1);
}

}  // namespace

FakeCloudinary::FakeCloudinary(FakeHttpService& api, FakeHttpService& delivery, std::string cloud,
                               std::string key, std::string secret)
    : api_(api),
      delivery_(delivery),
      cloud_(std::move(cloud)),
      key_(std::move(key)),
      secret_(std::move(secret)) {
  // Both handlers capture this object, so it must outlive the last request the two services pass
  // to it.
  api.fallback([this](const RecordedRequest& request) { return answer(request); });
  delivery.fallback([this](const RecordedRequest& request) {
    std::lock_guard lock(mutex);
    std::string id = core::percent_decode_lossy(request.path.substr(1));
    // Undoes the address built by describe(): the path is decoded first, then cut at its last dot,
    // so "/a%20b.png" finds the resource "a b". Without a dot rfind gives npos and the whole id
    // stays.
    id = id.substr(0, id.rfind('.'));
    const auto found = resources.find(id);
    if (found == resources.end()) return FakeResponse::text(404, "no such asset");
    if (auto reply = ranged_content(request, found->second.bytes, false)) return std::move(*reply);
    return FakeResponse::text(400, "bad range");
  });
}

std::string FakeCloudinary::api_address() const { return api_.base_url(); }

json FakeCloudinary::describe(const std::string& public_id, const Resource& resource) const {
  // The extension is appended after encoding and is not part of the key in resources, which is why
  // the delivery handler strips it again.
  std::string url = delivery_.url("/" + core::percent_encode_component(public_id));
  if (!resource.extension.empty()) url += "." + resource.extension;
  return {{"public_id", public_id},
          {"display_name", resource.display_name},
          {"asset_folder", resource.asset_folder},
          {"resource_type", resource.resource_type},
          {"type", resource.type},
          {"bytes", resource.bytes.size()},
          {"created_at", "2024-05-01T10:00:00Z"},
          {"secure_url", url}};
}

// Returns the reason for a refusal, which upload() and destroy() send back with 401. The text to
// sign is rebuilt from the fields received, so a parameter sent but left out of the client's
// signature makes the two differ.
std::string FakeCloudinary::check_signature(
    const std::map<std::string, std::string>& fields) const {
  if (!fields.contains("timestamp")) return "timestamp is missing";
  if (fields.count("api_key") == 0 || fields.at("api_key") != key_) return "wrong api_key";
  // The rule: the non-empty parameters but file, api_key, cloud_name, resource_type and the
  // signature itself, sorted, "name=value" joined by "&", then the secret; SHA-1 in hex.
  std::string text;
  // The map iterates by name, which gives the sorted order the signature needs. With display_name
  // "a", public_id "x" and timestamp "1" the text is "display_name=a&public_id=x&timestamp=1", and
  // the secret follows without a separator.
  for (const auto& [name, value] : fields) {
    if (value.empty() || name == "file" || name == "api_key" || name == "cloud_name" ||
        name == "resource_type" || name == "signature") {
      continue;
    }
    if (!text.empty()) text += '&';
    text += name + "=" + value;
  }
  const auto given = fields.find("signature");
  if (given == fields.end() || given->second != cloudinary_sha1_hex(text + secret_))
    return "Invalid Signature";
  return {};
}

// Cuts one page out of the full list, which the caller rebuilds for each request. The request must
// ask for 500 items, yet page_size decides how many it gets, so a test can force several pages
// with few items.
FakeResponse FakeCloudinary::page(const RecordedRequest& request, json items, const char* member) {
  const auto query = query_map(request.query);
  if (query.count("max_results") == 0 || query.at("max_results") != "500") {
    return cloudinary_error(400, "max_results");
  }
  // The cursor is the index of the next item as decimal text. With 1200 items and a page_size of
  // 500 the replies carry "500", then "1000", then no cursor.
  const std::size_t from = query.contains("next_cursor") ? std::stoul(query.at("next_cursor")) : 0;
  json out = {{member, json::array()}};
  for (std::size_t i = from; i < items.size() && i < from + page_size; ++i) {
    out[member].push_back(items[i]);
  }
  // The strict comparison keeps a list that ends exactly on a page boundary from announcing an
  // empty page: 1000 items take two pages of 500.
  if (from + page_size < items.size()) out["next_cursor"] = std::to_string(from + page_size);
  return FakeResponse::json(out.dump());
}

FakeResponse FakeCloudinary::answer(const RecordedRequest& request) {
  std::lock_guard lock(mutex);
  const std::string root = "/v1_1/" + cloud_;
  // The slash after the cloud name matters: without it, a cloud "demo" would also take requests
  // for "demo2".
  if (!request.path.starts_with(root + "/")) return cloudinary_error(404, "no such cloud");
  const std::string path = request.path.substr(root.size());
  // Uploads and deletions are routed before the Basic check because they prove themselves by
  // signature; upload() even refuses an Authorization header.
  if (path.ends_with("/upload") && request.method == "POST") {
    // Eight characters are the leading slash and "/upload", so "/image/upload" leaves "image".
    return upload(request, core::percent_decode_lossy(path.substr(1, path.size() - 8)));
  }
  if (path.ends_with("/destroy") && request.method == "POST") return destroy(request);
  const std::string basic = "Basic " + base64(key_ + ":" + secret_);
  if (request.header("Authorization") != basic) return cloudinary_error(401, "Invalid credentials");
  if (path == "/ping") return FakeResponse::json(R"({"status":"ok"})");
  if (path == "/folders" || path.starts_with("/folders/")) {
    const std::string folder = path == "/folders" ? "" : core::percent_decode_lossy(path.substr(9));
    if (request.method == "POST") {
      // Creating a folder that already exists succeeds too, as the set just keeps its one entry.
      folders.insert(folder);
      return FakeResponse::json(json{{"success", true}, {"path", folder}}.dump());
    }
    if (request.method == "DELETE") {
      if (folders.erase(folder) == 0) return cloudinary_error(404, "Can't find folder");
      return FakeResponse::json(json{{"deleted", {folder}}}.dump());
    }
    json items = json::array();
    // Lists direct children. For the folder "a", "a/b" leaves "b" and is kept, while "a/b/c"
    // leaves "b/c" and is dropped. Parents are not inferred: "x/y" alone doesn't make "x" appear
    // at the root.
    const std::string lead = folder.empty() ? "" : folder + "/";
    for (const auto& name : folders) {
      if (!name.starts_with(lead) || name.size() == lead.size()) continue;
      const std::string rest = name.substr(lead.size());
      if (rest.find('/') == std::string::npos) items.push_back({{"name", rest}, {"path", name}});
    }
    return page(request, std::move(items), "folders");
  }
  if (path == "/resources/by_asset_folder") {
    const auto query = query_map(request.query);
    if (!query.contains("asset_folder")) return cloudinary_error(400, "asset_folder");
    json items = json::array();
    for (const auto& [id, resource] : resources) {
      if (resource.asset_folder == query.at("asset_folder"))
        items.push_back(describe(id, resource));
    }
    return page(request, std::move(items), "resources");
  }
  if (path.starts_with("/resources/") && request.method == "POST") {
    // /resources/{type}/{delivery}/{public id}
    const std::string rest = core::percent_decode_lossy(path.substr(11));
    // Splits at the first two slashes only, since a public id may hold slashes itself:
    // "image/upload/docs/a" gives the type "image", the delivery "upload" and the id "docs/a".
    const std::size_t a = rest.find('/');
    const std::size_t b = rest.find('/', a + 1);
    const std::string id = rest.substr(b + 1);
    const auto found = resources.find(id);
    if (found == resources.end() || found->second.resource_type != rest.substr(0, a) ||
        found->second.type != rest.substr(a + 1, b - a - 1)) {
      return cloudinary_error(404, "Resource not found");
    }
    // Both fields must be present, as both are overwritten. The public id stays the same, and with
    // it the delivery address.
    const auto form = query_map(request.body);
    if (!form.contains("display_name") || !form.contains("asset_folder")) {
      return cloudinary_error(400, "display_name and asset_folder");
    }
    found->second.display_name = form.at("display_name");
    found->second.asset_folder = form.at("asset_folder");
    return FakeResponse::json(describe(id, found->second).dump());
  }
  return cloudinary_error(404, "no route");
}

FakeResponse FakeCloudinary::upload(const RecordedRequest& request,
                                    const std::string& resource_type) {
  // Counted before any check, so refused requests and single chunks count as well.
  ++upload_requests;
  if (request.has_header("Authorization"))
    return cloudinary_error(400, "uploads carry no authorization");
  const auto parts = multipart_parts(request.header("Content-Type").value_or(""), request.body);
  if (!parts) return cloudinary_error(400, "not a multipart form");
  std::map<std::string, std::string> fields;
  std::string file, file_name;
  for (const auto& part : *parts) {
    if (part.name == "file") {
      file = part.value;
      file_name = part.filename;
    } else {
      fields[part.name] = part.value;
    }
  }
  if (auto bad = check_signature(fields); !bad.empty()) return cloudinary_error(401, bad);
  if (fields["overwrite"] != "true") return cloudinary_error(400, "overwrite");
  const std::string id = fields["public_id"];
  if (id.empty()) return cloudinary_error(400, "public_id");
  // Each chunk is a full signed form of its own, so the checks above have already run for it.
  if (auto range = request.header("Content-Range")) {
    const auto upload_id = request.header("X-Unique-Upload-Id");
    if (!upload_id) return cloudinary_error(400, "a chunk needs X-Unique-Upload-Id");
    std::uint64_t from = 0, to = 0, total = 0;
    if (std::sscanf(range->c_str(), "bytes %lu-%lu/%lu", &from, &to, &total) != 3) {
      return cloudinary_error(400, "Content-Range");
    }
    std::string& so_far = partial_[*upload_id];
    // Range ends are inclusive: "bytes 5-9/12" must carry 5 bytes and needs exactly 5 stored
    // before it. A first chunk finds a new, empty entry and so must start at 0. A refused chunk
    // leaves the stored bytes as they were.
    if (so_far.size() != from || to - from + 1 != file.size())
      return cloudinary_error(400, "chunk order");
    so_far += file;
    last_upload_id = *upload_id;
    if (so_far.size() < total) return FakeResponse::json(R"({"done":false})");
    // so_far refers into partial_, so the bytes are moved out before the entry is erased. From
    // here a chunked upload continues like a whole one.
    file = std::move(so_far);
    partial_.erase(*upload_id);
  }
  // An existing public id is overwritten in place, otherwise a new resource is created.
  Resource& resource = resources[id];
  resource.display_name = fields["display_name"];
  resource.asset_folder = fields["asset_folder"];
  resource.resource_type = resource_type == "auto" ? "image" : resource_type;
  resource.extension = extension_of(file_name);
  resource.bytes = std::move(file);
  return FakeResponse::json(describe(id, resource).dump());
}

// An unknown or absent public_id is reported in the "result" member rather than through
// cloudinary_error, so a client has to read the body.
FakeResponse FakeCloudinary::destroy(const RecordedRequest& request) {
  if (request.header("Content-Type") != "application/x-www-form-urlencoded") {
    return cloudinary_error(400, "a form is expected");
  }
  const auto fields = query_map(request.body);
  if (auto bad = check_signature(fields); !bad.empty()) return cloudinary_error(401, bad);
  const auto id = fields.find("public_id");
  if (id == fields.end() || resources.erase(id->second) == 0) {
    return FakeResponse::json(R"({"result":"not found"})");
  }
  return FakeResponse::json(R"({"result":"ok"})");
}

}  // namespace quillon::test
