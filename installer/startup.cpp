#include "installer/startup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "common/FileUtils.h"
#include "common/logger.h"
#include "platform/file_checks.h"
#include "platform/file_digest.h"
#include "platform/file_lock.h"
#include "platform/resource.h"
#include "platform/shared_module.h"
#include "platform/steady_clock.h"
#include "platform/system_paths.h"
#include "platform/temp_files.h"
#include "platform/utf.h"

namespace {

// Process-wide start-up state; written on the first thread before the window
// exists, read afterwards.
std::wstring g_extraction_folder;
std::wstring g_analytics_data_folder;
bool g_analytics_ready = false;
void* g_ovik_module = nullptr;  // never closed
// When the analytics library last got work (initialised or an event).
std::atomic<int64_t> g_analytics_busy_ms{0};

std::string DllResourceName(int id) {
  return WStringToUtf8(kDllResourceType) + "/" + std::to_string(id);
}

// Checks the file against the digest recorded when it was embedded.
bool MatchesRecordedDigest(int id, const std::wstring& path) {
  std::string want;
  std::string have;
  if (!platform::FindResourceSha256(DllResourceName(id), &want) || want.empty()) return false;
  return platform::Sha256FileHex(WStringToUtf8(path), &have) && have == want;
}

void CopyField(std::vector<uint8_t>* block, size_t offset, size_t units, const std::wstring& text) {
  std::u16string u = platform::Utf16FromWide(text);
  if (u.size() > units - 1) u.resize(units - 1);  // keep the terminator inside the field
  std::memcpy(block->data() + offset, u.data(), u.size() * 2);
}

void PutInt(std::vector<uint8_t>* block, size_t offset, int32_t v) {
  std::memcpy(block->data() + offset, &v, 4);
}

std::wstring VersionText() {
  FileUtils::FileVersion v;
  if (!FileUtils::GetFileVersion(FileUtils::GetCurrentModuleFilePath(), &v)) return {};
  wchar_t buf[64];
  swprintf(buf, 64, L"%d.%d.%d.%d", v.major, v.minor, v.build, v.revision);
  return buf;
}

void RunExitSteps(const StartupOptions& options) {
  if (g_analytics_ready) {
    // The library gets its delivery time after the last event it was handed,
    // not on top of the time the window was already open since.
    const int64_t idle_ms = platform::SteadyMs() - g_analytics_busy_ms.load();
    if (idle_ms < options.finish_wait_ms) {
      std::this_thread::sleep_for(std::chrono::milliseconds(options.finish_wait_ms - idle_ms));
    }
    const OvikFunctions& ovik = GetOvikFunctions();
    if (ovik.finish) ovik.finish(1);
    if (platform::IsDirectory(g_analytics_data_folder, platform::Links::kNoFollow)) {
      // Never follows links planted inside the folder.
      platform::RemoveTreeNoFollow(WStringToUtf8(g_analytics_data_folder));
    }
  }
  // In place of delete-at-reboot: the extracted libraries and their folder
  // go now.
  for (const platform::ScheduledRemoval& r : platform::RunScheduledRemovals()) {
    if (r.removed) {
      TLOG_INF(L"%S removed at exit", r.path.c_str());
    } else {
      TLOG_ERR(L"%S remove at exit err", r.path.c_str());
    }
  }
}

}  // namespace

OptionTable MakeOptionTable() {
  OptionTable table;
  CommandLineOption launch;
  launch.is_switch = true;
  table.emplace(kChannelLaunchToken, launch);
  return table;
}

bool ParseCommandLine(const std::vector<std::wstring>& args, OptionTable* table) {
  for (const std::wstring& arg : args) {
    for (auto& [key, option] : *table) {
      if (option.found) continue;
      if (option.is_switch) {
        if (arg != key) continue;
        option.found = true;
        option.on = true;
        break;
      }
      if (arg.compare(0, key.size(), key) != 0) continue;
      option.found = true;
      option.value = arg.substr(key.size());
      break;
    }
  }
  return true;
}

