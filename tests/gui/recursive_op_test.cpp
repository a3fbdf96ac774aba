// Recursive operations driven by a scripted server: a tree of folders with links, listed the
// way a server reports it, one command at a time.
#include "gui/walks/recursive_op.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "support/server_paths.hpp"

namespace quillon::gui {
namespace {

using engine::DirEntry;

using quillon::test::unix_path;

DirEntry file(std::string name, std::uint64_t size = 1) {
  DirEntry e;
  e.name = std::move(name);
  e.size = size;
  return e;
}
DirEntry dir(std::string name) {
  DirEntry e;
  e.name = std::move(name);
  e.is_dir = true;
  return e;
}
DirEntry dir_link(std::string name) {
  DirEntry e = dir(std::move(name));
  e.is_link = true;
  return e;
}

// Folders by path text; links by their own path text to their target. A listing of a path
// that passes through a link is answered with the target's entries under the asked path (as a
// server that lists /a/l after a CWD into the link does), or under the target's own path.
struct ScriptedServer {
  std::map<std::string, std::vector<DirEntry>> folders;
  std::map<std::string, std::string> links;
  bool report_resolved = false;
  std::vector<std::string> failing;
  // Folders the server lists only in part, with its words on the cut.
  std::map<std::string, std::string> cut_short;
  std::vector<std::string> log;  // every command, in order
  // Reported on the same session just before each answer, as another command's listing would
  // be (a refresh of the pane sent earlier): whatever it is, the walk must not take it.
  enum class Stray { None, LastFolderAgain, OtherFolder, OtherFolderFailed };
  Stray stray = Stray::None;
  std::string last_listed = "/elsewhere/never-asked";

  void send_stray(RecursiveOperation& op) const {
    switch (stray) {
      case Stray::None:
        return;
      case Stray::LastFolderAgain:
      case Stray::OtherFolder: {
        const std::string path =
            stray == Stray::LastFolderAgain ? last_listed : "/elsewhere/never-asked";
        engine::DirListing listing;
        listing.path = unix_path(path);
        listing.entries = {file("stray.txt"), dir("stray-folder")};
        EXPECT_FALSE(recursive_op_take_listing(op, listing, listing.path)) << path;
        return;
      }
      case Stray::OtherFolderFailed:
        EXPECT_FALSE(recursive_op_listing_failed(op, unix_path("/elsewhere/never-asked")));
        return;
    }
  }

  std::string resolve(std::string path) const {
    for (int round = 0; round < 1000; ++round) {
      bool changed = false;
      for (const auto& [link, target] : links) {
        if (path == link || path.starts_with(link + "/")) {
          path = target + path.substr(link.size());
          changed = true;
          break;
        }
      }
      if (!changed) break;
    }
    return path;
  }

  // Runs the operation to its end; false when it did not end within `limit` commands.
  bool run(RecursiveOperation& op, std::size_t limit = 10000) {
    for (std::size_t n = 0; n < limit; ++n) {
      auto command = recursive_op_next_command(op);
      if (!command) return recursive_op_done(op);
      answer(op, *command);
    }
    return false;
  }

  // Runs the operation as a session takes what a walk sends: every command it gives at once,
  // answered in the order sent (or the reverse), before it is asked again. `most_ahead` is the
  // largest number of listings it had outstanding.
  bool run_batched(RecursiveOperation& op, bool reversed, std::size_t& most_ahead) {
    most_ahead = 0;
    for (std::size_t n = 0; n < 10000; ++n) {
      auto commands = recursive_op_next_commands(op);
      if (commands.empty()) return recursive_op_done(op);
      most_ahead = std::max(most_ahead, op.outstanding.size());
      if (reversed) std::reverse(commands.begin(), commands.end());
      for (const auto& command : commands) answer(op, command);
    }
    return false;
  }

