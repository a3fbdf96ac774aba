// SugarSync side by side with curl sending the same requests to the same fake account (in a
// process of its own, on loopback): a 1 GiB upload (the file entry made, then one PUT of its
// content), a listing of 10,000 entries in 20 XML pages of 500, a 10-deep path resolved from
// the path cache (no request, counted by the fake) against the same path resolved cold, and the
// rename of a folder with 1,000 cached descendants against curl's one update request.
#include <fmt/format.h>

#include <atomic>
#include <memory>
#include <regex>

#include "drive_bench.hpp"
#include "engine/cloud/sugarsync/backend.hpp"

namespace {

using namespace quillon;
using namespace quillon::bench;

constexpr std::size_t kEntries = 10'000;
// The page size of the fake. The address in curl_listing spells it out again as max=500, which the
// fake ignores, so both have to change together.
constexpr std::size_t kPage = 500;
constexpr int kDepth = 10;
constexpr std::size_t kDescendants = 1'000;
constexpr std::string_view kDeclaration = R"(<?xml version="1.0" encoding="UTF-8"?>)";

// The ref is the address the client uses next, so it must start with the fake's own base and carry
// an id that contents() knows. Names go into the XML unescaped and must not hold markup
// characters.
std::string entry(const std::string& base, const std::string& id, const std::string& name,
                  bool folder) {
  if (folder) {
    return fmt::format(
        "<collection type=\"folder\"><displayName>{}</displayName><ref>{}/folder/{}</ref>"
        "<timeCreated>2024-05-01T12:00:00.000Z</timeCreated></collection>",
        name, base, id);
  }
  return fmt::format(
      "<file><displayName>{}</displayName><ref>{}/file/{}</ref><size>1000</size>"
      "<lastModified>2024-05-01T12:00:00.000Z</lastModified></file>",
      name, base, id);
}

// The contents of a folder: "many" holds 10,000 files, "d1" … "d10" one folder each, "big"
// 1,000 folders and sits in "d1" (folders can't be moved or renamed in the top, which holds
// "many" and "d1").
std::string contents(const std::string& base, const std::string& id, std::size_t start) {
  std::string body;
  std::size_t total = 0;
  if (id == "root") {
    body = entry(base, "many", "many", true) + entry(base, "d1", "d1", true);
    total = 2;
  } else if (id == "many" || id == "big") {
    // Both large folders share the paging. For "many" with start=9500 the loop writes files 9500
    // to 9999; a start past the total writes none.
    total = id == "many" ? kEntries : kDescendants;
    for (std::size_t i = start; i < std::min(total, start + kPage); ++i) {
      body += id == "many"
                  ? entry(base, fmt::format("f{}", i), fmt::format("report {:05}.pdf", i), false)
                  : entry(base, fmt::format("s{}", i), fmt::format("sub {:04}", i), true);
    }
  } else if (id.starts_with("d") && id != fmt::format("d{}", kDepth)) {
    // The id carries the depth: "d3" holds "d4", and so on down to "d10", which the condition
    // above leaves empty.
    const int next = std::stoi(id.substr(1)) + 1;
    body = entry(base, fmt::format("d{}", next), fmt::format("d{}", next), true);
    total = 1;
    if (id == "d1") {
      body += entry(base, "big", "big", true);
      total = 2;
    }
  }
  // end is one past the last entry, while the XML gives the index of the last one. "many" from
  // 9500 has end = 10000, so it reports end="9999" and hasMore="false". An empty folder reports 0,
  // as 0 - 1 would wrap around in an unsigned type.
  const std::size_t end = std::min(total, start + kPage);
  return fmt::format(
      R"({}<collectionContents start="{}" hasMore="{}" end="{}">{}</collectionContents>)",
      kDeclaration, start, end < total ? "true" : "false", end == 0 ? 0 : end - 1, body);
}

// Counted in the process of the fake, so the benchmark can't read the variable directly and asks
// for it at /count.
std::atomic<std::size_t> g_requests{0};
constexpr const char* kAccess = "/authorization/bench-access";

void routes(test::FakeHttpService& service) {
  service.fallback([&service](const test::RecordedRequest& r) {
    service.clear();
    const std::string base = service.base_url();
    // Answered before the counter goes up, so that reading the count doesn't change it, and before
    // the authorization check, so that served() needs no token.
    if (r.path == "/count") return test::FakeResponse::text(200, std::to_string(g_requests.load()));
    ++g_requests;
    // The two sign-in requests come before the 401 check because the client has no token yet. The
    // Location of the second one is the token itself.
    if (r.method == "POST" && r.path == "/app-authorization") {
      return test::FakeResponse::text(201, "").with_header("Location",
                                                           base + "/app-authorization/r");
    }
    if (r.method == "POST" && r.path == "/authorization") {
      return test::FakeResponse::xml(std::string(kDeclaration) +
                                         "<authorization><expiration>2099-01-01T00:00:00.000Z</"
                                         "expiration></authorization>",
                                     201)
          .with_header("Location", base + kAccess);
    }
    // The token is a whole address, the base followed by kAccess. signed_request builds the same
    // string for curl, so both sides pass the same check.
    if (r.header("Authorization") != base + kAccess) return test::FakeResponse::text(401, "no");
    if (r.path == "/user") {
      return test::FakeResponse::xml(fmt::format(
          "{}<user><username>bench</username><syncfolders>{}/folder/root/contents</syncfolders>"
          "<deleted>{}/folder/deleted</deleted></user>",
          kDeclaration, base, base));
    }
    static const std::regex kContents("/folder/([^/]+)/contents");
    std::smatch match;
    // match keeps iterators into this string, so it has to live until match[1] has been read.
    const std::string path = r.path;
    if (r.method == "GET" && std::regex_match(path, match, kContents)) {
      const auto at = r.query.find("start=");
      // "start=" is six characters long, and stoull stops at the first character that isn't a
      // digit: "start=500&max=500" gives 500. Without the parameter the first page is sent.
      const std::size_t start = at == std::string::npos ? 0 : std::stoull(r.query.substr(at + 6));
      return test::FakeResponse::xml(contents(base, match[1], start));
    }
    // New files all get the same address, which lets curl_upload send its PUT to /file/new/data
    // without reading the reply.
    if (r.method == "POST" && r.path == "/folder/root") {
      return test::FakeResponse::text(201, "").with_header("Location", base + "/file/new");
    }
    if (r.method == "PUT" && r.path == "/file/new/data") return test::FakeResponse::text(204, "");
    if (r.method == "PUT" && r.path == "/folder/big") return test::FakeResponse::text(200, "");
    return test::FakeResponse::text(400, "unknown");
  });
}

test::FakeHttpService::Config config() {
  test::FakeHttpService::Config out;
  // 1 MiB, far below the 1 GiB upload bodies.
  out.keep_body_up_to = 1 << 20;
  return out;
}

// Holds the fake and both sides of each comparison. Two backends are connected: "backend" uploads
// and lists, "tree" resolves and renames, so that reconnecting for a cold path leaves the session
// of the other alone.
struct Bench {
  Bench() : service(routes, config()) {
    site.protocol = core::kProtocolSugarSync;
    site.host = service.base_url();
    core::server_set_extra_setting(site, "app_id", "/sc/bench");
    core::server_set_extra_setting(site, "access_key_id", "bench-key");
    core::server_set_extra_setting(site, "private_access_key", "bench-private");
    credentials.user = "bench@example.com";
    credentials.password = "bench-password";
    connect(backend);
    connect(tree);
  }
  // Also used to reconnect "tree" for a cold resolve. The log is kept during the run so that a
  // failure can be thrown with it.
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
  // Puts the token header in front of one request's arguments. Each request in a list needs its
  // own call.
  std::vector<std::string> signed_request(std::vector<std::string> rest) {
    std::vector<std::string> out = {"-H", "Authorization: " + url(kAccess)};
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
  }
  // The same two steps as our upload: the POST that makes the entry, then the content. -T makes
  // curl stream the file as a PUT.
  double curl_upload() {
    return DriveBench::curl(
        {signed_request({"-H", "Content-Type: application/xml; charset=UTF-8", "--data-binary",
                         std::string(kDeclaration) +
                             "<file><displayName>theirs.bin</displayName><mediaType>application/"
                             "octet-stream</mediaType></file>",
                         "-o", "/dev/null", url("/folder/root")}),
         signed_request({"-H", "Content-Type: application/octet-stream", "-T",
                         harness.source().string(), "-o", "/dev/null", url("/file/new/data")})});
  }
  double curl_listing() {
    std::vector<std::vector<std::string>> pages;
    // 10,000 entries at 500 a page give 20 addresses, start=0 to start=9500, all known before curl
    // starts.
    for (std::size_t start = 0; start < kEntries; start += kPage) {
      pages.push_back(signed_request(
          {"-o", "/dev/null", url(fmt::format("/folder/many/contents?max=500&start={}", start))}));
    }
    return DriveBench::curl(pages);
  }
  static core::ServerPath path(std::vector<std::string> segments) {
    return DriveBench::path(std::move(segments));
  }
  double ours_listing() { return harness.list(backend, kEntries, {"many"}); }
  // Seconds of making the 10-deep path that exists, which only resolves it.
  double resolve(bool cold) {
    // The harness gets a way to reconnect, a way to read the fake's counter and a test for the
    // number of requests.
    return harness.resolve(
        tree, DriveBench::deep(kDepth), cold, [this] { connect(tree); },
        [this] { return served(); },
        [cold](std::size_t requests) {
          // A cold resolve has to cost exactly 10 requests, one for each level, and a cached one
          // none. The ten leave no room for the requests of signing in again.
          return requests == (cold ? static_cast<std::size_t>(kDepth) : 0);
        });
  }
  double ours_rename() {
    // The 1,000 sub-folders cached below "big" (each listed), then the rename alone is timed.
    auto listing =
        harness.run(tree.list(harness.ctx(), path({"d1", "big"}), "", true, false, false));
    // With fewer than 1,000 entries the rename would be timed against a smaller cache than the
    // figure claims.
    if (!listing || listing->entries.size() != kDescendants) throw std::runtime_error("big");
    const auto started = Clock::now();
    // The fake accepts the rename but doesn't change its tree, so "big" is still listed in "d1"
    // when the next round starts.
    if (harness.run(tree.rename(harness.ctx(), path({"d1"}), "big", path({"d1"}), "big2")) !=
        engine::CommandResult::Ok) {
      throw std::runtime_error("rename");
    }
    return std::chrono::duration<double>(Clock::now() - started).count();
  }
  double curl_rename() {
    return DriveBench::curl({signed_request(
        {"-X", "PUT", "-H", "Content-Type: application/xml; charset=UTF-8", "--data-binary",
         std::string(kDeclaration) + "<folder><displayName>big2</displayName><parent>" +
             url("/folder/d1") + "</parent></folder>",
         "-o", "/dev/null", url("/folder/big")})});
  }

