// ShareFile side by side with curl sending the same requests to the same fake account (in a
// process of its own, on loopback): a 1 GiB threaded upload (the UploadSpecification reply, chunks
// of 64 MiB streamed from the file with their MD5, which Quillon computes from one read of the
// file while curl is given them, then the finishing request), a 1 GiB download through the
// address the account names, and a listing of 10,000 entries; and the MD5 of 1 GiB in chunks
// against "openssl dgst".
#include <fmt/format.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "drive_bench.hpp"
#include "engine/cloud/part_digests.hpp"
#include "engine/cloud/sharefile/backend.hpp"
#include "support/wire_text.hpp"

namespace {

using namespace quillon;
using namespace quillon::bench;
using nlohmann::json;

// The reply's odata.count, the loop that fills it and the count given to harness.list share this
// number, so they stay in step; the figure's title spells it out by hand.
constexpr std::size_t kEntries = 10'000;
constexpr std::uint64_t kChunk = 64ull << 20;

// Entry 0 is the download's target: its name is the one the download figure asks for, its id the
// one the Download route answers to, and its size the length of the /xfer/dl body. The others
// differ by index, as in fi1, "report 00001.pdf" and 1001 bytes.
std::string children() {
  json values = json::array();
  for (std::size_t i = 0; i < kEntries; ++i) {
    const bool big = i == 0;
    values.push_back({{"odata.type", "ShareFile.Api.Models.File"},
                      {"Id", big ? std::string("f0") : fmt::format("fi{}", i)},
                      {"Name", big ? std::string("big.bin") : fmt::format("report {:05}.pdf", i)},
                      {"FileSizeBytes", big ? kGiB : 1000 + i},
                      {"ClientModifiedDate", "2024-05-01T12:00:00Z"}});
  }
  return json{{"odata.count", kEntries}, {"value", values}}.dump();
}

void routes(test::FakeHttpService& service) {
  // Built once and copied into the handler, which outlives this call, so no listing request pays
  // for making the JSON.
  const std::string listing = children();
  const std::string base = fmt::format("http://127.0.0.1:{}", service.port());
  service.fallback([&service, listing, base](const test::RecordedRequest& r) {
    service.clear();
    // The comparisons use bare paths although curl's addresses carry queries such as
    // ?redirect=false, so they rely on r.path leaving the query out.
    if (r.path == "/sf/v3/Items") return test::FakeResponse::json(R"({"Id":"root"})");
    if (r.path == "/sf/v3/Items(root)/Children") return test::FakeResponse::json(listing);
    // The two addresses lead back to the /xfer routes below. curl_upload does not read this reply
    // and writes the same paths and uploadid itself, so a change here must be made there too.
    if (r.path == "/sf/v3/Items(root)/Upload2") {
      return test::FakeResponse::json(fmt::format(
          R"({{"ChunkUri":"{0}/xfer/up?uploadid=U","FinishUri":"{0}/xfer/fin?uploadid=U"}})",
          base));
    }
    if (r.path == "/xfer/up") return test::FakeResponse::json("{}");
    if (r.path == "/xfer/fin")
      return test::FakeResponse::json(R"({"error":false,"value":[{"id":"f1"}]})");
    if (r.path == "/sf/v3/Items(f0)/Download") {
      return test::FakeResponse::json(fmt::format(R"({{"DownloadUrl":"{}/xfer/dl?sig=1"}})", base));
    }
    if (r.path == "/xfer/dl") return test::FakeResponse::generated(kGiB);
    return test::FakeResponse::text(400, "unknown");
  });
}

struct Bench {
  Bench() : service(routes) {
    core::Server site;
    site.protocol = core::kProtocolShareFile;
    site.host = service.base_url();
    // The host already holds the whole base URL, port included.
    site.port = 0;
    core::server_set_extra_setting(site, "client_id", "bench-client");
    core::Credentials credentials;
    credentials.password = bench_token();
    // The log is kept so that a failure can put it in the exception's text.
    if (harness.run_keeping_log(backend.connect(harness.ctx(), site, credentials)) !=
        engine::CommandResult::Ok) {
      throw std::runtime_error("could not connect:\n" + harness.drain_log());
    }
    // Cutting and hashing happen during setup, outside the timed figures. parts[i] and digests[i]
    // belong together, and whole is the digest of the entire file.
    cut = cut_file(harness.source(), harness.dir() / "parts", kChunk, "MD5");
  }
  std::string url(std::string_view path) const { return service.base_url() + std::string(path); }
  double curl_upload() {
    const std::vector<std::string> auth = {"-H", "Authorization: Bearer bench-access"};
    std::vector<std::vector<std::string>> requests;
    // The JSON body spells out kGiB as 1073741824, so the two must change together. Of the
    // upload's requests, this one alone carries the bearer header.
    auto upload_request = auth;
    upload_request.insert(
        upload_request.end(),
        {"-H", "Content-Type: application/json", "--data-binary",
         R"({"ClientCreatedDate":"2024-05-01T12:00:00Z","ClientModifiedDate":"2024-05-01T12:00:00Z","fileName":"theirs.bin","fileSize":1073741824,"method":"threaded","overwrite":true,"raw":true,"threadCount":1,"tool":"Quillon/0.2.0"})",
         "-o", "/dev/null", url("/sf/v3/Items(root)/Upload2")});
    requests.push_back(std::move(upload_request));
    // Where the part starts in the whole file: with full 64 MiB parts, index 0 is at 0, index 1 at
    // 67108864 and index 2 at 134217728.
    std::uint64_t offset = 0;
    for (std::size_t i = 0; i < cut.parts.size(); ++i) {
      const auto size = std::filesystem::file_size(cut.parts[i]);
      std::string address = fmt::format("{}?uploadid=U&index={}&byteOffset={}&hash={}&fmt=json",
                                        url("/xfer/up"), i, offset, test::hex_of(cut.digests[i]));
      // The last chunk also gives the size and digest of the whole file. Writing the test as i + 1
      // avoids subtracting from an unsigned size.
      if (i + 1 == cut.parts.size()) {
        address +=
            fmt::format("&finish=true&fileSize={}&fileHash={}", kGiB, test::hex_of(cut.whole));
      }
      // With -T curl streams the part from disk but would send a PUT; -X POST changes the method
      // and keeps the streaming.
      requests.push_back({"-X", "POST", "-H", "Content-Type: application/octet-stream", "-T",
                          cut.parts[i].string(), "-o", "/dev/null", address});
      offset += size;
    }
    requests.push_back({"-X", "POST", "-o", "/dev/null", url("/xfer/fin?uploadid=U")});
    return DriveBench::curl(requests);
  }
  // The first request stands for asking the account for the address; its reply is discarded
  // because the address is fixed in routes. The body goes to a real file, so curl's time includes
  // writing it.
  double curl_download() {
    return DriveBench::curl(
        {{"-H", "Authorization: Bearer bench-access", "-o", "/dev/null",
          url("/sf/v3/Items(f0)/Download?redirect=false")},
         {"-o", (harness.dir() / "theirs.bin").string(), url("/xfer/dl?sig=1")}});
  }
  // The query is percent-encoded, %24 being "$" and %2C a comma. The literals are split inside an
  // escape: a "%" ending one line joins the "2C" that starts the next.
  double curl_listing() {
    return DriveBench::curl(
        {{"-H", "Authorization: Bearer bench-access", "-o", "/dev/null",
          url("/sf/v3/Items(root)/Children?%24select=odata.count%2CFileCount%2CName%2CFileName%"
              "2CCreationDate%2CIsHidden%2CFileSizeBytes%2Codata.type%2CId%2CHash%"
              "2CClientModifiedDate")}});
  }

