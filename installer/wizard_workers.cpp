/*
 * Runs the wizard's stages (check, download, install) and a disk-space check on worker threads,
 * and posts their results to the window. The check worker stores a file list under data_mu_; the
 * download worker copies that list, fetches and hash-checks its files and notes the main
 * installer's path and hash, which the install worker then runs. So the stages depend on that
 * order, with CreateWorkDir before the download. wnd_mu_ guards the window pointer, and closing_
 * with cancel_ makes workers stop posting and leave their waits. External work goes through deps_,
 * so it can be replaced.
 */
#include "installer/wizard_workers.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "common/EncryptUtils.h"
#include "common/FileUtils.h"
#include "common/ProcessUtils.h"
#include "common/logger.h"
#include "common/net/QuendixSDKHelper.h"
#include "installer/analytics_events.h"
#include "installer/disk_space.h"
#include "installer/download_folder.h"
#include "installer/main_wnd.h"
#include "installer/product_launch.h"
#include "installer/startup.h"
#include "platform/file_checks.h"
#include "platform/system_paths.h"

namespace {

constexpr wchar_t kCheckName[] = L"检查";
constexpr wchar_t kDownloadName[] = L"下载";
constexpr wchar_t kInstallName[] = L"安装";
// Without an event descriptor a cancelled wait is noticed within this.
constexpr int kCancelPollMs = 50;

const wchar_t* StageName(WizardStages::Stage stage) {
  switch (stage) {
    case WizardStages::Stage::kCheck:
      return kCheckName;
    case WizardStages::Stage::kDownload:
      return kDownloadName;
    case WizardStages::Stage::kInstall:
      break;
  }
  return kInstallName;
}

// Uses localtime_r with its own tm: plain localtime shares one static buffer, which threads
// logging at the same time could overwrite.
std::tm LocalNow() {
  time_t now = time(nullptr);
  std::tm t{};
  localtime_r(&now, &t);
  return t;
}

// The product installer is started from the verified file itself, which
// needs the execute bit that a download does not carry. Owner only: the
// folder is ours alone anyway.
bool MakeOwnerExecutable(const std::string& path) {
  // O_NOFOLLOW makes the open fail on a symbolic link, and fchmod then works on the opened
  // descriptor, so the mode lands on the very file that was opened even if the name changes in
  // between.
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = fchmod(fd, S_IRUSR | S_IWUSR | S_IXUSR) == 0;
  close(fd);
  return ok;
}

}  // namespace

// Sets up the CDN switch in steps that each need the one before: extract the library, read the
// channel, install the module loader, then call the set-up. A failed step returns false before the
// ready flag is touched.
bool InitQuendixSdk(const std::wstring& extraction_folder) {
  if (CdnSwitchReady()) return true;
  // Only a file in our private extraction folder is ever loaded.
  if (extraction_folder.empty()) return false;
  // Joined without a separator, so the extraction folder has to end with one.
  const std::wstring path = extraction_folder + kQuendixFileName;
  if (!ExtractDllResource(kQuendixResourceId, path)) return false;
  std::wstring channel;
  if (!LoadStringResource(nullptr, kChannelResourceType, kChannelResourceId, &channel)) return false;
  const std::string version = WStringToUtf8(FileUtils::GetCurrentModuleVersion());
  // Must come before SetupQuendixCdn, so that the set-up loads the library through
  // LoadExtractedDll.
  CQuendixSDKHelper::GetInstance()->set_load_module(
      [](const std::wstring& file) { return LoadExtractedDll(kQuendixResourceId, file); });
  const int result = SetupQuendixCdn(kTrovaneProductKey, WStringToUtf8(channel), version, path, L"");
  TLOG_INF(L"cdn switch result: %d", result);
  SetCdnSwitchReady(result == kCdnSwitchOk);
  return result == kCdnSwitchOk;
}

