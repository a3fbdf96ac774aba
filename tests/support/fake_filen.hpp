#pragma once
// A Filen account served by the fake HTTP service, as the API (version 3) and the chunk hosts
// behave for the calls the backend makes: the account's auth version and salt, the login
// (with a two-factor code when one is set, or an exported API key in its place), the master
// keys, the DEK and the key pair, folder listings whose names and file details are encrypted
// metadata, folder creation, trash and permanent removal, renames and moves, the search index,
// chunk uploads (each checked against its SHA-512) with the registration that makes the file,
// and chunk downloads. Items live in the shared item store (their ids are the uuids); every
// cipher of the fake is its own (support/drive_crypto.hpp), and what the client encrypted is
// decrypted here to be checked.
//
// Every request but "/v3/auth/info" and "/v3/login" must carry "Authorization: Bearer {key}"
// with the key the login gave or the exported one (else 401). An upload registered under a
// name its folder already holds replaces that file, as a new version does.
#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/fake_http_service.hpp"
#include "support/fake_item_store.hpp"

namespace quillon::test {

class FakeFilen {
 public:
  static constexpr const char* kEmail = "ada@example.com";
  static constexpr const char* kPassword = "correct horse battery";
  static constexpr const char* kApiKey = "filen-api-key-1";
  static constexpr const char* kExportedApiKey = "exported-api-key-7";

  // An account of auth version 2 (two master keys) or 3 (a DEK); other numbers are sent as the
  // account's version with the salt of version 2. `service` sets up its HTTP service (a
  // benchmark's keeps no large body).
  explicit FakeFilen(int auth_version = 2, FakeHttpService::Config service = {});
  FakeFilen(const FakeFilen&) = delete;
  FakeFilen& operator=(const FakeFilen&) = delete;

  FakeHttpService& service() { return service_; }
  std::uint16_t port() const { return service_.port(); }
  FakeItemStore& store() { return store_; }
  std::string root() const { return store_.root(); }

  // The account's second master key (auth version 2) and its DEK (auth version 3).
  std::string second_master_key() const;
  std::string dek() const;
  // The first master key's text, as the password derives it.
  std::string first_master_key() const;

  // Items with plain names; their metadata is sealed as the account seals it. A file's key is
  // 32 alphanumeric characters (or 64 hex digits with `hex_key`).
  std::string add_folder(const std::string& parent, const std::string& name);
  std::string add_file(const std::string& parent, const std::string& name,
                       const std::string& content, bool hex_key = false);
  // An item served as it is given (`uuid` names it in the store, for downloads).
  void add_raw_item(const std::string& parent, bool folder, nlohmann::json item);
  // Metadata sealed under the account's keys: "002" (the first master key; the second with
  // `second`), "003" (the DEK), or the salted form under the first master key's text.
  enum class Form { V2, V2Second, V3, Salted };
  std::string seal(std::string_view plain, Form form) const;

  // What the fake knows of a file: its key text, its metadata, the chunks it serves and
  // (decrypted here) its content.
  struct File {
    std::string key;
    nlohmann::json metadata;
    std::vector<std::string> chunks;  // nonce, cipher text and tag, as stored
    std::uint64_t version = 2;
    std::string region = "de-1";
    std::string bucket = "filen-1";
  };
  std::optional<File> file(const std::string& uuid) const;
  // The content of a file as the fake decrypts its chunks (none when they do not open).
  std::optional<std::string> content(const std::string& uuid) const;
  void set_file(const std::string& uuid, File file);

  // Settings and what the fake saw.
  void set_two_factor(std::optional<std::string> code);
  void set_private_key(std::optional<std::string> sealed);  // none: the account's own
  void set_root_uuid(std::string uuid);
  std::vector<nlohmann::json> search_items() const;
  // "dir/trash id3", "file/delete/permanent id4", ...
  std::vector<std::string> removals() const;

 private:
  FakeResponse answer(const RecordedRequest& request);
  FakeResponse api(const RecordedRequest& request, const nlohmann::json& body);
  nlohmann::json listing(const std::string& folder) const;
  std::string name_hash(std::string_view name) const;

  mutable std::mutex mutex_;
  int auth_version_;
  std::string salt_;
  std::string login_password_;
  std::vector<std::string> master_keys_;
  std::string kek_, dek_;
  std::string index_key_;
  std::optional<std::string> two_factor_;
  std::optional<std::string> private_key_;
  std::string root_uuid_;
  std::set<std::string> api_keys_;
  FakeItemStore store_;
  std::map<std::string, File> files_;
  std::map<std::string, std::string> folder_metadata_;              // folder id -> sealed name
  std::map<std::string, std::vector<nlohmann::json>> raw_items_;    // parent -> items
  std::map<std::string, std::vector<std::string>> pending_chunks_;  // upload uuid -> chunks
  std::vector<nlohmann::json> search_items_;
  std::vector<std::string> removals_;
  FakeHttpService service_;
};

}  // namespace quillon::test
