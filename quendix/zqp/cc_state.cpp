/*
 * Counts a sender's bytes as chunks are sent, lost and acknowledged, and derives a delivery rate
 * from them. OnSent stamps each chunk with a snapshot of the delivery progress; OnDelivered copies
 * the snapshot of a recently sent chunk into the RateSample; GenerateRate then compares it with
 * the present totals. It must therefore run after OnDelivered has seen the chunks of an
 * acknowledgement. The outstanding, resent and lost counters combine in Pipe(), which the window
 * and app-limited checks use.
 */
#include "quendix/zqp/cc_state.h"

#include "quendix/zqp/snd_buffer.h"
#include "quendix/zqp/util.h"

namespace zqp {

std::string RateSample::Describe() const {
  return Format(
      "RateSample[interval:%llu|snd_elapse:%llu|ack_elapse:%llu|is_app_limited:%d|delivered:%llu|"
      "prior_delivered:%llu|rate:%llu|rtt:%llu|newly_acked_:%llu|newly_lost:%llu]",
      static_cast<unsigned long long>(interval), static_cast<unsigned long long>(snd_elapse),
      static_cast<unsigned long long>(ack_elapse), is_app_limited ? 1 : 0,
      static_cast<unsigned long long>(delivered), static_cast<unsigned long long>(prior_delivered),
      static_cast<unsigned long long>(rate), static_cast<unsigned long long>(rtt),
      static_cast<unsigned long long>(newly_acked), static_cast<unsigned long long>(newly_lost));
}

// Windows arrive in packets and are kept in bytes: with the default settings cwnd is 10 * 1337 =
// 13370 and min_cwnd is 4 * 1337 = 5348. The rate stays 0 until SetRate is called.
CcState::CcState(const CcSettings& s)
    : cong_wnd_mode(s.cong_wnd_mode),
      mss(s.mss),
      cwnd(s.init_wnd * s.mss),
      init_cwnd(s.init_wnd * s.mss),
      min_cwnd(s.min_wnd * s.mss),
      min_rate(s.min_rate) {}

bool CcState::CanSend(uint64_t size, uint64_t offset) const {
  // A nonzero mode limits the bytes in flight, so a loss makes room at once. Mode 0 limits the
  // distance from snd_una, so an undelivered chunk at the front holds back new data even if later
  // chunks have arrived.
  if (cong_wnd_mode != 0) return Pipe() + size <= cwnd;
  return offset + size <= snd_una + cwnd;
}

void CcState::CheckAppLimited() {
  // The application is the limit only if less than one mss waits unsent, the window has room and
  // no lost chunk still awaits its resend.
  if (write_bytes - snd_nxt >= mss || Pipe() >= cwnd || rtx_out < lost_out) return;
  app_limited = delivered + Pipe();
  // Zero means "not limited", so a mark of 0, with nothing delivered or in flight, is raised to 1.
  if (app_limited == 0) app_limited = 1;
}

void CcState::OnSent(Chunk* c) {
  // With nothing outstanding, both clocks restart at this send; otherwise the idle time would
  // lengthen the next interval and lower the measured rate.
  if (once_out == 0) {
    delivered_mstamp = c->send_time;
    first_tx_mstamp = c->send_time;
  }
  // A resend overwrites the snapshot, so a later sample describes the chunk's latest transmission.
  c->first_tx_mstamp = first_tx_mstamp;
  c->delivered_mstamp = delivered_mstamp;
  c->delivered = delivered;
  c->is_app_limited = app_limited != 0;
  c->tsn = ++tsn;
  uint64_t s = c->size();
  if (c->state == Chunk::kUnsent) {
    once_out += s;
    snd_nxt += s;
    c->state = Chunk::kSent;
  } else if (c->state == Chunk::kLost) {
    // lost_out keeps the chunk while rtx_out adds it. For 1000 bytes, Pipe() goes 1000 when sent,
    // 0 when lost, 1000 when resent.
    rtx += s;
    rtx_out += s;
    c->state = Chunk::kResent;
  }
}

void CcState::OnLost(Chunk* c) {
  uint64_t s = c->size();
  if (c->state == Chunk::kSent) {
    lost += s;
    lost_out += s;
    c->state = Chunk::kLost;
  } else if (c->state == Chunk::kResent) {
    lost += s;
    // The first loss already put these bytes in lost_out, so losing the resend only takes them out
    // of rtx_out. A chunk already marked lost changes nothing.
    rtx_out -= s;
    c->state = Chunk::kLost;
  }
}

// The chunk is const and keeps its state, so call this once per chunk: a second call would
// subtract its bytes again.
void CcState::OnDelivered(const Chunk& c, RateSample* rs) {
  uint64_t s = c.size();
  if (c.state != Chunk::kUnsent) {
    once_out -= s;
    if (c.state == Chunk::kLost || c.state == Chunk::kResent) lost_out -= s;
    if (c.state == Chunk::kResent) rtx_out -= s;
  }
  if (c.seq == last_contiguous_seq + 1) {
    ++last_contiguous_seq;
    snd_una += s;
  } else {
    delivered_map.emplace(c.seq, s);
  }
  // Absorbs chunks that were waiting behind the gap. If 1, 3, 2 arrive, 3 is parked, and 2 then
  // moves snd_una past both 2 and 3.
  while (!delivered_map.empty() && delivered_map.begin()->first == last_contiguous_seq + 1) {
    ++last_contiguous_seq;
    snd_una += delivered_map.begin()->second;
    delivered_map.erase(delivered_map.begin());
  }
  delivered += s;
  // Once prior_delivered is nonzero, only a chunk sent later replaces the sample; seq decides
  // between equal send times.
  if (rs->prior_delivered != 0 &&
      (c.send_time < first_tx_mstamp || (c.send_time == first_tx_mstamp && c.seq <= rs->seq))) {
    return;
  }
  rs->prior_delivered = c.delivered;
  rs->prior_mstamp = c.delivered_mstamp;
  rs->is_app_limited = c.is_app_limited;
  rs->seq = c.seq;
  // Chunks sent from now on measure their sending interval from this chunk's send time.
  first_tx_mstamp = c.send_time;
  rs->interval = c.send_time > c.first_tx_mstamp ? c.send_time - c.first_tx_mstamp : 0;
}

void CcState::GenerateRate(uint64_t now_us, uint64_t delay_us, RateSample* rs) {
  // The mark covers what was in flight when it was set, so it is cleared once delivery has passed
  // it.
  if (app_limited != 0 && app_limited < delivered) app_limited = 0;
  if (rs->newly_acked > 0) delivered_mstamp = now_us;
  if (rs->prior_mstamp == 0) {
    rs->delivered = 0;
    rs->interval = 0;
    return;
  }
  rs->delivered = delivered - rs->prior_delivered;
  rs->snd_elapse = rs->interval;
  // prior_mstamp + delay >= now, without wrapping on a huge delay.
  bool late = rs->prior_mstamp >= now_us || delay_us >= now_us - rs->prior_mstamp;
  rs->ack_elapse = late ? 0 : now_us - rs->prior_mstamp - delay_us;
  // The longer interval wins, so acknowledgements arriving in a bunch do not inflate the rate. For
  // 26740 bytes, 10000 µs of sending and 20000 µs of acknowledging give 1337000 bytes per second.
  rs->interval = rs->snd_elapse > rs->ack_elapse ? rs->snd_elapse : rs->ack_elapse;
  if (rs->interval != 0) {
    // The product is taken in 128 bits because delivered * 1000000 can exceed 64.
    rs->rate = static_cast<uint64_t>(static_cast<unsigned __int128>(rs->delivered) * 1000000u /
                                     rs->interval);
  }
}

void CcState::SetInitWnd(uint64_t packets) {
  // Ignored once data has been written, so a running connection keeps its window.
  if (packets == 0 || write_bytes != 0) return;
  init_cwnd = cwnd = packets * mss;
}

std::string CcState::Describe() const {
  // This is the resent share of all bytes sent, although it is printed as lost_ratio; the test
  // avoids dividing by zero before the first send.
  double ratio = rtx + snd_nxt ? static_cast<double>(rtx) / static_cast<double>(rtx + snd_nxt) : 0;
  return Format(
      "cc[ca:%d|app_limited:%llu|delivered:%llu|once_out:%llu|rtx_out:%llu|lost_out:%llu|"
      "write_bytes:%llu|snd_nxt:%llu|snd_una:%llu|high_seq:%llu|rtx:%llu|lost:%llu|"
      "lost_ratio:%.4f|pipe:%llu|wnd:%llu|rate:%llu|tsn:%u|max_rcv_tsn:%u]",
      static_cast<int>(ca), static_cast<unsigned long long>(app_limited),
      static_cast<unsigned long long>(delivered), static_cast<unsigned long long>(once_out),
      static_cast<unsigned long long>(rtx_out), static_cast<unsigned long long>(lost_out),
      static_cast<unsigned long long>(write_bytes), static_cast<unsigned long long>(snd_nxt),
      static_cast<unsigned long long>(snd_una), static_cast<unsigned long long>(high_seq),
      static_cast<unsigned long long>(rtx), static_cast<unsigned long long>(lost), ratio,
      static_cast<unsigned long long>(Pipe()), static_cast<unsigned long long>(cwnd),
      static_cast<unsigned long long>(rate), tsn, max_rcv_tsn);
}

}  // namespace zqp
