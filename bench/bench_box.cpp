// Box side by side with curl sending the same requests to the same fake service (in a process
// of its own, on loopback): a 1 GiB upload through an upload session (parts of 8 MiB streamed
// from the file with their SHA-1, which Quillon computes from one read of the file while curl is
// given them), a 1 GiB download and a listing of 10,000 entries in pages of 1,000; the SHA-1 of
// 1 GiB in parts against "openssl dgst"; and a cached deep path resolved without a request.
#include <fmt/format.h>

#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>

#include "drive_bench.hpp"
#include "engine/cloud/box/backend.hpp"
#include "engine/cloud/listed_paths.hpp"
#include "engine/cloud/part_digests.hpp"
#include "support/wire_text.hpp"

namespace {

using namespace quillon;
using namespace quillon::bench;
using nlohmann::json;

// Has to stay a whole multiple of kPage, since page() writes full pages: 10,000 / 1,000 gives
// pages 0 to 9.
constexpr std::size_t kEntries = 10'000;
constexpr std::size_t kPage = 1'000;
// 8,388,608 bytes, so 1 GiB makes 128 parts. The fake service announces this size and the files
// for curl are cut by it, which keeps both sides sending the same ranges.
constexpr std::uint64_t kPart = 8ull << 20;

// One page of the listing as JSON. Page 3 covers i from 3000 to 3999, so it opens with id "103000"
// and the name "report 03000.pdf".
std::string page(std::size_t index) {
  json entries = json::array();
  for (std::size_t i = index * kPage; i < (index + 1) * kPage; ++i) {
    // The very first entry stands for the file of the download figure: big.bin is looked up by
    // name, and its id f0 leads to the route that generates 1 GiB. Change the name or the id here
    // and that route or the figure in main has to follow.
    const bool big = i == 0;
    entries.push_back({{"type", "file"},
                       {"id", big ? std::string("f0") : fmt::format("{}", 100000 + i)},
                       {"name", big ? std::string("big.bin") : fmt::format("report {:05}.pdf", i)},
                       {"size", big ? kGiB : 1000 + i},
                       {"modified_at", "2024-05-01T12:00:00Z"},
                       {"content_modified_at", "2024-05-01T12:00:00Z"},
                       {"item_status", "active"}});
  }
  json reply{{"entries", entries}, {"limit", kPage}};
  // Pages 0 to 8 name their successor, m1 to m9. Page 9 leaves the marker out, which is how a
  // client learns that the listing has ended.
  if (index + 1 < kEntries / kPage) reply["next_marker"] = fmt::format("m{}", index + 1);
  return reply.dump();
}

void routes(test::FakeHttpService& service) {
  service.fallback([&service](const test::RecordedRequest& r) {
    service.clear();
    if (r.path == "/2.0/users/me") {
      return test::FakeResponse::json(
          R"({"login":"bench@example.com","space_amount":1,"space_used":0})");
    }
    if (r.path == "/2.0/folders/0/items") {
      // The text searched for is 9 characters long, so at + 9 is where the page number begins:
      // "&marker=m3" gives 3. The first request has no marker and gets page 0; "&usemarker=true"
      // does not match, because the ampersand must stand right before "marker".
      const auto at = r.query.find("&marker=m");
      return test::FakeResponse::json(
          page(at == std::string::npos ? 0 : std::stoul(r.query.substr(at + 9))));
    }
    // Matched by method before the upload paths, so the check that precedes an upload is accepted
    // whatever it asks about.
    if (r.method == "OPTIONS") return test::FakeResponse::json("{}");
    if (r.path == "/api/2.0/files/upload_sessions") {
      // Doubled braces are literal ones to fmt, so the body reads {"id":"S","part_size":8388608}.
      return test::FakeResponse::json(fmt::format(R"({{"id":"S","part_size":{}}})", kPart), 201);
    }
    // The same canned part answers each range that is sent; its offset, size and sha1 do not
    // describe the bytes received.
    if (r.path == "/api/2.0/files/upload_sessions/S") {
      return test::FakeResponse::json(
          R"({"part":{"part_id":"0A","offset":0,"size":1,"sha1":"x"}})");
    }
    if (r.path == "/api/2.0/files/upload_sessions/S/commit") {
      return test::FakeResponse::json(R"({"entries":[{"type":"file","id":"f1"}]})", 201);
    }
    if (r.path == "/2.0/files/f0/content") return test::FakeResponse::generated(kGiB);
    // A request that none of the routes above expects is refused, so a client that strays from
    // them gets an error instead of a plausible answer.
    return test::FakeResponse::text(400, "unknown");
  });
}

// Holds what the figures share. Members are built in the order they are declared, so the service
// is up before the constructor body asks for its address, and it is destroyed last, after the
// harness and the backend that talk to it.
struct Bench {
  Bench() : service(routes) {
    core::Server site;
    site.protocol = core::kProtocolBox;
    site.host = service.base_url();
    site.port = 0;
    core::server_set_extra_setting(site, "client_id", "bench-client");
    core::Credentials credentials;
    credentials.password = bench_token();
    // A failed connection throws with the collected log in the message; main prints it and exits
    // with 1, before a single figure is measured.
    if (harness.run_keeping_log(backend.connect(harness.ctx(), site, credentials)) !=
        engine::CommandResult::Ok) {
      throw std::runtime_error("could not connect:\n" + harness.drain_log());
    }
    // Cutting and hashing happen once, here, so curl's upload time includes neither. parts[i] and
    // digests[i] belong together, and curl_upload() relies on both having the same order.
    const CutFile cut = cut_file(harness.source(), harness.dir() / "parts", kPart, "SHA1");
    parts = cut.parts;
    for (const auto& digest : cut.digests) digests.push_back("sha=" + test::base64(digest));
    whole = "sha=" + test::base64(cut.whole);
  }
  std::string url(std::string_view path) const { return service.base_url() + std::string(path); }
  // Builds the whole exchange up front: the OPTIONS check, the creation of the session, one PUT
  // per part and the commit, 131 requests for 128 parts. The session id S can be written in
  // beforehand because the fake service hands out no other.
  double curl_upload() {
    const std::vector<std::string> auth = {"-H", "Authorization: Bearer bench-access"};
    std::vector<std::vector<std::string>> requests;
    auto ask = auth;
    // The size is spelled out in this body and in the next one, so both must change along with
    // kGiB.
    ask.insert(ask.end(), {"-X", "OPTIONS", "-H", "Content-Type: application/json", "--data-binary",
                           R"({"name":"theirs.bin","parent":{"id":"0"},"size":1073741824})", "-o",
                           "/dev/null", url("/2.0/files/content")});
    requests.push_back(std::move(ask));
    auto create = auth;
    create.insert(create.end(),
                  {"-H", "Content-Type: application/json", "--data-binary",
                   R"({"file_name":"theirs.bin","file_size":1073741824,"folder_id":"0"})", "-o",
                   "/dev/null", url("/api/2.0/files/upload_sessions")});
    requests.push_back(std::move(create));
    std::uint64_t offset = 0;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      // Taken from the file instead of kPart, so a shorter last part would still get a correct
      // range.
      const auto size = std::filesystem::file_size(parts[i]);
      auto put = auth;
      // The end of a Content-Range is inclusive, hence the - 1: the first part is 0-8388607 and
      // the second 8388608-16777215, both out of 1073741824. With -T curl sends the file as the
      // body of a PUT.
      put.insert(put.end(),
                 {"-H", "Content-Type: application/octet-stream", "-H",
                  fmt::format("Content-Range: bytes {}-{}/{}", offset, offset + size - 1, kGiB),
                  "-H", "Digest: " + digests[i], "-T", parts[i].string(), "-o", "/dev/null",
                  url("/api/2.0/files/upload_sessions/S")});
      requests.push_back(std::move(put));
      offset += size;
    }
    auto commit = auth;
    // The list of parts can stay empty because the fake service answers a commit without looking
    // at its body.
    commit.insert(
        commit.end(),
        {"-H", "Content-Type: application/json", "-H", "Digest: " + whole, "--data-binary",
         R"({"attributes":{"content_created_at":"2024-05-01T12:00:00Z","content_modified_at":"2024-05-01T12:00:00Z"},"parts":[]})",
         "-o", "/dev/null", url("/api/2.0/files/upload_sessions/S/commit")});
    requests.push_back(std::move(commit));
    return DriveBench::curl(requests);
  }
  double curl_download() {
    return DriveBench::curl(
        {{"-H", "Authorization: Bearer bench-access", "-o", (harness.dir() / "theirs.bin").string(),
          url("/2.0/files/f0/content")}});
  }
  // Asks for page 0 without a marker and then for m1 to m9, known in advance, so no reply has to
  // be parsed. The limit in the address is a literal and has to be kept equal to kPage.
  double curl_listing() {
    std::vector<std::vector<std::string>> requests;
    for (std::size_t i = 0; i < kEntries / kPage; ++i) {
      std::string page_url =
          url("/2.0/folders/0/items?fields=type,id,name,size,modified_at,content_modified_at,"
              "item_status&limit=1000&usemarker=true");
      if (i > 0) page_url += fmt::format("&marker=m{}", i);
      requests.push_back({"-H", "Authorization: Bearer bench-access", "-o", "/dev/null", page_url});
    }
    return DriveBench::curl(requests);
  }

