#pragma once

#include <string>

#include "quendix/netlib/log/sinker.h"

namespace lm {

// Debugger output: each line goes to stderr in one write() so lines of
// different threads never interleave.
class WindbgSinker : public Sinker {
 public:
  explicit WindbgSinker(std::string pattern = kDefaultPattern);

  // Sinker
  void Write(int level, const char* name, const LogTime* time, LogLine* line) override;
};

}  // namespace lm
