#ifndef QUENDIX_SRC_CORE_PROXY_PLAY_BUFFERED_BODY_LOG_H_
#define QUENDIX_SRC_CORE_PROXY_PLAY_BUFFERED_BODY_LOG_H_

#include <cstdint>
#include <string>

namespace zq {

struct RangeBody;

// The line a task logs for a range body written into its MixedBuffer:
// `callback` names the source's callback ("OnCdnBody", "OnRangeBody"), saved
// and wasted are what the write kept in order and dropped, recv_offset the
// buffer's receive offset after it. One call site keeps the text the same
// for every task that reads logs by it.
void LogBufferedBody(const std::string& tag, const char* callback, const RangeBody& body,
                     uint64_t saved, uint64_t wasted, uint64_t recv_offset);

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_PROXY_PLAY_BUFFERED_BODY_LOG_H_
