/*
 * Answers Azure Files REST requests from maps held in memory. Requests reach State::handle through
 * the service's fallback handler, which locks the state; handle authenticates, checks the share,
 * decodes the path and then picks a branch by restype, comp and method. The setters and getters a
 * test calls take the same mutex, so the share can be changed or read between requests. Paths are
 * kept decoded, without the share's name or a leading slash, and the empty path is the root.
 */
#include "support/fake_azure_files.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <set>

#include "support/wire_text.hpp"

namespace quillon::test {

namespace {

// The Shared Key signature of a request as received, by the service's published rule.
std::string expected_signature(const RecordedRequest& request) {
  // The order is part of the signature: the values are signed by position, without their names, so
  // an absent header still adds an empty line.
  static const std::array<std::string, 11> kStandard = {"content-encoding",
                                                        "content-language",
                                                        "content-length",
                                                        "content-md5",
                                                        "content-type",
                                                        "date",
                                                        "if-modified-since",
                                                        "if-match",
                                                        "if-none-match",
                                                        "if-unmodified-since",
                                                        "range"};
  std::string text = request.method + "\n";
  for (const auto& name : kStandard) {
    std::string value = trim(request.header(name).value_or(""));
    // A Content-Length of 0 is signed like an absent one, as an empty line.
    if (name == "content-length" && value == "0") value.clear();
    text += value + "\n";
  }
  // The map sorts the x-ms- names, which the signed text needs whatever order the headers came in.
  // A header sent twice has its values joined by a comma in order of arrival.
  std::map<std::string, std::string> canonical;
  for (const auto& [name, value] : request.headers) {
    const std::string key = lower(name);
    if (!key.starts_with("x-ms-")) continue;
    auto [it, fresh] = canonical.emplace(key, trim(value));
    if (!fresh) it->second += "," + trim(value);
  }
  for (const auto& [name, value] : canonical) text += name + ":" + value + "\n";
  // The path is signed as received, still percent-encoded; handle() decodes it only after this
  // check.
  text += std::string("/") + FakeAzureFiles::kAccount + request.path;
  std::map<std::string, std::vector<std::string>> query;
  // Parameters go in sorted by lower-case name, one to a line: "restype=directory&comp=list" adds
  // "\ncomp:list\nrestype:directory". A name given more than once has its values sorted and joined
  // by commas.
  for (auto& [name, value] : query_pairs(request.query)) query[lower(name)].push_back(value);
  for (auto& [name, values] : query) {
    std::sort(values.begin(), values.end());
    text += "\n" + name + ":";
    for (std::size_t i = 0; i < values.size(); ++i) text += (i ? "," : "") + values[i];
  }
  // The HMAC key is the decoded bytes, not the base64 text.
  const std::string key = unbase64(FakeAzureFiles::kKey);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest, &length);
  return std::string("SharedKey ") + FakeAzureFiles::kAccount + ":" + base64(digest, length);
}

FakeResponse azure_files_error(std::uint16_t status, const std::string& code,
                               const std::string& message) {
  return FakeResponse::xml(fmt::format("<?xml version=\"1.0\" encoding=\"utf-8\"?><Error><Code>{}"
                                       "</Code><Message>{}</Message></Error>",
                                       code, message),
                           status)
      .with_header("x-ms-error-code", code);
}

// "a/b/c" gives "a/b". A name without a slash gives the empty path, which folder_exists() takes
// for the root, so top-level entries pass the parent check.
std::string azure_files_parent_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// Escapes what element text needs. Quotes stay as they are, since the result goes between tags and
// not into attributes.
std::string azure_files_xml_escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '&')
      out += "&amp;";
    else if (c == '<')
      out += "&lt;";
    else if (c == '>')
      out += "&gt;";
    else
      out += c;
  }
  return out;
}

}  // namespace

