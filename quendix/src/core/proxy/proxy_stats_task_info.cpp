#include "quendix/src/core/proxy/proxy_stats_task_info.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "quendix/src/core/base/context.h"
#include "quendix/src/core/drip/drip_task.h"
#include "quendix/src/core/drip/mdrip_task.h"
#include "quendix/src/core/report/report_manager.h"
#include "quendix/src/core/river/river_task.h"
#include "quendix/src/core/stats/stats_json_writer.h"

namespace zq {
namespace {

double D(uint64_t v) { return static_cast<double>(v); }

using Figures = ProxyStatsTaskInfo::SwarmFigures;

// Each getter's figures, in the order the getter returns them.
constexpr uint64_t Figures::*kPeerRates[] = {&Figures::prmax, &Figures::prsd, &Figures::pravg};
constexpr uint64_t Figures::*kRecvSendRates[] = {&Figures::avgrecv, &Figures::sdrecv, &Figures::avgsend,
                                                 &Figures::sdsend};
constexpr uint32_t Figures::*kPeerCounts[] = {&Figures::pctotal,  &Figures::pcconnected, &Figures::pcused,
                                              &Figures::pcbackup, &Figures::pcfired,     &Figures::pccompleted};
constexpr uint32_t Figures::*kRiverFigures[] = {
    &Figures::rivererc, &Figures::riverarc, &Figures::riverrsr,   &Figures::riverhd,
    &Figures::rccpd,    &Figures::rccpb,    &Figures::rccbwe,     &Figures::recvbwe,
    &Figures::maxrecvbwe, &Figures::rttit,  &Figures::riverrtdr,  &Figures::riverrtmi};
constexpr uint32_t Figures::*kRiverDisorder[] = {&Figures::disormax, &Figures::disormin, &Figures::disorhc,
                                                 &Figures::disoruc, &Figures::disorsrd};

template <typename T, size_t N, typename Values>
void Put(Figures* f, T Figures::*const (&members)[N], const Values& values) {
  const size_t n = std::min(N, std::size(values));
  for (size_t i = 0; i < n; ++i) f->*members[i] = static_cast<T>(values[i]);
}

}  // namespace

ProxyStatsTaskInfo::ProxyStatsTaskInfo(Context* context, std::string url, std::string owner_tag)
    : StatsTaskInfo(context, std::move(url)), owner_tag_(std::move(owner_tag)) {}

void ProxyStatsTaskInfo::UpdateP2PStats(ChunkTask* task, int p2p_mode) {
  if (task == nullptr) return;
  switch (p2p_mode) {
    case 0:
      if (auto* drip = dynamic_cast<DripTask*>(task)) CopyDripFigures(*drip);
      return;
    case 3:
      if (auto* mdrip = dynamic_cast<MDripTask*>(task)) CopyMDripFigures(*mdrip);
      return;
    case 5:
      if (auto* river = dynamic_cast<RiverTask*>(task)) CopyRiverFigures(*river);
      return;
    default:
      return;
  }
}

void ProxyStatsTaskInfo::CopyDripFigures(DripTask& drip) {
  SwarmFigures& f = swarm_;
  Put(&f, kPeerCounts, drip.GetPeerCountStats());
  Put(&f, kPeerRates, drip.GetPeerRateStats());
  Put(&f, kRecvSendRates, drip.GetRecvSendRateStats());
  f.rcc = drip.GetAverageRequestChunkCount();
  auto put = [](const DripTask::DisorderStats& d, uint32_t* max, uint32_t* min, uint32_t* holes,
                uint32_t* unordered, uint32_t* inflight) {
    *max = d.max_unordered_distance;
    *min = d.min_unordered_distance;
    *holes = d.holes;
    *unordered = d.unordered;
    *inflight = d.inflight_pieces;
  };
  put(drip.GetDisorderStats(), &f.maxucd, &f.minucd, &f.crshc, &f.crsuc, &f.crsip);
  put(drip.GetCurrentDisorderStats(), &f.cmaxucd, &f.cminucd, &f.ccrshc, &f.ccrsuc, &f.ccrsip);
  f.fcc = drip.GetTimeStats()[3];
  f.cro = drip.RequestOffset();
}

void ProxyStatsTaskInfo::CopyMDripFigures(const MDripTask& mdrip) {
  // The M-Drip task keeps no peer, rate or disorder figures: they read 0.
  SwarmFigures& f = swarm_;
  f.pctotal = f.pcconnected = f.pcused = f.pcbackup = f.pcfired = f.pccompleted = 0;
  f.prmax = f.prsd = f.pravg = 0;
  f.avgrecv = f.sdrecv = f.avgsend = f.sdsend = 0;
  f.rcc = 0;
  f.maxucd = f.minucd = f.crshc = f.crsuc = f.crsip = 0;
  f.cmaxucd = f.cminucd = f.ccrshc = f.ccrsuc = f.ccrsip = 0;
  const std::vector<uint32_t> t = mdrip.GetTimeStats();
  f.fcc = t.size() > 3 ? t[3] : 0;
  f.cro = mdrip.GetRequestOffset();
}

void ProxyStatsTaskInfo::CopyRiverFigures(RiverTask& river) {
  SwarmFigures& f = swarm_;
  Put(&f, kPeerCounts, river.GetPeerCountStats());
  Put(&f, kRiverFigures, river.GetRiverStats());
  Put(&f, kRiverDisorder, river.GetDisorderStats());
  f.fcc = river.GetTimeStats()[3];
  f.cro = river.RequestOffset();
}

void ProxyStatsTaskInfo::SetInfoNumber(std::string name, uint64_t value) {
  info_numbers_[std::move(name)] = static_cast<int64_t>(value);
}

std::string ProxyStatsTaskInfo::BuildInfoJson() const {
  const SwarmFigures& f = swarm_;
  StatsJsonWriter w;
  w.Number("cc", D(f.cc)).Number("rc", D(f.rc)).Number("fcc", D(f.fcc)).Number("cro", D(f.cro));
  w.Number("rn", start_count_);
  w.Number("pctotal", f.pctotal).Number("pcconnected", f.pcconnected).Number("pcused", f.pcused);
  w.Number("pcbackup", f.pcbackup).Number("pcfired", f.pcfired);
  w.Number("pccompleted", f.pccompleted);
  w.Number("maxucd", f.maxucd).Number("minucd", f.minucd).Number("crshc", f.crshc);
  w.Number("crsuc", f.crsuc).Number("crsip", f.crsip);
  w.Number("cmaxucd", f.cmaxucd).Number("cminucd", f.cminucd).Number("ccrshc", f.ccrshc);
  w.Number("ccrsuc", f.ccrsuc).Number("ccrsip", f.ccrsip);
  w.Number("prmax", D(f.prmax)).Number("pravg", D(f.pravg)).Number("prsd", D(f.prsd));
  w.Number("avgrecv", D(f.avgrecv)).Number("avgsend", D(f.avgsend));
  w.Number("sdrecv", D(f.sdrecv)).Number("sdsend", D(f.sdsend));
  w.Number("rcc", f.rcc);
  w.Number("riverarc", f.riverarc).Number("rivererc", f.rivererc).Number("riverrsr", f.riverrsr);
  w.Number("riverhd", f.riverhd).Number("riverrtdr", f.riverrtdr);
  w.Number("riverrtmi", f.riverrtmi);
  w.Number("rccpd", f.rccpd).Number("rccpb", f.rccpb).Number("rccbwe", f.rccbwe);
  w.Number("recvbwe", f.recvbwe).Number("maxrecvbwe", f.maxrecvbwe).Number("rttit", f.rttit);
  w.Number("disormax", f.disormax).Number("disormin", f.disormin).Number("disorhc", f.disorhc);
  w.Number("disoruc", f.disoruc).Number("disorsrd", f.disorsrd);
  for (const auto& n : info_numbers_) w.Number(n.first.c_str(), static_cast<double>(n.second));
  for (const auto& s : info_strings_) w.String(s.first.c_str(), s.second);
  return w.Finish(kKind).payload;
}

void ProxyStatsTaskInfo::Report() {
  info_ = BuildInfoJson();
  if (context_ != nullptr && context_->report_manager_) {
    context_->report_manager_->AddRecord(this, owner_tag_, start_count_ < 2);
  }
  swarm_ = SwarmFigures();
  info_.clear();
  info_numbers_.clear();
  info_strings_.clear();
}

}  // namespace zq
