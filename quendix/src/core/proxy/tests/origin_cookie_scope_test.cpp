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
  // The result is the directory of the path, cut before its last slash: "/v/w/a.ts" gives "/v/w",
  // and "/v/" gives "/v". A path without a leading slash, or with nothing before its last one,
  // gives "/".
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
  // The new path is the prefix followed by the cookie's own path, or by the default path when that
  // is missing, empty or relative. With prefix "/h", "/v/" becomes "/h/v/", while "/" adds nothing
  // and leaves "/h", since a cookie path of "/h/" would not match a request for "/h" itself. Path
  // goes straight after the name and value, wherever it stood before. A prefix must be a slash and
  // one segment: a bare "/" would send the cookie to every origin behind the proxy, and a ';'
  // would end the Path attribute early.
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
    // The scheme is fixed to http here, so names come out unprefixed and the rows test only the
    // path and the attributes.
    EXPECT_EQ(ScopeSetCookie(c.value, c.prefix, c.origin_path, OriginScheme::kHttp), c.want);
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
    // The name is set in lower case and looked up below as "Set-Cookie", so the rewrite must find
    // the header whatever its case.
    if (c.cookie != nullptr) headers["set-cookie"] = c.cookie;
    ScopeOriginCookies(c.proxy_path, OriginScheme::kHttp, &headers);
    EXPECT_EQ(HeaderValue(headers, "Content-Length"), "5");
    if (c.want == nullptr) {
      // The entry itself must be gone: an empty value would still be sent as a header.
      EXPECT_EQ(headers.count("Set-Cookie"), 0u);
    } else {
      EXPECT_EQ(HeaderValue(headers, "Set-Cookie"), c.want);
    }
  }
}

