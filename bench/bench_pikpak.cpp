// PikPak side by side: its content hash of 1 GiB against `openssl sha1` over the same file; a
// 1 GiB upload (hash, create request, then 5 MiB parts to s3rver behind the signature-checking
// front) against curl signing the same bucket requests with --aws-sigv4; and a 1 GiB download
// from a file's link against curl. The account's API is a fake in a process of its own, reached
// through the front, which passes the requests outside the bucket on to it.
#include <fmt/format.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "drive_bench.hpp"
#include "engine/cloud/pikpak/backend.hpp"
#include "object_store_curl.hpp"
#include "support/s3_peer.hpp"

namespace {

using namespace quillon;
using namespace quillon::bench;
using nlohmann::json;

// Forks a fake account service, puts the signature-checking bucket front before it, and times
// three pairs of work against that setup. The constructor of the bench signs in, visits the
// folders and cuts the parts, so none of this falls inside a timed run. Each figure then pairs one
// closure for the program's own code with one for an outside tool, both returning seconds. The two
// sides share the source file and the servers but write to different names, ours.bin and
// theirs.bin.
constexpr std::uint64_t kPart = 5u << 20;
// Passed to the site as JSON text. The fake's captcha route answers without looking at what was
// signed, so the values only have to be present.
const std::vector<std::string> kSalts(15, "bench-salt");

struct Keys {
  std::string access, secret;
};

// The keys are captured by value at both levels, because the handler runs long after the arguments
// of this call are gone.
std::function<void(test::FakeHttpService&)> routes(Keys keys) {
  return [keys](test::FakeHttpService& service) {
    service.fallback([&service, keys](const test::RecordedRequest& r) {
      service.clear();
      // Links are built from the Host header of the request itself, so the fake need not know the
      // address under which clients reach it.
      const std::string base = "http://" + r.header("Host").value_or("");
      if (r.path == "/v1/shield/captcha/init") {
        return test::FakeResponse::json(R"({"captcha_token":"C","expires_in":86400})");
      }
      if (r.path == "/v1/auth/signin") {
        return test::FakeResponse::json(
            R"({"access_token":"A","token_type":"Bearer","refresh_token":"R","expires_in":86400})");
      }
      // A query without parent_id gets the root with its two folders, DOWN gets the one big file,
      // and another parent such as UP gets an empty list, even after uploads.
      if (r.method == "GET" && r.path == "/drive/v1/files") {
        json files = json::array();
        if (r.query.find("parent_id=") == std::string::npos) {
          files = {{{"kind", "drive#folder"}, {"id", "UP"}, {"name", "up"}},
                   {{"kind", "drive#folder"}, {"id", "DOWN"}, {"name", "down"}}};
        } else if (r.query.find("parent_id=DOWN") != std::string::npos) {
          files = {{{"kind", "drive#file"}, {"id", "BIG"}, {"name", "big.bin"}, {"size", kGiB}}};
        }
        return test::FakeResponse::json(json{{"files", files}}.dump());
      }
      // The key in the reply is ours.bin whatever name was posted. curl posts theirs.bin, throws
      // the reply away and addresses its own key. Parsing is told not to throw, so a malformed
      // body ends up with an empty name.
      if (r.method == "POST" && r.path == "/drive/v1/files") {
        const json body = json::parse(r.body, nullptr, false);
        const std::string name = body.is_object() ? body.value("name", "") : "";
        return test::FakeResponse::json(json{{"file", {{"id", "NEW"}, {"name", name}}},
                                             {"task", {{"id", "T"}}},
                                             {"resumable",
                                              {{"params",
                                                {{"bucket", "quillon"},
                                                 {"key", "ours.bin"},
                                                 {"access_key_id", keys.access},
                                                 {"access_key_secret", keys.secret}}}}}}
                                            .dump());
      }
      // The task is complete at the first question, so an upload that asks spends no time waiting
      // for it.
      if (r.path == "/drive/v1/tasks/T") {
        return test::FakeResponse::json(R"({"phase":"PHASE_TYPE_COMPLETE"})");
      }
      // The path is compared without its query, so curl's ?usage=FETCH arrives here too. The size
      // is a string in this reply, but a number in the listing.
      if (r.path == "/drive/v1/files/BIG") {
        return test::FakeResponse::json(
            json{{"size", std::to_string(kGiB)},
                 {"links", {{"application/octet-stream", {{"url", base + "/dl/big"}}}}}}
                .dump());
      }
      if (r.path == "/dl/big") return test::FakeResponse::generated(kGiB);
      return test::FakeResponse::text(400, "unknown");
    });
  };
}

test::S3PeerOptions peer_options(const ForkedService& service) {
  test::S3PeerOptions options;
  options.forward_port = static_cast<std::uint16_t>(
      std::stoi(service.base_url().substr(service.base_url().rfind(':') + 1)));
  return options;
}

struct Bench {
  // The fake must hand out the bucket keys before the peer exists, so they are read from default
  // options. They match the peer's because peer_options changes nothing but the forward port;
  // setting other keys there would need the same change here.
  Bench()
      : service(routes({test::S3PeerOptions().access_key, test::S3PeerOptions().secret_key}),
                {.keep_body_up_to = 1 << 20}),
        peer(peer_options(service)) {
    core::Server site;
    site.protocol = core::kProtocolPikPak;
    // The site points at the front and not at the fake, so that account and bucket requests share
    // one address.
    site.host = peer.endpoint();
    core::server_set_extra_setting(site, "signing_salts", json(kSalts).dump());
    core::Credentials credentials;
    credentials.logon_type = core::LogonType::Password;
    credentials.user = "bench@example.com";
    credentials.password = "secret";
    if (harness.run_keeping_log(backend.connect(harness.ctx(), site, credentials)) !=
        engine::CommandResult::Ok) {
      throw std::runtime_error("could not connect:\n" + harness.drain_log());
    }
    harness.visit(backend, {"up"});
    harness.visit(backend, {"down"});
    // Cut ahead of time so that curl's timed upload doesn't pay for it. 1 GiB in 5 MiB pieces is
    // 204 full parts and a last one of 4 MiB.
    parts = cut_file(harness.source(), harness.dir() / "parts", kPart, "SHA1").parts;
  }
  std::string url(std::string_view path) const { return peer.endpoint() + std::string(path); }

