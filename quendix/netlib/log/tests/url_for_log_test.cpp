// What a URL looks like in a log line: credentials gone, the rest readable.
#include "quendix/netlib/log/header_for_log.h"
#include "quendix/netlib/log/url_for_log.h"

#include <gtest/gtest.h>

namespace {

TEST(UrlForLog, MasksQueryValuesFragmentAndUserInfo) {
  struct Case {
    const char* name;
    const char* url;
    const char* want;
  };
  const Case cases[] = {
      {"signed CDN url", "https://cdn.example/v/a.mp4?auth_key=1700-0-0-abc&token=s3cr3t",
       "https://cdn.example/v/a.mp4?auth_key=***&token=***"},
      {"user and password", "http://bob:hunter2@h.example:8080/p?x=1", "http://***@h.example:8080/p?x=***"},
      {"user only", "ftp://bob@h.example/f", "ftp://***@h.example/f"},
      {"@ in the path is no user info", "http://h.example/a@b?k=v", "http://h.example/a@b?k=***"},
      {"request target", "/h.example/v/a.mp4?sign=abc&zqmod=2&zqtt=4",
       "/h.example/v/a.mp4?sign=***&zqmod=2&zqtt=4"},
      {"zq switch with text keeps nothing", "/h/a?zqx=abc", "/h/a?zqx=***"},
      {"bare signature piece", "https://h/a.ts?3f9a0c", "https://h/a.ts?***"},
      {"empty values and pieces", "https://h/a?x=&&y", "https://h/a?x=&&***"},
      {"fragment", "https://h/a?k=v#access_token=t", "https://h/a?k=***#***"},
      {"fragment only", "https://h/a#t", "https://h/a#***"},
      {"? inside the fragment", "https://h/a#x?y=z", "https://h/a#***"},
      {"no query", "https://h.example/v/a.mp4", "https://h.example/v/a.mp4"},
      {"empty query", "https://h/a?", "https://h/a?"},
      {"double slash in a target path", "/h//a@b/c?k=v", "/h//a@b/c?k=***"},
      {"scheme-relative", "//u:p@h/a", "//***@h/a"},
      {"proxy url with the origin's user info", "http://127.0.0.1:20017/alice:Pw0@h.example/a.mp4?t=1&zqmod=2",
       "http://127.0.0.1:20017/***@h.example/a.mp4?t=***&zqmod=2"},
      {"proxy url on localhost", "http://localhost:20017/u:p@h/a", "http://localhost:20017/***@h/a"},
      {"proxy url on ::1", "http://[::1]:20017/u:p@h:8080/a", "http://[::1]:20017/***@h:8080/a"},
      {"proxy url, both user infos", "http://x:y@127.0.0.1:1/u:p@h/a", "http://***@127.0.0.1:1/***@h/a"},
      {"proxy url without user info", "http://127.0.0.1:20017/h/a@b", "http://127.0.0.1:20017/h/a@b"},
      {"proxy url of the host alone", "http://127.0.0.1:20017/u:p@h", "http://127.0.0.1:20017/***@h"},
      {"request target with user info", "/alice:Pw0@h.example/a.mp4?sign=s", "/***@h.example/a.mp4?sign=***"},
      {"task id with user info", "alice:Pw0@h.example/v/a.mp4", "***@h.example/v/a.mp4"},
      {"domain with user info", "alice:Pw0@h.example:8080", "***@h.example:8080"},
      {"@ in a later segment of a task id", "h.example/a@b", "h.example/a@b"},
      {"not a url", "plain text", "plain text"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lm::UrlForLog(c.url), c.want);
  }
}

TEST(UrlForLog, UrlsInsideText) {
  EXPECT_EQ(lm::UrlsInTextForLog(R"({"sid":"x","surl":"https://cdn.example/a.mp4?token=t&e=9","fs":0})"),
            R"({"sid":"x","surl":"https://cdn.example/a.mp4?token=***&e=***","fs":0})");
  EXPECT_EQ(lm::UrlsInTextForLog("see http://h/a?k=v and HTTPS://h/b?k=v or ftp://h/c?k=v"),
            "see http://h/a?k=*** and HTTPS://h/b?k=*** or ftp://h/c?k=v");
  EXPECT_EQ(lm::UrlsInTextForLog("no url? here=1"), "no url? here=1");
  EXPECT_EQ(lm::UrlsInTextForLog("<a href='http://u:p@h/x?s=1'>"), "<a href='http://***@h/x?s=***'>");
  EXPECT_EQ(lm::UrlsInTextForLog(R"([{"url":"http://127.0.0.1:20017/u:p@h/a.mp4?token=t","ip":"1.2.3.4"}])"),
            R"([{"url":"http://127.0.0.1:20017/***@h/a.mp4?token=***","ip":"1.2.3.4"}])");
}

// A URL is read to its true end: a value holding an apostrophe, an escaped
// quote or backslash shows nothing of itself, and the text around it stays.
TEST(UrlForLog, UrlsInsideTextEndWhereTheirStringEnds) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"apostrophe in a JSON value", R"({"surl":"http://h/a?token=ab'SECRET","fs":1})",
       R"({"surl":"http://h/a?token=***","fs":1})"},
      {"escaped quote in a JSON value", R"({"u":"http://h/a?token=ab\"SECRET&x=1","n":2})",
       R"({"u":"http://h/a?token=***&x=***","n":2})"},
      {"escaped backslash ends the value", R"({"u":"http://h/a?token=SECRET\\","n":2})",
       R"({"u":"http://h/a?token=***","n":2})"},
      {"blank and markup inside a JSON value", R"({"u":"http://h/a?q=a b<SECRET>c"})",
       R"({"u":"http://h/a?q=***"})"},
      {"JSON nested in a JSON string",
       R"({"info":"{\"redirect_url\":\"http://d:pw@h/a?token=SE\\\"CRET\",\"n\":1}"})",
       R"({"info":"{\"redirect_url\":\"http://***@h/a?token=***\",\"n\":1}"})"},
      {"apostrophe in a query of free text", "got http://h/a?token=ab'SECRET done",
       "got http://h/a?token=*** done"},
      {"backslash in a query of free text", "got http://h/a?token=ab\\SECRET done",
       "got http://h/a?token=*** done"},
      {"free text address ends at a quote", "at 'http://h/a' and \"http://h/b\"",
       "at 'http://h/a' and \"http://h/b\""},
      {"unterminated JSON string", R"({"u":"http://h/a?token=SECRET)", R"({"u":"http://h/a?token=***)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = lm::UrlsInTextForLog(c.text);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(got.find("SECRET"), std::string::npos) << got;
  }
}

// URLs written another way: JSON's escaped slashes, and scheme-relative
// ones ("//host/...") where a reference may begin.
TEST(UrlForLog, UrlsInsideTextWrittenAnotherWay) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"escaped slashes in JSON", R"({"ru":"http:\/\/eu:SECRET@127.0.0.1:80\/a?token=SECRET#SECRET"})",
       R"({"ru":"http:\/\/***@127.0.0.1:80\/a?token=***#***"})"},
      {"escaped slashes, https, no query", R"(["https:\/\/h.example\/v\/a.mp4"])",
       R"(["https:\/\/h.example\/v\/a.mp4"])"},
      {"escaped slashes in free text", R"(go http:\/\/u:SECRET@h\/a?k=SECRET now)",
       R"(go http:\/\/***@h\/a?k=*** now)"},
      {"slashes escaped twice, quoted backslash", R"({"m":"http:\\/\\/eu:SECRET@h\\/?k=SECRET"})",
       R"({"m":"http:\\/\\/***@h\\/?k=***"})"},
      {"slashes escaped twice, JSON in a string", R"({"m":"{\"u\":\"https:\\\/\\\/h\\\/a?k=SECRET#SECRET\"}"})",
       R"({"m":"{\"u\":\"https:\\\/\\\/h\\\/a?k=***#***\"}"})"},
      {"slashes escaped twice in free text", R"(go http:\\/\\/u:SECRET@h\\/a?k=SECRET now)",
       R"(go http:\\/\\/***@h\\/a?k=*** now)"},
      {"scheme-relative, escaped twice", R"({"m":"{\"u\":\"\\\/\\\/cdn.example\\\/a?k=SECRET\"}"})",
       R"({"m":"{\"u\":\"\\\/\\\/cdn.example\\\/a?k=***\"}"})"},
      {"scheme-relative in JSON", R"({"u":"//cdn.example/a.ts?token=SECRET","n":1})",
       R"({"u":"//cdn.example/a.ts?token=***","n":1})"},
      {"scheme-relative with user info", R"({"u":"//eu:SECRET@127.0.0.1:8080/a"})",
       R"({"u":"//***@127.0.0.1:8080/a"})"},
      {"scheme-relative, escaped", R"({"u":"\/\/cdn.example\/a?token=SECRET"})",
       R"({"u":"\/\/cdn.example\/a?token=***"})"},
      {"scheme-relative after url=", "0; url=//h.example/a?token=SECRET", "0; url=//h.example/a?token=***"},
      {"scheme-relative at the start", "//h/a?sig=SECRET", "//h/a?sig=***"},
      {"double slash inside a path stays", "/a//b?k=v and x//y", "/a//b?k=v and x//y"},
      {"comment slashes stay", "// note: a?b", "// note: a?b"},
      {"other schemes stay", "ftp://h/c?k=v file:///x?y", "ftp://h/c?k=v file:///x?y"},
      {"both forms in one text", R"(["http:\/\/h\/a?t=SECRET","//g/b?t=SECRET","http://i/c?t=SECRET"])",
       R"(["http:\/\/h\/a?t=***","//g/b?t=***","http://i/c?t=***"])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = lm::UrlsInTextForLog(c.text);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(got.find("SECRET"), std::string::npos) << got;
  }
}

// Only headers known to carry no secret show their value, any URL in it
// masked; every other header shows its length.
TEST(HeaderForLog, UnlistedHeadersShowTheirLength) {
  struct Case {
    const char* name;
    const char* value;
    const char* want;
  };
  const Case cases[] = {
      {"X-Amz-Credential", "AKIDEXAMPLE/20260101/us-east-1/s3/aws4_request", "<46 bytes>"},
      {"X-Jwt-Assertion", "eyJhbGciOi.e30.sig", "<18 bytes>"},
      {"X-Forwarded-Uri", "http://h.example/a?token=SECRET", "<31 bytes>"},
      {"Refresh", "0; url=http://h.example/a?token=SECRET", "<38 bytes>"},
      {"X-Redirect-Url", "https://h/a?t=SECRET", "<20 bytes>"},
      {"X-Custom", "anything", "<8 bytes>"},
      {"Server", "nginx, see http://h/a?token=SECRET", "nginx, see http://h/a?token=***"},
      {"content-range", "bytes 0-9/100", "bytes 0-9/100"},
      {"Accept-Ranges", "bytes", "bytes"},
      {"X-Zq-Cip", "192.0.2.7", "192.0.2.7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lm::HeaderForLog(c.name, c.value), c.want);
  }
}

// A settings document's own headers: credentials by length, the rest with
// any URL masked.
TEST(HeaderForLog, ConfiguredHeadersHideCredentialsAndUrls) {
  EXPECT_EQ(lm::ConfiguredHeaderForLog("X-A", "1"), "1");
  EXPECT_EQ(lm::ConfiguredHeaderForLog("X-Api-Key", "SECRET"), "<6 bytes>");
  EXPECT_EQ(lm::ConfiguredHeaderForLog("X-Back", "see http://h/a?t=SECRET"), "see http://h/a?t=***");
  EXPECT_EQ(lm::ConfiguredHeaderForLog("Referer", "//h/a?t=SECRET"), "//h/a?t=***");
}

TEST(HeaderForLog, CredentialsByLengthUrlsMaskedRestAsIs) {
  struct Case {
    const char* name;
    const char* value;
    const char* want;
  };
  const Case cases[] = {
      {"Cookie", "sid=abcdef", "<10 bytes>"},
      {"set-cookie", "sid=abcdef", "<10 bytes>"},
      {"Authorization", "Bearer xyz", "<10 bytes>"},
      {"Proxy-Authorization", "Basic xyz", "<9 bytes>"},
      {"X-Api-Key", "k-123", "<5 bytes>"},
      {"X-Auth-Token", "t", "<1 bytes>"},
      {"X-Client-Secret", "s3", "<2 bytes>"},
      {"X-Session-Id", "42", "<2 bytes>"},
      {"X-Signature", "f00d", "<4 bytes>"},
      {"X-Password", "pw", "<2 bytes>"},
      {"Referer", "http://ref.example/p?token=SECRET", "http://ref.example/p?token=***"},
      {"origin", "http://dave:pw@o.example", "http://***@o.example"},
      {"Location", "https://h/a?sig=SECRET#frag", "https://h/a?sig=***#***"},
      {"Content-Location", "/a?x=SECRET", "/a?x=***"},
      {"User-Agent", "curl/7.88 (x?y)", "curl/7.88 (x?y)"},
      {"Content-Type", "video/mp2t", "video/mp2t"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lm::HeaderForLog(c.name, c.value), c.want);
  }
}

}  // namespace