// The methods here take no lock themselves; the caller holds the mutex.
struct FakeAzureFiles::State {
  mutable std::mutex mutex;
  std::map<std::string, bool> folders;  // path -> present ("" is the share's root)
  std::map<std::string, std::string> files;
  // Last write times by file path, in the client's own text. A file without an entry is reported
  // with a fixed default time.
  std::map<std::string, std::string> times;
  std::size_t page_size = 5000;
  // SIZE_MAX means that no range write is refused, as the count can't exceed it.
  std::size_t ranges_ok = SIZE_MAX;
  std::uint16_t range_status = 500;
  // Range writes since the last fail_ranges_after(), refused ones included and stalled ones not.
  std::size_t ranges_seen = 0;
  bool stall = false;
  std::set<std::string> refusing;  // folders in which no folder is made (refuse_folders_in)

  // The root exists without an entry in the map.
  bool folder_exists(const std::string& path) const { return path.empty() || folders.count(path); }

  FakeResponse handle(const RecordedRequest& request);
  FakeResponse list(const std::string& path, const std::map<std::string, std::string>& query);
};

// Builds the whole listing anew for each page and then cuts the page out of it. The marker is a
// position in the sorted entries, not a name.
FakeResponse FakeAzureFiles::State::list(const std::string& path,
                                         const std::map<std::string, std::string>& query) {
  if (!folder_exists(path))
    return azure_files_error(404, "ResourceNotFound", "The specified resource does not exist.");
  std::vector<std::pair<std::string, bool>> entries;  // name, is folder
  const std::string prefix = path.empty() ? "" : path + "/";
  for (const auto& [p, present] : folders) {
    // Takes direct children only. With the prefix "a/", "a/b" has no further slash and is listed,
    // while "a/b/c" has one and is skipped. The size test drops a path equal to the prefix, such
    // as an empty one when the root is listed.
    if (p.starts_with(prefix) && p.size() > prefix.size() &&
        p.find('/', prefix.size()) == std::string::npos) {
      entries.emplace_back(p.substr(prefix.size()), true);
    }
  }
  for (const auto& [p, content] : files) {
    if (p.starts_with(prefix) && p.find('/', prefix.size()) == std::string::npos) {
      entries.emplace_back(p.substr(prefix.size()), false);
    }
  }
  // Mixes files and folders into one order by name, so that a marker means the same position on
  // the next request.
  std::sort(entries.begin(), entries.end());
  std::size_t start = 0;
  if (auto marker = query.find("marker"); marker != query.end()) {
    start = static_cast<std::size_t>(std::stoull(marker->second));
  }
  std::size_t limit = page_size;
  if (auto max = query.find("maxresults"); max != query.end()) {
    // The client can ask for a smaller page than page_size but not for a larger one.
    limit = std::min(limit, static_cast<std::size_t>(std::stoull(max->second)));
  }
  std::string body = R"(<?xml version="1.0" encoding="utf-8"?><EnumerationResults><Entries>)";
  // Five entries with a limit of 2 give pages 0-1, 2-3 and 4, with the markers "2", "4" and an
  // empty one, which ends the listing. A marker past the last entry gives an empty page.
  const std::size_t end = std::min(entries.size(), start + limit);
  for (std::size_t i = start; i < end; ++i) {
    const auto& [name, folder] = entries[i];
    // The entries hold bare names, so the prefix is put back to get the key for the size and the
    // time.
    const std::string full = prefix + name;
    if (folder) {
      body += fmt::format(
          "<Directory><Name>{}</Name><Properties><LastWriteTime>"
          "2024-01-02T03:04:05.0000000Z</LastWriteTime></Properties></Directory>",
          azure_files_xml_escape(name));
    } else {
      body += fmt::format(
          "<File><Name>{}</Name><Properties><Content-Length>{}</Content-Length>"
          "<LastWriteTime>{}</LastWriteTime></Properties></File>",
          azure_files_xml_escape(name), files.at(full).size(),
          times.count(full) ? times.at(full) : "2024-01-02T03:04:05.0000000Z");
    }
  }
  body += "</Entries><NextMarker>";
  if (end < entries.size()) body += std::to_string(end);
  body += "</NextMarker></EnumerationResults>";
  return FakeResponse::xml(body);
}