  // Reading the file is part of the time, as it is for openssl. The hasher is given the full size
  // before the first byte, so the source must be exactly 1 GiB.
  double hash() {
    const auto started = Clock::now();
    std::ifstream in(harness.source(), std::ios::binary);
    engine::cloud::pikpak::PikPakHasher hasher(kGiB);
    std::vector<char> block(2u << 20);
    // A short last read sets the stream's fail state but still delivers bytes; the gcount test
    // lets them be hashed. At 1 GiB the 512 blocks come out even, and the next read returns
    // nothing and ends the loop.
    while (in.read(block.data(), static_cast<std::streamsize>(block.size())) || in.gcount() > 0) {
      hasher.update({reinterpret_cast<const std::uint8_t*>(block.data()),
                     static_cast<std::size_t>(in.gcount())});
    }
    if (hasher.finish().size() != 40) throw std::runtime_error("no hash");
    return std::chrono::duration<double>(Clock::now() - started).count();
  }
  double openssl_hash() {
    const auto started = Clock::now();
    const auto [status, output] = test::run_program({"openssl", "sha1", harness.source().string()});
    if (status != 0) throw std::runtime_error("openssl failed: " + output);
    return std::chrono::duration<double>(Clock::now() - started).count();
  }

  // curl signing as the bucket wants it; the front requires the payload header signed.
  void signed_curl(std::vector<std::string> args) {
    // With -f an HTTP error becomes a non-zero exit status and so an exception, instead of a fast
    // but meaningless time. UNSIGNED-PAYLOAD spares curl from hashing the bodies it sends.
    std::vector<std::string> command = {"curl",
                                        "-s",
                                        "-f",
                                        "--aws-sigv4",
                                        "aws:amz:pikpak:s3",
                                        "--user",
                                        peer.access_key() + ":" + peer.secret_key(),
                                        "-H",
                                        "x-amz-content-sha256: UNSIGNED-PAYLOAD"};
    command.insert(command.end(), args.begin(), args.end());
    const auto [status, output] = test::run_program(command);
    if (status != 0) throw std::runtime_error("curl failed: " + output);
  }
  // Makes the create request, opens the multipart upload, sends the parts and completes it, in
  // that order, since each bucket step needs the id or the headers of an earlier one. The content
  // hash is not computed on this side.
  double curl_upload() {
    const auto started = Clock::now();
    const auto reply = harness.dir() / "reply.xml";
    const auto heads = harness.dir() / "heads.txt";
    DriveBench::curl({{"-X", "POST", "-H", "Content-Type: application/json", "--data-binary",
                       R"({"name":"theirs.bin"})", "-o", "/dev/null", url("/drive/v1/files")}});
    // The parameter keeps its equals sign, the form in which SigV4's canonical query writes a
    // parameter without a value.
    signed_curl({"-X", "POST", "-o", reply.string(), url("/quillon/theirs.bin?uploads=")});
    std::ifstream xml(reply);
    const std::string text{std::istreambuf_iterator<char>(xml), {}};
    // The tag is 10 characters long: found at 100 in <UploadId>abc</UploadId>, the id starts at
    // 110 and ends before the next angle bracket, at 113.
    const auto from = text.find("<UploadId>") + 10;
    const std::string upload_id = text.substr(from, text.find('<', from) - from);
    // All parts go in one curl command, each -T paired with the URL after it, so connections can
    // be reused. The response headers gather in one file, from which the completion body is built.
    std::vector<std::string> send = {"-D", heads.string()};
    for (std::size_t i = 0; i < parts.size(); ++i) {
      send.insert(
          send.end(),
          {"-T", parts[i].string(),
           url(fmt::format("/quillon/theirs.bin?partNumber={}&uploadId={}", i + 1, upload_id))});
    }
    signed_curl(std::move(send));
    signed_curl({"-X", "POST", "--data-binary", bench::s3_completion_body(heads, parts.size()),
                 "-o", reply.string(), url("/quillon/theirs.bin?uploadId=" + upload_id)});
    return std::chrono::duration<double>(Clock::now() - started).count();
  }
  double curl_download() {
    return DriveBench::curl({{"-o", "/dev/null", url("/drive/v1/files/BIG?usage=FETCH")},
                             {"-A", std::string(engine::cloud::pikpak::kUserAgent), "-o",
                              (harness.dir() / "theirs.bin").string(), url("/dl/big")}});
  }

