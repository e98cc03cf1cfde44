#include "quendix/src/core/base/url_utils.h"

#include <cstdint>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "quendix/netlib/base/tests/thread_times.h"
#include "quendix/netlib/http/url_reference.h"

namespace zq {
namespace {

constexpr uint16_t kPort = 20017;

TEST(UrlUtilsRewrite, OriginBecomesProxyUrl) {
  struct Case {
    const char* name;
    std::string url;
    int32_t mode;
    int32_t session_id;
    std::string want;
  };
  const Case cases[] = {
      {"installer download, mode 2", "https://dl.example.com/files/setup.bin?sig=abc", 2, 0,
       "http://127.0.0.1:20017/dl.example.com/files/setup.bin?sig=abc&zqmod=2&zqssl=1"},
      {"https with query", "https://h/v/a.mp4?t=1", 2, 0,
       "http://127.0.0.1:20017/h/v/a.mp4?t=1&zqmod=2&zqssl=1"},
      {"http without query", "http://h/v/a.mp4", 2, 0, "http://127.0.0.1:20017/h/v/a.mp4?zqmod=2"},
      {"http with query", "http://h/p?a=1", 2, 0, "http://127.0.0.1:20017/h/p?a=1&zqmod=2"},
      {"https no query", "https://h/p", 2, 0, "http://127.0.0.1:20017/h/p?zqmod=2&zqssl=1"},
      {"origin port kept", "https://h:8443/p", 1, 0,
       "http://127.0.0.1:20017/h:8443/p?zqmod=1&zqssl=1"},
      {"upper-case scheme", "HTTPS://H/p", 2, 0, "http://127.0.0.1:20017/H/p?zqmod=2&zqssl=1"},
      {"negative mode", "http://h/p", -3, 0, "http://127.0.0.1:20017/h/p?zqmod=-3"},
      {"session id", "http://h/s.m3u8", 3, 7, "http://127.0.0.1:20017/h/s.m3u8?zqmod=3&zqsid=7"},
      {"negative session id", "http://h/s", 3, -1, "http://127.0.0.1:20017/h/s?zqmod=3&zqsid=-1"},
      {"keys before fragment", "http://h/p#frag", 2, 0,
       "http://127.0.0.1:20017/h/p?zqmod=2#frag"},
      {"keys before fragment after query", "https://h/p?a=1#x", 2, 0,
       "http://127.0.0.1:20017/h/p?a=1&zqmod=2&zqssl=1#x"},
      {"question mark inside fragment opens no query", "http://h/p#x?y", 2, 0,
       "http://127.0.0.1:20017/h/p?zqmod=2#x?y"},
      {"empty query kept", "http://h/p?", 2, 0, "http://127.0.0.1:20017/h/p?&zqmod=2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string url = c.url;
    EXPECT_EQ(UrlUtils::RewriteUrl(&url, kPort, c.mode, c.session_id), 0);
    EXPECT_EQ(url, c.want);
  }
}

TEST(UrlUtilsRewrite, LaterKeysAlsoGoBeforeTheFragment) {
  std::string url = "https://h/p?a=1#frag";
  ASSERT_EQ(UrlUtils::RewriteUrl(&url, kPort, 2, 0), 0);
  UrlUtils::AppendProxyKey(&url, "zqfs", "2000");
  EXPECT_EQ(url, "http://127.0.0.1:20017/h/p?a=1&zqmod=2&zqssl=1&zqfs=2000#frag");
  std::string bare = "http://h/p";
  UrlUtils::AppendProxyKey(&bare, "zqfs", "1");
  EXPECT_EQ(bare, "http://h/p?zqfs=1");
}

TEST(UrlUtilsRewrite, FailuresLeaveTheUrlUnchanged) {
  std::string at_limit = "http://h/" + std::string(UrlUtils::kMaxUrlBytes - 9, 'a');
  ASSERT_EQ(at_limit.size(), UrlUtils::kMaxUrlBytes);
  std::string copy = at_limit;
  EXPECT_EQ(UrlUtils::RewriteUrl(&copy, kPort, 2, 0), 0);

  struct Case {
    const char* name;
    std::string url;
  };
  const Case cases[] = {
      {"ftp", "ftp://h/p"},
      {"no scheme", "h/p"},
      {"empty", ""},
      {"path only", "/h/p"},
      {"one byte over the limit", at_limit + "a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string url = c.url;
    EXPECT_EQ(UrlUtils::RewriteUrl(&url, kPort, 2, 0), -1);
    EXPECT_EQ(url, c.url);
  }
}

TEST(UrlUtilsRestore, ProxyTargetBecomesOrigin) {
  struct Case {
    const char* name;
    std::string target;
    std::string want;
  };
  const Case cases[] = {
      {"installer request target", "/dl.example.com/files/setup.bin?sig=abc&zqmod=2&zqssl=1",
       "https://dl.example.com/files/setup.bin?sig=abc"},
      {"https", "/h/p?a=1&zqmod=2&zqssl=1", "https://h/p?a=1"},
      {"http, only our key", "/h/p?zqmod=2", "http://h/p"},
      {"zqop bit 2", "/h/p?zqop=3", "https://h/p"},
      {"zqop without bit 2", "/h/p?zqop=1", "http://h/p"},
      {"zqop not a number", "/h/p?zqop=x2", "http://h/p"},
      {"dash keeps zqdid", "/h/p?zqmod=9&zqtt=13&zqdid=4&zqssl=1", "https://h/p?zqdid=4"},
      {"hls keys", "/h/s.ts?zqmod=3&zqsid=5&zqidx=2&zqtt=8", "http://h/s.ts"},
      {"proxy-appended keys", "/h/p?zqmod=2&zqssl=1&zqp2pmfc=1&zqrangesize=100&zqfs=2000",
       "https://h/p"},
      {"host-added keys", "/h/p?zqmod=2&zqpt=1&zqgdt=2&zqrl=100&zqrecvto=1&zqconnto=1&zqtaskid=1",
       "http://h/p?zqpt=1&zqgdt=2"},
      {"origin key that starts with zq", "/h/p?zqsomething=1&b=2", "http://h/p?zqsomething=1&b=2"},
      {"origin zq-like key before ours", "/h/p?zqtoken=a&zqmod=2&zqsx=1",
       "http://h/p?zqtoken=a&zqsx=1"},
      {"origin key named like ours stays", "/h/p?zqfs=9&zqssl=1&zqmod=2",
       "http://h/p?zqfs=9&zqssl=1"},
      {"zqssl=1 inside an origin value", "/h/p?next=zqssl=1&zqmod=2", "http://h/p?next=zqssl=1"},
      {"origin query byte for byte", "/h/p?a=1&&b=2", "http://h/p?a=1&&b=2"},
      {"origin empty query", "/h/p?&zqmod=2", "http://h/p?"},
      {"no query", "/h/p", "http://h/p"},
      {"full proxy url", "http://127.0.0.1:20017/h/p?x=1", "http://h/p?x=1"},
      {"loopback origin target", "/127.0.0.1:8080/p?zqmod=2", "http://127.0.0.1:8080/p"},
      {"full proxy url with fragment", "http://127.0.0.1:20017/h/p?x=1&zqmod=2&zqssl=1#f",
       "https://h/p?x=1#f"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string url = c.target;
    EXPECT_EQ(UrlUtils::RestoreOriginUrl(&url), 0);
    EXPECT_EQ(url, c.want);
  }
}

// What the proxy receives for a rewritten URL (the target, without the
// fragment a client never sends) restores to the origin, and both name the
// same task.
TEST(UrlUtilsRestore, RewriteThenRestoreGivesTheOrigin) {
  const std::string origins[] = {
      "https://dl.example.com/files/setup.bin?sig=abc",
      "http://h/v/a.mp4",
      "https://h:8443/p?zqmod=7&zqssl=1",
      "http://h/p?a=1&&b=2&zqtoken=x",
      "https://h/p?",
      "http://127.0.0.1:8080/local/file?x=127.0.0.1:9/",
      "http://[::1]:8080/hls/sub/s1.ts?t=1",
  };
  for (const std::string& origin : origins) {
    SCOPED_TRACE(origin);
    for (int32_t mode : {1, 2, 9}) {
      std::string url = origin;
      ASSERT_EQ(UrlUtils::RewriteUrl(&url, kPort, mode, 0), 0);
      std::string target = url.substr(std::string("http://127.0.0.1:20017").size());
      std::string restored = target;
      UrlUtils::RestoreOriginUrl(&restored);
      EXPECT_EQ(restored, origin);
      std::string proxy_id;
      ASSERT_TRUE(UrlUtils::ParseTaskId(url, &proxy_id, true));
      EXPECT_EQ(target.substr(1, target.find('?') - 1), proxy_id) << "the server's path key";
      // An origin on 127.0.0.1 itself looks like a proxy URL to the task id,
      // which drops its leading "127.0.0.1:<port>/".
      if (origin.find("//127.0.0.1:") != std::string::npos) continue;
      std::string origin_id;
      ASSERT_TRUE(UrlUtils::ParseTaskId(origin, &origin_id, true));
      EXPECT_EQ(proxy_id, origin_id);
    }
  }
}

// A target with none of these keys is one the proxy wrote nothing into.
TEST(UrlUtilsRestore, HasProxyKey) {
  struct Case {
    const char* name;
    const char* target;
    bool want;
  };
  const Case cases[] = {
      {"no query", "/h:1/d/seg-1.m4s", false},
      {"origin keys only", "/h/p?a=1&zqdid=3&zqpt=1&zqgdt=2&zqtoken=x", false},
      {"zqssl", "/h/p?zqssl=1", true},
      {"zqmod after an origin key", "/h/p?a=1&zqmod=2", true},
      {"zqop", "/h/p?zqop=1", true},
      {"key without a value", "/h/p?a&zqtt", true},
      {"key only in a value", "/h/p?next=zqssl=1", false},
      {"key only in the path", "/h/zqmod=1/p", false},
      {"key only in the fragment", "/h/p?a=1#zqssl=1", false},
      {"question mark in the fragment", "/h/p#x?zqssl=1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.want, UrlUtils::HasProxyKey(c.target));
  }
}

TEST(UrlUtilsTaskId, DropsSchemeLoopbackPrefixAndQuery) {
  struct Case {
    const char* name;
    std::string url;
    bool cut_query;
    bool want_ok;
    std::string want;
  };
  const Case cases[] = {
      {"proxy url", "http://127.0.0.1:20017/h/p?x&zqmod=2", true, true, "h/p"},
      {"origin url", "https://h/p?x", true, true, "h/p"},
      {"installer proxy url",
       "http://127.0.0.1:20017/dl.example.com/files/setup.bin?sig=abc&zqmod=2&zqssl=1", true,
       true, "dl.example.com/files/setup.bin"},
      {"query kept", "http://127.0.0.1:20017/h/p?x", false, true, "h/p?x"},
      {"loopback text in the query", "https://h/p?cb=127.0.0.1:1", true, true, "h/p"},
      {"loopback text in the query, uncut", "https://h/p?cb=127.0.0.1:1/x", false, true,
       "h/p?cb=127.0.0.1:1/x"},
      {"loopback text in the path", "https://h/127.0.0.1:80/p", true, true, "h/127.0.0.1:80/p"},
      {"loopback without a path", "http://127.0.0.1:8080", true, true, "127.0.0.1:8080"},
      {"loopback without a port", "http://127.0.0.1:/h/p", true, true, "127.0.0.1:/h/p"},
      {"host with port", "https://h:8080/p?q", true, true, "h:8080/p"},
      {"no scheme", "h/p", true, false, "untouched"},
      {"ftp", "ftp://h/p", true, false, "untouched"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = "untouched";
    EXPECT_EQ(UrlUtils::ParseTaskId(c.url, &out, c.cut_query), c.want_ok);
    EXPECT_EQ(out, c.want);
  }
}

TEST(UrlUtilsHost, DomainAndReplacements) {
  struct DomainCase {
    std::string url;
    std::string want;
  };
  const DomainCase domains[] = {
      {"https://h:8080/p", "h:8080"}, {"h/p", "h"}, {"h", ""},
      {"", ""},                        {"http://h", "h"}, {"http://h?x=/y", "h?x="},
  };
  for (const DomainCase& c : domains) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(UrlUtils::GetDomain(c.url), c.want);
  }

  struct ReplaceCase {
    const char* name;
    std::string url;
    std::string text;
    int want_host;
    std::string want_host_url;
    int want_scheme_host;
    std::string want_scheme_host_url;
  };
  const ReplaceCase replaces[] = {
      {"plain", "https://a.example/p?q", "b.example:81", 0, "https://b.example:81/p?q", -1, ""},
      {"scheme and host", "https://a.example/p", "http://192.0.2.1:8080", 0,
       "https://http://192.0.2.1:8080/p", 0, "http://192.0.2.1:8080/p"},
      {"no path", "https://a.example", "b", -1, "https://a.example", -1, "https://a.example"},
      {"no scheme", "a.example/p", "b", -1, "a.example/p", -1, "a.example/p"},
      {"too short", "a:", "b", -1, "a:", -1, "a:"},
      {"empty text", "https://a/p", "", 0, "https:///p", -1, "https://a/p"},
  };
  for (const ReplaceCase& c : replaces) {
    SCOPED_TRACE(c.name);
    std::string url = c.url;
    EXPECT_EQ(UrlUtils::ReplaceHost(&url, c.text), c.want_host);
    EXPECT_EQ(url, c.want_host_url);
    if (c.want_scheme_host == 0) {
      url = c.url;
      EXPECT_EQ(UrlUtils::ReplaceSchemeHost(&url, c.text), 0);
      EXPECT_EQ(url, c.want_scheme_host_url);
    } else if (!c.want_scheme_host_url.empty()) {
      url = c.url;
      EXPECT_EQ(UrlUtils::ReplaceSchemeHost(&url, c.text), -1);
      EXPECT_EQ(url, c.want_scheme_host_url);
    }
  }

  EXPECT_EQ(UrlUtils::ReplaceDomain("http://old.example/cfg?v=1", "conf-", "velunai.example"),
            "http://conf-velunai.example/cfg?v=1");
  EXPECT_EQ(UrlUtils::ReplaceDomain("http://old.example/cfg", "", "velunai.example"),
            "http://old.example/cfg");
  EXPECT_EQ(UrlUtils::ReplaceDomain("http://old.example", "conf-", "velunai.example"),
            "http://old.example");
}

// The normal and abnormal examples of the generic URI syntax, against its
// base "http://a/b/c/d;p?q".
TEST(UrlUtilsResolve, ReferenceExamples) {
  struct Case {
    const char* ref;
    const char* want;
  };
  const Case cases[] = {
      {"g:h", "g:h"}, {"g", "http://a/b/c/g"}, {"./g", "http://a/b/c/g"}, {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"}, {"//g", "http://g"}, {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"}, {"#s", "http://a/b/c/d;p?q#s"}, {"g#s", "http://a/b/c/g#s"},
      {"g?y#s", "http://a/b/c/g?y#s"}, {";x", "http://a/b/c/;x"}, {"g;x", "http://a/b/c/g;x"},
      {"g;x?y#s", "http://a/b/c/g;x?y#s"}, {"", "http://a/b/c/d;p?q"}, {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"}, {"..", "http://a/b/"}, {"../", "http://a/b/"},
      {"../g", "http://a/b/g"}, {"../..", "http://a/"}, {"../../", "http://a/"},
      {"../../g", "http://a/g"},
      // Abnormal: climbing past the root, dots inside names, dots in queries.
      {"../../../g", "http://a/g"}, {"../../../../g", "http://a/g"}, {"/./g", "http://a/g"},
      {"/../g", "http://a/g"}, {"g.", "http://a/b/c/g."}, {".g", "http://a/b/c/.g"},
      {"g..", "http://a/b/c/g.."}, {"..g", "http://a/b/c/..g"}, {"./../g", "http://a/b/g"},
      {"./g/.", "http://a/b/c/g/"}, {"g/./h", "http://a/b/c/g/h"}, {"g/../h", "http://a/b/c/h"},
      {"g;x=1/./y", "http://a/b/c/g;x=1/y"}, {"g;x=1/../y", "http://a/b/c/y"},
      {"g?y/./x", "http://a/b/c/g?y/./x"}, {"g?y/../x", "http://a/b/c/g?y/../x"},
      {"g#s/./x", "http://a/b/c/g#s/./x"}, {"g#s/../x", "http://a/b/c/g#s/../x"},
      {"http:g", "http:g"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ref);
    EXPECT_EQ(c.want, UrlUtils::ResolveReference("http://a/b/c/d;p?q", c.ref));
  }
}

// Dot-segment removal against the standard's loop written literally (it
// cuts from the front of its input, which is quadratic, so it is kept here
// only as the oracle), on every path of up to five segments from a small
// alphabet with and without a leading slash.
TEST(UrlUtilsResolve, DotSegmentsMatchTheStandardLoop) {
  auto literal = [](std::string in) {
    std::string out;
    while (!in.empty()) {
      if (in.compare(0, 3, "../") == 0) {
        in.erase(0, 3);
      } else if (in.compare(0, 2, "./") == 0) {
        in.erase(0, 2);
      } else if (in.compare(0, 3, "/./") == 0) {
        in.erase(0, 2);
      } else if (in == "/.") {
        in = "/";
      } else if (in.compare(0, 4, "/../") == 0 || in == "/..") {
        in = in == "/.." ? "/" : in.substr(3);
        const size_t slash = out.rfind('/');
        out.erase(slash == std::string::npos ? 0 : slash);
      } else if (in == "." || in == "..") {
        in.clear();
      } else {
        const size_t next = in.find('/', in[0] == '/' ? 1 : 0);
        out += in.substr(0, next);
        in.erase(0, next == std::string::npos ? in.size() : next);
      }
    }
    return out;
  };
  const char* const parts[] = {"", ".", "..", "a", ".b", "c..", "..."};
  size_t checked = 0;
  for (int len = 1; len <= 5; ++len) {
    size_t combos = 1;
    for (int i = 0; i < len; ++i) combos *= std::size(parts);
    for (size_t k = 0; k < combos; ++k) {
      std::string path;
      for (size_t rest = k, i = 0; i < static_cast<size_t>(len); ++i, rest /= std::size(parts)) {
        if (i > 0) path += '/';
        path += parts[rest % std::size(parts)];
      }
      for (const std::string& p : {path, "/" + path}) {
        ASSERT_EQ(literal(p), RemoveUrlDotSegments(p)) << p;
        ++checked;
      }
    }
  }
  EXPECT_GT(checked, 30000u);
}

// A path of 2 MiB costs linear work: a loop that cuts from the front of its
// input takes 15 s or more here, the linear one milliseconds, so a bound of
// seconds on the thread's own CPU time tells them apart on any machine.
TEST(UrlUtilsResolve, DotSegmentsOfMebibytesTakeLinearWork) {
  auto repeat = [](const std::string& unit, size_t bytes) {
    std::string out;
    out.reserve(bytes + unit.size());
    while (out.size() < bytes) out += unit;
    return out;
  };
  constexpr size_t kBytes = 2 << 20;
  struct Case {
    const char* name;
    std::string path;
    std::string want;
  };
  const std::string deep = repeat("a/", kBytes / 2);
  const Case cases[] = {
      {"up, up, up", repeat("../", kBytes), ""},
      {"down and up", "/" + repeat("a/../", kBytes), "/"},
      {"here, here", repeat("/.", kBytes) + "/x", "/x"},
      {"deep, then all the way up", "/" + deep + repeat("../", deep.size() / 2 * 3 + 30) + "x", "/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t start_ms = zq_test::ThreadCpuMs();
    const std::string got = RemoveUrlDotSegments(c.path);
    const int64_t spent_ms = zq_test::ThreadCpuMs() - start_ms;
    EXPECT_EQ(got.size(), c.want.size());
    EXPECT_TRUE(got == c.want) << "got " << got.substr(0, 64);
    EXPECT_LT(spent_ms, 2000) << c.path.size() << " bytes";
  }
}

// What a relayed answer's Location becomes: never a reference a player
// would resolve against the proxy's own URL.
TEST(UrlUtilsResolve, AbsoluteLocation) {
  struct Case {
    const char* base;
    const char* location;
    const char* want;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080/r/307.bin?t=1", "/f.bin", "http://127.0.0.1:8080/f.bin"},
      {"http://127.0.0.1:8080/r/307.bin", "f.bin", "http://127.0.0.1:8080/r/f.bin"},
      {"http://127.0.0.1:8080/r/307.bin", "../f.bin?x=1", "http://127.0.0.1:8080/f.bin?x=1"},
      {"https://h/a/b", "//cdn/f.bin", "https://cdn/f.bin"},
      {"http://[::1]:8080/r/x", "/f.bin", "http://[::1]:8080/f.bin"},
      {"http://h/loop", "/loop", "http://h/loop"},
      {"http://h/a", "https://cdn/f.bin", "https://cdn/f.bin"},
      {"http://h/a", "HTTP://cdn/./f.bin", "HTTP://cdn/./f.bin"},
      {"/not/absolute", "/f.bin", ""},
      {"ftp://h/a", "f.bin", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " + " + c.location);
    EXPECT_EQ(c.want, UrlUtils::AbsoluteLocation(c.base, c.location));
  }
}

}  // namespace
}  // namespace zq
