#pragma once
// An Internxt account served by the fake HTTP service, as the drive and network interfaces and
// the storage addresses behave for the calls the backend makes: the sign-in (the password's
// salt and the account's mnemonic sealed in OpenSSL's salted form, the password hash sealed
// under the application secret, a two-factor code when one is set), folder listings in
// cursor-paged pages of folders and of files, folder creation and removal, file records,
// renames and moves, and the storage network's uploads (one PUT or parts, the finish checked
// against the hash of the ciphertext) and downloads (ranged). Items live in the shared item
// store (their ids are the uuids); contents are kept as the ciphertext the client sent, and the
// fake decrypts them with its own ciphers (support/drive_crypto.hpp) to check them.
//
// Drive requests other than the sign-in must carry the bearer token the sign-in gave; network
// requests the bridge credentials; storage addresses no Authorization at all (else 401).
#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_http_service.hpp"
#include "support/fake_item_store.hpp"

namespace quillon::test {

class FakeInternxt {
 public:
  static constexpr const char* kEmail = "grace@example.com";
  static constexpr const char* kPassword = "correct horse battery";
  static constexpr const char* kAppSecret = "QUILLONTEST12345";
  static constexpr const char* kToken = "drive-token-new";
  static constexpr const char* kBucket = "0123456789abcdef01234567";

  // `service` sets up its HTTP service (a benchmark's keeps no large body).
  explicit FakeInternxt(FakeHttpService::Config service = {});
  FakeInternxt(const FakeInternxt&) = delete;
  FakeInternxt& operator=(const FakeInternxt&) = delete;

  FakeHttpService& service() { return service_; }
  std::uint16_t port() const { return service_.port(); }
  FakeItemStore& store() { return store_; }
  std::string root() const { return store_.root(); }

  std::string add_folder(const std::string& parent, const std::string& name);
  // A file whose content the fake encrypts under a new index, as an upload would have.
  std::string add_file(const std::string& parent, const std::string& name,
                       const std::string& content);
  // An item served as it is given, in the folders or the files listing.
  void add_raw_item(const std::string& parent, bool folder, nlohmann::json item);

  // A file's record as the drive keeps it, and its content as the fake decrypts it.
  struct Record {
    std::string plain_name;
    std::string type;
    std::string file_id;
    std::uint64_t size = 0;
    nlohmann::json body;  // the record the client sent (fixtures: made by the fake)
  };
  std::optional<Record> record(const std::string& uuid) const;
  std::optional<std::string> content(const std::string& uuid) const;
  // The stored ciphertext of a file, to tamper with (the hash the network keeps stays).
  std::optional<std::string> ciphertext(const std::string& uuid) const;
  void set_ciphertext(const std::string& uuid, std::string cipher);

  void set_two_factor(std::optional<std::string> code);
  // Items per listing page (1000 as the service).
  void set_page_size(std::size_t size);
  // Whether the file information names the content's hash.
  void set_keep_hash(bool keep);
  // What the drive's listings give as the file's "size" from now on (null: no size member).
  void set_listed_size(const std::string& uuid, nlohmann::json size);
  // Members of the sign-in reply's "user" (or of the reply itself with `top`) set or removed
  // (null removes).
  void set_sign_in_member(std::string name, nlohmann::json value, bool top = false);
  std::string bridge_auth() const;

 private:
  struct Stored {
    std::string index;
    std::string cipher;
    std::string hash;  // of the ciphertext as it was stored
  };
  FakeResponse answer(const RecordedRequest& request);
  FakeResponse drive(const RecordedRequest& request, const nlohmann::json& body);
  FakeResponse network(const RecordedRequest& request, const nlohmann::json& body);
  std::string store_content(const std::string& index, const std::string& cipher);
  nlohmann::json item_json(const FakeItem& item) const;

  mutable std::mutex mutex_;
  std::string salt_;
  std::string bucket_key_;
  std::optional<std::string> two_factor_;
  std::size_t page_size_ = 1000;
  bool keep_hash_ = true;
  std::map<std::string, nlohmann::json> listed_sizes_;
  nlohmann::json user_;
  nlohmann::json top_;
  FakeItemStore store_;
  std::map<std::string, Record> records_;                   // file id in the store -> record
  std::map<std::string, Stored> contents_;                  // network file id -> content
  std::map<std::string, std::vector<std::string>> parts_;   // upload uuid -> parts as sent
  std::map<std::string, std::vector<nlohmann::json>> raw_;  // "parent/folders" -> items
  std::uint64_t next_ = 1;
  FakeHttpService service_;
};

}  // namespace quillon::test
