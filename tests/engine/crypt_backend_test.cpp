// The encryption layer over a real backend: a folder of the local disk stands in for the server.
#include "engine/crypt/crypt_backend.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "engine/crypt/crypt_file.hpp"
#include "local_folder_backend.hpp"
#include "support/env_guard.hpp"
#include "support/temp_dir.hpp"

namespace quillon::engine::crypt {
namespace {

namespace fs = std::filesystem;
using core::LogKind;
using test::LocalFolderBackend;
using test::read_file;
using test::run_task;
using test::TempDir;
using test::write_file;
using Settings = std::vector<std::pair<std::string, std::string>>;

// The parse result is dereferenced unchecked, so text must be a valid absolute Unix path; the
// tests pass fixed literals or join names that hold no slash.
core::ServerPath unix_path(std::string_view text) {
  return *core::server_path_parse(text, core::ServerType::Unix);
}

// Byte i is i * 31 + seed cut to eight bits: with seed 1 the content starts 1, 32, 63, and i = 9
// gives 280, stored as 24. Since 31 is odd, the sequence repeats only after 256 bytes, so most
// shifts or losses of data show up in a comparison.
std::string pattern(std::size_t size, unsigned seed = 1) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>(i * 31 + seed);
  return out;
}

using quillon::test::names_in;

// Fixture for tests that drive the encryption layer from above and look at the result from below.
// Requests use plain names and local files; the tests then check the files in `server`, the calls
// recorded by the wrapped folder backend, and the events sent through `ctx`. Each test gets its
// own folders, io_context and event channel.
class CryptBackendTest : public ::testing::Test {
 protected:
  // Both ends of the event channel stay in the fixture: the backend sends through ctx, and logs()
  // or a test reads from events. The channel, cancel signal and pool have to be in ctx before a
  // backend call is run with it.
  CryptBackendTest() {
    auto [sender, receiver] = make_engine_event_channel();
    ctx.events.channel = std::move(sender);
    events = std::move(receiver);
    ctx.cancel = std::make_shared<CancelSignal>();
    ctx.blocking = std::make_shared<BlockingPool>(2);
  }

  // Carries nothing but the extra settings; the rest of the server keeps its defaults. The order
  // of the pairs is the order in which they are set.
  static core::Server site(const Settings& settings) {
    core::Server server;
    for (const auto& [key, value] : settings) core::server_set_extra_setting(server, key, value);
    return server;
  }

  // The layer over a fresh folder backend; `inner` points at the wrapped backend.
  std::unique_ptr<CryptBackend> wrap(const Settings& settings, LocalFolderBackend** inner) {
    // The raw pointer is taken before the move, as folder is empty afterwards. It stays usable
    // only as long as the returned backend, which owns the folder backend, is alive.
    auto folder = std::make_unique<LocalFolderBackend>(server.path());
    *inner = folder.get();
    auto wrapped = crypt_wrap_backend(std::move(folder), site(settings));
    // EXPECT instead of ASSERT, because ASSERT needs a function returning void. The message after
    // << is evaluated only when the check fails, so error() is not read from a successful result.
    EXPECT_TRUE(wrapped) << wrapped.error();
    if (!wrapped) return nullptr;
    auto* crypt = dynamic_cast<CryptBackend*>(wrapped->get());
    EXPECT_NE(crypt, nullptr);
    // Ownership moves from the unique_ptr<Backend> to the unique_ptr<CryptBackend> built on the
    // next line. Without the release both would delete the same object.
    wrapped->release();
    return std::unique_ptr<CryptBackend>(crypt);
  }

  // The server and credentials given to connect are empty: the encryption settings were already
  // read when the backend was wrapped. The connect leaves a status line in the channel, so tests
  // that compare log lines call logs() first to drop it.
  std::unique_ptr<CryptBackend> connected(const Settings& settings, LocalFolderBackend** inner) {
    auto backend = wrap(settings, inner);
    EXPECT_EQ(run_task(io, backend->connect(ctx, core::Server{}, core::Credentials{})),
              CommandResult::Ok);
    return backend;
  }

  // Log lines sent since the last call.
  std::vector<std::pair<LogKind, std::string>> logs() {
    std::vector<std::pair<LogKind, std::string>> out;
    // Drains the whole channel and throws away events that are not log messages. A test interested
    // in another kind of event has to read the channel itself, before calling this.
    while (auto pair = events.try_receive()) {
      if (auto* log = std::get_if<LogMessage>(&pair->second))
        out.emplace_back(log->kind, log->text);
    }
    return out;
  }

  CommandResult upload(Backend& backend, const fs::path& local, std::string_view dir,
                       std::string_view name) {
    TransferRequest request;
    std::error_code ec;
    const auto size = fs::file_size(local, ec);
    // A file that can't be measured leaves the size unset instead of stopping here, so the request
    // for a missing file still reaches the backend and its own error handling is what gets tested.
    if (!ec) request.size = size;
    request.local_path = local.string();
    request.remote_dir = unix_path(dir);
    request.remote_name = name;
    // These settings ask for things the layer has to override; the round trip test checks that the
    // wrapped backend is told binary and no resume.
    request.settings = {TransferType::Ascii,
                        FileExistsAction::Overwrite,
                        true,
                        true,
                        true,
                        true};  // ASCII and resume asked for
    return run_task(io, backend.transfer(ctx, request));
  }

