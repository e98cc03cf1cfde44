/*
 * Applies the console's JSON settings to the fields of ConsoleConfig. Parse checks each key by
 * itself, so a bad or missing value leaves that field as it was and the other keys still count;
 * numbers go through TakeUnsigned, which adds the range check.
 */
#include "quendix/src/core/config/console_config.h"

#include <cjson/cJSON.h>

#include "quendix/netlib/log/logger.h"
#include "quendix/netlib/log/url_for_log.h"

namespace zq {
namespace {

// A number within [min, max]; a value outside is refused and logged.
void TakeUnsigned(cJSON* object, const char* key, const char* name, uint32_t min, uint32_t max,
                  uint32_t* field) {
  cJSON* item = cJSON_GetObjectItem(object, key);
  if (!cJSON_IsNumber(item)) return;
  // cJSON truncates toward zero and clamps to the 32-bit range.
  int32_t value = item->valueint;
  // The sign is tested first, since a cast would turn -1 into 4294967295. A "clp" of 70000 is over
  // 65535 and leaves the port as it was; 0.9 is cut to 0 and falls below the minimum of 1.
  if (value < 0 || static_cast<uint32_t>(value) < min || static_cast<uint32_t>(value) > max) {
    ZLOG(lm::kWarn, "%s %s %d refused, range %u to %u", ConsoleConfig::kTag, name, value, min, max);
    return;
  }
  *field = static_cast<uint32_t>(value);
  ZLOG(lm::kInfo, "%s %s = %u", ConsoleConfig::kTag, name, *field);
}

}  // namespace

void ConsoleConfig::Parse(cJSON* object) {
  if (!cJSON_IsObject(object)) return;
  cJSON* ce = cJSON_GetObjectItem(object, "ce");
  // Only true or false counts; the number 1 leaves the field alone.
  if (cJSON_IsBool(ce)) {
    ConsoleEnable = cJSON_IsTrue(ce);
    ZLOG(lm::kInfo, "%s ConsoleEnable = %s", kTag, ConsoleEnable ? "true" : "false");
  }
  cJSON* cu = cJSON_GetObjectItem(object, "cu");
  if (cJSON_IsString(cu) && cu->valuestring != nullptr) {
    ConsoleUrl = cu->valuestring;
    ZLOG(lm::kInfo, "%s ConsoleUrl = %s", kTag, lm::UrlForLog(ConsoleUrl).c_str());
  }
  TakeUnsigned(object, "clp", "ConsoleListenPort", 1, 65535, &ConsoleListenPort);
  TakeUnsigned(object, "cbtc", "ConsoleBindTryCount", 1, kMaxBindTryCount, &ConsoleBindTryCount);
  TakeUnsigned(object, "chlmc", "ConsoleHistoryLogMaxCount", 1, kMaxHistoryLines,
               &ConsoleHistoryLogMaxCount);
  TakeUnsigned(object, "csli", "ConsoleSendLogInterval", kMinSendLogIntervalMs,
               kMaxSendLogIntervalMs, &ConsoleSendLogInterval);
}

}  // namespace zq
