#ifndef QUENDIX_SRC_CORE_STATS_STATS_JSON_WRITER_H_
#define QUENDIX_SRC_CORE_STATS_STATS_JSON_WRITER_H_

#include <cstdint>
#include <optional>
#include <string>

#include "quendix/netlib/base/json_text_writer.h"
#include "quendix/src/core/report/report_record.h"

struct cJSON;

namespace zq {

// Builds the JSON object of one record in the order the calls are made and
// prints it compactly. Head keys come from Platform facts at the moment they
// are added. A checked writer stops adding after the first key that cannot be
// added and then renders an empty payload; an unchecked one ("fb", "hd")
// skips a key it cannot add and goes on. A text writer prints the same bytes
// straight into the payload, without a tree to allocate and free; it cannot
// fail. Records written at the end of every request use it.
class StatsJsonWriter {
 public:
  enum class Mode { kChecked, kUnchecked, kText };

  explicit StatsJsonWriter(Mode mode = Mode::kChecked);
  ~StatsJsonWriter();
  StatsJsonWriter(const StatsJsonWriter&) = delete;
  StatsJsonWriter& operator=(const StatsJsonWriter&) = delete;

  // Strings are written up to their first NUL, as the records always did.
  // Every http(s) URL in a string (a whole value, or one inside a JSON text
  // such as "info") is masked as "u" is: records leave the machine.
  StatsJsonWriter& String(const char* key, const std::string& value);
  // Every number passes through a double (the JSON library's number type).
  StatsJsonWriter& Number(const char* key, double value);

  // Head keys.
  StatsJsonWriter& Act(const char* act) { return String("act", act); }
  StatsJsonWriter& Version();      // "v"
  StatsJsonWriter& Splat();        // "splat": always "win"
  StatsJsonWriter& DeviceId();     // "pi"
  StatsJsonWriter& NetworkType();  // "nt"
  StatsJsonWriter& Nat6();         // "nat6"
  StatsJsonWriter& Nat();          // "nat"
  StatsJsonWriter& Upts();         // "upts": wall clock, ms since 1970
  // "u": the URL with its query values, fragment and user information
  // masked; the report server needs host and path, never the credentials.
  StatsJsonWriter& Url(const std::string& url);
  // Closing keys, added only when not empty.
  StatsJsonWriter& ServerGroup();  // "scg"
  StatsJsonWriter& Info(const std::string& info);

  // False once a checked writer failed (or the object could not be created).
  bool ok() const { return !failed_; }
  // Prints the object; the payload is empty after a failure, which a checked
  // writer logs as kStatsPrintFailed under the caller's source file (the
  // record's class).
  ReportRecord Finish(int kind, const char* file = __builtin_FILE(), int line = __builtin_LINE());

  // Milliseconds since 1970-01-01 00:00 UTC of the system clock.
  static uint64_t WallClockMs();

 private:
  bool Adding();
  void Added(bool added);
  // Adds the string as it is.
  StatsJsonWriter& Put(const char* key, const std::string& value);

  cJSON* object_ = nullptr;  // owned; null in text mode
  std::optional<JsonTextWriter> text_;  // text mode only
  Mode mode_;
  bool failed_ = false;
};

// The error line a checked record logs when its payload came out empty.
constexpr char kStatsPrintFailed[] = "failed to print json";

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_STATS_STATS_JSON_WRITER_H_