  // The size is that of the plain file, as a listing of the layer shows it. The layer has to turn
  // it into the stored size before it hands the request on.
  CommandResult download(Backend& backend, std::string_view dir, std::string_view name,
                         const fs::path& local, std::optional<std::uint64_t> size) {
    TransferRequest request;
    request.size = size;
    request.local_path = local.string();
    request.remote_dir = unix_path(dir);
    request.remote_name = name;
    request.settings = {TransferType::Auto, FileExistsAction::Overwrite, false, true, false, false};
    return run_task(io, backend.transfer(ctx, request));
  }

  // A non-empty text is a folder name typed by the user, resolved against path.
  ListResult list(Backend& backend, std::string_view path, std::string_view text = "") {
    return run_task(io, backend.list(ctx, unix_path(path), text, false, false, false));
  }

  TempDir server{"quillon-crypt-server"};
  TempDir local{"quillon-crypt-local"};
  TempDir tmp{"quillon-crypt-tmp"};
  // Sends the layer's temporary files into `tmp`, so an empty `tmp` proves that they were removed.
  // It must be declared after `tmp`, whose path it uses, and is therefore destroyed before it.
  test::EnvGuard tmpdir{"TMPDIR", tmp.path().c_str()};
  boost::asio::io_context io;
  CommandContext ctx;
  EngineEventReceiver events;
};

// --- settings -----------------------------------------------------------------------------------

TEST_F(CryptBackendTest, WrapReadsTheSiteSettings) {
  // Wraps a new folder backend and reports one of three results: the same backend handed back, an
  // encrypting one, or an error text. An Outcome must be kept while its crypt pointer is used, as
  // `keep` holds the object.
  auto try_wrap = [&](const Settings& settings) {
    auto folder = std::make_unique<LocalFolderBackend>(server.path());
    Backend* raw = folder.get();
    auto wrapped = crypt_wrap_backend(std::move(folder), site(settings));
    struct Outcome {
      bool plain = false;
      CryptBackend* crypt = nullptr;
      std::string error;
      std::shared_ptr<Backend> keep;
    } out;
    if (!wrapped) {
      out.error = wrapped.error();
      return out;
    }
    // With encryption off no layer is put in between: the caller gets back the very object it
    // passed in, which the address comparison proves.
    out.plain = wrapped->get() == raw;
    out.crypt = dynamic_cast<CryptBackend*>(wrapped->get());
    // The move empties the result, so both pointers are read from it before this line.
    out.keep = std::shared_ptr<Backend>(std::move(*wrapped));
    return out;
  };

  // Only "true" and "1" switch encryption on.
  for (const char* value : {"", "True", "yes", "0", "false"}) {
    // The comparison is exact, so even "True" leaves the site unencrypted. A password is given
    // too, which shows that it doesn't switch encryption on by itself.
    EXPECT_TRUE(try_wrap({{"crypt_enabled", value}, {"crypt_password", "pw"}}).plain) << value;
  }
  // Encryption without a password is an error, not a fall back to the plain backend, which would
  // store the files unencrypted.
  EXPECT_EQ(try_wrap({{"crypt_enabled", "true"}}).error,
            "This site is set to encrypt files, but no encryption password is set. Enter one on "
            "the Encryption page in Sites.");

  const Settings on = {{"crypt_enabled", "1"}, {"crypt_password", "pw"}};
  // Puts the two settings that every encrypted site needs in front of the extra ones.
  auto with = [&](Settings extra) {
    extra.insert(extra.begin(), on.begin(), on.end());
    return extra;
  };
  struct Refusal {
    Settings settings;
    std::string_view message;
  } refusals[] = {
      {with({{"crypt_filename_encryption", "obscure"}}),
       "Unknown file name encryption \"obscure\". Use standard, obfuscate or off."},
      {with({{"crypt_filename_encryption", "Say \"Hi\"\\\n"}}),
       "Unknown file name encryption \"say \\\"hi\\\"\\\\\\n\". Use standard, obfuscate or off."},
      {with({{"crypt_filename_encoding", "Base32768"}}),
       "The base32768 name encoding isn't supported yet. Use base32 or base64."},
      {with({{"crypt_filename_encoding", "HEX"}}),
       "Unknown file name encoding \"hex\". Use base32 or base64."},
      {with({{"crypt_remote", "relative/dir"}}), "The encrypted folder isn't a valid path."},
  };
  for (const auto& r : refusals) EXPECT_EQ(try_wrap(r.settings).error, r.message);

  // Mode and encoding ignore case, while suffix and folder are trimmed. A suffix gets a dot if it
  // has none ("txt" becomes ".txt", " .dat " becomes ".dat"), and "none" in any case means no
  // suffix. Folder names are left plain only for an exact "false" or "0": the row with "False"
  // still expects them encrypted.
  struct Accepted {
    Settings settings;
    NameEncryption mode;
    NameEncoding encoding;
    bool directory_names;
    std::string_view suffix;
    std::string_view root;
  } accepted[] = {
      {on, NameEncryption::Standard, NameEncoding::Base32, true, ".bin", "/"},
      {with({{"crypt_filename_encryption", "Obfuscate"},
             {"crypt_directory_name_encryption", "False"},
             {"crypt_suffix", "txt"},
             {"crypt_remote", "  /enc/files  "}}),
       NameEncryption::Obfuscate, NameEncoding::Base32, true, ".txt", "/enc/files"},
      {with({{"crypt_filename_encryption", "OFF"},
             {"crypt_directory_name_encryption", "false"},
             {"crypt_filename_encoding", "Base64"},
             {"crypt_suffix", " NONE "}}),
       NameEncryption::Off, NameEncoding::Base64, false, "", "/"},
      {with({{"crypt_directory_name_encryption", "0"}, {"crypt_suffix", " .dat "}}),
       NameEncryption::Standard, NameEncoding::Base32, false, ".dat", "/"},
  };
  for (const auto& a : accepted) {
    auto out = try_wrap(a.settings);
    // Stops the test here, since the checks below go through the pointer; the error text tells why
    // wrapping failed.
    ASSERT_NE(out.crypt, nullptr) << out.error;
    EXPECT_EQ(out.crypt->cipher().mode(), a.mode);
    EXPECT_EQ(out.crypt->cipher().encoding(), a.encoding);
    EXPECT_EQ(out.crypt->cipher().directory_names(), a.directory_names);
    EXPECT_EQ(out.crypt->cipher().suffix(), a.suffix);
    EXPECT_EQ(core::server_path_display(out.crypt->root()), a.root);
  }

  // The salt password changes the keys.
  auto plain_salt = try_wrap(on);
  // Same password, different second password. If the keys came out equal, the salt setting would
  // be read but have no effect.
  auto other_salt = try_wrap(with({{"crypt_password2", "pepper"}}));
  ASSERT_TRUE(plain_salt.crypt && other_salt.crypt);
  EXPECT_NE(plain_salt.crypt->cipher().keys().data_key, other_salt.crypt->cipher().keys().data_key);
}

// --- round trips --------------------------------------------------------------------------------

struct RoundTripCase {
  const char* mode;
  const char* encoding;
  const char* salt;
};

// WithParamInterface is used instead of TestWithParam because the fixture already derives from
// testing::Test, and TestWithParam would bring in a second copy of that base.
class CryptRoundTrip : public CryptBackendTest,
                       public ::testing::WithParamInterface<RoundTripCase> {};

TEST_P(CryptRoundTrip, UploadListDownload) {
  const auto& param = GetParam();
  LocalFolderBackend* inner = nullptr;
  auto backend = wrap({{"crypt_enabled", "true"},
                       {"crypt_password", "correct horse"},
                       {"crypt_password2", param.salt},
                       {"crypt_filename_encryption", param.mode},
                       {"crypt_filename_encoding", param.encoding},
                       {"crypt_remote", "/vault"}},
                      &inner);
  // In "off" mode folders keep their names and files only gain the suffix. In the other modes a
  // stored name must differ from the plain one.
  const bool names_readable = std::string_view(param.mode) == "off";
  fs::create_directory(server / "vault");
  ASSERT_EQ(run_task(io, backend->connect(ctx, core::Server{}, core::Credentials{})),
            CommandResult::Ok);
  EXPECT_EQ(logs(), (std::vector<std::pair<LogKind, std::string>>{
                        {LogKind::Status, "Files are encrypted on the server, in /vault"}}));
  // There is no home folder until a listing has succeeded; connecting alone doesn't set one.
  EXPECT_EQ(backend->home_path(), std::nullopt);

  const std::string folder = "Dokumente ü";
  ASSERT_EQ(run_task(io, backend->mkdir(ctx, unix_path("/" + folder))), CommandResult::Ok);
  const auto stored_folders = names_in(server / "vault");
  ASSERT_EQ(stored_folders.size(), 1u);
  // Checks both directions: the name must be unchanged when names are readable and must be changed
  // when they aren't.
  EXPECT_EQ(stored_folders[0] == folder, names_readable);

  // Each round adds four characters of three UTF-8 bytes, 12 bytes in all, so the loop ends after
  // 11 rounds with 132 bytes. A limit counted in bytes is reached much sooner than one counted in
  // characters.
  std::string long_name;
  while (long_name.size() < 130) long_name += "長い名前";
  // The sizes sit on the edges of the block format: no data, a single byte, exactly one full
  // block, one byte into a second block, and many blocks with a partial last one.
  const std::pair<std::string, std::size_t> files[] = {
      {"empty.txt", 0},
      {"one", 1},
      {"block.bin", kBlockDataSize},
      {"block+1 ☃.dat", kBlockDataSize + 1},
      {"several MiB.iso", 3 * 1024 * 1024 + 17},
      {long_name, 1000},
  };
  const std::regex temp_name(".*/quillon-crypt-[0-9a-f]{16}\\.tmp");
  for (const auto& [name, size] : files) {
    write_file(local / "up" / name, pattern(size));
    ASSERT_EQ(upload(*backend, local / "up" / name, "/" + folder, name), CommandResult::Ok) << name;
    ASSERT_TRUE(inner->last_transfer);
    const auto& sent = *inner->last_transfer;
    // A conversion of line ends would change encrypted bytes and make the file undecryptable, so
    // the ASCII request must not get through.
    EXPECT_EQ(sent.settings.transfer_type, TransferType::Binary);
    EXPECT_FALSE(sent.settings.resume);
    EXPECT_TRUE(sent.settings.upload && sent.settings.preserve_times);
    EXPECT_EQ(sent.size, crypt_encrypted_size(size));
    // The wrapped backend is given an encrypted temporary copy and not the user's file, so the
    // plain content is never in its hands.
    EXPECT_TRUE(std::regex_match(sent.local_path, temp_name)) << sent.local_path;
    EXPECT_EQ(fs::path(sent.local_path).parent_path(), tmp.path());
    EXPECT_EQ(sent.remote_name == name + ".bin", names_readable);
    EXPECT_EQ(fs::file_size(server / "vault" / stored_folders[0] / sent.remote_name),
              crypt_encrypted_size(size));
    EXPECT_TRUE(fs::is_empty(tmp.path())) << "temporary file left after upload";
  }

  auto listing = list(*backend, "/" + folder);
  ASSERT_TRUE(listing);
  EXPECT_EQ(listing->path, unix_path("/" + folder));
  // The home folder is reported by its plain path, not by the stored one below /vault.
  EXPECT_EQ(backend->home_path(), unix_path("/" + folder));
  ASSERT_EQ(listing->entries.size(), std::size(files));
  for (const auto& [name, size] : files) {
    // Looked up by name because the order of the listing may follow the stored names, which differ
    // from mode to mode.
    auto found = std::find_if(listing->entries.begin(), listing->entries.end(),
                              [&](const DirEntry& e) { return e.name == name; });
    ASSERT_NE(found, listing->entries.end()) << name;
    // The wrapped backend lists stored sizes; the layer has to calculate the plain size back from
    // them.
    EXPECT_EQ(found->size, size) << name;
  }

  for (const auto& [name, size] : files) {
    // The folders down/deeper don't exist before the first download, so this also checks that
    // missing local folders are created.
    const fs::path target = local / "down" / "deeper" / name;
    ASSERT_EQ(download(*backend, "/" + folder, name, target, size), CommandResult::Ok) << name;
    // Compared inside EXPECT_TRUE so that a mismatch doesn't print megabytes of binary data.
    EXPECT_TRUE(read_file(target) == pattern(size)) << name;
    EXPECT_EQ(inner->last_transfer->size, crypt_encrypted_size(size));
    EXPECT_TRUE(fs::is_empty(tmp.path())) << "temporary file left after download";
  }
  // Nothing but the finished files may remain, such as a partly written one beside its target.
  EXPECT_EQ(names_in(local / "down" / "deeper").size(), std::size(files));

  auto root = list(*backend, "/");
  ASSERT_TRUE(root);
  // The root shown to the user is /vault itself, so its one folder appears directly and "vault" is
  // not visible.
  ASSERT_EQ(root->entries.size(), 1u);
  EXPECT_EQ(root->entries[0].name, folder);
  EXPECT_TRUE(root->entries[0].is_dir);
  EXPECT_TRUE(logs().empty());  // nothing was skipped
}

// Each mode runs with two values for the salt, including "off", where the contents are still
// encrypted and depend on the keys. The base64 encoding is covered in standard mode.
INSTANTIATE_TEST_SUITE_P(NameModes, CryptRoundTrip,
                         ::testing::Values(RoundTripCase{"standard", "base32", ""},
                                           RoundTripCase{"standard", "base64", "pepper"},
                                           RoundTripCase{"obfuscate", "base32", ""},
                                           RoundTripCase{"obfuscate", "base32", "pepper"},
                                           RoundTripCase{"off", "base32", ""},
                                           RoundTripCase{"off", "base32", "pepper"}));

// --- failures -----------------------------------------------------------------------------------

TEST_F(CryptBackendTest, FailedDownloadsKeepTheLocalFile) {
  // With names off the stored name is report.txt.bin whatever the password. The backend with the
  // wrong password therefore finds the file and fails on its contents, not on its name.
  const Settings settings = {
      {"crypt_enabled", "true"}, {"crypt_password", "right"}, {"crypt_filename_encryption", "off"}};
  LocalFolderBackend* inner = nullptr;
  auto backend = connected(settings, &inner);
  const std::string content = pattern(200000);
  write_file(local / "report.txt", content);
  ASSERT_EQ(upload(*backend, local / "report.txt", "/", "report.txt"), CommandResult::Ok);
  const fs::path stored = server / "report.txt.bin";
  const std::string good = read_file(stored);
  logs();

  LocalFolderBackend* wrong_inner = nullptr;
  Settings wrong_settings = settings;
  // Index 1 is crypt_password in the list above, so the order of that list matters here.
  wrong_settings[1].second = "wrong";
  // A second layer over the same server folder, with a folder backend of its own.
  auto wrong = connected(wrong_settings, &wrong_inner);
  logs();

  const fs::path target = local / "mine" / "report.txt";
  // One way a stored file can be bad, and the message it must give. A wrong key and a damaged or
  // partial block both show up as a block that doesn't decrypt, so they share a message. A cut at
  // a block boundary leaves only intact blocks, and nine bytes after three full blocks are too few
  // to be a block; both count as cut short.
  struct Case {
    const char* what;
    CryptBackend& backend;
    std::string stored;
    std::optional<std::uintmax_t> short_download;
    std::string_view message;
  } cases[] = {
      {"wrong password", *wrong, good, std::nullopt, kBadPasswordMessage},
      {"truncated inside a block", *backend, good.substr(0, 100000), std::nullopt,
       kBadPasswordMessage},
      {"damaged block", *backend,
       [&] {
         auto bad = good;
         // Flips a single bit in the second stored block. The first block still decrypts, so the
         // error comes after good data was produced, and even then the local file must not have
         // been touched.
         bad[kFileHeaderSize + kStoredBlockSize + 7] ^= 0x40;
         return bad;
       }(),
       std::nullopt, kBadPasswordMessage},
      {"download cut at a block boundary", *backend, good, kFileHeaderSize + 2 * kStoredBlockSize,
       kCutShortMessage},
      {"tag without data", *backend, good.substr(0, kFileHeaderSize + 3 * kStoredBlockSize + 9),
       std::nullopt, kCutShortMessage},
      {"foreign file", *backend, "plain text, not encrypted", std::nullopt, kNotEncryptedMessage},
  };
  for (const auto& c : cases) {
    // Target and stored file are written anew for each case, so that one case can't hide or cause
    // the failure of the next.
    write_file(target, "precious local content");
    write_file(stored, c.stored);
    // An empty value also lifts the limit set by an earlier case.
    inner->short_downloads = c.short_download;
    EXPECT_EQ(download(c.backend, "/", "report.txt", target, content.size()), CommandResult::Failed)
        << c.what;
    // Compares the complete list: exactly one error, with the plain file name, and no further
    // lines.
    EXPECT_EQ(logs(),
              (std::vector<std::pair<LogKind, std::string>>{
                  {LogKind::Error, "Couldn't decrypt report.txt: " + std::string(c.message)}}))
        << c.what;
    EXPECT_EQ(read_file(target), "precious local content") << c.what;
    EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"report.txt"}) << c.what;
    EXPECT_TRUE(fs::is_empty(tmp.path())) << c.what;
  }

  // A failed inner transfer passes through and leaves everything in place.
  inner->short_downloads.reset();
  // Forces the wrapped backend's result. The layer must return this same code and not replace it
  // with a decryption error, so the caller can tell a timeout from a bad file.
  inner->transfer_result = CommandResult::TimedOut;
  EXPECT_EQ(download(*backend, "/", "report.txt", target, content.size()), CommandResult::TimedOut);
  EXPECT_EQ(read_file(target), "precious local content");
  EXPECT_TRUE(fs::is_empty(tmp.path()));

  // The good file still comes back whole.
  inner->transfer_result.reset();
  // The last case left foreign text under the stored name, so the good bytes have to be put back
  // first.
  write_file(stored, good);
  EXPECT_EQ(download(*backend, "/", "report.txt", target, content.size()), CommandResult::Ok);
  EXPECT_TRUE(read_file(target) == content);
}

