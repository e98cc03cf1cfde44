/*
 * Write cuts messages into snd_buf_, and the send timer moves chunks from there to in_flight_ as
 * far as CanSend allows, after resending what lost_ names. OnAck releases chunks from in_flight_,
 * feeds the round trip and rate to the controller and pacer, looks for losses and restarts
 * sending. Nothing is sent from Write or OnAck directly: they set send_due_, and OnTimer does the
 * work, so the owner must consult NextDeadline after each call. now_ is the shared time behind the
 * relative deadlines, so OnTimer and OnAck set it first.
 */
#include "quendix/zqp/reliable_sender.h"

#include <algorithm>

#include "quendix/zqp/config.h"
#include "quendix/zqp/connection.h"
#include "quendix/zqp/log.h"
#include "quendix/zqp/random.h"
#include "quendix/zqp/result.h"
#include "quendix/zqp/rtt_stats.h"

namespace zqp {
namespace {

unsigned long long SenderUll(uint64_t v) { return static_cast<unsigned long long>(v); }

// Stops at UINT64_MAX, which equals kNever, so a huge delay means no deadline rather than one
// wrapped into the past.
uint64_t SatAdd(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

}  // namespace

SenderSettings SenderSettings::FromConfig() {
  const Config& c = Config::Instance();
  SenderSettings s;
  s.max_payload = c.GetMaxPayload();
  s.flow_snd_buf = c.GetFlowSndBuf();
  s.write_again = c.GetWriteAgain();
  s.pace_burst = c.GetPaceBurst();
  s.max_rate = c.GetMaxRate();
  s.pace_itv_us = c.GetPaceItv();
  s.init_pto_ms = c.GetInitPTO();
  s.max_pto_ms = c.GetMaxPTO();
  s.dack_to_ms = c.GetDAckTO();
  s.granularity_ms = c.GetGranularity();
  s.pkt_reorder_thresh = c.GetPktReorderThresh();
  // The controller's segment size is the chunk size limit, so windows computed in mss match what
  // Write cuts.
  s.cc.mss = c.GetMaxPayload();
  s.cc.init_wnd = c.GetInitWnd();
  s.cc.min_wnd = c.GetMinWnd();
  s.cc.min_rate = c.GetMinRate();
  s.cc.cong_wnd_mode = static_cast<uint32_t>(c.GetCongWndMode());
  return s;
}

// The pacer is built from name_ because the parameter has been moved from by then; this relies on
// name_ being declared before pacer_. Burst and credit cap are packets turned into bytes: 10
// packets of 1337 give 13370.
ReliableSender::ReliableSender(const SenderSettings& s, Random& random, RttStats* rtt,
                               std::string name, Transmitter transmit, uint64_t now_us)
    : settings_(s),
      rtt_(rtt),
      name_(std::move(name)),
      transmit_(std::move(transmit)),
      pacer_(name_),
      cc_(new cc::BBRv1(s.cc, random, now_us)),
      pto_(s.init_pto_ms, s.max_pto_ms, s.dack_to_ms, s.granularity_ms),
      now_(now_us) {
  pacer_.SetBurst(s.pace_burst * s.max_payload);
  pacer_.SetMaxRate(s.max_rate);
  pacer_.SetInterval(s.pace_itv_us);
  pacer_.SetCreditCap(s.pace_burst * s.max_payload);
}

const char* ReliableSender::LimitName(Limit l) {
  static const char* const kNames[kLimitCount] = {"none", "rcvbuf", "cwnd", "pacer", "sndbuf",
                                                  "socket"};
  return l < kLimitCount ? kNames[l] : "?";
}

void ReliableSender::AccountLimit(uint64_t now_us) {
  // The elapsed time belongs to the limit chosen at the previous event, so it is booked before
  // limit_ is chosen anew. A limit_since_ of 0 means there was no earlier event.
  if (limit_since_ != 0 && now_us > limit_since_) limited_us_[limit_] += now_us - limit_since_;
  limit_since_ = now_us;
  if (snd_buf_.empty() && lost_.empty()) {
    limit_ = write_blocked_ ? kLimitSndBuf : kLimitNone;
  } else {
    // last_block_ and Limit number things differently: a failed transmit is 4 in one and 5 in the
    // other, where 4 is the send buffer.
    static const Limit kByBlock[] = {kLimitNone, kLimitRcvBuf, kLimitWindow, kLimitPacer,
                                     kLimitSocket};
    limit_ = last_block_ >= 0 && last_block_ <= 4 ? kByBlock[last_block_] : kLimitNone;
  }
}

int ReliableSender::Write(const void* data, size_t size, uint64_t now_us) {
  AccountLimit(now_us);
  if (!data || size == 0) return kBadArgument;
  // A message larger than the whole send buffer can never be taken; waiting
  // for Writable would wait forever.
  if (size > settings_.flow_snd_buf) return kBadArgument;
  CcState& st = cc_->state();
  // Unacknowledged bytes keep their room in the send buffer. With 262144 allowed and 262000
  // outstanding, a message of 1000 is refused whole.
  if (settings_.flow_snd_buf < size + st.Unacked()) {
    write_blocked_ = true;
    ++blocked_by_sndbuf_;
    AccountLimit(now_us);
    return kSendBufferFull;
  }
  // Must come before the new bytes are buffered and counted in write_bytes, so the check sees the
  // state before this write.
  st.CheckAppLimited();
  int r = snd_buf_.Write(static_cast<const uint8_t*>(data), size, settings_.max_payload);
  if (r < 0) {
    ZQP_LOG(lm::kError, "%s failed to write %zu bytes with err %d", name_.c_str(), size, r);
    return r;
  }
  if (LogEnabled(lm::kDebug)) {
    ZQP_LOG(lm::kDebug, "%s %s write %zu bytes successfully", name_.c_str(),
            snd_buf_.Describe().c_str(), size);
  }
  st.write_bytes += size;
  // A send already scheduled keeps its time, so writing cannot cut a pacer wait short. now_us is
  // used because Write does not refresh now_.
  if (send_due_ == kNever) send_due_ = now_us;
  AccountLimit(now_us);
  return 0;
}

uint64_t ReliableSender::NextDeadline() const {
  return std::min(send_due_, std::min(pto_due_, rack_due_));
}

bool ReliableSender::TakeWritable() {
  bool w = writable_;
  writable_ = false;
  return w;
}

// The order matters: both loss checks come before the send step, so a chunk they mark can go out
// in this same run when no later send was already scheduled.
void ReliableSender::OnTimer(uint64_t now_us) {
  now_ = now_us;
  if (rack_due_ <= now_us) {
    // Cleared first, since the detector may set a new deadline.
    rack_due_ = kNever;
    DetectLossByRack(now_us);
  }
  if (pto_due_ <= now_us) {
    // Decided on the next run, which the shell makes a loop turn later,
    // after reading the socket: a process that was not scheduled for a
    // while wakes with this timer due and the acks that would have moved it
    // already queued; those are taken first.
    if (pto_checked_ == pto_due_) {
      pto_due_ = kNever;
      OnProbeTimeout();
    } else {
      // pto_due_ stays where it is, so NextDeadline still asks for a run. If it was 5000 and an
      // ack moves it to 9000 meanwhile, the two values differ and no probe timeout fires.
      pto_checked_ = pto_due_;
    }
  }
  if (send_due_ <= now_us) {
    send_due_ = kNever;
    OnSendTimer();
  }
  // now_ rather than now_us: CanSend may have moved it forward from the clock.
  AccountLimit(now_);
}

int ReliableSender::Option(int id, int value) {
  switch (id) {
    case Connection::kOptInitWnd: cc_->state().SetInitWnd(static_cast<uint64_t>(value)); return 0;
    case Connection::kOptCwndMode: cc_->state().cong_wnd_mode = value & 0xff; return 0;
    case Connection::kOptMaxRate: pacer_.SetMaxRate(static_cast<uint64_t>(value)); return 0;
    default: return kBadArgument;
  }
}

void ReliableSender::StartSendTimer(uint64_t delay_us) {
  if (send_due_ != kNever) return;
  send_due_ = SatAdd(now_, delay_us);
}

void ReliableSender::ArmPto() { pto_due_ = SatAdd(now_, pto_.Timeout() * 1000); }

bool ReliableSender::CanSend(Chunk& c) {
  // A peer_flow_ of 0 means no ack has set a limit yet, so sending is allowed.
  if (peer_flow_ != 0 && peer_flow_ < c.seq) {
    last_block_ = 1;
    ++blocked_by_flow_;
    return false;
  }
  if (!cc_->state().CanSend(c.size(), c.offset)) {
    // No timer is armed here or for the flow window: it takes an ack to open them, and OnAck
    // schedules the next send.
    last_block_ = 2;
    ++blocked_by_cwnd_;
    return false;
  }
  // The maximum keeps now_ from stepping back behind the event being handled.
  if (clock_) now_ = std::max(now_, clock_());
  uint64_t wait = pacer_.PassUs(c.size(), now_);
  if (wait == 0) return true;
  last_block_ = 3;
  ++blocked_by_pacer_;
  StartSendTimer(wait);
  return false;
}

int ReliableSender::Transmit(const std::shared_ptr<Chunk>& c) {
  CcState& st = cc_->state();
  if (st.Pipe() == 0) cc_->OnTxStart(0, now_);
  if (c->send_time != 0) {
    // Adds one to the retransmission count in the high four bits and keeps the low four: 5 becomes
    // 21. The peer echoes the flags, which lets OnAcked tell transmissions of the same seq apart.
    c->flags = static_cast<uint8_t>(c->flags + 16);
  } else if ((snd_buf_.size() == 1 && snd_buf_.front() == c) ||
             st.WindowFull(c->offset, c->size())) {
    c->flags |= 4;  // asks the peer for an immediate acknowledgement
  }
  // On failure send_time is not touched and the callers leave the chunk in its queue for a later
  // attempt.
  int r = transmit_(*c);
  if (r < 0) {
    last_block_ = 4;
    return r;
  }
  ArmPto();
  c->send_time = now_;
  st.OnSent(c.get());
  if (LogEnabled(lm::kDebug)) {
    ZQP_LOG(lm::kDebug, "%s %s + %u", name_.c_str(), st.Describe().c_str(), c->seq);
  }
  return 0;
}

bool ReliableSender::SendNew() {
  while (!snd_buf_.empty()) {
    std::shared_ptr<Chunk> c = snd_buf_.front();
    if (!CanSend(*c) || Transmit(c) < 0) return false;
    in_flight_.emplace(c->seq, c);
    // Popped only after Transmit, which compares the chunk with the front of snd_buf_ to see
    // whether it is the last one waiting.
    snd_buf_.pop_front();
  }
  return true;
}

bool ReliableSender::RetransmitLost() {
  while (!lost_.empty()) {
    auto it = lost_.begin();
    // lost_ holds weak pointers, and OnAck drops the owning one. A chunk acknowledged while it
    // waited here therefore no longer locks and is skipped instead of being sent again.
    std::shared_ptr<Chunk> c = it->second.lock();
    if (!c) {
      lost_.erase(it);
      continue;
    }
    if (!CanSend(*c) || Transmit(c) < 0) return false;
    lost_.erase(it);
  }
  return true;
}

void ReliableSender::OnSendTimer() {
  last_block_ = 0;
  // Lost chunks go before new ones, and a block in the first step stops the second. Only when both
  // queues drain while a writer waits does the send buffer count as the bottleneck.
  if (RetransmitLost() && SendNew() && write_blocked_) ++starved_by_sndbuf_;
}

void ReliableSender::MarkLost(const std::shared_ptr<Chunk>& c) {
  StartSendTimer(0);
  cc_->state().OnLost(c.get());
  lost_.emplace(c->seq, c);
  if (LogEnabled(lm::kDebug)) {
    ZQP_LOG(lm::kDebug, "%s %s x %u", name_.c_str(), cc_->state().Describe().c_str(), c->seq);
  }
}

void ReliableSender::SetCaState(uint32_t ca) {
  cc_->state().ca = ca;
  cc_->SetCaState(ca);
}

void ReliableSender::EnterRecovery() {
  CcState& st = cc_->state();
  if (st.ca == kCaRecovery) return;
  // Coming from Loss, the window saved earlier and high_seq are kept.
  if (st.ca == kCaOpen) {
    cc_->SaveCwnd();
    st.high_seq = st.snd_nxt;
  }
  ++recoveries_;
  SetCaState(kCaRecovery);
  ZQP_LOG(lm::kDebug, "%s enter Recovery", name_.c_str());
}

void ReliableSender::EnterLoss() {
  CcState& st = cc_->state();
  // Saved only from Open, so a second timeout in a row does not store the already reduced window
  // over the good one.
  if (st.ca == kCaOpen) cc_->SaveCwnd();
  st.high_seq = st.snd_nxt;
  // Leaves room for one more segment beyond what is in flight: 13370 bytes in flight and an mss of
  // 1337 give 14707.
  st.SetCwnd(st.Pipe() + st.mss);
  SetCaState(kCaLoss);
  ZQP_LOG(lm::kDebug, "%s enter Loss", name_.c_str());
}

void ReliableSender::EnterOpen() {
  CcState& st = cc_->state();
  // The episode lasts until everything sent before high_seq was recorded is acknowledged.
  if (st.ca == kCaOpen || st.snd_una < st.high_seq) return;
  SetCaState(kCaOpen);
  ZQP_LOG(lm::kDebug, "%s enter Open", name_.c_str());
}

void ReliableSender::DetectLossByTsn() {
  if (settings_.pkt_reorder_thresh <= 0) return;
  uint32_t thresh = static_cast<uint32_t>(settings_.pkt_reorder_thresh);
  const CcState& st = cc_->state();
  // Keeps the unsigned subtraction below from wrapping.
  if (st.max_rcv_tsn <= thresh) return;
  uint32_t limit = st.max_rcv_tsn - thresh;
  bool marked = false;
  for (auto& kv : in_flight_) {
    Chunk& c = *kv.second;
    // With the highest acknowledged tsn at 10 and a threshold of 3, the limit is 7: chunks with
    // tsn 7 or lower are lost. Those already in lost_ are skipped so that they are not counted
    // twice.
    if (lost_.count(kv.first) || c.tsn > limit) continue;
    ZQP_LOG(lm::kDebug, "%s TSN mark seq %u[%u] as lost", name_.c_str(), c.seq, c.tsn);
    MarkLost(kv.second);
    marked = true;
  }
  if (marked) EnterRecovery();
}

void ReliableSender::DetectLossByRack(uint64_t now_us) {
  if (rtt_->latest == 0) return;
  // The slack for reordering. With a smoothed round trip of 42000, a minimum of 36000 and a latest
  // of 40000, it is 9000, and a chunk sent at 100000 is lost from 149000 on.
  uint64_t window = std::min(rtt_->smoothed, rtt_->min / 4);
  uint64_t wait = 0;
  bool marked = false;
  for (auto& kv : in_flight_) {
    Chunk& c = *kv.second;
    if (lost_.count(kv.first) || rack_.IsNewer(c.seq, c.send_time)) continue;
    uint64_t deadline = SatAdd(SatAdd(c.send_time, rtt_->latest), window);
    if (now_us < deadline) {
      // The longest wait is kept, so one later run finds all the chunks passed over here past
      // their deadline.
      wait = std::max(wait, deadline - now_us);
      continue;
    }
    ZQP_LOG(lm::kDebug, "%s RACK mark seq %u[%u] as lost", name_.c_str(), c.seq, c.tsn);
    MarkLost(kv.second);
    marked = true;
  }
  if (marked) EnterRecovery();
  if (wait > 0) {
    // The division rounds down and the granularity makes up for it: a wait of 4500 µs with
    // granularity 1 becomes 5 ms.
    uint64_t ms = settings_.granularity_ms + wait / 1000;
    rack_due_ = SatAdd(now_us, ms * 1000);
    ZQP_LOG(lm::kDebug, "%s RACK will be fired in %llu ms", name_.c_str(), SenderUll(ms));
  }
}

void ReliableSender::OnProbeTimeout() {
  if (in_flight_.empty()) return;
  ++probe_timeouts_;
  EnterLoss();
  // Before the resend, so that the ArmPto in Transmit already uses the longer timeout.
  pto_.Backoff();
  std::shared_ptr<Chunk> head = in_flight_.begin()->second;
  // Only the oldest chunk is marked. It is sent by the ordinary send step, under the window
  // EnterLoss has just set.
  MarkLost(head);
  ZQP_LOG(lm::kDebug, "%s PTO send seq %u as probe", name_.c_str(), head->seq);
}

void ReliableSender::OnAcked(RateSample* rs, const proto::PayloadDataAck& ack,
                             const std::shared_ptr<Chunk>& c) {
  CcState& st = cc_->state();
  st.OnDelivered(*c, rs);
  rs->newly_acked += c->size();
  if (LogEnabled(lm::kDebug)) {
    ZQP_LOG(lm::kDebug, "%s %s - %u", name_.c_str(), st.Describe().c_str(), c->seq);
  }
  // Only the chunk that caused the ack measures the round trip, and only the
  // transmission the ack names (the flags carry the retransmission count).
  if (ack.latest != c->seq || ack.flags != c->flags || c->send_time == 0) return;
  // Guards the subtraction below against a delay longer than the time since sending. Sent at
  // 100000, acknowledged at 145000 with a delay of 4000, the sample is 41000.
  if (now_ < SatAdd(c->send_time, ack.delay)) return;
  st.max_rcv_tsn = std::max(st.max_rcv_tsn, c->tsn);
  uint64_t rtt = now_ - c->send_time - ack.delay;
  rtt_->Update(rtt);
  rack_.Update(c->seq, c->send_time);
  pto_.SetSrtt(rtt_->smoothed);
  pto_.SetRttVar(rtt_->var);
  rs->rtt = rtt_->latest;
  if (LogEnabled(lm::kDebug)) {
    ZQP_LOG(lm::kDebug, "%s update %s", name_.c_str(), rtt_->Describe().c_str());
  }
}

void ReliableSender::UpdatePacer() {
  const CcState& st = cc_->state();
  pacer_.SetRate(st.rate);
  // No bursts while losses are being repaired. In Open the burst is renewed only when nothing is
  // in flight, and is held to the congestion window; otherwise it stays as it was.
  if (st.ca != kCaOpen) {
    pacer_.SetBurst(0);
  } else if (st.Pipe() == 0) {
    pacer_.SetBurst(std::min(st.cwnd, settings_.pace_burst * settings_.max_payload));
  }
}

int ReliableSender::OnAck(const proto::PayloadDataAck& ack, uint64_t now_us) {
  CcState& st = cc_->state();
  RateSample rs;
  // Flow window: never lowered; a limit equal to cum would stop both ends.
  now_ = now_us;
  // Taken before any chunk is released, since the release loops change the state it is read from.
  rs.prior_in_flight = st.Pipe();
  peer_flow_ = std::max(peer_flow_, ack.flow_ctr);
  // With cum 20 and a limit of 20 the limit becomes 21, so one more chunk can go and draw a new
  // ack. UINT32_MAX is left alone because it would wrap to 0, which CanSend reads as no limit.
  if (peer_flow_ == ack.cum && peer_flow_ != UINT32_MAX) {
    ++peer_flow_;
    ZQP_LOG(lm::kWarn, "%s increment flow control by one to avoid deadlock: %u", name_.c_str(),
            peer_flow_);
  }
  // Cumulative, then selective; only chunks in flight can be released, so
  // an ack naming seqs never sent releases nothing.
  if (in_flight_.empty()) {
    ZQP_LOG(lm::kDebug, "%s all packets has been acknowledged", name_.c_str());
  }
  while (!in_flight_.empty() && in_flight_.begin()->first <= ack.cum) {
    // The local pointer keeps the chunk alive for OnAcked after its map entry is gone.
    std::shared_ptr<Chunk> c = std::move(in_flight_.begin()->second);
    in_flight_.erase(in_flight_.begin());
    OnAcked(&rs, ack, c);
  }
  for (const proto::AckRange& r : ack.ranges) {
    if (in_flight_.empty()) break;
    // Computed in 64 bits so that a range near the top of the seq space does not wrap; first 10
    // and count 3 give 12.
    uint64_t last = uint64_t{r.first} + r.count - 1;
    auto it = in_flight_.lower_bound(r.first);
    while (it != in_flight_.end() && it->first <= last) {
      std::shared_ptr<Chunk> c = std::move(it->second);
      it = in_flight_.erase(it);
      OnAcked(&rs, ack, c);
    }
  }
  // An ack that releases nothing ends here and does not push the probe timeout back.
  if (rs.newly_acked == 0) return 0;
  // Before the loss checks, so that a loss found now starts a new episode with its own saved
  // window and high_seq.
  EnterOpen();
  uint64_t lost_before = st.lost;
  DetectLossByTsn();
  DetectLossByRack(now_us);
  rs.newly_lost = st.lost - lost_before;
  st.GenerateRate(now_, ack.delay, &rs);
  // The sample must be complete first, and the pacer comes after because it reads the rate from
  // the controller's state.
  cc_->OnRateSample(rs, now_);
  UpdatePacer();
  if (LogEnabled(lm::kDebug)) {
    ZQP_LOG(lm::kDebug, "%s generate %s", name_.c_str(), rs.Describe().c_str());
    ZQP_LOG(lm::kDebug, "%s update %s", name_.c_str(), cc_->Describe().c_str());
  }
  StartSendTimer(0);
  // With 262144 bytes and 75 percent, the writer is woken once 196608 or fewer bytes are
  // unacknowledged. The gap below the full buffer spares it a wakeup for each small release.
  if (write_blocked_ && settings_.flow_snd_buf * settings_.write_again / 100 >= st.Unacked()) {
    write_blocked_ = false;
    writable_ = true;
  }
  if (!in_flight_.empty() || !snd_buf_.empty()) {
    ArmPto();
  } else {
    // Nothing is left to send or wait for, so this also cancels the send scheduled just above and
    // NextDeadline returns kNever.
    send_due_ = pto_due_ = rack_due_ = kNever;
    ZQP_LOG(lm::kDebug, "%s stop send timer", name_.c_str());
  }
  AccountLimit(now_us);
  return 0;
}

}  // namespace zqp
