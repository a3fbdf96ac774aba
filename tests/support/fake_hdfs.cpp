/*
 * Plays a WebHDFS cluster with two HTTP services over one set of folders, files and times. The
 * name node answers the metadata operations itself and redirects OPEN and CREATE to the data node,
 * where file content is read or written. Each service has a single fallback handler that picks the
 * operation from the query, and both hold the same mutex for the whole request.
 */
#include "support/fake_hdfs.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <ranges>

#include "core/percent.hpp"

namespace quillon::test {

using nlohmann::json;

// The query value of `name` in "a=1&b=2", with "+" read as a space.
std::string hdfs_query_value(const std::string& query, std::string_view name) {
  std::size_t start = 0;
  // A missing "&" makes the end the query's size, so the last pair is handled like the others and
  // the next start lies past the end.
  while (start <= query.size()) {
    const auto end = std::min(query.find('&', start), query.size());
    std::string pair = query.substr(start, end - start);
    // Comparing with the "=" included keeps a name from matching a longer one that begins with it.
    if (pair.starts_with(std::string(name) + "=")) {
      // Must come before percent decoding, or an encoded plus would turn into a space: "/a%2Bb+c"
      // becomes "/a+b c".
      std::replace(pair.begin(), pair.end(), '+', ' ');
      return core::percent_decode_lossy(std::string_view(pair).substr(name.size() + 1));
    }
    start = end + 1;
  }
  return {};
}

namespace {

// The caller must have checked the prefix. A request for the bare prefix means the root folder.
std::string path_of(const RecordedRequest& r) {
  std::string path = core::percent_decode_lossy(r.path.substr(std::string("/webhdfs/v1").size()));
  return path.empty() ? "/" : path;
}
FakeResponse boolean(bool value) { return FakeResponse::json(json({{"boolean", value}}).dump()); }

// The first folder above `path` that is a file, as the name node refuses a path through one.
std::optional<std::string> file_above(const std::string& path,
                                      const std::map<std::string, std::string>& files) {
  // Starts after the leading slash and tests only proper ancestors: for "/a/b/c" these are "/a"
  // and "/a/b", never the path itself.
  for (auto slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    if (files.contains(path.substr(0, slash))) return path.substr(0, slash);
  }
  return std::nullopt;
}
// The name node's refusal: a RemoteException naming the Hadoop exception.
FakeResponse remote_exception(const std::string& exception, const std::string& message) {
  return FakeResponse::json(json({{"RemoteException",
                                   {{"exception", exception},
                                    {"javaClassName", "org.apache.hadoop.fs." + exception},
                                    {"message", message}}}})
                                .dump(),
                            403);
}
FakeResponse parent_not_directory(const std::string& parent) {
  return remote_exception("ParentNotDirectoryException",
                          "Parent path is not a directory: " + parent);
}

}  // namespace

FakeHdfs::FakeHdfs() {
  // The handlers capture this object, so it must stay at its address while the services run.
  name_.fallback([this](const RecordedRequest& r) { return name_node(r); });
  data_.fallback([this](const RecordedRequest& r) { return data_node(r); });
}

// The path must exist: for anything that is not a folder, the lookup by index would create an
// empty file. Paths without a time set get a fixed one, which keeps listings repeatable.
json FakeHdfs::status(const std::string& path, const std::string& suffix) {
  const bool dir = folders.contains(path);
  return {{"pathSuffix", suffix},
          {"type", dir ? "DIRECTORY" : "FILE"},
          {"length", dir ? 0 : files[path].size()},
          {"modificationTime", times.contains(path) ? times[path] : 1700000000123},
          {"permission", dir ? "755" : "644"},
          {"owner", "hdfs"},
          {"group", "supergroup"}};
}
// Finds direct children by text alone. For "/a", "/a/b" gives "b", while "/a/b/c" has a further
// slash and "/ab" lacks the prefix "/a/". The size check keeps the root from listing itself.
std::vector<std::string> FakeHdfs::children(const std::string& folder) {
  std::vector<std::string> out;
  const std::string prefix = folder == "/" ? "/" : folder + "/";
  const auto add = [&](const std::string& path) {
    if (path.starts_with(prefix) && path.size() > prefix.size() &&
        path.find('/', prefix.size()) == std::string::npos) {
      out.push_back(path.substr(prefix.size()));
    }
  };
  for (const auto& folder_path : folders) add(folder_path);
  for (const auto& [path, content] : files) add(path);
  // Folders and files were collected one after the other; paging by name needs them in one sorted
  // order.
  std::sort(out.begin(), out.end());
  return out;
}

FakeResponse FakeHdfs::name_node(const RecordedRequest& r) {
  std::lock_guard lock(mutex);
  if (!r.path.starts_with("/webhdfs/v1")) return FakeResponse::text(404, "");
  // The sign-in is only this query parameter, and it is checked before the operation is looked at.
  if (hdfs_query_value(r.query, "user.name") != "anna") return FakeResponse::text(401, "");
  const std::string op = hdfs_query_value(r.query, "op");
  const std::string path = path_of(r);
  const bool exists = folders.contains(path) || files.contains(path);
  const std::string child = path == "/" ? "" : "/";
  if (op == "GETFILESTATUS") {
    if (!exists) return FakeResponse::json(R"({"RemoteException":{}})", 404);
    return FakeResponse::json(json({{"FileStatus", status(path, "")}}).dump());
  }
  if (op == "LISTSTATUS_BATCH" || op == "LISTSTATUS") {
    // With batches turned off the client gets a 400 and has to list with LISTSTATUS, which returns
    // everything at once.
    if (op == "LISTSTATUS_BATCH" && !batch) return FakeResponse::json("{}", 400);
    const std::string after = hdfs_query_value(r.query, "startAfter");
    json statuses = json::array();
    std::size_t left = 0;
    for (const auto& name : children(path)) {
      // The name given is the last one already seen, so it is skipped as well.
      if (!after.empty() && name <= after) continue;
      // Entries beyond the page are only counted. With five children and a page of two, the first
      // reply leaves 3, and the one after the second name leaves 1.
      if (op == "LISTSTATUS_BATCH" && statuses.size() == page_size) {
        ++left;
        continue;
      }
      statuses.push_back(status((path == "/" ? "/" : path + "/") + name, name));
    }
    if (op == "LISTSTATUS") {
      return FakeResponse::json(json({{"FileStatuses", {{"FileStatus", statuses}}}}).dump());
    }
    return FakeResponse::json(
        json({{"DirectoryListing",
               {{"partialListing", {{"FileStatuses", {{"FileStatus", statuses}}}}},
                {"remainingEntries", left}}}})
            .dump());
  }
  // The first 11 characters are the "/webhdfs/v1" prefix. The rest is passed on still
  // percent-encoded, so the data node decodes it exactly once.
  if (op == "OPEN" || op == "CREATE") {
    // The data node is told nothing of the sign-in; the name node puts what it needs in the URL.
    return FakeResponse::redirect(
        307, data_.url(fmt::format("/data{}?op={}&offset={}", r.path.substr(11), op,
                                   hdfs_query_value(r.query, "offset"))));
  }
  if (op == "SETTIMES") {
    times[path] = std::stoll(hdfs_query_value(r.query, "modificationtime"));
    return FakeResponse::text(200, "");
  }
  if (op == "MKDIRS") {
    // A file in the middle of the path is refused before anything is inserted, so a failed call
    // makes no folders.
    if (const auto file = file_above(path, files)) return parent_not_directory(*file);
    if (files.contains(path)) {
      return remote_exception("FileAlreadyExistsException", "Path is not a directory: " + path);
    }
    std::string at;
    // Adds every level, "/a" and then "/a/b"; levels already there are left alone, so repeating
    // the call succeeds.
    for (const auto& segment : std::views::split(path.substr(1), '/')) {
      at += "/" + std::string(segment.begin(), segment.end());
      folders.insert(at);
    }
    return boolean(true);
  }
  if (op == "DELETE") {
    // Recursive deletion has to be ruled out explicitly; leaving the parameter out is refused too.
    if (hdfs_query_value(r.query, "recursive") != "false") return FakeResponse::text(400, "");
    if (files.erase(path) == 1) return boolean(true);
    // A folder with children stays and the answer is false, not an error status.
    if (!folders.contains(path) || !children(path).empty()) return boolean(false);
    folders.erase(path);
    return boolean(true);
  }
  if (op == "RENAME") {
    const std::string to = hdfs_query_value(r.query, "destination");
    // Only files can be renamed, and an existing target is never replaced. Times are kept by path,
    // so the old path's time does not move along.
    if (!files.contains(path) || files.contains(to) || folders.contains(to)) return boolean(false);
    files[to] = files[path];
    files.erase(path);
    return boolean(true);
  }
  // Accepted without being stored; the status keeps reporting fixed permissions.
  if (op == "SETPERMISSION") return FakeResponse::text(200, "");
  return FakeResponse::text(400, "unknown op");
}

FakeResponse FakeHdfs::data_node(const RecordedRequest& r) {
  std::lock_guard lock(mutex);
  // The redirect must not carry the client's credentials along, and this refusal makes a test
  // notice when it does.
  if (r.has_header("Authorization")) return FakeResponse::text(403, "credentials leaked");
  // Drops the five characters of "/data" that the redirect put in front.
  const std::string path = core::percent_decode_lossy(r.path.substr(5));
  if (hdfs_query_value(r.query, "op") == "CREATE") {
    if (const auto file = file_above(path, files)) return parent_not_directory(*file);
    // Replaces an existing file's content; missing parent folders are neither required nor
    // created.
    files[path] = r.body;
    return FakeResponse::text(201, "");
  }
  if (!files.contains(path)) return FakeResponse::text(404, "");
  // When offsets are not honoured the whole file comes back, and the client has to skip the start
  // itself. Otherwise the query must hold a number, since the conversion throws on an empty text.
  const std::size_t offset = honour_offset ? std::stoul(hdfs_query_value(r.query, "offset")) : 0;
  // An offset past the end is cut to the file's size and gives an empty body, where substr alone
  // would throw.
  return FakeResponse::text(200, files[path].substr(std::min(offset, files[path].size())),
                            "application/octet-stream");
}

}  // namespace quillon::test
