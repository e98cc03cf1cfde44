#ifndef QUENDIX_SRC_CORE_CONFIG_LOCAL_PATHS_H_
#define QUENDIX_SRC_CORE_CONFIG_LOCAL_PATHS_H_

#include <string>

namespace zq {

// The two process-wide folders the host names before opening: where the
// configuration cache lives and where failed reports are kept. Any thread.
class LocalPaths {
 public:
  // Backslashes become slashes and trailing slashes go; empty is ignored.
  static void SetConfigPath(const std::string& path);
  // The report folder follows the configuration folder.
  static void SetReportPath();
  static std::string GetConfigPath();
  static std::string GetReportPath();
  // Empties the report path (the report store gives up on the disk).
  static void ClearReportPath();
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_CONFIG_LOCAL_PATHS_H_
