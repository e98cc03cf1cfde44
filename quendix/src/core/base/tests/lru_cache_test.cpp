/*
 * Pins the eviction order and size rules of LruCache through small traced sequences of Put, Find,
 * Take and Drain, and checks how UrlUtils::ParseTaskId turns a URL into an id without its scheme.
 */
#include "quendix/src/core/base/lru_cache.h"

#include <string>

#include <gtest/gtest.h>

#include "quendix/src/core/base/url_utils.h"

namespace zq {
namespace {

TEST(LruCache, CapacityZeroKeepsNothing) {
  LruCache<std::string, int> cache(0);
  cache.Put("a", 1);
  int out = 0;
  EXPECT_FALSE(cache.Take("a", &out));
  EXPECT_TRUE(cache.empty());
}

// Capacity 3 leaves a spare slot, so a duplicate entry would show up as size 3. Drain lists the
// most recent entry first.
TEST(LruCache, PutOfPresentKeyReplacesAndMovesToFront) {
  LruCache<std::string, int> cache(3);
  cache.Put("a", 1);
  cache.Put("b", 2);
  cache.Put("a", 3);
  EXPECT_EQ(cache.size(), 2u);
  auto entries = cache.Drain();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries.front().first, "a");
  EXPECT_EQ(entries.front().second, 3);
  EXPECT_TRUE(cache.empty());
  EXPECT_EQ(cache.capacity(), 3u);
}

// Find makes "a" the most recent, so "c" pushes out "b" although "a" is older. Take also removes
// the entry.
TEST(LruCache, LookupProtectsFromEviction) {
  LruCache<std::string, int> cache(2);
  cache.Put("a", 1);
  cache.Put("b", 2);
  ASSERT_NE(cache.Find("a"), nullptr);
  *cache.Find("a") += 10;  // modified in place
  cache.Put("c", 3);
  int out = 0;
  EXPECT_FALSE(cache.Take("b", &out));
  ASSERT_TRUE(cache.Take("a", &out));
  EXPECT_EQ(out, 11);
  EXPECT_EQ(cache.Find("a"), nullptr);
}

TEST(LruCache, ShrinkEvictsLeastRecentOnly) {
  LruCache<uint32_t, int> cache(5);
  for (uint32_t k = 1; k <= 5; ++k) cache.Put(k, static_cast<int>(k));
  cache.SetCapacity(2);
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_NE(cache.Find(5), nullptr);
  EXPECT_NE(cache.Find(4), nullptr);
  cache.SetCapacity(10);
  EXPECT_EQ(cache.size(), 2u);
  // The extra parentheses keep the comma between the template arguments from splitting the macro's
  // argument.
  EXPECT_TRUE((LruCache<uint32_t, int>(1).Drain().empty()));
}

// `cut` drops the query; a proxy URL also loses its own host and port. A failed parse leaves the
// output untouched.
TEST(UrlUtils, ParseTaskId) {
  struct Case {
    const char* name;
    const char* url;
    bool cut;
    bool ok;
    const char* want;
  } cases[] = {
      {"https origin", "https://h/v/a.mp4?t=1", true, true, "h/v/a.mp4"},
      {"keep query", "http://h/v/a.mp4?t=1", false, true, "h/v/a.mp4?t=1"},
      {"proxy url", "http://127.0.0.1:20017/h/v/a.mp4?zqmod=2", true, true, "h/v/a.mp4"},
      {"no scheme", "ftp://h/a", true, false, "untouched"},
      {"short loopback", "http://127.0.0.1:", true, true, "127.0.0.1:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = "untouched";
    EXPECT_EQ(UrlUtils::ParseTaskId(c.url, &out, c.cut), c.ok);
    EXPECT_EQ(out, c.want);
  }
}

}  // namespace
}  // namespace zq
