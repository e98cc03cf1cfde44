#ifndef QUENDIX_SRC_CORE_CONFIG_GURU_CONFIG_PARSE_H_
#define QUENDIX_SRC_CORE_CONFIG_GURU_CONFIG_PARSE_H_

#include <cstdint>
#include <map>
#include <set>
#include <string>

struct cJSON;

namespace zq {
namespace guru {

// "headers": a JSON object replaces the map; names that are not HTTP tokens and
// values with CR, LF or NUL are skipped so nothing can be injected into a CDN
// request.
void ParseHeaders(const std::string& tag, const cJSON* object,
                  std::map<std::string, std::string>* headers);
// "pes": any member clears the set; an array fills it.
void ParseErrorSet(const std::string& tag, const cJSON* object, std::set<int32_t>* set);

bool IsHeaderToken(const std::string& name);
bool IsSafeHeaderValue(const std::string& value);

}  // namespace guru
}  // namespace zq

#endif  // QUENDIX_SRC_CORE_CONFIG_GURU_CONFIG_PARSE_H_
