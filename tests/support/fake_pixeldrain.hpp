#pragma once
// A Pixeldrain filesystem served by the fake HTTP service, as Pixeldrain's filesystem
// interface behaves for the calls the backend makes, below "/api": "/user" for the key's
// account; "/filesystem/{root}/{path}" with "?stat" for a node and its children, GET for a
// file's bytes (ranges honoured), PUT to store a file ("make_parents", "modified"), POST of a
// multipart form ("action" mkdirall or rename with "target" and "make_parents") and DELETE.
// Each piece of a path is percent-decoded on its own. The root "me" needs the key (Basic, empty
// user); a shared folder's id opens without one. Errors carry the service's "value".
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_http_service.hpp"
#include "support/fake_item_store.hpp"

namespace quillon::test {

class FakePixeldrain {
 public:
  static constexpr const char* kKey = "pixel-key";
  static constexpr const char* kUser = "anna";

  FakePixeldrain();
  FakePixeldrain(const FakePixeldrain&) = delete;
  FakePixeldrain& operator=(const FakePixeldrain&) = delete;

  FakeHttpService& service() { return service_; }

  // A folder others may open by its id without a key.
  void share(const std::string& id, const std::string& path);
  void ignore_ranges(bool ignore);

  // The items the account holds, for a test that adds or looks at them by raw names.
  FakeItemStore& store() { return store_; }
  std::string add_folder(const std::string& path) { return store_.make_folders(path); }
  std::string add_file(const std::string& path, std::string bytes) {
    return store_.put_file(path, std::move(bytes));
  }
  std::optional<std::string> file(const std::string& path) const { return store_.file_bytes(path); }
  bool exists(const std::string& path) const { return store_.resolve(path).has_value(); }
  // The "modified" an upload gave the file at the path.
  std::optional<std::string> modified(const std::string& path) const;

  // The requests to the filesystem as "METHOD target" (the path and query as sent).
  std::vector<std::string> calls() const;

 private:
  struct State;
  FakeResponse answer(const RecordedRequest& request);

  std::shared_ptr<State> state_;
  FakeItemStore store_;
  FakeHttpService service_;
};

}  // namespace quillon::test
