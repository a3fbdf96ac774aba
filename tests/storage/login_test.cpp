/*
 * Exercises the master-password lock from setting a password to removing it, along with the
 * credentials, site trees and remembered sign-ins that depend on it. The verifier text lives in
 * the options store while the opened key lives in a LoginStore, so a second LoginStore over the
 * same options behaves like a restarted program: password set, lock closed. Secrets move from
 * plain fields to encrypted ones through the protect call, and come back through decryption with
 * either the held key or a typed password. Many tests also compare state after a refusal, because
 * a failed call must not lose a secret.
 */
#include "storage/login.hpp"

#include <gtest/gtest.h>

#include <new>

#include "storage/detail/codec.hpp"
#include "test_util.hpp"

namespace quillon::storage {
namespace {

using core::OptionId;

// Gives each test its own empty options store and a lock over it, so no password or verifier
// carries over between tests.
struct LockFixture : ::testing::Test {
  core::OptionsPtr options = core::options_store_new();
  // Declared after options because members are initialised in declaration order and the store is
  // built from that pointer.
  LoginStore store{options};

  // Reads the raw verifier text straight from the options, which lets tests see whether a call
  // rewrote it. It is empty until a master password has been accepted.
  std::string encryptor() const {
    return core::options_get_string(*options, OptionId::MasterPasswordEncryptor);
  }
};

using testutil::password_site;

TEST_F(LockFixture, MasterPasswordLengthCountsCharacters) {
  // Seven characters of two bytes each are still seven characters.
  auto short_one =
      login_set_master_password(store, "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9");
  // These are 14 bytes, so a check on byte length would wrongly accept them against the minimum of
  // 8.
  ASSERT_FALSE(short_one);
  EXPECT_EQ(short_one.error(), "The master password must be at least 8 characters long.");
  EXPECT_TRUE(encryptor().empty());
  EXPECT_FALSE(login_is_unlocked(store));

  // Eight characters of three bytes each, 24 bytes in all: exactly the minimum, so the limit is
  // inclusive.
  EXPECT_TRUE(login_set_master_password(store,
                                        "\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac"
                                        "\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac"));
  EXPECT_TRUE(login_is_unlocked(store));
  EXPECT_TRUE(has_master_password(store));
}

TEST_F(LockFixture, EncryptorFormatAndFreshSalt) {
  ASSERT_TRUE(login_set_master_password(store, "correct horse"));
  const std::string first = encryptor();
  // A 16-byte salt takes 24 Base64 characters and a 32-byte verifier takes 44; with the colon
  // between them that makes 69.
  ASSERT_EQ(first.size(), 24u + 1u + 44u) << first;
  EXPECT_EQ(first[24], ':');
  // The reader returns the two parts already decoded, so the sizes below are raw bytes, not Base64
  // characters.
  auto verifier = login_read_verifier(store);
  ASSERT_TRUE(verifier);
  EXPECT_EQ(verifier->first.size(), 16u);
  EXPECT_EQ(verifier->second.size(), 32u);
  ASSERT_TRUE(login_set_master_password(store, "correct horse"));
  // Setting the same password again still draws a new salt. Items encrypted earlier therefore
  // carry a salt that no longer matches the stored one.
  EXPECT_NE(encryptor(), first);
  EXPECT_NE(encryptor().substr(0, 24), first.substr(0, 24));
}

TEST_F(LockFixture, VerifyOpensTheLockOnlyWithTheRightPassword) {
  ASSERT_TRUE(login_set_master_password(store, "correct horse"));
  const std::string encrypted_before = login_encrypt_text(store, "x")->salt;

  LoginStore fresh(options);  // the state after a restart: set, but locked
  EXPECT_FALSE(login_is_unlocked(fresh));
  EXPECT_FALSE(login_encrypt_text(fresh, "x"));
  EXPECT_FALSE(login_verify_master_password(fresh, "wrong horse"));
  EXPECT_FALSE(login_is_unlocked(fresh));
  EXPECT_TRUE(login_verify_master_password(fresh, "correct horse"));
  EXPECT_TRUE(login_is_unlocked(fresh));
  // A wrong password later leaves the held key in place.
  EXPECT_FALSE(login_verify_master_password(fresh, "wrong horse"));
  EXPECT_TRUE(login_is_unlocked(fresh));
  // Equal salts show that verifying reopens the lock with the stored salt instead of drawing a new
  // one, which would cut the store off from items saved before the restart.
  EXPECT_EQ(login_encrypt_text(fresh, "x")->salt, encrypted_before);
}

TEST_F(LockFixture, MalformedEncryptorIsNoVerifier) {
  ASSERT_TRUE(login_set_master_password(store, "correct horse"));
  const std::string good = encryptor();
  const std::string salt = good.substr(0, 24);
  // In order: nothing stored, a salt with no colon, a verifier of only 5 bytes, a verifier that is
  // not Base64, and a salt of only 3 bytes before an intact verifier. Offset 25 skips the 24 salt
  // characters and the colon.
  for (const std::string& bad : {std::string(), salt, salt + ":" + detail::base64_encode("short"),
                                 salt + ":not base64!", "AAAA:" + good.substr(25)}) {
    core::options_set_string(*options, OptionId::MasterPasswordEncryptor, bad);
    // A new store for each value, so a key held from an earlier round cannot hide a failure.
    LoginStore fresh(options);
    EXPECT_FALSE(login_verify_master_password(fresh, "correct horse")) << bad;
    EXPECT_FALSE(login_is_unlocked(fresh)) << bad;
  }
}

TEST_F(LockFixture, EncryptAndDecryptTexts) {
  ASSERT_TRUE(login_set_master_password(store, "correct horse"));
  auto a = login_encrypt_text(store,
                              "s\xc3\xa9"
                              "cret");
  auto b = login_encrypt_text(store,
                              "s\xc3\xa9"
                              "cret");
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->data, b->data);  // fresh nonce
  EXPECT_EQ(a->salt, b->salt);
  // Each item carries the Base64 form of the master salt it was made under. Decryption relies on
  // this to tell which key an item needs.
  EXPECT_EQ(a->salt, detail::base64_encode(login_read_verifier(store)->first));

