// Sessions on loopback: two or three real contexts on one loop, and raw
// peers that script the other side of a handshake.
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "quendix/netlib/http/tests/conn_loop_helper.h"
#include "quendix/zqp/config.h"
#include "quendix/zqp/context.h"
#include "quendix/zqp/context_impl.h"
#include "quendix/zqp/io_socket.h"
#include "quendix/zqp/packet.h"
#include "quendix/zqp/payload.h"
#include "quendix/zqp/result.h"
#include "quendix/zqp/session.h"
#include "quendix/zqp/tests/zqp_test_peer.h"

namespace {

using namespace zqp;
using namespace zqp::proto;
using zqp_test::Bytes;
using zqp_test::EncodeOne;
using zqp_test::RawPeer;

// Exercises session handshakes, relaying, address updates, keepalive and closing, seen through a
// Node's recorded signals and through the datagrams a RawPeer receives. In the scripted tests,
// Collect runs the loop and drains the raw socket into Packets; the sid of the first IHello is the
// Node's cid, which the replies must carry as did. An RHello with the dialled pid then connects
// the session, and its sid becomes the cid expected in later packets from that peer. Datagrams
// sent to a Node take effect once the loop runs, so tests follow their sends with Collect, RunFor
// or RunUntil.
struct Packet {
  uint8_t type = 0;
  uint16_t sid = 0, did = 0;
  Bytes payload;
  Address from;
  template <class P>
  bool As(P* p) const { return p->Decode(payload.data(), payload.size()) == 0; }
};

// A context bound on loopback that records its signals and accepts.
struct Node {
  Node(struct event_base* base, const std::string& pid) : ctx(base, pid) {
    EXPECT_GE(ctx.Bind("127.0.0.1", 0), 0);
    ctx.SetSignalHandler([this](Context::Signal s) {
      if (s != Context::kAccept) return;
      while (auto c = ctx.Accept()) {
        // The handler keeps a raw pointer because the unique_ptr is moved into `accepted` below;
        // the Connection itself stays at the same address.
        Connection* raw = c.get();
        raw->SetSignalHandler([this, raw](Connection::Signal sig) { OnSignal(raw, sig); });
        accepted.push_back(std::move(c));
      }
    });
  }
  void OnSignal(Connection* c, Connection::Signal sig) {
    signals.push_back(sig);
    if (sig == Connection::kError) errors.push_back(c->GetError());
    if (sig == Connection::kReadable) {
      char buf[2048];
      int n;
      // Reads until a negative result. A burst can raise Readable just once, so stopping after one
      // datagram could leave the rest unread.
      while ((n = c->Read(buf, sizeof(buf))) >= 0) {
        received.emplace_back(buf, static_cast<size_t>(n));
        if (echo) c->Write(buf, static_cast<size_t>(n));
      }
    }
  }
  // The caller owns the result, and dropping it closes the session. It is null when Connect
  // refuses the parameters. The handler holds `this`, so the Node must outlive the connection,
  // which the tests get by declaring their Nodes first.
  std::unique_ptr<Connection> Dial(const std::string& pid, std::vector<std::string> dests,
                                   uint32_t mode = 0) {
    ConnectParams p;
    p.pid = pid;
    p.destinations = std::move(dests);
    p.mode = mode;
    std::unique_ptr<Connection> c = ctx.Connect(p);
    if (c) {
      Connection* raw = c.get();
      c->SetSignalHandler([this, raw](Connection::Signal sig) { OnSignal(raw, sig); });
    }
    return c;
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(ctx.GetLocalPort()); }
  // Searches the whole history, so it stays true once the signal has been raised.
  bool Has(Connection::Signal s) const {
    for (auto x : signals) if (x == s) return true;
    return false;
  }
  Context ctx;
  // Declared after ctx, so accepted connections are destroyed before the context they belong to.
  std::vector<std::unique_ptr<Connection>> accepted;
  std::vector<Connection::Signal> signals;
  std::vector<int> errors;
  std::vector<std::string> received;
  bool echo = false;
};

class ZqpSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Config::Instance().ResetForTest();
    // Must follow the reset, which would otherwise undo it. The short handshake interval keeps the
    // tests that wait for repeated rounds quick.
    Config::Instance().SetAHsTo(50);
  }
  void TearDown() override { Config::Instance().ResetForTest(); }

  // Runs the loop for `ms`, then collects what reached the raw peer.
  std::vector<Packet> Collect(RawPeer& peer, int ms) {
    loop_.RunFor(ms);
    std::vector<Packet> out;
    Bytes storage;
    Header h;
    Address from;
    while (peer.RecvPacket(&h, &storage, &from, 5)) {
      Packet p;
      p.type = h.type();
      p.sid = h.sid;
      p.did = h.did;
      // The header only points at the payload, and `storage` is reused for the next packet, so the
      // bytes are copied out here.
      p.payload.assign(h.payload, h.payload + h.length());
      p.from = from;
      out.push_back(std::move(p));
    }
    return out;
  }
  static size_t Count(const std::vector<Packet>& v, uint8_t type) {
    size_t n = 0;
    // The comparison yields 0 or 1, so the sum is the number of matches.
    for (const Packet& p : v) n += p.type == type;
    return n;
  }
  Address AddrOf(Node& n) { return Address::FromText(n.Addr()); }

  zq_conn_test::TestLoop loop_;
};

