/*
 * Runs NAT type detection through a Context on a local event loop, with plain loopback sockets
 * standing in for the server. A test starts DetectNat, reads the request that arrives at s1_, and
 * sends back a hand-made response carrying the request's id. It then turns the loop until the
 * signal handler has recorded a result and compares what GetNat4 reports. Which socket an answer
 * is sent from matters as much as its content, because the client also judges the source address.
 */
#include "quendix/zqp/nat_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include "quendix/netlib/http/tests/conn_loop_helper.h"
#include "quendix/zqp/config.h"
#include "quendix/zqp/context.h"
#include "quendix/zqp/context_impl.h"
#include "quendix/zqp/result.h"
#include "quendix/zqp/tests/nat_test_server.h"
#include "quendix/zqp/tests/zqp_test_peer.h"

namespace {

using namespace zqp;
using namespace zqp::proto;
using zqp_test::Bytes;
using zqp_test::EncodeOne;
using zqp_test::RawPeer;

constexpr uint64_t kNatToMs = 30;

class ZqpNatTest : public ::testing::Test {
 protected:
  // Config is one instance shared by the whole process, so it is reset before and after each test.
  // Otherwise the short timeout set here would carry over into other tests.
  void SetUp() override {
    Config::Instance().ResetForTest();
    Config::Instance().SetNatTo(kNatToMs);
    ctx_ = std::make_unique<Context>(loop_.base(), "node-1");
    ASSERT_GE(ctx_->Bind("127.0.0.1", 0), 0);
    ctx_->SetSignalHandler([this](Context::Signal s) { signals_.push_back(s); });
  }
  void TearDown() override { Config::Instance().ResetForTest(); }

  // Reads one NatRequest at `peer`; false when none is waiting.
  bool Request(RawPeer& peer, PayloadNatRequest* req, Address* from) {
    // The zero timeout keeps this from blocking. It is called from RunUntil conditions, where
    // waiting would hold up the loop that has to send the request. A packet of another type is
    // consumed and also gives false.
    Header h;
    Bytes storage;
    if (!peer.RecvPacket(&h, &storage, from, 0) || h.type() != kNatRequest) return false;
    return req->Decode(h.payload, h.length()) == 0;
  }
  // Sends from the given socket, so the caller picks the source address the client sees. `to` has
  // to be the source of a received request, and `change` stays empty when the answer names no
  // second server.
  void Answer(RawPeer& from, const Address& to, uint8_t id, uint8_t type, const Address& ext,
              const Address& change = Address()) {
    PayloadNatResponse rsp;
    rsp.id = id;
    rsp.rsp_type = type;
    rsp.external = ext;
    rsp.change = change;
    ASSERT_TRUE(from.SendTo(to, EncodeOne(0, 0, &rsp)));
  }
  // The address a server sees when nothing translates on the way. Reporting it as external
  // therefore means no NAT.
  Address Local() const { return Address(Ip::LoopbackV4(), ctx_->GetLocalPort()); }
  NatClient* Client() { return ctx_->impl()->nat_client(false); }

