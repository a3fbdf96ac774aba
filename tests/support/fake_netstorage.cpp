/*
 * Serves a small in-memory NetStorage account through one fallback handler that the constructor
 * registers. Each request passes the ACS signature check, has its id recorded, and is then
 * dispatched on the HTTP method plus the action named in the ACS header. Folders and files live in
 * two flat collections keyed by absolute path, so listings and emptiness checks are prefix
 * comparisons and not walks of a tree. The handler and the methods that seed or inspect the
 * account share this state under one mutex.
 */
#include "support/fake_netstorage.hpp"

#include <fmt/format.h>
#include <openssl/hmac.h>

#include <map>
#include <mutex>
#include <set>

#include "support/wire_text.hpp"

namespace quillon::test {

struct FakeNetStorage::State {
  struct File {
    std::string content;
    std::int64_t mtime = 0;
  };
  mutable std::mutex mutex;
  std::set<std::string> folders;
  std::map<std::string, File> files;
  // Filled once the signature holds, so a request answered 403 leaves no id here, while one
  // refused later with 404 or 409 does.
  std::vector<std::string> ids;
};

namespace {

FakeResponse netstorage_refuse(std::uint16_t status, std::string why) {
  return FakeResponse::text(status, fmt::format("<HTML><BODY>{}</BODY></HTML>", why), "text/html");
}

// HMAC reports the bytes it wrote through length, 32 for SHA-256, and those raw bytes are encoded,
// not a hex form of them.
std::string netstorage_hmac_base64(std::string_view key, std::string_view text) {
  unsigned char digest[32];
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest, &length);
  return base64(digest, length);
}

// "/123456/a/b.txt" gives "/123456/a", and "/123456" gives an empty text, which is where walks
// towards the root stop. The path must hold a slash: without one the whole text comes back.
std::string netstorage_parent_of(const std::string& path) {
  return path.substr(0, path.rfind('/'));
}

// Covers what a double-quoted attribute value needs; ">" and the apostrophe may stand there
// unescaped.
std::string netstorage_xml_escape(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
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

// Why the ACS headers do not hold; none when they do. Records the unique id.
std::optional<std::string> auth_fault(const RecordedRequest& request, std::string* id) {
  const auto action = request.header("X-Akamai-ACS-Action");
  const auto data = request.header("X-Akamai-ACS-Auth-Data");
  const auto sign = request.header("X-Akamai-ACS-Auth-Sign");
  if (!action || !data || !sign) return "missing ACS headers";
  if (!request.query.empty()) return "a query was sent";
  // "5, 0.0.0.0, 0.0.0.0, time, id, key name"
  std::vector<std::string> fields;
  for (std::string_view rest = *data;;) {
    const auto comma = rest.find(", ");
    fields.emplace_back(rest.substr(0, comma));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 2);
  }
  if (fields.size() != 6 || fields[0] != "5" || fields[1] != "0.0.0.0" || fields[2] != "0.0.0.0" ||
      fields[5] != FakeNetStorage::kKeyName) {
    return "bad auth data " + *data;
  }
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  // A clock difference of exactly 30 seconds still passes, in either direction. A header with a
  // fixed time written into a test would be refused.
  if (std::llabs(std::stoll(fields[3]) - now) > 30) return "the time is off";
  // The data and the path are joined with nothing between them. The path is still percent-encoded
  // here, so a client must sign "%20" and not the space the handler later looks up.
  const std::string text =
      fmt::format("{}{}\nx-akamai-acs-action:{}\n", *data, request.path, *action);
  if (netstorage_hmac_base64(FakeNetStorage::kKey, text) != *sign) return "the signature is wrong";
  *id = fields[4];
  return std::nullopt;
}

// The action header is read like a query, as in "action=upload&mtime=1700000000". The first match
// wins, and a missing name gives the same empty text as an empty value.
std::string action_value(std::string_view action, std::string_view name) {
  for (auto& [key, value] : query_pairs(action)) {
    if (key == name) return value;
  }
  return {};
}

}  // namespace

