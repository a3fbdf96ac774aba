// The research datasets and the Internet Archive: one folder of a 100,000-file DOI dataset
// listed from memory, the archive's metadata document of a 100,000-file item parsed and one
// folder filtered from it (time, resident growth and the document's size against the 64 MiB
// cap on replies), and 100 names deleted in a folder of 10,000 files against the fake archive
// against the fake archive, Cloudinary and ImageKit (requests sent per name).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "bench_session.hpp"
#include "core/protocol.hpp"
#include "core/server.hpp"
#include "engine/cloud/cloudinary/backend.hpp"
#include "engine/cloud/doi/backend.hpp"
#include "engine/cloud/imagekit/backend.hpp"
#include "engine/cloud/internetarchive/backend.hpp"
#include "engine/cloud/internetarchive/items.hpp"
#include "engine/cloud/reply_body.hpp"
#include "side_by_side.hpp"
#include "support/fake_cloudinary.hpp"
#include "support/fake_http_service.hpp"
#include "support/fake_imagekit.hpp"
#include "support/fake_internet_archive.hpp"

namespace {

using namespace quillon;
using engine::cloud::DoiFile;

// Times folder listings cut from 100,000 in-memory records, and deletes sent by the real backends
// to fake HTTP services. The listing benchmarks build their input once, before the loop, and keep
// the entry count as a check on what was listed. The delete benchmarks use a setup object that
// fills the fakes and connects in its constructor, then drives the backend through the session's
// run and ctx_. Each delete round takes the next 100 names, clears the recorded requests, deletes
// and reads the request count, in that order.
constexpr int kFiles = 100000;

std::vector<DoiFile> dataset() {
  std::vector<DoiFile> files;
  files.reserve(kFiles);
  for (int i = 0; i < kFiles; ++i) {
    // 1,000 folders of 99 files, and 1,000 files at the top.
    std::vector<std::string> path;
    // Multiples of 100 stay at the top; the others go by i % 1000. So i = 1007 becomes
    // folder-0007/file-001007.csv, and that folder gets 7, 1007 and so on up to 99007, 100 files
    // in all. Since the remainders 0, 100 to 900 never reach this branch, 990 folder names arise.
    if (i % 100 != 0) path.push_back(fmt::format("folder-{:04}", i % 1000));
    path.push_back(fmt::format("file-{:06}.csv", i));
    files.push_back(DoiFile{static_cast<std::uint64_t>(i), std::move(path),
                            fmt::format("https://repo.example/f/{}", i), std::nullopt});
  }
  return files;
}

void BM_DoiFolderOf100kFiles(benchmark::State& state) {
  const auto files = dataset();
  // Argument 0 asks for the top of the dataset, an empty path; argument 1 asks for one folder of
  // 100 files.
  const std::vector<std::string> folder =
      state.range(0) == 0 ? std::vector<std::string>{} : std::vector<std::string>{"folder-0007"};
  std::size_t entries = 0;
  for (auto _ : state) {
    auto listed = engine::cloud::doi::doi_folder_entries(files, folder);
    entries = listed->size();
    benchmark::DoNotOptimize(listed);
  }
  state.counters["entries"] = static_cast<double>(entries);
  state.counters["files"] = kFiles;
}
BENCHMARK(BM_DoiFolderOf100kFiles)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Written as text, so that the peak before the timed parse is the text's own.
std::string item_metadata() {
  std::string text = R"({"metadata":{"identifier":"big-item"},"files":[)";
  for (int i = 0; i < kFiles; ++i) {
    // Doubled braces print as single ones. The comma goes before each entry except the first, so
    // the array has no trailing comma. For i = 1007 the name is folder-0007/file-001007.jpg and
    // the size 2007. Here every file lies in a folder, unlike in dataset().
    fmt::format_to(std::back_inserter(text),
                   R"({}{{"name":"folder-{:04}/file-{:06}.jpg","source":"original","size":"{}",)"
                   R"("md5":"0123456789abcdef0123456789abcdef","mtime":"{}",)"
                   R"("rclone-mtime":"2024-05-01T10:00:00.500000000Z","format":"JPEG"}})",
                   i == 0 ? "" : ",", i % 1000, i, 1000 + i, 1714557600 + i);
  }
  text += "]}";
  return text;
}

void BM_ArchiveMetadataOf100kFiles(benchmark::State& state) {
  const std::string text = item_metadata();
  // A peak never falls, so the difference taken after the loop shows the highest point over all
  // iterations, not a sum of them. Reading it before the text is built would count the text as
  // growth.
  const long rss_before = bench::peak_rss_kib();
  std::size_t entries = 0;
  for (auto _ : state) {
    // Parsing stays inside the loop: the figure covers reading the whole document as well as
    // picking one folder out of it.
    auto parsed = engine::cloud::cloud_parse_json_text(text);
    auto listed =
        engine::cloud::internetarchive::archive_folder_entries((*parsed)["files"], "folder-0007");
    entries = listed.size();
    benchmark::DoNotOptimize(listed);
  }
  state.counters["entries"] = static_cast<double>(entries);
  state.counters["document_MiB"] = static_cast<double>(text.size()) / (1 << 20);
  state.counters["cap_headroom_MiB"] =
      static_cast<double>(engine::cloud::kReplyBodyCap - text.size()) / (1 << 20);
  state.counters["peak_rss_growth_MiB"] =
      static_cast<double>(bench::peak_rss_kib() - rss_before) / 1024.0;
}
BENCHMARK(BM_ArchiveMetadataOf100kFiles)->Unit(benchmark::kMillisecond)->Iterations(5);

class ArchiveSetup : public bench::BenchSession {
 public:
  ArchiveSetup() {
    // The files are put straight into the fake's map, so filling the folder sends no requests.
    for (int i = 0; i < 10000; ++i) {
      archive_.items["big-item"].files[fmt::format("folder/file-{:05}", i)].bytes = "x";
    }
    core::Server server;
    server.protocol = core::kProtocolInternetArchive;
    // The item is served by two services: the host setting points at one and the endpoint setting
    // at the other. Both need to be redirected to the fakes.
    server.host = web_.base_url();
    core::server_set_extra_setting(server, "endpoint", s3_.base_url());
    core::server_set_extra_setting(server, "item", "big-item");
    core::Credentials credentials;
    credentials.logon_type = core::LogonType::Password;
    credentials.user = "AK";
    credentials.password = "SK";
    if (run(backend_.connect(ctx_, server, credentials)) != engine::CommandResult::Ok) {
      throw std::runtime_error("could not connect:\n" + drain_log());
    }
  }

