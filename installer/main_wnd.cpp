/*
 * Drives the wizard as a state machine on the UI thread. ShowPage selects a tab and posts
 * kWmPageShown; OnPageShown then does that page's entry work, which may start a stage, and the
 * stage's result comes back as a message that HandleCustomMessage turns into the next page. Button
 * clicks enter the same cycle through Notify. Workers reach the window through PostStageMessage,
 * which refuses once OnClose has set closing_. Analytics may be absent, so each report tests the
 * pointer first.
 */
#include "installer/main_wnd.h"

#include <cstring>

#include "common/Accessibility/dui_accessibility_manager.h"
#include "common/Accessibility/svg_image.h"
#include "common/logger.h"
#include "installer/analytics_events.h"
#include "platform/resource.h"
#include "platform/ui/button.h"
#include "platform/ui/label.h"
#include "platform/ui/progress.h"
#include "platform/ui/rotate_animate.h"
#include "platform/ui/tab_layout.h"

namespace {

constexpr int kRotateIntervalMs = 50;

// The percent label shows the value clamped; the bar gets it unclamped and
// ignores what is out of its range.
std::string PercentText(uintptr_t wparam) {
  // The cast brings back the sign of a value posted through the unsigned wparam, so a posted -1
  // shows as "0%" and not as a huge number clamped to "100%".
  int32_t v = static_cast<int32_t>(wparam);
  if (v < 0) v = 0;
  if (v > 100) v = 100;
  return std::to_string(v) + "%";
}

// A string shorter than the prefix compares unequal, so no length check is needed.
bool StartsWith(const std::string& s, const char* prefix) {
  return s.compare(0, std::strlen(prefix), prefix) == 0;
}

}  // namespace

// With null stages the window points at its own no_stages_ member, so stages_ is never null and is
// used without a test.
CTrovaneerWnd::CTrovaneerWnd(int start_page, std::wstring handoff_token, WizardStages* stages)
    : start_page_(start_page),
      handoff_token_(std::move(handoff_token)),
      stages_(stages != nullptr ? stages : &no_stages_) {}

CTrovaneerWnd::~CTrovaneerWnd() = default;

bool CTrovaneerWnd::CreateWizard(ui::Backend backend) {
  platform::ResourceView skin{};
  if (!platform::FindResource(kSkinResource, &skin)) {
    TLOG_ERR(L"skin resource missing");
    return false;
  }
  return CreateWizardFromZip(skin.data, skin.size, backend);
}

// Both supports are installed before Create, because the skin is loaded and InitWindow has already
// run by the time Create returns.
bool CTrovaneerWnd::CreateWizardFromZip(const uint8_t* zip, size_t size, ui::Backend backend) {
  InstallSvgImageSupport();
  InstallAccessibilitySupport();
  return Create(zip, size, kWindowTitle, backend);
}

void CTrovaneerWnd::OnFinalMessage() { ui::WindowImplBase::OnFinalMessage(); }

void CTrovaneerWnd::InitWindow() {
  // A failed SDK start is only logged; the wizard still opens.
  if (!stages_->InitQuendixSdk()) TLOG_ERR(L"Initialize err");
  stages_->CreateWorkDir(this);
  tab_ = dynamic_cast<ui::TabLayout*>(paint_manager().FindControl("trovane"));
  if (tab_ == nullptr) {
    TLOG_ERR(L"get tab ctrl err");
    // Without the tab layout no page can be selected, so the window closes. tab_ stays null, which
    // also makes ShowPage do nothing.
    Close(1);
    return;
  }
  // These four may end up null when the skin lacks the control or has another type under that
  // name; SetPercent skips null ones.
  download_percent_ = dynamic_cast<ui::Label*>(paint_manager().FindControl("installPercent3"));
  download_bar_ = dynamic_cast<ui::Progress*>(paint_manager().FindControl("progressBar3"));
  install_percent_ = dynamic_cast<ui::Label*>(paint_manager().FindControl("installPercent4"));
  install_bar_ = dynamic_cast<ui::Progress*>(paint_manager().FindControl("progressBar4"));
  // Any non-zero start page goes straight to the environment check, skipping the click on the
  // start page.
  int first = start_page_ != 0 ? kPageCheckEnv : kPageStart;
  tab_->SelectItem(first);
  current_page_ = first;
  // Posted, not called, so the first page's entry work waits for the message loop and does not run
  // in the middle of window creation.
  PostMessage(kWmPageShown, static_cast<uintptr_t>(first), 0);
  paint_manager().set_relayout_on_dpi_change(true);
}

