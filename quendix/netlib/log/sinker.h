#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "quendix/netlib/log/log_line.h"
#include "quendix/netlib/log/log_pattern.h"
#include "quendix/netlib/log/log_time.h"

namespace lm {

// A destination for log lines. The pattern is parsed once at construction.
class Sinker {
 public:
  explicit Sinker(std::string pattern);
  virtual ~Sinker();
  Sinker(const Sinker&) = delete;
  Sinker& operator=(const Sinker&) = delete;

  virtual void SetFlushLevel(int level) {}
  // May be called from any thread at the same time; sinks lock internally.
  virtual void Write(int level, const char* name, const LogTime* time, LogLine* line) = 0;

  const std::string& pattern() const { return pattern_; }
  const std::vector<PatternToken>& tokens() const { return tokens_; }
  bool has_time() const { return has_time_; }

  // Log skips a sink while this is false. Atomic because the console flips
  // it on the network thread while other threads log.
  std::atomic<bool> enabled_{true};

 private:
  std::string pattern_;
  std::vector<PatternToken> tokens_;
  bool has_time_ = false;
};

}  // namespace lm
