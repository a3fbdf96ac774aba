// Folders of many files on loopback: a tree of 1,000 files of 4 KiB in 10 folders ("small") and
// one of 100 files of 1 MiB ("large"), each downloaded and uploaded three ways against the same
// server in the same run:
// - the window: the folder's row clicked in its pane, then Download or Upload as the pane's
//   menu gives them, run through the tab's walk of the folder, the queue, its sessions and the
//   window's event handling in headless frames at the window's own frame pacing, timed from
//   the command until the queue has finished every file (bench/window_bench.hpp);
// - the engine alone: as many connected backends as the queue runs sessions at the default
//   settings ("Number of Transfers"), and for a download one more that lists the remote
//   folders as the tab's walk does, each folder's files shared out between the others once it
//   is listed; for an upload the local folders read and the remote ones made first (and, where
//   the service looks at what holds an upload's name, each listed once, as the queue's session
//   lists it for its uploads), then the files shared out; each backend moving one file after
//   another;
// - the command-line client at its defaults: OpenSSH's `sftp -r` (SFTP), `lftp mirror` and
//   `mirror -R` with --parallel set to the queue's number of transfers (FTP), `smbclient` with
//   `recurse; mget *` and `mput *` (SMB), and curl over the same files with as many transfers
//   at once (WebDAV on Apache, S3 on s3rver behind its signature-checking front; curl is given
//   the files' names where the others list the folders).
// The rounds alternate the window and the engine (the one first that went second before), then
// the client. A download's target is removed before its round and the page cache written out;
// an upload goes to a folder of its own in every round. Every result is compared byte for byte
// with the source after its round (not timed), an upload on the server's disk (or fetched back
// with curl from S3) and then removed. The clients' connect and
// sign-in (a run that only does that) is taken off their times, as the window and the engine
// are connected already after the first round.
//
//   bench_many_files [sftp|ftp|smb|webdav|s3 ...] [--rounds=N] [--tree=small|large|huge]
//                    [--only=download|upload] [--road=window|engine|client] [--delay=MS]
//                    [--listings]
//
// --tree=huge is a folder of one file of 100 MiB. --listings gives, in place of the trees, the
// first listing after connect and a fresh listing of a folder of 10,000 files, engine and client.
// --delay puts a relay between every client and the server (SFTP, FTP with its data connections,
// SMB, WebDAV, S3) that holds each direction's bytes for MS milliseconds, as a network with that
// latency does (bench/delay_relay.py), and the line gives each road's round trips through it: its
// request bursts (bytes from the client after bytes from the server) and its new connections. The
// client's connect and sign-in is taken off its count as off its time.
//
// One line per protocol, tree and direction gives the three medians with files per second, the
// ratios window/engine, window/client and engine/client (throughput: above 1 the first is the
// faster), the CPU seconds of each road and of the server for it, the window's frames per second
// and the share of its time spent inside frames, and the load average.
#include <fmt/format.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_session.hpp"
#include "core/options.hpp"
#include "core/server.hpp"
#include "delay_relay.hpp"
#include "engine/cloud/services.hpp"
#include "engine/factory.hpp"
#include "engine/listing_cache.hpp"
#include "gui/app_command.hpp"
#include "gui/shell/commands.hpp"
#include "gui/state/app_state.hpp"
#include "gui/tabs/connect.hpp"
#include "gui/tabs/local_folder.hpp"
#include "object_store_curl.hpp"
#include "queue/manager.hpp"
#include "queue/persist.hpp"
#include "side_by_side.hpp"
#include "storage/trust_store.hpp"
#include "support/apache_peer.hpp"
#include "support/ftp_peers.hpp"
#include "support/s3_peer.hpp"
#include "support/smb_peer.hpp"
#include "support/ssh_peer.hpp"
#include "support/temp_dir.hpp"
#include "window_bench.hpp"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace quillon;
using bench::seconds_since;
using Clock = std::chrono::steady_clock;

// --road: the one road that runs, none named running all three.
std::string g_road;
// --delay: the milliseconds each way of the relay every connection passes; 0 for none.
int g_delay_ms = 0;

// A tree of files: `folders` folders ("d0", "d1", ...) of `files` files each, or with no folders
// the files right in the tree's folder.
struct TreeShape {
  std::string name;
  int folders = 0;
  int files = 0;
  std::uint64_t size = 0;

  int file_count() const { return std::max(folders, 1) * files; }
  std::uint64_t bytes() const { return static_cast<std::uint64_t>(file_count()) * size; }
  std::vector<std::string> folder_names() const {
    std::vector<std::string> out;
    for (int d = 0; d < folders; ++d) out.push_back(fmt::format("d{}", d));
    return out;
  }
  // Every file's path inside the tree, "d3/f042.bin" or "f042.bin".
  std::vector<std::string> file_paths() const {
    std::vector<std::string> out;
    const auto in = folder_names();
    for (int d = 0; d < std::max(folders, 1); ++d) {
      for (int f = 0; f < files; ++f) {
        out.push_back(folders == 0 ? fmt::format("f{:03}.bin", f)
                                   : fmt::format("{}/f{:03}.bin", in[d], f));
      }
    }
    return out;
  }
  std::string title() const {
    return folders == 0
               ? fmt::format("{} files of {} KiB", files, size >> 10)
               : fmt::format("{} files of {} KiB in {} folders", file_count(), size >> 10, folders);
  }
};

const TreeShape kSmall{"small", 10, 100, 4 << 10};
const TreeShape kLarge{"large", 0, 100, 1 << 20};
// One file of 100 MiB.
const TreeShape kHuge{"huge", 0, 1, 100 << 20};

