/*
 * Turns a list of hook names into member declarations while the class is being compiled.
 * QUILLON_CLOUD_HOOKS hands the names to QUILLON_CLOUD_HOOKS_STEP, which pastes the first onto
 * QUILLON_CLOUD_HOOK_, so that the macro of that name supplies the declaration, and leaves the
 * rest for a later scan. The EXPAND macros exist to cause those scans. A new hook therefore needs
 * one macro here, named exactly like the function. The declarations take the access level in force
 * where the list stands, and nothing is included here because the types are needed only at that
 * place.
 */
#pragma once
// The declarations of the hooks a service's backend writes, kept once here and named in the
// service's class in one line:
//
//   class KoofrBackend final : public PathDriveBackend {
//    protected:
//     QUILLON_CLOUD_HOOKS(configure, sign_in, list_folder, prepare_download, send_file,
//                         make_folder, delete_file, remove_folder, move);
//   };
//
// Each name declares that hook with `override`, with the signature the engine's Backend, the
// base (cloud_backend.hpp) or the family (listed_drive.hpp, path_drive.hpp, object_store.hpp,
// file_host.hpp, asset_library.hpp, oauth_operations.hpp) gives it: a hook whose signature
// changes changes here, and a service naming a hook its base lacks does not compile. What a
// service's hook does beyond what its base says is written where the hook is defined. The types
// are looked up in the class that names the hooks, whose family header is included already.

// The engine's operations (engine/backend.hpp), for a service with a flow of its own.
#define QUILLON_CLOUD_HOOK_connect                                                         \
  Task<CommandResult> connect(const CommandContext& ctx, const core::Server& server,       \
                              const core::Credentials& credentials) override;
// Task<void> carries no CommandResult, so a failure while disconnecting can't be returned to the
// caller.
#define QUILLON_CLOUD_HOOK_disconnect Task<void> disconnect(const CommandContext& ctx) override;
// The three flags are plain bools side by side. A definition that swaps two of them still
// compiles, so their order has to be kept.
#define QUILLON_CLOUD_HOOK_list                                                            \
  Task<ListResult> list(const CommandContext& ctx, const core::ServerPath& path,           \
                        std::string_view text, bool refresh, bool typed, bool show_hidden) \
      override;
// Takes a whole ServerPath, while make_folder below takes path segments and a parent. HiDrive, for
// one, supplies make_folder and leaves this one to its base.
#define QUILLON_CLOUD_HOOK_mkdir \
  Task<CommandResult> mkdir(const CommandContext& ctx, const core::ServerPath& path) override;
// Gets all the names in one call, unlike delete_file, which gets a single name.
#define QUILLON_CLOUD_HOOK_delete_files                                                    \
  Task<CommandResult> delete_files(const CommandContext& ctx,                              \
                                   const core::ServerPath& directory,                      \
                                   const std::vector<std::string>& names) override;
#define QUILLON_CLOUD_HOOK_rmdir                                                           \
  Task<CommandResult> rmdir(const CommandContext& ctx, const core::ServerPath& parent,     \
                            std::string_view name) override;
#define QUILLON_CLOUD_HOOK_chmod                                                           \
  Task<CommandResult> chmod(const CommandContext& ctx, const core::ServerPath& directory,  \
                            std::string_view name, std::string_view permissions) override;
// Neither a task nor given a context, so the answer has to come from what the backend already
// holds. An empty optional says that there is no home path to give.
#define QUILLON_CLOUD_HOOK_home_path std::optional<core::ServerPath> home_path() const override;
#define QUILLON_CLOUD_HOOK_is_connected bool is_connected() const override;
#define QUILLON_CLOUD_HOOK_can_resume bool can_resume(bool upload) const override;

// The base's hooks (cloud_backend.hpp).
#define QUILLON_CLOUD_HOOK_site_address \
  std::string site_address(const core::Server& site) const override;
// HiDrive fills its addresses, size limits and OAuth client here. Its other hooks read them, so
// they depend on this one having run.
#define QUILLON_CLOUD_HOOK_configure \
  Task<CommandResult> configure(const CommandContext& ctx) override;
// The error is a text and not a CommandResult, unlike in the hooks that return a CloudResult.
#define QUILLON_CLOUD_HOOK_build_client \
  std::expected<HttpClientPtr, std::string> build_client(const CommandContext& ctx) override;
