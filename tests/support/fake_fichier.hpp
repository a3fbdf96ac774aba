#pragma once
// A 1Fichier account served by the fake HTTP service, as the service's JSON API behaves for the
// calls the backend makes: POSTs of compact JSON bodies with sorted keys under "/v1" carrying
// the API key as bearer token, folders by numeric id (0 the root), files by link (several may
// share a name), one-time download links on "/dl/" that must carry no key, and uploads to an
// upload server ("/upload.cgi", then "/end.pl" stores the file) on the same service.
//
// A request with another key gets 401 {"status":"KO"}; a body that is not compact sorted JSON
// gets 400. Tests script other replies on the service (they win over the fake).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_http_service.hpp"
#include "support/fake_item_store.hpp"

namespace quillon::test {

class FakeFichier {
 public:
  static constexpr const char* kKey = "fichier-key";
  static constexpr const char* kEmail = "anna@example.com";

  explicit FakeFichier(bool tls = false);
  FakeFichier(const FakeFichier&) = delete;
  FakeFichier& operator=(const FakeFichier&) = delete;

  FakeHttpService& service() { return service_; }
  // "127.0.0.1:PORT", or "localhost:PORT" over TLS.
  std::string host() const;

  // The name get_upload_server.cgi gives ("up.localhost" at first) and its upload id.
  void set_upload_server(std::string host, std::string id);
  void ignore_ranges(bool ignore);

  std::string add_folder(const std::string& path);
  // A file at the path, beside any file of that name already there.
  std::string add_file(const std::string& path, std::string bytes);
  // The bytes of every file at the path, in the order they were stored.
  std::vector<std::string> files(const std::string& path) const;
  bool exists(const std::string& path) const;
  FakeItemStore& store() { return store_; }

  // The API paths called so far, in order, each with its JSON body ("/folder/ls.cgi
  // {"folder_id":0}").
  std::vector<std::string> calls() const;
  // How many API calls went to the path.
  std::size_t count(const std::string& path) const;
  std::vector<RecordedRequest> requests_to(const std::string& path) const;

 private:
  struct State;
  FakeResponse answer(const RecordedRequest& request);

  std::shared_ptr<State> state_;
  FakeItemStore store_;
  FakeHttpService service_;
  bool tls_ = false;
};

}  // namespace quillon::test
