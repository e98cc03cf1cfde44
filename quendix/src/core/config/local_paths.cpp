/*
 * Keeps two folder strings behind one mutex and hands out copies, so callers never hold a
 * reference into the shared state. The report path is a snapshot taken when SetReportPath runs:
 * SetConfigPath has to come first, and a later change of the configuration path does not carry
 * over until SetReportPath is called again.
 */
#include "quendix/src/core/config/local_paths.h"

#include <mutex>

#include "quendix/netlib/log/logger.h"

namespace zq {
namespace {

struct Paths {
  std::mutex mutex;
  std::string config_path;
  std::string report_path;
};

// Never destroyed: the network thread and the writers read it while a
// host's exit runs.
Paths& ThePaths() {
  static Paths* paths = new Paths();
  return *paths;
}

}  // namespace

void LocalPaths::SetConfigPath(const std::string& path) {
  if (path.empty()) {
    ZLOG(lm::kError, "[APP] local config path is null");
    return;
  }
  ZLOG(lm::kInfo, "[APP] set local config path: '%s'", path.c_str());
  std::string unified = path;
  for (char& c : unified) {
    if (c == '\\') c = '/';
  }
  while (!unified.empty() && unified.back() == '/') unified.pop_back();
  if (unified != path) ZLOG(lm::kInfo, "[APP] unify local config path: '%s'", unified.c_str());
  Paths& paths = ThePaths();
  std::lock_guard<std::mutex> lock(paths.mutex);
  paths.config_path = std::move(unified);
}

void LocalPaths::SetReportPath() {
  Paths& paths = ThePaths();
  std::lock_guard<std::mutex> lock(paths.mutex);
  ZLOG(lm::kInfo, "[APP] set local Report path: '%s'", paths.config_path.c_str());
  paths.report_path = paths.config_path;
}

std::string LocalPaths::GetConfigPath() {
  Paths& paths = ThePaths();
  std::lock_guard<std::mutex> lock(paths.mutex);
  // The copy is made before the lock is released.
  return paths.config_path;
}

std::string LocalPaths::GetReportPath() {
  Paths& paths = ThePaths();
  std::lock_guard<std::mutex> lock(paths.mutex);
  return paths.report_path;
}

void LocalPaths::ClearReportPath() {
  Paths& paths = ThePaths();
  std::lock_guard<std::mutex> lock(paths.mutex);
  paths.report_path.clear();
}

}  // namespace zq
