// Cloudinary and ImageKit against fakes of their upload and delivery interfaces served from a
// child process (bodies counted, not kept), side by side with curl sending the same requests,
// rounds alternating:
// - Cloudinary: a 1 GiB upload in 52 signed multipart requests of 20 MiB (X-Unique-Upload-Id and
//   Content-Range), curl posting the same parts as forms;
// - ImageKit: a 1 GiB upload as one multipart POST, and a 1 GiB download of the original.
// Cloudinary's download needs an https delivery address, which this fake does not serve.
// The last lines give each ratio (curl time / Quillon time) with the CPU time of each side and
// of the server.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "bench_session.hpp"
#include "core/server_path.hpp"
#include "engine/cloud/cloudinary/backend.hpp"
#include "engine/cloud/imagekit/backend.hpp"
#include "fake_service_process.hpp"
#include "side_by_side.hpp"
#include "support/ssh_peer.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quillon;
using namespace quillon::engine;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr std::uint64_t kSize = 1ull << 30;
// 1 GiB over 20 MiB is 51.2, so the source is cut into 51 full parts and a last one of 4 MiB, 52
// in all. The value sizes just the parts that curl posts; nothing here hands it to the backend,
// and the figure's title spells out both numbers by hand.
constexpr std::uint64_t kChunk = 20ull << 20;
constexpr int kRounds = 3;

void serve(test::FakeHttpService& service) {
  // The listing handler takes a copy of this string, so it does not depend on a local that is gone
  // once serve returns.
  const std::string base = service.base_url();
  // Cloudinary: the ping, an empty folder, and uploads taken chunk by chunk.
  service.route("GET", "/v1_1/bench/ping",
                [](const test::RecordedRequest&) { return test::FakeResponse::json("{}"); });
  service.route("GET", "/v1_1/bench/resources/by_asset_folder", [](const test::RecordedRequest&) {
    return test::FakeResponse::json(R"({"resources":[]})");
  });
  service.route("POST", "/v1_1/bench/auto/upload",
                [](const test::RecordedRequest&) { return test::FakeResponse::json("{}"); });
  // ImageKit: the root holds one file, whose original the delivery path serves.
  service.route("GET", "/v2/files", [base](const test::RecordedRequest& r) {
    // The test is for the bare substring anywhere in the query, so type=folder gets the empty
    // list, and so would a key such as folderId=1.
    if (r.query.find("folder") != std::string::npos) return test::FakeResponse::json("[]");
    // The size must stay equal to what the delivery route generates, and the url points back at
    // the fake, unlike the https endpoint set on the site.
    return test::FakeResponse::json(json::array({{{"type", "file"},
                                                  {"name", "big.bin"},
                                                  {"fileId", "f1"},
                                                  {"filePath", "/big.bin"},
                                                  {"size", kSize},
                                                  {"url", base + "/demo/big.bin"}}})
                                        .dump());
  });
  service.route("GET", "/demo/big.bin",
                [](const test::RecordedRequest&) { return test::FakeResponse::generated(kSize); });
  service.route("POST", "/api/v2/files/upload",
                [](const test::RecordedRequest&) { return test::FakeResponse::json("{}"); });
}

// The static starts the child on the first call, which main makes before anything else. Being
// built before the Media instance, it is also destroyed after it, so the server outlives the
// backends' connections.
bench::FakeServiceProcess& server() {
  static bench::FakeServiceProcess process(serve, {.keep_body_up_to = 0});
  return process;
}

// One session holding both connected backends and the files on disk, shared by the three
// benchmarks. The temporary directory needs room for about 3 GiB: the source, the same bytes again
// as parts, and one download at a time.
class Media : public bench::BenchSession {
 public:
  Media() {
    // The source has to be complete before it is cut, since the parts are read from it.
    test::write_random_file(source(), kSize, 9);
    parts_ = bench::cut_into_parts(source(), dir_.path() / "parts", kChunk);
    core::Server cloudinary_site;
    cloudinary_site.protocol = core::kProtocolCloudinary;
    core::server_set_extra_setting(cloudinary_site, "cloud_name", "bench");
    core::server_set_extra_setting(cloudinary_site, "upload_prefix", server().base_url());
    core::Credentials credentials;
    credentials.logon_type = core::LogonType::Password;
    credentials.user = "key";
    credentials.password = "secret";
    if (run(cloudinary_.connect(ctx_, cloudinary_site, credentials)) != CommandResult::Ok) {
      throw std::runtime_error("could not connect to Cloudinary:\n" + drain_log());
    }
    core::Server imagekit_site;
    imagekit_site.protocol = core::kProtocolImageKit;
    imagekit_site.host = server().base_url();
    core::server_set_extra_setting(imagekit_site, "endpoint", "https://ik.example/demo");
    if (run(imagekit_.connect(ctx_, imagekit_site, credentials)) != CommandResult::Ok) {
      throw std::runtime_error("could not connect to ImageKit:\n" + drain_log());
    }
  }

  fs::path source() const { return dir_.path() / "source"; }
  fs::path downloaded() const { return dir_.path() / "downloaded"; }

