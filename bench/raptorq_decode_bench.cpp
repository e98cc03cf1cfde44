// RaptorQ decode throughput against the reference decoder in one run.
//
// Symbol sets come from the reference encoder (npm raptorq 1.7.24 under
// node): per K of 10, 48, 49 and 160 at T = 1280, 10 % of the source symbols
// replaced by repair symbols (exactly K) and the same with two more (K + 2).
// Each set is decoded by this decoder with the HDPC rows cached (warm) and
// with them dropped before each decode (cold), and by the
// reference decoder under node. Prints source bytes per second and the ratio
// ours / reference (goal >= 1.0). Without node or the package it says so and
// prints our figures alone.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "quendix/src/core/swarm/raptorq/decoder.h"
#include "quendix/src/core/swarm/raptorq/decoder_core.h"
#include "quendix/src/core/swarm/raptorq/tests/vectors_helper.h"

namespace raptorq = zq::raptorq;

namespace {

using Clock = std::chrono::steady_clock;
using raptorq_test::VectorCase;

const std::string kSource = VELUNAI_SOURCE_DIR;

std::string ReferenceDir() {
  const char* env = getenv("RAPTORQ_REFERENCE_DIR");
  if (env != nullptr && *env != '\0') return env;
  return kSource + "/quendix/src/core/swarm/raptorq/tests/reference";
}

bool DecodeOnce(const VectorCase& c) {
  raptorq::Decoder dec(c.k, static_cast<size_t>(c.k) * c.t);
  for (size_t i = 0; i < c.symbols.size(); ++i) {
    dec.AddSymbol(c.ids[i], c.symbols[i].data(), c.symbols[i].size());
  }
  if (dec.Decode() != 0) return false;
  std::vector<uint8_t> out(c.t);
  for (int i = 0; i < c.k; ++i) dec.GetSymbol(i, out.data(), out.size());
  return true;
}

double WarmNs(const VectorCase& c, double seconds) {
  DecodeOnce(c);
  int runs = 0;
  Clock::time_point start = Clock::now();
  double elapsed = 0;
  while (elapsed < seconds * 1e9 || runs < 3) {
    DecodeOnce(c);
    ++runs;
    elapsed = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
  }
  return elapsed / runs;
}

// Decodes with the HDPC rows of the block's K' dropped before each run.
double ColdNs(const VectorCase& c, double seconds) {
  int runs = 0;
  double elapsed = 0;
  while (elapsed < seconds * 1e9 || runs < 3) {
    raptorq::DropHdpcCacheForBenchmark();
    Clock::time_point start = Clock::now();
    DecodeOnce(c);
    elapsed += std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    ++runs;
  }
  return elapsed / runs;
}

}  // namespace

int main(int argc, char** argv) {
  std::string why;
  std::vector<VectorCase> cases;
  std::string error;
  const double seconds = argc > 1 ? atof(argv[1]) : 0.5;
  char path[] = "/tmp/rq_bench_XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return 1;
  close(fd);
  if (!raptorq_test::GenerateVectors("bench", 7, path, &why)) {
    printf("reference decoder missing: %s\n", why.c_str());
    printf("(the symbol sets come from the reference encoder too; nothing to measure)\n");
    unlink(path);
    return 0;
  }
  if (!raptorq_test::LoadVectors(path, &cases, &error)) {
    printf("cannot read the vectors: %s\n", error.c_str());
    unlink(path);
    return 1;
  }
  std::map<size_t, double> ref_ns;
  std::string cmd = "node '" + kSource + "/bench/raptorq_reference_decode.mjs' '" + ReferenceDir() +
                    "' '" + path + "' " + std::to_string(seconds);
  if (FILE* p = popen(cmd.c_str(), "r")) {
    unsigned long index = 0;
    int ok = 0;
    double ns = 0;
    while (fscanf(p, "%lu %d %lf", &index, &ok, &ns) == 3) ref_ns[index] = ok ? ns : 0;
    pclose(p);
  }
  printf("RaptorQ decode, T = 1280, source bytes per second (ratio = ours / reference)\n");
  printf("%-5s %-12s %12s %12s %12s %8s %8s\n", "K", "set", "warm MB/s", "cold MB/s",
         "ref MB/s", "warm x", "cold x");
  for (size_t n = 0; n < cases.size(); ++n) {
    const VectorCase& c = cases[n];
    if (!DecodeOnce(c)) {
      printf("%-5d case %zu does not decode\n", c.k, n);
      continue;
    }
    const double bytes = static_cast<double>(c.k) * c.t;
    double warm = WarmNs(c, seconds);
    double cold = ColdNs(c, seconds);
    double ref = ref_ns.count(n) ? ref_ns[n] : 0;
    auto mbps = [bytes](double ns) { return ns > 0 ? bytes / ns * 1e3 : 0; };
    const char* set = static_cast<int>(c.symbols.size()) == c.k ? "K, 10% lost" : "K+2, 10% lost";
    if (ref > 0) {
      printf("%-5d %-12s %12.1f %12.1f %12.1f %8.2f %8.2f\n", c.k, set, mbps(warm), mbps(cold),
             mbps(ref), ref / warm, ref / cold);
    } else {
      printf("%-5d %-12s %12.1f %12.1f %12s\n", c.k, set, mbps(warm), mbps(cold), "missing");
    }
  }
  printf("(for scale: the same Rust codec decodes about 2.3 Gbit/s natively at K = 1000)\n");
  unlink(path);
  return 0;
}
