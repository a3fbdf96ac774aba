#pragma once
// Protocol ids with their names, URL schemes, default ports and sign-in kinds.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace quillon::core {

// A site's protocol or storage service: -1 (unknown) or 0 to 63. Ids 7 to 63 are storage
// services, each with a ProtocolDescriptor (core/descriptors.hpp). Ids 2 (HTTP) and 5 (HTTPS)
// are names only: no backend serves them.
using Protocol = std::int32_t;

inline constexpr Protocol kProtocolUnknown = -1;
inline constexpr Protocol kProtocolFtp = 0;
inline constexpr Protocol kProtocolSftp = 1;
inline constexpr Protocol kProtocolHttp = 2;
inline constexpr Protocol kProtocolFtps = 3;   // FTP over TLS, implicit
inline constexpr Protocol kProtocolFtpes = 4;  // FTP over TLS, explicit
inline constexpr Protocol kProtocolHttps = 5;
inline constexpr Protocol kProtocolInsecureFtp = 6;  // FTP, never encrypted
inline constexpr Protocol kProtocolS3 = 7;
inline constexpr Protocol kProtocolStorj = 8;
inline constexpr Protocol kProtocolWebDavs = 9;  // WebDAV over HTTPS
inline constexpr Protocol kProtocolAzureFiles = 10;
inline constexpr Protocol kProtocolAzureBlob = 11;
inline constexpr Protocol kProtocolSwift = 12;
inline constexpr Protocol kProtocolGcs = 13;
inline constexpr Protocol kProtocolGoogleDrive = 14;
inline constexpr Protocol kProtocolDropbox = 15;
inline constexpr Protocol kProtocolOneDrive = 16;
inline constexpr Protocol kProtocolB2 = 17;
inline constexpr Protocol kProtocolBox = 18;
inline constexpr Protocol kProtocolWebDav = 19;  // WebDAV over plain HTTP
inline constexpr Protocol kProtocolPCloud = 20;
inline constexpr Protocol kProtocolYandex = 21;
inline constexpr Protocol kProtocolKoofr = 22;
inline constexpr Protocol kProtocolOpenDrive = 23;
inline constexpr Protocol kProtocolSugarSync = 24;
inline constexpr Protocol kProtocolPutIo = 25;
inline constexpr Protocol kProtocolJottacloud = 26;
inline constexpr Protocol kProtocolHiDrive = 27;
inline constexpr Protocol kProtocolZoho = 28;
inline constexpr Protocol kProtocolPremiumize = 29;
inline constexpr Protocol kProtocolShareFile = 30;
inline constexpr Protocol kProtocolMega = 31;
inline constexpr Protocol kProtocolFilen = 32;
inline constexpr Protocol kProtocolInternxt = 33;
inline constexpr Protocol kProtocolProtonDrive = 34;
inline constexpr Protocol kProtocolICloud = 35;
inline constexpr Protocol kProtocolGooglePhotos = 36;
inline constexpr Protocol kProtocolSmb = 37;
inline constexpr Protocol kProtocolHdfs = 38;
inline constexpr Protocol kProtocolSia = 39;
inline constexpr Protocol kProtocolHttpIndex = 40;  // HTTP folder listing, read only
inline constexpr Protocol kProtocolDoi = 41;
inline constexpr Protocol kProtocolOracle = 42;
inline constexpr Protocol kProtocolQingStor = 43;
inline constexpr Protocol kProtocolInternetArchive = 44;
inline constexpr Protocol kProtocolNetStorage = 45;
inline constexpr Protocol kProtocolCloudinary = 46;
inline constexpr Protocol kProtocolImageKit = 47;
inline constexpr Protocol kProtocolFichier = 48;
inline constexpr Protocol kProtocolGofile = 49;
inline constexpr Protocol kProtocolPixeldrain = 50;
inline constexpr Protocol kProtocolLinkbox = 51;
inline constexpr Protocol kProtocolUlozto = 52;
inline constexpr Protocol kProtocolFileLu = 53;
inline constexpr Protocol kProtocolDosya = 54;
inline constexpr Protocol kProtocolDrime = 55;
inline constexpr Protocol kProtocolFileFabric = 56;
inline constexpr Protocol kProtocolFilesCom = 57;
inline constexpr Protocol kProtocolQuatrix = 58;
inline constexpr Protocol kProtocolSeafile = 59;
inline constexpr Protocol kProtocolShade = 60;
inline constexpr Protocol kProtocolMailru = 61;
inline constexpr Protocol kProtocolPikPak = 62;
inline constexpr Protocol kProtocolHuaweiDrive = 63;

inline constexpr Protocol kProtocolMax = 63;

// Whether the id is one of the table's: -1 to 63.
constexpr bool protocol_is_known(Protocol protocol) {
  return protocol >= kProtocolUnknown && protocol <= kProtocolMax;
}

// FTP in any of its forms (plain, TLS implicit or explicit, never encrypted): ids 0, 3, 4, 6.
constexpr bool protocol_is_ftp(Protocol protocol) {
  return protocol == kProtocolFtp || protocol == kProtocolFtps || protocol == kProtocolFtpes ||
         protocol == kProtocolInsecureFtp;
}

// The sign-in kind of a site, stored as an unsigned 32-bit number.
enum class LogonType : std::uint32_t {
  Anonymous = 0,
  Password = 1,
  Ask = 2,  // ask each time
  Interactive = 3,
  Account = 4,
  KeyFile = 5,
  Profile = 6,
};

inline constexpr std::uint32_t kLogonTypeCount = 7;

// The name the site editor shows: "Anonymous", "Password", "Ask each time", "Interactive",
// "Account", "Key file", "Profile"; empty for a number outside 0..6.
std::string_view logon_type_name(LogonType type);

// The brief name used in lists ("FTP", "SFTP", "S3", ...). Ids outside -1..63 give "Unknown".
std::string_view protocol_short_name(Protocol protocol);
// The full name used in the site editor and in messages ("SFTP (over SSH)", ...).
std::string_view protocol_display_name(Protocol protocol);
// The URL scheme ("ftp", "sftp", "s3", ...); empty for -1. Ids 0 and 6 share "ftp".
std::string_view protocol_url_scheme(Protocol protocol);
// The port used when a site gives none (21, 22, 990, 80, 443, ...).
std::uint16_t protocol_default_port(Protocol protocol);
// The fixed API host of a storage service; empty where the user enters the host.
std::string_view protocol_default_host(Protocol protocol);
// The sign-in kinds the protocol offers, in the order the site editor lists them.
std::vector<LogonType> protocol_logon_types(Protocol protocol);
// The protocol of a URL scheme (ASCII letters in any case; "webdav" and "webdavs" accepted).
// "ftp" gives 0, never 6. Nothing for an unknown scheme or the empty text.
std::optional<Protocol> parse_protocol_scheme(std::string_view scheme);

}  // namespace quillon::core
