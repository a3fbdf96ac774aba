/*
 * Pins the protocol table down to its exact texts, ports, schemes and sign-in choices. One test
 * compares the public lookup functions with a second, hand-written copy of the data, while another
 * walks the rows themselves to prove that ids are complete and schemes unambiguous. The rest cover
 * scheme parsing, default hosts, help texts and the fallbacks for ids outside the table. Adding a
 * protocol therefore means extending the expected rows and their count here as well as the real
 * table.
 */
#include "core/protocol.hpp"

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "core/descriptors.hpp"
#include "core/detail/protocol_rows.hpp"

namespace quillon::core {
namespace {

// The fields hold plain literals and numbers rather than the enum and constants of the code under
// test, so a renumbered id or logon type makes a comparison fail instead of changing on both sides
// at once.
struct ExpectedProtocol {
  Protocol id;
  const char* short_name;
  const char* display_name;
  const char* scheme;
  std::uint16_t default_port;
  std::vector<int> logon_types;
};

// The last column is an ordered list, not a set: SMB expects {1, 2, 0}, so Password comes first
// and Anonymous last, and the same three values in ascending order would fail. Id -1 has a row
// too, with port 21 and an empty scheme.
const ExpectedProtocol kExpectedProtocols[] = {
    {-1, "Unknown", "Unknown", "", 21, {1, 2}},
    {0, "FTP", "FTP", "ftp", 21, {0, 1, 2, 3, 4}},
    {1, "SFTP", "SFTP (over SSH)", "sftp", 22, {0, 1, 2, 3, 5}},
    {2, "HTTP", "HTTP", "http", 80, {1, 2}},
    {3, "FTPS", "FTP over TLS (implicit)", "ftps", 990, {0, 1, 2, 3, 4}},
    {4, "FTPES", "FTP over TLS (explicit)", "ftpes", 21, {0, 1, 2, 3, 4}},
    {5, "HTTPS", "HTTPS", "https", 443, {1, 2}},
    {6, "FTP", "FTP (never encrypted)", "ftp", 21, {0, 1, 2, 3, 4}},
    {7, "S3", "S3 (Amazon and compatible)", "s3", 443, {0, 1, 2}},
    {8, "Storj", "Storj", "storj", 443, {1, 2}},
    {9, "WebDAV", "WebDAV (over HTTPS)", "davs", 443, {0, 1, 2}},
    {10, "Azure Files", "Azure Files", "azfiles", 443, {1, 2}},
    {11, "Azure Blob", "Azure Blob Storage", "azblob", 443, {1, 2}},
    {12, "Swift", "OpenStack Swift", "swift", 443, {1, 2}},
    {13, "GCS", "Google Cloud Storage", "gs", 443, {1}},
    {14, "Google Drive", "Google Drive", "gdrive", 443, {1}},
    {15, "Dropbox", "Dropbox", "dropbox", 443, {1}},
    {16, "OneDrive", "OneDrive", "onedrive", 443, {1}},
    {17, "B2", "Backblaze B2", "b2", 443, {1, 2}},
    {18, "Box", "Box", "box", 443, {1}},
    {19, "WebDAV", "WebDAV (plain HTTP)", "dav", 80, {0, 1, 2}},
    {20, "pCloud", "pCloud", "pcloud", 443, {1}},
    {21, "Yandex", "Yandex Disk", "yandex", 443, {1}},
    {22, "Koofr", "Koofr (and Digi Storage)", "koofr", 443, {1, 2}},
    {23, "OpenDrive", "OpenDrive", "opendrive", 443, {1, 2}},
    {24, "SugarSync", "SugarSync", "sugarsync", 443, {1, 2}},
    {25, "put.io", "put.io", "putio", 443, {1}},
    {26, "Jottacloud", "Jottacloud", "jottacloud", 443, {1}},
    {27, "HiDrive", "HiDrive", "hidrive", 443, {1}},
    {28, "Zoho", "Zoho WorkDrive", "zoho", 443, {1}},
    {29, "premiumize.me", "premiumize.me", "premiumizeme", 443, {1}},
    {30, "ShareFile", "Citrix ShareFile", "sharefile", 443, {1}},
    {31, "MEGA", "MEGA", "mega", 443, {1, 2}},
    {32, "Filen", "Filen", "filen", 443, {1, 2}},
    {33, "Internxt", "Internxt Drive", "internxt", 443, {1, 2}},
    {34, "Proton Drive", "Proton Drive", "protondrive", 443, {1}},
    {35, "iCloud Drive", "iCloud Drive", "icloud", 443, {1}},
    {36, "Google Photos", "Google Photos", "gphotos", 443, {1}},
    {37, "SMB", "SMB (Windows file sharing)", "smb", 445, {1, 2, 0}},
    {38, "HDFS", "HDFS (Hadoop)", "hdfs", 9870, {1, 2}},
    {39, "Sia", "Sia (renterd)", "sia", 9980, {1, 2}},
    {40, "HTTP", "HTTP folder listing (read only)", "httpdir", 443, {0, 1, 2}},
    {41, "DOI", "DOI dataset (read only)", "doi", 443, {0}},
    {42, "Oracle OS", "Oracle Cloud Object Storage", "oos", 443, {1, 2}},
    {43, "QingStor", "QingStor", "qingstor", 443, {1, 2}},
    {44, "Internet Archive", "Internet Archive", "ia", 443, {1, 2, 0}},
    {45, "NetStorage", "Akamai NetStorage", "netstorage", 443, {1, 2}},
    {46, "Cloudinary", "Cloudinary", "cloudinary", 443, {1, 2}},
    {47, "ImageKit", "ImageKit", "imagekit", 443, {1, 2}},
    {48, "1Fichier", "1Fichier", "fichier", 443, {1, 2}},
    {49, "Gofile", "Gofile", "gofile", 443, {1, 2}},
    {50, "Pixeldrain", "Pixeldrain", "pixeldrain", 443, {1, 2}},
    {51, "Linkbox", "Linkbox", "linkbox", 443, {1, 2}},
    {52, "Uloz.to", "Uloz.to", "ulozto", 443, {1, 2}},
    {53, "FileLu", "FileLu", "filelu", 443, {1, 2}},
    {54, "dosya.dev", "dosya.dev", "dosya", 443, {1, 2}},
    {55, "Drime", "Drime", "drime", 443, {1, 2}},
    {56, "File Fabric", "Enterprise File Fabric", "filefabric", 443, {1, 2}},
    {57, "Files.com", "Files.com", "filescom", 443, {1, 2}},
    {58, "Quatrix", "Quatrix", "quatrix", 443, {1, 2}},
    {59, "Seafile", "Seafile", "seafile", 443, {1, 2}},
    {60, "Shade", "Shade", "shade", 443, {1, 2}},
    {61, "Mail.ru", "Mail.ru Cloud", "mailru", 443, {1, 2}},
    {62, "PikPak", "PikPak", "pikpak", 443, {1, 2}},
    {63, "Huawei Drive", "Huawei Drive", "huaweidrive", 443, {1}},
};

TEST(Protocols, EveryRowMatches) {
  // The ids -1 to 63 make 65 rows. The count catches a row dropped from the expected table, which
  // the loop below could not notice because it only visits rows that are present.
  ASSERT_EQ(std::size(kExpectedProtocols), 65u);
  for (const auto& e : kExpectedProtocols) {
    // The checks below carry no message of their own, so this trace is what tells a reader which
    // protocol failed.
    SCOPED_TRACE(e.id);
    EXPECT_EQ(protocol_short_name(e.id), e.short_name);
    EXPECT_EQ(protocol_display_name(e.id), e.display_name);
    EXPECT_EQ(protocol_url_scheme(e.id), e.scheme);
    EXPECT_EQ(protocol_default_port(e.id), e.default_port);
    // Converting to int allows a direct comparison with the expected vector, order included, and
    // lets a failure print numbers.
    std::vector<int> logons;
    for (LogonType t : protocol_logon_types(e.id)) logons.push_back(static_cast<int>(t));
    EXPECT_EQ(logons, e.logon_types);
    // Every scheme but the shared ones leads back to its own id.
    if (e.id != kProtocolUnknown && e.id != kProtocolInsecureFtp) {
      EXPECT_EQ(parse_protocol_scheme(e.scheme), e.id);
    }
  }
}

// The help the site editor shows for services whose sign-in needs steps on the service's side
// first: what to create there, and the redirect address to register.
TEST(Protocols, SignInHelpNamesWhatToCreate) {
  // Help texts are compared whole, so a change of wording has to be made here too. Adjacent
  // literals are joined without a separator, which is why the pieces end in their own space.
  const std::pair<Protocol, std::string_view> cases[] = {
      {kProtocolPCloud,
       "Create an app at https://docs.pcloud.com (My applications), add the redirect URI "
       "http://127.0.0.1:53682/ and enter its client ID and secret below. Pick the region your "
       "account is in. A browser window opens on first connect to sign in."},
      {kProtocolJottacloud,
       "For Jottacloud, generate a personal login token in the web interface (Settings, "
       "Security) and paste it below; it's used once and then a saved sign-in takes over. For "
       "Telia, Tele2, Onlime, Elkj\u00f8p and the other partner services, pick the service: a "
       "browser window opens on first connect to sign in."},
      {kProtocolGooglePhotos,
       "In the Google Cloud Console enable the Photos Library API and create an OAuth client ID "
       "of type Desktop app, then enter its ID and secret below. Google only lets apps see the "
       "photos and albums they uploaded themselves."},
      {kProtocolGcs,
       "Use one way to sign in: either a service account key file (JSON, for unattended "
       "access), or the client ID of your own Google OAuth app (type Desktop app, redirect "
       "http://127.0.0.1:53682/) to sign in through the browser on first connect. Enter the "
       "project number to list and create buckets, or a bucket to open it directly."},
  };
  for (const auto& [protocol, help] : cases) {
    EXPECT_EQ(protocol_descriptor(protocol).help, help) << protocol;
  }
}

TEST(Protocols, EveryIdHasExactlyOneRow) {
  // Reading a missing key through operator[] inserts a count of 0, so an id without a row fails
  // the comparison with 1 just as a duplicated id, counted as 2, does.
  std::map<Protocol, int> rows_of;
  for (const detail::ProtocolRow* row : detail::protocol_rows()) ++rows_of[row->id];
  for (Protocol id = kProtocolUnknown; id <= kProtocolMax; ++id) {
    EXPECT_EQ(rows_of[id], 1) << id;
    // The lookup finds that row, and the descriptor is the row's own.
    EXPECT_EQ(detail::protocol_row(id).id, id);
    // Comparing addresses demands that both lookups refer to one stored object. A descriptor
    // returned as an equal copy would fail here.
    EXPECT_EQ(&protocol_descriptor(id), &detail::protocol_row(id).descriptor) << id;
  }
  // The map is sorted by id, and the loop above has put all ids from kProtocolUnknown to
  // kProtocolMax into it. Its first or last key can differ from those limits only if some row lies
  // outside them.
  EXPECT_EQ(rows_of.begin()->first, kProtocolUnknown) << "a row with an id below -1";
  EXPECT_EQ(rows_of.rbegin()->first, kProtocolMax) << "a row with an id above 63";
  // No two protocols answer to the same scheme but FTP and its never-encrypted form.
  std::map<std::string_view, std::vector<Protocol>> by_scheme;
  // A row is entered under its scheme and also under its alias, so an alias that collides with
  // another protocol's scheme is caught as well. Empty names are left out, since they would
  // otherwise gather unrelated rows under one key.
  for (const detail::ProtocolRow* row : detail::protocol_rows()) {
    if (!row->names.scheme.empty()) by_scheme[row->names.scheme].push_back(row->id);
    if (!row->scheme_alias.empty()) by_scheme[row->scheme_alias].push_back(row->id);
  }
  for (const auto& [scheme, ids] : by_scheme) {
    if (scheme == "ftp") continue;
    EXPECT_EQ(ids.size(), 1u) << scheme;
  }
  // This compares a vector, so it also requires the plain FTP row to come before the
  // never-encrypted one in protocol_rows().
  EXPECT_EQ(by_scheme["ftp"], (std::vector<Protocol>{kProtocolFtp, kProtocolInsecureFtp}));
}

// Schemes match without regard to ASCII case, but the text must be the bare scheme: "ftp:" and
// "ftp " give no result rather than being trimmed. Two names may lead to one id, as dav and webdav
// both give 19, while davs and webdavs give 9. The shared scheme ftp resolves to 0, not to the
// never-encrypted form 6.
TEST(Protocols, ParseScheme) {
  struct Case {
    const char* scheme;
    std::optional<Protocol> expected;
  };
  const Case cases[] = {
      {"FTP", 0},
      {"ftp", 0},
      {"ftps", 3},
      {"ftpes", 4},
      {"HTTPS", 5},
      {"http", 2},
      {"httpdir", 40},
      {"dav", 19},
      {"webdav", 19},
      {"WebDav", 19},
      {"DAV", 19},
      {"davs", 9},
      {"webdavs", 9},
      {"WEBDAVS", 9},
      {"ia", 44},
      {"gs", 13},
      {"SFTP", 1},
      {"s3", 7},
      {"ftp ", std::nullopt},
      {"ftp:", std::nullopt},
      {"", std::nullopt},
      {" ftp", std::nullopt},
      {"ft\u00df", std::nullopt},
      {"gopher", std::nullopt},
  };
  for (const auto& c : cases) {
    // The quotes in the message make leading and trailing blanks visible, as in " ftp".
    EXPECT_EQ(parse_protocol_scheme(c.scheme), c.expected) << '"' << c.scheme << '"';
  }
}

// Three outcomes are kept apart: no default host at all, a host that comes from the descriptor,
// and a host supplied although the descriptor's own field is empty. A caller should therefore ask
// protocol_default_host and not read the descriptor directly.
TEST(Protocols, DefaultHosts) {
  for (Protocol id = kProtocolUnknown; id <= kProtocolInsecureFtp; ++id) {
    EXPECT_EQ(protocol_default_host(id), "") << id;
  }
  // Services whose site editor asks for the host have none.
  for (Protocol id : {kProtocolS3, kProtocolWebDavs, kProtocolAzureFiles, kProtocolSwift,
                      kProtocolWebDav, kProtocolKoofr, kProtocolShareFile, kProtocolSmb,
                      kProtocolOracle, kProtocolFilesCom, kProtocolSeafile}) {
    EXPECT_EQ(protocol_default_host(id), "") << id;
  }
  // Google Cloud Storage to Box have a fixed host outside their descriptor.
  for (Protocol id = kProtocolGcs; id <= kProtocolBox; ++id) {
    if (id == kProtocolWebDav) continue;
    EXPECT_NE(protocol_default_host(id), "") << id;
    EXPECT_EQ(protocol_descriptor(id).host, "") << id;
  }
  for (Protocol id :
       {kProtocolStorj, kProtocolPCloud, kProtocolMega, kProtocolDoi, kProtocolHuaweiDrive}) {
    EXPECT_EQ(protocol_default_host(id), protocol_descriptor(id).host) << id;
    EXPECT_NE(protocol_default_host(id), "") << id;
  }
}

// Ids on either side of the table, such as -7 and 64, fall back to the name "Unknown" and an empty
// scheme instead of failing.
TEST(Protocols, UnknownIdsAndLogonTypeNames) {
  EXPECT_EQ(protocol_short_name(64), "Unknown");
  EXPECT_EQ(protocol_display_name(-7), "Unknown");
  EXPECT_EQ(protocol_url_scheme(99), "");
  const char* names[] = {"Anonymous", "Password", "Ask each time", "Interactive",
                         "Account",   "Key file", "Profile"};
  // The loop indexes names by logon type number, so a new logon type needs an entry in that array,
  // at the position of its value.
  for (std::uint32_t i = 0; i < kLogonTypeCount; ++i) {
    EXPECT_EQ(logon_type_name(static_cast<LogonType>(i)), names[i]);
  }
  EXPECT_EQ(logon_type_name(static_cast<LogonType>(7)), "");
  // Profile has a name but must not be offered by any protocol, the unknown one included.
  for (Protocol id = kProtocolUnknown; id <= kProtocolMax; ++id) {
    for (LogonType t : protocol_logon_types(id)) EXPECT_NE(t, LogonType::Profile) << id;
  }
}

}  // namespace
}  // namespace quillon::core
