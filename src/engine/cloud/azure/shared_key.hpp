#pragma once
// How the Azure Blob Storage and Azure Files backends authorise their requests: the storage
// service's date and version headers, then the Shared Key scheme (an HMAC-SHA256 over a
// canonical form of the request, keyed with the storage account key), a shared access
// signature appended to the query, or nothing at all.
//
// Both services share one canonical form (azure_string_to_sign), so a request is signed the
// same way whichever backend built it; only the version header differs.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "engine/cloud/http_client.hpp"
#include "engine/cloud/request.hpp"
#include "engine/secret.hpp"

namespace quillon::engine::cloud::azure {

// "x-ms-version" of each service.
inline constexpr std::string_view kBlobApiVersion = "2021-12-02";
inline constexpr std::string_view kFilesApiVersion = "2022-11-02";

struct AzureAnonymous {};
// The account name and the account key already decoded from base64; the key's memory is wiped
// when it is released.
struct AzureSharedKey {
  std::string account;
  engine::SecretBytes key;
};
// The query text of a shared access signature URL, without the "?". It is a credential: it
// never reaches a log line (cloud_loggable_url drops every query).
struct AzureSas {
  std::string query;
};
using AzureAuth = std::variant<AzureAnonymous, AzureSharedKey, AzureSas>;

// The text that the Shared Key signature covers: the method line, the eleven standard header
// values, the canonical "x-ms-" headers (a name repeated in the request is listed once, its
// values joined with "," in request order) and the canonical resource ("/", the account, the
// URL's path as written, then the query read back as form data with names lower-cased and the
// values of one name sorted and joined with ","). `headers` are the request's headers with
// "content-length" among them when the request has a body.
std::string azure_string_to_sign(std::string_view method, const HttpHeaders& headers,
                                 std::string_view url, std::string_view account);

// "SharedKey {account}:{base64 of HMAC-SHA256(key, text)}".
std::string azure_shared_key_authorization(const AzureSharedKey& auth,
                                           std::string_view string_to_sign);

// The URL with the SAS query appended: after "&" when it has a query, else as the query.
std::string azure_append_sas(std::string_view url, std::string_view sas_query);

// One URL path segment: RFC 3986 path characters stay, every other byte becomes "%XX".
std::string azure_encode_path_segment(std::string_view segment);

// The URL with each segment appended as one path segment (a trailing "/" of the URL's path
// replaced; "." and ".." skipped).
std::string azure_append_path_segments(std::string_view url,
                                       const std::vector<std::string>& segments);

// Stamps a built Blob request with the date and version headers and authorises it by `auth`.
// Failed after "Could not build the request: {}" when the request could not be built; Failed
// without a log line when the authorisation is no valid header value.
CloudResult<HttpRequest> azureblob_sign_request(const AzureAuth& auth, const CommandContext& ctx,
                                                HttpRequest request);

// The connection an Azure Files request is built on.
struct AzureFilesTarget {
  HttpClientPtr client;
  std::string base_url;  // the share's URL, without a query
  const AzureAuth* auth = nullptr;
};

// The share's URL with the segments as path segments, the query pairs, and in SAS mode the
// SAS query.
std::string azurefiles_build_url(const std::string& base_url, const AzureAuth& auth,
                                 const std::vector<std::string>& segments,
                                 const std::vector<std::pair<std::string, std::string>>& query);

// Builds and signs an Azure Files request: the caller's headers in order, then the version
// and date headers and, with a content length, "content-length" (0 also attaches an empty
// body). Never fails itself: a header the client refuses fails when the request is sent.
HttpRequest azurefiles_sign_request(const AzureFilesTarget& target, std::string_view method,
                                    const std::vector<std::string>& segments,
                                    const std::vector<std::pair<std::string, std::string>>& query,
                                    const std::vector<std::pair<std::string, std::string>>& headers,
                                    std::optional<std::uint64_t> content_length);

}  // namespace quillon::engine::cloud::azure
