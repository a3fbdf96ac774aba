#pragma once
// The base of every cloud service's backend. It owns what all services share: the site and
// credentials of the connection, the HTTP client (present exactly while connected), the OAuth
// token of services that sign in through the browser, the folder listed last, and the two
// refusals of services without permissions or raw commands. A service writes only its own
// requests and reply readers.
//
// Adding a service: the recipe in README.md beside this file names every file it touches.
//
// Connect first refuses a site address that names plain http to another computer, unless the
// sign-in is anonymous (no password either) or the protocol has a plain-HTTP form for the user's
// own server (BackendCapabilities::plain_http_form, asked about before the first credential goes
// out): plain_http_refusal's sentence, and no service keeps a check of its own. It then runs
// configure (site settings; nothing is sent), builds the HTTP client, then sign_in (the first
// requests, which prove the sign-in). Whatever step fails, the backend is
// left without a client, that is not connected. Operations fetch the client with
// connected_client, which refuses with "Not connected." while there is none.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/protocol.hpp"
#include "core/server.hpp"
#include "core/server_path.hpp"
#include "engine/async_mutex.hpp"
#include "engine/backend.hpp"
#include "engine/capabilities.hpp"
#include "engine/cloud/authorized_send.hpp"
#include "engine/cloud/download.hpp"
#include "engine/cloud/http_client.hpp"
#include "engine/cloud/json_call.hpp"
#include "engine/cloud/names.hpp"
#include "engine/cloud/oauth.hpp"
#include "engine/cloud/path_cache.hpp"
#include "engine/cloud/request.hpp"

namespace quillon::engine::cloud {

struct CloudDownload;
struct LocalFileMetadata;

// How the base's flows treat a service where services differ, as bits whose defaults are what
// most services want: a service's row sets those that differ, and the flows read them where
// they apply.
struct CloudFlows {
  // One removal takes a file or a folder alike (the delete would remove a folder, or the rmdir a
  // file), so the delete and rmdir flows look at the item first (item_at) and refuse one of the
  // other kind before any request that could remove it, with the service's sentence
  // (sentences.hpp: FolderNotFile, FileNotFolder). A look that fails stops the removal.
  bool removes_either_kind : 1 = false;
  // The service's move would replace an item at the target, or keep two of one name: the rename
  // flow looks the target up first (item_at) and refuses with "{path} already exists." when it
  // is another item than the source (a new spelling of the source's own name is no other item).
  // Otherwise move refuses a target that exists by itself.
  bool rename_looks_at_target : 1 = false;
  // framed_upload looks nothing up at the upload's name: the service's upload finds a folder
  // there itself, or its store keeps a file beside a folder of the name without harm to either.
  // Otherwise the frame refuses a folder at the name before anything is sent, since the upload
  // would replace the folder or stand a file beside it (refuse_folder_at_target).
  bool skips_upload_target_look : 1 = false;
  // The mkdir chain asks item_at, before each make_folder, whether a file holds the name (and,
  // where server_makes_parents, the name of each folder above), and refuses one with the
  // service's FileInTheWay sentence: for a service whose look_up_child finds folders only, or
  // nothing, and whose make_folder would replace a file or stand a folder beside it.
  bool chain_looks_at_files : 1 = false;
  // One request makes a folder with every folder missing above it.
  bool server_makes_parents : 1 = false;
  // framed_download names the file alone in "Downloading {name}", not its whole path.
  bool shows_file_name_alone : 1 = false;
  // Every transfer, a download too (its local copy complete already or not), ends with the
  // upload's closing line (cloud_transfer_closing_line): "Transfer complete", "Transfer
  // cancelled" or "Transfer failed".
  bool closes_every_transfer : 1 = false;
  // The listing flow's lines, where a service's differ from "Listing {path}…" first and
  // "Listed {path}" once the names are checked: no "Listing" line, no "Listed" line, or
  // "Listed" said before the names are checked (and so before a line about a name dropped).
  bool lists_quietly : 1 = false;
  bool no_listed_line : 1 = false;
  bool listed_before_names_checked : 1 = false;
  // An empty path lists the folder listed last (the root before the first listing), not the
  // root.
  bool empty_path_is_last_listed : 1 = false;
  // A download never continues a local file: it starts again from the first byte.
  bool downloads_start_over : 1 = false;
  // The connection's client follows no redirect: a redirect is the reply, which the service
  // reads itself or which fails the status check. Otherwise the cloud layer's redirect policy.
  bool follows_no_redirects : 1 = false;
  // How the service matches names: every look at what holds a name (item_at, the upload's look
  // at its target) and the path cache compare them so.
  NameCase names = NameCase::Exact;
  // connect's check of the site address reads this extra setting, where it is set, rather than
  // the site's host.
  std::string_view address_setting{};
};

// What the program knows of a built service before it connects: its protocol, how to build
// its backend, what the backend can do, how the base's flows treat it and the refusals of what
// it cannot.
struct CloudService {
  core::Protocol protocol = core::kProtocolUnknown;
  BackendPtr (*make_backend)() = nullptr;
  BackendCapabilities capabilities;
  CloudFlows flows{};
  std::string_view no_permissions;   // logged by chmod when capabilities.permissions is off
  std::string_view no_raw_commands;  // logged by raw_command when capabilities.raw_commands is off
};

// The row of the table of services (services.cpp) for `protocol`; a protocol outside the table
// gets a record that publishes nothing.
const CloudService& cloud_service(core::Protocol protocol);

// How a transfer that the frames ran ended.
struct TransferEnding {
  bool upload = false;
  CommandResult result = CommandResult::Ok;
  // An upload's local file size, once it was read.
  std::uint64_t size = 0;
  // A download whose local copy was complete already: no byte came.
  bool copy_was_complete = false;
  // From the frame's first line to its end.
  std::chrono::steady_clock::duration took{};
};

// What the password prompt of a connect asks for.
struct SecretQuestion {
  std::string host{};            // shown in the prompt
  std::string message{};         // the prompt's text; empty: the window's own
  bool ask_user_name = true;     // the user name is asked too while none is known
  bool interactive_asks = true;  // logon type Interactive asks as Ask does
};

class CloudBackend : public Backend {
 public:
  explicit CloudBackend(const CloudService& service) : service_(service) {}