void make_tree(const fs::path& root, const TreeShape& tree) {
  std::uint64_t seed = 1;
  for (const auto& folder : tree.folder_names()) fs::create_directories(root / folder);
  fs::create_directories(root);
  for (const auto& file : tree.file_paths())
    test::write_random_file(root / file, tree.size, seed++);
}

// Throws unless `got` holds exactly the tree's files with the bytes of those in `want`.
void compare_trees(const fs::path& got, const fs::path& want, const TreeShape& tree,
                   std::string_view what) {
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(got)) files += entry.is_regular_file();
  if (files != static_cast<std::size_t>(tree.file_count())) {
    throw std::runtime_error(
        fmt::format("{}: {} files where {} were sent", what, files, tree.file_count()));
  }
  for (const auto& file : tree.file_paths()) {
    if (!bench::same_bytes(got / file, want / file)) {
      throw std::runtime_error(fmt::format("{}: {} differs from its source", what, file));
    }
  }
}

// The name of an upload's folder: "up-small" (the engine's and the client's source), or that
// of one road's round, "up-small-w1" (the window's first).
std::string upload_name(const TreeShape& tree, std::string_view road, int round) {
  return road.empty() ? "up-" + tree.name : fmt::format("up-{}-{}{}", tree.name, road, round);
}

// What one protocol's run needs: the site the window and the engine sign in to, the remote
// folder that holds each tree to download and receives the uploads, the command-line client,
// and the server's side of each tree.
struct Road {
  std::string name;
  core::Site site;
  core::ServerPath folder;
  pid_t server = 0;
  std::string client_name;
  // The folder on the server's disk that `folder` is, where the server keeps its files there.
  std::optional<fs::path> served;
  // The client moving the tree `local` (a local folder) to or from the remote folder `remote`
  // (a name in `folder`); the seconds it took.
  std::function<double(bool upload, const TreeShape& tree, const fs::path& local,
                       const std::string& remote)>
      client;
  bench::Sample client_start;
  // The client's run that only connects and signs in (none where its time is not taken off).
  std::function<double()> client_start_run;
  std::function<void(storage::TrustStore&)> trust;
  // The client listing the remote folder `remote` (a name in `folder`, empty for `folder`
  // itself), connect and sign-in included; the seconds it took.
  std::function<double(const std::string& remote)> client_list;
  // Where `served` is not: the remote tree `remote` fetched into `to` with curl.
  std::function<void(const std::string& remote, const TreeShape&, const fs::path& to)> fetch;
};

using bench::Peers;

// The port a client connects to for the server's `port`: the relay's in a delayed run (`ftp`:
// its passive data connections relayed too), the server's own otherwise.
using Through = std::function<std::uint16_t(std::uint16_t port, bool ftp)>;

Road sftp_road(Peers& peers, const fs::path& dir, const Through& through) {
  peers.sshd = bench::start_sshd_with_key(dir);
  const fs::path remote = bench::make_account_folder(peers, "many-files");
  const std::uint16_t port = through(peers.sshd->port(), false);

  Road road;
  road.name = "sftp";
  road.site = bench::password_site(core::kProtocolSftp, "127.0.0.1", port, test::kSshTestUser,
                                   test::kSshTestPassword);
  road.folder = bench::unix_path(remote.string());
  road.server = peers.sshd->pid();
  road.served = remote;
  road.client_name = "OpenSSH sftp -r";
  const auto batch = [dir, port](const std::string& commands) {
    return bench::openssh_sftp_batch(dir, port, commands);
  };
  road.client = [batch, remote](bool upload, const TreeShape&, const fs::path& local,
                                const std::string& name) {
    return bench::time_program(
        batch(upload ? fmt::format("put -r {} {}\n", local.string(), (remote / name).string())
                     : fmt::format("get -r {} {}\n", (remote / name).string(), local.string())));
  };
  road.client_start_run = [batch] { return bench::time_program(batch("pwd\n")); };
  road.client_list = [batch, remote](const std::string& name) {
    return bench::time_program(batch(fmt::format("ls -l {}\n", (remote / name).string())));
  };
  road.client_start = bench::client_start_cost(road.client_start_run, peers.sshd->pid());
  road.trust = bench::trust_host_keys(*peers.sshd, port);
  return road;
}

Road ftp_road(Peers& peers, int transfers, const Through& through) {
  peers.ftp = test::start_vsftpd();
  test::FtpPeer& peer = *peers.ftp;
  const std::uint16_t port = through(peer.port(), true);
  Road road;
  road.name = "ftp";
  road.site =
      bench::password_site(core::kProtocolInsecureFtp, peer.host(), port, peer.user, peer.password);
  road.folder = bench::unix_path(peer.writable_remote);
  road.server = peer.server->pid();
  road.served = peer.writable;
  road.client_name = fmt::format("lftp mirror --parallel={}", transfers);
  const auto lftp = [host = peer.host(), port,
                     login = peer.user + "," + peer.password](const std::string& command) {
    return std::vector<std::string>{
        "lftp", "-c",
        fmt::format("set ftp:ssl-allow no; set net:max-retries 1; open -u {} -p {} {}; {}", login,
                    port, host, command)};
  };
  const std::string base = peer.writable_remote == "/" ? "" : peer.writable_remote;
  road.client = [lftp, base, transfers](bool upload, const TreeShape&, const fs::path& local,
                                        const std::string& name) {
    const std::string remote = base + "/" + name;
    return bench::time_program(lftp(
        upload ? fmt::format("mirror -R --parallel={} {} {}", transfers, local.string(), remote)
               : fmt::format("mirror --parallel={} {} {}", transfers, remote, local.string())));
  };
  road.client_start_run = [lftp, folder = peer.writable_remote] {
    return bench::time_program(lftp("cd " + folder));
  };
  road.client_list = [lftp, base](const std::string& name) {
    return bench::time_program(lftp(fmt::format("ls {}/{}", base, name)));
  };
  road.client_start = bench::client_start_cost(road.client_start_run, peer.server->pid());
  return road;
}