  core::Server server;
  core::Credentials cred;
  cred.encrypted_password = *a;
  // Success moves the secret: the plain password is filled in and the encrypted form is cleared,
  // so the two never stand side by side afterwards.
  ASSERT_TRUE(login_decrypt_with_key(store, server, cred));
  EXPECT_EQ(cred.password,
            "s\xc3\xa9"
            "cret");
  EXPECT_FALSE(cred.encrypted_password);

  // The empty text encrypts to exactly 40 bytes and decrypts back.
  auto empty = login_encrypt_text(store, "");
  ASSERT_TRUE(empty);
  EXPECT_EQ(detail::base64_decode(empty->data)->size(), 40u);

  // Short, tampered or foreign crypt texts are refused with one message.
  std::array<std::uint8_t, 32> zero_key{};
  const std::string wrong(kWrongMasterPassword);
  std::string tampered = *detail::base64_decode(a->data);
  tampered.back() = static_cast<char>(tampered.back() ^ 1);
  for (const std::string& text :
       {detail::base64_encode(std::string(23, 'a')), detail::base64_encode(std::string(24, 'a')),
        detail::base64_encode(std::string(39, 'a')), std::string("***"),
        detail::base64_encode(tampered)}) {
    // Each refusal gives the same text, so callers cannot tell malformed input from a wrong key by
    // the message. The 39-byte case is one byte shorter than the encrypted empty text.
    auto r = login_decrypt_text(zero_key, text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), wrong);
  }
  // This text is intact and opened above with the held key, so the key alone causes the refusal.
  auto foreign_key = login_decrypt_text(zero_key, a->data);
  ASSERT_FALSE(foreign_key);
  EXPECT_EQ(foreign_key.error(), wrong);
}

TEST_F(LockFixture, ProtectCredentialsNeedsTheKey) {
  core::Credentials cred;
  cred.password = "pw";
  auto refused = login_protect_credentials(store, cred);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "No master password has been set.");
  // A refusal must leave the typed password where it was, or the user would lose it.
  EXPECT_EQ(cred.password, "pw");

  ASSERT_TRUE(login_set_master_password(store, "correct horse"));
  ASSERT_TRUE(login_protect_credentials(store, cred));
  EXPECT_TRUE(cred.password.empty());
  ASSERT_TRUE(cred.encrypted_password);
  const auto first = *cred.encrypted_password;
  // A newly typed password replaces the encrypted one.
  cred.password = "newer";
  ASSERT_TRUE(login_protect_credentials(store, cred));
  // Differing data alone proves little, since a fresh nonce changes it even for equal text. The
  // decryption below is what shows that the newer password was stored.
  EXPECT_NE(cred.encrypted_password->data, first.data);
  core::Server server;
  ASSERT_TRUE(login_decrypt_with_key(store, server, cred));
  EXPECT_EQ(cred.password, "newer");
}

