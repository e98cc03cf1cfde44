/*
 * Parses the two settings that a flat key table can't hold: custom request headers and a set of
 * error codes. ParseHeaders and ParseErrorSet each take the whole section object, look up their
 * own member and write straight into the caller's container. Until that member is found, the
 * container keeps what an earlier parse put there.
 */
#include "quendix/src/core/config/guru_config_parse.h"

#include <cjson/cJSON.h>

#include <cstring>

#include "quendix/netlib/log/header_for_log.h"
#include "quendix/netlib/log/logger.h"

namespace zq {
namespace guru {

bool IsHeaderToken(const std::string& name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= 0x20 || c >= 0x7f) return false;
    // strchr also matches the terminating NUL, so the range test above has to come first and
    // reject a zero byte.
    if (std::strchr("()<>@,;:\\\"/[]?={}", c) != nullptr) return false;
  }
  return true;
}

bool IsSafeHeaderValue(const std::string& value) {
  // The explicit length 3 puts the NUL into the search set; built from the bare literal, the
  // string would end after CR and LF.
  return value.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
}

void ParseHeaders(const std::string& tag, const cJSON* object,
                  std::map<std::string, std::string>* headers) {
  const cJSON* h = cJSON_GetObjectItem(object, "headers");
  if (!cJSON_IsObject(h)) return;
  // Clearing after the type check keeps the earlier map when the member is absent or not an
  // object; an empty object does empty it.
  headers->clear();
  const cJSON* member = nullptr;
  cJSON_ArrayForEach(member, h) {
    if (!cJSON_IsString(member) || member->string == nullptr) continue;
    std::string name = member->string;
    std::string value = member->valuestring;
    if (!IsHeaderToken(name) || !IsSafeHeaderValue(value)) {
      ZLOG(lm::kWarn, "%s self defined header skipped, key length:%zu", tag.c_str(), name.size());
      continue;
    }
    (*headers)[name] = value;
  }
  for (const auto& [key, value] : *headers) {
    ZLOG(lm::kDebug, "%s self defined header, key:%s, value:%s", tag.c_str(), key.c_str(),
         lm::ConfiguredHeaderForLog(key, value).c_str());
  }
}

void ParseErrorSet(const std::string& tag, const cJSON* object, std::set<int32_t>* set) {
  const cJSON* pes = cJSON_GetObjectItem(object, "pes");
  if (pes == nullptr) return;
  set->clear();
  ZLOG(lm::kDebug, "%s p2p_error_set is cleared", tag.c_str());
  if (!cJSON_IsArray(pes)) return;
  const cJSON* element = nullptr;
  cJSON_ArrayForEach(element, pes) {
    // Elements are not filtered by type: [404, true, "7"] inserts 404, 1 and 0, since a string
    // counts as 0 whatever it spells.
    int32_t code = cJSON_IsNumber(element) ? element->valueint : cJSON_IsTrue(element) ? 1 : 0;
    set->insert(code);
    ZLOG(lm::kDebug, "%s add %d to p2p_error_set", tag.c_str(), code);
  }
}

}  // namespace guru
}  // namespace zq
