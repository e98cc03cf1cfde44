// Start-up: everything Trovane does before its wizard window runs and after
// it has closed (single instance, log, channel rule, extraction folder,
// analytics library).
#ifndef INSTALLER_STARTUP_H_
#define INSTALLER_STARTUP_H_

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/standins/ovik/ovik_api.h"

constexpr wchar_t kInstanceMutexName[] = L"{C41F8A72-5E3D-4B19-8A06-E7D2B95C0F38}";
constexpr wchar_t kPreloadChannel[] = L"Preload_Orvenna_SMB";
constexpr wchar_t kChannelLaunchToken[] = L"62q";
constexpr wchar_t kPreloadHandoffToken[] = L"63q";
constexpr wchar_t kDefaultChannel[] = L"-";
constexpr wchar_t kChannelResourceType[] = L"CHANNEL";
constexpr int kChannelResourceId = 168;
constexpr wchar_t kDllResourceType[] = L"DLLS";
constexpr int kOvikResourceId = 130;
constexpr int kQuendixResourceId = 131;
constexpr wchar_t kOvikFileName[] = L"libovik.so";
constexpr wchar_t kOvikAppKey[] = L"TRVKEY774105";
constexpr wchar_t kLogFileName[] = L"AventroTrovane.log";
constexpr char kExtractionFolderPrefix[] = "cdx";
constexpr char kAnalyticsFolderPrefix[] = "ovik";
constexpr int kFinishWaitMs = 2000;

struct CommandLineOption {
  bool is_switch = false;  // true: the whole argument must equal the key
  bool found = false;
  bool on = false;
  std::wstring value;      // the rest of the argument for a prefix option
};
using OptionTable = std::map<std::wstring, CommandLineOption>;

// The recognised options: one switch, the channel launch token "62q".
OptionTable MakeOptionTable();
// Marks the options found in `args` (the arguments after the program name).
bool ParseCommandLine(const std::vector<std::wstring>& args, OptionTable* table);

// The channel resource's text, or "-" when it is missing or too short.
std::wstring ReadChannelString();
// True when Trovane may start: any channel but the preload one, or the preload
// channel with one argument that equals the launch token.
bool CheckChannelRule(const std::wstring& channel, const std::vector<std::wstring>& args);

// Where the wizard starts for a channel.
struct WindowStart {
  int start_page = 0;
  std::wstring handoff_token;
};
WindowStart ChooseWindowStart(const std::wstring& channel);

// The single-instance lock (flock on "<lock dir>/{C41F...}.lock"), held until
// the process ends. False when another Trovane holds it.
bool AcquireInstanceLock();

void LogExeVersion();

// A fresh private (0700) folder "<tmp>/cdxXXXXXX/"; empty on failure.
// TrovaneMain removes the one it makes at exit.
std::wstring CreateExtractionFolder();
// The folder made at start-up (with trailing '/'), or empty.
const std::wstring& GetExtractionFolder();

// Writes the carried library "DLLS/<id>" to `path`, checks it against the
// SHA-256 recorded when it was embedded, and schedules its removal at exit.
bool ExtractDllResource(int id, const std::wstring& path);
// Loads an extracted library by absolute path after checking its SHA-256
// again against the recorded one; null on any failure (logged).
void* LoadExtractedDll(int id, const std::wstring& path);

struct OvikFunctions {
  OvikTrackEvent2Fn track_event2 = nullptr;
  OvikInitialize2Fn initialize2 = nullptr;
  OvikFinishFn finish = nullptr;
  OvikDeviceIdFn get_uniqe_device_id = nullptr;
  OvikDeviceIdFn get_device_id = nullptr;
};
// Bound once from the library InitOvikAnalytics loaded; all null without it.
const OvikFunctions& GetOvikFunctions();
// Called after each event handed to the analytics library: its delivery
// time at exit counts from the last one.
void NoteAnalyticsEventSent();

// The 1808-byte initialisation block. Texts that do not fit their field are
// cut; `ok` is false when the data folder does not fit (never cut).
std::vector<uint8_t> BuildOvikInitBlock(const std::wstring& app_key, const std::wstring& version,
                                        const std::wstring& data_folder,
                                        const std::wstring& channel, bool* ok);

// Extracts, loads and initialises the analytics library.
bool InitOvikAnalytics();
bool IsAnalyticsReady();
const std::wstring& GetAnalyticsDataFolder();

struct StartupOptions {
  std::wstring log_file = kLogFileName;
  int finish_wait_ms = kFinishWaitMs;
  // Creates the wizard window for `start` and runs it until it is destroyed.
  std::function<void(const WindowStart& start)> run_main_window;
};

// The whole program; returns 0 on every path.
int TrovaneMain(const std::vector<std::wstring>& args, const StartupOptions& options);

#endif  // INSTALLER_STARTUP_H_