std::wstring ReadChannelString() {
  std::wstring channel;
  if (!LoadStringResource(nullptr, kChannelResourceType, kChannelResourceId, &channel)) {
    return kDefaultChannel;
  }
  return channel;
}

bool CheckChannelRule(const std::wstring& channel, const std::vector<std::wstring>& args) {
  if (channel != kPreloadChannel) return true;
  OptionTable table = MakeOptionTable();
  if (!ParseCommandLine(args, &table)) return false;
  return table[kChannelLaunchToken].found;
}

WindowStart ChooseWindowStart(const std::wstring& channel) {
  WindowStart start;
  if (channel == kPreloadChannel) {
    start.start_page = 1;
    start.handoff_token = kPreloadHandoffToken;
  }
  return start;
}

bool AcquireInstanceLock() {
  static platform::FileLock* lock = new platform::FileLock();  // held until the process ends
  if (lock->is_open()) return false;
  std::string path = platform::LockDir() + WStringToUtf8(kInstanceMutexName) + ".lock";
  return lock->Open(path) && lock->TryLock();
}

void LogExeVersion() {
  std::wstring version = VersionText();
  if (version.empty()) return;
  TLOG_INF(L"Exe Version: %s, clientType: Aventro", version.c_str());
}

std::wstring CreateExtractionFolder() {
  std::string folder;
  if (!platform::MakePrivateTempDir(kExtractionFolderPrefix, &folder)) return {};
  return Utf8ToWString(folder);
}

const std::wstring& GetExtractionFolder() { return g_extraction_folder; }

bool ExtractDllResource(int id, const std::wstring& path) {
  if (!WriteResourceToFile(path, kDllResourceType, id)) {
    TLOG_ERR(L"%s release err", path.c_str());
    return false;
  }
  struct stat st;
  if (stat(WStringToUtf8(path).c_str(), &st) != 0) {
    TLOG_ERR(L"%s not exist", path.c_str());
    return false;
  }
  if (!MatchesRecordedDigest(id, path)) {
    TLOG_ERR(L"%s digest mismatch", path.c_str());
    unlink(WStringToUtf8(path).c_str());
    return false;
  }
  platform::ScheduleRemovalAtExit(WStringToUtf8(path));
  TLOG_INF(L"%s release success", path.c_str());
  return true;
}

void* LoadExtractedDll(int id, const std::wstring& path) {
  // Checked again right before loading: what runs is what was built in.
  if (!MatchesRecordedDigest(id, path)) {
    TLOG_ERR(L"%s digest mismatch", path.c_str());
    return nullptr;
  }
  std::string error;
  void* module = platform::OpenSharedModule(WStringToUtf8(path), &error);
  if (!module) TLOG_ERR(L"%s load err: %S", path.c_str(), error.c_str());
  return module;
}

const OvikFunctions& GetOvikFunctions() {
  static const OvikFunctions* functions = [] {
    auto* f = new OvikFunctions();
    // Only the library start-up extracted; never one found by bare name.
    if (void* m = g_ovik_module) {
      f->track_event2 = reinterpret_cast<OvikTrackEvent2Fn>(platform::ModuleSymbol(m, "trackEvent2"));
      f->initialize2 = reinterpret_cast<OvikInitialize2Fn>(platform::ModuleSymbol(m, "initialize2"));
      f->finish = reinterpret_cast<OvikFinishFn>(platform::ModuleSymbol(m, "finish"));
      f->get_uniqe_device_id =
          reinterpret_cast<OvikDeviceIdFn>(platform::ModuleSymbol(m, "getUniqeDeviceID"));
      f->get_device_id = reinterpret_cast<OvikDeviceIdFn>(platform::ModuleSymbol(m, "getDeviceID"));
    }
    return f;
  }();
  return *functions;
}

