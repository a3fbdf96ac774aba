#pragma once
// An Enterprise File Fabric on a FakeHttpService, as its remote-procedure endpoint
// "/api/rpc.php" behaves for the calls the backend makes: the appliance's name, session tokens
// for the permanent token, folder contents in pages ("from", "total"; trashed items listed with
// "trash": true), folders made, files and folders deleted, renames and moves that may run as
// background tasks, and uploads (init, one PUT to "/cgi-bin/uploader/uploader1.cgi/{base64 of
// the name}?{code}", complete or abort); "getFile" serves the bytes with ranges.
//
// Every call must be a form POST whose first fields are "function", "token" and "apiformat" =
// "json", the token "*" for the two calls before sign-in and a live session token for all others
// (else "login_token_expired"). The fabric can be told to answer "error_background" a number of
// times, to call the next session tokens expired, and to answer "getFile" with a JSON error.
// What a request gets wrong is answered with status "error" and noted in problems().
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

class FakeFileFabric {
 public:
  FakeFileFabric();
  FakeFileFabric(const FakeFileFabric&) = delete;
  FakeFileFabric& operator=(const FakeFileFabric&) = delete;

  FakeHttpService& service() { return service_; }
  FakeItemStore& store() { return state_->store; }
  // The id of the top level (the empty "fi_pid").
  std::string top() const { return state_->store.root(); }

  void accept_permanent(std::string token);
  // The next `count` calls are answered "error_background".
  void busy(std::size_t count);
  // The next `count` signed calls are answered "login_token_expired", and the token they carried
  // stops working.
  void expire_tokens(std::size_t count);
  // Renames and moves run as tasks that stay pending for this many polls (none: no task).
  void set_task_polls(std::optional<std::size_t> polls);
  void set_page_size(std::size_t size);
  // Items moved to the fabric's trash: listed with "trash": true.
  void trash(const std::string& id);
  // The stored content type of a file ("application/octet-stream" by default).
  void set_content_type(const std::string& id, std::string type);
  // "getFile" answers with this JSON error.
  void fail_get_file(std::optional<std::string> statusmessage);

  // The functions called, in order.
  std::vector<std::string> functions() const;
  std::size_t tokens_issued() const;
  std::size_t aborted_uploads() const;
  std::vector<std::string> problems() const;

 private:
  struct Upload {
    std::string folder;
    std::string name;
    std::uint64_t size = 0;
    std::string type;
    std::optional<std::string> bytes;
  };
  struct State {
    FakeItemStore store;
    std::string permanent = "perm-token";
    std::set<std::string> sessions;
    std::size_t issued = 0;
    std::size_t busy = 0;
    std::size_t expire = 0;
    std::optional<std::size_t> task_polls;
    std::map<std::string, std::size_t> tasks;
    std::uint64_t next_task = 1;
    std::size_t page_size = 1000;
    std::set<std::string> trashed;
    std::map<std::string, std::string> types;
    std::optional<std::string> get_file_error;
    std::map<std::string, Upload> uploads;
    std::uint64_t next_upload = 1;
    std::size_t aborted = 0;
    std::vector<std::string> functions;
    std::vector<std::string> problems;
    mutable std::mutex mutex;
  };
  FakeResponse answer(const RecordedRequest& request);
  FakeResponse uploader(const RecordedRequest& request);

  std::shared_ptr<State> state_;
  FakeHttpService service_;
};

}  // namespace quillon::test
