// Dropbox side by side with curl sending the same requests to the same fake service (in a
// process of its own, on loopback): a 1 GiB upload through an upload session (start, appends of
// 48 MiB streamed from the file, finish), a 1 GiB download, and a listing of 10,000 entries in
// pages of 1,000; each with the ratio, the CPU per GiB and the growth of Quillon's peak memory.
#include <fmt/format.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "drive_bench.hpp"
#include "engine/cloud/dropbox/backend.hpp"

namespace {

using namespace quillon;
using namespace quillon::bench;
using nlohmann::json;

// Must be a multiple of kPage, as the page count is their quotient: 10 here. The first listing
// request in `curl_listing` spells the page size out as 1000, so it has to change together with
// kPage.
constexpr std::size_t kEntries = 10'000;
constexpr std::size_t kPage = 1'000;
// A 1 GiB file gives 21 full parts and a last one of 16 MiB, so 22 appends.
constexpr std::uint64_t kChunk = 48ull << 20;

// `index` counts from 0, and the cursor names the page that follows: page 0 holds entries 0 to 999
// and returns "c1". Page 9 returns "c10" with has_more false, since 9 + 1 is not below 10, and
// that ends the listing.
std::string page(std::size_t index) {
  json entries = json::array();
  for (std::size_t i = index * kPage; i < (index + 1) * kPage; ++i) {
    entries.push_back({{".tag", "file"},
                       {"name", fmt::format("report {:05}.pdf", i)},
                       {"id", fmt::format("id:{}", i)},
                       {"size", 1000 + i},
                       {"client_modified", "2024-05-01T12:00:00Z"}});
  }
  const bool more = index + 1 < kEntries / kPage;
  return json{{"entries", entries}, {"cursor", fmt::format("c{}", index + 1)}, {"has_more", more}}
      .dump();
}

void routes(test::FakeHttpService& service) {
  service.route_prefix("POST", "/2/", [&service](const test::RecordedRequest& r) {
    service.clear();
    // Drops the leading "/2/", so "/2/files/download" becomes "files/download".
    const std::string endpoint = r.path.substr(3);
    if (endpoint == "users/get_current_account") {
      return test::FakeResponse::json(
          R"({"email":"bench@example.com","name":{"display_name":"B"}})");
    }
    // The look before an upload: nothing stands at the name yet.
    if (endpoint == "files/get_metadata") {
      return test::FakeResponse::json(
          R"({"error_summary":"path/not_found/..","error":{".tag":"path"}})", 409);
    }
    // A fixed id is enough: no handler here looks at the session or its offsets, and curl's
    // requests carry the same "s1".
    if (endpoint == "files/upload_session/start")
      return test::FakeResponse::json(R"({"session_id":"s1"})");
    if (endpoint == "files/upload_session/append_v2") return test::FakeResponse::json("null");
    if (endpoint == "files/upload_session/finish")
      return test::FakeResponse::json(R"({"name":"x"})");
    if (endpoint == "files/download") {
      // The size in the header must equal the length of the generated body; 1073741824 is 1 GiB.
      return test::FakeResponse::generated(kGiB).with_header(
          "Dropbox-API-Result", R"({".tag":"file","name":"big.bin","size":1073741824})");
    }
    if (endpoint == "files/list_folder") return test::FakeResponse::json(page(0));
    if (endpoint == "files/list_folder/continue") {
      // The cursor is "c" and a page index, so "c3" yields page 3. A body without a cursor is
      // taken as "c1".
      const auto cursor = json::parse(r.body).value("cursor", std::string("c1"));
      return test::FakeResponse::json(page(std::stoul(cursor.substr(1))));
    }
    return test::FakeResponse::text(400, "unknown");
  });
}

struct Bench {
  Bench() : service(routes) {
    core::Server site;
    site.protocol = core::kProtocolDropbox;
    site.host = "http://127.0.0.1";
    site.port = static_cast<std::uint16_t>(std::stoi(service.base_url().substr(17)));
    core::server_set_extra_setting(site, "client_id", "bench-client");
    core::Credentials credentials;
    credentials.password = bench_token();
    // A failed sign-in throws with the engine's log in the message; `main` prints it and exits
    // with 1.
    if (harness.run_keeping_log(backend.connect(harness.ctx(), site, credentials)) !=
        engine::CommandResult::Ok) {
      throw std::runtime_error("could not connect:\n" + harness.drain_log());
    }
    // The parts are cut once, here, so that curl's timed uploads do not include splitting the
    // file.
    parts = cut_file(harness.source(), harness.dir() / "parts", kChunk, "MD5").parts;
  }
  std::string url(std::string_view endpoint) const {
    return fmt::format("{}/2/{}", service.base_url(), endpoint);
  }
  // The request's arguments travel as JSON in the Dropbox-API-Arg header because the body is taken
  // up by file content.
  static std::vector<std::string> headers(std::string arg) {
    return {"-X", "POST",
            "-H", "Authorization: Bearer bench-access",
            "-H", "Content-Type: application/octet-stream",
            "-H", "Dropbox-API-Arg: " + std::move(arg)};
  }
  // Builds the look at the name, the start, one append per part and the finish, 25 requests for 22
  // parts, and passes them to curl in a single call.
  double curl_upload() {
    std::vector<std::vector<std::string>> requests;
    // The same look at the name that the engine sends before its upload.
    requests.push_back({"-X", "POST", "-H", "Authorization: Bearer bench-access", "-H",
                        "Content-Type: application/json", "--data-binary",
                        R"({"path":"/theirs.bin"})", "-o", "/dev/null", url("files/get_metadata")});
    auto start = headers("{}");
    // An empty --data-binary sends a POST without content: the session is opened before any bytes
    // are sent.
    start.insert(start.end(),
                 {"--data-binary", "", "-o", "/dev/null", url("files/upload_session/start")});
    requests.push_back(std::move(start));
    std::uint64_t offset = 0;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      const auto size = std::filesystem::file_size(parts[i]);
      // `offset` is the number of bytes sent before this part: 0, then 50331648, up to 1056964608
      // for the 22nd, which also closes the session.
      auto append =
          headers(fmt::format(R"({{"close":{},"cursor":{{"offset":{},"session_id":"s1"}}}})",
                              i + 1 == parts.size(), offset));
      // -T streams the part from disk, where --data-binary would first load it into memory. It
      // would make the request a PUT, but the -X POST from `headers` overrides that.
      append.insert(append.end(), {"-T", parts[i].string(), "-o", "/dev/null",
                                   url("files/upload_session/append_v2")});
      requests.push_back(std::move(append));
      offset += size;
    }
    // After the loop `offset` is the size of the whole file, which is what the commit has to
    // state.
    auto finish = headers(fmt::format(
        R"({{"commit":{{"autorename":false,"client_modified":"2024-05-01T12:00:00Z","mode":{{".tag":"overwrite"}},"path":"/theirs.bin"}},"cursor":{{"offset":{},"session_id":"s1"}}}})",
        offset));
    finish.insert(finish.end(),
                  {"--data-binary", "", "-o", "/dev/null", url("files/upload_session/finish")});
    requests.push_back(std::move(finish));
    return DriveBench::curl(requests);
  }
  double curl_download() {
    auto get = headers(R"({"path":"/big.bin"})");
    // Saved to a file and not to /dev/null, so that curl's time includes writing the data.
    get.insert(get.end(), {"-o", (harness.dir() / "theirs.bin").string(), url("files/download")});
    return DriveBench::curl({get});
  }
  double curl_listing() {
    std::vector<std::vector<std::string>> requests;
    for (std::size_t i = 0; i < kEntries / kPage; ++i) {
      // Request 0 opens the listing; requests 1 to 9 ask for "c1" to "c9", the cursors that the
      // fake's pages hand out. They are known beforehand, so no reply has to be parsed.
      const std::string body = i == 0 ? R"({"limit":1000,"path":"","recursive":false})"
                                      : fmt::format(R"({{"cursor":"c{}"}})", i);
      requests.push_back({"-X", "POST", "-H", "Authorization: Bearer bench-access", "-H",
                          "Content-Type: application/json", "--data-binary", body, "-o",
                          "/dev/null",
                          url(i == 0 ? "files/list_folder" : "files/list_folder/continue")});
    }
    return DriveBench::curl(requests);
  }