TEST_F(CryptBackendTest, UploadOfAnUnreadableFileSendsNothing) {
  LocalFolderBackend* inner = nullptr;
  auto backend = connected({{"crypt_enabled", "true"}, {"crypt_password", "pw"}}, &inner);
  logs();
  const fs::path missing = local / "missing.txt";
  EXPECT_EQ(upload(*backend, missing, "/", "missing.txt"), CommandResult::Failed);
  EXPECT_EQ(logs(), (std::vector<std::pair<LogKind, std::string>>{
                        {LogKind::Error,
                         "Couldn't encrypt " + missing.string() + ": No such file or directory"}}));
  // Only the connect was recorded: encryption comes before the inner transfer, so a file that
  // can't be read never causes a call to the server.
  EXPECT_EQ(inner->calls, std::vector<std::string>{"connect"});
  EXPECT_TRUE(fs::is_empty(tmp.path()));
  EXPECT_TRUE(fs::is_empty(server.path()));
}

TEST_F(CryptBackendTest, WrongPasswordIsNoticedOnlyByNamesAndContents) {
  LocalFolderBackend* inner = nullptr;
  for (const char* mode : {"standard", "obfuscate"}) {
    // The writer has no second password and the reader has one, so the two work with different
    // keys although the main password is the same.
    auto writer = connected({{"crypt_enabled", "true"},
                             {"crypt_password", "right"},
                             {"crypt_filename_encryption", mode}},
                            &inner);
    write_file(local / "notes.txt", "hello");
    ASSERT_EQ(upload(*writer, local / "notes.txt", "/", "notes.txt"), CommandResult::Ok);
    auto reader = connected({{"crypt_enabled", "true"},
                             {"crypt_password", "right"},
                             {"crypt_password2", "other salt"},
                             {"crypt_filename_encryption", mode}},
                            &inner);
    // Drops the lines from connecting and uploading, leaving only what the listing says.
    logs();
    auto listing = list(*reader, "/");
    ASSERT_TRUE(listing);
    if (std::string_view(mode) == "standard") {
      EXPECT_TRUE(listing->entries.empty());
      EXPECT_EQ(logs(),
                (std::vector<std::pair<LogKind, std::string>>{
                    {LogKind::Status, "Skipped 1 item(s) whose names couldn't be decrypted"}}));
    } else {
      ASSERT_EQ(listing->entries.size(), 1u);
      EXPECT_NE(listing->entries[0].name, "notes.txt");  // decoded with the wrong key
    }
    // Empties the folder but keeps the folder itself; a file left from the first mode would upset
    // the entry count in the second.
    for (const auto& e : fs::directory_iterator(server.path())) fs::remove_all(e.path());
  }
}

