/*
 * Builds the shared counters on first use and returns that same object afterwards.
 */
#include "quendix/zqp/packet_stats.h"

namespace zqp {

PacketStats& PacketStats::Instance() {
  static PacketStats stats;
  return stats;
}

}  // namespace zqp
