#ifndef QUENDIX_SRC_CORE_PROXY_GURU_RUNNING_SEGMENT_H_
#define QUENDIX_SRC_CORE_PROXY_GURU_RUNNING_SEGMENT_H_

#include <cstdint>
#include <memory>
#include <string>

#include "quendix/netlib/event/event_timer.h"
#include "quendix/netlib/http/header_map.h"
#include "quendix/src/core/proxy/detached_answers.h"
#include "quendix/src/core/proxy/play/cdn_source.h"
#include "quendix/src/core/proxy/play/player_writer.h"

namespace zq {

class Context;
class HttpConfig;
struct RangeBody;
struct RangeHead;

// The rest of a segment answer whose HLS or DASH session took the player's
// next request. Players (ffmpeg among them) open the next segment while they
// still read the current one, so the answer keeps the player's connection
// and a CDN read of its own until its last byte is delivered or the player
// goes away. Like the session, it holds at most `bound` CDN bytes beside the
// `bound` queued on the connection, and pauses its CDN read in between; each
// answer reads on its own connection, so several share the CDN as equals.
//
// Owned by the ProxyManager's DetachedAnswers, which it asks to release it
// when it ends. Network thread only.
class RunningSegment : public DetachedAnswer {
 public:
  struct Rest {
    std::string url;             // the segment's origin URL
    HeaderMap headers;           // the player's request headers
    std::shared_ptr<HttpConfig> http;
    uint64_t offset = 0;         // next byte for the player
    uint64_t last = 0;           // last byte of the answer
    uint64_t total = 0;          // the size its head announced; 0: unknown
    std::string pending;         // CDN bytes held for the player
    uint64_t pending_offset = 0;  // offset of pending[0]
    uint64_t bound = 1;
    int32_t retries = 0;         // CDN failures tolerated
    uint64_t retry_delay_ms = 0;
  };

  // Takes over writer's responder when its answer is under way (head sent,
  // not ended) and hands the rest to a RunningSegment in owner; false (and
  // nothing done) otherwise.
  static bool HandOff(const std::string& tag, Context* context, DetachedAnswers* owner,
                      PlayerWriter* writer, Rest rest);

  RunningSegment(const std::string& tag, Context* context, DetachedAnswers* owner,
                 http::Responder* responder, Rest rest);
  ~RunningSegment() override;

 private:
  void Fetch();
  int OnHead(const RangeHead& head);
  int OnBody(const RangeBody& body);
  void OnDone();
  void OnError(int code);
  void SendPending();
  uint64_t ReadPending(std::string* data, uint64_t offset, uint64_t want) const;
  // May delete this (on the next turn).
  void End();

  std::string tag_;
  DetachedAnswers* owner_;  // not owned; owns this
  Rest rest_;
  bool ended_ = false;
  CdnSource cdn_;
  PlayerWriter writer_;
  EventTimer retry_timer_;
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_PROXY_GURU_RUNNING_SEGMENT_H_
