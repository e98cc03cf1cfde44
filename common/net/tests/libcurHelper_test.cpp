/*
 * Tests the URL text helpers, the API origin check and the stall decision without opening a
 * connection. The text helpers and the origin check are pure functions run over literals, many of
 * them near misses. The watchdog gets its clock and byte counters as arguments, so limits of many
 * seconds are checked instantly.
 */
#include "common/net/libcurHelper.h"

#include <gtest/gtest.h>

namespace {

// Encoding works on bytes: the UTF-8 pair C3 A9 becomes %C3%A9. A percent sign is escaped as well,
// so text that is already encoded would be encoded twice.
TEST(UrlText, PercentEncodeKeepsUnreservedAndKeepSet) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"plain", "https://a.b/c?d=1&e=2", "https://a.b/c?d=1&e=2"},
      {"space", "https://a.b/x y", "https://a.b/x%20y"},
      {"utf8", "https://a.b/\xC3\xA9", "https://a.b/%C3%A9"},
      {"percent and brackets", "a%b[c]", "a%25b%5Bc%5D"},
      {"nul byte", std::string("a\0b", 3), "a%00b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The length is passed along, so a NUL inside the text is encoded like another byte instead of
    // ending it.
    EXPECT_EQ(PercentEncode(c.in.data(), c.in.size(), kUriKeepSet), c.want);
  }
}

// Malformed or cut-off escapes come back unchanged, while a plus turns into a space as in form
// data.
TEST(UrlText, UrlDecodeTable) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"upper hex", "%4A", "J"},
      {"lower hex", "%4a", "J"},
      {"high byte", "%ff", "\xFF"},
      {"plus", "a+b", "a b"},
      {"bad digits kept", "%zz1", "%zz1"},
      {"percent at end", "ab%", "ab%"},
      {"percent one digit from end", "ab%4", "ab%4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(UrlDecode(c.in.data(), c.in.size()), c.want);
  }
}

TEST(UrlText, WellFormedAndEncode) {
  EXPECT_TRUE(IsWellFormedUrl(L"https://dl.velunai.example/a/b.exe?x=1"));
  EXPECT_FALSE(IsWellFormedUrl(L"https://dl.velunai.example/a b.exe"));
  EXPECT_FALSE(IsWellFormedUrl(L"https://dl.velunai.example/\u00e9.exe"));
  // The wide é passes through UTF-8 before it is escaped, hence two escapes for one character.
  EXPECT_EQ(EncodeUrl(L"https://h/a b\u00e9"), L"https://h/a%20b%C3%A9");
}

// A query is cut only when a name stands before it, so the segment ?x=1 stays whole rather than
// leaving an empty name.
TEST(UrlText, FileNameAndParentFolder) {
  struct Case {
    const char* name;
    std::string in;
    std::wstring want;
  } cases[] = {
      {"last segment", "https://h/a/b/setup.exe", L"setup.exe"},
      {"query cut", "https://h/a/setup.exe?x=1", L"setup.exe"},
      {"leading question mark kept", "https://h/a/?x=1", L"?x=1"},
      {"no slash", "setup.exe", L"setup.exe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FileNameFromUrl(c.in), c.want);
  }
  std::wstring folder;
  // The folder keeps its trailing slash. A path without a slash, or with nothing after the last
  // one, is refused.
  EXPECT_TRUE(GetParentFolder(L"/tmp/x/file.bin", &folder));
  EXPECT_EQ(folder, L"/tmp/x/");
  EXPECT_FALSE(GetParentFolder(L"file.bin", &folder));
  EXPECT_FALSE(GetParentFolder(L"/tmp/x/", &folder));
}

TEST(UrlText, PlainFileNames) {
  EXPECT_TRUE(IsPlainFileName(L"setup.exe"));
  // Two dots are refused only as the whole name, not as a prefix.
  EXPECT_TRUE(IsPlainFileName(L"..setup"));
  for (const wchar_t* bad : {L"", L".", L"..", L"../x.exe", L"a/b", L"a\\b", L"/etc/passwd"}) {
    SCOPED_TRACE(std::string(bad, bad + wcslen(bad)));
    EXPECT_FALSE(IsPlainFileName(bad));
  }
}

TEST(ApiOrigin, MatchesOnlyWholeOrigins) {
  struct Case {
    const char* url;
    bool want;
  } cases[] = {
      {"https://dl.velunai.example/sorvic-op/api", true},
      {"https://dl.velunai.example", true},
      {"https://dl-test.velunai.example?x", true},
      {"https://dl.velunai.example.evil.test/x", false},
      {"https://dl.velunai.example:x@evil.test/x", false},
      {"http://dl.velunai.example/x", false},
      {"https://other.example/", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(libcurHelper::IsApiOriginUrl(c.url), c.want);
  }
}

// Virtual time: the decision depends only on the times and counters fed in.
TEST(TransferWatchdog, AbortsOnlyWhenBytesStop) {
  using libcurHelper::TransferWatchdog;
  // The constructor takes the start time in milliseconds; OnProgress takes the current time, the
  // total (0 if unknown) and the bytes so far, and returns 0 to go on.
  TransferWatchdog unknown(0);
  // Bytes keep coming without a total: never aborted, however long it runs.
  for (int64_t t = 1000; t <= 60000; t += 1000) ASSERT_EQ(unknown.OnProgress(t, 0, t), 0) << t;
  // The last new byte came at 60000, so 70000 is exactly 10 s of silence and passes, while 70001
  // is over.
  EXPECT_EQ(unknown.OnProgress(70000, 0, 60000), 0);
  EXPECT_EQ(unknown.OnProgress(70001, 0, 60000), kDlNoTotal);

  TransferWatchdog known(0);
  EXPECT_EQ(known.OnProgress(5000, 100, 10), 0);
  EXPECT_EQ(known.OnProgress(15000, 100, 10), 0);     // exactly 10 s: still fine
  EXPECT_EQ(known.OnProgress(15001, 100, 10), kDlStalled);

  // With no byte at all the silence is counted from the start time.
  TransferWatchdog never_started(0);
  EXPECT_EQ(never_started.OnProgress(10000, 0, 0), 0);
  EXPECT_EQ(never_started.OnProgress(10001, 0, 0), kDlNoTotal);
}

}  // namespace
