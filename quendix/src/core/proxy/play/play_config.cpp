/*
 * Reads a JSON settings object into a PlayConfig. One table, kFields, pairs a JSON key with a
 * member pointer, a value form and a lower bound; Parse walks it, and ParseField does the type
 * check, the bound check, the log line and the store. The result is merged over what the object
 * already holds: a table key that is absent or has the wrong JSON type leaves its member as it
 * was, so several parses can be layered. The set of domains, the peer settings and three nested
 * HttpConfig objects are read after the table.
 */
#include "quendix/src/core/proxy/play/play_config.h"

#include <cjson/cJSON.h>

#include <cmath>
#include <variant>

#include "quendix/netlib/log/logger.h"
#include "quendix/src/core/config/domain_config_tag.h"
#include "quendix/src/core/http/http_config.h"

namespace zq {
namespace {

// The form decides which JSON type is accepted and which alternative of Member is read. kFlag and
// kBool both end in a bool but do not take each other's input: "cup": true is ignored because a
// number is wanted, and "ebfts": 1 is ignored because true or false is wanted.
enum class Form {
  kInt,      // changed value logged "last:%d, new:%d"
  kFlag,     // a number, non-zero is true
  kBool,     // JSON true / false, always logged
  kInt64,    // integer, always logged "= %d"
  kUint64,   // truncated double, -1 is all ones
  kString,   // always logged
};

using Member = std::variant<int32_t PlayConfig::*, bool PlayConfig::*, int64_t PlayConfig::*,
                            uint64_t PlayConfig::*, std::string PlayConfig::*>;

// No int64_t lies below INT64_MIN, so a row that leaves min out can never fail the test in
// Rejected.
constexpr int64_t kNoMin = INT64_MIN;

// form and member have to agree. The variant takes its alternative from the type of the member
// pointer, while ParseField picks one from form, and std::get throws std::bad_variant_access when
// the two differ. The compiler does not catch this, so look up the member's type in PlayConfig
// when adding a row. key is what the JSON uses; name appears only in logs.
struct Field {
  const char* key;
  const char* name;  // the long name the log line prints
  Form form;
  int level;
  Member member;
  // Smallest accepted value (integer forms). A read buffer, range length or
  // queue bound of 0 makes the task wait forever; a negative retry delay or
  // count makes it spin or divide by zero.
  int64_t min = kNoMin;
};

constexpr int W = lm::kWarn;
constexpr int D = lm::kDebug;
using P = PlayConfig;

// No row reads another row's result, so their order shows only in the log. The trailing number,
// where present, is the lowest accepted value, and it is looked at for kInt and kInt64 alone:
// delete_task_time takes 0, re_delete_task_time needs at least 1, and p2p_retry_count may go down
// to -1.
const Field kFields[] = {
    {"upload_interval", "upload_interval", Form::kInt, W, &P::upload_interval, 1},
    {"cup", "cdn_use_peer", Form::kFlag, W, &P::cdn_use_peer},
    {"hco", "http_cdn_only", Form::kFlag, W, &P::http_cdn_only},
    {"po", "p2p_only", Form::kFlag, W, &P::p2p_only},
    {"rtmfp_check_peer_list_interval", "rtmfp_check_peer_list_interval", Form::kInt, W,
     &P::rtmfp_check_peer_list_interval},
    {"rtmfp_peer_count_min", "rtmfp_peer_count_min", Form::kInt, W, &P::rtmfp_peer_count_min},
    {"rtmfp_use_udp_peer_max", "rtmfp_use_udp_peer_max", Form::kInt, W, &P::rtmfp_use_udp_peer_max},
    {"rtmfp_peer_use_max_count", "rtmfp_peer_use_max_count", Form::kInt, W,
     &P::rtmfp_peer_use_max_count},
    {"pfum", "peer_fast_using_min", Form::kInt, W, &P::peer_fast_using_min},
    {"pum", "peer_using_min", Form::kInt, W, &P::peer_using_min},
    {"ipt", "init_phase_time", Form::kInt, W, &P::init_phase_time},
    {"cdn_phase_time", "cdn_phase_time", Form::kInt, W, &P::cdn_phase_time},
    {"cdn_peer_phase_time", "cdn_peer_phase_time", Form::kInt, W, &P::cdn_peer_phase_time},
    {"cspt", "cdn_slow_phase_time", Form::kInt, W, &P::cdn_slow_phase_time},
    {"pfpt", "peer_fast_phase_time", Form::kInt, W, &P::peer_fast_phase_time},
    {"peer_phase_time", "peer_phase_time", Form::kInt, W, &P::peer_phase_time},
    {"cache_peer_phase_time", "cache_peer_phase_time", Form::kInt, W, &P::cache_peer_phase_time},
    {"cdn_phase_piece_count", "cdn_phase_piece_count", Form::kInt, W, &P::cdn_phase_piece_count},
    {"cdn_peer_phase_piece_count", "cdn_peer_phase_piece_count", Form::kInt, W,
     &P::cdn_peer_phase_piece_count},
    {"peer_phase_piece_count", "peer_phase_piece_count", Form::kInt, W, &P::peer_phase_piece_count},
    {"css", "common_stop_size", Form::kInt, W, &P::common_stop_size},
    {"cdn_phase_cdn_first_req_count", "cdn_phase_cdn_first_req_count", Form::kInt, W,
     &P::cdn_phase_cdn_first_req_count},
    {"cdn_phase_cdn_req_count", "cdn_phase_cdn_req_count", Form::kInt, W,
     &P::cdn_phase_cdn_req_count},
    {"cdn_peer_phase_cdn_req_count", "cdn_peer_phase_cdn_req_count", Form::kInt, W,
     &P::cdn_peer_phase_cdn_req_count},
    {"cspcrc", "cdn_slow_phase_cdn_req_count", Form::kInt, W, &P::cdn_slow_phase_cdn_req_count},
    {"ppcrc", "peer_phase_cdn_req_count", Form::kInt, W, &P::peer_phase_cdn_req_count},
    {"download_phase_cdn_req_count", "download_phase_cdn_req_count", Form::kInt, W,
     &P::download_phase_cdn_req_count},
    {"dt", "download_threshold", Form::kInt, W, &P::download_threshold},
    {"mdcrc", "max_down_cdn_req_count", Form::kInt, W, &P::max_down_cdn_req_count},
    {"pcrc", "preload_cdn_req_count", Form::kInt, W, &P::preload_cdn_req_count},
    {"delete_task_time", "delete_task_time", Form::kInt, W, &P::delete_task_time, 0},
    {"re_delete_task_time", "re_delete_task_time", Form::kInt, W, &P::re_delete_task_time, 1},
    {"grab_piece_timeout", "grab_piece_timeout", Form::kInt, W, &P::grab_piece_timeout},
    {"cgpt", "cdn_grab_piece_timeout", Form::kInt, W, &P::cdn_grab_piece_timeout},
    {"pgpt", "peer_grab_piece_timeout", Form::kInt, W, &P::peer_grab_piece_timeout},
    {"grab_peer_count", "grab_peer_count", Form::kInt, W, &P::grab_peer_count},
    {"last_piece_calc_ratio", "peer_last_piece_calc_ratio", Form::kInt, W,
     &P::peer_last_piece_calc_ratio},
    {"last_piece_min", "peer_last_piece_min", Form::kInt, W, &P::peer_last_piece_min},
    {"last_piece_middle", "peer_last_piece_middle", Form::kInt, W, &P::peer_last_piece_middle},
    {"peer_req_count_min", "peer_req_count_min", Form::kInt, W, &P::peer_req_count_min},
    {"peer_alloc_type", "peer_alloc_type", Form::kInt, W, &P::peer_alloc_type},
    {"peer_diff_piece_count", "peer_diff_piece_count", Form::kInt, W, &P::peer_diff_piece_count},
    {"peer_slow_timeout", "peer_slow_timeout", Form::kInt, W, &P::peer_slow_timeout},
    {"cdn_min_down_rate", "cdn_min_down_rate", Form::kInt, W, &P::cdn_min_down_rate},
    {"down_min_rate", "down_min_rate", Form::kInt, W, &P::down_min_rate},
    {"task_mem_size", "task_mem_size", Form::kInt, W, &P::task_mem_size},
    {"cdn_retry_count", "cdn_retry_count", Form::kInt, W, &P::cdn_retry_count},
    {"p2p_retry_count", "p2p_retry_count", Form::kInt, W, &P::p2p_retry_count, -1},
    {"pddt", "pddt", Form::kInt, W, &P::pddt},
    {"ppd", "ppd", Form::kInt, W, &P::ppd},
    {"dli", "li", Form::kInt, W, &P::li},
    {"sb", "socket_buffer", Form::kInt64, D, &P::socket_buffer},
    {"sbs", "send_buffer_size", Form::kInt64, D, &P::send_buffer_size, 1},
    {"drt", "drt", Form::kInt, W, &P::drt},
    {"pci", "peer_check_interval", Form::kInt, W, &P::peer_check_interval, 0},
    {"ebfts", "enable_buffer_full_to_send", Form::kBool, W, &P::enable_buffer_full_to_send},
    {"rbs", "read_buffer_size", Form::kInt, W, &P::read_buffer_size, 1},
    {"ct", "chunk_type", Form::kInt, W, &P::chunk_type},
    {"crc", "chunk_req_count", Form::kInt, W, &P::chunk_req_count, 1},
    {"crl", "cdn_range_length", Form::kInt, W, &P::cdn_range_length, 1},
    {"bcl", "buffer_cache_length", Form::kInt, W, &P::buffer_cache_length},
    {"prl", "p2p_range_length", Form::kInt, W, &P::p2p_range_length, 1},
    {"crp", "continue_request_phase", Form::kInt, W, &P::continue_request_phase},
    {"crspt", "continue_request_select_phase_type", Form::kInt, W,
     &P::continue_request_select_phase_type},
    {"eco", "enable_chunk_ordered", Form::kBool, W, &P::enable_chunk_ordered},
    {"eced", "enable_chunk_error_delete", Form::kBool, W, &P::enable_chunk_error_delete},
    {"ebed", "enable_duz_error_delete", Form::kBool, W, &P::enable_duz_error_delete},
    {"ecrp", "enable_continue_request_phase", Form::kBool, W, &P::enable_continue_request_phase},
    {"efcr", "enable_force_continue_request", Form::kBool, W, &P::enable_force_continue_request},
    {"eppc", "enable_p2p_precedence_cdn", Form::kBool, W, &P::enable_p2p_precedence_cdn},
    {"ercr", "enable_reduce_cycle_report", Form::kBool, W, &P::enable_reduce_cycle_report},
    {"emp", "enable_mp3_parse", Form::kBool, W, &P::enable_mp3_parse},
    {"sdt", "send_data_timeout", Form::kInt, W, &P::send_data_timeout},
    {"bt", "buffer_type", Form::kInt, W, &P::buffer_type},
    {"ebc", "enable_buffer_cache", Form::kBool, W, &P::enable_buffer_cache},
    {"lsr", "limit_send_rate", Form::kInt, W, &P::limit_send_rate},
    {"lri", "limit_rate_interval", Form::kInt, D, &P::limit_rate_interval},
    {"crsub", "cdn_range_size_upper_bound", Form::kInt, D, &P::cdn_range_size_upper_bound},
    {"crslb", "cdn_range_size_lower_bound", Form::kInt, D, &P::cdn_range_size_lower_bound},
    {"zcd", "zq_cdn_domain", Form::kString, D, &P::zq_cdn_domain},
    {"preload_cdn_req_ms", "preload_cdn_req_ms", Form::kInt, D, &P::preload_cdn_req_ms},
    {"cdn_phase_cdn_first_req_ms", "cdn_phase_cdn_first_req_ms", Form::kInt, D,
     &P::cdn_phase_cdn_first_req_ms},
    {"cdn_phase_cdn_req_ms", "cdn_phase_cdn_req_ms", Form::kInt, D, &P::cdn_phase_cdn_req_ms},
    {"cdn_peer_phase_cdn_req_ms", "cdn_peer_phase_cdn_req_ms", Form::kInt, D,
     &P::cdn_peer_phase_cdn_req_ms},
    {"cdn_slow_phase_cdn_req_ms", "cdn_slow_phase_cdn_req_ms", Form::kInt, D,
     &P::cdn_slow_phase_cdn_req_ms},
    {"peer_phase_cdn_req_ms", "peer_phase_cdn_req_ms", Form::kInt, D, &P::peer_phase_cdn_req_ms},
    {"tcf", "task_choice_filesize", Form::kBool, D, &P::task_choice_filesize},
    {"tcfmin", "task_choice_filesize_min", Form::kUint64, D, &P::task_choice_filesize_min},
    {"tcfmax", "task_choice_filesize_max", Form::kUint64, D, &P::task_choice_filesize_max},
    {"ccf", "config_choice_filesize", Form::kBool, D, &P::config_choice_filesize},
    {"ccfmin", "config_choice_filesize_min", Form::kUint64, D, &P::config_choice_filesize_min},
    {"ccfmax", "config_choice_filesize_max", Form::kUint64, D, &P::config_choice_filesize_max},
    {"tcr", "task_choice_rangesize", Form::kBool, D, &P::task_choice_rangesize},
    {"msr", "min_support_range", Form::kUint64, D, &P::min_support_range},
    {"wrr", "waste_range_ratio", Form::kInt, D, &P::waste_range_ratio},
    {"tcfc", "task_choice_fail_cnt", Form::kBool, D, &P::task_choice_fail_cnt},
    {"tcmc", "task_choice_min_cnt", Form::kInt, D, &P::task_choice_min_cnt, 0},
    {"tcfr", "task_choice_fail_ratio", Form::kInt, D, &P::task_choice_fail_ratio},
};

// A JSON number as an unsigned 64-bit value: truncated; from 2^63 up by
// offset; negatives keep their two's-complement bit pattern (-1 = all ones).
uint64_t NumberToUint64(double value) {
  constexpr double kTwo63 = 9223372036854775808.0;
  // Casting NaN or an out-of-range double to an integer is undefined in C++, so such inputs are
  // settled before the casts are reached.
  if (std::isnan(value)) return 0;
  if (value >= kTwo63) {
    if (value >= 2 * kTwo63) return UINT64_MAX;
    // For 2^63 + 4096 the subtraction leaves 4096, and the integer 2^63 is then added back.
    return static_cast<uint64_t>(value - kTwo63) + (uint64_t{1} << 63);
  }
  if (value <= -kTwo63) return uint64_t{1} << 63;
  // The step through int64_t gives negatives their bit pattern, as a cast of -1.0 straight to
  // unsigned would be undefined. -1 becomes UINT64_MAX, which FileSizeSection reads as no upper
  // limit in config_choice_filesize_max; -2.7 is cut to -2 first.
  return static_cast<uint64_t>(static_cast<int64_t>(value));
}

// True tells the caller to leave the member alone. The refusal is logged as a warning whatever
// level the row has. With the minimum of 1 for read_buffer_size, a 0 is refused and the earlier
// size stays in force, while a 1 passes.
bool Rejected(const std::string& tag, const Field& f, int64_t value) {
  if (value >= f.min) return false;
  ZLOG(lm::kWarn, "%s %s, rejected:%lld, keep:%s", tag.c_str(), f.name,
       static_cast<long long>(value), "previous value");
  return true;
}

// item is null when the key is absent; cJSON's type checks answer false for null, so that case
// needs no test of its own. The type is tested first in each form, since valueint, valuedouble and
// valuestring mean something only for the matching JSON type.
void ParseField(PlayConfig* config, const std::string& tag, const Field& f, const cJSON* item) {
  const char* t = tag.c_str();
  switch (f.form) {
    case Form::kInt: {
      if (!cJSON_IsNumber(item)) return;
      int32_t& member = config->*std::get<int32_t PlayConfig::*>(f.member);
      int32_t value = item->valueint;
      // Equality is tested first, so a setting that repeats the current value is neither logged
      // nor reported as rejected.
      if (value == member || Rejected(tag, f, value)) return;
      if (lm::GetLevel() >= f.level) ZLOG(f.level, "%s %s, last:%d, new:%d", t, f.name, member, value);
      member = value;
      return;
    }
    case Form::kFlag: {
      if (!cJSON_IsNumber(item)) return;
      bool& member = config->*std::get<bool PlayConfig::*>(f.member);
      // valueint is the number cut to an int, so 0.5 counts as false and 2 as true. The log prints
      // that int and not the bool, and can therefore read "last: 0, new: 2".
      bool value = item->valueint != 0;
      if (value == member) return;
      ZLOG(f.level, "%s %s, last: %d, new: %d", t, f.name, member ? 1 : 0, item->valueint);
      member = value;
      return;
    }
    case Form::kBool: {
      if (!cJSON_IsBool(item)) return;
      bool& member = config->*std::get<bool PlayConfig::*>(f.member);
      member = cJSON_IsTrue(item);
      ZLOG(f.level, "%s %s = %s", t, f.name, member ? "true" : "false");
      return;
    }
    case Form::kInt64: {
      if (!cJSON_IsNumber(item)) return;
      int64_t& member = config->*std::get<int64_t PlayConfig::*>(f.member);
      // The member has 64 bits, but the value comes through valueint, which cJSON keeps within the
      // range of int: 3000000000 arrives as 2147483647.
      if (Rejected(tag, f, item->valueint)) return;
      member = item->valueint;
      ZLOG(f.level, "%s %s = %d", t, f.name, item->valueint);
      return;
    }
    case Form::kUint64: {
      if (!cJSON_IsNumber(item)) return;
      uint64_t& member = config->*std::get<uint64_t PlayConfig::*>(f.member);
      uint64_t value = NumberToUint64(item->valuedouble);
      if (value == member) return;
      ZLOG(f.level, "%s %s, last:%llu, new:%llu", t, f.name, static_cast<unsigned long long>(member),
           static_cast<unsigned long long>(value));
      member = value;
      return;
    }
    case Form::kString: {
      if (!cJSON_IsString(item)) return;
      std::string& member = config->*std::get<std::string PlayConfig::*>(f.member);
      // Logged before the assignment, while the old text still exists. The assignment copies the
      // characters, so the member does not depend on the JSON tree staying alive.
      ZLOG(f.level, "%s %s, last:%s, new:%s", t, f.name, member.c_str(), item->valuestring);
      member = item->valuestring;
      return;
    }
  }
}

}  // namespace

// Members are built in the order the class declares them, not in the order of this list. peers_ is
// handed tag_, so tag_ has to be declared ahead of it; the three HttpConfig objects make their own
// tag text and do not rely on that.
PlayConfig::PlayConfig(const std::string& name)
    : cdn(std::make_shared<HttpConfig>(DomainConfigTag("PlayConfig", name) + "[CDN]")),
      duz(std::make_shared<HttpConfig>(DomainConfigTag("PlayConfig", name) + "[DUZ]")),
      mbkj(std::make_shared<HttpConfig>(DomainConfigTag("PlayConfig", name) + "[MBKJ]")),
      tag_(DomainConfigTag("PlayConfig", name)),
      peers_(tag_, DripConfigPair::QuietVerbose::kDripOnly) {}

PlayConfig::~PlayConfig() = default;

// A null or non-object argument returns before anything is touched, black_domains included.
void PlayConfig::Parse(cJSON* object) {
  if (!cJSON_IsObject(object)) return;
  // cJSON_GetObjectItem compares keys without regard to case, so two rows must not differ in case
  // alone.
  for (const Field& f : kFields) ParseField(this, tag_, f, cJSON_GetObjectItem(object, f.key));

  // The set always holds what this parse found, even nothing.
  black_domains.clear();
  const cJSON* set = cJSON_GetObjectItem(object, "bdset");
  if (cJSON_IsArray(set)) {
    const cJSON* element = nullptr;
    cJSON_ArrayForEach(element, set) {
      if (cJSON_IsString(element)) black_domains.insert(element->valuestring);
    }
  }

  // Gets the whole object and runs ahead of the test for "peers", so it also happens for settings
  // without that section.
  peers_.ParsePeers(object);
  const cJSON* peers = cJSON_GetObjectItem(object, "peers");
  if (!cJSON_IsObject(peers)) return;
  // The HttpConfig objects are updated in place, not replaced, so holders of the same shared_ptr
  // see the new values. A section that is missing or not an object leaves its HttpConfig as it
  // was.
  const cJSON* item = cJSON_GetObjectItem(peers, "cdn");
  if (cJSON_IsObject(item)) cdn->Parse(item);
  item = cJSON_GetObjectItem(peers, "duz");
  if (cJSON_IsObject(item)) duz->Parse(item);
  item = cJSON_GetObjectItem(peers, "mbkj");
  if (cJSON_IsObject(item)) mbkj->Parse(item);
}

}  // namespace zq
