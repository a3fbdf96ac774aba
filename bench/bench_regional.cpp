// The regional drives (Jottacloud, pCloud, Yandex Disk, HiDrive, Koofr, Mail.ru Cloud) against
// one fake HTTP service on loopback that answers their requests:
// - per service a 1 GiB download and upload side by side with curl sending the same content
//   requests (for the services that hash before an upload, curl's side runs md5sum or sha1sum
//   first, as a client must); HiDrive uploads in 22 chunks of 48 MiB, curl's side the same 22
//   requests over one connection;
// - Jottacloud's MD5 pre-pass and Mail.ru's content hash of 1 GiB against md5sum and sha1sum,
//   and how soon a cancel stops the pre-pass;
// - listings: Jottacloud's XML folder and Yandex Disk's in 10 pages of 10,000 entries,
//   HiDrive's 50,000 in pages of 5,000, and Mail.ru's folder of 100,000 items in one reply
//   (with its bytes per item against the 64 MiB cap on a reply);
// - the name-pattern worst case *a*a*a*a*a*b against 255-character names.
// The fake runs in a child process of its own, started before this process has any thread, so
// that its CPU time is the server's column and Quillon's is Quillon's alone.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>

#include "bench_session.hpp"
#include "core/protocol.hpp"
#include "engine/cloud/hidrive/backend.hpp"
#include "engine/cloud/jottacloud/backend.hpp"
#include "engine/cloud/koofr/backend.hpp"
#include "engine/cloud/local_digest.hpp"
#include "engine/cloud/mailru/backend.hpp"
#include "engine/cloud/oauth.hpp"
#include "engine/cloud/pcloud/backend.hpp"
#include "engine/cloud/reply_body.hpp"
#include "engine/cloud/yandex/backend.hpp"
#include "engine/crypto/digest.hpp"
#include "engine/net_test_certs.hpp"
#include "forked_fake.hpp"
#include "side_by_side.hpp"
#include "support/fake_http_service.hpp"
#include "support/ssh_peer.hpp"
#include "support/temp_dir.hpp"
#include "support/wire_text.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quillon;
using namespace quillon::engine;
using namespace quillon::engine::cloud;
using nlohmann::json;
using test::FakeHttpService;
using test::FakeResponse;
using test::RecordedRequest;
using Clock = std::chrono::steady_clock;

// The Jottacloud, pCloud and Yandex replies below spell this size out as 1073741824, so a change
// here must be made there too.
constexpr std::uint64_t kSize = 1ull << 30;
// 1024 MiB in pieces of 48 MiB gives 21 full chunks (1008 MiB) and a last one of 16 MiB, 22 in
// all.
constexpr std::uint64_t kHiDriveChunk = 48ull << 20;
constexpr int kRounds = 3;
// The reply of the /token route repeats this text as a literal; keep the two the same.
constexpr std::string_view kToken = "bench-token";

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// What the fake serves from and the child it runs in: the source file and the Mail.ru folder's
// reply are made before the fork, so that both processes know them.
struct Served {
  test::TempDir dir{"quillon-bench-regional"};
  std::string mailru_folder;
  // Declared last, so it is destroyed first, before the reply text and the directory with the
  // source file.
  bench::ForkedFake fake;
};

// Built on the first call and shared from then on. The port and pid in it mean something only once
// start_fake() has run.
Served& served() {
  static Served s;
  return s;
}

fs::path source_file() { return served().dir.path() / "source"; }
std::string fake_base() { return fmt::format("http://127.0.0.1:{}", served().fake.port); }

// Mail.ru's content hash of a file, read here without the engine (no thread may run yet).
std::string mailru_hash_of(const fs::path& file) {
  mailru::MailruHasher hasher;
  std::ifstream in(file, std::ios::binary);
  std::vector<std::uint8_t> buffer(1 << 20);
  // The read that meets the end of the file puts the stream in a failed state but may still have
  // delivered bytes, so gcount() is used before the loop tests the stream again. For the 1 GiB
  // source, 1024 reads fill the buffer and the next one gets 0 bytes and leaves the loop.
  while (in) {
    in.read(reinterpret_cast<char*>(buffer.data()), static_cast<std::streamsize>(buffer.size()));
    const auto got = static_cast<std::size_t>(in.gcount());
    if (got == 0) break;
    hasher.update(std::span<const std::uint8_t>(buffer.data(), got));
  }
  // Reaching the end sets failbit as well, so badbit alone tells a read error from a normal end.
  if (in.bad()) throw std::runtime_error("could not hash the source");
  return mailru::mailru_hash_text(hasher.finish());
}

