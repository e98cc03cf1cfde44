#ifndef QUENDIX_SRC_CORE_PROXY_PROXY_STATS_TASK_INFO_H_
#define QUENDIX_SRC_CORE_PROXY_PROXY_STATS_TASK_INFO_H_

#include <cstdint>
#include <map>
#include <string>

#include "quendix/src/core/stats/stats_task_info.h"
#include "quendix/src/core/swarm/chunk_task_figures.h"

namespace zq {

class ChunkTask;
class Context;

// The "ti" record of a proxy task that may use the peer-to-peer swarm: before
// each report it copies the swarm figures of the task's chunk task and
// writes them, with free named numbers, as JSON text into "info". Kind, JSON
// and reset are StatsTaskInfo's. Owned by its task; network thread only.
class ProxyStatsTaskInfo : public StatsTaskInfo {
 public:
  // Figures of the chunk task and the owner, cleared after every report.
  using SwarmFigures = ChunkTaskFigures;

  // context: not owned, outlives the record; its report manager takes the
  // reports. owner_tag: the owner's log tag.
  ProxyStatsTaskInfo(Context* context, std::string url, std::string owner_tag);

  // Has a chunk task of the given peer-to-peer mode (0 Drip, 3 MDrip,
  // 5 River) fill in its swarm figures; a null task, or one of another
  // mode, does nothing.
  void UpdateP2PStats(ChunkTask* task, int p2p_mode);
  // The mode to pass above for a task's p2p mode: every mode but 3 and 5
  // makes a Drip task, whose figures are mode 0's.
  static int StatsMode(int p2p_mode) { return p2p_mode == 3 || p2p_mode == 5 ? p2p_mode : 0; }
  void SetInfoNumber(std::string name, uint64_t value);
  // The "info" object: the swarm figures, then the info numbers and strings
  // in name order. Empty when it cannot be built.
  std::string BuildInfoJson() const;
  // Hands the record to the report manager, forced while the task started at
  // most once, then clears the swarm figures, the info text and the maps.
  void Report();

  SwarmFigures swarm_;
  std::map<std::string, int64_t> info_numbers_;
  std::map<std::string, std::string> info_strings_;

 private:
  std::string owner_tag_;
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_PROXY_PROXY_STATS_TASK_INFO_H_