// --- listings -----------------------------------------------------------------------------------

TEST_F(CryptBackendTest, ListingDropsWhatDoesNotDecrypt) {
  LocalFolderBackend* inner = nullptr;
  auto off = connected(
      {{"crypt_enabled", "true"}, {"crypt_password", "pw"}, {"crypt_filename_encryption", "off"}},
      &inner);
  // In "off" mode a file needs the suffix and something before it: "report.pdf" and ".bin" are the
  // two skipped items. The listed "report.pdf" comes from "report.pdf.bin", whose 49 stored bytes
  // mean one byte of content. The 40 bytes of "short.bin" match no encrypted size, so it is listed
  // without one. Folders have no suffix, so "sub" is kept.
  write_file(server / "report.pdf", "no suffix");
  write_file(server / ".bin", "suffix alone");
  write_file(server / "report.pdf.bin", std::string(49, 'x'));
  write_file(server / "short.bin", std::string(40, 'x'));
  fs::create_directory(server / "sub");
  logs();
  auto listing = list(*off, "/");
  ASSERT_TRUE(listing);
  std::vector<std::tuple<std::string, bool, std::optional<std::uint64_t>>> seen;
  for (const auto& e : listing->entries) seen.emplace_back(e.name, e.is_dir, e.size);
  EXPECT_EQ(seen, (decltype(seen){{"report.pdf", false, 1},
                                  {"short", false, std::nullopt},
                                  {"sub", true, std::nullopt}}));
  EXPECT_EQ(logs(), (std::vector<std::pair<LogKind, std::string>>{
                        {LogKind::Status, "Skipped 2 item(s) whose names couldn't be decrypted"}}));

  // The second half uses the same server folder with another layer, so the files of the first must
  // go.
  for (const auto& e : fs::directory_iterator(server.path())) fs::remove_all(e.path());
  auto standard = connected({{"crypt_enabled", "true"}, {"crypt_password", "pw"}}, &inner);
  // Made through the layer so that it gets an encrypted name; the two files below are written
  // directly and can't be decoded.
  ASSERT_EQ(run_task(io, standard->mkdir(ctx, unix_path("/kept"))), CommandResult::Ok);
  write_file(server / "readme.txt", "foreign");
  write_file(server / "not base32 at all!", "foreign");
  logs();
  listing = list(*standard, "/");
  ASSERT_TRUE(listing);
  ASSERT_EQ(listing->entries.size(), 1u);
  EXPECT_EQ(listing->entries[0].name, "kept");
  EXPECT_EQ(logs(), (std::vector<std::pair<LogKind, std::string>>{
                        {LogKind::Status, "Skipped 2 item(s) whose names couldn't be decrypted"}}));

  // A typed text is resolved here; the inner backend only sees the stored path.
  inner->calls.clear();
  listing = list(*standard, "/", "kept");
  ASSERT_TRUE(listing);
  EXPECT_EQ(listing->path, unix_path("/kept"));
  ASSERT_EQ(inner->calls.size(), 1u);
  // Relies on a name always encrypting to the same stored name under the same keys. The empty
  // brackets show that no typed text was passed on, so the plain name isn't leaked to the wrapped
  // backend.
  EXPECT_EQ(inner->calls[0], "list /" + *crypt_encrypt_name(standard->cipher(), "kept") + " []");

  // A failed inner listing passes through and leaves home alone.
  auto failed = list(*standard, "/absent");
  // The home folder stays at /kept, the last folder listed with success.
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), CommandResult::Failed);
  EXPECT_EQ(standard->home_path(), unix_path("/kept"));
}

