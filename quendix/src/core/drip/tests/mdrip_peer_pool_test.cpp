// The M-Drip peer pool without sockets: its stages, supplies and blocked
// hosts after each move, driven with plain peer records.
#include "quendix/src/core/drip/mdrip_peer_pool.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace zq {
namespace mdrip_pool_test {

// What the pool reads of a peer.
struct FakePeer {
  DripPeerInfo peer_info_;
  // A non-empty map means the peer still owes chunks, which is what makes RecycleUnfinished hand
  // it over once it is prepared.
  std::map<uint32_t, uint16_t> outstanding_chunks_;
  uint64_t handshake_cost_ = 0;
  uint64_t rate = 0;
  uint64_t GetAverageRate() const { return rate; }
};
using Pool = MDripPeerPool<FakePeer>;

DripPeerInfo Info(const std::string& host, uint16_t cppc) {
  DripPeerInfo i;
  i.hostname = host;
  i.cppc = cppc;
  return i;
}

// "C:a,b A:c P: D: T:x B:y 3/1/0/0": the stages in their order, the
// blocked hosts, then the candidate, applying, prepared and download supply.
std::string State(const Pool& pool) {
  std::string s = "C:";
  // Empty before the first name and a comma after it, so a stage without peers prints as a bare
  // "C:".
  const char* sep = "";
  for (const auto& p : pool.candidates()) {
    s += sep + p->peer_info_.hostname;
    sep = ",";
  }
  // The started stages are keyed by host and print in host order, unlike the candidates, whose
  // queue order matters: c starts before a below, yet the row shows "A:a,c".
  auto stage = [&s](const char* name, const Pool::Stage& st) {
    s += std::string(" ") + name + ":";
    const char* sep = "";
    for (const auto& [host, peer] : st) {
      s += sep + host;
      sep = ",";
    }
  };
  stage("A", pool.applying());
  stage("P", pool.prepared());
  stage("D", pool.downloading());
  auto hosts = [&s](const char* name, const std::set<std::string>& set) {
    s += std::string(" ") + name + ":";
    const char* sep = "";
    for (const std::string& host : set) {
      s += sep + host;
      sep = ",";
    }
  };
  hosts("T", pool.temp_blocked());
  hosts("B", pool.blocked());
  // Each supply is the sum of the CPPCs in its stage, not a count of peers: candidates a with 2
  // and b with 3 give 5.
  s += " " + std::to_string(pool.candidate_supply()) + "/" +
       std::to_string(pool.applying_supply()) + "/" + std::to_string(pool.prepared_supply()) +
       "/" + std::to_string(pool.download_supply());
  return s;
}

// A null peer prints as "-", so a step that moved nothing can be told from one that returned a
// host.
std::string Name(const FakePeer* p) { return p == nullptr ? "-" : p->peer_info_.hostname; }

// Answers whether the pool admitted the host. The pool gets a function that builds the peer from
// its record, and the steps below print the bool as "1" or "0".
bool Add(Pool& pool, const std::string& host, uint16_t cppc, bool at_back) {
  return pool.AddCandidate(Info(host, cppc), at_back, [](const DripPeerInfo& e) {
    auto p = std::make_unique<FakePeer>();
    p->peer_info_ = e;
    return p;
  });
}

// One pool walked through every move; each row is a step, what it answered
// and the pool after it.
TEST(MDripPeerPool, Transitions) {
  struct Step {
    const char* name;
    std::function<std::string(Pool&)> step;
    const char* answer;
    const char* state;
  };
  // The rows share one pool, so adding, dropping or moving a row changes the states expected after
  // it. StartNext(3) starts the front candidate while the started stages together supply less than
  // 3: at 0 it starts c, at 1 it starts a, and at 3 it returns null. Moving c on to prepared keeps
  // that sum at 3, so b still waits.
  const Step steps[] = {
      {"admit at the back", [](Pool& p) { return std::to_string(Add(p, "a", 2, true)); }, "1",
       "C:a A: P: D: T: B: 2/0/0/0"},
      {"admit at the back again", [](Pool& p) { return std::to_string(Add(p, "b", 3, true)); },
       "1", "C:a,b A: P: D: T: B: 5/0/0/0"},
      {"admit at the front", [](Pool& p) { return std::to_string(Add(p, "c", 1, false)); }, "1",
       "C:c,a,b A: P: D: T: B: 6/0/0/0"},
      {"a candidate is refused", [](Pool& p) { return std::to_string(Add(p, "a", 9, true)); },
       "0", "C:c,a,b A: P: D: T: B: 6/0/0/0"},
      {"start the front", [](Pool& p) { return Name(p.StartNext(3)); }, "c",
       "C:a,b A:c P: D: T: B: 5/1/0/0"},
      {"start below the walk", [](Pool& p) { return Name(p.StartNext(3)); }, "a",
       "C:b A:a,c P: D: T: B: 3/3/0/0"},
      {"walk reached", [](Pool& p) { return Name(p.StartNext(3)); }, "-",
       "C:b A:a,c P: D: T: B: 3/3/0/0"},
      {"an applying host is refused", [](Pool& p) { return std::to_string(Add(p, "c", 1, true)); },
       "0", "C:b A:a,c P: D: T: B: 3/3/0/0"},
      {"ready", [](Pool& p) { return Name(p.Prepare("c")); }, "c",
       "C:b A:a P:c D: T: B: 3/2/1/0"},
      {"ready but not applying", [](Pool& p) { return Name(p.Prepare("c")); }, "-",
       "C:b A:a P:c D: T: B: 3/2/1/0"},
      {"a prepared host is refused", [](Pool& p) { return std::to_string(Add(p, "c", 1, true)); },
       "0", "C:b A:a P:c D: T: B: 3/2/1/0"},
      {"the walk counts every started stage", [](Pool& p) { return Name(p.StartNext(3)); }, "-",
       "C:b A:a P:c D: T: B: 3/2/1/0"},
      {"replenish picks it", [](Pool& p) { return Name(p.Download("c")); }, "c",
       "C:b A:a P: D:c T: B: 3/2/0/1"},
      {"download from no stage", [](Pool& p) { return Name(p.Download("a")); }, "-",
       "C:b A:a P: D:c T: B: 3/2/0/1"},
      {"a downloading host is refused",
       [](Pool& p) { return std::to_string(Add(p, "c", 1, true)); }, "0",
       "C:b A:a P: D:c T: B: 3/2/0/1"},
      {"back to prepared", [](Pool& p) { p.ReturnDownloading(); return std::string(); }, "",
       "C:b A:a P:c D: T: B: 3/2/1/0"},
      {"download start takes it out",
       [](Pool& p) { return Name(p.TakePrepared("c").get()); }, "c",
       "C:b A:a P: D: T: B: 3/2/0/0"},
      {"and puts it in once asked",
       [](Pool& p) {
         // The peer that TakePrepared gave out was destroyed at the end of the row before, so a
         // new one with the same host and CPPC goes in.
         auto peer = std::make_unique<FakePeer>();
         peer->peer_info_ = Info("c", 1);
         return Name(p.AddDownloading(std::move(peer)));
       },
       "c", "C:b A:a P: D:c T: B: 3/2/0/1"},
      {"fire", [](Pool& p) { return Name(p.Fire("c").get()); }, "c",
       "C:b A:a P: D: T:c B: 3/2/0/0"},
      {"fire what is not downloading", [](Pool& p) { return Name(p.Fire("a").get()); }, "-",
       "C:b A:a P: D: T:c B: 3/2/0/0"},
      {"a fired host is refused", [](Pool& p) { return std::to_string(Add(p, "c", 1, true)); },
       "0", "C:b A:a P: D: T:c B: 3/2/0/0"},
      {"a request forgives it",
       [](Pool& p) {
         // The row before was refused because c sat among the temporarily blocked hosts. With that
         // set emptied the same call succeeds, and the candidate supply goes from 3 to 4.
         p.ClearTempBlocked();
         return std::to_string(Add(p, "c", 1, true));
       },
       "1", "C:b,c A:a P: D: T: B: 4/2/0/0"},
      {"close while applying", [](Pool& p) { return Name(p.TakeApplying("a").get()); }, "a",
       "C:b,c A: P: D: T: B: 4/0/0/0"},
      {"close of a candidate takes nothing",
       [](Pool& p) { return Name(p.TakeApplying("b").get()) + Name(p.TakePrepared("b").get()); },
       "--", "C:b,c A: P: D: T: B: 4/0/0/0"},
      {"blocked for life",
       [](Pool& p) {
         // The answer joins the category and the result of Add, so "40" is category 4 and a
         // refused host. The block holds although the last argument is false.
         const auto rule = p.Block("d", 9, false);
         return std::to_string(rule.category) + std::to_string(Add(p, "d", 1, true));
       },
       "40", "C:b,c A: P: D: T: B:d 4/0/0/0"},
      {"for now, not blocking defective peers",
       [](Pool& p) {
         // Code 2 falls in category 3, whose block takes effect only if the last argument is true.
         // Here it is false, so e is admitted and the answer is "31".
         const auto rule = p.Block("e", 2, false);
         return std::to_string(rule.category) + std::to_string(Add(p, "e", 1, true));
       },
       "31", "C:b,c,e A: P: D: T: B:d 5/0/0/0"},
      {"for now, blocking defective peers",
       [](Pool& p) {
         // Same category as the row before, but with the flag set f lands in the temporary set and
         // is refused.
         const auto rule = p.Block("f", 333, true);
         return std::to_string(rule.category) + std::to_string(Add(p, "f", 1, true));
       },
       "30", "C:b,c,e A: P: D: T:f B:d 5/0/0/0"},
      {"the walk takes several",
       [](Pool& p) {
         // No supply here reaches the largest uint64_t, so the loop ends when the candidates run
         // out: b, c and e start, with 3 + 1 + 1 = 5.
         std::string s;
         while (FakePeer* peer = p.StartNext(~uint64_t{0})) s += Name(peer);
         return s;
       },
       "bce", "C: A:b,c,e P: D: T:f B:d 0/5/0/0"},
  };
  Pool pool;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    // The step has to run before State, which prints the pool it leaves. A failed check does not
    // stop the loop, so one wrong move can make later rows fail too; look at the first failure.
    EXPECT_EQ(s.step(pool), s.answer);
    EXPECT_EQ(State(pool), s.state);
  }
}

