/*
 * Imitates the Drive v3 HTTP API in memory, on routes of a fake HTTP service, so that tests can
 * run a client against it. The constructor binds each route to a handler of State through a guard
 * that takes the mutex and checks the bearer token first. Names, parents and bytes live in the
 * item store, while Drive's own facts (type, trash, sharing, sent time) live in `meta` under the
 * same id, so an answer usually joins the two. A resumable upload opens a session, grows it chunk
 * by chunk and becomes a stored file in finish(). Handlers run with the mutex already held and
 * must not lock it again.
 */
#include "support/fake_google_drive.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>

#include "support/fake_oauth.hpp"

namespace quillon::test {

using nlohmann::json;

namespace {

constexpr const char* kGoogleDriveFolderType = "application/vnd.google-apps.folder";
constexpr const char* kShortcutType = "application/vnd.google-apps.shortcut";

// The first pair of that name wins. A missing key and an empty value look the same to the caller,
// which is why handlers test the result with empty().
std::string value_of(const std::vector<std::pair<std::string, std::string>>& pairs,
                     std::string_view key) {
  for (const auto& [name, value] : pairs) {
    if (name == key) return value;
  }
  return {};
}

// Looks through all pairs, so a repeated key matches when one of its values does, where value_of
// would stop at the first.
bool has_pair(const std::vector<std::pair<std::string, std::string>>& pairs, std::string_view key,
              std::string_view value) {
  for (const auto& [name, found] : pairs) {
    if (name == key && found == value) return true;
  }
  return false;
}

FakeResponse drive_error(std::uint16_t status, std::string reason, std::string message) {
  // The extra brace level inside json::array makes one object of the three pairs; without it the
  // array would hold three two-element arrays.
  json body = {
      {"error",
       {{"errors", json::array({{{"domain", "global"}, {"reason", reason}, {"message", message}}})},
        {"code", status},
        {"message", message}}}};
  return FakeResponse::json(body.dump(), status);
}

std::string google_drive_time_text(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  // floor, unlike a cast, rounds towards the past, so times before 1970 also get the right day and
  // a clock that is not negative: 1 ms before the epoch gives day -1 and 23:59:59.999 on
  // 1969-12-31.
  const auto ms = floor<milliseconds>(time);
  const auto day = floor<days>(ms);
  const year_month_day date{day};
  const hh_mm_ss clock{ms - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     clock.hours().count(), clock.minutes().count(), clock.seconds().count(),
                     clock.subseconds().count());
}

// The number of an id of the store ("id12"), for the order of items that share a name.
std::uint64_t id_number(const std::string& id) {
  std::uint64_t n = 0;
  for (char c : id) {
    if (c >= '0' && c <= '9') n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

// A quoted text of the query language from `pos` (at the opening quote); none when it is not
// closed or uses an escape other than \\ and \'.
std::optional<std::string> unquote(std::string_view text, std::size_t& pos) {
  // On success `pos` ends just past the closing quote, so the caller can check what follows: for
  // `'a\'b' in parents` the result is a'b and `pos` is 6. After a failure `pos` has no useful
  // value.
  if (pos >= text.size() || text[pos] != '\'') return std::nullopt;
  std::string out;
  for (++pos; pos < text.size(); ++pos) {
    const char c = text[pos];
    if (c == '\\') {
      if (pos + 1 >= text.size() || (text[pos + 1] != '\\' && text[pos + 1] != '\'')) {
        return std::nullopt;
      }
      // Takes the escaped character here, so that an escaped quote does not reach the branch that
      // ends the text.
      out += text[++pos];
    } else if (c == '\'') {
      ++pos;
      return out;
    } else {
      out += c;
    }
  }
  return std::nullopt;
}

// Splits at `separator` outside quotes and parentheses.
std::vector<std::string> split_top(std::string_view text, std::string_view separator) {
  std::vector<std::string> out;
  std::size_t start = 0;
  int depth = 0;
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      if (c == '\\') {
        // Steps over the escaped character, as `\'` must not end the quoted part.
        ++i;
      } else if (c == '\'') {
        quoted = false;
      }
      continue;
    }
    if (c == '\'') quoted = true;
    if (c == '(') ++depth;
    if (c == ')') --depth;
    if (depth == 0 && text.substr(i, separator.size()) == separator) {
      out.emplace_back(text.substr(start, i - start));
      // Stops on the separator's last character because the loop adds one more: for "a and b" the
      // match at 1 moves `i` to 5 and `start` to 6, where "b" begins.
      i += separator.size() - 1;
      start = i + 1;
    }
  }
  // The last piece is added even when empty, so an empty text gives one empty clause, which
  // parse_query refuses.
  out.emplace_back(text.substr(start));
  return out;
}

// What a listing asks for. Empty `names` or `types` mean no filter of that kind, not that nothing
// matches.
struct Query {
  std::optional<std::string> parent;
  bool shared = false;
  bool not_trashed = false;
  std::vector<std::string> names;
  std::vector<std::string> types;
};

// `key='value'` with nothing after it.
std::optional<std::string> equals_clause(std::string_view clause, std::string_view key) {
  // starts_with has to come first: it proves the clause is at least as long as the key, so substr
  // cannot throw.
  if (!clause.starts_with(key) || clause.substr(key.size(), 1) != "=") return std::nullopt;
  std::size_t pos = key.size() + 1;
  auto value = unquote(clause, pos);
  if (!value || pos != clause.size()) return std::nullopt;
  return value;
}

// Accepts the clauses in any order and refuses the whole query at the first unknown one. `'id3' in
// parents and trashed=false and (name='a' or name='b')` gives parent id3 and names a and b. A name
// or type condition needs its parentheses even when it stands alone.
std::optional<Query> parse_query(std::string_view q) {
  Query out;
  for (const std::string& clause : split_top(q, " and ")) {
    if (clause == "sharedWithMe=true") {
      out.shared = true;
    } else if (clause == "trashed=false") {
      out.not_trashed = true;
    } else if (clause.starts_with("'")) {
      std::size_t pos = 0;
      auto id = unquote(clause, pos);
      if (!id || clause.substr(pos) != " in parents") return std::nullopt;
      out.parent = std::move(id);
    } else if (clause.starts_with("(") && clause.ends_with(")")) {
      for (const std::string& alternative :
           split_top(std::string_view(clause).substr(1, clause.size() - 2), " or ")) {
        if (auto name = equals_clause(alternative, "name")) {
          out.names.push_back(std::move(*name));
        } else if (auto type = equals_clause(alternative, "mimeType")) {
          out.types.push_back(std::move(*type));
        } else {
          return std::nullopt;
        }
      }
    } else {
      return std::nullopt;
    }
  }
  // Equal flags mean that the query names both a parent and sharedWithMe, or neither; exactly one
  // is needed, and trashed=false along with it.
  if (out.parent.has_value() == out.shared || !out.not_trashed) return std::nullopt;
  return out;
}

// The multipart/related body of an upload: the metadata, the content's type and the content.
struct MultipartUpload {
  json metadata;
  std::string content_type;
  std::string content;
};

// Matches the framing byte for byte, including the header's spelling and the line ends, so a body
// that is merely equivalent multipart is refused.
std::optional<MultipartUpload> parse_multipart(std::string_view content_type,
                                               std::string_view body) {
  constexpr std::string_view kPrefix = "multipart/related; boundary=";
  if (!content_type.starts_with(kPrefix)) return std::nullopt;
  const std::string boundary(content_type.substr(kPrefix.size()));
  const std::string first =
      "--" + boundary + "\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n";
  const std::string middle = "\r\n--" + boundary + "\r\nContent-Type: ";
  const std::string last = "\r\n--" + boundary + "--\r\n";
  if (!body.starts_with(first) || !body.ends_with(last)) return std::nullopt;
  const std::size_t split = body.find(middle, first.size());
  if (split == std::string_view::npos) return std::nullopt;
  MultipartUpload out;
  // With exceptions turned off, malformed JSON gives a discarded value, which the is_object check
  // then turns into a refusal.
  out.metadata = json::parse(body.substr(first.size(), split - first.size()), nullptr, false);
  if (!out.metadata.is_object()) return std::nullopt;
  const std::size_t type_start = split + middle.size();
  const std::size_t type_end = body.find("\r\n\r\n", type_start);
  if (type_end == std::string_view::npos) return std::nullopt;
  out.content_type = std::string(body.substr(type_start, type_end - type_start));
  const std::size_t content_start = type_end + 4;
  // Keeps the length below from wrapping around when the blank line is found only within the
  // closing boundary. Empty content passes, as both sides are then equal.
  if (content_start > body.size() - last.size()) return std::nullopt;
  out.content = std::string(body.substr(content_start, body.size() - last.size() - content_start));
  return out;
}

}  // namespace

// The whole state behind the routes. The handlers hold it by shared_ptr, and its methods expect
// `mutex` to be held by whoever calls them.
struct FakeGoogleDrive::State {
  // An item without an entry here is an ordinary one: not trashed, not shared, its type taken from
  // is_dir. Entries outlive the item when it is deleted.
  struct Meta {
    std::string mime;
    std::string target;  // a shortcut's
    bool trashed = false;
    bool shared = false;
    std::string sent_time;
    std::string sent_type;
    // The size of a file whose bytes are not stored. It is optional so that a generated file of 0
    // bytes differs from a normal file.
    std::optional<std::uint64_t> generated;
  };
  struct Session {
    // Set when the upload replaces a file; `name` and `parent` then stay empty.
    std::optional<std::string> existing;
    std::string name;
    std::string parent;
    std::string type;
    std::string time;
    std::uint64_t total = 0;
    // Also the offset at which the next chunk must start. It is counted apart from `bytes`, which
    // stays empty when uploads are only counted.
    std::uint64_t received = 0;
    std::string bytes;  // what was received, unless uploads are only counted
    bool done = false;
    // Known once finish() has stored the file, and kept so that later status queries can repeat
    // it.
    std::string id;
  };

