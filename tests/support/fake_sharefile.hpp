#pragma once
// A ShareFile account served by the fake HTTP service of a FakeOAuthServer (its endpoints at
// "/oauth/authorize" and "/oauth/token" of the account address), as the REST interface behaves
// for the calls the backend makes: the Personal Folders, children of folders (OData "value"
// items with "odata.type"), folder creation, deletion, property changes (a new name, a new
// parent; 409 for a name taken), download specifications naming a transfer address, and
// uploads through an UploadSpecification: one streamed request ("standard"), or chunks that
// carry their index, offset and MD5 and a last one with the file's size and MD5, then the
// finishing request ("threaded").
//
// API requests must carry a bearer token the fake accepts (else 401) and ask for the fields
// of every item ("$select"); JSON bodies must be compact with sorted keys; requests to transfer
// addresses must carry no Authorization header. What a request gets wrong is answered 400 and
// noted in problems(). Names are kept as ShareFile stores them.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/fake_http_service.hpp"
#include "support/fake_item_store.hpp"
#include "support/fake_oauth.hpp"

namespace quillon::test {

class FakeShareFile {
 public:
  // The settings of the OAuth server the fake needs: its endpoints below the account address.
  static FakeOAuthServer::Settings oauth_settings();

  explicit FakeShareFile(FakeOAuthServer& oauth);
  FakeShareFile(const FakeShareFile&) = delete;
  FakeShareFile& operator=(const FakeShareFile&) = delete;

  FakeHttpService& service() { return service_; }
  FakeItemStore& store() { return state_->store; }
  // The id of the Personal Folders (the store's root).
  std::string personal_folders() { return state_->store.root(); }

  void accept_tokens(std::set<std::string> tokens);
  // The base of the transfer addresses handed out (by default the account address).
  void set_transfer_base(std::string base);

  std::vector<std::string> problems() const;

 private:
  struct Upload {
    std::string folder;
    std::string name;
    bool threaded = false;
    std::uint64_t size = 0;
    std::string bytes;
    std::uint64_t next_index = 0;
    bool finished_chunks = false;
  };
  struct State {
    FakeItemStore store;
    std::set<std::string> tokens{"stored-access", "fresh-access"};
    std::string transfer_base;
    std::vector<std::string> problems;
    std::map<std::string, Upload> uploads;
    std::uint64_t next_upload = 1;
    mutable std::mutex mutex;
  };
  FakeResponse answer(const RecordedRequest& request);
  FakeResponse transfer(const RecordedRequest& request);

  std::shared_ptr<State> state_;
  FakeHttpService& service_;
};

}  // namespace quillon::test
