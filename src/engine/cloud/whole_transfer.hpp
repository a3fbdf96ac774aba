#pragma once
// The end of a transfer a service runs in one piece (the end-to-end encrypted drives find the
// item, seal or open its content and send it themselves): the failure as the service reads it,
// else "Transfer complete".
//
//   const auto done = co_await filen_download(ctx, request);
//   co_return cloud_whole_transfer_result(ctx, done, [&](const auto& e) { return fail(ctx, e); });
#include <expected>

#include "engine/cloud/helpers.hpp"

namespace quillon::engine::cloud {

template <class Error, class Fail>
CommandResult cloud_whole_transfer_result(const CommandContext& ctx,
                                          const std::expected<void, Error>& done, Fail&& fail) {
  if (!done) return fail(done.error());
  send_log(ctx, core::LogKind::Status, "Transfer complete");
  return CommandResult::Ok;
}

}  // namespace quillon::engine::cloud