// Every service's routes on one loopback service that keeps no large body.
void serve_routes(FakeHttpService& service, const std::string& mailru_hash,
                  const std::string& mailru_folder) {
  // Several services answer with an address to go to next. Building these from the service's own
  // base keeps the whole exchange on this one fake.
  const std::string base = service.base_url();
  const auto big = [](const RecordedRequest&) { return FakeResponse::generated(kSize); };
  // The handler keeps its own copy of the body, since it runs long after the string given here is
  // gone.
  const auto ok = [](std::string body) {
    return [body](const RecordedRequest&) { return FakeResponse::json(body); };
  };
  // Jottacloud
  service.route("GET", "/account/v1/customer", ok(R"({"username":"u"})"));
  service.route("GET", "/jfs/u/Jotta/Archive/big.bin", big);
  // A resume position of 0 says that nothing has been stored yet, so the whole file goes to /jup.
  service.route("POST", "/files/v1/allocate",
                ok(json{{"upload_url", base + "/jup"}, {"resume_pos", 0}}.dump()));
  service.route("POST", "/jup", ok("{}"));
  // The folder the transfers go to holds the one file: an upload's look at its target finds it.
  service.route("GET", "/jfs/u/Jotta/Archive", [](const RecordedRequest&) {
    return FakeResponse::xml(
        "<folder name=\"Archive\"><folders><folder name=\"many\"/></folders><files>"
        "<file name=\"big.bin\"><currentRevision><state>COMPLETED</state><size>1073741824</size>"
        "<modified>2024-01-02-T03:04:05Z</modified></currentRevision></file></files></folder>");
  });
  // The listing is put together once, before any request, so that its formatting does not count in
  // the measured time.
  std::string xml = "<folder name=\"many\"><folders/><files>";
  for (int i = 0; i < 10000; ++i) {
    xml += fmt::format(
        "<file name=\"file-{:05}.dat\"><currentRevision><state>COMPLETED</state>"
        "<size>{}</size><modified>2024-01-02-T03:04:05Z</modified></currentRevision></file>",
        i, 1000 + i);
  }
  xml += "</files></folder>";
  service.route("GET", "/jfs/u/Jotta/Archive/many",
                [xml](const RecordedRequest&) { return FakeResponse::xml(xml); });
  // pCloud
  service.route("GET", "/userinfo", ok(R"({"result":0,"email":"b@example.com"})"));
  // The download address comes in two pieces, host and path. The host carries this service's port,
  // so the content is fetched from /pdl here.
  service.route("GET", "/getfilelink",
                ok(json{{"result", 0},
                        {"hosts", {fmt::format("127.0.0.1:{}", service.port())}},
                        {"path", "/pdl"},
                        {"size", kSize}}
                       .dump()));
  service.route("GET", "/pdl", big);
  service.route("PUT", "/uploadfile", ok(R"({"result":0})"));
  // The root holds the one file: an upload's look at its target finds it.
  service.route("GET", "/listfolder",
                ok(R"({"result":0,"metadata":{"isfolder":true,"contents":[)"
                   R"({"name":"big.bin","isfolder":false,"size":1073741824}]}})"));
  // Yandex Disk
  service.route("GET", "/v1/disk", ok(R"({"user":{"login":"b"}})"));
  // Transfers take two steps: this reply names the address, and the content then goes over /ydl
  // or, for an upload, /yup.
  service.route("GET", "/v1/disk/resources/download", ok(json{{"href", base + "/ydl"}}.dump()));
  service.route("GET", "/ydl", big);
  service.route("GET", "/v1/disk/resources/upload", ok(json{{"href", base + "/yup"}}.dump()));
  service.route("PUT", "/yup", ok("{}"));
  service.route("PATCH", "/v1/disk/resources", ok("{}"));
  std::vector<std::string> pages;
  // Ten pages of 1,000 entries, cut in advance. Page 3 holds file-03000.dat to file-03999.dat, and
  // every page reports the total of 10,000.
  for (int page = 0; page < 10; ++page) {
    json items = json::array();
    for (int i = page * 1000; i < (page + 1) * 1000; ++i) {
      items.push_back({{"name", fmt::format("file-{:05}.dat", i)},
                       {"type", "file"},
                       {"size", 1000 + i},
                       {"modified", "2024-01-02T03:04:05+00:00"}});
    }
    pages.push_back(
        json{{"type", "dir"}, {"_embedded", {{"items", items}, {"total", 10000}}}}.dump());
  }
  // A page of the listed folder where an offset is asked; otherwise the resource of the path:
  // the root and the listed folder are folders, the one file is big.bin, nothing else is there.
  service.route("GET", "/v1/disk/resources", [pages](const RecordedRequest& request) {
    std::string path;
    std::optional<std::size_t> offset;
    for (const auto& [key, value] : test::query_pairs(request.query)) {
      if (key == "path") path = value;
      if (key == "offset") offset = std::stoul(value);
    }
    // The same address serves both listings and lookups, and only the presence of an offset tells
    // them apart. That is why the offset is optional and not 0 by default: offset 0 asks for the
    // first page.
    if (offset) {
      // Offset 3000 gives page 3. Offset 10000 gives page 10, which is past the end and is
      // answered with a folder that has no entries.
      const std::size_t page = *offset / 1000;
      return FakeResponse::json(page < pages.size() ? pages[page] : R"({"type":"dir"})");
    }
    if (path == "disk:/" || path == "disk:/many") return FakeResponse::json(R"({"type":"dir"})");
    if (path == "disk:/big.bin") {
      return FakeResponse::json(R"({"name":"big.bin","type":"file","size":1073741824})");
    }
    return FakeResponse::json(R"({"error":"DiskNotFoundError"})", 404);
  });
  // HiDrive
  // The root and the listed folder are folders, the one file is big.bin, and nothing else is
  // there: an upload's look at its target finds a file, or nothing.
  service.route("GET", "/2.1/meta", [](const RecordedRequest& request) {
    std::string path;
    for (const auto& [key, value] : test::query_pairs(request.query)) {
      if (key == "path") path = value;
    }
    if (path == "/" || path == "/many") return FakeResponse::json(R"({"type":"dir"})");
    if (path == "/big.bin") return FakeResponse::json(R"({"name":"big.bin","type":"file"})");
    return FakeResponse::json(R"({"code":404,"msg":"Not Found"})", 404);
  });
  service.route("GET", "/2.1/file", big);
  service.route("POST", "/2.1/file", ok("{}"));
  service.route("PATCH", "/2.1/file", ok("{}"));
  service.route("PATCH", "/2.1/meta", ok("{}"));
  std::vector<std::string> members;
  for (int page = 0; page < 10; ++page) {
    json list = json::array();
    for (int i = page * 5000; i < (page + 1) * 5000; ++i) {
      // The names are percent-encoded, %20 being a space, so the client's decoding is part of what
      // the listing measures.
      list.push_back({{"name", fmt::format("file%20{:05}.dat", i)},
                      {"type", "file"},
                      {"size", 1000 + i},
                      {"mtime", 1700000000 + i}});
    }
    members.push_back(json{{"nmembers", 50000}, {"members", list}}.dump());
  }
  service.route("GET", "/2.1/dir", [members](const RecordedRequest& request) {
    const auto at = request.query.find("limit=");
    // std::stoul stops at the first character that is not a digit, so only the first number after
    // "limit=" counts. A value that starts with 15000 gives page 3, and 50000 gives page 10,
    // answered with no members.
    const std::size_t page = std::stoul(request.query.substr(at + 6)) / 5000;
    return FakeResponse::json(page < members.size() ? members[page] : R"({"members":[]})");
  });
  // Koofr
  service.route("GET", "/api/v2/mounts",
                ok(R"({"mounts":[{"id":"m","name":"Koofr","isPrimary":true}]})"));
  service.route("GET", "/content/api/v2/mounts/m/files/get", big);
  service.route("POST", "/content/api/v2/mounts/m/files/put", ok("{}"));
  // Mail.ru Cloud
  service.route("POST", "/token", ok(R"({"access_token":"bench-token","expires_in":86400})"));
  // These three replies are plain text with an address: /m leads to the metadata, /u to the upload
  // and /d to the download, to which the file's path is added.
  service.route("GET", "/m", ok(base + "/meta"));
  service.route("GET", "/u", ok(base + "/mup"));
  service.route("GET", "/d", ok(base + "/mget"));
  service.route("GET", "/mget/big.bin", big);
  // The answer to an upload is the hash of the source file, worked out before the fork. The fake
  // does not hash what it receives, which would add to the server's CPU time.
  service.route("PUT", "/mup", [mailru_hash](const RecordedRequest&) {
    return FakeResponse::text(200, mailru_hash);
  });
  service.route("POST", "/meta", [](const RecordedRequest&) {
    // A reply of one zero byte. It is built by count because a string made from the literal "\0"
    // would be empty.
    return FakeResponse::text(200, std::string(1, '\0'));
  });
  // The folder's text is held by reference, so it must outlive the service. It does, as it belongs
  // to the static Served object.
  service.route("POST", "/api/m1/folder", [&mailru_folder](const RecordedRequest&) {
    return FakeResponse::json(mailru_folder);
  });
}

