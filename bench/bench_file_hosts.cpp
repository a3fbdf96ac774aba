// File hosting services against fakes of their interfaces served from a child process, rounds
// alternating:
// - FileLu: a 1 GiB upload as one multipart POST side by side with curl -F posting the same
//   form, and a 1 GiB upload in parts of 64 MiB side by side with curl -T putting the same parts
//   with the same headers, then the completion;
// - Uloz.to: a 1 GiB upload whose MD5 is taken from the bytes as they are sent (one read of the
//   file) against the same upload after a separate MD5 pass over the file in 256 KiB reads (two
//   reads), the last line giving both and their ratio.
// - Gofile and 1Fichier: a 1 GiB upload as one multipart POST beside curl -F;
// - Pixeldrain: a 1 GiB PUT beside curl -T and a 1 GiB GET beside curl;
// - Gofile: the listing of a folder of 10,000 children, which comes in 10 pages;
// - 1Fichier: deleting 100 names in a folder of 10,000 files, with the requests per name.
// The summary lines give each ratio (other time / Quillon time) with the CPU time of each side
// and of the server, and the growth of Quillon's peak memory.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "bench_session.hpp"
#include "core/server_path.hpp"
#include "engine/cloud/fichier/backend.hpp"
#include "engine/cloud/filelu/backend.hpp"
#include "engine/cloud/gofile/backend.hpp"
#include "engine/cloud/pixeldrain/backend.hpp"
#include "engine/cloud/ulozto/backend.hpp"
#include "engine/crypto/digest.hpp"
#include "fake_service_process.hpp"
#include "side_by_side.hpp"
#include "support/fake_drive_kit.hpp"
#include "support/fake_fichier.hpp"
#include "support/fake_gofile.hpp"
#include "support/ssh_peer.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quillon;
using namespace quillon::engine;
using namespace quillon::engine::cloud;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

// Times uploads, downloads, listings and deletions of the cloud backends, mostly beside curl
// sending equal requests. A child process started by server() answers every upload and download
// from the routes in serve(), while Folders talks to fakes living in this process. The two
// fixtures, Uploads and Folders, are built on first use and kept, so their setup is shared by the
// benchmarks that need them. The benchmarks leave their figures in the global vectors and
// counters, and main() prints the summary lines from those after the run. server() has to be
// called before anything else.
constexpr std::uint64_t kSize = 1ull << 30;
constexpr std::uint64_t kPart = 64ull << 20;
// Each side-by-side figure and the Uloz.to one repeats its transfers this many times inside a
// single benchmark iteration.
constexpr int kRounds = 3;

// Wraps a result in the envelope of the FileLu answers: {"email":"bench"} goes out as
// {"result":{"email":"bench"},"status":200}.
test::FakeResponse filelu_ok(json result) {
  return test::FakeResponse::json(json{{"status", 200}, {"result", std::move(result)}}.dump());
}