Road smb_road(Peers& peers, const fs::path& dir, const Through& through) {
  if (auto why = test::smbd_unavailable()) throw std::runtime_error(*why);
  peers.smb = std::make_unique<test::SmbPeer>(test::SmbdOptions{.signing = "mandatory"});
  const std::uint16_t port = through(peers.smb->port(), false);
  Road road;
  road.name = "smb";
  road.site = bench::password_site(core::kProtocolSmb, "127.0.0.1", port, test::kSmbTestUser,
                                   test::kSmbTestPassword);
  road.folder = bench::unix_path(fmt::format("/{}", test::kSmbShare));
  road.server = peers.smb->pid();
  road.served = peers.smb->share_dir();
  road.client_name = "smbclient recurse mget/mput";
  const auto command = [dir, port](const std::string& commands) {
    return bench::smbclient_command(dir, port, commands);
  };
  road.client = [command](bool upload, const TreeShape&, const fs::path& local,
                          const std::string& name) {
    if (upload) {
      return bench::time_program(command(fmt::format(
          "prompt OFF; recurse ON; mkdir {0}; cd {0}; lcd {1}; mput *", name, local.string())));
    }
    // The folder mget fills (not timed: one mkdir).
    fs::create_directories(local);
    return bench::time_program(command(
        fmt::format("prompt OFF; recurse ON; cd {}; lcd {}; mget *", name, local.string())));
  };
  road.client_start_run = [command] { return bench::time_program(command("pwd")); };
  road.client_list = [command](const std::string& name) {
    return bench::time_program(command(name.empty() ? "ls" : fmt::format("cd {}; ls", name)));
  };
  road.client_start = bench::client_start_cost(road.client_start_run, peers.smb->pid());
  return road;
}

// curl moving a tree's files, as many at once as the queue moves: a config file of one
// transfer per file (the folders made first, where the server needs them made).
double curl_tree(const std::vector<std::string>& common, bool upload, const fs::path& local,
                 const std::string& base_url, const TreeShape& tree, int transfers,
                 const fs::path& work, const std::vector<std::string>& make_folders = {}) {
  const auto started = Clock::now();
  if (!make_folders.empty()) {
    std::vector<std::string> mkcol = common;
    mkcol.insert(mkcol.end(), {"-X", "MKCOL"});
    mkcol.insert(mkcol.end(), make_folders.begin(), make_folders.end());
    bench::run_curl(mkcol);
  }
  std::string config;
  for (const auto& file : tree.file_paths()) {
    if (upload) {
      config += fmt::format("upload-file = \"{}\"\nurl = \"{}/{}\"\n", (local / file).string(),
                            base_url, file);
    } else {
      config += fmt::format("url = \"{}/{}\"\noutput = \"{}\"\n", base_url, file,
                            (local / file).string());
    }
  }
  test::write_file(work / "curl-files.conf", config);
  std::vector<std::string> args = common;
  args.insert(args.end(), {"--parallel", "--parallel-max", std::to_string(transfers),
                           "--create-dirs", "-K", (work / "curl-files.conf").string()});
  bench::run_curl(args);
  return seconds_since(started);
}

Road webdav_road(Peers& peers, const fs::path& dir, int transfers, const Through& through) {
  peers.apache = test::start_apache();
  test::ApachePeer& apache = *peers.apache;
  const std::uint16_t port = through(apache.port(), false);
  Road road;
  road.name = "webdav";
  road.site = bench::password_site(core::kProtocolWebDav, fmt::format("127.0.0.1:{}", port), 0,
                                   apache.user, apache.password);
  road.trust = bench::trust_plain_http(port);
  road.folder = core::server_path_root(core::ServerType::Unix);
  road.server = apache.server->pid();
  road.served = apache.root;
  road.client_name = fmt::format("curl --parallel-max {}", transfers);
  const std::vector<std::string> common = {"-u", apache.user + ":" + apache.password};
  const std::string url = fmt::format("http://127.0.0.1:{}", port);
  road.client = [=](bool upload, const TreeShape& tree, const fs::path& local,
                    const std::string& name) {
    std::vector<std::string> folders;
    if (upload) {
      folders.push_back(fmt::format("{}/{}/", url, name));
      for (const auto& f : tree.folder_names())
        folders.push_back(fmt::format("{}/{}/{}/", url, name, f));
    }
    return curl_tree(common, upload, local, url + "/" + name, tree, transfers, dir, folders);
  };
  road.client_list = [=](const std::string& name) {
    std::vector<std::string> args = common;
    args.insert(args.end(), {"-X", "PROPFIND", "-H", "Depth: 1", "-o", "/dev/null",
                             fmt::format("{}/{}{}", url, name, name.empty() ? "" : "/")});
    const auto started = Clock::now();
    bench::run_curl(args);
    return seconds_since(started);
  };
  return road;
}

Road s3_road(Peers& peers, const fs::path& dir, int transfers, const Through& through) {
  peers.s3 = std::make_unique<test::S3Peer>();
  test::S3Peer& peer = *peers.s3;
  const std::uint16_t port = through(peer.port(), false);
  const std::string endpoint = fmt::format("http://127.0.0.1:{}", port);
  Road road;
  road.name = "s3";
  road.trust = bench::trust_plain_http(port);
  road.site =
      bench::password_site(core::kProtocolS3, endpoint, 0, peer.access_key(), peer.secret_key());
  core::server_set_extra_setting(road.site.server, "provider", "Other");
  road.folder = bench::unix_path("/quillon");
  road.server = peer.pid();
  road.client_name = fmt::format("curl --parallel-max {}", transfers);
  const bench::S3Curl curl{endpoint, "quillon", peer.access_key(), peer.secret_key()};
  road.client = [=](bool upload, const TreeShape& tree, const fs::path& local,
                    const std::string& name) {
    return curl_tree(curl.signing(), upload, local, curl.url(name), tree, transfers, dir);
  };
  road.fetch = [=](const std::string& name, const TreeShape& tree, const fs::path& to) {
    curl_tree(curl.signing(), false, to, curl.url(name), tree, transfers, dir);
  };
  return road;
}

