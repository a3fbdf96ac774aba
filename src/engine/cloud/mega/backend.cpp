/*
 * Sets up the MEGA connection, carries each command to the server and turns failures into log
 * lines and results. configure must run before any command, since it sets the API address and
 * clears the old session; sign_in then runs the login. mega_api_request adds the session id once
 * there is one, and repeats a command after a proof of work or a busy answer. Errors travel up
 * either as a result already logged or as a bare MEGA number. fail gives such a number its
 * sentence and decides whether the client is dropped.
 */
#include "engine/cloud/mega/backend.hpp"

#include <fmt/format.h>

#include <limits>

#include "core/unicode.hpp"
#include "engine/cloud/address_parts.hpp"
#include "engine/cloud/clock.hpp"
#include "engine/cloud/header_values.hpp"
#include "engine/cloud/heavy_work.hpp"
#include "engine/cloud/http_address.hpp"
#include "engine/cloud/log_lines.hpp"
#include "engine/cloud/mega/proof_of_work.hpp"
#include "engine/cloud/reply_body.hpp"

namespace quillon::engine::cloud::mega {

MegaBackend::MegaBackend() : WholeTransferBackend(cloud_service(core::kProtocolMega)) {}

// The master key and session id are overwritten first, so that they don't linger in freed memory.
MegaBackend::~MegaBackend() {
  crypto::wipe(master_key_);
  crypto::wipe(session_id_);
}

std::string mega_api_base(std::string_view host, std::uint16_t port) {
  return cloud_service_base_url(host, port, kMegaApiHost);
}

// --- Errors ---------------------------------------------------------------------------------

CommandResult mega_report_error(const CommandContext& ctx, const MegaError& error) {
  // This failure was logged where it arose; going on would log it twice.
  if (const auto* kind = std::get_if<CommandResult>(&error)) return *kind;
  const std::int64_t code = std::get<MegaCode>(error).number;
  std::string text;
  CommandResult kind = CommandResult::Failed;
  switch (code) {
    case -2:
      text = "MEGA rejected the request as invalid";
      break;
    // A -3 from mega_api_request has already used up the attempts there, while -18 is not retried
    // at all. TimedOut makes fail drop the client, so the next command begins with a new sign-in.
    case -3:
    case -18:
      text = "MEGA is busy, try again in a moment";
      kind = CommandResult::TimedOut;
      break;
    case -4:
      text = "MEGA is limiting requests, try again later";
      kind = CommandResult::TimedOut;
      break;
    // These have no sentence of their own and get the general one with the number below; only
    // their kind differs from the default.
    case -6:
    case -19:
      kind = CommandResult::TimedOut;
      break;
    case -9:
      text = "MEGA couldn't find the item";
      break;
    case -11:
      text = "MEGA refused access to the item";
      break;
    case -12:
      text = "The item already exists on MEGA";
      break;
    case -14:
      text = "MEGA couldn't decrypt the item";
      break;
    case -15:
      text = "The MEGA session has expired, connect again";
      kind = CommandResult::FailedFinal;
      break;
    case -16:
      text = "This MEGA account is blocked";
      kind = CommandResult::FailedFinal;
      break;
    case -17:
    case -24:
      text = "Your MEGA storage or transfer quota is used up";
      kind = CommandResult::FailedFinal;
      break;
    case -26:
      text = "MEGA needs a two-factor authentication code";
      break;
    default:
      break;
  }
  if (text.empty()) text = fmt::format("MEGA returned error {}", code);
  cloud_log_error(ctx, std::move(text));
  return kind;
}

// The result of a failed operation: mega_report_error, and the client dropped for
// FailedFinal and TimedOut, so that the engine signs in again before the next command.
CommandResult MegaBackend::fail(const CommandContext& ctx, const MegaError& error) {
  const CommandResult kind = mega_report_error(ctx, error);
  if (kind == CommandResult::FailedFinal || kind == CommandResult::TimedOut) drop_client();
  return kind;
}

// --- Connection -----------------------------------------------------------------------------

Task<CommandResult> MegaBackend::configure(const CommandContext& ctx) {
  api_base_ = mega_api_base(site().host, site().port);
  // Wiped before clear, which only sets the length to zero and may leave the characters in memory.
  // With the id empty, the sign-in's first request carries no old session.
  crypto::wipe(session_id_);
  session_id_.clear();
  // A user name of nothing but spaces counts as empty.
  const std::string_view user = core::trim_unicode_whitespace(credentials().user);
  if (user.empty()) {
    cloud_log_error(ctx, "Enter the email address of your MEGA account");
    co_return CommandResult::FailedFinal;
  }
  email_ = core::utf8_to_lower(user);
  cloud_log_opening(ctx, cloud_split_address(api_base_).rest);
  co_return CommandResult::Ok;
}

Task<CommandResult> MegaBackend::sign_in(const CommandContext& ctx) {
  auto signed_in = co_await mega_sign_in(ctx);
  if (signed_in) co_return CommandResult::Ok;
  co_return fail(ctx, signed_in.error());
}

// The base class disconnects while the session id is still there; only then is it forgotten. The
// node table goes too, so that no path is answered from the old tree.
Task<void> MegaBackend::disconnect(const CommandContext& ctx) {
  co_await CloudBackend::disconnect(ctx);
  crypto::wipe(session_id_);
  session_id_.clear();
  nodes_.clear();
}

// --- The command API ------------------------------------------------------------------------

namespace {

// Expects an integer. The outer optional says whether the number is usable, the inner result
// whether it means success. A 5 inside an array gives 5, a bare 5 gives null, and -9 gives
// MegaCode -9 either way.
std::optional<MegaResult<json>> integer_answer(const json& value, bool bare) {
  if (value.is_number_unsigned()) {
    if (value.get<std::uint64_t>() >
        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return MegaResult<json>(bare ? json() : value);
  }
  const std::int64_t number = value.get<std::int64_t>();
  if (number < 0) return MegaResult<json>(std::unexpected(MegaError(MegaCode{number})));
  return MegaResult<json>(bare ? json() : value);
}

}  // namespace

// Only the first element is read, as each request posts a single command. So [-3] is the error -3,
// and [{...}] gives the object. An object or string outside an array is not understood.
std::optional<MegaResult<json>> mega_classify_reply(const json& reply) {
  if (reply.is_array()) {
    if (reply.empty()) return std::nullopt;
    const json& first = reply.front();
    // Without this line a fraction would fall through to the last return and pass for a result.
    if (first.is_number_float()) return std::nullopt;
    if (first.is_number_integer()) return integer_answer(first, false);
    return MegaResult<json>(first);
  }
  if (reply.is_number_integer()) return integer_answer(reply, true);
  return std::nullopt;
}

Task<MegaResult<json>> MegaBackend::mega_api_request(const CommandContext& ctx,
                                                     const json& command) {
  if (!http_client()) co_return std::unexpected(MegaError(CommandResult::NotConnected));
  // Built once, so each attempt posts the same bytes. Invalid UTF-8 is replaced, where the
  // library's default would throw.
  const std::string body =
      json::array({command}).dump(-1, ' ', false, json::error_handler_t::replace);
  std::optional<std::string> hashcash;
  // Proofs of work and busy answers draw on the same count: after two proofs, four attempts are
  // left.
  for (unsigned attempt = 0;; ++attempt) {
    // Reached when the last attempt also ended in a proof of work; it is then reported as busy. A
    // busy answer on the last attempt returns from the bottom of the loop instead.
    if (attempt >= kMegaAttempts) co_return std::unexpected(MegaError(MegaCode{-3}));
    // Fetched anew each time, because the client may have been dropped during a wait or a proof.
    const HttpClientPtr client = http_client();
    if (!client) co_return std::unexpected(MegaError(CommandResult::NotConnected));
    // Raised for each attempt, not each command, so a repeat goes out under a new id.
    ++request_counter_;
    std::string url = fmt::format("{}/cs?id={}", api_base_, request_counter_);
    if (!session_id_.empty()) url += fmt::format("&sid={}", session_id_);
    HttpRequest post = client->post(url);
    // The session id in the query, or the sign-in's proofs in the body.
    post.body(body, "application/json").mark_secret();
    // Once worked out, the proof stays on the later attempts too, including those after a busy
    // answer.
    if (hashcash) post.header("X-Hashcash", *hashcash);
    auto reply = co_await cloud_send_request(ctx, std::move(post));
    if (!reply) co_return std::unexpected(MegaError(reply.error()));
    // A 402 without a readable challenge falls through to the ordinary status check.
    if (reply->status() == 402) {
      if (const std::string challenge = cloud_visible_header(*reply, "X-Hashcash");
          mega_read_hashcash(challenge)) {
        auto answer = co_await mega_proof_of_work(ctx, challenge);
        if (!answer) co_return std::unexpected(answer.error());
        hashcash = std::move(*answer);
        continue;
      }
    }
    auto checked = co_await cloud_check_status(std::move(*reply), ctx);
    if (!checked) co_return std::unexpected(MegaError(checked.error()));
    auto text = co_await cloud_read_body(std::move(*checked), ctx);
    if (!text) co_return std::unexpected(MegaError(text.error()));
    const auto parsed = cloud_parse_json_text(*text);
    if (!parsed) {
      cloud_log_error(ctx, "MEGA's reply isn't valid JSON");
      co_return std::unexpected(MegaError(CommandResult::Failed));
    }
    auto answer = mega_classify_reply(*parsed);
    if (!answer) {
      cloud_log_error(ctx, "MEGA's reply wasn't understood");
      co_return std::unexpected(MegaError(CommandResult::Failed));
    }
    // Only -3 is retried; other numbers go back unlogged for the caller to report. The waits are
    // 250, 500, 1000, 2000 and 4000 ms, 7.75 seconds in all, and a sixth -3 is returned as it is.
    if (!*answer && answer->error() == MegaError(MegaCode{-3}) && attempt + 1 < kMegaAttempts) {
      if (!co_await cloud_wait(ctx, std::chrono::milliseconds(250 << attempt))) {
        co_return std::unexpected(MegaError(CommandResult::Cancelled));
      }
      continue;
    }
    co_return std::move(*answer);
  }
}

Task<MegaResult<std::string>> MegaBackend::mega_proof_of_work(const CommandContext& ctx,
                                                              std::string_view header) {
  // Dereferenced without a check: the caller must have read the same header successfully, as
  // mega_api_request does.
  const MegaHashcash challenge = *mega_read_hashcash(header);
  send_log(ctx, LogKind::Status, "MEGA asked for a proof of work, working it out\u2026");
  // Judged from the easiness alone, before any work starts.
  if (!mega_proof_within_limit(challenge.easiness)) {
    cloud_log_error(ctx, fmt::format("MEGA asked for a proof of work that would take more than "
                                     "two minutes (easiness {}), so Quillon stopped",
                                     challenge.easiness));
    co_return std::unexpected(MegaError(CommandResult::Failed));
  }
  // The solver owns what it reads; a cancelled wait leaves it to stop at its next candidate.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  // Named first: g++ 12 destroys a temporary inside a co_await expression twice.
  auto solve = [stop, challenge] {
    return mega_solve_proof_of_work(challenge.token, challenge.easiness, *stop);
  };
  auto solved = co_await cloud_run_heavy(ctx, std::move(solve));
  // Set however the wait ended. After a finished search it changes nothing; after a cancelled one
  // it is what ends the solver.
  stop->store(true);
  // There are two layers: an error here means the run itself failed or was cancelled, an empty
  // value below means that the search ended without an answer.
  if (!solved) co_return std::unexpected(MegaError(solved.error()));
  if (!*solved) {
    cloud_log_error(ctx, "The proof of work MEGA asked for found no answer");
    co_return std::unexpected(MegaError(CommandResult::Failed));
  }
  co_return fmt::format("1:{}:{}", challenge.token, **solved);
}

}  // namespace quillon::engine::cloud::mega
