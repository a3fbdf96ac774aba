#pragma once
// A Zoho WorkDrive account served by the fake HTTP service of a FakeOAuthServer (its endpoints
// at "/oauth/v2/auth" and "/oauth/v2/token"), all four servers below that one address as a site
// naming its own server has them: the API at "/api/v1" (the user, teams, My Space, children of
// folders in cursor pages, folder creation, renames, moves and the trash), form uploads at
// "/api/v1/upload", streamed uploads at "/workdrive-api/v1/stream/upload" and downloads at
// "/v1/workdrive/download/{id}", ranges answered with 206.
//
// Every request must carry "Authorization: Zoho-oauthtoken {token}" with a token the fake
// accepts, else it gets 401 with the body set by set_rejection; API requests must ask for
// "application/vnd.api+json"; JSON bodies must be compact with sorted keys. The upload's file
// name is read back from the query (percent-decoded twice, "+" a space) and from the form, or
// from "x-filename" (decoded once), and each streamed upload must carry a fresh version-4
// "upload-id". What a request gets wrong is answered 400 and noted in problems().
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "support/fake_http_service.hpp"
#include "support/fake_item_store.hpp"
#include "support/fake_oauth.hpp"

namespace quillon::test {

class FakeZoho {
 public:
  static FakeOAuthServer::Settings oauth_settings();

  explicit FakeZoho(FakeOAuthServer& oauth);
  FakeZoho(const FakeZoho&) = delete;
  FakeZoho& operator=(const FakeZoho&) = delete;

  FakeHttpService& service() { return service_; }
  FakeItemStore& store() { return state_->store; }
  // My Space: the store's root.
  std::string my_space() const { return state_->store.root(); }

  void accept_tokens(std::set<std::string> tokens);
  // The body of a 401 reply.
  void set_rejection(std::string body);
  // Children per listing page (1000 by default).
  void set_page_size(std::size_t size);
  // Every page points at the cursor it was asked with (a service that loops).
  void repeat_cursors(bool repeat);
  // The account: "PERSONAL" or a team edition, and the names of its teams in order.
  void set_account(std::string edition, std::vector<std::string> teams);
  // Moves to another folder are answered with this status (0: carried out).
  void fail_moves(std::uint16_t status);

  // The ids moved to the trash, in order.
  std::vector<std::string> trashed() const;
  // The upload ids of the streamed uploads, in order.
  std::vector<std::string> upload_ids() const;
  std::vector<std::string> problems() const;

 private:
  struct State {
    FakeItemStore store;
    std::set<std::string> tokens{"stored-access", "fresh-access"};
    std::string rejection = R"({"errors":[{"id":"F7003","title":"Invalid OAuth token"}]})";
    std::size_t page_size = 1000;
    bool repeat = false;
    std::string edition = "TEAM";
    std::vector<std::string> teams{"Team One"};
    std::uint16_t move_status = 0;
    std::vector<std::string> trashed;
    std::vector<std::string> upload_ids;
    std::vector<std::string> problems;
    mutable std::mutex mutex;
  };
  FakeResponse answer(const RecordedRequest& request);

  std::shared_ptr<State> state_;
  FakeHttpService& service_;
};

}  // namespace quillon::test
