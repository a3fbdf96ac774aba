// Downloads that go through a link the service hands out, against raw routes of the interfaces
// served by a child process (so that the server's CPU is counted apart), side by side with curl
// sending the same requests: dosya.dev's 1 GiB behind the Location of a 302 (what "curl -L"
// follows) and Shade's 1 GiB behind the link a 307 names in its body; and Shade's 1 GiB upload
// in 16 parts of 64 MiB, each to the link the service names for it; Drime's 1 GiB through the
// relative link of its entry and its 1 GiB upload in 16 parts of 64 MiB to signed part addresses;
// and 10,000-entry listings of dosya.dev, Shade and Drime. Then the requests a delete of 100 names
// in a 10,000-entry folder sends per name, counted on the tests' fake accounts.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "drive_bench.hpp"
#include "engine/cloud/dosya/backend.hpp"
#include "engine/cloud/drime/backend.hpp"
#include "engine/cloud/shade/backend.hpp"
#include "support/fake_dosya.hpp"
#include "support/fake_drime.hpp"
#include "support/fake_shade.hpp"
#include "support/wire_text.hpp"

namespace {

using namespace quillon;
using bench::kGiB;
using engine::CommandResult;
using nlohmann::json;

// The backends sign in with this key and curl sends it as its bearer token, though the routes
// below compare it with nothing.
constexpr const char* kKey = "bench-key";
// Has to stay a multiple of 500 and of 1,000, since the page counts of the curl listings come from
// plain division.
constexpr int kEntries = 10000;
// A sign-in token whose payload is {"exp":4102444800}.
constexpr const char* kShadeToken = "eyJhbGciOiJIUzI1NiJ9.eyJleHAiOjQxMDI0NDQ4MDB9.c2ln";

// All three services share one server, which works because their paths do not overlap. The replies
// are fixed and nothing is stored, so the curl side can use ids, tokens and part addresses without
// parsing them out of earlier replies. Several handlers keep a reference to `s` to build absolute
// links, so it has to outlive them.
void routes(test::FakeHttpService& s) {
  // Adds the success flag to the reply, which has to be a JSON object: indexing an array by a name
  // would throw.
  const auto ok = [](json body) {
    body["ok"] = true;
    return test::FakeResponse::json(body.dump());
  };
  s.route("GET", "/api/workspaces", [ok](const test::RecordedRequest&) {
    return ok({{"workspaces", json::array({{{"id", "ws_1"}, {"name", "Mine"}}})}});
  });
  s.route("GET", "/api/workspaces/ws_1", [ok](const test::RecordedRequest&) {
    return ok({{"workspace", json::object()}});
  });
  s.route("GET", "/api/files", [ok](const test::RecordedRequest& r) {
    std::map<std::string, std::string> query;
    for (auto& [key, value] : test::query_pairs(r.query)) query[key] = value;
    // Without a folder id this is the root, with one file and one folder. Any folder id at all
    // gets the 10,000 files.
    if (!query.contains("folder_id")) {
      return ok({{"files", json::array({{{"id", "big"},
                                         {"name", "big.bin"},
                                         {"size_bytes", kGiB},
                                         {"updated_at", 1700000000}}})},
                 {"folders", json::array({{{"id", "many"}, {"name", "many"}}})},
                 {"pagination", {{"total_pages", 1}, {"page", 1}}}});
    }
    // `query["page"]` yields an empty string when the parameter is missing, and std::stoi throws
    // on that, so each folder request has to name its page.
    const int page = std::stoi(query["page"]);
    json files = json::array();
    // Page 1 covers items 0 to 499 and page 20, the last, 9500 to 9999. A page past the end gives
    // an empty list.
    for (int i = (page - 1) * 500; i < page * 500 && i < kEntries; ++i) {
      files.push_back({{"id", fmt::format("m{}", i)},
                       {"name", fmt::format("item{:05}", i)},
                       {"size_bytes", 1},
                       {"updated_at", 1700000000}});
    }
    json reply{{"files", files}, {"pagination", {{"total_pages", kEntries / 500}, {"page", page}}}};
    // The folder list is part of the first page only; later pages leave the key out altogether.
    if (page == 1) reply["folders"] = json::array();
    return ok(reply);
  });
  s.route("GET", "/drive/fs/listdir", [](const test::RecordedRequest& r) {
    json out = json::array();
    // Looks for the bare name, so it matches whether the slash before it arrives as "/" or as
    // "%2F".
    if (r.query.find("many") == std::string::npos) {
      out.push_back({{"path", "many"}, {"type", "tree"}, {"mtime", 1700000000000}});
      return test::FakeResponse::json(out.dump());
    }
    // The whole folder goes out in one reply, without pages, and paths include the folder. Times
    // are in milliseconds here, while the dosya.dev replies above give the same moment in seconds.
    for (int i = 0; i < kEntries; ++i) {
      out.push_back({{"path", fmt::format("many/item{:05}", i)},
                     {"type", "file"},
                     {"mtime", 1700000000000},
                     {"size", 1}});
    }
    return test::FakeResponse::json(out.dump());
  });
  s.route("GET", "/api/files/big/download", [&s](const test::RecordedRequest&) {
    return test::FakeResponse::redirect(302, s.url("/blob/big"));
  });
  s.route("GET", "/workspaces/drives/drive/shade-fs-token",
          [](const test::RecordedRequest&) { return test::FakeResponse::text(200, kShadeToken); });
  // The link is the body of the reply, ended by a newline, and there is no Location header. A
  // client has to read and trim it, and "curl -L" has nothing to follow, which is why the curl
  // side names the second address itself.
  s.route("GET", "/drive/fs/download", [&s](const test::RecordedRequest&) {
    return test::FakeResponse::text(307, s.url("/blob/big") + "\n");
  });
  s.route("POST", "/drive/upload/multipart", [](const test::RecordedRequest&) {
    return test::FakeResponse::json(R"({"token":"u"})");
  });
  s.route_prefix("POST", "/drive/upload/multipart/part/", [&s](const test::RecordedRequest& r) {
    // The part number is the last piece of the path: ".../multipart/part/3" is answered with a
    // link to "/part/3".
    const std::string number = r.path.substr(r.path.rfind('/') + 1);
    return test::FakeResponse::json(
        json{{"url", s.url("/part/" + number)}, {"headers", json::object()}}.dump());
  });
  s.route_prefix("PUT", "/part/", [](const test::RecordedRequest& r) {
    // The tag is the part number in quotes, so part 3 gets "3" with the quotes included. The
    // completion body that curl sends is written ahead of time and relies on this.
    return test::FakeResponse::text(200, "").with_header(
        "ETag", "\"" + r.path.substr(r.path.rfind('/') + 1) + "\"");
  });
  s.route("POST", "/drive/upload/multipart/complete",
          [](const test::RecordedRequest&) { return test::FakeResponse::json("{}"); });
  s.route("GET", "/api/v1/user/space-usage", [](const test::RecordedRequest&) {
    return test::FakeResponse::json(R"({"used":1,"available":2})");
  });
  s.route("GET", "/api/v1/drive/file-entries", [](const test::RecordedRequest& r) {
    std::map<std::string, std::string> query;
    for (auto& [key, value] : test::query_pairs(r.query)) query[key] = value;
    const int page = std::stoi(query["page"]);
    // Needed on root requests too, as it is parsed before the folder is looked at, and it must not
    // be 0 because the page count divides by it.
    const int per_page = std::stoi(query["perPage"]);
    json data = json::array();
    int last = 1;
    if (!query.contains("folderId")) {
      data.push_back({{"id", 5}, {"name", "many"}, {"type", "folder"}});
      // The link is relative and has no leading slash. It leads to the /files/7/content route when
      // joined to the site's address, which main gives with a slash at its end.
      data.push_back({{"id", 7},
                      {"name", "big.bin"},
                      {"type", "file"},
                      {"file_size", kGiB},
                      {"url", "files/7/content"}});
    } else {
      // Rounds up so that a partly filled last page counts: 1,000 per page gives 10999 / 1000 = 10
      // pages, and 3,000 per page would give 12999 / 3000 = 4.
      last = (kEntries + per_page - 1) / per_page;
      for (int i = (page - 1) * per_page; i < page * per_page && i < kEntries; ++i) {
        // Ids start at 100, clear of the folder's 5 and the big file's 7.
        data.push_back({{"id", 100 + i},
                        {"name", fmt::format("item{:05}", i)},
                        {"type", "file"},
                        {"file_size", 1},
                        {"updated_at", "2024-01-01T00:00:00Z"}});
      }
    }
    return test::FakeResponse::json(
        json{{"current_page", page}, {"last_page", last}, {"data", data}}.dump());
  });
  s.route("GET", "/files/7/content",
          [](const test::RecordedRequest&) { return test::FakeResponse::generated(kGiB); });
  s.route("POST", "/api/v1/s3/multipart/create", [](const test::RecordedRequest&) {
    return test::FakeResponse::json(R"({"uploadId":"U1","key":"uploads/abc/U1.bin"})");
  });
  s.route("POST", "/api/v1/s3/multipart/batch-sign-part-urls",
          [&s](const test::RecordedRequest& r) {
            // Signs the first number of the list and no other, so a request has to ask for one
            // part at a time. An empty list makes `at(0)` throw.
            const auto number = json::parse(r.body)["partNumbers"].at(0).get<int>();
            return test::FakeResponse::json(
                json{{"urls", json::array({{{"url", s.url(fmt::format("/dpart/U1/{}", number))},
                                            {"partNumber", number}}})}}
                    .dump());
          });
  s.route_prefix("PUT", "/dpart/", [](const test::RecordedRequest& r) {
    // Here the tag has a "p" before the number, as in "p3" with its quotes, and Drime's completion
    // body below is built to match.
    return test::FakeResponse::text(200, "").with_header(
        "ETag", "\"p" + r.path.substr(r.path.rfind('/') + 1) + "\"");
  });
  s.route("POST", "/api/v1/s3/multipart/complete",
          [](const test::RecordedRequest&) { return test::FakeResponse::json("{}"); });
  s.route("POST", "/api/v1/s3/entries", [](const test::RecordedRequest&) {
    return test::FakeResponse::json(R"({"fileEntry":{}})");
  });
  // Both the dosya.dev redirect and the Shade link end here, so the two downloads fetch the same
  // generated bytes.
  s.route("GET", "/blob/big",
          [](const test::RecordedRequest&) { return test::FakeResponse::generated(kGiB); });
}

// Requests per name of a delete of 100 names in a folder of 10,000 files on the fake account.
template <class Fake, class Backend>
double requests_per_name(bench::DriveBench& drive, Fake& fake, core::Server site,
                         const std::string& secret) {
  // The folder is filled directly in the fake's store, which costs no requests.
  const std::string folder = fake.store().make_folders("/many");
  for (int i = 0; i < kEntries; ++i)
    fake.store().add_file(folder, fmt::format("item{:05}", i), "x");
  site.host = fake.service().base_url();
  site.port = fake.service().port();
  core::Credentials key;
  key.logon_type = core::LogonType::Password;
  key.password = secret;
  // A new backend for each count, so nothing learned in an earlier count can lower this one.
  Backend backend;
  if (drive.run(backend.connect(drive.ctx(), site, key)) != CommandResult::Ok) {
    throw std::runtime_error("could not sign in to the fake account");
  }
  core::ServerPath many = core::server_path_root(core::ServerType::Unix);
  many.segments = {"many"};
  std::vector<std::string> names;
  // Every hundredth file, from item00000 to item09900, which spreads the names over the whole
  // folder rather than its first page. The last index, 99 * 100, has to stay below kEntries.
  for (int i = 0; i < 100; ++i) names.push_back(fmt::format("item{:05}", i * 100));
  // Clears the count after the sign-in, so the result covers the delete alone, including whatever
  // listing the backend needs to find the names.
  fake.service().clear();
  if (drive.run(backend.delete_files(drive.ctx(), many, names)) != CommandResult::Ok) {
    throw std::runtime_error("the delete failed");
  }
  // The divisor is the number of names above. A delete that took 120 requests would give 1.20.
  return static_cast<double>(fake.service().request_count()) / 100;
}

}  // namespace

