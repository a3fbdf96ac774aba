#pragma once
// The fixture of the tests of services signed in through OAuth (Dropbox, Box, ShareFile): a
// backend driven from the test thread, a site and its stored token on a test clock whose waits
// pass at once, a local folder, and the renewed sign-ins the window would store.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cloud_fixture.hpp"
#include "engine/cloud/clock.hpp"
#include "engine/cloud/oauth.hpp"
#include "support/partial_download.hpp"
#include "support/temp_dir.hpp"

namespace quillon::engine::cloud::testing {

inline const auto kDriveStart = std::chrono::sys_days{std::chrono::year{2030} / 1 / 1};

inline core::ServerPath oauth_unix_path(std::vector<std::string> segments) {
  core::ServerPath out = core::server_path_root(core::ServerType::Unix);
  out.segments = std::move(segments);
  return out;
}

// A token valid for an hour of the test clock.
inline std::string stored_token(std::string access = "stored-access",
                                std::string refresh = "stored-refresh") {
  return oauth_token_to_json(
      {std::move(access), "bearer", std::move(refresh), *oauth_expiry_text(kDriveStart, 3600)});
}

template <class BackendT>
class OAuthDriveTest : public CloudTest {
 protected:
  OAuthDriveTest() {
    credentials_.user = "alice";
    credentials_.password = stored_token();
    site_.port = 0;
  }

  CommandContext pooled() {
    CommandContext ctx = context();
    ctx.blocking = runtime_.handle()->blocking;
    return ctx;
  }

  CommandResult connect() { return connect_with(backend_); }
  CommandResult connect_with(BackendT& backend) {
    return run(backend.connect(pooled(), site_, credentials_));
  }
  ListResult list(std::vector<std::string> folder, std::string text = "") {
    return run(
        backend_.list(pooled(), oauth_unix_path(std::move(folder)), text, false, false, false));
  }
  // The listing's result: Ok when it listed, else its failure.
  CommandResult list_outcome(std::vector<std::string> folder, std::string text = "") {
    auto listing = list(std::move(folder), std::move(text));
    return listing ? CommandResult::Ok : listing.error();
  }
  // `listed_namesakes`: what the session's listing of the folder holds at the name, as the
  // session hands it over.
  CommandResult upload(const std::filesystem::path& local, std::vector<std::string> folder,
                       std::string name, bool make_dirs = true,
                       std::optional<std::vector<DirEntry>> listed_namesakes = std::nullopt) {
    TransferRequest request;
    request.listed_namesakes = std::move(listed_namesakes);
    request.local_path = local.string();
    request.remote_dir = oauth_unix_path(std::move(folder));
    request.remote_name = std::move(name);
    request.settings.upload = true;
    request.settings.make_remote_dir = make_dirs;
    return run(backend_.transfer(pooled(), request));
  }
  CommandResult download(const std::filesystem::path& local, std::vector<std::string> folder,
                         std::string name, bool resume = false,
                         std::optional<std::uint64_t> size = std::nullopt,
                         bool preserve_times = false) {
    TransferRequest request;
    request.local_path = local.string();
    request.remote_dir = oauth_unix_path(std::move(folder));
    request.remote_name = std::move(name);
    request.settings.resume = resume;
    request.partial_mark = test::kDownloadMark;
    request.settings.preserve_times = preserve_times;
    request.size = size;
    return run(backend_.transfer(pooled(), request));
  }
  CommandResult mkdir(std::vector<std::string> path) {
    return run(backend_.mkdir(pooled(), oauth_unix_path(std::move(path))));
  }
  CommandResult delete_files(std::vector<std::string> folder, std::vector<std::string> names) {
    return run(backend_.delete_files(pooled(), oauth_unix_path(std::move(folder)), names));
  }
  CommandResult rmdir(std::vector<std::string> parent, std::string name) {
    return run(backend_.rmdir(pooled(), oauth_unix_path(std::move(parent)), name));
  }
  CommandResult rename(std::vector<std::string> from, std::string from_name,
                       std::vector<std::string> to, std::string to_name) {
    return run(backend_.rename(pooled(), oauth_unix_path(std::move(from)), from_name,
                               oauth_unix_path(std::move(to)), to_name));
  }

  // The names of a listing's entries, folders with a trailing "/".
  static std::vector<std::string> names(const ListResult& listing) {
    std::vector<std::string> out;
    if (!listing) return out;
    for (const auto& entry : listing->entries)
      out.push_back(entry.name + (entry.is_dir ? "/" : ""));
    return out;
  }
  // The tokens of the renewed sign-ins sent to the window, and the log lines (other events
  // dropped).
  std::pair<std::vector<Token>, std::vector<std::string>> events() {
    std::vector<EngineEventPair> pairs;
    events_rx_.drain(pairs);
    std::vector<Token> renewed;
    std::vector<std::string> lines;
    for (auto& [id, event] : pairs) {
      if (auto* sign_in = std::get_if<SignInRenewed>(&event)) {
        renewed.push_back(oauth_token_from_json(sign_in->secret).value_or(Token{}));
      } else if (auto* log = std::get_if<LogMessage>(&event)) {
        lines.push_back(log->text);
      }
    }
    return {renewed, lines};
  }
  static bool has_line(const std::vector<std::string>& lines, std::string_view line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  static std::size_t count_line(const std::vector<std::string>& lines, std::string_view line) {
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
  }

  std::shared_ptr<ManualCloudClock> clock_ = std::make_shared<ManualCloudClock>(kDriveStart);
  ScopedCloudClock scoped_clock_{clock_};
  core::Server site_;
  core::Credentials credentials_;
  test::TempDir local_;
  BackendT backend_;
};

}  // namespace quillon::engine::cloud::testing
