// Linkbox side by side with curl making the same requests to a fake of its interface in a
// process of its own: a 1 GiB upload (the upload address, its redirect, one PUT, the
// registration and the listing that shows it), a 1 GiB download from an item's link, and a
// folder of 10,000 entries listed in pages of 1,000.
#include <fmt/format.h>

#include <atomic>
#include <memory>
#include <nlohmann/json.hpp>

#include "drive_bench.hpp"
#include "engine/cloud/linkbox/backend.hpp"

namespace {

using namespace quillon;
using namespace quillon::bench;
using nlohmann::json;

// Both counts have to divide evenly, because the last full page is found as kEntries / kPage, here
// 10. The page size is also written as a literal 1000 in `list_url`, so a change to kPage has to
// be made there too.
constexpr std::size_t kEntries = 10'000;
constexpr std::size_t kPage = 1'000;
// Folder ids as the root listing gives them. The curl requests use them directly instead of
// reading them from a reply.
constexpr std::int64_t kUp = 11;
constexpr std::int64_t kDown = 12;

// Counted in the process that answers the requests, where both sides' uploads raise it. The
// listing of `up` turns it into the item's id.
std::atomic<int> g_registrations{0};

// Takes the text after the first "key=" up to the next '&', without percent-decoding, and gives an
// empty string when the key is absent. For "token=S&pid=11&pageNo=1" and "pid", `at` is 8 and
// `end` is 14, so 14 - 8 - 3 - 1 = 2 characters are taken: "11". The match is not tied to the
// start of a parameter, so a key must not be the tail of an earlier parameter's name.
std::string query_value(const std::string& query, const std::string& key) {
  const auto at = query.find(key + "=");
  if (at == std::string::npos) return {};
  const auto end = query.find('&', at);
  // For the last parameter `end` is npos, which as a length means the rest of the string.
  return query.substr(at + key.size() + 1,
                      end == std::string::npos ? end : end - at - key.size() - 1);
}

// One fallback answers by path alone, whatever the method, and looks at no token. Success is
// wrapped as status 1 with the payload under "data".
void routes(test::FakeHttpService& service) {
  service.fallback([&service](const test::RecordedRequest& r) {
    service.clear();
    // Links are built from the Host header, so they lead back to the address the client itself
    // used.
    const std::string base = "http://" + r.header("Host").value_or("");
    auto ok = [](json data) {
      return test::FakeResponse::json(json{{"status", 1}, {"data", std::move(data)}}.dump());
    };
    if (r.path == "/api/user/login_email") return ok({{"token", "S"}});
    if (r.path == "/api/file/my_file_list/web") {
      const std::string pid = query_value(r.query, "pid");
      // The page number has to be there on every listing request: std::stoul throws on an empty
      // string.
      const std::size_t page = std::stoul(query_value(r.query, "pageNo"));
      json list = json::array();
      // Page 2 holds entries 1000 to 1999 and page 10 is the last one with entries. Page 11 falls
      // through to an empty list, which is still a successful reply.
      if (pid == "0" && page <= kEntries / kPage) {
        for (std::size_t i = (page - 1) * kPage; i < page * kPage; ++i) {
          // The two folders take the first two places, so the total stays at 10,000: 2 folders and
          // 9,998 documents.
          if (i == 0) {
            list.push_back({{"type", "dir"}, {"name", "up"}, {"id", kUp}, {"pid", 0}});
          } else if (i == 1) {
            list.push_back({{"type", "dir"}, {"name", "down"}, {"id", kDown}, {"pid", 0}});
          } else {
            list.push_back({{"type", "doc"},
                            {"name", fmt::format("report {:05}.pdf", i)},
                            {"item_id", fmt::format("r{}", i)},
                            {"size", 1000 + i},
                            {"ctime", 1714564800},
                            {"pid", 0}});
          }
        }
      } else if (pid == std::to_string(kDown) && page == 1) {
        list.push_back({{"type", "video"},
                        {"name", "big.bin"},
                        {"item_id", "big"},
                        {"size", kGiB},
                        {"pid", kDown},
                        {"url", base + "/dl/big"}});
      } else if (pid == std::to_string(kUp) && page == 1) {
        // The file is listed even before anything was uploaded, as "u0". Each registration changes
        // the id, so the listing after the first one shows "u1".
        list.push_back({{"type", "video"},
                        {"name", "ours.bin"},
                        {"item_id", fmt::format("u{}", g_registrations.load())},
                        {"size", kGiB},
                        {"pid", kUp}});
      }
      return ok({{"list", list}});
    }
    if (r.path == "/api/open/get_upload_url") return ok({{"signUrl", base + "/sign/k"}});
    if (r.path == "/sign/k") return test::FakeResponse::redirect(302, "/put/k");
    if (r.path == "/put/k") return test::FakeResponse::text(200, "");
    if (r.path == "/api/open/folder_upload_file") {
      ++g_registrations;
      return ok(json::object());
    }
    if (r.path == "/api/open/file_del") return ok(json::object());
    if (r.path == "/dl/big") return test::FakeResponse::generated(kGiB);
    return test::FakeResponse::text(400, "unknown");
  });
}

struct Bench {
  Bench() : service(routes, {.keep_body_up_to = 1 << 20}) {
    core::Server site;
    site.protocol = core::kProtocolLinkbox;
    site.host = service.base_url();
    // "T" is the token of the /api/open/ requests and "S", the one the login route returns, is
    // that of the listings. The curl requests carry the same pair.
    core::server_set_extra_setting(site, "token", "T");
    core::Credentials credentials;
    credentials.logon_type = core::LogonType::Password;
    credentials.user = "bench@example.com";
    credentials.password = "secret";
    if (harness.run_keeping_log(backend.connect(harness.ctx(), site, credentials)) !=
        engine::CommandResult::Ok) {
      throw std::runtime_error("could not connect:\n" + harness.drain_log());
    }
    // Done in the constructor, so neither visit falls within a timed run.
    harness.visit(backend, {"up"});
    harness.visit(backend, {"down"});
    // curl is given the digest the upload is proved by.
    std::ifstream in(harness.source(), std::ios::binary);
    // Only the first 10 MiB (10,485,760 bytes) are hashed. The source has to be at least that
    // long: after a short read the rest of the buffer would stay zero and be hashed with it.
    std::string head(10u << 20, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    unsigned char md[16];
    unsigned int length = 0;
    EVP_Digest(head.data(), head.size(), md, &length, EVP_md5(), nullptr);
    // Two digits per byte keep leading zeros, so the 16 bytes always become 32 characters; 0x0a
    // gives "0a".
    for (unsigned i = 0; i < length; ++i) digest += fmt::format("{:02x}", md[i]);
  }
  std::string url(std::string_view path) const { return service.base_url() + std::string(path); }

  double transfer(bool upload) {
    return upload ? harness.transfer(backend, true, "ours.bin", {"up"})
                  : harness.transfer(backend, false, "big.bin", {"down"});
  }
  std::string list_url(std::int64_t pid, std::size_t page) const {
    return url(fmt::format("/api/file/my_file_list/web?token=S&pid={}&pageNo={}&pageSize=1000", pid,
                           page));
  }
  // The requests are fixed in advance, as nothing is read from the replies. The HEAD request meets
  // the redirect without following it, and the body then goes straight to its target, so the 1 GiB
  // is sent once.
  double curl_upload() {
    return DriveBench::curl(
        {{"-o", "/dev/null", list_url(kUp, 1)},
         {"-o", "/dev/null",
          url(fmt::format("/api/open/get_upload_url?token=T&fileMd5ofPre10m={}&fileSize={}", digest,
                          kGiB))},
         {"-I", "-o", "/dev/null", url("/sign/k")},
         {"-T", harness.source().string(), "-o", "/dev/null", url("/put/k")},
         {"-o", "/dev/null",
          url(fmt::format("/api/open/folder_upload_file?token=T&fileMd5ofPre10m={}&fileSize={}&"
                          "pid={}&diyName=theirs.bin",
                          digest, kGiB, kUp))},
         {"-o", "/dev/null", list_url(kUp, 1)},
         {"-o", "/dev/null", url("/api/open/file_del?token=T&itemIds=u0")}});
  }
  // Sends the same user agent as the backend and writes to a real file, so the disk is part of
  // curl's time too.
  double curl_download() {
    return DriveBench::curl({{"-o", "/dev/null", list_url(kDown, 1)},
                             {"-A", std::string(engine::cloud::linkbox::kLinkboxDownloadAgent),
                              "-o", (harness.dir() / "theirs.bin").string(), url("/dl/big")}});
  }
  double curl_listing() {
    std::vector<std::vector<std::string>> requests;
    // One request more than there are full pages: ten with entries and an eleventh that comes back
    // empty.
    for (std::size_t page = 1; page <= kEntries / kPage + 1; ++page) {
      requests.push_back({"-o", "/dev/null", list_url(0, page)});
    }
    return DriveBench::curl(requests);
  }

  // Members are built in this order and destroyed in reverse, so the server process is started
  // before the harness and the backend exist and outlasts both.
  ForkedService service;
  DriveBench harness;
  engine::cloud::linkbox::LinkboxBackend backend;
  std::string digest;
};

std::unique_ptr<Bench> g_bench;

}  // namespace

int main(int argc, char** argv) {
  try {
    g_bench = std::make_unique<Bench>();
  } catch (const std::exception& e) {
    fmt::print(stderr, "bench_linkbox: {}\n", e.what());
    return 1;
  }
  Bench& b = *g_bench;
  std::vector<Figure> figures = {
      {"Linkbox 1 GiB upload (one PUT after the signed address's redirect)", "curl", kGiB,
       [&b] { return b.transfer(true); }, [&b] { return b.curl_upload(); }},
      {"Linkbox 1 GiB download", "curl", kGiB, [&b] { return b.transfer(false); },
       [&b] { return b.curl_download(); }},
      {"Linkbox listing of 10,000 entries (pages of 1,000)", "curl", 0,
       [&b] { return b.harness.list(b.backend, kEntries); }, [&b] { return b.curl_listing(); }},
  };
  const int status =
      run_drive_figures(argc, argv, "bench_linkbox", b.service.pid(), std::move(figures));
  // Ends the server process and the harness before main returns. `b` refers to this object, so
  // nothing may use it or the figures' lambdas from here on.
  g_bench.reset();
  return status;
}
