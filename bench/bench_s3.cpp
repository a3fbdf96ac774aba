// The S3 backend's own costs:
// - building and signing one request (Signature Version 4, four headers and a query);
// - the SHA-256 of a file range as signed payloads read it (GB/s);
// - a listing page of 100,000 keys where every folder also has a marker object, with the
//   folder names de-duplicated through the hash set;
// - against s3rver behind the signature-checking front, side by side with curl signing with
//   --aws-sigv4, rounds alternating: a 1 GiB upload in parts at the site's defaults (5 MiB, the
//   parts growing with the file), against curl sending the same parts side by side and against
//   curl sending 5 MiB parts one after another (each line names what each side sends), the same
//   in one request, and a 1 GiB download. The last lines give each ratio (curl time / Quillon
//   time) with the CPU time of each side and of the server.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "bench_session.hpp"
#include "engine/cloud/s3/s3.hpp"
#include "engine/cloud/signing.hpp"
#include "object_store_curl.hpp"
#include "side_by_side.hpp"
#include "support/s3_peer.hpp"
#include "support/ssh_peer.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quillon;
using namespace quillon::engine;
using namespace quillon::engine::cloud;
using Clock = std::chrono::steady_clock;

void BM_SignRequest(benchmark::State& state) {
  s3::S3Config config;
  config.host = "minio.lan:9000";
  config.force_path_style = true;
  config.access_key_id = "AKIDEXAMPLE";
  config.secret_access_key = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
  s3::S3Request request;
  request.method = "PUT";
  request.bucket = "photos";
  request.key = "2024/holiday/beach day.jpg";
  s3::s3_push_query(request, "partNumber", "17");
  s3::s3_push_query(request, "uploadId",
                    "VXBsb2FkIElEIGZvciBlbHZpbmcncyBteS1tb3ZpZS5tMnRzIHVwbG9hZA");
  request.headers.emplace_back("x-amz-storage-class", "STANDARD_IA");
  const auto now = std::chrono::system_clock::now();
  for (auto _ : state) {
    auto wire = s3::s3_wire_request(config, "eu-west-1", request, "UNSIGNED-PAYLOAD", now);
    benchmark::DoNotOptimize(wire);
  }
}
BENCHMARK(BM_SignRequest);

void BM_Sha256FileRange(benchmark::State& state) {
  const auto path = std::filesystem::temp_directory_path() / "quillon-bench-s3-range";
  const std::size_t size = 64u << 20;
  {
    std::ofstream out(path, std::ios::binary);
    std::vector<char> block(1 << 20, 'q');
    for (std::size_t done = 0; done < size; done += block.size())
      out.write(block.data(), block.size());
  }
  std::vector<unsigned char> buffer(262144);
  for (auto _ : state) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    Sha256Stream sha;
    for (std::size_t n; (n = std::fread(buffer.data(), 1, buffer.size(), file)) > 0;) {
      sha.update(buffer.data(), n);
    }
    std::fclose(file);
    benchmark::DoNotOptimize(sha.finish());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  std::filesystem::remove(path);
}
BENCHMARK(BM_Sha256FileRange)->Unit(benchmark::kMillisecond);

void BM_ListingDeduplication(benchmark::State& state) {
  // 50,000 folders, each seen as a common prefix and again as its marker object.
  s3::S3ListPage page;
  for (int i = 0; i < 50000; ++i) {
    page.prefixes.push_back(fmt::format("top/dir{:06}/", i));
    page.objects.push_back({fmt::format("top/dir{:06}/", i), 0, std::nullopt, {}});
  }
  CommandContext ctx;
  for (auto _ : state) {
    s3::S3ListingEntries listing;
    listing.add_page(ctx, page, "top/");
    if (listing.entries.size() != 50000) state.SkipWithError("wrong entry count");
    benchmark::DoNotOptimize(listing);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * 100000));
}
BENCHMARK(BM_ListingDeduplication)->Unit(benchmark::kMillisecond);

constexpr std::uint64_t kSize = 1ull << 30;
constexpr std::size_t kPartSize = 5 << 20;  // the site's default part size
constexpr int kRounds = 5;

class Transfers : public bench::BenchSession {
 public:
  Transfers() {
    peer_ = std::make_unique<test::S3Peer>();
    test::write_random_file(source(), kSize, 5);
    parts_ = bench::cut_into_parts(source(), dir_.path() / "parts", kPartSize);
    grown_parts_ =
        bench::cut_into_parts(source(), dir_.path() / "grown", bench::s3_part_size(kSize));
    core::Server site;
    site.protocol = core::kProtocolS3;
    site.host = peer_->endpoint();
    site.port = 0;
    core::server_set_extra_setting(site, "provider", "Other");
    core::Server one_request = site;
    core::server_set_extra_setting(one_request, "upload_cutoff", "2048");
    core::Credentials keys;
    keys.logon_type = core::LogonType::Password;
    keys.user = peer_->access_key();
    keys.password = peer_->secret_key();
    remember_plain_http(peer_->port());
    if (run(in_parts_.connect(ctx_, site, keys)) != CommandResult::Ok ||
        run(in_one_request_.connect(ctx_, one_request, keys)) != CommandResult::Ok) {
      throw std::runtime_error("could not sign in to s3rver:\n" + drain_log() + peer_->output());
    }
  }

