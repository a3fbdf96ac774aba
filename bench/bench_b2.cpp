// Backblaze B2:
// - the SHA-1 of a 1 GiB local file as the uploads compute it for their parts (read on the
//   blocking pool in 1 MiB blocks) against `openssl dgst -sha1` over the same file, and the
//   hash's own speed by `openssl speed` for comparison;
// - against a fake of the B2 API served from a child process, a 1 GiB upload as a large file in
//   parts of 96 MiB (the site's default), side by side with curl posting the same parts with
//   their SHA-1s worked out beforehand; curl starts and finishes the large file the same way.
// The last lines give each ratio (the other's time / Quillon's) with the CPU time of each side
// and of the server.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>

#include "bench_session.hpp"
#include "core/server_path.hpp"
#include "engine/cloud/b2/backend.hpp"
#include "engine/cloud/local_digest.hpp"
#include "fake_service_process.hpp"
#include "side_by_side.hpp"
#include "support/ssh_peer.hpp"
#include "support/temp_dir.hpp"
#include "support/wire_text.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quillon;
using namespace quillon::engine;
using namespace quillon::engine::cloud;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr std::uint64_t kSize = 1ull << 30;
constexpr std::uint64_t kPart = 96ull << 20;
constexpr int kRounds = 5;
constexpr const char* kKeyId = "bench-key-id";
constexpr const char* kKey = "bench-key";

// The fake B2 API: a sign-in restricted to one bucket, large files started and finished, part
// URLs, and parts whose bytes are dropped.
void serve(test::FakeHttpService& service) {
  const std::string base = service.base_url();
  service.route("GET", "/b2api/v4/b2_authorize_account", [base](const test::RecordedRequest&) {
    return test::FakeResponse::json(json{
        {"accountId", "bench"},
        {"apiInfo",
         {{"storageApi",
           {{"apiUrl", base},
            {"downloadUrl", base},
            {"allowed", {{"buckets", {{{"id", "bucket-1"}, {"name", "bench"}}}}}}}}}},
        {"authorizationToken",
         "account-token"}}.dump());
  });
  service.route("POST", "/b2api/v1/b2_start_large_file", [](const test::RecordedRequest&) {
    return test::FakeResponse::json(R"({"fileId":"large-1"})");
  });
  service.route("POST", "/b2api/v1/b2_get_upload_part_url", [base](const test::RecordedRequest&) {
    return test::FakeResponse::json(
        json{{"authorizationToken", "part-token"}, {"uploadUrl", base + "/part/large-1"}}.dump());
  });
  service.route("POST", "/b2api/v1/b2_finish_large_file", [](const test::RecordedRequest&) {
    return test::FakeResponse::json(R"({"fileId":"large-1","action":"upload"})");
  });
  service.route("POST", "/part/large-1", [&service](const test::RecordedRequest& r) {
    service.clear();  // the parts' bytes are not kept
    return test::FakeResponse::json(
        json{{"contentLength", r.body.size()}, {"fileId", "large-1"}}.dump());
  });
}

bench::FakeServiceProcess& server() {
  static bench::FakeServiceProcess process(serve);
  return process;
}

class Uploads : public bench::BenchSession {
 public:
  Uploads() {
    test::write_random_file(source(), kSize, 7);
    parts_ = bench::cut_into_parts(source(), dir_.path() / "parts", kPart);
    for (const auto& part : parts_) {
      const auto [status, output] =
          test::run_program({"openssl", "dgst", "-sha1", "-r", part.string()});
      if (status != 0) throw std::runtime_error("openssl dgst failed: " + output);
      hashes_.push_back(output.substr(0, 40));
    }
    core::Server site;
    site.protocol = core::kProtocolB2;
    site.host = server().base_url();
    core::Credentials credentials;
    credentials.logon_type = core::LogonType::Password;
    credentials.user = kKeyId;
    credentials.password = kKey;
    if (run(backend_.connect(ctx_, site, credentials)) != CommandResult::Ok) {
      throw std::runtime_error("could not connect:\n" + drain_log());
    }
  }

  fs::path source() const { return dir_.path() / "source"; }

  double ours_upload() { return time_transfer(backend_, source().string(), "/", "ours.bin", true); }

  double ours_sha1() {
    return time_operation([&] {
      auto hex =
          run(cloud_local_digest(ctx_, source().string(), 0, kSize, crypto::DigestAlgorithm::Sha1));
      return hex.has_value();
    });
  }

