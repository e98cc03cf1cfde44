/*
 * Collects the figures of one proxy task between two reports and turns them into a JSON text at
 * report time. UpdateP2PStats and SetInfoNumber only store values in swarm_ and info_numbers_.
 * Report then builds the text from them, hands the record over and empties the stores, so whatever
 * is to appear in a report must be stored before that call.
 */
#include "quendix/src/core/proxy/proxy_stats_task_info.h"

#include <utility>

#include "quendix/src/core/base/context.h"
#include "quendix/src/core/report/report_manager.h"
#include "quendix/src/core/stats/stats_json_writer.h"
#include "quendix/src/core/swarm/chunk_task.h"

namespace zq {
namespace {

// Exact up to 2^53: 9007199254740993 comes out as 9007199254740992.
double D(uint64_t v) { return static_cast<double>(v); }

}  // namespace

ProxyStatsTaskInfo::ProxyStatsTaskInfo(Context* context, std::string url, std::string owner_tag)
    : StatsTaskInfo(context, std::move(url)), owner_tag_(std::move(owner_tag)) {}

// The mode check keeps figures of another kind of chunk task out of swarm_. p2p_mode is expected
// to have gone through StatsMode: a raw mode of 1 has to arrive here as 0 to match a Drip task.
void ProxyStatsTaskInfo::UpdateP2PStats(ChunkTask* task, int p2p_mode) {
  if (task == nullptr || task->FiguresMode() != p2p_mode) return;
  task->FillTaskInfo(&swarm_);
}

// Setting a name again before the next report replaces its earlier value.
void ProxyStatsTaskInfo::SetInfoNumber(std::string name, uint64_t value) {
  info_numbers_[std::move(name)] = static_cast<int64_t>(value);
}

// Reads the stores without changing them, so it can be called apart from Report.
std::string ProxyStatsTaskInfo::BuildInfoJson() const {
  const SwarmFigures& f = swarm_;
  StatsJsonWriter w(StatsJsonWriter::Mode::kText);
  w.Number("cc", D(f.cc)).Number("rc", D(f.rc)).Number("fcc", D(f.fcc)).Number("cro", D(f.cro));
  // The one fixed key not taken from swarm_; Report does not clear this count itself, it only
  // reads it.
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
  // Must come before AddRecord, which is given this record and not the text.
  info_ = BuildInfoJson();
  if (context_ != nullptr && context_->report_manager_) {
    context_->report_manager_->AddRecord(this, owner_tag_, start_count_ < 2);
  }
  // Clearing also happens when there was no report manager, so those figures are dropped and not
  // carried into the next report. A task that is not sampled again reports default swarm figures.
  swarm_ = SwarmFigures();
  info_.clear();
  info_numbers_.clear();
  info_strings_.clear();
}

}  // namespace zq
