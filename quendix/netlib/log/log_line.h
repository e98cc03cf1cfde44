#pragma once

#include <cstddef>

namespace lm {

// One formatted line. The text holds at most kMaxLineChars characters so a
// sink may put a line end at text[length] and a NUL at text[length + 1].
struct LogLine {
  static constexpr size_t kCapacity = 32768;
  static constexpr size_t kMaxLineChars = kCapacity - 2;

  char text[kCapacity];
  size_t length = 0;
};

}  // namespace lm
