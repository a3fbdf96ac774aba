#include "support/fake_imagekit.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "core/percent.hpp"
#include "support/wire_text.hpp"

namespace quillon::test {

using nlohmann::json;

namespace {

FakeResponse imagekit_error(std::uint16_t status, std::string message) {
  return FakeResponse::json(json{{"message", std::move(message)}}.dump(), status);
}

std::string imagekit_parent_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string imagekit_name_of(const std::string& path) { return path.substr(path.rfind('/') + 1); }

std::string imagekit_join(const std::string& folder, const std::string& name) {
  return folder == "/" ? "/" + name : folder + "/" + name;
}

std::string hmac_sha1_hex(const std::string& key, const std::string& text) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(text.data()), text.size(), mac, &size);
  std::string out;
  for (unsigned int i = 0; i < size; ++i) out += fmt::format("{:02x}", mac[i]);
  return out;
}

}  // namespace

FakeImageKit::FakeImageKit(FakeHttpService& api, FakeHttpService& delivery, std::string private_key)
    : api_(api), delivery_(delivery), key_(std::move(private_key)) {
  api.fallback([this](const RecordedRequest& r) { return this->api(r); });
  delivery.fallback([this](const RecordedRequest& r) { return deliver(r); });
}

std::string FakeImageKit::endpoint() const { return delivery_.url("/demo"); }

json FakeImageKit::describe(const std::string& path) const {
  const File& file = files.at(path);
  std::string url = endpoint();
  std::size_t start = 1;
  while (start <= path.size()) {
    const std::size_t slash = std::min(path.find('/', start), path.size());
    url += "/" + core::percent_encode_component(path.substr(start, slash - start));
    start = slash + 1;
  }
  return {{"type", "file"},
          {"fileId", "id-" + core::percent_encode_component(path)},
          {"name", imagekit_name_of(path)},
          {"filePath", path},
          {"size", file.bytes.size()},
          {"isPrivateFile", file.is_private},
          {"updatedAt", "2024-05-01T10:00:00.000Z"},
          {"url", url}};
}

FakeResponse FakeImageKit::deliver(const RecordedRequest& request) {
  std::lock_guard lock(mutex);
  if (request.has_header("Authorization"))
    return imagekit_error(400, "delivery takes no authorization");
  const auto query = query_map(request.query);
  if (query.count("tr") == 0 || query.at("tr") != "orig-true")
    return imagekit_error(400, "tr=orig-true");
  const std::string prefix = "/demo";
  if (!request.path.starts_with(prefix + "/")) return imagekit_error(404, "not found");
  const std::string path = core::percent_decode_lossy(request.path.substr(prefix.size()));
  const auto found = files.find(path);
  if (found == files.end()) return imagekit_error(404, "not found");
  if (found->second.is_private || query.contains("ik-s")) {
    // The signed text: the address below "{endpoint}/" up to the signature's own parameters.
    const std::string target = request.target.substr(prefix.size() + 1);
    const std::size_t cut = target.find("&ik-t=");
    if (cut == std::string::npos || !query.contains("ik-t") || !query.contains("ik-s")) {
      return imagekit_error(401, "a signature is required");
    }
    if (hmac_sha1_hex(key_, target.substr(0, cut) + query.at("ik-t")) != query.at("ik-s")) {
      return imagekit_error(401, "wrong signature");
    }
  }
  if (auto reply = ranged_content(request, found->second.bytes, false)) return std::move(*reply);
  return imagekit_error(400, "bad range");
}