// Binds each dependency to its real implementation. The leading :: on InitQuendixSdk, DownloadFile
// and LaunchProduct matters: inside this class a bare InitQuendixSdk or LaunchProduct would name
// the member function.
WizardWorkers::Deps WizardWorkers::DefaultDeps() {
  Deps d;
  d.get_download_infos = [](DownloadInfoList* list, bool* not_supported, const CancelSignal& cancel) {
    // A cancel that came before the call ends it without starting a request; later ones are seen
    // through the callback.
    if (cancel.cancelled()) return false;
    return GetDownloadInfos(list, not_supported, [&cancel] { return cancel.cancelled(); });
  };
  d.init_quendix_sdk = [] { return ::InitQuendixSdk(GetExtractionFolder()); };
  d.download_file = [](const std::wstring& url, const std::wstring& path, ProgressFunction progress,
                       const CancelSignal& cancel) {
    if (cancel.cancelled()) return false;
    return ::DownloadFile(url, path, true, std::move(progress), [&cancel] { return cancel.cancelled(); });
  };
  d.check_file_hash = [](const std::wstring& path, const std::string& sha256) {
    return CheckFileHash(path, sha256);
  };
  d.run_installer = [](const std::wstring& path, const std::string& sha256, const InstallProgressFn& progress,
                       const InstallerRunOptions& options, int* code) {
    return RunProductInstaller(path, sha256, L"", progress, options, code);
  };
  d.temp_dir = [] { return platform::TempDir(); };
  d.disk_space_inputs = [](const CancelSignal& cancel) {
    DiskSpaceInputs in = DefaultDiskSpaceInputs();
    // The probe keeps a reference to the signal and runs later on the disk worker's thread, so the
    // signal must outlive that worker. It is the cancel_ member, and the destructor joins
    // disk_worker_ before members go.
    in.probe = [&cancel](const std::wstring& url) {
      return GetDownloadFileLength(url, [&cancel] { return cancel.cancelled(); });
    };
    return in;
  };
  d.kill_processes_under = [](const std::string& folder) {
    return ProcessUtils::TerminateProcessesUnderFolder(folder);
  };
  d.launch_product = [] { return ::LaunchProduct(); };
  return d;
}

WizardWorkers::WizardWorkers() : WizardWorkers(DefaultDeps()) {}

// download_file and check_file_hash are called without a null test, so a caller's own Deps must
// set both before a download stage runs. Several others, such as run_installer, may be left empty.
WizardWorkers::WizardWorkers(Deps deps) : deps_(std::move(deps)) {}

// The threads use this object's members, so all of them are joined here. Closing and cancelling
// come first: otherwise the joins would wait for a whole download or install, and a worker could
// still post to the window.
WizardWorkers::~WizardWorkers() {
  closing_.store(true);
  {
    std::lock_guard<std::mutex> lock(wnd_mu_);
    wnd_ = nullptr;
  }
  cancel_.Cancel();
  disk_worker_.Join();
  install_slot_.Join();
  download_slot_.Join();
  check_slot_.Join();
}

WorkerSlot& WizardWorkers::slot(Stage stage) {
  return stage == Stage::kCheck ? check_slot_ : stage == Stage::kDownload ? download_slot_ : install_slot_;
}

const WorkerSlot& WizardWorkers::slot(Stage stage) const {
  return stage == Stage::kCheck ? check_slot_ : stage == Stage::kDownload ? download_slot_ : install_slot_;
}

// True once either this object or the window is closing. It takes wnd_mu_, which is not recursive,
// so calling it with that mutex held would deadlock.
bool WizardWorkers::closing() const {
  if (closing_.load()) return true;
  std::lock_guard<std::mutex> lock(wnd_mu_);
  return wnd_ != nullptr && wnd_->closing();
}

// Returns false when the message was dropped: on closing, without a window, or when the window
// refuses it. Callable from any worker, but not with wnd_mu_ held.
bool WizardWorkers::Post(uint32_t msg, intptr_t wparam) {
  if (closing_.load()) return false;
  // Held while posting so the window cannot be dropped (and destroyed) mid-call.
  std::lock_guard<std::mutex> lock(wnd_mu_);
  return wnd_ != nullptr && wnd_->PostStageMessage(msg, wparam);
}

bool WizardWorkers::InitQuendixSdk() {
  // Without a decision every file is fetched once, directly.
  return deps_.init_quendix_sdk ? deps_.init_quendix_sdk() : false;
}

void WizardWorkers::CreateWorkDir(CTrovaneerWnd* wnd) {
  {
    std::lock_guard<std::mutex> lock(wnd_mu_);
    // Once closing has begun the pointer is not stored again, or a late call would bring back a
    // window that StopWorkersOnClose has let go.
    if (wnd != nullptr && !closing_.load()) wnd_ = wnd;
  }
  // Done outside both locks, since emptying a folder can take time. An empty result means there is
  // no folder: DownloadOne then refuses to write and StopWorkersOnClose deletes nothing.
  std::string folder = PrepareDownloadFolder(deps_.temp_dir ? deps_.temp_dir() : platform::TempDir());
  std::lock_guard<std::mutex> lock(data_mu_);
  download_folder_ = folder;
}

