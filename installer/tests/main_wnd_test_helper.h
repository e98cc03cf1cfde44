// Shared by the wizard window's tests: recording stages and a headless window.
#ifndef INSTALLER_TESTS_MAIN_WND_TEST_HELPER_H_
#define INSTALLER_TESTS_MAIN_WND_TEST_HELPER_H_

#include <string>
#include <vector>

#include "installer/wizard_stages.h"

// Records every call; answers as configured.
class RecordingStages : public WizardStages {
 public:
  StartResult start_result = StartResult::kStarted;
  size_t files = 1;
  int disk_code = kDiskSpaceOk;
  bool analytics = true;
  std::vector<std::string> calls;

  bool InitQuendixSdk() override {
    calls.push_back("init_quendix");
    return true;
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
  int CheckDiskSpace() override {
    calls.push_back("disk_space");
    return disk_code;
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
