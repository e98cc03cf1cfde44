// FullReliable transfers end to end in the network lab: the endpoint
// program at A and B, a router R between them that rate-limits A->B with
// tbf, delays every packet in both directions with the delay relay (which
// can also reorder and duplicate) and drops at random on its forward hook.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "quendix/netlib/net/tests/net_lab_helper.h"

namespace {
namespace reliable_e2e_test {

using zq_lab::LabProcess;
using zq_lab::NetLab;

const std::string kBin = std::string(VELUNAI_BINARY_DIR) + "/bin/";

std::string Expect(LabProcess& p, const std::string& prefix, int timeout_ms,
                   std::vector<std::string>* seen = nullptr) {
  std::string line;
  while (p.ReadLine(&line, timeout_ms)) {
    if (seen) seen->push_back(line);
    if (line.compare(0, prefix.size(), prefix) == 0) return line.substr(prefix.size());
  }
  return "<timeout>";
}

std::string Sha256(const std::string& path) {
  std::string cmd = "sha256sum " + path;
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return "";
  char buf[128] = {0};
  std::string out = std::fgets(buf, sizeof(buf), f) ? std::string(buf, 64) : "";
  pclose(f);
  return out;
}

struct Path {
  int loss_pct = 0;
  int delay_ms = 10;
  int kbit = 50000;
  std::vector<std::string> relay_extra;
};

class ReliableE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zqp_rel_XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    dir_ = tmpl;
  }
  void TearDown() override {
    lab_.reset();
    std::system(("rm -rf " + dir_).c_str());
  }
  void Build(const Path& p) {
    lab_ = std::make_unique<NetLab>();
    a_ = lab_->AddNamespace("a");
    r_ = lab_->AddNamespace("r");
    b_ = lab_->AddNamespace("b");
    ASSERT_TRUE(lab_->Link(a_, "a0", r_, "ra"));
    ASSERT_TRUE(lab_->Link(r_, "rb", b_, "b0"));
    ASSERT_TRUE(lab_->Addr(a_, "a0", "10.1.0.2/24"));
    ASSERT_TRUE(lab_->Addr(r_, "ra", "10.1.0.1/24"));
    ASSERT_TRUE(lab_->Addr(r_, "rb", "10.2.0.1/24"));
    ASSERT_TRUE(lab_->Addr(b_, "b0", "10.2.0.2/24"));
    ASSERT_TRUE(lab_->Route(a_, "default via 10.1.0.1"));
    ASSERT_TRUE(lab_->Route(b_, "default via 10.2.0.1"));
    ASSERT_TRUE(lab_->Forwarding(r_, true));
    ASSERT_TRUE(lab_->RateLimit(r_, "rb", p.kbit));
    // Packets cross R's forward hook twice (in and out of the delay
    // relay's TUN): drop only as they arrive from A or B.
    if (p.loss_pct > 0) {
      std::string pct = std::to_string(p.loss_pct);
      ASSERT_EQ(lab_->Run(r_, "nft add table inet loss && nft add chain inet loss f "
                              "'{ type filter hook forward priority -10; }' && "
                              "nft add rule inet loss f iifname '{ \"ra\", \"rb\" }' "
                              "numgen random mod 100 '<' " + pct + " drop"),
                0);
    }
    relay_ = lab_->DelayPath(r_, {"ra", "rb"}, p.delay_ms, p.relay_extra);
    ASSERT_TRUE(relay_.running());
  }
  LabProcess Endpoint(const std::string& ns, std::vector<std::string> args) {
    std::vector<std::string> argv = {kBin + "zqp_endpoint"};
    argv.insert(argv.end(), args.begin(), args.end());
    return lab_->Spawn(ns, argv);
  }
  LabProcess Receiver(std::vector<std::string> extra) {
    std::vector<std::string> args = {"--bind", "10.2.0.2", "--port", "7000", "--peer-id",
                                     "bbbbbbbb", "--serve", "--timeout", "90000"};
    args.insert(args.end(), extra.begin(), extra.end());
    LabProcess p = Endpoint(b_, args);
    EXPECT_NE(Expect(p, "bound ", 10000), "<timeout>");
    return p;
  }
  LabProcess Sender(std::vector<std::string> extra) {
    std::vector<std::string> args = {"--bind", "10.1.0.2", "--peer-id", "aaaaaaaa", "--dial",
                                     "bbbbbbbb", "--dest", "10.2.0.2:7000", "--timeout", "90000"};
    args.insert(args.end(), extra.begin(), extra.end());
    return Endpoint(a_, args);
  }
  std::string MakeFile(size_t size, uint32_t seed) {
    std::string path = dir_ + "/in.bin";
    std::mt19937 g(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(g());
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(size));
    return path;
  }

