#pragma once
// A Linkbox account served by the fake HTTP service, as its "/api/" interface behaves for the
// calls the backend makes: the email sign-in handing out session tokens, folder listings in
// pages (each item naming its "pid"), and the "open/" requests signed with the API token:
// folder creation and removal, file deletion, the upload address (status 600 for content the
// account holds already), the file's registration in its folder. The signed address answers a
// HEAD with a relative redirect to where the PUT goes; content is served on "/dl/{id}".
//
// Every value must travel form-encoded in the query in the order the API documents; the
// session and API tokens are checked where each belongs. What a request gets wrong is answered
// 400 and noted in problems(). Tests script other replies on service().
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "support/fake_http_service.hpp"
#include "support/fake_item_store.hpp"

namespace quillon::test {

class FakeLinkbox {
 public:
  static constexpr const char* kEmail = "anna+box@example.com";
  static constexpr const char* kPassword = "p+ss word";
  static constexpr const char* kToken = "api-token";

  FakeLinkbox();
  FakeLinkbox(const FakeLinkbox&) = delete;
  FakeLinkbox& operator=(const FakeLinkbox&) = delete;

  FakeHttpService& service() { return service_; }
  FakeItemStore& store() { return state_->store; }

  void set_page_size(std::size_t size);
  // Every session handed out so far stops working.
  void expire_sessions();
  // A registered upload shows up in listings only after this many more listings of its folder.
  void delay_registrations(unsigned listings);
  // The signed address answers its HEAD without a redirect.
  void redirect_uploads(bool redirect);

  // The public id of the folder at a path (0 for the root).
  std::int64_t folder_id(std::string_view path) const;
  std::vector<std::string> problems() const;
  // Sign-ins the fake answered, and the PUTs that reached it.
  std::size_t sign_ins() const;
  std::size_t puts() const;

 private:
  struct Pending {
    std::string folder;
    std::string name;
    std::string bytes;
    unsigned listings = 0;  // listings of its folder until it shows
  };
  struct State {
    FakeItemStore store;
    std::size_t page_size = 1000;
    std::set<std::string> sessions;
    std::uint64_t next_session = 1;
    unsigned delay = 0;
    bool redirect = true;
    std::map<std::string, std::string> sent;   // "md5 size" -> bytes of a PUT
    std::map<std::string, std::string> signs;  // sign key -> "md5 size"
    std::vector<Pending> pending;
    std::vector<std::string> problems;
    std::size_t sign_ins = 0;
    std::size_t puts = 0;
    mutable std::mutex mutex;
  };
  static FakeResponse answer(State& s, const std::string& base, const RecordedRequest& request);

  std::shared_ptr<State> state_;
  FakeHttpService service_;
};

}  // namespace quillon::test