// Both services on one fake: the bodies received are dropped once answered.
void serve(test::FakeHttpService& service) {
  // The handlers run long after this function has returned, so they capture the address by value
  // and refer to nothing local to serve().
  const std::string base = service.base_url();
  service.route("GET", "/rclone/account/info", [](const test::RecordedRequest&) {
    return filelu_ok({{"email", "bench"}});
  });
  service.route("GET", "/rclone/folder/list", [](const test::RecordedRequest&) {
    return filelu_ok({{"folders", json::array()}, {"files", json::array()}});
  });
  // Written out instead of going through filelu_ok because sess_id stands beside "result", not
  // inside it.
  service.route("GET", "/rclone/upload/server", [base](const test::RecordedRequest&) {
    return test::FakeResponse::json(
        json{{"status", 200}, {"result", base + "/upload"}, {"sess_id", "s"}}.dump());
  });
  // Each request here carries the whole 1 GiB file, so without the clear() the server process
  // would pile up one such body per round and side.
  service.route("POST", "/upload", [&service](const test::RecordedRequest&) {
    service.clear();
    return test::FakeResponse::json(R"([{"file_status":"OK"}])");
  });
  // The address and the ids handed out here are the ones curl_parts() writes into its own
  // requests, so both sides put their parts to the same /mp route.
  service.route("GET", "/rclone/multipart/init", [base](const test::RecordedRequest&) {
    return filelu_ok(
        {{"server", base + "/mp"}, {"upload_id", "u"}, {"sess_id", "s"}, {"object_path", "/o"}});
  });
  service.route("PUT", "/mp", [&service](const test::RecordedRequest&) {
    service.clear();
    return test::FakeResponse::text(200, "");
  });
  service.route("POST", "/mp",
                [](const test::RecordedRequest&) { return test::FakeResponse::text(202, ""); });

  service.route("GET", "/api/user", [](const test::RecordedRequest&) {
    return test::FakeResponse::json(R"({"username":"bench"})");
  });
  // A prefix route, since the path of the uploaded file follows /api/filesystem/ in the request.
  service.route_prefix("PUT", "/api/filesystem/", [&service](const test::RecordedRequest&) {
    service.clear();
    return test::FakeResponse::json("{}");
  });
  // The look before an upload reads the folder's children: there are none.
  service.route("GET", "/api/filesystem/me", [](const test::RecordedRequest&) {
    return test::FakeResponse::json(
        R"({"path":[{"type":"dir","name":"me"}],"base_index":0,"children":[]})");
  });
  // The body is generated at the length that BM_PixeldrainGet later checks the downloaded file
  // against, so the server needs no 1 GiB file of its own.
  service.route("GET", "/api/filesystem/me/big.bin",
                [](const test::RecordedRequest&) { return test::FakeResponse::generated(kSize); });

  service.route("GET", "/accounts/getid", [](const test::RecordedRequest&) {
    return test::FakeResponse::json(R"({"status":"ok","data":{"id":"acc"}})");
  });
  service.route("GET", "/accounts/acc", [](const test::RecordedRequest&) {
    return test::FakeResponse::json(
        R"({"status":"ok","data":{"id":"acc","rootFolder":"root","tier":"premium"}})");
  });
  service.route("GET", "/contents/root", [](const test::RecordedRequest&) {
    return test::FakeResponse::json(
        R"({"status":"ok","data":{"id":"root","type":"folder","children":{}},)"
        R"("metadata":{"hasNextPage":false}})");
  });
  service.route("POST", "/uploadfile", [&service](const test::RecordedRequest&) {
    service.clear();
    return test::FakeResponse::json(R"({"status":"ok","data":{"id":"new","name":"big.bin"}})");
  });

  service.route("POST", "/v1/user/info.cgi", [](const test::RecordedRequest&) {
    return test::FakeResponse::json(R"({"email":"bench"})");
  });
  // The look before an upload reads the folder's subfolders as well as its files.
  service.route("POST", "/v1/folder/ls.cgi", [](const test::RecordedRequest&) {
    return test::FakeResponse::json(R"({"status":"OK","folder_id":0,"sub_folders":[]})");
  });
  service.route("POST", "/v1/file/ls.cgi", [](const test::RecordedRequest&) {
    return test::FakeResponse::json(R"({"status":"OK","items":[]})");
  });
  // The id abc123 is also the one curl_fichier_form() puts in its upload address.
  service.route("GET", "/v1/upload/get_upload_server.cgi", [](const test::RecordedRequest&) {
    return test::FakeResponse::json(R"({"url":"up.1fichier.com","id":"abc123"})");
  });
  service.route("POST", "/upload.cgi", [&service](const test::RecordedRequest&) {
    service.clear();
    return test::FakeResponse::text(200, "<html>Upload done</html>", "text/html");
  });
  service.route("GET", "/end.pl", [](const test::RecordedRequest&) {
    return test::FakeResponse::json(
        R"({"incoming":0,"links":[{"download":"https://1fichier.com/?x","filename":"big.bin"}]})");
  });

  service.route("PUT", "/v6/session", [](const test::RecordedRequest&) {
    return test::FakeResponse::json(
        R"({"token_id":"t","session":{"user":{"login":"bench","root_folder_slug":"root"}}})");
  });
  service.route_prefix("GET", "/v8/user/", [](const test::RecordedRequest&) {
    return test::FakeResponse::json(R"({"items":[]})");
  });
  // The look before an upload lists the folder's subfolders: there are none.
  service.route_prefix("GET", "/v9/user/", [](const test::RecordedRequest&) {
    return test::FakeResponse::json(R"({"subfolders":[]})");
  });
  // The upload address points back at this fake, where the /ulozto route below takes the form.
  service.route("POST", "/v5/upload/link", [base](const test::RecordedRequest&) {
    return test::FakeResponse::json(
        json{{"upload_url", base + "/ulozto?x=1"}, {"private_slug", "b"}}.dump());
  });
  service.route("POST", "/ulozto", [&service](const test::RecordedRequest& r) {
    // The digest of the file part: the body less the form's head and tail.
    const auto head = r.body.find("\r\n\r\n") + 4;
    // The search runs from the end because the random file bytes may themselves contain this
    // sequence, and only the last one belongs to the closing boundary. For a body of "--b", "X:
    // y", an empty line, "DATA" and "--b--", each ended by CR LF, head is 13 and tail is 17, which
    // leaves the four bytes of DATA.
    const auto tail = r.body.rfind("\r\n--");
    // The string_view hashes the file part in place instead of copying 1 GiB. The digest has to be
    // taken before the clear() below, which drops the recorded requests.
    const std::string md5 = test::md5_hex(std::string_view(r.body).substr(head, tail - head));
    service.clear();
    return test::FakeResponse::json(json{{"slug", "f"}, {"md5", md5}}.dump());
  });
  service.route("PATCH", "/v8/file-list/private", [](const test::RecordedRequest&) {
    return test::FakeResponse::json(R"([{"slug":"f"}])");
  });
  service.route_prefix("PATCH", "/v8/upload-batch/private/",
                       [](const test::RecordedRequest&) { return test::FakeResponse::json("{}"); });
}

// The child process starts on the first call, which main() makes, and every later call returns
// that same process. Its base_url() supplies the port for local_site() and the addresses for curl,
// and its pid() goes into the side-by-side figures.
bench::FakeServiceProcess& server() {
  static bench::FakeServiceProcess process(serve);
  return process;
}

core::Server local_site(core::Protocol protocol) {
  core::Server site;
  site.protocol = protocol;
  site.host = "http://127.0.0.1";
  site.port = static_cast<std::uint16_t>(std::stoi(server().base_url().substr(17)));
  return site;
}

// Holds the 1 GiB source file, its parts and one connected backend per figure. All the slow
// preparation happens in the constructor, so the timed methods contain only the transfer itself.
class Uploads : public bench::BenchSession {
 public:
  Uploads() {
    test::write_random_file(source(), kSize, 7);
    // curl -T sends a whole file, so the curl side needs each part as a file of its own. 1 GiB in
    // parts of 64 MiB makes 16 files.
    parts_ = bench::cut_into_parts(source(), dir_.path() / "parts", kPart);

    core::Credentials key;
    key.logon_type = core::LogonType::Password;
    // The curl commands for Gofile, 1Fichier and Pixeldrain carry this same word as their token or
    // password.
    key.password = "bench";
    core::Server whole = local_site(core::kProtocolFileLu);
    // The file is 1024 MiB, below this cutoff of 2048, so this backend sends it as one POST. The
    // other FileLu site has a cutoff of 64 and therefore uploads in parts, whose size must stay
    // equal to kPart for the comparison with curl_parts() to be fair.
    core::server_set_extra_setting(whole, "upload_cutoff", "2048");
    core::Server parted = local_site(core::kProtocolFileLu);
    core::server_set_extra_setting(parted, "upload_cutoff", "64");
    core::server_set_extra_setting(parted, "chunk_size", "64");
    core::Server ulozto = local_site(core::kProtocolUlozto);
    core::server_set_extra_setting(ulozto, "app_token", "a");
    // Uloz.to is the one site here that is given a user name as well as the password.
    core::Credentials account = key;
    account.user = "bench";
    // The checks stop at the first backend that fails to connect, and the exception carries the
    // session log, which tells which one it was.
    if (run(gofile_.connect(ctx_, local_site(core::kProtocolGofile), key)) != CommandResult::Ok ||
        run(fichier_.connect(ctx_, local_site(core::kProtocolFichier), key)) != CommandResult::Ok ||
        run(pixeldrain_.connect(ctx_, local_site(core::kProtocolPixeldrain), key)) !=
            CommandResult::Ok) {
      throw std::runtime_error("could not connect:\n" + drain_log());
    }
    if (run(whole_.connect(ctx_, whole, key)) != CommandResult::Ok ||
        run(parted_.connect(ctx_, parted, key)) != CommandResult::Ok ||
        run(ulozto_.connect(ctx_, ulozto, account)) != CommandResult::Ok) {
      throw std::runtime_error("could not connect:\n" + drain_log());
    }
  }

  fs::path source() const { return dir_.path() / "source"; }
  fs::path downloaded() const { return dir_.path() / "downloaded"; }

  // The upload flag picks both the direction and the local file: source() is read for an upload,
  // downloaded() is written for a download. The remote name is /big.bin either way, which is the
  // name the Pixeldrain GET route serves.
  double ours(Backend& backend, bool upload = true) {
    return time_transfer(backend, (upload ? source() : downloaded()).string(), "/", "big.bin",
                         upload);
  }

  // The MD5 of the whole file in 256 KiB reads, as a separate pass before sending.
  double md5_pass() const {
    const auto started = Clock::now();
    std::ifstream in(source(), std::ios::binary);
    std::vector<char> buffer(256 * 1024);
    crypto::Digest md5(crypto::DigestAlgorithm::Md5);
    // A read that meets the end of the file reports failure although it may have delivered bytes,
    // so gcount() decides whether there is a last chunk to hash. A 300 KiB file would give 256 KiB
    // and then 44 KiB from a failed read. The 1 GiB source divides into exactly 4096 full reads,
    // and the next one delivers nothing and ends the loop.
    while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
      md5.update(crypto::ByteView(reinterpret_cast<const std::uint8_t*>(buffer.data()),
                                  static_cast<std::size_t>(in.gcount())));
    }
    // Keeps the compiler from dropping the digest as an unused result.
    benchmark::DoNotOptimize(md5.finish_hex());
    return std::chrono::duration<double>(Clock::now() - started).count();
  }

  static void curl(std::vector<std::string> args) {
    // The empty "Expect:" header stops curl from asking for a 100 Continue and waiting for it
    // before it sends a large body. -f makes curl treat an HTTP error as a failed transfer, and
    // the answer's body is thrown away.
    std::vector<std::string> command = {"curl", "-s", "-f", "-o", "/dev/null", "-H", "Expect:"};
    command.insert(command.end(), args.begin(), args.end());
    const auto [status, output] = test::run_program(command);
    // Throwing here means that a failed run yields no time at all instead of a misleadingly short
    // one.
    if (status != 0) throw std::runtime_error("curl failed: " + output);
  }

  double curl_form() {
    // The clock covers the whole life of the curl process, its start included, as in the other
    // curl methods. The '@' in the form field makes curl read the file from disk, as the backend
    // has to.
    const auto started = Clock::now();
    curl({"-F", "sess_id=s", "-F", "utype=prem", "-F", "fld_path=", "-F",
          "file_0=@" + source().string() + ";filename=big.bin;type=application/octet-stream",
          server().base_url() + "/upload"});
    return std::chrono::duration<double>(Clock::now() - started).count();
  }

  double curl_gofile_form() {
    const auto started = Clock::now();
    curl({"-H", "Authorization: Bearer bench", "-F", "folderId=root", "-F", "modTime=1700000000",
          "-F", "file=@" + source().string() + ";filename=big.bin;type=application/octet-stream",
          server().base_url() + "/uploadfile"});
    return std::chrono::duration<double>(Clock::now() - started).count();
  }

  double curl_fichier_form() {
    const auto started = Clock::now();
    curl({"-H", "Authorization: Bearer bench", "-F", "did=0", "-F",
          "file[]=@" + source().string() + ";filename=big.bin;type=application/octet-stream",
          server().base_url() + "/upload.cgi?id=abc123"});
    return std::chrono::duration<double>(Clock::now() - started).count();
  }

  double curl_put() {
    const auto started = Clock::now();
    // The user name before the colon is empty; only the password is given.
    curl({"-u", ":bench", "-T", source().string(),
          server().base_url() + "/api/filesystem/me/big.bin?make_parents=true"});
    return std::chrono::duration<double>(Clock::now() - started).count();
  }

  double curl_get() {
    const auto started = Clock::now();
    // Does not go through curl(), which discards what it receives: the download must be written to
    // disk, as the backend's is, for the times to be comparable and for the size check in
    // BM_PixeldrainGet to have a file to look at.
    const auto [status, output] =
        test::run_program({"curl", "-s", "-f", "-u", ":bench", "-o", downloaded().string(),
                           server().base_url() + "/api/filesystem/me/big.bin"});
    if (status != 0) throw std::runtime_error("curl failed: " + output);
    return std::chrono::duration<double>(Clock::now() - started).count();
  }

  // Puts all parts and the completion into one curl command, so that the connection can be reused
  // and the process is started once rather than 17 times.
  double curl_parts() {
    const auto started = Clock::now();
    std::vector<std::string> puts;
    for (std::size_t i = 0; i < parts_.size(); ++i) {
      // --next resets curl's options for the following request, so the common ones are repeated
      // here. The first part gets them from curl() itself.
      if (i > 0)
        puts.insert(puts.end(), {"--next", "-s", "-f", "-o", "/dev/null", "-H", "Expect:"});
      // Part numbers start at 1 while the index starts at 0: parts_[0] goes out as part 1 in both
      // the header and the query, and parts_[15] as part 16.
      puts.insert(
          puts.end(),
          {"-T", parts_[i].string(), "-H", "X-RC-Upload-Id: u", "-H",
           fmt::format("X-RC-Part-No: {}", i + 1), "-H", "X-Sess-ID: s", "-H", "X-Object-Path: /o",
           fmt::format("{}/mp?partNumber={}&uploadId=u", server().base_url(), i + 1)});
    }
    // curl works through the requests in order, so the completion is sent after the last part. It
    // lies within the measured time.
    puts.insert(puts.end(),
                {"--next", "-s", "-f", "-o", "/dev/null", "-X", "POST", "-H", "X-RC-Upload-Id: u",
                 "-H", "X-Sess-ID: s", "-H", "X-Object-Path: /o", server().base_url() + "/mp"});
    curl(std::move(puts));
    return std::chrono::duration<double>(Clock::now() - started).count();
  }

  // Declared before the backends and thus destroyed after them, and ready when the constructor
  // body writes the first file into it.
  test::TempDir dir_{"quillon-bench-file-hosts"};
  std::vector<fs::path> parts_;
  // Two backends for the same service, because the cutoff that separates one POST from an upload
  // in parts is a setting of the site it connects to.
  filelu::FileLuBackend whole_;
  filelu::FileLuBackend parted_;
  ulozto::UlozToBackend ulozto_;
  gofile::GofileBackend gofile_;
  pixeldrain::PixeldrainBackend pixeldrain_;
  fichier::FichierBackend fichier_;
};

