// The MEGA sign-in: the account's version from the pre-login, the password key and user hash
// (version 1 from the password in AES rounds, version 2 by PBKDF2 with the account's salt),
// the login (with a second factor when MEGA asks for one), the master key, the session id from
// the RSA-encrypted challenge, then the folder tree.
#include <fmt/format.h>

#include "engine/cloud/heavy_work.hpp"
#include "engine/cloud/mega/backend.hpp"
#include "engine/cloud/mega/session_key.hpp"
#include "engine/cloud/two_factor.hpp"

namespace quillon::engine::cloud::mega {

namespace {

// FailedFinal marks the failures of this sign-in that come from what MEGA answered or from a step
// that can't go on.
MegaError refused(const CommandContext& ctx, std::string text) {
  cloud_log_error(ctx, std::move(text));
  return CommandResult::FailedFinal;
}

// The pointer leads into the object itself, so it is good only while that reply lives unchanged.
// Null stands for no object, no such member or a member that isn't text; an empty string is still
// returned.
const std::string* text_member(const json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(name);
  return it != object.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// An error that carries no MEGA code, such as a CommandResult, matches none of the codes.
bool is_code(const MegaError& error, std::initializer_list<std::int64_t> codes) {
  const auto* code = std::get_if<MegaCode>(&error);
  if (code == nullptr) return false;
  for (const std::int64_t c : codes) {
    if (code->number == c) return true;
  }
  return false;
}

}  // namespace

// Takes the command by value so that the code can be added to it for a second try. Errors other
// than the ones named here go back to the caller unchanged.
Task<MegaResult<json>> MegaBackend::mega_login(const CommandContext& ctx, json command) {
  auto login = co_await mega_api_request(ctx, command);
  // The code is asked for only when MEGA answers -26, and only once: a second -26 falls into the
  // refusal below.
  if (!login && is_code(login.error(), {-26})) {
    auto code = co_await prompt_two_factor_code(ctx, "MEGA");
    if (!code) co_return std::unexpected(MegaError(code.error()));
    command["mfa"] = std::move(*code);
    login = co_await mega_api_request(ctx, command);
  }
  if (!login && is_code(login.error(), {-26, -9, -2})) {
    co_return std::unexpected(refused(
        ctx,
        "MEGA didn't accept the email address, password or code. Check them and connect again."));
  }
  co_return login;
}

// Each step needs the one before: the version picks the derivation, its hash logs in, its key
// opens the master key, and the master key opens the private key and then the nodes.
Task<MegaResult<void>> MegaBackend::mega_sign_in(const CommandContext& ctx) {
  const json command = json{{"a", "us0"}, {"user", email_}};
  auto prelogin = co_await mega_api_request(ctx, command);
  if (!prelogin) co_return std::unexpected(prelogin.error());
  // Stays 0 when "v" is missing or no integer, and is then refused like any unknown version.
  std::int64_t version = 0;
  if (prelogin->is_object()) {
    const auto v = prelogin->find("v");
    if (v != prelogin->end() && v->is_number_integer()) version = v->get<std::int64_t>();
  }
  if (version != 1 && version != 2) {
    co_return std::unexpected(refused(ctx, "This kind of MEGA account isn't supported"));
  }

  const SecretString password(credentials().password);
  json login{{"a", "us"}, {"user", email_}};
  std::optional<MegaPasswordKey> derived;
  if (version == 1) {
    // Named first: g++ 12 destroys a temporary inside a co_await expression twice.
    auto derive = [password, email = email_] {
      return mega_derive_password_v1(crypto::bytes_of(password.view()), email);
    };
    auto v1 = co_await cloud_run_heavy(ctx, std::move(derive));
    // This is a failure to run the work; version 1 has no failure of its own to check, while
    // version 2 below has both.
    if (!v1) co_return std::unexpected(MegaError(v1.error()));
    derived = std::move(*v1);
  } else {
    const std::string* salt_text = text_member(*prelogin, "s");
    auto salt = salt_text ? mega_base64_decode(*salt_text) : std::nullopt;
    // An empty salt is refused along with a missing or undecodable one, before the costly
    // derivation starts.
    if (!salt || salt->empty()) {
      co_return std::unexpected(refused(ctx, "MEGA sent no password salt for this account"));
    }
    auto derive = [password, salt = std::move(*salt)] {
      return mega_derive_password_v2(crypto::bytes_of(password.view()), salt);
    };
    auto v2 = co_await cloud_run_heavy(ctx, std::move(derive));
    if (!v2) co_return std::unexpected(MegaError(v2.error()));
    if (!*v2) {
      co_return std::unexpected(refused(ctx, "The password key couldn't be derived"));
    }
    derived = std::move(**v2);
    // Fresh random bytes for each version 2 login; version 1 sends no "sek".
    MegaKey session_key{};
    if (!crypto::random_bytes(session_key)) {
      co_return std::unexpected(refused(ctx, "The system's random generator failed"));
    }
    login["sek"] = mega_base64_encode(session_key);
  }
  // The login carries this hash and not the password; the other half of the derivation, the key,
  // is kept to unwrap the master key.
  login["uh"] = derived->user_hash;

  auto reply = co_await mega_login(ctx, std::move(login));
  if (!reply) co_return std::unexpected(reply.error());

  const std::string* wrapped = text_member(*reply, "k");
  auto master = wrapped ? mega_base64_decode(*wrapped) : std::nullopt;
  // The size is checked before the copy into the fixed-size master_key_.
  if (!master || master->size() != 16 || !mega_aes_ecb_decrypt(derived->key, *master)) {
    co_return std::unexpected(refused(ctx, "MEGA sent no master key"));
  }
  // Set here because mega_read_tree unwraps share and node keys with it. A failure further down
  // leaves it set.
  std::copy(master->begin(), master->end(), master_key_.begin());
  crypto::wipe(*master);

  const std::string* privk = text_member(*reply, "privk");
  const std::string* csid = text_member(*reply, "csid");
  if (privk == nullptr || csid == nullptr) {
    co_return std::unexpected(refused(ctx,
                                      "Couldn't decrypt the MEGA session. Accounts that "
                                      "haven't finished signing up in MEGA's app aren't "
                                      "supported."));
  }
  // The work holds copies of its own, so it doesn't depend on the reply it was read from.
  auto decrypt = [key = master_key_, privk = SecretString(*privk), csid = *csid] {
    return mega_decrypt_session_id(key, privk.view(), csid);
  };
  auto session = co_await cloud_run_heavy(ctx, std::move(decrypt));
  if (!session) co_return std::unexpected(MegaError(session.error()));
  // The outer result tells whether the work ran, the inner one whether the key and challenge were
  // usable. An inconsistent key gets its own message; the rest share the one for a missing "privk"
  // or "csid".
  if (!*session) {
    if (session->error() == MegaSessionFault::Inconsistent) {
      co_return std::unexpected(refused(ctx,
                                        "The account key MEGA sent doesn't hold together, "
                                        "so it wasn't used. Connect again; if it persists, "
                                        "the key may have been altered."));
    }
    co_return std::unexpected(refused(ctx,
                                      "Couldn't decrypt the MEGA session. Accounts that "
                                      "haven't finished signing up in MEGA's app aren't "
                                      "supported."));
  }
  session_id_ = std::move(**session);
  send_log(ctx, LogKind::Status, fmt::format("Signed in as {}", email_));
  // The sign-in succeeds only if the tree can be read too, although the message above is logged
  // before that.
  co_return co_await mega_read_tree(ctx);
}

}  // namespace quillon::engine::cloud::mega
