#include "engine/smb/backend.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/unicode.hpp"
#include "engine/net/connect.hpp"
#include "engine/smb/commands.hpp"
#include "engine/smb/sign_in.hpp"

namespace quillon::engine::smb {

namespace {

constexpr std::uint16_t kDefaultPort = 445;

struct StatusEntry {
  std::uint32_t status;
  std::string_view text;  // empty: the "error 0x..." form
  CommandResult result;
};

constexpr std::string_view kAccountBlocked =
    "the account can't sign in right now (disabled, expired or restricted)";

constexpr StatusEntry kStatusTable[] = {
    {0xC000000F, "not found", CommandResult::Failed},
    {0xC0000034, "not found", CommandResult::Failed},
    {0xC000003A, "not found", CommandResult::Failed},
    {0xC0000022, "access denied", CommandResult::Failed},
    {0xC0000035, "something with that name already exists", CommandResult::Failed},
    {0xC0000043, "the file is in use", CommandResult::Failed},
    {0xC000006D, "the server refused the user name or password", CommandResult::FailedFinal},
    {0xC000006F, kAccountBlocked, CommandResult::FailedFinal},
    {0xC0000070, kAccountBlocked, CommandResult::FailedFinal},
    {0xC0000071, kAccountBlocked, CommandResult::FailedFinal},
    {0xC0000072, kAccountBlocked, CommandResult::FailedFinal},
    {0xC0000193, kAccountBlocked, CommandResult::FailedFinal},
    {0xC0000224, kAccountBlocked, CommandResult::FailedFinal},
    {0xC000007F, "the share is full", CommandResult::Failed},
    {0xC00000BA, "it's a folder", CommandResult::Failed},
    {0xC00000CC, "the server has no share with that name", CommandResult::Failed},
    {0xC0000101, "the folder isn't empty", CommandResult::Failed},
    {0xC0000103, "it isn't a folder", CommandResult::Failed},
    {0xC00000C9, {}, CommandResult::TimedOut},
    {0xC0000128, {}, CommandResult::TimedOut},
    {0xC0000203, {}, CommandResult::TimedOut},
    {0xC000035C, {}, CommandResult::TimedOut},
};

const StatusEntry* find_status(std::uint32_t status) {
  for (const auto& entry : kStatusTable) {
    if (entry.status == status) return &entry;
  }
  return nullptr;
}

std::string trimmed(std::string_view text) {
  return std::string(core::trim_unicode_whitespace(text));
}

}  // namespace

BackendPtr new_smb_backend() { return std::make_unique<SmbBackend>(); }

// --- shared routines ---------------------------------------------------------------------

std::string smb_status_text(std::uint32_t status) {
  if (const auto* entry = find_status(status); entry && !entry->text.empty()) {
    return std::string(entry->text);
  }
  return fmt::format("error 0x{:08X}", status);
}

CommandResult smb_status_result(std::uint32_t status) {
  const auto* entry = find_status(status);
  return entry ? entry->result : CommandResult::Failed;
}

CommandResult smb_report_error(const CommandContext& ctx, std::string_view what,
                               const SmbError& error) {
  switch (error.kind) {
    case SmbError::Kind::Cancelled:
      return CommandResult::Cancelled;
    case SmbError::Kind::TimedOut:
      return CommandResult::TimedOut;
    case SmbError::Kind::Fault:
      send_log(ctx, core::LogKind::Error, fmt::format("{}: {}", what, error.text));
      return CommandResult::TimedOut;
    case SmbError::Kind::Refused:
      send_log(ctx, core::LogKind::Error, fmt::format("{}: {}", what, error.text));
      return CommandResult::Failed;
    case SmbError::Kind::Status:
      break;
  }
  send_log(ctx, core::LogKind::Error, fmt::format("{}: {}", what, smb_status_text(error.status)));
  return smb_status_result(error.status);
}

bool smb_error_drops_session(const SmbError& error) {
  switch (error.kind) {
    case SmbError::Kind::Fault:
    case SmbError::Kind::Cancelled:
    case SmbError::Kind::TimedOut:
      return true;
    case SmbError::Kind::Status:
      return smb_status_ends_session(error.status);
    case SmbError::Kind::Refused:
      break;
  }
  return false;
}

SharePath smb_split_share_path(const std::vector<std::string>& segments,
                               std::optional<std::string_view> name) {
  std::vector<std::string_view> parts(segments.begin(), segments.end());
  if (name) parts.push_back(*name);
  SharePath out;
  if (parts.empty()) return out;
  out.share = std::string(parts.front());
  for (std::size_t i = 1; i < parts.size(); ++i) {
    if (i > 1) out.inner += '\\';
    out.inner += parts[i];
  }
  return out;
}

bool smb_names_allowed(const std::vector<std::string>& segments,
                       std::optional<std::string_view> name) {
  const auto allowed = [](std::string_view part) {
    return part.find('\\') == std::string_view::npos && part.find('\0') == std::string_view::npos;
  };
  return std::all_of(segments.begin(), segments.end(), allowed) && (!name || allowed(*name));
}

SmbError smb_name_refused() {
  return SmbError::refused("names on SMB shares can't contain a backslash or a NUL character");
}

std::string smb_clean_host(std::string_view host) {
  std::string_view text = core::trim_unicode_whitespace(host);
  while (text.starts_with("smb://")) text.remove_prefix(6);
  while (text.starts_with("\\\\")) text.remove_prefix(2);
  while (!text.empty() && (text.back() == '\\' || text.back() == '/')) text.remove_suffix(1);
  while (!text.empty() && (text.front() == '[' || text.front() == ']')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == '[' || text.back() == ']')) text.remove_suffix(1);
  return std::string(text);
}