// Built by the first upload or download benchmark that runs, before its timing starts. A run
// filtered down to the folder benchmarks never writes the 1 GiB file. If the constructor throws,
// the next call tries again from the beginning.
Uploads& uploads() {
  static Uploads instance;
  return instance;
}

// Filled by run_figure() and handed to side_by_side_main() in main().
std::vector<bench::SideBySide> g_figures;

void BM_FileLuForm(benchmark::State& state) {
  auto& u = uploads();
  bench::run_figure(
      state,
      bench::SideBySide("FileLu 1 GiB upload as one multipart POST", "curl -F", kSize,
                        server().pid()),
      kRounds, [&] { return u.ours(u.whole_); }, [&] { return u.curl_form(); }, {}, g_figures);
}

void BM_FileLuParts(benchmark::State& state) {
  auto& u = uploads();
  bench::run_figure(
      state,
      bench::SideBySide("FileLu 1 GiB upload in 16 parts of 64 MiB", "curl -T", kSize,
                        server().pid()),
      kRounds, [&] { return u.ours(u.parted_); }, [&] { return u.curl_parts(); }, {}, g_figures);
}

void BM_GofileForm(benchmark::State& state) {
  auto& u = uploads();
  bench::run_figure(
      state,
      bench::SideBySide("Gofile 1 GiB upload as one multipart POST", "curl -F", kSize,
                        server().pid()),
      kRounds, [&] { return u.ours(u.gofile_); }, [&] { return u.curl_gofile_form(); }, {},
      g_figures);
}

