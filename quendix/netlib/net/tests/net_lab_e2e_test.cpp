// The network lab itself: the delay relay's added round trip, NAT-free
// routing through a router namespace, and cleanup.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "quendix/netlib/net/tests/net_lab_helper.h"

namespace {

using zq_lab::NetLab;

// UDP echo on port 7000 in the calling namespace; prints "ready".
const char kEcho[] =
    "import socket,sys\n"
    "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
    "s.bind(('0.0.0.0',7000))\n"
    "print('ready',flush=True)\n"
    "while True:\n"
    "  d,a=s.recvfrom(2048)\n"
    "  s.sendto(d,a)\n";

// Median round trip in ms of 9 echoes to 10.2.0.2:7000.
const char kProbe[] =
    "import socket,time\n"
    "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
    "s.settimeout(2)\n"
    "r=[]\n"
    "for i in range(9):\n"
    "  t=time.monotonic()\n"
    "  s.sendto(b'x'*100,('10.2.0.2',7000))\n"
    "  s.recvfrom(2048)\n"
    "  r.append((time.monotonic()-t)*1000)\n"
    "r.sort()\n"
    "print('%.1f'%r[4])\n";

// TCP sink on port 7001: reads everything, answers "ok" at the end.
const char kSink[] =
    "import socket\n"
    "s=socket.socket()\n"
    "s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
    "s.bind(('0.0.0.0',7001))\n"
    "s.listen(4)\n"
    "print('ready',flush=True)\n"
    "while True:\n"
    "  c,a=s.accept()\n"
    "  while c.recv(65536):\n"
    "    pass\n"
    "  c.sendall(b'ok')\n"
    "  c.close()\n";

// Seconds to push 1 MB to 10.2.0.2:7001 and get the sink's answer.
const char kPush[] =
    "import socket,time\n"
    "t=time.monotonic()\n"
    "c=socket.create_connection(('10.2.0.2',7001))\n"
    "c.sendall(b'x'*1000000)\n"
    "c.shutdown(socket.SHUT_WR)\n"
    "c.recv(16)\n"
    "print('%.2f'%(time.monotonic()-t))\n";

// Echo probes answered out of 200 (one try each, 50 ms wait).
const char kCount[] =
    "import socket\n"
    "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
    "s.settimeout(0.05)\n"
    "n=0\n"
    "for i in range(200):\n"
    "  s.sendto(b'y',('10.2.0.2',7000))\n"
    "  try:\n"
    "    s.recvfrom(64)\n"
    "    n+=1\n"
    "  except socket.timeout:\n"
    "    pass\n"
    "print(n)\n";

class NetLabE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    a_ = lab_.AddNamespace("a");
    r_ = lab_.AddNamespace("r");
    b_ = lab_.AddNamespace("b");
    ASSERT_TRUE(lab_.Link(a_, "a0", r_, "ra"));
    ASSERT_TRUE(lab_.Link(r_, "rb", b_, "b0"));
    ASSERT_TRUE(lab_.Addr(a_, "a0", "10.1.0.2/24"));
    ASSERT_TRUE(lab_.Addr(r_, "ra", "10.1.0.1/24"));
    ASSERT_TRUE(lab_.Addr(r_, "rb", "10.2.0.1/24"));
    ASSERT_TRUE(lab_.Addr(b_, "b0", "10.2.0.2/24"));
    ASSERT_TRUE(lab_.Route(a_, "default via 10.1.0.1"));
    ASSERT_TRUE(lab_.Route(b_, "default via 10.2.0.1"));
    ASSERT_TRUE(lab_.Forwarding(r_, true));
    echo_ = lab_.Spawn(b_, {"/usr/bin/python3", "-c", kEcho});
    std::string line;
    ASSERT_TRUE(echo_.ReadLine(&line, 20000));
    ASSERT_EQ(line, "ready");
  }
  double RunNumber(const char* script) {
    std::string out;
    EXPECT_EQ(lab_.Run(a_, std::string("/usr/bin/python3 -c \"") + script + "\"", &out), 0) << out;
    return std::atof(out.c_str());
  }
  double RoundTripMs() {
    std::string out;
    EXPECT_EQ(lab_.Run(a_, std::string("/usr/bin/python3 -c \"") + kProbe + "\"", &out), 0) << out;
    return std::atof(out.c_str());
  }

  NetLab lab_;
  std::string a_, r_, b_;
  zq_lab::LabProcess echo_;
};

TEST_F(NetLabE2E, DelayRelayAddsTwiceItsDelayToTheRoundTrip) {
  double plain = RoundTripMs();
  EXPECT_LT(plain, 10.0);
  zq_lab::LabProcess relay = lab_.DelayPath(r_, {"ra", "rb"}, 25);
  ASSERT_TRUE(relay.running());
  double delayed = RoundTripMs();
  EXPECT_GE(delayed, 49.0);
  EXPECT_LT(delayed, 90.0);
  relay.Stop();
}

TEST_F(NetLabE2E, RandomLossDropsAboutItsShare) {
  ASSERT_TRUE(lab_.RandomLoss(b_, "input", 30));
  double answered = RunNumber(kCount);
  // 30 % on the way in only: about 140 of 200 come back.
  EXPECT_GT(answered, 110);
  EXPECT_LT(answered, 170);
}

TEST_F(NetLabE2E, RateLimitSlowsAPath) {
  zq_lab::LabProcess sink = lab_.Spawn(b_, {"/usr/bin/python3", "-c", kSink});
  std::string line;
  ASSERT_TRUE(sink.ReadLine(&line, 20000));
  ASSERT_TRUE(lab_.RateLimit(a_, "a0", 4000));  // 4 Mbit/s: 1 MB takes 2 s
  double limited = RunNumber(kPush);
  EXPECT_GT(limited, 1.6);
  EXPECT_LT(limited, 6.0);
}

TEST(NetLabCleanup, RemovesItsNamespacesAndSweepsStaleOnes) {
  std::string name;
  {
    NetLab lab;
    name = lab.AddNamespace("gone");
    ASSERT_FALSE(name.empty());
    ASSERT_EQ(access(("/run/netns/" + name).c_str(), F_OK), 0);
  }
  EXPECT_NE(access(("/run/netns/" + name).c_str(), F_OK), 0);
  // A namespace left by a lab process that died is swept by the next lab.
  pid_t child = fork();
  if (child == 0) _exit(0);
  waitpid(child, nullptr, 0);
  std::string stale = "zlab" + std::to_string(child) + "x0-left";
  ASSERT_EQ(std::system(("ip netns add " + stale).c_str()), 0);
  NetLab::SweepStale();
  EXPECT_NE(access(("/run/netns/" + stale).c_str(), F_OK), 0);
}

}  // namespace
