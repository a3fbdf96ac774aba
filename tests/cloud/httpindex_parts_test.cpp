// The pieces of the HTTP folder listing that need no server: the base URL a typed address
// gives, the redirect rule that keeps requests on the site, the anchor pattern, character
// references, and which links of a page name children of the folder.
#include <gtest/gtest.h>

#include "core/protocol.hpp"
#include "engine/cloud/http_address.hpp"
#include "engine/cloud/httpindex/links.hpp"

namespace quillon::engine::cloud::testing {
namespace {

using httpindex::IndexLink;

// A port of 0 stands for no port setting, which leaves the choice to the typed address and then to
// the scheme.
core::Server address(std::string host, std::uint16_t port = 0) {
  core::Server server;
  server.protocol = core::kProtocolHttpIndex;
  server.host = std::move(host);
  server.port = port;
  return server;
}

TEST(HttpBaseUrl, AddressesGiveTheirBaseUrl) {
  struct Case {
    std::string host;
    std::uint16_t port;
    std::string scheme;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"  example.org  ", 0, "https", "https://example.org/"},
      {"HTTP://Example.ORG/pub/files", 0, "https", "http://example.org/pub/files/"},
      {"example.org/pub/files/", 0, "https", "https://example.org/pub/files/"},
      {"example.org//pub/files", 0, "https", "https://example.org/pub/files/"},
      {"example.org/pub//files", 0, "https", "https://example.org/pub//files/"},
      {"example.org/a/b?x=1#top", 0, "https", "https://example.org/a/b/"},
      {"example.org////", 0, "https", "https://example.org/"},
      {"example.org/a b/%41", 0, "https", "https://example.org/a%20b/%41/"},
      {"example.org", 8080, "https", "https://example.org:8080/"},
      {"example.org", 80, "https", "https://example.org/"},
      {"example.org", 443, "http", "http://example.org/"},
      {"example.org:9000/x", 8080, "https", "https://example.org:9000/x/"},
      {"example.org:443", 8080, "https", "https://example.org:8080/"},
      {"user:pw@[::1]:81/p", 0, "http", "http://user:pw@[::1]:81/p/"},
      {"127.0.0.1", 0, "http", "http://127.0.0.1/"},
  };
  for (const auto& c : cases) {
    auto url = parse_http_base_url(address(c.host, c.port), c.scheme);
    // Ends the test here on a refusal, since the next line reads the value.
    ASSERT_TRUE(url) << c.host << ": " << url.error();
    EXPECT_EQ(*url, c.expected) << c.host;
  }
}

TEST(HttpBaseUrl, RefusedAddressesSaySo) {
  EXPECT_EQ(parse_http_base_url(address("ftp://example.org"), "https").error(),
            "Only http:// and https:// addresses can be used, not ftp://");
  EXPECT_EQ(parse_http_base_url(address("://example.org"), "https").error(),
            "Only http:// and https:// addresses can be used, not ://");
  EXPECT_EQ(parse_http_base_url(address("ftp://"), "https").error(),
            "Only http:// and https:// addresses can be used, not ftp://");
  EXPECT_EQ(parse_http_base_url(address("https://"), "https").error(), "Enter the server address.");
  const auto bad = parse_http_base_url(address(" exa mple.org"), "https");
  ASSERT_FALSE(bad);
  // The address is quoted as typed, with its leading space, hence the two spaces in the expected
  // text. Only the start is compared, because the reason after the colon comes from the URL
  // parser.
  EXPECT_TRUE(bad.error().starts_with("Invalid server address  exa mple.org: ")) << bad.error();
}

// previous_hops counts the redirects already followed, so 9 still allows the tenth and 10 refuses
// the eleventh. Leaving the origin gives Stop, where the redirect itself becomes the answer,
// whereas too many hops give Fail with an error text.
TEST(HttpBaseUrl, RedirectsStayWithinTheOriginForTenHops) {
  const RedirectPolicy policy = index_redirect_policy();
  const auto decide = [&](bool same_origin, std::size_t previous) {
    RedirectHop hop;
    hop.status = 302;
    hop.previous_hops = previous;
    hop.same_origin = same_origin;
    return policy.decide(hop).action;
  };
  using Action = RedirectDecision::Action;
  EXPECT_EQ(decide(true, 0), Action::Follow);
  EXPECT_EQ(decide(false, 0), Action::Stop);
  EXPECT_EQ(decide(true, 9), Action::Follow);
  EXPECT_EQ(decide(true, 10), Action::Fail);
  RedirectHop eleventh;
  eleventh.previous_hops = 10;
  EXPECT_EQ(policy.decide(eleventh).error, "too many redirects");
}

// This rule compares the two URLs itself: host names without regard to case, and a missing port as
// the default port of the scheme, so https with :443 equals https without it. Unlike the folder
// listing's policy, it answers Stop at the hop limit too.
TEST(IcloudRedirectRule, FollowsOnlyWithinOneSchemeHostAndPortForNineHops) {
  using Action = RedirectDecision::Action;
  struct Case {
    const char* from;
    const char* to;
    std::size_t previous;
    Action expected;
  };
  const Case cases[] = {
      {"https://p1.icloud.com/a", "https://p1.icloud.com:443/b?x=1#f", 0, Action::Follow},
      {"https://p1.icloud.com:443/a", "https://P1.iCloud.com/b", 0, Action::Follow},
      {"https://p1.icloud.com/a", "https://p2.icloud.com/a", 0, Action::Stop},
      {"https://p1.icloud.com/a", "http://p1.icloud.com/a", 0, Action::Stop},
      {"https://p1.icloud.com/a", "https://p1.icloud.com:8443/a", 0, Action::Stop},
      {"http://h/a", "http://h:80/b", 0, Action::Follow},
      {"wss://h/a", "wss://h:443/b", 0, Action::Follow},
      {"ftp://h/a", "ftp://h:21/b", 0, Action::Follow},
      {"https://h/a", "https://h/b", 8, Action::Follow},  // the tenth address is requested
      {"https://h/a", "https://h/b", 9, Action::Stop},    // ten already requested
      {"", "https://h/b", 0, Action::Stop},               // nothing requested yet
      {"https://h/a", "not a url", 0, Action::Stop},
  };
  const RedirectPolicy policy = icloud_redirect_policy();
  for (const Case& c : cases) {
    RedirectHop hop;
    hop.status = 302;
    hop.from_url = c.from;
    hop.to_url = c.to;
    hop.previous_hops = c.previous;
    // The rule is asked directly and through the policy, so a policy that were built on some other
    // rule would show up here.
    EXPECT_EQ(icloud_redirect_rule(hop).action, c.expected) << c.from << " -> " << c.to;
    EXPECT_EQ(policy.decide(hop).action, c.expected) << c.from << " -> " << c.to;
  }
}

// Quotes may be double, single or absent, spaces may surround the "=", and values may run over a
// line break. The tag name must be exactly "a", which leaves out abbr and link. One value is taken
// for each anchor, the first that follows "href=", so the last anchor gives "x" from its data-href
// and not "y".
TEST(IndexLinkPattern, FindsTheHrefOfAnchorsOnly) {
  const std::string page =
      "<A HREF=file.txt>a</A>\n"
      "<a class=\"x\" href = 'file.txt'>b</a>\n"
      "<a href=\"file.txt\">c</a>\n"
      "<a href=\"\">empty</a>\n"
      "<abbr href=\"no1\"></abbr><link href=\"no2\">\n"
      "<a\n  title=\"t\"\n  href=\"multi\nline\">d</a>\n"
      "<a data-href=\"x\" href=\"y\">e</a>";
  EXPECT_EQ(httpindex::index_page_hrefs(page),
            (std::vector<std::string>{"file.txt", "file.txt", "file.txt", "", "multi\nline", "x"}));
}

// What can't be decoded stays as it was written. That holds for names outside the lower-case five,
// for surrogates such as D800, for values above 10FFFF, and for 4294967296, which is 2 to the
// power 32 and would become 0 if it wrapped in 32 bits. In "&#0000000038;" the ";" is the
// thirteenth byte. In "&&amp;" the first "&" is kept and the second one starts the reference.
TEST(IndexLinkPattern, CharacterReferencesAreDecoded) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"a&amp;b", "a&b"},
      {"a&#38;b", "a&b"},
      {"a&#x26;b", "a&b"},
      {"a&#X26;b", "a&b"},
      {"&lt;&gt;&quot;&apos;", "<>\"'"},
      {"a&nbsp;b", "a&nbsp;b"},
      {"a&AMP;b", "a&AMP;b"},
      {"&#233;", "\xC3\xA9"},
      {"&#xD800;", "&#xD800;"},
      {"&#x110000;", "&#x110000;"},
      {"&#4294967296;", "&#4294967296;"},
      {"&#+38;", "&"},
      {"&#;", "&#;"},
      {"&amp", "&amp"},
      {"&#0000000038;", "&#0000000038;"},  // the ";" lies beyond the 12-byte window
      {"&&amp;", "&&"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(httpindex::decode_character_references(c.text), c.expected) << c.text;
  }
}

