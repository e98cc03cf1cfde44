// The disk-space check before the first download: the package files must fit
// in the temporary folder, and the installation (one and a half times the
// download) where the product goes.
//
// The check asks the server for the length of every file, so it blocks for up
// to one probe time-out per file: run it on a worker (DiskSpaceCheckWorker),
// never on the UI thread.
#ifndef INSTALLER_DISK_SPACE_H_
#define INSTALLER_DISK_SPACE_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "installer/download_file_info.h"

enum DiskSpaceResult : int {
  kDiskSpaceOk = 0,
  kDiskSpaceBadInput = 1,       // empty list, or a folder or its free space unknown
  kDiskSpaceSizeUnknown = 2,    // a file's length could not be probed
  kDiskSpaceDownloadShort = 3,  // not enough room for the download
  kDiskSpaceInstallShort = 4,   // not enough room for the installation
};

// Where the product is installed (the Program Files folder).
constexpr char kProgramFilesDir[] = "/opt/";

// The length of a file at a URL; 0 or less when unknown.
using FileLengthProbe = std::function<int64_t(const std::wstring& url)>;

struct DiskSpaceInputs {
  std::wstring temp_dir;           // the temporary folder
  std::wstring program_files_dir;  // where the product goes
  FileLengthProbe probe;           // HEAD request with a time-out
};

// The live folders and GetDownloadFileLength.
DiskSpaceInputs DefaultDiskSpaceInputs();

// True when download and installation fit; otherwise `code` holds a
// DiskSpaceResult. Blocks for the probes.
bool CheckDiskSpace(const DownloadFileMap& files, int* code);
bool CheckDiskSpace(const DownloadFileMap& files, const DiskSpaceInputs& inputs, int* code);

// Runs CheckDiskSpace on its own thread and hands the result to `done` on
// that thread (the window posts it to itself). The destructor waits for the
// check to finish; each probe has its own time-out.
class DiskSpaceCheckWorker {
 public:
  using DoneFn = std::function<void(bool ok, int code)>;

  DiskSpaceCheckWorker() = default;
  ~DiskSpaceCheckWorker();
  DiskSpaceCheckWorker(const DiskSpaceCheckWorker&) = delete;
  DiskSpaceCheckWorker& operator=(const DiskSpaceCheckWorker&) = delete;

  // False when a check is still running or no thread could be started.
  // `done` must not start another check.
  bool Start(DownloadFileMap files, DiskSpaceInputs inputs, DoneFn done);
  bool Start(DownloadFileMap files, DoneFn done);
  // Waits for the running check, if any.
  void Join();

 private:
  std::atomic<bool> running_{false};
  std::thread thread_;
};

#endif  // INSTALLER_DISK_SPACE_H_
