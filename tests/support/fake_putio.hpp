#pragma once
// A put.io account served by the fake HTTP service, as the "/v2" API and its tus 1.0.0 upload
// endpoint behave for the calls the backend makes: the account, folder listings in pages
// joined by a cursor (404 for a folder id it does not know), folder creation, deletion by id,
// renames and moves, download links to content served on "/download/{id}" with ranges, and the
// tus creation (POST "/files/", a relative Location), PATCH at the current offset only (409
// otherwise), HEAD with the offset, and "Putio-File-Id" on the reply that completes an upload.
//
// Every API and tus request must carry a bearer token the fake accepts (else 401); form bodies
// must be application/x-www-form-urlencoded with the fields in the order the API documents;
// content requests must carry no token. What a request gets wrong is answered 400 and noted in
// problems(). Tests script other replies on service() (they win over the fake).
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/fake_http_service.hpp"
#include "support/fake_item_store.hpp"

namespace quillon::test {

class FakePutIo {
 public:
  // Served by a service of its own, or by `shared` (whose own routes, say a fake OAuth
  // service's token endpoint below "/v2", win over the fake's).
  explicit FakePutIo(FakeHttpService* shared = nullptr);
  FakePutIo(const FakePutIo&) = delete;
  FakePutIo& operator=(const FakePutIo&) = delete;

  FakeHttpService& service() { return service_; }
  FakeItemStore& store() { return state_->store; }

  // The access tokens accepted (by default "stored-access" and "fresh-access").
  void accept_tokens(std::set<std::string> tokens);
  // Items per listing page (1000 by default).
  void set_page_size(std::size_t size);
  // Ranged downloads answered with the whole file.
  void ignore_ranges(bool ignore);

  // A finished upload made elsewhere (a real tus server): its id, folder, name and bytes.
  struct Upload {
    std::int64_t id = 0;
    std::int64_t parent_id = 0;
    std::string name;
    std::string bytes;
  };
  // Asked before every API request for the uploads finished since; each becomes a file of the
  // account under the id the tus server gave it.
  void take_uploads_from(std::function<std::vector<Upload>()> source);

  // The public id of the item at a path (0 for the root); none when it names nothing.
  std::optional<std::int64_t> id_of(std::string_view path) const;
  std::vector<std::string> problems() const;
  // The Upload-Metadata of each tus creation, decoded, in order ("key=value,key=value").
  std::vector<std::string> upload_metadata() const;
  // tus uploads created and not completed.
  std::size_t open_uploads() const;

 private:
  struct TusUpload {
    std::string parent;  // store id
    std::string name;
    std::uint64_t length = 0;
    std::string bytes;
  };
  struct State {
    FakeItemStore store;
    std::set<std::string> tokens{"stored-access", "fresh-access"};
    std::size_t page_size = 1000;
    bool ignore_ranges = false;
    std::function<std::vector<Upload>()> uploads;
    std::map<std::int64_t, std::string> adopted;  // public id -> store id
    std::vector<std::string> problems;
    std::vector<std::string> metadata;
    std::map<std::string, TusUpload> tus;
    std::uint64_t next_tus = 1;
    mutable std::mutex mutex;
  };
  static FakeResponse answer(State& s, const std::string& base, const RecordedRequest& request);

  std::shared_ptr<State> state_;
  std::unique_ptr<FakeHttpService> own_;
  FakeHttpService& service_;
};

}  // namespace quillon::test