TEST_F(ZqpSessionTest, DirectConnectEchoAndClose) {
  Node a(loop_.base(), "peer-a"), b(loop_.base(), "peer-b");
  b.echo = true;
  auto conn = a.Dial("peer-b", {b.Addr()});
  ASSERT_TRUE(conn);
  char buf[16];
  EXPECT_EQ(conn->Read(buf, sizeof(buf)), kWrongState);  // before Connected
  EXPECT_EQ(conn->Write("x", 1), kWrongState);
  ASSERT_TRUE(loop_.RunUntil([&] { return a.Has(Connection::kConnected); }));
  // a connects on b's answer, so by now b must already have accepted, and exactly once.
  ASSERT_EQ(b.accepted.size(), 1u);
  EXPECT_FALSE(b.Has(Connection::kConnected));  // never on the passive side

  ConnectionInfo info;
  conn->GetInfo(info);
  EXPECT_EQ(info.family, static_cast<uint32_t>(AF_INET));
  EXPECT_EQ(info.remote_pid, "peer-b");
  EXPECT_EQ(info.local_pid, "peer-a");
  EXPECT_EQ(info.peer_address, b.Addr());
  // 0 is the destination cid of a first IHello, sent before the other side has a session, so a
  // real session needs another value.
  EXPECT_NE(info.remote_cid, 0);

  // In this mode Write returns the number of bytes taken; in mode 2 success is 0.
  EXPECT_EQ(conn->Write("hello", 5), 5);
  EXPECT_EQ(conn->Write("world", 5), 5);
  ASSERT_TRUE(loop_.RunUntil([&] { return a.received.size() == 2; }));
  EXPECT_EQ(b.received, (std::vector<std::string>{"hello", "world"}));
  EXPECT_EQ(a.received, (std::vector<std::string>{"hello", "world"}));

  // Options: size and range checks come first; None mode takes valid ones.
  int32_t v = 3;
  int64_t wide = 1;
  // Option 151 is tried with a wrong size and then with a value out of range. Option 102 shows
  // that a valid value returns 0, and 999 that an unknown number is refused.
  EXPECT_EQ(conn->Option(151, &wide, 8), kBadArgument);
  EXPECT_EQ(conn->Option(151, &v, 4), kBadArgument);
  v = 2;
  EXPECT_EQ(conn->Option(101, &v, 4), kBadArgument);
  v = 0;
  EXPECT_EQ(conn->Option(102, &v, 4), 0);
  EXPECT_EQ(conn->Option(999, &v, 4), kBadArgument);
  EXPECT_EQ(conn->Option(150, nullptr, 4), kBadArgument);
  ConnectionStats st;
  conn->GetStats(st);
  // These counters stay at 0 in this mode although two datagrams were written.
  EXPECT_EQ(st.snd_nxt, 0u);
  EXPECT_EQ(st.rtx, 0u);

  // Closing: the peer sees -524, both sessions leave their tables, and the
  // closing side hears nothing more.
  size_t a_signals = a.signals.size();
  // Saved because the table is still queried by cid after the connection is gone.
  uint16_t cid = info.local_cid;
  conn.reset();
  ASSERT_TRUE(loop_.RunUntil([&] { return !b.errors.empty(); }));
  EXPECT_EQ(b.errors[0], kPeerClosed);
  // The session outlives its Connection until the close is finished, so its leaving the table has
  // to be waited for.
  ASSERT_TRUE(loop_.RunUntil([&] { return !a.ctx.impl()->table().Get(cid); }));
  EXPECT_EQ(a.signals.size(), a_signals);
  EXPECT_TRUE(a.ctx.impl()->table().active().empty());
}

TEST_F(ZqpSessionTest, UnreadDatagramsEvictTheOldest) {
  Node a(loop_.base(), "peer-a"), b(loop_.base(), "peer-b");
  // Set before dialling, so it is in force when b's session is created.
  Config::Instance().SetFlowRcvBuf(8);
  auto conn = a.Dial("peer-b", {b.Addr()});
  ASSERT_TRUE(loop_.RunUntil([&] { return b.accepted.size() == 1; }));
  // Write returns kWrongState before Connected, so b having accepted is not enough to start
  // sending.
  ASSERT_TRUE(loop_.RunUntil([&] { return a.Has(Connection::kConnected); }));
  // No handler reads on b: swap in one that only counts.
  int readable = 0;
  b.accepted[0]->SetSignalHandler([&](Connection::Signal s) { readable += s == Connection::kReadable; });
  // Nine datagrams, "0" to "8", go into a queue of eight. The ninth pushes out "0", which leaves
  // "1" at the front.
  for (int i = 0; i < 9; ++i) conn->Write(std::to_string(i).data(), 1);
  loop_.RunFor(200);
  EXPECT_EQ(readable, 1);  // once for the whole burst
  char buf[4];
  EXPECT_EQ(b.accepted[0]->Read(buf, 4), 1);
  EXPECT_EQ(buf[0], '1');  // the 9th datagram evicted "0"
  // Seven datagrams are still queued, so the refusal comes from the null buffer and not from an
  // empty queue.
  EXPECT_EQ(b.accepted[0]->Read(nullptr, 4), kBadArgument);
}

TEST_F(ZqpSessionTest, ConnectRefusals) {
  Node a(loop_.base(), "peer-a");
  struct Case { const char* name; ConnectParams p; int want; };
  ConnectParams base;
  base.pid = "peer-b";
  base.destinations = {"127.0.0.1:9"};
  std::vector<Case> cases;
  // Each case copies a valid base and changes it in one respect, so the result can be put down to
  // that change.
  auto add = [&](const char* name, int want, std::function<void(ConnectParams&)> f) {
    ConnectParams p = base;
    f(p);
    cases.push_back({name, p, want});
  };
  add("semi", kBadArgument, [](ConnectParams& p) { p.mode = 1; });
  add("message without full", kBadArgument, [](ConnectParams& p) { p.message = "m"; });
  // 1338 is one byte over the limit; the next case, at 1337, is accepted and shows where the
  // boundary lies.
  add("message 1338", kBadArgument, [](ConnectParams& p) { p.mode = 2; p.message.assign(1338, 'm'); });
  add("message 1337", 0, [](ConnectParams& p) { p.mode = 2; p.message.assign(1337, 'm'); });
  add("bad text", kBadAddress, [](ConnectParams& p) { p.destinations = {"nonsense"}; });
  add("bad omit", kBadAddress, [](ConnectParams& p) { p.omit_addresses = {"1.2.3.4"}; });
  // The base destination is IPv4, so adding an IPv6 one mixes families within a single connect.
  add("mixed", kBadAddress, [](ConnectParams& p) { p.destinations.push_back("[::1]:9"); });
  add("none", kNoDestination, [](ConnectParams& p) { p.destinations.clear(); });
  for (Case& c : cases) {
    // Calls the session directly because its Connect returns the exact code, while
    // Context::Connect reports a refusal as a null pointer.
    auto s = std::make_shared<SessionActive>(a.ctx.impl());
    EXPECT_EQ(s->Connect(c.p), c.want) << c.name;
    // A refused Connect must leave the session in Init; only an accepted one moves on to
    // IHelloSent.
    EXPECT_EQ(s->state(), c.want == 0 ? kStateIHelloSent : kStateInit) << c.name;
  }
  ConnectParams bad = base;
  bad.mode = 1;
  EXPECT_FALSE(a.ctx.Connect(bad));
  Context unbound(loop_.base(), "peer-x");
  // The parameters are valid here; the refusal comes from the context having no bound socket.
  EXPECT_FALSE(unbound.Connect(base));
}

