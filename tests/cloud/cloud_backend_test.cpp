// The base of the cloud backends and the table of services: connect and its failures, the
// refusals, the busy reset, a renewed token across reconnects, and every built service
// reachable through the engine's factory with its capabilities.
#include "engine/cloud/cloud_backend.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <thread>

#include "cloud_fixture.hpp"
#include "core/descriptors.hpp"
#include "engine/blocking.hpp"
#include "engine/capabilities.hpp"
#include "engine/channel.hpp"
#include "engine/cloud/services.hpp"
#include "engine/factory.hpp"
#include "support/fake_oauth.hpp"
#include "support/temp_dir.hpp"

namespace quillon::engine::cloud::testing {
namespace {

using ::testing::Contains;

// A service of the least kind: its sign-in is one GET of /check (with the OAuth token when
// it has an OAuth client), its listing one GET of /list.
class ProbeBackend final : public QuietCloudBackend {
 public:
  static const CloudService kService;

  ProbeBackend(std::string base, std::optional<OAuthClient> oauth)
      : QuietCloudBackend(kService), base_(std::move(base)), oauth_(std::move(oauth)) {}

  Task<ListResult> run_list(const CommandContext& ctx, const core::ServerPath& path,
                            std::string_view, bool, bool, bool) override {
    auto client = connected_client(ctx);
    if (!client) co_return std::unexpected(client.error());
    auto reply = co_await cloud_send_checked(ctx, (*client)->get(base_ + "/list"));
    if (!reply) co_return std::unexpected(reply.error());
    set_listed_path(path);
    DirListing listing;
    listing.path = path;
    co_return listing;
  }

  std::vector<std::string> transfers;
  using CloudBackend::ask_secret;
  using CloudBackend::token;

 protected:
  Task<CommandResult> configure(const CommandContext& ctx) override {
    if (core::server_get_extra_setting(site(), "bucket").empty()) {
      cloud_log_error(ctx, "Enter a bucket.");
      co_return CommandResult::FailedFinal;
    }
    co_return CommandResult::Ok;
  }
  Task<CommandResult> sign_in(const CommandContext& ctx) override {
    auto request = (*connected_client(ctx))->get(base_ + "/check");
    if (oauth_) {
      auto token = co_await oauth_token(ctx, *oauth_);
      if (!token) co_return token.error();
      request.bearer_auth(token->access_token);
    }
    auto reply = co_await cloud_send_checked(ctx, std::move(request));
    if (!reply) co_return reply.error();
    co_return CommandResult::Ok;
  }
  Task<CommandResult> download(const CommandContext&, const TransferRequest& r) override {
    transfers.push_back("download " + r.remote_name);
    co_return CommandResult::Ok;
  }
  Task<CommandResult> upload(const CommandContext&, const TransferRequest& r) override {
    transfers.push_back("upload " + r.remote_name);
    co_return CommandResult::Ok;
  }
  Task<CommandResult> rename_item(const CommandContext&, const core::ServerPath& from_dir,
                                  std::string_view from_name, const core::ServerPath& to_dir,
                                  std::string_view to_name) override {
    transfers.push_back(fmt::format("rename {} {}",
                                    core::server_path_format_file(from_dir, from_name),
                                    core::server_path_format_file(to_dir, to_name)));
    co_return CommandResult::Failed;
  }

 private:
  std::string base_;
  std::optional<OAuthClient> oauth_;
};

const CloudService ProbeBackend::kService{
    .protocol = core::kProtocolOneDrive,
    .make_backend = nullptr,
    .capabilities = {.server_move = true},
    .no_permissions = "Probe has no file permissions to change",
    .no_raw_commands = "Probe can't take raw commands.",
};

class CloudBackendTest : public CloudTest {
 protected:
  CloudBackendTest() {
    site_.protocol = core::kProtocolOneDrive;
    site_.host = "probe.example";
    core::server_set_extra_setting(site_, "bucket", "b");
    credentials_.user = "someone";
    credentials_.password = "secret";
  }

  CommandResult connect(ProbeBackend& backend, core::Server site, core::Credentials credentials) {
    return run([](ProbeBackend& b, CommandContext ctx, core::Server site,
                  core::Credentials credentials) -> Task<CommandResult> {
      co_return co_await b.connect(ctx, site, credentials);
    }(backend, context(), std::move(site), std::move(credentials)));
  }
  CommandResult list(ProbeBackend& backend) {
    auto listed = run([](ProbeBackend& b, CommandContext ctx) -> Task<ListResult> {
      co_return co_await b.list(ctx, *core::server_path_parse("/a", core::ServerType::Unix), "",
                                false, false, false);
    }(backend, context()));
    return listed ? CommandResult::Ok : listed.error();
  }

