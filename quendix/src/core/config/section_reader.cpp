/*
 * Copies JSON values into settings fields. Each reader finds its key through Get, tests the JSON
 * type and then, where it has one, the range, and only after that writes the caller's field.
 * cJSON's type tests answer false for null, so a missing key and a wrong type leave by the same
 * return. Because nothing is written before the tests pass, a default or a value from an earlier
 * object stays in place. The container readers clear before they fill, so a list is replaced as a
 * whole and not merged.
 */
#include "quendix/src/core/config/section_reader.h"

#include <cmath>

#include "quendix/netlib/log/logger.h"

namespace zq {
namespace {

bool InRange(int64_t v, SectionReader::Range r) {
  switch (r) {
    case SectionReader::Range::kAny:
      return true;
    case SectionReader::Range::kPositive:
      return v > 0;
    case SectionReader::Range::kNonNegative:
      return v >= 0;
    case SectionReader::Range::kPercent:
      return v >= 0 && v <= 100;
  }
  // Reached just for a value outside the enumerators; such a range accepts nothing.
  return false;
}

// Keeps one output per array element, so a string or null inside a list of codes still takes its
// place, as 0.
int32_t IntOf(const cJSON* e) { return cJSON_IsNumber(e) ? e->valueint : 0; }

}  // namespace

void SectionReader::Int(const char* key, const char* name, int32_t* field, Range range) {
  const cJSON* item = Get(key);
  // The test sees cJSON's 32-bit integer, with the fraction already cut: 0.5 becomes 0 and fails
  // kPositive, while 3000000000 becomes INT_MAX and passes.
  if (!cJSON_IsNumber(item) || !InRange(item->valueint, range)) return;
  *field = item->valueint;
  ZLOG(lm::kDebug, "%s %s = %d", tag(), name, *field);
}

void SectionReader::IntAsInt64(const char* key, const char* name, int64_t* field) {
  const cJSON* item = Get(key);
  if (!cJSON_IsNumber(item)) return;
  *field = static_cast<int64_t>(item->valueint);
  ZLOG(lm::kDebug, "%s %s = %d", tag(), name, item->valueint);
}

void SectionReader::Int64(const char* key, const char* name, int64_t* field, Range range) {
  const cJSON* item = Get(key);
  // An infinity has to go here, or the saturation below would store it as a limit.
  if (!cJSON_IsNumber(item) || !std::isfinite(item->valuedouble)) return;
  // Out of the 64-bit range saturates like the 32-bit reads do.
  const double d = item->valuedouble;
  // Casting a double beyond the 64-bit range is undefined, so the limits are tested first. 9.2e18
  // lies a little under 2^63 (about 9.223e18), which means values in that gap also become
  // INT64_MAX.
  const int64_t v = d >= 9.2e18 ? INT64_MAX : d <= -9.2e18 ? INT64_MIN : static_cast<int64_t>(d);
  if (!InRange(v, range)) return;
  *field = v;
  ZLOG(lm::kDebug, "%s %s = %lld", tag(), name, static_cast<long long>(v));
}

void SectionReader::Ratio(const char* key, const char* name, double* field, RatioRange range) {
  const cJSON* item = Get(key);
  if (!cJSON_IsNumber(item)) return;
  const double v = item->valuedouble;
  switch (range) {
    case RatioRange::kAny:
      break;
    case RatioRange::kPositive:
      // Written as a negated comparison so that NaN, for which each ordering test is false, is
      // refused as well.
      if (!(v > 0.0)) return;
      break;
    case RatioRange::kPositiveFinite:
      if (!(v > 0.0) || !std::isfinite(v)) return;
      break;
    case RatioRange::kNonNegativeFinite:
      if (!(v >= 0.0) || !std::isfinite(v)) return;
      break;
  }
  *field = v;
  ZLOG(lm::kDebug, "%s %s = %.2f", tag(), name, v);
}

void SectionReader::Flag(const char* key, const char* name, bool* field) {
  const cJSON* item = Get(key);
  if (!cJSON_IsBool(item)) return;
  *field = cJSON_IsTrue(item);
  ZLOG(lm::kDebug, "%s %s = %s", tag(), name, *field ? "true" : "false");
}

void SectionReader::IntList(const char* key, std::vector<int32_t>* field) {
  const cJSON* item = Get(key);
  if (!cJSON_IsArray(item) || cJSON_GetArraySize(item) == 0) return;
  field->clear();
  const cJSON* e = nullptr;
  cJSON_ArrayForEach(e, item) field->push_back(IntOf(e));
}

void SectionReader::DisuseErrors(std::vector<int32_t>* field) {
  const cJSON* dpe = Get("dpe");
  // Unlike IntList, an empty array is accepted here and leaves the list empty.
  if (!cJSON_IsArray(dpe)) return;
  field->clear();
  const cJSON* e = nullptr;
  cJSON_ArrayForEach(e, dpe) field->push_back(IntOf(e));
  for (size_t i = 0; i < field->size(); ++i) {
    ZLOG(lm::kDebug, "%s disuse peer %zu is code %d", tag(), i, (*field)[i]);
  }
}

void SectionReader::PieceSizes(std::set<int32_t>* field) {
  const cJSON* vps = Get("vps");
  if (!cJSON_IsArray(vps)) return;
  field->clear();
  const cJSON* e = nullptr;
  cJSON_ArrayForEach(e, vps) {
    // A non-number is dropped instead of counting as 0, so it cannot add a piece size of 0. An
    // empty array clears the set.
    if (!cJSON_IsNumber(e)) continue;
    field->insert(e->valueint);
    ZLOG(lm::kDebug, "%s valid_piece_sizes = %d", tag(), e->valueint);
  }
}

void SectionReader::ProtocolVersion(uint8_t* field) {
  const cJSON* pv = Get("pv");
  if (!cJSON_IsNumber(pv)) return;
  // The low byte alone decides: 257 is 0x101 and reads as 1, while 3 matches neither version and
  // becomes 2.
  const uint8_t low = static_cast<uint8_t>(pv->valueint & 0xff);
  *field = (low == 1 || low == 2) ? low : 2;
  ZLOG(lm::kDebug, "%s protocol_version = %d", tag(), *field);
}

void SectionReader::DeviceTypes(std::set<std::string>* field) {
  const cJSON* kdt = Get("kdt");
  if (!cJSON_IsArray(kdt) || cJSON_GetArraySize(kdt) == 0) return;
  // Elements without text are skipped; an array of only such elements
  // still clears the set (the array was given and was not empty).
  field->clear();
  std::string joined;
  const cJSON* e = nullptr;
  cJSON_ArrayForEach(e, kdt) {
    if (!cJSON_IsString(e) || e->valuestring == nullptr) continue;
    field->insert(e->valuestring);
    joined += std::string(e->valuestring) + ";";
  }
  ZLOG(lm::kDebug, "%s didiviv_device_type = %s", tag(), joined.c_str());
}

void SectionReader::IntSet(const char* key, const char* name, std::set<int32_t>* field, SetLog log) {
  const cJSON* arr = Get(key);
  if (!cJSON_IsArray(arr) || cJSON_GetArraySize(arr) == 0) return;
  field->clear();
  std::string joined;
  const cJSON* e = nullptr;
  cJSON_ArrayForEach(e, arr) {
    field->insert(IntOf(e));
    // For [3,1,3] this order logs "3;1;3;", whereas the sorted form below logs "1;3;", because the
    // set has dropped the duplicate.
    if (log == SetLog::kInArrayOrder) joined += std::to_string(IntOf(e)) + ";";
  }
  if (log == SetLog::kSorted) {
    for (int32_t v : *field) joined += std::to_string(v) + ";";
  }
  ZLOG(lm::kDebug, "%s %s = %s", tag(), name, joined.c_str());
}

void SectionReader::StatisticsReadyType(int32_t* field) {
  const cJSON* srt = Get("srt");
  if (!cJSON_IsNumber(srt)) return;
  *field = (srt->valueint == 0 || srt->valueint == 1) ? srt->valueint : 1;
  ZLOG(lm::kDebug, "%s statistics_ready_type = %d", tag(), *field);
}

}  // namespace zq
