#ifndef QUENDIX_SRC_CORE_PROXY_GURU_GURU_PLAY_HELPERS_H_
#define QUENDIX_SRC_CORE_PROXY_GURU_GURU_PLAY_HELPERS_H_

#include <strings.h>

#include <cstdint>
#include <string>

#include "quendix/netlib/log/header_for_log.h"
#include "quendix/netlib/log/url_for_log.h"
#include "quendix/src/core/http/range_task.h"
#include "quendix/src/core/proxy/http_status.h"
#include "quendix/src/core/swarm/chunk_task.h"

namespace zq {
// Numbers and log helpers the seekable task's files share.
namespace guru_play {

constexpr int kChunkIdle = 2;  // Ready: both source kinds share the numbers
constexpr int kChunkRequesting = 3;
constexpr int kSourceClosed = 4;
constexpr int kPeerTypeEdge = 1;
constexpr int kPeerTypeChunk = 2;
constexpr int kIpv6 = 2;

// Lengths want at least one byte.
inline uint64_t Positive(int64_t v) { return v < 1 ? 1 : static_cast<uint64_t>(v); }

// Settings are 64-bit signed; timers and lengths want non-negative values.
inline uint64_t NonNegative(int64_t v) { return v < 0 ? 0 : static_cast<uint64_t>(v); }

// Credentials show as their length only (in this task's own form), URL
// values (a fallback's Location is the origin URL) masked.
inline std::string LoggedValue(const std::string& name, const std::string& value) {
  switch (lm::HeaderKindForLog(name)) {
    case lm::HeaderForLogKind::kSecret: return "(" + std::to_string(value.size()) + " bytes)";
    case lm::HeaderForLogKind::kUrl:
    case lm::HeaderForLogKind::kPlain: break;
  }
  return lm::HeaderForLog(name, value);
}

inline int ChunkStatus(const ChunkTask* t) { return t ? static_cast<int>(t->status()) : -1; }
inline int RangeStatus(const RangeTask* t) { return t ? t->status_ : -1; }

}  // namespace guru_play
}  // namespace zq

#endif  // QUENDIX_SRC_CORE_PROXY_GURU_GURU_PLAY_HELPERS_H_
