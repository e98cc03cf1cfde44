#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "quendix/netlib/log/sinker.h"

namespace lm {

// Keeps the newest lines in memory for the diagnostics console. Disabled at
// construction: it keeps nothing until the console enables it.
class HistorySinker : public Sinker {
 public:
  using Lines = std::map<uint64_t, std::string>;

  HistorySinker(size_t capacity, std::string pattern = kDefaultPattern);

  // Sinker
  void Write(int level, const char* name, const LogTime* time, LogLine* line) override;

  // Calls `fn` with the kept lines under the sink's lock. The lock is not
  // re-entrant: `fn` must not log.
  void Dump(const std::function<void(const Lines&)>& fn);
  // Surplus lines go at the next write.
  void SetCapacity(size_t capacity);

 private:
  std::mutex mutex_;
  size_t capacity_;         // guarded by mutex_
  Lines lines_;             // guarded by mutex_
  uint64_t next_seq_ = 0;   // guarded by mutex_
};

}  // namespace lm