  Task<CommandResult> connect(const CommandContext& ctx, const core::Server& server,
                              const core::Credentials& credentials) final;
  // Drops the client, the folder listed last and the path cache; sends nothing, logs
  // nothing. The site, credentials and token stay for a later connect.
  Task<void> disconnect(const CommandContext& ctx) override;
  // The operations. Each runs the service's own (run_list, upload or download, rename_item,
  // run_mkdir, run_rmdir, run_delete_files, run_chmod) and passes its result
  // through drop_client_when_busy, so that a TimedOut drops the client whichever path it came
  // from: no service drops it itself.
  Task<ListResult> list(const CommandContext& ctx, const core::ServerPath& path,
                        std::string_view text, bool refresh, bool typed, bool show_hidden) final;
  // download or upload, by the request's direction.
  Task<CommandResult> transfer(const CommandContext& ctx, const TransferRequest& request) final;
  // A rename onto the item's own path succeeds at once, with no request, after "Renaming {from}
  // to {to}"; any other is the service's rename_item.
  Task<CommandResult> rename(const CommandContext& ctx, const core::ServerPath& from_dir,
                             std::string_view from_name, const core::ServerPath& to_dir,
                             std::string_view to_name) final;
  Task<CommandResult> rmdir(const CommandContext& ctx, const core::ServerPath& parent,
                            std::string_view name) final;
  Task<CommandResult> delete_files(const CommandContext& ctx, const core::ServerPath& directory,
                                   const std::vector<std::string>& names) final;
  Task<CommandResult> mkdir(const CommandContext& ctx, const core::ServerPath& path) final;
  Task<CommandResult> chmod(const CommandContext& ctx, const core::ServerPath& directory,
                            std::string_view name, std::string_view permissions) final;
  // Logs the service's refusal (its record's no_raw_commands) as an error: Unsupported.
  Task<CommandResult> raw_command(const CommandContext& ctx, std::string_view text) final;
  // The service's look at the item at the name (item_at), its lines held back: a service that
  // finds an item only by listing its folder cannot tell.
  Task<std::expected<std::optional<DirEntry>, CommandResult>> look_at_name(
      const CommandContext& ctx, const core::ServerPath& dir, std::string_view name) final;