  ForkedService service;
  DriveBench harness;
  engine::cloud::box::BoxBackend backend;
  std::vector<std::filesystem::path> parts;
  std::vector<std::string> digests;
  std::string whole;
};

// A pointer, so that main can catch a failing constructor and choose when the service and the
// harness go away. It must be set before a benchmark runs.
std::unique_ptr<Bench> g_bench;

// A path five folders deep, every folder cached: resolved with no listing at all, 10,000 times
// an iteration (items per second is resolves per second).
void BM_CachedDeepPath(benchmark::State& state) {
  auto& b = *g_bench;
  engine::cloud::PathCache cache(engine::cloud::NameCase::Insensitive, {"0", "", true});
  std::vector<std::string> path;
  // The path grows by one name per round, so each ancestor is in the cache before its child:
  // "Folder 0", then "Folder 0/Folder 1", down to the fifth level.
  for (int level = 0; level < 5; ++level) {
    path.push_back(fmt::format("Folder {}", level));
    if (!cache.put(path, {fmt::format("d{}", level), path.back(), true})) std::abort();
  }
  path.push_back("report.pdf");
  if (!cache.put(path, {"f", "report.pdf", false})) std::abort();
  constexpr int kResolves = 10'000;
  // Stands in for the folder listing and throws if it is called, so a cache miss fails the run
  // instead of being timed as a slow success.
  const engine::cloud::ListChildren never = [](const std::vector<std::string>&,
                                               const engine::cloud::CachedItem&)
      -> engine::Task<engine::cloud::CloudResult<std::vector<engine::cloud::CachedItem>>> {
    throw std::runtime_error("a cached path listed a folder");
  };
  for (auto _ : state) {
    const auto started = Clock::now();
    // The coroutine gets all it uses as parameters, not captures: captures would live in the
    // temporary closure, while these references point to locals that outlast the run.
    const bool ok =
        b.harness.run([](const engine::CommandContext& ctx, engine::cloud::PathCache& cache,
                         const std::vector<std::string>& path,
                         const engine::cloud::ListChildren& never) -> engine::Task<bool> {
          for (int i = 0; i < kResolves; ++i) {
            auto item = co_await engine::cloud::resolve_listed_path(ctx, cache, path, never);
            // Two checks: the lookup itself may fail, or it may succeed without finding an item.
            if (!item || !*item) co_return false;
          }
          co_return true;
        }(b.harness.ctx(), cache, path, never));
    if (!ok) state.SkipWithError("the path did not resolve");
    // Required by UseManualTime. The time covers all 10,000 resolves, so the cost of entering the
    // runtime once is spread over them.
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - started).count());
  }
  state.SetItemsProcessed(state.iterations() * kResolves);
}
BENCHMARK(BM_CachedDeepPath)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  try {
    g_bench = std::make_unique<Bench>();
  } catch (const std::exception& e) {
    fmt::print(stderr, "bench_box: {}\n", e.what());
    return 1;
  }
  Bench& b = *g_bench;
  // The lambdas hold b by reference and must have run before g_bench is reset. Each row pairs our
  // run with the other tool's; the listing gives 0 where the others give a byte count.
  std::vector<Figure> figures = {
      {"Box 1 GiB upload session (8 MiB parts; a SHA-1 of each and of the whole file, as Box "
       "asks, which curl is given)",
       "curl", kGiB, [&b] { return b.harness.transfer(b.backend, true, "ours.bin"); },
       [&b] { return b.curl_upload(); }},
      {"Box 1 GiB download", "curl", kGiB,
       [&b] { return b.harness.transfer(b.backend, false, "big.bin"); },
       [&b] { return b.curl_download(); }},
      {"Box listing of 10,000 entries", "curl", 0,
       [&b] { return b.harness.list(b.backend, kEntries); }, [&b] { return b.curl_listing(); }},
      {"SHA-1 of 1 GiB, per 8 MiB part and whole (two passes, as Box asks; openssl dgst one)",
       "openssl dgst", kGiB,
       [&b] { return b.harness.digest_parts(kPart, engine::crypto::DigestAlgorithm::Sha1); },
       [&b] { return openssl_digest_seconds(b.harness.source(), "-sha1"); }},
  };
  const int status =
      run_drive_figures(argc, argv, "bench_box", b.service.pid(), std::move(figures));
  // Tears the service and the harness down while main is still running, not among the static
  // destructors.
  g_bench.reset();
  return status;
}
