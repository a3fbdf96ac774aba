// WebDAV, HDFS, web folder listings and datasets, the Internet Archive and the enterprise
// file services.
#include <array>

#include "core/detail/protocol_rows.hpp"

namespace quillon::core::detail {
namespace {

std::vector<SiteFieldPair> derive_webdav(std::string_view key, std::string_view value) {
  if (key == "vendor" && value == "fastmail") return {{"host", "myfiles.fastmail.com"}};
  return {};
}

constexpr std::string_view kWebDavHelp =
    "Connects to any WebDAV server. Enter the server's host name and your user name and "
    "password; set the path to the WebDAV folder (for Nextcloud and ownCloud "
    "/remote.php/dav/files/USER) and pick the server type for server-specific behaviour.";

constexpr SiteFieldChoice kWebDavVendors[] = {
    {"other", "Other / generic WebDAV"},
    {"nextcloud", "Nextcloud"},
    {"owncloud", "ownCloud"},
    {"sharepoint", "SharePoint Online"},
    {"fastmail", "Fastmail Files"},
    {"rclone", "rclone serve webdav"},
};

// WebDAV over HTTPS and over plain HTTP share their settings.
constexpr SiteField kWebDavFields[] = {
    choice("vendor", "Server type:", "other", kWebDavVendors)
        .hint("Enables server-specific behaviour such as chunked uploads and keeping modified "
              "times."),
    text("path", "Path:", "/").hint("WebDAV root folder on the server; shown as / in Quillon."),
    secret("bearer_token", "Bearer token:")
        .hint("Sent instead of user and password when both are empty."),
    text("headers", "Extra HTTP headers:")
        .advanced()
        .hint("Comma separated name,value pairs sent with every request, e.g. "
              "X-Key,abc,X-Other,1"),
    number("nextcloud_chunk_size", "Nextcloud chunk size (MiB):", "10")
        .advanced()
        .hint("Files larger than this are uploaded in chunks (needs a /dav/files/USER path). 0 "
              "disables chunked uploads."),
};

constexpr SiteFieldChoice kZohoRegions[] = {
    {"com", "United States (zoho.com)"}, {"eu", "Europe (zoho.eu)"},
    {"in", "India (zoho.in)"},           {"jp", "Japan (zoho.jp)"},
    {"com.cn", "China (zoho.com.cn)"},   {"com.au", "Australia (zoho.com.au)"},
};

constexpr SiteField kZohoFields[] = {
    choice("region", "Region:", "com", kZohoRegions)
        .hint("The region your organisation is registered in: the ending of the address you "
              "sign in at."),
    text("client_id", "Client ID:").required().hint(kClientIdHint),
    secret("client_secret", "Client secret:")
        .required()
        .hint("Shown next to the client ID in the API console."),
    text("root_folder_id", "Root folder ID:")
        .hint("Leave empty for My Space. A team folder's ID is the last part of its address in "
              "WorkDrive."),
    number("upload_cutoff", "Streamed upload above (MiB):", "10")
        .advanced()
        .hint("Larger files use the streaming upload server. At least 10."),
};

constexpr SiteFieldChoice kShareFileRoots[] = {
    {"", "Personal Folders"},
    {"favorites", "Favourites"},
    {"allshared", "All shared folders"},
    {"connectors", "Connectors"},
    {"top", "Everything (home, favourites, shared, connectors)"},
};

constexpr SiteField kShareFileFields[] = {
    text("client_id", "Client ID:").required().hint(kClientIdHint),
    secret("client_secret", "Client secret:").required().hint("Shown with the client ID."),
    typed("root_folder_id", "Root folder:", "", kShareFileRoots)
        .hint("Leave empty for Personal Folders, or enter a folder ID."),
    number("upload_cutoff", "Chunked upload above (MiB):", "128").advanced(),
    number("chunk_size", "Upload chunk size (MiB):", "64")
        .advanced()
        .hint("Rounded down to a power of two."),
};

constexpr SiteField kHttpIndexFields[] = {
    check("no_head", "Don't ask for file sizes", "0")
        .advanced()
        .hint("Skips the HEAD request for each file. Listings load faster but show no sizes or "
              "dates, and links to missing files may appear."),
    check("no_slash", "Folders don't end with /", "0")
        .advanced()
        .hint("For sites whose folder links have no trailing slash: links to web pages are "
              "treated as folders. Real HTML files then show up as folders too."),
};

constexpr SiteFieldChoice kDoiProviders[] = {
    {"", "Detect automatically"},
    {"zenodo", "Zenodo"},
    {"dataverse", "Dataverse"},
    {"invenio", "InvenioRDM"},
};

constexpr SiteField kDoiFields[] = {
    text("doi", "DOI:")
        .required()
        .hint("The DOI (10.xxxx/...), its doi: form or a link to it at https://doi.org/."),
    choice("provider", "Provider:", "", kDoiProviders)
        .advanced()
        .hint("Set this if the provider isn't recognised from the DOI's landing page."),
    text("doi_resolver_api_url", "DOI resolver API:", "https://doi.org/api")
        .redirects_service()
        .advanced()
        .hint("Only change this for testing or when doi.org can't be reached."),
};

constexpr SiteField kInternetArchiveFields[] = {
    text("item", "Item:")
        .hint("Optional. Identifier of the item to open: the last part of its address "
              "archive.org/details/ITEM."),
    check("item_derive", "Let the archive make derived files", "1")
        .hint("After an upload the archive creates extra formats (thumbnails, text, other video "
              "sizes)."),
    text("endpoint", "IAS3 endpoint:", "https://s3.us.archive.org")
        .redirects_service()
        .advanced()
        .hint("Address of the archive's S3-like upload API."),
};

constexpr SiteField kFileFabricFields[] = {
    text("root_folder_id", "Root folder ID:")
        .advanced()
        .hint("Optional. Start in the folder with this ID instead of the top level."),
};

constexpr SiteField kQuatrixFields[] = {
    check("hard_delete", kTrashHardDeleteLabel, "0"),
    check("skip_project_folders", "Hide project folders", "0"),
    number("chunk_size", "Upload chunk size (MiB):", "10")
        .advanced()
        .hint("Uploads are sent in chunks of this size."),
};

constexpr SiteField kSeafileFields[] = {
    secret("library_key", "Library password:")
        .hint("For encrypted libraries. Leave empty to be asked when you open one."),
};

constexpr ProtocolRow kSelfHostedRows[] = {
    row(kProtocolWebDavs, {"WebDAV", "WebDAV (over HTTPS)", "davs"},
        Service(kWebDavHelp, kWebDavFields)
            .derive(derive_webdav)
            .logons(kLogonAnonymousPasswordAsk)
            .built())
        .alias("webdavs"),
    row(kProtocolWebDav, {"WebDAV", "WebDAV (plain HTTP)", "dav"},
        Service(kWebDavHelp, kWebDavFields)
            .derive(derive_webdav)
            .logons(kLogonAnonymousPasswordAsk)
            .port(80)
            .built())
        .alias("webdav"),
    row(kProtocolZoho, {"Zoho", "Zoho WorkDrive", "zoho"},
        Service("Zoho WorkDrive. Create a server-based client in the Zoho API console and "
                "enter its client ID and secret; you sign in through the browser.",
                kZohoFields)
            .api_host("workdrive.zoho.com")
            .oauth()
            .built()),
    row(kProtocolShareFile, {"ShareFile", "Citrix ShareFile", "sharefile"},
        Service("Citrix ShareFile. Request an API client from ShareFile, enter its client ID "
                "and secret and your account address (COMPANY.sharefile.com); you sign in "
                "through the browser.",
                kShareFileFields)
            .oauth()
            .host_label("Account address:")
            .built()),
    row(kProtocolHdfs, {"HDFS", "HDFS (Hadoop)", "hdfs"},
        Service("Hadoop HDFS through its WebHDFS interface. Enter the name node's address "
                "and the Hadoop user to act as.")
            .port(9870)
            .logons(kLogonPasswordAsk)
            .host_label("Name node:")
            .user_label("Hadoop user:")
            .built()),
    row(kProtocolHttpIndex, {"HTTP", "HTTP folder listing (read only)", "httpdir"},
        Service("Enter the address of a web page that lists files, such as "
                "https://example.com/pub/. Files can be browsed and downloaded but not changed. "
                "Use Anonymous unless the site asks for a user name and password.",
                kHttpIndexFields)
            .logons(kLogonAnonymousPasswordAsk)
            .host_label("Page address:")
            .built()),
    row(kProtocolDoi, {"DOI", "DOI dataset (read only)", "doi"},
        Service("Opens the files of a published dataset (Zenodo, Dataverse, InvenioRDM) by "
                "its DOI, read only.",
                kDoiFields)
            .api_host("doi.org")
            .logons(kLogonAnonymous)
            .no_user()
            .built()),
    row(kProtocolInternetArchive, {"Internet Archive", "Internet Archive", "ia"},
        Service("The Internet Archive. Browsing public items needs no account; to upload, "
                "enter the S3-like API keys from archive.org/account/s3.php.",
                kInternetArchiveFields)
            .api_host("archive.org")
            .logons(kLogonPasswordAskAnonymous)
            .user_label("Access key:")
            .pass_label("Secret key:")
            .built()),
    row(kProtocolFileFabric, {"File Fabric", "Enterprise File Fabric", "filefabric"},
        Service("Enterprise File Fabric. Enter your fabric's address and a permanent token "
                "created in the fabric's dashboard.",
                kFileFabricFields)
            .no_user()
            .host_label("Fabric address:")
            .pass_label("Permanent token:")
            .built()),
    row(kProtocolFilesCom, {"Files.com", "Files.com", "filescom"},
        Service("Files.com. Enter your site (COMPANY.files.com), your user name and your "
                "password or an API key.")
            .host_label("Site:")
            .pass_label("Password or API key:")
            .built()),
    row(kProtocolQuatrix, {"Quatrix", "Quatrix", "quatrix"},
        Service("Quatrix. Enter your account host (COMPANY.quatrix.it) and an API key "
                "created in your Quatrix profile.",
                kQuatrixFields)
            .no_user()
            .host_label("Account host:")
            .pass_label("API key:")
            .built()),
    row(kProtocolSeafile, {"Seafile", "Seafile", "seafile"},
        Service("Seafile. Enter the server's address, your user name and your password or an "
                "API token.",
                kSeafileFields)
            .pass_label("Password or API token:")
            .built()),
};

}  // namespace

std::span<const ProtocolRow> self_hosted_rows() { return kSelfHostedRows; }

}  // namespace quillon::core::detail