  FakeHttpService service_;
  core::Server site_;
  core::Credentials credentials_;
};

TEST_F(CloudBackendTest, ConnectRefusalsAndTheBusyReset) {
  ProbeBackend backend(service_.url(""), std::nullopt);
  service_.route("GET", "/check", [](const RecordedRequest&) { return FakeResponse::json("{}"); });

  // Refusals whatever the state; operations before connect are refused as not connected.
  auto refusals = run([](ProbeBackend& b, CommandContext ctx) -> Task<std::vector<CommandResult>> {
    std::vector<CommandResult> out;
    out.push_back(co_await b.chmod(ctx, {}, "f", "644"));
    out.push_back(co_await b.raw_command(ctx, "SITE HELP"));
    co_return out;
  }(backend, context()));
  EXPECT_EQ(refusals, (std::vector{CommandResult::Unsupported, CommandResult::Unsupported}));
  EXPECT_EQ(list(backend), CommandResult::NotConnected);
  EXPECT_EQ(log_texts(),
            (std::vector<std::string>{"Probe has no file permissions to change",
                                      "Probe can't take raw commands.", "Not connected."}));

  // A refused setting sends nothing; a refused sign-in leaves no connection.
  core::Server no_bucket = site_;
  no_bucket.extra_settings.clear();
  EXPECT_EQ(connect(backend, no_bucket, credentials_), CommandResult::FailedFinal);
  EXPECT_EQ(service_.request_count(), 0u);
  service_.route("GET", "/check",
                 [](const RecordedRequest&) { return FakeResponse::text(401, "no"); });
  EXPECT_EQ(connect(backend, site_, credentials_), CommandResult::FailedFinal);
  EXPECT_FALSE(backend.is_connected());

  service_.route("GET", "/check", [](const RecordedRequest&) { return FakeResponse::json("{}"); });
  ASSERT_EQ(connect(backend, site_, credentials_), CommandResult::Ok);
  EXPECT_TRUE(backend.is_connected());
  service_.route("GET", "/list", [](const RecordedRequest&) { return FakeResponse::json("{}"); });
  EXPECT_EQ(list(backend), CommandResult::Ok);
  EXPECT_EQ(backend.home_path(), core::server_path_parse("/a", core::ServerType::Unix));

  // A server that stays busy ends the connection, so that the engine connects again.
  service_.route("GET", "/list",
                 [](const RecordedRequest&) { return FakeResponse::text(503, "busy"); });
  EXPECT_EQ(list(backend), CommandResult::TimedOut);
  EXPECT_FALSE(backend.is_connected());
  EXPECT_FALSE(backend.home_path().has_value());

  ASSERT_EQ(connect(backend, site_, credentials_), CommandResult::Ok);
  run([](ProbeBackend& b, CommandContext ctx) -> Task<void> {
    TransferRequest request;
    request.remote_name = "up";
    request.settings.upload = true;
    co_await b.transfer(ctx, request);
    request.remote_name = "down";
    request.settings.upload = false;
    co_await b.transfer(ctx, request);
    co_await b.disconnect(ctx);
  }(backend, context()));
  EXPECT_EQ(backend.transfers, (std::vector<std::string>{"upload up", "download down"}));
  EXPECT_FALSE(backend.is_connected());
  EXPECT_FALSE(backend.home_path().has_value());
  EXPECT_TRUE(backend.can_resume(false));
  EXPECT_FALSE(backend.can_resume(true));
}

// A rename onto the item's own path succeeds before the service sees it; any other target, a
// change of letter case too, is the service's to do.
TEST_F(CloudBackendTest, ARenameOntoItselfSucceedsWithoutTheService) {
  ProbeBackend backend(service_.url(""), std::nullopt);
  const auto at = [](std::string_view text) {
    return *core::server_path_parse(text, core::ServerType::Unix);
  };
  const struct {
    std::string from_dir, from, to_dir, to;
    CommandResult result;
    std::vector<std::string> sent;
  } cases[] = {
      {"/a", "x", "/a", "x", CommandResult::Ok, {}},
      {"/", "x", "/", "x", CommandResult::Ok, {}},
      {"/a", "x", "/a", "X", CommandResult::Failed, {"rename /a/x /a/X"}},
      {"/a", "x", "/b", "x", CommandResult::Failed, {"rename /a/x /b/x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from_dir + " " + c.to);
    backend.transfers.clear();
    const CommandResult result =
        run([](ProbeBackend& b, CommandContext ctx, core::ServerPath from_dir, std::string from,
               core::ServerPath to_dir, std::string to) -> Task<CommandResult> {
          co_return co_await b.rename(ctx, from_dir, from, to_dir, to);
        }(backend, context(), at(c.from_dir), c.from, at(c.to_dir), c.to));
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(backend.transfers, c.sent);
  }
  EXPECT_EQ(log_texts(), (std::vector<std::string>{"Renaming /a/x to /a/x", "Renaming /x to /x"}));
  EXPECT_EQ(service_.request_count(), 0u);
}

// The service record of a test backend, which a case changes (its flows) before it runs: a
// base of the backend, so that it outlives the backend's reference to it.
struct OwnRecord {
  CloudService record{
      .protocol = core::kProtocolOneDrive,
      .make_backend = nullptr,
      .capabilities = {},
      .no_permissions = "",
      .no_raw_commands = "",
  };
};

// A drive held in memory, for the base's mkdir and rename flows: items by path (names matched
// without case), ids handed out in turn, and what each hook was asked, in order.
class InMemoryDriveBackend final : public OwnRecord, public CloudBackend {
 public:
  InMemoryDriveBackend() : CloudBackend(record) {
    record.flows.names = NameCase::Insensitive;
    cache_ = new_path_cache({"root", "", true});
    use_path_cache(cache_);
  }

  Task<ListResult> run_list(const CommandContext&, const core::ServerPath&, std::string_view, bool,
                            bool, bool) override {
    co_return DirListing{};
  }

  std::map<std::string, CachedItem> items;  // by the path folded to lower case
  std::vector<std::string> asked;
  CommandResult change_result = CommandResult::Ok;  // of move and remove_folder

  PathCache& cache() { return cache_; }

 protected:
  Task<CommandResult> sign_in(const CommandContext&) override { co_return CommandResult::Ok; }
  Task<CommandResult> download(const CommandContext&, const TransferRequest&) override {
    co_return CommandResult::Ok;
  }
  Task<CommandResult> upload(const CommandContext&, const TransferRequest&) override {
    co_return CommandResult::Ok;
  }
  Task<CloudResult<std::optional<CachedItem>>> look_up_child(const CommandContext&,
                                                             const std::vector<std::string>& path,
                                                             const CachedItem&) override {
    asked.push_back("look " + key(path));
    co_return find(path);
  }
  Task<CloudResult<std::string>> make_folder(const CommandContext&,
                                             const std::vector<std::string>& path,
                                             const CachedItem& parent) override {
    const std::string id = fmt::format("id{}", items.size());
    asked.push_back(fmt::format("make {} in {}", key(path), parent.id));
    items[key(path)] = {id, path.back(), true};
    co_return id;
  }
  Task<CommandResult> remove_folder(const CommandContext&,
                                    const core::ServerPath& folder) override {
    asked.push_back("remove " + core::server_path_display(folder));
    co_return change_result;
  }
  Task<CloudResult<std::optional<CachedItem>>> item_at(
      const CommandContext&, const std::vector<std::string>& path) override {
    co_return find(path);
  }
  Task<CommandResult> move(const CommandContext&, const core::ServerPath& from_dir,
                           std::string_view from_name, const core::ServerPath& to_dir,
                           std::string_view to_name) override {
    asked.push_back(fmt::format("move {} {}", core::server_path_format_file(from_dir, from_name),
                                core::server_path_format_file(to_dir, to_name)));
    co_return change_result;
  }

 private:
  static std::string key(const std::vector<std::string>& path) {
    std::string out;
    for (const auto& segment : path) out += (out.empty() ? "" : "/") + segment;
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
  }
  std::optional<CachedItem> find(const std::vector<std::string>& path) const {
    const auto found = items.find(key(path));
    return found == items.end() ? std::nullopt : std::optional(found->second);
  }

  PathCache cache_{NameCase::Exact, {}};
};

core::ServerPath unix_at(std::string_view text) {
  return *core::server_path_parse(text, core::ServerType::Unix);
}

// The chain asks for what the cache does not know, makes only what is missing, never goes
// through a file, and makes nothing for the root; a server that makes the parents itself is asked
// for the last folder alone; a service that skips lookups below a folder it has just made is
// asked only down to the first missing folder.
TEST_F(CloudBackendTest, TheMkdirChainMakesOnlyTheMissingFolders) {
  InMemoryDriveBackend backend;
  backend.items["a"] = {"A", "a", true};
  backend.items["f"] = {"F", "f", false};
  const auto mkdir = [&](std::string_view path) {
    return run([](InMemoryDriveBackend& b, CommandContext ctx,
                  core::ServerPath at) -> Task<CommandResult> {
      co_return co_await b.mkdir(ctx, at);
    }(backend, context(), unix_at(path)));
  };
  const struct {
    std::string path;
    bool makes_parents;
    CommandResult result;
    std::vector<std::string> asked, lines;
  } cases[] = {
      {"/", false, CommandResult::Ok, {}, {}},
      {"/A/b/c",
       false,
       CommandResult::Ok,
       {"look a", "look a/b", "make a/b in A", "look a/b/c", "make a/b/c in id2"},
       {"Creating folder /A/b/c\u2026", "Creating folder b\u2026", "Creating folder c\u2026"}},
      {"/a/b/c", false, CommandResult::Ok, {}, {"Creating folder /a/b/c\u2026"}},
      {"/f/x",
       false,
       CommandResult::Failed,
       {"look f"},
       {"Creating folder /f/x\u2026", "A file named f already exists"}},
      {"/p/q/r",
       true,
       CommandResult::Ok,
       {"look p/q/r", "make p/q/r in root"},
       {"Creating folder /p/q/r\u2026"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    backend.asked.clear();
    backend.record.flows.server_makes_parents = c.makes_parents;
    EXPECT_EQ(mkdir(c.path), c.result);
    EXPECT_EQ(backend.asked, c.asked);
    EXPECT_EQ(log_texts(), c.lines);
  }
}

// Where move does not refuse an existing target itself, the flow does: another item there is
// refused before move is asked; the source under a new spelling, a missing source (move's to
// report) and a free target go on to move.
TEST_F(CloudBackendTest, TheRenameFlowRefusesAnotherItemAtTheTarget) {
  InMemoryDriveBackend backend;
  backend.items["a"] = {"A", "a", true};
  backend.items["a/x"] = {"X", "x", false};
  backend.items["a/y"] = {"Y", "y", false};
  const struct {
    std::string to;
    std::string from = "x";
    bool move_checks_target = false;
    CommandResult result = CommandResult::Ok;
    std::vector<std::string> asked{};
  } cases[] = {
      {.to = "y", .result = CommandResult::Failed},
      {.to = "X", .asked = {"move /a/x /a/X"}},
      {.to = "y", .from = "gone", .asked = {"move /a/gone /a/y"}},
      {.to = "z", .asked = {"move /a/x /a/z"}},
      {.to = "y", .move_checks_target = true, .asked = {"move /a/x /a/y"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from + " " + c.to);
    backend.asked.clear();
    backend.record.flows.rename_looks_at_target = !c.move_checks_target;
    const CommandResult result = run([](InMemoryDriveBackend& b, CommandContext ctx,
                                        std::string from, std::string to) -> Task<CommandResult> {
      co_return co_await b.rename(ctx, unix_at("/a"), from, unix_at("/a"), to);
    }(backend, context(), c.from, c.to));
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(backend.asked, c.asked);
    const auto lines = log_texts();
    EXPECT_EQ(lines.back() == "/a/y already exists.", c.result == CommandResult::Failed);
  }
}

// A service whose one removal of a path takes either kind, with the base's look at what a name
// holds: the listing of its folder (the base's item_at), served from `folders` by path. A
// folder missing from the map is not there; one whose listing is none fails to list.
class ListedFoldersBackend final : public OwnRecord, public CloudBackend {
 public:
  ListedFoldersBackend() : CloudBackend(record) { record.flows.removes_either_kind = true; }

  std::map<std::string, std::optional<std::vector<DirEntry>>> folders;
  std::vector<std::string> asked;

 protected:
  Task<CommandResult> sign_in(const CommandContext&) override { co_return CommandResult::Ok; }
  Task<CloudResult<std::vector<DirEntry>>> list_folder(const CommandContext& ctx,
                                                       const core::ServerPath& folder) override {
    const std::string shown = core::server_path_display(folder);
    const auto found = folders.find(shown);
    if (found == folders.end() || !found->second) {
      cloud_log_error(ctx, found == folders.end() ? "Folder " + shown + " not found"
                                                  : "The listing of " + shown + " broke off");
      co_return std::unexpected(CommandResult::Failed);
    }
    co_return *found->second;
  }
  Task<CommandResult> delete_file(const CommandContext&, const core::ServerPath& directory,
                                  const std::string& name) override {
    asked.push_back("delete " + core::server_path_format_file(directory, name));
    co_return CommandResult::Ok;
  }
  Task<CommandResult> remove_folder(const CommandContext&,
                                    const core::ServerPath& folder) override {
    asked.push_back("remove " + core::server_path_display(folder));
    co_return CommandResult::Ok;
  }
  Task<CommandResult> send_file(const CommandContext&, const TransferRequest& request,
                                const LocalFileMetadata&) override {
    asked.push_back("upload " +
                    core::server_path_format_file(request.remote_dir, request.remote_name));
    co_return CommandResult::Ok;
  }
};

Task<CommandResult> connect_listed(ListedFoldersBackend& backend, CommandContext ctx,
                                   core::Server site) {
  const core::Credentials none;
  co_return co_await backend.connect(ctx, site, none);
}

DirEntry entry(std::string name, bool is_dir) {
  DirEntry out;
  out.name = std::move(name);
  out.is_dir = is_dir;
  return out;
}

// A removal looks at the name first and removes only its own kind; a look that cannot list the
// folder fails the removal with the listing's reason, unless the folder above shows the folder
// absent. Names compare as the service compares them: without case the exact name wins, and a
// name two items match without case removes neither.
TEST_F(CloudBackendTest, RemovalsLookAtTheNameAndFailClosed) {
  const std::vector<DirEntry> root = {entry("a", true), entry("broken", true)};
  const std::vector<DirEntry> a = {
      entry("dir", true),    entry("file", false), entry("Taken", true), entry("n.txt", false),
      entry("N.TXT", false), entry("x", true),     entry("X", false)};
  const struct {
    std::string what;
    bool rmdir;
    std::string folder, name;
    NameCase names = NameCase::Exact;
    CommandResult result = CommandResult::Ok;
    std::vector<std::string> asked{};
    std::string error{};
  } cases[] = {
      {"a delete of a folder",
       false,
       "/a",
       "dir",
       NameCase::Exact,
       CommandResult::Failed,
       {},
       "/a/dir is a folder, not a file."},
      {"a delete of a file",
       false,
       "/a",
       "file",
       NameCase::Exact,
       CommandResult::Ok,
       {"delete /a/file"}},
      {"an rmdir of a file",
       true,
       "/a",
       "file",
       NameCase::Exact,
       CommandResult::Failed,
       {},
       "/a/file is a file, not a folder."},
      {"an rmdir of a folder",
       true,
       "/a",
       "dir",
       NameCase::Exact,
       CommandResult::Ok,
       {"remove /a/dir"}},
      {"a name nothing holds",
       false,
       "/a",
       "gone",
       NameCase::Exact,
       CommandResult::Ok,
       {"delete /a/gone"}},
      {"in a folder that is not there",
       false,
       "/a/none",
       "f",
       NameCase::Exact,
       CommandResult::Ok,
       {"delete /a/none/f"}},
      {"in a folder whose listing broke off",
       false,
       "/broken",
       "f",
       NameCase::Exact,
       CommandResult::Failed,
       {},
       "The listing of /broken broke off"},
      {"another spelling, names without case",
       false,
       "/a",
       "taken",
       NameCase::Insensitive,
       CommandResult::Failed,
       {},
       "/a/taken is a folder, not a file."},
      {"another spelling, exact names",
       false,
       "/a",
       "taken",
       NameCase::Exact,
       CommandResult::Ok,
       {"delete /a/taken"}},
      {"the exact name among twins",
       false,
       "/a",
       "X",
       NameCase::Insensitive,
       CommandResult::Ok,
       {"delete /a/X"}},
      {"a third spelling of twins",
       false,
       "/a",
       "N.txt",
       NameCase::Insensitive,
       CommandResult::Failed,
       {},
       "Several items are called N.txt."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ListedFoldersBackend backend;
    backend.folders = {{"/", root}, {"/a", a}, {"/broken", std::nullopt}};
    backend.record.flows.names = c.names;
    ASSERT_EQ(run(connect_listed(backend, context(), site_)), CommandResult::Ok);
    log_texts();
    const CommandResult result =
        run([](ListedFoldersBackend& b, CommandContext ctx, bool rmdir, core::ServerPath folder,
               std::string name) -> Task<CommandResult> {
          if (rmdir) co_return co_await b.rmdir(ctx, folder, name);
          const std::vector<std::string> names{name};
          co_return co_await b.delete_files(ctx, folder, names);
        }(backend, context(), c.rmdir, unix_at(c.folder), c.name));
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(backend.asked, c.asked);
    // The look's own lines are held back; only a failure that became the removal's is said.
    std::vector<std::string> errors;
    for (const auto& log : logs()) {
      EXPECT_FALSE(log.text.starts_with("Listing")) << log.text;
      if (log.kind == core::LogKind::Error) errors.push_back(log.text);
    }
    EXPECT_EQ(errors,
              c.error.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.error});
  }
}

// The upload's look at its target matches names as the service's row says, whether the
// session's listing of the folder answers or the look lists it itself, as the removal's look
// does: a service that ignores case refuses an upload onto a folder spelt otherwise.
TEST_F(CloudBackendTest, EveryLookAtANameMatchesItAsTheServiceRowSays) {
  const std::vector<DirEntry> a = {entry("Docs", true), entry("notes", false)};
  const test::TempDir scratch;
  const std::filesystem::path local = scratch.path() / "docs";
  std::ofstream(local) << "bytes";
  for (const NameCase names : {NameCase::Exact, NameCase::Insensitive}) {
    for (const bool listed : {false, true}) {
      SCOPED_TRACE(fmt::format("{} names, {}", names == NameCase::Exact ? "exact" : "caseless",
                               listed ? "the session's listing" : "the look's own"));
      ListedFoldersBackend backend;
      backend.folders = {{"/", std::vector<DirEntry>{entry("a", true)}}, {"/a", a}};
      backend.record.flows.names = names;
      ASSERT_EQ(run(connect_listed(backend, context(), site_)), CommandResult::Ok);
      TransferRequest request;
      request.local_path = local.string();
      request.remote_dir = unix_at("/a");
      request.remote_name = "docs";
      request.settings.upload = true;
      if (listed) request.listed_namesakes = std::vector<DirEntry>{a.front()};
      const CommandResult uploaded = run([](ListedFoldersBackend& b, CommandContext ctx,
                                            TransferRequest r) -> Task<CommandResult> {
        co_return co_await b.transfer(ctx, r);
      }(backend, context(), request));
      const CommandResult deleted =
          run([](ListedFoldersBackend& b, CommandContext ctx) -> Task<CommandResult> {
            const std::vector<std::string> files{"docs"};
            co_return co_await b.delete_files(ctx, unix_at("/a"), files);
          }(backend, context()));
      if (names == NameCase::Exact) {
        EXPECT_EQ(uploaded, CommandResult::Ok);
        EXPECT_EQ(deleted, CommandResult::Ok);
        EXPECT_EQ(backend.asked, (std::vector<std::string>{"upload /a/docs", "delete /a/docs"}));
      } else {
        EXPECT_EQ(uploaded, CommandResult::Failed);
        EXPECT_EQ(deleted, CommandResult::Failed);
        EXPECT_TRUE(backend.asked.empty());
        EXPECT_THAT(log_texts(), Contains("A folder named docs already exists"));
      }
    }
  }
}

// A service whose upload streams the body of its file as every service's does, after
// `before_open` (what happens to the local file meanwhile), keeping what it read.
class ReadingUploadBackend final : public OwnRecord, public CloudBackend {
 public:
  ReadingUploadBackend() : CloudBackend(record) { record.flows.skips_upload_target_look = true; }

  std::function<void()> before_open;
  std::function<void()> after_read;
  std::string sent;

 protected:
  Task<CommandResult> sign_in(const CommandContext&) override { co_return CommandResult::Ok; }
  Task<CloudResult<std::vector<DirEntry>>> list_folder(const CommandContext&,
                                                       const core::ServerPath&) override {
    co_return std::vector<DirEntry>{};
  }
  Task<CommandResult> send_file(const CommandContext& ctx, const TransferRequest&,
                                const LocalFileMetadata& local) override {
    if (before_open) before_open();
    auto body = co_await cloud_open_upload_source(ctx, local.path, 0, local.size);
    if (!body) co_return body.error();
    for (;;) {
      auto piece = co_await (*body)->next();
      if (!piece) co_return CommandResult::Failed;
      if (!*piece) break;
      sent.append((*piece)->begin(), (*piece)->end());
    }
    if (after_read) after_read();
    co_return CommandResult::Ok;
  }
};

Task<CommandResult> upload_with(ReadingUploadBackend& backend, CommandContext ctx,
                                core::Server site, TransferRequest request) {
  const core::Credentials none;
  const CommandResult connected = co_await backend.connect(ctx, site, none);
  if (connected != CommandResult::Ok) co_return connected;
  co_return co_await backend.transfer(ctx, request);
}

TransferRequest upload_of(const std::filesystem::path& local) {
  TransferRequest request;
  request.local_path = local.string();
  request.remote_dir = unix_at("/");
  request.remote_name = "up";
  request.settings.upload = true;
  return request;
}

// The body an upload sends is the file whose size it read before anything went out, though
// another file takes its name meanwhile (as while the look at its target waits on the
// server): never the other file's bytes cut to the first one's size. A small file was read
// whole with its size; a larger one, unlinked meanwhile, no longer stands as it did and fails.
TEST_F(CloudBackendTest, AnUploadSendsTheFileWhoseSizeItRead) {
  const struct {
    const char* what;
    std::uint64_t size, other_size;
    CommandResult result;
  } cases[] = {{"a small file", 5, 40, CommandResult::Ok},
               {"a file read in pieces", 300'000, 700'000, CommandResult::Failed}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const test::TempDir scratch;
    const std::filesystem::path local = scratch.path() / "up";
    const std::filesystem::path other = scratch.path() / "other";
    test::write_random_file(local, c.size, 1);
    test::write_random_file(other, c.other_size, 2);
    const std::string want = test::read_file(local);
    ReadingUploadBackend backend;
    backend.before_open = [&] { std::filesystem::rename(other, local); };
    auto ctx = context();
    ctx.blocking = std::make_shared<BlockingPool>(2);
    EXPECT_EQ(run(upload_with(backend, ctx, site_, upload_of(local))), c.result);
    EXPECT_TRUE(want.starts_with(backend.sent)) << "the upload sent bytes of another file";
    if (c.result == CommandResult::Ok) {
      EXPECT_EQ(backend.sent.size(), want.size());
    }
  }
}

// A small file's upload takes one trip to the blocking pool, where its size is read: the
// body is read from what that trip opened, so the upload goes on while the pool is busy.
TEST_F(CloudBackendTest, ASmallUploadGoesToTheBlockingPoolOnce) {
  const test::TempDir scratch;
  const std::filesystem::path local = scratch.path() / "up";
  test::write_file(local, "four kilobytes of a small file");
  auto pool = std::make_shared<BlockingPool>(1);
  std::promise<void> release;
  const std::shared_future<void> held = release.get_future().share();
  std::promise<void> finished;
  // The pool is given back once the upload is over, or after a while when it waits on the pool.
  const std::jthread releaser([&release, done = finished.get_future()] {
    (void)done.wait_for(10s);
    release.set_value();
  });
  ReadingUploadBackend backend;
  bool read_while_held = false;
  backend.before_open = [&] { boost::asio::post(pool->executor(), [held] { held.wait(); }); };
  backend.after_read = [&] { read_while_held = held.wait_for(0s) != std::future_status::ready; };
  auto ctx = context();
  ctx.blocking = pool;
  const CommandResult result = run(upload_with(backend, ctx, site_, upload_of(local)));
  finished.set_value();
  EXPECT_EQ(result, CommandResult::Ok);
  EXPECT_EQ(backend.sent, "four kilobytes of a small file");
  EXPECT_TRUE(read_while_held) << "the upload waited for the blocking pool a second time";
}

// What the path cache held of a folder removed or an item moved, and below it, is dropped
// whatever the result: a failure may have come from an id the service no longer has. Nothing
// else is dropped.
TEST_F(CloudBackendTest, TheRmdirAndRenameFlowsDropTheCachedItem) {
  InMemoryDriveBackend backend;
  backend.items["a"] = {"A", "a", true};
  backend.items["a/x"] = {"X", "x", true};
  const struct {
    bool rename;
    CommandResult result;
  } cases[] = {
      {false, CommandResult::Ok}, {false, CommandResult::Failed}, {false, CommandResult::TimedOut},
      {true, CommandResult::Ok},  {true, CommandResult::Failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(
        fmt::format("{} {}", c.rename ? "rename" : "rmdir", command_result_name(c.result)));
    ASSERT_TRUE(backend.cache().put({"a"}, {"A", "a", true}));
    ASSERT_TRUE(backend.cache().put({"a", "x"}, {"X", "x", true}));
    ASSERT_TRUE(backend.cache().put({"a", "x", "deep"}, {"D", "deep", false}));
    ASSERT_TRUE(backend.cache().put({"a", "y"}, {"Y", "y", false}));
    backend.change_result = c.result;
    const CommandResult result =
        run([](InMemoryDriveBackend& b, CommandContext ctx, bool rename) -> Task<CommandResult> {
          if (rename) co_return co_await b.rename(ctx, unix_at("/a"), "x", unix_at("/"), "z");
          co_return co_await b.rmdir(ctx, unix_at("/a"), "x");
        }(backend, context(), c.rename));
    EXPECT_EQ(result, c.result);
    EXPECT_FALSE(backend.cache().find({"a", "x"}));
    EXPECT_FALSE(backend.cache().find({"a", "x", "deep"}));
    EXPECT_TRUE(backend.cache().find({"a", "y"}));
    EXPECT_TRUE(backend.cache().find({"a"}));
  }
}

TEST_F(CloudBackendTest, ATokenRenewedByOneConnectServesTheNextToTheSameSite) {
  test::FakeOAuthServer oauth_server;
  const OAuthClient oauth{
      oauth_server.auth_url(), oauth_server.token_url(), {"files"}, "quillon-test-client", "", {}};
  service_.route("GET", "/check", [](const RecordedRequest& r) {
    return r.header("Authorization") == "Bearer fresh-access" ? FakeResponse::json("{}")
                                                              : FakeResponse::text(401, "no");
  });
  ProbeBackend backend(service_.url(""), oauth);
  credentials_.password =
      oauth_token_to_json({"old", "Bearer", "stored-refresh", "2000-01-01T00:00:00Z"});

  ASSERT_EQ(connect(backend, site_, credentials_), CommandResult::Ok);
  EXPECT_EQ(oauth_server.grants().size(), 1u);
  EXPECT_EQ(backend.token().access_token, "fresh-access");

  // The same site again, with the credentials it was opened with: the renewed token serves.
  ASSERT_EQ(connect(backend, site_, credentials_), CommandResult::Ok);
  EXPECT_EQ(oauth_server.grants().size(), 1u);

  // Another site takes the credentials given, whose token has expired.
  core::Server other = site_;
  other.port = 8443;
  ASSERT_EQ(connect(backend, other, credentials_), CommandResult::Ok);
  EXPECT_EQ(oauth_server.grants().size(), 2u);
}

TEST_F(CloudBackendTest, TheSecretPromptAsksOnlyWhenTheLogonTypeAsksAndNothingIsStored) {
  service_.route("GET", "/check", [](const RecordedRequest&) { return FakeResponse::json("{}"); });
  struct Case {
    const char* name;
    core::LogonType logon;
    std::string user, secret;
    SecretQuestion question;
    std::optional<PasswordAnswer> answer;  // none: no prompt expected
    std::optional<std::uint8_t> flags;
    CommandResult result;
    std::string user_after, secret_after;
  };
  const std::vector<Case> cases = {
      {"asks user and secret",
       core::LogonType::Ask,
       "",
       "",
       {.host = "h1"},
       PasswordAnswer{"typed", "typed-user", false},
       1,
       CommandResult::Ok,
       "typed-user",
       "typed"},
      {"a known user is kept",
       core::LogonType::Interactive,
       "me",
       "",
       {.host = "h2"},
       PasswordAnswer{"typed", "other", false},
       0,
       CommandResult::Ok,
       "me",
       "typed"},
      {"no user name asked",
       core::LogonType::Ask,
       "",
       "",
       {.host = "h3", .message = "Paste it.", .ask_user_name = false},
       PasswordAnswer{"grant", "other", false},
       0,
       CommandResult::Ok,
       "",
       "grant"},
      {"declined",
       core::LogonType::Ask,
       "me",
       "",
       {.host = "h4"},
       PasswordAnswer{"", std::nullopt, true},
       0,
       CommandResult::Cancelled,
       "me",
       ""},
      {"interactive does not ask here",
       core::LogonType::Interactive,
       "me",
       "",
       {.host = "h5", .interactive_asks = false},
       std::nullopt,
       std::nullopt,
       CommandResult::Ok,
       "me",
       ""},
      {"a stored secret",
       core::LogonType::Ask,
       "me",
       "stored",
       {.host = "h6"},
       std::nullopt,
       std::nullopt,
       CommandResult::Ok,
       "me",
       "stored"},
      {"a normal logon",
       core::LogonType::Password,
       "me",
       "",
       {.host = "h7"},
       std::nullopt,
       std::nullopt,
       CommandResult::Ok,
       "me",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProbeBackend backend(service_.url(""), std::nullopt);
    core::Credentials credentials = credentials_;
    credentials.logon_type = c.logon;
    ASSERT_EQ(connect(backend, site_, credentials), CommandResult::Ok);
    log_texts();

    auto [answer_tx, answer_rx] = make_channel<PromptAnswerPair>();
    CommandContext ctx = context();
    ctx.prompt_lock = std::make_shared<PromptLock>();
    ctx.prompt_lock->answers = std::move(answer_rx);
    std::string user = c.user;
    std::string secret = c.secret;
    auto strand = runtime_.handle()->make_strand();
    auto done = asio::co_spawn(
        *strand,
        [](ProbeBackend& b, CommandContext ctx, SecretQuestion q, std::string& user,
           std::string& secret) -> Task<CommandResult> {
          co_return co_await b.ask_secret(ctx, q, user, secret);
        }(backend, ctx, c.question, user, secret),
        asio::use_future);
    std::optional<PromptEvent> asked;
    for (int i = 0; i < 300 && !asked && c.answer; ++i) {
      std::vector<EngineEventPair> pairs;
      events_rx_.drain(pairs);
      for (auto& [id, event] : pairs) {
        if (auto* prompt = std::get_if<PromptEvent>(&event)) asked = *prompt;
      }
      if (!asked) std::this_thread::sleep_for(10ms);
    }
    if (c.answer) {
      ASSERT_TRUE(asked);
      const auto& prompt = std::get<PasswordPrompt>(asked->prompt);
      EXPECT_EQ(prompt.host, c.question.host);
      EXPECT_EQ(prompt.message, c.question.message);
      EXPECT_EQ(prompt.user, c.user);
      EXPECT_EQ(prompt.flags, *c.flags);
      ASSERT_TRUE(answer_tx.send({asked->request_id, *c.answer}));
    }
    ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(done.get(), c.result);
    EXPECT_EQ(user, c.user_after);
    EXPECT_EQ(secret, c.secret_after);
    if (!c.answer) {
      std::vector<EngineEventPair> pairs;
      events_rx_.drain(pairs);
      for (auto& [id, event] : pairs) EXPECT_FALSE(std::holds_alternative<PromptEvent>(event));
    }
  }
}

TEST(CloudServicesTest, EveryBuiltProtocolHasABuilderAndPublishesItsCapabilities) {
  register_cloud_services();
  for (core::Protocol id = core::kProtocolUnknown; id <= core::kProtocolMax; ++id) {
    SCOPED_TRACE(id);
    const bool engine_own =
        core::protocol_is_ftp(id) || id == core::kProtocolSftp || id == core::kProtocolSmb;
    const bool built = engine_own || core::protocol_descriptor(id).built;
    EXPECT_EQ(protocol_built(id), built);
    EXPECT_EQ(make_backend(id) != nullptr, built);
    EXPECT_EQ(backend_capabilities(id).has_value(), built);
  }
  for (const CloudService& service : cloud_services()) {
    SCOPED_TRACE(service.protocol);
    EXPECT_TRUE(core::protocol_descriptor(service.protocol).built);
    EXPECT_EQ(&cloud_service(service.protocol), &service);
    auto backend = make_backend(service.protocol);
    auto* cloud = dynamic_cast<CloudBackend*>(backend.get());
    ASSERT_NE(cloud, nullptr);
    // The backend reads its refusals and capabilities from its own row, not a neighbour's.
    EXPECT_EQ(&cloud->service(), &service);
    EXPECT_EQ(backend_capabilities(service.protocol), service.capabilities);
    EXPECT_TRUE(service.capabilities.permissions || !service.no_permissions.empty());
    EXPECT_TRUE(service.capabilities.raw_commands || !service.no_raw_commands.empty());
  }
  const CloudService& outside = cloud_service(core::kProtocolFtp);
  EXPECT_EQ(outside.make_backend, nullptr);
  EXPECT_FALSE(outside.no_permissions.empty());
  EXPECT_TRUE(backend_capabilities(core::kProtocolFtp)->raw_commands);
  EXPECT_FALSE(backend_capabilities(core::kProtocolSftp)->raw_commands);
}

}  // namespace
}  // namespace quillon::engine::cloud::testing
