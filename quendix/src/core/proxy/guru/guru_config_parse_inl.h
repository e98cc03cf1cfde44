/*
 * Stores one JSON value in the config member that a table entry points at and logs it at the
 * entry's level. The entry's form decides which variant alternative is read and whether an
 * unchanged value is still stored and logged. A value of the wrong JSON type returns early and
 * leaves the member as it was.
 */
#ifndef QUENDIX_SRC_CORE_PROXY_GURU_GURU_CONFIG_PARSE_INL_H_
#define QUENDIX_SRC_CORE_PROXY_GURU_GURU_CONFIG_PARSE_INL_H_

#include <cjson/cJSON.h>

#include "quendix/netlib/log/logger.h"

namespace zq {
namespace guru {

template <typename C>
void ParseField(C* config, const std::string& tag, const Field<C>& f, const cJSON* item) {
  const char* t = tag.c_str();
  switch (f.form) {
    case Form::kInt64: {
      if (!cJSON_IsNumber(item)) return;
      // The lower bound applies to this form alone; with the default kNoMin no int can fall below
      // it.
      if (item->valueint < f.min) {
        ZLOG(lm::kWarn, "%s %s, rejected:%d, keep previous value", t, f.name, item->valueint);
        return;
      }
      // std::get throws std::bad_variant_access when an entry pairs its form with a member of
      // another type.
      config->*std::get<int64_t C::*>(f.member) = item->valueint;
      ZLOG(f.level, "%s %s = %d", t, f.name, item->valueint);
      return;
    }
    case Form::kBool:
    case Form::kBoolNum: {
      if (!cJSON_IsBool(item)) return;
      bool& member = config->*std::get<bool C::*>(f.member);
      member = cJSON_IsTrue(item);
      if (f.form == Form::kBool) {
        ZLOG(f.level, "%s %s = %s", t, f.name, member ? "true" : "false");
      } else {
        ZLOG(f.level, "%s %s = %d", t, f.name, member ? 1 : 0);
      }
      return;
    }
    case Form::kUint64: {
      if (!cJSON_IsNumber(item)) return;
      uint64_t& member = config->*std::get<uint64_t C::*>(f.member);
      // valuedouble is read because valueint cannot hold numbers above INT_MAX.
      uint64_t value = NumberToUint64(item->valuedouble);
      if (value == member) return;
      ZLOG(f.level, "%s %s, last:%llu, new:%llu", t, f.name, static_cast<unsigned long long>(member),
           static_cast<unsigned long long>(value));
      member = value;
      return;
    }
    case Form::kInt32: {
      if (!cJSON_IsNumber(item)) return;
      int32_t& member = config->*std::get<int32_t C::*>(f.member);
      if (item->valueint == member) return;
      ZLOG(f.level, "%s %s, last:%d, new:%d", t, f.name, member, item->valueint);
      member = item->valueint;
      return;
    }
  }
}

}  // namespace guru
}  // namespace zq

#endif  // QUENDIX_SRC_CORE_PROXY_GURU_GURU_CONFIG_PARSE_INL_H_