// Only hands the stage's procedure to its slot and returns at once. The slot keeps one worker per
// stage, so a second start during a run gives kStillRunning and leaves the first alone.
WizardStages::StartResult WizardWorkers::StartWorker(Stage stage, CTrovaneerWnd* wnd) {
  {
    std::lock_guard<std::mutex> lock(wnd_mu_);
    if (wnd != nullptr && !closing_.load()) wnd_ = wnd;
  }
  const wchar_t* name = StageName(stage);
  std::function<int32_t()> proc;
  switch (stage) {
    case Stage::kCheck:
      proc = [this] { return GetDownloadInfo(); };
      break;
    case Stage::kDownload:
      proc = [this] { return DownloadFilesProc(); };
      break;
    case Stage::kInstall:
      proc = [this] { return InstallAventroProc(); };
      break;
  }
  switch (slot(stage).Start(std::move(proc))) {
    case WorkerSlot::StartResult::kStarted:
      return StartResult::kStarted;
    case WorkerSlot::StartResult::kStillRunning:
      TLOG_INF(L"%s线程在!!!", name);
      return StartResult::kStillRunning;
    case WorkerSlot::StartResult::kFailed:
      break;
  }
  // The window posts the stage's result with -1.
  TLOG_ERR(L"创建%s线程失败!!", name);
  return StartResult::kFailed;
}

// Returns true only if the stage's worker had already ended by itself. cancel_ is shared by all
// stages and not reset here, so stopping one running stage stops the others too; use it for
// closing only.
bool WizardWorkers::StopWorker(Stage stage) {
  WorkerSlot& s = slot(stage);
  if (!s.running()) {
    s.Join();
    return true;
  }
  // Cancel first, then wait: every blocking wait of a stage wakes on the
  // cancel, so the thread ends within the wait; no thread is ever killed.
  cancel_.Cancel();
  // Running out of stop_wait_ms is only logged. The Join after it has no limit and blocks until
  // the thread really ends.
  if (!s.WaitFor(deps_.stop_wait_ms)) TLOG_INF(L"%s线程仍在运行", StageName(stage));
  s.Join();
  // Stopped, not finished: what it started may still run.
  return false;
}

// The order matters: closing_ silences the workers, then all threads are joined, and only then is
// the folder deleted, so no worker can still write into it.
void WizardWorkers::StopWorkersOnClose(CTrovaneerWnd*) {
  closing_.store(true);
  const bool install_ended = StopWorker(Stage::kInstall);
  StopWorker(Stage::kDownload);
  StopWorker(Stage::kCheck);
  // A disk-space check still probing is stopped at once: it posts nothing
  // more and only reads lengths.
  cancel_.Cancel();
  disk_worker_.Join();
  {
    std::lock_guard<std::mutex> lock(wnd_mu_);
    wnd_ = nullptr;
  }
  std::string folder = download_folder();
  if (folder.empty()) return;
  // Needed only when the install worker was cut short: processes it started may still run from the
  // folder. An install that ended by itself is left alone.
  if (!install_ended && deps_.kill_processes_under) deps_.kill_processes_under(folder);
  RemoveDirectoryTree(folder);
}

size_t WizardWorkers::DownloadFileCount() const {
  std::lock_guard<std::mutex> lock(data_mu_);
  return download_list_.files.size();
}

bool WizardWorkers::StartDiskSpaceCheck(CTrovaneerWnd* wnd) {
  {
    std::lock_guard<std::mutex> lock(wnd_mu_);
    if (wnd != nullptr && !closing_.load()) wnd_ = wnd;
  }
  if (closing_.load() || !deps_.disk_space_inputs) return false;
  DownloadFileMap files;
  {
    std::lock_guard<std::mutex> lock(data_mu_);
    // Copied, so the check works on its own list and data_mu_ is not held while it probes.
    files = download_list_.files;
  }
  // The probes block for up to their time-out each: never on the UI thread.
  return disk_worker_.Start(std::move(files), deps_.disk_space_inputs(cancel_), [this](bool ok, int code) {
    Post(kWmDiskSpaceResult, ok ? static_cast<intptr_t>(kDiskSpaceOk) : code);
  });
}

bool WizardWorkers::LaunchProduct() { return deps_.launch_product && deps_.launch_product(); }

AnalyticsEvents* WizardWorkers::analytics() { return &DefaultAnalyticsEvents(); }

std::string WizardWorkers::download_folder() const {
  std::lock_guard<std::mutex> lock(data_mu_);
  return download_folder_;
}

std::wstring WizardWorkers::main_installer_path() const {
  std::lock_guard<std::mutex> lock(data_mu_);
  return main_installer_path_;
}