  std::unique_ptr<NetLab> lab_;
  LabProcess relay_;
  std::string a_, r_, b_, dir_;
};

TEST_F(ReliableE2E, FileArrivesExactUnderLossAndReordering) {
  struct Case { const char* name; Path path; std::string receiver_config; };
  const Case cases[] = {
      {"no loss", {0, 10, 50000, {}}, "{}"},
      // Every ack delayed: the last one is still pending when B is done.
      {"no loss, acks always delayed", {0, 10, 50000, {}}, "{\"AckMode\":2}"},
      {"1% loss", {1, 10, 50000, {}}, "{}"},
      {"5% loss", {5, 10, 50000, {}}, "{}"},
      {"reordering and duplication, 1% loss",
       {1, 10, 50000, {"--reorder", "5", "--dup", "2", "--seed", "9"}},
       "{}"},
  };
  // About 3000 packets: tens to a hundred and more losses per lossy case,
  // and four times the sender's send buffer.
  const size_t kSize = 4u << 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Build(c.path);
    std::string in = MakeFile(kSize, 5), out = dir_ + "/out.bin";
    LabProcess b = Receiver({"--recv-file", out, "--expect", std::to_string(kSize), "--config",
                             c.receiver_config});
    // A send buffer of 1 MiB keeps the send buffer from binding at this
    // rate while a hole waits for its retransmission.
    LabProcess a = Sender({"--send-file", in, "--config", "{\"FlowSndBuf\":1048576}"});
    ASSERT_NE(Expect(a, "connected ", 10000), "<timeout>");
    std::string got = Expect(b, "received ", 90000);
    ASSERT_NE(got, "<timeout>");
    std::vector<std::string> lines;
    Expect(a, "cpu ", 20000, &lines);
    std::printf("%s: received %s ms;", c.name, got.c_str());
    for (const auto& l : lines) {
      if (l.compare(0, 7, "sender ") == 0) std::printf(" %s", l.c_str());
    }
    std::printf("\n");
    // B closed in order once done: A hears the Close, not its keepalive
    // giving up on a peer that vanished with A's tail unacknowledged.
    std::string said;
    for (const auto& l : lines) said += " [" + l + "]";
    EXPECT_TRUE(std::find(lines.begin(), lines.end(), "conn-error -524") != lines.end())
        << "A never heard B close; A said:" << said;
    EXPECT_EQ(b.Wait(10000), 0);
    EXPECT_EQ(Sha256(in), Sha256(out));
  }
}

TEST_F(ReliableE2E, SeededMessagesWholeAndInOrderWithHello) {
  Build({5, 10, 50000, {"--reorder", "5", "--dup", "2", "--seed", "4"}});
  LabProcess b = Receiver({"--hello", "first-frame", "--check-messages", "100", "--seed", "3"});
  LabProcess a = Sender({"--hello", "first-frame", "--send-messages", "100", "--seed", "3"});
  EXPECT_EQ(Expect(b, "hello ", 30000), "first-frame");
  std::vector<std::string> seen;
  EXPECT_EQ(Expect(b, "checked ", 90000, &seen), "100");
  for (const auto& l : seen) EXPECT_EQ(l.find("mismatch"), std::string::npos) << l;
  EXPECT_EQ(b.Wait(10000), 0);
}

TEST_F(ReliableE2E, TransferResumesAfterTwoSecondBlackhole) {
  Build({0, 10, 50000, {}});
  const size_t kSize = 8u << 20;
  std::string in = MakeFile(kSize, 6), out = dir_ + "/out.bin";
  LabProcess b = Receiver({"--recv-file", out, "--expect", std::to_string(kSize)});
  LabProcess a = Sender({"--send-file", in});
  ASSERT_NE(Expect(a, "connected ", 10000), "<timeout>");
  // Drop everything B sends back (its acks) for 2 s.
  ASSERT_EQ(lab_->Run(r_, "nft add table inet bh && nft add chain inet bh f "
                          "'{ type filter hook forward priority -10; }' && "
                          "nft add rule inet bh f iifname rb drop"),
            0);
  usleep(2000 * 1000);
  ASSERT_EQ(lab_->Run(r_, "nft delete table inet bh"), 0);
  ASSERT_NE(Expect(b, "received ", 60000), "<timeout>");
  std::vector<std::string> lines;
  Expect(a, "cpu ", 20000, &lines);
  bool resent = false;
  for (const auto& l : lines) {
    if (l.compare(0, 7, "sender ") == 0 && l.find("rtx=0 ") == std::string::npos) resent = true;
  }
  EXPECT_TRUE(resent) << "probes went out during the blackhole";
  EXPECT_EQ(Sha256(in), Sha256(out));
}

}  // namespace reliable_e2e_test
}  // namespace
