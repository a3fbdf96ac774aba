// What the look at an upload's name costs, in requests: 1,000 small files uploaded into a folder
// of 10,000 entries on Dropbox, OneDrive, Yandex Disk, Linkbox and Drime, against the tests' fakes
// of the services. Once as single uploads go (no listing of the folder held, so the backend looks
// at each name itself), once as a folder upload goes after the session listed the folder (its
// listing answers each look). Each line gives the requests per upload of both roads and what the
// looks of 1,000 uploads add at 50 ms a request, a network's round trip. A road is cut off after
// a minute (a road that lists the folder for each upload keeps the fake busier than a network
// would be), and its line says over how many uploads it counted. BENCH_UPLOADS sets another
// count of uploads.
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "drive_bench.hpp"
#include "engine/cloud/drime/backend.hpp"
#include "engine/cloud/dropbox/backend.hpp"
#include "engine/cloud/linkbox/backend.hpp"
#include "engine/cloud/oauth.hpp"
#include "engine/cloud/onedrive/backend.hpp"
#include "engine/cloud/yandex/backend.hpp"
#include "engine/transfer_request.hpp"
#include "support/fake_drime.hpp"
#include "support/fake_dropbox.hpp"
#include "support/fake_linkbox.hpp"
#include "support/fake_oauth.hpp"
#include "support/fake_onedrive.hpp"
#include "support/fake_yandex.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace quillon;
using namespace quillon::bench;

constexpr int kEntries = 10'000;
const int kUploads = std::getenv("BENCH_UPLOADS") ? std::atoi(std::getenv("BENCH_UPLOADS")) : 1'000;
constexpr double kRoundTrip = 0.050;

// One service's fake, filled and connected: the folder "big" of kEntries files, and the
// requests every server of the fake has seen.
struct Service {
  std::string name;
  engine::Backend* backend = nullptr;
  std::function<std::size_t()> requests;
  // What the service's upload itself asks beyond its data, where that is more than the look.
  std::string upload_note = {};
};

core::Server site_of(core::Protocol protocol, std::string host, std::uint16_t port = 0) {
  core::Server site;
  site.protocol = protocol;
  site.host = std::move(host);
  site.port = port;
  return site;
}

engine::cloud::SignInSettings no_browser() {
  engine::cloud::SignInSettings settings;
  settings.browser_timeout = std::chrono::seconds(1);
  settings.open_browser = [](const std::string&) {};
  return settings;
}

void fill(test::FakeItemStore& store, const std::string& root) {
  const std::string big = store.add_folder(root, "big");
  for (int i = 0; i < kEntries; ++i) store.add_file(big, fmt::format("report {:05}.pdf", i), "x");
}

// The requests per upload of kUploads uploads into "big", with the session's listing (none in
// it under the new names) or without, stopped after kLongest.
constexpr auto kLongest = std::chrono::seconds(60);
struct Counted {
  double per_upload = 0;
  int uploads = 0;
};

Counted requests_per_upload(DriveBench& harness, const Service& service,
                            const std::filesystem::path& local, bool listed) {
  const std::size_t before = service.requests();
  const auto started = std::chrono::steady_clock::now();
  int done = 0;
  while (done < kUploads && std::chrono::steady_clock::now() - started < kLongest) {
    engine::TransferRequest request;
    request.local_path = local.string();
    request.remote_dir = DriveBench::path({"big"});
    request.remote_name = fmt::format("{} {:04}.txt", listed ? "listed" : "single", done);
    request.size = 4;
    request.settings.upload = true;
    request.settings.make_remote_dir = true;
    if (listed) request.listed_namesakes = std::vector<engine::DirEntry>{};
    if (harness.run_keeping_log(service.backend->transfer(harness.ctx(), request)) !=
        engine::CommandResult::Ok) {
      throw std::runtime_error(service.name + ": an upload failed:\n" + harness.drain_log());
    }
    harness.drain_log();
    ++done;
  }
  return {static_cast<double>(service.requests() - before) / done, done};
}

std::string counted(const Counted& c) {
  if (c.uploads >= kUploads) return fmt::format("{:.2f}", c.per_upload);
  return fmt::format("{:.2f} (over the first {})", c.per_upload, c.uploads);
}

void measure(DriveBench& harness, const Service& service) {
  const auto local = harness.dir().path() / "four.txt";
  test::write_file(local, "four");
  if (!harness.run_keeping_log(service.backend->list(harness.ctx(), DriveBench::path({"big"}), "",
                                                     false, false, false))) {
    throw std::runtime_error(service.name + ": the listing failed:\n" + harness.drain_log());
  }
  harness.drain_log();
  const Counted single = requests_per_upload(harness, service, local, false);
  const Counted listed = requests_per_upload(harness, service, local, true);
  fmt::print(
      "{}: {} uploads into a folder of {} entries: {} requests per upload as single uploads (the "
      "backend looks at each name), {} after the session's listing of the folder; the single "
      "uploads' looks cost {:.0f} s more at {:.0f} ms a request{}\n",
      service.name, kUploads, kEntries, counted(single), counted(listed),
      (single.per_upload - listed.per_upload) * kUploads * kRoundTrip, kRoundTrip * 1000,
      service.upload_note.empty() ? "" : " (" + service.upload_note + ")");
  std::fflush(stdout);
}

}  // namespace

