/*
 * Starts the Node script s3_peer.js under a PeerServer and holds back until the script itself
 * reports that it listens. The constructor checks the installation, describes the launch and then
 * tries up to three times, gathering the output of failed tries for the final error. Once it
 * returns, server_ is set, which the accessors rely on.
 */
#include "support/s3_peer.hpp"

#include <stdexcept>
#include <thread>

namespace quillon::test {

namespace fs = std::filesystem;

S3Peer::S3Peer(S3PeerOptions options) : options_(std::move(options)) {
  const fs::path npm = fs::path(QUILLON_SOURCE_DIR) / "tests/support/npm";
  const auto node = find_program("node");
  if (!node) throw std::runtime_error("node is not installed (run scripts/install-deps.sh)");
  // Checked up front so that a missing package is named at once instead of showing up as a start
  // that failed.
  if (!fs::exists(npm / "node_modules/s3rver") || !fs::exists(npm / "node_modules/aws4")) {
    throw std::runtime_error("s3rver and aws4 are not installed in " + npm.string() +
                             " (run scripts/install-deps.sh)");
  }
  PeerLaunch peer_launch;
  peer_launch.name = "s3rver";
  peer_launch.program = *node;
  // Captures this to read options_, which is initialised before the constructor's body; the
  // function is called only during the first start of each PeerServer, while this object is in
  // place.
  peer_launch.configure = [this, npm](const fs::path& dir, std::uint16_t port) {
    fs::create_directories(dir / "data");
    std::vector<std::string> args = {
        (npm / "s3_peer.js").string(), "--port",       std::to_string(port),    "--dir",
        (dir / "data").string(),       "--access-key", options_.access_key,     "--secret-key",
        options_.secret_key,           "--ready",      (dir / "ready").string()};
    for (const auto& bucket : options_.buckets) {
      args.push_back("--bucket");
      args.push_back(bucket);
    }
    if (options_.hold_first_part) {
      args.push_back("--hold-first-part");
      args.push_back("1");
    }
    // Port 0 means no forwarding, so the option is not passed at all.
    if (options_.forward_port != 0) {
      args.push_back("--forward");
      args.push_back(std::to_string(options_.forward_port));
    }
    return args;
  };
  // Node starts slowly on a loaded machine (see azurite_peer.cpp).
  peer_launch.start_timeout = std::chrono::milliseconds(120000);
  // The port is chosen before the peer binds it, so another program may take it first; only
  // the peer's own ready file tells that it listens there.
  std::string failures;
  for (int attempt = 0; attempt < 3; ++attempt) {
    // The launch is copied, not moved, since a later attempt needs it again. Each attempt gets a
    // new PeerServer with its own folder, so a ready file from an earlier one cannot be mistaken
    // for this one's. An exception from PeerServer's constructor ends the attempts.
    server_ = std::make_unique<PeerServer>(peer_launch);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline && !fs::exists(server_->dir() / "ready")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Looked at once more after the loop, which may have ended on the deadline just as the file
    // appeared.
    if (fs::exists(server_->dir() / "ready")) return;
    // The output has to be taken before reset destroys the server that holds it.
    failures += server_->output();
    server_.reset();
  }
  throw std::runtime_error("s3rver did not start:\n" + failures);
}

S3Peer::~S3Peer() = default;

std::string S3Peer::endpoint() const { return "http://127.0.0.1:" + std::to_string(port()); }

}  // namespace quillon::test
