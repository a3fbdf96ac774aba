// The WebDAV backend against Apache's mod_dav and nginx's dav module, over plain HTTP and over
// TLS: listings of awkward names, folders made with their parents and removed only when empty,
// a folder's DELETE without the final "/" (Apache redirects it, nginx refuses it), renames that
// never replace, files of 0 B, 1 B and 100 MiB moved both ways and compared by SHA-256, with a
// resumed download, and uploads into folders that do not exist yet, which both servers refuse
// to make for a PUT.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <memory>
#include <vector>

#include "support/dav_peer.hpp"
#include "support/lighttpd_peer.hpp"
#include "support/temp_dir.hpp"
#include "webdav_fixture.hpp"

namespace quillon::engine::cloud::testing {
namespace {

namespace fs = std::filesystem;

struct PeerCase {
  test::DavServer server;
  bool tls;
};

class WebDavPeerTest : public WebDavTest, public ::testing::WithParamInterface<PeerCase> {
 protected:
  void SetUp() override {
    try {
      peer_.emplace(test::start_dav_server(GetParam().server, GetParam().tls));
    } catch (const std::exception& error) {
      FAIL() << test::dav_server_name(GetParam().server) << " did not start: " << error.what();
    }
    ASSERT_EQ(connect(site(peer_->url(), protocol()), password(peer_->user, peer_->password)),
              CommandResult::Ok);
  }

  core::Protocol protocol() const {
    return GetParam().tls ? core::kProtocolWebDavs : core::kProtocolWebDav;
  }
  fs::path served(const std::string& relative) const { return peer_->root / relative; }

