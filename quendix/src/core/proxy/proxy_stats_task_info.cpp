#include "quendix/src/core/proxy/proxy_stats_task_info.h"

#include <utility>

#include "quendix/src/core/context.h"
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
  // TODO(drip): copy the Drip (0) and MDrip (3) figures once those chunk
  // tasks exist.
  if (p2p_mode != 5) return;
  RiverTask* river = dynamic_cast<RiverTask*>(task);
  if (river == nullptr) return;
  SwarmFigures& f = swarm_;
  const auto pc = river->GetPeerCountStats();
  f.pctotal = pc[0];
  f.pcconnected = pc[1];
  f.pcused = pc[2];
  f.pcbackup = pc[3];
  f.pcfired = pc[4];
  f.pccompleted = pc[5];
  const auto rs = river->GetRiverStats();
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
  const auto d = river->GetDisorderStats();
  f.disormax = d[0];
  f.disormin = d[1];
  f.disorhc = d[2];
  f.disoruc = d[3];
  f.disorsrd = d[4];
  f.fcc = river->GetTimeStats()[3];
  f.cro = river->RequestOffset();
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
