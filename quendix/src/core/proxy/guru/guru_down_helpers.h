#ifndef QUENDIX_SRC_CORE_PROXY_GURU_GURU_DOWN_HELPERS_H_
#define QUENDIX_SRC_CORE_PROXY_GURU_GURU_DOWN_HELPERS_H_

#include <cstdint>

#include "quendix/src/core/proxy/http_status.h"

namespace zq {
// Numbers the download task's files share.
namespace guru_down {

constexpr int kSourceChunk = 2;
constexpr int kSourceRange = 1;
// Codes a range source is closed with: dropped by its owner, or reporting
// another file than the CDN's.
constexpr int kRangeDropped = -21;
constexpr int kRangeOtherSize = -20;

}  // namespace guru_down
}  // namespace zq

#endif  // QUENDIX_SRC_CORE_PROXY_GURU_GURU_DOWN_HELPERS_H_
