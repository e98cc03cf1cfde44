/*
 * Checks how a proxy is picked for a URL, first with tables that call the list parsing and bypass
 * matching directly, then through GetSystemProxyForUrl as a whole. The SystemProxy tests steer
 * that function by process-wide state: proxy environment variables and values under the Internet
 * Settings key of the registry store. Such state outlives a test, so the fixture needs a ready
 * World for its directories and puts the state back in TearDown.
 */
#include "common/net/WinhttpHelper.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "common/net/tests/net_test_helper.h"
#include "platform/registry_store.h"

namespace {

TEST(SelectProxyForScheme, Table) {
  struct Case {
    const char* name;
    std::wstring list;
    std::wstring url;
    std::wstring want;
  } cases[] = {
      {"empty", L"", L"https://h/", L""},
      {"https entry", L"http=p1:80;https=p2:443", L"https://h/", L"p2:443"},
      {"http entry", L"http=p1:80;https=p2:443", L"http://h/", L"p1:80"},
      {"http fallback for https", L"ftp=f:21;http=p1:80", L"https://h/", L"p1:80"},
      {"single entry serves both", L"proxy:3128", L"https://h/", L"proxy:3128"},
      {"first of plain list", L"a:1;b:2", L"http://h/", L"a:1"},
      {"url form", L"http://127.0.0.1:3128", L"https://h/", L"http://127.0.0.1:3128"},
  };
  for (const Case& c : cases) {
    // All rows share one EXPECT line, so the trace is what tells which row failed.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SelectProxyForScheme(c.list, c.url), c.want);
  }
}

TEST(ShouldBypassProxy, Table) {
  struct Case {
    const char* name;
    std::wstring url;
    std::wstring list;
    bool want;
  } cases[] = {
      {"empty list", L"http://a.example.com/", L"", false},
      {"star suffix", L"http://a.corp.example/", L"*.corp.example", true},
      {"star suffix is case blind", L"http://A.CORP.example/", L"*.corp.EXAMPLE", true},
      {"star suffix not in middle", L"http://a.corp.example.evil/", L"*.corp.example", false},
      {"star alone", L"http://anything.test/", L"*", true},
      {"star without dot on label boundary", L"http://badexample.com/", L"*example.com", false},
      {"star without dot exact", L"http://example.com/", L"*example.com", true},
      {"local no dot", L"http://intranet/", L"<local>", true},
      {"local with dot", L"http://intranet.corp/", L"<local>", false},
      {"star inside never matches", L"http://a.corp.example/", L"a.*.example", false},
      {"host name exact", L"http://example.com/", L"example.com", true},
      {"host name parent domain", L"http://www.example.com/", L"example.com", true},
      {"host name is not a substring match", L"http://badexample.com/", L"example.com", false},
      {"host name inside host", L"http://example.com.evil/", L"example.com", false},
      {"leading dot suffix", L"http://a.foo.org/", L".foo.org", true},
      {"empty entries skipped", L"http://x.test/", L"a.test;;  ; b.test", false},
      {"blanks trimmed", L"http://b.test/", L"a.test; \tb.test\t ", true},
      {"ip exact", L"http://10.1.2.3:8080/", L"10.1.2.3", true},
      {"unparsable url", L"not a url", L"*", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ShouldBypassProxy(c.url, c.list), c.want);
  }
}

class SystemProxy : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(net_test::World::Get().ok()); }
  void TearDown() override {
    // Environment names are case sensitive here, so both spellings have to be removed.
    for (const char* v : {"http_proxy", "https_proxy", "no_proxy", "HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY"})
      unsetenv(v);
    platform::RegistryStore::Get().SetRoots(net_test::World::Get().dir() + "/reg_machine",
                                            net_test::World::Get().dir() + "/reg_user");
  }
};

// Proxies from the environment, with no_proxy as the bypass list.
TEST_F(SystemProxy, EnvironmentWithBypassTable) {
  // The two ports differ so that each result shows which variable it came from.
  setenv("http_proxy", "http://127.0.0.1:3128", 1);
  setenv("https_proxy", "http://127.0.0.1:3129", 1);
  // The blank item between two commas must be skipped without ending the list, since *.wild.test
  // behind it still has to match.
  setenv("no_proxy", "localhost,.corp.example,example.com, ,*.wild.test", 1);
  struct Case {
    const char* url;
    std::wstring want;
  } cases[] = {
      {"http://dl.velunai.example/x", L"http://127.0.0.1:3128"},
      {"https://dl.velunai.example/x", L"http://127.0.0.1:3129"},
      {"https://a.corp.example/x", L""},
      {"https://corp.example.evil/x", L"http://127.0.0.1:3129"},
      {"https://www.example.com/x", L""},
      {"https://badexample.com/x", L"http://127.0.0.1:3129"},
      {"http://localhost:8080/x", L""},
      {"http://x.wild.test/", L""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // Widening byte by byte is enough because the URLs in the table are plain ASCII.
    std::string u = c.url;
    EXPECT_EQ(GetSystemProxyForUrl(std::wstring(u.begin(), u.end())), c.want);
  }
}

// The environment proxy stays set throughout, so the changing answers come from the registry
// values alone.
TEST_F(SystemProxy, UserSettingsOffMeansNoProxy) {
  setenv("https_proxy", "http://127.0.0.1:3129", 1);
  const std::wstring key = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
  auto& store = platform::RegistryStore::Get();
  ASSERT_TRUE(store.SetDword(platform::RegRoot::kCurrentUser, key, platform::kKeyRead, L"ProxyEnable", 0));
  EXPECT_FALSE(IsProxyConfiguredByUser());
  EXPECT_EQ(GetSystemProxyForUrl(L"https://dl.velunai.example/"), L"");
  // A script address counts as user configuration by itself, while ProxyEnable is still 0.
  ASSERT_TRUE(store.SetString(platform::RegRoot::kCurrentUser, key, platform::kKeyRead, L"AutoConfigURL",
                              L"http://wpad.corp/proxy.pac"));
  EXPECT_TRUE(IsProxyConfiguredByUser());
  ASSERT_TRUE(store.SetString(platform::RegRoot::kCurrentUser, key, platform::kKeyRead, L"AutoConfigURL", L""));
  // Turning ProxyEnable on lets the environment's https proxy through; no proxy address is written
  // to the registry.
  ASSERT_TRUE(store.SetDword(platform::RegRoot::kCurrentUser, key, platform::kKeyRead, L"ProxyEnable", 1));
  EXPECT_TRUE(IsProxyConfiguredByUser());
  EXPECT_EQ(GetSystemProxyForUrl(L"https://dl.velunai.example/"), L"http://127.0.0.1:3129");
}

}  // namespace