// The order matters: the source file, the folder's reply and the hash must all be there before the
// fork, because what the parent makes in memory afterwards does not reach the child.
void start_fake() {
  auto& s = served();
  // The fixed seed gives the same content on each run, so figures from different runs compare like
  // with like.
  test::write_random_file(source_file(), kSize, 11);
  json items = json::array();
  for (int i = 0; i < 100000; ++i) {
    items.push_back({{"name", fmt::format("file-{:06}.dat", i)},
                     {"kind", "file"},
                     {"type", "file"},
                     {"size", 1000 + i},
                     {"mtime", 1700000000 + i},
                     {"hash", "0123456789ABCDEF0123456789ABCDEF01234567"}});
  }
  s.mailru_folder = json{{"status", 200}, {"body", {{"kind", "folder"}, {"list", items}}}}.dump();
  const std::string hash = mailru_hash_of(source_file());
  s.fake = bench::fork_fake([&](const bench::FakeReady& ready) {
    FakeHttpService service(FakeHttpService::Config{.keep_body_up_to = 1 << 20});
    serve_routes(service, hash, s.mailru_folder);
    // The port is handed out only when all routes are in place, since requests may come as soon as
    // the parent knows it.
    ready(service.port());
  });
}

// One session with all six backends signed in, shared by the benchmarks through regional(), so
// that signing in is not part of a measured transfer.
class Regional : public bench::BenchSession {
 public:
  Regional() {
    test::process_test_ca();
    // The parts are cut here, ahead of time, so that curl's HiDrive upload is not charged for the
    // cutting.
    hidrive_parts_ = bench::cut_into_parts(source(), dir().path() / "parts", kHiDriveChunk);
    connect_all();
  }

