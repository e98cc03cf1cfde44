// The phased task's phase decision on plain figures: the start phase, the
// byte, media-time and player-buffer rules, host feedback, and what each
// phase asks of the sources. No sockets, no clock: every call carries now.
#include "quendix/src/core/proxy/play/stellar_phase_policy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quendix/src/core/config/play_config.h"
#include "quendix/src/core/tests/log_capture.h"

namespace zq {
namespace stellar_phase_test {

using P = StellarPhase;

constexpr uint64_t kUnit = 8192;
constexpr uint64_t kT0 = 100000;  // the request's start on the test clock

class StellarPhasePolicyTest : public ::testing::Test {
 protected:
  // Figures of a request that starts at byte `start` with nothing sent.
  static StellarPhaseInputs Bytes(uint64_t start, uint64_t downloaded, uint64_t sent,
                                  uint64_t pending = 0) {
    StellarPhaseInputs in;
    in.now_ms = kT0;
    in.header_failed = true;
    in.unit = kUnit;
    in.start_offset = start;
    in.down_offset = start + downloaded;
    in.send_offset = start + sent;
    in.pending = pending;
    return in;
  }
  // Media times of a request that starts at 0 ms, `elapsed` ms after kT0.
  static StellarPhaseInputs Times(uint64_t elapsed, uint64_t send_time, uint64_t download_time,
                                  bool cache = false) {
    StellarPhaseInputs in;
    in.now_ms = kT0 + elapsed;
    in.unit = kUnit;
    in.send_time = send_time;
    in.download_time = download_time;
    in.buffer_cache = cache;
    return in;
  }
  // A running request in phase `p` (the start choice, as continue_request_phase
  // sets it; 3 by Hold).
  void Enter(P p) {
    if (p == P::kHold) {
      policy_.Hold();
      return;
    }
    const int type = config_.continue_request_select_phase_type;
    const int crp = config_.continue_request_phase;
    config_.continue_request_select_phase_type = 1;
    config_.continue_request_phase = static_cast<int>(p);
    policy_.ChooseStart(StellarPhaseInputs{}, true);
    config_.continue_request_select_phase_type = type;
    config_.continue_request_phase = crp;
    ASSERT_EQ(policy_.phase(), p);
  }

