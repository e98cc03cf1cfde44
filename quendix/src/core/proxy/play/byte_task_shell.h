#ifndef QUENDIX_SRC_CORE_PROXY_PLAY_BYTE_TASK_SHELL_H_
#define QUENDIX_SRC_CORE_PROXY_PLAY_BYTE_TASK_SHELL_H_

#include <cstdint>
#include <string>

#include "quendix/netlib/event/event_timer.h"
#include "quendix/src/core/proxy/play/play_task_shell.h"

namespace zq {

struct RangeBody;
struct TaskArgs;

// What the two byte tasks (default and package) share on top of the play
// shell: their CDN road's callbacks. A body is saved at the task's offset
// into its buffer; a finished range is followed by the next one; a failure
// is retried on the CDN timer after the budget's delay, or, with the budget
// spent, the request fails on the fail timer. Each task keeps what its next
// CDN range is (RequestCdnRange) and where a CDN body lands (CdnShift).
//
// Owned by the ProxyManager like every task. Network thread only.
class ByteTaskShell : public PlayTaskShell {
 protected:
  // cdn_done_level: the level of the line that logs a finished CDN range.
  ByteTaskShell(const TaskArgs& args, TaskKind kind, std::string tag, int32_t task_type,
                const PlayTaskCodes& codes, uint32_t chunk_size, int cdn_done_level);

  // The task's CDN policy.
  // Asks the CDN for the next range unless the download is complete, the
  // peer busy or the player at its bound; the bytes asked, 0 for none.
  virtual uint64_t RequestCdnRange() = 0;
  // Where a CDN body's file offset lies in the task's buffer.
  virtual uint64_t CdnShift() const { return 0; }

  // Runs TryCdn: the next CDN range, or its retry after a failure.
  EventTimer cdn_timer_;
  // Runs FailRequest: the request ends with error_code_.
  EventTimer fail_timer_;

 private:
  // PlayTaskShell
  int OnCdnBody(const RangeBody& body) final;
  // The buffer's end when the body continues it: the bytes are then read
  // where the player's reads take them from.
  size_t CdnBodyTarget(uint64_t offset, char** out, uint64_t left) final;
  void OnCdnDone() final;
  void OnCdnError(int code) final;

  void TryCdn();

  const int cdn_done_level_;
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_PROXY_PLAY_BYTE_TASK_SHELL_H_