  // Declared before ctx_, so it outlives the context that works on its event base.
  zq_conn_test::TestLoop loop_;
  std::unique_ptr<Context> ctx_;
  std::vector<Context::Signal> signals_;
  // The two sockets differ in IP, not just in port, so an answer from s2_ comes from an address
  // the client did not ask.
  RawPeer s1_{"127.0.0.1"};
  RawPeer s2_{"127.0.0.2"};
};

TEST_F(ZqpNatTest, NoAnswerGivesTypeZeroAfterNatRetPlusOneRequests) {
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(ctx_->DetectNat(s1_.address().ToText()), 0);
  int requests = 0;
  // The inner loop empties the socket before signals_ is checked, so the last request is counted
  // even if the signal came in the same turn. One request plus three retries makes 4, and at 30 ms
  // each the result cannot come before 120 ms.
  ASSERT_TRUE(loop_.RunUntil([&] {
    PayloadNatRequest req;
    Address from;
    while (Request(s1_, &req, &from)) {
      ++requests;
      EXPECT_EQ(req.action, kNatActionBoth);
      EXPECT_EQ(req.req_type, kNatReqOrigin);
    }
    return !signals_.empty();
  }, 3000));
  auto elapsed = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(requests, 4);
  EXPECT_EQ(signals_[0], Context::kNat4);
  EXPECT_EQ(ctx_->GetNat4().type, kNatUnknown);
  EXPECT_GE(elapsed, std::chrono::milliseconds(4 * kNatToMs));
}

// Both calls fail at once through their return value: the first context has no bound socket, the
// second address lacks a port. A refused start leaves the type at 0.
TEST_F(ZqpNatTest, BindAndAddressChecks) {
  Context unbound(loop_.base(), "node-2");
  EXPECT_EQ(unbound.DetectNat("127.0.0.1:9"), kSocketFailed);
  EXPECT_EQ(ctx_->DetectNat("127.0.0.1"), kBadAddress);
  EXPECT_EQ(ctx_->GetNat4().type, 0);
}

// The first answer decides at once when it is a change-addr1 response.
TEST_F(ZqpNatTest, ChangeAddr1FirstDecides) {
  struct Case { const char* name; bool local_external; int want; };
  const Case cases[] = {{"external is ours", true, kNatOpen},
                        {"external is elsewhere", false, kNatFullCone}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one context, so an old signal would end the RunUntil below before the new
    // detection has finished.
    signals_.clear();
    ASSERT_EQ(ctx_->DetectNat(s1_.address().ToText()), 0);
    PayloadNatRequest req;
    Address from;
    ASSERT_TRUE(loop_.RunUntil([&] { return Request(s1_, &req, &from); }, 2000));
    Address ext = c.local_external ? Local() : Address::FromText("203.0.113.5:3000");
    // The request went to s1_ but the answer comes from s2_. Getting through shows that strangers
    // can reach the client, so only the external address is left to tell open from full cone.
    Answer(s2_, from, req.id, kNatRspChangeAddr1, ext);
    ASSERT_TRUE(loop_.RunUntil([&] { return !signals_.empty(); }, 2000));
    EXPECT_EQ(ctx_->GetNat4().type, c.want);
    EXPECT_EQ(ctx_->GetNat4().external, ext.ToText());
  }
}

TEST_F(ZqpNatTest, MappingChangeForChangeServer) {
  struct Case { const char* second; int want; };
  const Case cases[] = {{"203.0.113.5:4000", kNatSymmetric},
                        {"198.51.100.5:3000", kNatSymmetricIp},
                        {"203.0.113.5:3000", kNatRestricted}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.second);
    signals_.clear();
    ASSERT_EQ(ctx_->DetectNat(s1_.address().ToText()), 0);
    PayloadNatRequest req;
    Address from;
    ASSERT_TRUE(loop_.RunUntil([&] { return Request(s1_, &req, &from); }, 2000));
    Address ext = Address::FromText("203.0.113.5:3000");
    Answer(s1_, from, req.id, kNatRspOrigin, ext, s2_.address());
    // Origin retries run out, then change requests go to S2.
    PayloadNatRequest change;
    ASSERT_TRUE(loop_.RunUntil([&] {
      PayloadNatRequest drop;
      Address ignored;
      // Retries to S1 are drained here, or the next case would read one as its first request and
      // answer with an outdated id.
      while (Request(s1_, &drop, &ignored)) {
      }
      return Request(s2_, &change, &from);
    }, 3000));
    EXPECT_EQ(change.req_type, kNatReqChange);
    EXPECT_EQ(change.action, kNatActionBoth);
    // The id of the first request is still used here, since it belongs to the whole detection and
    // not to a single request.
    Answer(s2_, from, req.id, kNatRspChangeAddr2, Address::FromText(c.second));
    if (c.want == kNatRestricted) {
      // 5 ms is enough to take in the answer but well below the 30 ms timeout, so the intermediate
      // state can be seen. s2b then answers from S2's IP with a different port, which settles on
      // restricted.
      loop_.RunFor(5);
      EXPECT_EQ(Client()->state(), NatClient::kNotSymmetric);
      RawPeer s2b("127.0.0.2");
      Answer(s2b, from, req.id, kNatRspChangePort, ext);
    }
    ASSERT_TRUE(loop_.RunUntil([&] { return !signals_.empty(); }, 3000));
    EXPECT_EQ(ctx_->GetNat4().type, c.want);
    EXPECT_EQ(ctx_->GetNat4().external, ext.ToText());
  }
}