  fs::path source() const { return source_file(); }
  fs::path target() const { return dir().path() / "target"; }
  std::string base() const { return fake_base(); }
  static const test::TempDir& dir() { return served().dir; }
  // One transfer through the engine, in seconds. The size is passed along only for a download, and
  // the check of the result comes after the time was taken.
  double ours(Backend& backend, bool upload, std::string name) {
    const double seconds =
        time_transfer(backend, (upload ? source() : target()).string(), "/", std::move(name),
                      upload, upload ? std::nullopt : std::optional<std::uint64_t>(kSize));
    if (!upload) check_download();
    return seconds;
  }
  // Compares the length, not the content, then removes the file so that the next round, ours or
  // curl's, starts without a target.
  void check_download() {
    if (fs::file_size(target()) != kSize) throw std::runtime_error("short download");
    fs::remove(target());
  }

  static void program(std::vector<std::string> args) {
    const auto [status, output] = test::run_program(args);
    if (status != 0) throw std::runtime_error(args.front() + " failed: " + output);
  }
  // curl with `args` (several requests parted by "--next"); its seconds.
  double curl(std::vector<std::string> args, std::optional<std::string> hash_tool = {}) {
    // The clock starts before the hash tool, so its run counts in curl's time, one after the
    // other.
    const auto started = Clock::now();
    if (hash_tool) program({*hash_tool, source().string()});
    // With -f an HTTP error makes curl exit with a failure, which program() turns into an
    // exception. Without it a 404 would pass as a very fast transfer.
    std::vector<std::string> command = {"curl", "-s", "-f"};
    command.insert(command.end(), args.begin(), args.end());
    program(command);
    return seconds_since(started);
  }
  double curl_download(std::vector<std::string> args) {
    args.insert(args.end(), {"-o", target().string()});
    // The time is taken before the check, as in ours(), so neither side pays for looking at the
    // file and removing it.
    const double seconds = curl(std::move(args));
    check_download();
    return seconds;
  }
  double curl_hidrive_upload() {
    std::vector<std::string> args;
    std::uint64_t offset = 0;
    const std::string bearer = "Authorization: Bearer " + std::string(kToken);
    for (std::size_t i = 0; i < hidrive_parts_.size(); ++i) {
      // --next starts a fresh set of options, so -s and -f must be given again for each request;
      // otherwise only the first one would fail on an HTTP error.
      if (i > 0) args.insert(args.end(), {"--next", "-s", "-f"});
      // The first part creates the file by folder and name, and the others are patched in at their
      // offset. The second part goes to offset 50331648, the third to 100663296.
      const std::string url =
          i == 0 ? base() + "/2.1/file?dir=%2F&name=big.bin"
                 : fmt::format("{}/2.1/file?path=%2Fbig.bin&offset={}", base(), offset);
      args.insert(args.end(), {"-X", i == 0 ? "POST" : "PATCH", "-H", bearer, "-H",
                               "Content-Type: application/octet-stream", "-T",
                               hidrive_parts_[i].string(), url});
      offset += fs::file_size(hidrive_parts_[i]);
    }
    // After the last part one more request sets the file's time. All of it runs in a single curl
    // process, which can then reuse its connection.
    args.insert(args.end(), {"--next", "-s", "-f", "-X", "PATCH", "-H", bearer,
                             base() + "/2.1/meta?path=%2Fbig.bin&mtime=1"});
    return curl(std::move(args));
  }

