// zqp log lines: written only when both the transport's own level (LLvl) and
// the process-wide level reach the line's level; the tag is LTag.
#ifndef QUENDIX_ZQP_LOG_H_
#define QUENDIX_ZQP_LOG_H_

#include "quendix/netlib/log/logger.h"
#include "quendix/zqp/config.h"

namespace zqp {

inline bool LogEnabled(int level) {
  return ::zqp::Config::Instance().GetLLvl() >= level && ::lm::GetLevel() >= level;
}

}  // namespace zqp

#define ZQP_LOG(level, ...)                                                             \
  do {                                                                                  \
    if (::zqp::LogEnabled(level)) {                                                     \
      ::lm::Logger::Log(::lm::DefaultLogger(), (level),                                 \
                        ::zqp::Config::Instance().GetLTag().c_str(), LM_SOURCE_FILE,    \
                        __LINE__, __VA_ARGS__);                                         \
    }                                                                                   \
  } while (0)

#endif  // QUENDIX_ZQP_LOG_H_
