// The download-info service's answer. Whatever it holds, every file kept is
// one plain lower-case name (".exe" on the main one) with a lower-case
// digest, the result says whether any was kept, and more memory never
// removes a file outside the N1X rule.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/logger.h"
#include "common/net/libcurHelper.h"
#include "installer/download_info_answer.h"
#include "installer/machine_facts.h"

namespace {

// The reader logs every refused entry; its lines go to a folder of this run,
// removed at exit, not to the installer's log folder.
char g_log_dir[] = "/tmp/download_info_fuzz.XXXXXX";

void RemoveLogDir() {
  for (const char* name : {"/fuzz.log", "/ErrorLog.log"}) unlink((std::string(g_log_dir) + name).c_str());
  rmdir(g_log_dir);
}

bool LogToScratch() {
  if (mkdtemp(g_log_dir) == nullptr) abort();
  atexit(RemoveLogDir);
  const std::string path = std::string(g_log_dir) + "/fuzz.log";
  CLogger::GetInstance()->Init(L"", std::wstring(path.begin(), path.end()), CLogger::kDefaultMaxSize, 0, true);
  return true;
}

bool EndsWithExe(const std::wstring& name) {
  return name.size() >= 4 && name.compare(name.size() - 4, 4, L".exe") == 0;
}

void CheckList(bool kept, bool not_supported, const DownloadInfoList& list) {
  if (kept != !list.files.empty()) abort();
  if (not_supported && kept) abort();
  for (const auto& [name, info] : list.files) {
    if (info.name != name || !IsPlainFileName(name)) abort();
    if (info.main && !EndsWithExe(name)) abort();
    for (wchar_t c : name) {
      if (c >= L'A' && c <= L'Z') abort();
    }
    for (char c : info.hash) {
      if (c >= 'A' && c <= 'Z') abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool logging = LogToScratch();
  (void)logging;
  if (size == 0) return 0;
  const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string platform = data[0] % 2 == 0 ? "64" : kN1xPlatform;
  MachineFacts small;
  small.memory_known = true;
  small.memory_kib = 8ull << 20;
  MachineFacts large = small;
  large.memory_kib = 128ull << 20;

  DownloadInfoList few;
  bool few_unsupported = false;
  const bool few_kept = ParseDownloadInfoResponse(body, platform, small, &few, &few_unsupported);
  CheckList(few_kept, few_unsupported, few);
  DownloadInfoList many;
  bool many_unsupported = false;
  const bool many_kept = ParseDownloadInfoResponse(body, platform, large, &many, &many_unsupported);
  CheckList(many_kept, many_unsupported, many);
  if (few_unsupported != many_unsupported) abort();
  if (platform != kN1xPlatform) {
    for (const auto& entry : few.files) {
      if (many.files.count(entry.first) == 0) abort();
    }
  }
  MachineFacts unknown;  // memory not known: read as none
  DownloadInfoList none;
  bool none_unsupported = false;
  CheckList(ParseDownloadInfoResponse(body, platform, unknown, &none, &none_unsupported), none_unsupported, none);
  return 0;
}
