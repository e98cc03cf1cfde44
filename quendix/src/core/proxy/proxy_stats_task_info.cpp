#include "quendix/src/core/proxy/proxy_stats_task_info.h"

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
  CopyPeerCounts(drip.GetPeerCountStats().data());
  const auto pr = drip.GetPeerRateStats();
  f.prmax = pr[0];
  f.prsd = pr[1];
  f.pravg = pr[2];
  const auto rs = drip.GetRecvSendRateStats();
  f.avgrecv = rs[0];
  f.sdrecv = rs[1];
  f.avgsend = rs[2];
  f.sdsend = rs[3];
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
  CopyPeerCounts(river.GetPeerCountStats().data());
  const auto rs = river.GetRiverStats();
  f.rivererc = rs[0];
  f.riverarc = rs[1];
  f.riverrsr = rs[2];
  f.riverhd = rs[3];
  f.rccpd = rs[4];
  f.rccpb = rs[5];
  f.rccbwe = rs[6];
  f.recvbwe = rs[7];
  f.maxrecvbwe = rs[8];
  f.rttit = rs[9];
  f.riverrtdr = rs[10];
  f.riverrtmi = rs[11];
  const auto d = river.GetDisorderStats();
  f.disormax = d[0];
  f.disormin = d[1];
  f.disorhc = d[2];
  f.disoruc = d[3];
  f.disorsrd = d[4];
  f.fcc = river.GetTimeStats()[3];
  f.cro = river.RequestOffset();
}

void ProxyStatsTaskInfo::CopyPeerCounts(const uint32_t* pc) {
  SwarmFigures& f = swarm_;
  f.pctotal = pc[0];
  f.pcconnected = pc[1];
  f.pcused = pc[2];
  f.pcbackup = pc[3];
  f.pcfired = pc[4];
  f.pccompleted = pc[5];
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
