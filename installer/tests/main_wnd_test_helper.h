// Shared by the wizard window's tests: recording stages and a headless window.
#ifndef INSTALLER_TESTS_MAIN_WND_TEST_HELPER_H_
#define INSTALLER_TESTS_MAIN_WND_TEST_HELPER_H_

#include <string>
#include <vector>

#include "installer/main_wnd.h"
#include "installer/wizard_stages.h"

// Records every call; answers as configured.
class RecordingStages : public WizardStages {
 public:
  StartResult start_result = StartResult::kStarted;
  size_t files = 1;
  int disk_code = kDiskSpaceOk;
  // The check's result is posted only when set; else a test posts it.
  bool disk_posts = true;
  bool disk_starts = true;
  bool analytics = true;
  std::vector<std::string> calls;

  bool quendix_ok = true;
  bool InitQuendixSdk() override {
    calls.push_back("init_quendix");
    return quendix_ok;
  }
  void CreateWorkDir(CTrovaneerWnd*) override { calls.push_back("work_dir"); }
  StartResult StartWorker(Stage stage, CTrovaneerWnd*) override {
    calls.push_back(stage == Stage::kCheck ? "start_check"
                    : stage == Stage::kDownload ? "start_download"
                                                : "start_install");
    return start_result;
  }
  void StopWorkersOnClose(CTrovaneerWnd*) override { calls.push_back("stop_workers"); }
  size_t DownloadFileCount() const override { return files; }
  bool StartDiskSpaceCheck(CTrovaneerWnd* wnd) override {
    calls.push_back("disk_space");
    if (!disk_starts) return false;
    // As a worker does: the result comes back as a posted message.
    if (disk_posts) wnd->PostStageMessage(kWmDiskSpaceResult, disk_code);
    return true;
  }
  bool LaunchProduct() override {
    calls.push_back("launch");
    return true;
  }
  bool AnalyticsReady() const override { return analytics; }
  void TrackEvent(const std::string& id, const std::string& action) override {
    calls.push_back("event " + id + " " + action);
  }
  void ReportCheckResult(bool ok, const std::string& reason) override {
    calls.push_back(std::string("check ") + (ok ? "ok" : "fail " + reason));
  }
  void ReportDownloadResult(bool ok, const std::string& reason) override {
    calls.push_back(std::string("download ") + (ok ? "ok" : "fail " + reason));
  }
  void ReportInstallResult(bool ok, const std::string& reason) override {
    calls.push_back(std::string("install ") + (ok ? "ok" : "fail " + reason));
  }
  void ReportCloseClick(const std::string& page) override { calls.push_back("close_click " + page); }
  void ReportRetryClick(int stage) override { calls.push_back("retry " + std::to_string(stage)); }

  bool Called(const std::string& call) const {
    for (const auto& c : calls) {
      if (c == call) return true;
    }
    return false;
  }
};

#endif  // INSTALLER_TESTS_MAIN_WND_TEST_HELPER_H_
