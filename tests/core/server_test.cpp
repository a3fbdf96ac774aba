#include "core/server.hpp"

#include <gtest/gtest.h>

namespace quillon::core {
namespace {

Server server_at(Protocol protocol, std::string host, std::uint16_t port) {
  Server server;
  server.protocol = protocol;
  server.host = std::move(host);
  server.port = port;
  return server;
}

TEST(ServerRecord, NewRecordDefaults) {
  const Site site;
  EXPECT_EQ(site.server.protocol, kProtocolFtp);
  EXPECT_EQ(site.server.port, 21);
  EXPECT_EQ(site.server.server_type, ServerType::Detect);
  EXPECT_EQ(site.server.pasv_mode, PasvMode::Default);
  EXPECT_EQ(site.server.encoding.kind, EncodingKind::Auto);
  EXPECT_EQ(site.server.max_connections, 0);
  EXPECT_FALSE(site.server.bypass_proxy);
  EXPECT_EQ(site.credentials.logon_type, LogonType::Anonymous);
  EXPECT_EQ(site.colour, 0);
  EXPECT_FALSE(site.bookmark.remote_dir.has_value());
}

TEST(ServerRecord, ColourNames) {
  const char* names[] = {"None", "Red", "Green", "Blue", "Yellow", "Cyan", "Magenta", "Orange"};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(site_colour_name(i), names[i]);
  EXPECT_EQ(site_colour_name(8), "");
  EXPECT_EQ(site_colour_name(-1), "");
}

TEST(Credentials, DefaultAndLogonTypeChanges) {
  const Credentials fresh = credentials_default();
  EXPECT_EQ(fresh.user, "anonymous");
  EXPECT_EQ(fresh.password, kAnonymousPassword);
  EXPECT_EQ(kAnonymousPassword.size(), 21u);
  EXPECT_NE(kAnonymousPassword.find('@'), std::string_view::npos);
  EXPECT_EQ(fresh.logon_type, LogonType::Anonymous);
  EXPECT_TRUE(fresh.account.empty() && fresh.key_file.empty());
  EXPECT_FALSE(fresh.encrypted_password.has_value());
  EXPECT_TRUE(fresh.secret_parameters.empty());

  Credentials c;
  c.user = "me";
  c.password = "pw";
  c.account = "acct";
  credentials_set_logon_type(c, LogonType::Account);
  EXPECT_EQ(c.account, "acct");
  EXPECT_EQ(c.user, "me");
  credentials_set_logon_type(c, LogonType::Password);
  EXPECT_EQ(c.account, "");
  EXPECT_EQ(c.user, "me");
  EXPECT_EQ(c.password, "pw");
  EXPECT_EQ(c.logon_type, LogonType::Password);
  c.account = "acct";
  credentials_set_logon_type(c, LogonType::Anonymous);
  EXPECT_EQ(c.user, "anonymous");
  EXPECT_EQ(c.password, kAnonymousPassword);
  EXPECT_EQ(c.account, "");
}

TEST(ExtraSettings, StoredValueThenFieldDefaultThenEmpty) {
  Server s3 = server_at(kProtocolS3, "h", 443);
  EXPECT_EQ(server_get_extra_setting(s3, "region"), "us-east-1");
  server_set_extra_setting(s3, "region", "eu-west-1");
  EXPECT_EQ(server_get_extra_setting(s3, "region"), "eu-west-1");
  server_set_extra_setting(s3, "region", "");
  EXPECT_FALSE(s3.extra_settings.contains("region"));
  EXPECT_EQ(server_get_extra_setting(s3, "region"), "us-east-1");
  server_set_extra_setting(s3, "region", "");  // removing an absent key is harmless
  EXPECT_EQ(server_get_extra_setting(s3, "no_such_key"), "");

  // An empty value stored some other way still wins over the default.
  s3.extra_settings["region"] = "";
  EXPECT_EQ(server_get_extra_setting(s3, "region"), "");

  // Keys and values are stored unchanged; keys are case-sensitive.
  server_set_extra_setting(s3, " Bucket ", "  a b ");
  EXPECT_EQ(server_get_extra_setting(s3, " Bucket "), "  a b ");
  EXPECT_EQ(server_get_extra_setting(s3, "REGION"), "");

  // Backends may keep keys no field declares; FTP has no fields at all.
  Server ftp = server_at(kProtocolFtp, "h", 21);
  server_set_extra_setting(ftp, "own_key", "v");
  EXPECT_EQ(server_get_extra_setting(ftp, "own_key"), "v");
  EXPECT_EQ(server_get_extra_setting(ftp, "region"), "");
}

TEST(ExtraSettings, ChunkSizeDefaultsDifferPerService) {
  EXPECT_EQ(server_get_extra_setting(server_at(kProtocolS3, "", 443), "chunk_size"), "5");
  EXPECT_EQ(server_get_extra_setting(server_at(kProtocolStorj, "", 443), "chunk_size"), "64");
  EXPECT_EQ(server_get_extra_setting(server_at(kProtocolSwift, "", 443), "chunk_size"), "5120");
}

TEST(AddressText, DefaultPortLeftOut) {
  struct Case {
    Protocol protocol;
    const char* host;
    std::uint16_t port;
    const char* without_port;
    const char* with_port;
  };
  const Case cases[] = {
      {kProtocolSftp, "::1", 22, "[::1]", "[::1]:22"},
      {kProtocolFtp, "example", 21, "example", "example:21"},
      {kProtocolFtp, "example", 2121, "example:2121", "example:2121"},
      {kProtocolFtps, "example", 21, "example:21", "example:21"},
      {kProtocolFtps, "example", 990, "example", "example:990"},
      {kProtocolHttpIndex, "example", 443, "example", "example:443"},
      {kProtocolWebDav, "example", 80, "example", "example:80"},
      {kProtocolWebDavs, "example", 80, "example:80", "example:80"},
      {kProtocolSmb, "fe80::1", 445, "[fe80::1]", "[fe80::1]:445"},
      {kProtocolHdfs, "nn", 9870, "nn", "nn:9870"},
      {kProtocolFtp, "", 21, "", ":21"},
      {kProtocolUnknown, "h", 21, "h", "h:21"},
      // A web address names its own port; the server's goes in only where it names none.
      {kProtocolS3, "http://127.0.0.1:46900", 443, "http://127.0.0.1:46900",
       "http://127.0.0.1:46900"},
      {kProtocolS3, "HTTPS://s3.example.org", 443, "HTTPS://s3.example.org",
       "HTTPS://s3.example.org"},
      {kProtocolS3, "http://10.0.0.1", 9000, "http://10.0.0.1:9000", "http://10.0.0.1:9000"},
      {kProtocolSwift, "https://swift.example.org/auth/v1.0", 8443,
       "https://swift.example.org:8443/auth/v1.0", "https://swift.example.org:8443/auth/v1.0"},
      {kProtocolSwift, "http://[::1]:8080/auth/v1.0", 443, "http://[::1]:8080/auth/v1.0",
       "http://[::1]:8080/auth/v1.0"},
  };
  for (const auto& c : cases) {
    const Server server = server_at(c.protocol, c.host, c.port);
    EXPECT_EQ(gui_tab_address_text(server, false), c.without_port) << c.host << ' ' << c.port;
    EXPECT_EQ(gui_tab_address_text(server, true), c.with_port) << c.host << ' ' << c.port;
  }
}

TEST(UrlText, UserPartFollowsProtocolAndLogonType) {
  Site site;
  site.server = server_at(kProtocolSftp, "example", 22);
  site.credentials.user = "a b";
  site.credentials.password = "p@ss:w/rd";
  site.credentials.logon_type = LogonType::Password;
  EXPECT_EQ(server_url_text(site, false), "sftp://a%20b@example");
  EXPECT_EQ(server_url_text(site, true), "sftp://a%20b:p%40ss%3Aw%2Frd@example");

  site.credentials.password.clear();
  EXPECT_EQ(server_url_text(site, true), "sftp://a%20b@example");

  site.credentials.user.clear();
  EXPECT_EQ(server_url_text(site, false), "sftp://@example");  // an empty user still shows

  site.credentials.user = "u";
  site.credentials.logon_type = LogonType::Anonymous;
  EXPECT_EQ(server_url_text(site, true), "sftp://example");

  site.credentials.logon_type = LogonType::KeyFile;
  site.server.host = "::1";
  site.server.port = 2222;
  EXPECT_EQ(server_url_text(site, false), "sftp://u@[::1]:2222");

  site.server.protocol = kProtocolUnknown;
  site.server.port = 21;
  EXPECT_EQ(server_url_text(site, false), "://u@[::1]");
}

TEST(UrlText, NoUserPartForBrowserSignInOrServicesWithoutUser) {
  Site site;
  site.credentials.user = "someone";
  site.credentials.password = "secret";
  site.credentials.logon_type = LogonType::Password;
  struct Case {
    Protocol protocol;
    const char* host;
    const char* expected;
  };
  const Case cases[] = {
      {kProtocolDropbox, "api.dropboxapi.com", "dropbox://api.dropboxapi.com"},
      {kProtocolGcs, "h", "gs://h"},
      {kProtocolOneDrive, "h", "onedrive://h"},
      {kProtocolBox, "h", "box://h"},
      {kProtocolPCloud, "h", "pcloud://h"},  // oauth
      {kProtocolStorj, "h", "storj://h"},    // asks no user
      {kProtocolHuaweiDrive, "h", "huaweidrive://h"},
      {kProtocolB2, "h", "b2://someone:secret@h"},  // 17 is not one of the browser services
      {kProtocolS3, "h", "s3://someone:secret@h"},
      {kProtocolWebDav, "h", "dav://someone:secret@h:443"},
  };
  for (const auto& c : cases) {
    site.server = server_at(c.protocol, c.host, 443);
    EXPECT_EQ(server_url_text(site, true), c.expected) << c.protocol;
  }
}

}  // namespace
}  // namespace quillon::core