// False means the time ran out; the worker then keeps running and is not joined, so the call can
// be repeated.
bool WizardWorkers::WaitForStage(Stage stage, int timeout_ms) {
  WorkerSlot& s = slot(stage);
  if (!s.WaitFor(timeout_ms)) return false;
  s.Join();
  return true;
}

int32_t WizardWorkers::last_result(Stage stage) const { return slot(stage).last_result(); }

// --- check stage ---

int32_t WizardWorkers::GetDownloadInfo() {
  DownloadInfoList list;
  bool not_supported = false;
  int32_t result = kCheckStageFailed;
  if (deps_.get_download_infos && deps_.get_download_infos(&list, &not_supported, cancel_)) {
    std::lock_guard<std::mutex> lock(data_mu_);
    download_list_ = std::move(list);
    result = kCheckStageOk;
  }
  // A failure always posts a failure value, so the window never reads a
  // failed check as a success.
  intptr_t param = result;
  // Only the posted value tells an unsupported system apart; the worker's own result stays
  // kCheckStageFailed.
  if (result != kCheckStageOk && not_supported) param = kCheckNotSupportedParam;
  if (!closing()) Post(kWmCheckResult, param);
  return result;
}

// --- download stage ---

void WizardWorkers::ReportDownloadProgress(int index, int count, int64_t done, int64_t total) {
  // Nothing to divide by yet: the bar waits for the next report.
  if (closing() || total <= 0 || count <= 0) return;
  const double share = 1.0 / count;
  // Files count equally whatever their size. File 2 of 4, half done: 0.25 * 0.5 + 1 / 4 = 0.375,
  // posted as 37 because the cast drops the fraction.
  int percent = static_cast<int>((share * (static_cast<double>(done) / static_cast<double>(total)) +
                                  static_cast<double>(index - 1) / count) *
                                 100);
  TLOG_DBG(L"send downloadPercent2: percent=%d, index=%d, all=%d, complete=%lld,totle=%lld", percent, index,
           count, static_cast<long long>(done), static_cast<long long>(total));
  Post(kWmDownloadPercent, percent);
}

// Brings one file into the folder with the right hash. A file already there is kept if its hash
// matches; otherwise it is deleted and fetched again. index counts from 1.
int32_t WizardWorkers::DownloadOne(const std::wstring& key, const DownloadFileInfo& file, int index,
                                   int count) {
  const std::string folder = download_folder();
  // No separator is added, so the download folder must end with one.
  const std::wstring wpath = Utf8ToWString(folder) + key;
  const std::string path = WStringToUtf8(wpath);
  std::tm t = LocalNow();
  TLOG_INF(L"Begin download File(%04d%02d%02d_%02d:%02d:%02d): %s", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
           t.tm_hour, t.tm_min, t.tm_sec, wpath.c_str());
  // Only a plain name inside our own private folder is ever written.
  if (folder.empty() || !IsPlainFileName(key)) {
    TLOG_ERR(L"no place for file: %s", key.c_str());
    return kDownloadStageTransferFailed;
  }
  // Path and hash are set under one lock so the install stage reads a matching pair. This comes
  // before the early return for a file already present, which needs them too.
  if (file.main) {
    std::lock_guard<std::mutex> lock(data_mu_);
    main_installer_path_ = wpath;
    main_installer_hash_ = file.hash;
  }
  // Without following links, a dangling link also counts as existing and is removed below instead
  // of being written through.
  if (platform::PathExists(path, platform::Links::kNoFollow)) {
    if (closing()) return kDownloadStageClosing;
    if (platform::IsRegularFile(path, platform::Links::kNoFollow) && deps_.check_file_hash(wpath, file.hash)) {
      if (file.main) MakeOwnerExecutable(path);
      // Counts this file as finished: file 2 of 4 gives 50, the same as a full transfer of it
      // would report.
      int percent = static_cast<int>(static_cast<double>(index) / count * 100);
      TLOG_DBG(L"send downloadPercent1: percent=%d, index=%d, all=%d", percent, index, count);
      Post(kWmDownloadPercent, percent);
      return kDownloadStageOk;
    }
    // unlink removes a link itself, never what it points at.
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
      TLOG_ERR(L"delete file err: %s", wpath.c_str());
      return kDownloadStageDeleteFailed;
    }
  }
  ProgressFunction progress = [this, index, count](int64_t done, int64_t total, double) {
    ReportDownloadProgress(index, count, done, total);
  };
  bool ok = deps_.download_file(file.url, wpath, std::move(progress), cancel_);
  t = LocalNow();
  if (!ok) {
    TLOG_ERR(L"End download File(%04d%02d%02d_%02d:%02d:%02d)fail --> %s", t.tm_year + 1900, t.tm_mon + 1,
             t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, wpath.c_str());
    // A cancelled transfer also comes back as a failure, so closing is asked first to tell the two
    // apart.
    return closing() ? kDownloadStageClosing : kDownloadStageTransferFailed;
  }
  TLOG_INF(L"End download File(%04d%02d%02d_%02d:%02d:%02d)success --> %s", t.tm_year + 1900, t.tm_mon + 1,
           t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, wpath.c_str());
  // The folder is about to go: no check, and nothing to report.
  if (closing()) return kDownloadStageClosing;
  if (!deps_.check_file_hash(wpath, file.hash)) {
    TLOG_ERR(L"downloadFile hash not equal: %s", wpath.c_str());
    return kDownloadStageHashMismatch;
  }
  if (file.main) MakeOwnerExecutable(path);
  return kDownloadStageOk;
}

