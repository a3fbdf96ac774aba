#pragma once
// The encryption layer: a backend that keeps a site's files encrypted under one folder of the
// server, in the encrypted-site format, around the protocol backend that talks to the server.
// The user sees that folder as the root "/" of the site.
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/server.hpp"
#include "core/server_path.hpp"
#include "engine/backend.hpp"
#include "engine/crypt/crypt_format.hpp"

namespace quillon::engine::crypt {

// The backend unchanged when the site does not ask for encryption, else a CryptBackend that
// owns it, or the text of the refusal (the backend is then dropped).
std::expected<BackendPtr, std::string> crypt_wrap_backend(BackendPtr backend,
                                                          const core::Server& server);

// Keeps or drops one listing entry of a stored folder: the name is decrypted (and the suffix
// removed in the mode off), a file's size becomes its plain size. The plain names of kept
// folders are collected; dropped entries are counted. True when the entry is kept.
bool crypt_filter_listing_entry(const CryptCipher& cipher, DirEntry& entry,
                                std::vector<std::string>& directory_names,
                                std::size_t& skipped_count);

class CryptBackend final : public Backend {
 public:
  CryptBackend(BackendPtr inner, std::shared_ptr<const CryptCipher> cipher, core::ServerPath root);
  ~CryptBackend() override;

  Task<CommandResult> connect(const CommandContext& ctx, const core::Server& server,
                              const core::Credentials& credentials) override;
  Task<void> disconnect(const CommandContext& ctx) override;
  Task<ListResult> list(const CommandContext& ctx, const core::ServerPath& path,
                        std::string_view text, bool refresh, bool typed, bool show_hidden) override;
  Task<CommandResult> transfer(const CommandContext& ctx, const TransferRequest& request) override;
  Task<CommandResult> mkdir(const CommandContext& ctx, const core::ServerPath& path) override;
  // The stored file's time, asked of the inner backend under its stored name.
  Task<std::optional<core::FileTime>> exact_time(const CommandContext& ctx,
                                                 const core::ServerPath& dir,
                                                 std::string_view name) override;
  Task<CommandResult> delete_files(const CommandContext& ctx, const core::ServerPath& directory,
                                   const std::vector<std::string>& names) override;
  Task<CommandResult> rmdir(const CommandContext& ctx, const core::ServerPath& parent,
                            std::string_view name) override;
  Task<CommandResult> rename(const CommandContext& ctx, const core::ServerPath& from_dir,
                             std::string_view from_name, const core::ServerPath& to_dir,
                             std::string_view to_name) override;
  Task<CommandResult> chmod(const CommandContext& ctx, const core::ServerPath& directory,
                            std::string_view name, std::string_view permissions) override;
  Task<CommandResult> raw_command(const CommandContext& ctx, std::string_view text) override;
  std::optional<core::ServerPath> home_path() const override { return home_; }
  bool is_connected() const override;
  bool can_resume(bool) const override { return false; }

  const CryptCipher& cipher() const { return *cipher_; }
  const core::ServerPath& root() const { return root_; }

  friend std::optional<core::ServerPath> crypt_encrypt_path(const CryptBackend& backend,
                                                            const core::ServerPath& plain_path);
  friend bool crypt_is_known_directory(const CryptBackend& backend,
                                       const core::ServerPath& plain_dir, std::string_view name);

 private:
  std::optional<std::string> stored_file_name(std::string_view name) const;
  std::optional<std::string> stored_directory_name(std::string_view name) const;
  // The plain path of a stored folder path: none where it lies outside the site's root or a
  // name does not decrypt.
  std::optional<core::ServerPath> plain_of_stored(const core::ServerPath& stored) const;
  // An upload's listed_namesakes as the server holds them: each under its stored name, by its
  // kind's rule, a file at its stored size. None where a name cannot be stored.
  std::optional<std::vector<DirEntry>> stored_namesakes(const TransferRequest& request) const;

  std::map<core::ServerPath, std::vector<std::string>> directories_;
  BackendPtr inner_;
  std::shared_ptr<const CryptCipher> cipher_;
  std::optional<core::ServerPath> home_;
  core::ServerPath root_;
};

// The server path of a plain path: the root, then every segment stored by the directory-name
// rule. None when a segment cannot be stored (a name too long for the format).
std::optional<core::ServerPath> crypt_encrypt_path(const CryptBackend& backend,
                                                   const core::ServerPath& plain_path);
// Whether the backend's last listing of the plain folder held a sub-folder of that name.
bool crypt_is_known_directory(const CryptBackend& backend, const core::ServerPath& plain_dir,
                              std::string_view name);

}  // namespace quillon::engine::crypt
