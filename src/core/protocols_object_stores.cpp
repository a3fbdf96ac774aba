// The object stores: S3 and its compatible providers, Storj, Azure, Swift, Google Cloud
// Storage, B2, Sia, Oracle, QingStor and NetStorage.
#include <array>

#include "core/detail/protocol_rows.hpp"

namespace quillon::core::detail {
namespace {

// ---------------------------------------------------------------------------------------
// S3 providers: the provider list of the S3 settings and what choosing one fills in.

struct S3Provider {
  // The text stored for the provider setting and compared by derive_s3. The match is exact and
  // case sensitive, so "aws" finds no row; renaming a value also makes settings that hold the old
  // text match nothing.
  std::string_view value;
  std::string_view label;
  std::string_view host;                   // empty: the host is left as it is
  // Three states are needed because a provider can set a region, clear the one left by the
  // previous choice, or have no opinion. A plain string view could not tell the last two apart.
  std::optional<std::string_view> region;  // absent: left as it is; empty: removed
};

// An engaged optional holding an empty view. It tests true in derive_s3, which then emits the pair
// {"region", ""}; compare kUnchanged, which tests false and emits nothing.
constexpr std::optional<std::string_view> kRemoved = std::string_view();
constexpr std::optional<std::string_view> kUnchanged = std::nullopt;

// The size is spelled out and has to follow the rows. A row too many does not compile, but a size
// larger than the row count leaves blank rows at the end: they would appear as empty choices, and
// an empty provider value would match the first of them. The row order is also the order of the
// choices, with AWS first because it is the default and the catch-all "Other" last.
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

// Built at compile time from kS3Providers by a lambda that is called on the spot, so the choices
// offered and the rows searched by derive_s3 cannot drift apart. A new provider needs only a row
// in the table and the new array size.
constexpr auto kS3ProviderChoices = [] {
  std::array<SiteFieldChoice, kS3Providers.size()> choices{};
  for (std::size_t i = 0; i < kS3Providers.size(); ++i) {
    // Only the value and label are carried over. Host and region stay in kS3Providers and are
    // looked up again by value when a provider is chosen.
    choices[i] = {kS3Providers[i].value, kS3Providers[i].label};
  }
  return choices;
}();

// Returns the settings to fill in after the setting named key has taken the given value. An empty
// result means nothing follows from the change. For "AWS" the result is {"host",
// "s3.amazonaws.com"} and {"region", "us-east-1"}; for "Ceph" it is just {"region", ""}; for
// "Other" it is empty.
std::vector<SiteFieldPair> derive_s3(std::string_view key, std::string_view value) {
  std::vector<SiteFieldPair> pairs;
  // Only the provider drives other settings. Reacting to "region" or "host" here would overwrite
  // what was just typed into them.
  if (key != "provider") return pairs;
  for (const S3Provider& provider : kS3Providers) {
    // A value that is in no row runs through the whole loop and yields no pairs, the same result
    // as "Other".
    if (provider.value != value) continue;
    // Rows for software people run themselves, such as Ceph or FlashBlade, have no public endpoint
    // to offer. Emitting their empty host would ask for the address already entered to be blanked.
    if (!provider.host.empty()) pairs.emplace_back("host", provider.host);
    // This tests whether the optional is engaged, not whether its text is empty. Testing for empty
    // text instead would lose kRemoved, and a change from AWS to Ceph would keep signing region
    // "us-east-1".
    if (provider.region) pairs.emplace_back("region", *provider.region);
    // The first match wins, so values have to be unique: a second row with the same value would be
    // offered as a choice, yet its host and region would never be used.
    break;
  }
  return pairs;
}

// Swift providers: their authentication addresses.
std::vector<SiteFieldPair> derive_swift(std::string_view key, std::string_view value) {
  // Same contract as derive_s3, with the providers written out here instead of in a table. The
  // strings compared below have to equal the values in kSwiftProviders, so a new provider with a
  // known address means an edit in both places.
  if (key != "provider") return {};
  // The addresses end in the auth version, v1.0, v2.0 or v3. The "auth_version" setting defaults
  // to "0", detect from URL, so dropping that ending would leave nothing to detect from.
  if (value == "rackspace-us") return {{"host", "auth.api.rackspacecloud.com/v1.0"}};
  if (value == "rackspace-uk") return {{"host", "lon.auth.api.rackspacecloud.com/v1.0"}};
  if (value == "rackspace-v2") return {{"host", "identity.api.rackspacecloud.com/v2.0"}};
  if (value == "memset") return {{"host", "auth.storage.memset.com/v1.0"}};
  // The one provider that fills in a second setting. Its address is auth v3, the version that uses
  // a user domain, and "domain" has to match the key of that field in kSwiftFields.
  if (value == "ovh") return {{"host", "auth.cloud.ovh.net/v3"}, {"domain", "Default"}};
  // Reached for the empty value, "OpenStack (enter auth URL)", and for unknown ones. No pair is
  // produced, so an address typed by the user is not replaced.
  return {};
}

// A short selection, not the full set of values the region can hold: derive_s3 also fills in
// regions such as "gra", "fsn1" or "global" that are not listed here. The field is therefore
// declared with typed, not choice.
constexpr SiteFieldChoice kS3Regions[] = {
    {"us-east-1", "US East (N. Virginia)"},
    {"us-west-2", "US West (Oregon)"},
    {"eu-west-1", "EU (Ireland)"},
    {"eu-central-1", "EU (Frankfurt)"},
    {"ap-southeast-1", "Asia Pacific (Singapore)"},
    {"auto", "auto (Cloudflare R2)"},
};

// The values are the S3 API's own storage class names and have to keep their exact spelling; only
// the labels are free to change. The empty value stands for no explicit class.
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

// "aws:kms" is the value that gives the "sse_kms_key_id" field its meaning; with "AES256" the keys
// are managed by S3 and no key ID applies.
constexpr SiteFieldChoice kS3Encryption[] = {
    {"", "None"}, {"AES256", "AES256"}, {"aws:kms", "aws:kms"}};

// Three states rather than a check box, because "leave it to the provider" has to stay distinct
// from an explicit "false". Path style gives endpoint/bucket/key, virtual host style
// bucket.endpoint/key.
constexpr SiteFieldChoice kS3UrlStyles[] = {
    {"", "Provider default"},
    {"true", "Path style (endpoint/bucket)"},
    {"false", "Virtual host (bucket.endpoint)"},
};

// The neutral value here is "0", not an empty string as in the lists above, and the field's
// default in kS3Fields has to be the same "0" to select the first entry.
constexpr SiteFieldChoice kS3ListVersions[] = {
    {"0", "Provider default"}, {"1", "ListObjects (V1)"}, {"2", "ListObjectsV2"}};

// The defaults of the first two fields belong together: "AWS" and "us-east-1" are what the AWS row
// of kS3Providers would derive, so an untouched form agrees with one where AWS was picked by hand.
// The keys "provider" and "region" are also spelled out in derive_s3 and have to be renamed in
// both places. With the default sizes, a 200 MiB file reaches the cutoff and goes up as 40 parts
// of 5 MiB, while a 199 MiB file stays below it and is not split, although it is far larger than
// one part.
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

// A reduced S3 form: the gateway address is set in the protocol's row, and no provider or region
// is asked for. The part size starts at 64 MiB, the minimum for Storj, so a 200 MiB file makes
// four parts: three of 64 MiB and one of 8 MiB.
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

// Only the share name is required. The SAS URL cannot be, since an account name and key are the
// other way to sign in. The default chunk size of 4 MiB is also the upper limit for one Put Range
// request, so this number can be lowered but not raised.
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

// The empty value leaves the choice to the storage account; the others are Azure's own tier names,
// sent in this spelling, so they are not to be translated or changed in case.
constexpr SiteFieldChoice kAzureTiers[] = {
    {"", "Account default"}, {"Hot", "Hot"},         {"Cool", "Cool"},
    {"Cold", "Cold"},        {"Archive", "Archive"},
};

// There is no separate upload cutoff as in the S3 form: the block size is also the threshold. With
// the default of 4, a 4 MiB file is not split, and a 10 MiB file becomes blocks of 4, 4 and 2 MiB.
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

// Each value except the empty one has a branch in derive_swift that supplies its address. A value
// added here without such a branch could be chosen but would fill in nothing.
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

// Policy names are defined by each Swift cluster, and the two named here are OVH's. The field uses
// typed for that reason, so that this list only suggests.
constexpr SiteFieldChoice kSwiftPolicies[] = {
    {"", "Default"}, {"pcs", "OVH Public Cloud Storage"}, {"pca", "OVH Public Cloud Archive"}};

// No field is marked required, because what is needed depends on the auth version: v1 takes no
// project, v2 and v3 do, and the project can be given by name or by ID. The segment size default
// of 5120 MiB is 5 GiB, the largest single Swift object, so at that setting files are split only
// when they could not be stored whole.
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
        .redirects_service()
        .advanced()
        .hint("Overrides the URL returned by authentication."),
    typed("storage_policy", "Storage policy for new containers:", "", kSwiftPolicies).advanced(),
    number("chunk_size", "Large object segment size (MiB):", "5120")
        .advanced()
        .hint("Bigger files are uploaded in segments; 5120 (5 GiB) is the Swift maximum object "
              "size."),
};

// These are Google's names for predefined object ACLs. They are kept apart from kGcsBucketAcls
// because the sets differ: the two bucketOwner entries apply to objects only, and publicReadWrite
// to buckets only.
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

// Multi-regions such as "eu" and single regions such as "europe-west1" share one list, since
// Google takes both in the same location property. Regions not listed can still be needed, hence
// typed in kGcsFields.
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

// The fields serve two ways to sign in, the service account file or the OAuth client ID and
// secret, so none of them can be marked required on its own. Project number and bucket depend on
// each other in a similar way: buckets can be listed only with the project number, but a bucket
// that is named can be opened without it.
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
        .redirects_service()
        .advanced()
        .hint("Only for GCS-compatible servers or emulators, e.g. http://localhost:4443 for a "
              "local emulator."),
};