#define QUILLON_CLOUD_HOOK_sign_in Task<CommandResult> sign_in(const CommandContext& ctx) override;
// An empty vector is a folder without entries; a folder that can't be read has to be an error.
// Mixing the two would show a failed listing as an empty folder.
#define QUILLON_CLOUD_HOOK_list_folder                                                     \
  Task<CloudResult<std::vector<DirEntry>>> list_folder(const CommandContext& ctx,          \
                                                       const core::ServerPath& folder)     \
      override;
#define QUILLON_CLOUD_HOOK_refusal_names_current_folder \
  bool refusal_names_current_folder() const override;
#define QUILLON_CLOUD_HOOK_download                                                        \
  Task<CommandResult> download(const CommandContext& ctx, const TransferRequest& request)  \
      override;
#define QUILLON_CLOUD_HOOK_upload                                                          \
  Task<CommandResult> upload(const CommandContext& ctx, const TransferRequest& request)    \
      override;
// `download` is filled in through the reference, and the result tells only whether that worked.
// The download hook above has no such parameter and answers for the transfer as a whole.
#define QUILLON_CLOUD_HOOK_prepare_download                                                \
  Task<CommandResult> prepare_download(const CommandContext& ctx,                          \
                                       const TransferRequest& request,                     \
                                       CloudDownload& download) override;
// The local file's metadata comes along, so a service can choose its way of uploading by size, as
// HiDrive does, without reading it again.
#define QUILLON_CLOUD_HOOK_send_file                                                       \
  Task<CommandResult> send_file(const CommandContext& ctx, const TransferRequest& request, \
                                const LocalFileMetadata& local) override;
// Returns a view, so the text has to outlive the call: a literal or a member will do, a local
// string won't.
#define QUILLON_CLOUD_HOOK_empty_file_refusal \
  std::string_view empty_file_refusal() const override;
// The parameters are the same as those of move below, so the name alone decides which of the two a
// service overrides.
#define QUILLON_CLOUD_HOOK_rename_item                                                     \
  Task<CommandResult> rename_item(const CommandContext& ctx,                               \
                                  const core::ServerPath& from_dir,                        \
                                  std::string_view from_name,                              \
                                  const core::ServerPath& to_dir,                          \
                                  std::string_view to_name) override;
// HiDrive calls this before each upload request as well as at sign-in, so an override can run many
// times within one command and should cost little when nothing has to be done.
#define QUILLON_CLOUD_HOOK_begin_operation \
  Task<CommandResult> begin_operation(const CommandContext& ctx) override;
#define QUILLON_CLOUD_HOOK_delete_file                                                     \
  Task<CommandResult> delete_file(const CommandContext& ctx,                               \
                                  const core::ServerPath& directory,                       \
                                  const std::string& name) override;
#define QUILLON_CLOUD_HOOK_remove_folder                                                   \
  Task<CommandResult> remove_folder(const CommandContext& ctx,                             \
                                    const core::ServerPath& folder) override;
#define QUILLON_CLOUD_HOOK_move                                                            \
  Task<CommandResult> move(const CommandContext& ctx, const core::ServerPath& from_dir,    \
                           std::string_view from_name, const core::ServerPath& to_dir,     \
                           std::string_view to_name) override;
#define QUILLON_CLOUD_HOOK_move_refuses_existing_target \
  bool move_refuses_existing_target() const override;
// There are three outcomes to keep apart: an error, a successful query that found nothing, and an
// item.
#define QUILLON_CLOUD_HOOK_item_at                                                         \
  Task<CloudResult<std::optional<CachedItem>>> item_at(                                    \
      const CommandContext& ctx, const std::vector<std::string>& path) override;
#define QUILLON_CLOUD_HOOK_look_up_child                                                   \
  Task<CloudResult<std::optional<CachedItem>>> look_up_child(                              \
      const CommandContext& ctx, const std::vector<std::string>& path,                     \
      const CachedItem& parent) override;
// The string is for services whose folders have an ID. HiDrive addresses by path and returns an
// empty one.
#define QUILLON_CLOUD_HOOK_make_folder                                                     \
  Task<CloudResult<std::string>> make_folder(const CommandContext& ctx,                    \
                                             const std::vector<std::string>& path,         \
                                             const CachedItem& parent) override;
#define QUILLON_CLOUD_HOOK_server_makes_parents bool server_makes_parents() const override;
#define QUILLON_CLOUD_HOOK_skips_lookups_below_made \
  bool skips_lookups_below_made() const override;
