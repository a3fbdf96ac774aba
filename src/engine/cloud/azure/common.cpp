#include "engine/cloud/azure/common.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/base64.hpp"

namespace quillon::engine::cloud::azure {

bool azure_is_visible_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
}

std::optional<std::uint64_t> azure_parse_decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9' || value > (UINT64_MAX - 9) / 10) return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

std::optional<engine::SecretBytes> azure_decode_account_key(std::string_view text) {
  engine::SecretBytes bytes(core::base64_decoded_size_bound(text.size()));
  const auto length = core::base64_decode_to(text, {}, bytes.data());
  if (!length || *length == 0) return std::nullopt;
  bytes.resize(*length);
  return bytes;
}

CommandResult azure_transfer_closing_line(const CommandContext& ctx, CommandResult result) {
  if (result == CommandResult::Cancelled) {
    send_log(ctx, core::LogKind::Error, "Transfer cancelled");
  } else if (result == CommandResult::Ok) {
    send_log(ctx, core::LogKind::Status, "Transfer complete");
  } else {
    send_log(ctx, core::LogKind::Error, "Transfer failed");
  }
  return result;
}

Task<CommandResult> azure_delete_names(const CommandContext& ctx, const core::ServerPath& directory,
                                       const std::vector<std::string>& names,
                                       AzureDeleteOne delete_one) {
  bool failed = false;
  for (const auto& name : names) {
    send_log(ctx, core::LogKind::Status,
             fmt::format("Deleting {}", core::server_path_format_file(directory, name)));
    auto done = co_await delete_one(name);
    if (done) continue;
    const auto kind = done.error();
    if (kind == CloudErrorKind::CriticalError || kind == CloudErrorKind::Cancelled ||
        kind == CloudErrorKind::Disconnected) {
      co_return to_command_result(kind);
    }
    failed = true;
  }
  co_return failed ? CommandResult::Failed : CommandResult::Ok;
}

}  // namespace quillon::engine::cloud::azure
