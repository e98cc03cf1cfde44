// A simulated link in virtual time between a real ReliableSender (A) and a
// real ReliableReceiver (B): a bottleneck of `rate` bytes per second with a
// drop-tail queue, a one-way delay, and seeded loss, reordering and
// duplication on the data direction (loss also on the ack direction). Every
// packet goes through the wire codec. The application at A writes seeded
// messages as fast as the sender takes them, or one per interval; B reads
// on every arrival and checks each message byte for byte, in order.
#ifndef QUENDIX_ZQP_TESTS_RELIABLE_SIM_H_
#define QUENDIX_ZQP_TESTS_RELIABLE_SIM_H_

#include <cstddef>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "quendix/zqp/reliable_receiver.h"
#include "quendix/zqp/reliable_sender.h"

namespace zqp_test {

struct SimParams {
  uint64_t rate = 500000;       // bytes per second at the bottleneck
  uint64_t delay_us = 15000;    // one way, both directions
  size_t queue_packets = 100;   // bottleneck queue
  double loss = 0;              // data direction
  double ack_loss = 0;          // ack direction
  double reorder = 0;           // chance a data packet is held an extra 1-10 ms
  double duplicate = 0;         // chance a data packet arrives twice
  uint32_t seed = 1;
  size_t min_message = 1;
  size_t max_message = 20000;
  uint64_t total_bytes = 4 << 20;  // the application stops writing after this
  // 0: the application writes as fast as the sender takes messages; else
  // one message every this many µs.
  uint64_t write_every_us = 0;
  uint64_t max_time_us = 120 * 1000000ull;
  uint64_t flow_snd_buf = 262144;
  uint32_t rcv_window = 512;
  uint8_t ack_mode = 0;  // the receiver's; 2 = every ack delayed
  // Timers fire only on whole milliseconds after they were armed, as a
  // loop timer with millisecond delays does; 0 = exact.
  bool ms_timers = false;
  // Every timer of the sender fires this much after its deadline, as on a
  // loaded machine.
  uint64_t timer_late_us = 0;
  // Pacer credit a late packet keeps; -1 = the sender's own setting.
  int64_t credit_cap = -1;
};

struct SimResult {
  uint64_t bytes_delivered = 0;   // message bytes read at B
  uint64_t messages = 0;
  bool exact = true;              // every message whole, in order, byte-exact
  std::string mismatch;
  uint64_t finish_us = 0;         // virtual time of the last byte read
  uint64_t wire_bytes = 0;        // datagram bytes that left the bottleneck
  uint64_t drops = 0;             // by loss or full queue
  std::set<std::string> modes;    // controller modes seen in its describe text
  std::string sender;             // the sender's counters at the end
  uint64_t probe_timeouts = 0;
  uint64_t retransmitted = 0;     // bytes sent again
  std::vector<std::pair<uint64_t, uint64_t>> delivered_at;  // (µs, bytes read so far)
  // Bytes read per second between two virtual times.
  double RateBetween(uint64_t from_us, uint64_t to_us) const;
};

SimResult RunSim(const SimParams& p);

}  // namespace zqp_test

#endif  // QUENDIX_ZQP_TESTS_RELIABLE_SIM_H_
