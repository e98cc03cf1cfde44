/*
 * Reads the HEAD task's settings through two helpers, one for booleans and one for timeouts, each
 * of which writes its member only after the value passes its check. Keys are handled
 * independently, so one refused timeout does not stop the rest.
 */
#include "quendix/src/core/config/head_config.h"

#include <cjson/cJSON.h>

#include "quendix/netlib/log/logger.h"
#include "quendix/src/core/config/domain_config_tag.h"

namespace zq {
namespace {

const char* HeadTrueFalse(bool value) { return value ? "true" : "false"; }

void TakeBool(const cJSON* object, const char* key, const std::string& tag, const char* name,
              bool* member) {
  const cJSON* item = cJSON_GetObjectItem(object, key);
  // Also covers a missing key, since cJSON's type checks return false for null. A number such as 1
  // is not taken as true.
  if (!cJSON_IsBool(item)) return;
  *member = cJSON_IsTrue(item) != 0;
  ZLOG(lm::kDebug, "%s %s = %s", tag.c_str(), name, HeadTrueFalse(*member));
}

void TakeTimeout(const cJSON* object, const char* key, const std::string& tag, const char* name,
                 int32_t* member) {
  const cJSON* item = cJSON_GetObjectItem(object, key);
  if (!cJSON_IsNumber(item)) return;
  // The check sees the truncated integer: 0.5 arrives as 0 and is refused, leaving a default of
  // 2000 in place.
  if (item->valueint < 1) {
    ZLOG(lm::kWarn, "%s %s = %d refused, keep %d", tag.c_str(), name, item->valueint, *member);
    return;
  }
  *member = item->valueint;
  ZLOG(lm::kDebug, "%s %s = %d", tag.c_str(), name, *member);
}

}  // namespace

// The tag is computed twice because client is declared before tag_ and so is built first; passing
// tag_ to it would read an unconstructed string.
HeadConfig::HeadConfig(const std::string& name)
    : client(std::make_shared<HttpClientConfig>(DomainConfigTag("HeadConfig", name))),
      tag_(DomainConfigTag("HeadConfig", name)) {}

void HeadConfig::Parse(cJSON* object) {
  if (!cJSON_IsObject(object)) return;
  TakeBool(object, "rto", tag_, "redirect_to_origin", &redirect_to_origin);
  TakeTimeout(object, "drt", tag_, "domain_resolve_timeout", &domain_resolve_timeout);
  TakeTimeout(object, "ct", tag_, "connect_timeout", &connect_timeout);
  TakeTimeout(object, "rt", tag_, "request_timeout", &request_timeout);
  TakeBool(object, "dhl", tag_, "disable_http_log", &disable_http_log);
  TakeBool(object, "eh", tag_, "enable_h2", &enable_h2);
  TakeBool(object, "eh3", tag_, "enable_h3", &enable_h3);
  const cJSON* item = cJSON_GetObjectItem(object, "client");
  if (cJSON_IsObject(item)) client->Parse(item);
}

}  // namespace zq
