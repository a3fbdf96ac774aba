#pragma once
// The fixture of the regional drives' tests: a command context with the runtime's blocking
// pool, the log lines and renewed sign-ins the backend sent, paths, sites, transfers and local
// files compared by SHA-256.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cloud_fixture.hpp"
#include "core/protocol.hpp"
#include "core/server.hpp"
#include "core/server_path.hpp"
#include "engine/cloud/clock.hpp"
#include "engine/runtime_core.hpp"
#include "support/partial_download.hpp"
#include "support/temp_dir.hpp"

namespace quillon::engine::cloud::testing {

class DriveTest : public CloudTest {
 protected:
  CommandContext ctx() {
    CommandContext out = context();
    out.blocking = runtime_.handle()->blocking;
    return out;
  }

  core::Server site(core::Protocol protocol, std::string host = {}, std::uint16_t port = 0) {
    core::Server server;
    server.protocol = protocol;
    server.host = std::move(host);
    server.port = port;
    return server;
  }
  core::Credentials credentials(std::string user, std::string password) {
    core::Credentials out;
    out.logon_type = core::LogonType::Password;
    out.user = std::move(user);
    out.password = std::move(password);
    return out;
  }

  CommandResult connect(Backend& backend, const core::Server& server,
                        const core::Credentials& signed_in) {
    return run(backend.connect(ctx(), server, signed_in));
  }
  ListResult list(Backend& backend, std::vector<std::string> segments, std::string text = "") {
    return run(backend.list(ctx(), unix_path(std::move(segments)), text, false, false, false));
  }
  CommandResult transfer(Backend& backend, const std::filesystem::path& local,
                         std::vector<std::string> folder, std::string name, bool upload,
                         bool resume = false, std::optional<std::uint64_t> size = std::nullopt) {
    return run(backend.transfer(
        ctx(), transfer_request(local, std::move(folder), std::move(name), upload, resume, size)));
  }
  // An upload that makes no missing folder, as one sent other than by the queue.
  CommandResult upload_into_existing(Backend& backend, const std::filesystem::path& local,
                                     std::vector<std::string> folder, std::string name) {
    TransferRequest request = transfer_request(local, std::move(folder), std::move(name), true);
    request.settings.make_remote_dir = false;
    return run(backend.transfer(ctx(), request));
  }
  TransferRequest transfer_request(const std::filesystem::path& local,
                                   std::vector<std::string> folder, std::string name, bool upload,
                                   bool resume = false,
                                   std::optional<std::uint64_t> size = std::nullopt) {
    TransferRequest request;
    request.local_path = local.string();
    request.remote_dir = unix_path(std::move(folder));
    request.remote_name = std::move(name);
    request.settings.upload = upload;
    request.settings.make_remote_dir = upload;
    request.settings.resume = resume;
    request.partial_mark = test::kDownloadMark;
    request.size = size;
    return request;
  }
  CommandResult rename(Backend& backend, std::vector<std::string> from, std::string from_name,
                       std::vector<std::string> to, std::string to_name) {
    return run(backend.rename(ctx(), unix_path(std::move(from)), from_name,
                              unix_path(std::move(to)), to_name));
  }
  CommandResult mkdir(Backend& backend, std::vector<std::string> segments) {
    return run(backend.mkdir(ctx(), unix_path(std::move(segments))));
  }
  CommandResult rmdir(Backend& backend, std::vector<std::string> parent, std::string name) {
    return run(backend.rmdir(ctx(), unix_path(std::move(parent)), name));
  }
  CommandResult remove(Backend& backend, std::vector<std::string> folder,
                       std::vector<std::string> names) {
    return run(backend.delete_files(ctx(), unix_path(std::move(folder)), names));
  }

  // The events sent so far: log lines as "kind text" (0 status, 1 error) and renewed sign-ins.
  std::vector<std::string> lines() {
    drain();
    return lines_;
  }
  bool logged(std::string_view text) {
    for (const auto& line : lines()) {
      if (line.size() > 2 && line.substr(2) == text) return true;
    }
    return false;
  }
  bool logged_error(std::string_view text) {
    for (const auto& line : lines()) {
      if (line == "1 " + std::string(text)) return true;
    }
    return false;
  }
  // Whether any line holds the text (secrets must not).
  bool any_line_holds(std::string_view text) {
    for (const auto& line : lines()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }
  std::vector<SignInRenewed> renewals() {
    drain();
    return renewals_;
  }
  void forget() {
    drain();
    lines_.clear();
    renewals_.clear();
  }

  // A local file of `size` bytes of a fixed pseudo-random sequence.
  std::filesystem::path local_file(const std::string& name, std::uint64_t size,
                                   std::uint64_t seed = 1) {
    const auto path = local_ / name;
    test::write_random_file(path, size, seed);
    return path;
  }
  std::string bytes_of(const std::filesystem::path& path) { return test::read_file(path); }

  test::TempDir local_;
  // Waits pass at once; the time starts now, so that tokens the fakes issue are valid.
  std::shared_ptr<ManualCloudClock> clock_ =
      std::make_shared<ManualCloudClock>(std::chrono::system_clock::now());
  ScopedCloudClock scoped_clock_{clock_};

 private:
  void drain() {
    std::vector<EngineEventPair> pairs;
    events_rx_.drain(pairs);
    for (auto& [id, event] : pairs) {
      if (auto* log = std::get_if<LogMessage>(&event)) {
        lines_.push_back(std::to_string(static_cast<int>(log->kind)) + " " + log->text);
      } else if (auto* renewed = std::get_if<SignInRenewed>(&event)) {
        renewals_.push_back(std::move(*renewed));
      }
    }
  }

  std::vector<std::string> lines_;
  std::vector<SignInRenewed> renewals_;
};

// The sizes every round trip is checked at: empty, one byte, around a part and several parts.
inline std::vector<std::uint64_t> round_trip_sizes(std::uint64_t part) {
  return {0, 1, part - 1, part, part + 1, 3 * part + 17};
}

}  // namespace quillon::engine::cloud::testing
