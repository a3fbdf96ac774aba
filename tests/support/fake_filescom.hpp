#pragma once
// A Files.com site on a FakeHttpService, as its REST interface behaves below "/api/rest/v1" for
// the calls the backend makes: sessions, folder listings in cursor pages (the cursor in
// "x-files-cursor-next", "x-files-cursor" or both), folders made with their parents, deletions
// (a folder that is not empty refused with "processing-failure/folder-not-empty"), moves that
// refuse an existing destination and may be finished later as migrations, file records with a
// download link, and uploads: begun with descriptors of the parts (an array, or one object per
// reply), each part sent to its own link with the descriptor's headers and answered with an
// ETag, then finished with the ETags and the file's time.
//
// API requests must carry "Accept: application/json" and the key or session the fake accepts
// (else 401); JSON bodies must be compact with sorted keys; links (downloads and parts) must get
// no sign-in header. What a request gets wrong is answered 400 and noted in problems().
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_http_service.hpp"
#include "support/fake_item_store.hpp"

namespace quillon::test {

class FakeFilesCom {
 public:
  enum class CursorHeader : std::uint8_t { Next, Plain, Both };

  FakeFilesCom();
  FakeFilesCom(const FakeFilesCom&) = delete;
  FakeFilesCom& operator=(const FakeFilesCom&) = delete;

  FakeHttpService& service() { return service_; }
  FakeItemStore& store() { return state_->store; }

  // The API key accepted, and the user name and password that open the session "sess-1".
  void accept_key(std::string key);
  void accept_login(std::string user, std::string password);
  void set_page_size(std::size_t size);
  void set_cursor_header(CursorHeader header);
  void repeat_cursors(bool repeat);
  // Moves are answered with a migration that is pending for `polls` polls (none: done at once),
  // then completed, or failed.
  void set_migration(std::optional<std::size_t> polls, bool fails = false);
  // The next `count` deletions of a folder are refused as not empty, whatever it holds.
  void linger_folders(std::size_t count);
  // Parts of at most `size` bytes, `per_reply` descriptors in each begin reply (0: all), one
  // descriptor as an object rather than an array, and the method they name.
  void set_parts(std::uint64_t size, std::size_t per_reply, bool as_object = false,
                 std::string method = "PUT");
  // Further descriptors asked for are answered with this body instead.
  void answer_more_parts(std::string reply);
  // Where the links of parts and downloads point (this service by default).
  void set_link_base(std::string base);

  // The "provided_mtime" and "etags" of the last finished upload.
  std::string last_mtime() const;
  std::string last_etags() const;
  std::vector<std::string> problems() const;

 private:
  struct Upload {
    std::vector<std::string> path;
    std::uint64_t size = 0;
    std::map<std::uint64_t, std::string> parts;
  };
  struct State {
    FakeItemStore store;
    std::string key = "key-1";
    std::string user = "alice";
    std::string password = " secret ";
    std::size_t page_size = 1000;
    CursorHeader cursor_header = CursorHeader::Next;
    bool repeat = false;
    std::optional<std::size_t> migration_polls;
    bool migration_fails = false;
    std::map<std::uint64_t, std::size_t> migrations;  // id, polls left
    std::uint64_t next_migration = 1;
    std::size_t linger = 0;
    std::uint64_t part_size = 5 * 1048576;
    std::size_t per_reply = 0;
    bool as_object = false;
    std::string method = "PUT";
    std::string link_base;
    std::optional<std::string> more_reply;
    std::map<std::string, Upload> uploads;
    std::uint64_t next_upload = 1;
    std::string last_mtime;
    std::string last_etags;
    std::vector<std::string> problems;
    mutable std::mutex mutex;
  };
  FakeResponse answer(const RecordedRequest& request);
  FakeResponse link(const RecordedRequest& request);

  std::shared_ptr<State> state_;
  FakeHttpService service_;
};

}  // namespace quillon::test
