/*
 * Decides whether the package files and the installation fit on disk. CheckDiskSpace reads the
 * free space of the temporary folder and, when it is not on the same file system, of the install
 * folder, then asks the probe for the file lengths, adds them up and compares. The result code
 * tells what stopped it. DiskSpaceCheckWorker runs the same check on one thread at a time and
 * passes the outcome to a callback on that thread.
 */
#include "installer/disk_space.h"

#include <sys/stat.h>

#include <limits>
#include <system_error>

#include "common/FileUtils.h"
#include "common/logger.h"
#include "common/net/libcurHelper.h"
#include "common/net/url_for_log.h"
#include "platform/file_checks.h"
#include "platform/system_paths.h"
#include "platform/utf.h"

namespace {

// The temporary folder path must fit the buffer the system call gets.
constexpr size_t kMaxTempPathChars = 520;

// Compares a with max - b, since a plain a + b would already have wrapped before it could be
// tested.
uint64_t SaturatingAdd(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

// The folder itself, or its nearest existing parent when it is not there
// yet (the product's folder is created by its installer).
std::wstring ExistingFolderOrParent(std::wstring folder) {
  // Each round drops the last path part: "/opt/app/" is trimmed to "/opt/app", then cut to
  // "/opt/". The loop ends at an existing folder, at "/", or at a name without a slash, which is
  // returned even if it does not exist.
  for (;;) {
    if (platform::PathExists(folder)) return folder;
    while (folder.size() > 1 && folder.back() == L'/') folder.pop_back();
    size_t slash = folder.rfind(L'/');
    if (slash == std::wstring::npos || folder.size() <= 1) return folder;
    folder.resize(slash + 1);
  }
}

// Same file system: the stand-in for "same drive letter".
bool SameFileSystem(const std::wstring& a, const std::wstring& b) {
  struct stat sa, sb;
  // A path that stat cannot read counts as another file system, so the install folder's free space
  // is then queried on its own.
  return stat(platform::Utf8FromWide(a).c_str(), &sa) == 0 &&
         stat(platform::Utf8FromWide(b).c_str(), &sb) == 0 && sa.st_dev == sb.st_dev;
}

}  // namespace

DiskSpaceInputs DefaultDiskSpaceInputs() {
  DiskSpaceInputs in;
  in.temp_dir = platform::WideFromUtf8(platform::TempDir());
  in.program_files_dir = platform::WideFromUtf8(kProgramFilesDir);
  in.probe = [](const std::wstring& url) { return GetDownloadFileLength(url); };
  return in;
}

bool CheckDiskSpace(const DownloadFileMap& files, int* code) {
  return CheckDiskSpace(files, DefaultDiskSpaceInputs(), code);
}

bool CheckDiskSpace(const DownloadFileMap& files, const DiskSpaceInputs& inputs, int* code) {
  *code = kDiskSpaceBadInput;
  if (files.empty() || !inputs.probe) {
    TLOG_INF(L"传参错误!!!");
    return false;
  }
  // Paths keep their case: this file system tells cases apart.
  const std::wstring& temp_dir = inputs.temp_dir;
  if (temp_dir.empty() || temp_dir.size() >= kMaxTempPathChars) {
    TLOG_INF(L"获取临时目录错误");
    return false;
  }
  TLOG_INF(L"tempDir: %s", temp_dir.c_str());
  std::wstring install_dir = ExistingFolderOrParent(inputs.program_files_dir);
  bool same_drive = SameFileSystem(temp_dir, install_dir);

  uint64_t temp_free = 0;
  if (!GetDirFreeSpace(temp_dir.c_str(), &temp_free)) {
    TLOG_INF(L"get temp dir space size err");
    return false;
  }
  TLOG_INF(L"spaceSize(%s)=%llu", temp_dir.c_str(), static_cast<unsigned long long>(temp_free));
  uint64_t install_free = 0;
  if (!same_drive) {
    if (!GetDirFreeSpace(install_dir.c_str(), &install_free)) {
      TLOG_INF(L"get install dir space size err");
      return false;
    }
    TLOG_INF(L"spaceSize(%s)=%llu", install_dir.c_str(), static_cast<unsigned long long>(install_free));
  }

  uint64_t download_size = 0;
  uint64_t main_size = 0;
  for (const auto& entry : files) {
    const DownloadFileInfo& file = entry.second;
    int64_t length = inputs.probe(file.url);
    if (length <= 0) {
      TLOG_INF(L"获取文件大小失败 (%s)", UrlForLogW(file.url).c_str());
      *code = kDiskSpaceSizeUnknown;
      return false;
    }
    // Lengths come from the server: sums saturate instead of wrapping.
    download_size = SaturatingAdd(download_size, static_cast<uint64_t>(length));
    if (file.main) main_size = static_cast<uint64_t>(length);
  }
  long double need = static_cast<long double>(download_size) * 1.5L;
  // Clamped before the cast, because converting a floating value beyond the uint64_t range is
  // undefined.
  uint64_t install_need = need >= static_cast<long double>(std::numeric_limits<uint64_t>::max())
                              ? std::numeric_limits<uint64_t>::max()
                              : static_cast<uint64_t>(need);
  TLOG_INF(L"downloadNeedSize=%lld, installNeedSpace=%lld, liteModuleSpace=%lld",
           static_cast<long long>(download_size), static_cast<long long>(install_need),
           static_cast<long long>(main_size));

  // Tested first so that a lack of room for the download itself gets its own code; the next test
  // counts the same bytes again.
  if (temp_free < download_size) {
    *code = kDiskSpaceDownloadShort;
    return false;
  }
  // Files of 300 MB (main) and 100 MB give a download of 400 and an install need of 600. A shared
  // file system must have 300 + 600 + 400 = 1300 MB free; separate ones need 700 in the temporary
  // folder and 600 in the install folder.
  bool fits = same_drive
                  ? temp_free >= SaturatingAdd(SaturatingAdd(main_size, install_need), download_size)
                  : temp_free >= SaturatingAdd(download_size, main_size) && install_free >= install_need;
  if (!fits) {
    *code = kDiskSpaceInstallShort;
    return false;
  }
  *code = kDiskSpaceOk;
  return true;
}

// The thread uses this object, so it must end before the members go.
DiskSpaceCheckWorker::~DiskSpaceCheckWorker() { Join(); }

bool DiskSpaceCheckWorker::Start(DownloadFileMap files, DoneFn done) {
  return Start(std::move(files), DefaultDiskSpaceInputs(), std::move(done));
}

bool DiskSpaceCheckWorker::Start(DownloadFileMap files, DiskSpaceInputs inputs, DoneFn done) {
  if (running_.load()) return false;
  // A finished thread is still joinable, and assigning to a joinable std::thread terminates the
  // process.
  Join();
  // Set before the thread starts; set afterwards, it could overwrite the thread's own false and
  // block later checks.
  running_.store(true);
  try {
    thread_ = std::thread([this, files = std::move(files), inputs = std::move(inputs),
                           done = std::move(done)] {
      int code = kDiskSpaceBadInput;
      bool ok = CheckDiskSpace(files, inputs, &code);
      // running_ is still true here, which is why a Start from inside done returns false.
      if (done) done(ok, code);
      running_.store(false);
    });
  } catch (const std::system_error&) {
    running_.store(false);
    return false;
  }
  return true;
}

void DiskSpaceCheckWorker::Join() {
  if (thread_.joinable()) thread_.join();
}