TEST_F(ZqpSessionTest, HandshakeRoundsRHelloPidAndEHello) {
  Node a(loop_.base(), "peer-a");
  RawPeer p1, p2;
  // Allows nine rounds (AHsRet + 1) at a setting of 50, enough for the session to be still
  // dialling while the steps below are played.
  Config::Instance().SetAHsRet(8);
  // p1 is listed twice to show that destinations form a set, so it gets one IHello per round.
  auto conn = a.Dial("peer-b", {p1.address().ToText(), p1.address().ToText(), p2.address().ToText()});
  ASSERT_TRUE(conn);
  std::vector<Packet> got = Collect(p1, 120);
  ASSERT_FALSE(got.empty());
  // One per round despite the duplicate: as many as the single destination.
  EXPECT_EQ(Count(got, kIHello), Count(Collect(p2, 0), kIHello));
  uint16_t a_cid = got[0].sid;
  PayloadIHello ih;
  ASSERT_TRUE(got[0].As(&ih));
  EXPECT_EQ(ih.dst_pid, "peer-b");

  // An RHello from the wrong peer is ignored; the rounds go on.
  PayloadRHello wrong;
  // The answer must name the dialled pid. "peer-z" is not "peer-b", so the session stays
  // unconnected and keeps sending.
  wrong.src_pid = "peer-z";
  wrong.dst_pid = "peer-a";
  p1.SendTo(AddrOf(a), EncodeOne(77, a_cid, &wrong));
  got = Collect(p1, 60);
  EXPECT_FALSE(a.Has(Connection::kConnected));
  EXPECT_GE(Count(got, kIHello), 1u);

  // EHello from one destination leaves the other; from the last, -512.
  PayloadEHello eh;
  p1.SendTo(AddrOf(a), EncodeOne(0, a_cid, &eh));
  loop_.RunFor(20);
  // p1 is gone from the destinations but p2 remains, so there is nothing to report yet.
  EXPECT_TRUE(a.errors.empty());
  p2.SendTo(AddrOf(a), EncodeOne(0, a_cid, &eh));
  ASSERT_TRUE(loop_.RunUntil([&] { return !a.errors.empty(); }));
  // Losing the last destination is reported but does not end the session: the rounds run on, which
  // is why a second error follows.
  EXPECT_EQ(a.errors[0], kNoDestination);
  // Rounds then run out: -511 after AHsRet + 1 rounds.
  ASSERT_TRUE(loop_.RunUntil([&] { return a.errors.size() >= 2; }));
  EXPECT_EQ(a.errors[1], kConnectTimeout);
}

TEST_F(ZqpSessionTest, RedirectOnlyFromDestinationsAndPublicOnly) {
  Node a(loop_.base(), "peer-a");
  RawPeer relay, stranger;
  auto conn = a.Dial("peer-b", {relay.address().ToText()});
  std::vector<Packet> got = Collect(relay, 30);
  ASSERT_FALSE(got.empty());
  uint16_t a_cid = got[0].sid;
  // A dialled session is a SessionActive, which makes the cast valid; it gives access to the
  // handshake's destination set.
  auto* s = static_cast<SessionActive*>(a.ctx.impl()->table().Get(a_cid).get());
  ASSERT_NE(s, nullptr);
  PayloadRedirect rd;
  rd.nat = 3;
  // One private and one public address: the private one must be dropped, so a single entry is
  // added.
  rd.addresses = {Address::FromText("192.168.1.2:4000"), Address::FromText("198.51.100.4:4000")};
  stranger.SendTo(AddrOf(a), EncodeOne(0, a_cid, &rd));
  loop_.RunFor(20);
  // The stranger is not among the destinations, so its Redirect changes nothing and the relay
  // stays the single entry.
  EXPECT_EQ(s->handshake()->destinations().size(), 1u);
  relay.SendTo(AddrOf(a), EncodeOne(0, a_cid, &rd));
  loop_.RunFor(20);
  // The relay remains a destination after its own Redirect; the public address joins it.
  std::set<Address> want = {relay.address(), Address::FromText("198.51.100.4:4000")};
  EXPECT_EQ(s->handshake()->destinations(), want);
  EXPECT_EQ(s->peer_nat(), 3u);
  // The relay never gets the message; a second redirect only changes sets.
  rd.addresses = {Address::FromText("198.51.100.5:4000")};
  relay.SendTo(AddrOf(a), EncodeOne(0, a_cid, &rd));
  loop_.RunFor(20);
  EXPECT_EQ(s->handshake()->destinations().size(), 3u);
}

