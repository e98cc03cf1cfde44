/*
 * Accumulates the traffic, connection and stall figures of one proxy task and renders them as a
 * "cycle" record. The Add methods feed interval counters, which Reset zeroes, and since-creation
 * totals, which it leaves alone. The timer, Stop and the destructor report through ReportNow,
 * which hands the object to the context's record sink. ToJson writes the counters, adds stall
 * figures fetched from the context and then calls Reset, so rendering a record also ends its
 * interval. GetRates keeps its own baselines over the totals, so a report does not disturb them.
 */
#include "quendix/src/core/stats/stats_cycle.h"

#include <utility>

#include "quendix/netlib/base/time_utils.h"
#include "quendix/netlib/log/logger.h"
#include "quendix/src/core/base/context.h"
#include "quendix/src/core/base/url_utils.h"
#include "quendix/src/core/report/report_config.h"
#include "quendix/src/core/report/record_sink.h"
#include "quendix/src/core/stats/stats_json_writer.h"

namespace zq {
namespace {

// JSON numbers are doubles here, so counts are exact up to 2^53 and rounded above that.
double CycleD(uint64_t v) { return static_cast<double>(v); }

// Close classes by code; the counters keep them in this order.
enum CloseClass : int { kClose5, kClose4, kClose0, kClose1, kClose2, kClose3, kClose6 };

// Returns an array slot, not the class number: code 13 belongs to class 3 but lands in slot 5,
// where kClose3 stands in the enum. close_class_count maps a class number to the same slot, so
// both must keep going through the enum.
int CloseClassSlot(int code) {
  switch (code) {
    case 0:
      return kClose5;
    case 12:
    case 13:
    case 14:
      return kClose3;
    case 16:
      return kClose4;
    case 307:
      return kClose1;
    case 308:
      return kClose2;
    default:
      return kClose6;
  }
}

}  // namespace

StatsCycle::StatsCycle(Context* context, std::string owner_tag, bool report_on_delete)
    : clock_(GetSteadyTimeMs),
      report_on_delete_(report_on_delete),
      context_(context),
      owner_tag_(std::move(owner_tag)) {
  cycle_start_ms_ = clock_();
  // Unbound without a loop: periodic reports then never come.
  cycle_timer_.Init(context_ != nullptr ? context_->event_base_ : nullptr, [this] { ReportNow(); });
  ZLOG(lm::kInfo, "%s%s CREATE", owner_tag_.c_str(), kTag);
}

// ReportNow passes a plain this pointer, so the sink must be done with the record before this body
// ends. Without on-delete mode Stop reports only if the timer is still active.
StatsCycle::~StatsCycle() {
  if (report_on_delete_) {
    ReportNow();
  } else {
    Stop();
  }
  ZLOG(lm::kInfo, "%s%s DELETE", owner_tag_.c_str(), kTag);
}

void StatsCycle::set_clock(Clock clock) {
  // An empty function restores the steady clock. The cycle start is read again because two clocks
  // need not share an origin, and a start later than "now" would make the unsigned "ui" wrap.
  clock_ = clock ? std::move(clock) : Clock(GetSteadyTimeMs);
  cycle_start_ms_ = clock_();
}

void StatsCycle::Start(uint64_t interval_ms) {
  // A second Start while running is ignored, so it can neither change the interval nor cut the
  // current one short.
  if (report_on_delete_ || cycle_timer_.IsActive()) return;
  cycle_timer_.Start(interval_ms, interval_ms);
  cycle_start_ms_ = clock_();
}

void StatsCycle::Stop() {
  if (!cycle_timer_.IsActive()) return;
  ReportNow();
  cycle_timer_.Stop();
}

void StatsCycle::ReportNow() {
  // Without a sink nothing is rendered, so the interval counters are not reset and go on growing.
  if (context_ == nullptr || context_->record_sink_ == nullptr) return;
  context_->record_sink_->AddRecord(this, owner_tag_, false);
}

// Sources 1, 2 and 4 share these three counters, so ds0, ds1 and ds3 do not split ds_ alone.
// Transports 7 and 8 match no case and show up only in the per-source sums.
void StatsCycle::AddTransportSplit(uint32_t bytes, int transport) {
  switch (transport) {
    case 1:
      ds0_ += bytes;
      break;
    case 3:
    case 5:
      ds1_ += bytes;
      break;
    case 2:
    case 4:
    case 6:
      ds3_ += bytes;
      break;
    default:
      break;
  }
}

// Each counted byte goes into its source's interval counter, and for sources 0 to 4 and 7 also
// into a lasting total. For example, 1000 bytes from source 4 over transport 3 raise db_,
// duz_total_ and ds1_ by 1000.
void StatsCycle::AddDownloadBytes(uint32_t bytes, int source, int transport) {
  switch (source) {
    case 0:
    case 7:
      dc_ += bytes;
      cdn_total_ += bytes;
      // Only transport 2 counts as dc6; every other id, even an unknown one, goes to dc4, so dc4
      // and dc6 add up to dc.
      if (transport == 2) {
        dc6_ += bytes;
      } else {
        dc4_ += bytes;
      }
      break;
    case 1:
    case 4:
      db_ += bytes;
      duz_total_ += bytes;
      AddTransportSplit(bytes, transport);
      break;
    case 2:
      ds_ += bytes;
      source2_total_ += bytes;
      AddTransportSplit(bytes, transport);
      break;
    case 3:
      dp_ += bytes;
      // Its total is reported as "dpa" beside "dca" and "dsa".
      source3_total_ += bytes;
      break;
    case 5:
      source5_bytes_ += bytes;
      break;
    default:
      break;
  }
}

// The group is the index behind "wb0" to "wb3" and waste_total. It is not the source id: source 2
// is group 1, while sources 1 and 4 are group 2.
void StatsCycle::AddWasteBytes(uint32_t bytes, int source) {
  int group = -1;
  switch (source) {
    case 0:
    case 7:
      group = 0;
      break;
    case 2:
      group = 1;
      break;
    case 1:
    case 4:
      group = 2;
      break;
    case 3:
      group = 3;
      break;
    default:
      return;
  }
  wb_[group] += bytes;
  waste_totals_[group] += bytes;
}

void StatsCycle::AddSendBytes(uint64_t bytes) {
  sb_ += bytes;
  send_total_ += bytes;
}

int StatsCycle::ConnectGroup(int transport) {
  switch (transport) {
    case 1:
      return 0;
    case 3:
    case 5:
      return 1;
    case 2:
    case 4:
    case 6:
      return 2;
    default:
      return -1;
  }
}

void StatsCycle::AddConnectResult(bool ok, int transport) {
  int group = ConnectGroup(transport);
  // Transports without a group must stop here, since -1 would index before the arrays.
  if (group < 0) return;
  if (ok) {
    ++connect_ok_[group];
    ++connect_ok_totals_[group];
  } else {
    ++connect_fail_[group];
    ++connect_fail_totals_[group];
  }
}

void StatsCycle::AddConnectFailures(uint64_t flags) {
  // Byte i stands for transport i + 1, and bytes of one group are joined with "or", so a group
  // counts at most once per call. Flags 0x010100 set bytes 1 and 2 and so raise groups 2 and 1 by
  // one each.
  auto set = [flags](int byte) { return ((flags >> (8 * byte)) & 0xff) != 0; };
  if (set(0)) {
    ++connect_fail_[0];
    ++failure_totals_[0];
  }
  if (set(2) || set(4)) {
    ++connect_fail_[1];
    ++failure_totals_[1];
  }
  if (set(1) || set(3) || set(5)) {
    ++connect_fail_[2];
    ++failure_totals_[2];
  }
}

// TCP has tighter limits than the rest: 120 ms is bucket 1 on transport 1, but bucket 0 on
// transport 4. In cost_totals_ the TCP buckets take slots 0 to 2 and the others 3 to 5.
void StatsCycle::AddConnectCost(uint64_t ms, int transport) {
  if (transport == 1 || transport == 2) {
    int bucket = ms <= 50 ? 0 : (ms <= 200 ? 1 : 2);
    ++tcp_cost_[bucket];
    ++cost_totals_[bucket];
  } else {
    int bucket = ms <= 200 ? 0 : (ms <= 500 ? 1 : 2);
    ++udp_cost_[bucket];
    ++cost_totals_[3 + bucket];
  }
}

void StatsCycle::UpdatePeerConnectCost(uint64_t ms, int transport, int peer_kind) {
  // Kinds outside 0 to 5 share slot 6, so any kind is a valid index. The maximum lasts for the
  // record's life.
  uint64_t& max = peer_cost_max_[PeerKindSlot(peer_kind)];
  if (ms > max) max = ms;
  if (transport == 4) ++peer_cost_histogram_[ms <= 50 ? 0 : (ms <= 200 ? 1 : 2)];
}

void StatsCycle::AddCloseReason(int code) {
  ++close_classes_[CloseClassSlot(code)];
  ++close_codes_[code];
}

int StatsCycle::close_class_count(int close_class) const {
  switch (close_class) {
    case 5:
      return close_classes_[kClose5];
    case 4:
      return close_classes_[kClose4];
    case 0:
      return close_classes_[kClose0];
    case 1:
      return close_classes_[kClose1];
    case 2:
      return close_classes_[kClose2];
    case 3:
      return close_classes_[kClose3];
    case 6:
      return close_classes_[kClose6];
    default:
      return 0;
  }
}

uint64_t StatsCycle::close_code_count(int code) const {
  // A lookup with find keeps the map unchanged; a code never seen reads as 0.
  auto it = close_codes_.find(code);
  return it == close_codes_.end() ? 0 : it->second;
}

// Upper limits are inclusive, while the report keys carry the lower limit: 300 falls into bucket
// 1, written as "dsc100", and 2001 into bucket 5, "dsc2000".
void StatsCycle::AddDelaySample(uint64_t value) {
  int bucket = 5;
  if (value <= 100) {
    bucket = 0;
  } else if (value <= 300) {
    bucket = 1;
  } else if (value <= 500) {
    bucket = 2;
  } else if (value <= 1000) {
    bucket = 3;
  } else if (value <= 2000) {
    bucket = 4;
  }
  ++delay_histogram_[bucket];
}

void StatsCycle::SetInfoNumber(std::string name, uint64_t value) {
  // Info values are kept across reports until the same name is set again. The signed type turns
  // values above the int64_t maximum negative.
  info_numbers_[std::move(name)] = static_cast<int64_t>(value);
}

void StatsCycle::SetInfoString(std::string name, std::string value) {
  info_strings_[std::move(name)] = std::move(value);
}

void StatsCycle::GetRates(int* cdn, int* duz, int* peer, int* send) {
  uint64_t now = clock_();
  uint64_t previous = rate_ms_ != 0 ? rate_ms_ : cycle_start_ms_;
  uint64_t elapsed = now - previous;
  // Avoids a division by zero. The baselines stay as they are, so bytes added so far count in the
  // next call.
  if (elapsed == 0) {
    for (int* out : {cdn, duz, peer, send}) {
      if (out != nullptr) *out = 0;
    }
    return;
  }
  auto rate = [elapsed](uint64_t total, uint64_t before) {
    // Multiplying before dividing keeps the fraction of a second: 500000 bytes in 2000 ms give
    // 250000 per second.
    return static_cast<int>((total - before) * 1000 / elapsed);
  };
  if (cdn != nullptr) *cdn = rate(cdn_total_, rate_cdn_);
  if (duz != nullptr) *duz = rate(duz_total_, rate_duz_);
  if (peer != nullptr) *peer = rate(source2_total_, rate_peer_);
  if (send != nullptr) *send = rate(send_total_, rate_send_);
  // Baselines advance for null outputs too, so callers asking for different rates share one
  // measuring period.
  rate_cdn_ = cdn_total_;
  rate_duz_ = duz_total_;
  rate_peer_ = source2_total_;
  rate_send_ = send_total_;
  rate_ms_ = now;
}

ReportRecord StatsCycle::ToJson() {
  // ub_ is folded in once per rendering and zeroed by Reset below; without that, the next report
  // would add the same bytes again.
  uba_ += ub_;
  ui_ = clock_() - cycle_start_ms_;
  StatsJsonWriter w(StatsJsonWriter::Mode::kText);
  w.Act("cycle").Version().DeviceId().NetworkType().Upts().Nat6().Nat().Url(url_);
  w.Number("so", static_cast<double>(range_start_)).Number("eo", static_cast<double>(range_end_));
  w.Number("ec", error_code_).Number("ts", task_state_).Number("tt", task_type_);
  w.Number("dc", CycleD(dc_)).Number("ds", CycleD(ds_)).Number("dp", CycleD(dp_)).Number("db", CycleD(db_));
  w.Number("ub", CycleD(ub_)).Number("dca", CycleD(cdn_total_)).Number("dsa", CycleD(source2_total_));
  w.Number("dpa", CycleD(source3_total_)).Number("uba", CycleD(uba_));
  w.Number("dc0", CycleD(dc0_)).Number("dc1", CycleD(dc1_)).Number("dp1", CycleD(dp1_));
  w.Number("dc4", CycleD(dc4_)).Number("dc6", CycleD(dc6_));
  w.Number("ds0", CycleD(ds0_)).Number("ds1", CycleD(ds1_)).Number("ds3", CycleD(ds3_));
  w.Number("wb0", CycleD(wb_[0])).Number("wb1", CycleD(wb_[1])).Number("wb2", CycleD(wb_[2]));
  w.Number("wb3", CycleD(wb_[3]));
  // The switch only leaves the keys out; the counters behind them are still reset with the
  // interval.
  if (!LocalStaticConfig<ReportConfig>::Instance().CycleDisableReportPeer) {
    w.Number("scs0", connect_ok_[0]).Number("scs1", connect_ok_[1]).Number("scs2", connect_ok_[2]);
    w.Number("scf0", connect_fail_[0]).Number("scf1", connect_fail_[1]);
    w.Number("scf2", connect_fail_[2]);
    w.Number("tcc50", tcp_cost_[0]).Number("tcc200", tcp_cost_[1]).Number("tcc0", tcp_cost_[2]);
    w.Number("ucc200", udp_cost_[0]).Number("ucc500", udp_cost_[1]).Number("ucc0", udp_cost_[2]);
  }
  static const char* const kDelayKeys[6] = {"dsc0",   "dsc100",  "dsc300",
                                            "dsc500", "dsc1000", "dsc2000"};
  for (int i = 0; i < 6; ++i) w.Number(kDelayKeys[i], delay_histogram_[i]);
  w.Number("sb", CycleD(sb_)).Number("rc", rc_);
  w.Number("fs", CycleD(file_size_)).Number("fd", CycleD(media_time_)).Number("ui", CycleD(ui_));
  std::string task_id;
  if (context_ != nullptr && UrlUtils::ParseTaskId(url_, &task_id, true)) {
    StuckInfo stuck = context_->TakeStuckInfo(task_id);
    // A count of zero would divide by zero. Three stalls totalling 1000 ms give an average of 333.
    if (stuck.count != 0) {
      stuck_count_ = stuck.count;
      avg_stuck_ms_ = stuck.total_ms / stuck.count;
      ZLOG(lm::kDebug, "%s get stuck info, stuck count:%llu, avg_stuck_time:%llu",
           owner_tag_.c_str(), static_cast<unsigned long long>(stuck_count_),
           static_cast<unsigned long long>(avg_stuck_ms_));
    }
  }
  w.Number("stc", CycleD(stuck_count_)).Number("stt", CycleD(avg_stuck_ms_));
  StatsJsonWriter infos(StatsJsonWriter::Mode::kText);
  for (const auto& n : info_numbers_) infos.Number(n.first.c_str(), static_cast<double>(n.second));
  for (const auto& s : info_strings_) infos.String(s.first.c_str(), s.second);
  // The infos are rendered as a JSON text of their own and nested as a string value; only the
  // payload of this inner record is used.
  std::string pinfos = infos.Finish(kKind).payload;
  if (!pinfos.empty()) w.String("pinfos", pinfos);
  ReportRecord record = w.Finish(kKind);
  // Must follow the last read of the counters, since it clears what the record has just reported.
  Reset();
  return record;
}

// Since-creation totals, rate baselines, info values, close codes and the fields describing the
// task are left out on purpose of this list and carry over to the next interval.
void StatsCycle::Reset() {
  dc_ = db_ = ds_ = dp_ = source5_bytes_ = ub_ = 0;
  dc0_ = dc1_ = dp1_ = dc4_ = dc6_ = ds0_ = ds1_ = ds3_ = 0;
  for (uint64_t& v : wb_) v = 0;
  sb_ = 0;
  for (int i = 0; i < 3; ++i) connect_ok_[i] = connect_fail_[i] = tcp_cost_[i] = udp_cost_[i] = 0;
  for (int& v : close_classes_) v = 0;
  rc_ = 0;
  for (int& v : delay_histogram_) v = 0;
  stuck_count_ = 0;
  avg_stuck_ms_ = 0;
  cycle_start_ms_ = clock_();
}

}  // namespace zq
