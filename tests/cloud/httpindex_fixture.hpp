/*
 * Builds the server, credential and path values a test needs and runs one shared backend through
 * them, so that each step hands back a plain result. A test calls connect first, because list and
 * download use the connection it leaves in the backend. Log lines gather in a list owned by the
 * fixture, which serves both the log checks and the dump after a failed test.
 */
#pragma once
// An HTTP folder-listing backend driven from the test thread: connect to a page address, then
// list and download, each run to its end on the runtime.
#include <cstdio>
#include <string>
#include <vector>

#include "cloud_fixture.hpp"
#include "core/protocol.hpp"
#include "engine/cloud/httpindex/backend.hpp"
#include "support/partial_download.hpp"

namespace quillon::engine::cloud::testing {

class HttpIndexTest : public CloudTest {
 protected:
  static core::Server site(std::string address,
                           std::vector<std::pair<std::string, std::string>> settings = {}) {
    core::Server server;
    server.protocol = core::kProtocolHttpIndex;
    server.port = 0;
    server.host = std::move(address);
    for (auto& [key, value] : settings) core::server_set_extra_setting(server, key, value);
    return server;
  }
  static core::Credentials account(std::string user, std::string secret,
                                   core::LogonType type = core::LogonType::Password) {
    core::Credentials credentials;
    credentials.user = std::move(user);
    credentials.password = std::move(secret);
    credentials.logon_type = type;
    return credentials;
  }

  CommandResult connect(const core::Server& server, const core::Credentials& credentials = {}) {
    remember_plain_http(server.host);
    return run(index_.connect(context(), server, credentials));
  }
  ListResult list(std::vector<std::string> segments) {
    return run(index_.list(context(), path(std::move(segments)), "", false, false, false));
  }
  CommandResult download(const std::string& local, std::vector<std::string> folder,
                         const std::string& name, bool resume = false,
                         std::optional<std::uint64_t> size = std::nullopt,
                         bool preserve_times = false) {
    TransferRequest request;
    request.local_path = local;
    request.remote_dir = path(std::move(folder));
    request.remote_name = name;
    request.size = size;
    request.settings.resume = resume;
    request.partial_mark = test::kDownloadMark;
    request.settings.preserve_times = preserve_times;
    return run(index_.transfer(context(), request));
  }

  static core::ServerPath path(std::vector<std::string> segments) {
    core::ServerPath out = core::server_path_root(core::ServerType::Unix);
    out.segments = std::move(segments);
    return out;
  }
  // Folder names get a trailing "/" as key, so a file x and a folder x both keep their place. Two
  // entries of the same kind and name share a key and the later one wins, which makes the map
  // smaller than the listing.
  static std::map<std::string, DirEntry> by_name(const DirListing& listing) {
    std::map<std::string, DirEntry> out;
    for (const auto& entry : listing.entries) out[entry.name + (entry.is_dir ? "/" : "")] = entry;
    return out;
  }

  // Compares whole lines against everything gathered since the test began, so a false result means
  // the line has not been logged at any earlier step either.
  bool logged(std::string_view text) {
    for (auto& line : log_texts()) seen_.push_back(std::move(line));
    for (const auto& line : seen_) {
      if (line == text) return true;
    }
    return false;
  }

  void TearDown() override {
    if (!HasFailure()) return;
    // Called for its side effect: it gathers the lines that no check has fetched yet, so the dump
    // is complete.
    logged("");
    for (const auto& line : seen_) std::fprintf(stderr, "  log: %s\n", line.c_str());
  }

  httpindex::HttpIndexBackend index_;
  std::vector<std::string> seen_;
};

}  // namespace quillon::engine::cloud::testing
