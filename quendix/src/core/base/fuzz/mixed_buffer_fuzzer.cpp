// Random operation sequences against a MixedBuffer and its model: the input
// picks the way of working, storage, chunk size, file and range, then a list
// of writes (with duplicates), reads and range changes. Any disagreement with
// the model or the file aborts.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "quendix/src/core/base/block_pool.h"
#include "quendix/src/core/base/mixed_buffer.h"
#include "quendix/src/core/base/tests/mixed_buffer_harness.h"

namespace {

class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  // Reads past the end yield 0, so even a very short input gives a full setup.
  bool empty() const { return pos_ >= size_; }
  uint32_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  uint32_t Short() { return Byte() | (Byte() << 8); }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static zq::BlockPool pool;  // shared, as a Context's is between tasks
  Input in(data, size);
  const uint32_t kChunkSizes[] = {1, 2, 7, 64, 100, 1000, 4096, 20000};
  zq::test::HarnessSetup setup;
  // One byte sets several options. For 0x14: 20 % 3 picks way 2, bit 2 the link buffer, bit 4 the
  // larger cache limit, and bit 5, being clear, a known file size.
  const uint32_t shape = in.Byte();
  setup.way = static_cast<zq::test::Way>(shape % 3);
  setup.buffer_type = (shape >> 2) & 1 ? zq::MixedBuffer::kLinkBufferType : 0;
  setup.drop_mode = setup.way != zq::test::Way::kChunkSend && ((shape >> 3) & 1);
  setup.max_cache_bytes = (shape >> 4) & 1 ? 12801 + in.Short() : in.Short() % 12801;
  setup.file_size_known = !((shape >> 5) & 1);
  setup.chunk_size = kChunkSizes[in.Byte() % 8];
  // Never zero. The loop below then coarsens the chunks: 60000 bytes in chunks of 1 end up in
  // chunks of 256.
  const uint64_t file_size = 1 + in.Short() % 60000;
  while (file_size / setup.chunk_size > 256) setup.chunk_size *= 4;  // bounded work per input
  // The content comes from the input's own seed, so a failing input replays identically.
  const uint64_t seed = in.Short();
  std::mt19937_64 rng(seed);
  std::string file(file_size, '\0');
  for (auto& c : file) c = static_cast<char>(rng());
  zq::test::MixedBufferHarness h(std::move(file), setup, &pool);
  const uint64_t cs = setup.chunk_size;

  auto set_range = [&] {
    // Short() stays below 65536, so start is below file_size: 32768 on a 1000-byte file gives 500.
    uint64_t start = (static_cast<uint64_t>(in.Short()) * file_size) >> 16;
    // Restarts inside the held bytes; the comparison also keeps the modulus below from being zero.
    if (in.Byte() & 1 && h.recv() > h.first_held()) {
      start = h.first_held() + in.Short() % (h.recv() - h.first_held());
    }
    const uint32_t e = in.Short();
    // The end may pass the file's end by less than two chunks, or equal start. With file 1000,
    // start 500 and chunk 100 it stays below 1200.
    const uint64_t end = e & 1 ? zq::MixedBuffer::kOpenEnd : start + e % (file_size - start + 2 * cs);
    h.SetRange(start, end);
  };
  set_range();
  while (!in.empty() && h.ok()) {
    const uint32_t op = in.Byte();
    const uint64_t recv_chunk = h.recv() / cs;
    // The low three bits pick the operation, which leaves the high bits free for variants.
    switch (op % 8) {
      case 0:
      case 1: {
        const uint32_t a = in.Short();
        // Odd values write at or ahead of recv, leaving gaps; even ones write behind it for
        // duplicates, clamped to 0 because the subtraction is unsigned.
        const uint64_t offset = a & 1 ? h.recv() + (a >> 1) % (3 * cs + 1)
                                      : (h.recv() > (a >> 1) % (2 * cs) ? h.recv() - (a >> 1) % (2 * cs) : 0);
        h.Http(offset, in.Short() % (3 * cs + 2));
        break;
      }
      case 2:
      case 3: {
        uint64_t index = recv_chunk + in.Byte() % 6;
        if (op & 0x80) index = recv_chunk > 2 ? recv_chunk - 2 : 0;
        if (setup.way == zq::test::Way::kChunkSend) {
          const uint64_t first = h.range_start() / cs;
          const uint64_t last = (h.wanted_end() > 0 ? h.wanted_end() - 1 : 0) / cs;
          // Keeps the index between one chunk before the range and its last chunk: with first 10,
          // index 3 becomes 9.
          if (index > last) index = last;
          if (index + 1 < first) index = first - 1;
        }
        h.Chunk(static_cast<uint32_t>(index));
        break;
      }
      case 4:
      case 5:
        h.Read(op & 0x80 ? in.Short() % (2 * cs + 1) : 0, 1 + in.Short() % (3 * cs),
               static_cast<int>(in.Byte() % 4));
        break;
      case 6:
        h.ReadBehind(1 + in.Byte(), 1 + in.Short());
        break;
      default:
        // 0x47 finishes the range, 0x27 sets a new one and 0x07 does nothing.
        if (op & 0x40) {
          h.FinishRange(rng);
        } else if (op & 0x20) {
          set_range();
        }
        break;
    }
  }
  // Finishes the last range too, so a mismatch still pending there can show before the check.
  h.FinishRange(rng);
  if (!h.ok()) {
    std::fprintf(stderr, "mixed_buffer_fuzzer: %s\n", h.error().c_str());
    std::abort();
  }
  return 0;
}
