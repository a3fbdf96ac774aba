/*
 * Serves a small file tree held in memory and judges each request before acting on it. Requests
 * enter answer, which checks the credentials, splits the path into pieces, walks the item store as
 * far as those pieces exist and then acts by method. The walk's result decides between "not
 * found", "already exists" and success for all four methods. One mutex guards the shared ids, the
 * modified stamps, the range switch and the call list, and answer holds it for the whole request.
 */
#include "support/fake_pixeldrain.hpp"

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "support/fake_drive_kit.hpp"
#include "support/fake_form.hpp"
#include "support/wire_text.hpp"

namespace quillon::test {

using nlohmann::json;

namespace {

FakeResponse failure(std::uint16_t status, const std::string& value, const std::string& message) {
  return FakeResponse::json(json{{"success", false}, {"value", value}, {"message", message}}.dump(),
                            status);
}

FakeResponse pixeldrain_ok() { return FakeResponse::json(R"({"success":true})"); }

// The pieces of a path below the filesystem, each decoded on its own.
std::vector<std::string> pieces_of(std::string_view path) {
  // Splitting comes before decoding, so an encoded slash stays inside its name: "me/a%2Fb" gives
  // "me" and "a/b". A trailing slash adds no piece, while a doubled one leaves an empty piece.
  std::vector<std::string> out;
  while (!path.empty()) {
    const auto slash = path.find('/');
    out.push_back(percent_decode(path.substr(0, slash), false));
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
  }
  return out;
}

}  // namespace

struct FakePixeldrain::State {
  mutable std::mutex mutex;
  std::map<std::string, std::string> shared;    // id -> store id
  std::map<std::string, std::string> modified;  // store id -> "modified" given
  bool ignore_ranges = false;
  std::vector<std::string> calls;
};

FakePixeldrain::FakePixeldrain() : state_(std::make_shared<State>()) {
  // The handler keeps a pointer to this object, which the deleted copy operations hold in place.
  // The service is declared last in the class and so is destroyed before the store and state it
  // reads.
  service_.fallback([this](const RecordedRequest& request) { return answer(request); });
}

void FakePixeldrain::share(const std::string& id, const std::string& path) {
  const std::string folder = store_.make_folders(path);
  std::lock_guard lock(state_->mutex);
  state_->shared[id] = folder;
}

void FakePixeldrain::ignore_ranges(bool ignore) {
  std::lock_guard lock(state_->mutex);
  state_->ignore_ranges = ignore;
}

std::optional<std::string> FakePixeldrain::modified(const std::string& path) const {
  // Stamps are kept by store id, so none comes back both for a path that doesn't exist and for a
  // file that was added without a PUT.
  const auto item = store_.resolve(path);
  std::lock_guard lock(state_->mutex);
  if (!item || !state_->modified.contains(item->id)) return std::nullopt;
  return state_->modified.at(item->id);
}

std::vector<std::string> FakePixeldrain::calls() const {
  std::lock_guard lock(state_->mutex);
  return state_->calls;
}

FakeResponse FakePixeldrain::answer(const RecordedRequest& request) {
  std::lock_guard lock(state_->mutex);
  const std::string basic = "Basic " + base64(std::string(":") + kKey);
  const bool keyed = request.header("Authorization") == basic;
  // A Basic header is demanded even for a shared folder. A wrong key passes here and is refused
  // only where the account or the root "me" is asked for.
  if (!request.header("Authorization").value_or("").starts_with("Basic ")) {
    return FakeResponse::text(400, "no basic authorization");
  }
  if (request.path == "/api/user") {
    if (!keyed) return failure(401, "authentication_failed", "Unauthorized");
    return FakeResponse::json(json{{"username", kUser}, {"email", "anna@example.com"}}.dump());
  }
  const std::string prefix = "/api/filesystem/";
  if (!request.path.starts_with(prefix)) return failure(404, "not_found", "No such API");
  // Recorded before the root and path are judged, so refused filesystem requests appear in calls()
  // too.
  state_->calls.push_back(request.method + " " + request.target);

  const auto pieces = pieces_of(std::string_view(request.path).substr(prefix.size()));
  if (pieces.empty()) return failure(404, "path_not_found", "No root");
  std::string current;
  if (pieces[0] == "me") {
    if (!keyed) return failure(401, "authentication_failed", "Unauthorized");
    current = store_.root();
  } else if (state_->shared.contains(pieces[0])) {
    current = state_->shared[pieces[0]];
  } else {
    return failure(404, "path_not_found", "The entity you requested could not be found");
  }
  // The nodes from the root to the one named, as far as they exist.
  std::vector<FakeItem> nodes = {*store_.get(current)};
  // Counts the matched pieces, the root included. For "me/a/b" with only "a" stored, the walk ends
  // with two nodes, found at 2 of 3 pieces, and whole false.
  std::size_t found = 1;
  for (; found < pieces.size(); ++found) {
    const auto children = store_.find(nodes.back().id, pieces[found]);
    if (children.empty() || !nodes.back().is_dir) break;
    nodes.push_back(children.front());
  }
  const bool whole = found == pieces.size();
  // The walk stopped at a file where the path names a folder below it.
  const bool through_file = !whole && !nodes.back().is_dir;
  const std::string name = pieces.back();
  const auto node_json = [&](const FakeItem& item) {
    json out = {{"type", item.is_dir ? "dir" : "file"},
                {"name", item.name},
                {"modified", utc_seconds(item.modified)}};
    if (!item.is_dir) out["file_size"] = item.bytes.size();
    return out;
  };
  std::map<std::string, std::string> query;
  for (auto& [key, value] : query_pairs(request.query)) query[key] = value;
  // Makes the folders a path names below the root, the last `missing` of them new.
  const auto make_parents = [&](std::size_t upto) {
    // Starts at the deepest node that exists. With pieces me, a, b, c.txt and "a" stored, there
    // are two nodes, so an upto of 3 adds "b" alone and returns its id; an upto within the
    // existing nodes adds nothing.
    std::string id = nodes.back().id;
    for (std::size_t i = nodes.size(); i < upto; ++i) id = store_.add_folder(id, pieces[i]);
    return id;
  };

  if (request.method == "GET") {
    if (!whole)
      return failure(404, "path_not_found", "The entity you requested could not be found");
    if (request.query == "stat") {
      json path = json::array();
      for (const auto& node : nodes) path.push_back(node_json(node));
      json children = json::array();
      if (nodes.back().is_dir) {
        for (const auto& child : store_.children(nodes.back().id)) {
          children.push_back(node_json(child));
        }
      }
      // base_index points at the named node within path: for "me/a/b" the path has three entries
      // and base_index is 2.
      return FakeResponse::json(
          json{{"path", path}, {"base_index", nodes.size() - 1}, {"children", children}}.dump());
    }
    if (nodes.back().is_dir) return failure(400, "path_is_directory", "That's a directory");
    return serve_bytes(request, nodes.back().bytes,
                       state_->ignore_ranges ? RangePlay::Ignore : RangePlay::Honour);
  }
  if (request.method == "PUT") {
    // A missing key reads as an empty string and is refused as well. Only the length of "modified"
    // is checked; "2024-01-02T03:04:05.000Z" has the 24 characters.
    if (query["make_parents"] != "true" || query["modified"].size() != 24) {
      return failure(400, "bad_request", "Expected make_parents and modified");
    }
    if (whole && nodes.back().is_dir) return failure(409, "node_already_exists", "A directory");
    if (through_file) return failure(409, "node_already_exists", "A file");
    // A path that exists whole and isn't a folder has at least two nodes, because the root is a
    // folder, so the last but one is its parent.
    const std::string parent = whole ? nodes[nodes.size() - 2].id : make_parents(pieces.size() - 1);
    // An upload replaces by removing and adding, so the new file has its own id and the stamp is
    // filed under that id.
    for (const auto& old : store_.find(parent, name)) store_.remove(old.id);
    const std::string id = store_.add_file(parent, name, request.body);
    state_->modified[id] = query["modified"];
    return FakeResponse::json(json{{"success", true}}.dump(), 201);
  }
  if (request.method == "DELETE") {
    // found is 1 when the path names the root alone, which can't be deleted.
    if (!whole || found == 1)
      return failure(404, "path_not_found", "The entity you requested could not be found");
    if (nodes.back().is_dir && !store_.children(nodes.back().id).empty()) {
      return failure(422, "directory_not_empty", "The directory is not empty");
    }
    store_.remove(nodes.back().id);
    return pixeldrain_ok();
  }
  if (request.method == "POST") {
    auto form = parse_form(request);
    if (!form) return FakeResponse::text(400, form.error());
    for (const auto& part : *form) {
      if (part.filename) return FakeResponse::text(400, "no files in this form");
    }
    const FormPart* action = form_part(*form, "action");
    if (!action) return failure(400, "bad_request", "No action");
    if (action->value == "mkdirall") {
      // An existing folder is no conflict: make_parents then has nothing to add and the call
      // succeeds.
      if ((whole && !nodes.back().is_dir) || through_file) {
        return failure(409, "node_already_exists", "A file");
      }
      make_parents(pieces.size());
      return pixeldrain_ok();
    }
    if (action->value == "rename") {
      const FormPart* target = form_part(*form, "target");
      const FormPart* parents = form_part(*form, "make_parents");
      // The form must hold exactly three fields with "action" first; the pointer comparison checks
      // that position.
      if (!target || !parents || parents->value != "true" || form->size() != 3 ||
          &form->front() != action) {
        return failure(400, "bad_request", "Expected target and make_parents");
      }
      if (!whole || found == 1) return failure(404, "path_not_found", "No source");
      // The target is a raw path: "/" separates, nothing is decoded.
      std::vector<std::string> to;
      // Empty pieces are dropped, so "/me/a//b" reads as me, a, b.
      std::string_view rest = target->value;
      while (!rest.empty()) {
        const auto slash = rest.find('/');
        if (slash != 0) to.emplace_back(rest.substr(0, slash));
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
      }
      if (to.empty() || to[0] != pieces[0]) return failure(400, "bad_request", "Other root");
      std::string parent = nodes[0].id;
      // Skips the root piece and stops before the last one, which is the new name. Missing folders
      // are made on the way and stay even if the rename is then refused.
      for (std::size_t i = 1; i + 1 < to.size(); ++i) {
        const auto next = store_.find(parent, to[i]);
        parent = next.empty() ? store_.add_folder(parent, to[i]) : next.front().id;
      }
      // The source itself counts as taken, so renaming a node to its present path gives 409.
      if (!store_.find(parent, to.back()).empty()) {
        return failure(409, "node_already_exists", "A node with that name exists");
      }
      if (!store_.move(nodes.back().id, parent)) return failure(400, "bad_request", "Into itself");
      store_.rename(nodes.back().id, to.back());
      return pixeldrain_ok();
    }
    return failure(400, "bad_request", "Unknown action");
  }
  return failure(405, "method_not_allowed", "No");
}

}  // namespace quillon::test