  static void curl(std::vector<std::string> args) {
    std::vector<std::string> command = {"curl", "-s", "-f", "-H", "Expect:"};
    command.insert(command.end(), args.begin(), args.end());
    const auto [status, output] = test::run_program(command);
    if (status != 0) throw std::runtime_error("curl failed: " + output);
  }

  // curl starting the large file, asking for a part URL, posting the parts with their SHA-1s
  // and finishing the file with them.
  double time_curl_upload() {
    const auto started = Clock::now();
    const std::string api = server().base_url() + "/b2api/v1/";
    const std::string json_type = "Content-Type: application/json";
    curl(
        {"-o", "/dev/null", "-H", "Authorization: account-token", "-H", json_type, "--data-binary",
         R"({"bucketId":"bucket-1","contentType":"b2/x-auto","fileInfo":{"src_last_modified_millis":"1700000000000"},"fileName":"curl.bin"})",
         api + "b2_start_large_file"});
    curl({"-o", "/dev/null", "-H", "Authorization: account-token", "-H", json_type, "--data-binary",
          R"({"fileId":"large-1"})", api + "b2_get_upload_part_url"});
    std::vector<std::string> posts;
    for (std::size_t i = 0; i < parts_.size(); ++i) {
      if (!posts.empty()) posts.insert(posts.end(), {"--next", "-s", "-H", "Expect:"});
      posts.insert(
          posts.end(),
          {"-o", "/dev/null", "-X", "POST", "-T", parts_[i].string(), "-H",
           "Authorization: part-token", "-H", fmt::format("X-Bz-Part-Number: {}", i + 1), "-H",
           "X-Bz-Content-Sha1: " + hashes_[i], server().base_url() + "/part/large-1"});
    }
    curl(std::move(posts));
    curl({"-o", "/dev/null", "-H", "Authorization: account-token", "-H", json_type, "--data-binary",
          json{{"fileId", "large-1"}, {"partSha1Array", hashes_}}.dump(),
          api + "b2_finish_large_file"});
    return std::chrono::duration<double>(Clock::now() - started).count();
  }

  double time_openssl_dgst() {
    const auto started = Clock::now();
    const auto [status, output] =
        test::run_program({"openssl", "dgst", "-sha1", source().string()});
    if (status != 0) throw std::runtime_error("openssl dgst failed: " + output);
    return std::chrono::duration<double>(Clock::now() - started).count();
  }

  test::TempDir dir_{"quillon-bench-b2"};
  std::vector<fs::path> parts_;
  std::vector<std::string> hashes_;
  b2::B2Backend backend_;
};

Uploads& uploads() {
  static Uploads instance;
  return instance;
}

std::vector<bench::SideBySide> g_figures;

void BM_Sha1(benchmark::State& state) {
  auto& u = uploads();
  bench::run_figure(
      state, bench::SideBySide("B2 SHA-1 of 1 GiB", "openssl dgst", kSize, 0), kRounds,
      [&] { return u.ours_sha1(); }, [&] { return u.time_openssl_dgst(); }, {}, g_figures);
}

void BM_LargeFileUpload(benchmark::State& state) {
  auto& u = uploads();
  bench::run_figure(
      state, bench::SideBySide("B2 1 GiB upload in 96 MiB parts", "curl", kSize, server().pid()),
      kRounds, [&] { return u.ours_upload(); }, [&] { return u.time_curl_upload(); }, {},
      g_figures);
}

// `openssl speed`'s throughput of SHA-1 over 1 MiB blocks, in MiB/s; 0 when it can't be read.
double openssl_speed_sha1() {
  const auto [status, output] =
      test::run_program({"openssl", "speed", "-evp", "sha1", "-bytes", "1048576", "-seconds", "3"});
  if (status != 0) return 0;
  std::smatch match;
  const std::regex line(R"(sha1\s+([0-9.]+)k)");
  if (!std::regex_search(output, match, line)) return 0;
  return std::stod(match[1]) * 1000 / 1048576;
}

#define TRANSFER_BENCH(name) \
  BENCHMARK(name)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond)
TRANSFER_BENCH(BM_Sha1);
TRANSFER_BENCH(BM_LargeFileUpload);

}  // namespace

int main(int argc, char** argv) {
  server();  // forks before any thread starts
  const int status = quillon::bench::side_by_side_main(argc, argv, "bench_b2", g_figures);
  if (!g_figures.empty()) {
    fmt::print("openssl speed -evp sha1 over 1 MiB blocks: {:.0f} MiB/s; load average {:.1f}\n",
               openssl_speed_sha1(), quillon::bench::load_average());
  }
  return status;
}