FakeResponse FakeAzureFiles::State::handle(const RecordedRequest& request) {
  std::map<std::string, std::string> query;
  // A name given twice keeps its last value here; the signature check parses the query for itself.
  for (auto& [name, value] : query_pairs(request.query)) query[name] = value;
  // Authorisation: a SAS token in the query, else a Shared Key signature.
  if (query.count("sig")) {
    if (query["sig"] != "fakesignature")
      return azure_files_error(403, "AuthenticationFailed", kAuthMessage);
  } else if (request.header("authorization") != expected_signature(request)) {
    return azure_files_error(403, "AuthenticationFailed", kAuthMessage);
  }
  const std::string share_prefix = std::string("/") + kShare;
  // The slash in the second test keeps "/shared" from passing for "/share".
  if (request.path != share_prefix && !request.path.starts_with(share_prefix + "/")) {
    return azure_files_error(404, "ShareNotFound", "The specified share does not exist.");
  }
  // Both "/share" and "/share/" give the empty path, the root.
  const std::string path = percent_decode(request.path.size() > share_prefix.size() + 1
                                              ? request.path.substr(share_prefix.size() + 1)
                                              : std::string(),
                                          false);
  const bool directory = query["restype"] == "directory";
  // An absent parameter reads as empty through operator[], so comp.empty() below stands for a
  // plain create, read or delete.
  const std::string& comp = query["comp"];
  const std::string& method = request.method;

  if (directory && comp == "list" && method == "GET") return list(path, query);
  // Comes before the folder branch because a folder rename carries restype=directory too.
  if (comp == "rename" && method == "PUT") {
    std::string source = request.header("x-ms-file-rename-source").value_or("");
    // The source is a URL, whose query, such as a SAS token, isn't part of the path. Without a "?"
    // the whole text is kept.
    source = source.substr(0, source.find('?'));
    const auto at = source.find(share_prefix + "/");
    if (at == std::string::npos)
      return azure_files_error(400, "InvalidHeaderValue", "Bad rename source.");
    // A source ending in "/share/a%20b" becomes "a b", the same decoded form as path and the map
    // keys.
    source = percent_decode(source.substr(at + share_prefix.size() + 1), false);
    const bool replace = request.header("x-ms-file-rename-replace-if-exists") == "true";
    if (!folder_exists(azure_files_parent_of(path)))
      return azure_files_error(404, "ParentNotFound", "The parent does not exist.");
    if (!replace && (files.count(path) || folders.count(path))) {
      return azure_files_error(409, "ResourceAlreadyExists",
                               "The specified resource already exists.");
    }
    if (directory) {
      if (!folders.count(source))
        return azure_files_error(404, "ResourceNotFound", "No such folder.");
      // The keys of a map can't be changed in place, so both maps are rebuilt. Renaming "a" to "b"
      // turns "a/x" into "b" + "/x"; the slash in the test keeps a neighbour such as "ab" where it
      // is.
      std::map<std::string, bool> moved_folders;
      std::map<std::string, std::string> moved_files;
      for (auto& [p, present] : folders) {
        const bool below = p == source || p.starts_with(source + "/");
        moved_folders[below ? path + p.substr(source.size()) : p] = present;
      }
      for (auto& [p, content] : files) {
        const bool below = p.starts_with(source + "/");
        moved_files[below ? path + p.substr(source.size()) : p] = content;
      }
      folders = std::move(moved_folders);
      files = std::move(moved_files);
    } else {
      if (!files.count(source)) return azure_files_error(404, "ResourceNotFound", "No such file.");
      files[path] = files[source];
      files.erase(source);
    }
    return FakeResponse::text(200, "", "");
  }
  if (directory) {
    if (method == "PUT") {
      if (!folder_exists(azure_files_parent_of(path)))
        return azure_files_error(404, "ParentNotFound", "The parent does not exist.");
      // This holds for the root as well, so making the empty path is answered 409.
      if (folder_exists(path))
        return azure_files_error(409, "ResourceAlreadyExists",
                                 "The specified resource already exists.");
      if (files.count(path)) {
        return azure_files_error(
            409, "ResourceTypeMismatch",
            "The specified resource type does not match the type of the existing resource.");
      }
      // Tested last, so a folder that already exists in a refusing one is still answered 409 and
      // not 403.
      if (refusing.contains(azure_files_parent_of(path))) {
        return azure_files_error(403, "AuthorizationPermissionMismatch", "Permission denied");
      }
      folders[path] = true;
      return FakeResponse::text(201, "", "");
    }
    if (method == "HEAD") return FakeResponse::text(folder_exists(path) ? 200 : 404, "", "");
    if (method == "DELETE") {
      // Looks in the map itself, where the root has no entry unless a test adds one, so deleting
      // the root is answered 404.
      if (!folders.count(path))
        return azure_files_error(404, "ResourceNotFound", "The specified resource does not exist.");
      // Folders and files are kept apart, so both maps must be free of paths below this one before
      // it goes.
      for (const auto& [p, present] : folders) {
        if (p.starts_with(path + "/"))
          return azure_files_error(409, "DirectoryNotEmpty", "Not empty.");
      }
      for (const auto& [p, content] : files) {
        if (p.starts_with(path + "/"))
          return azure_files_error(409, "DirectoryNotEmpty", "Not empty.");
      }
      folders.erase(path);
      return FakeResponse::text(202, "", "");
    }
  }
  if (method == "PUT" && comp.empty()) {
    if (request.header("x-ms-type") != "file")
      return azure_files_error(400, "MissingRequiredHeader", "x-ms-type");
    if (!folder_exists(azure_files_parent_of(path)))
      return azure_files_error(404, "ParentNotFound", "The parent does not exist.");
    // The file has its full length from the start, filled with zero bytes that the range writes
    // then replace. Creating it again throws the old content away.
    files[path] =
        std::string(std::stoull(request.header("x-ms-content-length").value_or("0")), '\0');
    return FakeResponse::text(201, "", "");
  }
  if (method == "PUT" && comp == "range") {
    // Comes before the count, so held writes don't use up the allowed ones.
    if (stall) return FakeResponse::stall();
    // With ranges_ok at 2, the third write raises the count to 3 and is refused, as are those
    // after it. Writes that fail a check further down count as well.
    if (++ranges_seen > ranges_ok)
      return azure_files_error(range_status, "InternalError", "Range refused.");
    if (!files.count(path)) return azure_files_error(404, "ResourceNotFound", "No such file.");
    const std::string range = request.header("x-ms-range").value_or("");
    const auto dash = range.find('-');
    // Both ends are inclusive and "bytes=" is 6 characters long. In "bytes=0-3" the dash is at 7,
    // so first is 0, last is 3 and the body must have 3 - 0 + 1 = 4 bytes.
    const std::uint64_t first = std::stoull(range.substr(6, dash - 6));
    const std::uint64_t last = std::stoull(range.substr(dash + 1));
    auto& content = files[path];
    // A range can't reach past the size set at creation or through properties, so a write leaves
    // the file's length as it was.
    if (request.body.size() != last - first + 1 ||
        request.header("content-length") != std::to_string(request.body.size()) ||
        last >= content.size() || request.header("x-ms-write") != "update") {
      return azure_files_error(400, "InvalidRange", "The range does not match the body.");
    }
    content.replace(first, request.body.size(), request.body);
    return FakeResponse::text(201, "", "");
  }
  if (method == "PUT" && comp == "properties") {
    if (!files.count(path)) return azure_files_error(404, "ResourceNotFound", "No such file.");
    // Cuts the file or fills it up with zero bytes to the given length; a missing header counts as
    // 0.
    files[path].resize(std::stoull(request.header("x-ms-content-length").value_or("0")));
    times[path] = request.header("x-ms-file-last-write-time").value_or("");
    return FakeResponse::text(200, "", "");
  }
  if (method == "GET" && comp.empty()) {
    if (!files.count(path)) return azure_files_error(404, "ResourceNotFound", "No such file.");
    const std::string& content = files[path];
    const std::string time = times.count(path) ? times[path] : "2024-01-02T03:04:05.0000000Z";
    // The answer runs from the start given to the end of the file: "bytes=4-" on 10 bytes sends 6
    // bytes as "bytes 4-9/10".
    if (auto range = request.header("x-ms-range")) {
      const std::uint64_t from = std::stoull(range->substr(6));
      // An empty file ends here for any start, so content.size() - 1 below can't wrap around.
      if (from >= content.size())
        return azure_files_error(416, "InvalidRange", "The range is not satisfiable.");
      return FakeResponse::text(206, content.substr(from), "")
          .with_header("Content-Range",
                       fmt::format("bytes {}-{}/{}", from, content.size() - 1, content.size()))
          .with_header("x-ms-file-last-write-time", time);
    }
    return FakeResponse::text(200, content, "").with_header("x-ms-file-last-write-time", time);
  }
  if (method == "DELETE" && comp.empty()) {
    if (!files.count(path))
      return azure_files_error(404, "ResourceNotFound", "The specified resource does not exist.");
    files.erase(path);
    // The time goes with the file, so a later file of that name doesn't inherit it.
    times.erase(path);
    return FakeResponse::text(202, "", "");
  }
  return azure_files_error(400, "UnsupportedHttpVerb", "The fake does not serve this request.");
}

