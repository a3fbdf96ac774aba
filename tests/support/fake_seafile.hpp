#pragma once
// A Seafile server served by the fake HTTP service, as Seafile's web API behaves for the calls
// the backend makes: the server version, tokens for a user name and password (with a
// two-factor code when one is set), the account check, libraries (encrypted ones unlocked by
// their password), folder listings in the older and the newer form, folder creation, renames
// and batch moves, file renames and moves (a moved file that meets its name gets a new one),
// deletion, and one-time download and upload links on the file service, ranged downloads and
// multipart uploads that create the folders named in "relative_path".
//
// Every API request must carry "Accept: application/json" (else 406) and a token the fake
// issued or the account's API token (else 401); requests to the file service must carry no
// Authorization header unless it holds a token of the fake (anything else is 400). Tests add
// routes on service() to play other replies; those win over the fake.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/fake_http_service.hpp"

namespace quillon::test {

class FakeSeafile {
 public:
  static constexpr const char* kUser = "alice@example.com";
  static constexpr const char* kPassword = "pass word";
  static constexpr const char* kApiToken = "api-token-0123";

  struct Library {
    std::string id;
    std::string password;  // empty: not encrypted
    std::set<std::string> folders{"/"};
    std::map<std::string, std::string> files;  // inner path -> content
  };

  FakeSeafile();
  FakeSeafile(const FakeSeafile&) = delete;
  FakeSeafile& operator=(const FakeSeafile&) = delete;

  FakeHttpService& service() { return service_; }
  // "http://127.0.0.1:PORT".
  std::string base_url() const { return service_.base_url(); }
  // Answers a request as the fake does (for a second service that plays the file service).
  FakeResponse answer(const RecordedRequest& request);

  // Settings; take the lock through the functions below while a test runs requests.
  void set_version(std::string version);
  // A two-factor code the token request must carry (none: no two-factor sign-in).
  void set_otp(std::optional<std::string> code);
  // Withdraws every token issued so far (the API token stays).
  void revoke_tokens();
  // Where the links point: the file service's base (default: this service's base URL), and
  // whether download links are given as paths below the base URL instead of absolute URLs.
  void set_file_service(std::string base);
  void set_relative_download_links(bool relative);
  // What an upload reply reports as the stored size (none: the real size).
  void set_reported_upload_size(std::optional<std::int64_t> size);

  void add_library(const std::string& name, const std::string& id, std::string password = {});
  void add_folder(const std::string& library, const std::string& path);
  void add_file(const std::string& library, const std::string& path, std::string content);
  std::optional<std::string> file(const std::string& library, const std::string& path) const;
  bool has_folder(const std::string& library, const std::string& path) const;
  bool has_library(const std::string& name) const;
  // Every folder and file path of a library, folders with a trailing "/".
  std::vector<std::string> tree(const std::string& library) const;
  // How many unlock requests each library id got.
  int unlocks(const std::string& id) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  FakeHttpService service_;
};

}  // namespace quillon::test