TEST_F(LockFixture, DecryptWithKeyRules) {
  core::Server server;
  core::Credentials nothing;
  EXPECT_TRUE(login_decrypt_with_key(store, server, nothing));  // closed, nothing encrypted

  ASSERT_TRUE(login_set_master_password(store, "correct horse"));
  auto item = *login_encrypt_text(store, "pw");
  core::Credentials other_salt;
  // The data was made with the held key and only the salt is foreign, so it is the salt comparison
  // that must refuse it.
  other_salt.encrypted_password =
      core::EncryptedPassword{item.data, detail::base64_encode(std::string(16, 'x'))};
  // This entry has the right salt and could open by itself. It must still stay put, because one
  // item that cannot be opened holds back the whole set of credentials.
  other_salt.secret_parameters.push_back({"crypt_password", item.salt, item.data});
  const auto before = other_salt;
  EXPECT_FALSE(login_decrypt_with_key(store, server, other_salt));
  EXPECT_EQ(other_salt, before);

  // Secret parameters open together, or not at all.
  core::Credentials params;
  params.secret_parameters.push_back(
      {"crypt_password", item.salt, login_encrypt_text(store, "a")->data});
  params.secret_parameters.push_back({"crypt_password2", item.salt, "garbage"});
  const auto params_before = params;
  EXPECT_FALSE(login_decrypt_with_key(store, server, params));
  EXPECT_EQ(params, params_before);
  // The first entry was valid, so this checks that it was not copied to the server before the
  // second one failed.
  EXPECT_TRUE(server.extra_settings.empty());

  // With the broken entry repaired, the same call moves both values into the server's settings
  // under their own keys and empties the list.
  params.secret_parameters[1].data = login_encrypt_text(store, "b")->data;
  EXPECT_TRUE(login_decrypt_with_key(store, server, params));
  EXPECT_TRUE(params.secret_parameters.empty());
  EXPECT_EQ(server.extra_settings.at("crypt_password"), "a");
  EXPECT_EQ(server.extra_settings.at("crypt_password2"), "b");
}

TEST_F(LockFixture, DecryptWithPasswordHandlesSeveralSalts) {
  // Items made under an older master password and under the current one.
  ASSERT_TRUE(login_set_master_password(store, "old password"));
  auto old_item = *login_encrypt_text(store, "old-secret");
  ASSERT_TRUE(login_set_master_password(store, "old password"));  // same password, new salt
  auto new_item = *login_encrypt_text(store, "new-secret");
  auto pw_item = *login_encrypt_text(store, "pw");
  ASSERT_NE(old_item.salt, new_item.salt);

  LoginStore fresh(options);
  core::Server server;
  core::Credentials cred;
  cred.encrypted_password = pw_item;
  // The two entries need different keys although the password is the same, because each key
  // depends on the salt as well. The held key could serve only one of them.
  cred.secret_parameters = {{"crypt_password", old_item.salt, old_item.data},
                            {"crypt_password2", new_item.salt, new_item.data}};
  auto wrong = login_decrypt_with_password(fresh, server, cred, "not it at all");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), kWrongMasterPassword);
  // After a wrong password the encrypted item is still there, so the user can try again.
  EXPECT_TRUE(cred.encrypted_password);
  EXPECT_FALSE(login_is_unlocked(fresh));

  ASSERT_TRUE(login_decrypt_with_password(fresh, server, cred, "old password"));
  EXPECT_EQ(cred.password, "pw");
  EXPECT_FALSE(cred.encrypted_password);
  EXPECT_TRUE(cred.secret_parameters.empty());
  EXPECT_EQ(server.extra_settings.at("crypt_password"), "old-secret");
  EXPECT_EQ(server.extra_settings.at("crypt_password2"), "new-secret");
  EXPECT_TRUE(login_is_unlocked(fresh));  // the password's salt was the master salt

  // A failing entry and the ones after it go back into the list.
  core::Server server2;
  core::Credentials partial;
  partial.secret_parameters = {{"crypt_password", new_item.salt, new_item.data},
                               {"crypt_password2", new_item.salt, "broken"},
                               {"crypt_password3", old_item.salt, old_item.data}};
  // Unlike decryption with the held key, this call keeps what it opened before the failure: the
  // first entry reaches server2 and leaves the list.
  auto failed = login_decrypt_with_password(fresh, server2, partial, "old password");
  ASSERT_FALSE(failed);
  // The third entry is valid but comes after the broken one, so it goes back unopened. Order is
  // kept, with the failed entry first.
  ASSERT_EQ(partial.secret_parameters.size(), 2u);
  EXPECT_EQ(partial.secret_parameters[0].key, "crypt_password2");
  EXPECT_EQ(partial.secret_parameters[1].key, "crypt_password3");
  EXPECT_EQ(server2.extra_settings.at("crypt_password"), "new-secret");
}