  FakeItemStore store;
  mutable std::mutex mutex;
  std::set<std::string> tokens = {"old-access", "fresh-access"};
  std::optional<std::string> email = "user@example.com";
  std::optional<std::string> name = "Test User";
  std::map<std::string, std::vector<std::string>> formats;
  std::size_t page_limit = 1000;
  bool repeat_token = false;
  // Takes the place of `base_url` in the address of new upload sessions.
  std::optional<std::string> session_base;
  // Replies to give instead of taking a chunk, by the chunk's index in `chunks`.
  std::map<std::size_t, FakeResponse> interrupts;
  // Chunks with a valid Content-Range so far, over all sessions together; status queries are not
  // counted.
  std::size_t chunks = 0;
  std::optional<std::uint64_t> keep_short;
  bool never_finish = false;
  bool keep_uploads = true;
  std::map<std::string, Meta> meta;
  std::map<std::string, Session> sessions;
  std::uint64_t next_session = 1;
  std::string base_url;

  // A type set in `meta` wins. The type sent with an upload is kept in `sent_type` and does not
  // change this answer.
  std::string mime_of(const FakeItem& item) const {
    auto found = meta.find(item.id);
    if (found != meta.end() && !found->second.mime.empty()) return found->second.mime;
    return item.is_dir ? kGoogleDriveFolderType : "application/octet-stream";
  }
  // Looks at the item's own flag only: trashing a folder does not mark what is inside it. An
  // unknown id counts as not trashed.
  bool is_trashed(const std::string& id) const {
    auto found = meta.find(id);
    return found != meta.end() && found->second.trashed;
  }