  // Members are built in this order: the service's process exists before the harness, and both
  // exist before the constructor's body connects the backend.
  ForkedService service;
  DriveBench harness;
  engine::cloud::dropbox::DropboxBackend backend;
  std::vector<std::filesystem::path> parts;
};

// Held by pointer so that construction, which can throw, happens inside the try block in `main`.
std::unique_ptr<Bench> g_bench;

}  // namespace

int main(int argc, char** argv) {
  try {
    g_bench = std::make_unique<Bench>();
  } catch (const std::exception& e) {
    fmt::print(stderr, "bench_dropbox: {}\n", e.what());
    return 1;
  }
  Bench& b = *g_bench;
  // The callbacks hold references into the Bench, so it has to outlive `run_drive_figures`. The
  // listing gives 0 where the transfers give their byte count.
  std::vector<Figure> figures = {
      {"Dropbox 1 GiB upload session (48 MiB appends)", "curl", kGiB,
       [&b] { return b.harness.transfer(b.backend, true, "ours.bin"); },
       [&b] { return b.curl_upload(); }},
      {"Dropbox 1 GiB download", "curl", kGiB,
       [&b] { return b.harness.transfer(b.backend, false, "big.bin"); },
       [&b] { return b.curl_download(); }},
      {"Dropbox listing of 10,000 entries", "curl", 0,
       [&b] { return b.harness.list(b.backend, kEntries); }, [&b] { return b.curl_listing(); }},
  };
  const int status =
      run_drive_figures(argc, argv, "bench_dropbox", b.service.pid(), std::move(figures));
  // Destroyed here, after the last figure, and not during static destruction after `main` has
  // returned.
  g_bench.reset();
  return status;
}
