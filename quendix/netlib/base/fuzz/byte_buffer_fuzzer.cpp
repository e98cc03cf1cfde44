// Drives a ByteBuffer with operations decoded from the input and checks it
// against a std::string after every step.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "quendix/netlib/base/byte_buffer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zq::ByteBuffer buffer;
  std::string model;
  std::vector<uint8_t> scratch;
  // Each step takes three bytes: operation, then length, high byte first. Bytes 3, 1, 2 append 258
  // bytes of value 1. One or two bytes left over are ignored.
  for (size_t i = 0; i + 2 < size; i += 3) {
    size_t n = static_cast<size_t>(data[i + 1]) << 8 | data[i + 2];
    switch (data[i] % 3) {
      case 0:
        scratch.assign(n, data[i + 1]);
        if (buffer.Append(scratch.data(), n) != static_cast<int>(n)) __builtin_trap();
        model.append(reinterpret_cast<char*>(scratch.data()), n);
        break;
      case 1: {
        // The extra byte keeps the pointer non-null when n is 0.
        scratch.resize(n + 1);
        int got = buffer.Read(scratch.data(), n);
        // A read longer than the contents must return just what is there.
        size_t want = n < model.size() ? n : model.size();
        if (got != static_cast<int>(want) || memcmp(scratch.data(), model.data(), want) != 0) {
          __builtin_trap();
        }
        model.erase(0, want);
        break;
      }
      default:
        // Consume is all or nothing: asking for too much must fail, and the checks below then
        // prove that nothing was removed.
        if (buffer.Consume(n) != (n <= model.size())) __builtin_trap();
        if (n <= model.size()) model.erase(0, n);
        break;
    }
    // The unread bytes must also end within the allocated capacity.
    if (buffer.size() != model.size() || buffer.read_offset() + buffer.size() > buffer.capacity()) {
      __builtin_trap();
    }
    if (!model.empty() && memcmp(buffer.ReadBegin(), model.data(), model.size()) != 0) __builtin_trap();
  }
  return 0;
}
