#pragma once
// A Uloz.to account served by the fake HTTP service, as the service's user API behaves for the
// calls the backend makes: a session from "/v6/session" for the user name and password (the
// application token in X-Auth-Token on every request, the session's token in X-User-Token on
// every one after it; a session the fake has ended gets 401 with error 70001), folder and file
// lists by slug in pages of "limit" from "offset" (a "search_query" matches any name that
// contains it), folders made, moved, renamed and removed, files deleted to the trash and then
// for good, and the upload: a link on the same service, a form POST that must carry no token
// (its reply names the file's MD5), then the placing of the file and the batch's confirmation.
// Downloads come from the links "/v5/file/download-link/vipdata" names. JSON bodies must be
// compact with sorted keys.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_http_service.hpp"
#include "support/fake_item_store.hpp"

namespace quillon::test {

class FakeUlozTo {
 public:
  static constexpr const char* kAppToken = "app-token";
  static constexpr const char* kUser = "anna";
  static constexpr const char* kPassword = "pa ss";

  FakeUlozTo();
  FakeUlozTo(const FakeUlozTo&) = delete;
  FakeUlozTo& operator=(const FakeUlozTo&) = delete;

  FakeHttpService& service() { return service_; }

  // Ends every session: the next request gets 401 with error 70001.
  void expire_sessions();
  // The MD5 the next uploads' replies name instead of the one of the bytes received.
  void report_md5(std::optional<std::string> md5);
  // The scheme, host and port download links start with (the service's own at first).
  void set_link_base(std::string base);
  void ignore_ranges(bool ignore);

  std::string add_folder(const std::string& path) { return store_.make_folders(path); }
  std::string add_file(const std::string& path, std::string bytes) {
    return store_.add_file_beside(path, std::move(bytes));
  }
  std::vector<std::string> files(const std::string& path) const { return store_.files_at(path); }
  bool exists(const std::string& path) const { return store_.resolve(path).has_value(); }
  // Slugs of the files in the trash.
  std::vector<std::string> trash() const;
  FakeItemStore& store() { return store_; }

  // Every request as "METHOD path", in order; the sessions signed in so far.
  std::vector<std::string> calls() const;
  std::size_t count(const std::string& method_and_path) const;
  int sign_ins() const;
  std::vector<RecordedRequest> requests_to(const std::string& path) const;

 private:
  struct State;
  FakeResponse answer(const RecordedRequest& request);

  std::shared_ptr<State> state_;
  FakeItemStore store_;
  FakeHttpService service_;
};

}  // namespace quillon::test
