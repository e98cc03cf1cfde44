#ifndef QUENDIX_SRC_CORE_SWARM_CHUNK_TASK_FIGURES_H_
#define QUENDIX_SRC_CORE_SWARM_CHUNK_TASK_FIGURES_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>

namespace zq {

// The swarm figures of a proxy task's "ti" record: each chunk source fills
// its own (ChunkTask::FillTaskInfo), the owner a few more; cleared after
// every report.
struct ChunkTaskFigures {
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

namespace figures {

using F = ChunkTaskFigures;

// Each getter's figures, in the order the getter returns them.
inline constexpr uint64_t F::*kPeerRates[] = {&F::prmax, &F::prsd, &F::pravg};
inline constexpr uint64_t F::*kRecvSendRates[] = {&F::avgrecv, &F::sdrecv, &F::avgsend, &F::sdsend};
inline constexpr uint32_t F::*kPeerCounts[] = {&F::pctotal,  &F::pcconnected, &F::pcused,
                                               &F::pcbackup, &F::pcfired,     &F::pccompleted};
inline constexpr uint32_t F::*kRiverFigures[] = {
    &F::rivererc, &F::riverarc, &F::riverrsr, &F::riverhd, &F::rccpd,     &F::rccpb,
    &F::rccbwe,   &F::recvbwe,  &F::maxrecvbwe, &F::rttit, &F::riverrtdr, &F::riverrtmi};
inline constexpr uint32_t F::*kRiverDisorder[] = {&F::disormax, &F::disormin, &F::disorhc,
                                                  &F::disoruc, &F::disorsrd};

// Copies a getter's values into the members in order; a shorter list
// leaves the rest as they are.
template <typename T, size_t N, typename Values>
void Put(F* f, T F::*const (&members)[N], const Values& values) {
  const size_t n = std::min(N, std::size(values));
  for (size_t i = 0; i < n; ++i) f->*members[i] = static_cast<T>(values[i]);
}

}  // namespace figures
}  // namespace zq

#endif  // QUENDIX_SRC_CORE_SWARM_CHUNK_TASK_FIGURES_H_