void BM_FichierForm(benchmark::State& state) {
  auto& u = uploads();
  bench::run_figure(
      state,
      bench::SideBySide("1Fichier 1 GiB upload as one multipart POST", "curl -F", kSize,
                        server().pid()),
      kRounds, [&] { return u.ours(u.fichier_); }, [&] { return u.curl_fichier_form(); }, {},
      g_figures);
}

void BM_PixeldrainPut(benchmark::State& state) {
  auto& u = uploads();
  bench::run_figure(
      state, bench::SideBySide("Pixeldrain 1 GiB PUT", "curl -T", kSize, server().pid()), kRounds,
      [&] { return u.ours(u.pixeldrain_); }, [&] { return u.curl_put(); }, {}, g_figures);
}

void BM_PixeldrainGet(benchmark::State& state) {
  auto& u = uploads();
  // Runs on a time already taken, so neither the size check nor the removal counts towards the
  // figure. Removing the file makes each download create it anew, and a file left by one side
  // cannot pass as the result of the other.
  const auto check = [&](double seconds) {
    if (fs::file_size(u.downloaded()) != kSize) throw std::runtime_error("short download");
    fs::remove(u.downloaded());
    return seconds;
  };
  bench::run_figure(
      state, bench::SideBySide("Pixeldrain 1 GiB GET", "curl", kSize, server().pid()), kRounds,
      [&] { return check(u.ours(u.pixeldrain_, false)); }, [&] { return check(u.curl_get()); }, {},
      g_figures);
}