TEST_F(LockFixture, ChangeWithWrongOldPasswordTouchesNothing) {
  ASSERT_TRUE(login_set_master_password(store, "correct horse"));
  core::Site site = password_site("h", "pw");
  ASSERT_TRUE(login_protect_credentials(store, site.credentials));
  // The tree holds a copy of the site, so later checks must look at the tree and not at the local
  // variable.
  std::vector<SiteNode> tree{SiteNode{site}};
  const std::string before = encryptor();

  auto r = login_change_master_password(store, "wrong horse", "new password", tree);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kWrongMasterPassword);
  EXPECT_EQ(encryptor(), before);
  EXPECT_TRUE(tree[0].site()->credentials.encrypted_password);

  // The old password is right this time, so only the length of the new one can cause the refusal.
  // It has to come before the verifier or any site is changed.
  auto too_short = login_change_master_password(store, "correct horse", "short", tree);
  ASSERT_FALSE(too_short);
  EXPECT_EQ(too_short.error(), "The master password must be at least 8 characters long.");
  EXPECT_EQ(encryptor(), before);
}

TEST_F(LockFixture, RemovingTheMasterPasswordOpensEverySecret) {
  core::options_set_int(*options, OptionId::SavePasswords, 2);
  ASSERT_TRUE(login_set_master_password(store, "correct horse"));
  core::Site in_tree = password_site("tree", "pw1");
  ASSERT_TRUE(login_protect_credentials(store, in_tree.credentials));
  core::Site recent = password_site("recent", "pw2");
  ASSERT_TRUE(login_protect_credentials(store, recent.credentials));
  // The site sits inside a folder, so the change must descend into children and not just visit the
  // top level.
  std::vector<SiteNode> tree{SiteNode{SiteFolder{"f", true, {SiteNode{in_tree}}}}};

  // Starts locked, which shows that the old password passed to the change is enough without a
  // separate verify call.
  LoginStore restarted(options);
  core::Site* others[] = {&recent};
  // An empty new password means removal and is exempt from the 8-character minimum. The extra
  // sites are passed as pointers, so recent itself is updated.
  ASSERT_TRUE(login_change_master_password(restarted, "correct horse", "", tree, others));
  EXPECT_FALSE(has_master_password(restarted));
  EXPECT_FALSE(login_is_unlocked(restarted));
  const core::Site& opened = *tree[0].folder()->children[0].site();
  EXPECT_EQ(opened.credentials.password, "pw1");
  EXPECT_FALSE(opened.credentials.encrypted_password);
  EXPECT_EQ(recent.credentials.password, "pw2");
  EXPECT_FALSE(recent.credentials.encrypted_password);
  // Passwords can no longer be kept encrypted, so they are kept as before the lock.
  EXPECT_EQ(core::options_get_int(*options, OptionId::SavePasswords), 1);
}

