#include "quendix/netlib/log/windbg_sinker.h"

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace lm {

WindbgSinker::WindbgSinker(std::string pattern) : Sinker(std::move(pattern)) {}

void WindbgSinker::Write(int level, const char* name, const LogTime* time, LogLine* line) {
  line->text[line->length] = '\n';
  line->text[line->length + 1] = '\0';
  // One write per line keeps lines whole; a short write is not retried, a
  // debugger stream is best effort.
  ssize_t n;
  do {
    n = ::write(STDERR_FILENO, line->text, line->length + 1);
  } while (n < 0 && errno == EINTR);
}

}  // namespace lm