// In seconds, one entry per round. main() prints their medians and skips the line while g_one_read
// is empty.
std::vector<double> g_one_read;
std::vector<double> g_two_reads;

void BM_UlozToOneRead(benchmark::State& state) {
  auto& u = uploads();
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      g_one_read.push_back(u.ours(u.ulozto_));
      // Both operands time themselves, so the order in which they are evaluated does not affect
      // the sum. The upload is a fresh one, not the one measured on the line above.
      g_two_reads.push_back(u.md5_pass() + u.ours(u.ulozto_));
    }
    // Only the upload with one read is reported as the benchmark's time; the comparison with two
    // reads appears in main()'s summary.
    state.SetIterationTime(bench::median(g_one_read));
  }
}

// The listing and deleting figures run against the tests' fakes in this process.
class Folders : public bench::BenchSession {
 public:
  Folders() {
    for (int i = 0; i < 10000; ++i) {
      // Both fakes get the same names, f00000 to f09999. The padding to five digits matches the
      // names that delete_fichier() makes up.
      gofile_fake_.add_file(fmt::format("/many/f{:05}", i), "x");
      fichier_fake_.add_file(fmt::format("/many/f{:05}", i), "x");
    }
    core::Credentials token;
    token.logon_type = core::LogonType::Password;
    token.password = test::FakeGofile::kToken;
    core::Credentials key = token;
    key.password = test::FakeFichier::kKey;
    if (run(gofile_.connect(ctx_, site(core::kProtocolGofile, gofile_fake_.service().port()),
                            token)) != CommandResult::Ok ||
        run(fichier_.connect(ctx_, site(core::kProtocolFichier, fichier_fake_.service().port()),
                             key)) != CommandResult::Ok) {
      throw std::runtime_error("could not connect:\n" + drain_log());
    }
  }

