/*
 * Turns a sink's stored pattern into tokens and the has_time_ flag.
 */
#include "quendix/netlib/log/sinker.h"

#include <utility>

namespace lm {

Sinker::Sinker(std::string pattern) : pattern_(std::move(pattern)) {
  tokens_ = ParsePattern(pattern_, &has_time_);
}

Sinker::~Sinker() = default;

}  // namespace lm
