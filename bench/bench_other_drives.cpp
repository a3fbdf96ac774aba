// OpenDrive and Huawei Drive against raw routes of their interfaces served by a child process
// (so that the server's CPU is counted apart), side by side with curl sending the same
// requests: a 1 GiB download and a 1 GiB upload each (OpenDrive in 16 multipart chunks of
// 64 MiB, Huawei Drive through a resumable session of 16 chunks of 64 MiB), a 10,000-entry
// listing each (Huawei Drive in ten pages of 1,000); then the requests a delete of 100 names in
// a 10,000-entry folder sends per name.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "drive_bench.hpp"
#include "engine/cloud/huaweidrive/backend.hpp"
#include "engine/cloud/opendrive/backend.hpp"
#include "support/wire_text.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quillon;
using bench::kGiB;
using engine::CommandResult;
using nlohmann::json;

// Must match the chunk_size of "64" in both sites. 1 GiB divides into exactly 16 of these, and the
// curl commands below rely on it: they state a full chunk for the last part too.
constexpr std::uint64_t kChunk = 64ull << 20;
constexpr int kEntries = 10000;
constexpr int kDeleted = 100;

json many_opendrive() {
  json files = json::array();
  for (int i = 0; i < kEntries; ++i) {
    // The names have to stay item00000 to item09999, since requests_per_name deletes by that
    // pattern. Size and date are strings here, unlike in the Huawei Drive entries.
    files.push_back({{"FileId", fmt::format("m{}", i)},
                     {"Name", fmt::format("item{:05}", i)},
                     {"Size", "1"},
                     {"DateModified", "1700000000"}});
  }
  return json{{"Folders", json::array()}, {"Files", files}};
}

// The replies are fixed, and their values recur in later paths and bodies: login gives the session
// "s", which appears as /s/ in the listing and delete routes, and the root listing gives the ids
// "many" and "big". Changing one means changing the routes and the curl commands with it.
void opendrive_routes(test::FakeHttpService& s) {
  const auto listing_root =
      json{{"Folders", json::array({{{"FolderID", "many"}, {"Name", "many"}}})},
           {"Files", json::array({{{"FileId", "big"}, {"Name", "big.bin"}, {"Size", kGiB}}})}}
          .dump();
  // Serialized once and captured by copy: the handlers outlive this function, and building 10,000
  // entries per request would add to the server's CPU time.
  const auto listing_many = many_opendrive().dump();
  s.route("POST", "/api/v1/session/login.json", [](const test::RecordedRequest&) {
    return test::FakeResponse::json(R"({"SessionID":"s"})");
  });
  s.route("GET", "/api/v1/folder/list.json/s/0", [listing_root](const test::RecordedRequest&) {
    return test::FakeResponse::json(listing_root);
  });
  s.route("GET", "/api/v1/folder/list.json/s/many", [listing_many](const test::RecordedRequest&) {
    return test::FakeResponse::json(listing_many);
  });
  s.route_prefix("DELETE", "/api/v1/file.json/s/",
                 [](const test::RecordedRequest&) { return test::FakeResponse::json("{}"); });
  s.route("GET", "/api/v1/download/file.json/big",
          [](const test::RecordedRequest&) { return test::FakeResponse::generated(kGiB); });
  s.route("POST", "/api/v1/upload/create_file.json", [](const test::RecordedRequest&) {
    return test::FakeResponse::json(R"({"FileId":"up"})");
  });
  s.route("POST", "/api/v1/upload/open_file_upload.json", [](const test::RecordedRequest&) {
    return test::FakeResponse::json(R"({"TempLocation":"t"})");
  });
  s.route("POST", "/api/v1/upload/upload_file_chunk.json", [](const test::RecordedRequest& r) {
    // The blank line after the part's header belongs to the marker, so the value starts right
    // behind it and runs to the next carriage return. A body with the field chunk_size set to
    // 67108864 is answered with {"TotalWritten":67108864}; one without the field gets 0.
    const std::string marker = "name=\"chunk_size\"\r\n\r\n";
    const auto at = r.body.find(marker);
    const std::string size =
        at == std::string::npos
            ? "0"
            : r.body.substr(at + marker.size(),
                            r.body.find('\r', at + marker.size()) - at - marker.size());
    return test::FakeResponse::json(fmt::format(R"({{"TotalWritten":{}}})", size));
  });
  s.route("POST", "/api/v1/upload/close_file_upload.json", [](const test::RecordedRequest&) {
    return test::FakeResponse::json(R"({"FileID":"up"})");
  });
  s.route("PUT", "/api/v1/file/filesettings.json",
          [](const test::RecordedRequest&) { return test::FakeResponse::json("{}"); });
}