  json file_json(const FakeItem& item) const {
    const std::string type = mime_of(item);
    json out = {{"id", item.id}, {"name", item.name}, {"mimeType", type}};
    if (!item.parent.empty()) out["parents"] = json::array({item.parent});
    auto found = meta.find(item.id);
    // A time sent with an upload is returned word for word; otherwise the store's own time is
    // formatted.
    out["modifiedTime"] = found != meta.end() && !found->second.sent_time.empty()
                              ? found->second.sent_time
                              : google_drive_time_text(item.modified);
    if (type == kShortcutType) {
      // `found` is valid here, because mime_of can name the shortcut type only from an entry in
      // `meta`.
      const std::string target = found->second.target;
      auto target_item = store.get(target);
      // A target that the store does not know gives an empty targetMimeType instead of an error.
      out["shortcutDetails"] = {{"targetId", target},
                                {"targetMimeType", target_item ? mime_of(*target_item) : ""}};
    } else if (!item.is_dir && !type.starts_with("application/vnd.google-apps.")) {
      // Drive's JSON writes 64-bit sizes as text, hence to_string. Folders, shortcuts and Google's
      // own document types get no size.
      const bool generated = found != meta.end() && found->second.generated;
      out["size"] = std::to_string(generated ? *found->second.generated : item.bytes.size());
    }
    return out;
  }

  std::vector<FakeItem> live_children(const std::string& parent) const {
    std::vector<FakeItem> out;
    for (auto& item : store.children(parent)) {
      if (!is_trashed(item.id)) out.push_back(std::move(item));
    }
    // Page tokens are plain offsets into this list, so the order has to be the same on each
    // request, also among items that share a name.
    std::stable_sort(out.begin(), out.end(), [](const FakeItem& a, const FakeItem& b) {
      if (a.name != b.name) return a.name < b.name;
      // Compares numbers because as text "id10" would come before "id9".
      return id_number(a.id) < id_number(b.id);
    });
    return out;
  }

  bool authorized(const RecordedRequest& request) const {
    const auto header = request.header("Authorization");
    // 7 is the length of "Bearer ", and the scheme must be written exactly so.
    return header && header->starts_with("Bearer ") && tokens.contains(header->substr(7));
  }

