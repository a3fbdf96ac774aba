#pragma once
// A FileLu account served by the fake HTTP service, as the service's key interface behaves for
// the calls the backend makes: GETs under "/rclone" whose query starts with the key, JSON
// replies whose "status" is the number 200 (or the failure's number with its "msg"), folders
// addressed by path, files of one name kept side by side (a removal by path takes the oldest),
// direct links, uploads as one form to the upload server or in numbered parts to the multipart
// server, finished by a POST that answers 202.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/fake_http_service.hpp"
#include "support/fake_item_store.hpp"

namespace quillon::test {

class FakeFileLu {
 public:
  static constexpr const char* kKey = "rc-key";

  FakeFileLu();
  FakeFileLu(const FakeFileLu&) = delete;
  FakeFileLu& operator=(const FakeFileLu&) = delete;

  FakeHttpService& service() { return service_; }
  // The scheme, host and port the upload and multipart servers are named with.
  void set_upload_base(std::string base);
  void ignore_ranges(bool ignore);
  // Of several files at one path, "/file/remove" takes the newest instead of the oldest (the
  // service does not say which).
  void remove_newest(bool newest);

  // The items the account holds, for a test that adds or looks at them by raw names.
  FakeItemStore& store() { return store_; }
  std::string add_folder(const std::string& path) { return store_.make_folders(path); }
  std::string add_file(const std::string& path, std::string bytes) {
    return store_.add_file_beside(path, std::move(bytes));
  }
  std::vector<std::string> files(const std::string& path) const { return store_.files_at(path); }
  bool exists(const std::string& path) const { return store_.resolve(path).has_value(); }

  // Every request as "METHOD path", in order.
  std::vector<std::string> calls() const;
  std::size_t count(const std::string& method_and_path) const;
  std::vector<RecordedRequest> requests_to(const std::string& path) const;

 private:
  struct State;
  FakeResponse answer(const RecordedRequest& request);

  std::shared_ptr<State> state_;
  FakeItemStore store_;
  FakeHttpService service_;
};

}  // namespace quillon::test