  // The folder listed last (set_listed_path); none before the first listing.
  std::optional<core::ServerPath> home_path() const override { return listed_path_; }
  bool is_connected() const override { return client_ != nullptr; }
  // Downloads resume unless the service's flows say downloads_start_over; uploads when its
  // capabilities say so.
  bool can_resume(bool upload) const final {
    return upload ? service_.capabilities.upload_resume : !service_.flows.downloads_start_over;
  }

  const CloudService& service() const { return service_; }

 protected:
  // Reads and checks the site's settings before anything is sent; a refusal is logged and
  // returned (FailedFinal for a missing or invalid setting).
  virtual Task<CommandResult> configure(const CommandContext& ctx);
  // The HTTP client of the connection. The default is the cloud layer's client for the site,
  // without redirects where the service's flows say follows_no_redirects; a service overrides it
  // for a redirect policy of its own or a client of another build.
  virtual std::expected<HttpClientPtr, std::string> build_client(const CommandContext& ctx);
  // The first requests of a connection, proving the sign-in (and logging "Connected" or the
  // service's own line).
  virtual Task<CommandResult> sign_in(const CommandContext& ctx) = 0;
  // The services' operations, which the public ones above run. A service whose operation has
  // lines of its own overrides it; a failure is returned as it is.
  // Lists the folder the path and text name: begin_operation, the folder resolved and announced
  // (open_listing), list_folder, then finish_listing: the names checked, "Listed {path}", the
  // folder kept as the one listed last.
  virtual Task<ListResult> run_list(const CommandContext& ctx, const core::ServerPath& path,
                                    std::string_view text, bool refresh, bool typed,
                                    bool show_hidden);
  // Removes the folder `name` names in `parent`: the root (or a name naming no folder) is refused
  // with the service's sentence (sentences.hpp, RootRemoval), the folder is announced as
  // "Removing folder {path}", then begin_operation and remove_folder; whatever the result, the
  // path cache forgets what it held of it and below it (a failure may come from an id the
  // service no longer has, or the service may finish the removal after it answered).
  virtual Task<CommandResult> run_rmdir(const CommandContext& ctx, const core::ServerPath& parent,
                                        std::string_view name);
  // begin_operation, then the names deleted one after another through delete_file (the delete
  // loop of delete_loop.hpp: "Deleting {path}" before each, its stop rules and result); each
  // file deleted leaves the path cache.
  virtual Task<CommandResult> run_delete_files(const CommandContext& ctx,
                                               const core::ServerPath& directory,
                                               const std::vector<std::string>& names);
  // Makes the folder at the path and every folder missing above it (make_folder_chain): the
  // root needs nothing (Ok, nothing sent or logged); otherwise "Creating folder {path}…", then
  // begin_operation and the chain.
  virtual Task<CommandResult> run_mkdir(const CommandContext& ctx, const core::ServerPath& path);
  // Without the capability: logs the service's refusal as an error, returns Unsupported.
  virtual Task<CommandResult> run_chmod(const CommandContext& ctx,
                                        const core::ServerPath& directory, std::string_view name,
                                        std::string_view permissions);
  // The listing flow's first step: the folder the path and text name (an empty path is the root,
  // or the folder listed last where the service's flows say empty_path_is_last_listed), a text
  // naming none refused with the service's sentence (sentences.hpp, ListingPathInvalid), then
  // "Listing {path}…" unless the flows say lists_quietly.
  CloudResult<core::ServerPath> open_listing(const CommandContext& ctx,
                                             const core::ServerPath& path,
                                             std::string_view text) const;
  // The listing flow's last step, for the entries of `folder` or the failure to list them: what
  // a large (or failed) listing's pages held given back to the system, the names checked
  // (drop_unusable_entries) and "Listed {path}" as the service's flows order them, the folder
  // kept as the one listed last.
  ListResult finish_listing(const CommandContext& ctx, const core::ServerPath& folder,
                            CloudResult<std::vector<DirEntry>> entries);
  // The service's part of a listing: every entry of the folder (every page), as the service
  // names them; a failure is logged. The default refuses.
  virtual Task<CloudResult<std::vector<DirEntry>>> list_folder(const CommandContext& ctx,
                                                               const core::ServerPath& folder);
  // By default the frames below over the service's steps: framed_download over
  // prepare_download, framed_upload over send_file. A service whose transfer has lines of its
  // own overrides them.
  virtual Task<CommandResult> download(const CommandContext& ctx, const TransferRequest& request);
  virtual Task<CommandResult> upload(const CommandContext& ctx, const TransferRequest& request);
  // The service's part of a download (framed_download's `prepare`): the file found and the
  // download's sender, and where the service knows them its size and its reader of failed
  // replies, filled in. A failure is logged. The default refuses.
  virtual Task<CommandResult> prepare_download(const CommandContext& ctx,
                                               const TransferRequest& request,
                                               CloudDownload& download);
  // The service's part of an upload (framed_upload's `send`), the local file's size and time in
  // `local`; the default refuses.
  virtual Task<CommandResult> send_file(const CommandContext& ctx, const TransferRequest& request,
                                        const LocalFileMetadata& local);
  // Renames or moves the item (rename): the source and the target are never the same path. The
  // base's flow logs "Renaming {from} to {to}", runs begin_operation and move, and once the item
  // has moved, or failed to (as rmdir), the path cache forgets what it held at the source and
  // below it. A service with a flow of its own overrides it.
  virtual Task<CommandResult> rename_item(const CommandContext& ctx,
                                          const core::ServerPath& from_dir,
                                          std::string_view from_name,
                                          const core::ServerPath& to_dir, std::string_view to_name);

