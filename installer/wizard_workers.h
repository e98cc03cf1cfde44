// WizardWorkers: the wizard's stages on worker threads, the download folder,
// the disk-space check and the close sequence. Files go down the road the
// run's CDN-switch decision chose (InitQuendixSdk): directly with libcurl, or
// through the Quendix road of the download dispatcher.
//
// Three slots, one thread each at most: check (the download-info request),
// download (each package file, then its SHA-256) and install (the product
// installer). A worker reads what the earlier stage left here, does its work
// and reports only by posting the window's messages. Closing stops the
// workers (a cooperative cancel that wakes every blocking wait at once, then
// up to one second for the thread to end), ends what the installer left
// running when its worker had to be stopped, and removes the download folder.
//
// Owned by start-up's RunMainWindow; outlives the window, whose pointer it
// drops in StopWorkersOnClose so a late worker can no longer reach it.
#ifndef INSTALLER_WIZARD_WORKERS_H_
#define INSTALLER_WIZARD_WORKERS_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "common/net/libcurHelper.h"
#include "installer/cancel_signal.h"
#include "installer/disk_space.h"
#include "installer/download.h"
#include "installer/downloadInfo.h"
#include "installer/installer_handoff.h"
#include "installer/wizard_stages.h"
#include "installer/worker_slot.h"

// Download stage results (also the wParam of its result message).
enum DownloadStageResult : int32_t {
  kDownloadStageOk = 0,
  kDownloadStageClosing = -1,      // stopped because the window is closing
  kDownloadStageDeleteFailed = -2, // an old copy of a file could not be deleted
  kDownloadStageTransferFailed = -3,
  kDownloadStageHashMismatch = -4,
};
// Check stage results.
enum CheckStageResult : int32_t {
  kCheckStageOk = 0,
  kCheckStageFailed = -2,  // the request failed or no file is left
};
// Posted as the check result when the service reported the machine unsupported.
constexpr intptr_t kCheckNotSupportedParam = 1;

// The carried Quendix library's name in the extraction folder.
constexpr wchar_t kQuendixFileName[] = L"libquendix.so";

// The process-wide CDN-switch decision: extracts the carried Quendix into
// `extraction_folder`, decides, and (when chosen) loads the extracted file
// by absolute path after its digest matched. True exactly when downloads
// take the Quendix road; blocks for at most the configuration fetch budget
// plus the library's open and settle time.
bool InitQuendixSdk(const std::wstring& extraction_folder);

class WizardWorkers : public WizardStages {
 public:
  // What the stages call; DefaultDeps() holds the real ones.
  struct Deps {
    // The download-info request; it should give up soon after `cancel` is set.
    std::function<bool(DownloadInfoList* list, bool* not_supported, const CancelSignal& cancel)>
        get_download_infos;
    // The CDN-switch decision, before the first page shows.
    std::function<bool()> init_quendix_sdk;
    // One file with resume into `path` on the chosen road. It should give up
    // soon after `cancel` is set.
    std::function<bool(const std::wstring& url, const std::wstring& path, ProgressFunction progress,
                       const CancelSignal& cancel)>
        download_file;
    std::function<bool(const std::wstring& path, const std::string& sha256)> check_file_hash;
    // The hand-off (RunProductInstaller); `options.wait` is already the
    // cancellable wait.
    std::function<bool(const std::wstring& path, const std::string& sha256, const InstallProgressFn& progress,
                       const InstallerRunOptions& options, int* code)>
        run_installer;
    InstallerRunOptions installer_options;  // its `wait` is replaced
    std::function<std::string()> temp_dir;  // ends in '/'
    // What the disk-space check measures and probes with; its probes should
    // give up soon after `cancel` is set.
    std::function<DiskSpaceInputs(const CancelSignal& cancel)> disk_space_inputs;
    std::function<int(const std::string& folder)> kill_processes_under;
    std::function<bool()> launch_product;
    int stop_wait_ms = 1000;  // bound on a stopped worker's end after the cancel
  };
  static Deps DefaultDeps();

  WizardWorkers();
  explicit WizardWorkers(Deps deps);
  // Cancels and joins whatever still runs.
  ~WizardWorkers() override;

  // WizardStages
  bool InitQuendixSdk() override;
  void CreateWorkDir(CTrovaneerWnd* wnd) override;
  StartResult StartWorker(Stage stage, CTrovaneerWnd* wnd) override;
  void StopWorkersOnClose(CTrovaneerWnd* wnd) override;
  size_t DownloadFileCount() const override;
  bool StartDiskSpaceCheck(CTrovaneerWnd* wnd) override;
  bool LaunchProduct() override;
  AnalyticsEvents* analytics() override;

  // Tests and start-up: where the package files go ("" before CreateWorkDir).
  std::string download_folder() const;
  std::wstring main_installer_path() const;
  // Waits for the stage's current thread (bounded); true when it ended.
  bool WaitForStage(Stage stage, int timeout_ms);
  int32_t last_result(Stage stage) const;
  bool cancelled() const { return cancel_.cancelled(); }

 private:
  // The stage procedures, on their worker threads.
  int32_t GetDownloadInfo();
  int32_t DownloadFilesProc();
  int32_t InstallAventroProc();

  // One file of the download stage; kDownloadStageOk or a failure code.
  int32_t DownloadOne(const std::wstring& key, const DownloadFileInfo& file, int index, int count);
  void ReportDownloadProgress(int index, int count, int64_t done, int64_t total);
  InstallerWait WaitForInstaller(int pidfd, int timeout_ms);
  // Cancels a running stage and waits for its thread; true when the slot was
  // empty or its thread had already ended (nothing had to be stopped).
  bool StopWorker(Stage stage);
  WorkerSlot& slot(Stage stage);
  const WorkerSlot& slot(Stage stage) const;

  // Any thread: posts through the window unless closing.
  bool Post(uint32_t msg, intptr_t wparam);
  bool closing() const;

  Deps deps_;
  CancelSignal cancel_;
  std::atomic<bool> closing_{false};
  mutable std::mutex wnd_mu_;
  CTrovaneerWnd* wnd_ = nullptr;  // Not owned; cleared when the window closes.

  // Written by one stage before it posts its result, read by the next.
  mutable std::mutex data_mu_;
  std::string download_folder_;
  DownloadInfoList download_list_;
  std::wstring main_installer_path_;
  std::string main_installer_hash_;

  WorkerSlot check_slot_;
  WorkerSlot download_slot_;
  WorkerSlot install_slot_;
  // Last: joined first, while everything its thread reads is alive.
  DiskSpaceCheckWorker disk_worker_;
};

#endif  // INSTALLER_WIZARD_WORKERS_H_
