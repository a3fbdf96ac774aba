// The Enterprise File Fabric side by side with curl sending the same calls to the same fake
// fabric (in a process of its own, on loopback): a 1 GiB upload (init, one PUT to the uploader,
// completion), a listing of 10,000 entries in 10 pages of 1,000, a 10-deep path resolved from
// the path cache (no request, counted by the fake) against the same path resolved cold, and the
// rename of a folder with 1,000 cached descendants against curl's one rename call.
#include <fmt/format.h>

#include <atomic>
#include <memory>
#include <nlohmann/json.hpp>

#include "drive_bench.hpp"
#include "engine/cloud/filefabric/backend.hpp"
#include "support/fake_oauth.hpp"

namespace {

using namespace quillon;
using namespace quillon::bench;
using nlohmann::json;

// The fake and curl_listing() both step through the listing by these two numbers, and
// ours_listing() hands kEntries to the harness as the count to expect.
constexpr std::size_t kEntries = 10'000;
constexpr std::size_t kPage = 1'000;
constexpr int kDepth = 10;
constexpr std::size_t kDescendants = 1'000;
// curl's page() sends this list and routes() compares it as one whole string, answering 400 when
// it differs. The backend's listings therefore depend on naming the same options in the same
// order.
constexpr const char* kOptions =
    "filelist|fi_id|fi_pid|fi_name|fi_type|fi_size|fi_contenttype|fi_modified|fi_localtime|trash|"
    "subfolders";

json element(const std::string& id, const std::string& name, bool folder) {
  json out{{"fi_id", id},
           {"fi_name", name},
           {"fi_type", folder ? 1 : 0},
           {"fi_localtime", "2024-05-01 12:00:00"},
           {"trash", false}};
  if (!folder) {
    out["fi_size"] = "1000";
    out["fi_contenttype"] = "application/octet-stream";
  }
  return out;
}

// The contents of a folder: "many" holds 10,000 files, "d1" … "d10" one folder each, "big"
// 1,000 folders; the top holds those three.
std::string contents(const std::string& id, std::size_t from) {
  json list = json::array();
  std::size_t total = 0;
  if (id.empty()) {
    list = {element("many", "many", true), element("d1", "d1", true), element("big", "big", true)};
    total = 3;
  } else if (id == "many") {
    total = kEntries;
    // One page per request: from 9000 gives entries 9000 to 9999, and a start at or past the end
    // gives an empty list. The total stays at 10,000 whatever the page.
    for (std::size_t i = from; i < std::min(kEntries, from + kPage); ++i) {
      list.push_back(element(fmt::format("f{}", i), fmt::format("report {:05}.pdf", i), false));
    }
  } else if (id == "big") {
    total = kDescendants;
    for (std::size_t i = from; i < std::min(kDescendants, from + kPage); ++i) {
      list.push_back(element(fmt::format("s{}", i), fmt::format("sub {:04}", i), true));
    }
  } else if (id.starts_with("d") && id != fmt::format("d{}", kDepth)) {
    // "d3" is cut to 3 and becomes "d4", the folder's only child. "d10" fails the condition above
    // and comes back empty, which ends the chain.
    const int next = std::stoi(id.substr(1)) + 1;
    list.push_back(element(fmt::format("d{}", next), fmt::format("d{}", next), true));
    total = 1;
  }
  return json{{"status", "ok"}, {"total", total}, {"filelist", list}}.dump();
}

// Counted in the service's own process, so the copy in the benchmark's process stays at 0 and
// served() has to ask for the number over HTTP.
std::atomic<std::size_t> g_requests{0};

void routes(test::FakeHttpService& service) {
  service.fallback([&service](const test::RecordedRequest& r) {
    service.clear();
    // Answered before the increment, so that asking for the count does not change it.
    if (r.path == "/count") return test::FakeResponse::text(200, std::to_string(g_requests.load()));
    ++g_requests;
    if (r.path.starts_with("/cgi-bin/uploader/uploader1.cgi/")) {
      // The size comes from body_size and not from the kept body, because config() limits what is
      // kept to 1 MiB and the upload is 1 GiB.
      return test::FakeResponse::json(
          json{{"success", "y"}, {"filesize", std::to_string(r.body_size)}}.dump());
    }
    if (r.path != "/api/rpc.php") return test::FakeResponse::text(400, "unknown");
    std::map<std::string, std::string> f;
    for (auto& [k, v] : test::parse_form(r.body)) f[k] = v;
    // The reference stays valid although the lookups below may insert empty values, because a
    // std::map does not move its elements. A missing field reads as an empty string.
    const std::string& function = f["function"];
    if (function == "getApplianceInfo") {
      return test::FakeResponse::json(
          R"({"status":"ok","sitetitle":"Bench","softwareversionlabel":"1"})");
    }
    if (function == "getTokenByAuthToken") {
      return test::FakeResponse::json(R"({"status":"ok","token":"bench-session"})");
    }
    // The two calls above come before a session exists, so they are answered without this check.
    // Everything below needs the token that getTokenByAuthToken hands out and that call() writes
    // into curl's forms.
    if (f["token"] != "bench-session")
      return test::FakeResponse::json(R"({"status":"login_token_expired"})");
    if (function == "getFolderContents") {
      if (f["options"] != kOptions) return test::FakeResponse::text(400, "options");
      return test::FakeResponse::json(
          contents(f["fi_pid"], f.contains("from") ? std::stoull(f["from"]) : 0));
    }
    if (function == "doInitUpload")
      return test::FakeResponse::json(R"({"status":"ok","uploadcode":"UC1"})");
    if (function == "doCompleteUpload" || function == "doRenameFolder") {
      return test::FakeResponse::json(R"({"status":"ok","taskid":0})");
    }
    return test::FakeResponse::text(400, "unknown function");
  });
}

test::FakeHttpService::Config config() {
  test::FakeHttpService::Config out;
  out.keep_body_up_to = 1 << 20;
  return out;
}

struct Bench {
  Bench() : service(routes, config()) {
    site.protocol = core::kProtocolFileFabric;
    site.host = service.base_url();
    credentials.password = "bench-permanent";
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
  // Builds curl's arguments for one call. The form body comes from the engine's own function, so
  // both sides encode the fields alike, and the session token is the fixed one, so curl does not
  // log in.
  std::vector<std::string> call(const std::string& function,
                                std::vector<std::pair<std::string, std::string>> fields) {
    return {"-H",
            "Content-Type: application/x-www-form-urlencoded",
            "--data-binary",
            engine::cloud::filefabric::filefabric_form_body(function, "bench-session", fields),
            "-o",
            "/dev/null",
            url("/api/rpc.php")};
  }
  double curl_upload() {
    const std::string stamp = "2024-05-01 12:00:00";
    // The first reply is thrown away, so the upload code cannot be read from it. "UC1" is written
    // in beforehand and fits because routes() gives that code to each upload.
    return DriveBench::curl(
        {call("doInitUpload", {{"fi_name", "theirs.bin"},
                               {"fi_pid", ""},
                               {"fi_filename", "theirs.bin"},
                               {"fi_localtime", stamp},
                               {"fi_modified", stamp},
                               {"fi_contenttype", "application/octet-stream"},
                               {"fi_size", std::to_string(kGiB)},
                               {"responsetype", "json"},
                               {"directuploadsupport", "n"}}),
         {"-X", "PUT", "-H", "Content-Type: application/octet-stream", "-T",
          harness.source().string(), "-o", "/dev/null",
          *engine::cloud::filefabric::filefabric_uploader_url(service.base_url(), "theirs.bin",
                                                              "UC1")},
         call("doCompleteUpload",
              {{"uploadcode", "UC1"}, {"remotetime", stamp}, {"fi_size", std::to_string(kGiB)}})});
  }
  std::vector<std::string> page(const std::string& id, std::size_t from) {
    // The count is written out here and has to stay equal to kPage, by which curl_listing() steps.
    std::vector<std::pair<std::string, std::string>> fields = {
        {"fi_pid", id}, {"count", "1000"}, {"subfolders", "y"}, {"options", kOptions}};
    if (from > 0) fields.emplace_back("from", std::to_string(from));
    return call("getFolderContents", fields);
  }
  double curl_listing() {
    std::vector<std::vector<std::string>> pages;
    for (std::size_t from = 0; from < kEntries; from += kPage) pages.push_back(page("many", from));
    return DriveBench::curl(pages);
  }
  double ours_listing() { return harness.list(backend, kEntries, {"many"}); }
  static core::ServerPath path(std::vector<std::string> segments) {
    return DriveBench::path(std::move(segments));
  }
  // Seconds of making the 10-deep path that exists, which only resolves it.
  double resolve(bool cold) {
    return harness.resolve(
        tree, DriveBench::deep(kDepth), cold, [this] { connect(tree); },
        [this] { return served(); },
        [cold](std::size_t requests) {
          // A cold resolve takes ten listings of the fake: the top shows d1, d1 shows d2, and so
          // on to d9, which shows d10. A cached path has to manage with none.
          return requests == (cold ? static_cast<std::size_t>(kDepth) : 0);
        });
  }
  double ours_rename() {
    // The 1,000 sub-folders cached below "big" (each listed), then the rename alone is timed.
    auto listing = harness.run(tree.list(harness.ctx(), path({"big"}), "", true, false, false));
    // All 1,000 fit in one page of the fake. A short listing would leave the rename fewer cached
    // descendants to deal with, so it raises an error instead of giving a time.
    if (!listing || listing->entries.size() != kDescendants) throw std::runtime_error("big");
    const auto started = Clock::now();
    // The fake answers a rename without changing its contents, so "big" can be listed again for
    // the next run.
    if (harness.run(tree.rename(harness.ctx(), path({}), "big", path({}), "big2")) !=
        engine::CommandResult::Ok) {
      throw std::runtime_error("rename");
    }
    return std::chrono::duration<double>(Clock::now() - started).count();
  }
  double curl_rename() {
    return DriveBench::curl({call("doRenameFolder", {{"fi_id", "big"}, {"fi_name", "big2"}})});
  }

  // Members are built in this order, so the service is up before the harness and the backends are
  // made, and it is destroyed after them.
  ForkedService service;
  DriveBench harness;
  core::Server site;
  core::Credentials credentials;
  engine::cloud::filefabric::FileFabricBackend backend;
  // Kept apart from backend because a cold resolve connects it again, while the upload and listing
  // figures keep their own connection.
  engine::cloud::filefabric::FileFabricBackend tree;
};

std::unique_ptr<Bench> g_bench;

}  // namespace

int main(int argc, char** argv) {
  try {
    g_bench = std::make_unique<Bench>();
  } catch (const std::exception& e) {
    fmt::print(stderr, "bench_filefabric: {}\n", e.what());
    return 1;
  }
  Bench& b = *g_bench;
  std::vector<Figure> figures = {
      {"File Fabric 1 GiB upload (init, one PUT, completion)", "curl", kGiB,
       [&b] { return b.harness.transfer(b.backend, true, "ours.bin"); },
       [&b] { return b.curl_upload(); }},
      {"File Fabric listing of 10,000 entries (10 pages)", "curl", 0,
       [&b] { return b.ours_listing(); }, [&b] { return b.curl_listing(); }},
      {"File Fabric 10-deep path from the cache (0 requests)", "the same path cold", 0,
       [&b] { return b.resolve(false); }, [&b] { return b.resolve(true); }},
      {"File Fabric rename of a folder with 1,000 cached descendants", "curl", 0,
       [&b] { return b.ours_rename(); }, [&b] { return b.curl_rename(); }},
  };
  const int status =
      run_drive_figures(argc, argv, "bench_filefabric", b.service.pid(), std::move(figures));
  // The lambdas in figures refer to this object, so it may go only after run_drive_figures has
  // returned.
  g_bench.reset();
  return status;
}