void CTrovaneerWnd::ShowPage(int page) {
  // The unsigned cast rejects negative pages with the same comparison: -1 becomes 4294967295, far
  // above 14.
  if (tab_ == nullptr || static_cast<unsigned>(page) > kPageErrorCheckResultInstalled2) return;
  tab_->SelectItem(page);
  current_page_ = page;
  // Entry work runs from a later message, so the handler that asked for the page finishes first.
  // current_page_ is already the new page by then.
  PostMessage(kWmPageShown, static_cast<uintptr_t>(page), 0);
}

// Rounds down to a supported step, with 96 as the floor: 120 gives 96, 168 gives 144 and 250 gives
// 192.
int CTrovaneerWnd::BucketDpi(int dpi) {
  if (dpi >= 288) return 288;
  if (dpi >= 192) return 192;
  if (dpi >= 144) return 144;
  return 96;
}

void CTrovaneerWnd::ApplyDpi(int dpi) {
  if (dpi == 0) dpi = MonitorDpi();
  paint_manager().SetDpi(BucketDpi(dpi));
}

// A false return tells the worker that its message was not queued. The window's own code posts
// directly through PostMessage.
bool CTrovaneerWnd::PostStageMessage(uint32_t msg, intptr_t wparam) {
  if (closing_.load()) return false;
  return PostMessage(msg, static_cast<uintptr_t>(wparam), 0);
}

// A stage that cannot start posts -1 as its own result, so it reaches the failure page by the same
// path as a worker that ran and failed. Other start results post nothing here; the worker's
// message is awaited.
void CTrovaneerWnd::StartStage(WizardStages::Stage stage, uint32_t result_msg) {
  if (stages_->StartWorker(stage, this) == WizardStages::StartResult::kFailed) {
    PostMessage(result_msg, static_cast<uintptr_t>(-1), 0);
  }
}

void CTrovaneerWnd::EnableButton(const char* name, bool enable) {
  if (auto* b = dynamic_cast<ui::Button*>(paint_manager().FindControl(name))) b->SetEnabled(enable);
}

void CTrovaneerWnd::SetPercent(ui::Label* label, ui::Progress* bar, uintptr_t wparam) {
  if (label != nullptr) label->SetText(PercentText(wparam));
  if (bar != nullptr) bar->SetValue(static_cast<int32_t>(wparam));
}

void CTrovaneerWnd::OnDiskSpaceResult(int32_t code) {
  // A late answer for a page the user has left starts nothing.
  if (current_page_ != kPageDownloading) return;
  if (code == WizardStages::kDiskSpaceOk) {
    StartStage(WizardStages::Stage::kDownload, kWmDownloadResult);
    return;
  }
  // Codes other than the two space shortages, including kDiskSpaceNotRun, lead to the general
  // download failure page, where the user can retry.
  ShowPage(code == WizardStages::kDiskSpaceDownloadShort  ? kPageErrorDownloadSpaceNotEnough
           : code == WizardStages::kDiskSpaceInstallShort ? kPageErrorInstallSpaceNotEnough
                                                          : kPageErrorDownloadFail);
}