// Changes the request but not the backend, hence const. HiDrive also calls it directly for a
// request that it sends outside send_authorized.
#define QUILLON_CLOUD_HOOK_authorize void authorize(HttpRequest& request) const override;
#define QUILLON_CLOUD_HOOK_can_renew_sign_in bool can_renew_sign_in() const override;
#define QUILLON_CLOUD_HOOK_renew_sign_in \
  Task<CloudResult<void>> renew_sign_in(const CommandContext& ctx) override;

// The OAuth drives (oauth_operations.hpp).
#define QUILLON_CLOUD_HOOK_oauth_client OAuthClient oauth_client() const override;

// The listed drives (listed_drive.hpp).
#define QUILLON_CLOUD_HOOK_list_children                                                   \
  Task<CloudResult<std::vector<CachedItem>>> list_children(                                \
      const CommandContext& ctx, const std::vector<std::string>& folder,                   \
      const CachedItem& item) override;
// Gets the folder's path as well as its ID, whereas list_items below has only the ID to work with.
#define QUILLON_CLOUD_HOOK_list_entries                                                    \
  Task<CloudResult<std::vector<CloudListItem>>> list_entries(                              \
      const CommandContext& ctx, const core::ServerPath& folder, const std::string& id)    \
      override;
#define QUILLON_CLOUD_HOOK_list_items                                                      \
  Task<CloudResult<std::vector<CloudListItem>>> list_items(const CommandContext& ctx,      \
                                                           const std::string& id) override;
#define QUILLON_CLOUD_HOOK_delete_item \
  Task<CommandResult> delete_item(const CommandContext& ctx, const CachedItem& item) override;
#define QUILLON_CLOUD_HOOK_remove_folder_item                                              \
  Task<CommandResult> remove_folder_item(const CommandContext& ctx,                        \
                                         const core::ServerPath& folder,                   \
                                         const CachedItem& item) override;
#define QUILLON_CLOUD_HOOK_move_item \
  Task<CommandResult> move_item(const CommandContext& ctx, const ItemMove& move) override;
// "Couldn't find out" is an error and not false. Taking a failed query for false would treat a
// folder with content as empty.
#define QUILLON_CLOUD_HOOK_folder_holds_entries                                            \
  Task<CloudResult<bool>> folder_holds_entries(const CommandContext& ctx,                  \
                                               const core::ServerPath& folder,             \
                                               const CachedItem& item) override;
// Returns the result directly and not as a task, so it can't wait for a request. Its const is part
// of the signature, and a definition without it doesn't match.
#define QUILLON_CLOUD_HOOK_report_missing                                                  \
  CommandResult report_missing(const CommandContext& ctx, MissingItem what,               \
                                const core::ServerPath& directory, std::string_view name)  \
      const override;

// The path drives (path_drive.hpp).
#define QUILLON_CLOUD_HOOK_stat_path                                                       \
  Task<CloudResult<PathKind>> stat_path(const CommandContext& ctx,                         \
                                        const std::vector<std::string>& path) override;

// The end-to-end encrypted drives (whole_transfer.hpp).
#define QUILLON_CLOUD_HOOK_download_whole                                                  \
  Task<TransferDone> download_whole(const CommandContext& ctx,                             \
                                    const TransferRequest& request) override;
#define QUILLON_CLOUD_HOOK_upload_whole                                                    \
  Task<TransferDone> upload_whole(const CommandContext& ctx,                               \
                                  const TransferRequest& request) override;
// An ordinary function that turns a Failure into the CommandResult to return, so it can be called
// in a return statement without waiting.
#define QUILLON_CLOUD_HOOK_fail \
  CommandResult fail(const CommandContext& ctx, const Failure& failure) override;
#define QUILLON_CLOUD_HOOK_list_whole                                                      \
  Task<FolderEntries> list_whole(const CommandContext& ctx,                                \
                                 const core::ServerPath& folder, bool refresh)             \
      override;

// The path drives (path_drive.hpp).
#define QUILLON_CLOUD_HOOK_remove_path                                                     \
  Task<CloudResult<void>> remove_path(const CommandContext& ctx,                           \
                                      const std::vector<std::string>& path) override;
// Takes a ServerPath, although stat_path and remove_path of the same family take segments.
#define QUILLON_CLOUD_HOOK_path_holds_entries                                              \
  Task<CloudResult<bool>> path_holds_entries(const CommandContext& ctx,                    \
                                             const core::ServerPath& folder) override;

