#pragma once
// The read-only backend of a published research dataset named by its DOI: the DOI is resolved
// through the handle interface, the hosting repository's file list is read once per connect,
// folders are listed from that list in memory and files are downloaded from their own
// addresses.
#include <string>
#include <string_view>
#include <vector>

#include "engine/cloud/read_only.hpp"
#include "engine/cloud/reply_items.hpp"

namespace quillon::engine::cloud::doi {

class DoiBackend final : public ReadOnlyBackend {
 public:
  DoiBackend() : ReadOnlyBackend(cloud_service(core::kProtocolDoi)) {}

  // The dataset's files as the last connect read them.
  const std::vector<DoiFile>& files() const { return files_; }

 protected:
  // The entries the dataset's file list holds below the folder; "Folder {path} not found" where
  // it holds none.
  Task<CloudResult<std::vector<DirEntry>>> list_folder(const CommandContext& ctx,
                                                       const core::ServerPath& folder) override;
  Task<CommandResult> configure(const CommandContext& ctx) override;
  Task<CommandResult> sign_in(const CommandContext& ctx) override;
  Task<CommandResult> prepare_download(const CommandContext& ctx, const TransferRequest& request,
                                       CloudDownload& download) override;

 private:
  std::vector<DoiFile> files_;
  std::string doi_;
};

// The entries of one folder of the dataset, in the order the files first name them: files at
// that depth, and one folder for each name that leads deeper. None when no file lies below it
// (the root always lists).
std::optional<std::vector<DirEntry>> doi_folder_entries(const std::vector<DoiFile>& files,
                                                        const std::vector<std::string>& folder);

}  // namespace quillon::engine::cloud::doi
