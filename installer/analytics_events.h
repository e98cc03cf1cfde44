// The wizard's analytics events DL0001..DL0008, sent through the analytics
// library's "trackEvent2". Every event starts with the identity block, the
// pair ("caldrixid_info", compact JSON + "\n") describing the user and the
// machine; it is rebuilt (and the registry read again) for every event.
//
// Events are sent from the UI thread only: the window calls AnalyticsEvents
// itself (WizardStages::analytics()).
#ifndef INSTALLER_ANALYTICS_EVENTS_H_
#define INSTALLER_ANALYTICS_EVENTS_H_

#include <cstdint>
#include <functional>
#include <string>

#include "platform/standins/ovik/ovik_api.h"

// Event ids.
constexpr wchar_t kEventShow[] = L"DL0001";           // "show": page 0 entered
constexpr wchar_t kEventInstallClick[] = L"DL0002";   // "click": "ok0"
constexpr wchar_t kEventCheckResult[] = L"DL0003";    // "report": check stage
constexpr wchar_t kEventDownloadResult[] = L"DL0004"; // "report": download stage
constexpr wchar_t kEventInstallResult[] = L"DL0005";  // "report": install stage
constexpr wchar_t kEventStartClick[] = L"DL0006";     // "click": "ok5"
constexpr wchar_t kEventCloseClick[] = L"DL0007";     // "click": a close button
constexpr wchar_t kEventRetryClick[] = L"DL0008";     // "click": a retry button

// Event kinds.
constexpr wchar_t kKindShow[] = L"show";
constexpr wchar_t kKindClick[] = L"click";
constexpr wchar_t kKindReport[] = L"report";
// Sent when the caller passes no kind.
constexpr wchar_t kDefaultKind[] = L"ZELM";

constexpr wchar_t kIdentityKey[] = L"caldrixid_info";
constexpr wchar_t kResultKey[] = L"result";
constexpr wchar_t kSourceKey[] = L"source";
constexpr wchar_t kTypeKey[] = L"type";
// Close-click sources.
constexpr wchar_t kSourceHomePage[] = L"home_page";      // "btnClose0"
constexpr wchar_t kSourceResultPage[] = L"result_page";  // "btnClose5".."btnClose13"

// Registry: value "loginuid" under the product's key, the test groups under
// its sub-key "test_type".
constexpr wchar_t kLoginUidValue[] = L"loginuid";
constexpr wchar_t kTestTypeSubKey[] = L"test_type";
// Below this much memory (KiB, 16 GiB) a machine is always "lite".
constexpr uint64_t kFullDeviceMinMemoryKiB = 16777216;
// Appended directly to the install folder to find the Havrel module.
constexpr wchar_t kHavrelVersionFile[] = L"Modules/Havrel/version.json";

// What the identity block says; texts are UTF-8.
struct IdentityFacts {
  bool has_login_uid = false;  // the "caldrixid" member is written only when set
  std::string login_uid;
  std::string test_model;      // "test_type" item "model"
  std::string test_memory;     // "test_type" item "memory"
  std::string test_home_card;  // "test_type" item "home_card"
  bool is_lite_device = true;
};

// Compact JSON (keys in byte order, UTF-8 kept as it is) with a final "\n".
std::string BuildIdentityBlock(const IdentityFacts& facts);
// {"reason":"...","status":1|0}, no final line feed.
std::string BuildStageResult(bool success, const std::string& reason);

// The product's value `name` under HKEY_CURRENT_USER
// "SOFTWARE\Caldrix\Aventro\<sub_key>" (the session user's part).
bool ReadAppRegValue(const std::wstring& name, std::wstring* out, const std::wstring& sub_key);
bool ReadLoginUid(std::wstring* out);
// The install folder + "Modules/Havrel/version.json" exists.
bool IsHavrelInstalled();
// Not lite only with at least 16 GiB, the Havrel module and the maker's BIOS.
bool ComputeIsLiteDevice(bool memory_known, uint64_t memory_kib, bool havrel_installed,
                         bool caldrix_bios);
// The live machine's answer, computed once per process.
bool IsLiteDevice();
// Registry reads now, IsLiteDevice as computed once.
IdentityFacts ReadIdentityFacts();
// Registry reads now, with a given lite flag.
IdentityFacts ReadIdentityFacts(bool is_lite_device);

// "trackEvent2" of the analytics library (or a recorder in tests).
using TrackEvent2Function = std::function<int(const wchar_t* kind, const wchar_t* event_id, const wchar_t* label,
                                              int32_t value, int32_t pair_count, const OvikPair* pairs)>;

// Where events go.
struct AnalyticsTarget {
  TrackEvent2Function track_event2;          // empty: events are dropped (result 1)
  std::function<bool()> ready;               // the library was initialised
  std::function<IdentityFacts()> identity;   // empty: ReadIdentityFacts
};

class AnalyticsEvents {
 public:
  explicit AnalyticsEvents(AnalyticsTarget target);

  // The library's result, or 1 when "trackEvent2" is not bound. The identity
  // pair goes first, then the caller's pairs.
  int TrackEvent(const wchar_t* kind, const wchar_t* event_id, const wchar_t* label, int32_t value,
                 int64_t pair_count, const OvikPair* pairs);

  // Only when analytics is ready.
  void ReportShow();          // DL0001
  void ReportInstallClick();  // DL0002
  void ReportStartClick();    // DL0006
  void ReportCheckResult(bool success, const std::string& reason);     // DL0003
  void ReportDownloadResult(bool success, const std::string& reason);  // DL0004
  void ReportInstallResult(bool success, const std::string& reason);   // DL0005
  // Whenever "trackEvent2" is bound.
  void ReportCloseClick(const std::wstring& source);  // DL0007
  void ReportRetryClick(int type);                    // DL0008

  bool ready() const { return target_.ready && target_.ready(); }

 private:
  void ReportStage(const wchar_t* event_id, bool success, const std::string& reason);

  AnalyticsTarget target_;
};

// Bound to the library start-up loaded (GetOvikFunctions, IsAnalyticsReady).
// The wizard's events go straight to it; nothing forwards them.
AnalyticsEvents& DefaultAnalyticsEvents();

#endif  // INSTALLER_ANALYTICS_EVENTS_H_