// The server of one protocol and the road to it, through a relay kept in `relay` when the run is
// delayed.
Road start_road(const std::string& name, Peers& peers, const fs::path& dir, int transfers,
                std::unique_ptr<bench::DelayRelay>& relay) {
  const Through through = [&](std::uint16_t port, bool ftp) {
    if (g_delay_ms == 0) return port;
    relay = std::make_unique<bench::DelayRelay>(port, g_delay_ms, ftp);
    return relay->port();
  };
  if (name == "sftp") return sftp_road(peers, dir, through);
  if (name == "ftp") return ftp_road(peers, transfers, through);
  if (name == "smb") return smb_road(peers, dir, through);
  if (name == "webdav") return webdav_road(peers, dir, transfers, through);
  if (name == "s3") return s3_road(peers, dir, transfers, through);
  throw std::runtime_error("no such protocol: " + name);
}

// The requests of one run, handed to the engine's backends as they come: a download's walk
// adds each folder's files while the backends move those before them.
class RequestFeed {
 public:
  void add(std::vector<engine::TransferRequest> more) {
    {
      std::lock_guard lock(mutex_);
      for (auto& request : more) requests_.push_back(std::move(request));
    }
    changed_.notify_all();
  }
  // No more requests come.
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    changed_.notify_all();
  }
  // The request at `i` once it is there; null when the feed closed before it.
  const engine::TransferRequest* wait_for(std::size_t i) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return i < requests_.size() || closed_; });
    return i < requests_.size() ? &requests_[i] : nullptr;
  }
  // The request at `i` if it is there already.
  const engine::TransferRequest* peek(std::size_t i) {
    std::lock_guard lock(mutex_);
    return i < requests_.size() ? &requests_[i] : nullptr;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<engine::TransferRequest> requests_;  // a deque: what was handed out stays put
  bool closed_ = false;
};

// The engine alone: `transfers` connected backends, each on a strand of its own with a context
// as a session's, sharing the runtime, the options, the speed limiter and the event channel,
// and (`walks`) one more that walks the remote folders of a download, as the window's tab does.
class Engine {
 public:
  Engine(const Road& road, int transfers, const fs::path& config, bool walks = true) {
    core::options_set_string(*session_.options_, core::OptionId::Timeout, bench::kTimeout);
    auto trust = std::make_shared<storage::TrustStore>(session_.options_, config);
    if (road.trust) road.trust(*trust);
    session_.ctx_.trust_store = trust;
    for (int i = 0; i < transfers + (walks ? 1 : 0); ++i) {
      Worker& w = i == transfers ? walker_ : workers_.emplace_back();
      w.strand = *session_.runtime_.handle()->make_strand();
      w.ctx = session_.ctx_;
      w.ctx.step_host = engine::make_step_host(w.strand);
      w.ctx.prompt_lock = std::make_shared<engine::PromptLock>();
      w.backend = engine::make_backend(road.site.server.protocol);
      if (!w.backend) throw std::runtime_error("no backend for " + road.name);
      const auto& service = engine::cloud::cloud_service(road.site.server.protocol);
      looks_before_upload_ = service.make_backend && !service.flows.skips_upload_target_look;
      if (run(w, w.backend->connect(w.ctx, road.site.server, road.site.credentials)) !=
          engine::CommandResult::Ok) {
        throw std::runtime_error("the engine could not connect:\n" + session_.drain_log());
      }
    }
    session_.drain_log();
  }

  engine::Backend& backend() { return *workers_.front().backend; }
  const engine::CommandContext& ctx() { return workers_.front().ctx; }
  template <class T>
  T run(asio::awaitable<T> task) {
    return run(workers_.front(), std::move(task));
  }
  // The walking backend's.
  engine::Backend& walker() { return *walker_.backend; }
  const engine::CommandContext& walker_ctx() { return walker_.ctx; }
  template <class T>
  T run_walker(asio::awaitable<T> task) {
    return run(walker_, std::move(task));
  }
  std::string drain_log() { return session_.drain_log(); }
  // Whether the backend looks at what holds an upload's name before it sends the file.
  bool looks_before_upload() const { return looks_before_upload_; }

  void transfer_all(const std::vector<engine::TransferRequest>& requests) {
    RequestFeed feed;
    feed.add(requests);
    feed.close();
    transfer_all(feed);
  }

  // Every request of the feed run, shared out between the backends in order as it comes;
  // throws with the log when one fails. Each backend sees the request it runs next when it is
  // there, as a session shows a backend the transfer queued behind the running one.
  void transfer_all(RequestFeed& feed) {
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    for (Worker& w : workers_) {
      threads.emplace_back([&, worker = &w] {
        std::optional<std::size_t> upcoming;
        std::shared_ptr<engine::StartedAhead> started;
        while (!failed) {
          const std::size_t i = upcoming ? *std::exchange(upcoming, std::nullopt) : next++;
          const engine::TransferRequest* request = feed.wait_for(i);
          if (!request) break;
          worker->ctx.started_ahead = std::exchange(started, nullptr);
          worker->ctx.ahead = std::make_shared<engine::TransferAhead>();
          worker->ctx.ahead->next = [&]() -> const engine::TransferRequest* {
            if (!upcoming) upcoming = next++;
            return feed.peek(*upcoming);
          };
          if (run(*worker, worker->backend->transfer(worker->ctx, *request)) !=
              engine::CommandResult::Ok) {
            failed = true;
          }
          started = std::move(worker->ctx.ahead->started);
        }
        worker->ctx.ahead.reset();
        worker->ctx.started_ahead.reset();
      });
    }
    for (auto& t : threads) t.join();
    if (failed) throw std::runtime_error("the engine's transfer failed:\n" + drain_log());
    drain_log();
  }