  // Members are built in this order: the peer needs the port of the running service, and the
  // constructor body needs them all. Destruction runs in reverse, so the backend goes before the
  // harness whose context it was connected with.
  ForkedService service;
  test::S3Peer peer;
  DriveBench harness;
  engine::cloud::pikpak::PikPakBackend backend;
  std::vector<std::filesystem::path> parts;
};

std::unique_ptr<Bench> g_bench;

}  // namespace

int main(int argc, char** argv) {
  try {
    g_bench = std::make_unique<Bench>();
  } catch (const std::exception& e) {
    fmt::print(stderr, "bench_pikpak: {}\n", e.what());
    return 1;
  }
  Bench& b = *g_bench;
  // The closures hold a reference to the bench, so they may run only before the reset below. The
  // upload also names the peer's process, because the parts end there and not in the fake.
  std::vector<Figure> figures = {
      {"PikPak content hash of 1 GiB", "openssl sha1", kGiB, [&b] { return b.hash(); },
       [&b] { return b.openssl_hash(); }},
      {"PikPak 1 GiB upload (hash, create, 5 MiB parts to s3rver)", "curl", kGiB,
       [&b] { return b.harness.transfer(b.backend, true, "ours.bin", {"up"}); },
       [&b] { return b.curl_upload(); }, b.peer.pid()},
      {"PikPak 1 GiB download", "curl", kGiB,
       [&b] { return b.harness.transfer(b.backend, false, "big.bin", {"down"}); },
       [&b] { return b.curl_download(); }},
  };
  const int status =
      run_drive_figures(argc, argv, "bench_pikpak", b.service.pid(), std::move(figures));
  // Ends the session and the servers while main is still running, rather than during the
  // destruction of globals.
  g_bench.reset();
  return status;
}