TEST_F(ZqpSessionTest, AcceptAnswersEveryHelloAndChecksSourceCid) {
  Node b(loop_.base(), "peer-b");
  RawPeer a;
  PayloadIHello ih;
  ih.src_pid = "peer-a";
  ih.dst_pid = "peer-b";
  // The same pid and sid three times stand for a caller repeating its hello. Each copy is
  // answered, but all of them map to one session.
  for (int i = 0; i < 3; ++i) a.SendTo(AddrOf(b), EncodeOne(40, 0, &ih));
  std::vector<Packet> got = Collect(a, 50);
  EXPECT_EQ(Count(got, kRHello), 3u);
  ASSERT_EQ(b.accepted.size(), 1u);
  uint16_t b_cid = got[0].sid;
  // IHello at the passive cid is the accept path; UpdateAddrAck is not served.
  PayloadUpdateAddrAck uack(1);
  auto s = b.ctx.impl()->table().Get(b_cid);
  ASSERT_TRUE(s);
  Bytes pkt = EncodeOne(40, b_cid, &uack);
  Header h;
  ASSERT_TRUE(DecodePacket(&h, pkt.data(), pkt.size()));
  PacketMeta meta;
  meta.socket = 3;
  meta.source = a.address();
  // Dispatch is called directly because its return code cannot be seen from the wire.
  EXPECT_EQ(s->Dispatch(meta, h), kUnexpected);

  // A packet with another source cid gets a Reset of reason 6 and no Pong.
  PayloadPing ping(9);
  // The session was opened with source cid 40, so 41 marks the packet as belonging to some other
  // session, even though address and destination cid are right.
  a.SendTo(AddrOf(b), EncodeOne(41, b_cid, &ping));
  got = Collect(a, 30);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].type, kReset);
  PayloadReset r;
  ASSERT_TRUE(got[0].As(&r));
  EXPECT_EQ(r.reason(), 6);
  // With the right cid it answers.
  a.SendTo(AddrOf(b), EncodeOne(40, b_cid, &ping));
  got = Collect(a, 30);
  ASSERT_EQ(Count(got, kPong), 1u);
  // A Pong nobody asked for is only logged.
  PayloadPong pong(200);
  a.SendTo(AddrOf(b), EncodeOne(40, b_cid, &pong));
  EXPECT_TRUE(Collect(a, 20).empty());
}

TEST_F(ZqpSessionTest, ActiveRefusesIHelloAndDataAckBeforeEstablished) {
  Node a(loop_.base(), "peer-a");
  auto conn = a.Dial("peer-b", {"127.0.0.1:9"});
  ConnectionInfo info;
  conn->GetInfo(info);
  auto s = a.ctx.impl()->table().Get(info.local_cid);
  PacketMeta meta;
  meta.socket = 3;
  meta.source = Address::FromText("127.0.0.1:9");
  PayloadIHello ih;
  ih.src_pid = "x-peer";
  ih.dst_pid = "peer-a";
  PayloadDataAck ack;
  // An IHello makes no sense at a session that is itself dialling and is refused. A DataAck that
  // comes too early is passed over with 0.
  for (auto pair : {std::make_pair<PayloadBase*, int>(&ih, kUnexpected),
                    std::make_pair<PayloadBase*, int>(&ack, 0)}) {
    Bytes pkt = EncodeOne(5, info.local_cid, pair.first);
    Header h;
    ASSERT_TRUE(DecodePacket(&h, pkt.data(), pkt.size()));
    EXPECT_EQ(s->Dispatch(meta, h), pair.second);
  }
  // sid 0 never moves the peer address.
  PayloadRedirect rd;
  // Source cid 0 with a new source port, 10 in place of 9: the peer address must stay at port 9.
  Bytes pkt = EncodeOne(0, info.local_cid, &rd);
  Header h;
  ASSERT_TRUE(DecodePacket(&h, pkt.data(), pkt.size()));
  meta.source = Address::FromText("127.0.0.1:10");
  s->Dispatch(meta, h);
  EXPECT_EQ(s->peer_address().ToText(), "127.0.0.1:9");
  auto* sa = static_cast<SessionActive*>(s.get());
  // The loop has not run since Dial, so the session is still in IHelloSent, and entering the state
  // it is already in is refused.
  EXPECT_EQ(sa->ChangeState(kStateIHelloSent), kWrongState);
}

TEST_F(ZqpSessionTest, BacklogTable) {
  Node b(loop_.base(), "peer-b");
  Config::Instance().SetMaxHsBL(2);
  SessionTable& t = b.ctx.impl()->table();
  // Builds a passive session without a handshake. The remote pid and cid are set by hand because
  // the table looks sessions up by that pair.
  auto mk = [&](const std::string& pid, uint16_t rcid) {
    auto s = std::make_shared<SessionPassive>(b.ctx.impl());
    s->set_remote_pid(pid);
    s->set_remote_cid(rcid);
    return s;
  };
  auto s1 = mk("peer-a", 1), s2 = mk("peer-a", 2), s3 = mk("peer-c", 3);
  EXPECT_EQ(t.PushBacklog(s1), 0);
  EXPECT_EQ(t.PushBacklog(s2), 0);
  EXPECT_EQ(t.PushBacklog(s3), -1);  // the third live waiting session
  // The lookup by pid returns local cids, and s1 and s2 share a pid, so both appear.
  EXPECT_EQ(t.PassiveCids("peer-a"), (std::set<uint16_t>{s1->local_cid(), s2->local_cid()}));
  EXPECT_EQ(t.FindPassive("peer-a", 2), s2);
  // A closed session leaves the backlog, so it no longer blocks new ones.
  s1->ChangeState(kStateClosed);
  EXPECT_EQ(t.backlog_size(), 1u);
  // s3 was refused at two waiting sessions. With s1 closed the count is one, so the same push now
  // succeeds.
  EXPECT_EQ(t.PushBacklog(s3), 0);
  EXPECT_EQ(t.PopBacklog(), s3->local_cid());  // last in, first out
  EXPECT_EQ(t.PopBacklog(), s2->local_cid());
  // 0 means the backlog is empty, which works because no session has that cid.
  EXPECT_EQ(t.PopBacklog(), 0);
}

TEST_F(ZqpSessionTest, FullBacklogRefusesBeforeAnswering) {
  Node b(loop_.base(), "peer-b");
  // Without a handler, nothing calls Accept, so the first session stays in the backlog and fills
  // it.
  b.ctx.SetSignalHandler(nullptr);  // nobody accepts
  Config::Instance().SetMaxHsBL(1);
  RawPeer a;
  PayloadIHello ih;
  ih.src_pid = "peer-a";
  ih.dst_pid = "peer-b";
  a.SendTo(AddrOf(b), EncodeOne(40, 0, &ih));
  EXPECT_EQ(Count(Collect(a, 30), kRHello), 1u);
  // Source cid 41 makes this a new session rather than a repeat of 40, so it needs a slot of its
  // own, and the limit is 1.
  a.SendTo(AddrOf(b), EncodeOne(41, 0, &ih));
  EXPECT_TRUE(Collect(a, 30).empty());  // no RHello that a Reset would follow
  EXPECT_EQ(b.ctx.impl()->table().backlog_size(), 1u);
}

