/*
 * Exercises a Context over loopback: which ids and addresses it accepts, how it shares and limits
 * sockets, and what it answers to stray or malformed datagrams. Tests on the plain fixture send
 * real datagrams from a RawPeer and must turn the event loop before an effect can be seen. Those
 * on the derived fixture hand bytes straight to OnPacket with metadata naming the peer as source,
 * so they check the return code at once and then read the answer from the peer's socket. The last
 * test needs no Context and checks which host addresses are listed.
 */
#include "quendix/zqp/context.h"

#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "quendix/netlib/event/event_base.h"
#include "quendix/netlib/http/tests/conn_loop_helper.h"
#include "quendix/zqp/config.h"
#include "quendix/zqp/context_impl.h"
#include "quendix/zqp/io_socket.h"
#include "quendix/zqp/packet_stats.h"
#include "quendix/zqp/result.h"
#include "quendix/zqp/tests/zqp_test_peer.h"

namespace {

using namespace zqp;
using namespace zqp::proto;
using zqp_test::Bytes;
using zqp_test::EncodeOne;
using zqp_test::RawPeer;

class ZqpContextTest : public ::testing::Test {
 protected:
  // Config is one instance for the whole process, so it is reset on both sides of a test; a
  // setting such as port reuse would otherwise carry over into the next one.
  void SetUp() override { Config::Instance().ResetForTest(); }
  void TearDown() override { Config::Instance().ResetForTest(); }
  // As a fixture member the loop outlives the locals of a test body, so a Context on the stack is
  // gone before the loop it was built on.
  zq_conn_test::TestLoop loop_;
};

// None of the rejected inputs in the table below has this shape itself, so a match means that the
// given id was replaced.
bool IsGeneratedId(const std::string& id) {
  if (id.size() != 8) return false;
  for (char c : id) {
    // isalnum is undefined for negative values other than EOF, and plain char may be signed.
    if (!isalnum(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// The rows pin both ends of the length range: 4 and 128 characters are kept, 3 and 129 are
// replaced. A space, a non-ASCII byte or an empty id also leads to a generated one.
TEST_F(ZqpContextTest, PeerIdTable) {
  struct Case { std::string in; bool kept; };
  const Case cases[] = {
      {"node-1.a_b", true},         {"abcd", true},
      {std::string(128, 'x'), true}, {"abc", false},
      {std::string(129, 'x'), false}, {"has space", false},
      {"caf\xc3\xa9", false},       {"", false},
  };
  std::set<std::string> generated;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Context ctx(loop_.base(), c.in);
    if (c.kept) {
      EXPECT_EQ(ctx.GetPeerId(), c.in);
    } else {
      EXPECT_TRUE(IsGeneratedId(ctx.GetPeerId())) << ctx.GetPeerId();
      generated.insert(ctx.GetPeerId());
    }
  }
  // Five rows are marked as not kept. Two equal generated ids would merge in the set and leave
  // four.
  EXPECT_EQ(generated.size(), 5u) << "generated ids differ";
}

TEST_F(ZqpContextTest, BindTable) {
  Context ctx(loop_.base(), "node-1");
  EXPECT_EQ(ctx.Bind("", 0), kBadArgument);
  // A refused Bind leaves no port behind, so 0 still means unbound here.
  EXPECT_EQ(ctx.GetLocalPort(), 0);
  EXPECT_EQ(ctx.Bind("1.2.3", 0), kSocketFailed);  // refused before any socket
  int fd = ctx.Bind("127.0.0.1", 0);
  ASSERT_GE(fd, 0);
  uint16_t port = ctx.GetLocalPort();
  EXPECT_NE(port, 0);
  // A failed Bind keeps the working socket.
  RawPeer squatter("127.0.0.1");
  // The squatter's socket holds this port and the test has not turned port reuse on, so the bind
  // must fail.
  EXPECT_EQ(ctx.Bind("127.0.0.1", squatter.address().port), kSocketFailed);
  EXPECT_EQ(ctx.Bind("", 0), kBadArgument);
  EXPECT_EQ(ctx.GetLocalPort(), port);
  // Bind returns the descriptor of the main socket; the same number here shows that neither failed
  // call replaced it.
  EXPECT_EQ(ctx.impl()->MainSocket()->number(), fd);
}

// Port reuse lets a second socket take a port already bound; without it
// that bind fails at the bind step.
TEST_F(ZqpContextTest, ReusePortLetsASecondSocketShareThePort) {
  for (bool reuse : {false, true}) {
    SCOPED_TRACE(reuse ? "reuse on" : "reuse off");
    // Linux shares a UDP port only among sockets that each asked for it before binding, so the
    // flag is set before either bind.
    Config::Instance().SetReusePort(reuse);
    socket::UdpSocket first, second;
    ASSERT_GE(first.Bind("127.0.0.1", 0), 0);
    // Compares success with the flag, which covers both passes: with reuse off the second bind has
    // to return a negative value.
    EXPECT_EQ(second.Bind("127.0.0.1", first.bound().port) >= 0, reuse);
  }
}

// What a kernel without IPv6 answers: socket(AF_INET6, ...) fails with
// EAFNOSUPPORT. Applies to the calling process (a forked child here).
bool RefuseIpv6Sockets() {
  // Jump offsets count the instructions to skip. Another architecture falls through to the first
  // ALLOW, since syscall numbers differ there. A call other than socket skips three instructions
  // to the last ALLOW, and a socket of another family skips one to the same place. Only
  // socket(AF_INET6, ...) reaches the ERRNO line. Adding an instruction means recounting these
  // offsets.
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_INET6, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAFNOSUPPORT),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  // The length is the number of instructions, here 9, not the size in bytes.
  sock_fprog prog = {static_cast<unsigned short>(sizeof(filter) / sizeof(filter[0])), filter};
  // The order matters: an unprivileged process may install a filter only after it has given up
  // gaining new privileges.
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

TEST_F(ZqpContextTest, AnyV6WhereIpv6SocketsAreRefused) {
  // A seccomp filter cannot be taken off again, so it goes into a child process and the other
  // tests keep their IPv6 sockets.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child reports through its exit status, one number per failed step, because a failed
    // expectation in it would not reach the parent. _exit also keeps it from running the parent's
    // exit handlers or flushing its copied buffers.
    if (!RefuseIpv6Sockets()) _exit(10);
    // An event base inherited through fork may share its kernel polling state with the parent, so
    // the child makes its own.
    zq::EventBase loop;
    Context ctx(loop.base(), "node-1");
    if (ctx.Bind("::", 0) != kSocketFailed) _exit(11);
    if (ctx.Bind("0.0.0.0", 0) < 0) _exit(12);  // the caller's fallback works
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // A child killed by a signal stops the test here; WEXITSTATUS has a meaning only after a normal
  // exit.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(ZqpContextTest, DualStackAnyReportsIpv4SendersAsIpv4) {
  Context ctx(loop_.base(), "node-1");
  int fd = ctx.Bind("::", 0);
  ASSERT_GE(fd, 0);
  // Starts at -1 so that a failed getsockopt cannot pass for either expected value.
  int v6only = -1;
  socklen_t len = sizeof(v6only);
  getsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, &len);
  EXPECT_EQ(v6only, 0);
  RawPeer peer("127.0.0.1");
  PayloadPing ping(1);
  // No session lives in slot 99, so the ping from sid 7 draws a Reset, which is enough to show
  // that traffic flows both ways.
  ASSERT_TRUE(peer.SendTo(Address(Ip::LoopbackV4(), ctx.GetLocalPort()), EncodeOne(7, 99, &ping)));
  Header h;
  Bytes storage;
  Address from;
  // The peer polls with timeout 0, which lets the loop run between attempts; a blocking read would
  // keep the context from ever seeing the ping.
  ASSERT_TRUE(loop_.RunUntil([&] { return peer.RecvPacket(&h, &storage, &from, 0); }, 3000));
  EXPECT_EQ(h.type(), kReset);  // it answered the IPv4 sender over the dual-stack socket
  EXPECT_EQ(from.ip.family, AF_INET);

  // Bound to one IPv6 address instead of the wildcard, the socket must be IPv6 only.
  Context v6(loop_.base(), "node-2");
  int fd6 = v6.Bind("::1", 0);
  ASSERT_GE(fd6, 0);
  v6only = -1;
  getsockopt(fd6, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, &len);
  EXPECT_EQ(v6only, 1);
}

TEST_F(ZqpContextTest, SocketPadAndDatagramFilters) {
  auto s = std::make_shared<socket::IOSocket>(loop_.base());
  // The port is fixed because it enters the pad sum below: 11010 is 4 * 2752 + 2, hence pad 2.
  ASSERT_GE(s->Bind("0.0.0.0", 5000, ""), 0);
  EXPECT_EQ(s->RequestedPad(Address::FromText("10.0.0.1:6000")), 2);  // (0+10+6000+5000) % 4
  int calls = 0;
  size_t last = 0;
  ASSERT_EQ(s->StartRead([&](const PacketMeta& m, uint8_t*, size_t n) {
              ++calls;
              last = n;
              EXPECT_EQ(m.source.ip.family, AF_INET);
            }),
            0);
  RawPeer peer("127.0.0.1");
  Address to = Address::FromText("127.0.0.1:5000");
  // The one acceptable datagram goes last. Once its callback has run, the two before it have had
  // their turn, so a count of 1 shows that they were left out.
  ASSERT_TRUE(peer.SendTo(to, Bytes()));           // zero length: no callback
  ASSERT_TRUE(peer.SendTo(to, Bytes(1353, 1)));    // over the packet size: dropped
  ASSERT_TRUE(peer.SendTo(to, Bytes(1352, 2)));    // the largest that is taken
  ASSERT_TRUE(loop_.RunUntil([&] { return calls > 0; }, 3000));
  // Gives a callback that should not happen time to show up before the count is checked.
  loop_.RunFor(50);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(last, 1352u);
}

// Takes the arguments of recvmsg and fails the way it does, with -1 and errno set.
ssize_t FailingRecv(int, msghdr*, int) {
  errno = ECONNREFUSED;
  return -1;
}

TEST_F(ZqpContextTest, ReceiveFailureRaisesErrorOnMainSocket) {
  Context ctx(loop_.base(), "node-1");
  ASSERT_GE(ctx.Bind("127.0.0.1", 0), 0);
  std::vector<int> signals;
  ctx.SetSignalHandler([&](Context::Signal s) { signals.push_back(s); });
  ctx.impl()->MainSocket()->udp().set_recv_for_test(&FailingRecv);
  RawPeer peer("127.0.0.1");
  // The content does not matter. A datagram has to be waiting so that the loop finds the socket
  // readable and calls the failing receive function.
  ASSERT_TRUE(peer.SendTo(Address(Ip::LoopbackV4(), ctx.GetLocalPort()), Bytes(10, 0)));
  ASSERT_TRUE(loop_.RunUntil([&] { return !signals.empty(); }, 3000));
  EXPECT_EQ(signals[0], Context::kError);
  EXPECT_EQ(ctx.GetError(), kSocketFailed);
  ctx.impl()->MainSocket()->udp().set_recv_for_test(nullptr);
}

TEST_F(ZqpContextTest, HandlerMayDestroyContextInsideError) {
  auto ctx = std::make_unique<Context>(loop_.base(), "node-1");
  ASSERT_GE(ctx->Bind("127.0.0.1", 0), 0);
  // The handler frees the Context while that Context is still raising the signal, so the raising
  // code must not touch its own state once the handler returns.
  ctx->SetSignalHandler([&](Context::Signal) { ctx.reset(); });
  ctx->impl()->MainSocket()->udp().set_recv_for_test(&FailingRecv);
  RawPeer peer("127.0.0.1");
  // The port is read before the loop runs, because ctx is null afterwards.
  ASSERT_TRUE(peer.SendTo(Address(Ip::LoopbackV4(), ctx->GetLocalPort()), Bytes(10, 0)));
  EXPECT_TRUE(loop_.RunUntil([&] { return !ctx; }, 3000));
}

TEST_F(ZqpContextTest, RoutesLimitAndSweep) {
  Context ctx(loop_.base(), "node-1");
  ASSERT_GE(ctx.Bind("127.0.0.1", 0), 0);
  ContextImpl* impl = ctx.impl();
  // Descriptors the caller already holds; GetRoute must return a route outside this set or
  // nothing.
  std::set<int> used;
  // These shared pointers stand for sessions using the routes; a sweep removes the routes that
  // nobody outside the table holds.
  std::vector<std::shared_ptr<socket::IOSocket>> held;
  for (int i = 0; i < 10; ++i) {
    auto r = impl->GetRoute(used);
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(used.count(r->number()), 0u);
    used.insert(r->number());
    held.push_back(r);
  }
  EXPECT_FALSE(impl->GetRoute(used)) << "the eleventh route is refused";
  EXPECT_EQ(impl->route_count(), 10u);
  // A spare route is handed out again to a session that does not hold it.
  EXPECT_TRUE(impl->GetRoute({}));
  // Releases seven of the ten routes. The sweep is only scheduled by the call below, so the count
  // drops to 3 after the loop has run.
  held.resize(3);
  impl->ScheduleSweep();
  loop_.RunFor(20);
  EXPECT_EQ(impl->route_count(), 3u);
  held.clear();
  impl->ScheduleSweep();
  loop_.RunFor(20);
  EXPECT_EQ(impl->route_count(), 0u);
}

// The receive path with a raw injector: crafted datagrams straight into
// OnPacket, answers read from the injector's socket.
class ZqpReceiveTest : public ZqpContextTest {
 protected:
  // The base SetUp comes first, so the context is built and bound under a freshly reset Config.
  void SetUp() override {
    ZqpContextTest::SetUp();
    ctx_ = std::make_unique<Context>(loop_.base(), "node-1");
    ASSERT_GE(ctx_->Bind("127.0.0.1", 0), 0);
    meta_.socket = ctx_->impl()->MainSocket()->number();
    meta_.source = peer_.address();
  }
  // Takes the bytes by value because OnPacket gets a writable buffer; the caller's datagram stays
  // as it was.
  int Inject(Bytes b) { return ctx_->impl()->OnPacket(meta_, b.data(), b.size()); }
  // Waits without turning the loop, so it sees only answers that were sent from inside OnPacket.
  bool Answer(Header* h, Bytes* storage, int timeout_ms = 300) {
    return peer_.RecvPacket(h, storage, nullptr, timeout_ms);
  }

  std::unique_ptr<Context> ctx_;
  RawPeer peer_{"127.0.0.1"};
  PacketMeta meta_;
};

TEST_F(ZqpReceiveTest, StrayDatagramTable) {
  PayloadIHello to_other;
  to_other.src_pid = "peer-a";
  to_other.dst_pid = "someone-else";
  PayloadIHello to_me;
  to_me.src_pid = "peer-a";
  to_me.dst_pid = "node-1";
  PayloadPing ping(3);
  PayloadReset reset(5);
  PayloadRHello rhello;
  PayloadNatResponse natrsp;
  natrsp.rsp_type = 18;
  natrsp.external = Address::FromText("203.0.113.1:1");
  struct Case {
    const char* name;
    Bytes datagram;
    int want;
    int answer_type;  // -1: nothing comes back
    uint16_t answer_did;
  };
  // The rows share one context. An answer is addressed to the sid of the datagram: a ping from 321
  // brings a Reset with did 321, and with sid 0 there is nowhere to send one. A Reset is not
  // answered either, since two ends could otherwise keep resetting each other.
  const Case cases[] = {
      {"under 8 bytes", Bytes(7, 0), kBadDatagram, -1, 0},
      {"Ping to an empty slot", EncodeOne(321, 4711, &ping), 0, kReset, 321},
      {"Ping with sid 0", EncodeOne(0, 4711, &ping), 0, -1, 0},
      {"Reset to an empty slot", EncodeOne(321, 4711, &reset), 0, -1, 0},
      {"RHello with did 0", EncodeOne(5, 0, &rhello), kUnexpected, -1, 0},
      {"IHello with sid 0", EncodeOne(0, 0, &to_other), kNoSourceCid, -1, 0},
      {"IHello for another peer", EncodeOne(55, 0, &to_other), 0, kEHello, 55},
      {"IHello for me opens a session", EncodeOne(56, 0, &to_me), 0, kRHello, 56},
      {"NatResponse without a client", EncodeOne(0, 0, &natrsp), kUnexpected, -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Inject(c.datagram), c.want);
    Header h;
    Bytes storage;
    // A silent row has to sit out its whole wait, so it gets a short one; the others return as
    // soon as the answer arrives.
    bool got = Answer(&h, &storage, c.answer_type < 0 ? 100 : 2000);
    EXPECT_EQ(got, c.answer_type >= 0);
    if (got && c.answer_type >= 0) {
      EXPECT_EQ(h.type(), c.answer_type);
      // An RHello comes from a session that now exists and has an id of its own; the other answers
      // are sent without one and carry sid 0.
      if (h.type() != kRHello) {
        EXPECT_EQ(h.sid, 0);
      }
      EXPECT_EQ(h.did, c.answer_did);
      if (h.type() == kReset) {
        PayloadReset r;
        ASSERT_EQ(r.Decode(h.payload, h.length()), 0);
        EXPECT_EQ(r.reason(), kResetNoDestinationCid);
      }
    }
  }
}

TEST_F(ZqpReceiveTest, UndecodableHelloBody) {
  // A Redirect body under an IHello type: re-checksummed so only the body
  // is wrong.
  PayloadRedirect not_hello;
  // Starts from a valid packet, since one with a wrong checksum would be turned away before its
  // body is looked at.
  Bytes b = EncodeOne(9, 0, &not_hello);
  Header d;
  ASSERT_TRUE(DecodePacket(&d, b.data(), b.size()));  // unmasked, sum cleared
  // The mask clears the upper five bits, which hold the type, and keeps the lower three, which
  // belong to the length.
  b[6] = static_cast<uint8_t>(b[6] & 0x07);           // type 0, same length
  b[0] = 0;
  // The sum is taken over the plain bytes with byte 0 at zero, then used as the mask key, and
  // stored last so that it stays readable to the receiver.
  uint8_t sum = Checksum(b.data(), d.sec);
  Mask(sum, b.data(), d.sec);
  b[0] = sum;
  EXPECT_EQ(Inject(b), kBadPayload);
}

TEST_F(ZqpReceiveTest, RedirectHandlerAndHelloCounters) {
  PacketStats& stats = PacketStats::Instance();
  // The counters belong to the whole process and earlier tests raise them; taking them here
  // discards what has piled up.
  stats.Take(false, PacketStats::kEHelloNoHandler);
  stats.Take(false, PacketStats::kRedirectSent);
  stats.Take(false, PacketStats::kEHelloEmptyAnswer);
  stats.Take(false, PacketStats::kHelloRefused);
  PayloadIHello hello;
  hello.src_pid = "peer-a";
  hello.dst_pid = "wanted";
  EXPECT_GE(Inject(EncodeOne(11, 0, &hello)), 0);
  Header h;
  Bytes storage;
  ASSERT_TRUE(Answer(&h, &storage, 2000));
  EXPECT_EQ(h.type(), kEHello);
  EXPECT_EQ(stats.Take(false, PacketStats::kEHelloNoHandler), 1u);

  std::string asked_ip, asked_pid;
  ctx_->SetRedirectHandler([&](ConnectionInfo* info, const std::string& ip, const std::string& pid) {
    asked_ip = ip;
    asked_pid = pid;
    // Leaving info unfilled means that the handler knows no such peer. The sender then gets an
    // EHello, counted apart from the case without a handler.
    if (pid == "empty") return;
    info->local_cid = 1;
    info->remote_pid = "wanted";
    info->peer_nat = 3;
    info->peer_address = "198.51.100.9:7000";
  });
  EXPECT_GE(Inject(EncodeOne(12, 0, &hello)), 0);
  ASSERT_TRUE(Answer(&h, &storage, 2000));
  ASSERT_EQ(h.type(), kRedirect);
  EXPECT_EQ(h.did, 12);
  PayloadRedirect r;
  ASSERT_EQ(r.Decode(h.payload, h.length()), 0);
  EXPECT_EQ(r.Describe(), "Redirect[type:replace|pid:wanted|nat:3|198.51.100.9:7000]");
  EXPECT_EQ(asked_ip, "127.0.0.1");
  EXPECT_EQ(asked_pid, "wanted");
  EXPECT_EQ(stats.Take(false, PacketStats::kRedirectSent), 1u);

  hello.dst_pid = "empty";
  EXPECT_GE(Inject(EncodeOne(13, 0, &hello)), 0);
  ASSERT_TRUE(Answer(&h, &storage, 2000));
  EXPECT_EQ(h.type(), kEHello);
  EXPECT_EQ(stats.Take(false, PacketStats::kEHelloEmptyAnswer), 1u);

  // A hello for the context's own id is accepted as a session although a redirect handler is set.
  hello.dst_pid = "node-1";
  EXPECT_EQ(Inject(EncodeOne(14, 0, &hello)), 0);
  // Not drained at the top, so hellos accepted by earlier tests may be included; hence at least 1.
  EXPECT_GE(stats.Take(false, PacketStats::kHelloAccepted), 1u);
}

TEST_F(ZqpReceiveTest, NatResponseFromIpv6BeforeIpv6Detection) {
  PayloadNatResponse rsp;
  rsp.rsp_type = 17;
  rsp.external = Address::FromText("[2001:db8::1]:5");
  rsp.change = Address::FromText("[2001:db8::2]:6");
  PacketMeta v6meta = meta_;
  v6meta.source = Address::FromText("[2001:db8::9]:6896");
  Bytes b = EncodeOne(0, 0, &rsp);
  // No detection was started, so the response is refused and the IPv6 result keeps its initial
  // type 0 and empty address.
  EXPECT_EQ(ctx_->impl()->OnPacket(v6meta, b.data(), b.size()), kUnexpected);
  NatResult r = ctx_->GetNat6();
  EXPECT_EQ(r.type, 0);
  EXPECT_EQ(r.external, "");
}

TEST(ZqpHostAddresses, KeepsEthernetAndLoopbackLeavesTunOut) {
  // Runs inside the tests' private namespace, so these links are ours.
  ASSERT_EQ(std::system("ip link add zqv0 type veth peer name zqv1 && "
                        "ip addr add 192.0.2.77/24 dev zqv0 && ip link set zqv0 up && "
                        "ip link set zqv1 up && ip tuntap add dev zqtun0 mode tun && "
                        "ip addr add 198.51.100.77/24 dev zqtun0 && ip link set zqtun0 up"),
            0);
  std::vector<Ip> ips = socket::HostAddresses();
  // Removed before any expectation, so the links do not outlive the test; deleting zqv0 takes its
  // peer zqv1 along.
  std::system("ip link del zqv0; ip link del zqtun0");
  auto has = [&](const char* t) {
    for (const Ip& ip : ips) {
      if (ip == Ip::FromText(t)) return true;
    }
    return false;
  };
  EXPECT_TRUE(has("127.0.0.1"));
  EXPECT_TRUE(has("192.0.2.77"));
  EXPECT_FALSE(has("198.51.100.77"));
}

}  // namespace
