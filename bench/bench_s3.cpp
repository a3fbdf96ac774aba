// The S3 backend's own costs:
// - building and signing one request (Signature Version 4, four headers and a query);
// - the SHA-256 of a file range as signed payloads read it (GB/s);
// - a listing page of 100,000 keys where every folder also has a marker object, with the
//   folder names de-duplicated through the hash set.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

#include "engine/cloud/s3/s3.hpp"
#include "engine/cloud/signing.hpp"

namespace {

using namespace quillon;
using namespace quillon::engine;
using namespace quillon::engine::cloud;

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
    page.objects.push_back({fmt::format("top/dir{:06}/", i), 0, std::nullopt});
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

}  // namespace

BENCHMARK_MAIN();
