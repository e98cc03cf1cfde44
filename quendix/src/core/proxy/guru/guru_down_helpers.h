#ifndef QUENDIX_SRC_CORE_PROXY_GURU_GURU_DOWN_HELPERS_H_
#define QUENDIX_SRC_CORE_PROXY_GURU_GURU_DOWN_HELPERS_H_

#include <cstdint>

#include "quendix/src/core/proxy/http_status.h"

namespace zq {
// Numbers and log helpers the download task's files share.
namespace guru_down {

constexpr int kSourceChunk = 2;
constexpr int kSourceRange = 1;
// Codes a range source is closed with: dropped by its owner, or reporting
// another file than the CDN's.
constexpr int kRangeDropped = -21;
constexpr int kRangeOtherSize = -20;

inline unsigned long long U(uint64_t v) { return static_cast<unsigned long long>(v); }
inline uint64_t Pos(int64_t v) { return v < 0 ? 0 : static_cast<uint64_t>(v); }

}  // namespace guru_down
}  // namespace zq

#endif  // QUENDIX_SRC_CORE_PROXY_GURU_GURU_DOWN_HELPERS_H_
