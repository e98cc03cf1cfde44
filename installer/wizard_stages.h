// What the wizard window asks of the rest of Trovane: the stage workers, the
// download folder, the CDN-switch set-up, analytics and the product launch.
// The window calls these on the UI thread; workers report back only by
// posting the window's messages (CTrovaneerWnd::PostStageMessage).
#ifndef INSTALLER_WIZARD_STAGES_H_
#define INSTALLER_WIZARD_STAGES_H_

#include <cstddef>
#include <string>

class AnalyticsEvents;
class CTrovaneerWnd;

class WizardStages {
 public:
  enum class Stage { kCheck, kDownload, kInstall };
  enum class StartResult {
    kStarted,       // a new worker runs
    kStillRunning,  // the stage's previous worker still runs; nothing posted
    kFailed,        // no thread: the window posts the stage's result with -1
  };
  // Disk-space check results the window tells apart (any other is a failure).
  enum DiskSpaceCode : int {
    kDiskSpaceOk = 0,
    kDiskSpaceNotRun = 1,         // the check could not be started
    kDiskSpaceDownloadShort = 3,  // not enough room to download
    kDiskSpaceInstallShort = 4,   // not enough room to install
  };

  virtual ~WizardStages() = default;

  // Blocks until the CDN switch is decided (and Quendix is open when chosen).
  virtual bool InitQuendixSdk() { return true; }
  // Prepares (empties) the download folder.
  virtual void CreateWorkDir(CTrovaneerWnd* wnd) {}
  virtual StartResult StartWorker(Stage stage, CTrovaneerWnd* wnd) { return StartResult::kFailed; }
  // Stops the workers, kills what the installer left running, deletes the
  // download folder; runs once, inside the window's close handler.
  virtual void StopWorkersOnClose(CTrovaneerWnd* wnd) {}
  // Files in the download list (written by the check worker before it posts).
  virtual size_t DownloadFileCount() const { return 0; }
  // Starts the disk-space check off the UI thread; its code (kDiskSpaceOk or
  // a failure) arrives as the window's disk-space message. False when no
  // check could be started (nothing will be posted).
  virtual bool StartDiskSpaceCheck(CTrovaneerWnd* wnd) { return false; }
  virtual bool LaunchProduct() { return false; }

  // Where the window sends its analytics events; null sends none.
  virtual AnalyticsEvents* analytics() { return nullptr; }
};

#endif  // INSTALLER_WIZARD_STAGES_H_