  jottacloud::JottacloudBackend jotta_;
  pcloud::PCloudBackend pcloud_;
  yandex::YandexBackend yandex_;
  hidrive::HiDriveBackend hidrive_;
  koofr::KoofrBackend koofr_;
  mailru::MailruBackend mailru_;
  // The pieces of the source in file order; curl_hidrive_upload() adds up their sizes to get the
  // offsets.
  std::vector<fs::path> hidrive_parts_;
  std::size_t mailru_reply_bytes() const { return served().mailru_folder.size(); }

 private:
  core::Server site(core::Protocol protocol) {
    core::Server server;
    server.protocol = protocol;
    // The host is the whole base address with scheme and port in it, which is why the port field
    // stays 0.
    server.host = base();
    server.port = 0;
    return server;
  }
  // The services that sign in with a token get it through here too: connect_all() passes the
  // token's JSON as the password and leaves the user empty.
  core::Credentials credentials(std::string user, std::string password) {
    core::Credentials out;
    out.logon_type = core::LogonType::Password;
    out.user = std::move(user);
    out.password = std::move(password);
    return out;
  }
  void connect_all() {
    const std::string token = oauth_token_to_json(Token{std::string(kToken), "bearer", "", ""});
    // The expiry lies far in the future, so that the saved token does not count as run out during
    // the benchmark.
    const std::string saved = jottacloud::jottacloud_saved_to_json(
        {std::string(kToken), "bearer", "", "2999-01-01T00:00:00Z", base() + "/token", ""});
    // Here the address is split instead: the host without a port, and the port in its own field.
    core::Server pcloud_site = site(core::kProtocolPCloud);
    pcloud_site.host = "http://127.0.0.1";
    pcloud_site.port = served().fake.port;
    core::Server mailru_site = site(core::kProtocolMailru);
    // Set before the loop below, which fills in only what is empty, so this client id stays and
    // just the secret becomes "bench".
    core::server_set_extra_setting(mailru_site, "client_id", "bench-cli");
    core::server_set_extra_setting(mailru_site, "speedup_enable", "0");
    // The pointers refer to members of this object. The sites and credentials are needed only
    // while connecting.
    std::vector<std::pair<Backend*, std::pair<core::Server, core::Credentials>>> all = {
        {&jotta_, {site(core::kProtocolJottacloud), credentials("", saved)}},
        {&pcloud_, {pcloud_site, credentials("", token)}},
        {&yandex_, {site(core::kProtocolYandex), credentials("", token)}},
        {&hidrive_, {site(core::kProtocolHiDrive), credentials("", token)}},
        {&koofr_, {site(core::kProtocolKoofr), credentials("b@example.com", "p")}},
        {&mailru_, {mailru_site, credentials("b@example.com", "p")}},
    };
    for (auto& [backend, signed_in] : all) {
      // Every site gets a client id and a client secret, whether its service uses them or not.
      for (const char* key : {"client_id", "client_secret"}) {
        if (core::server_get_extra_setting(signed_in.first, key).empty()) {
          core::server_set_extra_setting(signed_in.first, key, "bench");
        }
      }
      // The session's run drops the log: the connect runs here so that it stays to be shown.
      auto strand = runtime_.handle()->make_strand();
      // The coroutine runs on the runtime while this thread waits in get(), so the backends
      // connect one after another.
      const CommandResult result =
          boost::asio::co_spawn(*strand, backend->connect(ctx_, signed_in.first, signed_in.second),
                                boost::asio::use_future)
              .get();
      // The first failure ends the set-up with the log of that backend.
      if (result != CommandResult::Ok) {
        throw std::runtime_error(fmt::format("could not connect to the fake {}:\n{}",
                                             core::protocol_display_name(signed_in.first.protocol),
                                             drain_log()));
      }
      // Empties the log after a success, so that a later failure shows its own lines only.
      drain_log();
    }
  }
};

// The fake is forked on first use, while this process has no thread yet (the session's runtime
// starts with the instance), so the benchmarks without traffic run without it.
Regional& regional() {
  // The lambda fixes the order: the fork in start_fake() first, then the session, whose
  // construction starts the runtime. Served is complete before the session is, so it is also
  // destroyed after it. If the set-up throws, nothing is kept and the next call tries again.
  static Regional& instance = []() -> Regional& {
    start_fake();
    static Regional made;
    return made;
  }();
  return instance;
}

// Filled by figure() while the benchmarks run and handed to side_by_side_main() in main.
std::vector<bench::SideBySide> g_figures;

// Measures ours against theirs over kRounds rounds; both callbacks return seconds. It reads the
// fake's pid, so regional() must have been called before.
void figure(benchmark::State& state, std::string name, const std::function<double()>& ours,
            const std::function<double()>& theirs, std::string other = "curl") {
  bench::run_figure(state,
                    bench::SideBySide(std::move(name), std::move(other), kSize, served().fake.pid),
                    kRounds, ours, theirs, {}, g_figures);
}