  PlayConfig config_{""};
  StellarPhasePolicy policy_{"[SGT]", config_};
};

// The phase a request starts in: 0 once prepared (init_phase_time 0
// prepares at once), 4 before; 5 for every preload; a continuing request
// takes crp (not 3, at most 7) or the rules.
TEST_F(StellarPhasePolicyTest, StartPhaseTable) {
  struct Row {
    const char* name;
    int init_phase_time;
    bool preload;
    bool continuing;
    int select_type;
    int crp;
    P want;
  };
  const Row rows[] = {
      {"defaults", 0, false, false, 0, 2, P::kCdn},
      {"init phase time", 2000, false, false, 0, 2, P::kCdnFirst},
      {"preload", 0, true, false, 0, 2, P::kCdnSlow},
      {"preload before prepared", 2000, true, true, 1, 2, P::kCdnSlow},
      {"new request ignores crp", 0, false, false, 1, 2, P::kCdn},
      {"continuing, crp 2", 0, false, true, 1, 2, P::kPeer},
      {"continuing, crp 7", 2000, false, true, 1, 7, P::kCheckOnly},
      {"continuing, crp 0", 2000, false, true, 1, 0, P::kCdn},
      {"continuing, crp 3 keeps 0", 0, false, true, 1, 3, P::kCdn},
      {"continuing, crp 3 keeps 4", 2000, false, true, 1, 3, P::kCdnFirst},
      {"continuing, crp 8", 0, false, true, 1, 8, P::kCdn},
      {"continuing, crp -1", 2000, false, true, 1, -1, P::kCdnFirst},
      {"continuing, other type", 0, false, true, 2, 2, P::kCdn},
      // Type 0 runs the byte rule: 600000 received, 100000 ahead.
      {"continuing, rules", 0, false, true, 0, 2, P::kCdnPeer},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    PlayConfig config("");
    config.init_phase_time = r.init_phase_time;
    config.continue_request_select_phase_type = r.select_type;
    config.continue_request_phase = r.crp;
    StellarPhasePolicy policy("[SGT]", config);
    StellarPhaseInputs in = Bytes(0, 600000, 500000);
    in.preload = r.preload;
    policy.BeginRequest(kT0);
    policy.ChooseStart(in, r.continuing);
    EXPECT_EQ(policy.phase(), r.want);
    EXPECT_EQ(policy.prepared_ms(), r.init_phase_time == 0 ? kT0 + 1 : 0u);
  }
}

TEST_F(StellarPhasePolicyTest, ContinuingRequestLogsItsChoice) {
  test::LogCapture log(lm::kDebug);
  config_.continue_request_select_phase_type = 1;
  config_.continue_request_phase = 2;
  policy_.ChooseStart(StellarPhaseInputs{}, true);
  EXPECT_GE(log.Find("[SGT] continue request, select type = 1, task_phase = 2"), 0);
}

// The byte rule (no media header), chunk size 8192: 64 units received from
// the request start prepare the player; then bytes ahead of the player's
// byte (sent less pending) give 1 up to 64 units, 2 up to 512, 3 beyond.
TEST_F(StellarPhasePolicyTest, ByteRuleTable) {
  struct Row {
    const char* name;
    uint64_t downloaded;  // from the request start
    uint64_t sent;        // from the request start, pending included
    uint64_t pending;
    P want;
  };
  const uint64_t prepared = 64 * kUnit;
  const Row rows[] = {
      {"one byte short of prepared", prepared - 1, prepared - 1, 0, P::kCdnFirst},
      {"prepared, not past it", prepared, prepared, 0, P::kCdn},
      {"100000 ahead", 600000, 500000, 0, P::kCdnPeer},
      {"64 units ahead", 600000, 600000 - 64 * kUnit, 0, P::kCdnPeer},
      {"64 units and a byte", 600000, 600000 - 64 * kUnit - 1, 0, P::kPeer},
      {"512 units ahead", 5000000, 5000000 - 512 * kUnit, 0, P::kPeer},
      {"512 units and a byte", 5000000, 5000000 - 512 * kUnit - 1, 0, P::kHold},
      {"5000000 ahead", 6000000, 1000000, 0, P::kHold},
      {"queued bytes count as ahead", 600000, 500000, 450000, P::kPeer},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    PlayConfig config("");
    config.init_phase_time = 2000;  // starts unprepared, in phase 4
    StellarPhasePolicy policy("[SGT]", config);
    policy.BeginRequest(kT0);
    policy.ChooseStart(StellarPhaseInputs{}, false);
    // The request starts at byte 1000000: only bytes from there count.
    StellarPhaseInputs in = Bytes(1000000, r.downloaded, r.sent, r.pending);
    in.now_ms = kT0 + 50;
    policy.Update(in);
    EXPECT_EQ(policy.phase(), r.want);
    EXPECT_EQ(policy.prepared_ms(), r.downloaded >= prepared ? kT0 + 50 : 0u);
  }
}

// Pending bytes that include the response head never put the player's byte
// below 0.
TEST_F(StellarPhasePolicyTest, ByteRuleWithMorePendingThanSent) {
  policy_.ChooseStart(StellarPhaseInputs{}, false);
  policy_.Update(Bytes(0, 600000, 300, 1000));  // 600000 ahead
  EXPECT_EQ(policy_.phase(), P::kPeer);
}

// The time rule on the estimated play position (no position reported):
// holding comes first, then near the player the CDN; the estimate never
// passes what was sent or received. Defaults: 3000/5000/8000 ms for 0/1/5,
// 40000 for 3, peer_fast_phase_time 0.
TEST_F(StellarPhasePolicyTest, TimeRuleByEstimateTable) {
  struct Row {
    const char* name;
    uint64_t elapsed;  // the estimate, before it is pulled back
    uint64_t send_time;
    uint64_t download_time;
    bool cache;
    P want;
    uint64_t play;  // the estimate after the rule
  };
  const Row rows[] = {
      {"2000 ahead of play", 10000, 10500, 12000, false, P::kCdn, 10000},
      {"3000 ahead of play", 10000, 10500, 13000, false, P::kCdn, 10000},
      {"4000 ahead of play", 10000, 12000, 14000, false, P::kCdnPeer, 10000},
      {"7000 ahead, 5000 past the sent", 10000, 12000, 17000, false, P::kCdnSlow, 10000},
      {"10000 ahead, 8000 past the sent", 10000, 12000, 20000, false, P::kPeer, 10000},
      {"10000 ahead, all sent", 10000, 20000, 20000, false, P::kPeerSlow, 10000},
      {"more than 40000 past the sent", 10000, 10000, 60000, false, P::kHold, 10000},
      {"cache: 45000 ahead of play", 10000, 50000, 55000, true, P::kHold, 10000},
      {"no cache: 45000 ahead of play", 10000, 50000, 55000, false, P::kPeer, 10000},
      {"estimate pulled back to the sent", 30000, 12000, 20000, false, P::kCdn, 12000},
      {"cache: pulled back, 8000 ahead", 30000, 12000, 20000, true, P::kCdnSlow, 12000},
      {"pulled back to the received", 30000, 25000, 20000, true, P::kCdn, 20000},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    PlayConfig config("");
    StellarPhasePolicy policy("[SGT]", config);
    policy.BeginRequest(kT0);
    policy.ChooseStart(StellarPhaseInputs{}, false);
    policy.Update(Times(r.elapsed, r.send_time, r.download_time, r.cache));
    EXPECT_EQ(policy.phase(), r.want);
    EXPECT_EQ(policy.play_time(), r.play);
    // A pulled-back estimate counts from later.
    EXPECT_EQ(policy.play_start_ms(), kT0 + r.elapsed - r.play);
  }
}

// With a reported position the CDN phases come first, and phase 5 needs
// every received byte handed to the player.
TEST_F(StellarPhasePolicyTest, TimeRuleByReportedPositionTable) {
  struct Row {
    const char* name;
    uint64_t position;
    uint64_t send_time;
    uint64_t download_time;
    bool cache;
    P want;
  };
  const Row rows[] = {
      {"2000 ahead", 10000, 12000, 12000, false, P::kCdn},
      {"played past the received", 25000, 20000, 20000, false, P::kCdn},
      {"played past the sent", 10000, 9000, 20000, false, P::kCdn},
      {"cache: played past the sent", 10000, 9000, 20000, true, P::kPeer},
      {"4000 ahead", 10000, 12000, 14000, false, P::kCdnPeer},
      {"7000 ahead, all sent", 10000, 17000, 17000, false, P::kCdnSlow},
      {"7000 ahead, 5000 past the sent", 10000, 12000, 17000, false, P::kPeer},
      {"44000 past the sent", 10000, 11000, 55000, false, P::kHold},
      {"cache: 45000 ahead", 10000, 50000, 55000, true, P::kHold},
      {"10000 ahead, all sent", 10000, 20000, 20000, false, P::kPeerSlow},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    PlayConfig config("");
    config.ppd = 1000000;  // no re-anchoring here
    StellarPhasePolicy policy("[SGT]", config);
    policy.BeginRequest(kT0);
    policy.ChooseStart(StellarPhaseInputs{}, false);
    EXPECT_FALSE(policy.OnPlayerPos(kT0 + 100, r.position, 0, 100000));
    policy.Update(Times(200, r.send_time, r.download_time, r.cache));
    EXPECT_EQ(policy.phase(), r.want);
  }
}

// Before the player counts as prepared (init_phase_time 2000) the time rule
// holds phase 4 until more than 2000 ms lie sent ahead of the play position;
// with a young position report it gives 3 or 4, an old one prepares.
TEST_F(StellarPhasePolicyTest, TimeRuleBeforePreparedTable) {
  struct Row {
    const char* name;
    uint64_t position;       // 0: none reported
    uint64_t update_after;   // ms after the report (or the start)
    uint64_t send_time;
    uint64_t download_time;
    P want;
    bool prepared;
  };
  const Row rows[] = {
      {"1500 sent", 0, 0, 1500, 1500, P::kCdnFirst, false},
      {"2000 sent", 0, 0, 2000, 2500, P::kCdnFirst, false},
      {"1900 sent ahead of the estimate", 0, 100, 2000, 2500, P::kCdnFirst, false},
      {"2500 sent: prepared, 0 by the estimate", 0, 0, 2500, 2500, P::kCdn, true},
      {"2500 sent, 40000 past it", 0, 0, 2500, 45000, P::kHold, true},
      {"young report, 2700 buffered", 300, 100, 3000, 3000, P::kHold, false},
      {"young report, 1700 buffered", 300, 100, 2000, 2000, P::kCdnFirst, false},
      {"young report at the mark", 300, 500, 2000, 2000, P::kCdnFirst, false},
      {"old report: prepared, by the report", 300, 501, 2000, 2000, P::kCdn, true},
      {"old report, 7000 ahead all sent", 300, 501, 7300, 7300, P::kCdnSlow, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    PlayConfig config("");
    config.init_phase_time = 2000;
    StellarPhasePolicy policy("[SGT]", config);
    policy.BeginRequest(kT0);
    policy.ChooseStart(StellarPhaseInputs{}, false);
    if (r.position != 0) {
      EXPECT_FALSE(policy.OnPlayerPos(kT0, r.position, 0, 100000));
      ASSERT_EQ(policy.first_pos_ms(), kT0);
      ASSERT_EQ(policy.prepared_ms(), 0u);
    }
    policy.Update(Times(r.update_after, r.send_time, r.download_time));
    EXPECT_EQ(policy.phase(), r.want);
    EXPECT_EQ(policy.prepared_ms() != 0, r.prepared);
  }
}

// The buffer rule, once the host reports a buffer, for good: 0 up to 3000,
// 1 up to 5000, 5 up to 8000 with nothing received beyond the player's byte,
// 3 past 40000, else 2 past peer_fast_phase_time and 6 within it.
TEST_F(StellarPhasePolicyTest, BufferRuleTable) {
  struct Row {
    const char* name;
    uint64_t buffer;
    bool beyond;  // bytes received past the player's byte
    int peer_fast_phase_time;
    P want;
  };
  const Row rows[] = {
      {"2000", 2000, true, 0, P::kCdn},
      {"3000", 3000, true, 0, P::kCdn},
      {"4000", 4000, true, 0, P::kCdnPeer},
      {"5000", 5000, false, 0, P::kCdnPeer},
      {"6000, received beyond", 6000, true, 0, P::kPeer},
      {"6000, nothing beyond", 6000, false, 0, P::kCdnSlow},
      {"6000 within the fast time", 6000, true, 10000, P::kPeerSlow},
      {"9000, nothing beyond", 9000, false, 0, P::kPeer},
      {"40000", 40000, true, 0, P::kPeer},
      {"40001", 40001, true, 0, P::kHold},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    PlayConfig config("");
    config.peer_fast_phase_time = r.peer_fast_phase_time;
    StellarPhasePolicy policy("[SGT]", config);
    policy.BeginRequest(kT0);
    policy.ChooseStart(StellarPhaseInputs{}, false);
    policy.OnPlayerBuffer(kT0 + 100, r.buffer, 0);
    // The buffer rule wins over a missing header and over media times.
    StellarPhaseInputs in = Bytes(0, 900000, r.beyond ? 500000 : 901000, 1000);
    in.header_failed = false;
    in.send_time = 100000;
    policy.Update(in);
    EXPECT_EQ(policy.phase(), r.want);
  }
}

// A reported buffer prepares the player only past dli (500); before that
// the buffer rule leaves the phase alone. A negative limit never matches.
TEST_F(StellarPhasePolicyTest, BufferRuleEdges) {
  config_.init_phase_time = 2000;
  policy_.BeginRequest(kT0);
  policy_.ChooseStart(StellarPhaseInputs{}, false);
  policy_.OnPlayerBuffer(kT0 + 10, 500, 0);
  EXPECT_TRUE(policy_.buffer_mode());
  EXPECT_EQ(policy_.prepared_ms(), 0u);
  policy_.Update(Bytes(0, 0, 0));
  EXPECT_EQ(policy_.phase(), P::kCdnFirst);
  policy_.OnPlayerBuffer(kT0 + 20, 501, 0);
  EXPECT_EQ(policy_.prepared_ms(), kT0 + 20);
  policy_.Update(Bytes(0, 0, 0));
  EXPECT_EQ(policy_.phase(), P::kCdn);
  config_.cdn_phase_time = -1;
  policy_.Update(Bytes(0, 0, 0));
  EXPECT_EQ(policy_.phase(), P::kCdnPeer);
}

// Position reports: past the duration, or before it is known, only the
// position is kept; within ppd (500) of the estimate nothing moves; further
// off the estimate re-anchors at the report.
TEST_F(StellarPhasePolicyTest, PlayerPositionTable) {
  struct Row {
    const char* name;
    uint64_t duration;
    uint64_t elapsed;
    uint64_t position;
    bool jump;
    bool first_set;
    bool prepared;
  };
  const Row rows[] = {
      {"duration unknown", 0, 0, 600, false, false, false},
      {"past the duration", 5000, 0, 6000, false, false, false},
      {"at the start", 5000, 0, 0, false, false, false},
      {"300 off", 5000, 0, 300, false, true, false},
      {"500 off", 5000, 0, 500, false, true, false},
      {"600 off", 5000, 0, 600, true, true, true},
      {"300 behind a running estimate", 50000, 10000, 9700, false, true, true},
      {"600 behind a running estimate", 50000, 10000, 9400, true, true, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    PlayConfig config("");
    config.init_phase_time = 2000;
    StellarPhasePolicy policy("[SGT]", config);
    policy.BeginRequest(kT0);
    policy.ChooseStart(StellarPhaseInputs{}, false);
    const uint64_t now = kT0 + r.elapsed;
    EXPECT_EQ(policy.OnPlayerPos(now, r.position, 0, r.duration), r.jump);
    EXPECT_EQ(policy.first_pos_ms(), r.first_set ? now : 0u);
    EXPECT_EQ(policy.prepared_ms(), r.prepared ? now : 0u);
    EXPECT_EQ(policy.play_start_ms(), r.jump ? now : kT0);
    if (r.jump) {
      EXPECT_EQ(policy.play_time(), r.position);
    }
  }
  // A new request forgets the reports.
  policy_.BeginRequest(kT0);
  EXPECT_FALSE(policy_.OnPlayerPos(kT0, 200, 0, 5000));
  ASSERT_EQ(policy_.first_pos_ms(), kT0);
  policy_.BeginRequest(kT0 + 1000);
  EXPECT_EQ(policy_.first_pos_ms(), 0u);
  EXPECT_EQ(policy_.play_start_ms(), kT0 + 1000);
}

// What each phase asks (defaults): the scheduler's sources, the CDN and
// peer range units, whether the check timer asks the peer and whether a
// peer's finished range schedules the next.
TEST_F(StellarPhasePolicyTest, PhaseDecisionTable) {
  struct Row {
    P phase;
    StellarAsk ask;
    uint64_t cdn_units;
    uint64_t peer_units;
    bool checks_peer;
    bool after_done;
    bool cdn_phase;
  };
  const Row rows[] = {
      {P::kCdn, StellarAsk::kCloseP2PThenCdn, 64, 128, true, false, true},
      {P::kCdnPeer, StellarAsk::kP2PThenCdn, 32, 64, true, true, false},
      {P::kPeer, StellarAsk::kP2P, 8, 128, true, true, false},
      {P::kHold, StellarAsk::kNothing, 8, 128, false, false, false},
      {P::kCdnFirst, StellarAsk::kCdn, 128, 128, false, false, true},
      {P::kCdnSlow, StellarAsk::kP2PThenCdn, 16, 128, true, true, false},
      {P::kPeerSlow, StellarAsk::kP2PThenCdn, 8, 128, true, true, false},
      {P::kCheckOnly, StellarAsk::kNothing, 8, 128, true, true, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(static_cast<int>(r.phase));
    Enter(r.phase);
    EXPECT_EQ(policy_.Ask(), r.ask);
    EXPECT_EQ(policy_.CdnUnits(false), r.cdn_units);
    EXPECT_EQ(policy_.CdnUnits(true), 8u) << "a preload's CDN range";
    EXPECT_EQ(policy_.PeerUnits(), r.peer_units);
    EXPECT_EQ(policy_.ChecksPeer(), r.checks_peer);
    EXPECT_EQ(policy_.SchedulesAfterPeerDone(), r.after_done);
    EXPECT_EQ(policy_.InCdnPhase(), r.cdn_phase);
  }
}

// The switches that change a phase's asks: the peer first in phase 0, no
// peer in phase 0 for the check timer, and none at all with CDN only.
TEST_F(StellarPhasePolicyTest, SettingsThatChangeTheAsks) {
  Enter(P::kCdn);
  config_.enable_p2p_precedence_cdn = true;
  EXPECT_EQ(policy_.Ask(), StellarAsk::kP2PThenCdn);
  config_.cdn_use_peer = false;
  EXPECT_FALSE(policy_.ChecksPeer());
  Enter(P::kCdnPeer);
  EXPECT_TRUE(policy_.ChecksPeer());
  config_.http_cdn_only = true;
  for (P p : {P::kCdn, P::kCdnPeer, P::kPeer, P::kCdnSlow, P::kPeerSlow, P::kCheckOnly}) {
    Enter(p);
    EXPECT_FALSE(policy_.ChecksPeer()) << static_cast<int>(p);
  }
  config_.preload_cdn_req_count = -1;
  config_.chunk_req_count = 3;
  Enter(P::kCdnPeer);
  EXPECT_EQ(policy_.CdnUnits(true), 0u) << "a negative count reads as 0";
  EXPECT_EQ(policy_.PeerUnits(), 1u) << "half, rounded down";
}

// A change of phase: entering 0 closes a requesting peer source (not with
// enable_force_continue_request); leaving 0, 3 or 4 for an asking phase
// wakes the check timer.
TEST_F(StellarPhasePolicyTest, TransitionTable) {
  struct Row {
    P old_phase;
    P new_phase;
    bool force_continue;
    bool closes;
    bool wakes;
  };
  const Row rows[] = {
      {P::kCdnFirst, P::kCdn, false, true, false},
      {P::kCdnPeer, P::kCdn, false, true, false},
      {P::kCdnPeer, P::kCdn, true, false, false},
      {P::kCdn, P::kCdn, false, false, false},
      {P::kCdn, P::kCdnPeer, false, false, true},
      {P::kHold, P::kPeer, false, false, true},
      {P::kCdnFirst, P::kCdnSlow, false, false, true},
      {P::kCdnFirst, P::kHold, false, false, false},
      {P::kCdnPeer, P::kPeer, false, false, false},
      {P::kPeerSlow, P::kHold, false, false, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(static_cast<int>(r.old_phase)) + " to " +
                 std::to_string(static_cast<int>(r.new_phase)));
    config_.enable_force_continue_request = r.force_continue;
    Enter(r.new_phase);
    EXPECT_EQ(policy_.ClosesP2P(r.old_phase), r.closes);
    EXPECT_EQ(policy_.WakesCheck(r.old_phase), r.wakes);
  }
}

// A preload keeps phase 5 whatever the rules would say.
TEST_F(StellarPhasePolicyTest, PreloadKeepsItsPhase) {
  StellarPhaseInputs in = Bytes(0, 6000000, 0);
  in.preload = true;
  policy_.ChooseStart(in, false);
  policy_.Update(in);
  policy_.OnPlayerBuffer(kT0, 50000, 0);
  policy_.Update(in);
  EXPECT_EQ(policy_.phase(), P::kCdnSlow);
}

// Each rule logs its line on a change, with the old and new phase, and
// nothing when the phase stays.
TEST_F(StellarPhasePolicyTest, RulesLogOnlyChanges) {
  test::LogCapture log(lm::kDebug);
  policy_.BeginRequest(kT0);
  policy_.ChooseStart(StellarPhaseInputs{}, false);
  StellarPhaseInputs bytes = Bytes(0, 600000, 500000);
  bytes.retry = 2;
  policy_.Update(bytes);
  policy_.Update(bytes);
  policy_.Update(Times(10000, 10500, 12000));
  policy_.OnPlayerBuffer(kT0, 50000, 0);
  policy_.Update(bytes);
  const std::vector<std::string> lines = log.Lines();
  int common = 0;
  for (const std::string& line : lines) {
    if (line.find("common update play") != std::string::npos) ++common;
  }
  EXPECT_EQ(common, 1);
  EXPECT_GE(log.Find("[SGT] common update play old 0, new 1, start offset 0, down offset 600000, "
                     "send offset 500000, retry 2, send buffer 0"),
            0);
  EXPECT_GE(log.Find("[SGT] mp4 update play old 1, new 0, play_time 10000, ui_play_time 0, "
                     "download_time 12000, send_time 10500, retry 0, send buffer 0"),
            0);
  EXPECT_GE(log.Find("[SGT] buffer update play old 0, new 3, player buffer 50000"), 0);
}

}  // namespace stellar_phase_test
}  // namespace zq