  // The hooks of the base's folder operations; a hook returns its failure as it is.
  // What every operation of the service first makes sure of (a fresh token, a session); Ok by
  // default.
  virtual Task<CommandResult> begin_operation(const CommandContext& ctx);
  // Deletes the file `name` of `directory` (delete_files has announced it).
  virtual Task<CommandResult> delete_file(const CommandContext& ctx,
                                          const core::ServerPath& directory,
                                          const std::string& name);
  // Removes the folder at `folder`, never the root (rmdir has announced it).
  virtual Task<CommandResult> remove_folder(const CommandContext& ctx,
                                            const core::ServerPath& folder);
  // Failed after the service's sentence for a folder that holds anything (sentences.hpp,
  // FolderNotEmpty): how remove_folder refuses a folder it would remove with its content.
  CommandResult refuse_full_folder(const CommandContext& ctx, const core::ServerPath& folder) const;
  // Moves or renames the item (rename_item has announced it); a target that exists already is
  // refused with "{path} already exists.", never replaced: by move itself (the service's
  // no-overwrite flag, which its server keeps atomically, or a check of its own), or by the flow
  // where the service's flows say rename_looks_at_target.
  virtual Task<CommandResult> move(const CommandContext& ctx, const core::ServerPath& from_dir,
                                   std::string_view from_name, const core::ServerPath& to_dir,
                                   std::string_view to_name);
  // The item at the path; none when there is none. The default reads the listing of the folder
  // above (list, its log lines held back and the folder listed last kept) for the entry of that
  // name as the service's flows compare names (pick_child: the exact name wins; twins without case
  // are refused with "Several items are called {name}."), its path standing for its id. A look
  // never takes a failure for "nothing there": a listing that fails is the look's failure, with
  // the listing's errors sent, unless the folder above shows the folder absent (or a file), so
  // that nothing can stand in it.
  virtual Task<CloudResult<std::optional<CachedItem>>> item_at(
      const CommandContext& ctx, const std::vector<std::string>& path);

