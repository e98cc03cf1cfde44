/*
 * Runs the reliable sender and receiver cores on the event loop, one shell for each direction. A
 * call or packet enters a core together with the current steady time, and the shell then arms a
 * timer for the moment the core next needs to run. Chunks and acks leave through Session::Send.
 * Readable and Writable go through zero-delay timers, so the application's handler runs after the
 * core has returned. That handler, or SetError, may destroy the shell, so nothing touches a member
 * after either call.
 */
#include "quendix/zqp/session_full.h"

#include <chrono>

#include "quendix/zqp/context_impl.h"
#include "quendix/zqp/io_socket.h"
#include "quendix/zqp/log.h"
#include "quendix/zqp/packet.h"
#include "quendix/zqp/random.h"
#include "quendix/zqp/result.h"

namespace zqp {
namespace {

// The statistics fields hold 32 bits while the core counts in 64. A count of 4294967301 is
// reported as 4294967295; a plain cast would show 5.
uint32_t Sat32(uint64_t v) { return v > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v); }

}  // namespace

uint64_t SteadyUs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// ---- Sender ---------------------------------------------------------------

SessionSndFull::SessionSndFull(Session* s) : session_(s) {
  core_.reset(new ReliableSender(
      SenderSettings::FromConfig(), Random::Default(), s->mutable_rtt(), s->Tag(),
      [s](Chunk& c) { return s->Send(&c); }, SteadyUs()));
  core_->set_clock(SteadyUs);
  if (event_base* base = s->context()->GetEventBase()) {
    timer_.Init(base, [this] { OnTimer(); });
    writable_.Init(base, [this] {
      // The session may have closed between posting this callback and running it.
      if (session_->state() == kStateClosed) return;
      session_->Signal(Connection::kWritable);  // may delete this
    });
  }
}

SessionSndFull::~SessionSndFull() {
  // Both callbacks capture this, so neither may fire once the object is gone.
  timer_.Stop();
  writable_.Stop();
}

int SessionSndFull::Rearm() {
  int r = 0;
  uint64_t due = core_->NextDeadline();
  // Most acks leave the deadline where it was: the timer stays as armed.
  if (due == ReliableSender::kNever) {
    // If armed_due_ is already kNever there is nothing to stop.
    if (armed_due_ != due) r = timer_.Stop();
  } else if (due != armed_due_) {
    uint64_t now = SteadyUs();
    // A deadline already past must run at once. With due 5000 and now 5200 the unsigned difference
    // would wrap to a huge delay, so 0 is used.
    r = timer_.Start(due > now ? due - now : 0);
  }
  // After a failed start nothing is recorded as armed, so the next Rearm with a real deadline
  // tries again.
  armed_due_ = r < 0 ? ReliableSender::kNever : due;
  if (core_->TakeWritable() && writable_.Start(0) < 0) r = -1;
  return r < 0 ? kTimerFailed : 0;
}

void SessionSndFull::OnTimer() {
  // The timer has fired and is no longer armed. Without this, a core that asked for the same
  // deadline again would look served and never be run.
  armed_due_ = ReliableSender::kNever;
  {
    // The chunks of one timer run leave in as few system calls as they can.
    socket::SendBatch batch(session_->route());
    // The inner scope ends the batch before Rearm, since a failure there may destroy the session.
    core_->OnTimer(SteadyUs());
  }
  if (Rearm() < 0) session_->SetError(kTimerFailed);  // may delete this
}

int SessionSndFull::Write(const void* data, size_t size) {
  int r = core_->Write(data, size, SteadyUs());
  if (r < 0) return r;
  // Accepted data can bring the core's next deadline forward.
  return Rearm();
}

int SessionSndFull::OnPacket(const PacketMeta& meta, const proto::Header& header) {
  proto::PayloadDataAck ack;
  // The type is tested first, so the bytes of another payload are never decoded as an ack.
  if (header.type() != proto::kDataAck || ack.Decode(header.payload, header.length()) != 0) {
    ZQP_LOG(lm::kError, "%s failed to decode ack %s from %s", session_->Tag().c_str(),
            header.Describe().c_str(), Session::Origin(meta).c_str());
    return kBadPayload;
  }
  if (LogEnabled(lm::kDebug)) {
    ZQP_LOG(lm::kDebug, "%s %s <- %s", session_->Tag().c_str(), ack.Describe().c_str(),
            Session::Origin(meta).c_str());
  }
  // An ack can move the deadline and free buffer space; Rearm deals with both.
  core_->OnAck(ack, SteadyUs());
  if (Rearm() < 0) {
    session_->SetError(kTimerFailed);
    return kTimerFailed;
  }
  return 0;
}

