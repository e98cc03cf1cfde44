#include "quendix/src/core/http/header_log.h"

#include <strings.h>

namespace zq {

std::string LoggableHeaderValue(const std::string& name, const std::string& value) {
  static const char* const kSecret[] = {"Cookie", "Set-Cookie", "Authorization",
                                        "Proxy-Authorization"};
  for (const char* secret : kSecret) {
    if (strcasecmp(name.c_str(), secret) == 0) {
      return "<" + std::to_string(value.size()) + " bytes>";
    }
  }
  return value;
}

}  // namespace zq