  fs::path source() const { return dir_.path() / "source"; }
  fs::path downloaded() const { return dir_.path() / "downloaded"; }
  std::string url(std::string_view key) const {
    return fmt::format("{}/quillon/{}", peer_->endpoint(), key);
  }

  // Through time_transfer, which keeps the log for the failure's reason (run drops it).
  double ours(s3::S3Backend& backend, bool upload, std::string key) {
    return time_transfer(backend, (upload ? source() : downloaded()).string(), "/quillon",
                         std::move(key), upload);
  }

  bench::S3Curl curl() const {
    return {peer_->endpoint(), "quillon", peer_->access_key(), peer_->secret_key()};
  }
  double time_curl(std::vector<std::string> args) {
    const auto started = Clock::now();
    curl().run(std::move(args));
    return std::chrono::duration<double>(Clock::now() - started).count();
  }

  // curl sending the file as the backend does at the site's defaults: a multipart upload of
  // 5 MiB parts over one connection, one after another, then the completion.
  double time_curl_in_parts(const std::string& key) {
    return curl().upload_in_parts(key, parts_, dir_.path());
  }
  // curl sending the parts the backend sends: grown with the file, side by side.
  double time_curl_in_grown_parts(const std::string& key) {
    return curl().upload_in_parts(key, grown_parts_, dir_.path(),
                                  engine::cloud::kMostPartsInFlight);
  }

  int server_pid() const { return peer_->pid(); }

  test::TempDir dir_{"quillon-bench-s3"};
  std::unique_ptr<test::S3Peer> peer_;
  std::vector<fs::path> parts_;
  std::vector<fs::path> grown_parts_;
  s3::S3Backend in_parts_;
  s3::S3Backend in_one_request_;
};

Transfers& transfers() {
  static Transfers instance;
  return instance;
}

std::vector<bench::SideBySide> g_figures;

std::string ours_in_parts() {
  return bench::pieces_wording(kSize, bench::s3_part_size(kSize),
                               engine::cloud::kMostPartsInFlight);
}

void BM_UploadInParts(benchmark::State& state) {
  auto& t = transfers();
  bench::run_figure(
      state,
      bench::SideBySide(fmt::format("1 GiB upload in {}, both sides", ours_in_parts()), "curl",
                        kSize, t.server_pid()),
      kRounds, [&] { return t.ours(t.in_parts_, true, "parts-ours.bin"); },
      [&] { return t.time_curl_in_grown_parts("parts-curl.bin"); }, {}, g_figures);
}

void BM_UploadInPartsAgainstSmallParts(benchmark::State& state) {
  auto& t = transfers();
  bench::run_figure(
      state,
      bench::SideBySide(fmt::format("1 GiB upload in parts: ours {}; curl {}", ours_in_parts(),
                                    bench::pieces_wording(kSize, kPartSize, 1)),
                        "curl", kSize, t.server_pid()),
      kRounds, [&] { return t.ours(t.in_parts_, true, "parts-ours.bin"); },
      [&] { return t.time_curl_in_parts("parts-curl.bin"); }, {}, g_figures);
}

void BM_UploadInOneRequest(benchmark::State& state) {
  auto& t = transfers();
  bench::run_figure(
      state, bench::SideBySide("1 GiB upload in one request", "curl", kSize, t.server_pid()),
      kRounds, [&] { return t.ours(t.in_one_request_, true, "one-ours.bin"); },
      [&] {
        return t.time_curl({"-T", t.source().string(), t.url("one-curl.bin")});
      },
      {}, g_figures);
}

void BM_Download(benchmark::State& state) {
  auto& t = transfers();
  const auto check = [&](double seconds) {
    if (fs::file_size(t.downloaded()) != kSize) throw std::runtime_error("short download");
    fs::remove(t.downloaded());
    return seconds;
  };
  bench::run_figure(
      state, bench::SideBySide("1 GiB download", "curl", kSize, t.server_pid()), kRounds,
      [&] { return check(t.ours(t.in_parts_, false, "one-ours.bin")); },
      [&] {
        return check(t.time_curl({"-o", t.downloaded().string(), t.url("one-ours.bin")}));
      },
      {}, g_figures);
}

#define TRANSFER_BENCH(name) \
  BENCHMARK(name)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond)
TRANSFER_BENCH(BM_UploadInParts);
TRANSFER_BENCH(BM_UploadInPartsAgainstSmallParts);
TRANSFER_BENCH(BM_UploadInOneRequest);
TRANSFER_BENCH(BM_Download);

}  // namespace

int main(int argc, char** argv) {
  return quillon::bench::side_by_side_main(argc, argv, "bench_s3", g_figures);
}