// An http and an https origin of one host share the proxy prefix: an https
// origin's cookie carries a name prefix of its own, which an http origin's
// cookie may not carry.
TEST(OriginCookieScope, SetCookieBySchemeTable) {
  struct Case {
    const char* name;
    std::string value;
    OriginScheme scheme;
    std::string want;  // "": not relayed
  };
  // The prefix is added even to a name that already has it, so that stripping one prefix later
  // gives back exactly the name the origin set. A nameless "tok" becomes "zqssl-=tok", with an '='
  // so that the prefix stands as a name. An http cookie with a prefixed name is refused because it
  // would later be handed to the https origin as its own. The check looks at the trimmed name and
  // minds case; "zqssl-x" has no '=', so it is a value and passes.
  const Case cases[] = {
      {"https: the name prefixed", "sess=1; Secure; Path=/", OriginScheme::kHttps, "zqssl-sess=1; Path=/h; Secure"},
      {"https: blanks before the name", "  sess=1", OriginScheme::kHttps, "zqssl-sess=1; Path=/h/v"},
      {"https: a nameless cookie keeps its value", "tok; Secure", OriginScheme::kHttps,
       "zqssl-=tok; Path=/h/v; Secure"},
      {"https: a name that already carries the prefix", "zqssl-a=1", OriginScheme::kHttps,
       "zqssl-zqssl-a=1; Path=/h/v"},
      {"http: as it was", "sess=1; Secure", OriginScheme::kHttp, "sess=1; Path=/h/v; Secure"},
      {"http: the https prefix is refused", "zqssl-sess=1", OriginScheme::kHttp, ""},
      {"http: refused with blanks", " zqssl-sess =1", OriginScheme::kHttp, ""},
      {"http: the prefix alone as a name", "zqssl-=1", OriginScheme::kHttp, ""},
      {"http: the prefix as a nameless value", "zqssl-x", OriginScheme::kHttp, "zqssl-x; Path=/h/v"},
      {"http: another case is another name", "ZQSSL-sess=1", OriginScheme::kHttp, "ZQSSL-sess=1; Path=/h/v"},
      {"https: empty cookie", " ; Path=/", OriginScheme::kHttps, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With this prefix and origin path, a cookie without a Path of its own ends up at "/h/v".
    EXPECT_EQ(ScopeSetCookie(c.value, "/h", "/v/a.mp4", c.scheme), c.want);
  }
}

// An answer that sets several cookies relays every one, each scoped, in
// order; one that is not relayed leaves the others.
TEST(OriginCookieScope, EveryCookieOfAnAnswerTable) {
  struct Case {
    const char* name;
    OriginScheme scheme;
    std::string cookies;  // as a parsed answer keeps them
    const char* want;     // null: the answer carries none
  };
  // Cookies of one answer share a single map entry, separated by newlines; a comma could not
  // separate them, since Expires holds one. In the third row the first line is refused for its
  // name and the third has no cookie, so b and c are joined with no blank line between them. When
  // nothing remains, the header goes too.
  const Case cases[] = {
      {"two, one with Expires", OriginScheme::kHttp,
       "a=1; Expires=Wed, 21 Oct 2037 07:28:00 GMT\nb=2; Domain=h; Path=/x",
       "a=1; Path=/h/v; Expires=Wed, 21 Oct 2037 07:28:00 GMT\nb=2; Path=/h/x"},
      {"https: each prefixed", OriginScheme::kHttps, "a=1\nb=2; Secure",
       "zqssl-a=1; Path=/h/v\nzqssl-b=2; Path=/h/v; Secure"},
      {"the dropped one leaves the others", OriginScheme::kHttp, "zqssl-a=1\nb=2\n; Path=/\nc=3",
       "b=2; Path=/h/v\nc=3; Path=/h/v"},
      {"none left", OriginScheme::kHttp, "zqssl-a=1\n;x", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeaderMap headers{{"Set-Cookie", c.cookies}, {"X", "1"}};
    ScopeOriginCookies("/h/v/a.mp4", c.scheme, &headers);
    EXPECT_EQ(HeaderValue(headers, "X"), "1");
    if (c.want == nullptr) {
      EXPECT_EQ(headers.count("Set-Cookie"), 0u);
    } else {
      EXPECT_EQ(HeaderValue(headers, "Set-Cookie"), c.want);
    }
  }
}

// The player's one jar holds the cookies of both schemes: each origin gets
// back only those its scheme set, as it set them.
TEST(OriginCookieScope, CookieHeaderBySchemeTable) {
  struct Case {
    const char* name;
    std::string player;
    std::string http;
    std::string https;
  };
  // This undoes the naming done on the way to the player: pairs whose name starts with the prefix
  // go to https with one prefix removed, the others to http unchanged. "zqssl-=w" turns back into
  // the nameless "w", and "zqssl-=" leaves nothing to send to either. "zqssl-" without an '=' is a
  // nameless value, so http gets it, matching what an http origin may set. Blanks and empty pairs
  // vanish and the rest is joined with "; ".
  const Case cases[] = {
      {"both schemes", "a=1; zqssl-b=2; c=3; zqssl-d=4", "a=1; c=3", "b=2; d=4"},
      {"only http's", "a=1", "a=1", ""},
      {"only https's", "zqssl-s=x==", "", "s=x=="},
      {"blanks and empty pairs", " a=1 ;; zqssl-b=2 ;", "a=1", "b=2"},
      {"nameless cookies", "v; zqssl-=w", "v", "w"},
      {"the prefix with an empty value", "zqssl-=", "", ""},
      {"the prefix as a value", "zqssl-", "zqssl-", ""},
      {"another case is http's", "ZQSSL-a=1", "ZQSSL-a=1", ""},
      {"empty", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both schemes read the same player header, so a pair that leaked to the wrong side would show
    // in one of the two results.
    EXPECT_EQ(OriginCookieHeader(c.player, OriginScheme::kHttp), c.http);
    EXPECT_EQ(OriginCookieHeader(c.player, OriginScheme::kHttps), c.https);
  }
}

TEST(OriginCookieScope, SchemeOfTargetTable) {
  struct Case {
    const char* target;
    OriginScheme want;
  };
  // Where zqmod is present, zqssl=1 counts only after it; in the fourth row there is no zqmod and
  // the key counts alone. A fragment is not part of the value, so "zqssl=1#f" still means https. A
  // wrong answer here would pick the other scheme's cookies.
  const Case cases[] = {
      {"/h:8443/a.mp4?zqmod=2&zqssl=1", OriginScheme::kHttps},
      {"/h:8443/a.mp4?zqmod=2", OriginScheme::kHttp},
      {"/h/a.mp4", OriginScheme::kHttp},
      {"/h/a.mp4?zqssl=1", OriginScheme::kHttps},
      // The origin's own key of that name, before the proxy's keys.
      {"/h/a.mp4?zqssl=1&zqmod=2", OriginScheme::kHttp},
      {"/h/a.mp4?zqmod=2&zqssl=1#f", OriginScheme::kHttps},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(OriginSchemeOf(c.target), c.want);
  }
}

}  // namespace
}  // namespace zq
