/*
 * Signs in to Internxt and sends the requests to its two services. The sign-in takes two drive
 * requests: the first returns the password's salt, the second trades the password's hash for a
 * token, the account's ids and the sealed mnemonic. From these come the bearer token for drive
 * requests, the Basic credentials for network requests and the bucket key. configure has to run
 * before sign_in, because it sets the base address, the email address and the application secret,
 * and network requests need a finished sign-in.
 */
#include "engine/cloud/internxt/backend.hpp"

#include <fmt/format.h>

#include "core/base64.hpp"
#include "core/unicode.hpp"
#include "engine/cloud/address_parts.hpp"
#include "engine/cloud/heavy_work.hpp"
#include "engine/cloud/log_lines.hpp"
#include "engine/cloud/reply_body.hpp"
#include "engine/cloud/two_factor.hpp"
#include "engine/crypto/digest.hpp"
#include "engine/crypto/kdf.hpp"

namespace quillon::engine::cloud::internxt {

InternxtBackend::InternxtBackend() : WholeTransferBackend(cloud_service(core::kProtocolInternxt)) {
  use_path_cache(folder_cache_);
}

InternxtBackend::~InternxtBackend() { crypto::wipe(bucket_key_); }

CommandResult InternxtBackend::fail(CommandResult kind) {
  // A plain Failed keeps the client, so one failed operation doesn't cost a new sign-in. The kind
  // comes back unchanged for the caller to return.
  if (kind == CommandResult::FailedFinal || kind == CommandResult::TimedOut) drop_client();
  return kind;
}

Task<void> InternxtBackend::disconnect(const CommandContext& ctx) {
  co_await CloudBackend::disconnect(ctx);
  // Token and key are dropped once the base class has disconnected; sign_in sets both again.
  api_token_.clear();
  crypto::wipe(bucket_key_);
}

// --- Requests ---------------------------------------------------------------------------------

Task<CloudResult<HttpReply>> InternxtBackend::internxt_drive_request(const CommandContext& ctx,
                                                                     std::string_view method,
                                                                     std::string_view path,
                                                                     const json* body) {
  const HttpClientPtr& client = http_client();
  if (!client) co_return std::unexpected(CommandResult::NotConnected);
  HttpRequest request =
      client->request(std::string(method), fmt::format("{}/drive{}", api_base_, path));
  // The sign-in's own requests go out before there is a token, so an empty one adds no header.
  if (!api_token_.empty()) request.bearer_auth(api_token_);
  // The replace handler turns invalid UTF-8, which a file name may hold, into U+FFFD; with the
  // default handler dump() would throw.
  if (body)
    request.body(body->dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
  // The login's body holds the password's hash.
  if (path == "/auth/cli/login/access") request.mark_secret();
  co_return co_await cloud_send_request(ctx, std::move(request));
}

Task<CloudResult<json>> InternxtBackend::internxt_drive_json(const CommandContext& ctx,
                                                             std::string_view method,
                                                             std::string_view path,
                                                             const json* body) {
  auto reply = co_await internxt_drive_request(ctx, method, path, body);
  if (!reply) co_return std::unexpected(reply.error());
  auto checked = co_await cloud_check_status(std::move(*reply), ctx);
  if (!checked) co_return std::unexpected(checked.error());
  auto text = co_await cloud_read_body(std::move(*checked), ctx);
  if (!text) co_return std::unexpected(text.error());
  // A blank body counts as success and gives a null value, so callers must check the type before
  // they read members.
  if (core::trim_unicode_whitespace(*text).empty()) co_return json();
  auto parsed = cloud_parse_json_text(*text);
  if (!parsed) {
    cloud_log_error(ctx, "Internxt's reply isn't valid JSON");
    co_return std::unexpected(CommandResult::Failed);
  }
  co_return std::move(*parsed);
}

Task<CloudResult<json>> InternxtBackend::internxt_network_json(const CommandContext& ctx,
                                                               std::string_view method,
                                                               std::string_view path,
                                                               const json* body) {
  const HttpClientPtr& client = http_client();
  if (!client) co_return std::unexpected(CommandResult::NotConnected);
  HttpRequest request =
      client->request(std::string(method), fmt::format("{}/network{}", api_base_, path));
  // Built in the last steps of sign_in; before that it holds no credentials for this session.
  request.sensitive_header("Authorization", network_auth_);
  request.header("internxt-version", "1.0");
  if (body) {
    request.body(body->dump(-1, ' ', false, json::error_handler_t::replace),
                 "application/json; charset=utf-8");
  }
  auto reply = co_await cloud_send_checked(ctx, std::move(request));
  if (!reply) co_return std::unexpected(reply.error());
  co_return co_await cloud_parse_json_reply(std::move(*reply), ctx);
}

// --- Sign-in ----------------------------------------------------------------------------------

namespace {

constexpr std::string_view kKeysFailed = "Couldn't decrypt your Internxt keys. Check the password.";
constexpr std::string_view kIncomplete = "Internxt's sign-in reply is incomplete";

// Gives none for a value that is no object, a missing member and a member that isn't a text, so
// the sign-in can read any reply without a JSON exception.
std::optional<std::string> text_member(const json& object, const char* name) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// 12 to 24 words of the letters a to z, one space between each two.
bool mnemonic_words(std::string_view text) {
  std::size_t words = 0;
  std::size_t start = 0;
  for (;;) {
    const std::size_t space = text.find(' ', start);
    // At the last word `space` is npos, and substr cuts the oversized length at the end of the
    // text. Two spaces in a row, or one at either end, give an empty word and fail.
    const std::string_view word = text.substr(start, space - start);
    if (word.empty()) return false;
    for (char c : word) {
      if (c < 'a' || c > 'z') return false;
    }
    ++words;
    if (space == std::string_view::npos) break;
    start = space + 1;
  }
  return words >= 12 && words <= 24;
}

// The reply of a sign-in request: 4xx is a refusal in the service's words, anything else
// outside 2xx the request layer's.
Task<CloudResult<json>> sign_in_reply(const CommandContext& ctx, CloudResult<HttpReply> reply,
                                      std::string_view refused) {
  if (!reply) co_return std::unexpected(reply.error());
  if (reply->status() >= 400 && reply->status() <= 499) {
    cloud_log_error(ctx, std::string(refused));
    co_return std::unexpected(CommandResult::FailedFinal);
  }
  co_return co_await cloud_parse_checked_json(std::move(*reply), ctx);
}

}  // namespace

Task<CommandResult> InternxtBackend::configure(const CommandContext& ctx) {
  api_base_ = internxt_base_url(site().host, site().port);
  // A token from an earlier session must not go out with the new sign-in's first request.
  api_token_.clear();
  // Starts without the root's uuid, which is known only once sign_in has read it from the reply.
  folder_cache_ = new_path_cache(CachedItem{});
  email_ = std::string(core::trim_unicode_whitespace(credentials().user));
  if (email_.empty()) {
    cloud_log_error(ctx, "Enter the email address of your Internxt account");
    co_return CommandResult::FailedFinal;
  }
  app_secret_ = internxt_app_secret();
  if (app_secret_.empty()) {
    cloud_log_error(ctx,
                    "This build of Quillon has no Internxt application secret, which the sign-in "
                    "needs. Set QUILLON_INTERNXT_APP_SECRET when building it.");
    co_return CommandResult::FailedFinal;
  }
  cloud_log_opening(ctx, cloud_split_address(api_base_).rest);
  co_return CommandResult::Ok;
}

Task<CommandResult> InternxtBackend::sign_in(const CommandContext& ctx) {
  const json first = {{"email", email_}};
  auto reply = co_await internxt_drive_request(ctx, "POST", "/auth/login", &first);
  auto login =
      co_await sign_in_reply(ctx, std::move(reply), "Internxt didn't accept the email address");
  if (!login) co_return login.error();

  // The password's salt comes sealed under the application secret.
  const auto sealed_salt = text_member(*login, "sKey");
  // Each step passes on the lack of a result, so a missing "sKey", a failed decryption and bad hex
  // all end in the one check below.
  const auto salt_text =
      sealed_salt ? decrypt_salted_aes_text(*sealed_salt, app_secret_) : std::nullopt;
  const auto salt =
      salt_text ? crypto::hex_decode(core::trim_unicode_whitespace(*salt_text)) : std::nullopt;
  if (!salt) {
    cloud_log_error(ctx, "Internxt sent an invalid password salt");
    co_return CommandResult::FailedFinal;
  }
  const std::string& password = credentials().password;
  // Named first: g++ 12 destroys a lambda with captures inside a co_await twice.
  auto derive = [secret = SecretString(password), salt = *salt] {
    // PBKDF2 with 10000 rounds gives 32 bytes, sent later as 64 hex digits. The lambda holds its
    // own copies of password and salt, so it doesn't depend on this function's variables while it
    // runs.
    return crypto::pbkdf2(crypto::DigestAlgorithm::Sha1, crypto::bytes_of(secret.view()), salt,
                          10000, 32);
  };
  auto hash = co_await cloud_run_heavy(ctx, std::move(derive));
  // Two layers can fail: the outer result when the work didn't run to its end, the inner one when
  // the derivation gave no key.
  if (!hash) co_return hash.error();
  if (!*hash) {
    cloud_log_error(ctx, "Couldn't derive the key of the password");
    co_return CommandResult::FailedFinal;
  }
  std::string hash_hex = crypto::hex_lower(**hash);
  json access = {{"email", email_}, {"password", encrypt_salted_aes_text(hash_hex, app_secret_)}};
  // The hash stands in for the password at the login, so its plain hex is wiped as soon as the
  // sealed form exists.
  crypto::wipe(hash_hex);
  // The code is asked for only when "tfa" is the boolean true; a missing member or another type
  // goes on without one. The object test is repeated because the first reply may be null or an
  // array.
  if (const auto tfa = login->is_object() ? login->find("tfa") : login->end();
      login->is_object() && tfa != login->end() && tfa->is_boolean() && tfa->get<bool>()) {
    auto code = co_await prompt_two_factor_code(ctx, "Internxt");
    if (!code) co_return code.error();
    access["tfa"] = std::move(*code);
  }
  auto second = co_await internxt_drive_request(ctx, "POST", "/auth/cli/login/access", &access);
  auto signed_in = co_await sign_in_reply(ctx, std::move(second),
                                          "Internxt didn't accept the email address, password or "
                                          "code");
  if (!signed_in) co_return signed_in.error();

  // The mnemonic, sealed under the password, gives the bucket key.
  const json user =
      signed_in->is_object() && signed_in->contains("user") && (*signed_in)["user"].is_object()
          ? (*signed_in)["user"]
          : json::object();
  const auto sealed_mnemonic = text_member(user, "mnemonic");
  auto mnemonic =
      sealed_mnemonic ? decrypt_salted_aes_text(*sealed_mnemonic, password) : std::nullopt;
  // Getting some text out of the decryption doesn't prove that the password fitted, so the text
  // must also look like a mnemonic. Only the letters and the number of words are checked, not the
  // words themselves.
  if (!mnemonic || !mnemonic_words(*mnemonic)) {
    if (mnemonic) crypto::wipe(*mnemonic);
    cloud_log_error(ctx, std::string(kKeysFailed));
    co_return CommandResult::FailedFinal;
  }
  // "newToken" wins over "token"; with neither, the empty text is caught by the check further
  // down.
  api_token_ =
      text_member(*signed_in, "newToken").value_or(text_member(*signed_in, "token").value_or(""));
  bucket_ = text_member(user, "bucket").value_or("");
  root_folder_uuid_ = text_member(user, "rootFolderId").value_or("");
  // The lambda takes its copy of the words here, before the next line wipes them; in the other
  // order the seed would come from wiped text.
  auto seeding = [words = SecretString(*mnemonic)] { return crypto::bip39_seed(words.view()); };
  crypto::wipe(*mnemonic);
  auto seeded = co_await cloud_run_heavy(ctx, std::move(seeding));
  if (!seeded) co_return seeded.error();
  auto& seed = *seeded;
  // The bucket's id enters the key as raw bytes, not as hex text. An id that isn't hex leaves
  // `key` unset, and the sign-in ends as incomplete.
  const auto bucket_id = crypto::hex_decode(bucket_);
  std::optional<SecretBytes> key;
  if (seed && bucket_id) {
    crypto::Digest sha(crypto::DigestAlgorithm::Sha512);
    // The order is part of the derivation: seed first, then bucket id. The first 32 of the
    // digest's 64 bytes become the key; another order or cut would give a key that doesn't open
    // the account's existing files.
    sha.update(*seed).update(*bucket_id);
    SecretBytes digest(64);
    (void)sha.finish_to(digest);
    key = SecretBytes(digest.begin(), digest.begin() + 32);
    crypto::wipe(digest);
  }
  // Token, ids and key are checked together, before the bucket key and the network credentials are
  // replaced.
  if (api_token_.empty() || !internxt_is_valid_id(root_folder_uuid_) ||
      !internxt_is_valid_id(bucket_) || !key) {
    cloud_log_error(ctx, std::string(kIncomplete));
    co_return CommandResult::FailedFinal;
  }
  // Overwrites the bytes of an earlier key before the move replaces them.
  crypto::wipe(bucket_key_);
  bucket_key_ = std::move(*key);
  // The Basic password is the lower-case hex SHA-256 of the user id, 64 digits, joined to the
  // bridge user with ":" before the base64 step.
  const std::string user_hash =
      crypto::hex_lower(crypto::sha256(text_member(user, "userId").value_or("")));
  network_auth_ = "Basic " + core::base64_encode(fmt::format(
                                 "{}:{}", text_member(user, "bridgeUser").value_or(""), user_hash));
  // Replaces the cache that configure made, now with the root folder's uuid, from which paths are
  // resolved.
  folder_cache_ = new_path_cache(CachedItem{root_folder_uuid_, "", true});
  send_log(ctx, LogKind::Status, fmt::format("Signed in as {}", email_));
  co_return CommandResult::Ok;
}

}  // namespace quillon::engine::cloud::internxt