TEST_F(ZqpSessionTest, RelayInInitRefuses) {
  Node r(loop_.base(), "peer-r");
  auto s = std::make_shared<SessionPassive>(r.ctx.impl());
  PacketMeta meta;
  Header h;
  PayloadIHello ih;
  // The default meta and header are enough, since a session still in Init refuses before it can
  // relay anything.
  EXPECT_EQ(s->RelayHello(meta, h, ih), kWrongState);
}

TEST_F(ZqpSessionTest, RelayedConnectThenDirectTraffic) {
  Node r(loop_.base(), "peer-r"), a(loop_.base(), "peer-a"), b(loop_.base(), "peer-b");
  b.echo = true;
  // The relay can pass a hello on only to a peer that has a session with it, so b must be
  // connected to r before a dials.
  auto b_to_r = b.Dial("peer-r", {r.Addr()});
  ASSERT_TRUE(loop_.RunUntil([&] { return b.Has(Connection::kConnected); }));
  // The pid names b while the address is r's; that mismatch is what makes r relay the hello
  // instead of accepting it.
  auto a_to_b = a.Dial("peer-b", {r.Addr()});
  ASSERT_TRUE(loop_.RunUntil([&] { return a.Has(Connection::kConnected); }));
  // The one accepted connection is a's. b dialled r itself, so that session does not count here.
  ASSERT_EQ(b.accepted.size(), 1u);
  ConnectionInfo info;
  a_to_b->GetInfo(info);
  EXPECT_EQ(info.peer_address, b.Addr());  // straight to b, not via r
  EXPECT_EQ(info.remote_pid, "peer-b");
  EXPECT_EQ(a_to_b->Write("via-punch", 9), 9);
  ASSERT_TRUE(loop_.RunUntil([&] { return !a.received.empty(); }));
  EXPECT_EQ(a.received[0], "via-punch");
  // The relay's Redirect carries b's current address exactly once.
  auto rs = r.ctx.impl()->table().PassiveCids("peer-b");
  ASSERT_EQ(rs.size(), 1u);
}

TEST_F(ZqpSessionTest, RelayRateLimitPerSource) {
  Node r(loop_.base(), "peer-r"), b(loop_.base(), "peer-b");
  auto b_to_r = b.Dial("peer-r", {r.Addr()});
  ASSERT_TRUE(loop_.RunUntil([&] { return b.Has(Connection::kConnected); }));
  RawPeer spoofer;
  PayloadIHello ih;
  ih.src_pid = "peer-s";
  ih.dst_pid = "peer-b";
  for (uint32_t i = 0; i < kRelayHellosPerSourcePerSecond + 10; ++i) {
    // Each hello has its own source cid and so counts as a new caller, while all share one source
    // address, the thing the limit is kept for.
    spoofer.SendTo(AddrOf(r), EncodeOne(static_cast<uint16_t>(100 + i), 0, &ih));
  }
  std::vector<Packet> got = Collect(spoofer, 300);
  // Ten hellos beyond the limit go unanswered. The 300 ms of collecting is well short of a second,
  // so the allowance is not meant to renew.
  EXPECT_EQ(Count(got, kRedirect), kRelayHellosPerSourcePerSecond);
}

TEST_F(ZqpSessionTest, UpdateAddrTruncatesAndRelayStoresAux) {
  Node r(loop_.base(), "peer-r"), b(loop_.base(), "peer-b");
  Config::Instance().SetMaxUptAddr(2);
  auto b_to_r = b.Dial("peer-r", {r.Addr()});
  ASSERT_TRUE(loop_.RunUntil([&] { return b.Has(Connection::kConnected); }));
  EXPECT_EQ(b_to_r->UpdateAddr({"198.51.100.1:1", "[::1]:2"}), kBadAddress);
  // Three addresses with a limit of 2 is not an error: the call returns 0 and the first two are
  // sent.
  EXPECT_EQ(b_to_r->UpdateAddr({"198.51.100.1:1", "198.51.100.2:2", "198.51.100.3:3"}), 0);
  auto rs = r.ctx.impl()->table().PassiveCids("peer-b");
  // Must hold before *rs.begin() is used, which is invalid on an empty set.
  ASSERT_EQ(rs.size(), 1u);
  auto relay = std::static_pointer_cast<Session>(r.ctx.impl()->table().Get(*rs.begin()));
  // UpdateAddr returns before the relay has the addresses, so their arrival has to be waited for.
  ASSERT_TRUE(loop_.RunUntil([&] { return relay->aux().size() == 2; }));
  EXPECT_EQ(relay->aux()[1].ToText(), "198.51.100.2:2");
  loop_.RunFor(900);  // acknowledged: no -526
  EXPECT_TRUE(b.errors.empty());
}

TEST_F(ZqpSessionTest, UpdateAddrUnackedGives526AndStaleAckIsIgnored) {
  Node a(loop_.base(), "peer-a");
  RawPeer r;
  // Shortens the wait between repeats, so all of them and the final failure fit into the 300 ms
  // collected below.
  Config::Instance().SetUptAddrTo(20);
  auto conn = a.Dial("peer-r", {r.address().ToText()});
  std::vector<Packet> got = Collect(r, 20);
  ASSERT_FALSE(got.empty());
  uint16_t a_cid = got[0].sid;
  PayloadRHello rh;
  rh.src_pid = "peer-r";
  rh.dst_pid = "peer-a";
  r.SendTo(AddrOf(a), EncodeOne(70, a_cid, &rh));
  ASSERT_TRUE(loop_.RunUntil([&] { return a.Has(Connection::kConnected); }));
  // An empty list is still a valid update and is sent like any other.
  ASSERT_EQ(conn->UpdateAddr({}), 0);
  got = Collect(r, 10);
  // Kept because some of the repeats may already have gone out in this window; the total of 4 is
  // checked over both.
  size_t first = Count(got, kUpdateAddr);
  ASSERT_GE(first, 1u);
  PayloadUpdateAddr u;
  for (auto& p : got) {
    if (p.type == kUpdateAddr) {
      ASSERT_TRUE(p.As(&u));
    }
  }
  // The cast lets the id wrap as a byte, so 255 + 1 becomes 0. In every case it differs from the
  // id that is waiting for its ack.
  PayloadUpdateAddrAck stale(static_cast<uint8_t>(u.id + 1));
  r.SendTo(AddrOf(a), EncodeOne(70, a_cid, &stale));
  got = Collect(r, 300);
  // Had the stale ack been accepted, the repeats would have stopped short of 4.
  EXPECT_EQ(first + Count(got, kUpdateAddr), 4u);  // 4 in all, then the failure
  ASSERT_TRUE(loop_.RunUntil([&] { return !a.errors.empty(); }));
  EXPECT_EQ(a.errors[0], kUpdateUnacked);
}

