// An origin's cookie as the player keeps it: scoped to that origin's part of
// the proxy's paths, without a Domain, every other attribute as it was.
#include "quendix/src/core/proxy/origin_cookie_scope.h"

#include <string>

#include <gtest/gtest.h>

namespace zq {
namespace {

TEST(OriginCookieScope, DefaultPathTable) {
  struct Case {
    const char* origin_path;
    const char* want;
  };
  const Case cases[] = {
      {"", "/"},           {"v", "/"},          {"/", "/"},        {"/a.mp4", "/"},
      {"/v/a.mp4", "/v"},  {"/v/w/a.ts", "/v/w"}, {"/v/", "/v"},   {"//a", "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.origin_path);
    EXPECT_EQ(DefaultCookiePath(c.origin_path), c.want);
  }
}

TEST(OriginCookieScope, SetCookieTable) {
  struct Case {
    const char* name;
    std::string value;
    std::string prefix;
    std::string origin_path;
    std::string want;  // "": not relayed
  };
  const Case cases[] = {
      {"no path: the default path", "sess=1", "/h:81", "/v/a.mp4", "sess=1; Path=/h:81/v"},
      {"no path, file at the root", "sess=1", "/h:81", "/a.mp4", "sess=1; Path=/h:81"},
      {"no path, empty origin path", "sess=1", "/h", "", "sess=1; Path=/h"},
      {"root path is the origin's whole site", "sess=1; Path=/", "/h", "/v/a.mp4", "sess=1; Path=/h"},
      {"own path below the prefix", "sess=1; Path=/v/", "/h", "/x", "sess=1; Path=/h/v/"},
      {"domain dropped, the rest kept in order",
       "sess=1; Domain=cdn.example; Path=/v; Secure; HttpOnly; SameSite=Lax; Max-Age=60", "/h",
       "/v/a.mp4", "sess=1; Path=/h/v; Secure; HttpOnly; SameSite=Lax; Max-Age=60"},
      {"expires with its comma", "id=a; Expires=Wed, 21 Oct 2026 07:28:00 GMT; path=/x", "/h", "/",
       "id=a; Path=/h/x; Expires=Wed, 21 Oct 2026 07:28:00 GMT"},
      {"names in any case, blanks around", "id=a;  DOMAIN = .h ;PATH = /p ", "/h", "/", "id=a; Path=/h/p"},
      {"every domain dropped", "id=a; Domain=h; domain=.h", "/h", "/a", "id=a; Path=/h"},
      {"the last path counts", "id=a; Path=/one; Path=/two", "/h", "/", "id=a; Path=/h/two"},
      {"relative path: the default", "id=a; Path=v", "/h", "/v/a.mp4", "id=a; Path=/h/v"},
      {"empty path: the default", "id=a; Path=", "/h", "/v/a.mp4", "id=a; Path=/h/v"},
      {"path without a value: the default", "id=a; Path", "/h", "/v/a.mp4", "id=a; Path=/h/v"},
      {"a later relative path wins over an absolute one", "id=a; Path=/p; Path=x", "/h", "/v/a",
       "id=a; Path=/h/v"},
      {"look-alike names kept", "id=a; Pathway=1; Domains=2", "/h", "/", "id=a; Path=/h; Pathway=1; Domains=2"},
      {"'=' inside the value", "tok=a=b==; Path=/p", "/h", "/", "tok=a=b==; Path=/h/p"},
      {"empty attributes dropped", "id=a;; ;Secure", "/h", "/", "id=a; Path=/h; Secure"},
      {"IPv6 origin", "id=a", "/[::1]:8080", "/a", "id=a; Path=/[::1]:8080"},
      {"empty cookie", "", "/h", "/", ""},
      {"only attributes", " ; Path=/", "/h", "/", ""},
      {"no prefix", "id=a", "/", "/", ""},
      {"prefix would end the path", "id=a", "/h;Path=/", "/", ""},
      {"prefix with a control byte", "id=a", std::string("/h\x01", 3), "/", ""},
      {"prefix of two segments", "id=a", "/h/v", "/", ""},
      {"prefix without its slash", "id=a", "h", "/", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ScopeSetCookie(c.value, c.prefix, c.origin_path), c.want);
  }
}

TEST(OriginCookieScope, AnswerHeadersTable) {
  struct Case {
    const char* name;
    const char* proxy_path;
    const char* cookie;  // null: the answer carries none
    const char* want;    // null: the answer carries none
  };
  const Case cases[] = {
      {"file below a directory", "/127.0.0.1:8080/v/a.mp4", "sess=x", "sess=x; Path=/127.0.0.1:8080/v"},
      {"file at the root", "/h/a.mp4", "sess=x; Domain=h", "sess=x; Path=/h"},
      {"the origin's root", "/h", "sess=x; Path=/", "sess=x; Path=/h"},
      {"no origin in the path", "/", "sess=x", nullptr},
      {"absolute form", "http://127.0.0.1:1/h/a", "sess=x", nullptr},
      {"empty path", "", "sess=x", nullptr},
      {"no cookie", "/h/a", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeaderMap headers;
    headers["Content-Length"] = "5";
    if (c.cookie != nullptr) headers["set-cookie"] = c.cookie;
    ScopeOriginCookies(c.proxy_path, &headers);
    EXPECT_EQ(HeaderValue(headers, "Content-Length"), "5");
    if (c.want == nullptr) {
      EXPECT_EQ(headers.count("Set-Cookie"), 0u);
    } else {
      EXPECT_EQ(HeaderValue(headers, "Set-Cookie"), c.want);
    }
  }
}

}  // namespace
}  // namespace zq
