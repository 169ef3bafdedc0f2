// Addresses parsed as web engines parse them: the decisions of the navigation guard and the HTTP
// scope are only sound if this parse agrees with the engine's and libcurl's connection.
#include "shell/url.h"

#include <gtest/gtest.h>

namespace tolvy::shell {
namespace {

TEST(ParseUrl, NormalisesSchemeHostPortAndPath) {
  struct Case {
    const char* input;
    const char* href;
    const char* host;  // nullptr: no authority
  };
  const Case cases[] = {
      {"HTTPS://Example.COM/A/b", "https://example.com/A/b", "example.com"},
      {"http://example.com", "http://example.com/", "example.com"},
      {"http://example.com:80/x", "http://example.com/x", "example.com"},
      {"https://example.com:8443/x", "https://example.com:8443/x", "example.com"},
      {"  http://example.com/\t\n ", "http://example.com/", "example.com"},
      {"http://ex\tample.com/", "http://example.com/", "example.com"},
      // Userinfo ends at the last "@": the host is what follows it.
      {"http://localhost:1@evil.example/", "http://localhost:1@evil.example/", "evil.example"},
      {"http://user:p@ss@evil.example/", "http://user:p%40ss@evil.example/", "evil.example"},
      {"http://127.0.0.1.evil.example/", "http://127.0.0.1.evil.example/",
       "127.0.0.1.evil.example"},
      // Backslashes are slashes in the special schemes.
      {"http://localhost\\@evil.example/", "http://localhost/@evil.example/", "localhost"},
      {"https:\\\\example.com\\a", "https://example.com/a", "example.com"},
      {"http:example.com/x", "http://example.com/x", "example.com"},
      // IPv4 in its every written form, and what only looks like one.
      {"http://127.1/", "http://127.0.0.1/", "127.0.0.1"},
      {"http://0x7f.0.0.1/", "http://127.0.0.1/", "127.0.0.1"},
      {"http://2130706433/", "http://127.0.0.1/", "127.0.0.1"},
      {"http://0177.0.0.1/", "http://127.0.0.1/", "127.0.0.1"},
      {"http://127.0.0.1./", "http://127.0.0.1/", "127.0.0.1"},
      {"http://%31%32%37.0.0.1/", "http://127.0.0.1/", "127.0.0.1"},
      {"http://[0:0::1]:8080/", "http://[::1]:8080/", "[::1]"},
      {"http://[::ffff:127.0.0.1]/", "http://[::ffff:7f00:1]/", "[::ffff:7f00:1]"},
      {"http://[2001:db8:0:0:1:0:0:1]/", "http://[2001:db8::1:0:0:1]/", "[2001:db8::1:0:0:1]"},
      // International names in their ASCII form, mapped as browsers map them.
      {"http://ＬＯＣＡＬＨＯＳＴ/", "http://localhost/", "localhost"},
      {"https://bücher.example/", "https://xn--bcher-kva.example/", "xn--bcher-kva.example"},
      {"http://localhost./", "http://localhost./", "localhost."},
      // Dot segments go; unsafe characters are encoded.
      {"http://h/a/./b/../c", "http://h/a/c", "h"},
      {"http://h/a/%2e%2E/b", "http://h/b", "h"},
      {"http://h/a b?c d#e f", "http://h/a%20b?c%20d#e%20f", "h"},
      {"http://h/?q='x'", "http://h/?q=%27x%27", "h"},
      // Schemes without hosts of their own.
      {"mailto:Help@Tolvy.app", "mailto:Help@Tolvy.app", nullptr},
      {"data:text/html,<p>1</p>", "data:text/html,<p>1</p>", nullptr},
      {"about:blank", "about:blank", nullptr},
      {"blob:tolvy://localhost/5e1d", "blob:tolvy://localhost/5e1d", nullptr},
      {"tolvy://LOCALHOST/index.html#overlay=%41", "tolvy://localhost/index.html#overlay=%41",
       "localhost"},
      {"file:///etc/passwd", "file:///etc/passwd", ""},
      {"file://localhost/etc/hosts", "file:///etc/hosts", ""},
  };
  for (const Case& c : cases) {
    Result<Url> url = parse_url(c.input);
    ASSERT_TRUE(url.ok()) << c.input << ": " << url.error();
    EXPECT_EQ(url->href(), c.href) << c.input;
    if (c.host == nullptr) {
      EXPECT_FALSE(url->host.has_value()) << c.input;
    } else {
      EXPECT_EQ(url->host.value_or("<none>"), c.host) << c.input;
    }
  }
}

TEST(ParseUrl, RefusesWhatNoEngineWouldLoad) {
  for (const char* input : {
           "",
           "example.com/no-scheme",
           "http://",
           "http://exa mple.com/",
           "http://a<b/",
           "http://example.com:65536/",
           "http://example.com:8o/",
           "http://256.0.0.1/",
           "http://1.2.3.4.5/",
           "http://0x100000000/",
           "http://[::1/",
           "http://[1:2:3:4:5:6:7:8:9]/",
           "http://[::1]x/",
           "http://%zz.example/%",
           "http://xn--a.example/",
       }) {
    EXPECT_FALSE(parse_url(input).ok()) << input;
  }
}

TEST(ParseUrl, ResolvesRedirectsAgainstTheRequest) {
  Result<Url> base = parse_url("https://api.example.com/v1/items?page=2");
  ASSERT_TRUE(base.ok());
  struct Case {
    const char* location;
    const char* href;
  };
  const Case cases[] = {
      {"https://other.example/x", "https://other.example/x"},
      {"//cdn.example/y", "https://cdn.example/y"},
      {"/root", "https://api.example.com/root"},
      {"next", "https://api.example.com/v1/next"},
      {"../up", "https://api.example.com/up"},
      {"?page=3", "https://api.example.com/v1/items?page=3"},
      {"#part", "https://api.example.com/v1/items?page=2#part"},
      {"http:elsewhere", "http://elsewhere/"},
  };
  for (const Case& c : cases) {
    Result<Url> url = parse_url(c.location, &*base);
    ASSERT_TRUE(url.ok()) << c.location << ": " << url.error();
    EXPECT_EQ(url->href(), c.href) << c.location;
  }
}

}  // namespace
}  // namespace tolvy::shell
