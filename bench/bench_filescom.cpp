// Files.com side by side with curl sending the same requests to the same fake site (in a process
// of its own, on loopback): a 1 GiB upload in 16 parts of 64 MiB, each sent to the link the site
// hands out (begun, the parts, finished with their ETags), and a listing of 10,000 entries in 10
// cursor pages.
#include <fmt/format.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "drive_bench.hpp"
#include "engine/cloud/filescom/backend.hpp"
#include "support/wire_text.hpp"

namespace {

using namespace quillon;
using namespace quillon::bench;
using nlohmann::json;

constexpr std::size_t kEntries = 10'000;
constexpr std::size_t kPage = 1'000;
constexpr std::uint64_t kPart = 64ull << 20;
// 1 GiB / 64 MiB = 16. The division has to come out even, because descriptors() gives each part
// the full kPart as its size.
constexpr std::uint64_t kParts = kGiB / kPart;

std::string page(std::size_t offset) {
  json items = json::array();
  for (std::size_t i = offset; i < std::min(kEntries, offset + kPage); ++i) {
    const std::string name = fmt::format("report {:05}.pdf", i);
    items.push_back({{"path", "many/" + name},
                     {"display_name", name},
                     {"type", "file"},
                     {"mtime", "2024-05-01T12:00:00Z"},
                     {"size", 1000}});
  }
  return items.dump();
}

// Hands out all 16 links in one reply, numbered from 1. The number is also the end of the link,
// from which routes() makes that part's ETag.
std::string descriptors(const std::string& base) {
  json out = json::array();
  for (std::uint64_t k = 1; k <= kParts; ++k) {
    out.push_back({{"ref", "ref-1"},
                   {"upload_uri", fmt::format("{}/link/up/{}", base, k)},
                   {"http_method", "PUT"},
                   {"partsize", kPart},
                   {"part_number", k},
                   {"headers", json::object()}});
  }
  return out.dump();
}

void routes(test::FakeHttpService& service) {
  service.fallback([&service](const test::RecordedRequest& r) {
    service.clear();
    const std::string base = service.base_url();
    // Comes before the key check because the links work without the key: curl_upload() sends none
    // with its parts.
    if (r.path.starts_with("/link/up/")) {
      // "/link/up/" is 9 characters long, so "/link/up/3" leaves "3" and the reply carries the
      // ETag "etag-3", with the quotes as part of the header's value.
      return test::FakeResponse::text(200, "").with_header("ETag",
                                                           "\"etag-" + r.path.substr(9) + "\"");
    }
    if (r.header("X-FilesAPI-Key") != "bench-key") {
      return test::FakeResponse::json(R"({"type":"not-authenticated","error":"Bad key"})", 401);
    }
    const std::string route = r.path.substr(std::string_view("/api/rest/v1/").size());
    if (route == "folders/") return test::FakeResponse::json("[]");
    if (route == "folders/many") {
      std::size_t offset = 0;
      for (const auto& [k, v] : test::query_pairs(r.query)) {
        // A cursor reads "at 3000", and dropping its first three characters leaves the offset.
        // Without a cursor the offset stays 0, which is the first page.
        if (k == "cursor") offset = std::stoull(v.substr(3));
      }
      test::FakeResponse reply = test::FakeResponse::json(page(offset));
      // From offset 8000 the reply names "at 9000" as the next cursor. From 9000 the sum is
      // 10,000, so the header is left out, and its absence marks the last page.
      if (offset + kPage < kEntries) {
        reply.headers.emplace_back("X-Files-Cursor-Next", fmt::format("at {}", offset + kPage));
      }
      return reply;
    }
    if (r.method == "POST" && route.starts_with("file_actions/begin_upload/")) {
      return test::FakeResponse::json(descriptors(base));
    }
    if (r.method == "POST" && route.starts_with("files/")) {
      return test::FakeResponse::json(R"({"type":"file"})");
    }
    return test::FakeResponse::text(400, "unknown");
  });
}

test::FakeHttpService::Config config() {
  test::FakeHttpService::Config out;
  out.keep_body_up_to = 1 << 20;
  return out;
}

struct Bench {
  Bench() : service(routes, config()) {
    core::Server site;
    site.protocol = core::kProtocolFilesCom;
    site.host = service.base_url();
    core::Credentials credentials;
    credentials.password = "bench-key";
    if (harness.run_keeping_log(backend.connect(harness.ctx(), site, credentials)) !=
        engine::CommandResult::Ok) {
      throw std::runtime_error("could not connect:\n" + harness.drain_log());
    }
    // Cut once during the set-up, so that the time of curl's upload does not include the cutting.
    cut = cut_file(harness.source(), harness.dir() / "parts", kPart, "MD5");
  }
  std::string url(std::string_view path) const { return service.base_url() + std::string(path); }
  std::vector<std::string> api(std::vector<std::string> rest) {
    std::vector<std::string> out = {"-H", "X-FilesAPI-Key: bench-key", "-H",
                                    "Accept: application/json"};
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
  }
  double curl_upload() {
    // Eighteen requests: the begin, 16 parts and the finish. All are written before curl runs, so
    // the links, the ETags and "ref-1" are not taken from replies but follow the fixed answers of
    // routes() and descriptors().
    std::vector<std::vector<std::string>> requests;
    requests.push_back(api({"-H", "Content-Type: application/json", "--data-binary",
                            R"({"mkdir_parents":true,"size":1073741824})", "-o", "/dev/null",
                            url("/api/rest/v1/file_actions/begin_upload/theirs.bin")}));
    json etags = json::array();
    for (std::size_t i = 0; i < cut.parts.size(); ++i) {
      // The index counts from 0 and the parts from 1, so the first file goes to /link/up/1 and is
      // reported as etag-1. With -T curl sends a PUT.
      requests.push_back(
          {"-T", cut.parts[i].string(), "-o", "/dev/null", url(fmt::format("/link/up/{}", i + 1))});
      etags.push_back({{"etag", fmt::format("etag-{}", i + 1)}, {"part", std::to_string(i + 1)}});
    }
    const json finish{{"action", "end"},
                      {"etags", etags},
                      {"provided_mtime", "2024-05-01T12:00:00Z"},
                      {"ref", "ref-1"}};
    // The --data-binary option makes curl send a POST, the method that routes() requires for
    // files/.
    requests.push_back(api({"-H", "Content-Type: application/json", "--data-binary", finish.dump(),
                            "-o", "/dev/null", url("/api/rest/v1/files/theirs.bin")}));
    return DriveBench::curl(requests);
  }
  double curl_listing() {
    std::vector<std::vector<std::string>> pages;
    for (std::size_t offset = 0; offset < kEntries; offset += kPage) {
      std::string address = url("/api/rest/v1/folders/many?per_page=1000");
      // The "+" stands for the space in "at 1000". The first page goes without a cursor, and the
      // later offsets are worked out here instead of being read from the reply headers.
      if (offset > 0) address += fmt::format("&cursor=at+{}", offset);
      pages.push_back(api({"-o", "/dev/null", address}));
    }
    return DriveBench::curl(pages);
  }
  double ours_listing() {
    core::ServerPath many = core::server_path_root(core::ServerType::Unix);
    many.segments = {"many"};
    const auto started = Clock::now();
    auto listing = harness.run(backend.list(harness.ctx(), many, "", true, false, false));
    // This is a single comparison inside the timed part. It catches a walk that stops early: one
    // that did not follow the cursor would bring 1,000 entries.
    if (!listing || listing->entries.size() != kEntries) throw std::runtime_error("listing");
    return std::chrono::duration<double>(Clock::now() - started).count();
  }

  // Declared first so that it is built first: the constructor needs its address, and the backend
  // is destroyed before it.
  ForkedService service;
  DriveBench harness;
  engine::cloud::filescom::FilesComBackend backend;
  CutFile cut;
};

std::unique_ptr<Bench> g_bench;

}  // namespace

int main(int argc, char** argv) {
  try {
    g_bench = std::make_unique<Bench>();
  } catch (const std::exception& e) {
    fmt::print(stderr, "bench_filescom: {}\n", e.what());
    return 1;
  }
  Bench& b = *g_bench;
  std::vector<Figure> figures = {
      {"Files.com 1 GiB upload (16 parts of 64 MiB through the site's links)", "curl", kGiB,
       [&b] { return b.harness.transfer(b.backend, true, "ours.bin"); },
       [&b] { return b.curl_upload(); }},
      {"Files.com listing of 10,000 entries (10 cursor pages)", "curl", 0,
       [&b] { return b.ours_listing(); }, [&b] { return b.curl_listing(); }},
  };
  const int status =
      run_drive_figures(argc, argv, "bench_filescom", b.service.pid(), std::move(figures));
  // Destroyed only now because the lambdas in figures hold a reference to it.
  g_bench.reset();
  return status;
}