  // Members are built in this order and destroyed in reverse, so the service is there before the
  // constructor asks for its base URL and outlives the harness and the backend.
  ForkedService service;
  DriveBench harness;
  engine::cloud::sharefile::ShareFileBackend backend;
  CutFile cut;
};

// A pointer, so that main can catch a failed setup and choose when teardown happens.
std::unique_ptr<Bench> g_bench;

}  // namespace

int main(int argc, char** argv) {
  try {
    g_bench = std::make_unique<Bench>();
  } catch (const std::exception& e) {
    fmt::print(stderr, "bench_sharefile: {}\n", e.what());
    return 1;
  }
  Bench& b = *g_bench;
  // The lambdas hold a reference into g_bench, so they must not run after the reset below. The
  // listing gives 0 bytes, having no file content to count.
  std::vector<Figure> figures = {
      {"ShareFile 1 GiB threaded upload (64 MiB chunks, MD5 each)", "curl", kGiB,
       [&b] { return b.harness.transfer(b.backend, true, "ours.bin"); },
       [&b] { return b.curl_upload(); }},
      {"ShareFile 1 GiB download", "curl", kGiB,
       [&b] { return b.harness.transfer(b.backend, false, "big.bin"); },
       [&b] { return b.curl_download(); }},
      {"ShareFile listing of 10,000 entries", "curl", 0,
       [&b] { return b.harness.list(b.backend, kEntries); }, [&b] { return b.curl_listing(); }},
      {"MD5 of 1 GiB, per 64 MiB chunk and whole", "openssl dgst", kGiB,
       [&b] { return b.harness.digest_parts(kChunk, engine::crypto::DigestAlgorithm::Md5); },
       [&b] { return openssl_digest_seconds(b.harness.source(), "-md5"); }},
  };
  const int status =
      run_drive_figures(argc, argv, "bench_sharefile", b.service.pid(), std::move(figures));
  // Torn down here, while main is still running, rather than among the static destructors after it
  // returns.
  g_bench.reset();
  return status;
}