  // The name is the remote one: free to choose for an upload, but for a download it has to be
  // big.bin, the one file the fake lists.
  double ours(Backend& backend, bool upload, std::string name) {
    return time_transfer(backend, (upload ? source() : downloaded()).string(), "/", std::move(name),
                         upload);
  }
  // The clock covers the start and exit of the curl process as well as the transfer. The empty
  // Expect: header keeps curl from waiting for a 100 Continue before a body, and -f turns an HTTP
  // error status into a non-zero exit, so a refused request throws instead of counting as a fast
  // one.
  static double curl(std::vector<std::string> args) {
    const auto started = Clock::now();
    std::vector<std::string> command = {"curl", "-s", "-f", "-H", "Expect:"};
    command.insert(command.end(), args.begin(), args.end());
    const auto [status, output] = test::run_program(command);
    if (status != 0) throw std::runtime_error("curl failed: " + output);
    return std::chrono::duration<double>(Clock::now() - started).count();
  }
  // The same signed fields as Quillon sends, then each part as the form's file.
  double curl_cloudinary() {
    std::vector<std::string> args;
    std::uint64_t offset = 0;
    for (const auto& part : parts_) {
      const std::uint64_t length = fs::file_size(part);
      // curl() supplies these options for the first request only. After --next, curl forgets
      // per-request options such as -f and the header, so they are repeated for the other 51.
      // Keeping all requests in one process lets curl reuse its connection.
      if (!args.empty()) args.insert(args.end(), {"--next", "-s", "-f", "-H", "Expect:"});
      for (const char* field :
           {"display_name=curl.bin", "public_id=0123456789abcdef0123456789abcdef", "overwrite=true",
            "timestamp=1700000000", "api_key=key",
            "signature=0123456789abcdef0123456789abcdef01234567"}) {
        args.insert(args.end(), {"-F", field});
      }
      // Content-Range counts its last byte inclusively, hence the minus one: the first part is
      // bytes 0-20971519/1073741824 and the last is 1069547520-1073741823/1073741824. An empty
      // part would make the end wrap or fall before the start.
      args.insert(args.end(),
                  {"-F", fmt::format("file=@{};type=application/octet-stream", part.string()), "-H",
                   "X-Unique-Upload-Id: 0123456789abcdef", "-H",
                   fmt::format("Content-Range: bytes {}-{}/{}", offset, offset + length - 1, kSize),
                   "-o", "/dev/null", server().base_url() + "/v1_1/bench/auto/upload"});
      offset += length;
    }
    return curl(std::move(args));
  }
  double curl_imagekit_upload() {
    // The user name is the password given to the backend's credentials, with nothing after the
    // colon, so curl does not prompt for one.
    return curl({"-u", "secret:", "-F", "fileName=curl.bin", "-F", "folder=/", "-F",
                 "useUniqueFileName=false", "-F", "isPrivateFile=false", "-F",
                 fmt::format("file=@{};type=application/octet-stream", source().string()), "-o",
                 "/dev/null", server().base_url() + "/api/v2/files/upload"});
  }
  double curl_imagekit_download() {
    return curl({"-o", downloaded().string(), server().base_url() + "/demo/big.bin?tr=orig-true"});
  }

  test::TempDir dir_{"quillon-bench-media"};
  std::vector<fs::path> parts_;
  cloud::cloudinary::CloudinaryBackend cloudinary_;
  cloud::imagekit::ImageKitBackend imagekit_;
};

// Built on first use, before that benchmark's rounds begin, so writing the files and connecting
// stay out of the timings. If the constructor throws, the next call tries again.
Media& media() {
  static Media instance;
  return instance;
}

// Filled through the benchmarks' calls and handed to side_by_side_main, which main calls with the
// same vector.
std::vector<bench::SideBySide> g_figures;

void BM_CloudinaryChunkedUpload(benchmark::State& state) {
  auto& m = media();
  bench::run_figure(
      state,
      bench::SideBySide("Cloudinary 1 GiB upload in 52 requests of 20 MiB", "curl", kSize,
                        server().pid()),
      kRounds, [&] { return m.ours(m.cloudinary_, true, "ours.bin"); },
      [&] { return m.curl_cloudinary(); }, {}, g_figures);
}

void BM_ImageKitUpload(benchmark::State& state) {
  auto& m = media();
  bench::run_figure(
      state, bench::SideBySide("ImageKit 1 GiB upload in one POST", "curl", kSize, server().pid()),
      kRounds, [&] { return m.ours(m.imagekit_, true, "ours.bin"); },
      [&] { return m.curl_imagekit_upload(); }, {}, g_figures);
}

void BM_ImageKitDownload(benchmark::State& state) {
  auto& m = media();
  // The transfer has already been timed when this runs, so checking and deleting cost nothing in
  // the figure. Both sides write the same path; deleting it makes each round create the file anew,
  // and keeps a leftover from passing the size check for a transfer that wrote nothing.
  const auto check = [&](double seconds) {
    if (fs::file_size(m.downloaded()) != kSize) throw std::runtime_error("short download");
    fs::remove(m.downloaded());
    return seconds;
  };
  bench::run_figure(
      state, bench::SideBySide("ImageKit 1 GiB download", "curl", kSize, server().pid()), kRounds,
      [&] { return check(m.ours(m.imagekit_, false, "big.bin")); },
      [&] { return check(m.curl_imagekit_download()); }, {}, g_figures);
}

// One iteration is enough because the kRounds repeats happen inside the body. Manual time keeps
// the wall clock of the whole body, curl's rounds included, from being reported as the result.
#define TRANSFER_BENCH(name) \
  BENCHMARK(name)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond)
TRANSFER_BENCH(BM_CloudinaryChunkedUpload);
TRANSFER_BENCH(BM_ImageKitUpload);
TRANSFER_BENCH(BM_ImageKitDownload);

}  // namespace

int main(int argc, char** argv) {
  server();  // forks before any thread starts
  return quillon::bench::side_by_side_main(argc, argv, "bench_media", g_figures);
}
