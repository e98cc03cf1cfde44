#include "installer/product_launch.h"

#include <sys/stat.h>

#include "common/AppHelper.h"
#include "common/FileUtils.h"
#include "common/ProcessUtils.h"
#include "common/logger.h"
#include "platform/file_checks.h"

namespace {

// The show value of a normal window; meaningless here but passed along.
constexpr int kShowNormal = 1;

}  // namespace

ProductLaunchOptions DefaultProductLaunchOptions() {
  ProductLaunchOptions options;
  options.elevated = ProcessUtils::IsCurrentProcessRunasAdmin();
  return options;
}

bool ReadProductInstallLocation(std::wstring* folder) {
  RegKey key;
  const std::wstring sub_key = std::wstring(AppHelper::kUninstallKeyPrefix) + AppHelper::kProductGuid;
  if (!RegOpenKey(RegRoot::kLocalMachine, sub_key, platform::kKeyRead | platform::kKeyWow64_64Key, &key)) {
    return false;
  }
  long rc = RegQueryStringValue(key, kInstallLocationValue, folder);
  CloseRegKey(&key);
  return rc == platform::kRegSuccess;
}

bool LaunchProduct() { return LaunchProduct(DefaultProductLaunchOptions()); }

bool LaunchProduct(const ProductLaunchOptions& options) {
  std::wstring folder;
  if (!ReadProductInstallLocation(&folder)) return false;
  if (!platform::IsDirectory(folder)) {
    TLOG_INF(L"(%s) is not directory!", folder.c_str());
    return false;
  }
  const std::wstring program = folder + kProductProgramName;
  if (!platform::PathExists(program) || platform::IsDirectory(program)) {
    TLOG_INF(L"(%s) is not exist!", program.c_str());
    return false;
  }
  int started = 0;
  if (options.elevated) {
    // Refuses rather than falls back: the product must not get our rights.
    started = ProcessUtils::CreateProcessAsLoggedOnUser(program.c_str(), L"", folder.c_str(), kShowNormal,
                                                        false, ProcessUtils::kInfinite, nullptr);
  } else {
    // The shell's way of starting a program as the caller; it too never
    // starts the product as root.
    started = ProcessUtils::CreateProcessUnelevated(program.c_str(), L"", folder.c_str(), kShowNormal,
                                                    false, ProcessUtils::kInfinite, nullptr);
  }
  if (!started) {
    TLOG_INF(L"open Aventro MainUI error");
    return false;
  }
  return true;
}