// The Established active side moves its peer address only after a Ping to
// the new address is answered from there; Close and Reset count only from
// the peer's address.
TEST_F(ZqpSessionTest, SpoofedSourceNeitherMovesNorCloses) {
  Node a(loop_.base(), "peer-a");
  RawPeer b, mallory;
  auto conn = a.Dial("peer-b", {b.address().ToText()});
  std::vector<Packet> got = Collect(b, 20);
  ASSERT_FALSE(got.empty());
  uint16_t a_cid = got[0].sid;
  PayloadRHello rh;
  rh.src_pid = "peer-b";
  rh.dst_pid = "peer-a";
  b.SendTo(AddrOf(a), EncodeOne(70, a_cid, &rh));
  ASSERT_TRUE(loop_.RunUntil([&] { return a.Has(Connection::kConnected); }));
  PayloadClose close;
  PayloadReset reset(1);
  // Both packets carry the right cids, so the source address is all that sets them apart from b's
  // own.
  mallory.SendTo(AddrOf(a), EncodeOne(70, a_cid, &close));
  mallory.SendTo(AddrOf(a), EncodeOne(70, a_cid, &reset));
  got = Collect(mallory, 30);
  EXPECT_TRUE(a.errors.empty());
  ConnectionInfo info;
  EXPECT_EQ(conn->GetInfo(info).peer_address, b.address().ToText());
  // Data from a new address draws a Ping there; its Pong moves the address.
  PayloadPing ping(1);
  mallory.SendTo(AddrOf(a), EncodeOne(70, a_cid, &ping));
  got = Collect(mallory, 30);
  PayloadPing probe;
  bool probed = false;
  for (auto& p : got) if (p.type == kPing && p.As(&probe)) probed = true;
  ASSERT_TRUE(probed);
  // The probe alone changes nothing; the address moves when the answer comes back.
  EXPECT_EQ(conn->GetInfo(info).peer_address, b.address().ToText());
  // The Pong must repeat the id of the probe, which shows that the new address received it.
  PayloadPong answer(probe.id());
  mallory.SendTo(AddrOf(a), EncodeOne(70, a_cid, &answer));
  loop_.RunFor(30);
  EXPECT_EQ(conn->GetInfo(info).peer_address, mallory.address().ToText());
}

TEST_F(ZqpSessionTest, CloseAckLostThenResetGives525Silently) {
  Node a(loop_.base(), "peer-a");
  RawPeer b;
  auto conn = a.Dial("peer-b", {b.address().ToText()});
  std::vector<Packet> got = Collect(b, 20);
  uint16_t a_cid = got.at(0).sid;
  PayloadRHello rh;
  rh.src_pid = "peer-b";
  rh.dst_pid = "peer-a";
  b.SendTo(AddrOf(a), EncodeOne(70, a_cid, &rh));
  ASSERT_TRUE(loop_.RunUntil([&] { return a.Has(Connection::kConnected); }));
  // Holding a shared_ptr keeps the session readable after it has left the table, for the state and
  // error checks below.
  auto s = std::static_pointer_cast<Session>(a.ctx.impl()->table().Get(a_cid));
  // Destroying the Connection starts the close; the session stays on in Closing to wait for the
  // peer.
  conn.reset();
  EXPECT_EQ(s->state(), kStateClosing);
  got = Collect(b, 30);
  EXPECT_GE(Count(got, kClose), 1u);
  PayloadReset r5(5);
  b.SendTo(AddrOf(a), EncodeOne(0, a_cid, &r5));
  ASSERT_TRUE(loop_.RunUntil([&] { return s->state() == kStateClosed; }));
  // The reason is kept in the session, but no signal carries it, as the owner has already let go
  // of the connection.
  EXPECT_EQ(s->error(), kPeerReset);
  EXPECT_FALSE(a.ctx.impl()->table().Get(a_cid));
  size_t before = a.signals.size();
  loop_.RunFor(300);
  EXPECT_EQ(a.signals.size(), before);
  // The loop has just run for 300 ms, so a repeated Close would be waiting in b's socket by now.
  EXPECT_EQ(Count(Collect(b, 0), kClose), 0u);
}

// Data that reaches a closing session (the peer retransmitting a tail whose
// ack was lost) leaves the orderly close going: Closes keep coming until the
// CloseAck, and the peer's packets are answered, not met with a Reset.
TEST_F(ZqpSessionTest, DataWhileClosingKeepsTheOrderlyClose) {
  Config::Instance().SetACloseRet(50);  // Closes go on while the test looks
  Node a(loop_.base(), "peer-a");
  RawPeer b;
  // Mode 2 is used because the test is about a peer sending Data to a reliable session.
  auto conn = a.Dial("peer-b", {b.address().ToText()}, 2);
  uint16_t a_cid = Collect(b, 20).at(0).sid;
  PayloadRHello rh;
  rh.src_pid = "peer-b";
  rh.dst_pid = "peer-a";
  b.SendTo(AddrOf(a), EncodeOne(70, a_cid, &rh));
  ASSERT_TRUE(loop_.RunUntil([&] { return a.Has(Connection::kConnected); }));
  auto s = std::static_pointer_cast<Session>(a.ctx.impl()->table().Get(a_cid));
  conn.reset();
  ASSERT_EQ(s->state(), kStateClosing);
  EXPECT_GE(Count(Collect(b, 20), kClose), 1u);
  PayloadData data;
  data.data = "tail";
  b.SendTo(AddrOf(a), EncodeOne(70, a_cid, &data));
  std::vector<Packet> got = Collect(b, 50);
  EXPECT_EQ(s->state(), kStateClosing);
  // The table still returns the same session, so the tail did not cause it to be replaced or
  // removed.
  EXPECT_EQ(a.ctx.impl()->table().Get(a_cid), s);
  EXPECT_EQ(Count(got, kReset), 0u);
  got = Collect(b, 250);  // the Close is sent again, at most 200 ms apart
  EXPECT_GE(Count(got, kClose), 1u);
  PayloadCloseAck ack;
  b.SendTo(AddrOf(a), EncodeOne(70, a_cid, &ack));
  ASSERT_TRUE(loop_.RunUntil([&] { return s->state() == kStateClosed; }));
  // An acknowledged close ends with 0, unlike one ended by a Reset (kPeerReset) or by the peer's
  // own Close (kPeerClosed).
  EXPECT_EQ(s->error(), 0);
}

