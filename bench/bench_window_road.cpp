// The window road: a download and an upload started as a double-click in the window starts
// them (the selection handed to the queue with processing on), run through the queue, its
// engine sessions and the window's event handling in headless frames at the window's own frame
// pacing (a frame when the engine wakes the window, else when the last frame asked for one),
// timed from the enqueue until the queue reports the file done. Beside it, the same transfer
// through a connected backend alone (the engine) and through the command-line client against
// the same server. Each round runs the window and the engine, the one first that went second in
// the round before, then the client; every transfer prints a line with what the machine did
// meanwhile (load, CPU, the page cache's dirty and write-back pages) and, for the window, when
// the queue sent the transfer, its first and last progress report and the end. Before each
// transfer (not timed) the last round's uploaded file is deleted and the page cache's dirty
// pages are written out, so that no round pays for the flush of another's; after each (not
// timed either) they are written out again, so that the server's own write-out of an uploaded
// file, which follows its answer, falls in the transfer's figures (pages written out, the
// server's CPU) on every road alike rather than on whichever one watched longest.
//
// The object stores' backends send a large file in parts (S3: a multipart upload from 200 MiB
// up; Azure Blob: blocks and a block list above 4 MiB; both in parts that grow with the file,
// four at once), where curl's own
// upload is one request: their upload lines give curl both ways, the one request named so and
// curl sending the same requests as the backend ("like for like", bench/object_store_curl.hpp).
// A download is one GET on either road. curl signs Azure requests with the account's shared
// access signature in the query, where the backend signs with the account key: its download line
// gives curl sending the backend's own request too (the same headers, signed by the backend's
// signer), so that what the request asks of the server is told apart from how we receive. The
// client's two forms take turns going first. After each of their transfers (not timed) the
// file is compared byte for byte with the source, an uploaded one fetched back with curl.
//
//   bench_window_road [sftp|ftp|ftps|smb|webdav|s3|azure ...] [--mib=N] [--rounds=N]
//                     [--only=download|upload] [--road=window|engine|client]
//                     [--server-cpus=LIST]
//
// With no protocol every one runs. --mib sets the file size (1024 by default; 64 makes a quick
// run), --rounds the rounds per figure (3 by default), --only one direction of the two,
// --road one of the three roads alone (to profile it; the ratios then say nothing),
// --server-cpus ("13,14", "12-14") the CPUs the server is kept on and the clients off. One line
// per protocol and direction gives the three medians, the ratios window/engine and window/client
// (throughput: above 1 the window road is the faster), our and the server's CPU per GiB, the
// window's frames per second and the share of the window road's time spent inside frames (a
// frame that blocks delays what the window sees), and the load average.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <pwd.h>
#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_session.hpp"
#include "core/options.hpp"
#include "core/server.hpp"
#include "engine/cloud/services.hpp"
#include "engine/factory.hpp"
#include "gui/shell/headless_frames.hpp"
#include "gui/shell/startup.hpp"
#include "gui/state/app_state.hpp"
#include "gui/tabs/connect.hpp"
#include "gui/tabs/local_folder.hpp"
#include "object_store_curl.hpp"
#include "queue/manager.hpp"
#include "queue/persist.hpp"
#include "side_by_side.hpp"
#include "storage/trust_store.hpp"
#include "support/apache_peer.hpp"
#include "support/azurite_peer.hpp"
#include "support/ftp_peers.hpp"
#include "support/s3_peer.hpp"
#include "support/smb_peer.hpp"
#include "support/ssh_peer.hpp"
#include "support/temp_dir.hpp"
#include "window_bench.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quillon;
using Clock = std::chrono::steady_clock;
using bench::client_start_cost;
using bench::kTimeout;
using bench::password_site;
using bench::seconds_since;
using bench::time_program;
using bench::unix_path;
using bench::Window;

// Fills and frees the page cache with `size` bytes of a scratch file in `dir` (not timed), so
// that every transfer starts with the machine's memory in the same state. A virtual machine that
// hands memory left free for a couple of seconds back to its host (free page reporting) makes
// the first writer after a pause pay for the host giving it back, page by page (the copies into
// the page cache run at half speed and the time counts as the writer's CPU): without this, that
// lands on whichever transfer follows a pause (the one after the client's round, or the first
// of all), not on a road.
void settle_memory(const fs::path& dir, std::uint64_t size) {
  const fs::path scratch = dir / "settle.bin";
  {
    std::ofstream out(scratch, std::ios::binary | std::ios::trunc);
    const std::vector<char> block(1 << 20, 's');
    for (std::uint64_t left = size; left > 0 && out;) {
      const std::uint64_t n = std::min<std::uint64_t>(left, block.size());
      out.write(block.data(), static_cast<std::streamsize>(n));
      left -= n;
    }
    if (!out) throw std::runtime_error("could not write " + scratch.string());
  }
  fs::remove(scratch);
}