// Packets are handed straight to OnPacket so that its return code can be checked. The loop never
// turns, so no timeout can change the state between steps.
TEST_F(ZqpNatTest, WrongIdRejectedAndLateAnswersIgnored) {
  ASSERT_EQ(ctx_->DetectNat(s1_.address().ToText()), 0);
  uint8_t id = Client()->id();
  PayloadNatResponse rsp;
  // The cast wraps 255 to 0, so the id is wrong whatever the real one is.
  rsp.id = static_cast<uint8_t>(id + 1);
  rsp.rsp_type = kNatRspChangeAddr1;
  rsp.external = Local();
  PacketMeta meta;
  meta.socket = 3;
  meta.source = s2_.address();
  Bytes b = EncodeOne(0, 0, &rsp);
  EXPECT_EQ(ctx_->impl()->OnPacket(meta, b.data(), b.size()), kUnexpected);
  EXPECT_EQ(Client()->state(), NatClient::kWaitingResp1);
  rsp.id = id;
  rsp.rsp_type = 99;
  b = EncodeOne(0, 0, &rsp);
  EXPECT_EQ(ctx_->impl()->OnPacket(meta, b.data(), b.size()), kUnexpected);
  // From the server address itself a change-addr1 answer is refused.
  rsp.rsp_type = kNatRspChangeAddr1;
  meta.source = s1_.address();
  b = EncodeOne(0, 0, &rsp);
  EXPECT_EQ(ctx_->impl()->OnPacket(meta, b.data(), b.size()), kBadAddress);
  meta.source = s2_.address();
  b = EncodeOne(0, 0, &rsp);
  EXPECT_EQ(ctx_->impl()->OnPacket(meta, b.data(), b.size()), 0);
  EXPECT_EQ(ctx_->GetNat4().type, kNatOpen);
  // The detection is already decided, so this answer returns 0 but changes neither the type nor
  // the number of signals.
  rsp.external = Address::FromText("203.0.113.9:1");
  b = EncodeOne(0, 0, &rsp);
  EXPECT_EQ(ctx_->impl()->OnPacket(meta, b.data(), b.size()), 0);
  EXPECT_EQ(ctx_->GetNat4().type, kNatOpen);
  EXPECT_EQ(signals_.size(), 1u);
}

TEST_F(ZqpNatTest, LoopbackServerSeesNoNat) {
  zqp_test::NatTestServer server;
  ASSERT_TRUE(server.Open("127.0.0.1", "127.0.0.2", 0));
  server.Start();
  ASSERT_EQ(ctx_->DetectNat("127.0.0.1:" + std::to_string(server.port())), 0);
  ASSERT_TRUE(loop_.RunUntil([&] { return !signals_.empty(); }, 3000));
  EXPECT_EQ(ctx_->GetNat4().type, kNatOpen);
  EXPECT_EQ(ctx_->GetNat4().external, Local().ToText());
}

TEST_F(ZqpNatTest, DetectAgainFromInsideTheNatHandler) {
  // The finishing client is replaced from inside its own signal; it must
  // live until the next loop turn (ASan checks).
  int rounds = 0;
  ctx_->SetSignalHandler([&](Context::Signal s) {
    if (s != Context::kNat4) return;
    // Rounds 1 and 2 start another detection and round 3 does not, so the single call below leads
    // to three results.
    if (++rounds < 3) {
      EXPECT_EQ(ctx_->DetectNat(s1_.address().ToText()), 0);
    }
  });
  ASSERT_EQ(ctx_->DetectNat(s1_.address().ToText()), 0);
  ASSERT_TRUE(loop_.RunUntil([&] {
    PayloadNatRequest req;
    Address from;
    if (Request(s1_, &req, &from)) Answer(s2_, from, req.id, kNatRspChangeAddr1, Local());
    return rounds >= 3;
  }, 5000));
  // And the context may go away inside the handler too.
  ctx_->SetSignalHandler([&](Context::Signal) { ctx_.reset(); });
  ASSERT_EQ(ctx_->DetectNat(s1_.address().ToText()), 0);
  EXPECT_TRUE(loop_.RunUntil([&] { return !ctx_; }, 3000));
}

}  // namespace
