/*
 * Puts a backend between two views of one local server: the requests the server recorded and the
 * items its store holds. The constructor turns the server's addresses into hosts and prepares
 * backend_; a test then drives it through the base class's helpers and checks the outcome with
 * calls() for the wire and remote() for the account. The destructor fails a test in which the fake
 * noted a problem, even when the test's own checks passed.
 */
#pragma once
// The fixture of the put.io tests: a backend driven from the test thread against a fake put.io
// account that shares its server with a fake OAuth service (whose token endpoint sits below
// "/v2"), on a test clock, with small tus chunks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/cloud/putio/backend.hpp"
#include "oauth_drive_fixture.hpp"
#include "support/fake_oauth.hpp"
#include "support/fake_putio.hpp"
#include "support/temp_dir.hpp"

namespace quillon::engine::cloud::testing {

inline constexpr std::uint64_t kKiB = 1024;

inline test::FakeOAuthServer::Settings putio_oauth() {
  test::FakeOAuthServer::Settings settings;
  settings.client_id = "putio-app";
  settings.authorize_path = "/v2/oauth2/authenticate";
  settings.token_path = "/v2/oauth2/access_token";
  return settings;
}

class PutIoTest : public OAuthDriveTest<putio::PutIoBackend> {
 protected:
  PutIoTest() {
    site_.protocol = core::kProtocolPutIo;
    core::server_set_extra_setting(site_, "client_id", "putio-app");
    hosts_.api = oauth_.service().url("/v2");
    hosts_.upload = oauth_.service().url("/files/");
    hosts_.token = oauth_.token_url();
    hosts_.authorize = oauth_.auth_url();
    prepare(backend_);
  }
  ~PutIoTest() override { EXPECT_THAT(fake_.problems(), ::testing::IsEmpty()); }

  // A test that makes its own backend must pass it through here before connecting, or it lacks the
  // fake's addresses. The opener does nothing, so a sign-in that needs a browser can't complete.
  void prepare(putio::PutIoBackend& backend) {
    backend.set_hosts(hosts_);
    SignInSettings settings;
    settings.browser_timeout = 1s;
    settings.open_browser = [](const std::string&) {};
    backend.set_sign_in_settings(settings);
    backend.set_chunk_size(16 * kKiB);
  }
  // Matches by prefix, so "/files/up" takes in each upload's address, while "/files/" doesn't
  // match "/v2/files/...".
  std::vector<RecordedRequest> calls(std::string_view method, std::string_view prefix) {
    std::vector<RecordedRequest> out;
    for (auto& r : fake_.service().requests()) {
      if (r.method == method && r.path.starts_with(prefix)) out.push_back(std::move(r));
    }
    return out;
  }
  std::optional<test::FakeItem> remote(std::string_view path) {
    return fake_.store().resolve(path);
  }
  std::filesystem::path local_file(const std::string& name, std::uint64_t size) {
    const auto path = local_ / name;
    test::write_random_file(path, size, size + 3);
    return path;
  }
  CommandResult upload_file(const std::filesystem::path& local, std::vector<std::string> folder,
                            std::string name) {
    return upload(local, std::move(folder), std::move(name));
  }

  putio::PutIoHosts hosts_;
  // Declared before fake_, which is built on this server's service and must be destroyed first.
  test::FakeOAuthServer oauth_{putio_oauth()};
  test::FakePutIo fake_{&oauth_.service()};
  std::string root_ = fake_.store().root();
};

}  // namespace quillon::engine::cloud::testing
