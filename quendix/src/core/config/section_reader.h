#ifndef QUENDIX_SRC_CORE_CONFIG_SECTION_READER_H_
#define QUENDIX_SRC_CORE_CONFIG_SECTION_READER_H_

#include <cjson/cJSON.h>

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace zq {

// Reads the keys of one peer settings object ("drip", "mdrip", "river"):
// a key of the right JSON type whose value passes its range test is stored
// with one debug line; anything else leaves the member as it was. Keys match
// without regard to letter case and the first match wins.
class SectionReader {
 public:
  enum class Range { kAny, kPositive, kNonNegative, kPercent };
  enum class RatioRange {
    kAny,
    kPositive,        // > 0; infinity passes
    kPositiveFinite,  // > 0 and finite: the value divides
    // >= 0 and finite: the value scales a count held in an integer.
    kNonNegativeFinite,
  };
  // How a set of integers is written in its debug line.
  enum class SetLog { kInArrayOrder, kSorted };

  SectionReader(const cJSON* object, std::string tag) : object_(object), tag_(std::move(tag)) {}

  const cJSON* Get(const char* key) const { return cJSON_GetObjectItem(object_, key); }
  const char* tag() const { return tag_.c_str(); }

  void Int(const char* key, const char* name, int32_t* field, Range range);
  // The value's 32-bit integer, sign-extended, with no range test.
  void IntAsInt64(const char* key, const char* name, int64_t* field);
  // The whole number, saturated at the 64-bit range, with a range test.
  void Int64(const char* key, const char* name, int64_t* field, Range range);
  void Ratio(const char* key, const char* name, double* field, RatioRange range);
  void Flag(const char* key, const char* name, bool* field);
  // A non-empty array replaces the list; non-numbers count as 0. No log line.
  void IntList(const char* key, std::vector<int32_t>* field);

  // The keys every peer section shares.
  void DisuseErrors(std::vector<int32_t>* field);   // "dpe"
  void PieceSizes(std::set<int32_t>* field);        // "vps"
  void ProtocolVersion(uint8_t* field);             // "pv": 1 or 2, else 2
  void DeviceTypes(std::set<std::string>* field);   // "kdt"
  void IntSet(const char* key, const char* name, std::set<int32_t>* field, SetLog log);
  void StatisticsReadyType(int32_t* field);         // "srt": 0 or 1, else 1

 private:
  const cJSON* object_;  // not owned; outlives the reader
  std::string tag_;
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_CONFIG_SECTION_READER_H_
