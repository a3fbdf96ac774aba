/*
 * Holds back the error lines logged while one folder is made, then sends them on unchanged or
 * folds them into one line once the outcome is known. The copied context carries its own shared
 * log, so requests must run with that copy and be finished before the outcome is given.
 */
#include "engine/cloud/folder_making.hpp"

#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

#include "engine/cloud/request.hpp"

namespace quillon::engine::cloud {

FolderMaking::FolderMaking(const CommandContext& ctx, core::ServerPath folder)
    : ctx_(ctx), folder_(std::move(folder)), held_(ctx) {
  if (!ctx.makes_upload_folders) return;
  held_.held_log = std::make_shared<HeldLog>();
  held_.held_log->folder_making = true;
}

void FolderMaking::end(CommandResult result) {
  if (!ctx_.makes_upload_folders) return;
  HeldLog& held = *held_.held_log;
  std::vector<std::string> errors;
  bool said = false;
  {
    // The lines are swapped out under the lock and sent after it is released.
    const std::lock_guard lock(held.mutex);
    errors.swap(held.errors);
    said = held.folder_refused;
  }
  const bool refused = result == CommandResult::Failed || result == CommandResult::FailedFinal;
  if (!refused || said) {
    for (auto& text : errors) send_log(ctx_, core::LogKind::Error, std::move(text));
  } else {
    std::string words;
    for (const std::string& text : errors) {
      if (!words.empty()) words += "; ";
      words += text;
    }
    const std::string shown = core::server_path_display(folder_);
    cloud_log_error(ctx_, words.empty()
                              ? fmt::format("Could not create folder {}", shown)
                              : fmt::format("Could not create folder {}: {}", shown, words));
    report_folder_refused(ctx_, folder_);
  }
  // Marks the enclosing making, if there is one, which then forwards its lines instead of
  // reporting its own folder too.
  if (refused && ctx_.held_log && ctx_.held_log->folder_making) {
    const std::lock_guard lock(ctx_.held_log->mutex);
    ctx_.held_log->folder_refused = true;
  }
}

}  // namespace quillon::engine::cloud