// Fetches the files one after another and stops at the first failure, whose code becomes the
// stage's result. An empty list posts kDownloadStageOk.
int32_t WizardWorkers::DownloadFilesProc() {
  DownloadInfoList list;
  {
    std::lock_guard<std::mutex> lock(data_mu_);
    // Copied so that data_mu_ is free during the transfers; DownloadFileCount on the UI thread
    // would otherwise wait for them.
    list = download_list_;
  }
  const int count = static_cast<int>(list.files.size());
  int index = 0;
  int32_t result = kDownloadStageOk;
  for (const auto& entry : list.files) {
    if (closing()) {
      result = kDownloadStageClosing;
      break;
    }
    ++index;
    result = DownloadOne(entry.first, entry.second, index, count);
    if (result != kDownloadStageOk) break;
  }
  if (!closing()) Post(kWmDownloadResult, result);
  return result;
}

// --- install stage ---

InstallerWait WizardWorkers::WaitForInstaller(int pidfd, int timeout_ms) {
  const int64_t end_ms = static_cast<int64_t>(timeout_ms);
  int64_t waited_ms = 0;
  for (;;) {
    if (cancel_.cancelled()) break;
    pollfd fds[2] = {{pidfd, POLLIN, 0}, {cancel_.fd(), POLLIN, 0}};
    const nfds_t n = cancel_.fd() >= 0 ? 2 : 1;
    int slice = static_cast<int>(end_ms - waited_ms);
    if (n == 1 && slice > kCancelPollMs) slice = kCancelPollMs;
    int rc = poll(fds, n, slice);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return InstallerWait::kFailed;
    }
    // Tested before the cancel descriptor, so an installer that ended at the same moment is
    // reported as ended and its group is not killed.
    if (fds[0].revents & POLLIN) return InstallerWait::kEnded;
    if (fds[0].revents & (POLLERR | POLLNVAL)) return InstallerWait::kFailed;
    if (n == 2 && fds[1].revents) break;
    // Adds up slices, not clock time. With a 120 ms timeout and no cancel descriptor the slices
    // are 50, 50 and 20, and the third reaches the limit. A timeout of 0 polls once and returns
    // kTimedOut.
    waited_ms += slice;
    if (rc == 0 && waited_ms >= end_ms) return InstallerWait::kTimedOut;
  }
  // Closing: the installer we started goes, with what it started.
  KillInstallerGroup(pidfd);
  return InstallerWait::kCancelled;
}

// Runs the main installer noted by the download stage. The hash goes along with the path so that
// the runner can verify the file it starts.
int32_t WizardWorkers::InstallAventroProc() {
  std::wstring path;
  std::string hash;
  {
    std::lock_guard<std::mutex> lock(data_mu_);
    path = main_installer_path_;
    hash = main_installer_hash_;
  }
  InstallerRunOptions options = deps_.installer_options;
  // Replaces any wait set in the configured options, so that closing the window can interrupt the
  // installer.
  options.wait = [this](int pidfd, int timeout_ms) { return WaitForInstaller(pidfd, timeout_ms); };
  InstallProgressFn progress = [this](int percent) {
    if (!closing()) Post(kWmInstallPercent, percent);
  };
  int code = kInstallOk;
  bool ok = deps_.run_installer && deps_.run_installer(path, hash, progress, options, &code);
  // A failure keeps its code only if negative: -3 is posted as -3, while a failure that left code
  // at zero or above becomes kInstallNoInstaller and cannot pass for a success.
  int32_t result = ok ? kInstallOk : (code < 0 ? code : kInstallNoInstaller);
  if (!closing()) Post(kWmInstallResult, result);
  return result;
}
