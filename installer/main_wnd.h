// CTrovaneerWnd: Trovane's wizard window. Fifteen pages in the skin's tab
// layout "trovane"; clicks, timer 10 and the workers' posted messages move
// between them, and each page's entry runs its stage.
//
// Use from start-up (UI thread):
//   CTrovaneerWnd wnd(start.start_page, start.handoff_token, &stages);
//   if (!wnd.CreateWizard()) ...;          // skin from resource "skin"
//   wnd.ApplyDpi(0);                        // the monitor's DPI, bucketed
//   wnd.SetIconFromSkin(CTrovaneerWnd::kIconImage);
//   wnd.CenterWindow();
//   wnd.ShowWindow(true);
//   wnd.RunMessageLoop();                   // until the window is destroyed
// From worker threads: wnd.PostStageMessage(kWmCheckResult, code).
#ifndef INSTALLER_MAIN_WND_H_
#define INSTALLER_MAIN_WND_H_

#include <atomic>
#include <cstdint>
#include <string>

#include "installer/wizard_stages.h"
#include "platform/ui/window_impl_base.h"

namespace ui {
class Label;
class Progress;
class TabLayout;
}  // namespace ui

// Custom window messages (wParam in the comment).
constexpr uint32_t kWmPageShown = ui::kWmUser + 100;        // page index
constexpr uint32_t kWmCheckResult = ui::kWmUser + 101;      // 0, 1 unsupported, -1
constexpr uint32_t kWmDownloadPercent = ui::kWmUser + 102;  // percent
constexpr uint32_t kWmDownloadResult = ui::kWmUser + 103;   // 0 or a negative code
constexpr uint32_t kWmInstallPercent = ui::kWmUser + 104;   // percent
constexpr uint32_t kWmInstallResult = ui::kWmUser + 105;    // 0 or a negative code
constexpr uint32_t kWmDiskSpaceResult = ui::kWmUser + 106;  // 0 or a disk-space failure code

// One second after "check done" the download page follows.
constexpr uintptr_t kDownloadDelayTimerId = 10;
constexpr int kDownloadDelayMs = 1000;

// Install result meaning "installation not supported on this machine".
constexpr int kInstallNotSupported = -7;

enum WizardPage : int {
  kPageStart = 0,
  kPageCheckEnv = 1,
  kPageCheckEnvFinish = 2,
  kPageDownloading = 3,
  kPageInstalling = 4,
  kPageFinished = 5,
  kPageErrorCheckFail = 6,
  kPageErrorCheckNotSupport = 7,
  kPageErrorCheckResultInstalled = 8,
  kPageErrorDownloadFail = 9,
  kPageErrorDownloadSpaceNotEnough = 10,
  kPageErrorInstallFail = 11,
  kPageErrorInstallNotSupport = 12,
  kPageErrorInstallSpaceNotEnough = 13,
  kPageErrorCheckResultInstalled2 = 14,
  kPageCount = 15,
};

class CTrovaneerWnd : public ui::WindowImplBase {
 public:
  static constexpr const char* kWindowClassName = "TROVANEWND{6F0B3E98-D2A7-4C51-9B4E-21C8A7E6D053}";
  static constexpr const char* kSkinFile = "trovaneer.xml";
  static constexpr const char* kSkinResource = "skin";
  static constexpr int kSkinResourceId = 129;
  static constexpr const char* kWindowTitle = "VelunaiAI下载器";
  // The window's icon: the product logo the skin carries.
  static constexpr const char* kIconImage = "img/logo.png";

  // stages: not owned, outlives the window; null runs the pages alone (every
  // stage then fails to start).
  CTrovaneerWnd(int start_page, std::wstring handoff_token, WizardStages* stages);
  ~CTrovaneerWnd() override;

  // Creates the window hidden from the embedded skin; false when the skin
  // resource is missing or broken. InitWindow has run when this returns true.
  bool CreateWizard(ui::Backend backend = ui::Backend::kAuto);
  // The same from skin zip bytes (tests, or a skin found elsewhere).
  bool CreateWizardFromZip(const uint8_t* zip, size_t size, ui::Backend backend = ui::Backend::kAuto);

  // Selects a page (0 to 14) and posts kWmPageShown; others are ignored.
  void ShowPage(int page);
  // Sets the window's DPI; 0 asks the monitor. The value is bucketed.
  void ApplyDpi(int dpi);
  static int BucketDpi(int dpi);

  // Any thread: posts unless the window is closing.
  bool PostStageMessage(uint32_t msg, intptr_t wparam);
  bool closing() const { return closing_.load(); }
  int current_page() const { return current_page_; }
  int start_page() const { return start_page_; }
  const std::wstring& handoff_token() const { return handoff_token_; }

 protected:
  // ui::WindowImplBase
  std::string GetWindowClassName() const override { return kWindowClassName; }
  void OnFinalMessage() override;
  void InitWindow() override;
  std::string GetSkinFolder() const override { return ""; }
  std::string GetSkinFile() const override { return kSkinFile; }
  int GetResourceType() const override { return kResourceZip; }
  int GetResourceID() const override { return kSkinResourceId; }
  intptr_t OnClose(uint32_t msg, uintptr_t wparam, intptr_t lparam, bool& handled) override;
  intptr_t OnDestroy(uint32_t msg, uintptr_t wparam, intptr_t lparam, bool& handled) override;
  intptr_t HandleCustomMessage(uint32_t msg, uintptr_t wparam, intptr_t lparam, bool& handled) override;
  void Notify(const ui::NotifyMsg& msg) override;
  ui::Control* CreateControl(const std::string& class_name) override;

 private:
  void OnPageShown(int page);
  void StartStage(WizardStages::Stage stage, uint32_t result_msg);
  // The first download waits for the disk-space check's message.
  void OnDiskSpaceResult(int32_t code);
  void SetPercent(ui::Label* label, ui::Progress* bar, uintptr_t wparam);
  void EnableButton(const char* name, bool enable);

  std::atomic<bool> closing_{false};
  int current_page_ = 0;
  ui::TabLayout* tab_ = nullptr;  // Not owned; in the control tree.
  int start_page_;
  std::wstring handoff_token_;
  WizardStages* stages_;  // Not owned.
  WizardStages no_stages_;
  ui::Label* download_percent_ = nullptr;  // Not owned; in the control tree.
  ui::Progress* download_bar_ = nullptr;
  bool first_download_ = true;
  ui::Label* install_percent_ = nullptr;
  ui::Progress* install_bar_ = nullptr;
};

#endif  // INSTALLER_MAIN_WND_H_
