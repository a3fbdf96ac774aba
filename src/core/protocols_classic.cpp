// The classic file-transfer protocols: FTP and its TLS forms, SFTP, HTTP(S) and SMB, and
// the row of the unknown protocol.
#include <array>

#include "core/detail/protocol_rows.hpp"

namespace quillon::core::detail {
namespace {

constexpr LogonType kLogonFtp[] = {L::Anonymous, L::Password, L::Ask, L::Interactive, L::Account};
constexpr LogonType kLogonSftp[] = {L::Anonymous, L::Password, L::Ask, L::Interactive, L::KeyFile};

constexpr SiteField kSmbFields[] = {
    text("domain", "Domain:", "WORKGROUP")
        .hint("Windows domain of the account. You can also type DOMAIN\\user or user@domain as "
              "the user name."),
};

constexpr ProtocolRow kClassicRows[] = {
    row(kProtocolUnknown, {"Unknown", "Unknown", ""}, 21, kLogonPasswordAsk),
    row(kProtocolFtp, {"FTP", "FTP", "ftp"}, 21, kLogonFtp),
    row(kProtocolSftp, {"SFTP", "SFTP (over SSH)", "sftp"}, 22, kLogonSftp),
    row(kProtocolHttp, {"HTTP", "HTTP", "http"}, 80, kLogonPasswordAsk),
    row(kProtocolFtps, {"FTPS", "FTP over TLS (implicit)", "ftps"}, 990, kLogonFtp),
    row(kProtocolFtpes, {"FTPES", "FTP over TLS (explicit)", "ftpes"}, 21, kLogonFtp),
    row(kProtocolHttps, {"HTTPS", "HTTPS", "https"}, 443, kLogonPasswordAsk),
    // Shares "ftp" with kProtocolFtp; the URL parser gives the lower id.
    row(kProtocolInsecureFtp, {"FTP", "FTP (never encrypted)", "ftp"}, 21, kLogonFtp),
    row(kProtocolSmb, {"SMB", "SMB (Windows file sharing)", "smb"},
        Service("Windows file sharing (SMB 2 and 3). Enter the server's name or address and "
                "your Windows user name and password.",
                kSmbFields)
            .port(445)
            .logons(kLogonPasswordAskAnonymous)),
};

}  // namespace

std::span<const ProtocolRow> classic_protocol_rows() { return kClassicRows; }

}  // namespace quillon::core::detail