void huawei_routes(test::FakeHttpService& s) {
  s.route("GET", "/drive/v1/about", [](const test::RecordedRequest&) {
    return test::FakeResponse::json(R"({"user":{"displayName":"bench"}})");
  });
  s.route("GET", "/drive/v1/files/root", [](const test::RecordedRequest&) {
    return test::FakeResponse::json(R"({"id":"root"})");
  });
  s.route("GET", "/drive/v1/files", [](const test::RecordedRequest& r) {
    std::map<std::string, std::string> query;
    // The comparison below is with the decoded text, so the %27 and %20 that curl sends must have
    // been turned back into quotes and spaces by now.
    for (auto& [key, value] : test::query_pairs(r.query)) query[key] = value;
    json files = json::array();
    json out;
    if (query["queryParam"] == "'root' in parentFolder") {
      files.push_back({{"id", "many"},
                       {"fileName", "many"},
                       {"mimeType", "application/vnd.huawei-apps.folder"}});
      files.push_back({{"id", "big"}, {"fileName", "big.bin"}, {"size", kGiB}});
    } else {
      // The page token is simply the index of the first entry, and any query other than the root's
      // lands here. The requested pageSize is not looked at; a page is 1,000 entries whatever was
      // asked.
      const int from = query.contains("pageToken") ? std::stoi(query["pageToken"]) : 0;
      for (int i = from; i < std::min(from + 1000, kEntries); ++i) {
        files.push_back({{"id", fmt::format("m{}", i)},
                         {"fileName", fmt::format("item{:05}", i)},
                         {"size", 1},
                         {"editedTime", "2024-01-01T00:00:00Z"}});
      }
      // Pages starting at 0 to 8000 name a successor. For 9000 the sum is 10000, which is not
      // below kEntries, so the token is left out and the listing ends.
      if (from + 1000 < kEntries) out["nextPageToken"] = std::to_string(from + 1000);
    }
    out["files"] = files;
    return test::FakeResponse::json(out.dump());
  });
  s.route_prefix("DELETE", "/drive/v1/files/",
                 [](const test::RecordedRequest&) { return test::FakeResponse::text(204, ""); });
  s.route("GET", "/drive/v1/files/big",
          [](const test::RecordedRequest&) { return test::FakeResponse::generated(kGiB); });
  // The service is captured by reference because its URL is asked for at the time of the request;
  // the service therefore has to outlive its handlers.
  s.route("POST", "/upload/drive/v1/files", [&s](const test::RecordedRequest&) {
    return test::FakeResponse::json("{}").with_header("Location",
                                                      s.url("/upload/drive/v1/session/1"));
  });
  s.route("PUT", "/upload/drive/v1/session/1", [](const test::RecordedRequest& r) {
    // "bytes {first}-{last}/{total}"
    const std::string range = r.header("Content-Range").value_or("");
    const auto dash = range.find('-');
    const auto slash = range.find('/');
    // For "bytes 0-67108863/1073741824" the dash is at 7 and the slash at 16, so 8 characters from
    // position 8 give 67108863.
    const std::uint64_t last = std::stoull(range.substr(dash + 1, slash - dash - 1));
    const std::uint64_t total = std::stoull(range.substr(slash + 1));
    // The answer depends on this one header alone, with no state kept, so repeated rounds can
    // share the one session URL. The chunk ending at 1073741823 completes the file and gets 201;
    // each earlier one gets 308 with the range received so far.
    if (last + 1 == total) return test::FakeResponse::json(R"({"id":"up"})", 201);
    return test::FakeResponse::text(308, "").with_header("Range", fmt::format("bytes=0-{}", last));
  });
}

