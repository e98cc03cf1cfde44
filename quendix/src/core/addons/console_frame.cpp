/*
 * Appends a log line to a byte buffer as one self-delimiting frame.
 */
#include "quendix/src/core/addons/console_frame.h"

namespace zq {

bool AppendConsoleFrame(std::string* out, uint64_t seq, const char* text, size_t size) {
  if (size > kMaxConsoleFrameText) return false;
  const uint32_t length = static_cast<uint32_t>(size + 1);
  char head[kConsoleFrameHeadBytes];
  // The shifts take the highest byte first: text "abc" with seq 258 gives 0 0 0 4, then six zeros,
  // 1 and 2, 16 bytes in all with the line feed.
  for (int i = 0; i < 4; ++i) head[i] = static_cast<char>(length >> (24 - 8 * i));
  for (int i = 0; i < 8; ++i) head[4 + i] = static_cast<char>(seq >> (56 - 8 * i));
  out->reserve(out->size() + kConsoleFrameHeadBytes + size + 1);
  out->append(head, kConsoleFrameHeadBytes);
  out->append(text, size);
  out->push_back('\n');
  return true;
}

}  // namespace zq
