/*
 * Lets a test drive an asynchronous backend as plain steps: the helpers build an operation on a
 * pooled() context, hand it to the base's run() and return its result. seen_logs() moves new log
 * lines into all_logs_, and logged() searches that growing list, so a line stays findable until
 * forget_logs() empties it. A test that must tie a line to one step calls forget_logs() before
 * that step.
 */
#pragma once
// Shared pieces of the Azure Blob and Azure Files backend tests: a backend driven through the
// Backend interface from the test thread, remote paths, listing names and transfer requests.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cloud_fixture.hpp"
#include "core/server_path.hpp"
#include "engine/backend.hpp"
#include "support/partial_download.hpp"
#include "support/temp_dir.hpp"

namespace quillon::engine::cloud::testing {

// The text must parse as a Unix path: the parse result is dereferenced unchecked.
inline core::ServerPath remote(std::string_view text) {
  return *core::server_path_parse(text, core::ServerType::Unix);
}

class AzureBackendTest : public CloudTest {
 protected:
  CommandContext pooled() {
    CommandContext ctx = context();
    ctx.blocking = runtime_.handle()->blocking;
    return ctx;
  }

  CommandResult connect(Backend& backend, const core::Server& site,
                        const core::Credentials& credentials) {
    return run(backend.connect(pooled(), site, credentials));
  }

  ListResult list(Backend& backend, std::string_view folder) {
    return run(backend.list(pooled(), remote(folder), "", false, false, false));
  }

  // "name/" for folders, "name:size" for files, sorted.
  std::vector<std::string> listed(Backend& backend, std::string_view folder) {
    auto listing = list(backend, folder);
    EXPECT_TRUE(listing.has_value()) << folder;
    std::vector<std::string> out;
    // A failed listing has already failed the test; returning here avoids reading entries that
    // don't exist.
    if (!listing) return out;
    for (const auto& entry : listing->entries) {
      // A file without a size shows as 18446744073709551615, so it can't pass for an empty file.
      out.push_back(entry.is_dir ? entry.name + "/"
                                 : entry.name + ":" + std::to_string(entry.size.value_or(~0ull)));
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  CommandResult transfer(Backend& backend, bool upload, const std::filesystem::path& local,
                         std::string_view folder, std::string_view name, bool resume = false,
                         bool preserve_times = false) {
    TransferRequest request;
    request.local_path = local.string();
    request.remote_dir = remote(folder);
    request.remote_name = std::string(name);
    request.settings.upload = upload;
    request.settings.resume = resume;
    request.partial_mark = test::kDownloadMark;
    request.settings.preserve_times = preserve_times;
    return run(backend.transfer(pooled(), request));
  }

  bool logged(std::string_view part) {
    for (const auto& text : seen_logs()) {
      if (text.find(part) != std::string::npos) return true;
    }
    return false;
  }
  // Every log line so far, kept across calls.
  const std::vector<std::string>& seen_logs() {
    for (auto& text : log_texts()) all_logs_.push_back(std::move(text));
    return all_logs_;
  }
  void forget_logs() {
    // Pulls in lines still waiting in the base first; otherwise they would turn up after the
    // clear.
    seen_logs();
    all_logs_.clear();
  }

  test::TempDir local_;
  std::vector<std::string> all_logs_;
};

}  // namespace quillon::engine::cloud::testing