std::optional<NtlmIdentity> smb_sign_in_identity(const core::Server& server,
                                                 const core::Credentials& credentials) {
  const std::string user = trimmed(credentials.user);
  if (credentials.logon_type == core::LogonType::Anonymous || user.empty()) return std::nullopt;
  NtlmIdentity identity;
  identity.password = SecretString(credentials.password);
  if (const auto slash = user.find('\\'); slash != std::string::npos) {
    identity.domain = user.substr(0, slash);
    identity.user = user.substr(slash + 1);
  } else if (const auto at = user.find('@'); at != std::string::npos) {
    identity.user = user.substr(0, at);
    identity.domain = user.substr(at + 1);
  } else {
    identity.user = user;
    identity.domain = trimmed(core::server_get_extra_setting(server, "domain"));
    if (identity.domain.empty()) identity.domain = "WORKGROUP";
  }
  return identity;
}

// --- connect and disconnect --------------------------------------------------------------

Task<CommandResult> SmbBackend::connect(const CommandContext& ctx, const core::Server& server,
                                        const core::Credentials& credentials) {
  drop_session();
  const std::string host = smb_clean_host(server.host);
  const std::uint16_t port = server.port == 0 ? kDefaultPort : server.port;

  // The connection layer logs its own lines (and the time-out line); the failure is then
  // reported once more as the backend's own.
  auto connected = co_await connect_socket(ctx, host, port, server.bypass_proxy);
  if (std::holds_alternative<ConnectCancelled>(connected)) co_return CommandResult::Cancelled;
  if (const auto* failure = std::get_if<std::string>(&connected)) {
    if (cancel_requested(ctx)) co_return CommandResult::Cancelled;
    send_log(ctx, core::LogKind::Error, "Could not connect: " + *failure);
    co_return CommandResult::Failed;
  }
  session_ =
      std::make_unique<SmbSession>(std::move(std::get<TcpSocket>(connected)), host, ctx.events);

  // A failed negotiate or sign-in leaves no session behind.
  const auto failed = [&](const SmbError& error) {
    drop_session();
    if (error.kind == SmbError::Kind::Fault) {
      send_log(ctx, core::LogKind::Error, "Could not connect: " + error.text);
      return CommandResult::Failed;
    }
    const CommandResult result = smb_report_error(ctx, "Could not sign in", error);
    return result == CommandResult::Failed ? CommandResult::FailedFinal : result;
  };

  auto negotiated = co_await guarded(ctx, smb_negotiate(*session_, kSmbDialects));
  if (!negotiated) co_return failed(negotiated.error());
  const std::uint16_t d = session_->dialect;
  send_log(ctx, core::LogKind::Status,
           fmt::format("Connected, SMB {}.{}.{}", d >> 8, (d >> 4) & 0xF, d & 0xF));

  const auto identity = smb_sign_in_identity(server, credentials);
  auto signed_in =
      co_await guarded(ctx, smb_session_setup(*session_, identity ? &*identity : nullptr));
  if (!signed_in) co_return failed(signed_in.error());
  auto confirmed = co_await guarded(ctx, smb_validate_negotiate(*session_, kSmbDialects));
  if (!confirmed) co_return failed(confirmed.error());
  send_log(ctx, core::LogKind::Status,
           session_->signing.kind == SigningKind::None
               ? "Signed in as a guest, messages aren't signed"
               : "Signed in, messages are signed");
  // Shares that ask for encryption are refused (smb_tree_connect), so nothing travels
  // encrypted: say so rather than leave the user to guess.
  send_log(ctx, core::LogKind::Status, std::string(kSmbContentsNotEncrypted));
  co_return CommandResult::Ok;
}

Task<void> SmbBackend::disconnect(const CommandContext& ctx) {
  if (session_) {
    (void)co_await guarded(ctx, smb_request(*session_, command::kLogoff, 0, smb_empty_body(), 0));
  }
  drop_session();
  home_path_.reset();
}

Task<CommandResult> SmbBackend::chmod(const CommandContext& ctx, const core::ServerPath&,
                                      std::string_view, std::string_view) {
  send_log(ctx, core::LogKind::Error,
           "SMB shares use Windows permissions, which can't be changed here");
  co_return CommandResult::Unsupported;
}

Task<CommandResult> SmbBackend::raw_command(const CommandContext& ctx, std::string_view) {
  send_log(ctx, core::LogKind::Error, "This server type can't do that");
  co_return CommandResult::Unsupported;
}

}  // namespace quillon::engine::smb