  std::optional<test::DavPeer> peer_;
  test::TempDir local_;
};

TEST_P(WebDavPeerTest, AWrongPasswordIsFinal) {
  EXPECT_EQ(connect(site(peer_->url(), protocol()), password(peer_->user, "wrong")),
            CommandResult::FailedFinal);
  EXPECT_TRUE(logged("Sign-in failed"));
  EXPECT_FALSE(dav_.is_connected());
}

TEST_P(WebDavPeerTest, ListingShowsAwkwardNamesAsTheyAre) {
  peer_->write("with space.txt", "abc");
  peer_->write("100% sure.txt", "");
  peer_->write("caf\xC3\xA9 \xC3\xBCn\xC3\xAF.txt", "x");
  peer_->make_dir("sub dir");
  peer_->write("sub dir/inner #1.txt", "12345");

  auto listing = list(path({}));
  ASSERT_TRUE(listing);
  std::map<std::string, DirEntry> by_name;
  for (const auto& entry : listing->entries) by_name[entry.name] = entry;
  ASSERT_EQ(by_name.size(), 4u);
  EXPECT_EQ(by_name.at("with space.txt").size, 3u);
  EXPECT_EQ(by_name.at("100% sure.txt").size, 0u);
  EXPECT_EQ(by_name.at("caf\xC3\xA9 \xC3\xBCn\xC3\xAF.txt").size, 1u);
  EXPECT_TRUE(by_name.at("sub dir").is_dir);
  EXPECT_FALSE(by_name.at("sub dir").size);
  EXPECT_EQ(by_name.at("with space.txt").mtime_precision, kTimePrecisionSecond);

  auto inner = list(path({"sub dir"}));
  ASSERT_TRUE(inner);
  ASSERT_EQ(inner->entries.size(), 1u);
  EXPECT_EQ(inner->entries[0].name, "inner #1.txt");
  EXPECT_EQ(inner->entries[0].size, 5u);

  EXPECT_FALSE(list(path({"missing"})));
  EXPECT_TRUE(logged("Folder /missing not found"));
}

TEST_P(WebDavPeerTest, FoldersAreMadeWithParentsAndRemovedOnlyWhenEmpty) {
  EXPECT_EQ(mkdir(path({"a", "b c", "d"})), CommandResult::Ok);
  EXPECT_TRUE(fs::is_directory(served("a/b c/d")));
  EXPECT_EQ(mkdir(path({"a"})), CommandResult::Ok);  // already there

  EXPECT_EQ(rmdir(path({"a"}), "b c"), CommandResult::Failed);
  EXPECT_TRUE(logged("Folder /a/b c isn't empty"));
  EXPECT_EQ(rmdir(path({"a", "b c"}), "d"), CommandResult::Ok);
  EXPECT_FALSE(fs::exists(served("a/b c/d")));
  EXPECT_EQ(rmdir(path({}), "/"), CommandResult::Failed);
  EXPECT_TRUE(logged("The root folder can't be removed."));

  // Apache redirects a folder's DELETE without the final "/", following which would remove the
  // folder with everything in it; nginx refuses it.
  peer_->write("a/b c/keep.txt", "keep");
  EXPECT_EQ(delete_files(path({"a"}), {"b c"}), CommandResult::Failed);
  EXPECT_EQ(test::read_file(served("a/b c/keep.txt")), "keep");
  EXPECT_TRUE(dav_.is_connected());
}

TEST_P(WebDavPeerTest, DeletingFilesGoesOnPastAMissingOne) {
  peer_->write("x.txt", "x");
  peer_->write("y z.txt", "y");
  EXPECT_EQ(delete_files(path({}), {"x.txt", "missing.txt", "y z.txt"}), CommandResult::Failed);
  EXPECT_FALSE(fs::exists(served("x.txt")));
  EXPECT_FALSE(fs::exists(served("y z.txt")));
  EXPECT_EQ(delete_files(path({}), {}), CommandResult::Ok);
}

TEST_P(WebDavPeerTest, RenamesMoveButNeverReplace) {
  peer_->write("a.txt", "a");
  peer_->write("taken.txt", "taken");
  peer_->write("folder/inner.txt", "inner");

  EXPECT_EQ(rename(path({}), "a.txt", path({}), "b%.txt"), CommandResult::Ok);
  EXPECT_EQ(test::read_file(served("b%.txt")), "a");
  EXPECT_FALSE(fs::exists(served("a.txt")));

  EXPECT_EQ(rename(path({}), "b%.txt", path({}), "taken.txt"), CommandResult::Failed);
  EXPECT_TRUE(logged("/taken.txt already exists."));
  EXPECT_EQ(test::read_file(served("taken.txt")), "taken");
  EXPECT_EQ(test::read_file(served("b%.txt")), "a");

  peer_->make_dir("new place");
  EXPECT_EQ(rename(path({}), "folder", path({"new place"}), "moved"), CommandResult::Ok);
  EXPECT_EQ(test::read_file(served("new place/moved/inner.txt")), "inner");
  EXPECT_FALSE(fs::exists(served("folder")));
  EXPECT_EQ(rename(path({}), "gone.txt", path({}), "x.txt"), CommandResult::Failed);
  EXPECT_TRUE(logged("/gone.txt not found"));
}

TEST_P(WebDavPeerTest, FilesGoBothWaysUnchanged) {
  const std::pair<const char*, std::uint64_t> files[] = {
      {"empty.bin", 0}, {"one.bin", 1}, {"big file.bin", 100u << 20}};
  for (const auto& [name, size] : files) {
    const fs::path source = local_ / name;
    test::write_random_file(source, size, size + 1);
    const std::string expected = test::sha256_of_file(source);
    // The first upload meets the missing folder and creates it.
    ASSERT_EQ(transfer(source.string(), path({"up load"}), name, true), CommandResult::Ok) << name;
    EXPECT_EQ(test::sha256_of_file(served(std::string("up load/") + name)), expected) << name;

    const fs::path copy = local_ / (std::string("copy of ") + name);
    ASSERT_EQ(transfer(copy.string(), path({"up load"}), name, false), CommandResult::Ok) << name;
    EXPECT_EQ(test::sha256_of_file(copy), expected) << name;
  }
}

TEST_P(WebDavPeerTest, ADownloadResumesWhereTheLocalCopyEnds) {
  const fs::path source = local_ / "source.bin";
  test::write_random_file(source, (1u << 20) + 123, 9);
  peer_->write("r.bin", test::read_file(source));
  const fs::path partial = local_ / "r.bin";
  test::write_random_file(partial, 300000, 9);  // the first 300000 bytes of the same file

  ASSERT_EQ(transfer(partial.string(), path({}), "r.bin", false, true), CommandResult::Ok);
  EXPECT_EQ(test::sha256_of_file(partial), test::sha256_of_file(source));
  EXPECT_FALSE(
      logged("The server ignored the resume request, so the whole file is being "
             "downloaded"));

  // Apache's 416 does not say the file's size: the complete copy is recognised all the same.
  ASSERT_EQ(transfer(partial.string(), path({}), "r.bin", false, true), CommandResult::Ok);
  EXPECT_TRUE(logged("The local copy is already complete"));
  EXPECT_EQ(test::sha256_of_file(partial), test::sha256_of_file(source));

  // A local file longer than the remote one is not taken for a complete copy: the whole file
  // is fetched again beside it and takes its place.
  test::write_random_file(partial, (1u << 20) + 200, 9);
  ASSERT_EQ(transfer(partial.string(), path({}), "r.bin", false, true), CommandResult::Ok);
  EXPECT_EQ(test::sha256_of_file(partial), test::sha256_of_file(source));
  EXPECT_TRUE(logged(partial.string() +
                     " is longer than the file on the server: it is not a partial copy of this "
                     "file, so the whole file is downloaded again beside it"));
}

// A download that failed and left nothing behind: its error lines end with the closing
// "Transfer failed", and the line before it, which the queue shows as the item's reason, is the
// server's refusal.
void expect_refused_by_the_server(const std::vector<LogMessage>& logs, const fs::path& target) {
  std::vector<std::string> errors;
  for (const auto& line : logs) {
    if (line.kind == core::LogKind::Error) errors.push_back(line.text);
  }
  ASSERT_GE(errors.size(), 2u);
  EXPECT_EQ(errors.back(), "Transfer failed");
  EXPECT_EQ(errors[errors.size() - 2], "The server returned 403 Forbidden");
  EXPECT_FALSE(fs::exists(target));
}

// A file the server lists but refuses to send (it cannot read it: 403): the error line before
// the closing "Transfer failed", which the queue shows as the item's reason, says why.
TEST_P(WebDavPeerTest, ARefusedDownloadSaysTheServersReason) {
  peer_->write("locked.bin", "0123456789");
  fs::permissions(served("locked.bin"), fs::perms::none);
  const fs::path target = local_ / "locked.bin";
  EXPECT_EQ(transfer(target.string(), path({}), "locked.bin", false), CommandResult::FailedFinal);
  expect_refused_by_the_server(logs(), target);
}

// lighttpd lists a link to a folder as a file of the link's length and answers its GET with a
// redirect to the folder, whose GET it refuses: the download fails saying so.
TEST_F(WebDavTest, ALinkToAFolderThatLighttpdListsAsAFileFailsSayingWhy) {
  std::optional<test::DavPeer> peer;
  try {
    peer.emplace(test::start_lighttpd_dav());
  } catch (const std::exception& error) {
    FAIL() << "lighttpd did not start: " << error.what();
  }
  peer->write("realdir/inside.txt", "inside");
  fs::create_directory_symlink("realdir", peer->root / "linkdir");
  ASSERT_EQ(connect(site(peer->url()), password(peer->user, peer->password)), CommandResult::Ok);
  const auto listed = list(path({}));
  ASSERT_TRUE(listed);
  const auto link = std::find_if(listed->entries.begin(), listed->entries.end(),
                                 [](const DirEntry& e) { return e.name == "linkdir"; });
  ASSERT_NE(link, listed->entries.end());
  EXPECT_FALSE(link->is_dir);  // the server's doing
  logs();
  test::TempDir local;
  const fs::path target = local / "linkdir";
  EXPECT_NE(transfer(target.string(), path({}), "linkdir", false), CommandResult::Ok);
  expect_refused_by_the_server(logs(), target);
}

class LighttpdTest : public WebDavTest {
 protected:
  void SetUp() override {
    try {
      peer_.emplace(test::start_lighttpd_dav());
    } catch (const std::exception& error) {
      FAIL() << "lighttpd did not start: " << error.what();
    }
  }
  void connect_peer() {
    ASSERT_EQ(connect(site(peer_->url()), password(peer_->user, peer_->password)),
              CommandResult::Ok);
  }