// What the machine did while one transfer ran, for telling a slow round of ours from one the
// machine or the server caused: the dirty and write-back pages of the page cache (sampled, so a
// flush landing inside the round shows), the pages written out, the machine's busy and iowait
// share of all its CPUs, the allocations that stalled to reclaim or compact memory, and the load.
class MachineWatch {
 public:
  MachineWatch() : start_(read_counters()), started_wall_(std::chrono::system_clock::now()) {
    const auto first = read_meminfo();
    dirty_start_ = first.first;
    dirty_max_ = first.first;
    writeback_max_ = first.second;
    sampler_ = std::thread([this] {
      while (!stop_.load()) {
        const auto [dirty, writeback] = read_meminfo();
        dirty_max_ = std::max(dirty_max_.load(), dirty);
        writeback_max_ = std::max(writeback_max_.load(), writeback);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  MachineWatch(const MachineWatch&) = delete;
  MachineWatch& operator=(const MachineWatch&) = delete;
  ~MachineWatch() { stop(); }

  // Ends the watch; the line that says what it saw.
  std::string stop() {
    if (sampler_.joinable()) {
      stop_ = true;
      sampler_.join();
    }
    const Counters end = read_counters();
    const double all = static_cast<double>(end.total - start_.total);
    const auto share = [&](std::uint64_t a, std::uint64_t b) {
      return all > 0 ? 100.0 * static_cast<double>(b - a) / all : 0.0;
    };
    const auto [dirty_end, writeback_end] = read_meminfo();
    (void)writeback_end;
    const std::time_t t = std::chrono::system_clock::to_time_t(started_wall_);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(started_wall_.time_since_epoch()) %
        1000;
    return fmt::format(
        "at {:02}:{:02}:{:02}.{:03}, load {:.1f}, machine busy {:.0f}% iowait {:.0f}%, dirty "
        "{:.0f}->{:.0f} MiB (max {:.0f}), write-back max {:.0f} MiB, written out {:.0f} MiB, "
        "{} allocations stalled reclaiming memory and {} compacting it",
        tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms.count()), bench::load_average(),
        share(start_.busy, end.busy), share(start_.iowait, end.iowait), dirty_start_ / 1024.0,
        dirty_end / 1024.0, dirty_max_.load() / 1024.0, writeback_max_.load() / 1024.0,
        static_cast<double>(end.written_pages - start_.written_pages) * 4 / 1024.0,
        end.reclaim_stalls - start_.reclaim_stalls, end.compact_stalls - start_.compact_stalls);
  }

 private:
  struct Counters {
    std::uint64_t busy = 0, iowait = 0, total = 0;  // jiffies of all CPUs
    std::uint64_t written_pages = 0;
    // Allocations that had to reclaim memory or compact it themselves (in whichever process,
    // the server's included): their time is charged to the process that allocated.
    std::uint64_t reclaim_stalls = 0, compact_stalls = 0;
  };
  static Counters read_counters() {
    Counters c;
    std::ifstream stat("/proc/stat");
    std::string cpu;
    stat >> cpu;
    std::vector<std::uint64_t> f;
    std::uint64_t v = 0;
    for (int i = 0; i < 8 && stat >> v; ++i) f.push_back(v);
    if (f.size() == 8) {
      // user nice system idle iowait irq softirq steal
      for (const auto x : f) c.total += x;
      c.iowait = f[4];
      c.busy = c.total - f[3] - f[4];
    }
    std::ifstream vmstat("/proc/vmstat");
    std::string key;
    while (vmstat >> key >> v) {
      if (key == "nr_written") c.written_pages = v;
      if (key.starts_with("allocstall_")) c.reclaim_stalls += v;
      if (key == "compact_stall") c.compact_stalls += v;
    }
    return c;
  }
  // Dirty and Writeback in KiB.
  static std::pair<long, long> read_meminfo() {
    std::ifstream in("/proc/meminfo");
    std::string key;
    long value = 0;
    std::string unit;
    long dirty = 0, writeback = 0;
    while (in >> key >> value) {
      std::getline(in, unit);
      if (key == "Dirty:") dirty = value;
      if (key == "Writeback:") writeback = value;
    }
    return {dirty, writeback};
  }

  Counters start_;
  std::chrono::system_clock::time_point started_wall_;
  long dirty_start_ = 0;
  std::atomic<long> dirty_max_{0}, writeback_max_{0};
  std::atomic<bool> stop_{false};
  std::thread sampler_;
};

// --server-cpus: the CPUs the server's processes are kept on, and this process and the
// client kept off. On loopback a server that streams from one busy thread (azurite's Node loop)
// wakes its reader on every write, and the kernel likes to run the woken thread on the waker's
// CPU: a reader that sleeps often (ours, with its network thread apart from the file writer)
// then takes turns with the server on one CPU, where one that rarely sleeps (curl, which reads
// and writes in one thread) does not. A real server is on another machine; this keeps the two
// apart as it does.
std::vector<int> g_server_cpus;
// --road: the one road that runs, none named running all three.
std::string g_road;

std::vector<int> parse_cpu_list(std::string_view text) {
  std::vector<int> cpus;
  while (!text.empty()) {
    const auto comma = text.find(',');
    const std::string item(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    const auto dash = item.find('-');
    const int first = std::stoi(item.substr(0, dash));
    const int last = dash == std::string::npos ? first : std::stoi(item.substr(dash + 1));
    for (int cpu = first; cpu <= last; ++cpu) cpus.push_back(cpu);
  }
  return cpus;
}

// `all_but`: the CPUs this process may run on (under taskset, only those) but the listed ones.
cpu_set_t cpu_set_of(const std::vector<int>& cpus, bool all_but) {
  cpu_set_t allowed;
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
    throw std::runtime_error("could not read the CPUs this process may run on");
  }
  cpu_set_t set;
  CPU_ZERO(&set);
  const int count = static_cast<int>(::sysconf(_SC_NPROCESSORS_ONLN));
  for (int cpu = 0; cpu < count; ++cpu) {
    const bool listed = std::find(cpus.begin(), cpus.end(), cpu) != cpus.end();
    if (all_but ? !listed && CPU_ISSET(cpu, &allowed) : listed) CPU_SET(cpu, &set);
  }
  return set;
}

// Every thread of `root` and of its descendants (their later threads and children inherit it).
void pin_process_tree(pid_t root, const cpu_set_t& set) {
  const fs::path tasks = fs::path("/proc") / std::to_string(root) / "task";
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(tasks, ec)) {
    const pid_t tid = std::stoi(task.path().filename().string());
    if (::sched_setaffinity(tid, sizeof set, &set) != 0) {
      throw std::runtime_error(fmt::format("could not keep {} on the server's CPUs", tid));
    }
    std::ifstream children(task.path() / "children");
    for (pid_t child = 0; children >> child;) pin_process_tree(child, set);
  }
}

// What one protocol's run needs: the site the window and the engine sign in to, the remote
// folder (holding "big.bin" of the run's size), the command-line client, and what the server
// must be trusted with.
struct Road {
  std::string name;
  core::Site site;
  core::ServerPath folder;
  pid_t server = 0;
  std::string client_name;
  // The client's command for a download of "big.bin" to `local`, or an upload of `local` as
  // `remote_name`.
  std::function<std::vector<std::string>(bool upload, const fs::path& local,
                                         const std::string& remote_name)>
      client;
  bench::Sample client_start;  // what the client's connect and sign-in cost, taken off
  std::function<void(storage::TrustStore&)> trust;
  // The size of a remote file after an upload, where the server's files can be read here.
  std::function<std::optional<std::uint64_t>(const std::string& remote_name)> remote_size;
  // Where the client's one request is not what our backend sends (an upload in parts), the
  // client doing the same requests ours does: its name, what it needs of the source file
  // before the rounds (not timed), and the timed upload of `local` as `remote_name`.
  std::string like_name;
  std::function<void(const fs::path& source)> like_prepare;
  std::function<double(const fs::path& local, const std::string& remote_name)> like_upload;
  // What the one-request download is, where it is also what our backend sends.
  std::string download_note;
  // Where the client's request is not byte for byte the backend's (another authorisation), the
  // client sending the backend's own request: its name, and its command for a download of
  // "big.bin" to `local`, made just before it runs (a signature is dated).
  std::string like_download_name;
  std::function<std::vector<std::string>(const engine::CommandContext& ctx, const fs::path& local)>
      like_download;
  // Fetches a remote file into `to` (not timed), so that every transfer is compared byte for
  // byte with the source.
  std::function<void(const std::string& remote_name, const fs::path& to)> fetch;
};

using bench::Peers;

std::vector<std::uint8_t> pem_to_der(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (cert == nullptr) throw std::runtime_error("the server's certificate does not read");
  unsigned char* der = nullptr;
  const int n = i2d_X509(cert, &der);
  std::vector<std::uint8_t> out(der, der + n);
  OPENSSL_free(der);
  X509_free(cert);
  return out;
}

Road sftp_road(Peers& peers, const fs::path& dir, std::uint64_t size) {
  peers.sshd = bench::start_sshd_with_key(dir);
  const fs::path remote = bench::make_account_folder(peers, "window-road");
  test::write_random_file(remote / "big.bin", size, 7);
  const auto* account = ::getpwnam(test::kSshTestUser);
  (void)::lchown((remote / "big.bin").c_str(), account->pw_uid, account->pw_gid);

  Road road;
  road.name = "sftp";
  road.site = password_site(core::kProtocolSftp, "127.0.0.1", peers.sshd->port(),
                            test::kSshTestUser, test::kSshTestPassword);
  road.folder = unix_path(remote.string());
  road.server = peers.sshd->pid();
  road.client_name = "OpenSSH sftp";
  const auto batch = [dir, port = peers.sshd->port()](const std::string& commands) {
    return bench::openssh_sftp_batch(dir, port, commands);
  };
  road.client = [batch, remote](bool upload, const fs::path& local, const std::string& name) {
    return batch(upload
                     ? fmt::format("put {} {}\n", local.string(), (remote / name).string())
                     : fmt::format("get {} {}\n", (remote / "big.bin").string(), local.string()));
  };
  road.client_start =
      client_start_cost([&] { return time_program(batch("pwd\n")); }, peers.sshd->pid());
  road.trust = bench::trust_host_keys(*peers.sshd);
  road.remote_size = [remote](const std::string& name) -> std::optional<std::uint64_t> {
    return fs::file_size(remote / name);
  };
  return road;
}

Road ftp_road(Peers& peers, std::uint64_t size, bool tls) {
  test::FtpPeerOptions options;
  options.tls = tls ? test::FtpPeerTls::Explicit : test::FtpPeerTls::Off;
  peers.ftp = test::start_vsftpd(options);
  test::FtpPeer& peer = *peers.ftp;
  test::write_random_file(peer.writable / "big.bin", size, 1);
  Road road;
  road.name = tls ? "ftps" : "ftp";
  road.site = password_site(tls ? core::kProtocolFtpes : core::kProtocolInsecureFtp, peer.host(),
                            peer.port(), peer.user, peer.password);
  road.folder = unix_path(peer.writable_remote);
  road.server = peer.server->pid();
  road.client_name = "curl";
  const std::string base = fmt::format("ftp://{}:{}{}/", peer.host(), peer.port(),
                                       peer.writable_remote == "/" ? "" : peer.writable_remote);
  road.client = [base, tls, user = peer.user + ":" + peer.password](
                    bool upload, const fs::path& local, const std::string& name) {
    std::vector<std::string> args{"curl", "-s", "--user", user};
    if (tls) args.insert(args.end(), {"--ssl-reqd", "--insecure"});
    if (upload) {
      args.insert(args.end(), {"-T", local.string(), base + name});
    } else {
      args.insert(args.end(), {"-o", local.string(), base + "big.bin"});
    }
    return args;
  };
  if (tls) {
    road.trust = [der = pem_to_der(peer.certificate_pem), host = peer.host(), port = peer.port()](
                     storage::TrustStore& trust) { trust.trust(host, port, der, false, false); };
  }
  road.remote_size = [folder = peer.writable](const std::string& name) {
    return std::optional<std::uint64_t>(fs::file_size(folder / name));
  };
  return road;
}

Road smb_road(Peers& peers, const fs::path& dir, std::uint64_t size) {
  if (auto why = test::smbd_unavailable()) throw std::runtime_error(*why);
  peers.smb = std::make_unique<test::SmbPeer>(test::SmbdOptions{.signing = "mandatory"});
  const fs::path share = peers.smb->share_dir();
  test::write_random_file(share / "big.bin", size, 42);
  Road road;
  road.name = "smb";
  road.site = password_site(core::kProtocolSmb, "127.0.0.1", peers.smb->port(), test::kSmbTestUser,
                            test::kSmbTestPassword);
  road.folder = unix_path(fmt::format("/{}", test::kSmbShare));
  road.server = peers.smb->pid();
  road.client_name = "smbclient";
  const auto command = [dir, port = peers.smb->port()](const std::string& commands) {
    return bench::smbclient_command(dir, port, commands);
  };
  road.client = [command](bool upload, const fs::path& local, const std::string& name) {
    return command(upload ? fmt::format("put {} {}", local.string(), name)
                          : fmt::format("get big.bin {}", local.string()));
  };
  road.client_start =
      client_start_cost([&] { return time_program(command("pwd")); }, peers.smb->pid());
  road.remote_size = [share](const std::string& name) {
    return std::optional<std::uint64_t>(fs::file_size(share / name));
  };
  return road;
}

Road webdav_road(Peers& peers, const fs::path& dir, std::uint64_t size) {
  peers.apache = test::start_apache();
  test::ApachePeer& apache = *peers.apache;
  apache.write("big.bin", "");
  test::write_random_file(dir / "big-webdav.bin", size, 9);
  fs::copy_file(dir / "big-webdav.bin", apache.root / "big.bin",
                fs::copy_options::overwrite_existing);
  fs::remove(dir / "big-webdav.bin");
  Road road;
  road.name = "webdav";
  road.site = password_site(core::kProtocolWebDav, fmt::format("127.0.0.1:{}", apache.port()), 0,
                            apache.user, apache.password);
  road.trust = bench::trust_plain_http(apache.port());
  road.folder = core::server_path_root(core::ServerType::Unix);
  road.server = apache.server->pid();
  road.client_name = "curl";
  road.client = [url = fmt::format("http://127.0.0.1:{}/", apache.port()),
                 user = apache.user + ":" + apache.password](bool upload, const fs::path& local,
                                                             const std::string& name) {
    std::vector<std::string> args{"curl", "-s", "-f", "-u", user};
    if (upload) {
      args.insert(args.end(), {"-T", local.string(), url + name});
    } else {
      args.insert(args.end(), {"-o", local.string(), url + "big.bin"});
    }
    return args;
  };
  road.remote_size = [root = apache.root](const std::string& name) {
    return std::optional<std::uint64_t>(fs::file_size(root / name));
  };
  return road;
}

Road s3_road(Peers& peers, const fs::path& dir, std::uint64_t size) {
  peers.s3 = std::make_unique<test::S3Peer>();
  test::S3Peer& peer = *peers.s3;
  Road road;
  road.name = "s3";
  road.site =
      password_site(core::kProtocolS3, peer.endpoint(), 0, peer.access_key(), peer.secret_key());
  road.trust = bench::trust_plain_http(peer.port());
  core::server_set_extra_setting(road.site.server, "provider", "Other");
  road.folder = unix_path("/quillon");
  road.server = peer.pid();
  road.client_name = "curl";
  const bench::S3Curl curl{peer.endpoint(), "quillon", peer.access_key(), peer.secret_key()};
  road.client = [curl](bool upload, const fs::path& local, const std::string& name) {
    std::vector<std::string> args{"curl", "-s", "-f"};
    const auto signing = curl.signing();
    args.insert(args.end(), signing.begin(), signing.end());
    if (upload) {
      args.insert(args.end(), {"-T", local.string(), curl.url(name)});
    } else {
      args.insert(args.end(), {"-o", local.string(), curl.url("big.bin")});
    }
    return args;
  };
  // The site's defaults: files from 200 MiB up go in a multipart upload whose parts (5 MiB at
  // least) grow with the file, several at once; a smaller one in the one request curl sends too.
  if (size >= 200u << 20) {
    const std::uint64_t part = bench::s3_part_size(size);
    road.like_name =
        "curl in " + bench::pieces_wording(size, part, engine::cloud::kMostPartsInFlight);
    auto parts = std::make_shared<std::vector<fs::path>>();
    road.like_prepare = [parts, dir, part](const fs::path& source) {
      *parts = bench::cut_into_parts(source, dir / "parts", part);
    };
    road.like_upload = [curl, parts, dir](const fs::path&, const std::string& name) {
      return curl.upload_in_parts(name, *parts, dir, engine::cloud::kMostPartsInFlight);
    };
  }
  road.download_note = " (one GET, as the backend sends)";
  road.fetch = [curl](const std::string& name, const fs::path& to) {
    curl.run({"-o", to.string(), curl.url(name)});
  };
  return road;
}

Road azure_road(Peers& peers, const fs::path& dir, std::uint64_t size) {
  peers.azurite = std::make_unique<test::AzuritePeer>();
  test::AzuritePeer& peer = *peers.azurite;
  Road road;
  road.name = "azure";
  road.site = password_site(core::kProtocolAzureBlob, peer.host(), peer.port(),
                            test::AzuritePeer::kAccount, test::AzuritePeer::kKey);
  road.folder = unix_path("/bench");
  road.server = peer.pid();
  road.client_name = "curl";
  const bench::AzureCurl curl{peer.account_url() + "/bench", test::AzuritePeer::account_sas()};
  road.client = [curl](bool upload, const fs::path& local, const std::string& name) {
    std::vector<std::string> args{"curl", "-s", "-f"};
    if (upload) {
      args.insert(args.end(),
                  {"-H", "x-ms-blob-type: BlockBlob", "-T", local.string(), curl.url(name)});
    } else {
      args.insert(args.end(), {"-o", local.string(), curl.url("big.bin")});
    }
    return args;
  };
  // The site's defaults: files above 4 MiB go in blocks (4 MiB at least) that grow with the
  // file, several at once, and a block list; a smaller one in the one request curl sends too.
  if (size > 4u << 20) {
    const std::uint64_t block = bench::azure_block_size(size);
    road.like_name = "curl in " + bench::pieces_wording(
                                      size, block, engine::cloud::kMostPartsInFlight, "blocks");
    auto blocks = std::make_shared<std::vector<fs::path>>();
    road.like_prepare = [blocks, dir, block](const fs::path& source) {
      *blocks = bench::cut_into_parts(source, dir / "blocks", block);
    };
    road.like_upload = [curl, blocks](const fs::path&, const std::string& name) {
      return curl.upload_in_blocks(name, *blocks, engine::cloud::kMostPartsInFlight);
    };
  }
  road.download_note = " (one GET, as the backend sends)";
  // curl signs no Shared Key: the same GET with the backend's headers, signed by its signer.
  road.like_download_name = "curl sending the backend's Shared Key request";
  auto client = engine::cloud::cloud_build_http_client(*core::options_store_new(), core::Server{});
  if (!client) throw std::runtime_error("no HTTP client: " + client.error());
  road.like_download = [curl, client = *client](const engine::CommandContext& ctx,
                                                const fs::path& local) {
    std::vector<std::string> args{"curl", "-s", "-f", "-o", local.string()};
    const auto get = curl.shared_key_get(ctx, client, "big.bin", test::AzuritePeer::kAccount,
                                         test::AzuritePeer::kKey);
    args.insert(args.end(), get.begin(), get.end());
    return args;
  };
  road.fetch = [curl](const std::string& name, const fs::path& to) {
    bench::run_curl({"-o", to.string(), curl.url(name)});
  };
  return road;
}

struct Figure {
  std::string title;
  std::string client_name;
  std::vector<bench::Sample> window, engine, client;
  // The client doing the requests our backend does, where its one request is not that.
  std::string like_name;
  std::vector<bench::Sample> like;
  std::vector<double> frames_per_second;
  std::vector<double> frame_share;  // of the window road's time spent inside frames
  double load_low = 1e9, load_high = 0;
};

std::string figure_line(const Figure& f, std::uint64_t size) {
  using bench::median_of;
  const double w = median_of(f.window, &bench::Sample::seconds);
  const double e = median_of(f.engine, &bench::Sample::seconds);
  const double c = median_of(f.client, &bench::Sample::seconds);
  const double mib = static_cast<double>(size) / (1 << 20);
  const double gib = static_cast<double>(size) / (1 << 30);
  std::string line = fmt::format(
      "{}: window {:.3f} s, engine {:.3f} s, {} {:.3f} s ({:.0f} / {:.0f} / {:.0f} MiB/s); "
      "window/engine {:.2f}x, window/client {:.2f}x; CPU per GiB: window {:.2f} s, engine "
      "{:.2f} s, client {:.2f} s; server CPU per GiB: window {:.2f} s, engine {:.2f} s, client "
      "{:.2f} s; {:.0f} frames/s, {:.1f}% of the time in frames; median of {}, load average "
      "{:.1f}-{:.1f}",
      f.title, w, e, f.client_name, c, mib / w, mib / e, mib / c, e / w, c / w,
      median_of(f.window, &bench::Sample::client_cpu) / gib,
      median_of(f.engine, &bench::Sample::client_cpu) / gib,
      median_of(f.client, &bench::Sample::client_cpu) / gib,
      median_of(f.window, &bench::Sample::server_cpu) / gib,
      median_of(f.engine, &bench::Sample::server_cpu) / gib,
      median_of(f.client, &bench::Sample::server_cpu) / gib, bench::median(f.frames_per_second),
      100 * bench::median(f.frame_share), f.window.size(), f.load_low, f.load_high);
  const auto faults = [gib](const std::vector<bench::Sample>& samples) {
    std::vector<double> values;
    for (const auto& s : samples) values.push_back(s.server_counts.faults);
    return bench::median(values) / gib;
  };
  line += fmt::format("; server page faults per GiB: window {:.0f}, engine {:.0f}, client {:.0f}",
                      faults(f.window), faults(f.engine), faults(f.client));
  if (!g_server_cpus.empty()) {
    line += fmt::format("; the server kept on CPUs {}, the clients off them",
                        fmt::join(g_server_cpus, ","));
  }
  if (!f.like.empty()) {
    const double l = median_of(f.like, &bench::Sample::seconds);
    line += fmt::format(
        "; like for like: {} {:.3f} s ({:.0f} MiB/s), window/that {:.2f}x, engine/that "
        "{:.2f}x, its CPU per GiB {:.2f} s, server's {:.2f} s",
        f.like_name, l, mib / l, l / w, l / e, median_of(f.like, &bench::Sample::client_cpu) / gib,
        median_of(f.like, &bench::Sample::server_cpu) / gib);
  }
  return line;
}

std::uint64_t queue_failures(const gui::AppState& state) {
  return state.workspace.queue.failed.size();
}

// Runs every round of one protocol's download and upload.
std::vector<std::string> run_road(const std::string& name, std::uint64_t size, int rounds,
                                  std::string_view only) {
  test::TempDir dir{"quillon-window-road"};
  test::TempDir config{"quillon-window-road-settings"};
  Peers peers;
  Road road;
  if (name == "sftp")
    road = sftp_road(peers, dir.path(), size);
  else if (name == "ftp")
    road = ftp_road(peers, size, false);
  else if (name == "ftps")
    road = ftp_road(peers, size, true);
  else if (name == "smb")
    road = smb_road(peers, dir.path(), size);
  else if (name == "webdav")
    road = webdav_road(peers, dir.path(), size);
  else if (name == "s3")
    road = s3_road(peers, dir.path(), size);
  else if (name == "azure")
    road = azure_road(peers, dir.path(), size);
  else
    throw std::runtime_error("no such protocol: " + name);

  if (!g_server_cpus.empty()) pin_process_tree(road.server, cpu_set_of(g_server_cpus, false));

  const fs::path source = dir.path() / "source.bin";
  test::write_random_file(source, size, 3);
  if (road.like_prepare) road.like_prepare(source);
  // The window's local folder: the file it uploads, and where its download lands.
  const fs::path download_dir = dir.path() / "local";
  fs::create_directories(download_dir);
  fs::create_hard_link(source, download_dir / "up-window.bin");

  // The engine alone: one connected backend on a session's strand, with the transfer options
  // the window's sessions carry.
  bench::BenchSession engine;
  core::options_set_string(*engine.options_, core::OptionId::Timeout, kTimeout);
  auto trust = std::make_shared<storage::TrustStore>(engine.options_, config.path());
  if (road.trust) road.trust(*trust);
  engine.ctx_.trust_store = trust;
  engine::BackendPtr backend = engine::make_backend(road.site.server.protocol);
  if (!backend) throw std::runtime_error("no backend for " + name);
  if (engine.run(backend->connect(engine.ctx_, road.site.server, road.site.credentials)) !=
      engine::CommandResult::Ok) {
    throw std::runtime_error("the engine could not connect:\n" + engine.drain_log());
  }
  const std::string folder_text = core::server_path_display(road.folder);
  if (name == "azure") (void)engine.run(backend->mkdir(engine.ctx_, road.folder));
  if (name == "s3" || name == "azure") {
    // The object stores are given the file to download through the engine.
    engine.time_transfer(*backend, source.string(), folder_text, "big.bin", true);
  }

  // The window, connected in its tab to the folder, as a user has it before the double-click.
  Window window(config.path() / "window");
  gui::AppState& app = window.state();
  if (road.trust) road.trust(*app.services.trust_store);
  window.connect(road.site, road.folder, download_dir,
                 [&](const engine::DirEntry& e) { return e.name == "big.bin" && e.size == size; });

  Figure down;
  down.title = fmt::format("{} {} MiB download", name, size >> 20);
  down.client_name = road.client_name + road.download_note;
  Figure up;
  up.title = fmt::format("{} {} MiB upload", name, size >> 20);
  up.client_name = road.client_name + (road.like_upload ? " in one request" : "");
  up.like_name = road.like_name;
  down.like_name = road.like_download_name;

  std::string last_window_steps;
  const auto window_transfer = [&](bool upload) {
    const std::uint64_t failed = queue_failures(app);
    window.settle();
    // A rewrite of queue.xml that the last round left running flushes the disk under this one.
    queue::queue_background_save_wait();
    const std::uint64_t frames = window.frames_run();
    const double in_frames = window.frame_seconds();
    const auto started = Clock::now();
    window.double_click(upload ? "local_list" : "remote_list",
                        upload ? "up-window.bin" : "big.bin");
    if (app.workspace.queue.index.items.empty()) {
      throw std::runtime_error(
          fmt::format("the double-click queued nothing ({} windows open)", app.dialogs.size()));
    }
    // Where the round's time goes: until the queue's slot sends the transfer, until its first
    // and its last progress report, and until the item leaves the queue.
    std::optional<double> sent, first_byte, last_report;
    std::uint64_t reported = 0;
    const auto watch_slot = [&] {
      for (const auto& slot : app.workspace.queue.slots) {
        if (slot.phase != queue::SlotPhase::Transferring || !slot.item) continue;
        if (!sent) sent = seconds_since(started);
        const queue::QueueItem* item = queue::queue_find_item(app.workspace.queue, *slot.item);
        if (item == nullptr || !item->status) continue;
        if (!first_byte && item->status->transferred > 0) first_byte = seconds_since(started);
        if (item->status->transferred > reported) {
          reported = item->status->transferred;
          last_report = seconds_since(started);
        }
      }
    };
    const bool finished = window.frames_until(
        [&] {
          watch_slot();
          return app.workspace.queue.index.items.empty();
        },
        std::chrono::seconds(600));
    const double seconds = seconds_since(started);
    const auto at = [](const std::optional<double>& t) {
      return t ? fmt::format("{:.3f}", *t) : std::string("-");
    };
    last_window_steps = fmt::format(
        "sent {}, first progress {}, last progress {} ({:.0f}%), done {:.3f} s", at(sent),
        at(first_byte), at(last_report), 100.0 * static_cast<double>(reported) / size, seconds);
    // The window's rewrite of queue.xml after the item left the queue is the window's work:
    // it must not flush the disk under the engine's or the client's round that follows.
    queue::queue_background_save_wait();
    if (!finished || queue_failures(app) != failed) {
      throw std::runtime_error(
          fmt::format("the window's {} failed", upload ? "upload" : "download"));
    }
    Figure& f = upload ? up : down;
    f.frames_per_second.push_back(static_cast<double>(window.frames_run() - frames) / seconds);
    f.frame_share.push_back((window.frame_seconds() - in_frames) / seconds);
    return seconds;
  };
  const auto engine_transfer = [&](bool upload) {
    return upload
               ? engine.time_transfer(*backend, source.string(), folder_text, "up-engine.bin", true)
               : engine.time_transfer(*backend, (download_dir / "big.bin").string(), folder_text,
                                      "big.bin", false, size);
  };
  const auto client_transfer = [&](bool upload) {
    return time_program(upload ? road.client(true, source, "up-client.bin")
                               : road.client(false, download_dir / "big.bin", ""));
  };
  const auto check = [&](bool upload, const std::string& remote_name) {
    if (upload) {
      if (road.remote_size && road.remote_size(remote_name) != size) {
        throw std::runtime_error("short upload of " + remote_name);
      }
      return;
    }
    if (fs::file_size(download_dir / "big.bin") != size) throw std::runtime_error("short download");
  };
  // After the figures are taken: the file compared byte for byte with the source where the
  // road can fetch it (the object stores were given the source as "big.bin"), the download
  // removed.
  const auto compare = [&](bool upload, const std::string& remote_name) {
    if (upload) {
      if (!road.fetch) return;
      const fs::path fetched = dir.path() / "fetched.bin";
      road.fetch(remote_name, fetched);
      const bool same = bench::same_bytes(fetched, source);
      fs::remove(fetched);
      if (!same) throw std::runtime_error(remote_name + " differs from the file uploaded");
      return;
    }
    const bool same = !road.fetch || bench::same_bytes(download_dir / "big.bin", source);
    fs::remove(download_dir / "big.bin");
    if (!same) throw std::runtime_error("the download differs from the file on the server");
  };

  for (const bool upload : {false, true}) {
    if (!only.empty() && only != (upload ? "upload" : "download")) continue;
    Figure& f = upload ? up : down;
    for (int i = 0; i < rounds; ++i) {
      // One after another, each checked: the window, the engine, the client. The server
      // answers an upload before it closes the file, and its close writes the file out (ext4
      // does so for a file truncated on opening, as vsftpd's is), so what follows the answer
      // is the server's work, whichever road waited for it: after every transfer (not timed)
      // the page cache is written out, and the server's CPU and the pages written out cover
      // that alike for every road; the next transfer starts with nothing left to flush.
      double settled = 0;
      // Two rounds, in one order this time and the other the next, so neither is always first.
      const auto in_turns = [i](const auto& first, const auto& second) {
        if (i % 2 == 0) {
          first();
          second();
        } else {
          second();
          first();
        }
      };
      const auto sample = [&](const std::function<double(bool)>& transfer, std::string uploaded,
                              int who, const bench::Sample& overhead) {
        return bench::measure(
            [&] {
              const double seconds = transfer(upload);
              check(upload, uploaded);
              const auto settling = Clock::now();
              ::sync();
              settled = seconds_since(settling);
              return seconds;
            },
            who, road.server, overhead);
      };
      // The window and the engine take turns going first, so that drift over the rounds (the
      // machine's other work, the server warming) falls on both alike.
      const auto timed = [&](std::string_view who, const std::function<double(bool)>& transfer,
                             const std::string& uploaded, int usage, const bench::Sample& overhead,
                             std::vector<bench::Sample>& into) {
        // What earlier rounds (and the machine's other work) left dirty in the page cache is
        // written out first: past the kernel's background threshold a transfer that writes
        // runs at the disk's pace, so the round after a large upload would pay for its flush.
        // An upload makes a new file each round: one that replaces a file of that name has the
        // server's file system write it out before the server answers (ext4 does so on a
        // rename over a file), which the first round never pays.
        if (upload) (void)engine.run(backend->delete_files(engine.ctx_, road.folder, {uploaded}));
        settle_memory(dir.path(), size);
        const auto flushing = Clock::now();
        ::sync();
        const double flushed = seconds_since(flushing);
        MachineWatch watch;
        into.push_back(sample(transfer, uploaded, usage, overhead));
        const std::string machine = watch.stop();
        compare(upload, uploaded);
        const bench::Sample& got = into.back();
        fmt::print(
            stderr,
            "{} round {} {}: {:.3f} s, our CPU {:.2f} s ({:.0f} sleeps, {:.0f} preempted), "
            "server CPU {:.2f} s ({:.0f} sleeps, {:.0f} preempted, {:.0f} reads, {:.0f} "
            "writes, {:.0f} page faults, {:.2f} s waiting for a CPU); {}; flushed beforehand "
            "in {:.2f} s, after in {:.2f} s{}\n",
            f.title, i + 1, who, got.seconds, got.client_cpu, got.client_counts.sleeps,
            got.client_counts.preempted, got.server_cpu, got.server_counts.sleeps,
            got.server_counts.preempted, got.server_counts.reads, got.server_counts.writes,
            got.server_counts.faults, got.server_counts.cpu_wait, machine, flushed, settled,
            who == "window" ? "; " + last_window_steps : std::string());
      };
      const auto window_round = [&] {
        if (!g_road.empty() && g_road != "window") return;
        timed("window", window_transfer, "up-window.bin", RUSAGE_SELF, {}, f.window);
      };
      const auto engine_round = [&] {
        if (!g_road.empty() && g_road != "engine") return;
        timed("engine", engine_transfer, "up-engine.bin", RUSAGE_SELF, {}, f.engine);
      };
      in_turns(window_round, engine_round);
      const auto client_round = [&] {
        if (!g_road.empty() && g_road != "client") return;
        timed("client", client_transfer, "up-client.bin", RUSAGE_CHILDREN, road.client_start,
              f.client);
      };
      const auto like_round = [&] {
        if (!g_road.empty() && g_road != "client") return;
        if (!upload && road.like_download) {
          timed(
              "client like for like",
              [&](bool) {
                return time_program(road.like_download(engine.ctx_, download_dir / "big.bin"));
              },
              "", RUSAGE_CHILDREN, road.client_start, f.like);
        }
        if (upload && road.like_upload) {
          timed(
              "client like for like", [&](bool) { return road.like_upload(source, "up-like.bin"); },
              "up-like.bin", RUSAGE_CHILDREN, road.client_start, f.like);
        }
      };
      // The client's two forms take turns going first too.
      in_turns(client_round, like_round);
      const double load = bench::load_average();
      f.load_low = std::min(f.load_low, load);
      f.load_high = std::max(f.load_high, load);
    }
  }
  gui::gui_disconnect_tab(app.workspace);
  if (!peers.sftp_remote.empty()) fs::remove_all(peers.sftp_remote);
  std::vector<std::string> lines;
  const auto taken = [](const Figure& f) {
    return !f.window.empty() || !f.engine.empty() || !f.client.empty();
  };
  if (taken(down)) lines.push_back(figure_line(down, size));
  if (taken(up)) lines.push_back(figure_line(up, size));
  return lines;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> protocols;
  std::uint64_t mib = 1024;
  int rounds = 3;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--mib=")) {
      mib = std::stoull(std::string(arg.substr(6)));
    } else if (arg.starts_with("--rounds=")) {
      rounds = std::stoi(std::string(arg.substr(9)));
    } else if (arg == "--only=download" || arg == "--only=upload") {
      only = arg.substr(7);
    } else if (arg == "--road=window" || arg == "--road=engine" || arg == "--road=client") {
      g_road = arg.substr(7);
    } else if (arg.starts_with("--server-cpus=")) {
      g_server_cpus = parse_cpu_list(arg.substr(14));
    } else if (arg.starts_with("--")) {
      fmt::print(stderr, "bench_window_road: unknown option {}\n", arg);
      return 1;
    } else {
      protocols.emplace_back(arg);
    }
  }
  if (protocols.empty()) protocols = {"sftp", "ftp", "ftps", "smb", "webdav", "s3", "azure"};
  if (!g_server_cpus.empty()) {
    const cpu_set_t ours = cpu_set_of(g_server_cpus, true);
    if (CPU_COUNT(&ours) == 0 || ::sched_setaffinity(0, sizeof ours, &ours) != 0) {
      fmt::print(stderr, "bench_window_road: no CPU is left for the clients\n");
      return 1;
    }
  }
  engine::cloud::register_cloud_services();
  int status = 0;
  for (const auto& name : protocols) {
    try {
      for (const auto& line : run_road(name, mib << 20, rounds, only)) fmt::print("{}\n", line);
    } catch (const std::exception& e) {
      fmt::print(stderr, "bench_window_road {}: {}\n", name, e.what());
      status = 1;
    }
    std::fflush(stdout);
  }
  return status;
}
