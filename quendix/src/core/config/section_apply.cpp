/*
 * Calls visit for the general entry first, then once per named domain; a null section yields just
 * the general call, since cJSON's lookup and type tests accept null.
 */
#include "quendix/src/core/config/section_apply.h"

#include <cjson/cJSON.h>

namespace zq {

void ForEachDomainEntry(cJSON* section, const std::function<void(const char* key, cJSON* own)>& visit) {
  visit("", nullptr);
  cJSON* domains = cJSON_GetObjectItem(section, "domains");
  if (!cJSON_IsObject(domains)) return;
  cJSON* member = nullptr;
  cJSON_ArrayForEach(member, domains) {
    if (member->string == nullptr) continue;
    visit(member->string, cJSON_IsObject(member) ? member : nullptr);
  }
}

}  // namespace zq
