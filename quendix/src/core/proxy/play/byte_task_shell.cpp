#include "quendix/src/core/proxy/play/byte_task_shell.h"

#include <algorithm>
#include <utility>

#include "quendix/netlib/log/logger.h"
#include "quendix/src/core/base/context.h"
#include "quendix/src/core/base/mixed_buffer.h"
#include "quendix/src/core/base/range_body.h"

namespace zq {

ByteTaskShell::ByteTaskShell(const TaskArgs& args, TaskKind kind, std::string tag,
                             int32_t task_type, const PlayTaskCodes& codes, uint32_t chunk_size,
                             int cdn_done_level)
    : PlayTaskShell(args, kind, std::move(tag), task_type, codes, chunk_size),
      cdn_done_level_(cdn_done_level) {
  event_base* base = context_->event_base_;
  fail_timer_.Init(base, [this] { FailRequest(); });
  cdn_timer_.Init(base, [this] { TryCdn(); });
}

void ByteTaskShell::TryCdn() {
  ZLOG(lm::kInfo, "%s try cdn", tag_.c_str());
  RequestCdnRange();
}

int ByteTaskShell::OnCdnBody(const RangeBody& body) {
  SaveCdnBody(body, CdnShift());
  return 0;
}

size_t ByteTaskShell::CdnBodyTarget(uint64_t offset, char** out, uint64_t left) {
  // No further than the bound: a TLS source then reads no further from its
  // socket either, so a paused download holds no more than a record past it.
  return buffer_->WritableAt(offset + CdnShift(), out, std::min(left, room_to_bound()));
}

void ByteTaskShell::OnCdnDone() {
  ZLOG(cdn_done_level_, "%s cdn down", tag_.c_str());
  RequestCdnRange();
}

void ByteTaskShell::OnCdnError(int code) {
  uint64_t delay_ms = 0;
  if (RetireCdnForRetry(code, &delay_ms)) {
    cdn_timer_.Start(delay_ms);
  } else {
    fail_timer_.Start(0);
  }
}

}  // namespace zq