  // Members are built in this order and destroyed in reverse: the fake must be up before the
  // constructor asks for its address, and it outlives the harness and both backends.
  ForkedService service;
  DriveBench harness;
  core::Server site;
  core::Credentials credentials;
  engine::cloud::sugarsync::SugarSyncBackend backend;
  engine::cloud::sugarsync::SugarSyncBackend tree;
};

std::unique_ptr<Bench> g_bench;

}  // namespace

int main(int argc, char** argv) {
  try {
    // Built here and not as a plain global, so that a failed connection is caught, printed and
    // turned into exit status 1.
    g_bench = std::make_unique<Bench>();
  } catch (const std::exception& e) {
    fmt::print(stderr, "bench_sugarsync: {}\n", e.what());
    return 1;
  }
  Bench& b = *g_bench;
  // Each figure has a title, the name of the other side, the bytes moved (0 where no data transfer
  // is measured), then our run and the other one. The third compares our own backend warm and
  // cold, without curl.
  std::vector<Figure> figures = {
      {"SugarSync 1 GiB upload (entry made, one PUT)", "curl", kGiB,
       [&b] { return b.harness.transfer(b.backend, true, "ours.bin"); },
       [&b] { return b.curl_upload(); }},
      {"SugarSync listing of 10,000 entries (20 XML pages)", "curl", 0,
       [&b] { return b.ours_listing(); }, [&b] { return b.curl_listing(); }},
      {"SugarSync 10-deep path from the cache (0 requests)", "the same path cold", 0,
       [&b] { return b.resolve(false); }, [&b] { return b.resolve(true); }},
      {"SugarSync rename of a folder with 1,000 cached descendants", "curl", 0,
       [&b] { return b.ours_rename(); }, [&b] { return b.curl_rename(); }},
  };
  const int status =
      run_drive_figures(argc, argv, "bench_sugarsync", b.service.pid(), std::move(figures));
  // The functions in the figures refer to the object behind g_bench, so it is destroyed only after
  // they have run, and while main is still active.
  g_bench.reset();
  return status;
}
