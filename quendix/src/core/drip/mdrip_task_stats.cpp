// The task record's figures of an M-Drip task.
#include <vector>

#include "quendix/src/core/drip/mdrip_task.h"
#include "quendix/src/core/swarm/chunk_task_figures.h"

namespace zq {

void MDripTask::FillTaskInfo(ChunkTaskFigures* figures) {
  // The M-Drip task keeps no peer, rate or disorder figures: they read 0.
  ChunkTaskFigures& f = *figures;
  f.pctotal = f.pcconnected = f.pcused = f.pcbackup = f.pcfired = f.pccompleted = 0;
  f.prmax = f.prsd = f.pravg = 0;
  f.avgrecv = f.sdrecv = f.avgsend = f.sdsend = 0;
  f.rcc = 0;
  f.maxucd = f.minucd = f.crshc = f.crsuc = f.crsip = 0;
  f.cmaxucd = f.cminucd = f.ccrshc = f.ccrsuc = f.ccrsip = 0;
  const std::vector<uint32_t> t = GetTimeStats();
  f.fcc = t.size() > 3 ? t[3] : 0;
  f.cro = GetRequestOffset();
}

}  // namespace zq