 private:
  struct Worker {
    asio::any_io_executor strand;
    engine::CommandContext ctx;
    engine::BackendPtr backend;
  };
  template <class T>
  T run(Worker& w, asio::awaitable<T> task) {
    return asio::co_spawn(w.strand, engine::run_hosted_command(w.ctx, std::move(task)),
                          asio::use_future)
        .get();
  }

  bench::BenchSession session_;
  std::deque<Worker> workers_;
  Worker walker_;
  bool looks_before_upload_ = false;
};

engine::TransferRequest file_request(std::string local, core::ServerPath dir, std::string name,
                                     bool upload, std::optional<std::uint64_t> size) {
  engine::TransferRequest r;
  r.local_path = std::move(local);
  r.remote_dir = std::move(dir);
  r.remote_name = std::move(name);
  r.size = size;
  r.settings.upload = upload;
  r.settings.make_remote_dir = upload;
  return r;
}

// The engine's download of the remote tree `remote` into `local`: its folders listed one after
// another by the walking backend, for a transfer as the window's walk lists them, each
// folder's files going to the other backends once it is listed.
double engine_download(Engine& engine, const core::ServerPath& remote, const fs::path& local) {
  const auto started = Clock::now();
  engine::CommandContext walk = engine.walker_ctx();
  walk.listing_for_transfer = true;
  RequestFeed feed;
  std::string walk_failure;
  std::thread walker([&] {
    std::deque<std::pair<core::ServerPath, fs::path>> folders{{remote, local}};
    while (!folders.empty()) {
      auto [folder, into] = std::move(folders.front());
      folders.pop_front();
      auto listing = engine.run_walker(engine.walker().list(walk, folder, "", true, false, false));
      if (!listing) {
        walk_failure = "the engine could not list:\n" + engine.drain_log();
        break;
      }
      std::vector<engine::TransferRequest> requests;
      for (const engine::DirEntry& e : listing->entries) {
        if (e.is_dir) {
          folders.emplace_back(*core::server_path_child(folder, e.name), into / e.name);
        } else {
          requests.push_back(file_request((into / e.name).string(), folder, e.name, false, e.size));
        }
      }
      feed.add(std::move(requests));
    }
    feed.close();
  });
  try {
    engine.transfer_all(feed);
  } catch (...) {
    walker.join();
    throw;
  }
  walker.join();
  if (!walk_failure.empty()) throw std::runtime_error(walk_failure);
  return seconds_since(started);
}

// The engine's upload of the local tree `local` as the remote folder `remote`: the local
// folders read, the remote ones made, then the files.
double engine_upload(Engine& engine, const fs::path& local, const core::ServerPath& remote) {
  const auto started = Clock::now();
  std::vector<engine::TransferRequest> requests;
  std::vector<core::ServerPath> folders{remote};
  for (const auto& entry : fs::recursive_directory_iterator(local)) {
    core::ServerPath path = remote;
    for (const auto& part : entry.path().lexically_relative(local)) {
      path = *core::server_path_child(path, part.string());
    }
    if (entry.is_directory()) {
      folders.push_back(std::move(path));
    } else if (entry.is_regular_file()) {
      requests.push_back(file_request(entry.path().string(), *core::server_path_parent(path),
                                      entry.path().filename().string(), true, entry.file_size()));
    }
  }
  for (const auto& folder : folders) {
    if (engine.run(engine.backend().mkdir(engine.ctx(), folder)) != engine::CommandResult::Ok) {
      throw std::runtime_error("the engine could not make a folder:\n" + engine.drain_log());
    }
  }
  if (engine.looks_before_upload()) {
    // The queue's session lists each folder once before its uploads and answers the backend's
    // look at each name from that listing: so does the engine here.
    engine::ListingCache listed;
    for (const auto& folder : folders) {
      auto listing =
          engine.run(engine.backend().list(engine.ctx(), folder, "", true, false, false));
      if (!listing) throw std::runtime_error("the engine could not list:\n" + engine.drain_log());
      listed.store(std::move(*listing), engine::ListingCache::Clock::now());
    }
    for (auto& request : requests) {
      request.listed_namesakes = engine::listed_namesakes(listed, engine.ctx(), request.remote_dir,
                                                          request.remote_name, std::nullopt);
    }
  }
  engine.transfer_all(requests);
  return seconds_since(started);
}

// Removes the remote tree `name` through the engine (a server whose disk is not here).
void engine_remove_tree(Engine& engine, const core::ServerPath& parent, const std::string& name) {
  const core::ServerPath folder = *core::server_path_child(parent, name);
  auto listing = engine.run(engine.backend().list(engine.ctx(), folder, "", true, false, false));
  if (!listing) return;
  std::vector<std::string> files;
  for (const engine::DirEntry& e : listing->entries) {
    if (e.is_dir) {
      engine_remove_tree(engine, folder, e.name);
    } else {
      files.push_back(e.name);
    }
  }
  if (!files.empty()) (void)engine.run(engine.backend().delete_files(engine.ctx(), folder, files));
  (void)engine.run(engine.backend().rmdir(engine.ctx(), parent, name));
  engine.drain_log();
}

struct Figure {
  std::string title;
  std::string client_name;
  std::vector<bench::Sample> window, engine, client;
  std::vector<double> frames_per_second;
  std::vector<double> frame_share;  // of the window road's time spent inside frames
  // The round trips each road's runs took through the relay.
  std::map<std::string, std::vector<double>, std::less<>> round_trips;
  double load_low = 1e9, load_high = 0;
  std::vector<std::string> failures;
};

