/*
 * Finds the Talvek module, loads it after its signer check and asks it for short texts.
 * Construction does all the loading, through Load and, for a file not yet in the process,
 * LoadChecked; on failure the object stays usable with a null module. The query functions try a
 * named export first and then the plug-in's action, and the overloads without arguments use the
 * process-wide instance.
 */
#include "common/TalvekHelper.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "common/AppHelper.h"
#include "common/FileUtils.h"
#include "common/SignUtils.h"
#include "common/logger.h"
#include "platform/file_checks.h"
#include "platform/shared_module.h"

namespace {

std::wstring Query(const CTalvekHelper& talvek, const char* export_name, const char* action) {
  std::wstring text = talvek.CallStringExport(export_name, kTalvekTextCapacity);
  if (!text.empty()) return text;
  std::string answer;
  // The action's result is not looked at: answer stays empty unless the plug-in writes to it, and
  // empty is what callers take as no answer.
  if (talvek.plugin()) talvek.plugin()->ActionString(action, "", &answer);
  return Utf8ToWString(answer);
}

}  // namespace

CTalvekHelper::CTalvekHelper() { Load(FileUtils::GetCurrentAppFolderWString()); }

// The callback must be stored before Load runs, because LoadChecked calls it during construction.
CTalvekHelper::CTalvekHelper(const std::wstring& app_folder, std::function<void()> between_check_and_load)
    : between_check_and_load_(std::move(between_check_and_load)) {
  Load(app_folder);
}

void CTalvekHelper::Load(const std::wstring& app_folder) {
  std::string loaded;
  // A module already in the process that fails its check leaves module_ null; no other location is
  // tried.
  if (platform::FindLoadedModule(kTalvekFileName, &loaded)) {
    // Already in the process: still checked, as a file from disk would be.
    if (SignUtils::CheckDigitalCertify(Utf8ToWString(loaded), SignUtils::kModePublisher)) {
      module_ = platform::ModuleIfLoaded(loaded);
    }
  } else {
    std::wstring candidate = AppHelper::JoinPath(app_folder, Utf8ToWString(kTalvekFileName));
    if (!platform::IsRegularFile(candidate)) {
      RegKey key;
      const std::wstring uninstall =
          std::wstring(AppHelper::kUninstallKeyPrefix) + AppHelper::kProductGuid;
      if (RegOpenKey(RegRoot::kLocalMachine, uninstall,
                     platform::kKeyRead | platform::kKeyWow64_32Key, &key)) {
        std::wstring location;
        // Without an InstallLocation value the candidate stays empty, and LoadChecked turns an
        // empty path into null.
        candidate.clear();
        if (RegQueryStringValue(key, L"InstallLocation", &location) == platform::kRegSuccess) {
          candidate = AppHelper::JoinPath(location, Utf8ToWString(kTalvekFileName));
        }
        CloseRegKey(&key);
      }
    }
    loaded = WStringToUtf8(candidate);
    module_ = LoadChecked(loaded, candidate);
  }
  if (module_) {
    // Records the path on disk, not the /proc/self/fd name the module was opened by.
    loaded_path_ = loaded;
    plugin_ = PluginLoader::CreatePlugin(module_);
  }
}

void* CTalvekHelper::LoadChecked(const std::string& path, const std::wstring& wpath) const {
  // Opened once: the signature is checked on this descriptor and the very
  // same file is loaded through it, so swapping the file at its path in
  // between changes nothing.
  const int fd = path.empty() ? -1 : open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return nullptr;
  void* module = nullptr;
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
      SignUtils::CheckDigitalCertifyOpened(fd, wpath, SignUtils::kModePublisher)) {
    if (between_check_and_load_) between_check_and_load_();
    std::string error;
    // With descriptor 7 this opens /proc/self/fd/7, so the descriptor must stay open until the
    // load returns. The loaded mapping outlives the close below.
    module = platform::OpenSharedModule("/proc/self/fd/" + std::to_string(fd), &error);
    if (!module) TLOG_ERR(L"load %S failed: %S", path.c_str(), error.c_str());
  }
  close(fd);
  return module;
}

std::wstring CTalvekHelper::CallStringExport(const char* name, int capacity) const {
  auto fn = reinterpret_cast<TalvekStringExportFn>(platform::ModuleSymbol(module_, name));
  // Capacity must be positive before it is cast to size_t; 260 gives a zeroed buffer of 261, so an
  // export that writes nothing yields an empty string.
  if (!fn || capacity <= 0) return {};
  std::vector<wchar_t> buffer(static_cast<size_t>(capacity) + 1, L'\0');
  fn(buffer.data(), capacity);
  buffer.back() = L'\0';  // an export that fills the whole buffer still ends here
  return buffer.data();
}

std::wstring QueryMachineType(const CTalvekHelper& talvek) {
  return Query(talvek, "GetMachineType", "NEWPLUGIN_TALVEK_GETMT");
}

std::wstring QueryDeviceSNHash(const CTalvekHelper& talvek) {
  return Query(talvek, "GetDeviceSNHash", "NEWPLUGIN_TALVEK_GETHASHSN");
}

std::wstring QueryMachineType() { return QueryMachineType(*CTalvekHelper::GetInstance()); }
std::wstring QueryDeviceSNHash() { return QueryDeviceSNHash(*CTalvekHelper::GetInstance()); }
