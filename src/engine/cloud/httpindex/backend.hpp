#pragma once
// The read-only backend of web pages that list files (folder index pages, or any page of
// links): a folder is listed by reading its page, each file linked there is asked for its
// size and time with a HEAD request (at most eight at a time, unless the site's "no_head"
// setting is on), and files are downloaded with resume. Everything that would change the
// server is refused.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/server.hpp"
#include "core/server_path.hpp"
#include "engine/backend.hpp"
#include "engine/cloud/http_client.hpp"
#include "engine/cloud/read_only.hpp"
#include "engine/cloud/request.hpp"

namespace quillon::engine::cloud::httpindex {

// What a HEAD request says about one linked file.
struct LinkProbe {
  enum class Outcome : std::uint8_t { File, Folder, Skip };
  std::string name;
  Outcome outcome = Outcome::Skip;
  std::optional<std::uint64_t> size;
  std::optional<core::FileTime> modified;
};

// At most this many probes of one page are in flight.
inline constexpr std::size_t kMaxProbesInFlight = 8;

class HttpIndexBackend final : public ReadOnlyBackend {
 public:
  HttpIndexBackend() : ReadOnlyBackend(cloud_service(core::kProtocolHttpIndex)) {}

  // The index page's own listing rather than the base's flow: the listing is dated when the
  // page is read, before the links it names are probed (HEAD), so that a file changed while
  // they are probed is not taken for the listed one.
  Task<ListResult> run_list(const CommandContext& ctx, const core::ServerPath& path,
                            std::string_view text, bool refresh, bool typed,
                            bool show_hidden) override;

  // A request on the connection's client, with Basic authorization when a user name is set;
  // none without a client.
  std::optional<HttpRequest> request(std::string_view method, std::string url) const;
  // The HEAD probe of one linked file; every failure leaves the link out.
  Task<LinkProbe> probe_link(const CommandContext& ctx, std::string name, std::string url) const;

  const std::optional<std::string>& base_url() const { return base_url_; }
  bool no_head() const { return no_head_; }
  bool no_slash() const { return no_slash_; }

 protected:
  Task<CommandResult> configure(const CommandContext& ctx) override;
  std::expected<HttpClientPtr, std::string> build_client(const CommandContext& ctx) override;
  Task<CommandResult> sign_in(const CommandContext& ctx) override;
  Task<CommandResult> prepare_download(const CommandContext& ctx, const TransferRequest& request,
                                       CloudDownload& download) override;

 private:
  std::string user_;
  std::string password_;
  std::optional<std::string> base_url_;
  bool no_head_ = false;
  bool no_slash_ = false;
};

// The URL of a folder (no name: ending with "/") or of a file in it, below the base URL.
std::string httpindex_item_url(std::string_view base_url, const std::vector<std::string>& segments,
                               std::optional<std::string_view> name);

}  // namespace quillon::engine::cloud::httpindex
