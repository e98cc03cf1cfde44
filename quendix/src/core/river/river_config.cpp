/*
 * Overlays settings from a JSON object onto a RiverConfig that already holds values. Parse hands
 * most keys to a small Parser helper, which checks type and range, stores the value and logs it; a
 * missing or refused key leaves its field as it was. Lists, sets and two enumerated numbers are
 * handled in Parse itself, with their own rules for empty arrays and bad elements. Each key stands
 * alone, so one bad value does not stop the rest, and a second Parse changes only what it names.
 */
#include "quendix/src/core/river/river_config.h"

#include <cjson/cJSON.h>

#include <cmath>
#include <string>

#include "quendix/netlib/log/logger.h"

namespace zq {
namespace {

enum class Range { kAny, kPositive, kNonNegative, kPercent };

// Used for the integer readers only; both ends of the percent range, 0 and 100, are accepted.
bool InRange(int64_t v, Range r) {
  switch (r) {
    case Range::kAny:
      return true;
    case Range::kPositive:
      return v > 0;
    case Range::kNonNegative:
      return v >= 0;
    case Range::kPercent:
      return v >= 0 && v <= 100;
  }
  return false;
}

// cJSON's lookup ignores letter case and returns the first matching member.
const cJSON* Find(const cJSON* object, const char* key) { return cJSON_GetObjectItem(object, key); }

// Keeps bare pointers to the JSON object and to the characters of the tag. Both must outlive the
// parser, and the tag must not be changed while it is in use.
class Parser {
 public:
  Parser(const cJSON* object, const std::string& tag) : object_(object), tag_(tag.c_str()) {}

  // The key is what the JSON carries, while the name appears only in the log. A new key must
  // differ from the existing ones by more than letter case, or the lookup would confuse them.
  void Int(const char* key, const char* name, int32_t* field, Range range) {
    const cJSON* item = Find(object_, key);
    // The type test is also false for a null item, so a missing key ends here. The range is
    // checked on cJSON's integer form, which drops the fraction: 0.5 becomes 0 and fails a
    // positive range, while 2.7 is stored as 2.
    if (!cJSON_IsNumber(item) || !InRange(item->valueint, range)) return;
    *field = item->valueint;
    ZLOG(lm::kDebug, "%s %s = %d", tag_, name, *field);
  }
  void Int64(const char* key, const char* name, int64_t* field, Range range) {
    const cJSON* item = Find(object_, key);
    // The integer form of a cJSON number is only an int wide, so the 64-bit value comes from the
    // double. NaN must be stopped here, as it would pass both comparisons below and reach a cast
    // with no defined result.
    if (!cJSON_IsNumber(item) || !std::isfinite(item->valuedouble)) return;
    // Out of the 64-bit range saturates like the 32-bit reads do.
    const double d = item->valuedouble;
    // The limits sit just inside the 64-bit range, near 9.22e18, so the cast only sees values it
    // can represent. For example, 1e19 becomes INT64_MAX. Whole numbers above 2^53 may already
    // have lost their exact value in the double.
    const int64_t v = d >= 9.2e18 ? INT64_MAX : d <= -9.2e18 ? INT64_MIN : static_cast<int64_t>(d);
    if (!InRange(v, range)) return;
    *field = v;
    ZLOG(lm::kDebug, "%s %s = %lld", tag_, name, static_cast<long long>(v));
  }
  void Double(const char* key, const char* name, double* field, bool positive) {
    const cJSON* item = Find(object_, key);
    if (!cJSON_IsNumber(item)) return;
    const double v = item->valuedouble;
    // Written as a negated comparison so that NaN is refused along with zero and negative values.
    // Without the positive switch, any number is stored, negative ones included.
    if (positive && !(v > 0.0)) return;
    *field = v;
    // The log shows two decimals; the field keeps full precision.
    ZLOG(lm::kDebug, "%s %s = %.2f", tag_, name, v);
  }
  void Flag(const char* key, const char* name, bool* field) {
    const cJSON* item = Find(object_, key);
    // Only JSON true and false count. A 0 or 1 given as a number leaves the field unchanged.
    if (!cJSON_IsBool(item)) return;
    *field = cJSON_IsTrue(item);
    ZLOG(lm::kDebug, "%s %s = %s", tag_, name, *field ? "true" : "false");
  }
  // Gives raw access for keys whose rules do not fit the typed readers; the result is null when
  // the key is missing.
  const cJSON* Get(const char* key) const { return Find(object_, key); }
  const char* tag() const { return tag_; }

