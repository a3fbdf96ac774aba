// put.io side by side with curl: a 1 GiB upload through a real tus server (@tus/server with
// @tus/file-store, in chunks of 48 MiB) against curl sending the same creation and PATCHes, and a
// 1 GiB download and a listing of 10,000 entries in pages joined by a cursor against curl making
// the same requests to a fake of the API in a process of its own.
#include <fmt/format.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "drive_bench.hpp"
#include "engine/cloud/putio/backend.hpp"
#include "support/tus_peer.hpp"

namespace {

using namespace quillon;
using namespace quillon::bench;
using nlohmann::json;

// The root listing is 10,000 / 1,000 = 10 pages. The page size also appears as the literal
// per_page=1000 in the routes and in the curl requests, so changing kPage means changing those
// strings too.
constexpr std::size_t kEntries = 10'000;
constexpr std::size_t kPage = 1'000;
constexpr std::int64_t kUpFolder = 11;
constexpr std::int64_t kDownFolder = 12;
constexpr std::int64_t kBigFile = 13;

json file(std::int64_t id, const std::string& name, std::uint64_t size, bool folder = false) {
  return {{"id", id},
          {"name", name},
          {"file_type", folder ? "FOLDER" : "FILE"},
          {"size", size},
          {"created_at", "2024-05-01T12:00:00"},
          {"updated_at", "2024-05-01T12:00:00"}};
}

// Builds page `index` of the root listing over the half-open range [index * kPage, (index + 1) *
// kPage). Page 0 starts with the two folders, which count towards kEntries, so it holds 998 files.
std::string root_page(std::size_t index) {
  json files = json::array();
  for (std::size_t i = index * kPage; i < (index + 1) * kPage; ++i) {
    if (i == 0) {
      files.push_back(file(kUpFolder, "up", 0, true));
    } else if (i == 1) {
      files.push_back(file(kDownFolder, "down", 0, true));
    } else {
      // File ids start at 100002, well clear of the fixed ids 11 to 13 that the routes look for.
      files.push_back(file(static_cast<std::int64_t>(100000 + i),
                           fmt::format("report {:05}.pdf", i), 1000 + i));
    }
  }
  json reply{{"status", "OK"}, {"files", files}};
  // The cursor names the next page: page 0 returns "c1", page 8 returns "c9", and page 9 returns
  // null because 9 + 1 is not below 10, which ends the listing.
  reply["cursor"] = index + 1 < kEntries / kPage ? json(fmt::format("c{}", index + 1)) : json();
  return reply.dump();
}

void routes(test::FakeHttpService& service) {
  service.fallback([&service](const test::RecordedRequest& r) {
    service.clear();
    if (r.path == "/v2/account/info") {
      return test::FakeResponse::json(R"({"status":"OK","info":{"username":"bench"}})");
    }
    if (r.path == "/v2/files/list") {
      // Queries are compared as whole strings, so parameter order and spelling matter; the same
      // request with its parameters swapped would get an empty listing.
      if (r.query == fmt::format("parent_id={}&per_page=1000", kDownFolder)) {
        return test::FakeResponse::json(
            json{{"status", "OK"}, {"files", {file(kBigFile, "big.bin", kGiB)}}}.dump());
      }
      // Any other folder, "up" included, is reported as empty.
      if (r.query != "parent_id=0&per_page=1000") {
        return test::FakeResponse::json(R"({"status":"OK","files":[]})");
      }
      return test::FakeResponse::json(root_page(0));
    }
    if (r.path == "/v2/files/list/continue") {
      // The offset 8 skips "cursor=c", and stoul stops at the first non-digit, so
      // "cursor=c3&per_page=1000" yields page 3.
      const auto at = r.body.find("cursor=c");
      return test::FakeResponse::json(root_page(std::stoul(r.body.substr(at + 8))));
    }
    // Only the path is matched here, so a query such as notunnel=0 makes no difference. Echoing
    // the Host header gives a link to the same address and port the client used.
    if (r.path == fmt::format("/v2/files/{}/url", kBigFile)) {
      return test::FakeResponse::json(
          json{{"status", "OK"}, {"url", fmt::format("http://{}/dl/big.bin", *r.header("Host"))}}
              .dump());
    }
    if (r.path == "/dl/big.bin") return test::FakeResponse::generated(kGiB);
    return test::FakeResponse::text(400, "unknown");
  });
}

// Members are built in declaration order and destroyed in reverse: both servers exist before the
// constructor body asks for their addresses, and they outlive the backend that talks to them.
struct Bench {
  Bench() : service(routes), peer({.token = "bench-access"}) {
    core::Server site;
    site.protocol = core::kProtocolPutIo;
    core::server_set_extra_setting(site, "client_id", "bench-client");
    engine::cloud::putio::PutIoHosts hosts;
    hosts.api = service.base_url() + "/v2";
    hosts.upload = peer.upload_url();
    hosts.token = service.base_url() + "/v2/oauth2/access_token";
    // The hosts have to be replaced before connect, so that its requests go to the local servers.
    backend.set_hosts(hosts);
    core::Credentials credentials;
    credentials.password = bench_token();
    if (harness.run_keeping_log(backend.connect(harness.ctx(), site, credentials)) !=
        engine::CommandResult::Ok) {
      throw std::runtime_error("could not connect:\n" + harness.drain_log());
    }
    // Cutting happens once, outside the timed section of curl_upload. With 48 MiB chunks, 1 GiB
    // gives 21 full parts and a last one of 16 MiB.
    parts = cut_into_parts(harness.source(), harness.dir() / "parts",
                           engine::cloud::putio::kPutIoChunk);
    harness.visit(backend, {"up"});
    harness.visit(backend, {"down"});
  }
  std::string url(std::string_view path) const { return service.base_url() + std::string(path); }

