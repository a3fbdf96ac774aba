#include "gui/shell/quickconnect.hpp"

#include <gtest/gtest.h>

#include "core/protocol.hpp"
#include "core/server.hpp"

namespace quillon::gui {
namespace {

using core::LogonType;

struct Expect {
  std::string host;
  std::uint16_t port;
  core::Protocol protocol;
  std::string user;
  std::string password;
  LogonType logon;
  std::optional<std::string> path = std::nullopt;  // its display form
};

const std::string kAnon(core::kAnonymousPassword);

TEST(Quickconnect, AddressesAndWhatTheyBecome) {
  struct Case {
    QuickconnectFields fields;
    Expect expect;
  };
  const std::vector<Case> cases = {
      {{"ftp.example.org"},
       {"ftp.example.org", 21, core::kProtocolFtp, "anonymous", kAnon, LogonType::Anonymous}},
      {{"  host  "}, {"host", 21, core::kProtocolFtp, "anonymous", kAnon, LogonType::Anonymous}},
      {{"host", "", "", "22"},
       {"host", 22, core::kProtocolSftp, "anonymous", kAnon, LogonType::Anonymous}},
      {{"host", "", "", "990"},
       {"host", 990, core::kProtocolFtps, "anonymous", kAnon, LogonType::Anonymous}},
      {{"host", "", "", "+2121"},
       {"host", 2121, core::kProtocolFtp, "anonymous", kAnon, LogonType::Anonymous}},
      {{"host:22"}, {"host", 22, core::kProtocolSftp, "anonymous", kAnon, LogonType::Anonymous}},
      {{"sftp://host", "", "", "2222"},
       {"host", 2222, core::kProtocolSftp, "anonymous", kAnon, LogonType::Anonymous}},
      // A scheme is never overridden by the port.
      {{"ftp://host", "", "", "22"},
       {"host", 22, core::kProtocolFtp, "anonymous", kAnon, LogonType::Anonymous}},
      {{"SFTP://host"},
       {"host", 22, core::kProtocolSftp, "anonymous", kAnon, LogonType::Anonymous}},
      {{"ftps://host"},
       {"host", 990, core::kProtocolFtps, "anonymous", kAnon, LogonType::Anonymous}},
      {{"ftpes://host"},
       {"host", 21, core::kProtocolFtpes, "anonymous", kAnon, LogonType::Anonymous}},
      {{"s3://bucket.example"},
       {"bucket.example", 443, core::kProtocolS3, "anonymous", kAnon, LogonType::Anonymous}},
      // The address's port wins over the field's.
      {{"host:2121", "", "", "21"},
       {"host", 2121, core::kProtocolFtp, "anonymous", kAnon, LogonType::Anonymous}},
      {{"[::1]:2200"}, {"::1", 2200, core::kProtocolFtp, "anonymous", kAnon, LogonType::Anonymous}},
      {{"[fe80::1]"},
       {"fe80::1", 21, core::kProtocolFtp, "anonymous", kAnon, LogonType::Anonymous}},
      {{"fe80::1:22"},
       {"fe80::1:22", 21, core::kProtocolFtp, "anonymous", kAnon, LogonType::Anonymous}},
      {{"sftp://me@host"}, {"host", 22, core::kProtocolSftp, "me", "", LogonType::Ask}},
      {{"sftp://me@host", "", "typed"},
       {"host", 22, core::kProtocolSftp, "me", "typed", LogonType::Password}},
      {{"sftp://me:pw@host", "other", "typed"},
       {"host", 22, core::kProtocolSftp, "me", "pw", LogonType::Password}},
      {{"ftp://a@b:p%40ss@host"},
       {"host", 21, core::kProtocolFtp, "a@b", "p@ss", LogonType::Password}},
      {{"ftp://j%C3%B6rg@host"},
       {"host", 21, core::kProtocolFtp, "j\xc3\xb6rg", "", LogonType::Ask}},
      {{"host", "bob", ""}, {"host", 21, core::kProtocolFtp, "bob", "", LogonType::Ask}},
      {{"host", "anonymous", ""},
       {"host", 21, core::kProtocolFtp, "anonymous", kAnon, LogonType::Anonymous}},
      {{"host", "bob", "pw"}, {"host", 21, core::kProtocolFtp, "bob", "pw", LogonType::Password}},
      // An empty user name in the address takes the user field, else anonymous.
      {{"ftp://@host", "bob", "pw"},
       {"host", 21, core::kProtocolFtp, "bob", "pw", LogonType::Password}},
      {{"ftp://:pw@host"},
       {"host", 21, core::kProtocolFtp, "anonymous", kAnon, LogonType::Anonymous}},
      {{"host", "", "typed"},
       {"host", 21, core::kProtocolFtp, "anonymous", kAnon, LogonType::Anonymous}},
      {{"sftp://host/"},
       {"host", 22, core::kProtocolSftp, "anonymous", kAnon, LogonType::Anonymous}},
      {{"sftp://host/home/my%20dir"},
       {"host", 22, core::kProtocolSftp, "anonymous", kAnon, LogonType::Anonymous, "/home/my dir"}},
      {{"host/pub"},
       {"host", 21, core::kProtocolFtp, "anonymous", kAnon, LogonType::Anonymous, "/pub"}},
      {{"host", "", "", "00021"},
       {"host", 21, core::kProtocolFtp, "anonymous", kAnon, LogonType::Anonymous}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fields.host + " / " + c.fields.port);
    const auto target = quickconnect_parse(c.fields);
    ASSERT_TRUE(target) << target.error().text;
    EXPECT_EQ(target->server.host, c.expect.host);
    EXPECT_EQ(target->server.port, c.expect.port);
    EXPECT_EQ(target->server.protocol, c.expect.protocol);
    EXPECT_EQ(target->credentials.user, c.expect.user);
    EXPECT_EQ(target->credentials.password, c.expect.password);
    EXPECT_EQ(target->credentials.logon_type, c.expect.logon);
    EXPECT_EQ(target->path ? std::optional(core::server_path_display(*target->path)) : std::nullopt,
              c.expect.path);
    // Everything else is a new site's default.
    core::Server defaults;
    defaults.host = target->server.host;
    defaults.port = target->server.port;
    defaults.protocol = target->server.protocol;
    EXPECT_EQ(target->server, defaults);
  }
}

// A site's address, as the program writes it, parses back to the same protocol and port: the
// scheme and default port of every protocol row agree with the address parser.
TEST(Quickconnect, SiteAddressesRoundTripForEveryProtocol) {
  for (core::Protocol id = 0; id <= core::kProtocolMax; ++id) {
    SCOPED_TRACE(core::protocol_display_name(id));
    // The never-encrypted FTP writes "ftp://", which reads back as plain FTP.
    const core::Protocol expected = id == core::kProtocolInsecureFtp ? core::kProtocolFtp : id;
    for (const std::uint16_t port : {core::protocol_default_port(id), std::uint16_t{2121}}) {
      core::Site site;
      site.server.protocol = id;
      site.server.host = "files.example.org";
      site.server.port = port;
      site.credentials.logon_type = LogonType::Anonymous;
      const std::string url = core::server_url_text(site, false);
      EXPECT_TRUE(url.starts_with(std::string(core::protocol_url_scheme(id)) + "://")) << url;
      auto parsed = quickconnect_parse({url});
      ASSERT_TRUE(parsed.has_value()) << url;
      EXPECT_EQ(parsed->server.protocol, expected) << url;
      EXPECT_EQ(parsed->server.port, port) << url;
      EXPECT_EQ(parsed->server.host, "files.example.org") << url;
    }
  }
}

// A tab of a service whose server is a web address (a Swift auth URL) fills the bar with
// "swift://" and that address; opening it connects to the same service, address and port.
TEST(Quickconnect, AWebAddressHostReadsBackWhole) {
  for (const char* auth : {"http://127.0.0.1:8080/auth/v1.0", "https://swift.example.org/auth/v1.0",
                           "HTTPS://swift.example.org:8443/v3"}) {
    SCOPED_TRACE(auth);
    core::Site site;
    site.server.protocol = core::kProtocolSwift;
    site.server.host = auth;
    site.server.port = 8443;
    site.credentials.logon_type = LogonType::Password;
    site.credentials.user = "test:tester";
    QuickconnectFields fields;
    quickconnect_fill_from_recent(fields, site);
    EXPECT_EQ(fields.host, std::string("swift://") + auth);
    fields.password = "testing";
    auto parsed = quickconnect_parse(fields);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().text;
    EXPECT_EQ(parsed->server.protocol, core::kProtocolSwift);
    EXPECT_EQ(parsed->server.host, auth);
    EXPECT_EQ(parsed->server.port, 8443);
    EXPECT_EQ(parsed->credentials.user, "test:tester");
    EXPECT_FALSE(parsed->path);
  }
}

TEST(Quickconnect, RefusalsWithTheirTitles) {
  const std::string bad_port = "The port must be a number from 1 to 65535.";
  struct Case {
    QuickconnectFields fields;
    std::string_view title;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{"host", "", "", "0"}, kQuickconnectTitle, bad_port},
      {{"host", "", "", "65536"}, kQuickconnectTitle, bad_port},
      {{"host", "", "", "+"}, kQuickconnectTitle, bad_port},
      {{"host", "", "", "-"}, kQuickconnectTitle, bad_port},
      {{"host", "", "", "-21"}, kQuickconnectTitle, bad_port},
      // The port field is checked before the address.
      {{"bogus://host", "", "", "x"}, kQuickconnectTitle, bad_port},
      {{"host:0"}, kAddressErrorTitle, bad_port},
      {{"host:65536"}, kAddressErrorTitle, bad_port},
      {{"host:"}, kAddressErrorTitle, bad_port},
      {{"host:abc"}, kAddressErrorTitle, bad_port},
      {{"[::1]:"}, kAddressErrorTitle, bad_port},
      {{"[::1]:99999"}, kAddressErrorTitle, bad_port},
      {{"bogus://host"},
       kAddressErrorTitle,
       "Unknown protocol. Use ftp://, sftp://, ftps:// (implicit TLS) or ftpes:// (explicit TLS), "
       "or leave it out for FTP."},
      {{"[::1"}, kAddressErrorTitle, "The address starts with [ but has no closing ]."},
      {{"[::1]x"}, kAddressErrorTitle, "Only a colon and a port number can follow the closing ]."},
      {{""}, kAddressErrorTitle, "Enter a server address."},
      {{"   "}, kAddressErrorTitle, "Enter a server address."},
      {{"[]"}, kAddressErrorTitle, "Enter a server address."},
      {{":21"}, kAddressErrorTitle, "Enter a server address."},
      {{"sftp://me@/x"}, kAddressErrorTitle, "Enter a server address."},
      {{"host/a[b]"}, kAddressErrorTitle, "Couldn't read the path part of the address."},
      {{"host", " bob", ""},
       kQuickconnectTitle,
       "The user name starts or ends with a space. Check it and try again."},
      {{"ftp://bob%20@host"},
       kQuickconnectTitle,
       "The user name starts or ends with a space. Check it and try again."},
      {{"host", "bob", "   "},
       kQuickconnectTitle,
       "The password starts or ends with a space. Check it and try again."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fields.host + " / " + c.fields.port);
    const auto target = quickconnect_parse(c.fields);
    ASSERT_FALSE(target);
    EXPECT_EQ(target.error().title, c.title);
    EXPECT_EQ(target.error().text, c.text);
  }
}

TEST(Quickconnect, PortFieldIsCleanedEveryFrame) {
  EXPECT_EQ(quickconnect_clean_port("2a2b"), "22");
  EXPECT_EQ(quickconnect_clean_port("123456"), "12345");
  EXPECT_EQ(quickconnect_clean_port("+-"), "");
}

TEST(Quickconnect, PasswordInTheAddressMovesToTheMaskedField) {
  const std::vector<QuickconnectFields> inputs = {
      {"sftp://me:s%20cret@host:2222/x", "", "", ""},
      {"sftp://me:pw@host", "", "other", ""},
      {"ftp://a@b:p:w@host", "", "", ""},
      {"ftp://:pw@host", "bob", "typed", ""},
      {"ftp://me@host", "", "typed", ""},
  };
  for (QuickconnectFields fields : inputs) {
    SCOPED_TRACE(fields.host);
    const auto before = quickconnect_parse(fields);
    const std::string original = fields.host;
    quickconnect_hide_address_password(fields);
    const auto after = quickconnect_parse(fields);
    ASSERT_EQ(before.has_value(), after.has_value());
    if (before) {
      EXPECT_EQ(before->credentials, after->credentials);
      EXPECT_EQ(before->server, after->server);
    }
    if (original.find(":pw@") != std::string::npos && original.find("://:") == std::string::npos) {
      EXPECT_EQ(fields.host.find("pw"), std::string::npos);
      EXPECT_EQ(fields.password, "pw");
    }
  }
  QuickconnectFields fields{"sftp://me:s%20cret@host:2222/x", "", "", ""};
  quickconnect_hide_address_password(fields);
  EXPECT_EQ(fields.host, "sftp://me@host:2222/x");
  EXPECT_EQ(fields.password, "s cret");
}

TEST(Quickconnect, MaskedAddressAndRecentLabels) {
  EXPECT_EQ(mask_address_password("sftp://me:secret@host/x"), "sftp://me:****@host/x");
  EXPECT_EQ(mask_address_password("sftp://me@host"), "sftp://me@host");

  core::Site anonymous;
  anonymous.server.host = "ftp.example.org";
  anonymous.credentials.logon_type = LogonType::Anonymous;
  anonymous.credentials.user = "someone";
  EXPECT_EQ(recent_server_label(anonymous), "ftp://anonymous@ftp.example.org:21");
  core::Site v6;
  v6.server.host = "::1";
  v6.server.port = 2222;
  v6.server.protocol = core::kProtocolSftp;
  v6.credentials.logon_type = LogonType::Password;
  v6.credentials.user = "me";
  EXPECT_EQ(recent_server_label(v6), "sftp://me@[::1]:2222");
}

}  // namespace
}  // namespace quillon::gui
