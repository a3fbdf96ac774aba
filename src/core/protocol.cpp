#include "core/protocol.hpp"

#include <array>
#include <string>

#include "core/descriptors.hpp"

namespace quillon::core {
namespace {

struct ProtocolRow {
  std::string_view short_name;
  std::string_view display_name;
  std::string_view scheme;
};

// Row i is protocol i - 1 (the first row is "Unknown", -1).
constexpr std::array<ProtocolRow, 65> kProtocols{{
    {"Unknown", "Unknown", ""},
    {"FTP", "FTP", "ftp"},
    {"SFTP", "SFTP (over SSH)", "sftp"},
    {"HTTP", "HTTP", "http"},
    {"FTPS", "FTP over TLS (implicit)", "ftps"},
    {"FTPES", "FTP over TLS (explicit)", "ftpes"},
    {"HTTPS", "HTTPS", "https"},
    {"FTP", "FTP (never encrypted)", "ftp"},
    {"S3", "S3 (Amazon and compatible)", "s3"},
    {"Storj", "Storj", "storj"},
    {"WebDAV", "WebDAV (over HTTPS)", "davs"},
    {"Azure Files", "Azure Files", "azfiles"},
    {"Azure Blob", "Azure Blob Storage", "azblob"},
    {"Swift", "OpenStack Swift", "swift"},
    {"GCS", "Google Cloud Storage", "gs"},
    {"Google Drive", "Google Drive", "gdrive"},
    {"Dropbox", "Dropbox", "dropbox"},
    {"OneDrive", "OneDrive", "onedrive"},
    {"B2", "Backblaze B2", "b2"},
    {"Box", "Box", "box"},
    {"WebDAV", "WebDAV (plain HTTP)", "dav"},
    {"pCloud", "pCloud", "pcloud"},
    {"Yandex", "Yandex Disk", "yandex"},
    {"Koofr", "Koofr (and Digi Storage)", "koofr"},
    {"OpenDrive", "OpenDrive", "opendrive"},
    {"SugarSync", "SugarSync", "sugarsync"},
    {"put.io", "put.io", "putio"},
    {"Jottacloud", "Jottacloud", "jottacloud"},
    {"HiDrive", "HiDrive", "hidrive"},
    {"Zoho", "Zoho WorkDrive", "zoho"},
    {"premiumize.me", "premiumize.me", "premiumizeme"},
    {"ShareFile", "Citrix ShareFile", "sharefile"},
    {"MEGA", "MEGA", "mega"},
    {"Filen", "Filen", "filen"},
    {"Internxt", "Internxt Drive", "internxt"},
    {"Proton Drive", "Proton Drive", "protondrive"},
    {"iCloud Drive", "iCloud Drive", "icloud"},
    {"Google Photos", "Google Photos", "gphotos"},
    {"SMB", "SMB (Windows file sharing)", "smb"},
    {"HDFS", "HDFS (Hadoop)", "hdfs"},
    {"Sia", "Sia (renterd)", "sia"},
    {"HTTP", "HTTP folder listing (read only)", "httpdir"},
    {"DOI", "DOI dataset (read only)", "doi"},
    {"Oracle OS", "Oracle Cloud Object Storage", "oos"},
    {"QingStor", "QingStor", "qingstor"},
    {"Internet Archive", "Internet Archive", "ia"},
    {"NetStorage", "Akamai NetStorage", "netstorage"},
    {"Cloudinary", "Cloudinary", "cloudinary"},
    {"ImageKit", "ImageKit", "imagekit"},
    {"1Fichier", "1Fichier", "fichier"},
    {"Gofile", "Gofile", "gofile"},
    {"Pixeldrain", "Pixeldrain", "pixeldrain"},
    {"Linkbox", "Linkbox", "linkbox"},
    {"Uloz.to", "Uloz.to", "ulozto"},
    {"FileLu", "FileLu", "filelu"},
    {"dosya.dev", "dosya.dev", "dosya"},
    {"Drime", "Drime", "drime"},
    {"File Fabric", "Enterprise File Fabric", "filefabric"},
    {"Files.com", "Files.com", "filescom"},
    {"Quatrix", "Quatrix", "quatrix"},
    {"Seafile", "Seafile", "seafile"},
    {"Shade", "Shade", "shade"},
    {"Mail.ru", "Mail.ru Cloud", "mailru"},
    {"PikPak", "PikPak", "pikpak"},
    {"Huawei Drive", "Huawei Drive", "huaweidrive"},
}};

const ProtocolRow& row(Protocol protocol) {
  return kProtocols[protocol_is_known(protocol) ? protocol + 1 : 0];
}

constexpr std::array<std::string_view, kLogonTypeCount> kLogonTypeNames{
    "Anonymous", "Password", "Ask each time", "Interactive", "Account", "Key file", "Profile"};

// The fixed API hosts of the services whose descriptor has none.
constexpr std::array<std::string_view, 6> kApiHosts13To18{
    "storage.googleapis.com",  // Google Cloud Storage
    "www.googleapis.com",      // Google Drive
    "api.dropboxapi.com",      // Dropbox
    "graph.microsoft.com",     // OneDrive
    "api.backblazeb2.com",     // Backblaze B2
    "api.box.com",             // Box
};

using L = LogonType;

}  // namespace

std::string_view logon_type_name(LogonType type) {
  auto index = static_cast<std::uint32_t>(type);
  return index < kLogonTypeNames.size() ? kLogonTypeNames[index] : std::string_view();
}

std::string_view protocol_short_name(Protocol protocol) { return row(protocol).short_name; }
std::string_view protocol_display_name(Protocol protocol) { return row(protocol).display_name; }
std::string_view protocol_url_scheme(Protocol protocol) { return row(protocol).scheme; }

std::uint16_t protocol_default_port(Protocol protocol) {
  switch (protocol) {
    case kProtocolUnknown:
    case kProtocolFtp:
    case kProtocolFtpes:
    case kProtocolInsecureFtp:
      return 21;
    case kProtocolSftp:
      return 22;
    case kProtocolHttp:
    case kProtocolWebDav:
      return 80;
    case kProtocolFtps:
      return 990;
    default:
      return protocol_descriptor(protocol).default_port.value_or(443);
  }
}

std::string_view protocol_default_host(Protocol protocol) {
  if (protocol >= kProtocolGcs && protocol <= kProtocolBox) {
    return kApiHosts13To18[protocol - kProtocolGcs];
  }
  return protocol_descriptor(protocol).host;
}

std::vector<LogonType> protocol_logon_types(Protocol protocol) {
  switch (protocol) {
    case kProtocolSftp:
      return {L::Anonymous, L::Password, L::Ask, L::Interactive, L::KeyFile};
    case kProtocolS3:
    case kProtocolWebDavs:
    case kProtocolWebDav:
      return {L::Anonymous, L::Password, L::Ask};
    case kProtocolAzureFiles:
    case kProtocolAzureBlob:
    case kProtocolSwift:
    case kProtocolB2:
      return {L::Password, L::Ask};
    case kProtocolGcs:
    case kProtocolGoogleDrive:
    case kProtocolDropbox:
    case kProtocolOneDrive:
    case kProtocolBox:
      return {L::Password};
    default:
      break;
  }
  const ProtocolDescriptor& descriptor = protocol_descriptor(protocol);
  if (!descriptor.logon_types.empty()) {
    return {descriptor.logon_types.begin(), descriptor.logon_types.end()};
  }
  if (descriptor.oauth) return {L::Password};
  switch (protocol) {
    case kProtocolFtp:
    case kProtocolFtps:
    case kProtocolFtpes:
    case kProtocolInsecureFtp:
      return {L::Anonymous, L::Password, L::Ask, L::Interactive, L::Account};
    default:
      return {L::Password, L::Ask};
  }
}

std::optional<Protocol> parse_protocol_scheme(std::string_view scheme) {
  std::string lower(scheme);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "webdav") return kProtocolWebDav;
  if (lower == "webdavs") return kProtocolWebDavs;
  if (lower.empty()) return std::nullopt;
  for (Protocol id = 0; id <= kProtocolMax; ++id) {
    if (id == kProtocolInsecureFtp || id == kProtocolHttp || id == kProtocolHttps) continue;
    if (protocol_url_scheme(id) == lower) return id;
  }
  for (Protocol id : {kProtocolHttp, kProtocolHttps}) {
    if (protocol_url_scheme(id) == lower) return id;
  }
  return std::nullopt;
}

}  // namespace quillon::core