std::string figure_line(const Figure& f, const TreeShape& tree) {
  using bench::median_of;
  const double w = median_of(f.window, &bench::Sample::seconds);
  const double e = median_of(f.engine, &bench::Sample::seconds);
  const double c = median_of(f.client, &bench::Sample::seconds);
  const double n = tree.file_count();
  std::string line = fmt::format(
      "{}: window {:.3f} s, engine {:.3f} s, {} {:.3f} s ({:.0f} / {:.0f} / {:.0f} files/s); "
      "window/engine {:.2f}x, window/client {:.2f}x, engine/client {:.2f}x; CPU: window {:.2f} "
      "s, engine {:.2f} s, client {:.2f} s; server CPU: window {:.2f} s, engine {:.2f} s, client "
      "{:.2f} s; {:.0f} frames/s, {:.1f}% of the time in frames; median of {}, load average "
      "{:.1f}-{:.1f}",
      f.title, w, e, f.client_name, c, n / w, n / e, n / c, e / w, c / w, c / e,
      median_of(f.window, &bench::Sample::client_cpu),
      median_of(f.engine, &bench::Sample::client_cpu),
      median_of(f.client, &bench::Sample::client_cpu),
      median_of(f.window, &bench::Sample::server_cpu),
      median_of(f.engine, &bench::Sample::server_cpu),
      median_of(f.client, &bench::Sample::server_cpu), bench::median(f.frames_per_second),
      100 * bench::median(f.frame_share), std::max(f.window.size(), f.client.size()), f.load_low,
      f.load_high);
  if (!f.round_trips.empty()) {
    const auto trips = [&](std::string_view who) {
      const auto found = f.round_trips.find(who);
      return found == f.round_trips.end() ? 0.0 : bench::median(found->second);
    };
    line +=
        fmt::format("; {} ms each way, round trips: window {:.0f}, engine {:.0f}, client {:.0f}",
                    g_delay_ms, trips("window"), trips("engine"), trips("client"));
  }
  for (const auto& failure : f.failures) line += "; " + failure;
  return line;
}

bool tab_walking(const gui::ConnectionTab& tab) {
  return tab.recursive_op || !tab.waiting_ops.empty() || tab.upload_walk ||
         !tab.pending_folder_uploads.empty();
}

// What one protocol's run printed: its lines, and each round that failed (the other rounds and
// roads go on, so that one failure does not hide the figures of the rest).
struct RoadResult {
  std::vector<std::string> lines;
  std::vector<std::string> failures;
};