FakeAzureFiles::FakeAzureFiles() : state_(std::make_shared<State>()) {
  // The handler holds its own shared pointer, so the state lives at least as long as the handler.
  // The lock covers the whole request, so a test doesn't see one half done.
  service_.fallback([state = state_](const RecordedRequest& request) {
    std::lock_guard lock(state->mutex);
    return state->handle(request);
  });
}

void FakeAzureFiles::set_page_size(std::size_t size) {
  std::lock_guard lock(state_->mutex);
  state_->page_size = size;
}

void FakeAzureFiles::fail_ranges_after(std::size_t ok, std::uint16_t status) {
  std::lock_guard lock(state_->mutex);
  state_->ranges_ok = ok;
  state_->range_status = status;
  // Starts the count afresh, so `ok` is counted from this call and not from the first write.
  state_->ranges_seen = 0;
}

void FakeAzureFiles::stall_ranges(bool stall) {
  std::lock_guard lock(state_->mutex);
  state_->stall = stall;
}

// Makes no parents: after add_folder("a/b") alone, "a" doesn't exist and a listing of the root
// shows neither. Add the outer folder first.
void FakeAzureFiles::add_folder(const std::string& path) {
  std::lock_guard lock(state_->mutex);
  state_->folders[path] = true;
}

void FakeAzureFiles::refuse_folders_in(const std::string& path) {
  std::lock_guard lock(state_->mutex);
  state_->refusing.insert(path);
}

// Neither checks for the parent folder nor records a time.
void FakeAzureFiles::add_file(const std::string& path, std::string content) {
  std::lock_guard lock(state_->mutex);
  state_->files[path] = std::move(content);
}

std::optional<std::string> FakeAzureFiles::file(const std::string& path) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->files.find(path);
  if (it == state_->files.end()) return std::nullopt;
  return it->second;
}

// Unlike folder_exists(), gives false for the root unless it was added.
bool FakeAzureFiles::has_folder(const std::string& path) const {
  std::lock_guard lock(state_->mutex);
  return state_->folders.count(path) > 0;
}

// Empty until a properties request has set a time for the file.
std::optional<std::string> FakeAzureFiles::file_time(const std::string& path) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->times.find(path);
  if (it == state_->times.end()) return std::nullopt;
  return it->second;
}

}  // namespace quillon::test
