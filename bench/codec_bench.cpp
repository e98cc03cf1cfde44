// Throughput of the AES-128-CBC and gzip codecs against the library loops they
// wrap, measured on the same 16 MiB in the same run. Counters:
//   ours_MBps, ref_MBps and ratio = ours / ref (1.0 = no overhead).
// References: a raw EVP AES-128-CBC update loop in place on a warm buffer (the
// work of the openssl speed EVP test; ours must also allocate its output) and
// zlib's compress2 / uncompress including the allocation of their output of
// known size (the deflate work of gzip).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <malloc.h>
#include <zlib.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <string>

#include "quendix/netlib/base/aes_cbc.h"
#include "quendix/netlib/base/gzip_codec.h"

namespace {

constexpr size_t kDataBytes = 16u << 20;
const std::string kKey = "0123456789abcdef";
const std::string kIv = "fedcba9876543210";

// Text-like data: words from a small vocabulary with random numbers, so that
// deflate has work to do (about 3:1) and AES sees arbitrary bytes.
const std::string& Data() {
  static const std::string data = [] {
    static const char* kWords[] = {"peer", "chunk", "range", "\"rate\":", "segment", "cdn",
                                   "tracker", "{", "}", ",", "\"id\":", "bitrate"};
    std::mt19937 rng(1234);
    std::string s;
    s.reserve(kDataBytes + 64);
    while (s.size() < kDataBytes) {
      s += kWords[rng() % 12];
      s += std::to_string(rng() % 100000);
      s += ' ';
    }
    s.resize(kDataBytes);
    return s;
  }();
  return data;
}

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

void Report(benchmark::State& state, double ours_s, double ref_s) {
  const double mb = static_cast<double>(kDataBytes) * state.iterations() / 1e6;
  state.counters["ours_MBps"] = mb / ours_s;
  state.counters["ref_MBps"] = mb / ref_s;
  state.counters["ratio"] = ref_s / ours_s;
  state.SetBytesProcessed(static_cast<int64_t>(kDataBytes) * state.iterations());
}

// The reference: one EVP context, one in-place update over the buffer.
void EvpAes(std::string& buf, bool encrypt) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(ctx, EVP_aes_128_cbc(), nullptr,
                    reinterpret_cast<const unsigned char*>(kKey.data()),
                    reinterpret_cast<const unsigned char*>(kIv.data()), encrypt ? 1 : 0);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  int len = 0;
  auto* p = reinterpret_cast<unsigned char*>(&buf[0]);
  if (EVP_CipherUpdate(ctx, p, &len, p, static_cast<int>(buf.size())) != 1) abort();
  EVP_CIPHER_CTX_free(ctx);
}

void BM_AesEncrypt(benchmark::State& state) {
  const zq::AesCbc aes(kKey, kIv);
  double ours_s = 0, ref_s = 0;
  for (auto _ : state) {
    std::string in = Data();
    auto t0 = Clock::now();
    auto out = aes.Encrypt(std::move(in));
    auto t1 = Clock::now();
    if (!out.first) abort();
    benchmark::DoNotOptimize(out.second.data());

    std::string ref = Data();
    auto t2 = Clock::now();
    EvpAes(ref, true);
    auto t3 = Clock::now();
    benchmark::DoNotOptimize(ref.data());
    ours_s += Seconds(t0, t1);
    ref_s += Seconds(t2, t3);
    state.SetIterationTime(Seconds(t0, t1));
  }
  Report(state, ours_s, ref_s);
}

void BM_AesDecrypt(benchmark::State& state) {
  const zq::AesCbc aes(kKey, kIv);
  const std::string cipher = aes.Encrypt(std::string(Data())).second;
  const std::string whole_blocks = Data();  // already a multiple of 16
  double ours_s = 0, ref_s = 0;
  for (auto _ : state) {
    std::string in = cipher;
    auto t0 = Clock::now();
    auto out = aes.Decrypt(std::move(in));
    auto t1 = Clock::now();
    if (!out.first || out.second.size() != kDataBytes) abort();

    std::string ref = whole_blocks;
    auto t2 = Clock::now();
    EvpAes(ref, false);
    auto t3 = Clock::now();
    benchmark::DoNotOptimize(ref.data());
    ours_s += Seconds(t0, t1);
    ref_s += Seconds(t2, t3);
    state.SetIterationTime(Seconds(t0, t1));
  }
  Report(state, ours_s, ref_s);
}

void BM_GzipCompress(benchmark::State& state) {
  const std::string& data = Data();
  double ours_s = 0, ref_s = 0;
  double ratio_ours = 0;
  for (auto _ : state) {
    std::string out;
    auto t0 = Clock::now();
    if (zq::GzipCompress(out, data.data(), data.size()).first != zq::kGzipOk) abort();
    auto t1 = Clock::now();

    auto t2 = Clock::now();
    uLongf ref_len = compressBound(data.size());
    std::string ref(ref_len, '\0');
    if (compress2(reinterpret_cast<Bytef*>(&ref[0]), &ref_len,
                  reinterpret_cast<const Bytef*>(data.data()), data.size(),
                  Z_DEFAULT_COMPRESSION) != Z_OK) {
      abort();
    }
    auto t3 = Clock::now();
    ours_s += Seconds(t0, t1);
    ref_s += Seconds(t2, t3);
    ratio_ours = static_cast<double>(data.size()) / static_cast<double>(out.size());
    state.SetIterationTime(Seconds(t0, t1));
  }
  Report(state, ours_s, ref_s);
  state.counters["compression"] = ratio_ours;
}

void BM_GzipDecompress(benchmark::State& state) {
  const std::string& data = Data();
  std::string gz;
  if (zq::GzipCompress(gz, data.data(), data.size()).first != zq::kGzipOk) abort();
  uLongf z_len = compressBound(data.size());
  std::string z(z_len, '\0');
  compress2(reinterpret_cast<Bytef*>(&z[0]), &z_len, reinterpret_cast<const Bytef*>(data.data()),
            data.size(), Z_DEFAULT_COMPRESSION);
  z.resize(z_len);
  double ours_s = 0, ref_s = 0;
  for (auto _ : state) {
    std::string out;
    auto t0 = Clock::now();
    if (zq::GzipDecompress(out, gz.data(), gz.size(), kDataBytes).first != zq::kGzipOk) abort();
    auto t1 = Clock::now();
    if (out.size() != kDataBytes) abort();

    auto t2 = Clock::now();
    uLongf ref_len = kDataBytes;
    std::string ref(kDataBytes, '\0');
    if (uncompress(reinterpret_cast<Bytef*>(&ref[0]), &ref_len,
                   reinterpret_cast<const Bytef*>(z.data()), z.size()) != Z_OK) {
      abort();
    }
    auto t3 = Clock::now();
    ours_s += Seconds(t0, t1);
    ref_s += Seconds(t2, t3);
    state.SetIterationTime(Seconds(t0, t1));
  }
  Report(state, ours_s, ref_s);
}

BENCHMARK(BM_AesEncrypt)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_AesDecrypt)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_GzipCompress)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_GzipDecompress)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace

// Keep freed 16 MiB buffers in the heap, as in a long-running process with a
// warm heap, so that both sides are timed without the first-touch page faults
// of fresh mappings (which cost more than the cipher itself on some VMs).
int main(int argc, char** argv) {
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 512 << 20);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
