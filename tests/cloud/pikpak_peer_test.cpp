// PikPak's bucket uploads against a real S3 server: s3rver behind the front that checks every
// request's Signature Version 4 on the wire, the rest of the account on the fake (the front
// passes the service's own requests on to it, as PikPak names the bucket below its own address
// on plain HTTP). Files of edge sizes go in one request or in parts and are read back from
// s3rver with a signed GET.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/cloud/pikpak/backend.hpp"
#include "engine/cloud/signing.hpp"
#include "oauth_drive_fixture.hpp"
#include "support/fake_pikpak.hpp"
#include "support/s3_peer.hpp"
#include "support/ssh_peer.hpp"

namespace quillon::engine::cloud::testing {
namespace {

using nlohmann::json;
using pikpak::PikPakBackend;
using test::FakePikPak;

const std::vector<std::string> kSalts = {"s1", "s2", "s3", "s4", "s5", "s6", "s7", "",
                                         "s9", "sa", "sb", "sc", "sd", "se", "sf"};

test::S3PeerOptions peer_options(std::uint16_t forward) {
  test::S3PeerOptions options;
  options.forward_port = forward;
  return options;
}

class PikPakBucketPeerTest : public OAuthDriveTest<PikPakBackend> {
 protected:
  PikPakBucketPeerTest() {
    site_.protocol = core::kProtocolPikPak;
    site_.host = peer_.endpoint();
    core::server_set_extra_setting(site_, "signing_salts", json(kSalts).dump());
    core::server_set_extra_setting(site_, "upload_cutoff", "1");
    core::server_set_extra_setting(site_, "chunk_size", "1");
    credentials_.logon_type = core::LogonType::Password;
    credentials_.user = FakePikPak::kUser;
    credentials_.password = FakePikPak::kPassword;
    pikpak::PikPakHosts hosts;
    hosts.web = "pikpak.example";
    backend_.set_hosts(hosts);
    fake_.use_bucket("quillon", peer_.access_key(), peer_.secret_key());
  }

  // The object as s3rver holds it: a GET signed as the bucket requests are, which the front
  // checks with its own implementation.
  std::string object(const std::string& key) {
    const json details = {{"bucket", "quillon"},
                          {"key", key},
                          {"access_key_id", peer_.access_key()},
                          {"access_key_secret", peer_.secret_key()}};
    const auto address = pikpak::pikpak_bucket_address(details, peer_.endpoint(), "", "");
    EXPECT_TRUE(address);
    if (!address) return {};
    const auto path = local_ / "object";
    std::vector<std::string> args = {"curl", "-sS", "-f", "-o", path.string()};
    for (const auto& [name, value] : pikpak::pikpak_bucket_headers(
             details, "GET", *address, "", sigv4_amz_date(std::chrono::system_clock::now()))) {
      args.push_back("-H");
      args.push_back(name + ": " + value);
    }
    args.push_back(address->url);
    const auto [status, out] = test::run_program(args);
    EXPECT_EQ(status, 0) << out << peer_.output();
    return status == 0 ? test::read_file(path) : std::string();
  }

  FakePikPak fake_{kSalts};
  test::S3Peer peer_{peer_options(fake_.service().port())};
};

TEST_F(PikPakBucketPeerTest, FilesOfEdgeSizesReachTheBucketSignedOnTheWire) {
  ASSERT_EQ(connect(), CommandResult::Ok) << peer_.output();
  constexpr std::uint64_t kMiB = 1u << 20;
  const std::vector<std::uint64_t> sizes = {0, 1, kMiB - 1, kMiB, kMiB + 1, 5 * kMiB / 2};
  for (const std::uint64_t size : sizes) {
    SCOPED_TRACE(size);
    const auto source = local_ / fmt::format("up-{}", size);
    test::write_random_file(source, size, size + 3);
    ASSERT_EQ(upload(source, {}, fmt::format("f{}.bin", size)), CommandResult::Ok)
        << peer_.output();
    const auto keys = fake_.bucket_keys();
    ASSERT_FALSE(keys.empty());
    EXPECT_EQ(object(keys.back()), test::read_file(source));
  }
  EXPECT_EQ(fake_.bucket_keys().size(), sizes.size());
}

TEST_F(PikPakBucketPeerTest, AWrongSecretIsRefusedByTheBucket) {
  fake_.use_bucket("quillon", peer_.access_key(), "not the secret");
  ASSERT_EQ(connect(), CommandResult::Ok) << peer_.output();
  const auto source = local_ / "up";
  test::write_random_file(source, 10, 1);
  EXPECT_EQ(upload(source, {}, "f.bin"), CommandResult::FailedFinal);
  const auto lines = events().second;
  EXPECT_TRUE(has_line(lines, "The server returned 403 Forbidden"));
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.find("SignatureDoesNotMatch") != std::string::npos;
  }));
}

}  // namespace
}  // namespace quillon::engine::cloud::testing