// Describes a fake as a site: the host keeps the whole base URL and the port is read from its end.
core::Server site(core::Protocol protocol, const std::string& base,
                  std::vector<std::pair<std::string, std::string>> settings) {
  core::Server out;
  out.protocol = protocol;
  out.host = base;
  const auto colon = base.rfind(':');
  out.port = static_cast<std::uint16_t>(std::stoi(base.substr(colon + 1)));
  for (const auto& [key, value] : settings) core::server_set_extra_setting(out, key, value);
  return out;
}

// Requests per name of a delete of the first 100 names of the 10,000-entry folder, against the
// same routes served here so that they can be counted.
template <class Backend>
double requests_per_name(bench::DriveBench& drive,
                         const std::function<void(test::FakeHttpService&)>& routes,
                         core::Protocol protocol, core::Credentials credentials,
                         std::vector<std::pair<std::string, std::string>> settings) {
  test::FakeHttpService service;
  routes(service);
  Backend backend;
  core::Server server = site(protocol, service.base_url(), std::move(settings));
  server.host = service.base_url();
  if (drive.run(backend.connect(drive.ctx(), server, credentials)) != CommandResult::Ok) {
    throw std::runtime_error("could not sign in to the counted service");
  }
  core::ServerPath folder = core::server_path_root(core::ServerType::Unix);
  folder.segments = {"many"};
  // Comes after the sign-in and before the delete, so the requests of connecting are not counted.
  service.clear();
  std::vector<std::string> names;
  // item00000 to item00099 all stand on the first page of a paged listing.
  for (int i = 0; i < kDeleted; ++i) names.push_back(fmt::format("item{:05}", i));
  if (drive.run(backend.delete_files(drive.ctx(), folder, names)) != CommandResult::Ok) {
    throw std::runtime_error("the delete failed");
  }
  // Whatever the delete needs besides the deletions, such as finding the folder's id, is spread
  // over the names: 102 requests for 100 names would give 1.02.
  return static_cast<double>(service.request_count()) / kDeleted;
}

}  // namespace

