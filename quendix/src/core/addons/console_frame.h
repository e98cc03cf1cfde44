#ifndef QUENDIX_SRC_CORE_ADDONS_CONSOLE_FRAME_H_
#define QUENDIX_SRC_CORE_ADDONS_CONSOLE_FRAME_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace zq {

// One log-stream frame, integers big-endian: 4 bytes text length + 1, 8 bytes
// sequence number, the text, a line feed.
constexpr size_t kConsoleFrameHeadBytes = 12;
// The length field counts the text and its line feed in 32 bits.
constexpr size_t kMaxConsoleFrameText = 0xfffffffeu;

// Appends the frame of one line to *out; false (nothing appended) when the
// text cannot be framed.
bool AppendConsoleFrame(std::string* out, uint64_t seq, const char* text, size_t size);

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_ADDONS_CONSOLE_FRAME_H_