// --- names in the other operations --------------------------------------------------------------

TEST_F(CryptBackendTest, OperationsStoreNamesByTheirRule) {
  LocalFolderBackend* inner = nullptr;
  auto backend = connected({{"crypt_enabled", "true"},
                            {"crypt_password", "pw"},
                            {"crypt_filename_encryption", "off"},
                            {"crypt_remote", "/vault"}},
                           &inner);
  // Created directly on disk, so the layer has not yet seen which of these names is a folder.
  fs::create_directories(server / "vault" / "folder");
  write_file(server / "vault" / "file.bin", std::string(40, 'x'));
  // Removes the connect, so that the list compared below holds the operations alone.
  inner->calls.clear();

  // Not listed yet: a name counts as a file name.
  EXPECT_EQ(run_task(io, backend->chmod(ctx, unix_path("/"), "folder", "755")), CommandResult::Ok);
  // Rename lists the folder first, then knows "folder" is a folder.
  EXPECT_EQ(run_task(io, backend->rename(ctx, unix_path("/"), "folder", unix_path("/"), "moved")),
            CommandResult::Ok);
  // The same call as the first chmod, but now without the suffix, because the listing made for the
  // rename told the layer that "folder" is a folder.
  EXPECT_EQ(run_task(io, backend->chmod(ctx, unix_path("/"), "folder", "700")), CommandResult::Ok);
  // The components of a target path are folders and stay plain, while the new name follows the
  // kind of the renamed item: file.bin becomes f2.bin inside "moved". The folder is already known,
  // so no second listing is made.
  EXPECT_EQ(run_task(io, backend->rename(ctx, unix_path("/"), "file", unix_path("/moved"), "f2")),
            CommandResult::Ok);
  // Both names go down in one call with the suffix added. The missing "gone" makes the result
  // Failed, but f2 has to be deleted all the same for the rmdir to find an empty folder.
  EXPECT_EQ(run_task(io, backend->delete_files(ctx, unix_path("/moved"), {"f2", "gone"})),
            CommandResult::Failed);
  EXPECT_EQ(run_task(io, backend->rmdir(ctx, unix_path("/"), "moved")), CommandResult::Ok);
  EXPECT_EQ(inner->calls, (std::vector<std::string>{
                              "chmod /vault folder.bin 755",
                              "list /vault []",
                              "rename /vault folder /vault moved",
                              "chmod /vault folder 700",
                              "rename /vault file.bin /vault/moved f2.bin",
                              "delete /vault/moved f2.bin gone.bin",
                              "rmdir /vault moved",
                          }));

  // Raw commands never reach the server.
  logs();
  EXPECT_EQ(run_task(io, backend->raw_command(ctx, "SITE CHMOD 777 x")),
            CommandResult::Unsupported);
  EXPECT_EQ(logs(), (std::vector<std::pair<LogKind, std::string>>{
                        {LogKind::Error, "Raw commands aren't available on an encrypted site."}}));
  // The last recorded call is still the rmdir, so the raw command was refused before the wrapped
  // backend was asked.
  EXPECT_EQ(inner->calls.back(), "rmdir /vault moved");

  EXPECT_FALSE(backend->can_resume(false));
  EXPECT_FALSE(backend->can_resume(true));
  EXPECT_TRUE(backend->is_connected());
  run_task(io, backend->disconnect(ctx));
  EXPECT_FALSE(backend->is_connected());
  EXPECT_EQ(backend->home_path(), unix_path("/"));  // kept across a disconnect
}

