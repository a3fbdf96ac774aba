#pragma once
// An OpenDrive account as its JSON interface behaves for the calls the backend makes: a
// sign-in that hands out a session id, folder listings by id ("Folders", "Files"), folders made
// and removed, files deleted, renamed and moved (replacing a file of that name only when the
// move says "overwrite_if_exists" "true"), downloads by id with the session in the query, and
// upload sessions (create, open, chunks as multipart forms, close) and file settings.
//
// Every call must carry a session the fake handed out and still takes (else 401), in its path,
// its query or its body's "session_id"; JSON bodies must be compact with sorted keys. What a
// request gets wrong is answered 400 and noted in problems().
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

namespace quillon::test {

class FakeOpenDrive {
 public:
  static constexpr const char* kUser = "anna";
  static constexpr const char* kPassword = " secret pass ";

  FakeOpenDrive();
  FakeOpenDrive(const FakeOpenDrive&) = delete;
  FakeOpenDrive& operator=(const FakeOpenDrive&) = delete;

  FakeHttpService& service() { return service_; }
  FakeItemStore& store() { return state_->store; }

  // Sessions handed out so far stop being taken.
  void expire_sessions();
  std::size_t sign_ins() const;
  // The next chunk reply says it stored this many bytes instead of what came.
  void short_write(std::optional<std::int64_t> written);
  // The modification time last set for the file of that id, as sent.
  std::optional<std::string> mtime(const std::string& id) const;
  // The chunk forms received, field by field (the file's part as its length).
  std::vector<std::map<std::string, std::string>> chunks() const;
  std::vector<std::string> problems() const;

 private:
  struct Upload {
    std::string file;
    std::uint64_t size = 0;
    std::string bytes;
  };
  struct State {
    FakeItemStore store;
    std::set<std::string> sessions;
    std::size_t sign_ins = 0;
    std::optional<std::int64_t> short_write;
    std::map<std::string, Upload> uploads;  // by temp location
    std::map<std::string, std::string> mtimes;
    std::vector<std::map<std::string, std::string>> chunks;
    std::vector<std::string> problems;
    mutable std::mutex mutex;
  };
  FakeResponse api(const RecordedRequest& request);

  std::shared_ptr<State> state_;
  FakeHttpService service_;
};

}  // namespace quillon::test
