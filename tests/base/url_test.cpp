#include "base/url.h"

#include <gtest/gtest.h>

namespace nuvelo {
namespace {

TEST(Url, ReadsAbsoluteUrlsTheWayBrowsersDo) {
  const struct {
    std::string in;
    std::string href, host, path;
    std::optional<std::string> origin;
  } cases[] = {
      {"https://App.Nuvelo.IO", "https://app.nuvelo.io/", "app.nuvelo.io", "/", "https://app.nuvelo.io"},
      {"HTTPS://app.nuvelo.io:443/login?next=%2F#top", "https://app.nuvelo.io/login?next=%2F#top",
       "app.nuvelo.io", "/login", "https://app.nuvelo.io"},
      {"http://127.0.0.1:8080/desktop/login?token=a+b/c", "http://127.0.0.1:8080/desktop/login?token=a+b/c",
       "127.0.0.1", "/desktop/login", "http://127.0.0.1:8080"},
      // Dot segments and backslashes are resolved before anyone sees the path.
      {"https://h/a/../login", "https://h/login", "h", "/login", "https://h"},
      {"https://h/a/%2E%2e/login", "https://h/login", "h", "/login", "https://h"},
      {"https:\\\\h\\x\\..\\login", "https://h/login", "h", "/login", "https://h"},
      {"https://h/login/.", "https://h/login/", "h", "/login/", "https://h"},
      {"https://h/a/..", "https://h/", "h", "/", "https://h"},
      // Leading and trailing blanks go, tabs and line breaks inside are dropped.
      {"  https://h/lo\tg\nin  ", "https://h/login", "h", "/login", "https://h"},
      // Hosts are lower case, percent-decoded, and numbers are IPv4 addresses in any browser form.
      {"https://ACCOUNTS%2Egoogle.com/", "https://accounts.google.com/", "accounts.google.com", "/",
       "https://accounts.google.com"},
      {"http://0x7f.1:80/", "http://127.0.0.1/", "127.0.0.1", "/", "http://127.0.0.1"},
      {"http://2130706433/", "http://127.0.0.1/", "127.0.0.1", "/", "http://127.0.0.1"},
      {"http://[::1]:5000/x", "http://[::1]:5000/x", "[::1]", "/x", "http://[::1]:5000"},
      // Credentials are not part of the host.
      {"https://user:pw@evil.example@accounts.google.com/",
       "https://user:pw%40evil.example@accounts.google.com/", "accounts.google.com", "/",
       "https://accounts.google.com"},
      // Spaces and quotes in the path are encoded, as the web view would send them.
      {"https://h/a b\"c", "https://h/a%20b%22c", "h", "/a%20b%22c", "https://h"},
      // A host name, a colon and a port without a scheme reads the host name as the scheme.
      {"localhost:8080", "localhost:8080", "", "8080", std::nullopt},
      {"foo://Host/Path", "foo://Host/Path", "Host", "/Path", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto url = parse_url(c.in);
    ASSERT_TRUE(url) << c.in;
    EXPECT_EQ(url->href(), c.href) << c.in;
    EXPECT_EQ(url->host.value_or(""), c.host) << c.in;
    EXPECT_EQ(url->path, c.path) << c.in;
    EXPECT_EQ(url->origin(), c.origin) << c.in;
  }
}

// A URL without a host whose path begins with an empty segment is written with "/." before the path, so that
// reading the text back does not take the segment after "//" for a host.
TEST(Url, HostlessPathThatStartsWithTwoSlashesKeepsItsMarker) {
  const struct {
    const char* in;
    const char* href;
    const char* path;
  } cases[] = {
      {"web+x:/.//evil.example/p", "web+x:/.//evil.example/p", "//evil.example/p"},
      {"web+x:/..//evil.example/p", "web+x:/.//evil.example/p", "//evil.example/p"},
      {"web+x:/a/..//evil.example", "web+x:/.//evil.example", "//evil.example"},
      {"web+x:/%2e//x", "web+x:/.//x", "//x"},
      {"web+x:/a//b", "web+x:/a//b", "/a//b"},
      {"web+x://h//p", "web+x://h//p", "//p"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const auto url = parse_url(c.in);
    ASSERT_TRUE(url);
    EXPECT_EQ(url->path, c.path);
    EXPECT_EQ(url->href(), c.href);
    const auto again = parse_url(url->href());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->host, url->host);
    EXPECT_EQ(again->path, url->path);
    EXPECT_EQ(again->href(), url->href());
  }
}

// A host of a non-special scheme may not hold a space or NUL (it would read back as another host); other controls
// and DEL are percent-encoded.
TEST(Url, OpaqueHostRefusesSpaceAndNul) {
  for (const std::string& in : {std::string("web+x://a b/p"), std::string("htp://      :"), std::string("web+x:// /"),
                               std::string("web+x://a\0b/", 13), std::string("htps://p \0  :", 14)})
    EXPECT_FALSE(parse_url(in)) << in;
  const auto url = parse_url("web+x://a\x01" "b\x7F/p");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->host, "a%01b%7F");
  EXPECT_EQ(url->href(), "web+x://a%01b%7F/p");
}

TEST(Url, RefusesWhatIsNotAnAbsoluteUrl) {
  for (const std::string in :
       {"", "   ", "app.nuvelo.io", "/desktop/login?token=x", "127.0.0.1:8080", "1http://h/", "https://",
        "https:///", "https://h:99999/", "https://h:8a/", "https://a b/", "https://h%2Fx/",
        "http://1.2.3.4.5/", "http://256.1.1.1/", "http://[::1/", "http://[::1]x/", "https://user@/"}) {
    EXPECT_FALSE(parse_url(in)) << in;
  }
}

TEST(Url, QueryAndFragmentAreNotPartOfThePath) {
  const auto url = parse_url("https://h/login?x=1/../y#/frag?z");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->path, "/login");
  EXPECT_EQ(url->query, "x=1/../y");
  EXPECT_EQ(url->fragment, "/frag?z");
}

}  // namespace
}  // namespace nuvelo