  // The mkdir chain (mkdir, and uploads that make their folder): the id of the folder at the
  // path, walked from the root (the path cache's root, else an item without id). Each folder
  // already there is taken as it is: cached under its exact name, or given by look_up_child.
  // Each missing one is made by make_folder after "Creating folder {name}…" and kept in the
  // path cache; a file on the path fails with Failed after "A file named {name} already exists".
  // Where the server makes the missing folders above one itself (server_makes_parents), only
  // the last is looked up and made (its parent given as the root's item), and not announced
  // again. Failures of the hooks are passed on; what was learned before stays.
  Task<CloudResult<std::string>> make_folder_chain(const CommandContext& ctx,
                                                   const std::vector<std::string>& path);
  // The item `path.back()` in the folder `parent` (the item at the other segments); none when
  // the folder holds none. The default looks nothing up, so every folder of the chain goes to
  // make_folder, which answers for one that is there already.
  virtual Task<CloudResult<std::optional<CachedItem>>> look_up_child(
      const CommandContext& ctx, const std::vector<std::string>& path, const CachedItem& parent);
  // Makes the folder `path.back()` in `parent` (the chain has announced it): the new folder's
  // id, which a service of a path cache never leaves empty (cloud_new_item_id). The default
  // refuses with "This service can't create folders.".
  virtual Task<CloudResult<std::string>> make_folder(const CommandContext& ctx,
                                                     const std::vector<std::string>& path,
                                                     const CachedItem& parent);
  // The frame of an upload whose lines are the shared ones: "Uploading {local path}" (first, for
  // every service), begin_operation, the local file's path, size and time
  // (cloud_local_file_metadata: "Could not read the local file {path}: {reason}"), an empty file
  // refused where the service can't store one (refuse_empty_file), the item at the upload's name
  // looked at (refuse_folder_at_target), then `send` with them and the upload's context (which
  // says the folders made on the way are the upload's: folder_making.hpp; and holds the file
  // opened as its metadata was read, which the opens of `local.path` read), and the closing line
  // of its result (log_transfer_end).
  using UploadSteps =
      std::function<Task<CommandResult>(const CommandContext& ctx, const LocalFileMetadata& local)>;
  Task<CommandResult> framed_upload(const CommandContext& ctx, const TransferRequest& request,
                                    const UploadSteps& send);
  // The frame of a download: "Downloading {shown}" (`shown`: the remote path, or the file's name
  // alone where the service's flows say shows_file_name_alone, unless the caller names the file
  // otherwise; the text `prepare` is given too),
  // begin_operation, `prepare` filling in the download (cloud_download_for of the request: its
  // sender, and where the service knows them its size and its reader of failed replies), then
  // the download with its resume rules and the closing line of its result (log_transfer_end).
  // A failure of `prepare` is logged by it and returned as it is.
  using DownloadSteps =
      std::function<Task<CommandResult>(CloudDownload& download, const std::string& shown)>;
  Task<CommandResult> framed_download(const CommandContext& ctx, const TransferRequest& request,
                                      const DownloadSteps& prepare,
                                      std::optional<std::string> shown = std::nullopt);
  // The closing line of a transfer the frames ran. By default an upload ends with "Transfer
  // complete", "Transfer cancelled" or "Transfer failed" (cloud_transfer_closing_line), a
  // download with "Transfer complete" once its bytes came, with the service's closing line of a
  // local copy complete already (sentences.hpp, CompleteCopyClosing: none by default) and with
  // nothing after a failure, which said its own line; every transfer with the closing line where
  // the service's flows say closes_every_transfer. A service whose transfers end with lines of
  // their own says them here.
  virtual void log_transfer_end(const CommandContext& ctx, const TransferEnding& ending) const;
  // FailedFinal after the service's sentence for an empty file (sentences.hpp, EmptyFile:
  // "{service} can't store empty files."; none, the default, for a service that stores them) when
  // the local file is empty; Ok otherwise. framed_upload's check, for an upload of its own too.
  CommandResult refuse_empty_file(const CommandContext& ctx, const LocalFileMetadata& local) const;

  // The mkdir chain's sentence for a file standing at `path` (the file's name last): the
  // service's FileInTheWay sentence (sentences.hpp), "A file named {name} already exists" by
  // default.
  std::string file_in_the_way(const std::vector<std::string>& path) const;
  // The check of the item at an upload's name, unless the service's flows say
  // skips_upload_target_look: Ok, or Failed after folder_in_the_way's sentence, or item_at's
  // failure. The session's listing of the folder (the request's listed_namesakes, names matched
  // as the path cache matches them) answers without item_at where the session holds one. A
  // service with a refusal of the target of its own says it here before the base's; one whose
  // upload refuses a name itself (too long, say) leaves the look out for that name.
  virtual Task<CommandResult> refuse_folder_at_target(const CommandContext& ctx,
                                                      const TransferRequest& request,
                                                      const LocalFileMetadata& local);
  // Whether the session's listing of an upload's folder (the request's listed_namesakes) shows
  // nothing at its name, as the service matches names. A service's own look for the item an
  // upload writes over or replaces is then left out, so that a folder upload asks nothing per
  // file that the listing told: what it holds at a name still takes the look.
  bool listing_shows_name_free(const TransferRequest& request) const;
  // The sentence for a folder at the name of an uploaded file: "A folder named {name} already
  // exists".
  std::string folder_in_the_way(std::string_view name) const;

