/*
 * Reads server-supplied settings into an AsyncClientConfig from either a cJSON object with short
 * keys or an nlohmann object with long keys. Both readers walk one shared table whose rows pair
 * the two keys with a member pointer and, for numbers, a range, so a setting added there is
 * understood by both. Numbers go through StoreNumber, which writes a field only when the value is
 * in range; a refused one is reported by WarnOutOfRange. Nothing is reset first, so successive
 * documents accumulate and a missing key leaves its field as it was.
 */
#include "quendix/netlib/http/http_client_config.h"

#include <cJSON.h>

#include <cmath>
#include <utility>

#include <nlohmann/json.hpp>

#include "quendix/netlib/log/logger.h"
#include "quendix/netlib/log/url_for_log.h"

namespace zq {
namespace {

constexpr int64_t kOneDayMs = 86400000;
constexpr int64_t kOneHourMs = 3600000;
constexpr int64_t kMaxBufferBytes = 64 << 20;

// Selects which member pointer of a Field is set and which JSON type the readers accept for it.
enum class Kind { kBool, kInt, kU64, kString };

// One setting: its keys and, for numbers, the range a server may set. The
// ranges keep a bad document from disabling the client (negative sizes,
// keep-alive of 0 s) or making it allocate absurd buffers.
struct Field {
  const char* short_key;
  const char* long_key;
  Kind kind;
  // Exactly one of these four pointers is set per row, the one matching kind. Going through a null
  // one is undefined behaviour, so the readers switch on kind first.
  bool AsyncClientConfig::*b = nullptr;
  int AsyncClientConfig::*i = nullptr;
  uint64_t AsyncClientConfig::*u = nullptr;
  std::string AsyncClientConfig::*s = nullptr;
  // Both bounds are inclusive and are consulted for kInt and kU64 only; bool and string rows leave
  // them at 0.
  int64_t min = 0;
  int64_t max = 0;
};

using C = AsyncClientConfig;

Field B(const char* sk, const char* lk, bool C::*m) {
  Field f{sk, lk, Kind::kBool};
  f.b = m;
  return f;
}
Field I(const char* sk, const char* lk, int C::*m, int64_t min, int64_t max) {
  Field f{sk, lk, Kind::kInt};
  f.i = m;
  f.min = min;
  f.max = max;
  return f;
}

// In the order of the record; both readers walk it front to back.
const Field* Fields(size_t* count) {
  // Built once, on the first call, and kept for the life of the process, so the returned pointer
  // stays valid.
  static const Field kFields[] = {
      B("vl", "verbose_log", &C::verbose_log),
      B("dri", "dns_rotate_ip", &C::dns_rotate_ip),
      B("fc", "fresh_connect", &C::fresh_connect),
      B("fr", "forbid_reuse", &C::forbid_reuse),
      B("uhd", "use_http_dns", &C::use_http_dns),
      I("dit", "dns_ip_type", &C::dns_ip_type, 0, 2),
      [] {
        Field f{"dem", "dns_expire_ms", Kind::kU64};
        f.u = &C::dns_expire_ms;
        f.min = 0;
        f.max = kOneDayMs;
        return f;
      }(),
      I("cem", "connection_expire_ms", &C::connection_expire_ms, 0, kOneDayMs),
      I("cmrc", "connection_max_reuse_count", &C::connection_max_reuse_count, 0, 1000000),
      I("crns", "connection_receive_buffer_size", &C::connection_receive_buffer_size, 0,
        16 << 20),
      B("micon", "multi_ip_connect", &C::multi_ip_connect),
      I("mid", "multi_ip_delay", &C::multi_ip_delay, 0, 60000),
      I("mic", "multi_ip_count", &C::multi_ip_count, 1, 16),
      I("micv", "multi_ip_count_v4", &C::multi_ip_count_v4, 0, 16),
      B("ska", "socket_keep_alive", &C::socket_keep_alive),
      // The socket takes whole seconds; below 1 s the kernel refuses it.
      I("sim", "socket_idle_ms", &C::socket_idle_ms, 1000, 7200000),
      I("sspim", "socket_send_probe_interval_ms", &C::socket_send_probe_interval_ms, 1000,
        7200000),
      I("smnp", "socket_max_num_probes", &C::socket_max_num_probes, 1, 127),
      I("ssbs", "socket_send_buffer_size", &C::socket_send_buffer_size, 0, kMaxBufferBytes),
      I("srbs", "socket_recv_buffer_size", &C::socket_recv_buffer_size, 0, kMaxBufferBytes),
      I("ptm", "perform_timeout_ms", &C::perform_timeout_ms, 0, kOneDayMs),
      I("rvtm", "resolve_timeout_ms", &C::resolve_timeout_ms, 0, kOneHourMs),
      I("ctm", "connect_timeout_ms", &C::connect_timeout_ms, 0, kOneHourMs),
      I("rstm", "request_timeout_ms", &C::request_timeout_ms, 0, kOneDayMs),
      I("stm", "send_timeout_ms", &C::send_timeout_ms, 0, kOneHourMs),
      I("rtm", "recv_timeout_ms", &C::recv_timeout_ms, 0, kOneHourMs),
      B("ec", "enable_compress", &C::enable_compress),
      B("epp", "enable_private_protocol", &C::enable_private_protocol),
      [] {
        Field f{"hdu", "http_dns_url", Kind::kString};
        f.s = &C::http_dns_url;
        return f;
      }(),
      B("ds", "disable_sni", &C::disable_sni),
  };
  *count = sizeof(kFields) / sizeof(kFields[0]);
  return kFields;
}

// For number rows only: a kind other than kU64 is read through the int pointer, which is null in
// bool and string rows.
int64_t CurrentOf(const AsyncClientConfig& config, const Field& f) {
  return f.kind == Kind::kU64 ? static_cast<int64_t>(config.*(f.u)) : static_cast<int64_t>(config.*(f.i));
}

// Stores an in-range number. One outside leaves the current value (a bad
// update must not undo an earlier good one) and the result is false so that
// the caller can log it.
bool StoreNumber(AsyncClientConfig* config, const Field& f, int64_t value) {
  // The check comes before the narrowing below. Every kInt row's bounds fit in an int and the kU64
  // row starts at 0, so neither cast can change the value. For multi_ip_count (1 to 16), 20 is
  // refused and the field stays at 3, or at 5 if an earlier document set 5.
  if (value < f.min || value > f.max) return false;
  if (f.kind == Kind::kU64) {
    config->*(f.u) = static_cast<uint64_t>(value);
  } else {
    config->*(f.i) = static_cast<int>(value);
  }
  return true;
}

}  // namespace

// An owner_tag of "player" gives the log tag "player[HClientConf]"; a non-zero quiet of either
// sign counts as true.
AsyncClientConfig::AsyncClientConfig(std::string owner_tag, std::string logger_name, int quiet)
    : tag_(std::move(owner_tag) + kTagSuffix),
      logger_name_(std::move(logger_name)),
      quiet_(quiet != 0) {}

void AsyncClientConfig::WarnOutOfRange(const char* key, int64_t value, int64_t min,
                                       int64_t max, int64_t kept) const {
  NLOG(lm::kWarn, "%s config '%s' value %lld out of range [%lld, %lld], keep %lld",
       tag_.c_str(), key, static_cast<long long>(value), static_cast<long long>(min),
       static_cast<long long>(max), static_cast<long long>(kept));
}

void AsyncClientConfig::ParseCompact(const cJSON* object) {
  if (object == nullptr) {
    NLOG(lm::kError, "%s config nullptr", tag_.c_str());
    return;
  }
  size_t count = 0;
  const Field* fields = Fields(&count);
  for (size_t n = 0; n < count; ++n) {
    const Field& f = fields[n];
    const cJSON* item = cJSON_GetObjectItem(object, f.short_key);
    if (item == nullptr) continue;
    switch (f.kind) {
      case Kind::kBool:
        // The type test is needed because cJSON_IsTrue also returns 0 for a number or a string,
        // which would switch the setting off instead of leaving it.
        if (cJSON_IsBool(item)) this->*(f.b) = cJSON_IsTrue(item) != 0;
        break;
      case Kind::kInt:
      case Kind::kU64:
        // cJSON saturates valueint at the int limits, so a huge number still
        // lands outside every range.
        if (cJSON_IsNumber(item) && !StoreNumber(this, f, item->valueint)) {
          // The long key is logged although the document used the short one, so warnings from both
          // readers name a setting alike.
          WarnOutOfRange(f.long_key, item->valueint, f.min, f.max, CurrentOf(*this, f));
        }
        break;
      case Kind::kString:
        if (cJSON_IsString(item) && item->valuestring != nullptr) {
          // Copies the text, since the cJSON tree owns valuestring and frees it with the document.
          this->*(f.s) = item->valuestring;
        }
        break;
    }
  }
}

void AsyncClientConfig::Parse(const nlohmann::json& value) {
  // Anything but an object, including a failed parse, is ignored without a log line, unlike the
  // null case in ParseCompact.
  if (value.is_discarded() || !value.is_object()) return;
  size_t count = 0;
  const Field* fields = Fields(&count);
  for (size_t n = 0; n < count; ++n) {
    const Field& f = fields[n];
    auto it = value.find(f.long_key);
    if (it == value.end()) continue;
    const nlohmann::json& v = *it;
    switch (f.kind) {
      case Kind::kBool:
        // Testing the type first matters: get<bool>() throws on any other JSON type.
        if (!v.is_boolean()) break;
        this->*(f.b) = v.get<bool>();
        NLOG(lm::kInfo, "%s [Config] AsyncClientConfig %s = %s", tag_.c_str(), f.long_key,
             this->*(f.b) ? "true" : "false");
        break;
      case Kind::kInt:
      case Kind::kU64: {
        if (!v.is_number()) break;
        int64_t number = 0;
        if (v.is_number_unsigned()) {
          uint64_t u = v.get<uint64_t>();
          // A plain cast of a value above INT64_MAX would turn negative and be logged
          // misleadingly; clamped, it is still above every row's maximum and is refused.
          number = u > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(u);
        } else if (v.is_number_integer()) {
          number = v.get<int64_t>();
        } else {
          // Out-of-range doubles must not reach a cast to an integer type.
          double d = std::trunc(v.get<double>());
          // NaN, infinities and huge magnitudes of either sign become INT64_MAX, which no range
          // admits, so 1e19 is refused while 2999.7 has been truncated to 2999 and is judged as
          // that.
          if (!std::isfinite(d) || d > 9.0e18 || d < -9.0e18) {
            number = INT64_MAX;
          } else {
            number = static_cast<int64_t>(d);
          }
        }
        if (!StoreNumber(this, f, number)) {
          WarnOutOfRange(f.long_key, number, f.min, f.max, CurrentOf(*this, f));
        }
        // Reads the field back rather than printing number, so after a refusal this line shows the
        // value still in force.
        if (f.kind == Kind::kU64) {
          NLOG(lm::kInfo, "%s [Config] AsyncClientConfig %s = %llu", tag_.c_str(), f.long_key,
               static_cast<unsigned long long>(this->*(f.u)));
        } else {
          NLOG(lm::kInfo, "%s [Config] AsyncClientConfig %s = %d", tag_.c_str(), f.long_key,
               this->*(f.i));
        }
        break;
      }
      case Kind::kString:
        if (!v.is_string()) break;
        this->*(f.s) = v.get<std::string>();
        // The one string is the HTTP-DNS service's URL.
        NLOG(lm::kInfo, "%s [Config] AsyncClientConfig %s = %s", tag_.c_str(), f.long_key,
             lm::UrlForLog(this->*(f.s)).c_str());
        break;
    }
  }
}

}  // namespace zq
