// The encryption layer as engine sessions build it: a site that asks for encryption is wrapped
// at connect, so every command works with plain names while the server holds stored ones.
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "engine/crypt/crypt_format.hpp"
#include "engine/session.hpp"
#include "engine_fixture.hpp"
#include "local_folder_backend.hpp"
#include "support/env_guard.hpp"
#include "support/temp_dir.hpp"

namespace quillon::engine::testing {
namespace {

namespace fs = std::filesystem;

// The folder backend stands in for a storage service the engine does not build itself.
constexpr core::Protocol kFolderProtocol = core::kProtocolStorj;

// Registers a folder as the storage behind the protocol. The builder holds its own copy of the
// path, so each call gives a new backend over the same files. The registration lives outside the
// object and must be taken back in the destructor, whose body runs before the folders are removed.
class CryptSessionTest : public EngineTest {
 protected:
  CryptSessionTest() {
    const auto build = [root = server_dir_.path()]() -> BackendPtr {
      return std::make_unique<test::LocalFolderBackend>(root);
    };
    register_protocol_backend(kFolderProtocol, {build, {}});
    fs::create_directory(server_dir_ / "vault");
  }
  ~CryptSessionTest() override { unregister_protocol_backend(kFolderProtocol); }

  static ConnectCommand connect_to(std::vector<std::pair<std::string, std::string>> settings) {
    core::Server server;
    server.protocol = kFolderProtocol;
    for (const auto& [key, value] : settings) core::server_set_extra_setting(server, key, value);
    return ConnectCommand{server, core::credentials_default(), false};
  }

  // Describes one transfer between a local file and a plain name in "/". The remote folder is the
  // one the user sees, so `/vault` does not appear here.
  static TransferRequest request(const fs::path& local, std::string_view name, bool upload,
                                 std::uint64_t size) {
    TransferRequest r;
    r.size = size;
    r.local_path = local.string();
    r.remote_dir = path("/");
    r.remote_name = name;
    r.settings.upload = upload;
    r.settings.exists_action = FileExistsAction::Overwrite;
    return r;
  }

  test::TempDir server_dir_{"quillon-crypt-server"};
  test::TempDir local_{"quillon-crypt-local"};
  test::TempDir tmp_{"quillon-crypt-tmp"};
  // Declared after `tmp_` because it needs that path. Temporary files then land in a folder the
  // test can inspect.
  test::EnvGuard tmpdir_{"TMPDIR", tmp_.path().c_str()};
};

// Runs connect, upload, listing and download in one session, and waits for each command to finish
// before sending the next.
TEST_F(CryptSessionTest, CommandsSeePlainNamesAndContents) {
  auto handle = spawn();
  ASSERT_TRUE(handle.send(connect_to({{"crypt_enabled", "true"},
                                      {"crypt_password", "session secret"},
                                      {"crypt_remote", "/vault"}})));
  auto events = wait_finished();
  EXPECT_EQ(events_of<CommandFinished>(events).at(0).result, CommandResult::Ok);
  const auto logs = log_texts(events);
  EXPECT_NE(std::find(logs.begin(), logs.end(), "Files are encrypted on the server, in /vault"),
            logs.end());

  const std::string name = "Notes ü.txt";
  // 200000 bytes fill three blocks and part of a fourth. The pattern repeats every 251 bytes, so
  // it does not line up with the blocks and a mix-up of their order would show.
  std::string content(200'000, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i % 251);
  test::write_file(local_ / "notes.txt", content);
  ASSERT_TRUE(
      handle.send(TransferCommand{request(local_ / "notes.txt", name, true, content.size())}));
  events = wait_finished();
  EXPECT_EQ(events_of<CommandFinished>(events).at(0).result, CommandResult::Ok)
      << fmt::format("{}", fmt::join(log_texts(events), "\n"));

  // The server holds one stored file of the encrypted size, under a stored name.
  std::vector<fs::directory_entry> stored(fs::directory_iterator(server_dir_ / "vault"), {});
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_NE(stored[0].path().filename().string(), name);
  // 200000 + 32 + 4 * 16 = 200096 bytes.
  EXPECT_EQ(stored[0].file_size(), crypt::crypt_encrypted_size(content.size()));

  // Lists the plain root. Both the name and the size must come back in their plain form, although
  // the server holds the longer file under another name.
  ASSERT_TRUE(handle.send(ListCommand{path("/"), "", true, false, false}));
  events = wait_finished();
  auto listings = events_of<Listing>(events);
  ASSERT_EQ(listings.size(), 1u);
  ASSERT_EQ(listings[0].listing.entries.size(), 1u);
  EXPECT_EQ(listings[0].listing.entries[0].name, name);
  EXPECT_EQ(listings[0].listing.entries[0].size, content.size());

  // The folder `back` does not exist yet, so the download also has to create it.
  ASSERT_TRUE(handle.send(
      TransferCommand{request(local_ / "back" / "copy.txt", name, false, content.size())}));
  events = wait_finished();
  EXPECT_EQ(events_of<CommandFinished>(events).at(0).result, CommandResult::Ok)
      << fmt::format("{}", fmt::join(log_texts(events), "\n"));
  EXPECT_TRUE(test::read_file(local_ / "back" / "copy.txt") == content);
  // Both transfers are done by now, so no temporary file of either may remain.
  EXPECT_TRUE(fs::is_empty(tmp_.path()));
}

// Encryption is switched on without a password. The connect must end with `FailedFinal` and leave
// no session open, because going on without encryption would put plain files on the server. The
// log must tell the user where to enter the password.
TEST_F(CryptSessionTest, RefusedSettingsEndTheConnectForGood) {
  auto handle = spawn();
  ASSERT_TRUE(handle.send(connect_to({{"crypt_enabled", "1"}})));
  auto events = wait_finished();
  EXPECT_EQ(events_of<CommandFinished>(events).at(0).result, CommandResult::FailedFinal);
  const auto logs = log_texts(events);
  EXPECT_NE(std::find(logs.begin(), logs.end(),
                      "This site is set to encrypt files, but no encryption password is set. "
                      "Enter one on the Encryption page in Sites."),
            logs.end());
  EXPECT_FALSE(handle.is_connected());
}

}  // namespace
}  // namespace quillon::engine::testing