// The file hosts (file_host.hpp).
#define QUILLON_CLOUD_HOOK_find_folder                                                     \
  Task<CloudResult<std::optional<CachedItem>>> find_folder(                                \
      const CommandContext& ctx, const CachedItem& parent, std::string_view name) override;
// The record comes back as JSON, the form in which delete_file_record below takes a file. An empty
// optional means that the query worked but found no such file.
#define QUILLON_CLOUD_HOOK_find_file_record                                                \
  Task<CloudResult<std::optional<nlohmann::json>>> find_file_record(                       \
      const CommandContext& ctx, const std::string& folder_id, std::string_view name)      \
      override;
#define QUILLON_CLOUD_HOOK_delete_file_record                                              \
  Task<CloudResult<void>> delete_file_record(const CommandContext& ctx,                    \
                                             const nlohmann::json& file) override;

// The object stores (object_store.hpp).
#define QUILLON_CLOUD_HOOK_fixed_bucket std::string_view fixed_bucket() const override;
#define QUILLON_CLOUD_HOOK_create_bucket                                                   \
  Task<CommandResult> create_bucket(const CommandContext& ctx, const std::string& bucket)  \
      override;
#define QUILLON_CLOUD_HOOK_delete_bucket                                                   \
  Task<CommandResult> delete_bucket(const CommandContext& ctx, const std::string& bucket)  \
      override;
#define QUILLON_CLOUD_HOOK_put_folder_marker                                               \
  Task<CommandResult> put_folder_marker(const CommandContext& ctx,                         \
                                        const ObjectAddress& marker) override;
#define QUILLON_CLOUD_HOOK_delete_object                                                   \
  Task<CommandResult> delete_object(const CommandContext& ctx,                             \
                                    const ObjectAddress& object) override;
#define QUILLON_CLOUD_HOOK_keys_under                                                      \
  Task<CloudResult<std::vector<std::string>>> keys_under(                                  \
      const CommandContext& ctx, const ObjectAddress& prefix, std::uint32_t limit) override;
#define QUILLON_CLOUD_HOOK_move_object                                                     \
  Task<CommandResult> move_object(const CommandContext& ctx, const ObjectAddress& from,    \
                                  const ObjectAddress& to, const std::string& target)      \
      override;
// Returns nothing, so it has no way to report a failure: it can only fill in `download`.
#define QUILLON_CLOUD_HOOK_prepare_object_download                                         \
  void prepare_object_download(const CommandContext& ctx, const ObjectAddress& object,     \
                               CloudDownload& download) override;
#define QUILLON_CLOUD_HOOK_upload_sizes ObjectUploadSizes upload_sizes() const override;
#define QUILLON_CLOUD_HOOK_put_object                                                      \
  Task<CommandResult> put_object(const CommandContext& ctx, const ObjectUpload& upload)    \
      override;
#define QUILLON_CLOUD_HOOK_start_multipart                                                 \
  Task<CloudResult<std::string>> start_multipart(const CommandContext& ctx,                \
                                                 const ObjectUpload& upload) override;
// Returns nothing either and only fills the session. `upload_id` has the type that start_multipart
// returns, so the ID has to be obtained before this hook can be called.
#define QUILLON_CLOUD_HOOK_fill_multipart                                                  \
  void fill_multipart(const CommandContext& ctx, const ObjectUpload& upload,               \
                      const std::string& upload_id, std::uint64_t part_size,               \
                      UploadSession& session) override;
#define QUILLON_CLOUD_HOOK_object_exists                                                   \
  Task<CloudResult<bool>> object_exists(const CommandContext& ctx,                         \
                                        const ObjectAddress& object) override;
// Takes the reply by value, so the hook owns it and can read its body while the caller gives it
// up.
#define QUILLON_CLOUD_HOOK_read_error_reply \
  Task<CommandResult> read_error_reply(const CommandContext& ctx, HttpReply reply) override;

// The asset libraries (asset_library.hpp).
#define QUILLON_CLOUD_HOOK_list_assets                                                     \
  Task<CloudResult<std::vector<nlohmann::json>>> list_assets(                              \
      const CommandContext& ctx, const core::ServerPath& folder) override;
#define QUILLON_CLOUD_HOOK_list_folder_entries                                             \
  Task<CloudResult<std::vector<DirEntry>>> list_folder_entries(                            \
      const CommandContext& ctx, const core::ServerPath& folder) override;