FakeResponse FakeImageKit::api(const RecordedRequest& request) {
  std::lock_guard lock(mutex);
  if (request.header("Authorization") != "Basic " + base64(key_ + ":")) {
    return imagekit_error(401, "Your request does not contain private API key.");
  }
  if (request.path == "/api/v2/files/upload" && request.method == "POST") return upload(request);
  if (request.path == "/v2/files" && request.method == "GET") return list(request);
  const json body = json::parse(request.body.empty() ? "null" : request.body, nullptr, false);
  if (request.path == "/v2/folder") {
    if (request.method == "POST") {
      const std::string parent = body.value("parentFolderPath", "");
      if (parent != "/" && !folders.contains(parent)) return imagekit_error(404, "no parent");
      folders.insert(imagekit_join(parent, body.value("folderName", "")));
      return FakeResponse::json("{}", 201);
    }
    if (request.method == "DELETE") {
      if (folders.erase(body.value("folderPath", "")) == 0)
        return imagekit_error(404, "no such folder");
      return FakeResponse::text(204, "");
    }
  }
  if (request.path.starts_with("/v2/files/") && request.method == "DELETE") {
    const std::string id = core::percent_decode_lossy(request.path.substr(10));
    for (auto it = files.begin(); it != files.end(); ++it) {
      if ("id-" + core::percent_encode_component(it->first) == id) {
        files.erase(it);
        return FakeResponse::text(204, "");
      }
    }
    return imagekit_error(404, "The requested file does not exist.");
  }
  if (request.path == "/v1/files/move" && request.method == "POST") {
    const std::string from = body.value("sourceFilePath", "");
    const std::string to = body.value("destinationPath", "");
    if (!to.ends_with('/') || !files.contains(from)) return imagekit_error(404, "no such file");
    const std::string target = to + imagekit_name_of(from);
    files[target] = files[from];
    files.erase(from);
    return FakeResponse::text(204, "");
  }
  if (request.path == "/v1/files/rename" && request.method == "PUT") {
    const std::string from = body.value("filePath", "");
    if (!body.contains("purgeCache") || body["purgeCache"] != false)
      return imagekit_error(400, "purgeCache");
    if (!files.contains(from)) return imagekit_error(404, "no such file");
    const std::string target =
        imagekit_join(imagekit_parent_of(from), body.value("newFileName", ""));
    files[target] = files[from];
    files.erase(from);
    return FakeResponse::json("{}");
  }
  return imagekit_error(404, "no route");
}

FakeResponse FakeImageKit::list(const RecordedRequest& request) {
  ++list_requests;
  const auto query = query_map(request.query);
  for (const char* name : {"path", "searchQuery", "skip", "limit"}) {
    if (!query.contains(name)) return imagekit_error(400, name);
  }
  if (query.at("limit") != "100") return imagekit_error(400, "limit");
  const std::string folder = query.at("path");
  const bool want_folders = query.at("searchQuery") == R"(type = "folder")";
  if (!want_folders && query.at("searchQuery") != R"(type = "file")")
    return imagekit_error(400, "type");
  json all = json::array();
  if (want_folders) {
    for (const auto& path : folders) {
      if (imagekit_parent_of(path) == folder) {
        all.push_back({{"type", "folder"}, {"name", imagekit_name_of(path)}, {"folderPath", path}});
      }
    }
  } else {
    for (const auto& [path, file] : files) {
      if (imagekit_parent_of(path) == folder) all.push_back(describe(path));
    }
  }
  const std::size_t skip = std::stoul(query.at("skip"));
  json page = json::array();
  for (std::size_t i = skip; i < all.size() && i < skip + 100; ++i) page.push_back(all[i]);
  return FakeResponse::json(page.dump());
}

FakeResponse FakeImageKit::upload(const RecordedRequest& request) {
  const auto parts = multipart_parts(request.header("Content-Type").value_or(""), request.body);
  if (!parts) return imagekit_error(400, "multipart");
  std::map<std::string, std::string> fields;
  std::string file;
  for (const auto& part : *parts) (part.name == "file" ? file : fields[part.name]) = part.value;
  if (fields["useUniqueFileName"] != "false") return imagekit_error(400, "useUniqueFileName");
  const std::string folder = fields["folder"];
  if (folder != "/" && !folders.contains(folder)) folders.insert(folder);
  const std::string path = imagekit_join(folder, fields["fileName"]);
  files[path] = File{file, fields["isPrivateFile"] == "true"};
  last_tags = fields.contains("tags") ? fields["tags"] : "";
  return FakeResponse::json(describe(path).dump());
}

}  // namespace quillon::test