  std::optional<test::DavPeer> peer_;
};

// lighttpd answers the PROPFIND of a folder it may not read with a 207 whose only status is the
// folder's own 403: the listing fails with that status, never shows an empty folder.
TEST_F(LighttpdTest, AFolderTheServerMayNotReadIsNoEmptyListing) {
  peer_->write("lockedparent/locked/secret.txt", "secret");
  fs::permissions(peer_->root / "lockedparent" / "locked", fs::perms::none);
  connect_peer();
  const auto parent = list(path({"lockedparent"}));
  ASSERT_TRUE(parent);
  ASSERT_EQ(parent->entries.size(), 1u);
  EXPECT_TRUE(parent->entries.front().is_dir);
  const auto locked = list(path({"lockedparent", "locked"}));
  ASSERT_FALSE(locked) << "an unreadable folder was listed as empty";
  EXPECT_EQ(count_logged("The server answered HTTP/1.1 403 Forbidden for ", true), 1u);
  EXPECT_FALSE(logged("Listed /lockedparent/locked"));
}

// lighttpd removes a folder with everything in it for a DELETE of its name without the closing
// "/": a delete of a name the pane showed as a file, where a folder stands now, removes nothing.
TEST_F(LighttpdTest, ADeleteOfAFoldersNameRemovesNothing) {
  peer_->write("plain", "plain bytes");
  connect_peer();
  ASSERT_TRUE(list(path({})));
  // Someone else replaces the file with a folder after the listing.
  fs::remove(peer_->root / "plain");
  peer_->write("plain/inside.txt", "inside");
  EXPECT_EQ(delete_files(path({}), {"plain"}), CommandResult::Failed);
  EXPECT_TRUE(logged("/plain is a folder, not a file."));
  EXPECT_EQ(test::read_file(peer_->root / "plain" / "inside.txt"), "inside");
}

// Files of a folder tree uploaded one by one, as the queue sends a folder's files, into folders
// that do not exist yet: each folder is made (MKCOL, from the top) before its file is put, so
// every file goes once (none is refused after its body went), and the tree arrives whole.
TEST_P(WebDavPeerTest, UploadsIntoMissingFoldersMakeEachFolderFirst) {
  const std::pair<std::vector<std::string>, std::string> files[] = {
      {{"tree"}, "top.txt"},
      {{"tree", "a", "b"}, "deep.bin"},
      {{"tree", "a"}, "middle.txt"},
      {{"tree", "c d", "e"}, "other.bin"},
  };
  for (const auto& [folder, name] : files) {
    std::string relative;
    for (const auto& segment : folder) relative += segment + "/";
    const fs::path source = local_ / (relative + name);
    fs::create_directories(source.parent_path());
    test::write_random_file(source, 5000 + relative.size(), relative.size());
    ASSERT_EQ(transfer(source.string(), path(folder), name, true), CommandResult::Ok)
        << relative << name;
    EXPECT_EQ(test::sha256_of_file(served(relative + name)), test::sha256_of_file(source))
        << relative << name;
  }
  EXPECT_TRUE(fs::is_directory(served("tree/c d/e")));
  EXPECT_EQ(count_logged("PUT ", true), std::size(files));
}

// Uploads on several connections at once into one missing folder (a queue's several transfer
// slots): each connection makes the folder before its PUT, and a MKCOL that loses the race to
// another (Apache answers 403, nginx 405) finds the folder made and goes on.
TEST_P(WebDavPeerTest, UploadsOnSeveralConnectionsIntoOneMissingFolderAllArrive) {
  constexpr int kConnections = 4;
  std::vector<std::unique_ptr<webdav::WebDavBackend>> backends;
  for (int i = 0; i < kConnections; ++i) {
    backends.push_back(std::make_unique<webdav::WebDavBackend>());
    ASSERT_EQ(run(backends.back()->connect(context(), site(peer_->url(), protocol()),
                                           password(peer_->user, peer_->password))),
              CommandResult::Ok);
  }
  const fs::path source = local_ / "same.txt";
  test::write_file(source, "one of several uploads\n");
  for (int round = 0; round < 10; ++round) {
    const std::string folder = fmt::format("race-{}", round);
    std::vector<std::future<CommandResult>> uploads;
    for (int i = 0; i < kConnections; ++i) {
      TransferRequest request;
      request.local_path = source.string();
      request.remote_dir = path({folder, "inner"});
      request.remote_name = fmt::format("f{}.txt", i);
      request.settings.upload = true;
      request.settings.make_remote_dir = true;
      // The coroutine keeps its own copies: the request and context here end with the loop.
      auto upload = [](webdav::WebDavBackend& dav, CommandContext ctx,
                       TransferRequest r) -> Task<CommandResult> {
        co_return co_await dav.transfer(ctx, r);
      };
      uploads.push_back(asio::co_spawn(*runtime_.handle()->make_strand(),
                                       upload(*backends[i], context(), request), asio::use_future));
    }
    for (int i = 0; i < kConnections; ++i) {
      ASSERT_EQ(uploads[i].wait_for(60s), std::future_status::ready);
      EXPECT_EQ(uploads[i].get(), CommandResult::Ok) << folder << "/inner/f" << i << ".txt";
      EXPECT_EQ(test::read_file(served(fmt::format("{}/inner/f{}.txt", folder, i))),
                "one of several uploads\n");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, WebDavPeerTest,
                         ::testing::Values(PeerCase{test::DavServer::Apache, false},
                                           PeerCase{test::DavServer::Apache, true},
                                           PeerCase{test::DavServer::Nginx, false},
                                           PeerCase{test::DavServer::Nginx, true}),
                         [](const auto& info) {
                           return test::dav_server_name(info.param.server) +
                                  (info.param.tls ? "_tls" : "_plain");
                         });

}  // namespace
}  // namespace quillon::engine::cloud::testing