 private:
  const cJSON* object_;
  const char* tag_;
};

// Turns a non-number into 0 instead of dropping it, so a list filled through this keeps its length
// and positions.
int32_t IntOf(const cJSON* e) { return cJSON_IsNumber(e) ? e->valueint : 0; }

}  // namespace

void RiverConfig::Parse(const cJSON* river) {
  // Also covers a null pointer: the configuration then stays entirely as it was.
  if (!cJSON_IsObject(river)) return;
  Parser p(river, tag);
  const Range kAny = Range::kAny, kPos = Range::kPositive, kNonNeg = Range::kNonNegative,
              kPct = Range::kPercent;

  // Zero is refused for this interval, whereas the kNonNeg timeouts further down accept it.
  p.Int("tri", "tracker_request_interval", &tracker_request_interval, kPos);
  p.Double("tpt", "tracker_peer_threshold", &tracker_peer_threshold, true);
  p.Int("tmf", "tracker_max_failed", &tracker_max_failed, kAny);
  p.Int("tbc", "tracker_backoff_count", &tracker_backoff_count, kNonNeg);
  p.Int("trim", "tracker_request_interval_max", &tracker_request_interval_max, kPos);
  // Passing false here means the ratio is not limited: zero, negative values and values above 1
  // are all stored.
  p.Double("csr", "connect_success_ratio", &connect_success_ratio, false);
  p.Double("cpr", "connect_peers_ratio", &connect_peers_ratio, false);
  p.Flag("pka", "peer_keep_alive", &peer_keep_alive);
  p.Flag("cwei", "close_with_error_info", &close_with_error_info);
  p.Flag("pqr", "peer_quick_request", &peer_quick_request);
  p.Int("trt", "task_ready_timeout", &task_ready_timeout, kNonNeg);
  p.Int("pct", "peer_connect_timeout", &peer_connect_timeout, kNonNeg);
  p.Int("pht", "peer_handshake_timeout", &peer_handshake_timeout, kNonNeg);
  p.Int("ppi", "peer_ping_interval", &peer_ping_interval, kNonNeg);
  p.Int("pndt", "peer_no_data_timeout", &peer_no_data_timeout, kPos);
  p.Flag("dre", "disable_rtmfp_encrypt", &disable_rtmfp_encrypt);
  p.Flag("rsp", "reuse_slow_peers", &reuse_slow_peers);
  p.Int("ppt", "peer_protected_time", &peer_protected_time, kNonNeg);
  p.Int("pst", "peer_slow_threshold", &peer_slow_threshold, kPct);
  p.Flag("fpuha", "fire_peer_use_history_avg", &fire_peer_use_history_avg);
  // Unlike peer_slow_threshold above, this threshold has no upper limit of 100.
  p.Int("hpst", "history_peer_slow_threshold", &history_peer_slow_threshold, kNonNeg);
  p.Int("hpc", "horsing_peer_count", &horsing_peer_count, kNonNeg);
  p.Int("bfhpc", "big_file_horsing_peer_count", &big_file_horsing_peer_count, kNonNeg);
  p.Flag("sfeh", "small_file_enable_horsing", &small_file_enable_horsing);
  p.Flag("bfeh", "big_file_enable_horsing", &big_file_enable_horsing);
  p.Flag("ercp", "enable_remove_completed_peers", &enable_remove_completed_peers);
  p.Flag("erme", "enable_request_more_event", &enable_request_more_event);
  p.Flag("errp", "enable_redund_request_peers", &enable_redund_request_peers);
  p.Double("icsr", "inflight_can_send_ratio", &inflight_can_send_ratio, false);
  p.Double("ticsr", "task_inflight_can_send_ratio", &task_inflight_can_send_ratio, false);
  p.Double("wcsr", "window_can_send_ratio", &window_can_send_ratio, false);
  // The replenish numbers are stored with any sign, so code that reads them must cope with
  // negative values.
  p.Int("ruc", "replenish_unordered_count", &replenish_unordered_count, kAny);
  p.Int("rsrc", "replenish_sent_recv_count", &replenish_sent_recv_count, kAny);
  p.Int("rut", "replenish_unordered_time", &replenish_unordered_time, kAny);
  p.Int("rsrt", "replenish_sent_recv_time", &replenish_sent_recv_time, kAny);
  p.Int("rcl", "replenish_count_limit", &replenish_count_limit, kAny);
  p.Int("rpst", "replenish_peer_slow_threshold", &replenish_peer_slow_threshold, kAny);
  p.Flag("ruup", "replenish_use_using_peers", &replenish_use_using_peers);
  // These integers are stored with any sign, but RCC turns negative ones into 0 when it is
  // constructed. A needed count of 0 or 1 lets a single matching round trigger the change.
  p.Int("rpwt", "rcc_probe_wait_time", &rcc_probe_wait_time, kAny);
  p.Int("rib", "rcc_initial_bw", &rcc_initial_bw, kAny);
  p.Double("rccpir", "rcc_probe_increase_ratio", &rcc_probe_increase_ratio, false);
  p.Double("rccpsr", "rcc_probe_success_ratio", &rcc_probe_success_ratio, false);
  p.Int("rccpst", "rcc_probe_success_times", &rcc_probe_success_times, kAny);
  p.Int("rccpft", "rcc_probe_failed_times", &rcc_probe_failed_times, kAny);
  p.Double("rccner", "rcc_normal_extra_ratio", &rcc_normal_extra_ratio, false);
  p.Double("rccdrt", "rcc_decrease_ratio_thre", &rcc_decrease_ratio_thre, false);
  p.Double("rccirt", "rcc_increase_ratio_thre", &rcc_increase_ratio_thre, false);
  p.Int("rccdt", "rcc_decrease_times", &rcc_decrease_times, kAny);
  p.Int("rccit", "rcc_increase_times", &rcc_increase_times, kAny);
  // RCC reads this switch and task_verbose_log on each update, while it copies the other rcc
  // values at construction. Parsing new ones later does not affect a controller that already
  // exists.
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
  const cJSON* co = p.Get("co");
  // An empty array keeps the current order. A filled one replaces it whole, in the order given and
  // with duplicates kept.
  if (cJSON_IsArray(co) && cJSON_GetArraySize(co) > 0) {
    connect_order.clear();
    const cJSON* e = nullptr;
    cJSON_ArrayForEach(e, co) connect_order.push_back(IntOf(e));
  }
  p.Int("scrr", "sub_chunk_request_range", &sub_chunk_request_range, kNonNeg);
  p.Int("pri", "peer_request_interval", &peer_request_interval, kPos);
  p.Int("prg", "peer_request_group", &peer_request_group, kPos);
  // A negative count would become a huge unsigned piece count.
  p.Int("prc", "per_request_count", &per_request_count, kNonNeg);
  p.Int("bfp", "big_file_ppc", &big_file_ppc, kPos);
  // Both redundancy values are whole percentages; 101 is refused rather than lowered to 100.
  p.Int("sfr", "small_file_redundancy", &small_file_redundancy, kPct);
  p.Int("bfr", "big_file_redundancy", &big_file_redundancy, kPct);
  p.Int("rbp", "redundancy_backup_peers", &redundancy_backup_peers, kNonNeg);
  p.Int("bfrbp", "big_file_redundancy_backup_peers", &big_file_redundancy_backup_peers, kNonNeg);
  p.Flag("rlpe", "request_lack_peers_error", &request_lack_peers_error);
  p.Int("cdfl", "chunk_decode_fail_limit", &chunk_decode_fail_limit, kAny);
  p.Int("crt", "chunk_receive_timeout", &chunk_receive_timeout, kPos);
  p.Int("rct", "rate_check_timeout", &rate_check_timeout, kPos);
  p.Flag("cdpp", "close_del_prepare_peers", &close_del_prepare_peers);
  p.Flag("rwstp", "reuse_wait_sdk_timeout_peer", &reuse_wait_sdk_timeout_peer);
  p.Int("crpc", "chunk_replenish_piece_count", &chunk_replenish_piece_count, kNonNeg);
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
  // The one integer setting read through the 64-bit path, because its field is an int64_t.
  p.Int64("mdcc", "min_decode_chunk_count", &min_decode_chunk_count, kNonNeg);
  p.Int("duri", "decoder_uninit_retry_interval", &decoder_uninit_retry_interval, kAny);
  p.Int("durt", "decoder_uninit_retry_times", &decoder_uninit_retry_times, kAny);
  p.Flag("evpd", "enable_verify_piece_data", &enable_verify_piece_data);
  p.Flag("evcd", "enable_verify_chunk_data", &enable_verify_chunk_data);
  p.Flag("edcxgs", "enable_detach_chunk_xxh32_get_symbol", &enable_detach_chunk_xxh32_get_symbol);
  p.Flag("excwh", "enable_zqp_connect_with_handshake", &enable_zqp_connect_with_handshake);
  p.Flag("ezcnwv4", "enable_zqp_connect_nat12_without_vexo_ipv4",
         &enable_zqp_connect_nat12_without_vexo_ipv4);
  p.Flag("ezcnwv6", "enable_zqp_connect_nat12_without_vexo_ipv6",
         &enable_zqp_connect_nat12_without_vexo_ipv6);

  const cJSON* dpe = p.Get("dpe");
  // There is no size check here, so an empty array is a way to clear the list, unlike the connect
  // order above. Elements that are not numbers are stored as code 0.
  if (cJSON_IsArray(dpe)) {
    disuse_peer_error.clear();
    const cJSON* e = nullptr;
    cJSON_ArrayForEach(e, dpe) disuse_peer_error.push_back(IntOf(e));
    for (size_t i = 0; i < disuse_peer_error.size(); ++i) {
      ZLOG(lm::kDebug, "%s disuse peer %zu is code %d", p.tag(), i, disuse_peer_error[i]);
    }
  }
  const cJSON* vps = p.Get("vps");
  if (cJSON_IsArray(vps)) {
    // Collected in a separate set and moved in at the end, replacing the old sizes as a whole. An
    // empty array, or one without numbers, leaves the set empty.
    std::set<int32_t> sizes;
    const cJSON* e = nullptr;
    cJSON_ArrayForEach(e, vps) {
      // Skipped rather than stored as 0, so a bad element cannot add a piece size of 0. The array
      // [1024, "x", 1024] yields just 1024.
      if (!cJSON_IsNumber(e)) continue;
      sizes.insert(e->valueint);
      ZLOG(lm::kDebug, "%s valid_piece_sizes = %d", p.tag(), e->valueint);
    }
    valid_piece_sizes = std::move(sizes);
  }
  const cJSON* pv = p.Get("pv");
  if (cJSON_IsNumber(pv)) {
    // Only the lowest byte counts, so 257 is read as 1. A result other than 1 or 2, such as 0, 3
    // or the 255 that comes from -1, selects version 2 instead of keeping the current one.
    const uint8_t low = static_cast<uint8_t>(pv->valueint & 0xff);
    protocol_version = (low == 1 || low == 2) ? low : 2;
    ZLOG(lm::kDebug, "%s protocol_version = %d", p.tag(), protocol_version);
  }
  const cJSON* kdt = p.Get("kdt");
  if (cJSON_IsArray(kdt) && cJSON_GetArraySize(kdt) > 0) {
    // Elements without text are skipped; an array of only such elements
    // still clears the set (the array was given and was not empty).
    didiviv_device_type.clear();
    std::string joined;
    const cJSON* e = nullptr;
    cJSON_ArrayForEach(e, kdt) {
      // The null test guards the insert and the string built below, neither of which may be given
      // a null pointer.
      if (!cJSON_IsString(e) || e->valuestring == nullptr) continue;
      didiviv_device_type.insert(e->valuestring);
      joined += std::string(e->valuestring) + ";";
    }
    ZLOG(lm::kDebug, "%s didiviv_device_type = %s", p.tag(), joined.c_str());
  }
  struct NatKey {
    const char* key;
    const char* name;
    std::set<int32_t>* field;
  };
  // Pairs each key with its log name and target set, so both address families go through the same
  // loop. A further set of this kind needs only a new row.
  const NatKey nat_keys[] = {
      {"kdn4t", "didiviv_device_nat_v4_type", &didiviv_device_nat_v4_type},
      {"kdn6t", "didiviv_device_nat_v6_type", &didiviv_device_nat_v6_type},
  };
  for (const NatKey& k : nat_keys) {
    const cJSON* arr = p.Get(k.key);
    // A missing, mistyped or empty array skips just this row and keeps its set; the other row is
    // still handled.
    if (!cJSON_IsArray(arr) || cJSON_GetArraySize(arr) == 0) continue;
    k.field->clear();
    std::string joined;
    const cJSON* e = nullptr;
    cJSON_ArrayForEach(e, arr) {
      // Non-numbers go in as 0 here, unlike in valid_piece_sizes: [3, "a", 1, 3] gives the set 0,
      // 1, 3. The log text keeps the sender's order and repeats, so it reads 3;0;1;3;.
      k.field->insert(IntOf(e));
      joined += std::to_string(IntOf(e)) + ";";
    }
    ZLOG(lm::kDebug, "%s %s = %s", p.tag(), k.name, joined.c_str());
  }
  const cJSON* srt = p.Get("srt");
  if (cJSON_IsNumber(srt)) {
    // A number other than 0 or 1 sets the type to 1, even if it was 0 before. The typed readers
    // would have kept the old value.
    statistics_ready_type = (srt->valueint == 0 || srt->valueint == 1) ? srt->valueint : 1;
    ZLOG(lm::kDebug, "%s statistics_ready_type = %d", p.tag(), statistics_ready_type);
  }
}

}  // namespace zq