FakeNetStorage::FakeNetStorage() : state_(std::make_shared<State>()) {
  // The account root exists from the start, so a first mkdir directly below it finds its parent.
  state_->folders.insert(fmt::format("/{}", kCpCode));
  // The handler captures the shared pointer by value and not the object, so the state lives as
  // long as the handler does.
  service_.fallback([state = state_](const RecordedRequest& request) -> FakeResponse {
    std::string id;
    if (auto fault = auth_fault(request, &id))
      return netstorage_refuse(403, "Forbidden: " + *fault);
    // Held until the reply is built, so the checks and the change of one request cannot interleave
    // with another's.
    std::lock_guard lock(state->mutex);
    state->ids.push_back(id);
    const std::string path = percent_decode(request.path, false);
    // auth_fault has already refused requests without this header, hence the plain dereference.
    const std::string action_text = *request.header("X-Akamai-ACS-Action");
    const std::string action = action_value(action_text, "action");
    const std::string& method = request.method;
    if (method == "GET" && action == "dir") {
      if (!state->folders.contains(path)) return netstorage_refuse(404, "Not Found");
      std::string xml = fmt::format("<stat directory=\"{}\">\n", netstorage_xml_escape(path));
      const std::string prefix = path + "/";
      for (const auto& folder : state->folders) {
        // Keeps direct children only. For "/123456" the prefix is "/123456/": "/123456/a" is
        // listed as "a", "/123456/a/b" has a further slash and is skipped, and the slash at the
        // prefix's end keeps "/1234567" out.
        if (folder.starts_with(prefix) && folder.find('/', prefix.size()) == std::string::npos) {
          xml += fmt::format("<file type=\"dir\" name=\"{}\" mtime=\"1700000000\"/>\n",
                             netstorage_xml_escape(folder.substr(prefix.size())));
        }
      }
      for (const auto& [name, file] : state->files) {
        if (name.starts_with(prefix) && name.find('/', prefix.size()) == std::string::npos) {
          xml += fmt::format("<file type=\"file\" name=\"{}\" size=\"{}\" mtime=\"{}\"/>\n",
                             netstorage_xml_escape(name.substr(prefix.size())), file.content.size(),
                             file.mtime);
        }
      }
      return FakeResponse::xml(xml + "</stat>\n");
    }
    if (method == "GET" && action == "download") {
      auto found = state->files.find(path);
      if (found == state->files.end()) return netstorage_refuse(404, "Not Found");
      const std::string& content = found->second.content;
      // Only the start offset is read, and the reply runs to the end of the file. "bytes=5-" on 8
      // bytes gives the last three with "bytes 5-7/8".
      if (auto range = request.header("Range"); range && range->starts_with("bytes=")) {
        const std::uint64_t from = std::stoull(range->substr(6));
        // An offset equal to the size is refused too, so resuming a complete download gets 416, as
        // does any range on an empty file. The check also keeps size() - 1 below from wrapping at
        // zero.
        if (from >= content.size()) {
          return FakeResponse::text(416, "").with_header("Content-Range",
                                                         fmt::format("bytes */{}", content.size()));
        }
        return FakeResponse::text(206, content.substr(from), "application/octet-stream")
            .with_header("Content-Range",
                         fmt::format("bytes {}-{}/{}", from, content.size() - 1, content.size()));
      }
      return FakeResponse::text(200, content, "application/octet-stream");
    }
    // NetStorage keeps nothing below a file: a path through one is a conflict.
    const auto through_file = [&] {
      // Starts at the parent, so a file already at the path itself is no conflict and an upload
      // may replace it.
      for (auto at = netstorage_parent_of(path); !at.empty() && at != "/";
           at = netstorage_parent_of(at)) {
        if (state->files.contains(at)) return true;
      }
      return false;
    };
    if (method == "PUT" && action == "upload") {
      if (through_file()) return netstorage_refuse(409, "Conflict");
      // Unlike mkdir, an upload brings its missing folder into being, though only the immediate
      // parent and none above it.
      if (!state->folders.contains(netstorage_parent_of(path)))
        state->folders.insert(netstorage_parent_of(path));
      const std::string mtime = action_value(action_text, "mtime");
      state->files[path] = {request.body, mtime.empty() ? 0 : std::stoll(mtime)};
      return FakeResponse::text(200, "<HTML>Request Processed.</HTML>", "text/html");
    }
    if (method != "POST") return netstorage_refuse(400, "Bad Request");
    // A missing Content-Length is refused as well, since an empty optional never equals "0".
    if (request.header("Content-Length") != "0" || !request.body.empty()) {
      return netstorage_refuse(400, "An action carries no body");
    }
    if (action == "delete") {
      if (state->files.erase(path) == 0) return netstorage_refuse(404, "Not Found");
    } else if (action == "mkdir") {
      // An existing folder is no error: the insert changes nothing and the answer is 200.
      if (!state->folders.contains(netstorage_parent_of(path)) || state->files.contains(path))
        return netstorage_refuse(409, "Conflict");
      state->folders.insert(path);
    } else if (action == "rmdir") {
      const std::string prefix = path + "/";
      auto below = [&](const auto& items) {
        for (const auto& item : items) {
          if (std::string_view(item).starts_with(prefix)) return true;
        }
        return false;
      };
      std::set<std::string> names;
      // The map's items are pairs, so its keys are copied out to let the same check run over
      // folders and files.
      for (const auto& [name, file] : state->files) names.insert(name);
      if (!state->folders.contains(path)) return netstorage_refuse(404, "Not Found");
      if (below(state->folders) || below(names))
        return netstorage_refuse(409, "Conflict: not empty");
      state->folders.erase(path);
    } else if (action == "rename") {
      auto found = state->files.find(path);
      if (found == state->files.end()) return netstorage_refuse(404, "Not Found");
      // The entry is taken out before the destination is written, so renaming a file to its own
      // path keeps it. An existing file at the destination is replaced.
      State::File moved = std::move(found->second);
      state->files.erase(found);
      state->files[action_value(action_text, "destination")] = std::move(moved);
    } else {
      return netstorage_refuse(400, "Bad Request");
    }
    return FakeResponse::text(200, "<HTML>Request Processed.</HTML>", "text/html");
  });
}

void FakeNetStorage::add_folder(const std::string& path) {
  std::lock_guard lock(state_->mutex);
  state_->folders.insert(path);
}

// Registers the file alone: it can be downloaded at once, but a dir of its folder answers 404
// until that folder is added.
void FakeNetStorage::add_file(const std::string& path, std::string content, std::int64_t mtime) {
  std::lock_guard lock(state_->mutex);
  state_->files[path] = {std::move(content), mtime};
}

std::optional<std::string> FakeNetStorage::file(const std::string& path) const {
  std::lock_guard lock(state_->mutex);
  auto found = state_->files.find(path);
  if (found == state_->files.end()) return std::nullopt;
  return found->second.content;
}

std::optional<std::int64_t> FakeNetStorage::file_mtime(const std::string& path) const {
  std::lock_guard lock(state_->mutex);
  auto found = state_->files.find(path);
  if (found == state_->files.end()) return std::nullopt;
  return found->second.mtime;
}

bool FakeNetStorage::has_folder(const std::string& path) const {
  std::lock_guard lock(state_->mutex);
  return state_->folders.contains(path);
}

std::vector<std::string> FakeNetStorage::unique_ids() const {
  std::lock_guard lock(state_->mutex);
  return state_->ids;
}

}  // namespace quillon::test
