// drip_framing_bench: a drip_seed on loopback serving a file's source
// symbols to a DripConnTCP client, with plain and with decode-optimised TCP
// framing in alternating rounds of the same run. Prints pieces per second
// and the client thread's CPU per piece of each, and their ratios.
//
//   build/bin/drip_framing_bench [MiB] [rounds]   (default 64, 3)
#include <xxhash.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "quendix/netlib/http/tests/conn_loop_helper.h"
#include "quendix/netlib/log/logger.h"
#include "quendix/src/core/swarm/drip_conn.h"
#include "quendix/src/core/swarm/fcp_message.h"
#include "quendix/src/core/swarm/tests/seed_proc_helper.h"

namespace {

// Downloads one file piece by piece from a fresh seed process per round and sums rate and CPU time
// separately for the two framings. RunRound connects, sends a file request, waits for the answer
// and then keeps piece requests flowing from inside the message callback until all pieces have
// arrived. Its callbacks report through local flags that the loop's wait conditions poll. main
// turns each Round into pieces per second and nanoseconds per piece, and stops at the first failed
// round.
constexpr uint16_t kPiece = 1280;
constexpr uint16_t kPpc = 16;
constexpr uint32_t kBatch = 64;  // chunks per request; two in flight

// Counts only the calling thread, so the seed's work in its own process is not included.
double ThreadCpu() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct Round {
  double seconds = 0;
  double cpu = 0;
  uint64_t pieces = 0;
  bool ok = false;
};

// The version is set before the frame is sized and encoded. False means that either encoding or
// sending failed.
bool SendFrame(zq::DripConn& c, zq::fcp::Message& m) {
  m.set_version(2);
  std::vector<uint8_t> buf(m.GetFrameSize());
  return m.Encode(buf.data(), buf.size()) &&
         c.Send(reinterpret_cast<const char*>(buf.data()), buf.size()) == 0;
}

Round RunRound(uint16_t port, uint64_t file_size, bool optimized) {
  Round out;
  zq_conn_test::TestLoop loop;
  zq::DripConnTCP conn(loop.base(), "127.0.0.1", port, true, optimized);
  // Rounds up to whole chunks of 1280 * 16 = 20480 bytes: 64 MiB needs 3276.8, so 3277 chunks or
  // 52432 pieces.
  const uint32_t chunks =
      static_cast<uint32_t>((file_size + static_cast<uint64_t>(kPiece) * kPpc - 1) / (static_cast<uint64_t>(kPiece) * kPpc));
  bool connected = false, answered = false, failed = false;
  uint32_t next = 0;
  uint64_t bad = 0;
  conn.onConnectedCallback_ = [&] { return connected = true, 0; };
  conn.onCloseCallback_ = [&](int) { failed = true; };
  auto request_next = [&] {
    if (next >= chunks) return;
    zq::fcp::MessagePieceRequest pr;
    pr.ChunkIndex = next;
    // The last request is cut to what is left: with 3277 chunks, 51 full batches cover 3264 and
    // the final one asks for 13.
    pr.ChunkCount = std::min(kBatch, chunks - next);
    pr.PieceCount = kPpc;
    pr.Mode = 1;
    next += pr.ChunkCount;
    if (!SendFrame(conn, pr)) failed = true;
  };
  conn.onMessageCallback_ = [&](const zq::fcp::Message& m) {
    if (m.type() == zq::fcp::kFileResponse) {
      answered = true;
      return 0;
    }
    if (m.type() != zq::fcp::kPieceResponse) return 0;
    zq::fcp::MessagePieceResponse r;
    // A damaged piece is counted in bad but still in pieces, so the wait ends normally and the
    // round is then marked as not ok.
    if (!r.Decode(m.body(), m.body_length()) || XXH32(r.PieceData, r.PieceLength, 0) != r.PieceHash) ++bad;
    // A batch's last piece asks for the batch after the next one.
    if (++out.pieces % (static_cast<uint64_t>(kBatch) * kPpc) == 0) request_next();
    return 0;
  };
  if (conn.Connect() != 0 || !loop.RunUntil([&] { return connected || failed; }, 5000) || !connected) return out;
  zq::fcp::MessageFileRequest fr;
  fr.ClientId = "bench";
  fr.FileIndex = "f";
  fr.FileSize = file_size;
  fr.PieceSize = kPiece;
  fr.PPC = kPpc;
  if (!SendFrame(conn, fr) || !loop.RunUntil([&] { return answered || failed; }, 5000)) return out;
  const uint64_t total = static_cast<uint64_t>(chunks) * kPpc;
  // The clocks start after the file response, which keeps connecting and the handshake out of both
  // figures.
  const double cpu0 = ThreadCpu();
  const auto t0 = std::chrono::steady_clock::now();
  // Two requests up front let the seed work on the second batch while the first one is still
  // arriving.
  request_next();
  request_next();
  if (!loop.RunUntil([&] { return out.pieces >= total || failed; }, 600000)) {
    std::fprintf(stderr, "    (wait timed out)\n");
  }
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  out.cpu = ThreadCpu() - cpu0;
  // The count must match exactly, so a timeout or surplus pieces fail the round too.
  out.ok = out.pieces == total && bad == 0 && !failed;
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? static_cast<size_t>(atoi(argv[1])) : 64;
  const int rounds = argc > 2 ? atoi(argv[2]) : 3;
  lm::SetLevel(lm::kWarn);
  zq_drip_test::TempData file(mib << 20, "drip_framing_bench");
  printf("one seed on loopback, %zu MiB, piece %u bytes, PPC %u, %u chunks per request\n", mib, kPiece, kPpc,
         kBatch);
  double rate[2] = {0, 0}, cpu_per_piece[2] = {0, 0};
  int n[2] = {0, 0};
  for (int r = 0; r < rounds; ++r) {
    for (int opt = 0; opt < 2; ++opt) {
      // A fresh seed each round: every round gets source symbols (a seed's
      // later requests for a chunk get repair symbols, which cost it more).
      zq_drip_test::SeedProc seed({"--file", file.path(), "--piece-size", std::to_string(kPiece), "--ppc",
                                   std::to_string(kPpc), "--exit-after-ms", "900000"});
      if (seed.port() == 0) {
        fprintf(stderr, "drip_framing_bench: the seed did not start\n");
        return 1;
      }
      const Round x = RunRound(seed.port(), file.data().size(), opt == 1);
      if (!x.ok) {
        fprintf(stderr, "drip_framing_bench: round %d (%s) failed after %llu pieces\n", r,
                opt ? "optimised" : "plain", static_cast<unsigned long long>(x.pieces));
        return 1;
      }
      const double pps = static_cast<double>(x.pieces) / x.seconds;
      const double ns = x.cpu * 1e9 / static_cast<double>(x.pieces);
      printf("round %d %-9s %.0f pieces/s, client CPU %.0f ns per piece\n", r, opt ? "optimised" : "plain", pps, ns);
      rate[opt] += pps;
      cpu_per_piece[opt] += ns;
      ++n[opt];
    }
  }
  // The ratio compares the mean rates over all rounds, not the mean of per-round ratios.
  printf("pieces/s optimised / plain: %.2f\n", (rate[1] / n[1]) / (rate[0] / n[0]));
  printf("client CPU per piece optimised / plain: %.2f\n", (cpu_per_piece[1] / n[1]) / (cpu_per_piece[0] / n[0]));
  return 0;
}
