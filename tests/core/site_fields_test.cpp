#include "core/site_fields.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <set>

#include "core/descriptors.hpp"

namespace quillon::core {
namespace {

using K = SiteFieldKind;

struct ExpectedField {
  Protocol protocol;
  const char* key;
  SiteFieldKind kind;
  const char* label;
  const char* default_value;  // null: a value of the program's choosing
  bool required;
  bool advanced;
};

// Every setting of every service, in display order.
const ExpectedField kExpectedFields[] = {
    {7, "provider", K::Choice, "Provider:", "AWS", false, false},
    {7, "region", K::ChoiceOrText, "Region:", "us-east-1", false, false},
    {7, "bucket", K::Text, "Bucket:", "", false, false},
    {7, "location_constraint", K::Text, "Location constraint:", "", false, true},
    {7, "storage_class", K::ChoiceOrText, "Storage class:", "", false, true},
    {7, "acl", K::ChoiceOrText, "Object ACL:", "", false, true},
    {7, "server_side_encryption", K::Choice, "Server side encryption:", "", false, true},
    {7, "sse_kms_key_id", K::Text, "KMS key ID:", "", false, true},
    {7, "session_token", K::Secret, "Session token:", "", false, true},
    {7, "force_path_style", K::Choice, "URL style:", "", false, true},
    {7, "list_version", K::Choice, "Listing version:", "0", false, true},
    {7, "use_server_modtime", K::CheckBox, "Use upload time as modification time", "0", false,
     true},
    {7, "chunk_size", K::Number, "Multipart chunk size (MiB):", "5", false, true},
    {7, "upload_cutoff", K::Number, "Upload cutoff (MiB):", "200", false, true},
    {8, "bucket", K::Text, "Bucket:", "", false, false},
    {8, "use_server_modtime", K::CheckBox, "Use upload time as modification time", "0", false,
     true},
    {8, "chunk_size", K::Number, "Multipart chunk size (MiB):", "64", false, true},
    {8, "upload_cutoff", K::Number, "Upload cutoff (MiB):", "200", false, true},
    {9, "vendor", K::Choice, "Server type:", "other", false, false},
    {9, "path", K::Text, "Path:", "/", false, false},
    {9, "bearer_token", K::Secret, "Bearer token:", "", false, false},
    {9, "headers", K::Text, "Extra HTTP headers:", "", false, true},
    {9, "nextcloud_chunk_size", K::Number, "Nextcloud chunk size (MiB):", "10", false, true},
    {10, "share_name", K::Text, "Share name:", "", true, false},
    {10, "sas_url", K::Secret, "SAS URL:", "", false, false},
    {10, "chunk_size", K::Number, "Upload chunk size (MiB):", "4", false, true},
    {11, "container", K::Text, "Container:", "", false, false},
    {11, "sas_url", K::Secret, "SAS URL:", "", false, false},
    {11, "access_tier", K::Choice, "Access tier:", "", false, true},
    {11, "directory_markers", K::CheckBox, "Create folder markers", "1", false, true},
    {11, "chunk_size", K::Number, "Block size (MiB):", "4", false, true},
    {12, "provider", K::Choice, "Provider:", "", false, false},
    {12, "tenant", K::Text, "Project / tenant name:", "", false, false},
    {12, "domain", K::Text, "User domain:", "", false, false},
    {12, "region", K::Text, "Region:", "", false, false},
    {12, "container", K::Text, "Container:", "", false, false},
    {12, "tenant_id", K::Text, "Project / tenant ID:", "", false, true},
    {12, "tenant_domain", K::Text, "Project domain:", "", false, true},
    {12, "auth_version", K::Choice, "Auth version:", "0", false, true},
    {12, "endpoint_type", K::Choice, "Endpoint type:", "public", false, true},
    {12, "storage_url", K::Text, "Storage URL:", "", false, true},
    {12, "storage_policy", K::ChoiceOrText, "Storage policy for new containers:", "", false, true},
    {12, "chunk_size", K::Number, "Large object segment size (MiB):", "5120", false, true},
    {13, "service_account_file", K::Text, "Service account key file:", "", false, false},
    {13, "client_id", K::Text, "OAuth client ID:", "", false, false},
    {13, "client_secret", K::Secret, "OAuth client secret:", "", false, false},
    {13, "project_number", K::Text, "Project number:", "", false, false},
    {13, "bucket", K::Text, "Bucket:", "", false, false},
    {13, "user_project", K::Text, "Billing project (requester pays):", "", false, true},
    {13, "object_acl", K::Choice, "ACL for new files:", "", false, true},
    {13, "bucket_acl", K::Choice, "ACL for new buckets:", "", false, true},
    {13, "bucket_policy_only", K::CheckBox, "Uniform bucket-level access", "0", false, true},
    {13, "location", K::ChoiceOrText, "Location for new buckets:", "", false, true},
    {13, "storage_class", K::Choice, "Storage class:", "", false, true},
    {13, "directory_markers", K::CheckBox, "Create empty folders (folder markers)", "1", false,
     true},
    {13, "endpoint", K::Text, "Endpoint:", "", false, true},
    {14, "client_id", K::Text, "Client ID:", "", true, false},
    {14, "client_secret", K::Secret, "Client secret:", "", false, false},
    {14, "scope", K::Choice, "Access:", "drive", false, false},
    {14, "team_drive", K::Text, "Shared drive ID:", "", false, false},
    {14, "use_trash", K::CheckBox, "Move deleted files to the trash", "1", false, false},
    {14, "shared_with_me", K::CheckBox, "Show only files shared with me", "0", false, true},
    {14, "root_folder_id", K::Text, "Root folder ID:", "", false, true},
    {14, "export_formats", K::Text, "Google Docs download formats:", "docx,xlsx,pptx,svg", false,
     true},
    {14, "upload_cutoff", K::Number, "Resumable upload above (MiB):", "8", false, true},
    {14, "chunk_size", K::Number, "Upload chunk size (MiB):", "8", false, true},
    {15, "client_id", K::Text, "App key:", "", true, false},
    {15, "client_secret", K::Secret, "App secret:", "", false, false},
    {15, "chunk_size", K::Number, "Upload chunk size (MiB):", "48", false, true},
    {15, "root_namespace", K::Text, "Root namespace ID:", "", false, true},
    {16, "client_id", K::Text, "Client ID:", "", true, false},
    {16, "client_secret", K::Secret, "Client secret:", "", false, false},
    {16, "region", K::Choice, "National cloud:", "global", false, false},
    {16, "tenant", K::Text, "Tenant ID:", "", false, false},
    {16, "drive_id", K::Text, "Drive ID:", "", false, true},
    {16, "drive_type", K::Choice, "Drive type:", "", false, true},
    {16, "hard_delete", K::CheckBox, "Delete permanently instead of moving to the recycle bin", "0",
     false, true},
    {16, "chunk_size", K::Number, "Upload chunk size (MiB):", "10", false, true},
    {17, "bucket", K::Text, "Bucket:", "", false, false},
    {17, "hard_delete", K::CheckBox, "Delete files permanently instead of hiding them", "0", false,
     false},
    {17, "download_url", K::Text, "Custom download URL:", "", false, true},
    {17, "chunk_size", K::Number, "Large file part size (MiB):", "96", false, true},
    {17, "upload_cutoff", K::Number, "Upload cutoff (MiB):", "200", false, true},
    {18, "client_id", K::Text, "Client ID:", "", true, false},
    {18, "client_secret", K::Secret, "Client secret:", "", true, false},
    {18, "root_folder_id", K::Text, "Root folder ID:", "0", false, true},
    {18, "impersonate", K::Text, "Act as user ID:", "", false, true},
    {18, "upload_cutoff", K::Number, "Chunked upload above (MiB):", "50", false, true},
    {18, "auth_url", K::Text, "Authorization URL:", "", false, true},
    {18, "token_url", K::Text, "Token URL:", "", false, true},
    {19, "vendor", K::Choice, "Server type:", "other", false, false},
    {19, "path", K::Text, "Path:", "/", false, false},
    {19, "bearer_token", K::Secret, "Bearer token:", "", false, false},
    {19, "headers", K::Text, "Extra HTTP headers:", "", false, true},
    {19, "nextcloud_chunk_size", K::Number, "Nextcloud chunk size (MiB):", "10", false, true},
    {20, "client_id", K::Text, "Client ID:", "", true, false},
    {20, "client_secret", K::Secret, "Client secret:", "", true, false},
    {20, "region", K::Choice, "Region:", "us", false, false},
    {21, "client_id", K::Text, "Client ID:", "", true, false},
    {21, "client_secret", K::Secret, "Client secret:", "", false, false},
    {21, "hard_delete", K::CheckBox, "Delete files permanently instead of moving them to the trash",
     "0", false, false},
    {21, "app_folder", K::CheckBox, "App folder only", "0", false, true},
    {22, "provider", K::Choice, "Provider:", "", false, false},
    {22, "mount_id", K::Text, "Mount ID:", "", false, true},
    {23, "chunk_size", K::Number, "Upload chunk size (MiB):", "10", false, true},
    {24, "app_id", K::Text, "App ID:", "", true, false},
    {24, "access_key_id", K::Text, "Access Key ID:", "", true, false},
    {24, "private_access_key", K::Secret, "Private Access Key:", "", true, false},
    {24, "hard_delete", K::CheckBox,
     "Delete files permanently instead of moving them to Deleted Files", "0", false, false},
    {25, "client_id", K::Text, "Client ID:", "", true, false},
    {25, "client_secret", K::Secret, "Client secret:", "", true, false},
    {26, "service", K::Choice, "Service:", "standard", false, false},
    {26, "login_token", K::Secret, "Personal login token:", "", false, false},
    {26, "device", K::Text, "Device:", "Jotta", false, true},
    {26, "mountpoint", K::Text, "Mountpoint:", "Archive", false, true},
    {26, "hard_delete", K::CheckBox, "Delete permanently instead of moving to the trash", "0",
     false, true},
    {26, "sign_in_host", K::Text, "Sign-in server:", "", false, true},
    {27, "client_id", K::Text, "Client ID:", "", true, false},
    {27, "client_secret", K::Secret, "Client secret:", "", true, false},
    {27, "scope_access", K::Choice, "Access:", "rw", false, false},
    {27, "root_prefix", K::Text, "Root prefix:", "/", false, true},
    {27, "upload_cutoff", K::Number, "Chunked upload above (MiB):", "96", false, true},
    {27, "chunk_size", K::Number, "Upload chunk size (MiB):", "48", false, true},
    {28, "region", K::Choice, "Region:", "com", false, false},
    {28, "client_id", K::Text, "Client ID:", "", true, false},
    {28, "client_secret", K::Secret, "Client secret:", "", true, false},
    {28, "root_folder_id", K::Text, "Root folder ID:", "", false, false},
    {28, "upload_cutoff", K::Number, "Streamed upload above (MiB):", "10", false, true},
    {29, "client_id", K::Text, "OAuth client ID:", "", false, true},
    {29, "client_secret", K::Secret, "OAuth client secret:", "", false, true},
    {30, "client_id", K::Text, "Client ID:", "", true, false},
    {30, "client_secret", K::Secret, "Client secret:", "", true, false},
    {30, "root_folder_id", K::ChoiceOrText, "Root folder:", "", false, false},
    {30, "upload_cutoff", K::Number, "Chunked upload above (MiB):", "128", false, true},
    {30, "chunk_size", K::Number, "Upload chunk size (MiB):", "64", false, true},
    {31, "hard_delete", K::CheckBox,
     "Delete files permanently instead of moving them to the rubbish bin", "0", false, false},
    {32, "api_key", K::Secret, "API key:", "", false, false},
    {32, "hard_delete", K::CheckBox, "Delete permanently instead of moving to the trash", "0",
     false, false},
    {34, "mailbox_password", K::Secret, "Mailbox password:", "", false, false},
    {34, "original_size", K::CheckBox, "Show original file sizes and dates", "1", false, true},
    {34, "modulus_key", K::Text, "SRP modulus key:", "", false, true},
    {35, "client_id", K::Text, "Web client ID:", nullptr, false, true},
    {36, "client_id", K::Text, "Client ID:", "", true, false},
    {36, "client_secret", K::Secret, "Client secret:", "", false, false},
    {36, "read_only", K::CheckBox, "Read only", "0", false, false},
    {36, "start_year", K::Number, "First year in media/by-year:", "2000", false, true},
    {36, "include_archived", K::CheckBox, "Show archived media", "0", false, true},
    {37, "domain", K::Text, "Domain:", "WORKGROUP", false, false},
    {39, "bucket", K::Text, "Bucket:", "default", false, false},
    {40, "no_head", K::CheckBox, "Don't ask for file sizes", "0", false, true},
    {40, "no_slash", K::CheckBox, "Folders don't end with /", "0", false, true},
    {41, "doi", K::Text, "DOI:", "", true, false},
    {41, "provider", K::Choice, "Provider:", "", false, true},
    {41, "doi_resolver_api_url", K::Text, "DOI resolver API:", nullptr, false, true},
    {42, "tenancy", K::Text, "Tenancy OCID:", "", true, false},
    {42, "fingerprint", K::Text, "Key fingerprint:", "", true, false},
    {42, "key_file", K::Text, "Private key file:", "", true, false},
    {42, "compartment", K::Text, "Compartment OCID:", "", false, false},
    {42, "bucket", K::Text, "Bucket:", "", false, false},
    {42, "namespace", K::Text, "Namespace:", "", false, true},
    {42, "storage_tier", K::Choice, "Storage tier:", "", false, true},
    {42, "chunk_size", K::Number, "Multipart chunk size (MiB):", "5", false, true},
    {42, "upload_cutoff", K::Number, "Upload cutoff (MiB):", "200", false, true},
    {43, "zone", K::ChoiceOrText, "Zone:", "pek3a", false, false},
    {43, "bucket", K::Text, "Bucket:", "", false, false},
    {43, "chunk_size", K::Number, "Multipart chunk size (MiB):", "4", false, true},
    {43, "upload_cutoff", K::Number, "Upload cutoff (MiB):", "200", false, true},
    {44, "item", K::Text, "Item:", "", false, false},
    {44, "item_derive", K::CheckBox, "Let the archive make derived files", "1", false, false},
    {44, "endpoint", K::Text, "IAS3 endpoint:", nullptr, false, true},
    {45, "path", K::Text, "CP code and folder:", "", true, false},
    {46, "cloud_name", K::Text, "Cloud name:", "", true, false},
    {46, "upload_preset", K::Text, "Upload preset:", "", false, true},
    {46, "upload_prefix", K::ChoiceOrText, "API address:", "", false, true},
    {47, "endpoint", K::Text, "URL endpoint:", "", true, false},
    {47, "only_signed", K::CheckBox, "Restrict unsigned image URLs", "0", false, false},
    {47, "upload_tags", K::Text, "Upload tags:", "", false, true},
    {48, "cdn", K::CheckBox, "Use CDN download links", "0", false, false},
    {49, "root_folder_id", K::Text, "Root folder ID:", "", false, true},
    {50, "root_folder_id", K::Text, "Root folder:", "me", false, false},
    {51, "token", K::Secret, "API token:", "", true, false},
    {52, "app_token", K::Secret, "Application token:", "", true, false},
    {52, "hard_delete", K::CheckBox, "Delete permanently instead of moving to the trash", "0",
     false, false},
    {52, "root_folder_slug", K::Text, "Root folder ID:", "", false, true},
    {53, "upload_cutoff", K::Number, "Upload cutoff (MiB):", "500", false, true},
    {53, "chunk_size", K::Number, "Part size (MiB):", "64", false, true},
    {54, "workspace_id", K::Text, "Workspace ID:", "", false, false},
    {55, "hard_delete", K::CheckBox, "Delete files permanently instead of moving them to the trash",
     "0", false, false},
    {55, "workspace_id", K::Text, "Workspace ID:", "", false, true},
    {55, "upload_cutoff", K::Number, "Upload cutoff (MiB):", "5", false, true},
    {55, "chunk_size", K::Number, "Part size (MiB):", "5", false, true},
    {56, "root_folder_id", K::Text, "Root folder ID:", "", false, true},
    {58, "hard_delete", K::CheckBox, "Delete files permanently instead of moving them to the trash",
     "0", false, false},
    {58, "skip_project_folders", K::CheckBox, "Hide project folders", "0", false, false},
    {58, "chunk_size", K::Number, "Upload chunk size (MiB):", "10", false, true},
    {59, "library_key", K::Secret, "Library password:", "", false, false},
    {60, "drive_id", K::Text, "Drive ID:", "", true, false},
    {60, "chunk_size", K::Number, "Upload part size (MiB):", "64", false, true},
    {61, "client_id", K::Text, "Client ID:", "", true, false},
    {61, "speedup_enable", K::CheckBox, "Skip uploading files the cloud already has", "1", false,
     false},
    {61, "speedup_file_patterns", K::Text,
     "Files to try this for:", "*.mkv,*.avi,*.mp4,*.mp3,*.zip,*.gz,*.rar,*.pdf", false, true},
    {62, "use_trash", K::CheckBox, "Move deleted files to the trash", "1", false, false},
    {62, "root_folder_id", K::Text, "Root folder ID:", "", false, true},
    {62, "upload_cutoff", K::Number, "Upload in parts above (MiB):", "200", false, true},
    {62, "chunk_size", K::Number, "Upload part size (MiB):", "5", false, true},
    {62, "device_id", K::Text, "Device ID:", "", false, true},
    {62, "signing_salts", K::Text, "Signing salts:", "", false, true},
    {63, "client_id", K::Text, "Client ID:", "", true, false},
    {63, "client_secret", K::Secret, "Client secret:", "", true, false},
    {63, "upload_cutoff", K::Number, "Resumable upload above (MiB):", "20", false, true},
    {63, "chunk_size", K::Number, "Upload chunk size (MiB):", "8", false, true},
};

TEST(Descriptors, EverySettingOfEveryService) {
  std::map<Protocol, std::vector<const ExpectedField*>> expected;
  for (const auto& e : kExpectedFields) expected[e.protocol].push_back(&e);
  for (Protocol id = kProtocolS3; id <= kProtocolMax; ++id) {
    const ProtocolDescriptor& d = protocol_descriptor(id);
    SCOPED_TRACE(protocol_display_name(id));
    const auto& rows = expected[id];
    ASSERT_EQ(d.fields.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const SiteField& f = d.fields[i];
      const ExpectedField& e = *rows[i];
      EXPECT_EQ(f.key, e.key);
      EXPECT_EQ(f.kind, e.kind) << e.key;
      EXPECT_EQ(f.label, e.label) << e.key;
      if (e.default_value) {
        EXPECT_EQ(f.default_value, e.default_value) << e.key;
      }
      EXPECT_EQ(f.required, e.required) << e.key;
      EXPECT_EQ(f.advanced, e.advanced) << e.key;
    }
  }
}

TEST(Descriptors, FieldsAreWellFormed) {
  for (Protocol id = kProtocolS3; id <= kProtocolMax; ++id) {
    const ProtocolDescriptor& d = protocol_descriptor(id);
    SCOPED_TRACE(protocol_display_name(id));
    EXPECT_FALSE(d.help.empty());
    ASSERT_NE(d.derive_site_fields, nullptr);
    std::set<std::string_view> keys;
    for (const SiteField& f : d.fields) {
      EXPECT_TRUE(keys.insert(f.key).second) << "duplicate " << f.key;
      EXPECT_TRUE(std::ranges::all_of(f.key, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
      })) << f.key;
      EXPECT_FALSE(f.label.empty()) << f.key;
      const bool is_choice = f.kind == K::Choice || f.kind == K::ChoiceOrText;
      EXPECT_EQ(!f.choices.empty(), is_choice) << f.key;
      if (f.kind == K::Choice) {
        EXPECT_TRUE(std::ranges::any_of(
            f.choices, [&](const SiteFieldChoice& c) { return c.value == f.default_value; }))
            << f.key << " default is not one of its choices";
      }
      for (const SiteFieldChoice& c : f.choices) EXPECT_FALSE(c.label.empty()) << f.key;
      if (f.kind == K::CheckBox) {
        EXPECT_TRUE(f.default_value == "0" || f.default_value == "1") << f.key;
      }
      if (f.kind == K::Number) {
        int n = 0;
        auto [p, ec] = std::from_chars(f.default_value.data(),
                                       f.default_value.data() + f.default_value.size(), n);
        EXPECT_TRUE(ec == std::errc() && p == f.default_value.data() + f.default_value.size())
            << f.key;
      }
    }
  }
}

TEST(Descriptors, HelpTextsOfSelfHostedServers) {
  EXPECT_EQ(protocol_descriptor(kProtocolSia).help,
            "Enter the address of your renterd node (127.0.0.1 on this computer, or a full "
            "https:// URL) and its API password. Local addresses use plain HTTP; others use "
            "HTTPS unless you write http://.");
  EXPECT_EQ(protocol_descriptor(kProtocolHttpIndex).help,
            "Enter the address of a web page that lists files, such as https://example.com/pub/. "
            "Files can be browsed and downloaded but not changed. Use Anonymous unless the site "
            "asks for a user name and password.");
}

TEST(Descriptors, LookupAndServiceFacts) {
  for (Protocol id : {-1, 0, 1, 2, 3, 4, 5, 6, 64, -5}) {
    const ProtocolDescriptor& d = protocol_descriptor(id);
    EXPECT_TRUE(d.fields.empty() && d.logon_types.empty() && d.help.empty()) << id;
    EXPECT_FALSE(d.built || d.oauth) << id;
    EXPECT_TRUE(d.asks_user) << id;
    EXPECT_TRUE(d.host.empty() && !d.default_port && !d.user_label) << id;
    EXPECT_TRUE(d.derive_site_fields("provider", "AWS").empty()) << id;
  }
  EXPECT_EQ(protocol_descriptor(kProtocolS3).fields[0].key, "provider");
  EXPECT_EQ(protocol_descriptor(kProtocolHuaweiDrive).fields[0].key, "client_id");
  EXPECT_TRUE(protocol_descriptor(kProtocolHuaweiDrive).oauth);
  EXPECT_FALSE(protocol_descriptor(kProtocolHuaweiDrive).asks_user);

  // Services without settings.
  for (Protocol id : {kProtocolInternxt, kProtocolHdfs, kProtocolFilesCom}) {
    EXPECT_TRUE(protocol_descriptor(id).fields.empty()) << id;
  }

  // Both WebDAV descriptors carry the same settings.
  const auto& davs = protocol_descriptor(kProtocolWebDavs);
  const auto& dav = protocol_descriptor(kProtocolWebDav);
  ASSERT_EQ(davs.fields.size(), dav.fields.size());
  for (std::size_t i = 0; i < dav.fields.size(); ++i) {
    EXPECT_EQ(davs.fields[i].key, dav.fields[i].key);
    EXPECT_EQ(davs.fields[i].default_value, dav.fields[i].default_value);
  }

  const SiteField* scope = site_field_find(protocol_descriptor(kProtocolGoogleDrive), "scope");
  ASSERT_NE(scope, nullptr);
  ASSERT_EQ(scope->choices.size(), 3u);
  EXPECT_EQ(scope->choices[2].value, "drive.file");
  EXPECT_EQ(scope->choices[2].label, "Only files created by Quillon");
  EXPECT_EQ(site_field_find(protocol_descriptor(kProtocolS3), "nope"), nullptr);

  const SiteField* web_client = site_field_find(protocol_descriptor(kProtocolICloud), "client_id");
  ASSERT_NE(web_client, nullptr);
  EXPECT_EQ(web_client->default_value.size(), 64u);
  EXPECT_TRUE(std::ranges::all_of(web_client->default_value, [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  }));

  const auto& koofr = protocol_descriptor(kProtocolKoofr);
  EXPECT_EQ(koofr.host_label, "Server address:");
  EXPECT_EQ(koofr.user_label, "Email address:");
  EXPECT_EQ(koofr.pass_label, "App password:");
  EXPECT_EQ(protocol_descriptor(kProtocolStorj).pass_label, "Access grant:");
  EXPECT_FALSE(protocol_descriptor(kProtocolS3).user_label.has_value());
}

TEST(Descriptors, CheckBoxValues) {
  EXPECT_TRUE(site_field_checkbox_on("1"));
  EXPECT_TRUE(site_field_checkbox_on("true"));
  for (const char* off : {"0", "", "TRUE", "yes", "2", " 1"}) {
    EXPECT_FALSE(site_field_checkbox_on(off)) << off;
  }
}

enum HostChange { HostSet, HostUnchanged };
constexpr const char* kRegionRemoved = "";
constexpr const char* kRegionUnchanged = nullptr;

struct ExpectedProvider {
  const char* value;
  const char* label;
  HostChange host;
  const char* region;  // kRegionRemoved, kRegionUnchanged or the region set
};

const ExpectedProvider kExpectedProviders[] = {
    {"AWS", "Amazon Web Services S3", HostSet, "us-east-1"},
    {"Alibaba", "Alibaba Cloud OSS", HostSet, kRegionRemoved},
    {"ArvanCloud", "Arvan Cloud Object Storage", HostSet, kRegionRemoved},
    {"Autonomys", "Autonomys Auto Drive", HostSet, kRegionRemoved},
    {"Backblaze", "Backblaze B2 (S3 compatible API)", HostSet, "us-west-004"},
    {"BizflyCloud", "Bizfly Cloud Simple Storage", HostSet, "hn"},
    {"Cellar", "Clever Cloud Cellar", HostSet, kRegionRemoved},
    {"Ceph", "Ceph Object Gateway", HostUnchanged, kRegionRemoved},
    {"ChinaMobile", "China Mobile Ecloud EOS", HostSet, kRegionRemoved},
    {"Cloudflare", "Cloudflare R2", HostSet, "auto"},
    {"Cubbit", "Cubbit DS3", HostSet, "eu-west-1"},
    {"DigitalOcean", "DigitalOcean Spaces", HostSet, "us-east-1"},
    {"Dreamhost", "DreamHost DreamObjects", HostSet, kRegionRemoved},
    {"Exaba", "Exaba Object Storage", HostUnchanged, kRegionRemoved},
    {"Fastly", "Fastly Object Storage", HostSet, "au-east-1"},
    {"FileLu", "FileLu S5", HostSet, "global"},
    {"FlashBlade", "Pure Storage FlashBlade", HostUnchanged, kRegionRemoved},
    {"GCS", "Google Cloud Storage (HMAC keys)", HostSet, "us-east-1"},
    {"HCP", "Hitachi Content Platform", HostUnchanged, kRegionRemoved},
    {"Hetzner", "Hetzner Object Storage", HostSet, "fsn1"},
    {"HuaweiOBS", "Huawei Object Storage Service", HostSet, "af-south-1"},
    {"IBMCOS", "IBM Cloud Object Storage", HostSet, kRegionRemoved},
    {"IDrive", "IDrive e2", HostSet, "us-east-1"},
    {"ImpossibleCloud", "Impossible Cloud", HostSet, "eu-central-2"},
    {"Intercolo", "Intercolo Object Storage", HostSet, "de-fra"},
    {"IONOS", "IONOS Cloud", HostSet, "de"},
    {"Leviia", "Leviia Object Storage", HostSet, kRegionRemoved},
    {"Liara", "Liara Object Storage", HostSet, kRegionRemoved},
    {"Linode", "Akamai / Linode Object Storage", HostSet, "eu-central-1"},
    {"LyveCloud", "Seagate Lyve Cloud", HostSet, kRegionRemoved},
    {"Magalu", "Magalu Object Storage", HostSet, kRegionRemoved},
    {"Mega", "MEGA S4", HostSet, kRegionRemoved},
    {"Minio", "MinIO", HostSet, "us-east-1"},
    {"Netease", "NetEase Object Storage", HostUnchanged, kRegionRemoved},
    {"Outscale", "OUTSCALE Object Storage", HostSet, "eu-west-2"},
    {"OVHcloud", "OVHcloud Object Storage", HostSet, "gra"},
    {"Petabox", "Petabox", HostSet, "us-east-1"},
    {"Qiniu", "Qiniu Kodo", HostSet, "cn-east-1"},
    {"Rabata", "Rabata Cloud Storage", HostSet, "us-east-1"},
    {"RackCorp", "RackCorp Object Storage", HostSet, "global"},
    {"Rclone", "rclone serve s3", HostSet, kRegionRemoved},
    {"RelAix", "RelAix Storage", HostSet, kRegionRemoved},
    {"Scaleway", "Scaleway Object Storage", HostSet, "nl-ams"},
    {"Scality", "Scality RING / ARTESCA", HostUnchanged, kRegionRemoved},
    {"SeaweedFS", "SeaweedFS", HostSet, kRegionRemoved},
    {"Selectel", "Selectel Object Storage", HostSet, "ru-1"},
    {"Servercore", "Servercore Object Storage", HostSet, "ru-1"},
    {"SpectraLogic", "Spectra Logic BlackPearl", HostUnchanged, kRegionRemoved},
    {"Storj", "Storj (S3 gateway)", HostSet, "us-east-1"},
    {"Synology", "Synology C2 Object Storage", HostSet, "eu-001"},
    {"TencentCOS", "Tencent Cloud COS", HostSet, kRegionRemoved},
    {"US3", "UCloud US3", HostSet, kRegionRemoved},
    {"Wasabi", "Wasabi", HostSet, "us-east-1"},
    {"Zadara", "Zadara Object Storage", HostUnchanged, "us-east-1"},
    {"Zata", "Zata", HostSet, "us-east-1"},
    {"ZeroServices", "Zero Services Z3", HostSet, "zero-fra1"},
    {"Other", "Other S3 compatible", HostUnchanged, kRegionUnchanged},
};

TEST(DerivedSiteFields, S3Providers) {
  const SiteField* provider = site_field_find(protocol_descriptor(kProtocolS3), "provider");
  ASSERT_NE(provider, nullptr);
  ASSERT_EQ(provider->choices.size(), std::size(kExpectedProviders));
  for (std::size_t i = 0; i < std::size(kExpectedProviders); ++i) {
    const ExpectedProvider& e = kExpectedProviders[i];
    SCOPED_TRACE(e.value);
    EXPECT_EQ(provider->choices[i].value, e.value);
    EXPECT_EQ(provider->choices[i].label, e.label);

    Server server;
    server.protocol = kProtocolS3;
    server.host = "typed.example";
    server_set_extra_setting(server, "region", "typed-region");
    apply_derived_site_fields(server, "provider", e.value);
    if (e.host == HostSet) {
      EXPECT_NE(server.host, "typed.example");
      EXPECT_FALSE(server.host.empty());
    } else {
      EXPECT_EQ(server.host, "typed.example");
    }
    if (e.region == kRegionUnchanged) {
      EXPECT_EQ(server_get_extra_setting(server, "region"), "typed-region");
    } else if (*e.region == '\0') {
      EXPECT_FALSE(server.extra_settings.contains("region"));
      EXPECT_EQ(server_get_extra_setting(server, "region"), "us-east-1");
    } else {
      EXPECT_EQ(server_get_extra_setting(server, "region"), e.region);
    }
    // The provider itself is stored by the editor, not by the hook.
    EXPECT_FALSE(server.extra_settings.contains("provider"));
  }
}

TEST(DerivedSiteFields, LoopbackProvidersUsePlainHttp) {
  for (const char* value : {"Minio", "Rclone", "SeaweedFS"}) {
    Server server;
    server.protocol = kProtocolS3;
    apply_derived_site_fields(server, "provider", value);
    EXPECT_TRUE(server.host.starts_with("http://127.0.0.1:")) << value << ": " << server.host;
  }
}

TEST(DerivedSiteFields, OtherHooks) {
  struct Case {
    Protocol protocol;
    const char* key;
    const char* value;
    bool host_changes;
    const char* domain;  // expected "domain" afterwards
  };
  const Case cases[] = {
      {kProtocolS3, "region", "AWS", false, ""},  // only the provider key derives
      {kProtocolS3, "provider", "aws", false, ""},
      {kProtocolS3, "provider", "", false, ""},
      {kProtocolSwift, "provider", "rackspace-us", true, ""},
      {kProtocolSwift, "provider", "rackspace-uk", true, ""},
      {kProtocolSwift, "provider", "rackspace-v2", true, ""},
      {kProtocolSwift, "provider", "memset", true, ""},
      {kProtocolSwift, "provider", "ovh", true, "Default"},
      {kProtocolSwift, "provider", "", false, ""},
      {kProtocolKoofr, "provider", "koofr", true, ""},
      {kProtocolKoofr, "provider", "digistorage", true, ""},
      {kProtocolKoofr, "provider", "other", false, ""},
      {kProtocolKoofr, "provider", "", false, ""},
      {kProtocolWebDavs, "vendor", "fastmail", true, ""},
      {kProtocolWebDav, "vendor", "fastmail", true, ""},
      {kProtocolWebDav, "vendor", "nextcloud", false, ""},
      {kProtocolFtp, "provider", "AWS", false, ""},
      {kProtocolGoogleDrive, "scope", "drive", false, ""},
  };
  for (const auto& c : cases) {
    Server server;
    server.protocol = c.protocol;
    server.host = "typed.example";
    apply_derived_site_fields(server, c.key, c.value);
    EXPECT_EQ(server.host != "typed.example", c.host_changes)
        << c.protocol << ' ' << c.key << '=' << c.value << " -> " << server.host;
    EXPECT_FALSE(server.host.empty());
    EXPECT_EQ(server_get_extra_setting(server, "domain"), c.domain);
  }
  // The three Rackspace choices lead to three different addresses.
  std::set<std::string> hosts;
  for (const char* p : {"rackspace-us", "rackspace-uk", "rackspace-v2"}) {
    Server server;
    server.protocol = kProtocolSwift;
    apply_derived_site_fields(server, "provider", p);
    hosts.insert(server.host);
  }
  EXPECT_EQ(hosts.size(), 3u);
}

TEST(RequiredSiteFields, FirstBlankRequiredField) {
  struct Case {
    Protocol protocol;
    std::vector<std::pair<const char*, const char*>> settings;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {kProtocolAzureFiles, {}, "Enter a value for Share name."},
      {kProtocolAzureFiles, {{"share_name", "   "}}, "Enter a value for Share name."},
      {kProtocolAzureFiles, {{"share_name", "\u00a0\u2003"}}, "Enter a value for Share name."},
      {kProtocolAzureFiles, {{"share_name", "data"}}, std::nullopt},
      {kProtocolBox, {{"client_id", "id"}}, "Enter a value for Client secret."},
      {kProtocolBox, {{"client_id", "id"}, {"client_secret", "s"}}, std::nullopt},
      {kProtocolBox, {}, "Enter a value for Client ID."},
      {kProtocolOracle, {{"tenancy", "t"}}, "Enter a value for Key fingerprint."},
      {kProtocolFtp, {}, std::nullopt},
      {kProtocolSftp, {}, std::nullopt},
      {kProtocolInternxt, {}, std::nullopt},
      {kProtocolHdfs, {}, std::nullopt},
      {kProtocolFilesCom, {}, std::nullopt},
      {kProtocolS3, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    Server server;
    server.protocol = c.protocol;
    for (const auto& [k, v] : c.settings) server_set_extra_setting(server, k, v);
    EXPECT_EQ(check_required_site_fields(server), c.expected) << c.protocol;
  }
}

// A required field whose default is filled counts as set.
TEST(RequiredSiteFields, EveryServiceAcceptsAllRequiredFieldsFilled) {
  for (Protocol id = kProtocolS3; id <= kProtocolMax; ++id) {
    Server server;
    server.protocol = id;
    for (const SiteField& f : protocol_descriptor(id).fields) {
      if (f.required) server_set_extra_setting(server, f.key, "x");
    }
    EXPECT_EQ(check_required_site_fields(server), std::nullopt) << id;
  }
}

}  // namespace
}  // namespace quillon::core
