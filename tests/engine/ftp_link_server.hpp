#pragma once
// A scripted FTP server that plays what makes symbolic links hard, for the link tests and the
// link listing bench: a tree of folders, files and links (with their target texts), every reply
// late by a set delay, a way back refused once after a link was entered, and MLSD that marks
// links without naming their targets. Connected signs a backend in to it.
#include <fmt/format.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/ftp/backend.hpp"
#include "ftp_test_harness.hpp"
#include "support/fake_ftp_server.hpp"

namespace quillon::engine::ftp::testing {

using test::FakeFtpConnection;
using test::FakeFtpServer;

inline core::ServerPath unix_path(std::string_view text) {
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

inline std::string join(const std::string& folder, const std::string& name) {
  return folder == "/" ? "/" + name : folder + "/" + name;
}

// The folder a path names, following links (at most 40 of them) or, with `follow` false,
// taking each name for what it spells; empty when there is none.
inline std::string resolve(const Tree& tree, const std::string& cwd, const std::string& text,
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

inline std::string list_text(const std::vector<Node>& nodes) {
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

inline std::string mlsd_text(const std::vector<Node>& nodes, const std::string& link_type) {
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

inline const DirEntry* entry_named(const DirListing& listing, std::string_view name) {
  for (const auto& e : listing.entries) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

// A folder of `n` links ("l0" -> "d0" …) beside their target folders, or of n files.
inline Tree folder_of(std::size_t n, bool links) {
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

}  // namespace quillon::engine::ftp::testing