  static core::Server site(core::Protocol protocol, std::uint16_t port) {
    core::Server out;
    out.protocol = protocol;
    out.host = "http://127.0.0.1";
    out.port = port;
    return out;
  }

  // The operation counts as successful only with exactly 10,000 entries, so a listing that stopped
  // after some of its pages is not taken for a fast one. The log is drained after the clock has
  // stopped.
  double list_gofile() {
    const auto path = *core::server_path_parse("/many", core::ServerType::Unix);
    const double seconds = time_operation([&] {
      auto listing = run_keeping_log(gofile_.list(ctx_, path, "", false, false, false));
      return listing && listing->entries.size() == 10000;
    });
    drain_log();
    return seconds;
  }

  // Deletes the next 100 names; the requests it took.
  std::pair<double, std::size_t> delete_fichier() {
    std::vector<std::string> names;
    // next_ carries on between calls: the first call deletes f00000 to f00099, the second f00100
    // to f00199. The 10,000 files last for 100 calls, and the folder is 100 files smaller at each
    // new one.
    for (int i = 0; i < 100; ++i) names.push_back(fmt::format("f{:05}", next_++));
    const auto folder = *core::server_path_parse("/many", core::ServerType::Unix);
    // The difference between the counts before and after covers every request made during the
    // deletion, not just those that delete.
    const std::size_t before = fichier_fake_.service().request_count();
    const double seconds = time_operation([&] {
      return run_keeping_log(fichier_.delete_files(ctx_, folder, names)) == CommandResult::Ok;
    });
    drain_log();
    return {seconds, fichier_fake_.service().request_count() - before};
  }