  // Builds the full result anew for each page, then cuts the page out of it. Items added or
  // removed between two pages therefore shift what the next one shows.
  FakeResponse list(const RecordedRequest& request) {
    const auto pairs = parse_form(request.query);
    const auto query = parse_query(value_of(pairs, "q"));
    if (!query) return drive_error(400, "invalid", "Invalid Value");
    if (!has_pair(pairs, "includeItemsFromAllDrives", "true")) {
      return drive_error(400, "invalid", "includeItemsFromAllDrives missing");
    }
    std::vector<FakeItem> found;
    if (query->parent) {
      if (!store.get(*query->parent)) return drive_error(404, "notFound", "File not found.");
      found = live_children(*query->parent);
    } else {
      for (const auto& [id, m] : meta) {
        if (m.shared && !m.trashed) {
          // The lookup can fail, since delete_file leaves the entry in `meta` when the item is
          // gone. These items come in the text order of their ids, not by name.
          if (auto item = store.get(id)) found.push_back(*item);
        }
      }
    }
    // An item must pass both filters; within one filter a single match is enough. Names are
    // compared exactly, case included.
    std::erase_if(found, [&](const FakeItem& item) {
      if (!query->names.empty() &&
          std::find(query->names.begin(), query->names.end(), item.name) == query->names.end()) {
        return true;
      }
      return !query->types.empty() && std::find(query->types.begin(), query->types.end(),
                                                mime_of(item)) == query->types.end();
    });
    std::size_t size = page_limit;
    if (auto asked = value_of(pairs, "pageSize"); !asked.empty()) {
      // The smaller limit wins: a page limit of 2 gives pages of 2 even when 1000 are asked for.
      size = std::min(size, static_cast<std::size_t>(std::stoul(asked)));
    }
    std::size_t offset = 0;
    if (auto token = value_of(pairs, "pageToken"); !token.empty()) {
      // A token is "p" and the offset of the next page. With 5 items and pages of 2 the tokens are
      // p2 and p4, and the third page has none as 4 + 2 is past the end.
      offset = repeat_token ? 0 : std::stoul(token.substr(1));
    }
    json files = json::array();
    for (std::size_t i = offset; i < found.size() && i < offset + size; ++i) {
      files.push_back(file_json(found[i]));
    }
    json reply = {{"files", files}};
    if (repeat_token) {
      // Every page then carries this token and starts at offset 0, so a client that just follows
      // tokens never reaches an end.
      reply["nextPageToken"] = "p1";
    } else if (offset + size < found.size()) {
      reply["nextPageToken"] = "p" + std::to_string(offset + size);
    }
    return FakeResponse::json(reply.dump());
  }

  FakeResponse content(const FakeItem& item, const RecordedRequest& request) {
    if (mime_of(item).starts_with("application/vnd.google-apps.")) {
      return drive_error(403, "fileNotDownloadable",
                         "Only files with binary content can be downloaded.");
    }
    // Comes before the Range header is read, so a generated file is sent whole whatever range is
    // asked for.
    if (auto found = meta.find(item.id); found != meta.end() && found->second.generated) {
      return FakeResponse::generated(*found->second.generated);
    }
    const std::uint64_t size = item.bytes.size();
    if (auto range = request.header("Range")) {
      // Skips "bytes=" and reads up to the dash: "bytes=5-" gives 5. Nothing after the dash is
      // read, so a 10-byte file answers with bytes 5-9/10, up to its end.
      const std::uint64_t from = std::stoull(range->substr(6));
      // Covers any range on an empty file as well, and thereby keeps `size - 1` below from
      // wrapping and substr from throwing.
      if (from >= size) {
        return FakeResponse::text(416, "").with_header("Content-Range",
                                                       fmt::format("bytes */{}", size));
      }
      FakeResponse reply =
          FakeResponse::text(206, item.bytes.substr(from), "application/octet-stream");
      return std::move(reply).with_header("Content-Range",
                                          fmt::format("bytes {}-{}/{}", from, size - 1, size));
    }
    return FakeResponse::text(200, item.bytes, "application/octet-stream");
  }

  // Serves three calls on one route: the export when the path ends in /export, the bytes with
  // alt=media, and the item's metadata otherwise.
  FakeResponse get_file(const RecordedRequest& request) {
    std::string rest = request.path.substr(std::string_view("/drive/v3/files/").size());
    const bool exporting = rest.ends_with("/export");
    // 7 is the length of "/export"; what is left is the bare id.
    if (exporting) rest.resize(rest.size() - 7);
    auto item = store.get(rest);
    if (!item || is_trashed(item->id)) return drive_error(404, "notFound", "File not found.");
    const auto pairs = parse_form(request.query);
    if (!exporting) {
      if (value_of(pairs, "alt") != "media") return FakeResponse::json(file_json(*item).dump());
      return content(*item, request);
    }
    const std::string wanted = value_of(pairs, "mimeType");
    const auto offered = formats.find(mime_of(*item));
    if (offered == formats.end()) {
      return drive_error(400, "badRequest", "This file can't be exported.");
    }
    for (const std::string& type : offered->second) {
      // Parameters of an offered type are ignored: an offered "text/html;charset=utf-8" answers a
      // request for text/html. Without a semicolon find returns npos and the whole type is
      // compared.
      if (type.substr(0, type.find(';')) == wanted) {
        // Drops the four characters "doc:" that add_document puts before the text, so a document
        // "hi" exported as text/plain reads "exported as text/plain:hi".
        return FakeResponse::text(200, "exported as " + wanted + ":" + item->bytes.substr(4),
                                  wanted);
      }
    }
    return drive_error(400, "badRequest", "The requested conversion is not supported.");
  }

