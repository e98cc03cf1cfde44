/*
 * Delivers the remainder of a segment answer after its session has moved on. HandOff takes the
 * responder from the session's writer and gives the new object to its owner; the constructor sends
 * what is already held and fetches the rest. CDN bytes are appended to rest_.pending by OnBody and
 * leave it through SendPending, which also pauses the CDN read when the bound is reached. Failures
 * come to OnError, which retries from the first byte not yet held, and every way out passes
 * through End, which asks the owner to release the object.
 */
#include "quendix/src/core/proxy/guru/running_segment.h"

#include <algorithm>
#include <utility>

#include "quendix/netlib/http/http_responder.h"
#include "quendix/netlib/log/logger.h"
#include "quendix/src/core/base/context.h"
#include "quendix/src/core/base/range_body.h"
#include "quendix/src/core/http/http_peer.h"
#include "quendix/src/core/http/range_head.h"
#include "quendix/src/core/proxy/play/play_numbers.h"

namespace zq {
namespace {

constexpr uint64_t kRunningSendPiece = 64 * 1024;

using play::U;

}  // namespace

bool RunningSegment::HandOff(const std::string& tag, Context* context, DetachedAnswers* owner,
                             PlayerWriter* writer, Rest rest) {
  const http::Responder* r = writer->responder();
  // These checks come before Release: on false the writer must still own its responder, since the
  // session then tries other ways to finish the answer.
  if (owner == nullptr || r == nullptr || r->state() != http::Responder::kHeadSent ||
      rest.offset > rest.last) {
    return false;
  }
  http::Responder* responder = writer->Release();
  owner->Adopt(std::make_unique<RunningSegment>(tag, context, owner, responder, std::move(rest)));
  return true;
}

RunningSegment::RunningSegment(const std::string& tag, Context* context, DetachedAnswers* owner,
                               http::Responder* responder, Rest rest)
    : tag_(tag + "[rest]"),
      owner_(owner),
      rest_(std::move(rest)),
      cdn_(tag_, context,
           CdnSource::Callbacks{[this](const RangeHead& h) { return OnHead(h); },
                                [this](const RangeBody& b) { return OnBody(b); },
                                [this] { OnDone(); }, [this](int code) { OnError(code); }}),
      writer_(tag_, context->event_base_,
              PlayerWriter::Callbacks{[this] { SendPending(); }, [this] { SendPending(); },
                                      [] { return false; }, [this](bool) { End(); },
                                      [this](int) { End(); }}) {
  retry_timer_.Init(context->event_base_, [this] { Fetch(); });
  // The player's own range would start at the old place; each read gets its range from the call to
  // Request in Fetch.
  rest_.headers.erase("Range");
  // Keep only the held bytes at and past the player's position.
  const uint64_t held_end = rest_.pending_offset + rest_.pending.size();
  // With pending_offset 1000, 500 bytes held and the player at 1200, the first 200 bytes go and
  // the next fetch starts at 1500. Outside 1000 to 1499 nothing held is of use and the fetch
  // starts at the player's offset.
  if (rest_.offset < rest_.pending_offset || rest_.offset >= held_end) {
    rest_.pending.clear();
  } else {
    rest_.pending.erase(0, static_cast<size_t>(rest_.offset - rest_.pending_offset));
  }
  rest_.pending_offset = rest_.offset;
  writer_.set_bound(rest_.bound);
  writer_.Attach(responder, 0);
  ZLOG(lm::kInfo, "%s next request came, this answer goes on from %llu to %llu.", tag_.c_str(),
       U(rest_.offset), U(rest_.last));
  SendPending();
  // Sending may already have ended the answer, and held bytes that reach the last one need no CDN
  // read.
  if (!ended_ && rest_.pending_offset + rest_.pending.size() <= rest_.last) Fetch();
}

RunningSegment::~RunningSegment() {
  retry_timer_.Stop();
  writer_.StopTimers();
  writer_.CloseOrLetFinish();
}

void RunningSegment::Fetch() {
  if (ended_) return;
  cdn_.Retire();
  cdn_.Prepare(rest_.url, rest_.http, rest_.headers);
  cdn_.mutable_peer()->expect_partial_ = false;
  // The head is out: every answer must be of the file it announced.
  cdn_.mutable_peer()->AssumeFileSize(rest_.total);
  // Starts behind the held bytes, not at the player's offset, so a retry fetches nothing twice.
  const int rc = cdn_.Request(rest_.pending_offset + rest_.pending.size(), rest_.last);
  if (rc != 0) OnError(rc);
}

int RunningSegment::OnHead(const RangeHead& head) {
  // A 206 of the asked range, or a 200 the peer cuts to it.
  if (head.status_code == 200 || head.status_code == 206) return 0;
  // Another status: a source error to retry, as for any other refused answer.
  ZLOG(lm::kError, "%s cdn status code: %d.", tag_.c_str(), head.status_code);
  cdn_.Retire();
  OnError(kPeerBadStatus);
  return -1;
}

int RunningSegment::OnBody(const RangeBody& body) {
  const uint64_t expected = rest_.pending_offset + rest_.pending.size();
  // Bytes are only appended, so a gap or an overlap would shift everything behind it in the
  // player's file.
  if (body.offset != expected) {
    ZLOG(lm::kError, "%s expect offset: %llu, got: %llu, close the answer.", tag_.c_str(),
         U(expected), U(body.offset));
    End();
    return -1;
  }
  rest_.pending.append(body.data, body.length);
  SendPending();
  // The writer may finish inside SendPending; -1 then tells the source that no more is wanted.
  return ended_ ? -1 : 0;
}

void RunningSegment::OnDone() {
  cdn_.Retire();
  // Sent without a size, the answer ends with the origin's body.
  const bool unsized = rest_.total == 0 && rest_.last == UINT64_MAX;
  const uint64_t received_end = rest_.pending_offset + rest_.pending.size();
  // After 5000 bytes from offset 0 the last byte is 4999. An empty body has no last byte, and 0 -
  // 1 would wrap.
  if (unsized && received_end > 0) rest_.last = received_end - 1;
  SendPending();
  if (unsized && !ended_ && rest_.offset == received_end) writer_.EndAfterLastByte();
}

void RunningSegment::OnError(int code) {
  cdn_.Retire();
  // With 2 retries the first two errors start the timer and the third ends the answer. The count
  // covers the whole answer and is not refilled by a successful read.
  if (rest_.retries-- > 0) {
    ZLOG(lm::kWarn, "%s cdn error: %d, retry.", tag_.c_str(), code);
    retry_timer_.Start(rest_.retry_delay_ms);
    return;
  }
  ZLOG(lm::kError, "%s cdn error: %d, no retry left, close the answer.", tag_.c_str(), code);
  End();
}

uint64_t RunningSegment::ReadPending(std::string* data, uint64_t offset, uint64_t want) const {
  if (offset < rest_.pending_offset) return 0;
  const uint64_t at = offset - rest_.pending_offset;
  if (at >= rest_.pending.size()) return 0;
  const uint64_t n = std::min<uint64_t>(want, rest_.pending.size() - at);
  data->assign(rest_.pending, static_cast<size_t>(at), static_cast<size_t>(n));
  return n;
}

void RunningSegment::SendPending() {
  if (ended_ || !writer_.has_player()) return;
  writer_.Send(&rest_.offset, rest_.last, kRunningSendPiece, true,
               [this](std::string* d, uint64_t o, uint64_t w) { return ReadPending(d, o, w); });
  if (ended_) return;  // the writer's finish ran inside Send
  // Sent bytes leave the front of pending and pending_offset moves by the same number, so that
  // pending[0] stays the byte at pending_offset.
  const uint64_t used = std::min<uint64_t>(rest_.offset - rest_.pending_offset, rest_.pending.size());
  rest_.pending.erase(0, static_cast<size_t>(used));
  rest_.pending_offset += used;
  cdn_.UpdatePause(rest_.pending.size() >= rest_.bound, rest_.pending.size(), rest_.bound);
}

void RunningSegment::End() {
  if (ended_) return;
  // Set first, because closing the writer may call back into End. Release comes last, as nothing
  // here may be touched once the owner lets go.
  ended_ = true;
  retry_timer_.Stop();
  cdn_.Retire();
  writer_.StopTimers();
  // An answer whose bytes are all queued finishes on its own.
  writer_.CloseOrLetFinish();
  owner_->Release(this);
}

}  // namespace zq
