#pragma once
// A MEGA account served by the fake HTTP service, as MEGA's command API ("/cs") and its
// transfer addresses behave for the commands the backend sends: the pre-login ("us0") of a
// version 1 or 2 account, the login ("us", with a two-factor code when one is set) answering
// the wrapped master key, the wrapped RSA private key and the encrypted session challenge,
// the whole tree ("f"), new folders and files ("p"), renames ("a"), moves ("m"), removals
// ("d"), upload addresses ("u") that store the ciphertext posted to them and give a completion
// token, and download addresses ("g") serving it. Every command after the login must carry the
// session id ("-15" otherwise), and the sequence numbers must grow. A proof of work can be
// demanded at a chosen easiness (402 with X-Hashcash), checked here.
//
// Items live in the shared item store (their ids are the node handles; "root" is the Cloud
// Drive, "rubbish" the Rubbish Bin). Every cipher of the fake is its own, on OpenSSL's EVP and
// BIGNUM, so what the client encrypted is decrypted and checked here (names, keys, file MACs).
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_http_service.hpp"
#include "support/fake_item_store.hpp"

namespace quillon::test {

class FakeMega {
 public:
  static constexpr const char* kEmail = "ada@example.com";
  static constexpr const char* kPassword = "correct horse battery";
  static constexpr const char* kUserHandle = "AdaUser0001";

  // An account of version 1 or 2 (other numbers are sent as the version with no salt).
  // `service` sets up its HTTP service (a benchmark's keeps no large body in its log).
  explicit FakeMega(int version = 2, FakeHttpService::Config service = {});
  FakeMega(const FakeMega&) = delete;
  FakeMega& operator=(const FakeMega&) = delete;

  FakeHttpService& service() { return service_; }
  std::uint16_t port() const { return service_.port(); }
  FakeItemStore& store() { return store_; }
  std::string root() const { return store_.root(); }

  // Items with plain names; each gets a new key, and a file's content is stored encrypted.
  std::string add_folder(const std::string& parent, const std::string& name);
  std::string add_file(const std::string& parent, const std::string& name,
                       const std::string& content);
  // A node element served in the tree as given, after the items.
  void add_raw_node(nlohmann::json node);
  // What the tree gives as a file's "s" from now on (null: no "s").
  void set_node_size(const std::string& id, nlohmann::json size);
  // An element of the tree's "ok" list (a share key).
  void add_share(nlohmann::json share);
  // The element the tree serves for an item: its key wrapped under `wrapping` (the master key
  // when empty) and named "{owner}:{key}".
  nlohmann::json node_element(const std::string& id) const;
  // The master key, a new random folder key and such, for tests that build raw nodes.
  std::string master_key() const { return master_key_; }
  std::string wrap(std::string_view key, std::string_view wrapping = {}) const;
  std::string seal_attributes(std::string_view key, const nlohmann::json& attributes) const;

  // The content of a file as the fake decrypts its ciphertext; none when its MAC fails.
  std::optional<std::string> content(const std::string& handle) const;
  // The stored ciphertext (what a download address serves) and a way to alter it.
  std::string ciphertext(const std::string& handle) const;
  void set_ciphertext(const std::string& handle, std::string bytes);
  // The attributes of a node as the fake decrypts them.
  std::optional<nlohmann::json> attributes(const std::string& handle) const;

  // Uploads are counted, not kept: their files are made empty and unchecked (benchmarks).
  void discard_uploads();

  void set_two_factor(std::optional<std::string> code);
  // The next `count` commands are answered 402 until they carry a proof at this easiness, for
  // `token` (a random one when empty).
  void demand_proof_of_work(int easiness, int count = 1, std::string token = {});
  // Changes the login reply before it is sent.
  void set_login_edit(std::function<void(nlohmann::json&)> edit);
  // The encrypted private key as the login sends it, with one 16-byte block of its q replaced.
  std::string altered_private_key() const;
  // The session id the login's challenge decrypts to.
  std::string session_id() const { return session_id_; }

  // Every command received, with its sequence number, session id and proof of work.
  struct Call {
    std::uint64_t id = 0;
    std::optional<std::string> sid;
    std::optional<std::string> hashcash;
    nlohmann::json command;
  };
  std::vector<Call> calls() const;
  // The names of the commands ("us0", "us", "f", ...) since the last clear.
  std::vector<std::string> command_names() const;
  void clear_calls();
  // Proofs of work checked (and found good).
  int proofs_checked() const;
  // Whether every sequence number was above the one before.
  bool sequence_ok() const;
  std::string rubbish() const { return rubbish_id_; }

 private:
  FakeResponse command_api(const RecordedRequest& request);
  nlohmann::json run(const nlohmann::json& command);
  nlohmann::json login(const nlohmann::json& command);
  nlohmann::json tree() const;
  nlohmann::json put_nodes(const nlohmann::json& command);
  FakeResponse upload_piece(const RecordedRequest& request);
  FakeResponse download(const RecordedRequest& request);

  mutable std::mutex mutex_;
  int version_;
  std::string salt_;
  std::string password_key_;
  std::string user_hash_;
  std::string master_key_;
  std::string private_key_;  // the MPIs of p, q, d, u, zero-filled to whole blocks
  std::string challenge_;    // the csid MPI
  std::string session_id_;
  std::optional<std::string> two_factor_;
  std::function<void(nlohmann::json&)> login_edit_;
  int proof_easiness_ = 0;
  int proofs_wanted_ = 0;
  std::string proof_token_;
  int proofs_checked_ = 0;
  bool logged_in_ = false;
  bool discard_uploads_ = false;
  std::string rubbish_id_;
  std::uint64_t last_id_ = 0;
  bool sequence_ok_ = true;
  FakeItemStore store_;
  std::vector<std::string> order_;               // handles in the order they were made
  std::map<std::string, std::string> keys_;      // handle -> node key (16 or 32 bytes)
  std::map<std::string, nlohmann::json> attrs_;  // handle -> attributes
  std::vector<nlohmann::json> raw_nodes_;
  std::map<std::string, nlohmann::json> node_sizes_;
  std::vector<nlohmann::json> shares_;
  struct Upload {
    std::uint64_t size = 0;
    std::uint64_t received = 0;
    std::string bytes;
    std::string token;
  };
  std::map<std::string, Upload> uploads_;        // upload id -> what was posted
  std::map<std::string, std::string> finished_;  // completion token -> ciphertext
  std::vector<Call> calls_;
  FakeHttpService service_;
};

}  // namespace quillon::test
