// The part of an fcp tracker's answer the Drip and River tasks take alike.
#include "quendix/src/core/tracker/tracker_answer_intake.h"

#include <gtest/gtest.h>

#include <list>
#include <set>
#include <string>
#include <vector>

#include "quendix/src/core/tests/log_capture.h"
#include "quendix/src/core/tracker/tracker_fcp.h"

namespace zq {
namespace tracker_answer_intake_test {

using test::LogCapture;

DripPeerInfo Peer(const std::string& name, bool tcp6, bool zqp6) {
  DripPeerInfo p;
  p.hostname = name;
  p.tcp_host = "192.0.2.1";
  p.tcp_port = 80;
  if (tcp6) {
    p.tcp6_host = "2001:db8::1";
    p.tcp6_port = 80;
  }
  if (zqp6) p.zqp6 = "[2001:db8::2]:443";
  return p;
}

std::vector<std::string> Names(const std::list<DripPeerInfo>& peers) {
  std::vector<std::string> names;
  for (const DripPeerInfo& p : peers) names.push_back(p.hostname);
  return names;
}

TEST(TrackerAnswerIntake, FileSizeAgainstTheCdns) {
  struct Case {
    const char* name;
    uint64_t cdn, tracker;
    bool want;
  } cases[] = {
      {"no CDN size yet", 0, 1000, true},
      {"same size", 1000, 1000, true},
      {"other size", 1000, 999, false},
      {"tracker without a size", 1000, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    FcpTrackerResult answer;
    answer.fSize = c.tracker;
    EXPECT_EQ(TrackerFileSizeAgrees("[T]", c.cdn, answer), c.want);
    const std::string line = "[T] tracker file size: " + std::to_string(c.tracker) +
                             " is different from cdn file size: " + std::to_string(c.cdn) + "!";
    EXPECT_EQ(log.Find(line) >= 0, !c.want);
  }
}

TEST(TrackerAnswerIntake, TakesAcceptedPeersInOrderAndCountsIpv6) {
  struct Case {
    const char* name;
    std::vector<DripPeerInfo> answer;
    std::list<DripPeerInfo> unused;  // before the answer
    std::set<std::string> refused;   // names the task refuses
    std::vector<std::string> want_unused;
    uint32_t want_accepted, want_v6;
    std::vector<std::string> want_v6_lines;  // peer names logged as IPv6-capable
  };
  const Case cases[] = {
      {"empty answer", {}, {}, {}, {}, 0, 0, {}},
      {"every peer, v6 by TCP or zqp",
       {Peer("a", false, false), Peer("b", true, false), Peer("c", false, true), Peer("d", true, true)},
       {},
       {},
       {"a", "b", "c", "d"},
       4,
       3,
       {"[T] peer [b] support ipv6-tcp: 1, ipv6-udp: 0, ipv6-zqp: 0, ipv6-zqtp: 0.",
        "[T] peer [c] support ipv6-tcp: 0, ipv6-udp: 0, ipv6-zqp: 1, ipv6-zqtp: 0.",
        "[T] peer [d] support ipv6-tcp: 1, ipv6-udp: 0, ipv6-zqp: 1, ipv6-zqtp: 0."}},
      {"refused peers are neither kept nor counted",
       {Peer("a", true, false), Peer("x", true, true), Peer("b", false, false)},
       {Peer("old", false, false)},
       {"x"},
       {"old", "a", "b"},
       2,
       1,
       {"[T] peer [a] support ipv6-tcp: 1"}},
      {"a name listed twice is refused the second time",
       {Peer("a", false, false), Peer("a", true, false), Peer("b", false, false)},
       {},
       {},
       {"a", "b"},
       2,
       0,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    FcpTrackerResult answer;
    answer.peerList = c.answer;
    std::list<DripPeerInfo> unused = c.unused;
    // Refuses the listed names and any name already kept, as the tasks do.
    auto accept = [&](const DripPeerInfo& p) {
      if (c.refused.count(p.hostname) != 0) return false;
      for (const DripPeerInfo& u : unused) {
        if (u.hostname == p.hostname) return false;
      }
      return true;
    };
    const TrackerPeerIntake taken = TakeTrackerPeers("[T]", answer, accept, &unused, nullptr);
    EXPECT_EQ(taken.accepted, c.want_accepted);
    EXPECT_EQ(taken.accepted_v6, c.want_v6);
    EXPECT_EQ(Names(unused), c.want_unused);
    for (const std::string& line : c.want_v6_lines) EXPECT_GE(log.Find(line), 0) << line;
    EXPECT_EQ(log.Count("support ipv6-tcp"), static_cast<int>(c.want_v6));
    EXPECT_GE(log.Find("[T] total peers from tracker: " + std::to_string(c.answer.size()) +
                       ", after filter: " + std::to_string(c.want_accepted) + " " + std::to_string(c.want_v6)),
              0);
  }
}

}  // namespace tracker_answer_intake_test
}  // namespace zq
