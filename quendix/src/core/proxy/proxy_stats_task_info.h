#ifndef QUENDIX_SRC_CORE_PROXY_PROXY_STATS_TASK_INFO_H_
#define QUENDIX_SRC_CORE_PROXY_PROXY_STATS_TASK_INFO_H_

#include <cstdint>
#include <map>
#include <string>

#include "quendix/src/core/stats/stats_task_info.h"

namespace zq {

class ChunkTask;
class Context;
class DripTask;
class MDripTask;
class RiverTask;

// The "ti" record of a proxy task that may use the peer-to-peer swarm: before
// each report it copies the swarm figures of the task's chunk task and
// writes them, with free named numbers, as JSON text into "info". Kind, JSON
// and reset are StatsTaskInfo's. Owned by its task; network thread only.
class ProxyStatsTaskInfo : public StatsTaskInfo {
 public:
  // Figures of the chunk task and the owner, cleared after every report.
  struct SwarmFigures {
    uint64_t prmax = 0;  // peer rates
    uint64_t prsd = 0;
    uint64_t pravg = 0;
    uint64_t avgrecv = 0;
    uint64_t sdrecv = 0;
    uint64_t avgsend = 0;
    uint64_t sdsend = 0;
    uint32_t pctotal = 0;  // peer counts
    uint32_t pcconnected = 0;
    uint32_t pcused = 0;
    uint32_t pcbackup = 0;
    uint32_t pcfired = 0;
    uint32_t pccompleted = 0;
    uint32_t maxucd = 0;  // disorder
    uint32_t minucd = 0;
    uint32_t crshc = 0;
    uint32_t crsuc = 0;
    uint32_t crsip = 0;
    uint32_t cmaxucd = 0;  // current disorder
    uint32_t cminucd = 0;
    uint32_t ccrshc = 0;
    uint32_t ccrsuc = 0;
    uint32_t ccrsip = 0;
    uint32_t rivererc = 0;  // River
    uint32_t riverarc = 0;
    uint32_t riverrsr = 0;
    uint32_t riverhd = 0;
    uint32_t rccpd = 0;
    uint32_t rccpb = 0;
    uint32_t rccbwe = 0;
    uint32_t recvbwe = 0;
    uint32_t maxrecvbwe = 0;
    uint32_t rttit = 0;
    uint32_t riverrtdr = 0;
    uint32_t riverrtmi = 0;
    uint32_t disormax = 0;  // River disorder
    uint32_t disormin = 0;
    uint32_t disorhc = 0;
    uint32_t disoruc = 0;
    uint32_t disorsrd = 0;
    double rcc = 0;      // average chunks per request
    uint64_t cc = 0;     // owner-written
    uint64_t rc = 0;     // owner-written: ms from the source's open to ready
    uint64_t fcc = 0;    // first-chunk cost
    uint64_t cro = 0;    // current request offset
  };

  // context: not owned, outlives the record; its report manager takes the
  // reports. owner_tag: the owner's log tag.
  ProxyStatsTaskInfo(Context* context, std::string url, std::string owner_tag);

  // Copies the swarm figures of a chunk task of the given peer-to-peer mode
  // (0 Drip, 3 MDrip, 5 River); a null task does nothing.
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
  void CopyDripFigures(DripTask& drip);
  void CopyMDripFigures(const MDripTask& mdrip);
  void CopyRiverFigures(RiverTask& river);

  std::string owner_tag_;
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_PROXY_PROXY_STATS_TASK_INFO_H_