// An upload carries what the session's listing holds under its name, as the user sees the names;
// the server holds those items under their stored names, which the wrapped backend's look at
// the upload's stored name compares: each is handed over stored, by its kind's rule, so that a
// file the upload replaces or a folder in its way is found where it is on the server.
TEST_F(CryptBackendTest, AnUploadHandsOnTheListedNamesakesStored) {
  // The two rules differ in how folders are stored: "standard" treats folder names like file
  // names, while "off" adds the suffix to files only.
  for (const char* rule : {"standard", "off"}) {
    SCOPED_TRACE(rule);
    LocalFolderBackend* inner = nullptr;
    auto backend = connected({{"crypt_enabled", "true"},
                              {"crypt_password", "pw"},
                              {"crypt_filename_encryption", rule},
                              {"crypt_remote", "/vault"}},
                             &inner);
    fs::create_directories(server / "vault");
    const auto source = local / "a.txt";
    write_file(source, "alpha");
    ASSERT_EQ(upload(*backend, source, "/", "a.txt"), CommandResult::Ok);
    ASSERT_EQ(run_task(io, backend->mkdir(ctx, unix_path("/Folder"))), CommandResult::Ok);
    const auto plain = list(*backend, "/");
    ASSERT_TRUE(plain);
    // Asks the wrapped backend directly, past the layer, to learn the names as they are on the
    // server.
    const auto stored = run_task(io, inner->list(ctx, unix_path("/vault"), "", true, false, true));
    ASSERT_TRUE(stored);
    // A trailing slash marks folders, so a lookup has to match the kind as well as the name.
    const auto stored_names = [&] {
      std::set<std::string> out;
      for (const auto& entry : stored->entries) out.insert(entry.name + (entry.is_dir ? "/" : ""));
      return out;
    }();

    // The first name is a file that the upload replaces, the second a folder that stands in its
    // way.
    for (const char* name : {"a.txt", "Folder"}) {
      SCOPED_TRACE(name);
      TransferRequest request;
      request.local_path = source.string();
      request.remote_dir = unix_path("/");
      request.remote_name = name;
      request.settings.upload = true;
      // The optional has to hold a list before entries can be added; it starts out empty.
      request.listed_namesakes.emplace();
      for (const auto& entry : plain->entries) {
        if (entry.name == name) request.listed_namesakes->push_back(entry);
      }
      ASSERT_EQ(request.listed_namesakes->size(), 1u);
      // The result is left unchecked, as a file can't replace a folder; what matters is the
      // request that was handed on.
      run_task(io, backend->transfer(ctx, request));
      ASSERT_TRUE(inner->last_transfer);
      const auto& handed = inner->last_transfer->listed_namesakes;
      ASSERT_TRUE(handed);
      ASSERT_EQ(handed->size(), 1u);
      const DirEntry& namesake = handed->front();
      EXPECT_EQ(stored_names.count(namesake.name + (namesake.is_dir ? "/" : "")), 1u)
          << namesake.name << " is no item on the server";
      // The file the upload replaces is the one at its stored name; a folder of the name stands
      // there too where folder names are stored as file names are.
      const bool at_stored_name = !namesake.is_dir || std::string_view(rule) == "standard";
      // Under "off" the upload named "Folder" goes to "Folder.bin" while the folder itself is
      // stored as "Folder", so the two names differ. In the other three combinations they are
      // equal.
      EXPECT_EQ(namesake.name == inner->last_transfer->remote_name, at_stored_name);
    }
    fs::remove_all(server / "vault");
  }
}

