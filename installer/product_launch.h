// Starting the installed product's user-interface program from the last
// wizard page. Trovane runs elevated, so the product is started as the
// session's user; it is never started with Trovane's own rights.
#ifndef INSTALLER_PRODUCT_LAUNCH_H_
#define INSTALLER_PRODUCT_LAUNCH_H_

#include <string>

// Appended directly to the stored install folder.
constexpr wchar_t kProductProgramName[] = L"VelunaiMainUI.exe";
constexpr wchar_t kInstallLocationValue[] = L"InstallLocation";

struct ProductLaunchOptions {
  // Trovane's token is elevated; default: ProcessUtils::IsCurrentProcessRunasAdmin.
  bool elevated = false;
};
ProductLaunchOptions DefaultProductLaunchOptions();

// The product's install folder from its uninstall entry (64-bit view), as
// stored; false when the key or the value is missing.
bool ReadProductInstallLocation(std::wstring* folder);

// Starts the product without waiting for it; true when it started. Failures
// are logged; the caller closes the wizard either way.
bool LaunchProduct();
bool LaunchProduct(const ProductLaunchOptions& options);

#endif  // INSTALLER_PRODUCT_LAUNCH_H_
