// Zoho WorkDrive side by side with curl sending the same requests to the same fake account (in a
// process of its own, on loopback): a 1 GiB streamed upload, a listing of 10,000 entries in 10
// cursor pages, a 10-deep path resolved from the path cache (no request, counted by the fake)
// against the same path resolved cold, and the rename of a folder with 1,000 cached descendants
// against curl's one rename request.
#include <fmt/format.h>

#include <atomic>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>

#include "drive_bench.hpp"
#include "engine/cloud/zoho/backend.hpp"
#include "support/wire_text.hpp"

namespace {

using namespace quillon;
using namespace quillon::bench;
using nlohmann::json;

constexpr std::size_t kEntries = 10'000;
constexpr std::size_t kPage = 1'000;
constexpr int kDepth = 10;
constexpr std::size_t kDescendants = 1'000;

json item(const std::string& id, const std::string& name, bool folder) {
  json attributes{
      {"name", name}, {"is_folder", folder}, {"modified_time_in_millisecond", "1714564800000"}};
  if (!folder) attributes["storage_info"] = {{"size_in_bytes", 1000}};
  return json{{"id", id}, {"type", "files"}, {"attributes", attributes}};
}

// The children of a folder: "many" holds 10,000 files, "d1" … "d10" one folder each, "big"
// 1,000 folders; the top (My Space) holds those three.
std::string children(const std::string& base, const std::string& id, std::size_t offset) {
  json data = json::array();
  std::size_t total = 0;
  if (id == "space") {
    data = {item("many", "many", true), item("d1", "d1", true), item("big", "big", true)};
    total = 3;
  } else if (id == "many" || id == "big") {
    total = id == "many" ? kEntries : kDescendants;
    for (std::size_t i = offset; i < std::min(total, offset + kPage); ++i) {
      data.push_back(id == "many"
                         ? item(fmt::format("f{}", i), fmt::format("report {:05}.pdf", i), false)
                         : item(fmt::format("s{}", i), fmt::format("sub {:04}", i), true));
    }
  } else if (id.starts_with("d") && id != fmt::format("d{}", kDepth)) {
    const int next = std::stoi(id.substr(1)) + 1;
    data.push_back(item(fmt::format("d{}", next), fmt::format("d{}", next), true));
    total = 1;
  }
  json reply{{"data", data}};
  if (offset + kPage < total) {
    reply["links"] = {
        {"cursor",
         {{"has_next", true},
          {"next", fmt::format("{}/api/v1/files/{}/files?page%5Blimit%5D=1000&page%5Bnext%5D=p+{}",
                               base, id, offset + kPage)}}}};
  } else {
    reply["links"] = {{"cursor", {{"has_next", false}}}};
  }
  return reply.dump();
}

std::atomic<std::size_t> g_requests{0};

void routes(test::FakeHttpService& service) {
  service.fallback([&service](const test::RecordedRequest& r) {
    service.clear();
    const std::string base = service.base_url();
    if (r.path == "/count") return test::FakeResponse::text(200, std::to_string(g_requests.load()));
    ++g_requests;
    if (r.header("Authorization") != "Zoho-oauthtoken bench-access") {
      return test::FakeResponse::json(R"({"errors":[{"id":"F7003","title":"Invalid OAuth"}]})",
                                      401);
    }
    if (r.path == "/api/v1/users/me") {
      return test::FakeResponse::json(
          R"({"data":{"id":"u1","attributes":{"email_id":"bench@example.com","edition":"PERSONAL"}}})");
    }
    if (r.path == "/api/v1/users/u1/privatespace") {
      return test::FakeResponse::json(R"({"data":[{"id":"space"}]})");
    }
    static const std::regex kChildren("/api/v1/files/([^/]+)/files");
    std::smatch match;
    const std::string path = r.path;
    if (r.method == "GET" && std::regex_match(path, match, kChildren)) {
      std::size_t offset = 0;
      for (const auto& [k, v] : test::query_pairs(r.query)) {
        if (k == "page[next]" && v.starts_with("p ")) offset = std::stoull(v.substr(2));
      }
      return test::FakeResponse::json(children(base, match[1], offset));
    }
    if (r.method == "POST" && r.path == "/workdrive-api/v1/stream/upload") {
      return test::FakeResponse::json(
          R"({"data":[{"attributes":{"resource_id":"new"},"type":"files"}]})");
    }
    if (r.method == "PATCH" && r.path == "/api/v1/files/big") {
      return test::FakeResponse::json(json{{"data", item("big", "big2", true)}}.dump());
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
    site.protocol = core::kProtocolZoho;
    site.host = service.base_url();
    site.port = 0;
    core::server_set_extra_setting(site, "client_id", "bench-client");
    credentials.password = bench_token();
    connect(backend);
    connect(tree);
  }
  void connect(engine::Backend& b) {
    if (harness.run_keeping_log(b.connect(harness.ctx(), site, credentials)) !=
        engine::CommandResult::Ok) {
      throw std::runtime_error("could not connect:\n" + harness.drain_log());
    }
  }
  std::string url(std::string_view path) const { return service.base_url() + std::string(path); }
  std::size_t served() {
    const auto [status, output] = test::run_program({"curl", "-s", url("/count")});
    if (status != 0) throw std::runtime_error("no count");
    return std::stoull(output);
  }
  std::vector<std::string> signed_request(std::vector<std::string> rest) {
    std::vector<std::string> out = {"-H", "Authorization: Zoho-oauthtoken bench-access", "-H",
                                    "Accept: application/vnd.api+json"};
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
  }
  double curl_upload() {
    return DriveBench::curl({signed_request(
        {"-X", "POST", "-H", "Content-Type: application/octet-stream", "-H",
         "x-filename: theirs.bin", "-H", "x-parent_id: space", "-H", "x-override-name-exist: true",
         "-H", "upload-id: 3b1f8e2a-7c4d-4e5f-a123-0123456789ab", "-H", "x-streammode: 1", "-T",
         harness.source().string(), "-o", "/dev/null", url("/workdrive-api/v1/stream/upload")})});
  }
  double curl_listing() {
    std::vector<std::vector<std::string>> pages;
    for (std::size_t offset = 0; offset < kEntries; offset += kPage) {
      const std::string next = offset == 0 ? "0" : fmt::format("p+{}", offset);
      pages.push_back(signed_request(
          {"-o", "/dev/null",
           url(fmt::format("/api/v1/files/many/files?page%5Blimit%5D=1000&page%5Bnext%5D={}",
                           next))}));
    }
    return DriveBench::curl(pages);
  }
  static core::ServerPath path(std::vector<std::string> segments) {
    return DriveBench::path(std::move(segments));
  }
  double ours_listing() { return harness.list(backend, kEntries, {"many"}); }
  // Seconds of making the 10-deep path that exists, which only resolves it.
  double resolve(bool cold) {
    return harness.resolve(
        tree, DriveBench::deep(kDepth), cold, [this] { connect(tree); },
        [this] { return served(); },
        [cold](std::size_t requests) {
          return cold ? requests >= static_cast<std::size_t>(kDepth) : requests == 0;
        });
  }
  double ours_rename() {
    // The 1,000 sub-folders cached below "big" (each listed), then the rename alone is timed.
    auto listing = harness.run(tree.list(harness.ctx(), path({"big"}), "", true, false, false));
    if (!listing || listing->entries.size() != kDescendants) throw std::runtime_error("big");
    const auto started = Clock::now();
    if (harness.run(tree.rename(harness.ctx(), path({}), "big", path({}), "big2")) !=
        engine::CommandResult::Ok) {
      throw std::runtime_error("rename");
    }
    return std::chrono::duration<double>(Clock::now() - started).count();
  }
  double curl_rename() {
    return DriveBench::curl(
        {signed_request({"-X", "PATCH", "-H", "Content-Type: application/json", "--data-binary",
                         R"({"data":{"attributes":{"name":"big2"},"type":"files"}})", "-o",
                         "/dev/null", url("/api/v1/files/big")})});
  }

  ForkedService service;
  DriveBench harness;
  core::Server site;
  core::Credentials credentials;
  engine::cloud::zoho::ZohoBackend backend;
  engine::cloud::zoho::ZohoBackend tree;
};

std::unique_ptr<Bench> g_bench;

}  // namespace

int main(int argc, char** argv) {
  try {
    g_bench = std::make_unique<Bench>();
  } catch (const std::exception& e) {
    fmt::print(stderr, "bench_zoho: {}\n", e.what());
    return 1;
  }
  Bench& b = *g_bench;
  std::vector<Figure> figures = {
      {"Zoho WorkDrive 1 GiB streamed upload", "curl", kGiB,
       [&b] { return b.harness.transfer(b.backend, true, "ours.bin"); },
       [&b] { return b.curl_upload(); }},
      {"Zoho WorkDrive listing of 10,000 entries (10 cursor pages)", "curl", 0,
       [&b] { return b.ours_listing(); }, [&b] { return b.curl_listing(); }},
      {"Zoho WorkDrive 10-deep path from the cache (0 requests)", "the same path cold", 0,
       [&b] { return b.resolve(false); }, [&b] { return b.resolve(true); }},
      {"Zoho WorkDrive rename of a folder with 1,000 cached descendants", "curl", 0,
       [&b] { return b.ours_rename(); }, [&b] { return b.curl_rename(); }},
  };
  const int status =
      run_drive_figures(argc, argv, "bench_zoho", b.service.pid(), std::move(figures));
  g_bench.reset();
  return status;
}
