#pragma once
// The family base of the file hosts that take uploads as forms (1Fichier, Gofile, Uloz.to,
// FileLu, Pixeldrain): the transfers are the base's frames, so a host writes
// only how it names a file's download (prepare_download: the file found, the download's size,
// sender and error reader filled in; "Transfer complete" also for a local copy that was complete
// already, the hosts' own line of sentences.hpp) and how it sends a file (send_file: the folder,
// the host's upload server and form, its confirmation, then any earlier file of the name removed).
// `usable_link` and `link_get` are the steps the hosts' links share: a download link refused with
// the host's sentence unless it is http or https, and the GET of a link with the sign-in only where
// the host lets its token go. Hosts that keep folder ids (1Fichier, Gofile, Uloz.to) keep them in
// the family's path cache and write find_folder and make_folder: the base's mkdir chain looks each
// folder up and makes the missing ones, and `folder_id` is the id of a folder an operation names.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/cloud/cloud_backend.hpp"
#include "engine/cloud/download.hpp"
#include "engine/cloud/path_cache.hpp"
#include "engine/cloud/request.hpp"

namespace quillon::engine::cloud {

// The first of a host's listed records whose text `member` is `value` and that has a text
// `id_member`; none when there is none.
std::optional<nlohmann::json> file_host_first_record(std::vector<nlohmann::json> records,
                                                     const char* member, std::string_view value,
                                                     const char* id_member);

// A reply of a host's JSON interface read whole: its status, its text, and the text as JSON
// (null when it is empty or not JSON, so that a failure's reason can come from the text).
struct HostReply {
  std::uint16_t status = 0;
  std::string text;
  nlohmann::json value;
};

class FileHostBackend : public CloudBackend {
 public:
  const PathCache& folder_cache() const { return cache_; }

 protected:
  // A host that names folders by their path; `host_name` is its name in its sentences
  // ("Pixeldrain").
  FileHostBackend(const CloudService& service, std::string_view host_name);
  // A host whose folders are ids in the path cache: `root_id` is its root folder's id, or none
  // where the sign-in names it (set_root_folder).
  FileHostBackend(const CloudService& service, std::string_view host_name,
                  std::optional<std::string> root_id);

  std::string_view host_name() const { return host_name_; }

  // The download link a reply names, when it is an http or https address (https alone with
  // `https_only`); none after "{host} didn't give a download link for this file.".
  std::optional<std::string> usable_link(const CommandContext& ctx,
                                         const std::optional<std::string>& link,
                                         bool https_only = false) const;
  // Sends the request `build` makes (send_authorized) and reads its reply whole.
  Task<CloudResult<HostReply>> send_for_reply(const CommandContext& ctx,
                                              const RequestBuilder& build);
  // A GET of the link on the connection's client, with the sign-in (authorize) when
  // `with_sign_in`; NotConnected without a client.
  CloudResult<HttpRequest> link_get(const std::string& url, bool with_sign_in) const;

  // The folder `name` in `parent`, as the host lists it; none when it shows none. The default
  // knows of none.
  virtual Task<CloudResult<std::optional<CachedItem>>> find_folder(const CommandContext& ctx,
                                                                   const CachedItem& parent,
                                                                   std::string_view name);
  // The id of the folder at the path, each folder not in the path cache looked up through
  // find_folder; a missing one is made through the mkdir chain with `make_missing`, else the
  // result is Failed after "Folder {path} not found". NotConnected, with nothing logged, while
  // the root folder's id is unknown.
  Task<CloudResult<std::string>> folder_id(const CommandContext& ctx,
                                           const core::ServerPath& folder, bool make_missing);
  // The record of the file `name` in the folder with that id, as the host lists it; none when it
  // shows none. The default knows of none.
  virtual Task<CloudResult<std::optional<nlohmann::json>>> find_file_record(
      const CommandContext& ctx, const std::string& folder_id, std::string_view name);
  // The record of the file at the folder's path: the folder's id (folder_id), then
  // find_file_record; Failed after "File {path} not found" when the host shows none.
  Task<CloudResult<nlohmann::json>> file_record(const CommandContext& ctx,
                                                const core::ServerPath& folder,
                                                std::string_view name);
  // The family's delete_file: the file's record (file_record), then delete_file_record. A host
  // that names files by their path overrides delete_file instead.
  Task<CommandResult> delete_file(const CommandContext& ctx, const core::ServerPath& directory,
                                  const std::string& name) override;
  // Deletes the file of that record (its failure logged). The default refuses as the base's
  // delete_file does.
  virtual Task<CloudResult<void>> delete_file_record(const CommandContext& ctx,
                                                     const nlohmann::json& file);
  // The root folder's id as the sign-in names it; the path cache starts again from it.
  void set_root_folder(std::string id);
  // Until set_root_folder, folder_id answers NotConnected (a configure of a new connection).
  void forget_root_folder() { root_known_ = false; }

  // The mkdir chain's lookup is find_folder.
  Task<CloudResult<std::optional<CachedItem>>> look_up_child(const CommandContext& ctx,
                                                             const std::vector<std::string>& path,
                                                             const CachedItem& parent) override;

  // Keeps the folder a host's lookup found at the path; a name the cache can't hold is left out.
  void remember_item(const std::vector<std::string>& path, CachedItem item) {
    (void)cache_.put(path, std::move(item));
  }

 private:
  PathCache cache_ = new_path_cache(CachedItem{"", "", true});
  std::string_view host_name_;
  bool root_known_ = true;
};

}  // namespace quillon::engine::cloud
