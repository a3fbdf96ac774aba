#pragma once
// Apple's iCloud web services as the iCloud Drive backend uses them, on the shared item store:
// - the sign-in service ("/appleauth/auth"): the sign-in page, federation, the SRP-6a
//   exchange (the server side computed here on OpenSSL's own numbers, M1 and M2 checked),
//   the repair step, the two-factor options, pushing and checking codes for trusted devices
//   and phones, and the trust request;
// - the setup service ("/setup/ws/1") on the same host: account login, validation of saved
//   session cookies and the Advanced Data Protection request;
// - the drive and document services on a second host of 127.0.0.1: folder listings, folder
//   creation, moves, renames and moves to the trash with version tags, download and upload
//   addresses and the document update;
// - a content host on ::1, so that it is another host for cookies: downloads (a 330 first on
//   request, ranges) and uploads.
//
// What it checks, refusing (and noting in refusals()) what Apple would not take or the backend
// must not send: the sign-in headers and their session values, the browser's user agent and
// the web origin, JSON bodies compact with their keys in order, the session token at account
// login, the web cookie on every drive request (401, or the status set with expire_sessions,
// without one), version tags of changes (ETAG_CONFLICT), and no cookie at all on the content
// host.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_http_service.hpp"
#include "support/fake_item_store.hpp"

namespace quillon::test {

class FakeICloud {
 public:
  static constexpr const char* kAppleId = "alice@example.com";
  static constexpr const char* kPassword = "correct horse battery";
  static constexpr const char* kCode = "246810";
  static constexpr const char* kWebCookie = "X-APPLE-WEBAUTH-TOKEN";

  struct Settings {
    std::string protocol = "s2k";  // or "s2k_fo"
    std::uint32_t iterations = 1000;
    // A code is wanted until a trust token of this fake is offered. By default signin/complete
    // answers 409; with `challenge_at_login` it answers 200 and the account reply asks instead.
    bool two_factor = false;
    bool challenge_at_login = false;
    bool repair = false;  // signin/complete answers 412 until /repair/complete
    // The options reply's phones (objects as Apple sends them) and its flag.
    std::vector<std::string> phones{};
    bool no_trusted_devices = false;
    bool accept_code_with_409 = false;  // a right code is answered 409 with a session token
    bool pcs_required = false;
    unsigned approve_on_attempt = 1;  // the requestPCS that answers "success"
    bool pcs_sends_key = true;
    bool keep_uploads = true;         // false: content is counted, not kept (benchmarks)
    bool redirect_downloads = false;  // the first content request of a download answers 330
  };

  FakeICloud();
  explicit FakeICloud(Settings settings);
  ~FakeICloud();
  FakeICloud(const FakeICloud&) = delete;
  FakeICloud& operator=(const FakeICloud&) = delete;

  // The sign-in and setup services; a site's host field names this.
  FakeHttpService& apple() { return apple_; }
  FakeHttpService& drive() { return drive_; }
  FakeHttpService& content() { return content_; }
  FakeItemStore& store() { return store_; }
  std::string site_host() const { return apple_.base_url(); }
  std::uint16_t site_port() const { return apple_.port(); }

  // The drive item id of a store item ("FOLDER::com.apple.CloudDocs::{id}", or FILE::).
  std::string drivewsid(const std::string& id) const;
  // A file whose content is generated (byte k is k % 251) instead of held.
  std::string add_generated_file(const std::string& parent, const std::string& name,
                                 std::uint64_t size);
  // Item objects listed in a folder after its own items (hostile or odd ones).
  void add_raw_items(const std::string& folder, std::vector<std::string> items);
  // The version tag of an item changes behind the backend's back.
  void touch(const std::string& id);
  // Every web session ends: drive requests answer `status` until the next account login.
  void expire_sessions(std::uint16_t status = 421);
  // createFolders answers without confirming the folder (which is made all the same when
  // `make` is set).
  void unconfirmed_folders(bool make);
  // Downloads answer a ranged request with the whole file.
  void ignore_ranges(bool ignore);
  // The upload's reply leaves out the receipt's wrappingKey.
  void omit_wrapping_key(bool omit);

  std::vector<std::string> refusals() const;
  // Names moved to the trash, in order.
  std::vector<std::string> trashed() const;
  // The document updates received, as their JSON texts.
  std::vector<std::string> updates() const;
  std::size_t sign_ins() const;  // signin/complete requests whose M1 was right
  std::size_t pcs_requests() const;
  std::string current_trust_token() const;
  // Bytes of the last upload's content (counted whether kept or not).
  std::uint64_t received_bytes() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  FakeItemStore store_;
  FakeHttpService content_;
  FakeHttpService drive_;
  FakeHttpService apple_;
};

}  // namespace quillon::test
