// The one reading of web addresses and the one secret masker that the update check, the agent
// and the technician screen share.
#include "common/url.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/secret.h"

namespace {

TEST(UrlHost, IsTheNamePeopleRecognise) {
  struct Case {
    const char* address;
    const char* host;
  };
  const Case cases[] = {
      {"https://updates.ondracor.example/version.json", "updates.ondracor.example"},
      {"https://user:pw@host.example:8443/path?q=1#f", "host.example"},
      {"HTTPS://Host.Example", "Host.Example"},
      {"http://a@b@host.example/x@y", "host.example"},  // the last "@" before the path counts
      {"https://[::1]:8443/version.json", "::1"},
      {"https://[fe80::1%25en0]/", "fe80::1%25en0"},
      {"https://[::1", "::1"},  // unclosed: what is there
      {"http://host.example?x=1", "host.example"},
      {"http://host.example#top", "host.example"},
      {"updates.example/version.json", "updates.example"},  // no scheme: the start is the host
      {"https:///version.json", ""},
      {"", ""},
      {"1ttp://host.example/", ""},  // not a scheme: no address at all
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(url::Host(c.address), c.host);
  }
}

TEST(UrlSplit, KeepsEveryPieceAsWritten) {
  auto parts = url::Split("HTTPS://bench:pw@[::1]:8443/v.json?x#y");
  ASSERT_TRUE(parts.has_value());
  EXPECT_EQ(parts->scheme, "https");
  EXPECT_EQ(parts->userinfo, "bench:pw");
  EXPECT_EQ(parts->host, "[::1]");
  EXPECT_EQ(parts->port, "8443");
  EXPECT_EQ(parts->rest, "/v.json?x#y");
  EXPECT_FALSE(parts->bracket_unclosed);
  EXPECT_FALSE(parts->text_after_host);

  EXPECT_TRUE(url::Split("http://[::1]x/")->text_after_host);
  EXPECT_TRUE(url::Split("http://[::1/")->bracket_unclosed);
  EXPECT_EQ(url::Split("http://host:/")->port, "");
  EXPECT_EQ(url::Split("http://host:99999/")->port, "99999");  // judged by the caller
  EXPECT_FALSE(url::Split("ht tp://host/").has_value());
  EXPECT_FALSE(url::Split("://host/").has_value());
}

TEST(UrlScheme, IsLowerCaseAndOnlyAWellFormedOne) {
  EXPECT_EQ(url::Scheme("HTTPS://h/"), "https");
  EXPECT_EQ(url::Scheme("http://h/"), "http");
  EXPECT_EQ(url::Scheme("file:///etc/passwd"), "file");
  EXPECT_EQ(url::Scheme("svn+ssh://h/"), "svn+ssh");
  EXPECT_EQ(url::Scheme("/relative/path"), "");
  EXPECT_EQ(url::Scheme("9p://h/"), "");
  EXPECT_EQ(url::Scheme(":x"), "");
}

TEST(UrlWithoutPassword, MasksOnlyThePasswordOfTheUserInformation) {
  struct Case {
    const char* address;
    const char* shown;
  };
  const Case cases[] = {
      {"https://bench:Qv7Lx2@host/v.json", "https://bench:xxxxx@host/v.json"},
      {"https://bench:a@b@host/", "https://bench:xxxxx@host/"},
      {"https://bench@host/", "https://bench@host/"},
      {"https://host:8443/a@b", "https://host:8443/a@b"},  // "@" in the path is no user part
      {"https://host/?u=a:b@c", "https://host/?u=a:b@c"},
      {"no address at all", "no address at all"},
      {"bench:Qv7Lx2@host/v.json", "bench:xxxxx@host/v.json"},  // no scheme: still found
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(url::WithoutPassword(c.address), c.shown);
  }
}

TEST(UrlWithoutSecrets, MasksThePasswordAndEveryQueryValueAndKeepsTheRest) {
  struct Case {
    const char* address;
    const char* shown;
  };
  const Case cases[] = {
      {"https://bench:Qv7Lx2@fleet.example/in?token=T0k&shop=7",
       "https://bench:xxxxx@fleet.example/in?token=xxxxx&shop=xxxxx"},
      {"https://fleet.example/api/diagnostics", "https://fleet.example/api/diagnostics"},
      {"https://bench@fleet.example:8443/in", "https://bench@fleet.example:8443/in"},
      // A bare parameter may be a token; an empty value has nothing to hide.
      {"https://fleet.example/in?sk_live_9Q&debug=&=v&&k=a=b",
       "https://fleet.example/in?xxxxx&debug=&=xxxxx&&k=xxxxx"},
      {"https://fleet.example/in?", "https://fleet.example/in?"},
      {"https://fleet.example?k=v", "https://fleet.example?k=xxxxx"},
      // The fragment is never sent and stays; a "?" inside it starts no query.
      {"https://fleet.example/in?a=1#part?b=2", "https://fleet.example/in?a=xxxxx#part?b=2"},
      {"https://fleet.example/in#part?b=2", "https://fleet.example/in#part?b=2"},
      {"https://host:8443/a@b:c?d=e", "https://host:8443/a@b:c?d=xxxxx"},
      // Addresses that do not parse keep their shape and lose their secrets.
      {" https://bench:Qv7Lx2@fleet.example/in?token=T0k ",
       " https://bench:xxxxx@fleet.example/in?token=xxxxx "},
      {"bench:Qv7Lx2@fleet.example/in?token=T0k", "bench:xxxxx@fleet.example/in?token=xxxxx"},
      {"ht tp://u:p@h/?k=v", "ht tp://u:xxxxx@h/?k=xxxxx"},
      {"", ""},
      {"  ", "  "},
      {"no address at all", "no address at all"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(url::WithoutSecrets(c.address), c.shown);
  }
}

TEST(SecretMask, LeavesNoPieceOfAnySecret) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> secrets;
    std::string masked;
  };
  const Case cases[] = {
      {"every occurrence", "k1 and k1k1", {"k1"}, "xxxxx and xxxxxxxxxx"},
      {"longest first", "Bearer abc123", {"abc", "abc123"}, "Bearer xxxxx"},
      {"empty secrets are ignored", "text", {"", ""}, "text"},
      {"a secret made of the mask's letters", "x xx", {"x"}, "xxxxx xxxxxxxxxx"},
      {"nothing to mask", "clean", {"secret"}, "clean"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(secret::Mask(c.text, c.secrets), c.masked);
  }
}

}  // namespace