TEST_F(ZqpSessionTest, KeepAlivePingsRttThenDead) {
  Config::Instance().SetAIdleTo(1000);
  Node a(loop_.base(), "peer-a");
  RawPeer b;
  auto conn = a.Dial("peer-b", {b.address().ToText()});
  std::vector<Packet> got = Collect(b, 20);
  uint16_t a_cid = got.at(0).sid;
  PayloadRHello rh;
  rh.src_pid = "peer-b";
  rh.dst_pid = "peer-a";
  b.SendTo(AddrOf(a), EncodeOne(70, a_cid, &rh));
  ASSERT_TRUE(loop_.RunUntil([&] { return a.Has(Connection::kConnected); }));
  // Throws away what is left of the handshake, so the next count covers the idle time alone.
  Collect(b, 0);
  // 1150 ms is past the first Ping at 1000 and short of a second one at 2000, so exactly one is
  // due.
  got = Collect(b, 1150);  // the first Ping after AIdleTo
  ASSERT_EQ(Count(got, kPing), 1u);
  PayloadPing ping;
  for (auto& p : got) {
    if (p.type == kPing) {
      ASSERT_TRUE(p.As(&ping));
    }
  }
  PayloadPong pong(ping.id());
  // The answered Ping gives the first round trip sample and restarts the idle time, so the silence
  // below is counted from here.
  b.SendTo(AddrOf(a), EncodeOne(70, a_cid, &pong));
  loop_.RunFor(20);
  ConnectionStats st;
  conn->GetStats(st);
  EXPECT_EQ(st.pings, 1u);
  EXPECT_EQ(st.pongs, 1u);
  EXPECT_GT(st.smoothed_rtt, 0u);
  // Silence: pings at 1 s, 2 s, 3 s after the Pong, -514 at 4 s.
  ASSERT_TRUE(loop_.RunUntil([&] { return !a.errors.empty(); }, 6000));
  EXPECT_EQ(a.errors[0], kPeerDead);
  conn->GetStats(st);
  // One answered Ping and three unanswered ones make four; no further Ping goes out when the peer
  // is declared dead.
  EXPECT_EQ(st.pings, 4u);
}

// Destroying the connection from inside its own signal must leave nothing
// that touches the session afterwards (run under ASan).
TEST_F(ZqpSessionTest, DestroyInsideEachSignal) {
  for (Connection::Signal which : {Connection::kConnected, Connection::kReadable,
                                   Connection::kError}) {
    SCOPED_TRACE(which);
    Node a(loop_.base(), "peer-a"), b(loop_.base(), "peer-b");
    b.echo = true;
    std::unique_ptr<Connection> conn;
    ConnectParams p;
    // b does not answer to "peer-nobody", so dialling it at b's address ends in an error, which is
    // the signal wanted for that case.
    p.pid = which == Connection::kError ? "peer-nobody" : "peer-b";
    p.destinations = {b.Addr()};
    Config::Instance().SetAHsRet(2);
    conn = a.ctx.Connect(p);
    ASSERT_TRUE(conn);
    bool fired = false;
    conn->SetSignalHandler([&](Connection::Signal s) {
      // Nothing would become readable by itself. The write makes b echo, and the connection is
      // then destroyed on the echo instead of here.
      if (s == Connection::kConnected && which == Connection::kReadable) {
        conn->Write("ping", 4);
        return;
      }
      if (s != which) return;
      if (s == Connection::kReadable) {
        char buf[8];
        conn->Read(buf, sizeof(buf));
      }
      fired = true;
      // Destroys the connection while its own handler is running. Nothing after this may use conn
      // without a check.
      conn.reset();
    });
    ASSERT_TRUE(loop_.RunUntil([&] { return fired; }));
    // Gives timers and late datagrams of the destroyed session time to fire, which is when a
    // leftover reference would show.
    loop_.RunFor(100);
    EXPECT_FALSE(conn);
  }
}

TEST_F(ZqpSessionTest, RedirectHoldsCurrentAddressOnceAndAux) {
  Node r(loop_.base(), "peer-r"), b(loop_.base(), "peer-b");
  auto b_to_r = b.Dial("peer-r", {r.Addr()});
  ASSERT_TRUE(loop_.RunUntil([&] { return b.Has(Connection::kConnected); }));
  RawPeer a;
  PayloadIHello ih;
  ih.src_pid = "peer-a";
  ih.dst_pid = "peer-b";
  // Takes a new source cid per call so that each counts as a fresh hello. If no Redirect arrives,
  // an empty payload is returned and the comparison after it fails.
  auto redirect = [&](uint16_t sid) {
    a.SendTo(AddrOf(r), EncodeOne(sid, 0, &ih));
    PayloadRedirect rd;
    for (const Packet& p : Collect(a, 30)) {
      if (p.type == kRedirect) {
        EXPECT_TRUE(p.As(&rd));
      }
    }
    return rd;
  };
  PayloadRedirect rd = redirect(50);
  EXPECT_EQ(rd.addresses, (std::set<Address>{AddrOf(b)}));  // exactly one
  // Auxiliary addresses join it; b's own local address is not repeated.
  ASSERT_EQ(b_to_r->UpdateAddr({"198.51.100.7:7"}), 0);
  loop_.RunFor(50);
  rd = redirect(51);
  EXPECT_EQ(rd.addresses, (std::set<Address>{AddrOf(b), Address::FromText("198.51.100.7:7")}));
  // A probe is never acknowledged and leaves the auxiliary addresses alone.
  auto rs = r.ctx.impl()->table().PassiveCids("peer-b");
  auto relay = std::static_pointer_cast<Session>(r.ctx.impl()->table().Get(*rs.begin()));
  ConnectionInfo info;
  b_to_r->GetInfo(info);
  RawPeer b2;
  PayloadUpdateAddr probe;
  probe.update_type = 2;
  // Comes from another socket than b's and with source cid 0, so it does not pass as a packet of
  // the session's peer.
  b2.SendTo(AddrOf(r), EncodeOne(0, relay->local_cid(), &probe));
  EXPECT_TRUE(Collect(b2, 30).empty());
  EXPECT_EQ(relay->aux().size(), 2u);
  // What the probe leaves behind is one line in the relay's port prediction.
  EXPECT_EQ(static_cast<SessionPassive*>(relay.get())->relay()->prediction().lines().size(), 1u);
}