std::vector<uint8_t> BuildOvikInitBlock(const std::wstring& app_key, const std::wstring& version,
                                        const std::wstring& data_folder,
                                        const std::wstring& channel, bool* ok) {
  std::vector<uint8_t> block(kOvikInitBlockBytes, 0);
  *ok = platform::Utf16FromWide(data_folder).size() < kOvikDataFolderUnits;
  CopyField(&block, kOvikAppKeyOffset, kOvikShortTextUnits, app_key);
  CopyField(&block, kOvikVersionOffset, kOvikShortTextUnits, version);
  PutInt(&block, kOvikFlagOffset, 1);
  if (*ok) CopyField(&block, kOvikDataFolderOffset, kOvikDataFolderUnits, data_folder);
  CopyField(&block, kOvikChannelOffset, kOvikShortTextUnits, channel);
  PutInt(&block, kOvikModeOffset, 2);
  return block;
}

bool InitOvikAnalytics() {
  // A library may only be loaded by absolute path: no folder, no analytics.
  const std::wstring file = g_extraction_folder.empty() ? std::wstring() : g_extraction_folder + kOvikFileName;
  if (file.empty() || !ExtractDllResource(kOvikResourceId, file)) {
    TLOG_ERR(L"ovik 释放失败");
    return false;
  }
  g_ovik_module = LoadExtractedDll(kOvikResourceId, file);
  if (!g_ovik_module) {
    TLOG_ERR(L"ovik 模块加载失败");
    return false;
  }
  // A random private folder: a fixed name in the shared temporary folder
  // could be taken over by another user before we create it.
  std::string folder;
  bool fits = false;
  std::vector<uint8_t> block;
  if (platform::MakePrivateTempDir(kAnalyticsFolderPrefix, &folder)) {
    folder.pop_back();  // handed over without the trailing separator
    g_analytics_data_folder = Utf8ToWString(folder);
    block = BuildOvikInitBlock(kOvikAppKey, VersionText(), g_analytics_data_folder,
                               ReadChannelString(), &fits);
  }
  if (!fits) {
    TLOG_ERR(L"ovik 获取临时路径失败");
    if (!folder.empty()) platform::RemoveTreeNoFollow(folder);
    g_analytics_data_folder.clear();
    return false;
  }
  const OvikFunctions& ovik = GetOvikFunctions();
  int rc = ovik.initialize2 ? ovik.initialize2(0, block.data()) : 1;
  NoteAnalyticsEventSent();
  TLOG_INF(L"ovik LM_Initialize= %d", rc);
  return true;
}

bool IsAnalyticsReady() { return g_analytics_ready; }
void NoteAnalyticsEventSent() { g_analytics_busy_ms.store(platform::SteadyMs()); }
const std::wstring& GetAnalyticsDataFolder() { return g_analytics_data_folder; }

int TrovaneMain(const std::vector<std::wstring>& args, const StartupOptions& options) {
  if (!AcquireInstanceLock()) return 0;  // another Trovane runs: silently, before any log line
  CLogger::GetInstance()->Init(L"", options.log_file, CLogger::kDefaultMaxSize, 1, true);
  TLOG_INF(L"start");
  LogExeVersion();
  const std::wstring channel = ReadChannelString();
  if (!CheckChannelRule(channel, args)) {
    TLOG_ERR(L"特殊渠道校验不过");
  } else {
    g_extraction_folder = CreateExtractionFolder();
    // In place of delete-at-reboot: the folder goes at exit with what the
    // run carried into it, after the files themselves (logged each).
    if (!g_extraction_folder.empty()) platform::ScheduleTreeRemovalAtExit(WStringToUtf8(g_extraction_folder));
    g_analytics_ready = InitOvikAnalytics();
    if (options.run_main_window) options.run_main_window(ChooseWindowStart(channel));
    RunExitSteps(options);
  }
  TLOG_INF(L"end");
  return 0;
}
