#pragma once
// The family base of the services that only read (DOI datasets, HTTP index pages): every change
// (upload, mkdir, rmdir, delete, rename, chmod) is refused before anything is sent or announced,
// with the service's read-only sentence (its record's `no_permissions`) logged as an error. A
// service of the family writes its sign-in, its listing and its downloads.
#include <string>
#include <string_view>
#include <vector>

#include "engine/cloud/cloud_backend.hpp"

namespace quillon::engine::cloud {

class ReadOnlyBackend : public CloudBackend {
 public:
  // Failed after the read-only sentence.
  Task<CommandResult> run_mkdir(const CommandContext& ctx, const core::ServerPath& path) final;
  Task<CommandResult> run_delete_files(const CommandContext& ctx, const core::ServerPath& directory,
                                       const std::vector<std::string>& names) final;
  Task<CommandResult> run_rmdir(const CommandContext& ctx, const core::ServerPath& parent,
                                std::string_view name) final;
  Task<CommandResult> run_chmod(const CommandContext& ctx, const core::ServerPath& directory,
                                std::string_view name, std::string_view permissions) final;

 protected:
  using CloudBackend::CloudBackend;

  // FailedFinal after the read-only sentence: the queue does not try the file again. The upload
  // is refused before the base's frame would announce it, so no closing line follows either.
  Task<CommandResult> upload(const CommandContext& ctx, const TransferRequest& request) final;
  Task<CommandResult> rename_item(const CommandContext& ctx, const core::ServerPath& from_dir,
                                  std::string_view from_name, const core::ServerPath& to_dir,
                                  std::string_view to_name) final;

 private:
  Task<CommandResult> refuse_change(const CommandContext& ctx, CommandResult result) const;
};

}  // namespace quillon::engine::cloud