std::string bearer(std::string_view scheme = "Bearer") {
  return fmt::format("Authorization: {} {}", scheme, kToken);
}

// --- Transfers ---------------------------------------------------------------------------

void BM_JottacloudDownload(benchmark::State& state) {
  // Calling regional() first, here and in the benchmarks below, makes sure that the fake runs
  // before figure() asks for its pid.
  auto& r = regional();
  figure(
      state, "Jottacloud 1 GiB download", [&] { return r.ours(r.jotta_, false, "big.bin"); },
      [&] {
        return r.curl_download(
            {"-H", bearer(), r.base() + "/jfs/u/Jotta/Archive/big.bin?mode=bin"});
      });
}
void BM_JottacloudUpload(benchmark::State& state) {
  auto& r = regional();
  figure(
      state, "Jottacloud 1 GiB upload (MD5 pre-pass included)",
      [&] { return r.ours(r.jotta_, true, "big.bin"); },
      [&] {
        // curl posts straight to the address that the allocate reply hands out. The md5sum run
        // before it matches the hash that our side needs before it can allocate.
        return r.curl({"-X", "POST", "-H", "Content-Type: application/octet-stream", "-T",
                       r.source().string(), r.base() + "/jup"},
                      "md5sum");
      });
}
void BM_PCloudDownload(benchmark::State& state) {
  auto& r = regional();
  // curl goes directly to the content. The request to /getfilelink that leads there is part of our
  // time only.
  figure(
      state, "pCloud 1 GiB download", [&] { return r.ours(r.pcloud_, false, "big.bin"); },
      [&] { return r.curl_download({r.base() + "/pdl"}); });
}
void BM_PCloudUpload(benchmark::State& state) {
  auto& r = regional();
  figure(
      state, "pCloud 1 GiB upload", [&] { return r.ours(r.pcloud_, true, "big.bin"); },
      [&] {
        // With -T curl sends a PUT, which is the method the /uploadfile route expects, so no -X is
        // needed here.
        return r.curl({"-H", bearer(), "-H", "Content-Type: application/octet-stream", "-T",
                       r.source().string(),
                       r.base() + "/uploadfile?path=%2F&filename=big.bin&nopartial=1"});
      });
}
void BM_YandexDownload(benchmark::State& state) {
  auto& r = regional();
  figure(
      state, "Yandex Disk 1 GiB download", [&] { return r.ours(r.yandex_, false, "big.bin"); },
      [&] { return r.curl_download({r.base() + "/ydl"}); });
}
void BM_YandexUpload(benchmark::State& state) {
  auto& r = regional();
  figure(
      state, "Yandex Disk 1 GiB upload", [&] { return r.ours(r.yandex_, true, "big.bin"); },
      [&] {
        // Only the content request is sent. Asking for the upload address and the PATCH on the
        // resource have no counterpart on curl's side.
        return r.curl({"-H", "Content-Type: application/octet-stream", "-T", r.source().string(),
                       r.base() + "/yup"});
      });
}
void BM_HiDriveDownload(benchmark::State& state) {
  auto& r = regional();
  figure(
      state, "HiDrive 1 GiB download", [&] { return r.ours(r.hidrive_, false, "big.bin"); },
      [&] {
        return r.curl_download({"-H", bearer(), r.base() + "/2.1/file?path=%2Fbig.bin"});
      });
}
void BM_HiDriveUpload(benchmark::State& state) {
  auto& r = regional();
  figure(
      state, "HiDrive 1 GiB upload in 22 chunks of 48 MiB",
      [&] { return r.ours(r.hidrive_, true, "big.bin"); }, [&] { return r.curl_hidrive_upload(); });
}
void BM_KoofrDownload(benchmark::State& state) {
  auto& r = regional();
  figure(
      state, "Koofr 1 GiB download", [&] { return r.ours(r.koofr_, false, "big.bin"); },
      [&] {
        // The same user and password as in connect_all(), which curl sends as Basic
        // authentication.
        return r.curl_download({"-u", "b@example.com:p",
                                r.base() + "/content/api/v2/mounts/m/files/get?path=%2Fbig.bin"});
      });
}
void BM_KoofrUpload(benchmark::State& state) {
  auto& r = regional();
  figure(
      state, "Koofr 1 GiB upload (multipart)", [&] { return r.ours(r.koofr_, true, "big.bin"); },
      [&] {
        // -F makes curl send a multipart form by POST. The name in the form is a dummy; the file's
        // name is given in the query.
        return r.curl({"-u", "b@example.com:p", "-F",
                       "file=@" + r.source().string() + ";filename=dummy",
                       r.base() + "/content/api/v2/mounts/m/files/put?path=%2F&filename=big.bin"});
      });
}
void BM_MailruDownload(benchmark::State& state) {
  auto& r = regional();
  figure(
      state, "Mail.ru Cloud 1 GiB download", [&] { return r.ours(r.mailru_, false, "big.bin"); },
      [&] { return r.curl_download({r.base() + "/mget/big.bin?client_id=x&token=y"}); });
}
void BM_MailruUpload(benchmark::State& state) {
  auto& r = regional();
  figure(
      state, "Mail.ru Cloud 1 GiB upload (content hash included)",
      [&] { return r.ours(r.mailru_, true, "big.bin"); },
      [&] {
        // sha1sum reads the file once before curl reads it again to send it. Its output is dropped
        // and only its time counts.
        return r.curl({"-T", r.source().string(), r.base() + "/mup"}, "sha1sum");
      });
}

