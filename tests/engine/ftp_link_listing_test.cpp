// Symbolic links in FTP listings, against a scripted server that plays what makes links hard:
// thousands of them, a slow server (every reply 50 ms late), a refused way back to the listed
// folder, links that lead to a folder above them. A listing must cost what its LIST costs;
// links are settled from what the listing itself says, and every folder is entered by its
// absolute path.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <thread>

#include "engine/ftp/backend.hpp"
#include "ftp_link_server.hpp"

namespace quillon::engine::ftp {
namespace {

using namespace std::chrono_literals;
using namespace testing;

// A listing costs what its LIST costs, however many links it holds: at 50 ms a reply, 100
// links beside their folders list in well under three times a listing of as many files, and
// every link comes out as the folder it leads to, or as the file with that file's size. LIST
// lines name the targets; where MLSD marks links without them (as pure-ftpd's "slink:" and
// ProFTPD's "symlink" do), one LIST of the folder names them.
TEST(FtpLinks, ALinkListingCostsWhatItsListCosts) {
  for (const std::string mlsd_link_type : {"", "OS.unix=slink:", "OS.unix=symlink"}) {
    SCOPED_TRACE(mlsd_link_type);
    auto timed = [&](bool links) {
      Tree tree = folder_of(100, links);
      if (links) {
        tree.folders["/top"].push_back({"real.txt", '-', "", 32});
        tree.folders["/top"].push_back({"to-real", 'l', "real.txt"});
      }
      tree.delay = 50ms;
      tree.mlsd_link_type = mlsd_link_type;
      Connected c(std::move(tree));
      const std::size_t before = c.commands_sent();
      const auto start = std::chrono::steady_clock::now();
      auto listed = c.list("/top");
      const auto took = std::chrono::steady_clock::now() - start;
      EXPECT_TRUE(listed) << c.h.log_text();
      const std::vector<std::string> all = c.peer.server.commands();
      const std::vector<std::string> sent(all.begin() + static_cast<std::ptrdiff_t>(before),
                                          all.end());
      std::vector<std::string> wanted = {"CWD /top", "PWD", "PASV"};
      if (mlsd_link_type.empty()) {
        wanted.push_back("LIST");
      } else {
        wanted.push_back("MLSD");
        if (links) wanted.insert(wanted.end(), {"PASV", "LIST -a"});
      }
      EXPECT_EQ(sent, wanted);
      if (links && listed) {
        for (std::size_t i = 0; i < 100; ++i) {
          const DirEntry* link = entry_named(*listed, "l" + std::to_string(i));
          EXPECT_TRUE(link && link->is_link && link->is_dir) << i;
        }
        const DirEntry* to_real = entry_named(*listed, "to-real");
        EXPECT_TRUE(to_real && !to_real->is_dir && to_real->size == 32u);
      }
      return std::chrono::duration<double>(took).count();
    };
    const double list_alone = timed(false);
    const double with_links = timed(true);
    std::printf("%s 100 files: %.3f s; 100 links: %.3f s\n",
                mlsd_link_type.empty() ? "LIST" : mlsd_link_type.c_str(), list_alone, with_links);
    EXPECT_LT(with_links, 3 * list_alone);
  }
}

// Ten thousand links, the last ones as settled as the first: a link to a folder of the listing
// is a folder, one to a file there has that file's size (through a further link too), and one
// whose target the listing does not hold is a link of unknown kind without the link's own
// length for a size.
TEST(FtpLinks, EveryLinkOfALargeListingIsSettledFromTheListing) {
  Tree tree = folder_of(5000, true);
  auto& top = tree.folders["/top"];
  for (std::size_t i = 0; i < 4998; ++i) {
    top.push_back({"t" + std::to_string(i), 'l', "/top/d" + std::to_string(i)});
  }
  top.push_back({"real.txt", '-', "", 32});
  top.push_back({"to-real", 'l', "real.txt"});
  top.push_back({"to-to-real", 'l', "./to-real"});
  top.push_back({"far", 'l', "/elsewhere/thing"});
  top.push_back({"self", 'l', "self"});
  Connected c(std::move(tree));
  const std::size_t before = c.commands_sent();
  auto listed = c.list("/top");
  ASSERT_TRUE(listed) << c.h.log_text();
  EXPECT_EQ(c.commands_sent() - before, 4u);
  std::size_t folders = 0;
  for (const auto& e : listed->entries) {
    if (e.is_link && e.is_dir) ++folders;
  }
  EXPECT_EQ(folders, 9998u);
  for (const char* name : {"to-real", "to-to-real"}) {
    const DirEntry* link = entry_named(*listed, name);
    ASSERT_NE(link, nullptr);
    EXPECT_FALSE(link->is_dir);
    EXPECT_FALSE(link->link_unresolved);
    EXPECT_EQ(link->size, 32u) << name;
  }
  for (const char* name : {"far", "self"}) {
    const DirEntry* link = entry_named(*listed, name);
    ASSERT_NE(link, nullptr);
    EXPECT_FALSE(link->is_dir);
    EXPECT_TRUE(link->link_unresolved) << name;
    EXPECT_EQ(link->size, std::nullopt) << name;
  }
}

// A server that refuses the way back once after a link was entered, and links that lead out
// of the listing or up to a folder above: each folder is entered by its absolute path, so
// every listing shows the folder it names.
TEST(FtpLinks, FoldersBehindLinksAreEnteredByTheirAbsolutePaths) {
  Tree tree;
  tree.folders["/"] = {{"top", 'd'}, {"a", 'd'}, {"b", 'd'}};
  tree.folders["/a"] = {{"in-a", '-', "", 1}};
  tree.folders["/b"] = {{"in-b", '-', "", 1}};
  tree.folders["/top"] = {{"l1", 'l', "../a"}, {"l2", 'l', "/b"}, {"up", 'l', ".."}};
  tree.refuse_once = "/top";
  Connected c(std::move(tree));
  auto top = c.list("/top");
  ASSERT_TRUE(top) << c.h.log_text();
  for (const char* name : {"l1", "l2", "up"}) {
    const DirEntry* link = entry_named(*top, name);
    ASSERT_NE(link, nullptr);
    EXPECT_TRUE(link->link_unresolved) << name;
  }
  auto first = c.list("/top/l1");
  ASSERT_TRUE(first) << c.h.log_text();
  EXPECT_EQ(first->path, unix_path("/a"));
  ASSERT_EQ(first->entries.size(), 1u);
  EXPECT_EQ(first->entries[0].name, "in-a");
  // Back in the listed folder is refused once; the next link is still found where it is.
  EXPECT_FALSE(c.list("/top"));
  auto second = c.list("/top/l2");
  ASSERT_TRUE(second) << c.h.log_text();
  EXPECT_EQ(second->path, unix_path("/b"));
  ASSERT_EQ(second->entries.size(), 1u);
  EXPECT_EQ(second->entries[0].name, "in-b");
  auto up = c.list("/top/up");
  ASSERT_TRUE(up) << c.h.log_text();
  EXPECT_EQ(up->path, unix_path("/"));
  for (const auto& command : c.peer.server.commands()) {
    if (command.starts_with("CWD ")) {
      EXPECT_TRUE(command.starts_with("CWD /")) << command;
    }
  }
}

}  // namespace
}  // namespace quillon::engine::ftp
