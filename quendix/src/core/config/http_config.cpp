/*
 * Applies a JSON object to one HTTP source's settings, key by key, on top of the values already
 * held. Small lambdas in Parse share the lookup, type check, range check, store and log, and the
 * nested client settings go to their own parser. Arrays are read into a local copy and checked
 * before they replace a member. A refused key leaves its member alone and parsing goes on with the
 * next, so one object can be applied in part.
 */
#include "quendix/src/core/config/http_config.h"

#include <cjson/cJSON.h>

#include <utility>

#include "quendix/netlib/log/logger.h"
#include "quendix/src/core/config/http_client_config.h"

namespace zq {
namespace {

const char* HttpTrueFalse(bool value) { return value ? "true" : "false"; }

// Folds a missing key and a value of another type into one null result, so callers need a single
// test.
const cJSON* Number(const cJSON* object, const char* key) {
  const cJSON* item = cJSON_GetObjectItem(object, key);
  return cJSON_IsNumber(item) ? item : nullptr;
}

// The integer values of an array of exactly N numbers; false otherwise.
template <size_t N>
bool ReadArray(const cJSON* object, const char* key, std::array<int32_t, N>* out) {
  const cJSON* item = cJSON_GetObjectItem(object, key);
  // The size test comes before the loop because it bounds n: with exactly N elements the writes
  // below cannot run past the array.
  if (!cJSON_IsArray(item) || cJSON_GetArraySize(item) != static_cast<int>(N)) return false;
  std::array<int32_t, N> values{};
  size_t n = 0;
  for (const cJSON* e = item->child; e != nullptr; e = e->next) {
    // Elements gather in a local array, so a wrong type halfway, as in [1, 2, "x", 4], leaves the
    // caller's array untouched.
    if (!cJSON_IsNumber(e)) return false;
    values[n++] = e->valueint;
  }
  *out = values;
  return true;
}

}  // namespace

// The client's tag is built from name_, as the parameter has been moved from by then; name_ must
// therefore stay declared before client_ in the class.
HttpConfig::HttpConfig(std::string name)
    : name_(std::move(name)), client_(std::make_shared<HttpClientConfig>(name_)) {}

// Turns a null name into an empty one, since constructing a std::string from null is undefined.
HttpConfig::HttpConfig(const char* name) : HttpConfig(std::string(name != nullptr ? name : "")) {}

HttpConfig::~HttpConfig() = default;

void HttpConfig::Parse(const cJSON* object) {
  if (object == nullptr) return;
  const char* tag = name_.c_str();

  // Numbers arrive as 32-bit integers; the 64-bit members take them
  // sign-extended. `min` refuses values that would stall a source or divide
  // by zero (a negative time-out becomes an endless one once widened).
  auto accepted = [&](const char* key, const char* long_name, int64_t min, int32_t* value) {
    const cJSON* item = Number(object, key);
    if (item == nullptr) return false;
    *value = item->valueint;
    // The comparison is done in 64 bits and min itself is accepted: with min 1, a value of 0 is
    // refused and 1 passes.
    if (*value < min) {
      ZLOG(lm::kWarn, "%s %s = %d refused, keep current value", tag, long_name, *value);
      return false;
    }
    return true;
  };
  // Where min allows negatives, -1 is stored as 18446744073709551615. With as_size_t the log
  // prints the stored value, which is that same number where size_t has 64 bits; otherwise it
  // prints the -1 that was received.
  auto u64 = [&](const char* key, const char* long_name, uint64_t* member, bool as_size_t,
                 int64_t min) {
    int32_t value = 0;
    if (!accepted(key, long_name, min, &value)) return;
    *member = static_cast<uint64_t>(static_cast<int64_t>(value));
    if (as_size_t) {
      ZLOG(lm::kDebug, "%s %s = %zu", tag, long_name, static_cast<size_t>(*member));
    } else {
      ZLOG(lm::kDebug, "%s %s = %d", tag, long_name, value);
    }
  };
  // Stores the checked value without widening, so a negative one that min allows stays negative.
  auto i32 = [&](const char* key, const char* long_name, int32_t* member, int64_t min) {
    int32_t value = 0;
    if (!accepted(key, long_name, min, &value)) return;
    *member = value;
    ZLOG(lm::kDebug, "%s %s = %d", tag, long_name, value);
  };
  auto boolean = [&](const char* key, const char* long_name, bool* member) {
    const cJSON* item = cJSON_GetObjectItem(object, key);
    if (!cJSON_IsBool(item)) return;
    *member = cJSON_IsTrue(item) != 0;
    ZLOG(lm::kDebug, "%s %s = %s", tag, long_name, HttpTrueFalse(*member));
  };
  auto code_set = [&](const char* key, std::set<int32_t>* member, bool log) {
    const cJSON* item = cJSON_GetObjectItem(object, key);
    // An empty array is ignored like a missing key, so sending [] does not clear the set.
    if (!cJSON_IsArray(item) || cJSON_GetArraySize(item) < 1) return;
    // The new list replaces the old one instead of adding to it. Duplicates collapse in the set
    // but are still logged one by one: [403, 404, 403] leaves two codes and, with log on, writes
    // three lines.
    member->clear();
    for (const cJSON* e = item->child; e != nullptr; e = e->next) {
      member->insert(e->valueint);
      if (log) ZLOG(lm::kDebug, "%s find duz_http_code = %d", tag, e->valueint);
    }
  };
  // The smallest 32-bit value, so no number that arrives can fall below it; used as min, it
  // switches the range check off.
  constexpr int64_t kAny = INT32_MIN;

  // Zero is accepted here; only negative values are refused.
  u64("trt", "task_ready_timeout", &task_ready_timeout, false, 0);
  u64("apc", "assign_piece_count", &assign_piece_count, false, kAny);
  u64("ut", "upload_threshold", &upload_threshold, false, kAny);
  u64("cps", "conn_pool_size", &conn_pool_size, false, kAny);
  boolean("vl", "verbose_log", &verbose_log);
  boolean("dhl", "disable_http_log", &disable_http_log);
  boolean("ufr", "use_fast_ready", &use_fast_ready);
  boolean("rrs", "record_rate_sampler", &record_rate_sampler);
  // Only a positive count means anything to the tracker; others are silently kept.
  if (const cJSON* rpn = Number(object, "rpn"); rpn != nullptr && rpn->valueint > 0) {
    request_peer_num = rpn->valueint;
    ZLOG(lm::kDebug, "%s request_peer_num = %d", tag, request_peer_num);
  }
  boolean("http3", "if_http3", &if_http3);
  // The client settings are updated in place, so client_ keeps pointing to the same object, and
  // keys absent from the nested object keep their values.
  if (const cJSON* client = cJSON_GetObjectItem(object, "client"); cJSON_IsObject(client)) {
    client_->Parse(client);
  }
  code_set("bnhc", &duz_link_http_code, false);
  code_set("bhc", &duz_http_code, true);
  // The sign is tested before the cast, because a negative count would become a huge unsigned one.
  // Zero and negatives are dropped without a warning.
  if (const cJSON* brc = Number(object, "brc"); brc != nullptr && brc->valueint > 0) {
    duz_preconnect_count = static_cast<uint64_t>(brc->valueint);
    ZLOG(lm::kDebug, "%s duz_preconnect_count = %d", tag, brc->valueint);
  }
  u64("pt", "peer_type", &peer_type, false, kAny);
  boolean("frc", "forbid_reuse_conn", &forbid_reuse_conn);
  boolean("ecru", "enable_custom_report_url", &enable_custom_report_url);
  u64("hms", "h2_max_sessions", &h2_max_sessions, true, kAny);
  u64("hmcs", "h2_max_concurrent_streams", &h2_max_concurrent_streams, true, kAny);
  boolean("edsp", "enable_delete_single_peer", &enable_delete_single_peer);
  boolean("ecwnpa", "enable_close_when_no_peer_availabe", &enable_close_when_no_peer_availabe);
  boolean("ecwppcf", "enable_close_when_peers_pre_conn_failed",
          &enable_close_when_peers_pre_conn_failed);
  boolean("efrwsp", "enable_force_request_with_same_peer",
          &enable_force_request_with_same_peer);
  boolean("ecrsvs", "enable_change_range_size_via_speed", &enable_change_range_size_via_speed);
  boolean("emscvp", "enable_measure_speed_change_via_percentage",
          &enable_measure_speed_change_via_percentage);
  // No piece in flight would never finish a range.
  u64("hmcm", "http_multi_conn_max", &http_multi_conn_max, true, 1);
  u64("hmrcn", "http_multi_redundancy_conn_num", &http_multi_redundancy_conn_num, true, kAny);
  i32("mhcrt", "max_http_connect_retry_times", &max_http_connect_retry_times, kAny);
  // Lengths, rates and periods below 1 mean empty pieces, a division by zero
  // or a timer that never waits.
  i32("rcs", "range_chunk_size", &range_chunk_size, 1);
  i32("rsws", "range_slide_window_size", &range_slide_window_size, 1);
  i32("hds", "http_dl_speed", &http_dl_speed, 1);
  i32("hrci", "http_request_check_interval", &http_request_check_interval, 1);
  i32("rui", "rate_update_interval", &rate_update_interval, 1);
  i32("ptm", "piece_timeout_ms", &piece_timeout_ms, 1);
  i32("rmrt", "range_max_retry_times", &range_max_retry_times, kAny);
  i32("lpmrt", "later_piece_max_retry_times", &later_piece_max_retry_times, kAny);
  // Unlike the periods above, this one may be 0.
  i32("rrft", "range_retry_failed_timeout", &range_retry_failed_timeout, 0);
  i32("mbrtti", "multi_duz_request_tracker_timer_interval",
      &multi_duz_request_tracker_timer_interval, 1);
  i32("mbrti", "multi_duz_request_tracker_interval", &multi_duz_request_tracker_interval, kAny);
  i32("mbrtmft", "multi_duz_request_tracker_max_fail_times",
      &multi_duz_request_tracker_max_fail_times, kAny);
  i32("mrpt", "max_replenish_peer_times", &max_replenish_peer_times, kAny);

  std::array<int32_t, 4> ghsp{};
  // The history average divides by the weights and keeps [1] samples.
  if (ReadArray(object, "ghsp", &ghsp)) {
    // Each weight may be 0 but not both: with [1] at 10, weights 1 and 3 are accepted with a sum
    // of 4, while 0 and 0 are refused. Element [0] is stored unchecked. The four values are taken
    // or refused together.
    if (ghsp[1] >= 1 && ghsp[2] >= 0 && ghsp[3] >= 0 && ghsp[2] + ghsp[3] > 0) {
      speed_history_params = ghsp;
    } else {
      ZLOG(lm::kWarn, "%s ghsp refused, keep current value", tag);
    }
  }
  // [4] bounds the piece length; below 1 a piece would be empty.
  std::array<int32_t, 5> five{};
  // One buffer serves three keys in turn. That works because ReadArray writes it only when it
  // returns true, so values left by an earlier key are not taken for a later one.
  if (ReadArray(object, "sbp", &five)) {
    // Only the last element is checked: [10, 20, 30, 40, 0] is refused whole, and the current five
    // values stay.
    if (five[4] >= 1) {
      speed_boost_params = five;
    } else {
      ZLOG(lm::kWarn, "%s sbp refused, keep current value", tag);
    }
  }
  if (ReadArray(object, "swp", &five)) {
    if (five[4] >= 1) {
      speed_weaken_params = five;
    } else {
      ZLOG(lm::kWarn, "%s swp refused, keep current value", tag);
    }
  }
  // Same length and last-element rule as the two arrays above. An array of the wrong length is
  // skipped without a warning; only a failed range check logs one.
  if (ReadArray(object, "aphtnp", &five)) {
    if (five[4] >= 1) {
      adjust_parall_http_task_num_params = five;
    } else {
      ZLOG(lm::kWarn, "%s aphtnp refused, keep current value", tag);
    }
  }
  boolean("pip", "prefer_ipv6_peer", &prefer_ipv6_peer);
  // A wait of 0 is valid; a negative one is refused, since widening would make it nearly endless.
  u64("mwit", "max_wait_ipv6_time", &max_wait_ipv6_time, true, 0);
  u64("crrs", "cdn_range_receive_sample", &cdn_range_receive_sample, true, kAny);
  u64("crrt", "cdn_range_receive_threshold", &cdn_range_receive_threshold, true, kAny);
}

}  // namespace zq
