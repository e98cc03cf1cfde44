/*
 * Runs a sender and a receiver against each other in one thread, with a priority queue of future
 * arrivals and a variable `now` in place of a network and a clock. Each step of the loop jumps
 * `now` to the earliest of a timer, a timed write or an arrival, then handles whatever is due.
 * Data goes through the modelled bottleneck before it is queued for B; acks wait out the plain
 * delay. Acks reaching A also restart a writer that the sender had refused. Link faults and
 * message sizes share one seeded generator, so adding or moving a draw changes the whole run for a
 * given seed.
 */
#include "reliable_sim.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <queue>

#include "quendix/zqp/bbr.h"
#include "quendix/zqp/config.h"
#include "quendix/zqp/packet.h"
#include "quendix/zqp/random.h"
#include "quendix/zqp/rtt_stats.h"

namespace zqp_test {
namespace {

using zqp::proto::PayloadData;
using zqp::proto::PayloadDataAck;

constexpr uint64_t kStart = 1000000;  // virtual time never reaches 0

// The inverted comparison with std::greater puts the earliest event on top; `order` breaks ties,
// so packets due at the same microsecond arrive in the order they were queued.
struct Event {
  uint64_t at;
  uint64_t order;
  bool to_b;  // data towards B, else an ack towards A
  std::vector<uint8_t> bytes;
  bool operator>(const Event& o) const { return at != o.at ? at > o.at : order > o.order; }
};

// Message i's bytes follow from the seed and i alone, so B can check them.
std::string MessageBytes(uint32_t seed, uint64_t i, size_t size) {
  std::mt19937_64 g(seed * 1000003ull + i);
  std::string s(size, '\0');
  for (size_t k = 0; k < size; k += 8) {
    uint64_t v = g();
    for (size_t j = 0; j < 8 && k + j < size; ++j) s[k + j] = static_cast<char>(v >> (8 * j));
  }
  return s;
}

}  // namespace

// Takes the running total at the last read not later than each bound and divides the difference by
// the span. Times are absolute, so they include the kStart offset; an empty or reversed span gives
// 0.
double SimResult::RateBetween(uint64_t from_us, uint64_t to_us) const {
  uint64_t a = 0, b = 0;
  for (const auto& d : delivered_at) {
    if (d.first <= from_us) a = d.second;
    if (d.first <= to_us) b = d.second;
  }
  return to_us > from_us ? static_cast<double>(b - a) * 1e6 / static_cast<double>(to_us - from_us) : 0;
}

SimResult RunSim(const SimParams& p) {
  SimResult res;
  std::mt19937_64 rng(p.seed);
  std::uniform_real_distribution<double> uni(0, 1);
  std::uniform_int_distribution<size_t> msg_size(p.min_message, p.max_message);
  std::priority_queue<Event, std::vector<Event>, std::greater<Event>> events;
  uint64_t order = 0;
  uint64_t now = kStart;
  uint64_t link_free = kStart;  // when the bottleneck finishes its queue
  std::deque<uint64_t> queue_exit;  // departure times of queued packets

  auto send_data = [&](const std::vector<uint8_t>& bytes) {
    while (!queue_exit.empty() && queue_exit.front() <= now) queue_exit.pop_front();
    // The queue still counts the packet being transmitted. A dropped packet takes no link time and
    // adds nothing to wire_bytes.
    if (uni(rng) < p.loss || queue_exit.size() >= p.queue_packets) {
      ++res.drops;
      return;
    }
    // An idle link starts at once, a busy one after its backlog: 1352 bytes at 500000 B/s occupy
    // it for 2704 µs.
    uint64_t start = std::max(now, link_free);
    link_free = start + bytes.size() * 1000000ull / p.rate;
    queue_exit.push_back(link_free);
    res.wire_bytes += bytes.size();
    uint64_t at = link_free + p.delay_us;
    // The extra hold comes after the bottleneck and leaves link_free alone, so packets sent later
    // can overtake this one.
    if (uni(rng) < p.reorder) at += 1000 + static_cast<uint64_t>(uni(rng) * 9000);
    events.push(Event{at, order++, true, bytes});
    // The copy trails by 500 µs and is charged neither to the link nor to wire_bytes.
    if (uni(rng) < p.duplicate) events.push(Event{at + 500, order++, true, bytes});
  };
  auto encode = [](zqp::proto::PayloadBase* payload) {
    std::vector<uint8_t> out(zqp::Config::kPacketSize);
    zqp::proto::Header h;
    h.sid = 1;
    h.did = 2;
    size_t size = 0;
    if (!zqp::proto::EncodePacket(&h, out.data(), out.size(), payload, 0, &size)) out.clear();
    out.resize(size);
    return out;
  };

  zqp::SeededRandom random(p.seed);
  zqp::RttStats rtt;
  zqp::SenderSettings ss;
  ss.flow_snd_buf = p.flow_snd_buf;
  zqp::ReliableSender sender(ss, random, &rtt, "[sim]",
                             [&](zqp::Chunk& c) {
                               std::vector<uint8_t> b = encode(&c);
                               if (b.empty()) return -1;
                               // A packet the link drops still returns 0, so the sender has to
                               // discover the loss from acks or its timers.
                               send_data(b);
                               return 0;
                             },
                             now);
  sender.set_clock([&] { return now; });
  if (p.credit_cap >= 0) sender.set_pacer_credit_cap(static_cast<uint64_t>(p.credit_cap));
  zqp::ReceiverSettings rs;
  rs.window = p.rcv_window;
  rs.ack_mode = p.ack_mode;
  zqp::ReliableReceiver receiver(rs);

  uint64_t written = 0, next_write = 0, next_read = 0;
  uint64_t write_at = p.write_every_us ? kStart : UINT64_MAX;  // the next timed write
  std::string pending;  // the message the writer is holding
  auto write_more = [&] {
    while (written < p.total_bytes) {
      if (p.write_every_us && pending.empty()) return;  // waits for its time
      if (pending.empty()) pending = MessageBytes(p.seed, next_write, msg_size(rng));
      // A refused message stays in `pending` with its index unchanged, so the retry offers the
      // same bytes and B's numbering still matches.
      if (sender.Write(pending.data(), pending.size(), now) != 0) return;
      written += pending.size();
      pending.clear();
      ++next_write;
    }
  };
  std::vector<uint8_t> buf(1 << 20);
  auto read_all = [&] {
    for (;;) {
      int n = receiver.Read(buf.data(), buf.size());
      if (n < 0) return;
      std::string want = MessageBytes(p.seed, next_read, static_cast<size_t>(n));
      if (res.exact && std::memcmp(want.data(), buf.data(), want.size()) != 0) {
        res.exact = false;
        res.mismatch = "message " + std::to_string(next_read) + " differs";
      }
      ++next_read;
      ++res.messages;
      res.bytes_delivered += static_cast<uint64_t>(n);
      res.finish_us = now;
      res.delivered_at.emplace_back(now, res.bytes_delivered);
    }
  };

  // When the shells' timers would fire for the cores' deadlines, re-armed
  // after every step.
  uint64_t snd_fire = UINT64_MAX, ack_fire = UINT64_MAX;
  auto quantize = [&](uint64_t due) {
    if (due == UINT64_MAX || !p.ms_timers) return due;
    // Rounds the wait up, not the absolute time: a deadline 2300 µs ahead fires after 3000 µs.
    return due <= now ? now : now + (due - now + 999) / 1000 * 1000;
  };
  write_more();
  while (now < kStart + p.max_time_us) {
    if (written >= p.total_bytes && res.bytes_delivered >= written) break;
    snd_fire = quantize(sender.NextDeadline());
    // UINT64_MAX means no deadline; adding the lateness to it would wrap to a time in the past.
    if (snd_fire != UINT64_MAX) snd_fire += p.timer_late_us;
    ack_fire = quantize(receiver.ack_due());
    uint64_t next = std::min(std::min(snd_fire, ack_fire), write_at);
    if (!events.empty()) next = std::min(next, events.top().at);
    // Nothing is left that could advance time, so stop; the byte count after the loop reports
    // anything undelivered.
    if (next == UINT64_MAX) break;
    now = std::max(now, next);
    if (write_at <= now) {
      write_at = written < p.total_bytes ? now + p.write_every_us : UINT64_MAX;
      // If the previous message is still refused, this tick retries it and creates no new one.
      if (pending.empty() && written < p.total_bytes) {
        pending = MessageBytes(p.seed, next_write, msg_size(rng));
      }
      write_more();
    }
    if (snd_fire <= now) sender.OnTimer(now);
    if (ack_fire <= now) {
      PayloadDataAck ack;
      receiver.BuildAck(now, &ack);
      std::vector<uint8_t> b = encode(&ack);
      if (!b.empty() && uni(rng) >= p.ack_loss) {
        events.push(Event{now + p.delay_us, order++, false, b});
      }
    }
    while (!events.empty() && events.top().at <= now) {
      // Copied because pop() destroys the top element while its bytes are still needed for
      // decoding.
      Event e = events.top();
      events.pop();
      zqp::proto::Header h;
      if (!zqp::proto::DecodePacket(&h, e.bytes.data(), e.bytes.size())) continue;
      if (e.to_b) {
        std::unique_ptr<PayloadData> d(new PayloadData());
        if (d->Decode(h.payload, h.length()) != 0) continue;
        receiver.OnData(std::move(d), now);
        read_all();
      } else {
        PayloadDataAck a;
        if (a.Decode(h.payload, h.length()) != 0) continue;
        sender.OnAck(a, now);
        std::string d = sender.bbr().Describe();
        size_t m = d.find("mode:");
        // In "x|mode:ProbeBw|" m is 2 and the next bar is at 14, so 14 - 2 - 5 = 7 characters are
        // kept.
        if (m != std::string::npos) res.modes.insert(d.substr(m + 5, d.find('|', m) - m - 5));
        sender.TakeWritable();
        write_more();
      }
    }
  }
  res.sender = "rtx=" + std::to_string(sender.cc().rtx) +
               " cwnd_blocks=" + std::to_string(sender.blocked_by_cwnd()) +
               " sndbuf_blocks=" + std::to_string(sender.blocked_by_sndbuf()) +
               " ptos=" + std::to_string(sender.probe_timeouts()) +
               " recoveries=" + std::to_string(sender.recoveries()) + " srtt=" +
               std::to_string(rtt.smoothed) + " " + sender.bbr().Describe();
  res.probe_timeouts = sender.probe_timeouts();
  res.retransmitted = sender.cc().rtx;
  // Catches a run that ended early, which the per-message comparison can't see; an earlier
  // mismatch text is kept.
  if (res.bytes_delivered != written && res.exact) {
    res.exact = false;
    res.mismatch = "delivered " + std::to_string(res.bytes_delivered) + " of " +
                   std::to_string(written);
  }
  return res;
}

}  // namespace zqp_test