// A folder an upload could not make is said by its plain path, as the session and the queue
// know it: the uploads lined up into it fail with it, and the queue's entry for it, which a
// retry uploads again, names where the user sent the files, not where they are stored.
TEST_F(CryptBackendTest, AFolderRefusedIsSaidByItsPlainPath) {
  LocalFolderBackend* inner = nullptr;
  auto backend = connected(
      {{"crypt_enabled", "true"}, {"crypt_password", "pw"}, {"crypt_remote", "/vault"}}, &inner);
  // Makes the wrapped backend refuse to create folders. It knows only stored paths, so the layer
  // has to translate the refused one back.
  inner->refuses_upload_folders = true;
  // The list is shared through ctx and must exist before the transfer, which adds the refused
  // folder to it.
  ctx.refused_folders = std::make_shared<std::vector<core::ServerPath>>();
  // Also drops other old events. It must not be called again before the loop below, as it would
  // swallow the FolderRefused event being looked for.
  logs();
  const auto source = local / "a.txt";
  write_file(source, "alpha");
  TransferRequest request;
  request.local_path = source.string();
  request.remote_dir = unix_path("/up/sub");
  request.remote_name = "a.txt";
  request.settings.upload = true;
  request.settings.make_remote_dir = true;
  EXPECT_EQ(run_task(io, backend->transfer(ctx, request)), CommandResult::Failed);
  ASSERT_TRUE(inner->last_transfer);
  // Makes the checks below meaningful: if the wrapped backend had been given the plain path, they
  // would pass without any translation.
  ASSERT_NE(inner->last_transfer->remote_dir, request.remote_dir);  // stored, as the server has it
  std::vector<std::string> kept;
  for (const auto& folder : *ctx.refused_folders) kept.push_back(core::server_path_display(folder));
  EXPECT_EQ(kept, std::vector<std::string>{"/up/sub"});
  std::vector<std::string> said;
  // Read directly instead of through logs(), which keeps only log messages. The folder must be
  // told exactly once by event, and once in the shared list.
  while (auto pair = events.try_receive()) {
    if (const auto* refused = std::get_if<FolderRefused>(&pair->second)) {
      said.push_back(core::server_path_display(refused->folder));
    }
  }
  EXPECT_EQ(said, std::vector<std::string>{"/up/sub"});
}

