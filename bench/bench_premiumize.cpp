// premiumize.me side by side with curl making the same requests to a fake of its API in a
// process of its own: a 1 GiB upload as one multipart form to the address an upload ticket
// names, a 1 GiB download from the link a listing names, and a folder of 10,000 entries listed
// in its one reply.
#include <fmt/format.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "drive_bench.hpp"
#include "engine/cloud/premiumize/backend.hpp"

namespace {

using namespace quillon;
using namespace quillon::bench;
using nlohmann::json;

// Times uploads, downloads and one large listing against a forked fake that answers from fixed
// data and stores nothing. The bench connects and visits both folders when it is built, then hands
// pairs of closures, its own transfer and curl's requests, to the shared runner. As uploads leave
// no trace in the listings, every round starts from the same state.
constexpr std::size_t kEntries = 10'000;
// Serves both as the session's password and as curl's apikey parameter. The fake looks for the
// parameter's place in the query, not for its value.
constexpr const char* kKey = "bench-key";

json item(const std::string& id, const std::string& name, std::uint64_t size, bool folder,
          const std::string& host) {
  json out{
      {"id", id}, {"name", name}, {"type", folder ? "folder" : "file"}, {"created_at", 1714564800}};
  // Folders carry neither size nor link, and the size passed for them is ignored. The id big
  // yields the link /dl/big, the one download path the fake serves.
  if (!folder) {
    out["size"] = size;
    out["link"] = fmt::format("http://{}/dl/{}", host, id);
  }
  return out;
}

void routes(test::FakeHttpService& service) {
  service.fallback([&service](const test::RecordedRequest& r) {
    service.clear();
    const std::string host = r.header("Host").value_or("");
    // Adds the success status to each reply, so the body must be an object; the upload route
    // passes an empty one for that reason.
    auto ok = [](json body) {
      body["status"] = "success";
      return test::FakeResponse::json(body.dump());
    };
    if (r.path == "/api/account/info") return ok({{"customer_id", 42}});
    if (r.path == "/api/folder/list") {
      json content = json::array();
      // The root is told apart by having no id between the two parameters, so their order in the
      // query matters. Two folders and the files 2 to 9,999 make exactly 10,000 entries; the first
      // file is report 00002.pdf with a size of 1,002.
      if (r.query.starts_with("includebreadcrumbs=false&apikey=")) {
        content.push_back(item("up", "up", 0, true, host));
        content.push_back(item("down", "down", 0, true, host));
        for (std::size_t i = 2; i < kEntries; ++i) {
          content.push_back(item(fmt::format("f{}", i), fmt::format("report {:05}.pdf", i),
                                 1000 + i, false, host));
        }
      } else if (r.query.starts_with("includebreadcrumbs=false&id=down&")) {
        content.push_back(item("big", "big.bin", kGiB, false, host));
      }
      return ok({{"content", content}});
    }
    // Token and address are the same for every ticket, which lets curl send its form without
    // reading this reply.
    if (r.path == "/api/folder/uploadinfo") {
      return ok({{"token", "T"}, {"url", fmt::format("http://{}/upload", host)}});
    }
    if (r.path == "/upload") return ok(json::object());
    if (r.path == "/dl/big") return test::FakeResponse::generated(kGiB);
    return test::FakeResponse::text(400, "unknown");
  });
}

struct Bench {
  // The service keeps request bodies only up to 1 MiB, far below the 1 GiB form of an upload.
  Bench() : service(routes, {.keep_body_up_to = 1 << 20}) {
    core::Server site;
    site.protocol = core::kProtocolPremiumize;
    // The host takes the whole base address, which already includes the port, hence the 0 below.
    site.host = service.base_url();
    site.port = 0;
    core::Credentials credentials;
    credentials.password = kKey;
    if (harness.run_keeping_log(backend.connect(harness.ctx(), site, credentials)) !=
        engine::CommandResult::Ok) {
      throw std::runtime_error("could not connect:\n" + harness.drain_log());
    }
    // The folders' ids are learnt once, as a session browsing there would have them.
    harness.visit(backend, {"up"});
    harness.visit(backend, {"down"});
  }
  std::string url(std::string_view path) const { return service.base_url() + std::string(path); }

  double transfer(bool upload) {
    return upload ? harness.transfer(backend, true, "ours.bin", {"up"})
                  : harness.transfer(backend, false, "big.bin", {"down"});
  }
  // Lists the target folder, asks for a ticket and posts the form, with the first two replies
  // discarded. The file is streamed from the same source that the harness provides.
  double curl_upload() {
    return DriveBench::curl(
        {{"-o", "/dev/null",
          url(fmt::format("/api/folder/list?includebreadcrumbs=false&id=up&apikey={}", kKey))},
         {"-F", "id=up", "-o", "/dev/null",
          url(fmt::format("/api/folder/uploadinfo?apikey={}", kKey))},
         {"-F", "token=T", "-F", "file=@" + harness.source().string() + ";filename=theirs.bin",
          "-o", "/dev/null", url("/upload")}});
  }
  double curl_download() {
    return DriveBench::curl(
        {{"-o", "/dev/null",
          url(fmt::format("/api/folder/list?includebreadcrumbs=false&id=down&apikey={}", kKey))},
         {"-o", (harness.dir() / "theirs.bin").string(), url("/dl/big")}});
  }
  // The reply is thrown away, so curl's time covers the transfer without any parsing of the 10,000
  // entries.
  double curl_listing() {
    return DriveBench::curl(
        {{"-o", "/dev/null",
          url(fmt::format("/api/folder/list?includebreadcrumbs=false&apikey={}", kKey))}});
  }

  // Built first because the constructor body needs its address, and destroyed last, after the
  // backend and the harness.
  ForkedService service;
  DriveBench harness;
  engine::cloud::premiumize::PremiumizeBackend backend;
};

std::unique_ptr<Bench> g_bench;

}  // namespace

int main(int argc, char** argv) {
  try {
    g_bench = std::make_unique<Bench>();
  } catch (const std::exception& e) {
    fmt::print(stderr, "bench_premiumize: {}\n", e.what());
    return 1;
  }
  Bench& b = *g_bench;
  // The listing passes 0 where the transfers give their byte count. Its kEntries is also the
  // number the fake builds its root from, so both change together.
  std::vector<Figure> figures = {
      {"premiumize.me 1 GiB upload (one multipart form)", "curl", kGiB,
       [&b] { return b.transfer(true); }, [&b] { return b.curl_upload(); }},
      {"premiumize.me 1 GiB download", "curl", kGiB, [&b] { return b.transfer(false); },
       [&b] { return b.curl_download(); }},
      {"premiumize.me listing of 10,000 entries in one reply", "curl", 0,
       [&b] { return b.harness.list(b.backend, kEntries); }, [&b] { return b.curl_listing(); }},
  };
  const int status =
      run_drive_figures(argc, argv, "bench_premiumize", b.service.pid(), std::move(figures));
  // The closures refer to the bench, so it is released only after the runner has returned.
  g_bench.reset();
  return status;
}
