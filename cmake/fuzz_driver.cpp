// Stand-in for libFuzzer when the compiler has none: replays random and
// mutated inputs through the target. Seeded, so a failure can be replayed.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv) {
  const long runs = argc > 1 ? std::atol(argv[1]) : 10000;
  const unsigned seed = argc > 2 ? static_cast<unsigned>(std::atol(argv[2])) : 20261213u;
  std::printf("fuzz driver: %ld runs, seed %u\n", runs, seed);
  std::mt19937 rng(seed);
  std::vector<uint8_t> buf;
  for (long i = 0; i < runs; ++i) {
    // Mostly grow and mutate the previous input so structured prefixes survive.
    if (buf.empty() || rng() % 8 == 0) buf.assign(rng() % 64, 0);
    switch (rng() % 4) {
      case 0: buf.push_back(static_cast<uint8_t>(rng())); break;
      case 1: if (!buf.empty()) buf[rng() % buf.size()] = static_cast<uint8_t>(rng()); break;
      case 2: buf.insert(buf.end(), rng() % 16, static_cast<uint8_t>(rng())); break;
      default: if (buf.size() > 1) buf.resize(rng() % buf.size()); break;
    }
    if (buf.size() > 4096) buf.resize(64);
    LLVMFuzzerTestOneInput(buf.data(), buf.size());
  }
  std::printf("fuzz driver: done\n");
  return 0;
}