// Applying and prepared peers with and without chunks still owed: only the
// prepared ones owing are handed over, in host order, each already out of
// the pool when its replacement is admitted.
TEST(MDripPeerPool, RecycleUnfinished) {
  Pool pool;
  // The hosts go in out of order, so the host order expected below cannot come from the order of
  // admission.
  for (const char* host : {"d", "b", "a", "c", "x"}) Add(pool, host, 2, true);
  // The empty body is enough, since each call moves one candidate to applying until none is left.
  while (pool.StartNext(~uint64_t{0}) != nullptr) {
  }
  // x is left in applying, so the supplies are now 2 applying and 8 prepared.
  for (const char* host : {"a", "b", "c", "d"}) pool.Prepare(host);
  pool.FindPrepared("d")->outstanding_chunks_[3] = 1;
  pool.FindPrepared("b")->outstanding_chunks_[0] = 2;
  pool.applying().at("x")->outstanding_chunks_[1] = 1;  // not prepared: stays
  std::vector<std::string> states;
  // The state is recorded before the peer is added again, so it shows the pool without it: taking
  // b out drops the prepared supply from 8 to 6, and taking d out drops it to 4, with b already
  // back among the candidates.
  EXPECT_TRUE(pool.RecycleUnfinished([&](std::unique_ptr<FakePeer> peer) {
    states.push_back(peer->peer_info_.hostname + " " + State(pool));
    // This changes the pool while RecycleUnfinished is still running. It succeeds only because the
    // peer has left the prepared stage, as a prepared host would be refused.
    EXPECT_TRUE(Add(pool, peer->peer_info_.hostname, peer->peer_info_.cppc, true));
  }));
  EXPECT_EQ(states, (std::vector<std::string>{"b C: A:x P:a,c,d D: T: B: 0/2/6/0",
                                              "d C:b A:x P:a,c D: T: B: 2/2/4/0"}));
  EXPECT_EQ(State(pool), "C:b,d A:x P:a,c D: T: B: 4/2/4/0");
}

