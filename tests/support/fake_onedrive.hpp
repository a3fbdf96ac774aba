#pragma once
// Microsoft Graph's drive API as the OneDrive backend uses it, on the shared item store: the
// user's drive and a second user's drive that shares a folder with them, items addressed by
// path below the root or below an item id (the path form ":/a/b:/children", or in the cloud
// operated in China the parameter form "/children('@a1')?@a1='a/b'"), listings in pages with
// "@odata.nextLink", folders made with a name conflict answered 409, renames and moves by
// PATCH, deletion to the recycle bin or for good, downloads through a redirect to the content
// host, and upload sessions on the content host (parts accepted with 202, the last one
// answered 201 for a new file and 200 for a replaced one, "nextExpectedRanges" on request).
//
// What it checks, refusing with 400 (and a line in refusals()) what Graph would not take or the
// backend must not send: a bearer token it accepts on every Graph request (else 401), no
// Authorization header on the content host (a pre-authorised URL), JSON bodies compact with
// their keys in order and sent as application/json, parts that continue where the session
// stands, in multiples of 320 KiB but the last, with a matching Content-Range and no
// Content-Type. Names are stored as the backend sends them (their stored form) and matched
// without regard to ASCII case, as OneDrive does; a path never leads through a shared folder.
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

class FakeOneDrive {
 public:
  static constexpr const char* kDriveId = "b!OwnDrive0123";
  static constexpr const char* kSharerDriveId = "b!SharerDrive9876";
  static constexpr const char* kAccessToken = "fresh-access";

  struct Settings {
    bool china = false;  // item paths only in the parameter form
    std::string drive_type = "personal";
    std::size_t page_size = 1000;  // the most items a page holds, whatever $top asks
    bool keep_uploads = true;      // false: parts are checked and counted, not kept
  };

  FakeOneDrive();
  explicit FakeOneDrive(Settings settings);
  ~FakeOneDrive();
  FakeOneDrive(const FakeOneDrive&) = delete;
  FakeOneDrive& operator=(const FakeOneDrive&) = delete;

  // Graph: "{origin}/v1.0/...". Tests add routes or scripts on it; those win over the fake.
  FakeHttpService& graph() { return graph_; }
  // Download and upload URLs.
  FakeHttpService& content() { return content_; }
  std::string origin() const { return graph_.base_url(); }

  FakeItemStore& drive() { return own_; }
  FakeItemStore& sharer() { return sharer_; }

  // Bearer tokens the Graph requests may carry (kAccessToken from the start).
  void accept_token(std::string token);
  void revoke_tokens();
  // A folder of the sharer's drive added to the user's drive under `parent`; its id there.
  std::string add_shared_folder(const std::string& parent, const std::string& name,
                                const std::string& sharer_folder);
  // A OneNote notebook (a package) in the user's drive.
  std::string add_notebook(const std::string& parent, const std::string& name);
  // A file whose content is generated (byte k is k % 251) instead of held.
  std::string add_generated_file(const std::string& parent, const std::string& name,
                                 std::uint64_t size);
  // The time fileSystemInfo reports for an item, as the backend last set it.
  std::optional<std::string> modified_time(const std::string& id) const;
  // Part `number` (from 1) of the next upload session: the first `kept` bytes are taken, then
  // the connection is cut before any reply.
  void cut_part(std::size_t number, std::size_t kept);
  // Downloads answer a ranged request with the whole file (200).
  void ignore_ranges(bool ignore);

  std::vector<std::string> refusals() const;
  // Names deleted to the recycle bin and deleted for good, in order.
  std::vector<std::string> recycled() const;
  std::vector<std::string> purged() const;
  // Upload sessions still open.
  std::size_t open_sessions() const;
  // Bytes of parts received (whether kept or not).
  std::uint64_t received_bytes() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  FakeItemStore own_;
  FakeItemStore sharer_;
  FakeHttpService content_;
  FakeHttpService graph_;
};

}  // namespace quillon::test
