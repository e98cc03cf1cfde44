// The HLS and DASH caches that outlive their sessions.
#include "quendix/src/core/proxy/session_caches.h"

#include <memory>
#include <set>
#include <string>

#include <gtest/gtest.h>

namespace zq {
namespace {

// The caches hold the parsers opaquely; tests hand them placeholders.
template <typename T>
std::shared_ptr<const T> Fake(int* storage) {
  // The pointer really refers to an int, so it may be compared but never dereferenced as a parser.
  // The empty deleter keeps the shared_ptr from deleting a variable on the test's stack.
  return std::shared_ptr<const T>(reinterpret_cast<const T*>(storage), [](const T*) {});
}

TEST(SessionCaches, HlsParsersAreLeastRecentlyUsedAndCapacityZeroKeepsNone) {
  int a = 0, b = 0, c = 0;
  SessionCaches caches(2, 2);
  HlsPlaylistFacts facts;
  caches.PutHls(1, Fake<M3u8Parser>(&a), facts, false, 0, 8);
  caches.PutHls(2, Fake<M3u8Parser>(&b), facts, false, 0, 8);
  EXPECT_NE(caches.FindHls(1), nullptr);  // 1 is now the most recent
  caches.PutHls(3, Fake<M3u8Parser>(&c), facts, false, 0, 8);
  // With room for two, session 3 pushes out 2 and not 1, because the lookup above refreshed 1.
  EXPECT_EQ(caches.FindHls(2), nullptr);
  EXPECT_NE(caches.FindHls(1), nullptr);
  caches.DropHls(1);
  EXPECT_EQ(caches.FindHls(1), nullptr);
  // Session 3 is still stored at this point, so the count of 0 shows that lowering the capacity
  // evicts at once and does not wait for the next put.
  caches.SetHlsCapacity(0);
  EXPECT_EQ(caches.hls_count(), 0u);
  caches.PutHls(4, Fake<M3u8Parser>(&a), facts, false, 0, 8);
  EXPECT_EQ(caches.FindHls(4), nullptr);
  // Numbering starts at 1 whatever ids were put by hand.
  EXPECT_EQ(caches.NextHlsSession(), 1u);
  EXPECT_EQ(caches.NextHlsSession(), 2u);
}

TEST(SessionCaches, MasterPlaylistsAreBoundedAndTheNewestNamingATargetWins) {
  int p = 0;
  SessionCaches caches(4, 4);
  auto master = [](const std::string& url, std::vector<std::string> variants) {
    HlsPlaylistFacts f;
    f.url = url;
    f.task_id = url;
    f.variant_uris = std::move(variants);
    return f;
  };
  caches.PutHls(1, Fake<M3u8Parser>(&p), master("m1", {"v/a", "v/b"}), true, 100, 2);
  caches.PutHls(2, Fake<M3u8Parser>(&p), master("m2", {"v/b"}), true, 200, 2);
  // Stops the test here on null, since the next line dereferences the result.
  ASSERT_NE(caches.FindMasterOf("v/b"), nullptr);
  EXPECT_EQ(caches.FindMasterOf("v/b")->url, "m2");
  EXPECT_EQ(caches.FindMasterOf("v/a")->url, "m1");
  // The last argument limits masters to two, well below the parser capacity of four. m1 goes
  // although it was the last one looked up, so unlike FindHls, FindMasterOf does not refresh an
  // entry.
  caches.PutHls(3, Fake<M3u8Parser>(&p), master("m3", {"v/c"}), true, 300, 2);
  EXPECT_EQ(caches.master_count(), 2u);
  EXPECT_EQ(caches.FindMasterOf("v/a"), nullptr) << "the oldest master went";
  EXPECT_EQ(caches.FindMasterOf("v/x"), nullptr);
}

TEST(SessionCaches, DashParsersByFileIdAndByDashId) {
  int m = 0;
  SessionCaches caches(1, 1);
  caches.SetDashCapacity(2, 2);
  caches.PutDash("f1", Fake<MPDParser>(&m), 7);
  EXPECT_NE(caches.FindDash("f1"), nullptr);
  EXPECT_NE(caches.FindDashById(7), nullptr);
  EXPECT_EQ(caches.FindDashById(8), nullptr);
  // The first limit alone being 0 is enough to refuse new parsers, although the second is still 2.
  caches.SetDashCapacity(0, 2);
  caches.PutDash("f2", Fake<MPDParser>(&m), 8);
  EXPECT_EQ(caches.FindDashById(8), nullptr) << "capacity 0 stores nothing";
  EXPECT_EQ(caches.NextDashId(), 1u);
}

// Parsers count in bytes: all of them against the cache's budget, those of
// sessions without a live task against the small budget for ended sessions.
TEST(SessionCaches, CountsBytesAndReleasesWhatEndedSessionsHold) {
  constexpr size_t kMiB = 1u << 20;
  int p = 0;
  // Eight entries per cache are more than the test stores, so evictions here come from bytes and
  // not from counts.
  SessionCaches caches(8, 8);
  caches.SetDashCapacity(8, 8);
  HlsPlaylistFacts facts;
  caches.PutHls(1, Fake<M3u8Parser>(&p), facts, false, 0, 8, 30 * kMiB);
  caches.PutHls(2, Fake<M3u8Parser>(&p), facts, false, 0, 8, 30 * kMiB);
  caches.PutHls(3, Fake<M3u8Parser>(&p), facts, false, 0, 8, 30 * kMiB);
  // Three parsers make 90 MiB. Dropping session 1 leaves 60, so the test relies on kMaxBytes lying
  // between those two.
  EXPECT_EQ(nullptr, caches.FindHls(1)) << "the least recent went over the budget";
  EXPECT_EQ(60 * kMiB, caches.bytes());
  caches.PutHls(4, Fake<M3u8Parser>(&p), facts, false, 0, 8, SessionCaches::kMaxBytes + 1);
  EXPECT_EQ(nullptr, caches.FindHls(4)) << "larger than the whole budget: not kept";
  // The oversized parser is turned away without evicting anything to make room for it.
  EXPECT_EQ(60 * kMiB, caches.bytes());
  caches.PutDash("f", Fake<MPDParser>(&p), 5, kMiB);
  HlsPlaylistFacts master;
  master.url = "m";
  master.variant_uris = {"v/a"};
  caches.PutHls(9, Fake<M3u8Parser>(&p), master, true, 10, 8, 0);
  ASSERT_NE(nullptr, caches.FindMasterOf("v/a"));

  // Session 3 still plays: only session 2 is over the ended sessions' budget.
  auto live = [](std::set<uint32_t> sids) {
    // The set is captured by value because the parameter is gone once the outer lambda returns.
    // Requiring an empty fid means a DASH entry, asked about by file id, never counts as live.
    return [sids](uint32_t sid, const std::string& fid) { return fid.empty() && sids.count(sid) > 0; };
  };
  // The return value is the bytes released. Ended sessions hold 30 MiB for session 2, 1 for "f"
  // and 0 for the master; dropping session 2 brings them from 31 to 1.
  EXPECT_EQ(30 * kMiB, caches.ReleaseIdle(live({3})));
  EXPECT_EQ(nullptr, caches.FindHls(2));
  EXPECT_NE(nullptr, caches.FindHls(3));
  EXPECT_NE(nullptr, caches.FindDash("f")) << "small ended sessions stay restorable";
  EXPECT_NE(nullptr, caches.FindDashById(5));
  EXPECT_NE(nullptr, caches.FindMasterOf("v/a"));

  // Every session ended: what stays fits the ended sessions' budget.
  caches.ReleaseIdle(live({}));
  // Session 3 now counts as ended too, which makes 31 MiB again, so its 30 are released and "f"
  // stays.
  EXPECT_EQ(nullptr, caches.FindHls(3));
  EXPECT_NE(nullptr, caches.FindDash("f"));
  EXPECT_GE(SessionCaches::kMaxIdleBytes, caches.bytes());
  // A second pass finds the budget already met and releases nothing.
  EXPECT_EQ(0u, caches.ReleaseIdle(live({})));
}

}  // namespace
}  // namespace zq