  FakeResponse create_folder(const RecordedRequest& request) {
    // A missing header compares unequal too and is refused in the same way.
    if (request.header("Content-Type") != "application/json") {
      return drive_error(400, "badContent", "Content-Type must be application/json");
    }
    const json body = json::parse(request.body, nullptr, false);
    if (!body.is_object() || body.value("mimeType", "") != kGoogleDriveFolderType ||
        !body.contains("parents") || !body["parents"].is_array() || body["parents"].size() != 1) {
      return drive_error(400, "invalid", "Invalid folder");
    }
    const std::string parent = body["parents"][0].get<std::string>();
    if (!store.get(parent)) return drive_error(404, "notFound", "File not found: " + parent);
    const std::string id = store.add_folder(parent, body.value("name", ""));
    return FakeResponse::json(json{{"id", id}}.dump());
  }

  // One request can move, rename and trash. The move comes first because it alone can fail after
  // the checks, and a refused move then leaves the name and the trash flag as they were.
  FakeResponse patch_file(const RecordedRequest& request) {
    const std::string id = request.path.substr(std::string_view("/drive/v3/files/").size());
    auto item = store.get(id);
    if (!item || is_trashed(id)) return drive_error(404, "notFound", "File not found: " + id);
    const json body = json::parse(request.body, nullptr, false);
    if (!body.is_object()) return drive_error(400, "parseError", "Parse Error");
    const auto pairs = parse_form(request.query);
    if (auto add = value_of(pairs, "addParents"); !add.empty()) {
      // Only checked, not acted on: an item has a single parent here, so the move already replaces
      // it.
      const std::string remove = value_of(pairs, "removeParents");
      if (!remove.empty() && remove != item->parent) {
        return drive_error(400, "invalid", "removeParents is not a parent");
      }
      if (!store.move(id, add)) return drive_error(404, "notFound", "File not found: " + add);
    }
    if (body.contains("name")) store.rename(id, body["name"].get<std::string>());
    // Sets the flag but never clears it, and a trashed item gets a 404 above, so nothing is
    // restored through this route.
    if (body.value("trashed", false)) meta[id].trashed = true;
    return FakeResponse::json(json{{"id", id}}.dump());
  }

  // Removes the item for good, unlike the trashed flag of patch_file, which leaves it in the
  // store. An item already in the trash is answered as missing.
  FakeResponse delete_file(const RecordedRequest& request) {
    const std::string id = request.path.substr(std::string_view("/drive/v3/files/").size());
    if (!store.get(id) || is_trashed(id)) return drive_error(404, "notFound", "File not found.");
    store.remove(id);
    return FakeResponse::text(204, "");
  }

  // Makes or replaces the file an upload names; its id.
  std::string store_upload(const std::optional<std::string>& existing, const std::string& name,
                           const std::string& parent, const std::string& type,
                           const std::string& time, std::string bytes, std::uint64_t size) {
    // Drops the content but keeps the count in `size`, so large uploads need not stay in memory.
    if (!keep_uploads) bytes.clear();
    std::string id;
    if (existing) {
      id = *existing;
      store.write(id, std::move(bytes));
    } else {
      id = store.add_file(parent, name, std::move(bytes));
    }
    if (keep_uploads) {
      // Clears the size left by an earlier counted upload; otherwise file_json and content would
      // go on serving generated data instead of the new bytes.
      meta[id].generated.reset();
    } else {
      meta[id].generated = size;
    }
    meta[id].sent_type = type;
    // Empty when the upload named no time, and file_json then falls back to the store's.
    meta[id].sent_time = time;
    return id;
  }

  // The target of an upload request: an existing file (PATCH on its id) or a new one (POST
  // with a name and a parent); an error reply when it is neither.
  std::optional<FakeResponse> upload_target(const RecordedRequest& request, const json& metadata,
                                            std::optional<std::string>& existing, std::string& name,
                                            std::string& parent) {
    const std::string base = "/upload/drive/v3/files";
    if (request.method == "PATCH") {
      if (!request.path.starts_with(base + "/")) return drive_error(404, "notFound", "no id");
      existing = request.path.substr(base.size() + 1);
      auto item = store.get(*existing);
      if (!item || item->is_dir) return drive_error(404, "notFound", "File not found.");
      // Replacing content must not move or rename the file; that is the job of patch_file.
      if (metadata.contains("name") || metadata.contains("parents")) {
        return drive_error(400, "invalid", "An update names no new place");
      }
      // No reply means the target was accepted and the caller may go on.
      return std::nullopt;
    }
    // The upload routes match by prefix, so a longer path also arrives here and has to be refused.
    if (request.path != base) return drive_error(404, "notFound", "Not found");
    if (!metadata.contains("parents") || !metadata["parents"].is_array() ||
        metadata["parents"].size() != 1 || !metadata.contains("name")) {
      return drive_error(400, "invalid", "A new file needs a name and one parent");
    }
    parent = metadata["parents"][0].get<std::string>();
    name = metadata["name"].get<std::string>();
    auto folder = store.get(parent);
    if (!folder || !folder->is_dir) return drive_error(404, "notFound", "File not found.");
    return std::nullopt;
  }

