/*
 * Fills a PureChunkConfig from a cJSON object by walking one table whose rows pair a short JSON
 * key with a member pointer, a value form, a log level and a smallest accepted value. Parse hands
 * each row to ParseField, which checks the JSON type before it logs and stores, so a key that is
 * missing or of another type leaves its member as it was. The black domains work differently: they
 * are rebuilt by each parse of an object. The CDN and peer settings come last and need a "peers"
 * object.
 */
#include "quendix/src/core/proxy/play/pure_chunk_config.h"

#include <cjson/cJSON.h>

#include <cmath>
#include <variant>

#include "quendix/netlib/log/logger.h"
#include "quendix/src/core/config/domain_config_tag.h"
#include "quendix/src/core/http/http_config.h"

namespace zq {
namespace {

// The form fixes both the JSON type accepted and the member type written. ParseField calls
// std::get with the pointer type of the form, so a row whose form and member disagree compiles,
// but throws std::bad_variant_access once its key arrives.
enum class Form {
  kInt,      // changed value logged "last:%d, new:%d"
  kFlag,     // a number, non-zero is true
  kBool,     // JSON true / false, always logged
  kInt64,    // integer, always logged "= %d"
  kUint64,   // truncated double, -1 is all ones
  kString,   // always logged
};

using Member = std::variant<int32_t PureChunkConfig::*, bool PureChunkConfig::*, int64_t PureChunkConfig::*,
                            uint64_t PureChunkConfig::*, std::string PureChunkConfig::*>;

// No value lies below this, so Rejected lets everything through for such rows.
constexpr int64_t kNoMin = INT64_MIN;

// One row of the table. min is read only through Rejected, which the kInt and kInt64 forms call;
// on the other forms it has no effect.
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
using P = PureChunkConfig;

// Rows without a sixth value get kNoMin. "prc" may go down to -1, with which PureChunkTask::Start
// leaves peers out; -2 is refused and the earlier count stays.
const Field kFields[] = {
    {"ui", "upload_interval", Form::kInt, W, &P::upload_interval, 1},
    {"po", "p2p_only", Form::kFlag, W, &P::p2p_only},
    {"dtt", "delete_task_time", Form::kInt, W, &P::delete_task_time, 0},
    {"rdtt", "re_delete_task_time", Form::kInt, W, &P::re_delete_task_time, 1},
    {"crc2", "cdn_retry_count", Form::kInt, W, &P::cdn_retry_count},
    {"prc", "p2p_retry_count", Form::kInt, W, &P::p2p_retry_count, -1},
    {"sb", "socket_buffer", Form::kInt64, D, &P::socket_buffer},
    {"pci", "peer_check_interval", Form::kInt, W, &P::peer_check_interval, 0},
    {"ebfts", "enable_buffer_full_to_send", Form::kBool, W, &P::enable_buffer_full_to_send},
    {"rbs", "read_buffer_size", Form::kInt, W, &P::read_buffer_size, 1},
    {"ct", "chunk_type", Form::kInt, W, &P::chunk_type},
    {"crc", "chunk_req_count", Form::kInt, W, &P::chunk_req_count, 1},
    {"eco", "enable_chunk_ordered", Form::kBool, W, &P::enable_chunk_ordered},
    {"eced", "enable_chunk_error_delete", Form::kBool, W, &P::enable_chunk_error_delete},
    {"ercr", "enable_reduce_cycle_report", Form::kBool, W, &P::enable_reduce_cycle_report},
    {"sdt", "send_data_timeout", Form::kInt, W, &P::send_data_timeout},
    {"bt", "buffer_type", Form::kInt, W, &P::buffer_type},
    {"zcd", "zq_cdn_domain", Form::kString, D, &P::zq_cdn_domain},
    {"tcr", "task_choice_rangesize", Form::kBool, D, &P::task_choice_rangesize},
    {"msr", "min_support_range", Form::kUint64, D, &P::min_support_range},
    {"wrr", "waste_range_ratio", Form::kInt, D, &P::waste_range_ratio},
    {"tcf", "task_choice_filesize", Form::kBool, D, &P::task_choice_filesize},
    {"tcfmin", "task_choice_filesize_min", Form::kUint64, D, &P::task_choice_filesize_min},
    {"tcfmax", "task_choice_filesize_max", Form::kUint64, D, &P::task_choice_filesize_max},
    {"tcfc", "task_choice_fail_cnt", Form::kBool, D, &P::task_choice_fail_cnt},
    {"tcmc", "task_choice_min_cnt", Form::kInt, D, &P::task_choice_min_cnt, 0},
    {"tcfr", "task_choice_fail_ratio", Form::kInt, D, &P::task_choice_fail_ratio},
};

// A JSON number as an unsigned 64-bit value: truncated; from 2^63 up by
// offset; negatives keep their two's-complement bit pattern (-1 = all ones).
uint64_t NumberToUint64(double value) {
  constexpr double kTwo63 = 9223372036854775808.0;
  // NaN compares false with everything and would reach the cast at the end, which is undefined for
  // it.
  if (std::isnan(value)) return 0;
  // Such values do not fit int64_t, so 2^63 is taken off before the cast and added back as an
  // integer: 2^63 + 2048 casts 2048. From 2^64 up the result stays at UINT64_MAX.
  if (value >= kTwo63) {
    if (value >= 2 * kTwo63) return UINT64_MAX;
    return static_cast<uint64_t>(value - kTwo63) + (uint64_t{1} << 63);
  }
  if (value <= -kTwo63) return uint64_t{1} << 63;
  return static_cast<uint64_t>(static_cast<int64_t>(value));
}

// True means the caller must return without storing: "rbs" of 0 against its min of 1 is refused, 1
// passes.
bool Rejected(const std::string& tag, const Field& f, int64_t value) {
  if (value >= f.min) return false;
  ZLOG(lm::kWarn, "%s %s, rejected:%lld, keep:%s", tag.c_str(), f.name,
       static_cast<long long>(value), "previous value");
  return true;
}

void ParseField(PureChunkConfig* config, const std::string& tag, const Field& f, const cJSON* item) {
  const char* t = tag.c_str();
  switch (f.form) {
    case Form::kInt: {
      if (!cJSON_IsNumber(item)) return;
      int32_t& member = config->*std::get<int32_t PureChunkConfig::*>(f.member);
      int32_t value = item->valueint;
      // Equality is tested first, so repeating the current value neither logs nor is judged
      // against min.
      if (value == member || Rejected(tag, f, value)) return;
      if (lm::GetLevel() >= f.level) ZLOG(f.level, "%s %s, last:%d, new:%d", t, f.name, member, value);
      member = value;
      return;
    }
    case Form::kFlag: {
      if (!cJSON_IsNumber(item)) return;
      bool& member = config->*std::get<bool PureChunkConfig::*>(f.member);
      // valueint is already truncated, so 0.5 counts as false.
      bool value = item->valueint != 0;
      if (value == member) return;
      ZLOG(f.level, "%s %s, last: %d, new: %d", t, f.name, member ? 1 : 0, item->valueint);
      member = value;
      return;
    }
    case Form::kBool: {
      if (!cJSON_IsBool(item)) return;
      bool& member = config->*std::get<bool PureChunkConfig::*>(f.member);
      member = cJSON_IsTrue(item);
      ZLOG(f.level, "%s %s = %s", t, f.name, member ? "true" : "false");
      return;
    }
    case Form::kInt64: {
      if (!cJSON_IsNumber(item)) return;
      int64_t& member = config->*std::get<int64_t PureChunkConfig::*>(f.member);
      if (Rejected(tag, f, item->valueint)) return;
      member = item->valueint;
      ZLOG(f.level, "%s %s = %d", t, f.name, item->valueint);
      return;
    }
    case Form::kUint64: {
      if (!cJSON_IsNumber(item)) return;
      uint64_t& member = config->*std::get<uint64_t PureChunkConfig::*>(f.member);
      // Read from valuedouble because cJSON limits valueint to the int range; a size of 5000000000
      // would arrive as 2147483647.
      uint64_t value = NumberToUint64(item->valuedouble);
      if (value == member) return;
      ZLOG(f.level, "%s %s, last:%llu, new:%llu", t, f.name, static_cast<unsigned long long>(member),
           static_cast<unsigned long long>(value));
      member = value;
      return;
    }
    case Form::kString: {
      if (!cJSON_IsString(item)) return;
      std::string& member = config->*std::get<std::string PureChunkConfig::*>(f.member);
      ZLOG(f.level, "%s %s, last:%s, new:%s", t, f.name, member.c_str(), item->valuestring);
      member = item->valuestring;
      return;
    }
  }
}

}  // namespace

// Members are built in the order of their declaration, not of this list, so tag_ has to be
// declared before peers_, which is built from it.
PureChunkConfig::PureChunkConfig(const std::string& name)
    : cdn(std::make_shared<HttpConfig>(DomainConfigTag("PureChunkConfig", name) + "[CDN]")),
      tag_(DomainConfigTag("PureChunkConfig", name)),
      peers_(tag_, DripConfigPair::QuietVerbose::kDripOnly, "[River]") {}

PureChunkConfig::~PureChunkConfig() = default;

// Anything but an object, null included, changes nothing, not even the black domains.
void PureChunkConfig::Parse(cJSON* object) {
  if (!cJSON_IsObject(object)) return;
  // cJSON_GetObjectItem ignores case, so two keys of the table must differ in more than case.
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

  // Without a "peers" object the CDN and peer settings keep their earlier values.
  const cJSON* peers = cJSON_GetObjectItem(object, "peers");
  if (!cJSON_IsObject(peers)) return;
  const cJSON* item = cJSON_GetObjectItem(peers, "cdn");
  if (cJSON_IsObject(item)) cdn->Parse(item);
  // Takes the whole object, not the "peers" child checked above.
  peers_.ParsePeers(object);
}

}  // namespace zq