  // The order matters: archive_ takes references to the two services, so they come first, and
  // backend_ comes last so that it is destroyed while they still exist.
  test::FakeHttpService web_;
  test::FakeHttpService s3_;
  test::FakeInternetArchive archive_{web_, s3_};
  engine::cloud::internetarchive::InternetArchiveBackend backend_;
};

void BM_ArchiveDelete100NamesIn10kFolder(benchmark::State& state) {
  ArchiveSetup setup;
  core::ServerPath folder = core::server_path_root(core::ServerType::Unix);
  folder.segments = {"folder"};
  int round = 0;
  std::size_t requests = 0;
  for (auto _ : state) {
    std::vector<std::string> names;
    // Round 3 deletes file-00300 to file-00399. A name is never asked for twice, as it would
    // already be gone.
    for (int i = 0; i < 100; ++i) names.push_back(fmt::format("file-{:05}", round * 100 + i));
    ++round;
    // Drops the requests of the previous round, and in the first round those of connecting, so the
    // count below belongs to this delete alone.
    setup.s3_.clear();
    setup.web_.clear();
    if (setup.run(setup.backend_.delete_files(setup.ctx_, folder, names)) !=
        engine::CommandResult::Ok) {
      state.SkipWithError("the delete failed");
      return;
    }
    // Overwritten in each round, so the counter reports the last one. With 100 names, 250 requests
    // would show as 2.5 per name.
    requests = setup.s3_.request_count() + setup.web_.request_count();
  }
  state.counters["requests_per_name"] = static_cast<double>(requests) / 100.0;
}
// The count is fixed because each round uses up names: 20 rounds take 2,000 of the 10,000, and
// more than 100 rounds would run out. The last round starts with 8,100 files left.
BENCHMARK(BM_ArchiveDelete100NamesIn10kFolder)->Unit(benchmark::kMillisecond)->Iterations(20);

// The media services find a name by listing its folder: one listing serves the 100 names.
class MediaSetup : public bench::BenchSession {
 public:
  MediaSetup() {
    for (int i = 0; i < 10000; ++i) {
      const std::string name = fmt::format("file-{:05}", i);
      // The Cloudinary record holds the name and "png" as separate values, while the ImageKit path
      // includes the extension. The benchmark asks both for names such as file-00042.png.
      cloudinary_.resources["id-" + name] = {name, "folder", "image", "upload", "png", "x"};
      imagekit_.files["/folder/" + name + ".png"] = {"x", false};
    }
    imagekit_.folders.insert("/folder");
    core::Credentials credentials;
    credentials.logon_type = core::LogonType::Password;
    // One pair of credentials serves both sites. It has to match the "key" and "secret" given to
    // the fakes below.
    credentials.user = "key";
    credentials.password = "secret";
    core::Server cloudinary_site;
    cloudinary_site.protocol = core::kProtocolCloudinary;
    core::server_set_extra_setting(cloudinary_site, "cloud_name", "bench");
    core::server_set_extra_setting(cloudinary_site, "upload_prefix", cloudinary_api_.base_url());
    core::Server imagekit_site;
    imagekit_site.protocol = core::kProtocolImageKit;
    imagekit_site.host = api_.base_url();
    core::server_set_extra_setting(imagekit_site, "endpoint", imagekit_.endpoint());
    // If the Cloudinary connection fails, the ImageKit one is not tried; the log in the exception
    // tells which it was.
    if (run(cloudinary_backend_.connect(ctx_, cloudinary_site, credentials)) !=
            engine::CommandResult::Ok ||
        run(imagekit_backend_.connect(ctx_, imagekit_site, credentials)) !=
            engine::CommandResult::Ok) {
      throw std::runtime_error("could not connect:\n" + drain_log());
    }
  }