// An empty optional allows for an asset that has no entry to show.
#define QUILLON_CLOUD_HOOK_asset_entry \
  std::optional<DirEntry> asset_entry(const nlohmann::json& asset) const override;
#define QUILLON_CLOUD_HOOK_asset_name \
  std::string asset_name(const nlohmann::json& asset) const override;
#define QUILLON_CLOUD_HOOK_holds_folders                                                   \
  Task<CloudResult<bool>> holds_folders(const CommandContext& ctx,                         \
                                        const core::ServerPath& folder) override;
#define QUILLON_CLOUD_HOOK_remove_empty_folder                                             \
  Task<CommandResult> remove_empty_folder(const CommandContext& ctx,                       \
                                          const core::ServerPath& folder) override;
#define QUILLON_CLOUD_HOOK_delete_asset                                                    \
  Task<CommandResult> delete_asset(const CommandContext& ctx, const nlohmann::json& asset, \
                                   const std::string& name) override;
// Optional and not a task: the address has to follow from the asset and the backend's own state,
// without a request.
#define QUILLON_CLOUD_HOOK_delivery_address                                                \
  std::optional<std::string> delivery_address(const CommandContext& ctx,                  \
                                              const nlohmann::json& asset) const override;
#define QUILLON_CLOUD_HOOK_asset_size \
  std::optional<std::uint64_t> asset_size(const nlohmann::json& asset) const override;

// QUILLON_CLOUD_HOOKS(name, ...): the named hooks' declarations in that order (up to 81 names).
#define QUILLON_CLOUD_HOOKS(...)                                                \
  __VA_OPT__(QUILLON_CLOUD_HOOKS_EXPAND(QUILLON_CLOUD_HOOKS_STEP(__VA_ARGS__))) \
  static_assert(true, "")
// Each pair of parentheses makes the preprocessor scan its argument once more, and each scan
// releases one more name. The nesting therefore sets how long a list can be; names beyond it would
// stay behind as unexpanded macro text.
#define QUILLON_CLOUD_HOOKS_EXPAND(...) \
  QUILLON_CLOUD_HOOKS_EXPAND3(QUILLON_CLOUD_HOOKS_EXPAND3(QUILLON_CLOUD_HOOKS_EXPAND3(__VA_ARGS__)))
// Each level has a name of its own because a macro isn't expanded again inside its own
// replacement. Nesting one macro in its own argument is allowed, since arguments are expanded
// first.
#define QUILLON_CLOUD_HOOKS_EXPAND3(...) \
  QUILLON_CLOUD_HOOKS_EXPAND2(QUILLON_CLOUD_HOOKS_EXPAND2(QUILLON_CLOUD_HOOKS_EXPAND2(__VA_ARGS__)))
#define QUILLON_CLOUD_HOOKS_EXPAND2(...) \
  QUILLON_CLOUD_HOOKS_EXPAND1(QUILLON_CLOUD_HOOKS_EXPAND1(QUILLON_CLOUD_HOOKS_EXPAND1(__VA_ARGS__)))
// Adds nothing but a scan. It has to be variadic, because the declarations passing through contain
// commas.
#define QUILLON_CLOUD_HOOKS_EXPAND1(...) __VA_ARGS__
// For (configure, move) the first scan gives the declaration of configure followed by AGAIN,
// PARENS and (move). The next scan reads AGAIN () as a call, gets STEP back and applies it to
// (move). Nothing is left after that name, so __VA_OPT__ drops the tail and the chain ends. A name
// without a macro stays as an unknown identifier and stops the compiler.
#define QUILLON_CLOUD_HOOKS_STEP(name, ...) \
  QUILLON_CLOUD_HOOK_##name __VA_OPT__(QUILLON_CLOUD_HOOKS_AGAIN QUILLON_CLOUD_HOOKS_PARENS(__VA_ARGS__))
// Becomes "()" only after the scan has passed AGAIN, which puts that call off to the next scan.
// With "()" written out in STEP, the call would happen while STEP is still being replaced, and the
// preprocessor would then refuse to expand STEP again.
#define QUILLON_CLOUD_HOOKS_PARENS ()
// Gives back only the name; the parenthesised rest of the list that follows it supplies the
// arguments.
#define QUILLON_CLOUD_HOOKS_AGAIN() QUILLON_CLOUD_HOOKS_STEP