// Runs every round of one protocol's trees, both ways.
RoadResult run_road(const std::string& name, const std::vector<TreeShape>& trees, int rounds,
                    std::string_view only) {
  test::TempDir dir{"quillon-many-files"};
  test::TempDir config{"quillon-many-files-settings"};
  bench::Window window(config.path() / "window");
  gui::AppState& app = window.state();
  const int transfers = static_cast<int>(
      core::options_get_int(*app.services.options, core::OptionId::NumberOfTransfers));

  Peers peers;
  std::unique_ptr<bench::DelayRelay> relay;
  Road road = start_road(name, peers, dir.path(), transfers, relay);
  // The round trips of `run` through the relay.
  const auto round_trips_of = [&](const std::function<void()>& run) {
    const double before = relay->counts().round_trips;
    run();
    return relay->counts().round_trips - before;
  };
  // Those of the client's connect and sign-in, taken off its runs' as its time is.
  const double client_start_trips =
      relay && road.client_start_run ? round_trips_of([&] { road.client_start_run(); }) : 0.0;

  // The sources, and the window's local folder: the trees it uploads (of the same files, one
  // for each of its rounds, named as they arrive; "up-small" for the engine and the client),
  // and where its downloads land.
  const fs::path sources = dir.path() / "sources";
  const fs::path local = dir.path() / "local";
  fs::create_directories(local);
  Engine engine(road, transfers, config.path());
  for (const TreeShape& tree : trees) {
    make_tree(sources / tree.name, tree);
    for (int i = 0; i <= rounds; ++i) {
      const fs::path copy = local / upload_name(tree, i == rounds ? "" : "w", i + 1);
      fs::create_directory(copy);
      for (const auto& f : tree.folder_names()) fs::create_directory(copy / f);
      for (const auto& file : tree.file_paths()) {
        fs::create_hard_link(sources / tree.name / file, copy / file);
      }
    }
    // The server's copy of the tree to download.
    if (road.served) {
      fs::copy(sources / tree.name, *road.served / tree.name, fs::copy_options::recursive);
      if (name == "sftp") {
        const auto* account = ::getpwnam(test::kSshTestUser);
        for (const auto& e : fs::recursive_directory_iterator(*road.served)) {
          (void)::lchown(e.path().c_str(), account->pw_uid, account->pw_gid);
        }
      }
    } else {
      engine_upload(engine, sources / tree.name, *core::server_path_child(road.folder, tree.name));
    }
  }

  // The window, connected in its tab to the folder, as a user has it before the click.
  if (road.trust) road.trust(*app.services.trust_store);
  // (Both trees are there once the first is.)
  window.connect(road.site, road.folder, local,
                 [&](const engine::DirEntry& e) { return e.name == trees.back().name; });

  RoadResult result;
  for (const TreeShape& tree : trees) {
    for (const bool upload : {false, true}) {
      if (!only.empty() && only != (upload ? "upload" : "download")) continue;
      Figure f;
      f.title = fmt::format("{} {} ({}) {}", name, tree.name, tree.title(),
                            upload ? "upload" : "download");
      f.client_name = road.client_name;
      const fs::path download_to = local / tree.name;
      const fs::path upload_from = local / upload_name(tree, "", 0);

      // The download's target goes before the round (not timed).
      const auto clear_download = [&] {
        fs::remove_all(download_to);
        ::sync();
      };
      // After the round (not timed): the download compared with the source, or the upload
      // `target` compared and removed from the server.
      const auto compare = [&](std::string_view who, const std::string& target) {
        const std::string what = fmt::format("{} {}", f.title, who);
        if (!upload) {
          compare_trees(download_to, sources / tree.name, tree, what);
        } else if (road.served) {
          compare_trees(*road.served / target, sources / tree.name, tree, what);
          fs::remove_all(*road.served / target);
        } else {
          const fs::path fetched = dir.path() / "fetched";
          fs::remove_all(fetched);
          road.fetch(target, tree, fetched);
          compare_trees(fetched, sources / tree.name, tree, what);
          fs::remove_all(fetched);
          engine_remove_tree(engine, road.folder, target);
        }
      };

      const auto window_transfer = [&](const std::string& target) {
        queue::QueueManager& queue = app.workspace.queue;
        const std::size_t failed = queue.failed.size();
        queue.done.clear();
        window.settle();
        queue::queue_background_save_wait();
        const std::uint64_t frames = window.frames_run();
        const double in_frames = window.frame_seconds();
        const auto started = Clock::now();
        if (upload) {
          window.click("local_list", target);
          gui::gui_execute_command(app, gui::AppCommand::local_upload(false));
        } else {
          window.click("remote_list", tree.name);
          gui::gui_execute_command(app, gui::AppCommand::remote_download(false));
        }
        const auto count = static_cast<std::size_t>(tree.file_count());
        const bool finished = window.frames_until(
            [&] {
              return queue.failed.size() != failed ||
                     (!tab_walking(app.active()) && queue.index.items.empty() &&
                      queue.done.size() >= count);
            },
            std::chrono::seconds(600));
        const double seconds = seconds_since(started);
        queue::queue_background_save_wait();
        if (!finished || queue.failed.size() != failed || queue.done.size() != count) {
          const std::string why =
              fmt::format("the window's {} failed ({} of {} files done{})",
                          upload ? "upload" : "download", queue.done.size(), count,
                          queue.failed.empty()
                              ? ""
                              : ", the first failure: " + queue.failed.front().item.failure_reason);
          // What is left is stopped before the other roads run.
          queue::queue_clear_all(queue);
          queue::queue_clear_failed(queue);
          app.active().waiting_ops.clear();
          (void)window.frames_until(
              [&] {
                return !tab_walking(app.active()) &&
                       std::none_of(queue.slots.begin(), queue.slots.end(),
                                    [](const auto& slot) { return slot.item.has_value(); });
              },
              std::chrono::seconds(60));
          throw std::runtime_error(why);
        }
        f.frames_per_second.push_back(static_cast<double>(window.frames_run() - frames) / seconds);
        f.frame_share.push_back((window.frame_seconds() - in_frames) / seconds);
        return seconds;
      };
      const auto engine_transfer = [&](const std::string& target) {
        return upload ? engine_upload(engine, upload_from,
                                      *core::server_path_child(road.folder, target))
                      : engine_download(engine, *core::server_path_child(road.folder, tree.name),
                                        download_to);
      };
      const auto client_transfer = [&](const std::string& target) {
        return upload ? road.client(true, tree, upload_from, target)
                      : road.client(false, tree, download_to, tree.name);
      };

      for (int i = 0; i < rounds; ++i) {
        const auto timed = [&](std::string_view who,
                               const std::function<double(const std::string&)>& transfer, int usage,
                               const bench::Sample& overhead, std::vector<bench::Sample>& into) {
          if (!g_road.empty() && g_road != who) return;
          // An upload goes to a folder of its own: one that a connection still stands in after
          // the last round, and the server's cached view of it, are never this round's.
          const std::string target = upload_name(tree, who.substr(0, 1), i + 1);
          if (!upload) clear_download();
          bench::Sample got;
          try {
            const double trips_before = relay ? relay->counts().round_trips : 0;
            got = bench::measure([&] { return transfer(target); }, usage, road.server, overhead);
            if (relay) {
              f.round_trips[std::string(who)].push_back(
                  relay->counts().round_trips - trips_before -
                  (who == "client" ? client_start_trips : 0.0));
            }
            compare(who, target);
          } catch (const std::exception& e) {
            // The other roads go on; the line says which one failed.
            fmt::print(stderr, "{} round {} {}: {}\n", f.title, i + 1, who, e.what());
            f.failures.push_back(fmt::format("{} failed in round {}", who, i + 1));
            result.failures.push_back(fmt::format("{} round {} {}", f.title, i + 1, who));
            return;
          }
          into.push_back(got);
          fmt::print(stderr, "{} round {} {}: {:.3f} s, CPU {:.2f} s, server CPU {:.2f} s\n",
                     f.title, i + 1, who, got.seconds, got.client_cpu, got.server_cpu);
        };
        const auto window_round = [&] {
          timed("window", window_transfer, RUSAGE_SELF, {}, f.window);
        };
        const auto engine_round = [&] {
          timed("engine", engine_transfer, RUSAGE_SELF, {}, f.engine);
        };
        // The window and the engine take turns going first.
        if (i % 2 == 0) {
          window_round();
          engine_round();
        } else {
          engine_round();
          window_round();
        }
        timed("client", client_transfer, RUSAGE_CHILDREN, road.client_start, f.client);
        const double load = bench::load_average();
        f.load_low = std::min(f.load_low, load);
        f.load_high = std::max(f.load_high, load);
      }
      result.lines.push_back(figure_line(f, tree));
      fmt::print(stderr, "{}\n", result.lines.back());
    }
  }
  gui::gui_disconnect_tab(app.workspace);
  if (!peers.sftp_remote.empty()) fs::remove_all(peers.sftp_remote);
  return result;
}

