#ifndef QUENDIX_SRC_CORE_PROXY_GURU_GURU_CONFIG_PARSE_H_
#define QUENDIX_SRC_CORE_PROXY_GURU_GURU_CONFIG_PARSE_H_

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <variant>

struct cJSON;

namespace zq {
namespace guru {

// How one key of the download settings is read and logged.
enum class Form {
  kInt64,     // stored every time, logged "= %d"
  kBool,      // stored every time, logged "= true|false"
  kBoolNum,   // stored every time, logged "= 1|0"
  kUint64,    // truncated double, -1 is all ones; stored and logged on change
  kInt32,     // stored and logged "last:%d, new:%d" on change
};

constexpr int64_t kNoMin = INT64_MIN;

template <typename C>
struct Field {
  using Member = std::variant<int64_t C::*, bool C::*, uint64_t C::*, int32_t C::*>;
  const char* key;
  const char* name;
  Form form;
  int level;
  Member member;
  // Smallest accepted value: periods of 0 or less would spin a timer or divide
  // by zero, so such values are refused and the previous one kept.
  int64_t min = kNoMin;
};

uint64_t NumberToUint64(double value);

// One key by its form. Returns nothing; mistyped values are passed over.
template <typename C>
void ParseField(C* config, const std::string& tag, const Field<C>& f, const cJSON* item);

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

#include "quendix/src/core/proxy/guru/guru_config_parse_inl.h"

#endif  // QUENDIX_SRC_CORE_PROXY_GURU_GURU_CONFIG_PARSE_H_
