// Connecting: the saved session reused when the site holds one, else the SRP exchange with the
// password (a two-factor code and a mailbox password asked for when the account needs them),
// the account's keys unlocked, the session saved into the site, the main share opened.
#include <fmt/format.h>

#include <array>

#include "core/base64.hpp"
#include "core/unicode.hpp"
#include "engine/cloud/address_parts.hpp"
#include "engine/cloud/http_address.hpp"
#include "engine/cloud/protondrive/account_keys.hpp"
#include "engine/cloud/protondrive/backend.hpp"
#include "engine/cloud/protondrive/blocking_job.hpp"
#include "engine/cloud/protondrive/srp/proof.hpp"

namespace quillon::engine::cloud::protondrive {

namespace {

// Ends both prompts that ask for the account password.
constexpr std::string_view kThirdParty =
    "(Quillon is a third-party application not officially supported by Proton.)";

// Both the HTTP status and the code inside the body have to report success, so a 200 reply that
// carries an error code still counts as a failure.
bool sign_in_ok(const std::uint16_t status, const json& value) {
  return status >= 200 && status <= 299 && proton_code_ok(value);
}

}  // namespace

// White space goes first, then the trailing slashes, so " host// " becomes "host". A host that is
// blank or only slashes falls back to the default host; the port is passed on in either case.
std::string ProtonDriveBackend::site_base_url(std::string_view host, std::uint16_t port,
                                              std::string_view default_host) {
  std::string_view text = core::trim_unicode_whitespace(host);
  while (text.ends_with('/')) text.remove_suffix(1);
  return cloud_site_base_url(text.empty() ? default_host : text, port);
}

// A key set in the configuration wins over the site's own setting. password_sign_in hands the
// result to the proof job, which checks the server's modulus against it.
std::string ProtonDriveBackend::modulus_key() const {
  if (!config_.modulus_key.empty()) return config_.modulus_key;
  return core::server_get_extra_setting(site(), "modulus_key");
}

// Decides which text sign_in will see as the password, then empties the per-connection state and
// sets up a new key ring. It has to run before sign_in, which reads account_name_ and password_
// from here.
Task<CommandResult> ProtonDriveBackend::configure(const CommandContext& ctx) {
  // Every connect starts from the empty record: nothing of an earlier connection is reused but
  // the session text saved into the site, which a reconnect given the site's older password
  // text takes in its place.
  const bool same_site = site_server_ && *site_server_ == site() &&
                         account_name_ == credentials().user &&
                         given_password_ == credentials().password && !saved_text_.empty();
  // Example: a site given the password "pw" connects and its session text is saved. A reconnect
  // still given "pw" for the same server and user gets the saved text instead; a changed user or
  // password gets the new credentials and drops the saved text.
  password_ = same_site ? saved_text_ : credentials().password;
  if (!same_site) {
    given_password_ = credentials().password;
    saved_text_.clear();
  }
  session_ = Session{};
  volume_id_.clear();
  share_address_id_.clear();
  share_creator_email_.clear();
  home_path_.reset();
  root_node_.reset();
  node_cache_.clear();
  children_cache_.clear();
  address_keys_.clear();
  address_ids_.clear();
  // A failure here returns before site_server_ and account_name_ are updated. For a changed site
  // that does no harm to the next comparison, since saved_text_ is already empty and the next call
  // counts as a new site again.
  auto ring = Keyring::create();
  if (!ring) {
    cloud_log_error(ctx, fmt::format("Could not set up the connection: {}", ring.error()));
    co_return CommandResult::FailedFinal;
  }
  keyring_ = std::move(*ring);
  base_url_ = site_base_url(site().host, site().port, config_.default_api_host);
  // Remembered together with account_name_ for the same_site comparison of the next configure.
  site_server_ = site();
  account_name_ = credentials().user;
  // Only the exact value "0" turns this off; other values leave it on.
  report_original_size_ = core::server_get_extra_setting(site(), "original_size") != "0";
  co_return CommandResult::Ok;
}

// Tries the saved session first and falls back to the password, then makes sure there is a
// client_uid and opens the main share. The share comes last because it needs the address keys that
// load_account_keys fills in on either path.
Task<CommandResult> ProtonDriveBackend::sign_in(const CommandContext& ctx) {
  const std::string account(core::trim_unicode_whitespace(account_name_));
  if (account.empty()) {
    cloud_log_error(ctx, "Enter your Proton account name or email address");
    co_return CommandResult::FailedFinal;
  }
  bool signed_in = false;
  // password_ holds either a real password or a saved session text; parsing it is what tells them
  // apart.
  if (auto saved = proton_read_session(password_)) {
    session_ = std::move(*saved);
    // nullopt means that no password is at hand: the passphrase already in the session is used and
    // no salt is fetched.
    const CommandResult keys = co_await load_account_keys(ctx, std::nullopt);
    if (keys == CommandResult::Ok) {
      signed_in = true;
    } else if (keys != CommandResult::FailedFinal) {
      // Only FailedFinal leads to the password prompt. A cancelled or otherwise failed attempt is
      // returned as it is, so that a passing problem doesn't make the user type the password
      // again.
      co_return keys;
    } else {
      auto typed = co_await ask_user(
          ctx,
          fmt::format("Your Proton session has ended. Enter your Proton password to sign in "
                      "again. {}",
                      kThirdParty),
          "Password:", false);
      if (!typed) co_return typed.error();
      // session_ still holds the old session here, which lets password_sign_in carry its
      // client_uid over to the new one.
      password_ = std::move(*typed);
    }
  } else if (password_.empty()) {
    auto typed = co_await ask_user(ctx, fmt::format("Enter your Proton password. {}", kThirdParty),
                                   "Password:", false);
    if (!typed) co_return typed.error();
    password_ = std::move(*typed);
  }
  if (!signed_in) {
    // password_ is passed by reference into the coroutine, so it must stay untouched until the
    // call has finished. It is wiped before the result is looked at, which covers failed sign-ins
    // too.
    const CommandResult result = co_await password_sign_in(ctx, account, password_);
    crypto::wipe(password_);
    password_.clear();
    if (result != CommandResult::Ok) co_return result;
  }

  // Reached after a first sign-in, or with a saved text that had no client_uid. Twelve random
  // bytes give the 24 hex digits. The session is saved again because the text saved earlier lacks
  // this value.
  if (session_.client_uid.empty()) {
    std::array<std::uint8_t, 12> id{};
    if (!crypto::random_bytes(id)) {
      cloud_log_error(ctx, "The system's random generator failed");
      co_return CommandResult::Failed;
    }
    session_.client_uid = "quillon-" + crypto::hex_lower(id);
    save_session(ctx);
  }
  const CommandResult share = co_await open_main_share(ctx);
  if (share != CommandResult::Ok) co_return share;
  send_log(ctx, LogKind::Status, "Signed in");
  // Set only once the share is open; configure resets it at the start of each connect.
  home_path_ = core::server_path_root(core::ServerType::Unix);
  co_return CommandResult::Ok;
}

// Runs the SRP exchange: ask for the account's parameters, compute the proof, send it, check the
// server's own proof, pass the second factor, then unlock the keys. The session is saved only at
// the very end, so an attempt that stops on the way leaves no half-finished session in the site.
Task<CommandResult> ProtonDriveBackend::password_sign_in(const CommandContext& ctx,
                                                         const std::string& account,
                                                         const std::string& password) {
  // Copied before the reset below, which drops the old tokens along with everything else in the
  // session.
  const std::string client_uid = session_.client_uid;
  session_ = Session{};
  send_log(ctx, LogKind::Status, "Signing in to Proton\u2026");
  const json info_body = {{"Username", account}};
  auto info = co_await post_json(ctx, "/auth/v4/info", info_body);
  if (!info) co_return info.error();

  // The job captures its inputs by value, with the password in its own SecretString. A reply
  // without a version gives -1, which proton_hash_password refuses because it takes only 3 and 4.
  auto job = [modulus = proton_json_text(*info, "Modulus"), key = modulus_key(),
              password = SecretString(password),
              version = proton_json_int(*info, "Version").value_or(-1),
              salt = proton_json_text(*info, "Salt"),
              ephemeral = proton_json_text(*info, "ServerEphemeral")] {
    return proton_sign_in_proof(modulus, key, password.view(), version, salt, ephemeral);
  };
  auto proof = co_await run_job(ctx, std::move(job));
  // There are two layers of result: the outer one is empty when the job itself didn't complete,
  // the inner one carries an error text from the proof computation.
  if (!proof) co_return cancel_requested(ctx) ? CommandResult::Cancelled : CommandResult::Failed;
  if (!*proof) {
    cloud_log_error(ctx, proof->error());
    co_return CommandResult::FailedFinal;
  }

  const json auth_body = {{"Username", account},
                          {"ClientEphemeral", core::base64_encode((*proof)->client_ephemeral)},
                          {"ClientProof", core::base64_encode((*proof)->client_proof)},
                          {"SRPSession", proton_json_text(*info, "SRPSession")}};
  // The status and body are examined here so that code 8002 can get its own message before the
  // general error handling.
  auto auth = co_await api_call(ctx, "POST", "/auth/v4", &auth_body);
  if (!auth) co_return auth.error();
  if (!sign_in_ok(auth->status, auth->value)) {
    if (proton_json_int(auth->value, "Code") == 8002) {
      cloud_log_error(ctx, "Wrong Proton account name or password");
      co_return CommandResult::FailedFinal;
    }
    const CommandResult kind = proton_api_error(ctx, auth->status, auth->value);
    // A plain Failed is raised to FailedFinal; the other kinds pass through unchanged.
    co_return kind == CommandResult::Failed ? CommandResult::FailedFinal : kind;
  }
  // The exchange proves both sides: the server must return the value that proton_srp_proof
  // computed in advance. This comes before the tokens are stored and before a two-factor code or
  // mailbox password is asked for, so a server that fails it gets neither. A missing or
  // undecodable proof is compared as an empty string.
  const auto server_proof =
      core::base64_decode(proton_json_text(auth->value, "ServerProof")).value_or(std::string());
  if (!crypto::constant_time_equal(crypto::bytes_of(server_proof),
                                   ByteView((*proof)->expected_server_proof))) {
    cloud_log_error(ctx,
                    "The server couldn't prove it knows your password, so sign-in was stopped");
    co_return CommandResult::FailedFinal;
  }
  // The marker 1 is what proton_read_session later insists on. The key passphrase stays empty
  // until load_account_keys derives it.
  session_ = Session{1,
                     proton_json_text(auth->value, "UID"),
                     proton_json_text(auth->value, "AccessToken"),
                     proton_json_text(auth->value, "RefreshToken"),
                     {},
                     client_uid};

  // A bit mask: 1 stands for the authenticator code and 2 for the security key. With 3 both are
  // set up and the code is asked for, since that branch is tested first; with 2 alone sign-in has
  // to stop; a missing value counts as 0, no second factor.
  const std::int64_t factors =
      proton_json_int(proton_json_member(auth->value, "2FA"), "Enabled").value_or(0);
  if ((factors & 1) != 0) {
    auto code = co_await ask_user(
        ctx, "Enter the six-digit code from your authenticator app for your Proton account.",
        "Two-factor code:", true);
    if (!code) co_return code.error();
    const json body = {{"TwoFactorCode", std::string(core::trim_unicode_whitespace(*code))}};
    auto reply = co_await api_call(ctx, "POST", "/auth/v4/2fa", &body);
    if (!reply) co_return reply.error();
    if (!sign_in_ok(reply->status, reply->value)) {
      cloud_log_error(ctx, "The two-factor code wasn't accepted. Try again with a new code.");
      co_return CommandResult::FailedFinal;
    }
  } else if ((factors & 2) != 0) {
    cloud_log_error(ctx,
                    "This account signs in with a security key, which Quillon can't use. Add an "
                    "authenticator app as a second factor in your Proton account settings.");
    co_return CommandResult::FailedFinal;
  }

  // With a single password the sign-in password also unlocks the keys. In mode 2 it is replaced by
  // the mailbox password, taken from the site's setting or, if that is empty, asked for.
  std::string key_password = password;
  if (proton_json_int(auth->value, "PasswordMode") == 2) {
    key_password = core::server_get_extra_setting(site(), "mailbox_password");
    if (key_password.empty()) {
      auto typed = co_await ask_user(
          ctx,
          "This Proton account uses a separate mailbox password. Enter it to unlock your "
          "files.",
          "Mailbox password:", false);
      if (!typed) co_return typed.error();
      key_password = std::move(*typed);
    }
  }
  const CommandResult keys = co_await load_account_keys(ctx, key_password);
  // Wiped before the result is checked, so that the failing path doesn't skip it.
  crypto::wipe(key_password);
  if (keys != CommandResult::Ok) co_return keys;
  // Comes after the keys are unlocked, when salted_key_pass is filled in and known to open them; a
  // later connect can then do without the password.
  save_session(ctx);
  co_return CommandResult::Ok;
}

// Given a password, it derives the key passphrase into the session first; given none, it relies on
// the one already there. Both ways then share the second half, which unlocks the user and address
// keys with the passphrase taken from the session.
Task<CommandResult> ProtonDriveBackend::load_account_keys(
    const CommandContext& ctx, const std::optional<std::string>& key_password) {
  auto users = co_await get_json(ctx, "/core/v4/users");
  if (!users) co_return users.error();
  // A copy of the key list, since it is needed here to pick the primary key and is later moved
  // into the unlock job.
  json user_keys = proton_json_member(proton_json_member(*users, "User"), "Keys");

  if (key_password) {
    std::string primary_id;
    if (user_keys.is_array() && !user_keys.empty()) {
      // The first key stands in unless one is flagged: for keys A and B with B flagged Primary the
      // salt of B is used, with no flag at all the salt of A.
      const json* primary = &user_keys.front();
      for (const json& item : user_keys) {
        if (proton_json_flag(item, "Primary")) {
          primary = &item;
          break;
        }
      }
      primary_id = proton_json_text(*primary, "ID");
    }
    auto salts = co_await get_json(ctx, "/core/v4/keys/salts");
    if (!salts) co_return salts.error();
    // Each key has its own salt, so the entry is looked up by the ID of the chosen key rather than
    // by position.
    const json* entry = proton_find_by_id(proton_json_member(*salts, "KeySalts"), primary_id);
    if (entry == nullptr) {
      cloud_log_error(ctx, "Proton didn't send the salt for your account key");
      co_return CommandResult::FailedFinal;
    }
    // The bcrypt run is slow by design, so it goes through run_job like the sign-in proof.
    auto job = [password = SecretString(*key_password),
                salt = proton_json_text(*entry, "KeySalt")] {
      return proton_key_passphrase(password.view(), salt);
    };
    auto derived = co_await run_job(ctx, std::move(job));
    if (!derived)
      co_return cancel_requested(ctx) ? CommandResult::Cancelled : CommandResult::Failed;
    if (!*derived) {
      cloud_log_error(ctx, derived->error());
      co_return CommandResult::Failed;
    }
    // Kept as base64 because the session text stores it as a JSON string.
    session_.salted_key_pass = core::base64_encode((*derived)->view());
  }

  auto addresses = co_await get_json(ctx, "/core/v4/addresses");
  if (!addresses) co_return addresses.error();
  SecretBytes passphrase;
  // If the stored value doesn't decode, the passphrase stays empty and the unlock job is left to
  // report the outcome. The decoded copy is wiped once its bytes are in the SecretBytes.
  if (auto decoded = core::base64_decode(session_.salted_key_pass)) {
    passphrase.assign(decoded->begin(), decoded->end());
    crypto::wipe(*decoded);
  }
  // user_keys and passphrase are moved into the job and must not be used after this point.
  auto job = [ring = keyring_, user_keys = std::move(user_keys),
              items = proton_json_member(*addresses, "Addresses"),
              passphrase = std::move(passphrase)] {
    return proton_unlock_account_keys(ring, user_keys, items, passphrase);
  };
  auto unlocked = co_await run_job(ctx, std::move(job));
  if (!unlocked) co_return cancel_requested(ctx) ? CommandResult::Cancelled : CommandResult::Failed;
  if (!*unlocked) {
    cloud_log_error(ctx, unlocked->error());
    // For a saved session this FailedFinal is what makes sign_in ask for the password; during a
    // password sign-in it ends the attempt.
    co_return CommandResult::FailedFinal;
  }
  // Replaced only after a successful unlock. open_main_share looks its key up in address_keys_.
  address_keys_ = std::move((*unlocked)->address_keys);
  address_ids_ = std::move((*unlocked)->address_ids);
  co_return CommandResult::Ok;
}

// Walks down a chain in which each key opens the next: the address key decrypts the share's
// passphrase, the passphrase unlocks the share key, and the share key unlocks the root folder's
// node. It needs address_keys_ from load_account_keys.
Task<CommandResult> ProtonDriveBackend::open_main_share(const CommandContext& ctx) {
  auto reply = co_await api_call(ctx, "GET", "/drive/v2/shares/my-files");
  if (!reply) co_return reply.error();
  if (!sign_in_ok(reply->status, reply->value)) {
    // Either sign is enough to tell an account without a Drive from other failures, which go
    // through the general error handling.
    if (reply->status == 404 || proton_json_int(reply->value, "Code") == 2501) {
      cloud_log_error(ctx,
                      "This account has no Proton Drive yet. Open Proton Drive in a browser once "
                      "to set it up, then try again.");
      co_return CommandResult::FailedFinal;
    }
    co_return proton_api_error(ctx, reply->status, reply->value);
  }
  const json& share = proton_json_member(reply->value, "Share");
  const std::string address = proton_json_text(share, "AddressID");
  const auto found = address_keys_.find(address);
  // An address that is unknown and one whose key list came out empty are treated alike, as neither
  // leaves a key to decrypt with.
  if (found == address_keys_.end() || found->second.empty()) {
    cloud_log_error(ctx, "None of your address keys can open your Proton Drive");
    co_return CommandResult::FailedFinal;
  }
  const KeyList& keys = found->second;
  // No signature is checked while decrypting because it comes as a separate field. It is verified
  // right below, over the decrypted passphrase and with the same address keys, before the
  // passphrase is used to unlock the share key.
  auto passphrase =
      proton_decrypt_message(keys, proton_json_text(share, "Passphrase"), SignatureCheck::none());
  if (!passphrase) {
    cloud_log_error(ctx, passphrase.error());
    co_return CommandResult::Failed;
  }
  if (auto checked = proton_verify_detached(
          keys, *passphrase, crypto::bytes_of(proton_json_text(share, "PassphraseSignature")));
      !checked) {
    cloud_log_error(ctx, checked.error());
    co_return CommandResult::Failed;
  }
  auto share_key = proton_unlock_private_key(keyring_, proton_json_text(share, "Key"), *passphrase);
  if (!share_key) {
    cloud_log_error(ctx, share_key.error());
    co_return CommandResult::Failed;
  }
  volume_id_ = proton_json_text(reply->value, "Volume", "VolumeID");
  share_address_id_ = address;
  share_creator_email_ = proton_json_text(share, "CreatorEmail");
  auto root = unlock_node(**share_key, proton_json_member(reply->value, "Link"));
  if (!root) {
    cloud_log_error(ctx, root.error());
    co_return CommandResult::Failed;
  }
  // Stored only when the whole chain has succeeded; configure clears it for the next connect.
  root_node_ = std::move(*root);
  co_return CommandResult::Ok;
}

}  // namespace quillon::engine::cloud::protondrive