int main(int argc, char** argv) {
  // The servers fork before any thread starts.
  // One server for both: their paths do not meet.
  const auto both = [](test::FakeHttpService& s) {
    opendrive_routes(s);
    huawei_routes(s);
  };
  bench::ForkedService server(both);
  // Two names for one server, so the code below reads per service although both share a process
  // and a port.
  const bench::ForkedService& opendrive_server = server;
  const bench::ForkedService& huawei_server = server;
  bench::DriveBench drive;
  const fs::path source = drive.source();
  // Cut before anything is timed; the same 16 files then serve both upload commands in each round.
  const auto parts = bench::cut_file(source, drive.dir() / "parts", kChunk, "MD5").parts;

  core::Credentials account;
  account.logon_type = core::LogonType::Password;
  account.user = "bench";
  account.password = "bench";
  // Huawei Drive signs in with a token passed in the password field, so no user is set.
  core::Credentials token;
  token.logon_type = core::LogonType::Password;
  token.password = bench::bench_token();

  // The chunk size is given in MiB and has to stay equal to kChunk for both sides to send the same
  // requests.
  const auto opendrive_site =
      site(core::kProtocolOpenDrive, opendrive_server.base_url(), {{"chunk_size", "64"}});
  const auto huawei_site = site(core::kProtocolHuaweiDrive, huawei_server.base_url(),
                                {{"chunk_size", "64"}, {"client_id", "bench"}});
  engine::cloud::opendrive::OpenDriveBackend opendrive;
  engine::cloud::huaweidrive::HuaweiDriveBackend huawei;
  if (drive.run(opendrive.connect(drive.ctx(), opendrive_site, account)) != CommandResult::Ok ||
      drive.run(huawei.connect(drive.ctx(), huawei_site, token)) != CommandResult::Ok) {
    fmt::print(stderr, "could not sign in to the fakes\n");
    return 1;
  }
  // Counted before the timed figures and against a service in this process, so this traffic
  // neither reaches the forked server nor falls into a measurement.
  const double opendrive_requests = requests_per_name<engine::cloud::opendrive::OpenDriveBackend>(
      drive, opendrive_routes, core::kProtocolOpenDrive, account, {});
  const double huawei_requests = requests_per_name<engine::cloud::huaweidrive::HuaweiDriveBackend>(
      drive, huawei_routes, core::kProtocolHuaweiDrive, token, {{"client_id", "bench"}});
  fmt::print("OpenDrive delete of {} names in a {}-entry folder: {:.2f} requests per name\n",
             kDeleted, kEntries, opendrive_requests);
  fmt::print("Huawei Drive delete of {} names in a {}-entry folder: {:.2f} requests per name\n",
             kDeleted, kEntries, huawei_requests);

  const std::string o = opendrive_server.base_url() + "/api/v1";
  const std::string h = huawei_server.base_url();
  // Both curl downloads write to this one path, each overwriting the last.
  const std::string curl_out = (drive.dir() / "curl.bin").string();
  // Times a backend's listing of the folder "many" and throws unless all 10,000 entries arrive, so
  // a listing that stopped after one page cannot pass as a fast one.
  const auto listing = [&](engine::Backend& backend) {
    core::ServerPath many = core::server_path_root(core::ServerType::Unix);
    many.segments = {"many"};
    const auto started = bench::Clock::now();
    auto listed = drive.run(backend.list(drive.ctx(), many, "", true, false, false));
    if (!listed || listed->entries.size() != kEntries) throw std::runtime_error("listing failed");
    return std::chrono::duration<double>(bench::Clock::now() - started).count();
  };

  // The whole upload as curl requests in the order the service needs: list the root, create the
  // file, open the upload, send 16 chunks, close. That makes 20. The ids "s", "up" and "t" are
  // written in because the routes always answer with them, so no reply has to be parsed.
  std::vector<std::vector<std::string>> opendrive_up = {
      {"-o", "/dev/null", "-X", "GET", o + "/folder/list.json/s/0"},
      {"-o", "/dev/null", "-H", "Content-Type: application/json", "--data-binary",
       R"({"file_name":"up.bin","folder_id":"0","session_id":"s"})",
       o + "/upload/create_file.json"},
      {"-o", "/dev/null", "-H", "Content-Type: application/json", "--data-binary",
       fmt::format(R"({{"file_id":"up","file_size":{},"session_id":"s"}})", kGiB),
       o + "/upload/open_file_upload.json"}};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // The offset is where the chunk starts, 67108864 for i = 1. The @ makes curl send the file's
    // content as the form field, and chunk_size is what the route echoes as written.
    opendrive_up.push_back({"-o", "/dev/null", "-H", "Expect:", "-F", "session_id=s", "-F",
                            "file_id=up", "-F", "temp_location=t", "-F",
                            fmt::format("chunk_offset={}", i * kChunk), "-F",
                            fmt::format("chunk_size={}", kChunk), "-F",
                            "file_data=@" + parts[i].string() + ";type=application/octet-stream",
                            o + "/upload/upload_file_chunk.json"});
  }
  opendrive_up.push_back(
      {"-o", "/dev/null", "-H", "Content-Type: application/json", "--data-binary",
       fmt::format(R"({{"file_id":"up","file_size":{},"session_id":"s","temp_location":"t"}})",
                   kGiB),
       o + "/upload/close_file_upload.json"});
  // Starts with the root listing and the opening of the session; 16 chunks follow, 18 requests in
  // all. The first element is also used on its own by the download figure, so it has to stay the
  // root listing.
  std::vector<std::vector<std::string>> huawei_up = {
      {"-o", "/dev/null", "-H", "Authorization: Bearer bench-access",
       h + "/drive/v1/"
           "files?fields=*&containers=drive&pageSize=1000&queryParam=%27root%27%20in%"
           "20parentFolder"},
      {"-o", "/dev/null", "-H", "Authorization: Bearer bench-access", "-H",
       "Content-Type: application/json; charset=UTF-8", "-H",
       fmt::format("X-Upload-Content-Length: {}", kGiB), "--data-binary",
       R"({"autoRename":3,"fileName":"up.bin","mimeType":"application/octet-stream","parentFolder":["root"]})",
       h + "/upload/drive/v1/files?uploadType=resume&fields=*"}};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // For i = 15 the range is 1006632960-1073741823/1073741824, which the route takes as the end
    // of the file. The 308 replies before it carry no Location, so curl has nothing to follow and
    // goes on to the next chunk.
    huawei_up.push_back(
        {"-o", "/dev/null", "-H", "Authorization: Bearer bench-access", "-H", "Expect:", "-H",
         "Content-Type: application/octet-stream", "-H",
         fmt::format("Content-Range: bytes {}-{}/{}", i * kChunk, (i + 1) * kChunk - 1, kGiB),
         "--upload-file", parts[i].string(), h + "/upload/drive/v1/session/1"});
  }

  // The callbacks capture main's locals by reference. They are called from run_drive_figures,
  // while main is still on the stack, so those locals must not move into a narrower scope.
  std::vector<bench::Figure> figures = {
      {"OpenDrive 1 GiB download", "curl", kGiB,
       [&] { return drive.transfer(opendrive, false, "big.bin"); },
       [&] {
         // The root listing comes first because it is what maps the name big.bin to the id in the
         // download path.
         return bench::DriveBench::curl(
             {{"-o", "/dev/null", o + "/folder/list.json/s/0"},
              {"-o", curl_out, o + "/download/file.json/big?session_id=s"}});
       }},
      {"OpenDrive 1 GiB upload in 64 MiB chunks", "curl", kGiB,
       [&] { return drive.transfer(opendrive, true, "up.bin"); },
       [&] { return bench::DriveBench::curl(opendrive_up); }},
      {"OpenDrive 10,000-entry listing", "curl", 0, [&] { return listing(opendrive); },
       [&] {
         // One request is enough here, as the route returns the folder in a single reply.
         return bench::DriveBench::curl({{"-o", "/dev/null", o + "/folder/list.json/s/many"}});
       }},
      {"Huawei Drive 1 GiB download", "curl", kGiB,
       [&] { return drive.transfer(huawei, false, "big.bin"); },
       [&] {
         return bench::DriveBench::curl(
             {huawei_up[0],
              {"-o", curl_out, "-H", "Authorization: Bearer bench-access",
               h + "/drive/v1/files/big?form=content"}});
       }},
      {"Huawei Drive 1 GiB session upload in 64 MiB chunks", "curl", kGiB,
       [&] { return drive.transfer(huawei, true, "up.bin"); },
       [&] { return bench::DriveBench::curl(huawei_up); }},
  };
  std::vector<std::vector<std::string>> pages;
  // Ten URLs: the first without a token, the rest with 1000 to 9000, the same values the route
  // hands out as nextPageToken. Knowing them in advance spares curl from reading each reply.
  for (int from = 0; from < kEntries; from += 1000) {
    std::string url =
        h +
        "/drive/v1/"
        "files?fields=*&containers=drive&pageSize=1000&queryParam=%27many%27%20in%20parentFolder";
    if (from > 0) url += fmt::format("&pageToken={}", from);
    pages.push_back({"-o", "/dev/null", "-H", "Authorization: Bearer bench-access", url});
  }
  // Added separately because its callback needs pages, which is built after the list above.
  figures.push_back({"Huawei Drive 10,000-entry listing in pages of 1,000", "curl", 0,
                     [&] { return listing(huawei); },
                     [&] { return bench::DriveBench::curl(pages); }});
  // The single process id covers both services, so its CPU time is the server's for whichever
  // figure is running.
  return bench::run_drive_figures(argc, argv, "bench_other_drives", server.pid(),
                                  std::move(figures));
}