// Runs once for each kWmPageShown, so showing a page again, as the retry buttons do, starts its
// stage again. Pages with a running stage disable their close button first.
void CTrovaneerWnd::OnPageShown(int page) {
  switch (page) {
    case kPageStart:
      if (AnalyticsEvents* a = stages_->analytics()) a->ReportShow();
      break;
    case kPageCheckEnv:
      EnableButton("btnClose1", false);
      StartStage(WizardStages::Stage::kCheck, kWmCheckResult);
      break;
    case kPageCheckEnvFinish:
      EnableButton("btnClose2", false);
      if (AnalyticsEvents* a = stages_->analytics()) a->ReportCheckResult(true, "");
      // The finished-check page stays visible for this delay; the timer message then opens the
      // download page.
      SetTimer(kDownloadDelayTimerId, kDownloadDelayMs);
      break;
    case kPageDownloading:
      EnableButton("btnClose3", false);
      SetPercent(download_percent_, download_bar_, 0);
      if (first_download_) {
        // Cleared before the check starts, so a retry from the failure page skips the disk-space
        // check and goes straight to the download.
        first_download_ = false;
        // The check probes every file's length: it runs on a worker and the
        // download starts when its result message arrives.
        if (!stages_->StartDiskSpaceCheck(this)) {
          PostMessage(kWmDiskSpaceResult, static_cast<uintptr_t>(WizardStages::kDiskSpaceNotRun), 0);
        }
        break;
      }
      StartStage(WizardStages::Stage::kDownload, kWmDownloadResult);
      break;
    case kPageInstalling:
      EnableButton("btnClose4", false);
      SetPercent(install_percent_, install_bar_, 0);
      if (AnalyticsEvents* a = stages_->analytics()) a->ReportDownloadResult(true, "");
      StartStage(WizardStages::Stage::kInstall, kWmInstallResult);
      break;
    case kPageFinished:
      if (AnalyticsEvents* a = stages_->analytics()) a->ReportInstallResult(true, "");
      break;
    case kPageErrorCheckFail:
      // The retry click disabled this button, so it must be enabled again whenever the failure
      // page returns. Pages 9 and 11 do the same.
      EnableButton("btnClose6", true);
      if (AnalyticsEvents* a = stages_->analytics()) a->ReportCheckResult(false, "网络异常");
      break;
    case kPageErrorCheckNotSupport:
      if (AnalyticsEvents* a = stages_->analytics()) a->ReportCheckResult(false, "MTM/SN");
      break;
    case kPageErrorDownloadFail:
      EnableButton("btnClose9", true);
      if (AnalyticsEvents* a = stages_->analytics()) a->ReportDownloadResult(false, "网络或者服务器问题");
      break;
    case kPageErrorDownloadSpaceNotEnough:
      if (AnalyticsEvents* a = stages_->analytics()) a->ReportDownloadResult(false, "下载空间不足");
      break;
    case kPageErrorInstallFail:
      EnableButton("btnClose11", true);
      if (AnalyticsEvents* a = stages_->analytics()) a->ReportInstallResult(false, "其他");
      break;
    case kPageErrorInstallNotSupport:
      if (AnalyticsEvents* a = stages_->analytics()) a->ReportInstallResult(false, "不支持安装");
      break;
    case kPageErrorInstallSpaceNotEnough:
      if (AnalyticsEvents* a = stages_->analytics()) a->ReportInstallResult(false, "空间不足");
      break;
    default:
      break;
  }
}

intptr_t CTrovaneerWnd::HandleCustomMessage(uint32_t msg, uintptr_t wparam, intptr_t lparam,
                                            bool& handled) {
  // Result codes travel as uintptr_t; the cast restores negative ones such as -1.
  const int32_t code = static_cast<int32_t>(wparam);
  switch (msg) {
    case ui::kWmTimer:
      if (wparam == kDownloadDelayTimerId) {
        // Stopped before the page changes, so one delay causes a single move to the download page.
        KillTimer(kDownloadDelayTimerId);
        ShowPage(kPageDownloading);
        handled = true;
      }
      return 0;
    case ui::kWmDpiChanged: {
      // The new DPI is in the low 16 bits; 0 means it is not given, and the monitor is asked
      // instead.
      int dpi = static_cast<int>(wparam & 0xFFFF);
      if (dpi == 0) dpi = MonitorDpi();
      paint_manager().SetDpi(BucketDpi(dpi));
      return 0;
    }
    case kWmPageShown:
      OnPageShown(code);
      handled = true;
      return 0;
    case kWmCheckResult:
      if (code == 1) {
        ShowPage(kPageErrorCheckNotSupport);
      } else if (code != 0) {
        ShowPage(kPageErrorCheckFail);
      } else {
        // A successful check that found no files to download is treated as a failed check, since
        // the next pages would have nothing to do.
        ShowPage(stages_->DownloadFileCount() > 0 ? kPageCheckEnvFinish : kPageErrorCheckFail);
      }
      handled = true;
      return 0;
    case kWmDownloadPercent:
      SetPercent(download_percent_, download_bar_, wparam);
      return 0;
    case kWmDownloadResult:
      ShowPage(code == 0 ? kPageInstalling : kPageErrorDownloadFail);
      handled = true;
      return 0;
    case kWmDiskSpaceResult:
      OnDiskSpaceResult(code);
      handled = true;
      return 0;
    case kWmInstallPercent:
      SetPercent(install_percent_, install_bar_, wparam);
      return 0;
    case kWmInstallResult:
      // 0 opens the finished page, -7 the "not supported" page, and any other code, such as -1
      // from a stage that did not start, the general failure page.
      ShowPage(code == 0                      ? kPageFinished
               : code == kInstallNotSupported ? kPageErrorInstallNotSupport
                                              : kPageErrorInstallFail);
      handled = true;
      return 0;
    default:
      return 0;
  }
}