TEST_F(LockFixture, RememberedSignIns) {
  core::Server server;
  server.host = "Example.COM";
  server.port = 2222;
  server.protocol = core::kProtocolSftp;
  core::Credentials cred;
  cred.user = "Me";
  login_remember_session(store, server, cred);  // no password: nothing kept
  EXPECT_FALSE(login_lookup_session(store, server, "Me"));

  cred.password = "pw";
  login_remember_session(store, server, cred);
  core::Server lower = server;
  lower.host = "example.com";
  // Host names match regardless of letter case, while the user name below must match exactly. Port
  // and protocol are part of the match too.
  ASSERT_TRUE(login_lookup_session(store, lower, "Me"));
  EXPECT_EQ(login_lookup_session(store, lower, "Me")->password, "pw");
  EXPECT_FALSE(login_lookup_session(store, lower, "me"));
  core::Server other_port = lower;
  other_port.port = 22;
  EXPECT_FALSE(login_lookup_session(store, other_port, "Me"));
  core::Server other_protocol = lower;
  other_protocol.protocol = core::kProtocolFtp;
  EXPECT_FALSE(login_lookup_session(store, other_protocol, "Me"));

  // Forgetting follows the same host rule: the entry was stored under "Example.COM" and is removed
  // through "example.com".
  login_forget_session_entry(store, lower, "Me");
  EXPECT_FALSE(login_lookup_session(store, server, "Me"));
  // Stored again so that clearing has an entry to remove.
  login_remember_session(store, server, cred);
  login_clear_session(store);
  EXPECT_FALSE(login_lookup_session(store, server, "Me"));
}

TEST(LoginSecrets, ForgetSecretsAndSecretKeys) {
  core::Server server;
  server.protocol = core::kProtocolS3;
  server.extra_settings = {{"crypt_password2", "x"}, {"region", "eu"}, {"plain", "y"}};
  core::Credentials cred;
  cred.password = "pw";
  cred.encrypted_password = core::EncryptedPassword{"d", "s"};
  cred.secret_parameters = {{"k", "s", "d"}};
  cred.logon_type = core::LogonType::Account;
  server_forget_secrets(server, cred);
  EXPECT_TRUE(cred.password.empty());
  EXPECT_FALSE(cred.encrypted_password);
  EXPECT_TRUE(cred.secret_parameters.empty());
  // With its secrets gone, the logon type falls back to Ask whatever it was before.
  EXPECT_EQ(cred.logon_type, core::LogonType::Ask);
  // Only the secret setting goes; of three entries, the region and the unrecognised "plain" stay.
  EXPECT_EQ(server.extra_settings.size(), 2u);
  EXPECT_FALSE(server.extra_settings.contains("crypt_password2"));

  EXPECT_TRUE(is_secret_setting(core::kProtocolFtp, "crypt_password"));
  // One letter short of a secret key, so matching must be on the whole name and not on a prefix.
  EXPECT_FALSE(is_secret_setting(core::kProtocolFtp, "crypt_passwor"));
  EXPECT_FALSE(is_secret_setting(core::kProtocolS3, "region"));
}

TEST(LoginSecrets, SiteTreeWalkStopsAtTheFirstFailure) {
  std::vector<SiteNode> tree;
  core::Site a;
  a.name = "a";
  core::Site b;
  b.name = "b";
  core::Site c;
  c.name = "c";
  tree.push_back(SiteNode{a});
  // The failing site is nested, so its error has to pass out through the folder and end the outer
  // walk as well.
  tree.push_back(SiteNode{SiteFolder{"f", false, {SiteNode{b}, SiteNode{c}}}});
  std::vector<std::string> seen;
  auto r = site_tree_try_for_each(tree, [&](core::Site& s) -> std::expected<void, std::string> {
    seen.push_back(s.name);
    if (s.name == "b") return std::unexpected(std::string("stop"));
    return {};
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "stop");
  // Sites are visited in order, entering folders as they are met; "c" is missing because the walk
  // ended at its sibling "b".
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
}

TEST(LoginKeys, KeyMaterialIsWipedWhenReleased) {
  // The object is built in a local buffer that outlives it, so its bytes can still be inspected
  // after destruction. The alignment is required for placement new.
  alignas(detail::Key32) unsigned char storage[sizeof(detail::Key32)];
  auto* key = new (storage) detail::Key32;
  // Filled with a non-zero pattern first, so zeros found afterwards must come from the destructor.
  key->bytes.fill(0xA5);
  // Called by hand because placement new has no matching delete here; it ends the object but
  // leaves the buffer in place.
  key->~Key32();
  for (unsigned char byte : storage) EXPECT_EQ(byte, 0);
}

}  // namespace
}  // namespace quillon::storage
