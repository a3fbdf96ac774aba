#include "drive_bench.hpp"

#include "bench_session.hpp"

namespace quillon::bench {

ForkedService::ForkedService(const std::function<void(test::FakeHttpService&)>& routes,
                             test::FakeHttpService::Config config) {
  int port_pipe[2];
  int life_pipe[2];
  if (::pipe(port_pipe) != 0 || ::pipe(life_pipe) != 0) throw std::runtime_error("pipe");
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    ::close(port_pipe[0]);
    ::close(life_pipe[1]);
    {
      test::FakeHttpService service(config);
      routes(service);
      const std::uint16_t port = service.port();
      (void)!::write(port_pipe[1], &port, sizeof port);
      char byte;
      while (::read(life_pipe[0], &byte, 1) > 0) {
      }
    }
    ::_exit(0);
  }
  ::close(port_pipe[1]);
  ::close(life_pipe[0]);
  life_ = life_pipe[1];
  std::uint16_t port = 0;
  if (::read(port_pipe[0], &port, sizeof port) != sizeof port) {
    throw std::runtime_error("the fake service did not start");
  }
  ::close(port_pipe[0]);
  base_url_ = fmt::format("http://127.0.0.1:{}", port);
}

ForkedService::~ForkedService() {
  ::close(life_);
  ::waitpid(pid_, nullptr, 0);
}

CutFile cut_file(const std::filesystem::path& source, const std::filesystem::path& folder,
                 std::uint64_t part, const char* algorithm) {
  std::filesystem::create_directories(folder);
  CutFile out;
  const EVP_MD* md = EVP_get_digestbyname(algorithm);
  EVP_MD_CTX* whole = EVP_MD_CTX_new();
  EVP_MD_CTX* one = EVP_MD_CTX_new();
  EVP_DigestInit_ex(whole, md, nullptr);
  std::ifstream in(source, std::ios::binary);
  std::vector<char> block(1 << 20);
  auto finish = [&](EVP_MD_CTX* ctx) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(ctx, digest, &size);
    return std::string(reinterpret_cast<const char*>(digest), size);
  };
  for (bool more = true; more;) {
    out.parts.push_back(folder / fmt::format("{:05}", out.parts.size() + 1));
    std::ofstream file(out.parts.back(), std::ios::binary);
    EVP_DigestInit_ex(one, md, nullptr);
    std::uint64_t left = part;
    while (left > 0) {
      in.read(block.data(),
              static_cast<std::streamsize>(std::min<std::uint64_t>(left, block.size())));
      const auto got = static_cast<std::size_t>(in.gcount());
      if (got == 0) {
        more = false;
        break;
      }
      file.write(block.data(), static_cast<std::streamsize>(got));
      EVP_DigestUpdate(one, block.data(), got);
      EVP_DigestUpdate(whole, block.data(), got);
      left -= got;
    }
    if (left == part) {
      file.close();
      std::filesystem::remove(out.parts.back());
      out.parts.pop_back();
      break;
    }
    out.digests.push_back(finish(one));
  }
  out.whole = finish(whole);
  EVP_MD_CTX_free(one);
  EVP_MD_CTX_free(whole);
  return out;
}

std::string bench_token() {
  return engine::cloud::oauth_token_to_json(
      {"bench-access", "bearer", "bench-refresh",
       *engine::cloud::oauth_expiry_text(std::chrono::system_clock::now(), 86400)});
}

int run_drive_figures(int argc, char** argv, const char* program, pid_t server,
                      std::vector<Figure> figures) {
  static std::vector<SideBySide> done;
  for (auto& figure : figures) {
    const pid_t measured = figure.server != 0 ? figure.server : server;
    benchmark::RegisterBenchmark(
        figure.label.c_str(),
        [figure, measured](benchmark::State& state) {
          run_figure(state, SideBySide(figure.label, figure.other, figure.bytes, measured), kRounds,
                     figure.ours, figure.theirs, {}, done);
        })
        ->UseManualTime()
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
  }
  return side_by_side_main(argc, argv, program, done);
}

double openssl_digest_seconds(const std::filesystem::path& file, const char* option) {
  const auto started = Clock::now();
  const auto [status, output] = test::run_program({"openssl", "dgst", option, file.string()});
  if (status != 0) throw std::runtime_error("openssl failed");
  return std::chrono::duration<double>(Clock::now() - started).count();
}

DriveBench::DriveBench() {
  events_ = wire_bench_context(ctx_, runtime_, options_);
  ctx_.cancel_mark = ctx_.cancel->count();
}

