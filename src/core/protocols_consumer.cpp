// The personal cloud drives, photo and media stores and file hosts.
#include <array>

#include "core/detail/protocol_rows.hpp"

namespace quillon::core::detail {
namespace {

std::vector<SiteFieldPair> derive_koofr(std::string_view key, std::string_view value) {
  if (key != "provider") return {};
  if (value == "koofr") return {{"host", "app.koofr.net"}};
  if (value == "digistorage") return {{"host", "storage.rcs-rds.ro"}};
  return {};
}

constexpr SiteFieldChoice kDriveScopes[] = {
    {"drive", "Full access"},
    {"drive.readonly", "Read only"},
    {"drive.file", "Only files created by Quillon"},
};

constexpr SiteField kGoogleDriveFields[] = {
    text("client_id", "Client ID:").required().hint(kClientIdHint),
    secret("client_secret", "Client secret:").hint(kPublicClientHint),
    choice("scope", "Access:", "drive", kDriveScopes)
        .hint("Changing this requires signing in again: clear the stored password of the "
              "site."),
    text("team_drive", "Shared drive ID:")
        .hint("Optional. Open a shared drive instead of My Drive. The ID is the last part of "
              "the drive's address in the browser."),
    check("use_trash", "Move deleted files to the trash", "1").hint(kUseTrashHint),
    check("shared_with_me", "Show only files shared with me", "0")
        .advanced()
        .hint("Lists Shared with me instead of My Drive."),
    text("root_folder_id", "Root folder ID:")
        .advanced()
        .hint("Start in this folder, e.g. a Computers backup. The ID is the last part of the "
              "folder's address in the browser."),
    text("export_formats", "Google Docs download formats:", "docx,xlsx,pptx,svg")
        .advanced()
        .hint("Comma separated, first format the document supports wins (e.g. pdf, odt, ods, "
              "csv, txt)."),
    number("upload_cutoff", "Resumable upload above (MiB):", "8")
        .advanced()
        .hint("Smaller files are uploaded in a single request."),
    number("chunk_size", "Upload chunk size (MiB):", "8")
        .advanced()
        .hint("Size of each part of a resumable upload."),
};

constexpr SiteField kDropboxFields[] = {
    text("client_id", "App key:").required().hint("From the Settings tab of your Dropbox app."),
    secret("client_secret", "App secret:").hint("Optional; sign-in works without it."),
    number("chunk_size", "Upload chunk size (MiB):", "48")
        .advanced()
        .hint("Files larger than this are uploaded in chunks of this size. At most 150."),
    text("root_namespace", "Root namespace ID:")
        .advanced()
        .hint("Optional. Team space namespace ID to use as the root instead of your home "
              "folder."),
};

constexpr SiteFieldChoice kOneDriveClouds[] = {
    {"global", "Microsoft Cloud Global"}, {"us", "US Government"}, {"cn", "China (21Vianet)"}};

constexpr SiteFieldChoice kOneDriveTypes[] = {
    {"", "Detect"},
    {"personal", "Personal"},
    {"business", "Business"},
    {"documentLibrary", "SharePoint document library"},
};

constexpr SiteField kOneDriveFields[] = {
    text("client_id", "Client ID:").required().hint(kClientIdHint),
    secret("client_secret", "Client secret:").hint(kPublicClientHint),
    choice("region", "National cloud:", "global", kOneDriveClouds),
    text("tenant", "Tenant ID:")
        .hint("Optional. Your organisation's tenant ID or domain; needed for apps registered for "
              "a single tenant."),
    text("drive_id", "Drive ID:")
        .advanced()
        .hint("Open a specific drive, e.g. a SharePoint document library (from Graph: "
              "/sites/{site}/drives)."),
    choice("drive_type", "Drive type:", "", kOneDriveTypes).advanced(),
    check("hard_delete", "Delete permanently instead of moving to the recycle bin", "0").advanced(),
    number("chunk_size", "Upload chunk size (MiB):", "10")
        .advanced()
        .hint("Rounded down to a multiple of 320 KiB, at most 60."),
};

constexpr SiteField kBoxFields[] = {
    text("client_id", "Client ID:").required().hint(kClientIdHint),
    secret("client_secret", "Client secret:")
        .required()
        .hint("Shown next to the client ID in the app's configuration."),
    text("root_folder_id", "Root folder ID:", "0")
        .advanced()
        .hint("0 is All Files. The ID is the number at the end of a folder's web address."),
    text("impersonate", "Act as user ID:")
        .advanced()
        .hint("Enterprise admins only: numeric Box user ID, sent as the As-User header."),
    number("upload_cutoff", "Chunked upload above (MiB):", "50")
        .advanced()
        .hint("Larger files use upload sessions. Box requires at least 50 MB."),
    text("auth_url", "Authorization URL:")
        .redirects_service()
        .advanced()
        .hint("Leave empty for Box's standard OAuth 2 authorization address."),
    text("token_url", "Token URL:")
        .redirects_service()
        .advanced()
        .hint("Leave empty for Box's standard OAuth 2 token address."),
};

constexpr SiteFieldChoice kPCloudRegions[] = {{"us", "United States"}, {"eu", "Europe"}};

constexpr SiteField kPCloudFields[] = {
    text("client_id", "Client ID:").required().hint(kClientIdHint),
    secret("client_secret", "Client secret:")
        .required()
        .hint("Shown next to the client ID on your app's page."),
    choice("region", "Region:", "us", kPCloudRegions)
        .hint("Where your account's data lives. pCloud shows it under Settings, Account (data "
              "region)."),
};

constexpr SiteField kYandexFields[] = {
    text("client_id", "Client ID:").required().hint(kClientIdHint),
    secret("client_secret", "Client secret:").hint(kPublicClientHint),
    check("hard_delete", kTrashHardDeleteLabel, "0"),
    check("app_folder", "App folder only", "0")
        .advanced()
        .hint("Tick this if your app only has access to its own folder (Applications/APP "
              "NAME)."),
};

constexpr SiteFieldChoice kKoofrProviders[] = {
    {"", "Choose a provider"},
    {"koofr", "Koofr"},
    {"digistorage", "Digi Storage"},
    {"other", "Other Koofr-compatible service"},
};

constexpr SiteField kKoofrFields[] = {
    choice("provider", "Provider:", "", kKoofrProviders)
        .hint("Fills in the server address. For other services enter their address yourself."),
    text("mount_id", "Mount ID:")
        .advanced()
        .hint("Leave empty to use your primary storage. Set it to open another mount, such as a "
              "connected Dropbox."),
};

constexpr SiteField kOpenDriveFields[] = {
    number("chunk_size", "Upload chunk size (MiB):", "10")
        .advanced()
        .hint("Files are uploaded in pieces of this size."),
};

constexpr SiteField kSugarSyncFields[] = {
    text("app_id", "App ID:").required().hint("Starts with /sc/, from your developer app."),
    text("access_key_id", "Access Key ID:").required(),
    secret("private_access_key", "Private Access Key:").required(),
    check("hard_delete", "Delete files permanently instead of moving them to Deleted Files", "0"),
};

constexpr SiteField kPutIoFields[] = {
    text("client_id", "Client ID:").required().hint(kClientIdHint),
    secret("client_secret", "Client secret:").required().hint("Shown on your app's page."),
};

constexpr SiteFieldChoice kJottaServices[] = {
    {"standard", "Personal login token (Jottacloud and others)"},
    {"jottacloud", "Jottacloud (browser sign-in)"},
    {"telia_se", "Telia Cloud (Sweden)"},
    {"telia_no", "Telia Sky (Norway)"},
    {"tele2", "Tele2 Cloud (Sweden)"},
    {"onlime", "Onlime (Denmark)"},
    {"elkjop", "Elkj\u00f8p Cloud (Norway)"},
    {"elgiganten_dk", "Elgiganten Cloud (Denmark)"},
    {"elgiganten_se", "Elgiganten Cloud (Sweden)"},
    {"elko", "ELKO Cloud (Iceland)"},
    {"gigantti", "Gigantti Cloud (Finland)"},
    {"letsgo", "Let's Go Cloud (Germany)"},
    {"mediamarkt", "MediaMarkt Cloud"},
    {"phonero", "Phonero Sky"},
};

constexpr SiteField kJottacloudFields[] = {
    choice("service", "Service:", "standard", kJottaServices),
    secret("login_token", "Personal login token:")
        .hint("From Settings, Security in the web interface. Paste a new one here if the saved "
              "sign-in stops working."),
    text("device", "Device:", "Jotta")
        .advanced()
        .hint("Jotta is the built-in device of the official apps. Other devices hold computer "
              "backups."),
    text("mountpoint", "Mountpoint:", "Archive")
        .advanced()
        .hint("Archive is the archive section of the official apps; Sync is the synchronised "
              "folder."),
    check("hard_delete", "Delete permanently instead of moving to the trash", "0").advanced(),
    text("sign_in_host", "Sign-in server:")
        .redirects_service()
        .advanced()
        .hint("For a partner service other than Jottacloud: the host name of its sign-in "
              "server, which Quillon does not know."),
};

constexpr SiteFieldChoice kHiDriveAccess[] = {{"rw", "Read and write"}, {"ro", "Read only"}};

constexpr SiteField kHiDriveFields[] = {
    text("client_id", "Client ID:").required().hint(kClientIdHint),
    secret("client_secret", "Client secret:").required().hint("Sent with the client ID."),
    choice("scope_access", "Access:", "rw", kHiDriveAccess)
        .hint("Changing this requires signing in again: sign out in the site's settings."),
    text("root_prefix", "Root prefix:", "/")
        .advanced()
        .hint("/ is the top of everything the account can reach; root is the account's own top "
              "folder."),
    number("upload_cutoff", "Chunked upload above (MiB):", "96")
        .advanced()
        .hint("Larger files are uploaded in chunks. At most 2047."),
    number("chunk_size", "Upload chunk size (MiB):", "48").advanced().hint("At most 2047."),
};

constexpr SiteField kPremiumizeFields[] = {
    text("client_id", "OAuth client ID:")
        .advanced()
        .hint("Only if premiumize.me gave you an OAuth client: leave the API key empty to sign "
              "in through the browser instead."),
    secret("client_secret", "OAuth client secret:").advanced(),
};

constexpr SiteField kMegaFields[] = {
    check("hard_delete", "Delete files permanently instead of moving them to the rubbish bin", "0")
        .hint("Also applies to older copies replaced by an upload."),
};

constexpr SiteField kFilenFields[] = {
    secret("api_key", "API key:")
        .hint("Optional. Export it with the Filen CLI (filen export-api-key) to sign in without a "
              "two-factor code. The password is still needed to unlock your keys."),
    check("hard_delete", "Delete permanently instead of moving to the trash", "0"),
};

constexpr SiteField kProtonFields[] = {
    secret("mailbox_password", "Mailbox password:")
        .hint("Only for accounts that use a separate mailbox password. Leave empty to be asked "
              "when it's needed."),
    check("original_size", "Show original file sizes and dates", "1")
        .advanced()
        .hint("Decrypts each file's details to show its real size and modification time. Turn "
              "off for faster listings of large folders; sizes then include the encryption "
              "overhead."),
    text("modulus_key", "SRP modulus key:")
        .advanced()
        .hint("The public key Proton signs its sign-in moduli with, armored or as base64. "
              "Quillon has none built in; sign-in with a password needs it."),
};

constexpr SiteField kICloudFields[] = {
    text("client_id",
         "Web client ID:", "7a0c4e1f3b5d8260f9e7c1a3b5d7f9e0c2a4e6f8b0d2c4e6a8f0b2d4e6a8c0e2")
        .advanced()
        .hint("The ID the iCloud website signs in with. Change it only if Apple changes theirs."),
};

constexpr SiteField kGooglePhotosFields[] = {
    text("client_id", "Client ID:").required().hint(kClientIdHint),
    secret("client_secret", "Client secret:").hint(kPublicClientHint),
    check("read_only", "Read only", "0")
        .hint("Ask only for read access. Changing this requires signing in again: clear the "
              "stored password of the site."),
    number("start_year", "First year in media/by-year:", "2000")
        .advanced()
        .hint("Year folders start at this year."),
    check("include_archived", "Show archived media", "0")
        .advanced()
        .hint("Media in albums is always shown."),
};

constexpr SiteFieldChoice kCloudinaryApis[] = {
    {"", "Default (US)"},
    {"https://api-eu.cloudinary.com", "Europe"},
    {"https://api-ap.cloudinary.com", "Asia Pacific"},
};

constexpr SiteField kCloudinaryFields[] = {
    text("cloud_name", "Cloud name:")
        .required()
        .hint("Shown at the top of the Cloudinary dashboard (product environment)."),
    text("upload_preset", "Upload preset:")
        .advanced()
        .hint("Optional. Name of an upload preset to apply to uploads."),
    typed("upload_prefix", "API address:", "", kCloudinaryApis)
        .advanced()
        .hint("For environments outside the US."),
};

constexpr SiteField kImageKitFields[] = {
    text("endpoint", "URL endpoint:")
        .required()
        .hint("Your URL endpoint from the ImageKit dashboard, e.g. "
              "https://ik.imagekit.io/your_imagekit_id."),
    check("only_signed", "Restrict unsigned image URLs", "0")
        .hint("Turn on if unsigned URLs are restricted in your ImageKit settings. Uploads are "
              "then made private."),
    text("upload_tags", "Upload tags:")
        .advanced()
        .hint("Optional. Comma-separated tags added to uploaded files."),
};

constexpr SiteField kFichierFields[] = {
    check("cdn", "Use CDN download links", "0")
        .hint("Downloads through 1Fichier's CDN. Uses your CDN credit."),
};

constexpr SiteField kGofileFields[] = {
    text("root_folder_id", "Root folder ID:")
        .advanced()
        .hint("Optional. Open this folder instead of your account's root folder."),
};

constexpr SiteField kPixeldrainFields[] = {
    text("root_folder_id", "Root folder:", "me")
        .hint("me is your own filesystem. Enter a shared folder's ID to open that instead."),
};

constexpr SiteField kLinkboxFields[] = {
    secret("token", "API token:").required().hint("From the Account page of the Linkbox website."),
};

constexpr SiteField kUlozToFields[] = {
    secret("app_token", "Application token:")
        .required()
        .hint("Identifies the app to the Uloz.to API."),
    check("hard_delete", "Delete permanently instead of moving to the trash", "0"),
    text("root_folder_slug", "Root folder ID:")
        .advanced()
        .hint("Optional. Open this folder (its slug) instead of your root folder."),
};

constexpr SiteField kFileLuFields[] = {
    number("upload_cutoff", "Upload cutoff (MiB):", "500")
        .advanced()
        .hint("Files larger than this are uploaded in parts."),
    number("chunk_size", "Part size (MiB):", "64")
        .advanced()
        .hint("Size of each part of a large upload."),
};

constexpr SiteField kDosyaFields[] = {
    text("workspace_id", "Workspace ID:").hint("Optional when the key reaches a single workspace."),
};

constexpr SiteField kDrimeFields[] = {
    check("hard_delete", kTrashHardDeleteLabel, "0"),
    text("workspace_id", "Workspace ID:")
        .advanced()
        .hint("Optional. Open a team workspace instead of your own files."),
    number("upload_cutoff", "Upload cutoff (MiB):", "5")
        .advanced()
        .hint("Files larger than this are uploaded in parts."),
    number("chunk_size", "Part size (MiB):", "5")
        .advanced()
        .hint("Size of each part of a large upload, at least 5 MiB."),
};

constexpr SiteField kShadeFields[] = {
    text("drive_id", "Drive ID:").required().hint("From the drive's settings in Shade."),
    number("chunk_size", "Upload part size (MiB):", "64")
        .advanced()
        .hint("Files are uploaded in parts of this size, from 5 MiB. Raised automatically so a "
              "file needs at most 10000 parts."),
};

constexpr SiteField kMailruFields[] = {
    text("client_id", "Client ID:")
        .required()
        .hint("The client ID of Mail.ru Cloud's desktop client, which Quillon does not carry."),
    check("speedup_enable", "Skip uploading files the cloud already has", "1")
        .hint("Mail.ru recognises content it already stores by its checksum, so such files are "
              "added without sending their data."),
    text("speedup_file_patterns",
         "Files to try this for:", "*.mkv,*.avi,*.mp4,*.mp3,*.zip,*.gz,*.rar,*.pdf")
        .advanced()
        .hint("Comma separated name patterns, * for all files."),
};

constexpr SiteField kPikPakFields[] = {
    check("use_trash", "Move deleted files to the trash", "1").hint(kUseTrashHint),
    text("root_folder_id", "Root folder ID:")
        .advanced()
        .hint("Start in this folder instead of the top of your drive. The ID is the last part of "
              "the folder's address in the browser."),
    number("upload_cutoff", "Upload in parts above (MiB):", "200")
        .advanced()
        .hint("Smaller files are sent in a single request."),
    number("chunk_size", "Upload part size (MiB):", "5")
        .advanced()
        .hint("Raised automatically so a file needs at most 10000 parts."),
    text("device_id", "Device ID:")
        .advanced()
        .hint("32 hexadecimal characters identifying this device to PikPak. Leave empty to "
              "derive one from the user name."),
    text("signing_salts", "Signing salts:")
        .advanced()
        .hint("The 15 salts PikPak's request check is signed with, as a JSON array of texts. "
              "Quillon doesn't include them; PikPak can't be used without them."),
};

constexpr SiteField kHuaweiFields[] = {
    text("client_id", "Client ID:").required().hint(kClientIdHint),
    secret("client_secret", "Client secret:")
        .required()
        .hint("From the same OAuth client in AppGallery Connect."),
    number("upload_cutoff", "Resumable upload above (MiB):", "20")
        .advanced()
        .hint("Smaller files are sent in a single request. At most 20."),
    number("chunk_size", "Upload chunk size (MiB):", "8")
        .advanced()
        .hint("Size of each part of a resumable upload, up to 64."),
};

constexpr ProtocolRow kConsumerRows[] = {
    row(kProtocolGoogleDrive, {"Google Drive", "Google Drive", "gdrive"},
        Service("Google Drive. Create an OAuth client (desktop app) in the Google Cloud "
                "console with the Drive API enabled and enter its client ID; you sign in "
                "through the browser.",
                kGoogleDriveFields)
            .logons(kLogonPassword)
            .built())
        .fixed_host("www.googleapis.com"),
    row(kProtocolDropbox, {"Dropbox", "Dropbox", "dropbox"},
        Service("Dropbox. Create an app in the Dropbox App Console and enter its app key; "
                "you sign in through the browser.",
                kDropboxFields)
            .logons(kLogonPassword)
            .built())
        .fixed_host("api.dropboxapi.com"),
    row(kProtocolOneDrive, {"OneDrive", "OneDrive", "onedrive"},
        Service("Register an app in Microsoft Entra (App registrations) with the Mobile and "
                "desktop applications redirect URI http://127.0.0.1:53682/ and public client "
                "flows allowed, then enter its client ID. A browser window opens on first "
                "connect to sign in. Leave the drive settings empty to use your own OneDrive.",
                kOneDriveFields)
            .logons(kLogonPassword)
            .built())
        .fixed_host("graph.microsoft.com"),
    row(kProtocolBox, {"Box", "Box", "box"},
        Service("Box. Create a custom app with user authentication (OAuth 2.0) in the Box "
                "developer console and enter its client ID and secret; you sign in through the "
                "browser.",
                kBoxFields)
            .logons(kLogonPassword)
            .built())
        .fixed_host("api.box.com"),
    row(kProtocolPCloud, {"pCloud", "pCloud", "pcloud"},
        Service("Create an app at https://docs.pcloud.com (My applications), add the redirect "
                "URI http://127.0.0.1:53682/ and enter its client ID and secret below. Pick the "
                "region your account is in. A browser window opens on first connect to sign in.",
                kPCloudFields)
            .api_host("api.pcloud.com")
            .oauth()
            .built()),
    row(kProtocolYandex, {"Yandex", "Yandex Disk", "yandex"},
        Service("Yandex Disk. Register an app at Yandex OAuth with access to Yandex Disk and "
                "enter its client ID; you sign in through the browser.",
                kYandexFields)
            .api_host("cloud-api.yandex.net")
            .oauth()
            .built()),
    row(kProtocolKoofr, {"Koofr", "Koofr (and Digi Storage)", "koofr"},
        Service("Koofr, Digi Storage and compatible services. Choose the provider, enter your "
                "e-mail address and an app password created in the service's settings.",
                kKoofrFields)
            .logons(kLogonPasswordAsk)
            .derive(derive_koofr)
            .host_label("Server address:")
            .user_label("Email address:")
            .pass_label("App password:")
            .built()),
    row(kProtocolOpenDrive, {"OpenDrive", "OpenDrive", "opendrive"},
        Service("Enter your OpenDrive user name (or email address) and password.", kOpenDriveFields)
            .api_host("dev.opendrive.com")
            .logons(kLogonPasswordAsk)
            .built()),
    row(kProtocolSugarSync, {"SugarSync", "SugarSync", "sugarsync"},
        Service("SugarSync. Create a developer app to get an app ID and access keys, then "
                "enter them with your e-mail address and password.",
                kSugarSyncFields)
            .api_host("api.sugarsync.com")
            .logons(kLogonPasswordAsk)
            .user_label("Email address:")
            .built()),
    row(kProtocolPutIo, {"put.io", "put.io", "putio"},
        Service("put.io. Create an OAuth app in your put.io account settings and enter its "
                "client ID and secret; you sign in through the browser.",
                kPutIoFields)
            .api_host("api.put.io")
            .oauth()
            .built()),
    row(kProtocolJottacloud, {"Jottacloud", "Jottacloud", "jottacloud"},
        Service("For Jottacloud, generate a personal login token in the web interface (Settings, "
                "Security) and paste it below; it's used once and then a saved sign-in takes "
                "over. For Telia, Tele2, Onlime, Elkj\u00f8p and the other partner services, pick "
                "the service: a browser window opens on first connect to sign in.",
                kJottacloudFields)
            .api_host("jfs.jottacloud.com")
            .oauth()
            .built()),
    row(kProtocolHiDrive, {"HiDrive", "HiDrive", "hidrive"},
        Service("HiDrive. Register an app with STRATO HiDrive and enter its client ID and "
                "secret; you sign in through the browser.",
                kHiDriveFields)
            .api_host("api.hidrive.strato.com")
            .oauth()
            .built()),
    row(kProtocolPremiumize, {"premiumize.me", "premiumize.me", "premiumizeme"},
        Service("premiumize.me. Enter the API key shown on your account page.", kPremiumizeFields)
            .api_host("www.premiumize.me")
            .logons(kLogonPassword)
            .no_user()
            .pass_label("API key:")
            .built()),
    row(kProtocolMega, {"MEGA", "MEGA", "mega"},
        Service("MEGA. Enter the e-mail address and password of your MEGA account; files and "
                "names are encrypted on this computer.",
                kMegaFields)
            .api_host("g.api.mega.co.nz")
            .user_label("Email address:")
            .built()),
    row(kProtocolFilen, {"Filen", "Filen", "filen"},
        Service("Filen. Enter the e-mail address and password of your Filen account; files "
                "and names are encrypted on this computer.",
                kFilenFields)
            .api_host("gateway.filen.io")
            .user_label("Email address:")
            .built()),
    row(kProtocolInternxt, {"Internxt", "Internxt Drive", "internxt"},
        Service("Internxt Drive. Enter the e-mail address and password of your Internxt "
                "account; files are encrypted on this computer.")
            .api_host("gateway.internxt.com")
            .user_label("Email address:")
            .built()),
    row(kProtocolProtonDrive, {"Proton Drive", "Proton Drive", "protondrive"},
        Service("Enter your Proton account email address and password. If two-factor sign-in "
                "is on, you're asked for the code from your authenticator app. After the first "
                "sign-in Quillon keeps a session instead of your password. Files are encrypted "
                "and decrypted on this computer. This is a third-party application not "
                "officially supported by Proton.",
                kProtonFields)
            .api_host("drive-api.proton.me")
            .port(443)
            .logons(kLogonPassword)
            .user_label("Email or user name:")
            .built()),
    row(kProtocolICloud, {"iCloud Drive", "iCloud Drive", "icloud"},
        Service("Enter your Apple ID and password. On first connect Apple sends a verification "
                "code to your devices; after that the saved session is used for about a month. "
                "With Advanced Data Protection on, turn on Access iCloud Data on the Web on your "
                "iPhone first.",
                kICloudFields)
            .api_host("www.icloud.com")
            .logons(kLogonPassword)
            .user_label("Apple ID:")
            .pass_label("Password:")
            .built()),
    row(kProtocolGooglePhotos, {"Google Photos", "Google Photos", "gphotos"},
        Service("In the Google Cloud Console enable the Photos Library API and create an OAuth "
                "client ID of type Desktop app, then enter its ID and secret below. Google only "
                "lets apps see the photos and albums they uploaded themselves.",
                kGooglePhotosFields)
            .api_host("photoslibrary.googleapis.com")
            .oauth()
            .built()),
    row(kProtocolCloudinary, {"Cloudinary", "Cloudinary", "cloudinary"},
        Service("Cloudinary. Enter the cloud name, API key and API secret shown on the "
                "Cloudinary dashboard.",
                kCloudinaryFields)
            .api_host("api.cloudinary.com")
            .user_label("API key:")
            .pass_label("API secret:")
            .built()),
    row(kProtocolImageKit, {"ImageKit", "ImageKit", "imagekit"},
        Service("ImageKit. Enter the URL endpoint and the private API key from the "
                "Developer options of the ImageKit dashboard.",
                kImageKitFields)
            .api_host("api.imagekit.io")
            .logons(kLogonPasswordAsk)
            .no_user()
            .pass_label("Private key:")
            .built()),
    row(kProtocolFichier, {"1Fichier", "1Fichier", "fichier"},
        Service("1Fichier. Enter the API key from your 1Fichier account settings.", kFichierFields)
            .api_host("api.1fichier.com")
            .no_user()
            .pass_label("API key:")
            .built()),
    row(kProtocolGofile, {"Gofile", "Gofile", "gofile"},
        Service("Gofile. Enter the API token from your Gofile profile page.", kGofileFields)
            .api_host("api.gofile.io")
            .no_user()
            .pass_label("API token:")
            .built()),
    row(kProtocolPixeldrain, {"Pixeldrain", "Pixeldrain", "pixeldrain"},
        Service("Pixeldrain. Create an API key on your Pixeldrain account's API keys page "
                "and enter it.",
                kPixeldrainFields)
            .api_host("pixeldrain.com")
            .no_user()
            .pass_label("API key:")
            .built()),
    row(kProtocolLinkbox, {"Linkbox", "Linkbox", "linkbox"},
        Service("Linkbox. Enter your e-mail address and password and the API token from "
                "your account page.",
                kLinkboxFields)
            .api_host("www.linkbox.to")
            .user_label("Email:")
            .built()),
    row(kProtocolUlozto, {"Uloz.to", "Uloz.to", "ulozto"},
        Service("Uloz.to. Enter your user name and password and an application token for the "
                "Uloz.to API.",
                kUlozToFields)
            .api_host("apis.uloz.to")
            .built()),
    row(kProtocolFileLu, {"FileLu", "FileLu", "filelu"},
        Service("FileLu. Turn on the Rclone key under My Account on filelu.com and enter it. "
                "FileLu can't rename or move files.",
                kFileLuFields)
            .api_host("filelu.com")
            .no_user()
            .pass_label("API key:")
            .built()),
    row(kProtocolDosya, {"dosya.dev", "dosya.dev", "dosya"},
        Service("dosya.dev. Create an API key in your dosya.dev account and enter it.",
                kDosyaFields)
            .api_host("dosya.dev")
            .no_user()
            .pass_label("API key:")
            .built()),
    row(kProtocolDrime, {"Drime", "Drime", "drime"},
        Service("Create an access token in the Drime web app (Account settings, then Developers) "
                "and paste it as the access token.",
                kDrimeFields)
            .api_host("app.drime.cloud")
            .no_user()
            .pass_label("Access token:")
            .built()),
    row(kProtocolShade, {"Shade", "Shade", "shade"},
        Service("Enter the ID of the drive (shown in the drive's settings in Shade) and paste an "
                "API key for your account into the API key field. Each drive needs its own site.",
                kShadeFields)
            .api_host("fs.shade.inc")
            .no_user()
            .pass_label("API key:")
            .built()),
    row(kProtocolMailru, {"Mail.ru", "Mail.ru Cloud", "mailru"},
        Service("Mail.ru Cloud. Enter your e-mail address and an app password created in the "
                "Mail.ru account's security settings.",
                kMailruFields)
            .api_host("cloud.mail.ru")
            .user_label("Email address:")
            .pass_label("App password:")
            .built()),
    row(kProtocolPikPak, {"PikPak", "PikPak", "pikpak"},
        Service("PikPak. Enter the e-mail address or phone number and password of your PikPak "
                "account.",
                kPikPakFields)
            .api_host("api-drive.mypikpak.com")
            .user_label("Email or phone:")
            .built()),
    row(kProtocolHuaweiDrive, {"Huawei Drive", "Huawei Drive", "huaweidrive"},
        Service("In Huawei AppGallery Connect create a project and app, enable Drive Kit, add "
                "the redirect URI http://127.0.0.1:53682/ to the app's OAuth client and enter "
                "its client ID and secret below. A browser window opens on first connect to "
                "sign in with your Huawei ID.",
                kHuaweiFields)
            .api_host("driveapis.cloud.huawei.com.cn")
            .oauth()
            .no_user()
            .built()),
};

}  // namespace

std::span<const ProtocolRow> consumer_cloud_rows() { return kConsumerRows; }

}  // namespace quillon::core::detail
