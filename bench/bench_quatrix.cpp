// Quatrix side by side with curl sending the same requests to the same fake account (in a
// process of its own, on loopback): a 1 GiB upload in 103 chunks of 10 MiB (the upload link,
// each chunk with its Content-Range, then the finalize with the file's time).
#include <fmt/format.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "drive_bench.hpp"
#include "engine/cloud/quatrix/backend.hpp"

namespace {

using namespace quillon;
using namespace quillon::bench;
using nlohmann::json;

// 1 GiB is 1024 MiB, so 102 full chunks cover 1020 MiB and the 103rd carries the last 4 MiB.
constexpr std::uint64_t kChunk = 10ull << 20;

void routes(test::FakeHttpService& service) {
  // One handler answers every request. The key is checked before any path, so a request without it
  // gets a 401 even for an unknown address.
  service.fallback([&service](const test::RecordedRequest& r) {
    service.clear();
    if (r.header("Authorization") != "Bearer bench-key") {
      return test::FakeResponse::json(R"({"msg":"Invalid API key"})", 401);
    }
    if (r.path == "/api/1.0/profile/info") {
      return test::FakeResponse::json(R"({"acc_used":0,"acc_limit":10737418240})");
    }
    if (r.path == "/api/1.0/file/id") {
      // The body is compared as exact text: only the empty path resolves, to the root folder, and
      // any other path is answered as not found.
      if (r.body == R"({"path":""})")
        return test::FakeResponse::json(R"({"file_id":"root","type":"D"})");
      return test::FakeResponse::json(R"({"msg":"not found"})", 404);
    }
    if (r.path == "/api/1.0/upload/link") {
      return test::FakeResponse::json(R"({"file_id":"new","upload_key":"key1"})");
    }
    if (r.path == "/upload/chunked/key1") return test::FakeResponse::json("{}");
    if (r.path == "/api/1.0/upload/finalize/key1") {
      return test::FakeResponse::json(json{{"size", kGiB}}.dump());
    }
    return test::FakeResponse::text(400, "unknown");
  });
}

test::FakeHttpService::Config config() {
  test::FakeHttpService::Config out;
  // The limit of 1 MiB lies far above the small JSON body that routes() compares and below a 10
  // MiB chunk.
  out.keep_body_up_to = 1 << 20;
  return out;
}

// Members are built in the order of their declaration, so the forked service exists before the
// harness and the backend, and is destroyed after them.
struct Bench {
  Bench() : service(routes, config()) {
    core::Server site;
    site.protocol = core::kProtocolQuatrix;
    site.host = service.base_url();
    core::Credentials credentials;
    credentials.password = "bench-key";
    if (harness.run_keeping_log(backend.connect(harness.ctx(), site, credentials)) !=
        engine::CommandResult::Ok) {
      throw std::runtime_error("could not connect:\n" + harness.drain_log());
    }
    cut = cut_file(harness.source(), harness.dir() / "chunks", kChunk, "MD5");
    // Both sides must send the same number of chunks, or the figure's title and the comparison
    // would not hold.
    if (cut.parts.size() != 103) throw std::runtime_error("not 103 chunks");
  }
  std::string url(std::string_view path) const { return service.base_url() + std::string(path); }
  // Builds 105 requests in the order the upload needs: the link, the 103 chunks, the finalize.
  double curl_upload() {
    const std::vector<std::string> auth = {"-H", "Authorization: Bearer bench-key"};
    std::vector<std::vector<std::string>> requests;
    auto link = auth;
    link.insert(link.end(), {"-H", "Content-Type: application/json", "--data-binary",
                             R"({"name":"theirs.bin","parent_id":"root","resolve":false})", "-o",
                             "/dev/null", url("/api/1.0/upload/link")});
    requests.push_back(std::move(link));
    std::uint64_t offset = 0;
    for (const auto& part : cut.parts) {
      // The size comes from the part itself because the last one is shorter. The second chunk
      // starts at 10485760.
      const auto size = std::filesystem::file_size(part);
      auto chunk = auth;
      // With -T curl would send a PUT, so the method is set to POST by hand.
      chunk.insert(chunk.end(), {"-X", "POST", "-H",
                                 "Content-Range: " + engine::cloud::quatrix::quatrix_content_range(
                                                         offset, size, kGiB),
                                 "-H", "Content-Type: application/octet-stream", "-T",
                                 part.string(), "-o", "/dev/null", url("/upload/chunked/key1")});
      requests.push_back(std::move(chunk));
      offset += size;
    }
    auto finalize = auth;
    finalize.insert(finalize.end(), {"-o", "/dev/null",
                                     url("/api/1.0/upload/finalize/key1?mtime=1714564800.000000")});
    requests.push_back(std::move(finalize));
    return DriveBench::curl(requests);
  }

  ForkedService service;
  DriveBench harness;
  engine::cloud::quatrix::QuatrixBackend backend;
  CutFile cut;
};

std::unique_ptr<Bench> g_bench;

}  // namespace

int main(int argc, char** argv) {
  try {
    g_bench = std::make_unique<Bench>();
  } catch (const std::exception& e) {
    fmt::print(stderr, "bench_quatrix: {}\n", e.what());
    return 1;
  }
  Bench& b = *g_bench;
  // The lambdas hold a reference to the object in g_bench, so it may be reset only after the
  // figures have run.
  std::vector<Figure> figures = {
      {"Quatrix 1 GiB upload (103 chunks of 10 MiB)", "curl", kGiB,
       [&b] { return b.harness.transfer(b.backend, true, "ours.bin"); },
       [&b] { return b.curl_upload(); }},
  };
  const int status =
      run_drive_figures(argc, argv, "bench_quatrix", b.service.pid(), std::move(figures));
  // Ends the service and the harness here, in main, instead of during the destruction of globals.
  g_bench.reset();
  return status;
}
