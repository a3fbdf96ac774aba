#pragma once
// The making of one folder on the server for an upload (a context that makes_upload_folders;
// elsewhere, a mkdir's, it changes nothing), so that a refusal of it is said once, as the
// folder's: where the server will not make it, the error lines its requests logged become one,
// "Could not create folder {path}: {their words}", and the folder is reported refused
// (report_folder_refused), so that the uploads lined up into it on the session fail with it,
// untried. Every place that makes a folder level by level (the base's mkdir chain, a service's
// own walk) makes each level through one; where one runs inside another (a service's
// make_folder that walks up itself), the innermost refusal is the one said.
//
//   FolderMaking making(ctx, folder);
//   auto made = co_await make_folder(making.context(), path, parent);
//   making.end(made ? CommandResult::Ok : made.error());
#include <memory>

#include "core/server_path.hpp"
#include "engine/context.hpp"

namespace quillon::engine::cloud {

class FolderMaking {
 public:
  FolderMaking(const CommandContext& ctx, core::ServerPath folder);
  FolderMaking(const FolderMaking&) = delete;
  FolderMaking& operator=(const FolderMaking&) = delete;

  // What the folder's requests run with: their errors held, their other lines sent.
  const CommandContext& context() const { return held_; }
  // The making's outcome. Failed and FailedFinal (the server's answer) refuse the folder;
  // anything else sends the held lines as they came.
  void end(CommandResult result);

 private:
  const CommandContext& ctx_;
  core::ServerPath folder_;
  CommandContext held_;
};

}  // namespace quillon::engine::cloud
