#pragma once
// A dosya.dev account as its JSON interface behaves for the calls the backend makes: workspaces
// (none, one or several), folder listings in pages, folders made, moved, renamed and removed
// (409 while not empty, and "not complete yet" for a while when asked), files moved and deleted
// (first into the trash when asked), download links in the "Location" of a 302 (absolute, or
// relative to a second host or to the API's own), and upload sessions whole or in the parts the
// fake lays out, with "concurrent_upload_limit" refusals on demand.
//
// Every API request must carry "Bearer {key}" (else 401) and, but for the workspace list, the
// workspace header; JSON bodies must be compact with sorted keys; content requests must carry
// neither. What a request gets wrong is answered 400 and noted in problems().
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

class FakeDosya {
 public:
  static constexpr const char* kKey = "dk-test-key";
  static constexpr const char* kWorkspace = "ws_1";

  FakeDosya();
  FakeDosya(const FakeDosya&) = delete;
  FakeDosya& operator=(const FakeDosya&) = delete;

  FakeHttpService& service() { return service_; }
  FakeHttpService& content() { return content_; }
  FakeItemStore& store() { return state_->store; }

  // How many workspaces the key reaches (the first is kWorkspace).
  void set_workspaces(int count);
  // Files per page of a listing.
  void set_page_size(std::size_t files);
  enum class LinkForm : std::uint8_t { Absolute, OtherHost, SamePath };
  void set_link_form(LinkForm form);
  // The "Location" of every download-link reply, as given (none: the fake's own).
  void set_location(std::optional<std::string> location);
  // The next `count` session requests are refused as all slots busy.
  void refuse_sessions(int count);
  // The "resumable" member of session replies as given (none: whole-file uploads).
  void set_resumable(std::optional<std::string> resumable_json);
  // Sessions in parts of this size, as many as the file needs (0: whole-file uploads).
  void set_part_size(std::uint64_t part_size);
  // Folder removals answer "not complete" this many times first.
  void delay_removals(int count);
  // File deletions move the file to the trash first.
  void trash_first(bool trash);
  void ignore_ranges(bool ignore);

  struct Session {
    std::string init;  // the init body as sent
    std::map<std::uint64_t, std::string> parts;
    std::string mtime;
    bool completed = false;
    bool aborted = false;
  };
  std::vector<Session> sessions() const;
  std::vector<std::string> problems() const;

 private:
  struct State {
    FakeItemStore store;
    int workspaces = 1;
    std::size_t page_size = 500;
    LinkForm link_form = LinkForm::OtherHost;
    std::optional<std::string> location;
    int refusals = 0;
    std::optional<std::string> resumable;
    std::uint64_t part_size = 0;
    int removal_delay = 0;
    bool trash_first = false;
    bool ignore_ranges = false;
    std::map<std::string, bool> trashed;
    std::map<std::string, Session> sessions;
    std::vector<std::string> order;
    std::vector<std::string> problems;
    mutable std::mutex mutex;
  };
  FakeResponse api(const RecordedRequest& request);
  FakeResponse serve(const RecordedRequest& request);

  std::shared_ptr<State> state_;
  FakeHttpService service_;
  FakeHttpService content_;
};

}  // namespace quillon::test