TEST(MDripPeerPool, CloseRules) {
  using R = MDripPoolRules;
  struct Case {
    std::vector<int32_t> codes;
    int category;
    // Checked apart from the category, because categories 0 and 2 both give kNoBlock.
    R::Block block;
  } cases[] = {
      {{1, 2, 307, 317, 320, 331, 332, 333}, 3, R::kBlockForNow},
      {{6, 7, 9, 12, 13, 14, 15, 24, 302, 308, 310, 311, 312, 321, 323, 324, 327, 328, 329, 330,
        334},
       4, R::kBlockForLife},
      {{304, 305, 306}, 2, R::kNoBlock},
      {{0, 3, 4, 5, 8, 10, 11, 16, 21, 22, 300, 301, 303, 309, 335, -1}, 0, R::kNoBlock},
  };
  for (const Case& c : cases) {
    for (int32_t code : c.codes) {
      // One row holds many codes, so the trace names the one that failed.
      SCOPED_TRACE(code);
      const R::CloseRule rule = R::ClassifyClose(code);
      EXPECT_EQ(rule.category, c.category);
      EXPECT_EQ(rule.block, c.block);
    }
  }
}

// While opening, the target is divided by the success ratio and rounded down: 5 / 0.5 = 10 and 10
// / 0.3 = 33. Once ready, or with a ratio that is zero, negative or too small to count, the target
// comes back unchanged.
TEST(MDripPeerPool, RecruitWalk) {
  // The largest uint64_t serves as the unknown target. kMax / 100 is also the largest value that
  // can be multiplied by 100 without overflow, so one more than that must come back unscaled.
  const uint64_t kMax = ~uint64_t{0};
  struct Case {
    const char* name;
    uint64_t target;
    bool opening;
    double csr;
    uint64_t want;
  } cases[] = {
      {"opening, half succeed", 5, true, 0.5, 10},
      {"opening, a third", 10, true, 0.3, 33},
      {"ready", 5, false, 0.5, 5},
      {"no ratio", 5, true, 0, 5},
      {"negative ratio", 5, true, -1, 5},
      {"ratio truncating to 0", 5, true, 0.005, 5},
      {"unknown target", kMax, true, 0.5, kMax},
      {"target too large to scale", kMax / 100 + 1, true, 0.5, kMax / 100 + 1},
      {"largest target scaled", kMax / 100, true, 1.0, kMax / 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MDripPoolRules::RecruitWalk(c.target, c.opening, c.csr), c.want);
  }
}