  double upload() {
    peer.remove_uploads();
    return harness.transfer(backend, true, "ours.bin", {"up"});
  }
  // Creation and PATCHes need two curl runs, because the upload address is known only from the
  // first reply. One clock therefore spans both runs and the header parsing between them, while
  // removing earlier uploads stays outside it.
  double curl_upload() {
    peer.remove_uploads();
    const std::vector<std::string> auth = {"-H", "Authorization: Bearer bench-access", "-H",
                                           "Tus-Resumable: 1.0.0"};
    const auto started = Clock::now();
    const auto headers = harness.dir() / "created.txt";
    auto create = auth;
    create.insert(create.end(),
                  {"-X", "POST", "-H", fmt::format("Upload-Length: {}", kGiB), "-H",
                   "Upload-Metadata: name dGhlaXJzLmJpbg==,no-torrent dHJ1ZQ==,parent_id MTE=",
                   "-D", headers.string(), "-o", "/dev/null", peer.upload_url()});
    DriveBench::curl({create});
    std::string location;
    std::ifstream in(headers);
    for (std::string line; std::getline(in, line);) {
      // Both prefixes are 10 characters long, and the size check demands at least one more.
      // getline splits on the newline only, so the carriage return of the HTTP header line is
      // still there to strip.
      if (line.size() > 10 && (line.starts_with("location: ") || line.starts_with("Location: "))) {
        location = line.substr(10);
        if (!location.empty() && location.back() == '\r') location.pop_back();
      }
    }
    if (location.empty()) throw std::runtime_error("the tus server gave no upload address");
    // Location is appended directly to host and port, so it has to be a path starting with a
    // slash.
    const std::string address = fmt::format("http://127.0.0.1:{}{}", peer.port(), location);
    std::vector<std::vector<std::string>> patches;
    std::uint64_t offset = 0;
    // Each PATCH must state the offset the server has already reached: 0, then 50331648, then
    // 100663296. The parts must therefore stay in file order.
    for (const auto& part : parts) {
      auto patch = auth;
      patch.insert(patch.end(), {"-X", "PATCH", "-H", fmt::format("Upload-Offset: {}", offset),
                                 "-H", "Content-Type: application/offset+octet-stream", "-T",
                                 part.string(), "-o", "/dev/null", address});
      patches.push_back(std::move(patch));
      offset += std::filesystem::file_size(part);
    }
    DriveBench::curl(patches);
    return std::chrono::duration<double>(Clock::now() - started).count();
  }
  double download() { return harness.transfer(backend, false, "big.bin", {"down"}); }
  // The link reply can be discarded because the fake always serves the file at /dl/big.bin, which
  // lets all three requests be prepared up front.
  double curl_download() {
    const std::vector<std::string> auth = {"-H", "Authorization: Bearer bench-access"};
    auto list = auth;
    list.insert(list.end(),
                {"-o", "/dev/null",
                 url(fmt::format("/v2/files/list?parent_id={}&per_page=1000", kDownFolder))});
    auto link = auth;
    link.insert(link.end(),
                {"-o", "/dev/null", url(fmt::format("/v2/files/{}/url?notunnel=0", kBigFile))});
    return DriveBench::curl(
        {list, link, {"-o", (harness.dir() / "theirs.bin").string(), url("/dl/big.bin")}});
  }
  double curl_listing() {
    std::vector<std::vector<std::string>> requests;
    requests.push_back({"-H", "Authorization: Bearer bench-access", "-o", "/dev/null",
                        url("/v2/files/list?parent_id=0&per_page=1000")});
    // Page 0 came from the GET above, so this adds pages 1 to 9 as POSTs. Their cursors are
    // predicted from root_page's numbering instead of being read from replies.
    for (std::size_t i = 1; i < kEntries / kPage; ++i) {
      requests.push_back({"-H", "Authorization: Bearer bench-access", "-H",
                          "Content-Type: application/x-www-form-urlencoded", "--data-binary",
                          fmt::format("cursor=c{}&per_page=1000", i), "-o", "/dev/null",
                          url("/v2/files/list/continue")});
    }
    return DriveBench::curl(requests);
  }

  ForkedService service;
  test::TusPeer peer;
  DriveBench harness;
  engine::cloud::putio::PutIoBackend backend;
  std::vector<std::filesystem::path> parts;
};

std::unique_ptr<Bench> g_bench;

}  // namespace

int main(int argc, char** argv) {
  try {
    g_bench = std::make_unique<Bench>();
  } catch (const std::exception& e) {
    fmt::print(stderr, "bench_putio: {}\n", e.what());
    return 1;
  }
  Bench& b = *g_bench;
  // The lambdas hold a reference to the Bench, so they may run only while g_bench is alive. The
  // upload row carries the tus server's pid because its traffic goes there, and the listing passes
  // 0 bytes since it moves no file data.
  std::vector<Figure> figures = {
      {"put.io 1 GiB tus upload (48 MiB chunks) through @tus/server", "curl", kGiB,
       [&b] { return b.upload(); }, [&b] { return b.curl_upload(); }, b.peer.pid()},
      {"put.io 1 GiB download", "curl", kGiB, [&b] { return b.download(); },
       [&b] { return b.curl_download(); }},
      {"put.io listing of 10,000 entries (10 pages by cursor)", "curl", 0,
       [&b] { return b.harness.list(b.backend, kEntries); }, [&b] { return b.curl_listing(); }},
  };
  const int status =
      run_drive_figures(argc, argv, "bench_putio", b.service.pid(), std::move(figures));
  // Tears down the servers and the backend before main returns instead of during static
  // destruction; `b` dangles from here on.
  g_bench.reset();
  return status;
}
