/*
 * Writes one info line about a received body and how many of its bytes were saved or wasted.
 */
#include "quendix/src/core/proxy/play/buffered_body_log.h"

#include "quendix/netlib/log/logger.h"
#include "quendix/src/core/base/range_body.h"

namespace zq {

void LogBufferedBody(const std::string& tag, const char* callback, const RangeBody& body,
                     uint64_t saved, uint64_t wasted, uint64_t recv_offset) {
  // In the text, "recv offset" is where the body starts, while "down offset" is the recv_offset
  // argument. The casts match the format whatever the platform's 64-bit types are.
  ZLOG(lm::kInfo,
       "%s %s, recv offset:%llu, body size:%lld, ordered saved:%llu, wasted:%llu, down "
       "offset:%llu",
       tag.c_str(), callback, static_cast<unsigned long long>(body.offset),
       static_cast<long long>(body.length), static_cast<unsigned long long>(saved),
       static_cast<unsigned long long>(wasted), static_cast<unsigned long long>(recv_offset));
}

}  // namespace zq