  // The chain's check (chain_looks_at_files), for a mkdir of a service's own too: Failed after
  // file_in_the_way's sentence where item_at finds a file at `path` or at a folder of it above,
  // from `from` + 1 segments on (the walk ends at the first name nothing holds); else Ok, or
  // item_at's failure.
  Task<CommandResult> refuse_file_on_path(const CommandContext& ctx,
                                          const std::vector<std::string>& path,
                                          std::size_t from = 0);

  const core::Server& site() const { return site_; }
  const core::Credentials& credentials() const { return credentials_; }
  // The site's extra setting, trimmed of white space.
  std::string setting(std::string_view key) const;
  // Asks for the secret in the password prompt when the site's logon type asks for it and
  // `secret` is empty: the typed secret replaces `secret`, and a typed user name replaces
  // `user` when the prompt asked for one (`user` was empty). Ok, or
  // Cancelled when the prompt was declined or went unanswered; nothing is asked otherwise.
  Task<CommandResult> ask_secret(const CommandContext& ctx, const SecretQuestion& question,
                                 std::string& user, std::string& secret) const;
  // The client while connected; otherwise logs "Not connected." as an error and gives
  // NotConnected.
  CloudResult<HttpClientPtr> connected_client(const CommandContext& ctx) const;
  // The client while connected, else none; logs nothing.
  const HttpClientPtr& http_client() const { return client_; }
  // Ends the connection: is_connected answers false and the engine connects again before the
  // next operation. Requests still in flight keep their own reference to the client.
  void drop_client() { client_.reset(); }
  // Takes a client built outside connect, as if connect had built it (a service's tests of the
  // connected state without a server).
  void adopt_client(HttpClientPtr client) { client_ = std::move(client); }
  void set_listed_path(core::ServerPath path) { listed_path_ = std::move(path); }
  // The service's path-to-id cache, which every connect and disconnect clears; the cache
  // lives as long as the backend.
  void use_path_cache(PathCache& cache) { path_cache_ = &cache; }
  // A path cache at the root, matching names as the service's row says.
  PathCache new_path_cache(CachedItem root) const {
    return PathCache(service_.flows.names, std::move(root));
  }

  // A usable OAuth token (oauth_sign_in with the connection's client, site and credentials).
  // A new token replaces the password of the held credentials at once, so that it is the
  // one used by a later connect to the same site. NotConnected while there is no client.
  Task<CloudResult<Token>> oauth_token(const CommandContext& ctx, const OAuthClient& oauth,
                                       SignInSettings settings = {});
  // The token of the last oauth_token; empty before.
  const Token& token() const { return token_; }