  // Serves new files and replacements alike, as upload_target tells them apart by method. A
  // multipart upload is stored at once; a resumable one only opens a session and returns its
  // address.
  FakeResponse start_upload(const RecordedRequest& request) {
    const auto pairs = parse_form(request.query);
    const std::string kind = value_of(pairs, "uploadType");
    if (kind == "multipart") {
      const auto upload =
          parse_multipart(request.header("Content-Type").value_or(""), request.body);
      if (!upload) return drive_error(400, "badContent", "Malformed multipart body");
      std::optional<std::string> existing;
      std::string name;
      std::string parent;
      if (auto refused = upload_target(request, upload->metadata, existing, name, parent)) {
        return *refused;
      }
      const std::string id = store_upload(existing, name, parent, upload->content_type,
                                          upload->metadata.value("modifiedTime", ""),
                                          upload->content, upload->content.size());
      return FakeResponse::json(json{{"id", id}}.dump());
    }
    if (kind != "resumable") return drive_error(400, "invalid", "Unknown uploadType");
    if (request.header("Content-Type") != "application/json; charset=UTF-8") {
      return drive_error(400, "badContent", "Wrong metadata type");
    }
    const auto type = request.header("X-Upload-Content-Type");
    const auto length = request.header("X-Upload-Content-Length");
    const json metadata = json::parse(request.body, nullptr, false);
    if (!type || !length || !metadata.is_object()) {
      return drive_error(400, "invalid", "A session needs its content type and length");
    }
    // Filled first and added to `sessions` only once the target is accepted, so refused requests
    // do not count as opened sessions.
    Session session;
    if (auto refused =
            upload_target(request, metadata, session.existing, session.name, session.parent)) {
      return *refused;
    }
    session.type = *type;
    session.time = metadata.value("modifiedTime", "");
    // The length is fixed here; each chunk and status query must repeat it in its Content-Range.
    session.total = std::stoull(*length);
    const std::string upload_id = "s" + std::to_string(next_session++);
    sessions.emplace(upload_id, std::move(session));
    return FakeResponse::json("{}").with_header(
        "Location", session_base.value_or(base_url) +
                        "/upload/drive/v3/files?uploadType=resumable&upload_id=" + upload_id);
  }

  // The session stays in the map with its bytes moved out, so that a client that missed this reply
  // can still ask for the id.
  FakeResponse finish(Session& session) {
    session.done = true;
    // Passes `received` rather than the size of `bytes`, which is empty when uploads are only
    // counted.
    session.id = store_upload(session.existing, session.name, session.parent, session.type,
                              session.time, std::move(session.bytes), session.received);
    return FakeResponse::json(json{{"id", session.id}}.dump());
  }

  // In the resumable protocol 308 means "go on sending", not a redirect. Range names the last byte
  // held: 5 bytes received give "bytes=0-4". With nothing received it is left out, as no range can
  // say zero bytes.
  static FakeResponse incomplete(const Session& session) {
    FakeResponse reply = FakeResponse::text(308, "");
    reply.reason = "Resume Incomplete";
    if (session.received > 0) {
      reply.headers.emplace_back("Range", fmt::format("bytes=0-{}", session.received - 1));
    }
    return reply;
  }