// --- Hashes ------------------------------------------------------------------------------

double hash_ours(Regional& r, bool md5) {
  const auto started = Clock::now();
  crypto::Digest digest(crypto::DigestAlgorithm::Md5);
  mailru::MailruHasher hasher;
  // One function serves both hashes: only the chosen hasher is fed. The MD5 reads in pieces of 1
  // MiB (1024 of them), the Mail.ru hash in pieces of 256 KiB (4096).
  const auto read =
      r.run(cloud_read_local_file(r.ctx_, r.source(), md5 ? 1 << 20 : 256 << 10, [&](auto chunk) {
        if (md5) {
          digest.update(chunk);
        } else {
          hasher.update(chunk);
        }
      }));
  // A read that stops early would look fast, so anything but the full 1 GiB is an error.
  if (!read || *read != kSize) throw std::runtime_error("the hash read failed");
  return seconds_since(started);
}

void BM_JottacloudMd5PrePass(benchmark::State& state) {
  auto& r = regional();
  figure(
      state, "Jottacloud MD5 pre-pass of 1 GiB", [&] { return hash_ours(r, true); },
      [&] {
        // Timed here and not through curl(), as no request is involved. Starting the md5sum
        // process is part of its time.
        const auto started = Clock::now();
        Regional::program({"md5sum", r.source().string()});
        return seconds_since(started);
      },
      "md5sum");
}

void BM_MailruContentHash(benchmark::State& state) {
  auto& r = regional();
  figure(
      state, "Mail.ru content hash of 1 GiB", [&] { return hash_ours(r, false); },
      [&] {
        const auto started = Clock::now();
        Regional::program({"sha1sum", r.source().string()});
        return seconds_since(started);
      },
      "sha1sum");
}

// Results that have no counterpart to stand beside. They are collected as text and printed by main
// after the figures.
std::vector<std::string> g_lines;

void BM_JottacloudPrePassCancel(benchmark::State& state) {
  auto& r = regional();
  std::vector<double> latencies;
  for (auto _ : state) {
    // Each iteration works on a copy of the context with a cancel signal of its own. Raising the
    // session's signal would touch the later iterations and benchmarks.
    CommandContext ctx = r.ctx_;
    ctx.cancel = std::make_shared<CancelSignal>();
    ctx.cancel_mark = 0;
    crypto::Digest digest(crypto::DigestAlgorithm::Md5);
    auto strand = r.runtime_.handle()->make_strand();
    auto done = boost::asio::co_spawn(
        *strand,
        cloud_read_local_file(ctx, r.source(), 1 << 20, [&](auto chunk) { digest.update(chunk); }),
        boost::asio::use_future);
    // Gives the read time to get going, so that the cancel meets it at work. The 200 ms are not
    // part of the latency.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto raised = Clock::now();
    ctx.cancel->raise();
    // Waits until the coroutine has really ended. This is what the latency measures, and it is
    // also needed because the coroutine uses the digest and the context of this iteration by
    // reference.
    const auto read = done.get();
    const double latency = seconds_since(raised);
    // A value means that the whole file was read before the cancel took effect, so there would be
    // no latency to report.
    if (read) throw std::runtime_error("the pre-pass ended before the cancel");
    latencies.push_back(latency);
    state.SetIterationTime(latency);
  }
  g_lines.push_back(
      fmt::format("Jottacloud MD5 pre-pass: a cancel stops it within {:.2f} ms "
                  "(median of {})",
                  bench::median(latencies) * 1000, latencies.size()));
}

// --- Listings ----------------------------------------------------------------------------

