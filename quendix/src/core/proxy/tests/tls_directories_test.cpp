// The directories of https documents sent to their origin, in virtual time.
#include "quendix/src/core/proxy/tls_directories.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

namespace zq {
namespace tls_directories_test {

// Passed as the lifetime in most tests here, so a step of the virtual clock can land exactly on an
// entry's expiry or 1 ms before it.
constexpr uint64_t kLifeMs = 1000;

struct VirtualClock {
  uint64_t now_ms = 0;
  // The returned function captures this and reads now_ms at each call, so a test moves time by
  // assigning the field. The clock must stay in place and outlive the TlsDirectories that holds
  // the function, hence it is declared first in each test.
  TlsDirectories::Clock Fn() {
    return [this] { return now_ms; };
  }
};

TEST(TlsDirectories, CoversOnlyPathsUnderTheDocumentsDirectory) {
  struct Case {
    const char* name;
    const char* path;
    bool want;
  };
  const Case cases[] = {
      {"beside the document", "/h:443/a/b/seg-1.m4s", true},
      {"below it", "/h:443/a/b/video1/seg-1.m4s", true},
      {"the directory itself", "/h:443/a/b/", true},
      {"other escapes stay", "/h:443/a/b/my%20seg.m4s", true},
      {"dots inside a name", "/h:443/a/b/...m4s", true},
      {"sibling sharing the prefix", "/h:443/a/bc/seg-1.m4s", false},
      {"directory without its slash", "/h:443/a/b", false},
      {"parent", "/h:443/a/seg-1.m4s", false},
      {"other port", "/h:4430/a/b/seg-1.m4s", false},
      {"port prefix", "/h:44/a/b/seg-1.m4s", false},
      {"other host", "/g:443/a/b/seg-1.m4s", false},
      {"dot-dot out", "/h:443/a/b/../../c/s.m4s", false},
      {"dot-dot at the end", "/h:443/a/b/..", false},
      {"dot segment", "/h:443/a/b/./s.m4s", false},
      {"escaped dots", "/h:443/a/b/%2e%2e/s.m4s", false},
      {"escaped dots, upper case", "/h:443/a/b/%2E%2e/s.m4s", false},
      {"escaped slash", "/h:443/a/b/..%2Fs.m4s", false},
      {"escaped backslash", "/h:443/a/b/..%5cs.m4s", false},
      {"backslash", "/h:443/a/b/..\\..\\s.m4s", false},
      {"empty segment", "/h:443/a/b//s.m4s", false},
      {"not rooted", "h:443/a/b/s.m4s", false},
      {"empty", "", false},
      {"over the length bound", nullptr, false},
  };
  VirtualClock clock;
  TlsDirectories dirs(clock.Fn(), 8, kLifeMs);
  // The directory is the document's path up to its last slash, here "/h:443/a/b/". The clock stays
  // at 0 for the whole table, so no case can fail through expiry.
  ASSERT_TRUE(dirs.Remember("/h:443/a/b/index.mpd"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A null path marks the case built at run time. Its 11-byte prefix lies under the directory
    // and kMaxPathBytes more bytes follow, so length alone is the reason to refuse it.
    const std::string path = c.path != nullptr
                                 ? std::string(c.path)
                                 : "/h:443/a/b/" + std::string(TlsDirectories::kMaxPathBytes, 's');
    EXPECT_EQ(c.want, dirs.Covers(path));
  }
}

TEST(TlsDirectories, RefusesDocumentsThatCouldLeaveTheirDirectory) {
  struct Case {
    const char* name;
    const char* document;
    bool kept;
  };
  const Case cases[] = {
      {"plain", "/h:443/a/index.mpd", true},
      {"at the host's root", "/h:443/index.mpd", true},
      {"no host segment", "/index.mpd", false},
      {"dot-dot", "/h:443/a/../index.mpd", false},
      {"escaped dot-dot", "/h:443/a/%2e%2e/index.mpd", false},
      {"empty segment", "/h:443//index.mpd", false},
      {"backslash", "/h:443/a\\index.mpd", false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VirtualClock clock;
    // A new object for each case makes size() count this document alone: 1 if kept, 0 if refused.
    TlsDirectories dirs(clock.Fn(), 8, kLifeMs);
    EXPECT_EQ(c.kept, dirs.Remember(c.document));
    EXPECT_EQ(c.kept ? 1u : 0u, dirs.size());
  }
  // A refused document leaves nothing that a later path could match.
  VirtualClock clock;
  TlsDirectories dirs(clock.Fn(), 8, kLifeMs);
  // The directory of this document would be "/", a prefix of every rooted path, so keeping it
  // would cover all hosts.
  EXPECT_FALSE(dirs.Remember("/index.mpd"));
  EXPECT_FALSE(dirs.Covers("/h:443/seg-1.m4s"));
}

// An entry lives kLifeMs past its last record or match.
TEST(TlsDirectories, ExpiresAfterItsLifetimeUnlessUsed) {
  VirtualClock clock;
  TlsDirectories dirs(clock.Fn(), 8, kLifeMs);
  ASSERT_TRUE(dirs.Remember("/h:443/a/index.mpd"));
  // At 999 the entry has 1 ms left; the match below moves its expiry from 1000 to 1999.
  clock.now_ms = kLifeMs - 1;
  EXPECT_TRUE(dirs.Covers("/h:443/a/seg-1.m4s"));
  // 1998 is past the first expiry but before the renewed one, and this match moves the expiry to
  // 2998.
  clock.now_ms = 2 * kLifeMs - 2;
  EXPECT_TRUE(dirs.Covers("/h:443/a/seg-2.m4s")) << "the match renewed it";
  // 2998 is exactly one lifetime after the last match: an age equal to the lifetime already counts
  // as expired.
  clock.now_ms = 3 * kLifeMs - 2;
  EXPECT_FALSE(dirs.Covers("/h:443/a/seg-3.m4s"));
  EXPECT_EQ(0u, dirs.size()) << "an expired entry is dropped";
  // Recording the document again brings it back.
  ASSERT_TRUE(dirs.Remember("/h:443/a/index.mpd"));
  EXPECT_TRUE(dirs.Covers("/h:443/a/seg-3.m4s"));
  clock.now_ms += kLifeMs;
  EXPECT_FALSE(dirs.Covers("/h:443/a/seg-4.m4s"));
}

TEST(TlsDirectories, LeastRecentlyUsedGoesFirstBeyondTheBound) {
  VirtualClock clock;
  // The clock never moves in this test, so recency has to follow the order of calls, as all
  // timestamps are equal.
  TlsDirectories dirs(clock.Fn(), 3, kLifeMs);
  for (const char* d : {"/h:1/d0/i.mpd", "/h:1/d1/i.mpd", "/h:1/d2/i.mpd"}) ASSERT_TRUE(dirs.Remember(d));
  EXPECT_TRUE(dirs.Covers("/h:1/d0/s"));  // d1 is now the least recent
  ASSERT_TRUE(dirs.Remember("/h:1/d3/i.mpd"));
  EXPECT_EQ(3u, dirs.size());
  EXPECT_FALSE(dirs.Covers("/h:1/d1/s"));
  for (const char* p : {"/h:1/d0/s", "/h:1/d2/s", "/h:1/d3/s"}) EXPECT_TRUE(dirs.Covers(p)) << p;
  // The same directory again takes one entry.
  ASSERT_TRUE(dirs.Remember("/h:1/d3/other.mpd"));
  EXPECT_EQ(3u, dirs.size());

  TlsDirectories bounded(clock.Fn());
  // The inclusive bound records kMaxEntries + 1 directories, numbered from 0, so the last one
  // pushes out directory 0.
  for (size_t i = 0; i <= TlsDirectories::kMaxEntries; ++i) {
    ASSERT_TRUE(bounded.Remember("/h:1/" + std::to_string(i) + "/i.mpd"));
  }
  EXPECT_EQ(TlsDirectories::kMaxEntries, bounded.size());
  EXPECT_FALSE(bounded.Covers("/h:1/0/s"));
  // Directory 1 is the oldest survivor, which shows that only one entry was evicted.
  EXPECT_TRUE(bounded.Covers("/h:1/1/s"));
}

}  // namespace tls_directories_test
}  // namespace zq