  // The fakes come before the backends connected to them, so they are destroyed after them.
  test::FakeGofile gofile_fake_;
  test::FakeFichier fichier_fake_;
  gofile::GofileBackend gofile_;
  fichier::FichierBackend fichier_;
  int next_ = 0;
};

std::vector<double> g_gofile_lists;
// Holds the count of the latest iteration only, unlike the vector of times, which keeps them all;
// the same goes for g_fichier_requests.
std::size_t g_gofile_pages = 0;
std::vector<double> g_fichier_deletes;
std::size_t g_fichier_requests = 0;

Folders& folders() {
  static Folders instance;
  return instance;
}

void BM_GofileListing(benchmark::State& state) {
  auto& f = folders();
  // The fake counts requests by method and path, and a folder's path contains its id, so the id is
  // looked up first. The folder exists because the constructor put files into it.
  const std::string listed = "GET /contents/" + f.gofile_fake_.store().resolve("/many")->id;
  for (auto _ : state) {
    const std::size_t before = f.gofile_fake_.count(listed);
    g_gofile_lists.push_back(f.list_gofile());
    // Each page is one request for the same path, so the growth of the count is the number of
    // pages, 10 for 10,000 children.
    g_gofile_pages = f.gofile_fake_.count(listed) - before;
    state.SetIterationTime(g_gofile_lists.back());
  }
}

void BM_FichierDelete(benchmark::State& state) {
  auto& f = folders();
  for (auto _ : state) {
    auto [seconds, requests] = f.delete_fichier();
    g_fichier_deletes.push_back(seconds);
    g_fichier_requests = requests;
    state.SetIterationTime(seconds);
  }
}

// One iteration is enough because the benchmark functions repeat the transfers themselves. Manual
// time is needed because an iteration also contains the other side's work, which must not count as
// the backend's.
#define UPLOAD_BENCH(name) \
  BENCHMARK(name)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond)
UPLOAD_BENCH(BM_FileLuForm);
UPLOAD_BENCH(BM_FileLuParts);
UPLOAD_BENCH(BM_UlozToOneRead);
UPLOAD_BENCH(BM_GofileForm);
UPLOAD_BENCH(BM_FichierForm);
UPLOAD_BENCH(BM_PixeldrainPut);
UPLOAD_BENCH(BM_PixeldrainGet);
BENCHMARK(BM_GofileListing)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
// The count is fixed because each iteration uses up 100 names: three leave 9,700 files, whereas a
// count chosen by the library could run out of them.
BENCHMARK(BM_FichierDelete)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // A forked child has only the thread that called fork, so a lock held by another thread at that
  // moment would stay locked in it. The fakes in Folders and the engine sessions therefore have to
  // come later.
  server();  // forks before any thread starts
  const int status = quillon::bench::side_by_side_main(argc, argv, "bench_file_hosts", g_figures);
  // The vector is empty when a filter on the command line left this benchmark out; the two blocks
  // below skip their lines in the same way. A ratio above 1 means that the single read is faster.
  if (!g_one_read.empty()) {
    const double one = quillon::bench::median(g_one_read);
    const double two = quillon::bench::median(g_two_reads);
    fmt::print(
        "Uloz.to 1 GiB upload: {:.2f} s hashing while sending (one read), {:.2f} s hashing "
        "first (two reads), ratio {:.2f}; load average {:.1f}\n",
        one, two, two / one, quillon::bench::load_average());
  }
  // The times are in seconds: a median of 0.05 prints as 50.0 ms and, spread over 10,000 entries,
  // as 5.00 us per entry.
  if (!g_gofile_lists.empty()) {
    fmt::print(
        "Gofile listing of 10,000 children in {} pages: {:.1f} ms ({:.2f} us per entry); "
        "load average {:.1f}\n",
        g_gofile_pages, quillon::bench::median(g_gofile_lists) * 1e3,
        quillon::bench::median(g_gofile_lists) * 1e6 / 10000, quillon::bench::load_average());
  }
  // The requests are divided by the 100 names of one call, so 110 requests print as 1.10 per name.
  if (!g_fichier_deletes.empty()) {
    fmt::print(
        "1Fichier deleting 100 names in a folder of 10,000 files: {:.1f} ms, {:.2f} "
        "requests per name; load average {:.1f}\n",
        quillon::bench::median(g_fichier_deletes) * 1e3,
        static_cast<double>(g_fichier_requests) / 100, quillon::bench::load_average());
  }
  return status;
}
