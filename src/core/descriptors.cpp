// The descriptors of the storage services: their settings, sign-in kinds, fixed hosts, field
// labels and derive hooks. Everything here is constant data.
#include "core/descriptors.hpp"

#include <array>

namespace quillon::core {
namespace {

using K = SiteFieldKind;
using L = LogonType;

// Builds one SiteField; the optional parts are added by chaining.
struct Field {
  SiteField field;

  constexpr Field(K kind, std::string_view key, std::string_view label,
                  std::string_view default_value) {
    field.kind = kind;
    field.key = key;
    field.label = label;
    field.default_value = default_value;
  }
  template <typename T>
  constexpr Field with(T SiteField::*member, T value) const {
    Field copy = *this;
    copy.field.*member = value;
    return copy;
  }
  constexpr Field hint(std::string_view help) const { return with(&SiteField::help, help); }
  constexpr Field required() const { return with(&SiteField::required, true); }
  constexpr Field advanced() const { return with(&SiteField::advanced, true); }
  constexpr operator SiteField() const { return field; }
};

constexpr Field text(std::string_view key, std::string_view label, std::string_view def = {}) {
  return Field(K::Text, key, label, def);
}
constexpr Field secret(std::string_view key, std::string_view label) {
  return Field(K::Secret, key, label, {});
}
constexpr Field check(std::string_view key, std::string_view label, std::string_view def) {
  return Field(K::CheckBox, key, label, def);
}
constexpr Field number(std::string_view key, std::string_view label, std::string_view def) {
  return Field(K::Number, key, label, def);
}
constexpr Field choice(std::string_view key, std::string_view label, std::string_view def,
                       std::span<const SiteFieldChoice> choices, K kind = K::Choice) {
  Field f(kind, key, label, def);
  f.field.choices = choices;
  return f;
}
constexpr Field typed(std::string_view key, std::string_view label, std::string_view def,
                      std::span<const SiteFieldChoice> choices) {
  return choice(key, label, def, choices, K::ChoiceOrText);
}

std::vector<SiteFieldPair> no_pairs(std::string_view, std::string_view) { return {}; }

// Builds one ProtocolDescriptor of a service; the parts that differ from the plain case are
// added by chaining.
struct Service {
  ProtocolDescriptor d;

