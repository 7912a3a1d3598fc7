#include "netutil/url.h"

#include <gtest/gtest.h>

#include "base/encoding.h"

namespace qel::netutil {
namespace {

TEST(ParseURL, Parts) {
  auto u = ParseURL("HTTPS://user:p%40ss@Example.com:8443/a%20b/c?x=1&y=2#frag");
  ASSERT_TRUE(u) << u.error().Message();
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->host, "Example.com:8443");
  EXPECT_EQ(u->Hostname(), "Example.com");
  EXPECT_EQ(u->Port(), "8443");
  ASSERT_TRUE(u->user);
  EXPECT_EQ(u->user->username, "user");
  EXPECT_EQ(u->user->password, "p@ss");
  EXPECT_EQ(u->path, "/a b/c");
  EXPECT_EQ(u->RequestURI(), "/a%20b/c?x=1&y=2");
  EXPECT_EQ(u->fragment, "frag");
  EXPECT_EQ(u->String(), "https://user:p%40ss@Example.com:8443/a%20b/c?x=1&y=2#frag");
  EXPECT_EQ(u->Redacted(), "https://user:xxxxx@Example.com:8443/a%20b/c?x=1&y=2#frag");

  auto v6 = ParseURL("http://[::1]:8080/");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->Hostname(), "::1");
  EXPECT_EQ(v6->Port(), "8080");
  auto opaque = ParseURL("localhost:8080");
  ASSERT_TRUE(opaque);
  EXPECT_EQ(opaque->scheme, "localhost");
  EXPECT_EQ(opaque->opaque, "8080");
  EXPECT_EQ(opaque->host, "");
}

// A relative URL prints as a text that parses back to a relative URL of the same path: a
// colon in the first segment is kept from reading as a scheme, a leading "//" from reading as
// a host.
TEST(URLString, RelativePathStaysAPath) {
  struct Case {
    std::string raw, printed;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"a%3Ab/c", "a%3Ab/c"},  // kept as written
           {"x/a:b", "x/a:b"},
           {"/a:b", "/a:b"},
           {"\xE9%3A", "./%E9:"},  // path not kept as written: printed from the decoded path
           {"/%2F\xE2", "/.//%E2"},
       }) {
    SCOPED_TRACE(c.raw);
    auto u = ParseURL(c.raw);
    ASSERT_TRUE(u) << u.error().Message();
    EXPECT_EQ(u->String(), c.printed);
    auto back = ParseURL(u->String());
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(back->scheme, "");
    EXPECT_EQ(back->host, "");
    EXPECT_EQ(back->String(), c.printed);
  }
}

TEST(ParseURL, Errors) {
  struct Case {
    std::string raw, error;
  } cases[] = {
      {"http://[::1", "parse \"http://[::1\": missing ']' in host"},
      {"http://a:b", "parse \"http://a:b\": invalid port \":b\" after host"},
      {"http://a b/", "parse \"http://a b/\": invalid character \" \" in host name"},
      {"http://x/%zz", "parse \"http://x/%zz\": invalid URL escape \"%zz\""},
      {":foo", "parse \":foo\": missing protocol scheme"},
      {"a:b/c:d", ""},
      {"1a:b", "parse \"1a:b\": first path segment in URL cannot contain colon"},
      {"http://x/\x01", "parse \"http://x/\\x01\": net/url: invalid control character in URL"},
  };
  for (const auto& c : cases) {
    auto u = ParseURL(c.raw);
    EXPECT_EQ(u ? "" : u.error().Message(), c.error) << c.raw;
  }
}

// Which characters each part takes as they are written.
TEST(ParseURL, CharactersEachPartKeeps) {
  // Userinfo: letters, digits, the sub-delimiters, "-._:~", escapes and "@" (the last "@" ends
  // it); anything else is refused.
  for (char c : std::string("!$&'()*+,;=-._~@")) {
    std::string raw = std::string("http://u") + c + "v@h/";
    auto u = ParseURL(raw);
    ASSERT_TRUE(u) << raw << ": " << u.error().Message();
    ASSERT_TRUE(u->user) << raw;
    EXPECT_EQ(u->user->username, std::string("u") + c + "v") << raw;
  }
  for (char c : std::string("[]<>\"^`{}| ")) {
    std::string raw = std::string("http://u") + c + "v@h/";
    auto u = ParseURL(raw);
    ASSERT_FALSE(u) << raw;
    EXPECT_EQ(u.error().Message(), "parse " + Quote(raw) + ": net/url: invalid userinfo") << raw;
  }
  // Host: the sub-delimiters stay unescaped when the URL is printed again.
  auto h = ParseURL("http://a!$&'()*+,;=b/");
  ASSERT_TRUE(h) << h.error().Message();
  EXPECT_EQ(h->String(), "http://a!$&'()*+,;=b/");
  // Path: a path written with the sub-delimiters, ":", "@", "[", "]" and escapes keeps its form;
  // one with a character that must be escaped is printed in the default escaping.
  struct Case {
    std::string raw, want;
  } cases[] = {
      {"http://h/a!$&'()*+,;=:@b", "http://h/a!$&'()*+,;=:@b"},
      {"http://h/[x]%2Fy", "http://h/[x]%2Fy"},
      {"http://h/a%41b", "http://h/a%41b"},
      {"http://h/a^b", "http://h/a%5Eb"},
      {"http://h/a\"b%2F", "http://h/a%22b/"},
  };
  for (const auto& c : cases) {
    auto u = ParseURL(c.raw);
    ASSERT_TRUE(u) << c.raw << ": " << u.error().Message();
    EXPECT_EQ(u->String(), c.want) << c.raw;
  }
}

TEST(ResolveReference, Table) {
  auto base = *ParseURL("https://h.example/a/b/c?q=1");
  struct Case {
    std::string ref, want;
  } cases[] = {
      {"/x", "https://h.example/x"},
      {"d", "https://h.example/a/b/d"},
      {"../d", "https://h.example/a/d"},
      {"?z=2", "https://h.example/a/b/c?z=2"},
      {"//other.example/p", "https://other.example/p"},
      {"http://third.example/", "http://third.example/"},
      {"", "https://h.example/a/b/c?q=1"},
  };
  for (const auto& c : cases) {
    auto ref = ParseURL(c.ref);
    ASSERT_TRUE(ref) << c.ref;
    EXPECT_EQ(ResolveReference(base, *ref).String(), c.want) << c.ref;
  }
}

TEST(ParseQuery, PairsInOrderAndErrors) {
  auto q = ParseQuery("a=1&&b&a=%D0%B0+x&c=");
  ASSERT_TRUE(q) << q.error().Message();
  std::vector<std::pair<std::string, std::string>> want = {
      {"a", "1"}, {"b", ""}, {"a", "\xD0\xB0 x"}, {"c", ""}};
  EXPECT_EQ(*q, want);
  EXPECT_TRUE(ParseQuery("")->empty());
  EXPECT_FALSE(ParseQuery("a=%zz"));
  EXPECT_FALSE(ParseQuery("a=1;b=2"));
}

}  // namespace
}  // namespace qel::netutil