  FakeResponse chunk(const RecordedRequest& request) {
    const auto pairs = parse_form(request.query);
    auto found = sessions.find(value_of(pairs, "upload_id"));
    if (found == sessions.end()) return drive_error(404, "notFound", "No such upload session");
    Session& session = found->second;
    const std::string range = request.header("Content-Range").value_or("");
    if (range == fmt::format("bytes */{}", session.total)) {
      if (session.done) return FakeResponse::json(json{{"id", session.id}}.dump());
      // Completes an empty file too: total and received are both 0, and no chunk range can
      // describe zero bytes.
      if (session.received == session.total && !never_finish) return finish(session);
      return incomplete(session);
    }
    if (session.done) return drive_error(400, "invalid", "The upload is complete");
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    std::uint64_t total = 0;
    // The range must fit the session and the body: "bytes 0-4/10" needs a session of 10 bytes and
    // a body of exactly 5.
    if (std::sscanf(range.c_str(), "bytes %lu-%lu/%lu", &first, &last, &total) != 3 ||
        total != session.total || last < first || last >= total ||
        request.body.size() != last - first + 1) {
      return drive_error(400, "invalid", "Invalid Content-Range: " + range);
    }
    // Counted before the interrupt, so an interrupted chunk uses up its index and the retry gets
    // the next one.
    const std::size_t index = chunks++;
    if (auto planned = interrupts.find(index); planned != interrupts.end()) {
      // Copied before the erase destroys it. None of the chunk's bytes are kept, so the client has
      // to send them again.
      FakeResponse reply = planned->second;
      interrupts.erase(planned);
      return reply;
    }
    // Neither gaps nor overlaps are taken: after 5 bytes the next chunk must start at 5.
    if (first != session.received) {
      return drive_error(400, "invalid", "The chunk does not continue the upload");
    }
    std::string_view kept = request.body;
    if (keep_short) {
      // Keeping 4 bytes of a 10-byte chunk at the start makes the reply say "bytes=0-3", and the
      // client must go on from 4. A limit above the chunk's size keeps all of it, but is used up
      // all the same.
      kept = kept.substr(0, *keep_short);
      keep_short.reset();
    }
    if (keep_uploads) session.bytes.append(kept);
    session.received += kept.size();
    // With `never_finish` set, even a complete session keeps answering 308.
    if (session.received == session.total && !never_finish) return finish(session);
    return incomplete(session);
  }
};

FakeGoogleDrive::FakeGoogleDrive() : state_(std::make_shared<State>()) {
  state_->base_url = service_.base_url();
  // The wrapper holds a shared_ptr, so State lives as long as the routes do. std::function takes
  // both the lambda and the member functions, whose object becomes the first argument.
  auto guarded = [state = state_](std::function<FakeResponse(State&, const RecordedRequest&)> fn,
                                  bool about_items) {
    return [state, fn = std::move(fn), about_items](const RecordedRequest& request) {
      // Held until the handler returns, so requests are answered one at a time and see no
      // half-made change.
      std::lock_guard lock(state->mutex);
      if (!state->authorized(request)) {
        return drive_error(401, "authError", "Invalid Credentials");
      }
      if (about_items && !has_pair(parse_form(request.query), "supportsAllDrives", "true")) {
        return drive_error(400, "invalid", "supportsAllDrives missing");
      }
      return fn(*state, request);
    };
  };
  service_.route("GET", "/drive/v3/about",
                 guarded(
                     [](State& s, const RecordedRequest&) {
                       json reply = json::object();
                       json user = json::object();
                       // Unset fields are left out, not sent empty, and with neither set there is
                       // no "user" at all.
                       if (s.email) user["emailAddress"] = *s.email;
                       if (s.name) user["displayName"] = *s.name;
                       if (!user.empty()) reply["user"] = user;
                       reply["exportFormats"] = s.formats;
                       return FakeResponse::json(reply.dump());
                     },
                     false));
  service_.route("GET", "/drive/v3/files", guarded(&State::list, true));
  service_.route_prefix("GET", "/drive/v3/files/", guarded(&State::get_file, true));
  service_.route("POST", "/drive/v3/files", guarded(&State::create_folder, true));
  service_.route_prefix("PATCH", "/drive/v3/files/", guarded(&State::patch_file, true));
  service_.route_prefix("DELETE", "/drive/v3/files/", guarded(&State::delete_file, true));
  service_.route_prefix("POST", "/upload/drive/v3/files", guarded(&State::start_upload, true));
  service_.route_prefix("PATCH", "/upload/drive/v3/files", guarded(&State::start_upload, true));
  // Not checked for supportsAllDrives, as the session address made by start_upload does not carry
  // it. The bearer token is still required.
  service_.route_prefix("PUT", "/upload/drive/v3/files", guarded(&State::chunk, false));
}

FakeItemStore& FakeGoogleDrive::store() { return state_->store; }

// Replaces the whole set, so a token left out is refused from the next request on; an empty set
// refuses every request.
void FakeGoogleDrive::accept_tokens(std::set<std::string> tokens) {
  std::lock_guard lock(state_->mutex);
  state_->tokens = std::move(tokens);
}

void FakeGoogleDrive::set_user(std::optional<std::string> email, std::optional<std::string> name) {
  std::lock_guard lock(state_->mutex);
  state_->email = std::move(email);
  state_->name = std::move(name);
}

void FakeGoogleDrive::set_export_formats(std::map<std::string, std::vector<std::string>> formats) {
  std::lock_guard lock(state_->mutex);
  state_->formats = std::move(formats);
}

void FakeGoogleDrive::set_page_limit(std::size_t limit) {
  std::lock_guard lock(state_->mutex);
  state_->page_limit = limit;
}

void FakeGoogleDrive::set_repeated_page_token(bool repeat) {
  std::lock_guard lock(state_->mutex);
  state_->repeat_token = repeat;
}

// Affects only sessions opened afterwards, since the address is written when the session starts.
// Without a value the service's own address is used again.
void FakeGoogleDrive::set_session_base(std::optional<std::string> base) {
  std::lock_guard lock(state_->mutex);
  state_->session_base = std::move(base);
}

// The index counts from 0 over the life of this object, not from this call: after 3 chunks the
// next one is 3, and a lower index never comes up.
void FakeGoogleDrive::interrupt_chunk(std::size_t index, FakeResponse response) {
  std::lock_guard lock(state_->mutex);
  state_->interrupts.insert_or_assign(index, std::move(response));
}

// Applies to the next chunk that is taken, in whichever session; a second call before that
// replaces the first.
void FakeGoogleDrive::keep_short_once(std::uint64_t bytes) {
  std::lock_guard lock(state_->mutex);
  state_->keep_short = bytes;
}

// Once it is turned off again, a status query completes a session that already has all its bytes.
void FakeGoogleDrive::set_never_finish(bool never) {
  std::lock_guard lock(state_->mutex);
  state_->never_finish = never;
}

std::string FakeGoogleDrive::add_folder(const std::string& parent, const std::string& name) {
  return state_->store.add_folder(parent, name);
}

std::string FakeGoogleDrive::add_file(const std::string& parent, const std::string& name,
                                      std::string bytes) {
  return state_->store.add_file(parent, name, std::move(bytes));
}

std::string FakeGoogleDrive::add_generated_file(const std::string& parent, const std::string& name,
                                                std::uint64_t size) {
  const std::string id = state_->store.add_file(parent, name, "");
  std::lock_guard lock(state_->mutex);
  state_->meta[id].generated = size;
  return id;
}

// Change it between uploads, not during one: chunks and the final storing each read it, and a
// switch midway would leave `bytes` out of step with `received`.
void FakeGoogleDrive::set_keep_uploads(bool keep) {
  std::lock_guard lock(state_->mutex);
  state_->keep_uploads = keep;
}

std::string FakeGoogleDrive::add_document(const std::string& parent, const std::string& name,
                                          const std::string& type, std::string text) {
  // The prefix marks stored text as a document's raw form; the export in get_file relies on its
  // length of four.
  const std::string id = state_->store.add_file(parent, name, "doc:" + std::move(text));
  std::lock_guard lock(state_->mutex);
  state_->meta[id].mime = type;
  return id;
}

// The target is not checked, so a shortcut to an item that does not exist can be made on purpose.
std::string FakeGoogleDrive::add_shortcut(const std::string& parent, const std::string& name,
                                          const std::string& target) {
  const std::string id = state_->store.add_file(parent, name, "");
  std::lock_guard lock(state_->mutex);
  state_->meta[id].mime = kShortcutType;
  state_->meta[id].target = target;
  return id;
}

std::string FakeGoogleDrive::add_shared_drive(const std::string& name) {
  // A shared drive is a folder without a parent, and file_json therefore gives it no "parents".
  return state_->store.add_folder("", name);
}

// Makes the item appear under sharedWithMe=true while it keeps its place under its parent.
void FakeGoogleDrive::share(const std::string& id) {
  std::lock_guard lock(state_->mutex);
  state_->meta[id].shared = true;
}

// Still finds trashed items, since trashing sets only a flag in `meta`; trashed() tells the two
// apart.
std::optional<FakeItem> FakeGoogleDrive::item(const std::string& id) const {
  return state_->store.get(id);
}

bool FakeGoogleDrive::trashed(const std::string& id) const {
  std::lock_guard lock(state_->mutex);
  return state_->is_trashed(id);
}

std::vector<std::string> FakeGoogleDrive::parents(const std::string& id) const {
  auto found = state_->store.get(id);
  if (!found || found->parent.empty()) return {};
  return {found->parent};
}

std::string FakeGoogleDrive::mime_type(const std::string& id) const {
  // Needed because mime_of reads `meta`, which a request may be changing at the same time.
  std::lock_guard lock(state_->mutex);
  auto found = state_->store.get(id);
  return found ? state_->mime_of(*found) : std::string();
}

// The text exactly as the client sent it; empty when it sent none or nothing was uploaded under
// this id.
std::string FakeGoogleDrive::sent_time(const std::string& id) const {
  std::lock_guard lock(state_->mutex);
  auto found = state_->meta.find(id);
  return found == state_->meta.end() ? std::string() : found->second.sent_time;
}

std::string FakeGoogleDrive::sent_type(const std::string& id) const {
  std::lock_guard lock(state_->mutex);
  auto found = state_->meta.find(id);
  return found == state_->meta.end() ? std::string() : found->second.sent_type;
}

// The same list, in the same order, that a query for this parent pages through, without the
// trashed items.
std::vector<FakeItem> FakeGoogleDrive::children(const std::string& parent) const {
  std::lock_guard lock(state_->mutex);
  return state_->live_children(parent);
}

// Finished sessions stay in the map, so this counts all that were ever opened, while sessions_open
// leaves out the finished ones.
std::size_t FakeGoogleDrive::sessions_opened() const {
  std::lock_guard lock(state_->mutex);
  return state_->sessions.size();
}

std::size_t FakeGoogleDrive::sessions_open() const {
  std::lock_guard lock(state_->mutex);
  return static_cast<std::size_t>(std::count_if(state_->sessions.begin(), state_->sessions.end(),
                                                [](const auto& s) { return !s.second.done; }));
}

}  // namespace quillon::test