  constexpr explicit Service(std::string_view help, std::span<const SiteField> fields = {}) {
    d.help = help;
    d.fields = fields;
    d.derive_site_fields = no_pairs;
    d.supported = true;
  }
  template <typename T, typename V>
  constexpr Service with(T ProtocolDescriptor::*member, V value) const {
    Service copy = *this;
    copy.d.*member = value;
    return copy;
  }
  using D = ProtocolDescriptor;
  constexpr Service api_host(std::string_view host) const { return with(&D::host, host); }
  constexpr Service port(std::uint16_t port) const { return with(&D::default_port, port); }
  constexpr Service logons(std::span<const LogonType> types) const {
    return with(&D::logon_types, types);
  }
  constexpr Service oauth() const { return with(&D::oauth, true); }
  constexpr Service built() const { return with(&D::built, true); }
  constexpr Service no_user() const { return with(&D::asks_user, false); }
  constexpr Service derive(DeriveSiteFieldsFn hook) const {
    return with(&D::derive_site_fields, hook);
  }
  constexpr Service host_label(std::string_view s) const { return with(&D::host_label, s); }
  constexpr Service user_label(std::string_view s) const { return with(&D::user_label, s); }
  constexpr Service pass_label(std::string_view s) const { return with(&D::pass_label, s); }
};

constexpr LogonType kLogonPassword[] = {L::Password};
constexpr LogonType kLogonPasswordAsk[] = {L::Password, L::Ask};
constexpr LogonType kLogonPasswordAskAnonymous[] = {L::Password, L::Ask, L::Anonymous};
constexpr LogonType kLogonAnonymousPasswordAsk[] = {L::Anonymous, L::Password, L::Ask};
constexpr LogonType kLogonAnonymous[] = {L::Anonymous};

// Texts several services share.
constexpr std::string_view kClientIdHint = "From the app you registered with the provider.";
constexpr std::string_view kPublicClientHint = "Leave empty for apps registered as public clients.";
constexpr std::string_view kModtimeLabel = "Use upload time as modification time";
constexpr std::string_view kModtimeHint =
    "Faster listings: skips the per-file request that reads the modified time stored by "
    "Quillon and rclone.";
constexpr std::string_view kCutoffMax5120Hint =
    "Files of this size or larger use multipart upload. At most 5120.";
constexpr std::string_view kTrashHardDeleteLabel =
    "Delete files permanently instead of moving them to the trash";
constexpr std::string_view kBucketDirectHint = "Optional. Open this bucket directly.";
constexpr std::string_view kUseTrashHint = "Off deletes permanently.";

// ---------------------------------------------------------------------------------------
// S3 providers: the provider list of the S3 settings and what choosing one fills in.

struct S3Provider {
  std::string_view value;
  std::string_view label;
  std::string_view host;                   // empty: the host is left as it is
  std::optional<std::string_view> region;  // absent: left as it is; empty: removed
};

constexpr std::optional<std::string_view> kRemoved = std::string_view();
constexpr std::optional<std::string_view> kUnchanged = std::nullopt;

constexpr std::array<S3Provider, 57> kS3Providers{{
    {"AWS", "Amazon Web Services S3", "s3.amazonaws.com", "us-east-1"},
    {"Alibaba", "Alibaba Cloud OSS", "oss-cn-hangzhou.aliyuncs.com", kRemoved},
    {"ArvanCloud", "Arvan Cloud Object Storage", "s3.ir-thr-at1.arvanstorage.ir", kRemoved},
    {"Autonomys", "Autonomys Auto Drive", "public.auto-drive.autonomys.xyz/s3", kRemoved},
    {"Backblaze", "Backblaze B2 (S3 compatible API)", "s3.us-west-004.backblazeb2.com",
     "us-west-004"},
    {"BizflyCloud", "Bizfly Cloud Simple Storage", "hn.ss.bfcplatform.vn", "hn"},
    {"Cellar", "Clever Cloud Cellar", "cellar-c2.services.clever-cloud.com", kRemoved},
    {"Ceph", "Ceph Object Gateway", "", kRemoved},
    {"ChinaMobile", "China Mobile Ecloud EOS", "eos-wuxi-1.cmecloud.cn", kRemoved},
    {"Cloudflare", "Cloudflare R2", "ACCOUNT_ID.r2.cloudflarestorage.com", "auto"},
    {"Cubbit", "Cubbit DS3", "s3.cubbit.eu", "eu-west-1"},
    {"DigitalOcean", "DigitalOcean Spaces", "nyc3.digitaloceanspaces.com", "us-east-1"},
    {"Dreamhost", "DreamHost DreamObjects", "objects-us-east-1.dream.io", kRemoved},
    {"Exaba", "Exaba Object Storage", "", kRemoved},
    {"Fastly", "Fastly Object Storage", "au-east.object.fastlystorage.app", "au-east-1"},
    {"FileLu", "FileLu S5", "s5lu.com", "global"},
    {"FlashBlade", "Pure Storage FlashBlade", "", kRemoved},
    {"GCS", "Google Cloud Storage (HMAC keys)", "storage.googleapis.com", "us-east-1"},
    {"HCP", "Hitachi Content Platform", "", kRemoved},
    {"Hetzner", "Hetzner Object Storage", "fsn1.your-objectstorage.com", "fsn1"},
    {"HuaweiOBS", "Huawei Object Storage Service", "obs.af-south-1.myhuaweicloud.com",
     "af-south-1"},
    {"IBMCOS", "IBM Cloud Object Storage", "s3.us.cloud-object-storage.appdomain.cloud", kRemoved},
    {"IDrive", "IDrive e2", "REGION.idrivee2.com", "us-east-1"},
    {"ImpossibleCloud", "Impossible Cloud", "eu-central-2.storage.impossibleapi.net",
     "eu-central-2"},
    {"Intercolo", "Intercolo Object Storage", "de-fra.i3storage.com", "de-fra"},
    {"IONOS", "IONOS Cloud", "s3-eu-central-1.ionoscloud.com", "de"},
    {"Leviia", "Leviia Object Storage", "s3.leviia.com", kRemoved},
    {"Liara", "Liara Object Storage", "storage.iran.liara.space", kRemoved},
    {"Linode", "Akamai / Linode Object Storage", "eu-central-1.linodeobjects.com", "eu-central-1"},
    {"LyveCloud", "Seagate Lyve Cloud", "s3.ACCOUNT_NAME.lyve.seagate.com", kRemoved},
    {"Magalu", "Magalu Object Storage", "br-se1.magaluobjects.com", kRemoved},
    {"Mega", "MEGA S4", "s3.eu-central-1.s4.mega.io", kRemoved},
    {"Minio", "MinIO", "http://127.0.0.1:9000", "us-east-1"},
    {"Netease", "NetEase Object Storage", "", kRemoved},
    {"Outscale", "OUTSCALE Object Storage", "oos.eu-west-2.outscale.com", "eu-west-2"},
    {"OVHcloud", "OVHcloud Object Storage", "s3.gra.io.cloud.ovh.net", "gra"},
    {"Petabox", "Petabox", "s3.petabox.io", "us-east-1"},
    {"Qiniu", "Qiniu Kodo", "s3-cn-east-1.qiniucs.com", "cn-east-1"},
    {"Rabata", "Rabata Cloud Storage", "s3.us-east-1.rabata.io", "us-east-1"},
    {"RackCorp", "RackCorp Object Storage", "s3.rackcorp.com", "global"},
    {"Rclone", "rclone serve s3", "http://127.0.0.1:8080", kRemoved},
    {"RelAix", "RelAix Storage", "s3.relaix.net", kRemoved},
    {"Scaleway", "Scaleway Object Storage", "s3.nl-ams.scw.cloud", "nl-ams"},
    {"Scality", "Scality RING / ARTESCA", "", kRemoved},
    {"SeaweedFS", "SeaweedFS", "http://127.0.0.1:8333", kRemoved},
    {"Selectel", "Selectel Object Storage", "s3.ru-1.storage.selcloud.ru", "ru-1"},
    {"Servercore", "Servercore Object Storage", "s3.ru-1.storage.servercore.com", "ru-1"},
    {"SpectraLogic", "Spectra Logic BlackPearl", "", kRemoved},
    {"Storj", "Storj (S3 gateway)", "gateway.storjshare.io", "us-east-1"},
    {"Synology", "Synology C2 Object Storage", "eu-001.s3.synologyc2.net", "eu-001"},
    {"TencentCOS", "Tencent Cloud COS", "cos.ap-beijing.myqcloud.com", kRemoved},
    {"US3", "UCloud US3", "s3-cn-bj.ufileos.com", kRemoved},
    {"Wasabi", "Wasabi", "s3.wasabisys.com", "us-east-1"},
    {"Zadara", "Zadara Object Storage", "", "us-east-1"},
    {"Zata", "Zata", "idr01.zata.ai", "us-east-1"},
    {"ZeroServices", "Zero Services Z3", "fra1.s3.zeroservices.eu", "zero-fra1"},
    {"Other", "Other S3 compatible", "", kUnchanged},
}};

constexpr auto kS3ProviderChoices = [] {
  std::array<SiteFieldChoice, kS3Providers.size()> choices{};
  for (std::size_t i = 0; i < kS3Providers.size(); ++i) {
    choices[i] = {kS3Providers[i].value, kS3Providers[i].label};
  }
  return choices;
}();

std::vector<SiteFieldPair> derive_s3(std::string_view key, std::string_view value) {
  std::vector<SiteFieldPair> pairs;
  if (key != "provider") return pairs;
  for (const S3Provider& provider : kS3Providers) {
    if (provider.value != value) continue;
    if (!provider.host.empty()) pairs.emplace_back("host", provider.host);
    if (provider.region) pairs.emplace_back("region", *provider.region);
    break;
  }
  return pairs;
}

// Swift providers: their authentication addresses.
std::vector<SiteFieldPair> derive_swift(std::string_view key, std::string_view value) {
  if (key != "provider") return {};
  if (value == "rackspace-us") return {{"host", "auth.api.rackspacecloud.com/v1.0"}};
  if (value == "rackspace-uk") return {{"host", "lon.auth.api.rackspacecloud.com/v1.0"}};
  if (value == "rackspace-v2") return {{"host", "identity.api.rackspacecloud.com/v2.0"}};
  if (value == "memset") return {{"host", "auth.storage.memset.com/v1.0"}};
  if (value == "ovh") return {{"host", "auth.cloud.ovh.net/v3"}, {"domain", "Default"}};
  return {};
}

std::vector<SiteFieldPair> derive_koofr(std::string_view key, std::string_view value) {
  if (key != "provider") return {};
  if (value == "koofr") return {{"host", "app.koofr.net"}};
  if (value == "digistorage") return {{"host", "storage.rcs-rds.ro"}};
  return {};
}

std::vector<SiteFieldPair> derive_webdav(std::string_view key, std::string_view value) {
  if (key == "vendor" && value == "fastmail") return {{"host", "myfiles.fastmail.com"}};
  return {};
}

// ---------------------------------------------------------------------------------------
// The settings of each service, in display order.

constexpr SiteFieldChoice kS3Regions[] = {
    {"us-east-1", "US East (N. Virginia)"},
    {"us-west-2", "US West (Oregon)"},
    {"eu-west-1", "EU (Ireland)"},
    {"eu-central-1", "EU (Frankfurt)"},
    {"ap-southeast-1", "Asia Pacific (Singapore)"},
    {"auto", "auto (Cloudflare R2)"},
};
constexpr SiteFieldChoice kS3StorageClasses[] = {
    {"", "Default"},
    {"STANDARD", "Standard"},
    {"STANDARD_IA", "Infrequent access"},
    {"ONEZONE_IA", "One zone infrequent access"},
    {"INTELLIGENT_TIERING", "Intelligent tiering"},
    {"GLACIER_IR", "Glacier instant retrieval"},
    {"GLACIER", "Glacier"},
    {"DEEP_ARCHIVE", "Glacier deep archive"},
};
constexpr SiteFieldChoice kS3Acls[] = {
    {"", "Default (none)"},
    {"private", "private"},
    {"public-read", "public-read"},
    {"public-read-write", "public-read-write"},
    {"authenticated-read", "authenticated-read"},
    {"bucket-owner-full-control", "bucket-owner-full-control"},
};
constexpr SiteFieldChoice kS3Encryption[] = {
    {"", "None"}, {"AES256", "AES256"}, {"aws:kms", "aws:kms"}};
constexpr SiteFieldChoice kS3UrlStyles[] = {
    {"", "Provider default"},
    {"true", "Path style (endpoint/bucket)"},
    {"false", "Virtual host (bucket.endpoint)"},
};
constexpr SiteFieldChoice kS3ListVersions[] = {
    {"0", "Provider default"}, {"1", "ListObjects (V1)"}, {"2", "ListObjectsV2"}};

constexpr SiteField kS3Fields[] = {
    choice("provider", "Provider:", "AWS", kS3ProviderChoices)
        .hint("Selects endpoint defaults and provider specific behaviour (URL style, listing "
              "version)."),
    typed("region", "Region:", "us-east-1", kS3Regions)
        .hint("Region used for request signing. On AWS each bucket's region is detected "
              "automatically."),
    text("bucket", "Bucket:")
        .hint("Optional. Open this bucket directly, needed when the keys cannot list all "
              "buckets."),
    text("location_constraint", "Location constraint:")
        .advanced()
        .hint("Region for new buckets. Empty uses the signing region on AWS and the provider "
              "default elsewhere."),
    typed("storage_class", "Storage class:", "", kS3StorageClasses)
        .advanced()
        .hint("Storage class of uploaded objects."),
    typed("acl", "Object ACL:", "", kS3Acls)
        .advanced()
        .hint("Canned ACL applied to uploaded objects and new buckets."),
    choice("server_side_encryption", "Server side encryption:", "", kS3Encryption).advanced(),
    text("sse_kms_key_id", "KMS key ID:")
        .advanced()
        .hint("Key for aws:kms encryption, e.g. arn:aws:kms:\u2026; empty uses the default key."),
    secret("session_token", "Session token:").advanced().hint("For temporary credentials."),
    choice("force_path_style", "URL style:", "", kS3UrlStyles)
        .advanced()
        .hint("Path style is always used for IP addresses and bucket names that are not valid "
              "host names."),
    choice("list_version", "Listing version:", "0", kS3ListVersions).advanced(),
    check("use_server_modtime", kModtimeLabel, "0").advanced().hint(kModtimeHint),
    number("chunk_size", "Multipart chunk size (MiB):", "5")
        .advanced()
        .hint("Files at or above the upload cutoff are uploaded in parts of this size (at "
              "least 5 MiB, 64 MiB on Storj)."),
    number("upload_cutoff", "Upload cutoff (MiB):", "200").advanced().hint(kCutoffMax5120Hint),
};

constexpr SiteField kStorjFields[] = {
    text("bucket", "Bucket:")
        .hint("Optional. Open this bucket directly, needed when the grant is limited to one "
              "bucket."),
    check("use_server_modtime", kModtimeLabel, "0").advanced().hint(kModtimeHint),
    number("chunk_size", "Multipart chunk size (MiB):", "64")
        .advanced()
        .hint("Large files are uploaded in parts of this size (at least 64 MiB)."),
    number("upload_cutoff", "Upload cutoff (MiB):", "200").advanced().hint(kCutoffMax5120Hint),
};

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

constexpr SiteField kAzureFilesFields[] = {
    text("share_name", "Share name:")
        .required()
        .hint("Name of the file share; / is the root of the share."),
    secret("sas_url", "SAS URL:")
        .hint("Account or share SAS URL (needs read, list, write, create and delete). When set, "
              "account name and key are not used. Pasting it into the Account key field "
              "instead keeps it under the master password."),
    number("chunk_size", "Upload chunk size (MiB):", "4")
        .advanced()
        .hint("Size of each Put Range request; at most 4."),
};

constexpr SiteFieldChoice kAzureTiers[] = {
    {"", "Account default"}, {"Hot", "Hot"},         {"Cool", "Cool"},
    {"Cold", "Cold"},        {"Archive", "Archive"},
};

constexpr SiteField kAzureBlobFields[] = {
    text("container", "Container:")
        .hint("Optional. Open this container directly instead of listing all containers."),
    secret("sas_url", "SAS URL:")
        .hint("Shared access signature URL (account or container level); used instead of the "
              "account key."),
    choice("access_tier", "Access tier:", "", kAzureTiers)
        .advanced()
        .hint("Tier set on uploaded files. Archived files must be rehydrated before they can be "
              "downloaded."),
    check("directory_markers", "Create folder markers", "1")
        .advanced()
        .hint("New folders are stored as empty folder/ blobs (hdi_isfolder metadata) so they "
              "show up while empty."),
    number("chunk_size", "Block size (MiB):", "4")
        .advanced()
        .hint("Files larger than this are uploaded in blocks of this size."),
};

constexpr SiteFieldChoice kSwiftProviders[] = {
    {"", "OpenStack (enter auth URL)"},
    {"rackspace-us", "Rackspace Cloud Files (US)"},
    {"rackspace-uk", "Rackspace Cloud Files (UK)"},
    {"rackspace-v2", "Rackspace Cloud Files (identity v2)"},
    {"ovh", "OVH Public Cloud"},
    {"memset", "Memset Memstore"},
};
constexpr SiteFieldChoice kSwiftAuthVersions[] = {
    {"0", "Detect from URL"}, {"1", "v1"}, {"2", "v2"}, {"3", "v3"}};
constexpr SiteFieldChoice kSwiftEndpointTypes[] = {
    {"public", "Public"}, {"internal", "Internal"}, {"admin", "Admin"}};
constexpr SiteFieldChoice kSwiftPolicies[] = {
    {"", "Default"}, {"pcs", "OVH Public Cloud Storage"}, {"pca", "OVH Public Cloud Archive"}};

constexpr SiteField kSwiftFields[] = {
    choice("provider", "Provider:", "", kSwiftProviders),
    text("tenant", "Project / tenant name:")
        .hint("Required for auth v2 and v3 (OS_PROJECT_NAME / OS_TENANT_NAME)."),
    text("domain", "User domain:").hint("Auth v3 only (OS_USER_DOMAIN_NAME); empty means Default."),
    text("region", "Region:")
        .hint("Object store region (OS_REGION_NAME), e.g. GRA or DFW. Empty takes the first."),
    text("container", "Container:")
        .hint("Optional. Open this container as the root, for accounts that cannot list "
              "containers."),
    text("tenant_id", "Project / tenant ID:")
        .advanced()
        .hint("Instead of the project name (OS_PROJECT_ID / OS_TENANT_ID)."),
    text("tenant_domain", "Project domain:")
        .advanced()
        .hint("Auth v3 only (OS_PROJECT_DOMAIN_NAME); defaults to the user domain."),
    choice("auth_version", "Auth version:", "0", kSwiftAuthVersions)
        .advanced()
        .hint("Needed when the auth URL has no version in it."),
    choice("endpoint_type", "Endpoint type:", "public", kSwiftEndpointTypes).advanced(),
    text("storage_url", "Storage URL:")
        .advanced()
        .hint("Overrides the URL returned by authentication."),
    typed("storage_policy", "Storage policy for new containers:", "", kSwiftPolicies).advanced(),
    number("chunk_size", "Large object segment size (MiB):", "5120")
        .advanced()
        .hint("Bigger files are uploaded in segments; 5120 (5 GiB) is the Swift maximum object "
              "size."),
};

constexpr SiteFieldChoice kGcsObjectAcls[] = {
    {"", "Bucket default"},
    {"private", "Private"},
    {"projectPrivate", "Project private"},
    {"authenticatedRead", "Authenticated read"},
    {"bucketOwnerRead", "Bucket owner read"},
    {"bucketOwnerFullControl", "Bucket owner full control"},
    {"publicRead", "Public read"},
};
constexpr SiteFieldChoice kGcsBucketAcls[] = {
    {"", "Default"},
    {"private", "Private"},
    {"projectPrivate", "Project private"},
    {"authenticatedRead", "Authenticated read"},
    {"publicRead", "Public read"},
    {"publicReadWrite", "Public read/write"},
};
constexpr SiteFieldChoice kGcsLocations[] = {
    {"", "Default (US)"},          {"eu", "EU multi-region"},   {"us", "US multi-region"},
    {"asia", "Asia multi-region"}, {"europe-west1", "Belgium"}, {"europe-west2", "London"},
    {"europe-west3", "Frankfurt"}, {"us-central1", "Iowa"},     {"us-east1", "South Carolina"},
    {"asia-east1", "Taiwan"},
};
constexpr SiteFieldChoice kGcsStorageClasses[] = {
    {"", "Default"},          {"STANDARD", "Standard"}, {"NEARLINE", "Nearline"},
    {"COLDLINE", "Coldline"}, {"ARCHIVE", "Archive"},   {"MULTI_REGIONAL", "Multi-regional"},
    {"REGIONAL", "Regional"},
};

constexpr SiteField kGcsFields[] = {
    text("service_account_file", "Service account key file:")
        .hint("Path to the JSON key from the Google Cloud console. Leave empty to sign in "
              "through the browser instead."),
    text("client_id", "OAuth client ID:")
        .hint("Browser sign-in only. Leave empty when using a service account key file."),
    secret("client_secret", "OAuth client secret:").hint("Browser sign-in only."),
    text("project_number", "Project number:")
        .hint("Needed to list, create and delete buckets. Optional when a bucket is set."),
    text("bucket", "Bucket:").hint(kBucketDirectHint),
    text("user_project", "Billing project (requester pays):")
        .advanced()
        .hint("Project billed for access to requester-pays buckets."),
    choice("object_acl", "ACL for new files:", "", kGcsObjectAcls)
        .advanced()
        .hint("Must stay at the bucket default for buckets with uniform bucket-level access."),
    choice("bucket_acl", "ACL for new buckets:", "", kGcsBucketAcls).advanced(),
    check("bucket_policy_only", "Uniform bucket-level access", "0")
        .advanced()
        .hint("Create buckets with uniform access and never send ACLs."),
    typed("location", "Location for new buckets:", "", kGcsLocations).advanced(),
    choice("storage_class", "Storage class:", "", kGcsStorageClasses)
        .advanced()
        .hint("For new files and buckets."),
    check("directory_markers", "Create empty folders (folder markers)", "1")
        .advanced()
        .hint("Store an empty name/ object so new folders stay visible."),
    text("endpoint", "Endpoint:")
        .advanced()
        .hint("Only for GCS-compatible servers or emulators, e.g. http://localhost:4443 for a "
              "local emulator."),
};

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

constexpr SiteField kB2Fields[] = {
    text("bucket", "Bucket:")
        .hint("Optional. Open this bucket directly. Keys restricted to one bucket open it "
              "automatically."),
    check("hard_delete", "Delete files permanently instead of hiding them", "0")
        .hint("Deletes every version of the file. Otherwise the file is hidden and older "
              "versions are kept according to the bucket's lifecycle rules."),
    text("download_url", "Custom download URL:")
        .advanced()
        .hint("For example a CDN in front of the bucket. Downloads then use "
              "{url}/file/{bucket}/{path}."),
    number("chunk_size", "Large file part size (MiB):", "96")
        .advanced()
        .hint("Part size for large file uploads, at least 5 MiB. Raised automatically so a file "
              "needs at most 10000 parts."),
    number("upload_cutoff", "Upload cutoff (MiB):", "200")
        .advanced()
        .hint("Files larger than this are uploaded as large files in parts. Must be at most "
              "4768 MiB (5 GB)."),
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
        .advanced()
        .hint("Leave empty for Box's standard OAuth 2 authorization address."),
    text("token_url", "Token URL:")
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

constexpr SiteField kPremiumizeFields[] = {
    text("client_id", "OAuth client ID:")
        .advanced()
        .hint("Only if premiumize.me gave you an OAuth client: leave the API key empty to sign "
              "in through the browser instead."),
    secret("client_secret", "OAuth client secret:").advanced(),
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
};

constexpr SiteField kICloudFields[] = {
    text("client_id",
         "Web client ID:", "d39ba9916b7251055b22c7f910e2ea796ee65e98b2ddecea8f5dde8d9d1a815d")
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

constexpr SiteField kSmbFields[] = {
    text("domain", "Domain:", "WORKGROUP")
        .hint("Windows domain of the account. You can also type DOMAIN\\user or user@domain as "
              "the user name."),
};

constexpr SiteField kSiaFields[] = {
    text("bucket", "Bucket:", "default").hint("The renterd bucket to open."),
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
        .advanced()
        .hint("Only change this for testing or when doi.org can't be reached."),
};

constexpr SiteFieldChoice kOracleTiers[] = {
    {"", "Bucket default"},
    {"Standard", "Standard"},
    {"InfrequentAccess", "Infrequent access"},
    {"Archive", "Archive"},
};

constexpr SiteField kOracleFields[] = {
    text("tenancy", "Tenancy OCID:")
        .required()
        .hint("Shown under Tenancy details, starts with ocid1.tenancy."),
    text("fingerprint", "Key fingerprint:")
        .required()
        .hint("Shown next to the API key in your profile, e.g. 12:34:\u2026:ef."),
    text("key_file", "Private key file:")
        .required()
        .hint("Path to the PEM private key you downloaded when adding the API key."),
    text("compartment", "Compartment OCID:")
        .hint("Compartment whose buckets are listed and created. Empty uses the tenancy's root "
              "compartment."),
    text("bucket", "Bucket:").hint(kBucketDirectHint),
    text("namespace", "Namespace:").advanced().hint("Empty looks it up automatically."),
    choice("storage_tier", "Storage tier:", "", kOracleTiers)
        .advanced()
        .hint("Tier of uploaded objects. Archived objects must be restored before they can be "
              "downloaded."),
    number("chunk_size", "Multipart chunk size (MiB):", "5")
        .advanced()
        .hint("Files at or above the upload cutoff are uploaded in parts of this size (at "
              "least 5 MiB)."),
    number("upload_cutoff", "Upload cutoff (MiB):", "200")
        .advanced()
        .hint("Files of this size or larger use multipart upload."),
};

constexpr SiteFieldChoice kQingStorZones[] = {
    {"pek3a", "Beijing 3 (pek3a)"},
    {"pek3b", "Beijing 3B (pek3b)"},
    {"sh1a", "Shanghai 1 (sh1a)"},
    {"gd2a", "Guangdong 2 (gd2a)"},
};

constexpr SiteField kQingStorFields[] = {
    typed("zone", "Zone:", "pek3a", kQingStorZones)
        .hint("Zone your buckets are in; new buckets are created here."),
    text("bucket", "Bucket:").hint(kBucketDirectHint),
    number("chunk_size", "Multipart chunk size (MiB):", "4")
        .advanced()
        .hint("Files at or above the upload cutoff are uploaded in parts of this size (at "
              "least 4 MiB)."),
    number("upload_cutoff", "Upload cutoff (MiB):", "200").advanced().hint(kCutoffMax5120Hint),
};

constexpr SiteField kInternetArchiveFields[] = {
    text("item", "Item:")
        .hint("Optional. Identifier of the item to open: the last part of its address "
              "archive.org/details/ITEM."),
    check("item_derive", "Let the archive make derived files", "1")
        .hint("After an upload the archive creates extra formats (thumbnails, text, other video "
              "sizes)."),
    text("endpoint", "IAS3 endpoint:", "https://s3.us.archive.org")
        .advanced()
        .hint("Address of the archive's S3-like upload API."),
};

constexpr SiteField kNetStorageFields[] = {
    text("path", "CP code and folder:")
        .required()
        .hint("For example /123456, or /123456/site to start in a folder."),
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

constexpr SiteField kShadeFields[] = {
    text("drive_id", "Drive ID:").required().hint("From the drive's settings in Shade."),
    number("chunk_size", "Upload part size (MiB):", "64")
        .advanced()
        .hint("Files are uploaded in parts of this size, from 5 MiB. Raised automatically so a "
              "file needs at most 10000 parts."),
};

constexpr SiteField kMailruFields[] = {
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

// ---------------------------------------------------------------------------------------
// The descriptors, one per service, in protocol id order.

struct Entry {
  Protocol id;
  ProtocolDescriptor descriptor;
};

constexpr Entry entry(Protocol id, const Service& service) { return {id, service.d}; }

constexpr std::string_view kWebDavHelp =
    "Connects to any WebDAV server. Enter the server's host name and your user name and "
    "password; set the path to the WebDAV folder (for Nextcloud and ownCloud "
    "/remote.php/dav/files/USER) and pick the server type for server-specific behaviour.";

constexpr std::array<Entry, 57> kServices{{
    entry(kProtocolS3,
          Service("Amazon S3 and S3-compatible object stores. Create an access key at your "
                  "provider, enter its access key ID as the user and its secret as the "
                  "password, then choose the provider to fill in its endpoint and region.",
                  kS3Fields)
              .derive(derive_s3)
              .built()),
    entry(kProtocolStorj,
          Service("Storj through its hosted S3 gateway. Create an access grant in the Storj "
                  "console and paste it as the access grant.",
                  kStorjFields)
              .api_host("gateway.storjshare.io")
              .logons(kLogonPasswordAsk)
              .no_user()
              .pass_label("Access grant:")
              .built()),
    entry(kProtocolWebDavs, Service(kWebDavHelp, kWebDavFields).derive(derive_webdav).built()),
    entry(kProtocolAzureFiles,
          Service("An Azure Files share. Enter the storage account's file endpoint as the host "
                  "(ACCOUNT.file.core.windows.net), the account name as the user and an account "
                  "key as the password, or use a SAS URL.",
                  kAzureFilesFields)
              .built()),
    entry(kProtocolAzureBlob,
          Service("Azure Blob Storage. Enter the account's blob endpoint as the host "
                  "(ACCOUNT.blob.core.windows.net), the account name as the user and an account "
                  "key as the password, or use a SAS URL.",
                  kAzureBlobFields)
              .built()),
    entry(kProtocolSwift,
          Service("OpenStack Swift object storage. Choose a provider or enter the "
                  "authentication URL of your cloud as the host, with your user name and "
                  "password or API key; auth v2 and v3 also need the project.",
                  kSwiftFields)
              .derive(derive_swift)),
    entry(kProtocolGcs,
          Service("Google Cloud Storage. Either create a service account with a JSON key in the "
                  "Google Cloud console and enter the key file, or create an OAuth client and "
                  "sign in through the browser.",
                  kGcsFields)),
    entry(kProtocolGoogleDrive,
          Service("Google Drive. Create an OAuth client (desktop app) in the Google Cloud "
                  "console with the Drive API enabled and enter its client ID; you sign in "
                  "through the browser.",
                  kGoogleDriveFields)),
    entry(kProtocolDropbox,
          Service("Dropbox. Create an app in the Dropbox App Console and enter its app key; "
                  "you sign in through the browser.",
                  kDropboxFields)),
    entry(kProtocolOneDrive,
          Service("OneDrive and SharePoint. Register an app in the Microsoft Entra admin "
                  "center with a redirect to http://localhost and enter its client ID; you sign "
                  "in through the browser.",
                  kOneDriveFields)),
    entry(kProtocolB2,
          Service("Backblaze B2. Create an application key in your Backblaze account and enter "
                  "its key ID as the user and the key as the password.",
                  kB2Fields)),
    entry(kProtocolBox,
          Service("Box. Create a custom app with user authentication (OAuth 2.0) in the Box "
                  "developer console and enter its client ID and secret; you sign in through the "
                  "browser.",
                  kBoxFields)),
    entry(kProtocolWebDav, Service(kWebDavHelp, kWebDavFields).derive(derive_webdav).built()),
    entry(kProtocolPCloud,
          Service("pCloud. Create an app on pCloud's developer site and enter its client ID "
                  "and secret; you sign in through the browser.",
                  kPCloudFields)
              .api_host("api.pcloud.com")
              .oauth()),
    entry(kProtocolYandex,
          Service("Yandex Disk. Register an app at Yandex OAuth with access to Yandex Disk and "
                  "enter its client ID; you sign in through the browser.",
                  kYandexFields)
              .api_host("cloud-api.yandex.net")
              .oauth()),
    entry(kProtocolKoofr,
          Service("Koofr, Digi Storage and compatible services. Choose the provider, enter your "
                  "e-mail address and an app password created in the service's settings.",
                  kKoofrFields)
              .logons(kLogonPasswordAsk)
              .derive(derive_koofr)
              .host_label("Server address:")
              .user_label("Email address:")
              .pass_label("App password:")),
    entry(kProtocolOpenDrive,
          Service("OpenDrive. Enter your OpenDrive user name and password.", kOpenDriveFields)
              .api_host("dev.opendrive.com")
              .logons(kLogonPasswordAsk)),
    entry(kProtocolSugarSync,
          Service("SugarSync. Create a developer app to get an app ID and access keys, then "
                  "enter them with your e-mail address and password.",
                  kSugarSyncFields)
              .api_host("api.sugarsync.com")
              .logons(kLogonPasswordAsk)
              .user_label("Email address:")),
    entry(kProtocolPutIo,
          Service("put.io. Create an OAuth app in your put.io account settings and enter its "
                  "client ID and secret; you sign in through the browser.",
                  kPutIoFields)
              .api_host("api.put.io")
              .oauth()),
    entry(kProtocolJottacloud,
          Service("Jottacloud and its partner services. Choose the service and paste a personal "
                  "login token from the web interface, or sign in through the browser.",
                  kJottacloudFields)
              .api_host("jfs.jottacloud.com")
              .oauth()),
    entry(kProtocolHiDrive,
          Service("HiDrive. Register an app with STRATO HiDrive and enter its client ID and "
                  "secret; you sign in through the browser.",
                  kHiDriveFields)
              .api_host("api.hidrive.strato.com")
              .oauth()),
    entry(kProtocolZoho,
          Service("Zoho WorkDrive. Create a server-based client in the Zoho API console and "
                  "enter its client ID and secret; you sign in through the browser.",
                  kZohoFields)
              .api_host("www.zohoapis.com")
              .oauth()),
    entry(kProtocolPremiumize,
          Service("premiumize.me. Enter the API key shown on your account page.", kPremiumizeFields)
              .api_host("www.premiumize.me")
              .logons(kLogonPassword)
              .no_user()
              .pass_label("API key:")),
    entry(kProtocolShareFile,
          Service("Citrix ShareFile. Request an API client from ShareFile, enter its client ID "
                  "and secret and your account address (COMPANY.sharefile.com); you sign in "
                  "through the browser.",
                  kShareFileFields)
              .oauth()
              .host_label("Account address:")),
    entry(kProtocolMega,
          Service("MEGA. Enter the e-mail address and password of your MEGA account; files and "
                  "names are encrypted on this computer.",
                  kMegaFields)
              .api_host("g.api.mega.co.nz")
              .user_label("Email address:")),
    entry(kProtocolFilen,
          Service("Filen. Enter the e-mail address and password of your Filen account; files "
                  "and names are encrypted on this computer.",
                  kFilenFields)
              .api_host("gateway.filen.io")
              .user_label("Email address:")),
    entry(kProtocolInternxt,
          Service("Internxt Drive. Enter the e-mail address and password of your Internxt "
                  "account; files are encrypted on this computer.")
              .api_host("gateway.internxt.com")
              .user_label("Email address:")),
    entry(kProtocolProtonDrive,
          Service("Proton Drive. Enter your Proton account's e-mail address or user name and "
                  "password; you are asked for a two-factor code when the account uses one.",
                  kProtonFields)
              .api_host("drive-api.proton.me")
              .port(443)
              .logons(kLogonPassword)
              .user_label("Email or user name:")),
    entry(kProtocolICloud,
          Service("iCloud Drive. Enter your Apple ID and password; you are asked for the "
                  "two-factor code Apple sends to your devices.",
                  kICloudFields)
              .api_host("setup.icloud.com")
              .logons(kLogonPassword)
              .user_label("Apple ID:")
              .pass_label("Password:")),
    entry(kProtocolGooglePhotos,
          Service("Google Photos. Create an OAuth client (desktop app) in the Google Cloud "
                  "console with the Photos Library API enabled and enter its client ID; you "
                  "sign in through the browser.",
                  kGooglePhotosFields)
              .api_host("photoslibrary.googleapis.com")
              .oauth()),
    entry(kProtocolSmb,
          Service("Windows file sharing (SMB 2 and 3). Enter the server's name or address and "
                  "your Windows user name and password.",
                  kSmbFields)
              .port(445)
              .logons(kLogonPasswordAskAnonymous)),
    entry(kProtocolHdfs,
          Service("Hadoop HDFS through its WebHDFS interface. Enter the name node's address "
                  "and the Hadoop user to act as.")
              .port(9870)
              .logons(kLogonPasswordAsk)
              .host_label("Name node:")
              .user_label("Hadoop user:")
              .built()),
    entry(kProtocolSia,
          Service("Sia through a renterd node. Enter the node's address and its API password.",
                  kSiaFields)
              .port(9980)
              .logons(kLogonPasswordAsk)
              .no_user()
              .host_label("renterd address:")
              .pass_label("API password:")
              .built()),
    entry(kProtocolHttpIndex,
          Service("Browses the folder index pages of a web server and downloads their files. "
                  "Enter the page's address; a user name and password are only needed for "
                  "protected pages.",
                  kHttpIndexFields)
              .logons(kLogonAnonymousPasswordAsk)
              .host_label("Page address:")
              .built()),
    entry(kProtocolDoi,
          Service("Opens the files of a published dataset (Zenodo, Dataverse, InvenioRDM) by "
                  "its DOI, read only.",
                  kDoiFields)
              .api_host("doi.org")
              .logons(kLogonAnonymous)
              .no_user()),
    entry(kProtocolOracle,
          Service("Oracle Cloud Object Storage. Add an API key to your user in the Oracle Cloud "
                  "console, then enter the region's endpoint, your user OCID, the tenancy OCID, "
                  "the key's fingerprint and the private key file.",
                  kOracleFields)
              .host_label("Endpoint:")
              .user_label("User OCID:")
              .pass_label("Key passphrase:")
              .built()),
    entry(kProtocolQingStor,
          Service("QingStor object storage. Create an access key in the QingCloud console and "
                  "enter its ID and secret.",
                  kQingStorFields)
              .api_host("qingstor.com")
              .user_label("Access key ID:")
              .pass_label("Secret access key:")
              .built()),
    entry(kProtocolInternetArchive,
          Service("The Internet Archive. Browsing public items needs no account; to upload, "
                  "enter the S3-like API keys from archive.org/account/s3.php.",
                  kInternetArchiveFields)
              .api_host("archive.org")
              .logons(kLogonPasswordAskAnonymous)
              .user_label("Access key:")
              .pass_label("Secret key:")),
    entry(kProtocolNetStorage,
          Service("Akamai NetStorage. Create an upload account with an HTTP API key in Akamai "
                  "Control Center and enter its host name, key name, key and CP code.",
                  kNetStorageFields)
              .host_label("HTTP API host name:")
              .user_label("Key name:")
              .pass_label("Key:")
              .built()),
    entry(kProtocolCloudinary,
          Service("Cloudinary. Enter the cloud name, API key and API secret shown on the "
                  "Cloudinary dashboard.",
                  kCloudinaryFields)
              .api_host("api.cloudinary.com")
              .user_label("API key:")
              .pass_label("API secret:")),
    entry(kProtocolImageKit,
          Service("ImageKit. Enter the URL endpoint and the private API key from the "
                  "Developer options of the ImageKit dashboard.",
                  kImageKitFields)
              .api_host("api.imagekit.io")
              .logons(kLogonPasswordAsk)
              .no_user()
              .pass_label("Private key:")),
    entry(
        kProtocolFichier,
        Service("1Fichier. Enter the API key from your 1Fichier account settings.", kFichierFields)
            .api_host("api.1fichier.com")
            .no_user()
            .pass_label("API key:")),
    entry(kProtocolGofile,
          Service("Gofile. Enter the API token from your Gofile profile page.", kGofileFields)
              .api_host("api.gofile.io")
              .no_user()
              .pass_label("API token:")),
    entry(kProtocolPixeldrain,
          Service("Pixeldrain. Create an API key on your Pixeldrain account's API keys page "
                  "and enter it.",
                  kPixeldrainFields)
              .api_host("pixeldrain.com")
              .no_user()
              .pass_label("API key:")),
    entry(kProtocolLinkbox,
          Service("Linkbox. Enter your e-mail address and password and the API token from "
                  "your account page.",
                  kLinkboxFields)
              .api_host("www.linkbox.to")
              .user_label("Email:")),
    entry(kProtocolUlozto,
          Service("Uloz.to. Enter your user name and password and an application token for the "
                  "Uloz.to API.",
                  kUlozToFields)
              .api_host("apis.uloz.to")),
    entry(kProtocolFileLu,
          Service("FileLu. Enter the API key from your FileLu account settings.", kFileLuFields)
              .api_host("filelu.com")
              .no_user()
              .pass_label("API key:")),
    entry(kProtocolDosya,
          Service("dosya.dev. Create an API key in your dosya.dev account and enter it.",
                  kDosyaFields)
              .api_host("dosya.dev")
              .no_user()
              .pass_label("API key:")),
    entry(kProtocolDrime,
          Service("Drime. Create an access token in your Drime account settings and enter it.",
                  kDrimeFields)
              .api_host("app.drime.cloud")
              .no_user()
              .pass_label("Access token:")),
    entry(kProtocolFileFabric,
          Service("Enterprise File Fabric. Enter your fabric's address and a permanent token "
                  "created in the fabric's dashboard.",
                  kFileFabricFields)
              .no_user()
              .host_label("Fabric address:")
              .pass_label("Permanent token:")),
    entry(kProtocolFilesCom,
          Service("Files.com. Enter your site (COMPANY.files.com), your user name and your "
                  "password or an API key.")
              .host_label("Site:")
              .pass_label("Password or API key:")),
    entry(kProtocolQuatrix,
          Service("Quatrix. Enter your account host (COMPANY.quatrix.it) and an API key "
                  "created in your Quatrix profile.",
                  kQuatrixFields)
              .no_user()
              .host_label("Account host:")
              .pass_label("API key:")),
    entry(kProtocolSeafile,
          Service("Seafile. Enter the server's address, your user name and your password or an "
                  "API token.",
                  kSeafileFields)
              .pass_label("Password or API token:")
              .built()),
    entry(kProtocolShade,
          Service("Shade. Create an API key in Shade and enter it with the ID of the drive to "
                  "open.",
                  kShadeFields)
              .api_host("api.shade.inc")
              .no_user()
              .pass_label("API key:")),
    entry(kProtocolMailru,
          Service("Mail.ru Cloud. Enter your e-mail address and an app password created in the "
                  "Mail.ru account's security settings.",
                  kMailruFields)
              .api_host("cloud.mail.ru")
              .user_label("Email address:")
              .pass_label("App password:")),
    entry(kProtocolPikPak,
          Service("PikPak. Enter the e-mail address or phone number and password of your PikPak "
                  "account.",
                  kPikPakFields)
              .api_host("api-drive.mypikpak.com")
              .user_label("Email or phone:")),
    entry(kProtocolHuaweiDrive,
          Service("Huawei Drive. Create an app with the Drive Kit enabled in AppGallery Connect "
                  "and enter its OAuth client ID and secret; you sign in through the browser.",
                  kHuaweiFields)
              .api_host("driveapis.cloud.huawei.com.cn")
              .oauth()
              .no_user()),
}};

constexpr bool entries_in_id_order() {
  for (std::size_t i = 0; i < kServices.size(); ++i) {
    if (kServices[i].id != kProtocolS3 + static_cast<Protocol>(i)) return false;
  }
  return true;
}
static_assert(entries_in_id_order(), "one descriptor per service, in protocol id order");
static_assert(kServices.back().id == kProtocolMax);

constexpr ProtocolDescriptor empty_descriptor() {
  ProtocolDescriptor descriptor;
  descriptor.derive_site_fields = no_pairs;
  return descriptor;
}

constexpr ProtocolDescriptor kEmpty = empty_descriptor();

}  // namespace

const ProtocolDescriptor& protocol_descriptor(Protocol protocol) {
  if (protocol < kProtocolS3 || protocol > kProtocolMax) return kEmpty;
  return kServices[protocol - kProtocolS3].descriptor;
}

const SiteField* site_field_find(const ProtocolDescriptor& descriptor, std::string_view key) {
  for (const SiteField& field : descriptor.fields) {
    if (field.key == key) return &field;
  }
  return nullptr;
}

bool site_field_checkbox_on(std::string_view value) { return value == "1" || value == "true"; }

}  // namespace quillon::core