  void answer(RecursiveOperation& op, const engine::EngineCommand& command) {
    if (auto* list = std::get_if<engine::ListCommand>(&command)) {
      EXPECT_TRUE(list->refresh);
      EXPECT_TRUE(list->show_hidden);
      // A download's walk needs no file's own time where it costs a request each.
      EXPECT_EQ(list->for_transfer, op.kind == RecursiveKind::Download);
      const std::string asked = core::server_path_display(list->path);
      log.push_back("list " + asked);
      const std::string real = resolve(asked);
      send_stray(op);
      auto found = folders.find(real);
      if (found == folders.end() ||
          std::find(failing.begin(), failing.end(), asked) != failing.end()) {
        EXPECT_TRUE(recursive_op_listing_failed(op, list->path)) << asked;
        return;
      }
      engine::DirListing listing;
      listing.path = unix_path(report_resolved ? real : asked);
      listing.entries = found->second;
      if (const auto cut = cut_short.find(asked); cut != cut_short.end()) {
        listing.cut_short = cut->second;
      }
      EXPECT_TRUE(recursive_op_take_listing(op, listing, list->path)) << asked;
      last_listed = asked;
    } else if (auto* del = std::get_if<engine::DeleteCommand>(&command)) {
      std::string names;
      for (const auto& name : del->names) names += " " + name;
      log.push_back("delete " + core::server_path_display(del->directory) + names);
    } else if (auto* rmdir = std::get_if<engine::RmdirCommand>(&command)) {
      log.push_back("rmdir " + core::server_path_display(rmdir->parent) + " " + rmdir->name);
    } else if (auto* chmod = std::get_if<engine::ChmodCommand>(&command)) {
      log.push_back("chmod " + core::server_path_display(chmod->directory) + " " + chmod->name +
                    " " + chmod->permissions);
    } else {
      ADD_FAILURE() << "unexpected command";
    }
  }
};

std::vector<std::string> local_names(const RecursiveOperation& op, const std::string& root) {
  std::vector<std::string> out;
  for (const auto& item : op.items) {
    out.push_back(item.local_path.substr(root.size()) + " <- " +
                  core::server_path_display(item.remote_path) + " " + item.remote_name);
  }
  return out;
}

TEST(RecursiveOperation, DeleteRemovesEveryFolderAfterWhatItHoldsAndNeverEntersLinks) {
  ScriptedServer server;
  server.folders = {{"/r", {file("f1"), dir("a"), dir("b"), dir_link("ln")}},
                    {"/r/a", {file("f2"), dir("deep")}},
                    {"/r/a/deep", {file("f3")}},
                    {"/r/b", {}},
                    {"/elsewhere", {file("keep")}}};
  server.links = {{"/r/ln", "/elsewhere"}};
  auto op = recursive_op_new(RecursiveKind::Delete, unix_path("/r"), nullptr, false);
  ASSERT_TRUE(server.run(op));
  EXPECT_EQ(server.log, (std::vector<std::string>{"list /r", "list /r/a", "list /r/b",
                                                  "list /r/a/deep", "delete /r/a/deep f3",
                                                  "rmdir /r/a deep", "rmdir /r b", "delete /r/a f2",
                                                  "rmdir /r a", "delete /r f1 ln", "rmdir / r"}));
}

TEST(RecursiveOperation, DownloadsFollowLinksUnlessSkippedAndKeepFlatPutsFilesTogether) {
  struct Case {
    const char* name;
    bool skip_links;
    bool keep_flat;
    std::vector<std::string> items;
    std::vector<std::string> folders;
    std::vector<std::string> listings;  // kept for the queue: those the files are in
  };
  const std::vector<Case> cases = {
      {"links entered",
       false,
       false,
       {"/ln/y <- /t/ln y", "/sub/z <- /t/sub z", "/x <- /t x"},
       {"", "/ln", "/sub"},
       {"/t", "/t/ln", "/t/sub"}},
      {"links as files",
       true,
       false,
       {"/ln <- /t ln", "/sub/z <- /t/sub z", "/x <- /t x"},
       {"", "/sub"},
       {"/t", "/t/sub"}},
      {"keep flat",
       false,
       true,
       {"/x <- /t x", "/y <- /t/ln y", "/z <- /t/sub z"},
       {"", "", ""},
       {"/t", "/t/ln", "/t/sub"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server;
    server.folders = {{"/t", {file("x"), dir_link("ln"), dir("sub")}},
                      {"/t/sub", {file("z")}},
                      {"/o", {file("y")}}};
    server.links = {{"/t/ln", "/o"}};
    const std::string root = "/local/target";
    auto op = recursive_op_new(RecursiveKind::Download, unix_path("/t"), nullptr, c.skip_links,
                               RecursiveDownload{c.keep_flat, root});
    ASSERT_TRUE(server.run(op));
    auto items = local_names(op, root);
    std::sort(items.begin(), items.end());
    EXPECT_EQ(items, c.items);
    std::vector<std::string> folders;
    for (const auto& f : op.local_folders) folders.push_back(f.string().substr(root.size()));
    std::sort(folders.begin(), folders.end());
    EXPECT_EQ(folders, c.folders);
    std::vector<std::string> listings;
    for (const auto& kept : op.listings) {
      listings.push_back(core::server_path_display(kept.listing.path));
      EXPECT_EQ(kept.listing.entries, server.folders.at(server.resolve(listings.back())));
    }
    std::sort(listings.begin(), listings.end());
    EXPECT_EQ(listings, c.listings);
  }
}

TEST(RecursiveOperation, EmptyTreeGivesNoItemsButEveryFolderAndUnsafeNamesAreSkipped) {
  ScriptedServer server;
  server.folders = {{"/e", {dir("a"), dir(".."), file("..")}},
                    {"/e/a", {dir("b"), file("a\\b")}},
                    {"/e/a/b", {}}};
  auto op = recursive_op_new(RecursiveKind::Download, unix_path("/e"), nullptr, false,
                             RecursiveDownload{false, "/dl"});
  ASSERT_TRUE(server.run(op));
  EXPECT_TRUE(op.items.empty());
  EXPECT_TRUE(op.listings.empty());  // no file of theirs is queued
  EXPECT_EQ(op.local_folders, (std::vector<std::filesystem::path>{"/dl", "/dl/a", "/dl/a/b"}));
  for (const auto& line : server.log) EXPECT_EQ(line.find(".."), std::string::npos) << line;
}

TEST(RecursiveOperation, LinkLoopsEndWhetherReportedUnderTheTargetOrUnderEverLongerPaths) {
  for (bool resolved : {true, false}) {
    SCOPED_TRACE(resolved ? "listing reported under the target" : "under the link's own path");
    ScriptedServer server;
    server.report_resolved = resolved;
    server.folders = {{"/a", {file("f"), dir_link("l"), dir("s")}}, {"/a/s", {file("g")}}};
    server.links = {{"/a/l", "/a"}};
    auto op = recursive_op_new(RecursiveKind::Download, unix_path("/a"), nullptr, false,
                               RecursiveDownload{false, "/dl"});
    ASSERT_TRUE(server.run(op, 200));
    auto items = local_names(op, "/dl");
    std::sort(items.begin(), items.end());
    EXPECT_EQ(items, (std::vector<std::string>{"/f <- /a f", "/s/g <- /a/s g"}));
    EXPECT_LE(server.log.size(), 3u);
  }
}

TEST(RecursiveOperation, ChangingContentBehindALinkStopsAtTheDepthCap) {
  // Every pass through the link shows a folder never seen before: only the cap ends it.
  ScriptedServer server;
  server.folders = {{"/a", {dir_link("l")}}};
  auto op = recursive_op_new(RecursiveKind::Search, unix_path("/a"), nullptr, false);
  std::size_t lists = 0;
  for (std::size_t n = 0; n < 1000; ++n) {
    auto command = recursive_op_next_command(op);
    if (!command) break;
    auto& list = std::get<engine::ListCommand>(*command);
    engine::DirListing listing;
    listing.path = list.path;
    listing.entries = {dir_link("l"), file("pass" + std::to_string(lists++))};
    recursive_op_take_listing(op, listing, list.path);
  }
  EXPECT_TRUE(recursive_op_done(op));
  EXPECT_EQ(lists, kRecursiveMaxDepth + 1);
  ASSERT_FALSE(op.loops_skipped.empty());
  EXPECT_EQ(op.loops_skipped.back().segments.size(), kRecursiveMaxDepth + 2);
}

// A link whose kind the listing leaves open (an FTP link to a folder elsewhere).
DirEntry open_link(std::string name, std::optional<std::string> target = std::nullopt) {
  DirEntry e;
  e.name = std::move(name);
  e.is_link = true;
  e.link_unresolved = true;
  e.link_target = std::move(target);
  return e;
}

// A server whose folders each hold three links to "..", reported under ever longer paths or
// under the targets, with the link targets listed or not: the walk ends after a few listings,
// takes each file once and names the links it did not follow.
TEST(RecursiveOperation, LinksUpTheTreeEndTheWalkAtOnce) {
  for (bool targets : {true, false}) {
    for (bool resolved : {true, false}) {
      SCOPED_TRACE(fmt::format("targets {}, reported under the target {}", targets, resolved));
      const auto up = [&](const char* name) {
        return open_link(name, targets ? std::optional<std::string>("..") : std::nullopt);
      };
      ScriptedServer server;
      server.report_resolved = resolved;
      server.folders = {{"/", {dir("top")}},
                        {"/top", {dir("s"), up("u1"), up("u2"), up("u3"), file("t")}},
                        {"/top/s", {file("f"), up("u1"), up("u2"), up("u3")}}};
      server.links = {{"/top/u1", "/"},      {"/top/u2", "/"},      {"/top/u3", "/"},
                      {"/top/s/u1", "/top"}, {"/top/s/u2", "/top"}, {"/top/s/u3", "/top"}};
      auto op = recursive_op_new(RecursiveKind::Download, unix_path("/top"), nullptr, false,
                                 RecursiveDownload{false, "/dl"});
      ASSERT_TRUE(server.run(op, 100));
      auto items = local_names(op, "/dl");
      std::sort(items.begin(), items.end());
      EXPECT_EQ(items, (std::vector<std::string>{"/s/f <- /top/s f", "/t <- /top t"}));
      EXPECT_LE(server.log.size(), 11u);
      if (targets) {
        EXPECT_EQ(server.log.size(), 2u);
        EXPECT_EQ(op.links_walked_already.size(), 6u);
        EXPECT_EQ(recursive_op_walk_notes(op).front(),
                  "Not following the link /top/u1: the folder it leads to is already part of "
                  "this walk.");
      }
    }
  }
}

// A link to a folder naming its target, as an FTP LIST line or SFTP's READLINK does.
DirEntry dir_link_to(std::string name, std::string target) {
  DirEntry e = dir_link(std::move(name));
  e.link_target = std::move(target);
  return e;
}

// How often a walk lists, and copies, a folder that 300 links lead to, with the links' names
// sorting before the folder's or after it, on a server that names a folder entered through a
// link by its real path and on one that names it by the link's: the same copy, once, and the
// links named, whatever the order. A folder outside the walk that the links lead to is copied
// once too, under the link first by name.
TEST(RecursiveOperation, AFolderReachedByManyLinksIsWalkedOnceWhateverTheOrderOfNames) {
  struct Case {
    bool real_inside;      // the folder lies beside the links, else outside the walk
    bool links_first;      // the links come before the folder in the listing
    bool report_resolved;  // the server names the folder it entered by its real path
  };
  std::vector<Case> cases;
  for (bool inside : {true, false}) {
    for (bool first : {true, false}) {
      for (bool resolved : {true, false}) cases.push_back({inside, first, resolved});
    }
  }
  for (const Case& c : cases) {
    const std::string label =
        fmt::format("folder {}, links {}, reported under the {} path",
                    c.real_inside ? "beside the links" : "outside the walk",
                    c.links_first ? "first" : "last", c.report_resolved ? "real" : "link's");
    SCOPED_TRACE(label);
    ScriptedServer server;
    server.report_resolved = c.report_resolved;
    const std::string real = c.real_inside ? "/top/real" : "/elsewhere/real";
    const std::string target = c.real_inside ? "real" : "../elsewhere/real";
    std::vector<DirEntry> links;
    for (int i = 0; i < 300; ++i) {
      const std::string name = fmt::format("l{:03}", c.links_first ? i : 299 - i);
      links.push_back(dir_link_to(name, target));
      server.links["/top/" + name] = real;
    }
    auto& top = server.folders["/top"];
    if (c.real_inside && !c.links_first) top.push_back(dir("real"));
    top.insert(top.end(), links.begin(), links.end());
    if (c.real_inside && c.links_first) top.push_back(dir("real"));
    server.folders[real] = {file("inside.txt")};
    auto op = recursive_op_new(RecursiveKind::Download, unix_path("/top"), nullptr, false,
                               RecursiveDownload{false, "/dl"});
    ASSERT_TRUE(server.run(op));
    std::printf("  %s: %zu listings, %zu copies\n", label.c_str(), server.log.size(),
                op.items.size());
    EXPECT_EQ(server.log.size(), 2u);
    EXPECT_EQ(
        local_names(op, "/dl"),
        std::vector<std::string>{
            c.real_inside ? "/real/inside.txt <- /top/real inside.txt"
                          : "/l000/inside.txt <- " +
                                std::string(c.report_resolved ? "/elsewhere/real" : "/top/l000") +
                                " inside.txt"});
    EXPECT_EQ(op.links_walked_already.size(), c.real_inside ? 300u : 299u);
  }
}

// A relative link in a folder reached through a link leads from the folder's real path:
// /top/link -> ../real/deep and /real/deep/sib -> ../sibling is /real/sibling, not the
// /top/sibling beside the first link, and both are copied as `cp -rL` copies them. The inner
// link is as SFTP lists it (a folder) or as FTP does (its kind left open).
TEST(RecursiveOperation, ARelativeLinkBeyondALinkLeadsFromTheFoldersRealPath) {
  for (bool resolved : {true, false}) {
    for (bool kind_known : {true, false}) {
      SCOPED_TRACE(fmt::format("reported under the {} path, inner link {}",
                               resolved ? "real" : "link's", kind_known ? "a folder" : "open"));
      ScriptedServer server;
      server.report_resolved = resolved;
      server.folders = {{"/top", {dir_link_to("link", "../real/deep"), dir("sibling")}},
                        {"/top/sibling", {file("other.txt")}},
                        {"/real/deep",
                         {file("deep.txt"), kind_known ? dir_link_to("sib", "../sibling")
                                                       : open_link("sib", "../sibling")}},
                        {"/real/sibling", {file("lost.txt")}}};
      server.links = {{"/top/link", "/real/deep"}, {"/real/deep/sib", "/real/sibling"}};
      auto op = recursive_op_new(RecursiveKind::Download, unix_path("/top"), nullptr, false,
                                 RecursiveDownload{false, "/dl"});
      ASSERT_TRUE(server.run(op));
      std::vector<std::string> locals;
      for (const auto& item : op.items) locals.push_back(item.local_path);
      std::sort(locals.begin(), locals.end());
      EXPECT_EQ(locals, (std::vector<std::string>{"/dl/link/deep.txt", "/dl/link/sib/lost.txt",
                                                  "/dl/sibling/other.txt"}));
      EXPECT_TRUE(op.links_walked_already.empty());
    }
  }
}

// Every folder holds two new ones: within the depth cap that is more folders than any walk
// should take, so the walk stops at its folder bound and says so.
TEST(RecursiveOperation, AWalkStopsAtItsFolderBoundWithASentence) {
  auto op = recursive_op_new(RecursiveKind::Download, unix_path("/a"), nullptr, true,
                             RecursiveDownload{false, "/dl"});
  std::size_t lists = 0;
  while (auto command = recursive_op_next_command(op)) {
    auto& list = std::get<engine::ListCommand>(*command);
    engine::DirListing listing;
    listing.path = list.path;
    listing.entries = {dir("x"), dir("y"), file("f")};
    recursive_op_take_listing(op, listing, list.path);
    ASSERT_LE(++lists, kRecursiveMaxFolders);
  }
  EXPECT_TRUE(recursive_op_done(op));
  EXPECT_EQ(lists, kRecursiveMaxFolders);
  EXPECT_EQ(op.items.size(), kRecursiveMaxFolders);
  const auto notes = recursive_op_walk_notes(op);
  ASSERT_FALSE(notes.empty());
  EXPECT_EQ(notes.back(),
            "Stopped going through /a after 10,000 folders; the folders below them were left "
            "out.");
}

// Links of unknown kind, with links followed: one the server lists is walked as a folder, one
// it will not list is downloaded as a file; with links skipped both are files. A download of
// such a link alone does the same.
TEST(RecursiveOperation, LinksOfUnknownKindAreTriedAsFoldersAndElseTakenForFiles) {
  ScriptedServer server;
  server.folders = {{"/p", {open_link("to-dir"), open_link("to-file"), file("f")}},
                    {"/q", {file("inside")}}};
  server.links = {{"/p/to-dir", "/q"}};
  for (bool skip : {false, true}) {
    SCOPED_TRACE(skip ? "links skipped" : "links followed");
    auto op = recursive_op_new(RecursiveKind::Download, unix_path("/p"), nullptr, skip,
                               RecursiveDownload{false, "/dl"});
    ASSERT_TRUE(server.run(op));
    auto items = local_names(op, "/dl");
    std::sort(items.begin(), items.end());
    if (skip) {
      EXPECT_EQ(items, (std::vector<std::string>{"/f <- /p f", "/to-dir <- /p to-dir",
                                                 "/to-file <- /p to-file"}));
    } else {
      EXPECT_EQ(items, (std::vector<std::string>{"/f <- /p f", "/to-dir/inside <- /p/to-dir inside",
                                                 "/to-file <- /p to-file"}));
    }
  }
  for (const auto& [name, expected] : std::vector<std::pair<std::string, std::string>>{
           {"to-dir", "/inside <- /p/to-dir inside"}, {"to-file", " <- /p to-file"}}) {
    SCOPED_TRACE(name);
    auto op = recursive_op_new_link_download(unix_path("/p"), open_link(name), nullptr,
                                             "/dl/" + name, false);
    ASSERT_TRUE(server.run(op));
    EXPECT_EQ(local_names(op, "/dl/" + name), std::vector<std::string>{expected});
  }
}

// Links of unknown kind that lead round (to themselves, to each other, across folders) are
// left out with a line each, neither listed nor taken for files; a chain of links that ends in
// a folder is followed, and a link whose target the listing does not name is tried as ever.
TEST(RecursiveOperation, LinksThatLeadRoundAreLeftOutAndNamed) {
  ScriptedServer server;
  server.folders = {
      {"/p",
       {dir("q"), open_link("self", "self"), open_link("here", "there"), open_link("there", "here"),
        open_link("across", "q/back"), open_link("chain", "hop"), open_link("hop", "/r"),
        open_link("blind"), file("f")}},
      {"/p/q", {open_link("back", "../across"), file("g")}},
      {"/r", {file("inside")}}};
  server.links = {{"/p/chain", "/r"}, {"/p/hop", "/r"}};
  auto op = recursive_op_new(RecursiveKind::Download, unix_path("/p"), nullptr, false,
                             RecursiveDownload{false, "/dl"});
  ASSERT_TRUE(server.run(op));
  const auto items = local_names(op, "/dl");
  for (const char* item :
       {"/blind <- /p blind", "/chain/inside <- /p/chain inside", "/f <- /p f", "/q/g <- /p/q g"}) {
    EXPECT_NE(std::find(items.begin(), items.end(), item), items.end()) << item;
  }
  for (const auto& item : items) {
    for (const char* name : {"self", "here", "there", "across", "back"}) {
      EXPECT_EQ(item.find(name), std::string::npos) << item;
    }
  }
  for (const char* path : {"/p/self", "/p/here", "/p/there", "/p/across", "/p/q/back"}) {
    EXPECT_EQ(std::find(server.log.begin(), server.log.end(), fmt::format("list {}", path)),
              server.log.end())
        << path << " was listed";
  }
  const auto notes = recursive_op_walk_notes(op);
  for (const char* path : {"/p/self", "/p/here", "/p/there", "/p/across", "/p/q/back"}) {
    EXPECT_EQ(std::count(notes.begin(), notes.end(),
                         fmt::format("Left out \"{}\": it is a link that leads round to itself, "
                                     "never to a file or folder.",
                                     path)),
              1)
        << path;
  }
}

TEST(RecursiveOperation, FailedListingsAreNotWalkedAndTheWalkMovesOn) {
  ScriptedServer server;
  server.folders = {{"/p", {dir("bad"), dir("good"), file("f")}},
                    {"/p/bad", {file("never")}},
                    {"/p/good", {file("g")}}};
  server.failing = {"/p/bad"};
  auto op = recursive_op_new(RecursiveKind::Download, unix_path("/p"), nullptr, false,
                             RecursiveDownload{false, "/dl"});
  ASSERT_TRUE(server.run(op));
  auto items = local_names(op, "/dl");
  std::sort(items.begin(), items.end());
  EXPECT_EQ(items, (std::vector<std::string>{"/f <- /p f", "/good/g <- /p/good g"}));

  // A listing nobody asked for is ignored; a failed listing of the asked folder ends the walk.
  auto other = recursive_op_new(RecursiveKind::Search, unix_path("/p"), nullptr, false);
  engine::DirListing stray;
  stray.path = unix_path("/p");
  stray.entries = {file("x")};
  EXPECT_FALSE(recursive_op_take_listing(other, stray, stray.path));
  EXPECT_TRUE(other.search_results.empty());
  ASSERT_TRUE(recursive_op_next_command(other));
  EXPECT_TRUE(recursive_op_listing_failed(other, unix_path("/p")));
  EXPECT_TRUE(other.search_results.empty());
  EXPECT_TRUE(recursive_op_done(other));
}

// A listing the server says it cut short is a failed one: a download lacks the folder and says
// so with the server's words, and a delete leaves what it showed in place.
TEST(RecursiveOperation, AListingCutShortIsNotWalked) {
  ScriptedServer server;
  server.folders = {{"/p", {dir("big"), dir("good"), file("f")}},
                    {"/p/big", {file("a"), dir("sub")}},
                    {"/p/big/sub", {file("b")}},
                    {"/p/good", {file("g")}}};
  server.cut_short = {{"/p/big", "Output truncated to 100 matches"}};
  auto download = recursive_op_new(RecursiveKind::Download, unix_path("/p"), nullptr, false,
                                   RecursiveDownload{false, "/dl"});
  ASSERT_TRUE(server.run(download));
  auto items = local_names(download, "/dl");
  std::sort(items.begin(), items.end());
  EXPECT_EQ(items, (std::vector<std::string>{"/f <- /p f", "/good/g <- /p/good g"}));
  ASSERT_EQ(download.unlisted.size(), 1u);
  EXPECT_EQ(recursive_op_unlisted_text(download.unlisted[0]),
            "Could not list /p/big in full (the server said \"Output truncated to 100 "
            "matches\"): the folder was not copied.");
  EXPECT_EQ(download.listings.size(), 2u);

  server.log.clear();
  auto remove = recursive_op_new(RecursiveKind::Delete, unix_path("/p"), nullptr, false);
  ASSERT_TRUE(server.run(remove));
  EXPECT_EQ(server.log,
            (std::vector<std::string>{"list /p", "list /p/big", "list /p/good", "delete /p/good g",
                                      "rmdir /p good", "delete /p f", "rmdir / p"}));
}

TEST(RecursiveOperation, ListingsOfOtherFoldersOnTheSessionLeaveTheWalkAlone) {
  // The same walks, with a listing the walk did not ask for reported before each answer: the
  // folder listed last reported again (a refresh after a change), another folder, or another
  // folder's failed listing. Each walk must come out exactly as on a quiet session.
  struct Walk {
    const char* name;
    RecursiveKind kind;
    RecursivePermissions permissions;
    std::string deepest;  // what the walk does with the file of the deepest folder
  };
  const std::vector<Walk> walks = {
      {"permissions",
       RecursiveKind::Permissions,
       {true, true, "700"},
       "chmod /t/sub/deep d.txt 700"},
      {"delete", RecursiveKind::Delete, {}, "delete /t/sub/deep d.txt"},
      {"download", RecursiveKind::Download, {}, "/sub/deep/d.txt <- /t/sub/deep d.txt"},
  };
  using Stray = ScriptedServer::Stray;
  for (const Walk& walk : walks) {
    auto run = [&](Stray stray, std::vector<std::string>& items) {
      ScriptedServer server;
      server.stray = stray;
      server.folders = {{"/t", {file("a.txt"), dir("sub")}},
                        {"/t/sub", {file("c.txt"), dir("deep")}},
                        {"/t/sub/deep", {file("d.txt")}}};
      auto op = recursive_op_new(walk.kind, unix_path("/t"), nullptr, false,
                                 RecursiveDownload{false, "/dl"}, walk.permissions);
      EXPECT_TRUE(server.run(op, 100));
      items = local_names(op, "/dl");
      return server.log;
    };
    std::vector<std::string> quiet_items;
    const auto quiet = run(Stray::None, quiet_items);
    const auto& done = walk.kind == RecursiveKind::Download ? quiet_items : quiet;
    EXPECT_NE(std::find(done.begin(), done.end(), walk.deepest), done.end()) << walk.name;
    for (Stray stray : {Stray::LastFolderAgain, Stray::OtherFolder, Stray::OtherFolderFailed}) {
      SCOPED_TRACE(fmt::format("{} walk, stray {}", walk.name, static_cast<int>(stray)));
      std::vector<std::string> items;
      EXPECT_EQ(run(stray, items), quiet);
      EXPECT_EQ(items, quiet_items);
    }
  }
}

TEST(RecursiveOperation, ListingsAskedForAheadGiveTheWalkOfOneAtATime) {
  // Six folders below the start, each with a file and a folder of its own, one failing: the
  // walk asks for several listings before the first answer, never more than its bound, and
  // ends as the walk that asks for one at a time, whatever order the answers come in.
  ScriptedServer tree;
  tree.folders = {{"/t", {file("top")}}};
  for (int i = 0; i < 6; ++i) {
    const std::string d = fmt::format("/t/d{}", i);
    tree.folders["/t"].push_back(dir(fmt::format("d{}", i)));
    tree.folders[d] = {file(fmt::format("f{}", i)), dir("s")};
    tree.folders[d + "/s"] = {file("deep")};
  }
  tree.failing = {"/t/d4"};
  struct Case {
    RecursiveKind kind;
    bool reversed;
  };
  for (const Case c : {Case{RecursiveKind::Download, false}, Case{RecursiveKind::Download, true},
                       Case{RecursiveKind::Delete, false}, Case{RecursiveKind::Search, true}}) {
    SCOPED_TRACE(fmt::format("kind {} reversed {}", static_cast<int>(c.kind), c.reversed));
    auto make = [&] {
      return recursive_op_new(c.kind, unix_path("/t"), nullptr, false,
                              RecursiveDownload{false, "/dl"});
    };
    ScriptedServer one = tree;
    auto single = make();
    ASSERT_TRUE(one.run(single));
    ScriptedServer many = tree;
    auto batched = make();
    std::size_t most_ahead = 0;
    ASSERT_TRUE(many.run_batched(batched, c.reversed, most_ahead));
    EXPECT_EQ(most_ahead, kRecursiveListingsAhead);
    auto sorted = [](std::vector<std::string> v) {
      std::sort(v.begin(), v.end());
      return v;
    };
    // Every folder listed once, the failing one included and nothing below it.
    EXPECT_EQ(sorted(many.log), sorted(one.log));
    if (!c.reversed) {
      EXPECT_EQ(many.log, one.log);  // a session answers in the order asked
    }
    EXPECT_EQ(sorted(local_names(batched, "/dl")), sorted(local_names(single, "/dl")));
    EXPECT_EQ(batched.search_results.size(), single.search_results.size());
    EXPECT_EQ(batched.listings.size(), single.listings.size());
  }

  // Nothing more is asked for while the bound is reached; one answer makes room for one.
  auto op = recursive_op_new(RecursiveKind::Search, unix_path("/t"), nullptr, false);
  ASSERT_EQ(recursive_op_next_commands(op).size(), 1u);
  engine::DirListing root;
  root.path = unix_path("/t");
  root.entries = tree.folders["/t"];
  ASSERT_TRUE(recursive_op_take_listing(op, root, root.path));
  const auto ahead = recursive_op_next_commands(op);
  ASSERT_EQ(ahead.size(), kRecursiveListingsAhead);
  EXPECT_TRUE(recursive_op_next_commands(op).empty());
  EXPECT_FALSE(recursive_op_done(op));
  // An answer to the second folder asked, before the first's, is taken all the same.
  const auto& second = std::get<engine::ListCommand>(ahead[1]).path;
  engine::DirListing answer;
  answer.path = second;
  ASSERT_TRUE(recursive_op_take_listing(op, answer, second));
  EXPECT_FALSE(recursive_op_take_listing(op, answer, second));  // answered once only
  const auto next = recursive_op_next_commands(op);
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(core::server_path_display(std::get<engine::ListCommand>(next[0]).path), "/t/d4");
}

// The session ends while a download has listings asked for, folders waiting and a link to a
// folder outside the walk not followed yet: every one of them is lacking from the copy with
// the reason, what was listed stays, and the walk is done. A delete ends with nothing more
// sent and a sentence naming its folder.
TEST(RecursiveOperation, AWalkWhoseSessionEndedLacksEveryFolderNotListedYet) {
  const std::vector<DirEntry> top = {file("top"),
                                     dir("d0"),
                                     dir("d1"),
                                     dir("d2"),
                                     dir("d3"),
                                     dir("d4"),
                                     dir_link_to("out", "/elsewhere")};
  auto op = recursive_op_new(RecursiveKind::Download, unix_path("/t"), nullptr, false,
                             RecursiveDownload{false, "/dl"});
  ASSERT_EQ(recursive_op_next_commands(op).size(), 1u);
  engine::DirListing listing;
  listing.path = unix_path("/t");
  listing.entries = top;
  ASSERT_TRUE(recursive_op_take_listing(op, listing, listing.path));
  ASSERT_EQ(recursive_op_next_commands(op).size(), kRecursiveListingsAhead);
  listing.path = unix_path("/t/d1");
  listing.entries = {file("one")};
  ASSERT_TRUE(recursive_op_take_listing(op, listing, listing.path));

  recursive_op_session_ended(op);
  EXPECT_TRUE(recursive_op_done(op));
  EXPECT_FALSE(recursive_op_next_command(op));
  std::vector<std::string> lacking;
  for (const auto& folder : op.unlisted) lacking.push_back(recursive_op_unlisted_text(folder));
  std::sort(lacking.begin(), lacking.end());
  std::vector<std::string> expected;
  for (const char* folder : {"/t/d0", "/t/d2", "/t/d3", "/t/d4", "/t/out"}) {
    expected.push_back(fmt::format(
        "Could not list {} (the connection to the server has ended): the folder was not copied.",
        folder));
  }
  EXPECT_EQ(lacking, expected);
  auto items = local_names(op, "/dl");
  std::sort(items.begin(), items.end());
  EXPECT_EQ(items, (std::vector<std::string>{"/d1/one <- /t/d1 one", "/top <- /t top"}));

  ScriptedServer server;
  server.folders = {{"/t", {file("a"), dir("sub")}}, {"/t/sub", {file("b")}}};
  auto remove = recursive_op_new(RecursiveKind::Delete, unix_path("/t"), nullptr, false);
  for (int listed = 0; listed < 2; ++listed) {
    auto command = recursive_op_next_command(remove);
    ASSERT_TRUE(command);
    server.answer(remove, *command);
  }
  ASSERT_TRUE(recursive_op_next_command(remove));  // the first deletion, never sent
  recursive_op_session_ended(remove);
  EXPECT_TRUE(recursive_op_done(remove));
  EXPECT_FALSE(recursive_op_next_command(remove));
  EXPECT_TRUE(remove.unlisted.empty());
  EXPECT_EQ(recursive_op_session_ended_text(remove),
            "Stopped going through /t: the connection to the server has ended.");
}

TEST(RecursiveOperation, PermissionsLeaveLinksAloneAndNameThem) {
  for (bool skip_links : {false, true}) {
    SCOPED_TRACE(skip_links ? "links as files" : "links entered");
    ScriptedServer server;
    DirEntry file_link = file("fl");
    file_link.is_link = true;
    server.folders = {{"/w", {file("a"), dir_link("ln"), file_link, dir("d")}}, {"/w/d", {}}};
    server.links = {{"/w/ln", "/elsewhere"}};
    auto op = recursive_op_new(RecursiveKind::Permissions, unix_path("/w"), nullptr, skip_links, {},
                               RecursivePermissions{true, true, "600"});
    ASSERT_TRUE(server.run(op));
    EXPECT_EQ(server.log, (std::vector<std::string>{"list /w", "chmod /w a 600", "chmod /w d 600",
                                                    "list /w/d"}));
    EXPECT_EQ(op.links_unchanged,
              (std::vector<core::ServerPath>{unix_path("/w/ln"), unix_path("/w/fl")}));
  }
  EXPECT_EQ(recursive_op_link_unchanged_text(unix_path("/w/ln")),
            "Left /w/ln unchanged: it is a link, and its access rights are its target's.");
}

TEST(RecursiveOperation, PermissionsAndSearchFollowTheirFlagsAndFilter) {
  ScriptedServer server;
  server.folders = {{"/w", {file("a.txt"), dir("nomatch"), dir_link("ln")}},
                    {"/w/nomatch", {file("b.txt"), file("c.bin")}}};
  auto chmod = recursive_op_new(RecursiveKind::Permissions, unix_path("/w"), nullptr, false, {},
                                RecursivePermissions{true, false, "644"});
  ASSERT_TRUE(server.run(chmod));
  EXPECT_EQ(server.log,
            (std::vector<std::string>{"list /w", "chmod /w a.txt 644", "list /w/nomatch",
                                      "chmod /w/nomatch b.txt 644", "chmod /w/nomatch c.bin 644"}));

  server.log.clear();
  auto search = recursive_op_new(
      RecursiveKind::Search, unix_path("/w"),
      [](const core::ServerPath&, const DirEntry& e) { return e.name.ends_with(".txt"); }, true);
  ASSERT_TRUE(server.run(search));
  std::vector<std::string> found;
  for (const auto& [folder, entry] : search.search_results)
    found.push_back(core::server_path_display(folder) + " " + entry.name);
  EXPECT_EQ(found, (std::vector<std::string>{"/w a.txt", "/w/nomatch b.txt"}));

  search.stopped = true;
  EXPECT_FALSE(recursive_op_next_command(search));
}

}  // namespace
}  // namespace quillon::gui