// Signs in to the forked server for all three services, prints the delete counts from the
// in-process fakes, and then builds the list of timed figures, each pairing a backend run with the
// curl requests that do the same work.
int main(int argc, char** argv) {
  // The server forks before any thread starts.
  bench::ForkedService server(routes);
  bench::DriveBench drive;
  // 1 GiB cut at 64 MiB gives the 16 files that curl uploads. They are cut once, before anything
  // is timed, so curl's figures do not include the cutting.
  const auto parts =
      bench::cut_file(drive.source(), drive.dir() / "parts", 64ull << 20, "MD5").parts;
  core::Server site;
  site.host = server.base_url();
  site.port = static_cast<std::uint16_t>(std::stoi(site.host.substr(site.host.rfind(':') + 1)));
  core::Credentials key;
  key.logon_type = core::LogonType::Password;
  key.password = kKey;

  // The same site object serves dosya.dev and then Shade, so the protocol has to be set before
  // each connect. The two extra settings are added only once dosya.dev has been signed in to.
  site.protocol = core::kProtocolDosya;
  engine::cloud::dosya::DosyaBackend dosya;
  const bool dosya_in = drive.run(dosya.connect(drive.ctx(), site, key)) == CommandResult::Ok;
  site.protocol = core::kProtocolShade;
  core::server_set_extra_setting(site, "drive_id", "drive");
  // Matches the 64 MiB pieces cut for curl, so that both sides send the same number of parts. The
  // Drime site below gets the same value.
  core::server_set_extra_setting(site, "chunk_size", "64");
  engine::cloud::shade::ShadeBackend shade;
  const bool shade_in = drive.run(shade.connect(drive.ctx(), site, key)) == CommandResult::Ok;
  core::Server drime_site;
  drime_site.protocol = core::kProtocolDrime;
  // The slash at the end is what the entry's relative link is joined to.
  drime_site.host = server.base_url() + "/";
  core::server_set_extra_setting(drime_site, "chunk_size", "64");
  engine::cloud::drime::DrimeBackend drime;
  const bool drime_in = drive.run(drime.connect(drive.ctx(), drime_site, key)) == CommandResult::Ok;
  // All three sign-ins are tried before the check, and one failure ends the program before
  // anything is counted or timed.
  if (!dosya_in || !shade_in || !drime_in) {
    fmt::print(stderr, "could not sign in to the fakes\n");
    return 1;
  }
  {
    // The fakes live in this block only, so they are gone before the timed figures run.
    test::FakeDosya dosya_fake;
    core::Server dosya_site;
    dosya_site.protocol = core::kProtocolDosya;
    test::FakeShade shade_fake;
    core::Server shade_site;
    shade_site.protocol = core::kProtocolShade;
    core::server_set_extra_setting(shade_site, "drive_id", test::FakeShade::kDrive);
    test::FakeDrime drime_fake;
    core::Server drime_counted;
    drime_counted.protocol = core::kProtocolDrime;
    // The elements of a braced list are evaluated from left to right, so the counts run one after
    // another and stay in the order of the labels below.
    const double per_name[] = {
        requests_per_name<test::FakeDosya, engine::cloud::dosya::DosyaBackend>(
            drive, dosya_fake, dosya_site, test::FakeDosya::kKey),
        requests_per_name<test::FakeShade, engine::cloud::shade::ShadeBackend>(
            drive, shade_fake, shade_site, test::FakeShade::kApiKey),
        requests_per_name<test::FakeDrime, engine::cloud::drime::DrimeBackend>(
            drive, drime_fake, drime_counted, test::FakeDrime::kToken),
    };
    const char* services[] = {"dosya.dev", "Shade", "Drime"};
    for (int i = 0; i < 3; ++i) {
      fmt::print("{} delete of 100 names in a {}-entry folder: {:.2f} requests per name\n",
                 services[i], kEntries, per_name[i]);
    }
  }
  const std::string base = server.base_url();
  // Every curl download overwrites this one file, so the space used does not grow with the number
  // of runs.
  const std::string out = (drive.dir() / "curl.bin").string();
  const std::string bearer = fmt::format("Authorization: Bearer {}", kKey);
  // The lambdas capture by reference. The backends, strings and request lists they use have to
  // stay alive and unchanged until the figures have run at the end of main, and for that reason
  // they are all locals of main itself.
  std::vector<bench::Figure> figures = {
      {"dosya.dev 1 GiB download through a 302", "curl -L", kGiB,
       [&] { return drive.transfer(dosya, false, "big.bin"); },
       [&] {
         // The listing comes first because the backend learns the file's id from one; curl already
         // knows the id and discards the reply.
         return bench::DriveBench::curl(
             {{"-o", "/dev/null", "-H", bearer, "-H", "X-Dosya-Workspace: ws_1",
               base + "/api/files?workspace_id=ws_1&per_page=500&sort=name&dir=asc&page=1"},
              {"-L", "-o", out, "-H", bearer, "-H", "X-Dosya-Workspace: ws_1",
               base + "/api/files/big/download"}});
       }},
      {"Shade 1 GiB download through a 307 link", "curl", kGiB,
       [&] { return drive.transfer(shade, false, "big.bin"); },
       [&] {
         // The first request pays for asking for the link and its body is thrown away. The second
         // fetches the link's known target, without the bearer token.
         return bench::DriveBench::curl(
             {{"-o", "/dev/null", "-H", fmt::format("Authorization: Bearer {}", kShadeToken),
               base + "/drive/fs/download?path=%2Fbig.bin"},
              {"-o", out, base + "/blob/big"}});
       }},
  };
  const std::string shade_bearer = fmt::format("Authorization: Bearer {}", kShadeToken);
  // Starts the upload with a part size of 67,108,864 bytes. The doubled braces are fmt's escape
  // for single ones, so the body reads {"partSize":67108864,"path":"/up.bin"}.
  std::vector<std::vector<std::string>> shade_up = {
      {"-o", "/dev/null", "-H", shade_bearer, "-H", "Content-Type: application/json",
       "--data-binary", fmt::format(R"({{"partSize":{},"path":"/up.bin"}})", 64ull << 20),
       base + "/drive/upload/multipart"}};
  std::string completion;
  // Two requests for each part, one for its link and one that sends the bytes. Indexes start at 0
  // but part numbers at 1. With the start and the completion that makes 34 requests for 16 parts.
  for (std::size_t i = 0; i < parts.size(); ++i) {
    shade_up.push_back({"-o", "/dev/null", "-H", shade_bearer, "-X", "POST",
                        fmt::format("{}/drive/upload/multipart/part/{}?token=u", base, i + 1)});
    // An empty "Expect:" stops curl from sending "Expect: 100-continue", which would have it wait
    // for the server's go-ahead before each body.
    shade_up.push_back({"-o", "/dev/null", "-H", "Expect:", "--upload-file", parts[i].string(),
                        fmt::format("{}/part/{}", base, i + 1)});
    // Adds one object per part, with a comma before all but the first: i = 0 gives
    // {"ETag":"\"1\"","PartNumber":1}. The inner quotes are escaped because they belong to the
    // tag.
    completion +=
        fmt::format(R"({}{{"ETag":"\"{}\"","PartNumber":{}}})", i > 0 ? "," : "", i + 1, i + 1);
  }
  // Has to follow the loop, as only then does `completion` name every part.
  shade_up.push_back({"-o", "/dev/null", "-H", shade_bearer, "-H", "Content-Type: application/json",
                      "--data-binary", R"({"parts":[)" + completion + "]}",
                      base + "/drive/upload/multipart/complete?token=u"});
  // Times one listing of the folder in seconds. A failed listing, or one with any other number of
  // entries, throws, so a cut-off listing cannot pass for a fast one.
  const auto listing = [&](engine::Backend& backend) {
    core::ServerPath many = core::server_path_root(core::ServerType::Unix);
    many.segments = {"many"};
    const auto started = bench::Clock::now();
    auto listed = drive.run(backend.list(drive.ctx(), many, "", true, false, false));
    if (!listed || listed->entries.size() != kEntries) throw std::runtime_error("listing failed");
    return std::chrono::duration<double>(bench::Clock::now() - started).count();
  };
  std::vector<std::vector<std::string>> dosya_pages;
  // Twenty requests of 500 entries. The size in the address has to match the 500 that the route
  // uses, because the route ignores `per_page`.
  for (int page = 1; page <= kEntries / 500; ++page) {
    dosya_pages.push_back(
        {"-o", "/dev/null", "-H", bearer, "-H", "X-Dosya-Workspace: ws_1",
         fmt::format("{}/api/files?workspace_id=ws_1&per_page=500&sort=name&dir=asc&page={}"
                     "&folder_id=many",
                     base, page)});
  }
  figures.push_back({"dosya.dev 10,000-entry listing in pages of 500", "curl", 0,
                     [&] { return listing(dosya); },
                     [&] { return bench::DriveBench::curl(dosya_pages); }});
  // One request is enough on the curl side, as the route returns the whole folder at once.
  figures.push_back({"Shade 10,000-entry listing", "curl", 0, [&] { return listing(shade); },
                     [&] {
                       return bench::DriveBench::curl({{"-o", "/dev/null", "-H", shade_bearer,
                                                        base + "/drive/fs/listdir?path=%2Fmany"}});
                     }});
  std::vector<std::vector<std::string>> drime_pages;
  // Ten pages of 1,000. Unlike the dosya.dev route, this one follows `perPage`, so the divisor
  // here and the number in the address have to change together.
  for (int page = 1; page <= kEntries / 1000; ++page) {
    drime_pages.push_back({"-o", "/dev/null", "-H", bearer, "-H", "Accept: application/json",
                           fmt::format("{}/api/v1/drive/file-entries?perPage=1000&page={}"
                                       "&folderId=5",
                                       base, page)});
  }
  figures.push_back({"Drime 10,000-entry listing in pages of 1,000", "curl", 0,
                     [&] { return listing(drime); },
                     [&] { return bench::DriveBench::curl(drime_pages); }});
  figures.push_back({"Drime 1 GiB download through its entry's link", "curl", kGiB,
                     [&] { return drive.transfer(drime, false, "big.bin"); },
                     [&] {
                       return bench::DriveBench::curl(
                           {{"-o", "/dev/null", "-H", bearer, "-H", "Accept: application/json",
                             base + "/api/v1/drive/file-entries?perPage=1000&page=1"},
                            {"-o", out, base + "/files/7/content"}});
                     }});
  // Begins with the root listing and the request that opens the upload. The key and upload id in
  // the bodies further down are the fixed ones this route returns.
  std::vector<std::vector<std::string>> drime_up = {
      {"-o", "/dev/null", "-H", bearer, "-H", "Accept: application/json",
       base + "/api/v1/drive/file-entries?perPage=1000&page=1"},
      {"-o", "/dev/null", "-H", bearer, "-H", "Accept: application/json", "-H",
       "Content-Type: application/json", "--data-binary",
       fmt::format(
           R"({{"extension":"bin","filename":"up.bin","mime":"application/octet-stream","size":{}}})",
           kGiB),
       base + "/api/v1/s3/multipart/create"}};
  std::string drime_parts;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // Asks for a single part number each time, as the signing route answers for one, and is
    // followed at once by the PUT to that address.
    drime_up.push_back(
        {"-o", "/dev/null", "-H", bearer, "-H", "Accept: application/json", "-H",
         "Content-Type: application/json", "--data-binary",
         fmt::format(R"({{"key":"uploads/abc/U1.bin","partNumbers":[{}],"uploadId":"U1"}})", i + 1),
         base + "/api/v1/s3/multipart/batch-sign-part-urls"});
    drime_up.push_back({"-o", "/dev/null", "-H", "Expect:", "--upload-file", parts[i].string(),
                        fmt::format("{}/dpart/U1/{}", base, i + 1)});
    // The same comma rule as for Shade, with the "p" that the /dpart/ route puts in its tags: the
    // first object is {"ETag":"\"p1\"","PartNumber":1}.
    drime_parts +=
        fmt::format(R"({}{{"ETag":"\"p{}\"","PartNumber":{}}})", i > 0 ? "," : "", i + 1, i + 1);
  }
  // Sent once all parts are up, with the tags in ascending part order. The request that creates
  // the file's entry comes after it and ends the sequence.
  drime_up.push_back(
      {"-o", "/dev/null", "-H", bearer, "-H", "Accept: application/json", "-H",
       "Content-Type: application/json", "--data-binary",
       R"({"key":"uploads/abc/U1.bin","parts":[)" + drime_parts + R"(],"uploadId":"U1"})",
       base + "/api/v1/s3/multipart/complete"});
  drime_up.push_back({"-o", "/dev/null", "-H", bearer, "-H", "Accept: application/json", "-H",
                      "Content-Type: application/json", "--data-binary",
                      R"({"clientName":"up.bin","filename":"U1.bin","size":1})",
                      base + "/api/v1/s3/entries"});
  figures.push_back({"Drime 1 GiB upload in 16 parts of 64 MiB", "curl", kGiB,
                     [&] { return drive.transfer(drime, true, "up.bin"); },
                     [&] { return bench::DriveBench::curl(drime_up); }});
  figures.push_back({"Shade 1 GiB upload in 16 parts of 64 MiB", "curl", kGiB,
                     [&] { return drive.transfer(shade, true, "up.bin"); },
                     [&] { return bench::DriveBench::curl(shade_up); }});
  // The list of figures is moved, but what its lambdas refer to is still here, since main's locals
  // are destroyed only after this call returns. The server was declared first and so goes last.
  return bench::run_drive_figures(argc, argv, "bench_linked_downloads", server.pid(),
                                  std::move(figures));
}