void CTrovaneerWnd::Notify(const ui::NotifyMsg& msg) {
  if (msg.type != "click" || msg.sender == nullptr) return;
  const std::string name = msg.sender->name();
  if (StartsWith(name, "btnMin")) {
    Minimize();
  } else if (StartsWith(name, "btnClose")) {
    int page = -1;
    // The page number follows the eight letters of "btnClose": "btnClose12" gives 12. A bare
    // "btnClose" keeps -1 and closes without a report.
    if (name.size() > 8) page = std::atoi(name.c_str() + 8);
    if (name == "btnClose0") {
      if (AnalyticsEvents* a = stages_->analytics()) a->ReportCloseClick(kSourceHomePage);
    } else if (page >= 5 && page <= 13 && name == "btnClose" + std::to_string(page)) {
      if (AnalyticsEvents* a = stages_->analytics()) a->ReportCloseClick(kSourceResultPage);
    }
    Close(1);
  } else if (name == "ok7" || name == "ok8" || name == "ok10" || name == "ok12" || name == "ok13") {
    // These result pages offer nothing to retry, so their button just closes the window.
    Close(1);
  } else if (name == "ok0") {
    EnableButton("btnClose0", false);
    if (AnalyticsEvents* a = stages_->analytics()) a->ReportInstallClick();
    ShowPage(kPageCheckEnv);
  } else if (name == "ok5") {
    // The launch result is ignored: the wizard closes whether or not the product started.
    if (AnalyticsEvents* a = stages_->analytics()) a->ReportStartClick();
    (void)stages_->LaunchProduct();
    Close(1);
  } else if (name == "ok6") {
    // Disabled until the failure page is shown again. Each retry re-enters the page of the stage
    // that failed: 6 goes back to the check, 9 to the download and 11 to the install, so earlier
    // stages are not repeated.
    EnableButton("btnClose6", false);
    if (AnalyticsEvents* a = stages_->analytics()) a->ReportRetryClick(1);
    ShowPage(kPageCheckEnv);
  } else if (name == "ok9") {
    EnableButton("btnClose9", false);
    if (AnalyticsEvents* a = stages_->analytics()) a->ReportRetryClick(2);
    ShowPage(kPageDownloading);
  } else if (name == "ok11") {
    EnableButton("btnClose11", false);
    if (AnalyticsEvents* a = stages_->analytics()) a->ReportRetryClick(3);
    ShowPage(kPageInstalling);
  }
}

// Supplies the one control class the skin uses beyond the built-in ones; null means that the name
// is not handled here. The animation starts by itself and loops, so no page has to control it.
ui::Control* CTrovaneerWnd::CreateControl(const std::string& class_name) {
  if (class_name != "CRotateAnimateUI") return nullptr;
  auto* rotate = new ui::RotateAnimate();
  rotate->set_interval_ms(kRotateIntervalMs);
  rotate->set_auto_start(true);
  rotate->set_loop(true);
  return rotate;
}

// The order matters. closing_ is set before the workers are stopped, so their late results are
// refused, and the workers are stopped before DestroyWindow, while the window they were given
// still exists. A second close request returns early and does not repeat the sequence.
intptr_t CTrovaneerWnd::OnClose(uint32_t, uintptr_t, intptr_t, bool& handled) {
  handled = true;
  if (closing_.load()) return 0;
  // Otherwise a pending delay could still open the download page and start its work during the
  // close.
  KillTimer(kDownloadDelayTimerId);
  closing_.store(true);
  stages_->StopWorkersOnClose(this);
  DestroyWindow();
  return 0;
}

intptr_t CTrovaneerWnd::OnDestroy(uint32_t, uintptr_t, intptr_t, bool& handled) {
  // Ends RunMessageLoop, which lets the caller go on to delete the window.
  PostQuitMessage(0);
  handled = true;
  return 0;
}