void DriveBench::connect_drive(engine::Backend& backend, core::Protocol protocol,
                               const std::string& base_url) {
  core::Server site;
  site.protocol = protocol;
  site.host = base_url;
  site.port = 0;
  core::server_set_extra_setting(site, "client_id", "bench-client");
  core::Credentials credentials;
  credentials.password = bench_token();
  if (run_keeping_log(backend.connect(ctx_, site, credentials)) != engine::CommandResult::Ok) {
    throw std::runtime_error("could not connect:\n" + drain_log());
  }
}

std::filesystem::path DriveBench::source() {
  const auto path = dir_ / "source.bin";
  if (!std::filesystem::exists(path)) test::write_random_file(path, kGiB, 58);
  return path;
}

double DriveBench::transfer(engine::Backend& backend, bool upload, const std::string& name,
                            std::vector<std::string> folder) {
  engine::TransferRequest request;
  request.local_path = upload ? source().string() : (dir_ / "ours.bin").string();
  request.remote_dir = core::server_path_root(core::ServerType::Unix);
  request.remote_dir.segments = std::move(folder);
  request.remote_name = name;
  request.settings.upload = upload;
  const auto started = Clock::now();
  if (run_keeping_log(backend.transfer(ctx_, request)) != engine::CommandResult::Ok) {
    throw std::runtime_error("the transfer failed:\n" + drain_log());
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  drain_log();
  if (!upload && std::filesystem::file_size(dir_ / "ours.bin") != kGiB) {
    throw std::runtime_error("the download is incomplete");
  }
  return seconds;
}

void DriveBench::visit(engine::Backend& backend, std::vector<std::string> folder) {
  core::ServerPath path = core::server_path_root(core::ServerType::Unix);
  path.segments = std::move(folder);
  if (!run(backend.list(ctx_, path, "", false, false, false))) {
    throw std::runtime_error("could not list " + core::server_path_display(path));
  }
}

double DriveBench::list(engine::Backend& backend, std::size_t expected,
                        std::vector<std::string> folder) {
  const auto started = Clock::now();
  auto listing =
      run_keeping_log(backend.list(ctx_, path(std::move(folder)), "", true, false, false));
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  if (!listing || listing->entries.size() != expected) {
    throw std::runtime_error(fmt::format("the listing failed ({} entries):\n{}",
                                         listing ? listing->entries.size() : 0, drain_log()));
  }
  drain_log();
  return seconds;
}

std::string DriveBench::drain_log() {
  std::vector<engine::EngineEventPair> events;
  events_.drain(events);
  std::string out;
  for (const auto& pair : events) {
    if (const auto* log = std::get_if<engine::LogMessage>(&pair.second)) out += log->text + "\n";
  }
  return out;
}

core::ServerPath DriveBench::path(std::vector<std::string> segments) {
  core::ServerPath out = core::server_path_root(core::ServerType::Unix);
  out.segments = std::move(segments);
  return out;
}

core::ServerPath DriveBench::deep(int depth) {
  std::vector<std::string> segments;
  for (int i = 1; i <= depth; ++i) segments.push_back(fmt::format("d{}", i));
  return path(std::move(segments));
}

double DriveBench::resolve(engine::Backend& backend, const core::ServerPath& folder, bool cold,
                           const std::function<void()>& reconnect,
                           const std::function<std::size_t()>& served,
                           const std::function<bool(std::size_t)>& requests_fit) {
  if (cold) {
    reconnect();
  } else if (run(backend.mkdir(ctx_, folder)) != engine::CommandResult::Ok) {
    throw std::runtime_error("resolution");  // the cache filled before the timed run
  }
  const std::size_t before = served();
  const auto started = Clock::now();
  if (run(backend.mkdir(ctx_, folder)) != engine::CommandResult::Ok) {
    throw std::runtime_error("resolution");
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  const std::size_t requests = served() - before;
  if (!requests_fit(requests)) {
    throw std::runtime_error(fmt::format("the path took {} requests", requests));
  }
  return seconds;
}

double DriveBench::digest_parts(std::uint64_t part, engine::crypto::DigestAlgorithm algorithm) {
  const auto started = Clock::now();
  auto digests = run(engine::cloud::cloud_digest_parts(ctx_, source(), kGiB, part, algorithm));
  if (!digests) throw std::runtime_error("the digest failed");
  return std::chrono::duration<double>(Clock::now() - started).count();
}

double DriveBench::curl(const std::vector<std::vector<std::string>>& requests) {
  std::vector<std::string> command = {"curl", "-s", "-f"};
  for (std::size_t i = 0; i < requests.size(); ++i) {
    if (i > 0) command.insert(command.end(), {"--next", "-s", "-f"});
    command.insert(command.end(), requests[i].begin(), requests[i].end());
  }
  const auto started = Clock::now();
  const auto [status, output] = test::run_program(command);
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  if (status != 0) throw std::runtime_error("curl failed: " + output.substr(0, 300));
  return seconds;
}

}  // namespace quillon::bench
