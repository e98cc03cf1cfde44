#pragma once

#include <cstdarg>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "quendix/netlib/log/file_sinker.h"
#include "quendix/netlib/log/history_sinker.h"
#include "quendix/netlib/log/log_line.h"
#include "quendix/netlib/log/log_time.h"
#include "quendix/netlib/log/sinker.h"
#include "quendix/netlib/log/windbg_sinker.h"

namespace lm {

// Log levels; a line of level L is written when GetLevel() >= L.
constexpr int kNone = 0;
constexpr int kError = 1;
constexpr int kWarn = 2;
constexpr int kInfo = 3;
constexpr int kDebug = 4;

using SinkerList = std::vector<std::shared_ptr<Sinker>>;

// The process-wide logger. The sink list and the name are immutable
// snapshots swapped atomically, so any thread may log while another thread
// adds a sink or renames the logger.
class Logger {
 public:
  // An empty list is replaced by one WindbgSinker with the default pattern.
  explicit Logger(SinkerList sinks = {});
  virtual ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Writes one line per enabled sink. An empty name prints the logger's own
  // name. Returns 0, or -1 when the message cannot be formatted. Callable
  // from any thread; the caller tests the level first.
  static int Log(Logger* logger, int level, const char* name, const char* file, int line,
                 const char* format, ...) __attribute__((format(printf, 6, 7)));
  static int LogV(Logger* logger, int level, const char* name, const char* file, int line,
                  const char* format, va_list args);

  std::string GetName() const;
  void SetName(std::string name);  // an empty name changes nothing

  std::shared_ptr<const SinkerList> GetSinkers() const;
  void SetSinkers(SinkerList sinks);
  void AddSinker(std::shared_ptr<Sinker> sink);

 private:
  std::shared_ptr<const std::string> name_;  // atomic access only
  std::shared_ptr<const SinkerList> sinks_;  // atomic access only
  std::mutex write_mutex_;  // serialises writers of the snapshots; Log never takes it
};

// The default logger: made at library load, alive until process exit.
Logger* DefaultLogger();

int GetLevel();
void SetLevel(int level);  // clamped to 0..4

// A copy of the default logger's sinks; change the list with AddSinker or
// SetSinkers only.
const SinkerList GetSinkers();
void AddSinker(std::shared_ptr<Sinker> sink);
void SetSinkers(SinkerList sinks);

std::string GetName();
void SetName(std::string name);  // an empty name changes nothing

namespace internal {
constexpr size_t BaseNameOffset(const char* path) {
  size_t offset = 0;
  for (size_t i = 0; path[i] != '\0'; ++i) {
    if (path[i] == '/') offset = i + 1;
  }
  return offset;
}
}  // namespace internal

}  // namespace lm

// The source file name of a log line: the path cut after its last '/',
// computed at compile time.
#define LM_SOURCE_FILE \
  (__FILE__ + std::integral_constant<std::size_t, ::lm::internal::BaseNameOffset(__FILE__)>::value)

// ZLOG(level, format, args...): delivery code; the line carries the logger's name.
#define ZLOG(level, ...)                                                                \
  do {                                                                                  \
    if (::lm::GetLevel() >= (level)) {                                                  \
      ::lm::Logger::Log(::lm::DefaultLogger(), (level), "", LM_SOURCE_FILE, __LINE__,   \
                        __VA_ARGS__);                                                   \
    }                                                                                   \
  } while (0)

// NLOG(level, format, args...): inside network-library objects that have the
// members `bool quiet_` and `std::string logger_name_`.
#define NLOG(level, ...)                                                                   \
  do {                                                                                     \
    if (!quiet_ && ::lm::GetLevel() >= (level)) {                                          \
      ::lm::Logger::Log(::lm::DefaultLogger(), (level), logger_name_.c_str(), LM_SOURCE_FILE, \
                        __LINE__, __VA_ARGS__);                                            \
    }                                                                                      \
  } while (0)
