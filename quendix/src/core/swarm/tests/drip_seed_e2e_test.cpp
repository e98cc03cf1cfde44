// The scripted seed program against the TCP transport: symbols that decode
// to the file, disjoint id sequences per seed, and each scripted behaviour;
// and against the zqp transport through the library's real zqp manager.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xxhash.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "quendix/netlib/http/tests/conn_loop_helper.h"
#include "quendix/src/core/base/context.h"
#include "quendix/src/core/swarm/drip_conn.h"
#include "quendix/src/core/swarm/drip_conn_zqp.h"
#include "quendix/src/core/swarm/fcp_message.h"
#include "quendix/src/core/swarm/raptorq/decoder.h"
#include "quendix/src/core/swarm/tests/seed_proc_helper.h"
#include "quendix/src/core/zqp/zqp_manager.h"
#include "quendix/zqp/connection.h"

namespace zq {
namespace {
namespace drip_seed_e2e_test {

constexpr uint16_t kPiece = 1024;
constexpr uint16_t kPpc = 16;

// Gives each seed the same geometry: a chunk is 16 pieces of 1024 bytes, 16384 in all. The
// caller's own options follow.
std::vector<std::string> SeedArgs(const std::string& file, std::vector<std::string> extra) {
  std::vector<std::string> args = {"--file", file, "--piece-size", std::to_string(kPiece), "--ppc",
                                   std::to_string(kPpc)};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// The seed program with this file's geometry.
struct SeedProc : zq_drip_test::SeedProc {
  // Shares its name with the helper it derives from; in this namespace the short name means this
  // one, so tests pass only what differs.
  SeedProc(const std::string& file, std::vector<std::string> extra)
      : zq_drip_test::SeedProc(SeedArgs(file, std::move(extra))) {}
};

// Owns its bytes, because a decoded piece response merely points into the frame it came from.
struct Piece {
  uint32_t chunk, chunk_hash, esid, piece_hash;
  std::vector<uint8_t> data;
};

// A minimal client on the transport: handshake, requests, and what came back.
struct Client {
  Client(zq_conn_test::TestLoop* loop, uint16_t port, bool optimized)
      : Client(std::make_unique<DripConnTCP>(loop->base(), "127.0.0.1", port, true, optimized)) {}
  // conn refers to what conn_ptr owns, and conn_ptr is declared first so that it is set before the
  // reference binds. The callbacks capture this, so a Client must stay where it was built; the zqp
  // test holds its clients through unique_ptr.
  explicit Client(std::unique_ptr<DripConn> transport) : conn_ptr(std::move(transport)), conn(*conn_ptr) {
    conn.onConnectedCallback_ = [this] { return connected = true, 0; };
    conn.onCloseCallback_ = [this](int code) { closed = code; };
    conn.onMessageCallback_ = [this](const fcp::Message& m) {
      versions.insert(m.version());
      types.push_back(m.type());
      if (m.type() == fcp::kFileResponse) {
        EXPECT_TRUE(file.Decode(m.body(), m.body_length()));
      } else if (m.type() == fcp::kPieceResponse) {
        fcp::MessagePieceResponse r;
        EXPECT_TRUE(r.Decode(m.body(), m.body_length()));
        pieces.push_back({r.ChunkIndex, r.ChunkHash, r.PieceEsid, r.PieceHash,
                          std::vector<uint8_t>(r.PieceData, r.PieceData + r.PieceLength)});
      } else if (m.type() == fcp::kPieceMiss) {
        fcp::MessagePieceMiss miss;
        EXPECT_TRUE(miss.Decode(m.body(), m.body_length()));
        misses.push_back(miss.ChunkIndex);
      } else if (m.type() == fcp::kClose) {
        fcp::MessageClose c;
        EXPECT_TRUE(c.Decode(m.body(), m.body_length()));
        close_code = c.ErrorCode;
      }
      return 0;
    };
  }
  void Send(fcp::Message& m) {
    m.set_version(2);
    std::vector<uint8_t> buf(m.GetFrameSize());
    ASSERT_TRUE(m.Encode(buf.data(), buf.size()));
    ASSERT_EQ(conn.Send(reinterpret_cast<const char*>(buf.data()), buf.size()), 0);
  }
  // Static, because the zqp dial needs the frame before a client exists. It returns a value, so it
  // checks with EXPECT: a fatal ASSERT works only in void functions.
  static std::vector<uint8_t> HelloFrame(uint64_t size) {
    fcp::MessageFileRequest fr;
    fr.ClientId = "test";
    fr.FileIndex = "f";
    fr.FileSize = size;
    fr.PieceSize = kPiece;
    fr.PPC = kPpc;
    fr.set_version(2);
    std::vector<uint8_t> buf(fr.GetFrameSize());
    EXPECT_TRUE(fr.Encode(buf.data(), buf.size()));
    return buf;
  }
  void Hello(uint64_t size) {
    const std::vector<uint8_t> buf = HelloFrame(size);
    ASSERT_EQ(conn.Send(reinterpret_cast<const char*>(buf.data()), buf.size()), 0);
  }
  // Asks for pieces symbols of each of count chunks from chunk onwards, so Request(0, 4, 10)
  // brings 40 responses.
  void Request(uint32_t chunk, uint32_t count, uint16_t pieces) {
    fcp::MessagePieceRequest pr;
    pr.ChunkIndex = chunk;
    pr.ChunkCount = count;
    pr.PieceCount = pieces;
    pr.Mode = 1;
    Send(pr);
  }
  std::unique_ptr<DripConn> conn_ptr;
  DripConn& conn;
  bool connected = false;
  int closed = -1;
  // Starts at -1 because 0 is a real code here: the close-hello:0 row expects it.
  int close_code = -1;
  std::set<int> versions;
  std::vector<int> types;
  // Its PPC doubles as the sign of arrival: tests wait for it to leave 0.
  fcp::MessageFileResponse file;
  std::vector<Piece> pieces;
  std::vector<uint32_t> misses;
};

// Decodes each chunk from the given pieces and compares with the file.
void ExpectDecodes(const std::vector<Piece>& pieces, const std::vector<uint8_t>& data) {
  const size_t chunk = static_cast<size_t>(kPiece) * kPpc;
  std::map<uint32_t, std::unique_ptr<raptorq::Decoder>> decs;
  for (const Piece& p : pieces) {
    EXPECT_EQ(XXH32(p.data.data(), p.data.size(), 0), p.piece_hash);
    size_t off = p.chunk * chunk;
    // The hash covers only real file bytes: of the fixture's 54152 bytes, chunk 3 starts at 49152
    // and has 5000 left.
    EXPECT_EQ(p.chunk_hash, XXH32(data.data() + off, std::min(chunk, data.size() - off), 0));
    auto& d = decs[p.chunk];
    // Made on a chunk's first piece, with the full 16384 bytes even for the short last chunk,
    // whose tail the comparison below leaves out.
    if (!d) d = std::make_unique<raptorq::Decoder>(kPpc, chunk);
    d->AddSymbol(static_cast<int32_t>(p.esid), p.data.data(), p.data.size());
  }
  // Rounds up, so a chunk with no piece at all fails here: (54152 + 16383) / 16384 = 4.
  ASSERT_EQ(decs.size(), (data.size() + chunk - 1) / chunk);
  for (auto& e : decs) {
    ASSERT_EQ(e.second->Decode(), 0) << "chunk " << e.first;
    std::vector<uint8_t> sym(kPiece);
    for (int i = 0; i < kPpc; ++i) {
      size_t off = e.first * chunk + static_cast<size_t>(i) * kPiece;
      // In the last chunk symbols 0 to 4 hold file bytes: symbol 4 starts at 4096 and has 904 to
      // compare, and symbol 5 at 5120 lies past the end.
      if (off >= data.size()) break;
      ASSERT_TRUE(e.second->GetSymbol(i, sym.data(), sym.size()));
      size_t n = std::min<size_t>(kPiece, data.size() - off);
      EXPECT_EQ(0, memcmp(sym.data(), data.data() + off, n)) << "chunk " << e.first << " symbol " << i;
    }
  }
}

class DripSeedTest : public ::testing::Test {
 protected:
  // Three chunks and a remainder.
  zq_drip_test::TempData file_{3 * kPiece * kPpc + 5000, "drip_seed_test"};
  // References into file_, which therefore has to be declared before them.
  const std::vector<uint8_t>& data_ = file_.data();
  const std::string& path_ = file_.path();
  zq_conn_test::TestLoop loop_;
};

// Two seeds of a swarm of two send disjoint symbols, repair ones included,
// and together they decode every chunk; one writes in 40-byte blocks.
TEST_F(DripSeedTest, TwoSeedsServeDisjointSymbolsThatDecodeTheFile) {
  SeedProc a(path_, {"--seed-index", "0", "--seed-count", "2"});
  SeedProc b(path_, {"--seed-index", "1", "--seed-count", "2", "--block", "40", "--block-ms", "0"});
  ASSERT_NE(a.port(), 0);
  ASSERT_NE(b.port(), 0);
  // One client uses plain framing and the other optimized, so both are run against a real peer.
  Client ca(&loop_, a.port(), false), cb(&loop_, b.port(), true);
  ASSERT_EQ(ca.conn.Connect(), 0);
  ASSERT_EQ(cb.conn.Connect(), 0);
  ASSERT_TRUE(loop_.RunUntil([&] { return ca.connected && cb.connected; }));
  ca.Hello(data_.size());
  cb.Hello(data_.size());
  ASSERT_TRUE(loop_.RunUntil([&] { return ca.file.PPC != 0 && cb.file.PPC != 0; }));
  EXPECT_EQ(ca.file.FileSize, data_.size());
  EXPECT_EQ(ca.file.PieceSize, kPiece);
  EXPECT_EQ(ca.file.PPC, kPpc);
  // 10 from each: seed 1 reaches past the source symbols into repair ids.
  ca.Request(0, 4, 10);
  cb.Request(0, 4, 10);
  // 4 chunks of 10 symbols make 40 per seed; together a chunk gets 20, more than its 16 source
  // symbols.
  ASSERT_TRUE(loop_.RunUntil([&] { return ca.pieces.size() == 40 && cb.pieces.size() == 40; }, 10000));
  std::set<std::pair<uint32_t, uint32_t>> ids;
  // insert reports false for a pair already present, so one symbol sent by both seeds, or twice by
  // one, fails.
  for (auto* c : {&ca, &cb})
    for (const Piece& p : c->pieces) EXPECT_TRUE(ids.insert({p.chunk, p.esid}).second);
  std::vector<Piece> all = ca.pieces;
  all.insert(all.end(), cb.pieces.begin(), cb.pieces.end());
  ExpectDecodes(all, data_);
  EXPECT_TRUE(ca.versions == std::set<int>{2});
}

// With the first six source symbols dropped, repair symbols fill in: the seed's
// encoder agrees with the decoder.
TEST_F(DripSeedTest, RepairSymbolsDecode) {
  SeedProc s(path_, {});
  Client c(&loop_, s.port(), true);
  ASSERT_EQ(c.conn.Connect(), 0);
  ASSERT_TRUE(loop_.RunUntil([&] { return c.connected; }));
  // No Hello goes first: this request alone is enough for the seed to send. It asks for 16 + 6 =
  // 22 symbols per chunk, and dropping ids 0 to 5 leaves 16, as many as the chunk has source
  // symbols.
  c.Request(0, 4, kPpc + 6);
  ASSERT_TRUE(loop_.RunUntil([&] { return c.pieces.size() == 4u * (kPpc + 6); }, 10000));
  std::vector<Piece> repair;
  for (const Piece& p : c.pieces)
    if (p.esid >= 6) repair.push_back(p);
  ExpectDecodes(repair, data_);
  EXPECT_TRUE(s.Has("EVENT piece-request 0 4 22"));
}

struct Row {
  const char* behaviour;
  std::vector<std::string> extra;
};

// One table: each scripted behaviour and what a client sees of it.
TEST_F(DripSeedTest, ScriptedBehaviours) {
  const std::vector<Row> rows = {
      {"bad-file-size", {}}, {"bad-piece-size", {}}, {"bad-ppc", {}},     {"bad-cppc", {}},
      {"piece-miss", {}},    {"close:5", {}},        {"close-hello:0", {}}, {"bad-piece-hash", {}},
      {"bad-chunk-hash", {}}, {"wrong-data", {}},    {"wrong-version", {}}, {"wrong-type", {}},
      {"silence", {}},       {"hang", {}},           {"normal", {"--block", "1", "--block-ms", "0"}},
      {"normal", {"--rate", "20000"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.behaviour);
    std::string b = row.behaviour;
    std::vector<std::string> args = {"--behaviour", b};
    args.insert(args.end(), row.extra.begin(), row.extra.end());
    SeedProc s(path_, args);
    ASSERT_NE(s.port(), 0);
    Client c(&loop_, s.port(), true);
    ASSERT_EQ(c.conn.Connect(), 0);
    ASSERT_TRUE(loop_.RunUntil([&] { return c.connected; }));
    // Taken before the hello, so the time checked for the --rate row includes the handshake.
    auto t0 = std::chrono::steady_clock::now();
    c.Hello(data_.size());
    if (b == "silence" || b == "hang") {
      // A ping checks that the seed ignores other messages as well as the file request. For hang
      // the event log must not even show that request. In both rows the connection stays open.
      fcp::MessagePing ping;
      c.Send(ping);
      loop_.RunFor(300);
      EXPECT_TRUE(c.types.empty());
      if (b == "hang") {
        EXPECT_FALSE(s.Has("EVENT file-request"));
      }
      EXPECT_EQ(c.closed, -1);
      continue;
    }
    ASSERT_TRUE(loop_.RunUntil([&] { return !c.types.empty(); }));
    if (b == "close-hello:0") {
      EXPECT_EQ(c.types[0], fcp::kClose);
      EXPECT_EQ(c.close_code, 0);
      continue;
    }
    if (b == "wrong-type") {
      EXPECT_EQ(c.types[0], fcp::kPieceRequest);
      continue;
    }
    ASSERT_EQ(c.types[0], fcp::kFileResponse);
    if (b == "wrong-version") {
      EXPECT_TRUE(c.versions == std::set<int>{1});
      continue;
    }
    // The comparison adds 1 when the row asks for it, so the bad value is off by exactly one.
    EXPECT_EQ(c.file.FileSize, data_.size() + (b == "bad-file-size"));
    EXPECT_EQ(c.file.PieceSize, kPiece + (b == "bad-piece-size"));
    EXPECT_EQ(c.file.PPC, kPpc + (b == "bad-ppc"));
    EXPECT_EQ(c.file.CPPC, b == "bad-cppc" ? 1 : 0);
    // The handshake already showed these faults, so the row ends. The two bad hash rows go on,
    // since theirs appear only in pieces.
    if (b.rfind("bad-", 0) == 0 && b != "bad-piece-hash" && b != "bad-chunk-hash") continue;
    // Three pieces suffice where the seed writes byte by byte. The name is tested first because
    // extra is empty for the other behaviours, and extra[0] would then be out of range.
    const uint16_t n = b == "normal" && row.extra[0] == "--block" ? 3 : kPpc;
    c.Request(0, 1, n);
    // The file response is the first message, so a second one is the answer to the request.
    ASSERT_TRUE(loop_.RunUntil([&] { return c.types.size() >= 2; }));
    if (b == "piece-miss") {
      EXPECT_EQ(c.misses, std::vector<uint32_t>{0});
    } else if (b == "close:5") {
      EXPECT_EQ(c.close_code, 5);
    } else {
      ASSERT_TRUE(loop_.RunUntil([&] { return c.pieces.size() == n; }, 10000));
      const Piece& p = c.pieces[0];
      const size_t chunk = static_cast<size_t>(kPiece) * kPpc;
      bool hash_ok = XXH32(p.data.data(), p.data.size(), 0) == p.piece_hash;
      EXPECT_EQ(hash_ok, b != "bad-piece-hash");
      EXPECT_EQ(p.chunk_hash == XXH32(data_.data(), chunk, 0), b != "bad-chunk-hash");
      if (b == "bad-piece-hash") {
        fcp::MessagePieceCheck pc;
        pc.ChunkIndex = 0;
        c.Send(pc);
        EXPECT_TRUE(loop_.RunUntil([&] { return s.Has("EVENT piece-check 0"); }));
      }
      // The piece hashes fit the altered data and chunk_hash is the true one, so the fault shows
      // only after the whole chunk is decoded and hashed.
      if (b == "wrong-data") {
        raptorq::Decoder d(kPpc, chunk);
        for (const Piece& q : c.pieces) {
          EXPECT_EQ(XXH32(q.data.data(), q.data.size(), 0), q.piece_hash);
          d.AddSymbol(static_cast<int32_t>(q.esid), q.data.data(), q.data.size());
        }
        ASSERT_EQ(d.Decode(), 0);
        std::vector<uint8_t> out(chunk);
        for (int i = 0; i < kPpc; ++i) d.GetSymbol(i, out.data() + i * kPiece, kPiece);
        EXPECT_NE(XXH32(out.data(), chunk, 0), p.chunk_hash);
      }
      if (b == "normal" && row.extra[0] == "--rate") {
        // 16 pieces of 1 KiB at 20000 bytes per second: well over 300 ms.
        EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(300));
      }
    }
  }
}

// Seeds started with --zqp accept zqp sessions (reliable mode, peer id
// seed-<index>) from the library's own zqp manager: a FileRequest carried in
// the session's hello or sent after connecting, disjoint symbols that decode
// the file, a paced seed, and a dialled peer id the seed does not serve.
TEST_F(DripSeedTest, ServesOverZqpSessions) {
  SeedProc a(path_, {"--seed-index", "0", "--seed-count", "2", "--zqp", "1"});
  SeedProc b(path_, {"--seed-index", "1", "--seed-count", "2", "--zqp", "1", "--rate", "40000"});
  ASSERT_NE(a.zqp_port(), 0);
  ASSERT_NE(b.zqp_port(), 0);
  // Declared before the clients, so that on an early return from a failed ASSERT they are
  // destroyed first, while the manager they use still exists.
  Context context(loop_.base());
  context.InitZqp();
  ASSERT_TRUE(context.zqp_inited_);
  // Only builds the client; nothing is dialled until Connect. With hello the frame travels in the
  // session's opening message, so ca never calls Hello.
  auto dial = [&](const std::string& pid, uint16_t port, bool hello) {
    zqp::ConnectParams p;
    p.mode = 2;
    p.pid = pid;
    p.destinations = {"127.0.0.1:" + std::to_string(port)};
    if (hello) {
      const std::vector<uint8_t> frame = Client::HelloFrame(data_.size());
      p.message.assign(frame.begin(), frame.end());
    }
    return std::make_unique<Client>(
        std::make_unique<DripConnZQP>(context.zqp_manager_.get(), std::move(p), true, "[seed-test]"));
  };
  std::unique_ptr<Client> ca = dial("seed-0", a.zqp_port(), true);
  std::unique_ptr<Client> cb = dial("seed-1", b.zqp_port(), false);
  // Nobody serves this id at seed 0's port: no session comes up.
  std::unique_ptr<Client> stray = dial("seed-9", a.zqp_port(), false);
  ASSERT_EQ(ca->conn.Connect(), 0);
  ASSERT_EQ(cb->conn.Connect(), 0);
  // Returns 0 too, since it only starts the attempt; that nobody answers shows later, in connected
  // staying false.
  ASSERT_EQ(stray->conn.Connect(), 0);
  ASSERT_TRUE(loop_.RunUntil([&] { return ca->connected && cb->connected; }, 5000));
  cb->Hello(data_.size());
  ASSERT_TRUE(loop_.RunUntil([&] { return ca->file.PPC != 0 && cb->file.PPC != 0; }));
  EXPECT_EQ(ca->file.FileSize, data_.size());
  EXPECT_TRUE(a.Has("EVENT zqp-accept"));
  EXPECT_TRUE(a.Has("EVENT zqp-hello"));
  EXPECT_FALSE(b.Has("EVENT zqp-hello"));
  EXPECT_TRUE(b.Has("EVENT file-request"));
  // Started after the handshake, so only the transfer is timed: 40 * 1024 = 40960 bytes at 40000
  // per second take about a second, and the bound of 500 ms leaves room.
  const auto t0 = std::chrono::steady_clock::now();
  ca->Request(0, 4, 10);
  cb->Request(0, 4, 10);
  ASSERT_TRUE(loop_.RunUntil([&] { return ca->pieces.size() == 40 && cb->pieces.size() == 40; }, 10000));
  // 40 KiB from the seed capped at 40000 bytes per second.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
  std::set<std::pair<uint32_t, uint32_t>> ids;
  for (Client* c : {ca.get(), cb.get()})
    for (const Piece& p : c->pieces) EXPECT_TRUE(ids.insert({p.chunk, p.esid}).second);
  std::vector<Piece> all = ca->pieces;
  all.insert(all.end(), cb->pieces.begin(), cb->pieces.end());
  ExpectDecodes(all, data_);
  // Checked after the transfer, so the stray has had all that time to connect.
  EXPECT_FALSE(stray->connected);
  // A closed session is the seed's disconnect.
  ca.reset();
  EXPECT_TRUE(loop_.RunUntil([&] { return a.Has("EVENT disconnect"); }, 5000));
  cb.reset();
  stray.reset();
}

}  // namespace drip_seed_e2e_test
}  // namespace
}  // namespace zq
