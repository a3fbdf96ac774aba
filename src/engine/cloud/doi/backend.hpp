#pragma once
// The read-only backend of a published research dataset named by its DOI: the DOI is resolved
// through the handle interface, the hosting repository's file list is read once per connect,
// folders are listed from that list in memory and files are downloaded from their own
// addresses. Every change is refused.
#include <string>
#include <string_view>
#include <vector>

#include "engine/cloud/cloud_backend.hpp"
#include "engine/cloud/reply_items.hpp"

namespace quillon::engine::cloud::doi {

extern const CloudService kDoiService;

class DoiBackend final : public CloudBackend {
 public:
  DoiBackend() : CloudBackend(kDoiService) {}

  Task<ListResult> list(const CommandContext& ctx, const core::ServerPath& path,
                        std::string_view text, bool refresh, bool typed, bool show_hidden) override;
  Task<CommandResult> mkdir(const CommandContext& ctx, const core::ServerPath& path) override;
  Task<CommandResult> delete_files(const CommandContext& ctx, const core::ServerPath& directory,
                                   const std::vector<std::string>& names) override;
  Task<CommandResult> rmdir(const CommandContext& ctx, const core::ServerPath& parent,
                            std::string_view name) override;
  Task<CommandResult> rename_item(const CommandContext& ctx, const core::ServerPath& from_dir,
                                  std::string_view from_name, const core::ServerPath& to_dir,
                                  std::string_view to_name) override;
  Task<CommandResult> chmod(const CommandContext& ctx, const core::ServerPath& directory,
                            std::string_view name, std::string_view permissions) override;

  // The dataset's files as the last connect read them.
  const std::vector<DoiFile>& files() const { return files_; }

 protected:
  // The DOI from the settings; the file list is emptied.
  Task<CommandResult> configure(const CommandContext& ctx) override;
  // Resolves the DOI and reads the repository's file list.
  Task<CommandResult> sign_in(const CommandContext& ctx) override;
  Task<CommandResult> download(const CommandContext& ctx, const TransferRequest& request) override;
  Task<CommandResult> upload(const CommandContext& ctx, const TransferRequest& request) override;

 private:
  Task<CommandResult> refuse_change(const CommandContext& ctx);

  std::vector<DoiFile> files_;
  std::string doi_;
};

// The entries of one folder of the dataset, in the order the files first name them: files at
// that depth, and one folder for each name that leads deeper. None when no file lies below it
// (the root always lists).
std::optional<std::vector<DirEntry>> doi_folder_entries(const std::vector<DoiFile>& files,
                                                        const std::vector<std::string>& folder);

}  // namespace quillon::engine::cloud::doi