TEST_F(CryptBackendTest, PathsAndNamesUnderEachRule) {
  LocalFolderBackend* inner = nullptr;
  auto standard = wrap({{"crypt_enabled", "true"}, {"crypt_password", "pw"}}, &inner);
  const auto& cipher = standard->cipher();
  const std::string a = *crypt_encrypt_name(cipher, "a");
  const std::string b = *crypt_encrypt_name(cipher, "b");
  // Each component is encrypted on its own and the slashes stay, so a plain path and its stored
  // path have the same depth.
  EXPECT_EQ(crypt_encrypt_path(*standard, unix_path("/a/b")), unix_path("/" + a + "/" + b));
  run_task(io, standard->mkdir(ctx, unix_path("/a")));
  run_task(io, standard->mkdir(ctx, unix_path("/a/b")));
  // Checks the disk, because the results of the two mkdir calls are not looked at.
  EXPECT_TRUE(fs::is_directory(server / a / b));
  // A name too long for the format is refused with a message, not sent.
  inner->calls.clear();
  logs();
  // Long enough that the name can't be encrypted. The operation ends with FailedFinal, and the
  // empty call list shows that nothing reached the wrapped backend.
  const std::string too_long(2048, 'n');
  EXPECT_EQ(run_task(io, standard->mkdir(ctx, unix_path("/" + too_long))),
            CommandResult::FailedFinal);
  EXPECT_EQ(logs().at(0).second, "Couldn't encrypt the path /" + too_long + ".");
  EXPECT_TRUE(inner->calls.empty());

  auto plain_dirs = wrap({{"crypt_enabled", "true"},
                          {"crypt_password", "pw"},
                          {"crypt_directory_name_encryption", "false"},
                          {"crypt_remote", "/vault"}},
                         &inner);
  // The encrypted folder's own path is put in front unchanged; only what lies below it would be
  // encrypted, and here folder names are set to stay plain.
  EXPECT_EQ(crypt_encrypt_path(*plain_dirs, unix_path("/a/b")), unix_path("/vault/a/b"));
  // An empty path stands for the root of the encrypted folder.
  EXPECT_EQ(crypt_encrypt_path(*plain_dirs, core::ServerPath{}), unix_path("/vault"));
  // Nothing has been listed through this layer, so no folder is known yet. That is the state in
  // which a name counts as a file name.
  EXPECT_FALSE(crypt_is_known_directory(*plain_dirs, unix_path("/"), "a"));
}

}  // namespace
}  // namespace quillon::engine::crypt