  test::FakeHttpService api_;
  test::FakeHttpService cloudinary_api_;
  // Both fakes share this one TLS service for delivery. The delete benchmark counts requests on
  // the API services only.
  test::FakeHttpService delivery_{test::FakeHttpService::Config{.tls = true}};
  test::FakeCloudinary cloudinary_{cloudinary_api_, delivery_, "bench", "key", "secret"};
  test::FakeImageKit imagekit_{api_, delivery_, "secret"};
  engine::cloud::cloudinary::CloudinaryBackend cloudinary_backend_;
  engine::cloud::imagekit::ImageKitBackend imagekit_backend_;
};

void BM_MediaDelete100NamesIn10kFolder(benchmark::State& state) {
  MediaSetup setup;
  core::ServerPath folder = core::server_path_root(core::ServerType::Unix);
  folder.segments = {"folder"};
  const bool imagekit = state.range(0) == 1;
  // Has to be the service behind the backend chosen below, or the counter would report requests of
  // the idle one.
  test::FakeHttpService& service = imagekit ? setup.api_ : setup.cloudinary_api_;
  int round = 0;
  std::size_t requests = 0;
  for (auto _ : state) {
    std::vector<std::string> names;
    // Five rounds use file-00000.png to file-00499.png. The run for the other argument builds a
    // new MediaSetup, so it starts again from a full folder.
    for (int i = 0; i < 100; ++i) names.push_back(fmt::format("file-{:05}.png", round * 100 + i));
    ++round;
    service.clear();
    // The two backends are different classes, so one side is cast to the shared base; the other
    // then converts to it and the expression has a single type.
    engine::Backend& backend = imagekit ? static_cast<engine::Backend&>(setup.imagekit_backend_)
                                        : setup.cloudinary_backend_;
    if (setup.run(backend.delete_files(setup.ctx_, folder, names)) != engine::CommandResult::Ok) {
      state.SkipWithError("the delete failed");
      return;
    }
    requests = service.request_count();
  }
  state.SetLabel(imagekit ? "ImageKit" : "Cloudinary");
  state.counters["requests_per_name"] = static_cast<double>(requests) / 100.0;
}
BENCHMARK(BM_MediaDelete100NamesIn10kFolder)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
