#ifndef QUENDIX_SRC_CORE_CONFIG_KEY_TABLE_H_
#define QUENDIX_SRC_CORE_CONFIG_KEY_TABLE_H_

#include <cjson/cJSON.h>

#include <cstdint>
#include <string>
#include <variant>

#include "quendix/netlib/log/logger.h"

namespace zq {
namespace key_table {

// How one key of a settings section is read, stored and logged. The log
// texts are those the sections have always written.
enum class Form {
  kInt32OnChange,  // number; stored and logged "last:%d, new:%d" when it changes
  kInt32,          // number; stored and logged "= %d" every time
  kInt64,          // number, sign-extended; stored and logged "= %d" every time
  kFlag,           // number, non-zero is true; stored and logged "last: %d, new: %d" on change
  kBool,           // JSON true/false; stored and logged "= true|false" every time
  kBoolNum,        // JSON true/false; stored and logged "= 1|0" every time
  kUint64,         // truncated double, -1 is all ones; stored and logged on change
  kString,         // JSON string; stored and logged "last:%s, new:%s" every time
};

constexpr int64_t kNoMin = INT64_MIN;

template <typename C>
struct Field {
  using Member =
      std::variant<int32_t C::*, int64_t C::*, bool C::*, uint64_t C::*, std::string C::*>;
  const char* key;
  const char* name;  // the long name the log line prints
  Form form;
  int level;
  Member member;
  // Smallest accepted value (integer forms): periods, lengths and bounds of 0
  // or less would spin a timer, divide by zero or wait forever, so such
  // values are refused and the previous one kept.
  int64_t min = kNoMin;
};

// What differs between the sections' tables; documents and tests rely on it.
struct Style {
  enum class Lookup { kAnyCase, kExactCase };
  // The warning of a refused value: "rejected:%lld, keep:previous value"
  // (play settings) or "rejected:%d, keep previous value" (download settings).
  enum class Refusal { kKeepColon, kKeepPrevious };
  Lookup lookup = Lookup::kAnyCase;
  Refusal refusal = Refusal::kKeepColon;
};

// A JSON number as an unsigned 64-bit value: truncated; from 2^63 up by
// offset; negatives keep their two's-complement bit pattern (-1 = all ones).
uint64_t NumberToUint64(double value);

// True (and the warning logged) when value is below the field's minimum.
bool Refused(const std::string& tag, const char* name, int64_t value, int64_t min, Style::Refusal refusal);

// One key by its form; a missing or mistyped value changes nothing.
template <typename C>
void ApplyField(C* config, const std::string& tag, const Field<C>& f, const cJSON* item, const Style& style) {
  const char* t = tag.c_str();
  switch (f.form) {
    case Form::kInt32OnChange: {
      if (!cJSON_IsNumber(item)) return;
      int32_t& member = config->*std::get<int32_t C::*>(f.member);
      const int32_t value = item->valueint;
      if (value == member || Refused(tag, f.name, value, f.min, style.refusal)) return;
      if (lm::GetLevel() >= f.level) ZLOG(f.level, "%s %s, last:%d, new:%d", t, f.name, member, value);
      member = value;
      return;
    }
    case Form::kInt32: {
      if (!cJSON_IsNumber(item)) return;
      if (Refused(tag, f.name, item->valueint, f.min, style.refusal)) return;
      config->*std::get<int32_t C::*>(f.member) = item->valueint;
      ZLOG(f.level, "%s %s = %d", t, f.name, item->valueint);
      return;
    }
    case Form::kInt64: {
      if (!cJSON_IsNumber(item)) return;
      if (Refused(tag, f.name, item->valueint, f.min, style.refusal)) return;
      config->*std::get<int64_t C::*>(f.member) = static_cast<int64_t>(item->valueint);
      ZLOG(f.level, "%s %s = %d", t, f.name, item->valueint);
      return;
    }
    case Form::kFlag: {
      if (!cJSON_IsNumber(item)) return;
      bool& member = config->*std::get<bool C::*>(f.member);
      const bool value = item->valueint != 0;
      if (value == member) return;
      ZLOG(f.level, "%s %s, last: %d, new: %d", t, f.name, member ? 1 : 0, item->valueint);
      member = value;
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
      const uint64_t value = NumberToUint64(item->valuedouble);
      if (value == member) return;
      ZLOG(f.level, "%s %s, last:%llu, new:%llu", t, f.name, static_cast<unsigned long long>(member),
           static_cast<unsigned long long>(value));
      member = value;
      return;
    }
    case Form::kString: {
      if (!cJSON_IsString(item)) return;
      std::string& member = config->*std::get<std::string C::*>(f.member);
      ZLOG(f.level, "%s %s, last:%s, new:%s", t, f.name, member.c_str(), item->valuestring);
      member = item->valuestring;
      return;
    }
  }
}

// Every key of the table, in table order, from one section object.
template <typename C, size_t N>
void Apply(C* config, const std::string& tag, const Field<C> (&fields)[N], const cJSON* object,
           const Style& style = Style()) {
  for (const Field<C>& f : fields) {
    const cJSON* item = style.lookup == Style::Lookup::kExactCase
                            ? cJSON_GetObjectItemCaseSensitive(object, f.key)
                            : cJSON_GetObjectItem(object, f.key);
    ApplyField(config, tag, f, item, style);
  }
}

}  // namespace key_table
}  // namespace zq

#endif  // QUENDIX_SRC_CORE_CONFIG_KEY_TABLE_H_
