#pragma once
// The MEGA backend (protocol 31). MEGA keeps only ciphertext: the client derives a password key
// and a user hash from the password, proves the hash, unwraps the master key and the account's
// RSA key and decrypts its session id; then it reads the whole folder tree at once and decrypts
// every node's key and name into a node table, from which all paths are answered. Every call is
// a JSON command posted to "/cs" with a sequence number (mega_api_request), which also answers
// MEGA's proof of work and waits out "busy". Files are AES-128-CTR under their own key, with a
// chunked CBC-MAC that a download checks before the file is kept.
#include <atomic>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/cloud/mega/crypto.hpp"
#include "engine/cloud/mega/nodes.hpp"
#include "engine/cloud/whole_transfer.hpp"

namespace quillon::engine::cloud::mega {

// MEGA's public API host, used for an empty host field or this name itself.
inline constexpr std::string_view kMegaApiHost = "g.api.mega.co.nz";
// At most this many attempts of one command; "busy" (-3) after attempt k waits 250 ms << k.
inline constexpr unsigned kMegaAttempts = 6;
// Upload pieces hold whole MAC chunks, at least 4 MiB each (the last one what remains).
inline constexpr std::uint64_t kMegaPieceSize = 4'194'304;
// Upload bodies reach the HTTP client in blocks of at most 64 KiB.
inline constexpr std::size_t kMegaBodyBlock = 65'536;

// "https://" and MEGA's host for an empty host or MEGA's own; else "{scheme}://{host}:{port}",
// http only when the host says "http://", trailing "/" dropped.
std::string mega_api_base(std::string_view host, std::uint16_t port);

// An error number MEGA answered with (negative), nothing logged for it yet.
struct MegaCode {
  std::int64_t number = 0;
  friend bool operator==(const MegaCode&, const MegaCode&) = default;
};
// A failure already logged (its kind), or one of MEGA's error numbers.
using MegaError = std::variant<CommandResult, MegaCode>;
template <class T>
using MegaResult = std::expected<T, MegaError>;

// A kind passes unchanged with nothing logged; an error number is logged in its sentence
// ("MEGA is busy, try again in a moment", "MEGA returned error {}", ...) and given its kind.
CommandResult mega_report_error(const CommandContext& ctx, const MegaError& error);

// The answer of one "/cs" reply: an array's first element (a negative integer is an error
// number, a non-negative one the result), a bare integer (negative an error number, else
// success with a null result). Anything else, numbers with fractions and integers past 64
// signed bits included, is none.
std::optional<MegaResult<nlohmann::json>> mega_classify_reply(const nlohmann::json& reply);

// The upload pieces of a file: (offset, length) runs of whole MAC chunks of at least 4 MiB; one
// (0, 0) for an empty file.
std::vector<std::pair<std::uint64_t, std::uint64_t>> mega_upload_pieces(std::uint64_t size);

// The body of one upload piece held in memory: blocks of at most 64 KiB, each after the
// outbound speed limit and counted as sent traffic; progress is the caller's, per piece.
std::unique_ptr<RequestBodyStream> mega_upload_piece_stream(std::shared_ptr<const Bytes> body,
                                                            const CommandContext& ctx);

// A completion token: 1 to 64 characters of A-Z, a-z, 0-9, "-" and "_".
bool mega_completion_token_valid(std::string_view token);

class MegaBackend final : public WholeTransferBackend<MegaError> {
 public:
  MegaBackend();
  ~MegaBackend() override;

  Task<void> disconnect(const CommandContext& ctx) override;
  Task<CommandResult> move(const CommandContext& ctx, const core::ServerPath& from_dir,
                           std::string_view from_name, const core::ServerPath& to_dir,
                           std::string_view to_name) override;

  // One command: posted to "{api}/cs?id={n}" (and "&sid={session}" once signed in) as a
  // one-element array; a proof of work answered, "busy" waited out, the reply classified.
  Task<MegaResult<nlohmann::json>> mega_api_request(const CommandContext& ctx,
                                                    const nlohmann::json& command);

  const std::string& api_base() const { return api_base_; }
  const std::string& session_id() const { return session_id_; }
  const MegaNodeTable& nodes() const { return nodes_; }
  const MegaKey& master_key() const { return master_key_; }
  std::uint64_t request_counter() const { return request_counter_; }

 protected:
  Task<CommandResult> configure(const CommandContext& ctx) override;
  Task<CommandResult> sign_in(const CommandContext& ctx) override;
  Task<CommandResult> delete_file(const CommandContext& ctx, const core::ServerPath& directory,
                                  const std::string& name) override;
  Task<CommandResult> remove_folder(const CommandContext& ctx,
                                    const core::ServerPath& folder) override;
  Task<CloudResult<std::optional<CachedItem>>> look_up_child(const CommandContext& ctx,
                                                             const std::vector<std::string>& path,
                                                             const CachedItem& parent) override;
  Task<CloudResult<std::string>> make_folder(const CommandContext& ctx,
                                             const std::vector<std::string>& path,
                                             const CachedItem& parent) override;

 private:
  CommandResult fail(const CommandContext& ctx, const Failure& failure) override;
  Task<FolderEntries> list_whole(const CommandContext& ctx, const core::ServerPath& folder,
                                 bool refresh) override;
  Task<TransferDone> download_whole(const CommandContext& ctx,
                                    const TransferRequest& request) override;
  Task<TransferDone> upload_whole(const CommandContext& ctx,
                                  const TransferRequest& request) override;

  Task<MegaResult<void>> mega_sign_in(const CommandContext& ctx);
  Task<MegaResult<nlohmann::json>> mega_login(const CommandContext& ctx, nlohmann::json command);
  Task<MegaResult<std::string>> mega_proof_of_work(const CommandContext& ctx,
                                                   std::string_view header);
  Task<MegaResult<void>> mega_read_tree(const CommandContext& ctx);
  // The nodes of a reply's "f" list (under the master key) into the table; the first one's
  // handle.
  std::optional<std::string> mega_load_nodes(const nlohmann::json& reply);
  // To the Rubbish Bin, or for ever with hard_delete "1" (or without a Rubbish Bin).
  Task<MegaResult<void>> mega_remove_node(const CommandContext& ctx, const std::string& handle);
  Task<MegaResult<void>> mega_rename(const CommandContext& ctx, const core::ServerPath& from_dir,
                                     std::string_view from_name, const core::ServerPath& to_dir,
                                     std::string_view to_name);

  std::string api_base_;
  std::string session_id_;
  std::string root_handle_;
  std::string rubbish_handle_;
  MegaNodeTable nodes_;
  MegaKey master_key_{};
  std::uint64_t request_counter_ = 0;
  std::string email_;
};

}  // namespace quillon::engine::cloud::mega