  // Sends a request of the signed-in service (engine/cloud/authorized_send.hpp): `build` makes
  // the request of every attempt, authorize adds the sign-in, `classify` reads each reply. An
  // Expired reply renews the sign-in (sign_in_renewal) and the request is sent once more; one
  // renewal runs at a time, and a request whose reply came back before another request's
  // renewal sends again with its result instead of renewing twice. RateLimited replies and
  // transport failures are sent again at most kAuthorizedRetries times, after rate_limit_wait
  // on the cloud clock. The last reply, whatever its status; else NotConnected without a
  // client, or the failure of the build, the renewal or the sending (logged).
  Task<CloudResult<HttpReply>> send_authorized(const CommandContext& ctx,
                                               const RequestBuilder& build,
                                               ReplyClassifier classify = classify_reply);
  // A download's sender of the GET of `url` (with "Range: bytes={from}-" past the start) sent
  // through send_authorized, so that an expired sign-in is renewed and the range sent again.
  DownloadSender authorized_download(std::string url);
  // The download of the file the request names from `url`: every request sent as
  // authorized_download sends it, a 404 read as "File {remote path} not found"
  // (cloud_report_missing_file).
  void download_signed(const CommandContext& ctx, const TransferRequest& request,
                       CloudDownload& download, std::string url);
  // A download's sender of the GET of `link` through the connected client, with no sign-in: a
  // link that is its own authorisation. NotConnected without a client.
  CloudResult<DownloadSender> link_sender(std::string link) const;
  // link_sender of `link` as the download's sender; NotConnected without a client.
  CommandResult link_download(CloudDownload& download, std::string link) const;
  // The request link_sender makes of `link`, sent for the bytes from `from` on: for a sender
  // that learns the link from a first request of its own.
  Task<CloudResult<HttpReply>> send_link_get(const CommandContext& ctx, std::string link,
                                             std::uint64_t from) const;
  // send_authorized, then cloud_check_status.
  Task<CloudResult<HttpReply>> send_authorized_checked(const CommandContext& ctx,
                                                       const RequestBuilder& build,
                                                       ReplyClassifier classify = classify_reply);
  // One JSON call (engine/cloud/json_call.hpp) through send_authorized: the reply's body parsed
  // as one JSON value (null when empty), after the call's error mapper had its say. Failures are
  // logged: the mapper's sentence, else json_call_default_error's for a status outside 2xx, else
  // "The server's reply isn't valid JSON: {}". The call is read for every attempt, so it must
  // outlive the wait.
  Task<CloudResult<nlohmann::json>> send_json(const CommandContext& ctx, const JsonCall& call);
  // send_json for a large reply read on demand (engine/cloud/json_records.hpp): a 2xx reply's
  // body comes back as its text, unparsed, so the error mapper sees only the replies that failed
  // by their status.
  Task<CloudResult<std::string>> send_json_text(const CommandContext& ctx, const JsonCall& call);
  // Adds the sign-in to a request: the default adds the OAuth bearer once oauth_token gave one.
  virtual void authorize(HttpRequest& request) const;
  // The renewal that mends an Expired reply, or none where the sign-in can't be renewed now.
  // send_authorized asks before it drops the reply, so that without a renewal the reply is the
  // request's answer, and awaits the renewal only once the reply is gone and no other request
  // renewed meanwhile: nothing of it runs before. The default is renew_oauth_sign_in after an
  // OAuth sign-in, none otherwise; a service that renews its own way, or only with what its
  // sign-in obtained (a refresh token, a password), gives its own.
  virtual std::optional<Task<CloudResult<void>>> sign_in_renewal(const CommandContext& ctx);
  // Marks the OAuth token expired (oauth_token_expired) and signs in again as the last
  // oauth_token did: the token is refreshed, kept for a later connect and saved to the site
  // through the sign-in renewal event. Without an OAuth sign-in, FailedFinal after "The sign-in
  // has expired and cannot be renewed.".
  Task<CloudResult<void>> renew_oauth_sign_in(const CommandContext& ctx);

 private:
  // Passes the result on, dropping the client and the folder listed last first when it is
  // TimedOut (the server stayed busy or unreachable), so that the next operation starts on a
  // fresh connection: connect applies it to sign_in's result and every public operation to its
  // own, so that no service drops the client itself.
  CommandResult drop_client_when_busy(CommandResult result);
  // The delete and rmdir flows' check of the item at `path` (shown as `shown`), which the
  // removal wants a folder or a file (removes_either_kind): Ok, or Failed after the sentence
  // for the other kind, or item_at's failure.
  Task<CommandResult> refuse_other_kind(const CommandContext& ctx,
                                        const std::vector<std::string>& path,
                                        const std::string& shown, bool folder);
  // The rename flow's check of the target, for a move that does not refuse one by itself.
  Task<CommandResult> refuse_existing_target(const CommandContext& ctx,
                                             const core::ServerPath& from_dir,
                                             std::string_view from_name,
                                             const core::ServerPath& to_dir,
                                             std::string_view to_name);
  // The entry of the request's listed_namesakes at the upload's name, as the service matches
  // names: its index, none where none matches (or the request carries no listing), or the
  // sentence of pick_child's refusal.
  std::expected<std::optional<std::size_t>, std::string> listed_namesake(
      const TransferRequest& request) const;

  const CloudService& service_;
  core::Server site_;
  core::Credentials credentials_;
  bool has_site_ = false;
  bool signed_in_by_oauth_ = false;
  HttpClientPtr client_;
  Token token_;
  std::optional<OAuthClient> oauth_client_;
  SignInSettings oauth_settings_;
  std::uint64_t sign_in_generation_ = 0;
  std::shared_ptr<AsyncMutex> renew_mutex_ = std::make_shared<AsyncMutex>();
  std::optional<core::ServerPath> listed_path_;
  PathCache* path_cache_ = nullptr;

 protected:
  // The folder the last upload that asked for its folders found there or made, and when its
  // look began (make_upload_folder's). Forgotten by every rename, removal and deletion (one may
  // take the folder away), by an upload that fails, and on connect and disconnect.
  struct SeenFolder {
    std::vector<std::string> path;
    std::chrono::steady_clock::time_point at;
  };
  std::optional<SeenFolder> upload_folder_seen_;
};

}  // namespace quillon::engine::cloud
