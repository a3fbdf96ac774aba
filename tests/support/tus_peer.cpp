/*
 * Runs a tus server under node through PeerServer and learns about its uploads from the files it
 * leaves on disk. The constructor passes the server its store, finished and ready paths, all
 * inside the PeerServer's folder, and returns only once the ready file exists. The queries read
 * those folders afresh on each call and cache nothing, so their answers follow the server's
 * progress.
 */
#include "support/tus_peer.hpp"

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace quillon::test {

namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

TusPeer::TusPeer(TusPeerOptions options) : options_(std::move(options)) {
  const fs::path npm = fs::path(QUILLON_SOURCE_DIR) / "tests/support/npm";
  const auto node = find_program("node");
  if (!node) throw std::runtime_error("node is not installed (run scripts/install-deps.sh)");
  if (!fs::exists(npm / "node_modules/@tus/server") ||
      !fs::exists(npm / "node_modules/@tus/file-store")) {
    throw std::runtime_error("@tus/server and @tus/file-store are not installed in " +
                             npm.string() + " (run scripts/install-deps.sh)");
  }
  PeerLaunch peer_launch;
  peer_launch.name = "tus";
  peer_launch.program = *node;
  // The token and first id are read through this when the launch is configured, so options_ has to
  // be set by then. A TusPeer can be neither copied nor moved, which keeps the captured pointer
  // good for as long as the object lives.
  peer_launch.configure = [this, npm](const fs::path& dir, std::uint16_t port) {
    return std::vector<std::string>{(npm / "tus_peer.mjs").string(),
                                    "--port",
                                    std::to_string(port),
                                    "--dir",
                                    (dir / "store").string(),
                                    "--finished",
                                    (dir / "finished").string(),
                                    "--token",
                                    options_.token,
                                    "--first-id",
                                    std::to_string(options_.first_id),
                                    "--ready",
                                    (dir / "ready").string()};
  };
  peer_launch.start_timeout = std::chrono::milliseconds(30000);
  // The port is chosen before the peer binds it, so another program may take it first; only
  // the peer's own ready file tells that it listens there.
  std::string failures;
  // Each attempt builds a new PeerServer and waits up to 30 seconds for the ready file in that
  // server's folder.
  for (int attempt = 0; attempt < 3; ++attempt) {
    server_ = std::make_unique<PeerServer>(peer_launch);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline && !fs::exists(server_->dir() / "ready")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The wait ends on the file or on the deadline, so the file is looked for once more to tell
    // which.
    if (fs::exists(server_->dir() / "ready")) return;
    // The output has to be copied before the reset destroys the server that holds it.
    failures += server_->output();
    server_.reset();
  }
  throw std::runtime_error("the tus server did not start:\n" + failures);
}

TusPeer::~TusPeer() = default;

std::string TusPeer::upload_url() const {
  return "http://127.0.0.1:" + std::to_string(port()) + "/files/";
}

std::vector<TusPeer::Finished> TusPeer::finished() const {
  std::vector<Finished> out;
  const fs::path dir = server_->dir() / "finished";
  if (!fs::exists(dir)) return out;
  for (const auto& file : fs::directory_iterator(dir)) {
    // With exceptions off, text that does not parse gives a discarded value, which is not an
    // object, so a record caught half written is passed over.
    const auto record = nlohmann::json::parse(slurp(file.path()), nullptr, false);
    if (!record.is_object()) continue;
    Finished one;
    one.id = record.value("id", std::int64_t{0});
    one.size = record.value("size", std::uint64_t{0});
    if (const auto it = record.find("metadata"); it != record.end() && it->is_object()) {
      for (const auto& [key, value] : it->items()) {
        if (value.is_string()) one.metadata[key] = value.get<std::string>();
      }
    }
    // The whole upload is read into memory here, so a call costs as much as all finished uploads
    // together.
    one.bytes = slurp(server_->dir() / "store" / std::to_string(one.id));
    out.push_back(std::move(one));
  }
  // A directory iterator promises no order; sorting by id makes the result repeatable.
  std::sort(out.begin(), out.end(),
            [](const Finished& a, const Finished& b) { return a.id < b.id; });
  return out;
}

std::size_t TusPeer::created() const {
  std::size_t count = 0;
  const fs::path dir = server_->dir() / "store";
  if (!fs::exists(dir)) return 0;
  for (const auto& file : fs::directory_iterator(dir)) {
    // The file store keeps a .json file beside the data of an upload, so counting only these
    // counts each upload once.
    if (file.path().extension() == ".json") ++count;
  }
  return count;
}

void TusPeer::remove_uploads() {
  for (const char* folder : {"store", "finished"}) {
    const fs::path dir = server_->dir() / folder;
    if (!fs::exists(dir)) continue;
    // Only the entries go. The folders stay, because the running server was given their paths at
    // its start.
    for (const auto& file : fs::directory_iterator(dir)) fs::remove_all(file.path());
  }
}

}  // namespace quillon::test