// The cutoff limit of 4768 MiB comes from a decimal 5 GB: 4768 MiB is 4,999,610,368 bytes, and
// 4769 MiB would already exceed 5,000,000,000. The part size of 96 MiB covers files up to 960,000
// MiB within 10000 parts; beyond that the parts have to grow. By the hint, a file has to be larger
// than the cutoff to be split, so one of exactly 200 MiB goes up whole, unlike in the S3 form.
constexpr SiteField kB2Fields[] = {
    text("bucket", "Bucket:")
        .hint("Optional. Open this bucket directly. Keys restricted to one bucket open it "
              "automatically."),
    check("hard_delete", "Delete files permanently instead of hiding them", "0")
        .hint("Deletes every version of the file. Otherwise the file is hidden and older "
              "versions are kept according to the bucket's lifecycle rules."),
    text("download_url", "Custom download URL:")
        .redirects_service()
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

// The bucket has a real default here, "default", which is the bucket renterd itself starts with,
// so a new site can connect without the user knowing about buckets.
constexpr SiteField kSiaFields[] = {
    text("bucket", "Bucket:", "default").hint("The renterd bucket to open."),
};

constexpr SiteFieldChoice kOracleTiers[] = {
    {"", "Bucket default"},
    {"Standard", "Standard"},
    {"InfrequentAccess", "Infrequent access"},
    {"Archive", "Archive"},
};

// Requests are signed with the private key, which Oracle finds by tenancy, user and fingerprint
// together. That is why these fields are required, while the user OCID and the key's passphrase
// take the places of user and password in the protocol's row.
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

// The first value is also the default in kQingStorFields; the two have to be changed together.
constexpr SiteFieldChoice kQingStorZones[] = {
    {"pek3a", "Beijing 3 (pek3a)"},
    {"pek3b", "Beijing 3B (pek3b)"},
    {"sh1a", "Shanghai 1 (sh1a)"},
    {"gd2a", "Guangdong 2 (gd2a)"},
};

// The smallest part is 4 MiB here rather than 5 as on S3, so the default matches that minimum. A
// file at the 200 MiB cutoff makes 50 parts.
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

// The CP code is the first folder of every NetStorage path, so there is no usable root without it
// and the field is required.
constexpr SiteField kNetStorageFields[] = {
    text("path", "CP code and folder:")
        .required()
        .hint("For example /123456, or /123456/site to start in a folder."),
};

// Ties each protocol to its names, help text, field table and login settings. S3 and Swift are the
// rows with a derive function, as they are the ones with a "provider" field; adding such a field
// elsewhere has no effect on other settings until a function is attached the same way. The
// fixed_host calls apply to the finished row, outside Service, while api_host belongs to Service.
// Storj's gateway address also appears in the Storj row of kS3Providers, so a change of address
// concerns both.
constexpr ProtocolRow kObjectStoreRows[] = {
    row(kProtocolS3, {"S3", "S3 (Amazon and compatible)", "s3"},
        Service("Amazon S3 and S3-compatible object stores. Create an access key at your "
                "provider, enter its access key ID as the user and its secret as the "
                "password, then choose the provider to fill in its endpoint and region.",
                kS3Fields)
            .derive(derive_s3)
            .built()
            .logons(kLogonAnonymousPasswordAsk)),
    row(kProtocolStorj, {"Storj", "Storj", "storj"},
        Service("Storj through its hosted S3 gateway. Create an access grant in the Storj "
                "console and paste it as the access grant.",
                kStorjFields)
            .api_host("gateway.storjshare.io")
            .logons(kLogonPasswordAsk)
            .no_user()
            .pass_label("Access grant:")
            .built()),
    row(kProtocolAzureFiles, {"Azure Files", "Azure Files", "azfiles"},
        Service("An Azure Files share. Enter the storage account's file endpoint as the host "
                "(ACCOUNT.file.core.windows.net), the account name as the user and an account "
                "key as the password, or use a SAS URL.",
                kAzureFilesFields)
            .built()),
    row(kProtocolAzureBlob, {"Azure Blob", "Azure Blob Storage", "azblob"},
        Service("Azure Blob Storage. Enter the account's blob endpoint as the host "
                "(ACCOUNT.blob.core.windows.net), the account name as the user and an account "
                "key as the password, or use a SAS URL.",
                kAzureBlobFields)
            .built()),
    row(kProtocolSwift, {"Swift", "OpenStack Swift", "swift"},
        Service("OpenStack Swift object storage. Choose a provider or enter the "
                "authentication URL of your cloud as the host, with your user name and "
                "password or API key; auth v2 and v3 also need the project.",
                kSwiftFields)
            .derive(derive_swift)
            .built()),
    row(kProtocolGcs, {"GCS", "Google Cloud Storage", "gs"},
        Service("Use one way to sign in: either a service account key file (JSON, for "
                "unattended access), or the client ID of your own Google OAuth app (type Desktop "
                "app, redirect http://127.0.0.1:53682/) to sign in through the browser on first "
                "connect. Enter the project number to list and create buckets, or a bucket to "
                "open it directly.",
                kGcsFields)
            .logons(kLogonPassword)
            .built())
        .fixed_host("storage.googleapis.com"),
    row(kProtocolB2, {"B2", "Backblaze B2", "b2"},
        Service("Backblaze B2. Create an application key in your Backblaze account and enter "
                "its key ID as the user and the key as the password.",
                kB2Fields)
            .built())
        .fixed_host("api.backblazeb2.com"),
    row(kProtocolSia, {"Sia", "Sia (renterd)", "sia"},
        Service("Enter the address of your renterd node (127.0.0.1 on this computer, or a full "
                "https:// URL) and its API password. Local addresses use plain HTTP; others use "
                "HTTPS unless you write http://.",
                kSiaFields)
            .port(9980)
            .logons(kLogonPasswordAsk)
            .no_user()
            .host_label("renterd address:")
            .pass_label("API password:")
            .built()),
    row(kProtocolOracle, {"Oracle OS", "Oracle Cloud Object Storage", "oos"},
        Service("Oracle Cloud Object Storage. Add an API key to your user in the Oracle Cloud "
                "console, then enter the region's endpoint, your user OCID, the tenancy OCID, "
                "the key's fingerprint and the private key file.",
                kOracleFields)
            .host_label("Endpoint:")
            .user_label("User OCID:")
            .pass_label("Key passphrase:")
            .built()),
    row(kProtocolQingStor, {"QingStor", "QingStor", "qingstor"},
        Service("QingStor object storage. Create an access key in the QingCloud console and "
                "enter its ID and secret.",
                kQingStorFields)
            .api_host("qingstor.com")
            .user_label("Access key ID:")
            .pass_label("Secret access key:")
            .built()),
    row(kProtocolNetStorage, {"NetStorage", "Akamai NetStorage", "netstorage"},
        Service("Akamai NetStorage. Create an upload account with an HTTP API key in Akamai "
                "Control Center and enter its host name, key name, key and CP code.",
                kNetStorageFields)
            .host_label("HTTP API host name:")
            .user_label("Key name:")
            .pass_label("Key:")
            .built()),
};

}  // namespace

// The one function here visible outside the unnamed namespace. The span points into a constexpr
// array with static storage, so it stays valid for the whole run, costs no copy, and can be used
// even while other files' globals are still being initialised.
std::span<const ProtocolRow> object_store_rows() { return kObjectStoreRows; }

}  // namespace quillon::core::detail
