/*
 * Reads one JSON object into the fields of a DripConfig, key by key and in place. Parse wraps the
 * object in a SectionReader, which handles the plain flags, numbers and ratios; the helpers here
 * cover lists whose elements need their own conversion or check, and ParseRedundancy covers the
 * nested table. The order matters in one place: the check that compares the lengths of the
 * dynamics lists has to run after those lists and the flag it may clear have been read.
 */
#include "quendix/src/core/config/drip_config.h"

#include <cjson/cJSON.h>

#include <cmath>
#include <string>

#include "quendix/netlib/log/logger.h"
#include "quendix/src/core/config/section_reader.h"

namespace zq {
namespace {

using Range = SectionReader::Range;
using RatioRange = SectionReader::RatioRange;

// A non-empty array replaces the list; non-numbers count as 0. No log line.
template <typename T, typename Conv>
void List(const SectionReader& p, const char* key, std::vector<T>* field, Conv conv) {
  // A missing key gives null, which is not an array, so the field keeps its list. An empty array
  // is treated the same way and therefore cannot be used to clear a list.
  const cJSON* item = p.Get(key);
  if (!cJSON_IsArray(item) || cJSON_GetArraySize(item) == 0) return;
  // Collected aside and moved in at the end, so the old list is replaced as a whole and is never
  // mixed with new elements.
  std::vector<T> values;
  const cJSON* e = nullptr;
  cJSON_ArrayForEach(e, item) values.push_back(conv(e));
  *field = std::move(values);
}

// valueint is already a whole number in the 32-bit range, so 2.9 becomes 2. The string "5" is not
// a number and gives 0.
int64_t Int64Of(const cJSON* e) { return cJSON_IsNumber(e) ? e->valueint : 0; }
double DoubleOf(const cJSON* e) { return cJSON_IsNumber(e) ? e->valuedouble : 0.0; }

// A list of inflight ratios: each scales a request count held in 32 bits,
// so one that is negative or not finite refuses the whole list.
void RatioList(const SectionReader& p, const char* key, std::vector<double>* field) {
  // List fills a local vector instead of the field, so a refused list leaves the earlier ratios
  // untouched. Elements that are not numbers arrive here as 0 and pass: ["x", 0.5] is stored as 0
  // and 0.5.
  std::vector<double> values;
  List(p, key, &values, DoubleOf);
  for (double v : values) {
    // Written as a negated comparison because NaN compares false with everything, so it is refused
    // together with the negatives. Infinity passes that test and needs isfinite.
    if (!(v >= 0.0) || !std::isfinite(v)) return;
  }
  // Still empty when the key is missing, is not an array or holds an empty one; the field then
  // stays as it is.
  if (!values.empty()) *field = std::move(values);
}

}  // namespace

// Merges the list into m_redundancy instead of replacing the table. An entry needs "ppc", "data",
// "peer" and "ready", all numbers; one that lacks any of them is skipped and the rest are still
// read. The values are stored without a range check.
void DripConfig::ParseRedundancy(const cJSON* list) {
  if (!cJSON_IsArray(list)) return;
  const cJSON* e = nullptr;
  cJSON_ArrayForEach(e, list) {
    if (!cJSON_IsObject(e)) continue;
    const cJSON* ppc = cJSON_GetObjectItem(e, "ppc");
    const cJSON* data = cJSON_GetObjectItem(e, "data");
    const cJSON* peer = cJSON_GetObjectItem(e, "peer");
    const cJSON* ready = cJSON_GetObjectItem(e, "ready");
    if (!cJSON_IsNumber(ppc) || !cJSON_IsNumber(data) || !cJSON_IsNumber(peer) ||
        !cJSON_IsNumber(ready)) {
      continue;
    }
    // "ppc" picks the slot and the other three numbers overwrite it. Of two entries with "ppc" 10
    // the later one wins, and a slot the list does not name keeps what an earlier document put
    // there.
    Redundancy& r = m_redundancy[ppc->valueint];
    r.ready = ready->valueint;
    r.peer = peer->valueint;
    r.data = data->valueint;
    ZLOG(lm::kDebug, "%s m_redundancy <- ppc: %d data: %d peer: %d ready: %d", tag.c_str(),
         ppc->valueint, r.data, r.peer, r.ready);
  }
}

// Works on the live object, so what an earlier document set remains the starting point for this
// one. Anything but a JSON object, null included, changes nothing.
void DripConfig::Parse(const cJSON* object) {
  if (!cJSON_IsObject(object)) return;
  SectionReader p(object, tag);
  // Local names for the reader's ranges, so that key, log name, field and range of a setting fit
  // on one line.
  const Range kAny = Range::kAny, kPos = Range::kPositive, kNonNeg = Range::kNonNegative,
              kPct = Range::kPercent;
  const RatioRange kPosRatio = RatioRange::kPositiveFinite,
                   kCountRatio = RatioRange::kNonNegativeFinite;

  ParseTrackerCycle(p, kDripPeerThresholdRange);
  p.Flag("trnp", "tracker_request_need_peer", &tracker_request_need_peer);
  // Shortfalls are divided by it: zero, negative or non-finite would break that.
  p.Ratio("csr", "connect_success_ratio", &connect_success_ratio, kPosRatio);
  p.Flag("cap", "connect_all_peers", &connect_all_peers);
  p.Flag("pqr", "peer_quick_request", &peer_quick_request);
  p.Flag("pka", "peer_keep_alive", &peer_keep_alive);
  p.Int("trt", "task_ready_timeout", &task_ready_timeout, kNonNeg);
  p.Int("pct", "peer_connect_timeout", &peer_connect_timeout, kNonNeg);
  p.Int("pht", "peer_handshake_timeout", &peer_handshake_timeout, kNonNeg);
  p.Int("ppi", "peer_ping_interval", &peer_ping_interval, kNonNeg);
  // Read as strictly positive, unlike the timeouts above, which may be 0.
  p.Int("pndt", "peer_no_data_timeout", &peer_no_data_timeout, kPos);
  p.Int("prsc", "peer_rate_sample_count", &peer_rate_sample_count, kPos);
  p.Int("prui", "peer_rate_update_interval", &peer_rate_update_interval, kPos);
  p.Int("prsf", "peer_rate_smooth_factor", &peer_rate_smooth_factor, kAny);
  p.Int("pst", "peer_slow_threshold", &peer_slow_threshold, kPct);
  p.Int("psst", "peer_slow_speed_threshold", &peer_slow_speed_threshold, kNonNeg);
  p.Int("bfi", "big_fire_immune", &big_fire_immune, kPct);
  p.Int("sfi", "small_fire_immune", &small_fire_immune, kPct);
  p.Int("lsfp", "low_speed_fire_peers", &low_speed_fire_peers, kNonNeg);
  p.Int("parm", "peer_avg_rate_mode", &peer_avg_rate_mode, kNonNeg);
  p.Flag("ddsp", "delay_delete_slow_peers", &delay_delete_slow_peers);
  p.Flag("rsp", "reuse_slow_peers", &reuse_slow_peers);
  p.Flag("dre", "disable_rtmfp_encrypt", &disable_rtmfp_encrypt);
  p.Flag("cvp", "use_valid_trakcer_response", &use_valid_trakcer_response);
  // They scale the request count into a 32-bit limit.
  p.Ratio("ilr", "inflight_low_ratio", &inflight_low_ratio, kCountRatio);
  p.Ratio("ihr", "inflight_high_ratio", &inflight_high_ratio, kCountRatio);
  // Mode numbers like this one are read with kAny, so code that uses them gets whatever integer
  // the document carries.
  p.Int("icm", "inflight_count_mode", &inflight_count_mode, kAny);
  p.Int("up", "unordered_percent", &unordered_percent, kAny);
  p.Int("psm", "peer_sort_mode", &peer_sort_mode, kAny);
  p.IntList("co", &connect_order);
  p.Int("pri", "peer_request_interval", &peer_request_interval, kPos);
  p.Int("prg", "peer_request_group", &peer_request_group, kPos);
  p.Int("ric", "request_init_count", &request_init_count, kAny);
  p.Int("rlc", "request_low_count", &request_low_count, kAny);
  p.Int("rhc", "request_high_count", &request_high_count, kAny);
  p.Int("rcp", "request_count_percent", &request_count_percent, kPos);
  p.Int("reel", "request_expand_end_limit", &request_expand_end_limit, kNonNeg);
  p.Int("sfr", "small_file_redundancy", &small_file_redundancy, kPct);
  p.Int("bfr", "big_file_redundancy", &big_file_redundancy, kPct);
  p.Int("rbp", "redundancy_backup_peers", &redundancy_backup_peers, kNonNeg);
  p.Int("rpbp", "replenish_piece_backup_peers", &replenish_piece_backup_peers, kNonNeg);
  p.Int("cdfl", "chunk_decode_fail_limit", &chunk_decode_fail_limit, kAny);
  p.Int("crt", "chunk_receive_timeout", &chunk_receive_timeout, kPos);
  p.Int("crpt", "chunk_replenish_piece_timeout", &chunk_replenish_piece_timeout, kNonNeg);
  p.Int("crprp", "chunk_replenish_piece_rtt_percent", &chunk_replenish_piece_rtt_percent, kNonNeg);
  p.Int("crpi", "chunk_replenish_piece_interval", &chunk_replenish_piece_interval, kPos);
  p.Int("crpc", "chunk_replenish_piece_count", &chunk_replenish_piece_count, kNonNeg);
  p.Int("rui", "rate_update_interval", &rate_update_interval, kPos);
  p.Int("rms", "rate_max_samples", &rate_max_samples, kPos);
  p.Int("ftbt", "formal_to_backup_threshold", &formal_to_backup_threshold, kPos);
  p.Flag("cdpp", "close_del_prepare_peers", &close_del_prepare_peers);
  p.Flag("cwei", "close_with_error_info", &close_with_error_info);
  p.Flag("rlpe", "request_lack_peers_error", &request_lack_peers_error);
  p.Flag("rwstp", "reuse_wait_sdk_timeout_peer", &reuse_wait_sdk_timeout_peer);
  p.Flag("vpl", "peer_verbose_log", &peer_verbose_log);
  p.Flag("vtl", "task_verbose_log", &task_verbose_log);
  // The IntAsInt64 calls fill 64-bit fields and, unlike Int, pass no range.
  p.IntAsInt64("mrw", "m_request_window", &m_request_window);
  p.IntAsInt64("mrwg", "m_request_window_gain", &m_request_window_gain);
  p.Flag("mpree", "m_performance_review_event_enable", &m_performance_review_event_enable);
  p.Flag("msubp", "m_skip_using_best_peer", &m_skip_using_best_peer);
  p.Flag("mrpb", "m_recycle_push_back", &m_recycle_push_back);
  p.Flag("mbdp", "m_block_defective_peer", &m_block_defective_peer);
  p.Flag("mrdp", "m_refresh_defective_peer", &m_refresh_defective_peer);
  p.Flag("mrupao", "m_recycle_unfinished_peer_at_open", &m_recycle_unfinished_peer_at_open);
  // Get may find nothing; ParseRedundancy accepts the null and leaves the table alone.
  ParseRedundancy(p.Get("mred"));
  p.IntAsInt64("mprg", "m_performance_review_gain", &m_performance_review_gain);
  p.IntAsInt64("mprrl", "m_performance_review_rate_lo", &m_performance_review_rate_lo);
  p.IntAsInt64("mprrh", "m_performance_review_rate_hi", &m_performance_review_rate_hi);
  p.IntAsInt64("mprd", "m_performance_review_distance", &m_performance_review_distance);
  p.IntAsInt64("mpri", "m_performance_review_interval", &m_performance_review_interval);
  p.IntAsInt64("mprss", "m_performance_review_slow_start", &m_performance_review_slow_start);
  p.IntAsInt64("mprsd", "m_performance_review_safe_duration", &m_performance_review_safe_duration);
  p.IntAsInt64("mtcft", "m_tracker_consecutive_failure_threshold",
          &m_tracker_consecutive_failure_threshold);
  p.IntAsInt64("mtrcl", "m_tracker_request_count_limit", &m_tracker_request_count_limit);
  // Read by hand because the value is text. Any string is taken, also an empty one, which clears
  // the prefix; another type leaves the field as it was.
  if (const cJSON* mvp = p.Get("mvp"); cJSON_IsString(mvp)) {
    m_ver_prefix = mvp->valuestring;
    ZLOG(lm::kDebug, "%s m_ver_prefix = %s", tag.c_str(), m_ver_prefix.c_str());
  }
  p.Flag("ufr", "use_fast_ready", &use_fast_ready);
  p.Flag("un", "use_neon", &use_neon);
  p.Flag("utopt", "use_tcp_decode_optimized", &use_tcp_decode_optimized);
  p.Flag("uasyncd", "use_async_decoding", &use_async_decoding);
  p.Flag("epd", "enable_paral_decode", &enable_paral_decode);
  p.Int("dtc", "decode_thread_count", &decode_thread_count, kAny);
  p.Int("pdn", "paral_decode_nums", &paral_decode_nums, kAny);
  p.IntAsInt64("mdcc", "min_decode_chunk_count", &min_decode_chunk_count);
  p.Int("duri", "decoder_uninit_retry_interval", &decoder_uninit_retry_interval, kAny);
  p.Int("durt", "decoder_uninit_retry_times", &decoder_uninit_retry_times, kAny);
  p.Flag("evpd", "enable_verify_piece_data", &enable_verify_piece_data);
  p.Flag("evcd", "enable_verify_chunk_data", &enable_verify_chunk_data);
  p.Flag("edcxgs", "enable_detach_chunk_xxh32_get_symbol", &enable_detach_chunk_xxh32_get_symbol);
  p.Flag("ezcwh", "enable_zqp_connect_with_handshake", &enable_zqp_connect_with_handshake);
  p.Flag("ezcnwv4", "enable_zqp_connect_nat12_without_vexo_ipv4",
         &enable_zqp_connect_nat12_without_vexo_ipv4);
  p.Flag("ezcnwv6", "enable_zqp_connect_nat12_without_vexo_ipv6",
         &enable_zqp_connect_nat12_without_vexo_ipv6);
  // Takes no key here: the key belongs to the reader's method, as with DisuseErrors, PieceSizes,
  // DeviceTypes and StatisticsReadyType below.
  p.ProtocolVersion(&protocol_version);
  p.Flag("upa", "use_private_address", &use_private_address);
  p.Flag("edr", "enable_dynamic_redundancy", &enable_dynamic_redundancy);
  p.Int("rtf", "ready_time_filter", &ready_time_filter, kAny);
  p.Flag("eff", "enable_fire_filter", &enable_fire_filter);
  p.Int("psf", "peer_srtt_filter", &peer_srtt_filter, kAny);
  p.Int("drf", "download_rate_filter", &download_rate_filter, kAny);
  p.Int("wrc", "worst_redundancy_count", &worst_redundancy_count, kAny);
  p.Flag("dpm", "dynamics_para_mode", &dynamics_para_mode);
  p.Int("ssc", "speed_sample_count", &speed_sample_count, kAny);
  // First of five lists that have to end up equally long; the check below compares the other four
  // with this one.
  List(p, "dst", &dynamics_speed_threshold, Int64Of);
  RatioList(p, "ilrc", &inflight_low_ratio_classes);
  RatioList(p, "ihrc", &inflight_high_ratio_classes);
  p.IntList("rlcc", &request_low_count_classes);
  p.IntList("rhcc", &request_high_count_classes);

  // Compares the fields as they stand now, not just what this document brought. If "dst" brings
  // three thresholds while "ilrc" is missing or refused and the field still holds two ratios, the
  // lengths differ and the mode goes off. This has to stay after the "dpm" flag, which could
  // otherwise turn the mode on again over lists that do not match. The lists themselves are kept,
  // so a later document can supply the missing ones.
  const size_t classes = dynamics_speed_threshold.size();
  if (inflight_low_ratio_classes.size() != classes ||
      inflight_high_ratio_classes.size() != classes ||
      request_low_count_classes.size() != classes ||
      request_high_count_classes.size() != classes) {
    dynamics_para_mode = false;
    ZLOG(lm::kError,
         "%s have dynamics para size diff dynamics_speed_threshold size, disable dynamics para mode",
         tag.c_str());
  }

  p.DisuseErrors(&disuse_peer_errors);
  p.PieceSizes(&valid_piece_sizes);
  p.Flag("rpm", "replenish_piece_mode", &replenish_piece_mode);
  p.Int("crtm", "chunk_replenish_timeout_mode", &chunk_replenish_timeout_mode, kNonNeg);
  p.Int("crlt", "chunk_replenish_least_timeout", &chunk_replenish_least_timeout, kNonNeg);
  p.Int("prm", "peer_request_mode", &peer_request_mode, kAny);
  p.Flag("rupr", "request_use_peer_rtt", &request_use_peer_rtt);
  p.Int("hrs", "history_rate_samples", &history_rate_samples, kAny);
  // Checked by hand: a negative number is passed over without a log line, and there is no upper
  // limit, so 150 is stored as 150%. The test sees the truncated value, so -0.5 counts as 0 and is
  // stored.
  if (const cJSON* hrp = p.Get("hrp"); cJSON_IsNumber(hrp) && hrp->valueint >= 0) {
    history_rate_percent = hrp->valueint;
    ZLOG(lm::kDebug, "%s history_rate_percent = %d%%", tag.c_str(), history_rate_percent);
  }
  p.Flag("hrr", "history_rate_rtmfp", &history_rate_rtmfp);
  p.Int("spm", "start_peer_mode", &start_peer_mode, kAny);
  p.Int("spmd", "start_peer_mode_distance", &start_peer_mode_distance, kAny);
  p.Int("spmc", "start_peer_mode_count", &start_peer_mode_count, kAny);
  p.Int("spmt", "start_peer_mode_time", &start_peer_mode_time, kAny);

  p.DeviceTypes(&didiviv_device_type);
  // The v4 and v6 sets have separate keys and fields, so a document can change one without the
  // other; both ask for a sorted log line.
  p.IntSet("kdn4t", "didiviv_device_nat_v4_type", &didiviv_device_nat_v4_type,
           SectionReader::SetLog::kSorted);
  p.IntSet("kdn6t", "didiviv_device_nat_v6_type", &didiviv_device_nat_v6_type,
           SectionReader::SetLog::kSorted);
  p.StatisticsReadyType(&statistics_ready_type);
}

}  // namespace zq