TEST_F(ZqpSessionTest, InjectedHellosLimitedPerRelaySession) {
  // Raises the backlog limit far above the number of hellos, so that the rate limit is the one
  // that stops them. With no handler set, the sessions stay in the backlog.
  Config::Instance().SetMaxHsBL(1000);
  Node b(loop_.base(), "peer-b");
  b.ctx.SetSignalHandler(nullptr);
  RawPeer relay, victim;
  auto conn = b.Dial("peer-r", {relay.address().ToText()});
  std::vector<Packet> got = Collect(relay, 20);
  uint16_t b_cid = got.at(0).sid;
  PayloadRHello rh;
  rh.src_pid = "peer-r";
  rh.dst_pid = "peer-b";
  relay.SendTo(AddrOf(b), EncodeOne(90, b_cid, &rh));
  ASSERT_TRUE(loop_.RunUntil([&] { return b.Has(Connection::kConnected); }));
  for (uint32_t i = 0; i < kInjectedHellosPerRelayPerSecond + 20; ++i) {
    PayloadFIHello f;
    f.cid = static_cast<uint16_t>(1000 + i);
    // b answers to this address and not to the relay that sent the packet, so the victim's socket
    // is where the RHellos are counted.
    f.caddr = victim.address();
    f.hello.src_pid = "peer-x";
    f.hello.dst_pid = "peer-b";
    relay.SendTo(AddrOf(b), EncodeOne(90, b_cid, &f));
    // Lets b read after every 16 packets (i = 15, 31 and so on), so that the burst does not
    // overflow its socket buffer and lose hellos.
    if (i % 16 == 15) loop_.RunFor(5);
  }
  EXPECT_EQ(Count(Collect(victim, 200), kRHello), kInjectedHellosPerRelayPerSecond);
}

TEST_F(ZqpSessionTest, CloseWhileClosingIsAnsweredAndCloses) {
  Node a(loop_.base(), "peer-a");
  RawPeer b;
  auto conn = a.Dial("peer-b", {b.address().ToText()});
  uint16_t a_cid = Collect(b, 20).at(0).sid;
  PayloadRHello rh;
  rh.src_pid = "peer-b";
  rh.dst_pid = "peer-a";
  b.SendTo(AddrOf(a), EncodeOne(70, a_cid, &rh));
  ASSERT_TRUE(loop_.RunUntil([&] { return a.Has(Connection::kConnected); }));
  auto s = std::static_pointer_cast<Session>(a.ctx.impl()->table().Get(a_cid));
  conn.reset();
  ASSERT_EQ(s->state(), kStateClosing);
  // Clears a's own Close out of the way, so the next batch holds the reaction to b's Close.
  Collect(b, 10);
  PayloadClose close;
  b.SendTo(AddrOf(a), EncodeOne(70, a_cid, &close));
  std::vector<Packet> got = Collect(b, 30);
  EXPECT_EQ(Count(got, kCloseAck), 1u);
  EXPECT_EQ(s->state(), kStateClosed);
  // Both sides closed at once. The peer's Close settles the session without a CloseAck, and the
  // error records that.
  EXPECT_EQ(s->error(), kPeerClosed);
}

TEST_F(ZqpSessionTest, NetworkChangeProbesOnlyOpenNatPeersAndInfoShowsLastDestination) {
  Node a(loop_.base(), "peer-a");
  RawPeer open_peer, cone_peer;
  auto c1 = a.Dial("peer-b", {open_peer.address().ToText()});
  auto c2 = a.Dial("peer-c", {cone_peer.address().ToText()});
  uint16_t cid1 = Collect(open_peer, 20).at(0).sid;
  // The 20 ms above served both dials, so this just drains the second socket.
  uint16_t cid2 = Collect(cone_peer, 0).at(0).sid;
  ConnectionInfo info;
  // The session is not connected yet, so the address shown is the destination it is dialling.
  EXPECT_EQ(c1->GetInfo(info).peer_address, open_peer.address().ToText());
  PayloadRHello rh;
  rh.dst_pid = "peer-a";
  rh.src_pid = "peer-b";
  open_peer.SendTo(AddrOf(a), EncodeOne(60, cid1, &rh));
  rh.src_pid = "peer-c";
  // The first answer left src_nat at its default; 4 marks the second peer as one that the network
  // change must not probe.
  rh.src_nat = 4;
  cone_peer.SendTo(AddrOf(a), EncodeOne(61, cid2, &rh));
  ASSERT_TRUE(loop_.RunUntil([&] {
    // One Connected from each of the two dials.
    return a.signals.size() == 2;
  }));
  // Both sockets are emptied first, so the Pings counted below come from the network change.
  Collect(open_peer, 0);
  Collect(cone_peer, 0);
  a.ctx.OnNetworkChange();
  EXPECT_EQ(Count(Collect(open_peer, 50), kPing), 1u);
  EXPECT_EQ(Count(Collect(cone_peer, 0), kPing), 0u);
}

}  // namespace
