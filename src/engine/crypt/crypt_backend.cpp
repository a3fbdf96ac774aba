/*
 * Puts a layer over another backend so that the server holds encrypted names and contents while
 * the session works with plain ones. crypt_wrap_backend reads the site's settings and builds the
 * layer, or hands the backend back as it came. Operations translate their plain paths into stored
 * ones below root_ and pass them to inner_; a name that cannot be stored stops the translated
 * request from being sent. Listings come back filtered and fill directories_, which rename and
 * chmod read to tell folders from files. Transfers go through a temporary file, encrypted before
 * an upload and decrypted after a download.
 */
#include "engine/crypt/crypt_backend.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include "core/ascii.hpp"
#include "core/unicode.hpp"
#include "engine/blocking.hpp"
#include "engine/crypt/crypt_file.hpp"

namespace quillon::engine::crypt {
namespace {

namespace fs = std::filesystem;
using core::LogKind;

// The secret settings read from a site, wiped when they go.
struct SecretSetting {
  std::string value;
  ~SecretSetting() { wipe_secret(value.data(), value.size()); }
};

// The plain path as a Unix path; an empty path (nothing known yet) is the root.
core::ServerPath plain_path_of(const core::ServerPath& path) {
  // Only the segments are carried over, so paths of another server type end up in one common form.
  // The keys of directories_ are made here, and a lookup finds its entry only if it goes through
  // the same conversion.
  core::ServerPath plain = core::server_path_root(core::ServerType::Unix);
  if (!path.empty) plain.segments = path.segments;
  return plain;
}

// A name the format cannot hold (longer than 2047 bytes once encrypted): nothing is sent.
CommandResult name_failure(const CommandContext& ctx, std::string_view name) {
  send_log(ctx, LogKind::Error, fmt::format("Couldn't encrypt the name {}.", name));
  return CommandResult::FailedFinal;
}

// The counterpart of name_failure for a folder path: one segment that cannot be stored is enough
// to refuse the whole path.
CommandResult path_failure(const CommandContext& ctx, const core::ServerPath& path) {
  send_log(ctx, LogKind::Error,
           fmt::format("Couldn't encrypt the path {}.", core::server_path_display(path)));
  return CommandResult::FailedFinal;
}

using JobOutcome = std::expected<void, CryptIoError>;

// Runs a file job on the blocking pool; none when the pool could not run it to its end.
template <class F>
Task<std::optional<JobOutcome>> run_file_job(const CommandContext& ctx, F job) {
  // The result has two layers. The outer optional is empty when there is no pool or the run threw,
  // and the callers then end with FailedFinal; the inner expected carries the job's own error,
  // which they report as Failed.
  if (!ctx.blocking) co_return std::nullopt;
  try {
    co_return co_await run_blocking(*ctx.blocking, std::move(job));
  } catch (...) {
    co_return std::nullopt;
  }
}

}  // namespace

// --- wrapping -----------------------------------------------------------------------------------

std::expected<BackendPtr, std::string> crypt_wrap_backend(BackendPtr backend,
                                                          const core::Server& server) {
  // Settings are read by key as text, and encryption is on only for exactly "true" or "1". With
  // anything else, a blank setting included, the backend is returned unwrapped and the other
  // settings are not looked at.
  auto setting = [&](std::string_view key) { return core::server_get_extra_setting(server, key); };
  const std::string enabled = setting("crypt_enabled");
  if (enabled != "true" && enabled != "1") return backend;

  SecretSetting password{setting("crypt_password")};
  // Tested before any key is derived, so that a site meant to be encrypted is refused rather than
  // used with an empty password.
  if (password.value.empty()) {
    return std::unexpected(std::string(
        "This site is set to encrypt files, but no encryption password is set. Enter one on the "
        "Encryption page in Sites."));
  }
  // Unlike the first password this one may be blank; it is passed to the key derivation as it is.
  SecretSetting salt_password{setting("crypt_password2")};

  // Lower-cased first, so "Standard" and "standard" mean the same. A blank setting selects
  // standard, and an unknown word is refused instead of falling back, since another mode would
  // give the same files different stored names.
  const std::string mode_text = core::ascii_lower(setting("crypt_filename_encryption"));
  NameEncryption mode;
  if (mode_text.empty() || mode_text == "standard") {
    mode = NameEncryption::Standard;
  } else if (mode_text == "obfuscate") {
    mode = NameEncryption::Obfuscate;
  } else if (mode_text == "off") {
    mode = NameEncryption::Off;
  } else {
    return std::unexpected("Unknown file name encryption " + core::quoted_text(mode_text) +
                           ". Use standard, obfuscate or off.");
  }

  const std::string dir_names = setting("crypt_directory_name_encryption");
  // The default is the reverse of crypt_enabled: a blank setting means directory names are
  // encrypted, and only exactly "false" or "0" turns that off.
  const bool directory_names = dir_names != "false" && dir_names != "0";

  const std::string encoding_text = core::ascii_lower(setting("crypt_filename_encoding"));
  NameEncoding encoding;
  if (encoding_text.empty() || encoding_text == "base32") {
    encoding = NameEncoding::Base32;
  } else if (encoding_text == "base64") {
    encoding = NameEncoding::Base64;
  } else if (encoding_text == "base32768") {
    return std::unexpected(
        std::string("The base32768 name encoding isn't supported yet. Use base32 or base64."));
  } else {
    return std::unexpected("Unknown file name encoding " + core::quoted_text(encoding_text) +
                           ". Use base32 or base64.");
  }

  const std::string suffix_setting = setting("crypt_suffix");
  // Blank gives ".bin", "None" in any case gives no suffix, "enc" becomes ".enc" and ".enc" stays
  // as it is. The empty test comes first because front() needs at least one character.
  std::string suffix(core::trim_unicode_whitespace(suffix_setting));
  if (suffix.empty()) {
    suffix = ".bin";
  } else if (core::ascii_lower(suffix) == "none") {
    suffix.clear();
  } else if (suffix.front() != '.') {
    suffix.insert(suffix.begin(), '.');
  }

  // The cipher is shared and const because file jobs on the blocking pool keep a reference of
  // their own, which may outlast the command that started them.
  auto keys = crypt_derive_keys(password.value, salt_password.value);
  if (!keys) return std::unexpected(keys.error());
  auto cipher = std::make_shared<const CryptCipher>(*keys, mode, encoding, directory_names,
                                                    std::move(suffix));

  const std::string remote_setting = setting("crypt_remote");
  const std::string_view remote = core::trim_unicode_whitespace(remote_setting);
  // A blank folder setting means the server's root. The text is parsed as a Unix path, the form
  // that plain_path_of produces too.
  std::optional<core::ServerPath> root =
      remote.empty() ? core::server_path_root(core::ServerType::Unix)
                     : core::server_path_parse(remote, core::ServerType::Unix);
  if (!root) return std::unexpected(std::string("The encrypted folder isn't a valid path."));

  return std::make_unique<CryptBackend>(std::move(backend), std::move(cipher), std::move(*root));
}

// --- listing filter -----------------------------------------------------------------------------

bool crypt_filter_listing_entry(const CryptCipher& cipher, DirEntry& entry,
                                std::vector<std::string>& directory_names,
                                std::size_t& skipped_count) {
  // Stays empty when the stored name does not translate back. The entry is then counted and left
  // as it was, and the caller drops it from the listing.
  std::optional<std::string> plain;
  if (entry.is_dir) {
    plain = cipher.directory_names() ? crypt_decrypt_name(cipher, entry.name) : entry.name;
  } else if (cipher.mode() == NameEncryption::Off) {
    const std::string& suffix = cipher.suffix();
    // Strictly longer than the suffix, so a file named just ".bin" is not turned into an empty
    // name, while "a.bin" becomes "a". With an empty suffix any non-empty name passes unchanged.
    if (entry.name.size() > suffix.size() && entry.name.ends_with(suffix)) {
      plain = entry.name.substr(0, entry.name.size() - suffix.size());
    }
  } else {
    plain = crypt_decrypt_name(cipher, entry.name);
  }
  if (!plain) {
    ++skipped_count;
    return false;
  }
  entry.name = std::move(*plain);
  if (entry.is_dir) {
    // The plain name is recorded, because crypt_is_known_directory is asked with plain names.
    directory_names.push_back(entry.name);
  } else if (entry.size) {
    // The server reports the size of the encrypted file; the window is to see that of the
    // contents. An entry without a size keeps none.
    entry.size = crypt_plain_size(*entry.size);
  }
  return true;
}

// --- the backend --------------------------------------------------------------------------------

CryptBackend::CryptBackend(BackendPtr inner, std::shared_ptr<const CryptCipher> cipher,
                           core::ServerPath root)
    : inner_(std::move(inner)), cipher_(std::move(cipher)), root_(std::move(root)) {}

CryptBackend::~CryptBackend() = default;

// The reverse of what the listing filter does for files: with name encryption off and the suffix
// ".bin", "a" is stored as "a.bin"; otherwise the name itself is encrypted. None means the name
// cannot be stored.
std::optional<std::string> CryptBackend::stored_file_name(std::string_view name) const {
  if (cipher_->mode() == NameEncryption::Off) return std::string(name) + cipher_->suffix();
  return crypt_encrypt_name(*cipher_, name);
}

// A folder's name gets no suffix here, so the same plain name can be stored differently as a
// folder and as a file. Callers must know which of the two they have.
std::optional<std::string> CryptBackend::stored_directory_name(std::string_view name) const {
  if (!cipher_->directory_names()) return std::string(name);
  return crypt_encrypt_name(*cipher_, name);
}

// Translates the entries already known under the upload's or download's name into what the wrapped
// backend would see. `request.listed_namesakes` must hold a value, which transfer checks before
// the call. The list is copied, so the request stays plain.
std::optional<std::vector<DirEntry>> CryptBackend::stored_namesakes(
    const TransferRequest& request) const {
  std::vector<DirEntry> stored = *request.listed_namesakes;
  for (DirEntry& entry : stored) {
    auto name = entry.is_dir ? stored_directory_name(entry.name) : stored_file_name(entry.name);
    // Not one the server can hold: the wrapped backend looks for itself.
    if (!name) return std::nullopt;
    entry.name = std::move(*name);
    // Sizes are converted along with names, so that the wrapped backend compares them with the
    // encrypted size in its own request.
    if (!entry.is_dir && entry.size) entry.size = crypt_encrypted_size(*entry.size);
  }
  return stored;
}

// The way back from crypt_encrypt_path: with the root /vault, the stored path /vault/x gives one
// segment, x decrypted. None when the path is not below the root or a segment does not decrypt.
std::optional<core::ServerPath> CryptBackend::plain_of_stored(
    const core::ServerPath& stored) const {
  // The length test must come first, because std::equal walks as many segments as the root has and
  // would run past the end of a shorter path.
  if (stored.segments.size() < root_.segments.size() ||
      !std::equal(root_.segments.begin(), root_.segments.end(), stored.segments.begin())) {
    return std::nullopt;
  }
  core::ServerPath plain = core::server_path_root(core::ServerType::Unix);
  for (auto segment = stored.segments.begin() + static_cast<std::ptrdiff_t>(root_.segments.size());
       segment != stored.segments.end(); ++segment) {
    auto name = cipher_->directory_names() ? crypt_decrypt_name(*cipher_, *segment)
                                           : std::optional<std::string>(*segment);
    if (!name || !core::server_path_add_segment(plain, *name)) return std::nullopt;
  }
  return plain;
}

// The root's segments are taken as they are and only what follows is translated: with the root
// /vault, the plain path /a/b becomes /vault, then a as stored, then b as stored. An empty path
// gives the root itself. Each segment counts as a folder, so a file's name must be translated
// apart from its path.
std::optional<core::ServerPath> crypt_encrypt_path(const CryptBackend& backend,
                                                   const core::ServerPath& plain_path) {
  core::ServerPath stored = backend.root_;
  for (const auto& segment : plain_path_of(plain_path).segments) {
    auto name = backend.stored_directory_name(segment);
    if (!name || !core::server_path_add_segment(stored, *name)) return std::nullopt;
  }
  return stored;
}

// Answers from the last listing of that folder. False therefore covers two cases, a name that was
// not listed as a folder and a folder that has not been listed.
bool crypt_is_known_directory(const CryptBackend& backend, const core::ServerPath& plain_dir,
                              std::string_view name) {
  auto found = backend.directories_.find(plain_path_of(plain_dir));
  return found != backend.directories_.end() &&
         std::find(found->second.begin(), found->second.end(), name) != found->second.end();
}

bool CryptBackend::is_connected() const { return inner_->is_connected(); }

Task<CommandResult> CryptBackend::connect(const CommandContext& ctx, const core::Server& server,
                                          const core::Credentials& credentials) {
  const CommandResult result = co_await inner_->connect(ctx, server, credentials);
  if (result == CommandResult::Ok) {
    send_log(ctx, LogKind::Status,
             "Files are encrypted on the server, in " + core::server_path_display(root_));
  }
  co_return result;
}

Task<void> CryptBackend::disconnect(const CommandContext& ctx) { co_await inner_->disconnect(ctx); }

// Works in plain paths up to the call to the wrapped backend, then decrypts the names and sizes
// that come back and puts the plain path into the listing again.
Task<ListResult> CryptBackend::list(const CommandContext& ctx, const core::ServerPath& path,
                                    std::string_view text, bool refresh, bool typed,
                                    bool show_hidden) {
  core::ServerPath plain = plain_path_of(path);
  if (!text.empty()) {
    // Typed text is applied to the plain path, since the user knows no stored names. Text that
    // does not resolve leaves `path` as the folder to list.
    if (auto resolved = core::server_path_change(plain, text)) plain = plain_path_of(*resolved);
  }
  const auto stored = crypt_encrypt_path(*this, plain);
  if (!stored) {
    co_return std::unexpected(path_failure(ctx, plain));
  }
  // The text goes on empty because it is already part of the stored path; the wrapped backend
  // would apply it to encrypted names.
  ListResult inner = co_await inner_->list(ctx, *stored, "", refresh, typed, show_hidden);
  if (!inner) co_return inner;

  DirListing listing = std::move(*inner);
  std::vector<DirEntry> kept;
  kept.reserve(listing.entries.size());
  std::vector<std::string> directory_names;
  std::size_t skipped = 0;
  for (auto& entry : listing.entries) {
    if (crypt_filter_listing_entry(*cipher_, entry, directory_names, skipped)) {
      kept.push_back(std::move(entry));
    }
  }
  listing.entries = std::move(kept);
  // Undecryptable names do not fail the listing; their number is logged once, after the loop.
  if (skipped > 0) {
    send_log(ctx, LogKind::Status,
             fmt::format("Skipped {} item(s) whose names couldn't be decrypted", skipped));
  }
  // Replaces what an earlier listing of the folder recorded, so folders that are gone are
  // forgotten. This line and the next still need `plain`, so moving it into the listing has to
  // come last.
  directories_[plain] = std::move(directory_names);
  home_ = plain;
  listing.path = std::move(plain);
  co_return listing;
}

// The wrapped backend moves only the encrypted form, between the server and a temporary file. An
// upload encrypts into that file before the inner transfer, and a download decrypts out of it
// afterwards. Both stored names are worked out first, so a name that cannot be stored costs no
// temporary file.
Task<CommandResult> CryptBackend::transfer(const CommandContext& ctx,
                                           const TransferRequest& request) {
  const auto stored_dir = crypt_encrypt_path(*this, request.remote_dir);
  if (!stored_dir) co_return path_failure(ctx, request.remote_dir);
  const auto stored_name = stored_file_name(request.remote_name);
  if (!stored_name) co_return name_failure(ctx, request.remote_name);

  const bool upload = request.settings.upload;
  auto report = [&](const CryptIoError& error) {
    send_log(ctx, LogKind::Error,
             upload ? fmt::format("Couldn't encrypt {}: {}", request.local_path, error.message)
                    : fmt::format("Couldn't decrypt {}: {}", request.remote_name, error.message));
    return CommandResult::Failed;
  };

  // The stored form passes through a private temporary file, removed by its last owner: this
  // command, or a file job that outlives it.
  auto created = CryptTempFile::create();
  if (!created) co_return report(created.error());
  auto temp = std::make_shared<CryptTempFile>(std::move(*created));

  TransferRequest inner_request = request;
  inner_request.local_path = temp->path().string();
  inner_request.remote_dir = *stored_dir;
  inner_request.remote_name = *stored_name;
  // Binary, because a text conversion would change encrypted bytes. Resuming is turned off because
  // the temporary file is new for each transfer and holds nothing of an earlier attempt.
  inner_request.settings.transfer_type = TransferType::Binary;
  inner_request.settings.resume = false;
  // The wrapped backend handles the encrypted file, so it is told that size; an unknown size stays
  // unknown.
  if (request.size) inner_request.size = crypt_encrypted_size(*request.size);
  if (request.listed_namesakes) inner_request.listed_namesakes = stored_namesakes(request);

  if (upload) {
    // Named first: g++ 12 mishandles a lambda temporary inside a co_await expression.
    auto job = [cipher = cipher_, local = fs::path(request.local_path), temp]() mutable {
      auto outcome = crypt_encrypt_file(*cipher, local, *temp);
      // The job lets the temporary file go before it hands back, so that its last owner is
      // this command and not the pool dropping the job after the command's end is reported.
      temp.reset();
      return outcome;
    };
    auto outcome = co_await run_file_job(ctx, std::move(job));
    if (!outcome) co_return CommandResult::FailedFinal;
    if (!*outcome) co_return report(outcome->error());
    // A folder the upload could not make is said as the session knows it: its plain path, or
    // where a stored one does not decrypt, the upload's own folder.
    CommandContext inner_ctx = ctx;
    // `own` is a copy of the upload's plain folder. The function lives in inner_ctx, a local that
    // stays alive while the inner transfer is awaited.
    inner_ctx.known_path = [this, own = request.remote_dir](const core::ServerPath& stored) {
      return plain_of_stored(stored).value_or(own);
    };
    co_return co_await inner_->transfer(inner_ctx, inner_request);
  }

  // Only the descriptor is given up. `temp` still owns the file, which the inner backend and the
  // decrypt job both reach by its path.
  if (const int fd = temp->take_fd(); fd >= 0) ::close(fd);  // the inner backend writes it
  const CommandResult result = co_await inner_->transfer(ctx, inner_request);
  // Anything but Ok is passed on before the decrypt job starts, so a download that fails in the
  // inner backend does not reach request.local_path.
  if (result != CommandResult::Ok) co_return result;
  // The job holds copies of the cipher, the path and the size and a share in the temporary file,
  // with no reference into this coroutine, because it may outlive the command. `size` is the plain
  // size of the request, not the encrypted one given to the inner transfer.
  auto job = [cipher = cipher_, local = fs::path(request.local_path), temp,
              size = request.size]() mutable {
    auto outcome = crypt_decrypt_file(*cipher, temp->path(), local, size);
    temp.reset();  // as the upload's job does
    return outcome;
  };
  auto outcome = co_await run_file_job(ctx, std::move(job));
  if (!outcome) co_return CommandResult::FailedFinal;
  if (!*outcome) co_return report(outcome->error());
  co_return CommandResult::Ok;
}

// The new folder is the last segment of `path`, so translating the path as folders covers its name
// too.
Task<CommandResult> CryptBackend::mkdir(const CommandContext& ctx, const core::ServerPath& path) {
  const auto stored = crypt_encrypt_path(*this, path);
  if (!stored) co_return path_failure(ctx, path);
  co_return co_await inner_->mkdir(ctx, *stored);
}

// The name is stored as a file's. A name or path that cannot be stored simply gives no time,
// without an error line, unlike the operations that change something.
Task<std::optional<core::FileTime>> CryptBackend::exact_time(const CommandContext& ctx,
                                                             const core::ServerPath& dir,
                                                             std::string_view name) {
  const auto stored_dir = crypt_encrypt_path(*this, dir);
  const auto stored_name = stored_file_name(name);
  if (!stored_dir || !stored_name) co_return std::nullopt;
  co_return co_await inner_->exact_time(ctx, *stored_dir, *stored_name);
}

// All names are translated before anything is sent: if the second of three cannot be stored, none
// of the three is deleted. The names are taken as files, since folders go through rmdir.
Task<CommandResult> CryptBackend::delete_files(const CommandContext& ctx,
                                               const core::ServerPath& directory,
                                               const std::vector<std::string>& names) {
  const auto stored_dir = crypt_encrypt_path(*this, directory);
  if (!stored_dir) co_return path_failure(ctx, directory);
  std::vector<std::string> stored_names;
  stored_names.reserve(names.size());
  for (const auto& name : names) {
    auto stored = stored_file_name(name);
    if (!stored) co_return name_failure(ctx, name);
    stored_names.push_back(std::move(*stored));
  }
  co_return co_await inner_->delete_files(ctx, *stored_dir, stored_names);
}

// The name is translated as a folder's, apart from its parent, so that a failure can say which of
// the two could not be stored.
Task<CommandResult> CryptBackend::rmdir(const CommandContext& ctx, const core::ServerPath& parent,
                                        std::string_view name) {
  const auto stored_dir = crypt_encrypt_path(*this, parent);
  if (!stored_dir) co_return path_failure(ctx, parent);
  const auto stored_name = stored_directory_name(name);
  if (!stored_name) co_return name_failure(ctx, name);
  co_return co_await inner_->rmdir(ctx, *stored_dir, *stored_name);
}

Task<CommandResult> CryptBackend::rename(const CommandContext& ctx,
                                         const core::ServerPath& from_dir,
                                         std::string_view from_name, const core::ServerPath& to_dir,
                                         std::string_view to_name) {
  // Whether the name is a folder decides how it is stored, so the folder must have been listed.
  if (!directories_.contains(plain_path_of(from_dir))) {
    (void)co_await list(ctx, from_dir, "", false, false, false);
  }
  // The outcome of the listing above is not used directly; what counts is the entry it leaves in
  // directories_. Without one this is false and the name is stored as a file's.
  const bool is_directory = crypt_is_known_directory(*this, from_dir, from_name);
  auto stored_name = [&](std::string_view name) {
    // The kind found for the old name serves the new one as well, because a rename does not turn a
    // file into a folder.
    return is_directory ? stored_directory_name(name) : stored_file_name(name);
  };
  // Both folders and both names are translated before the rename is sent, and each failure names
  // the part that caused it.
  const auto stored_from_dir = crypt_encrypt_path(*this, from_dir);
  if (!stored_from_dir) co_return path_failure(ctx, from_dir);
  const auto stored_to_dir = crypt_encrypt_path(*this, to_dir);
  if (!stored_to_dir) co_return path_failure(ctx, to_dir);
  const auto stored_from = stored_name(from_name);
  if (!stored_from) co_return name_failure(ctx, from_name);
  const auto stored_to = stored_name(to_name);
  if (!stored_to) co_return name_failure(ctx, to_name);
  co_return co_await inner_->rename(ctx, *stored_from_dir, *stored_from, *stored_to_dir,
                                    *stored_to);
}

Task<CommandResult> CryptBackend::chmod(const CommandContext& ctx,
                                        const core::ServerPath& directory, std::string_view name,
                                        std::string_view permissions) {
  const auto stored_dir = crypt_encrypt_path(*this, directory);
  if (!stored_dir) co_return path_failure(ctx, directory);
  // The kind matters here as in rename: with directory names left plain, name encryption off and
  // the suffix ".bin", "docs" is "docs" as a folder but "docs.bin" as a file.
  const auto stored_name = crypt_is_known_directory(*this, directory, name)
                               ? stored_directory_name(name)
                               : stored_file_name(name);
  if (!stored_name) co_return name_failure(ctx, name);
  co_return co_await inner_->chmod(ctx, *stored_dir, *stored_name, permissions);
}

// The command's text is ignored and the wrapped backend is not called: plain names inside free
// text would not be translated into stored ones.
Task<CommandResult> CryptBackend::raw_command(const CommandContext& ctx, std::string_view) {
  send_log(ctx, LogKind::Error, "Raw commands aren't available on an encrypted site.");
  co_return CommandResult::Unsupported;
}

}  // namespace quillon::engine::crypt
