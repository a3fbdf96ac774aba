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
#include "ftp_test_harness.hpp"
#include "support/fake_ftp_server.hpp"

namespace quillon::engine::ftp {
namespace {

using namespace std::chrono_literals;
using test::FakeFtpConnection;
using test::FakeFtpServer;
using testing::FtpHarness;
using testing::loopback_site;
using testing::password_credentials;

core::ServerPath unix_path(std::string_view text) {
  return *core::server_path_parse(text, core::ServerType::Unix);
}

// A tree of folders whose entries are files, folders or links (with their target text).
struct Node {
  Node(std::string name_, char kind_, std::string target_ = {}, std::uint64_t size_ = 0)
      : name(std::move(name_)), kind(kind_), target(std::move(target_)), size(size_) {}
  std::string name;
  char kind = '-';  // '-' file, 'd' folder, 'l' link
  std::string target;
  std::uint64_t size = 0;
};

struct Tree {
  std::map<std::string, std::vector<Node>> folders;  // by absolute path
  std::chrono::milliseconds delay{0};                // before every reply
  // Refused, once, the first time after the session entered a link: the way back.
  std::string refuse_once;
  // MLSD offered, with each link marked by this type and no target (as pure-ftpd's
  // "OS.unix=slink:" and ProFTPD's "OS.unix=symlink" do); LIST still names the targets.
  std::string mlsd_link_type;
};

std::string join(const std::string& folder, const std::string& name) {
  return folder == "/" ? "/" + name : folder + "/" + name;
}

// The folder a path names, following links (at most 40 of them) or, with `follow` false,
// taking each name for what it spells; empty when there is none.
std::string resolve(const Tree& tree, const std::string& cwd, const std::string& text,
                    bool follow = true) {
  std::string at = text.starts_with('/') ? "/" : cwd;
  std::vector<std::string> parts;
  for (std::size_t p = 0; p <= text.size();) {
    const std::size_t slash = std::min(text.find('/', p), text.size());
    if (slash > p) parts.push_back(text.substr(p, slash - p));
    p = slash + 1;
  }
  int hops = 0;
  for (const auto& part : parts) {
    if (part == ".") continue;
    if (part == "..") {
      at = at == "/" ? "/" : at.substr(0, std::max<std::size_t>(1, at.rfind('/')));
      continue;
    }
    const auto folder = tree.folders.find(at);
    if (folder == tree.folders.end()) return {};
    const Node* node = nullptr;
    for (const auto& n : folder->second) {
      if (n.name == part) node = &n;
    }
    if (!node || node->kind == '-') return {};
    if (node->kind == 'l' && follow) {
      if (++hops > 40) return {};
      at = resolve(tree, at, node->target);
      if (at.empty()) return {};
    } else {
      at = join(at, part);
    }
  }
  return !follow || tree.folders.contains(at) ? at : std::string{};
}

std::string list_text(const std::vector<Node>& nodes) {
  std::string out;
  for (const auto& n : nodes) {
    if (n.kind == 'l') {
      out += fmt::format("lrwxrwxrwx 1 o g {} Jan  2  2023 {} -> {}\r\n", n.target.size(), n.name,
                         n.target);
    } else {
      out += fmt::format("{}rw-r--r-- 1 o g {} Jan  2  2023 {}\r\n", n.kind, n.size, n.name);
    }
  }
  return out;
}

std::string mlsd_text(const std::vector<Node>& nodes, const std::string& link_type) {
  std::string out;
  for (const auto& n : nodes) {
    const std::string type = n.kind == 'l' ? link_type : n.kind == 'd' ? "dir" : "file";
    const std::uint64_t size = n.kind == 'l' ? n.target.size() : n.size;
    out += fmt::format("type={};size={};modify=20230102000000; {}\r\n", type, size, n.name);
  }
  return out;
}

struct LinkServer {
  explicit LinkServer(Tree t)
      : tree(std::make_shared<Tree>(std::move(t))), server([tree = tree](FakeFtpConnection& c) {
          if (tree->mlsd_link_type.empty()) {
            c.sign_in();
          } else {
            c.sign_in({"MLSD"});
          }
          std::string cwd = "/";
          bool in_link = false;
          auto answer = [&](std::string_view line) {
            std::this_thread::sleep_for(tree->delay);
            c.reply(line);
          };
          while (auto command = c.read_command(30s)) {
            const std::string& cmd = *command;
            if (cmd.starts_with("CWD ")) {
              const std::string text = cmd.substr(4);
              if (in_link && text == tree->refuse_once) {
                tree->refuse_once.clear();
                answer("550 Not now");
                continue;
              }
              const std::string to = resolve(*tree, cwd, text);
              if (to.empty()) {
                answer("550 No such folder");
                continue;
              }
              in_link = to != resolve(*tree, cwd, text, false);
              cwd = to;
              answer("250 OK");
            } else if (cmd == "PWD") {
              answer("257 \"" + cwd + "\" is the current directory");
            } else if (cmd == "PASV") {
              const std::uint16_t port = c.listen_data();
              answer(fmt::format("227 Entering Passive Mode (127,0,0,1,{},{})", port / 256,
                                 port % 256));
            } else if (cmd == "LIST" || cmd == "LIST -a") {
              answer("150 Here it comes");
              FakeFtpConnection::send_and_close(c.accept_data(), list_text(tree->folders[cwd]));
              answer("226 Transfer complete");
            } else if (cmd == "MLSD" && !tree->mlsd_link_type.empty()) {
              answer("150 Here it comes");
              FakeFtpConnection::send_and_close(
                  c.accept_data(), mlsd_text(tree->folders[cwd], tree->mlsd_link_type));
              answer("226 Transfer complete");
            } else if (cmd == "QUIT") {
              c.reply("221 Bye");
              return;
            } else {
              answer("550 Not here");
            }
          }
        }) {}

  std::shared_ptr<Tree> tree;
  FakeFtpServer server;
};

struct Connected {
  explicit Connected(Tree tree) : peer(std::move(tree)) {
    h.set(core::OptionId::UsePasvMode, "1");
    h.new_command();
    EXPECT_EQ(h.run(backend.connect(h.ctx, loopback_site(peer.server.port()),
                                    password_credentials("u", "p"))),
              CommandResult::Ok)
        << h.log_text();
    h.clear_events();
  }
  ListResult list(std::string_view dir) {
    h.new_command();
    return h.run(backend.list(h.ctx, unix_path(dir), "", true, false, false));
  }
  std::size_t commands_sent() const { return peer.server.commands().size(); }

  LinkServer peer;
  FtpHarness h;
  FtpBackend backend;
};

const DirEntry* entry_named(const DirListing& listing, std::string_view name) {
  for (const auto& e : listing.entries) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

// A folder of `n` links ("l0" -> "d0" …) beside their target folders, or of n files.
Tree folder_of(std::size_t n, bool links) {
  Tree tree;
  auto& top = tree.folders["/top"];
  for (std::size_t i = 0; i < n; ++i) {
    const std::string id = std::to_string(i);
    if (links) {
      top.push_back({"d" + id, 'd'});
      top.push_back({"l" + id, 'l', "d" + id});
      tree.folders["/top/d" + id] = {{"inside", '-', "", 3}};
    } else {
      top.push_back({"f" + id, '-', "", 2});
      top.push_back({"g" + id, '-', "", 4});
    }
  }
  tree.folders["/"] = {{"top", 'd'}};
  return tree;
}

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