// If both peers have a rate, the higher one goes first. If the rates are equal or one of them is
// 0, the lower handshake cost decides: b (200, 3), c (0, 4), a (200, 5).
TEST(MDripPeerPool, RankPrepared) {
  struct P {
    const char* host;
    uint64_t rate;
    uint64_t handshake;
  };
  struct Case {
    std::vector<P> peers;
    std::vector<std::string> want;
  } cases[] = {
      {{{"a", 300, 1}, {"b", 500, 9}}, {"b", "a"}},
      {{{"a", 0, 30}, {"b", 500, 9}}, {"b", "a"}},
      {{{"a", 0, 5}, {"b", 500, 9}}, {"a", "b"}},
      {{{"a", 200, 5}, {"b", 200, 3}, {"c", 0, 4}}, {"b", "c", "a"}},
      {{{"a", 0, 2}, {"b", 0, 2}}, {"a", "b"}},  // equal under both: host order stays
      {{}, {}},
  };
  for (const Case& c : cases) {
    Pool pool;
    for (const P& p : c.peers) {
      // Each peer is added and started before the next one, so StartNext returns the peer just
      // added and the values below go to the right host.
      Add(pool, p.host, 1, true);
      FakePeer* peer = pool.StartNext(~uint64_t{0});
      peer->rate = p.rate;
      peer->handshake_cost_ = p.handshake;
      pool.Prepare(p.host);
    }
    // Only prepared peers are ranked.
    Add(pool, "z", 1, true);
    // z stays in applying and must not show up in the ranking; in the last case the pool holds
    // only z and the result is empty.
    pool.StartNext(~uint64_t{0});
    std::vector<std::string> got;
    for (const MDripPoolRules::Rank& r : pool.RankPrepared()) got.push_back(r.host);
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace mdrip_pool_test
}  // namespace zq
