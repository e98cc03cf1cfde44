#ifndef QUENDIX_SRC_CORE_PROXY_GURU_GURU_STREAM_CONFIG_PARSE_H_
#define QUENDIX_SRC_CORE_PROXY_GURU_GURU_STREAM_CONFIG_PARSE_H_

#include <cjson/cJSON.h>

#include <cstdint>
#include <string>
#include <variant>

#include "quendix/netlib/log/logger.h"

namespace zq {
namespace guru_config {

// One key of a streaming task's settings: a present value of the right JSON
// type is stored (32-bit as the document's int, 64-bit sign-extended) and
// logged at debug level under the setting's name.
template <typename C>
struct Field {
  const char* key;
  const char* name;
  std::variant<int32_t C::*, int64_t C::*, bool C::*> member;
};

template <typename C, size_t N>
void ParseFields(C* config, const std::string& tag, const Field<C> (&fields)[N], const cJSON* object) {
  for (const Field<C>& f : fields) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, f.key);
    if (!item) continue;
    if (auto m32 = std::get_if<int32_t C::*>(&f.member)) {
      if (!cJSON_IsNumber(item)) continue;
      config->**m32 = item->valueint;
      ZLOG(lm::kDebug, "%s %s = %d", tag.c_str(), f.name, item->valueint);
    } else if (auto m64 = std::get_if<int64_t C::*>(&f.member)) {
      if (!cJSON_IsNumber(item)) continue;
      config->**m64 = static_cast<int64_t>(item->valueint);
      ZLOG(lm::kDebug, "%s %s = %d", tag.c_str(), f.name, item->valueint);
    } else if (auto mb = std::get_if<bool C::*>(&f.member)) {
      if (!cJSON_IsBool(item)) continue;
      config->**mb = cJSON_IsTrue(item);
      ZLOG(lm::kDebug, "%s %s = %s", tag.c_str(), f.name, cJSON_IsTrue(item) ? "true" : "false");
    }
  }
}

}  // namespace guru_config
}  // namespace zq

#endif  // QUENDIX_SRC_CORE_PROXY_GURU_GURU_STREAM_CONFIG_PARSE_H_
