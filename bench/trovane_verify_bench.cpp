// File verification of the installer (SHA-256 of a downloaded package file,
// read in the check's 1 KiB chunks) against `sha256sum` on the same 1 GiB
// file, in one run. The file lives in /dev/shm (VERIFY_BENCH_DIR chooses
// another folder), so both read it from memory; the runs alternate and the
// best of each counts. Prints
// "ratio ours/sha256sum" as throughput (above 1: ours is faster).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "common/EncryptUtils.h"
#include "common/FileUtils.h"

namespace {

constexpr int64_t kFileBytes = 1ll << 30;
constexpr size_t kWriteBlockBytes = 1 << 20;

std::string g_dir;
std::string g_file;
std::string g_expected;  // lower-case hexadecimal, as the service sends it
double g_ours_s = 1e9;
double g_tool_s = 1e9;

double Seconds(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Runs sha256sum on the file; its digest, empty on failure.
std::string ToolDigest() {
  FILE* p = popen(("sha256sum '" + g_file + "'").c_str(), "r");
  if (p == nullptr) return {};
  char line[256] = {0};
  std::string out = fgets(line, sizeof(line), p) ? std::string(line, 64) : std::string();
  pclose(p);
  return out;
}

bool SetUp() {
  // In memory (tmpfs) unless told otherwise: the figure is about hashing,
  // not about the disk of a busy machine.
  const char* base = std::getenv("VERIFY_BENCH_DIR");
  if (base == nullptr || *base == '\0') base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  std::string tmpl = std::string(base) + "/trovane_verify_bench_XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) return false;
  g_dir = buf.data();
  g_file = g_dir + "/package.bin";
  // Incompressible bytes, so no file system shortcut applies.
  std::mt19937_64 rng(17);
  std::vector<uint64_t> block(kWriteBlockBytes / sizeof(uint64_t));
  std::ofstream out(g_file, std::ios::binary);
  for (int64_t done = 0; done < kFileBytes; done += kWriteBlockBytes) {
    for (uint64_t& v : block) v = rng();
    out.write(reinterpret_cast<const char*>(block.data()), kWriteBlockBytes);
  }
  out.close();
  if (!out) return false;
  g_expected = ToolDigest();  // also brings the file into the page cache
  return g_expected.size() == 64;
}

void BM_CheckFileHash(benchmark::State& state) {
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    bool ok = CheckFileHash(Utf8ToWString(g_file), g_expected);
    double s = Seconds(t0);
    if (!ok) state.SkipWithError("digest mismatch");
    g_ours_s = std::min(g_ours_s, s);
  }
  state.SetBytesProcessed(state.iterations() * kFileBytes);
}

void BM_Sha256sum(benchmark::State& state) {
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    bool ok = ToolDigest() == g_expected;
    double s = Seconds(t0);
    if (!ok) state.SkipWithError("sha256sum failed");
    g_tool_s = std::min(g_tool_s, s);
  }
  state.SetBytesProcessed(state.iterations() * kFileBytes);
}

}  // namespace

int main(int argc, char** argv) {
  if (!SetUp()) {
    std::fprintf(stderr, "set-up failed (1 GiB free in /dev/shm or $VERIFY_BENCH_DIR, sha256sum)\n");
    std::system(("rm -rf '" + g_dir + "'").c_str());
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  // Alternating rounds: a neighbour's load hits both sides alike.
  for (int round = 0; round < 3; ++round) {
    benchmark::RegisterBenchmark("CheckFileHash_1KiB_chunks", BM_CheckFileHash)
        ->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark("sha256sum", BM_Sha256sum)
        ->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::system(("rm -rf '" + g_dir + "'").c_str());
  const double mib = static_cast<double>(kFileBytes) / (1 << 20);
  std::printf("verify ours %.0f MiB/s (chunk %zu bytes), sha256sum %.0f MiB/s, ratio ours/sha256sum %.2f\n",
              mib / g_ours_s, EncryptUtils::kCheckChunkBytes, mib / g_tool_s, g_tool_s / g_ours_s);
  return 0;
}
