#include "quendix/src/core/config/domain_config_registry.h"

#include <vector>

#include "quendix/netlib/log/logger.h"
#include "quendix/src/core/config/config_manager.h"

namespace zq {

bool MatchDomainPattern(const std::string& text, const std::string& pattern) {
  if (text.empty() || pattern.empty()) return false;
  // Row j of the prefix table: whether the first j pattern bytes match the
  // first k text bytes; two rows suffice.
  std::vector<char> prev(text.size() + 1, 0);
  std::vector<char> row(text.size() + 1, 0);
  prev[0] = 1;
  for (size_t j = 1; j <= pattern.size(); ++j) {
    char p = pattern[j - 1];
    row[0] = p == '*' ? prev[0] : 0;
    for (size_t k = 1; k <= text.size(); ++k) {
      if (p == '?') {
        row[k] = prev[k - 1];
      } else if (p == '*') {
        row[k] = prev[k] || row[k - 1];
      } else {
        row[k] = prev[k - 1] && text[k - 1] == p;
      }
    }
    prev.swap(row);
  }
  return prev[text.size()] != 0;
}

bool IsDomainPattern(const std::string& key) {
  return key.find_first_of("*?") != std::string::npos;
}

void LogDomainPatternMatch(const std::string& pattern) {
  ZLOG(lm::kInfo, "%s match general config: %s", ConfigManager::kTag, pattern.c_str());
}

}  // namespace zq
