/*
 * Collects the figures of one served request and renders them as the "ti" record. AddDownloadBytes
 * feeds the byte counters and the rate meters, and UpdateRates copies the meters' maximum and
 * average into the fields that ToJson prints. Start opens the period; ToJson closes it, writes the
 * fields and then calls Reset, so a second rendering shows an empty request. The error, state and
 * range must therefore be set before ToJson.
 */
#include "quendix/src/core/stats/stats_task_info.h"

#include <utility>

#include "quendix/netlib/base/time_utils.h"
#include "quendix/src/core/base/context.h"
#include "quendix/src/core/stats/stats_json_writer.h"

namespace zq {
namespace {

double InfoD(uint64_t v) { return static_cast<double>(v); }
double InfoD(int64_t v) { return static_cast<double>(v); }

}  // namespace

StatsTaskInfo::StatsTaskInfo(Context* context, std::string url)
    : url_(std::move(url)), context_(context), clock_(GetSteadyTimeMs) {
  period_start_ms_ = clock_();
  // Unbound without a loop: the rates are then never sampled.
  update_timer_.Init(context_ != nullptr ? context_->event_base_ : nullptr,
                     [this] { UpdateRates(); });
}

StatsTaskInfo::~StatsTaskInfo() { update_timer_.Stop(); }

// An empty clock selects GetSteadyTimeMs, which keeps clock_ callable. The period start is read
// again because times of two different clocks can't be subtracted.
void StatsTaskInfo::set_clock(Clock clock) {
  clock_ = clock ? std::move(clock) : Clock(GetSteadyTimeMs);
  cdn_meter_.set_clock(clock_);
  peer_meter_.set_clock(clock_);
  total_meter_.set_clock(clock_);
  period_start_ms_ = clock_();
}

// Sources 3 and 5 have byte counters but no meter of their own; their bytes show up in the total
// rate alone, which can thus exceed the CDN and peer rates together.
void StatsTaskInfo::AddDownloadBytes(uint64_t bytes, int source) {
  total_meter_.AddBytes(bytes);
  switch (source) {
    case 0:
    case 7:
      cdn_bytes_ += bytes;
      cdn_meter_.AddBytes(bytes);
      break;
    case 3:
      source3_bytes_ += bytes;
      break;
    case 5:
      source5_bytes_ += bytes;
      break;
    default:
      other_peer_bytes_ += bytes;
      peer_meter_.AddBytes(bytes);
      break;
  }
}

void StatsTaskInfo::SetRange(int64_t start, int64_t end, uint64_t file_size) {
  range_start_ = start;
  range_end_ = end;
  file_size_ = file_size;
}

void StatsTaskInfo::SetError(int error_code, int state) {
  error_code_ = error_code;
  task_state_ = state;
}

void StatsTaskInfo::SetTaskType(int type) { task_type_ = type; }

void StatsTaskInfo::Start(uint64_t first_ms, uint64_t interval_ms) {
  period_start_ms_ = clock_();
  update_timer_.Start(first_ms, interval_ms);
}

void StatsTaskInfo::UpdateRates() {
  total_meter_.Sample();
  max_total_rate_ = total_meter_.GetMax();
  avg_total_rate_ = total_meter_.GetAverage();
  cdn_meter_.Sample();
  max_cdn_rate_ = cdn_meter_.GetMax();
  avg_cdn_rate_ = cdn_meter_.GetAverage();
  peer_meter_.Sample();
  max_peer_rate_ = peer_meter_.GetMax();
  avg_peer_rate_ = peer_meter_.GetAverage();
}

ReportRecord StatsTaskInfo::ToJson() {
  // A last sample takes in the bytes that arrived since the previous tick. With the timer stopped,
  // the rates already in the fields are printed.
  if (update_timer_.IsActive()) UpdateRates();
  StatsJsonWriter w(StatsJsonWriter::Mode::kText);
  w.Act("ti").Version().Splat().DeviceId().NetworkType().Nat6().Nat().Upts().Url(url_);
  w.Number("fs", InfoD(file_size_)).Number("so", InfoD(range_start_)).Number("eo", InfoD(range_end_));
  w.Number("dl", InfoD(source5_bytes_)).Number("dc", InfoD(cdn_bytes_));
  w.Number("dskj", InfoD(other_peer_bytes_)).Number("dsdk", InfoD(source3_bytes_)).Number("us", InfoD(us_));
  w.Number("mtr", InfoD(max_total_rate_)).Number("atr", InfoD(avg_total_rate_));
  w.Number("mcr", InfoD(max_cdn_rate_)).Number("acr", InfoD(avg_cdn_rate_));
  w.Number("msr", InfoD(max_peer_rate_)).Number("avr", InfoD(avg_peer_rate_));
  w.Number("msdkr", InfoD(msdkr_)).Number("asdkr", InfoD(asdkr_));
  w.Number("mur", InfoD(mur_)).Number("aur", InfoD(aur_));
  w.Number("ec", error_code_).Number("ts", task_state_).Number("tt", task_type_);
  w.Number("rc", start_count_);
  // One reading both ends this period and begins the next: a start at 1000 and a reading of 3500
  // give "td" 2500.
  uint64_t now = clock_();
  period_ms_ = now - period_start_ms_;
  period_start_ms_ = now;
  w.Number("td", InfoD(period_ms_));
  w.Info(info_).ServerGroup();
  ReportRecord record = w.Finish(kKind);
  Reset();
  return record;
}

// Leaves url_, file_size_, info_ and start_count_ alone. The range becomes 0 to 0 here, unlike the
// -1 of a new record.
void StatsTaskInfo::Reset() {
  task_type_ = -1;
  range_start_ = 0;
  range_end_ = 0;
  source5_bytes_ = cdn_bytes_ = other_peer_bytes_ = source3_bytes_ = 0;
  us_ = 0;
  max_total_rate_ = avg_total_rate_ = 0;
  max_cdn_rate_ = avg_cdn_rate_ = 0;
  max_peer_rate_ = avg_peer_rate_ = 0;
  asdkr_ = mur_ = aur_ = 0;
  error_code_ = 0;
  task_state_ = 0;
  period_ms_ = 0;
  period_start_ms_ = clock_();
  update_timer_.Stop();
  total_meter_.Reset();
  cdn_meter_.Reset();
  peer_meter_.Reset();
}

}  // namespace zq
