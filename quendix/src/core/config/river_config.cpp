/*
 * Loads the River peer-transfer settings of one configuration object from JSON. A SectionReader
 * bound to the object and the log tag does the work: each call names a key, the setting's log
 * name, the field to write and, for numbers, the range it accepts. Parse is thus one long table
 * whose main decisions are the ranges, chosen by how a setting is used later. Lists, sets and
 * settings with special forms go through readers of their own at the end.
 */
#include "quendix/src/core/config/river_config.h"

#include <cjson/cJSON.h>

#include <string>

#include "quendix/src/core/config/section_reader.h"

namespace zq {
namespace {

using Range = SectionReader::Range;
using RatioRange = SectionReader::RatioRange;

}  // namespace

// Fields are passed by address and written in place. A new setting needs a reader method that
// matches its field's type and a range that keeps out values its users cannot handle. Anything but
// a JSON object, null included, changes nothing.
void RiverConfig::Parse(const cJSON* river) {
  if (!cJSON_IsObject(river)) return;
  SectionReader p(river, tag);
  // Short names for the ranges keep each row on one line. The choice between kPos and kNonNeg
  // decides whether zero is a legal setting, so check how the field is used before loosening one.
  const Range kAny = Range::kAny, kPos = Range::kPositive, kNonNeg = Range::kNonNegative,
              kPct = Range::kPercent;
  // Used for every ratio below except connect_peers_ratio. That one is multiplied into a peer
  // count, where a negative or infinite factor gives no usable result: -0.5 times 20 peers would
  // be -10.
  const RatioRange kAnyRatio = RatioRange::kAny;

  // Takes the same reader, so its keys come from this object too; the peer threshold range is
  // passed in by the caller.
  ParseTrackerCycle(p, kRiverPeerThresholdRange);
  p.Ratio("csr", "connect_success_ratio", &connect_success_ratio, kAnyRatio);
  // It scales PPC into a 32-bit peer count.
  p.Ratio("cpr", "connect_peers_ratio", &connect_peers_ratio, RatioRange::kNonNegativeFinite);
  p.Flag("pka", "peer_keep_alive", &peer_keep_alive);
  p.Flag("cwei", "close_with_error_info", &close_with_error_info);
  p.Flag("pqr", "peer_quick_request", &peer_quick_request);
  p.Int("trt", "task_ready_timeout", &task_ready_timeout, kNonNeg);
  p.Int("pct", "peer_connect_timeout", &peer_connect_timeout, kNonNeg);
  p.Int("pht", "peer_handshake_timeout", &peer_handshake_timeout, kNonNeg);
  p.Int("ppi", "peer_ping_interval", &peer_ping_interval, kNonNeg);
  // Stricter than the connect, handshake and ping times above, which may be zero.
  p.Int("pndt", "peer_no_data_timeout", &peer_no_data_timeout, kPos);
  p.Flag("dre", "disable_rtmfp_encrypt", &disable_rtmfp_encrypt);
  p.Flag("rsp", "reuse_slow_peers", &reuse_slow_peers);
  p.Int("ppt", "peer_protected_time", &peer_protected_time, kNonNeg);
  // Three slow-peer thresholds have three different ranges: this one is a percentage,
  // history_peer_slow_threshold only has to be non-negative, and replenish_peer_slow_threshold
  // takes any integer. They are not interchangeable.
  p.Int("pst", "peer_slow_threshold", &peer_slow_threshold, kPct);
  p.Flag("fpuha", "fire_peer_use_history_avg", &fire_peer_use_history_avg);
  p.Int("hpst", "history_peer_slow_threshold", &history_peer_slow_threshold, kNonNeg);
  // Horsing has separate peer counts and separate switches for big files, so a change meant for
  // all files needs both keys of a pair.
  p.Int("hpc", "horsing_peer_count", &horsing_peer_count, kNonNeg);
  p.Int("bfhpc", "big_file_horsing_peer_count", &big_file_horsing_peer_count, kNonNeg);
  p.Flag("sfeh", "small_file_enable_horsing", &small_file_enable_horsing);
  p.Flag("bfeh", "big_file_enable_horsing", &big_file_enable_horsing);
  p.Flag("ercp", "enable_remove_completed_peers", &enable_remove_completed_peers);
  p.Flag("erme", "enable_request_more_event", &enable_request_more_event);
  p.Flag("errp", "enable_redund_request_peers", &enable_redund_request_peers);
  p.Ratio("icsr", "inflight_can_send_ratio", &inflight_can_send_ratio, kAnyRatio);
  p.Ratio("ticsr", "task_inflight_can_send_ratio", &task_inflight_can_send_ratio, kAnyRatio);
  p.Ratio("wcsr", "window_can_send_ratio", &window_can_send_ratio, kAnyRatio);
  // No sign is excluded for the replenish numbers from here to "rpst", so code that reads these
  // fields must cope with zero and negative values.
  p.Int("ruc", "replenish_unordered_count", &replenish_unordered_count, kAny);
  p.Int("rsrc", "replenish_sent_recv_count", &replenish_sent_recv_count, kAny);
  p.Int("rut", "replenish_unordered_time", &replenish_unordered_time, kAny);
  p.Int("rsrt", "replenish_sent_recv_time", &replenish_sent_recv_time, kAny);
  p.Int("rcl", "replenish_count_limit", &replenish_count_limit, kAny);
  p.Int("rpst", "replenish_peer_slow_threshold", &replenish_peer_slow_threshold, kAny);
  p.Flag("ruup", "replenish_use_using_peers", &replenish_use_using_peers);
  // The rate controller keeps its wait, rate and step counts unsigned.
  p.Int("rpwt", "rcc_probe_wait_time", &rcc_probe_wait_time, kNonNeg);
  // "rib" and "rpwt" belong to the rate controller although their keys lack the "rcc" prefix that
  // the following ones carry.
  p.Int("rib", "rcc_initial_bw", &rcc_initial_bw, kNonNeg);
  p.Ratio("rccpir", "rcc_probe_increase_ratio", &rcc_probe_increase_ratio, kAnyRatio);
  p.Ratio("rccpsr", "rcc_probe_success_ratio", &rcc_probe_success_ratio, kAnyRatio);
  p.Int("rccpst", "rcc_probe_success_times", &rcc_probe_success_times, kNonNeg);
  p.Int("rccpft", "rcc_probe_failed_times", &rcc_probe_failed_times, kNonNeg);
  p.Ratio("rccner", "rcc_normal_extra_ratio", &rcc_normal_extra_ratio, kAnyRatio);
  p.Ratio("rccdrt", "rcc_decrease_ratio_thre", &rcc_decrease_ratio_thre, kAnyRatio);
  p.Ratio("rccirt", "rcc_increase_ratio_thre", &rcc_increase_ratio_thre, kAnyRatio);
  p.Int("rccdt", "rcc_decrease_times", &rcc_decrease_times, kNonNeg);
  p.Int("rccit", "rcc_increase_times", &rcc_increase_times, kNonNeg);
  p.Flag("rccur", "rcc_use_rtt", &rcc_use_rtt);
  // Window sizes and spans are counts and durations: a negative one would
  // turn into a huge unsigned value.
  p.Int("bweme", "bwe_min_elements", &bwe_min_elements, kNonNeg);
  p.Int("bwemaxw", "bwe_max_window_duration_ms", &bwe_max_window_duration_ms, kNonNeg);
  p.Int("bweminw", "bwe_min_window_duration_ms", &bwe_min_window_duration_ms, kNonNeg);
  p.Int("bwepme", "bwe_peer_min_elements", &bwe_peer_min_elements, kNonNeg);
  p.Int("bwepmaxw", "bwe_peer_max_window_duration_ms", &bwe_peer_max_window_duration_ms, kNonNeg);
  p.Int("bwepminw", "bwe_peer_min_window_duration_ms", &bwe_peer_min_window_duration_ms, kNonNeg);
  p.Int("rttmaxw", "rtt_max_window_duration_ms", &rtt_max_window_duration_ms, kNonNeg);
  p.Int("rttitt", "rtt_increase_times_threshold", &rtt_increase_times_threshold, kNonNeg);
  // An ordered list of integers rather than a single number, so it has its own reader and no range
  // argument.
  p.IntList("co", &connect_order);
  p.Int("scrr", "sub_chunk_request_range", &sub_chunk_request_range, kNonNeg);
  // Interval and group size both refuse zero, while the request range above accepts it.
  p.Int("pri", "peer_request_interval", &peer_request_interval, kPos);
  p.Int("prg", "peer_request_group", &peer_request_group, kPos);
  // A negative count would become a huge unsigned piece count.
  p.Int("prc", "per_request_count", &per_request_count, kNonNeg);
  // Positive only, unlike the peer counts accepted as zero elsewhere in this function.
  p.Int("bfp", "big_file_ppc", &big_file_ppc, kPos);
  // The two redundancies are percentages, while the two backup peer settings after them are plain
  // counts, hence the different ranges.
  p.Int("sfr", "small_file_redundancy", &small_file_redundancy, kPct);
  p.Int("bfr", "big_file_redundancy", &big_file_redundancy, kPct);
  p.Int("rbp", "redundancy_backup_peers", &redundancy_backup_peers, kNonNeg);
  p.Int("bfrbp", "big_file_redundancy_backup_peers", &big_file_redundancy_backup_peers, kNonNeg);
  p.Flag("rlpe", "request_lack_peers_error", &request_lack_peers_error);
  // Any integer is accepted here, in contrast to the two timeouts that follow, which must be
  // positive.
  p.Int("cdfl", "chunk_decode_fail_limit", &chunk_decode_fail_limit, kAny);
  // "crt" and "rct" differ only in letter order: the first is the chunk receive timeout, the
  // second the rate check timeout.
  p.Int("crt", "chunk_receive_timeout", &chunk_receive_timeout, kPos);
  p.Int("rct", "rate_check_timeout", &rate_check_timeout, kPos);
  p.Flag("cdpp", "close_del_prepare_peers", &close_del_prepare_peers);
  p.Flag("rwstp", "reuse_wait_sdk_timeout_peer", &reuse_wait_sdk_timeout_peer);
  p.Int("crpc", "chunk_replenish_piece_count", &chunk_replenish_piece_count, kNonNeg);
  // The letters are swapped against the field names: "vpl" is the peer log and "vtl" the task log.
  p.Flag("vpl", "peer_verbose_log", &peer_verbose_log);
  p.Flag("vtl", "task_verbose_log", &task_verbose_log);
  p.Flag("un", "use_neon", &use_neon);
  p.Flag("utopt", "use_tcp_decode_optimized", &use_tcp_decode_optimized);
  p.Flag("uasyncd", "use_async_decoding", &use_async_decoding);
  p.Flag("upa", "use_private_address", &use_private_address);
  p.Flag("epd", "enable_paral_decode", &enable_paral_decode);
  // Thread and job counts: negative values are refused like other
  // out-of-range values.
  p.Int("dtc", "decode_thread_count", &decode_thread_count, kNonNeg);
  p.Int("pdn", "paral_decode_nums", &paral_decode_nums, kNonNeg);
  // The field is 64 bits wide, so it needs the Int64 reader; Int writes through a pointer to a
  // narrower type.
  p.Int64("mdcc", "min_decode_chunk_count", &min_decode_chunk_count, kNonNeg);
  // Both uninit retry settings accept any integer, so the code that uses them has to handle zero
  // and negative values.
  p.Int("duri", "decoder_uninit_retry_interval", &decoder_uninit_retry_interval, kAny);
  p.Int("durt", "decoder_uninit_retry_times", &decoder_uninit_retry_times, kAny);
  p.Flag("evpd", "enable_verify_piece_data", &enable_verify_piece_data);
  p.Flag("evcd", "enable_verify_chunk_data", &enable_verify_chunk_data);
  p.Flag("edcxgs", "enable_detach_chunk_xxh32_get_symbol", &enable_detach_chunk_xxh32_get_symbol);
  p.Flag("excwh", "enable_zqp_connect_with_handshake", &enable_zqp_connect_with_handshake);
  // The IPv4 and IPv6 forms are separate switches; setting one does not change the other.
  p.Flag("ezcnwv4", "enable_zqp_connect_nat12_without_vexo_ipv4",
         &enable_zqp_connect_nat12_without_vexo_ipv4);
  p.Flag("ezcnwv6", "enable_zqp_connect_nat12_without_vexo_ipv6",
         &enable_zqp_connect_nat12_without_vexo_ipv6);

  // The calls from here on that name no key leave it to SectionReader, so look there for the key
  // and the accepted form.
  p.DisuseErrors(&disuse_peer_error);
  p.PieceSizes(&valid_piece_sizes);
  p.ProtocolVersion(&protocol_version);
  p.DeviceTypes(&didiviv_device_type);
  // The IPv4 and IPv6 NAT type sets are filled separately, from "kdn4t" and "kdn6t", and both ask
  // for the log in the array's order.
  p.IntSet("kdn4t", "didiviv_device_nat_v4_type", &didiviv_device_nat_v4_type,
           SectionReader::SetLog::kInArrayOrder);
  p.IntSet("kdn6t", "didiviv_device_nat_v6_type", &didiviv_device_nat_v6_type,
           SectionReader::SetLog::kInArrayOrder);
  p.StatisticsReadyType(&statistics_ready_type);
}

}  // namespace zq