// The listings of one protocol: the first one after connect (the folder of the trees, the
// connect and sign-in counted; the engine a new backend) and a fresh one of a folder of 10,000
// files (the engine connected already; the client's connect and sign-in taken off).
std::vector<std::string> run_listings(const std::string& name, int rounds) {
  test::TempDir dir{"quillon-many-files"};
  test::TempDir config{"quillon-many-files-settings"};
  if (name == "s3") throw std::runtime_error("no listing lines for s3");
  Peers peers;
  std::unique_ptr<bench::DelayRelay> relay;
  Road road = start_road(name, peers, dir.path(), 1, relay);
  constexpr int kEntries = 10'000;
  const fs::path many = *road.served / "many";
  fs::create_directories(many);
  for (int i = 0; i < kEntries; ++i) test::write_file(many / fmt::format("e{:05}", i), "");
  if (name == "sftp") {
    const auto* account = ::getpwnam(test::kSshTestUser);
    for (const auto& e : fs::recursive_directory_iterator(*road.served)) {
      (void)::lchown(e.path().c_str(), account->pw_uid, account->pw_gid);
    }
  }
  const auto trips = [&] { return relay ? relay->counts().round_trips : 0.0; };
  const double client_start_trips = [&] {
    const double before = trips();
    if (road.client_start_run) road.client_start_run();
    return trips() - before;
  }();

  struct Line {
    std::string title;
    std::vector<double> ours, theirs, our_trips, their_trips;
  };
  Line first{fmt::format("{} first listing after connect", name), {}, {}, {}, {}};
  Line big{fmt::format("{} listing of {} entries", name, kEntries), {}, {}, {}, {}};
  const auto listed = [](Engine& engine, const core::ServerPath& folder, std::size_t entries) {
    auto listing = engine.run(engine.backend().list(engine.ctx(), folder, "", true, false, false));
    if (!listing || (entries != 0 && listing->entries.size() != entries)) {
      throw std::runtime_error("the engine's listing failed:\n" + engine.drain_log());
    }
  };
  Engine connected(road, 1, config.path());
  const core::ServerPath big_folder = *core::server_path_child(road.folder, "many");
  for (int i = 0; i < rounds; ++i) {
    double before = trips();
    auto started = Clock::now();
    {
      Engine fresh(road, 1, config.path(), false);  // one connection, as the client's
      listed(fresh, road.folder, 0);
      first.ours.push_back(seconds_since(started));
    }
    first.our_trips.push_back(trips() - before);
    before = trips();
    first.theirs.push_back(road.client_list(""));
    first.their_trips.push_back(trips() - before);

    before = trips();
    started = Clock::now();
    listed(connected, big_folder, kEntries);
    big.ours.push_back(seconds_since(started));
    big.our_trips.push_back(trips() - before);
    before = trips();
    big.theirs.push_back(road.client_list("many") - road.client_start.seconds);
    big.their_trips.push_back(trips() - before - client_start_trips);
  }
  std::vector<std::string> lines;
  for (const Line* line : {&first, &big}) {
    const double ours = bench::median(line->ours);
    const double theirs = bench::median(line->theirs);
    lines.push_back(fmt::format(
        "{}: engine {:.3f} s, {} {:.3f} s, engine/client {:.2f}x; {} ms each way, round trips: "
        "engine {:.0f}, client {:.0f}; median of {}",
        line->title, ours, road.client_name, theirs, theirs / ours, g_delay_ms,
        bench::median(line->our_trips), bench::median(line->their_trips), rounds));
    fmt::print(stderr, "{}\n", lines.back());
  }
  if (!peers.sftp_remote.empty()) fs::remove_all(peers.sftp_remote);
  return lines;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> protocols;
  std::vector<TreeShape> trees = {kSmall, kLarge};
  int rounds = 3;
  std::string only;
  bool listings = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--rounds=")) {
      rounds = std::stoi(std::string(arg.substr(9)));
    } else if (arg == "--tree=small") {
      trees = {kSmall};
    } else if (arg == "--tree=large") {
      trees = {kLarge};
    } else if (arg == "--only=download" || arg == "--only=upload") {
      only = arg.substr(7);
    } else if (arg == "--listings") {
      listings = true;
    } else if (arg.starts_with("--delay=")) {
      g_delay_ms = std::stoi(std::string(arg.substr(8)));
    } else if (arg == "--tree=huge") {
      trees = {kHuge};
    } else if (arg == "--road=window" || arg == "--road=engine" || arg == "--road=client") {
      g_road = arg.substr(7);
    } else if (arg.starts_with("--")) {
      fmt::print(stderr, "bench_many_files: unknown option {}\n", arg);
      return 1;
    } else {
      protocols.emplace_back(arg);
    }
  }
  if (protocols.empty()) {
    protocols = {"sftp", "ftp", "smb", "webdav"};
    if (!listings) protocols.emplace_back("s3");  // it has no listing lines
  }
  engine::cloud::register_cloud_services();
  int status = 0;
  for (const auto& name : protocols) {
    try {
      const RoadResult result = listings ? RoadResult{run_listings(name, rounds), {}}
                                         : run_road(name, trees, rounds, only);
      for (const auto& line : result.lines) fmt::print("{}\n", line);
      for (const auto& failure : result.failures) {
        fmt::print(stderr, "bench_many_files {}: failed: {}\n", name, failure);
        status = 1;
      }
    } catch (const std::exception& e) {
      fmt::print(stderr, "bench_many_files {}: {}\n", name, e.what());
      status = 1;
    }
    std::fflush(stdout);
  }
  return status;
}