int main() {
  try {
    DriveBench harness;
    {
      test::FakeOAuthServer oauth(test::FakeDropbox::oauth_settings());
      test::FakeDropbox fake(oauth);
      fake.accept_tokens({"bench-access"});
      fill(fake.store(), fake.store().root());
      engine::cloud::dropbox::DropboxBackend backend;
      backend.set_sign_in_settings(no_browser());
      auto site = site_of(core::kProtocolDropbox, "http://127.0.0.1", oauth.service().port());
      core::server_set_extra_setting(site, "client_id", "bench-client");
      core::Credentials credentials;
      credentials.logon_type = core::LogonType::Password;
      credentials.user = "bench";
      credentials.password = bench_token();
      if (harness.run_keeping_log(backend.connect(harness.ctx(), site, credentials)) !=
          engine::CommandResult::Ok) {
        throw std::runtime_error("Dropbox: could not connect:\n" + harness.drain_log());
      }
      measure(harness, {"Dropbox", &backend, [&] { return oauth.service().request_count(); }});
    }
    {
      test::FakeOAuthServer::Settings identity;
      identity.path_prefix = "/common/oauth2/v2.0";
      test::FakeOAuthServer oauth(identity);
      test::FakeOneDrive fake(test::FakeOneDrive::Settings{.drive_type = "business"});
      fill(fake.drive(), "root");
      const engine::cloud::onedrive::NationalCloud cloud{"", oauth.service().base_url(),
                                                         fake.origin()};
      engine::cloud::onedrive::OneDriveBackend backend(
          engine::cloud::onedrive::NationalClouds{cloud, cloud, cloud, cloud}, no_browser());
      auto site = site_of(core::kProtocolOneDrive, "");
      core::server_set_extra_setting(site, "client_id", "bench-client");
      core::server_set_extra_setting(site, "drive_type", "business");
      core::Credentials credentials;
      credentials.logon_type = core::LogonType::Password;
      credentials.user = "bench";
      credentials.password = engine::cloud::oauth_token_to_json(
          {test::FakeOneDrive::kAccessToken, "Bearer", "bench-refresh", ""});
      if (harness.run_keeping_log(backend.connect(harness.ctx(), site, credentials)) !=
          engine::CommandResult::Ok) {
        throw std::runtime_error("OneDrive: could not connect:\n" + harness.drain_log());
      }
      measure(harness, {"OneDrive", &backend, [&] {
                          return fake.graph().request_count() + fake.content().request_count();
                        }});
    }
    {
      test::FakeYandex fake(false);
      for (int i = 0; i < kEntries; ++i)
        fake.add_file(fmt::format("/big/report {:05}.pdf", i), "x");
      engine::cloud::yandex::YandexBackend backend;
      auto site = site_of(core::kProtocolYandex, fake.base_url());
      core::server_set_extra_setting(site, "client_id", test::FakeYandex::kClientId);
      const auto [access, refresh] = fake.issue_tokens();
      core::Credentials credentials;
      credentials.logon_type = core::LogonType::Password;
      credentials.password =
          engine::cloud::oauth_token_to_json(engine::cloud::Token{access, "bearer", refresh, ""});
      if (harness.run_keeping_log(backend.connect(harness.ctx(), site, credentials)) !=
          engine::CommandResult::Ok) {
        throw std::runtime_error("Yandex Disk: could not connect:\n" + harness.drain_log());
      }
      measure(harness, {"Yandex Disk", &backend, [&] {
                          return fake.service().request_count() + fake.content().request_count();
                        }});
    }
    {
      test::FakeLinkbox fake;
      fill(fake.store(), fake.store().root());
      engine::cloud::linkbox::LinkboxBackend backend;
      auto site = site_of(core::kProtocolLinkbox, fake.service().base_url());
      core::server_set_extra_setting(site, "token", test::FakeLinkbox::kToken);
      core::Credentials credentials;
      credentials.logon_type = core::LogonType::Password;
      credentials.user = test::FakeLinkbox::kEmail;
      credentials.password = test::FakeLinkbox::kPassword;
      if (harness.run_keeping_log(backend.connect(harness.ctx(), site, credentials)) !=
          engine::CommandResult::Ok) {
        throw std::runtime_error("Linkbox: could not connect:\n" + harness.drain_log());
      }
      measure(harness, {"Linkbox", &backend, [&] { return fake.service().request_count(); },
                        "either way each upload is confirmed by listing its folder, every page, "
                        "until the file is there, as Linkbox's upload asks"});
    }
    {
      test::FakeDrime fake;
      fill(fake.store(), fake.store().root());
      engine::cloud::drime::DrimeBackend backend;
      auto site = site_of(core::kProtocolDrime, fake.service().base_url());
      core::Credentials credentials;
      credentials.logon_type = core::LogonType::Password;
      credentials.password = test::FakeDrime::kToken;
      if (harness.run_keeping_log(backend.connect(harness.ctx(), site, credentials)) !=
          engine::CommandResult::Ok) {
        throw std::runtime_error("Drime: could not connect:\n" + harness.drain_log());
      }
      measure(harness, {"Drime", &backend, [&] {
                          return fake.service().request_count() + fake.storage().request_count();
                        }});
    }
  } catch (const std::exception& e) {
    fmt::print(stderr, "bench_upload_looks: {}\n", e.what());
    return 1;
  }
  return 0;
}