int SessionSndFull::Option(int id, int value) { return core_->Option(id, value); }

void SessionSndFull::GetStats(ConnectionStats* stats) {
  stats->snd_nxt = Sat32(core_->cc().snd_nxt);
  stats->rtx = Sat32(core_->cc().rtx);
}

// ---- Receiver -------------------------------------------------------------

SessionRcvFull::SessionRcvFull(Session* s) : session_(s), core_(ReceiverSettings::FromConfig()) {
  if (event_base* base = s->context()->GetEventBase()) {
    ack_timer_.Init(base, [this] { SendAck(); });
    readable_.Init(base, [this] {
      // Cleared before the signal, because this object may not exist after it and because packets
      // that arrive later need a fresh Readable.
      readable_pending_ = false;
      if (session_->state() == kStateClosed) return;
      session_->Signal(Connection::kReadable);  // may delete this
    });
  }
}

SessionRcvFull::~SessionRcvFull() {
  ack_timer_.Stop();
  readable_.Stop();
}

int SessionRcvFull::Read(void* buffer, size_t size) { return core_.Read(buffer, size); }

int SessionRcvFull::Option(int id, int value) { return core_.Option(id, value); }

int SessionRcvFull::RearmAck() {
  // A delayed ack keeps its deadline for the whole flight it covers: the
  // timer is armed when the deadline is set or moves, not per packet.
  uint64_t due = core_.ack_due();
  if (due == ReliableReceiver::kNever || due == armed_ack_due_) return 0;
  uint64_t now = SteadyUs();
  if (ack_timer_.Start(due > now ? due - now : 0) < 0) return kTimerFailed;
  // Recorded only once the start has succeeded, so after a failure the next packet tries again.
  armed_ack_due_ = due;
  return 0;
}

int SessionRcvFull::OnPacket(const PacketMeta& meta, const proto::Header& header) {
  if (header.type() != proto::kData) {
    ZQP_LOG(lm::kError, "%s invalid data %s <- %s", session_->Tag().c_str(),
            header.Describe().c_str(), Session::Origin(meta).c_str());
    return kUnexpected;
  }
  // The nothrow form turns lack of memory into a null pointer, which ends in a session error
  // instead of an exception inside the loop.
  std::unique_ptr<proto::PayloadData> p(new (std::nothrow) proto::PayloadData());
  if (!p) {
    session_->SetError(kNoSession);
    return kNoSession;
  }
  if (p->Decode(header.payload, header.length()) != 0) return kBadPayload;
  if (LogEnabled(lm::kDebug)) {
    ZQP_LOG(lm::kDebug, "%s %s <- %s", session_->Tag().c_str(), p->Describe().c_str(),
            Session::Origin(meta).c_str());
  }
  // The core takes ownership here and p is empty afterwards, so any logging of the payload has to
  // come before.
  core_.OnData(std::move(p), SteadyUs());
  RearmAck();
  // One Readable per loop turn however many packets the turn brings.
  if (!readable_pending_) {
    if (readable_.Start(0) < 0) {
      session_->SetError(kTimerFailed);
      return kTimerFailed;
    }
    readable_pending_ = true;
  }
  return 0;
}

void SessionRcvFull::SendAck() {
  ack_timer_.Stop();
  // Forgets the old deadline so that the next packet needing an ack arms the timer anew.
  armed_ack_due_ = ReliableReceiver::kNever;
  core_.BuildAck(SteadyUs(), &ack_);
  if (session_->Send(&ack_) < 0) {
    ZQP_LOG(lm::kError, "%s failed to send %s", session_->Tag().c_str(), ack_.Describe().c_str());
    session_->SetError(kTimerFailed);  // may delete this
  }
}

}  // namespace zqp