// Names are judged after percent-decoding, so "a%2Fb" and "..%2f..%2fetc" are refused for the
// separators they turn into. A repeated link gives one entry, but "x" and "x/" differ in kind and
// both stay. A fragment is cut off, giving "name", yet a "?" anywhere refuses the link, even
// inside the fragment of "f.txt#a?b". The byte FF is not valid UTF-8 and becomes the replacement
// character. An absolute URL counts only with the same scheme, host and port.
TEST(IndexLinks, OnlyDirectChildrenOfTheFolderAreKept) {
  const std::string page =
      "<a href=\"../\">Parent</a>"
      "<a href=\"?C=N;O=D\">Name</a>"
      "<a href=\"./\">self</a><a href=\"#top\">top</a>"
      "<a href=\"/\">root</a><a href=\"/other/x\">elsewhere</a>"
      "<a href=\"a%20b.txt\">1</a>"
      "<a href=\"a%20b.txt\"><img></a>"
      "<a href=\"sub/\">2</a>"
      "<a href=\"x\">3</a><a href=\"x/\">4</a>"
      "<a href=\"sub/x\">deep</a><a href=\"sub//\">doubled</a>"
      "<a href=\"a%2Fb\">encoded separator</a><a href=\"%2e%2e/\">dots</a>"
      "<a href=\"..%2f..%2fetc\">up</a><a href=\"a%5Cb\">backslash</a><a href=\"a%00b\">nul</a>"
      "<a href=\"x\\y\">backslash typed</a>"
      "<a href=\"R&amp;D.txt\">5</a>"
      "<a href=\"name#part\">6</a>"
      "<a href=\"bad%ff.txt\">7</a>"
      "<a href=\"caf\xC3\xA9 1.txt\">8</a>"
      "<a href=\"/pub/abs.txt\">9</a>"
      "<a href=\"http://example.org/pub/same-origin.txt\">10</a>"
      "<a href=\"https://example.org/pub/other-scheme.txt\">no</a>"
      "<a href=\"http://example.org:81/pub/other-port.txt\">no</a>"
      "<a href=\"http://example.net/pub/other-host.txt\">no</a>"
      "<a href=\"q.txt?download=1\">no</a><a href=\"f.txt#a?b\">no</a>"
      "<a href=\"javascript:alert(1)\">no</a>";
  EXPECT_EQ(httpindex::index_page_links(page, "http://example.org/pub/"),
            (std::vector<IndexLink>{{"a b.txt", false},
                                    {"sub", true},
                                    {"x", false},
                                    {"x", true},
                                    {"R&D.txt", false},
                                    {"name", false},
                                    {"bad\xEF\xBF\xBD.txt", false},
                                    {"caf\xC3\xA9 1.txt", false},
                                    {"abs.txt", false},
                                    {"same-origin.txt", false}}));
}

// A row with six-digit numbers takes 75 bytes, so ten million bytes hold more than 130,000 links.
// Work that grew with the square of the page size would make this test stand out by its running
// time.
TEST(IndexLinks, ALargePageIsReadInOnePass) {
  std::string page;
  for (int i = 0; page.size() < 10'000'000; ++i) {
    page +=
        fmt::format("<tr><td><a href=\"file-{}.bin\">file-{}.bin</a></td><td>1K</td></tr>\n", i, i);
  }
  const auto links = httpindex::index_page_links(page, "https://example.org/");
  // Also keeps front() and back() below from being called on an empty list.
  ASSERT_GT(links.size(), 100'000u);
  EXPECT_EQ(links.front().name, "file-0.bin");
  // The last name carries the index of the last row, so it matches the count only if no link was
  // dropped or merged on the way.
  EXPECT_EQ(links.back().name, fmt::format("file-{}.bin", links.size() - 1));
}

}  // namespace
}  // namespace quillon::engine::cloud::testing
