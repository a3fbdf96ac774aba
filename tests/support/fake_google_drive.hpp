#pragma once
// A Google Drive (API v3) served by the fake HTTP service on the shared item store, as the
// service behaves for the calls the backend makes:
// - GET /drive/v3/about with the account and the export formats;
// - GET /drive/v3/files with a subset of the query language: "'{id}' in parents" or
//   "sharedWithMe=true", "trashed=false", "(name='..' or ..)" and "(mimeType='..' or ..)",
//   joined by " and ", quotes escaped with "\"; pages of at most pageSize (and the fake's own
//   page limit) items with page tokens;
// - folders made by POST /drive/v3/files; PATCH /drive/v3/files/{id} to rename, move
//   (addParents, removeParents) or trash; DELETE to remove for good;
// - content by GET /drive/v3/files/{id}?alt=media (ranges answered with 206) and Google
//   documents by GET /drive/v3/files/{id}/export?mimeType=..;
// - uploads by POST or PATCH /upload/drive/v3/files[/{id}] as multipart/related or as a
//   resumable session (Location; chunks with Content-Range answered 308 with the Range held, or
//   the file once complete; "bytes */N" asks for the state).
// Shortcuts, Google documents, shared drives (folders without a parent) and items shared with
// the user are items the tests add. Every request must carry a bearer token the fake accepts
// (401 otherwise) and every request about items supportsAllDrives=true (400 otherwise).
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/fake_http_service.hpp"
#include "support/fake_item_store.hpp"

namespace quillon::test {

class FakeGoogleDrive {
 public:
  static constexpr const char* kDocument = "application/vnd.google-apps.document";
  static constexpr const char* kSpreadsheet = "application/vnd.google-apps.spreadsheet";
  static constexpr const char* kDrawing = "application/vnd.google-apps.drawing";

  FakeGoogleDrive();
  FakeGoogleDrive(const FakeGoogleDrive&) = delete;
  FakeGoogleDrive& operator=(const FakeGoogleDrive&) = delete;

  FakeHttpService& service() { return service_; }
  FakeItemStore& store();
  std::uint16_t port() const { return service_.port(); }

  // Settings, safe while requests run.
  void accept_tokens(std::set<std::string> tokens);
  // The account in the about reply (none: a reply without "user").
  void set_user(std::optional<std::string> email, std::optional<std::string> name);
  // Google document type -> the MIME types it exports to, as the about reply lists them.
  void set_export_formats(std::map<std::string, std::vector<std::string>> formats);
  // The most items a page holds, whatever pageSize asks for.
  void set_page_limit(std::size_t limit);
  // Every page names this next page token (a server that would loop).
  void set_repeated_page_token(bool repeat);
  // Where upload sessions are said to be (none: this service's own address).
  void set_session_base(std::optional<std::string> base);
  // The chunk request with this index (from 0, counted over all sessions) gets the response
  // instead of being taken in; the chunk's bytes are dropped.
  void interrupt_chunk(std::size_t index, FakeResponse response);
  // The next chunk keeps only this many of its bytes (a short Range).
  void keep_short_once(std::uint64_t bytes);
  // Status queries of sessions that hold every byte answer 308 instead of finishing.
  void set_never_finish(bool never);

  // Items. A Google document holds its content as "doc:" and the text.
  std::string add_folder(const std::string& parent, const std::string& name);
  std::string add_file(const std::string& parent, const std::string& name, std::string bytes);
  std::string add_document(const std::string& parent, const std::string& name,
                           const std::string& type, std::string text);
  std::string add_shortcut(const std::string& parent, const std::string& name,
                           const std::string& target);
  // A shared drive: a folder that no other folder holds.
  std::string add_shared_drive(const std::string& name);
  void share(const std::string& id);

  std::optional<FakeItem> item(const std::string& id) const;
  bool trashed(const std::string& id) const;
  std::vector<std::string> parents(const std::string& id) const;
  std::string mime_type(const std::string& id) const;
  // The modifiedTime last sent for the item (empty when none was).
  std::string sent_time(const std::string& id) const;
  // The content type an upload sent for the item.
  std::string sent_type(const std::string& id) const;
  // The children of a folder that are not trashed, by name.
  std::vector<FakeItem> children(const std::string& parent) const;
  // Upload sessions opened, and those still unfinished.
  std::size_t sessions_opened() const;
  std::size_t sessions_open() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  FakeHttpService service_;
};

}  // namespace quillon::test