void listing(benchmark::State& state, Backend& backend, std::string folder, std::size_t expected,
             std::string name, std::string extra = {}) {
  // Times the complete listing, all pages and the parsing included, and reports the median along
  // with the entries per second. The number of entries must match exactly, so a lost page fails
  // the benchmark instead of making it faster.
  auto& r = regional();
  std::vector<double> times;
  for (auto _ : state) {
    const auto started = Clock::now();
    auto listed = r.run(backend.list(
        r.ctx_, *core::server_path_parse(folder, core::ServerType::Unix), "", false, false, false));
    if (!listed || listed->entries.size() != expected) {
      throw std::runtime_error(name + " failed:\n" + r.drain_log());
    }
    times.push_back(seconds_since(started));
    state.SetIterationTime(times.back());
  }
  const double median = bench::median(times);
  // With 10,000 entries and a median of 0.05 s the line reads 50.0 ms and 200000 entries/s.
  g_lines.push_back(fmt::format("{}: {:.1f} ms, {:.0f} entries/s (median of {}){}", name,
                                median * 1000, static_cast<double>(expected) / median, times.size(),
                                extra));
}

void BM_JottacloudList10000(benchmark::State& state) {
  // regional() is evaluated for the argument, so the fake and the session are up before listing()
  // starts its clock.
  listing(state, regional().jotta_, "/many", 10000, "Jottacloud XML listing of 10,000");
}
void BM_YandexList10000(benchmark::State& state) {
  listing(state, regional().yandex_, "/many", 10000, "Yandex Disk listing of 10,000 in 10 pages");
}
void BM_HiDriveList50000(benchmark::State& state) {
  listing(state, regional().hidrive_, "/many", 50000,
          "HiDrive listing of 50,000 in pages of 5,000");
}
void BM_MailruList100000(benchmark::State& state) {
  auto& r = regional();
  const double bytes = static_cast<double>(r.mailru_reply_bytes());
  // A reply of 12582912 bytes, for example, would show as 126 bytes per item and 12.0 MiB.
  listing(state, r.mailru_, "/many", 100000, "Mail.ru Cloud folder of 100,000 in one reply",
          fmt::format("; {:.0f} bytes per item, the reply {:.1f} MiB of the 64 MiB cap",
                      bytes / 100000, bytes / (1 << 20)));
}

// --- Names -------------------------------------------------------------------------------

void BM_MailruWildcardWorstCase(benchmark::State& state) {
  // The name has no b, so the match must fail, but only the last character of the pattern shows
  // it. A matcher that goes back to every star would try a huge number of ways to spread the five
  // a's over the 255 in the name.
  const std::u32string pattern = U"*a*a*a*a*a*b";
  const std::u32string name(255, U'a');
  for (auto _ : state) {
    // Keeps the compiler from dropping a call whose result nobody uses. No request is made, so
    // this benchmark runs without the fake.
    benchmark::DoNotOptimize(mailru::mailru_wildcard_match(pattern, name));
  }
}

// One iteration is enough, because figure() does its own kRounds rounds within it. Manual time
// keeps the library from timing the whole loop with its own clock.
#define SIDE_BY_SIDE(name) \
  BENCHMARK(name)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond)
SIDE_BY_SIDE(BM_JottacloudDownload);
SIDE_BY_SIDE(BM_JottacloudUpload);
SIDE_BY_SIDE(BM_PCloudDownload);
SIDE_BY_SIDE(BM_PCloudUpload);
SIDE_BY_SIDE(BM_YandexDownload);
SIDE_BY_SIDE(BM_YandexUpload);
SIDE_BY_SIDE(BM_HiDriveDownload);
SIDE_BY_SIDE(BM_HiDriveUpload);
SIDE_BY_SIDE(BM_KoofrDownload);
SIDE_BY_SIDE(BM_KoofrUpload);
SIDE_BY_SIDE(BM_MailruDownload);
SIDE_BY_SIDE(BM_MailruUpload);
SIDE_BY_SIDE(BM_JottacloudMd5PrePass);
SIDE_BY_SIDE(BM_MailruContentHash);
// Manual time matters here: otherwise the sleep of 200 ms before each cancel would swamp the
// latency.
BENCHMARK(BM_JottacloudPrePassCancel)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JottacloudList10000)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_YandexList10000)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HiDriveList50000)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MailruList100000)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
// The only one without a fixed count of iterations: a match is short, so the library picks how
// many to run.
BENCHMARK(BM_MailruWildcardWorstCase)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // The start-up callback is empty because regional() forks the fake on first use. The pointer to
  // the fake is passed now although it is filled in only then, and taking it already creates the
  // Served object.
  return quillon::bench::main_with_forked_fakes(
      "bench_regional", [] {},
      [&] {
        const int status =
            quillon::bench::side_by_side_main(argc, argv, "bench_regional", g_figures);
        // Printed after the benchmarks have run, since g_lines is empty before that.
        for (const auto& line : g_lines) fmt::print("{}\n", line);
        return status;
      },
      {&served().fake});
}
