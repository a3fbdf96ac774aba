#pragma once
// A WebDAV backend driven from the test thread: connect to a site, then list, transfer,
// create, delete and rename, each run to its end on the runtime.
#include <cstdio>
#include <string>
#include <vector>

#include "cloud_fixture.hpp"
#include "core/protocol.hpp"
#include "engine/cloud/webdav/backend.hpp"
#include "support/partial_download.hpp"

namespace quillon::engine::cloud::testing {

class WebDavTest : public CloudTest {
 protected:
  // A site whose address is the URL's host, port and path (any scheme dropped).
  static core::Server site(std::string_view url, core::Protocol protocol = core::kProtocolWebDav) {
    core::Server server;
    server.protocol = protocol;
    server.port = 0;
    server.host = std::string(url.substr(url.find("://") + 3));
    return server;
  }
  static core::Credentials password(std::string user, std::string secret) {
    core::Credentials credentials;
    credentials.user = std::move(user);
    credentials.password = std::move(secret);
    credentials.logon_type = core::LogonType::Password;
    return credentials;
  }

  CommandResult connect(const core::Server& server, const core::Credentials& credentials) {
    return run(dav_.connect(context(), server, credentials));
  }
  ListResult list(const core::ServerPath& folder) {
    return run(dav_.list(context(), folder, "", false, false, false));
  }
  static TransferRequest transfer_request(const std::string& local, const core::ServerPath& folder,
                                          const std::string& name, bool upload,
                                          bool resume = false) {
    TransferRequest request;
    request.local_path = local;
    request.remote_dir = folder;
    request.remote_name = name;
    request.settings.upload = upload;
    request.settings.resume = resume;
    request.partial_mark = test::kDownloadMark;
    request.settings.make_remote_dir = upload;  // as the queue sends uploads
    return request;
  }
  CommandResult transfer(const std::string& local, const core::ServerPath& folder,
                         const std::string& name, bool upload, bool resume = false) {
    return transfer(context(), transfer_request(local, folder, name, upload, resume));
  }
  CommandResult transfer(const CommandContext& ctx, const TransferRequest& request) {
    return run(dav_.transfer(ctx, request));
  }
  CommandResult mkdir(const core::ServerPath& folder) { return run(dav_.mkdir(context(), folder)); }
  CommandResult delete_files(const core::ServerPath& folder, std::vector<std::string> names) {
    return run(dav_.delete_files(context(), folder, names));
  }
  CommandResult rmdir(const core::ServerPath& parent, const std::string& name) {
    return run(dav_.rmdir(context(), parent, name));
  }
  CommandResult rename(const core::ServerPath& from, const std::string& from_name,
                       const core::ServerPath& to, const std::string& to_name) {
    return run(dav_.rename(context(), from, from_name, to, to_name));
  }

  static core::ServerPath path(std::vector<std::string> segments) {
    core::ServerPath out = core::server_path_root(core::ServerType::Unix);
    out.segments = std::move(segments);
    return out;
  }

  bool logged(std::string_view text) { return count_logged(text, false) > 0; }
  // How many lines logged so far are `text`, or begin with it when `prefix`.
  std::size_t count_logged(std::string_view text, bool prefix) {
    for (auto& line : log_texts()) seen_.push_back(std::move(line));
    std::size_t n = 0;
    for (const auto& line : seen_) {
      if (prefix ? line.starts_with(text) : line == text) ++n;
    }
    return n;
  }

  // The session's log of a failed test, to show what the server answered.
  void TearDown() override {
    if (!HasFailure()) return;
    logged("");
    for (const auto& line : seen_) std::fprintf(stderr, "  log: %s\n", line.c_str());
  }

  webdav::WebDavBackend dav_;
  std::vector<std::string> seen_;
};

}  // namespace quillon::engine::cloud::testing
