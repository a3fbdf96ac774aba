#pragma once
// How a DOI-addressed dataset is found and read: the DOI as the user gives it, the handle
// lookup's landing page, the choice between Zenodo, Dataverse and InvenioRDM, each one's record
// address and file list. The pure steps are free functions so that they can be checked alone.
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/cloud/http_client.hpp"
#include "engine/cloud/reply_items.hpp"
#include "engine/cloud/request.hpp"
#include "engine/context.hpp"

namespace quillon::engine::cloud::doi {

// The public resolver's handle interface and the domain its links live on.
inline constexpr std::string_view kDefaultResolverApi = "https://doi.org/api";
inline constexpr std::string_view kResolverDomain = "doi.org";
// The hosts that automatic detection knows by name.
inline constexpr std::string_view kZenodoHost = "zenodo.org";
inline constexpr std::string_view kHarvardDataverseHost = "dataverse.harvard.edu";

enum class Repository : std::uint8_t { Zenodo, Dataverse, Invenio };

// The DOI from the site's text: "doi:" and the slashes after it dropped, a resolver link's
// path decoded, anything else as it stands (trimmed).
std::string doi_normalize(std::string_view text);
// The resolver's handle address from the setting: trimmed, trailing "/" dropped, the default
// when nothing is left.
std::string doi_resolver_address(std::string_view setting);
// The handle lookup's URL for the DOI ("{resolver}/handles/{doi}?index=1"); none when it is no
// http(s) URL.
std::optional<std::string> doi_handle_url(std::string_view resolver, std::string_view doi);
// The first "URL" value of a handle reply with a string format and an http(s) address.
std::optional<std::string> doi_find_landing_url(const nlohmann::json& reply);

// The repository that hosts a landing page, by the provider setting or by the page's host and
// query.
Repository doi_choose_repository(std::string_view landing_url, std::string_view provider);
// The landing page's host in lower case.
std::string doi_landing_host(std::string_view landing_url);

// One link of a Link header.
struct HeaderLink {
  std::string target;  // between "<" and ">"; empty when the link has none
  std::string rel;
  std::string type;
  friend bool operator==(const HeaderLink&, const HeaderLink&) = default;
};
// The links of a Link header's value; none when the value is not visible ASCII.
std::optional<std::vector<HeaderLink>> doi_parse_link_header(std::string_view value);
// The target of the first link with rel "linkset" and type "application/linkset+json".
std::optional<std::string> doi_linkset_target(const std::vector<HeaderLink>& links);

// The Zenodo record id of a DOI ("10.5281/zenodo.123" gives "123"); none without one, and none
// when it is not all digits, since it becomes part of the record's address.
std::optional<std::string> doi_zenodo_record_id(std::string_view doi);
// The record id of a landing page's path ("/records/abc-123", "/record/7"); none when it is not
// one word of letters, digits, "-" and "_", since it becomes part of the record's address.
std::optional<std::string> doi_path_record_id(std::string_view path);
// The text resolved against the page's URL (an absolute path keeps its scheme and host).
std::optional<std::string> doi_resolve_against(std::string_view base_url, std::string_view text);
// Dataverse's dataset address for the landing page: "/api/datasets/:persistentId/" on its host
// with the page's persistentId (empty when it has none) as the only query pair.
std::optional<std::string> doi_dataverse_api_url(std::string_view landing_url);
// The files of a Dataverse dataset reply, read below `api_url`.
std::vector<DoiFile> doi_dataverse_files(const nlohmann::json& reply, std::string_view api_url);
// The files of an InvenioRDM files reply.
std::vector<DoiFile> doi_invenio_files(const nlohmann::json& reply);

// Finds the dataset behind the landing page and reads its files; every failure logged.
boost::asio::awaitable<CloudResult<std::vector<DoiFile>>> doi_read_repository(
    const CommandContext& ctx, const HttpClientPtr& client, std::string_view doi,
    std::string_view landing_url, std::string_view provider);

// A GET of exactly that URL, its status checked and its body read as JSON.
boost::asio::awaitable<CloudResult<nlohmann::json>> doi_get_json(const CommandContext& ctx,
                                                                 const HttpClientPtr& client,
                                                                 std::string url);

}  // namespace quillon::engine::cloud::doi
