/*
 * Builds the wizard's analytics events and hands them to the bound send function. The Report
 * methods pick an event id, a kind and at most one pair, then go through TrackEvent, which gathers
 * IdentityFacts, turns them into the identity text and puts that pair before the caller's. By
 * default the facts come from fresh registry reads plus a lite flag that is worked out once and
 * kept. Start-up has to load the library before DefaultAnalyticsEvents is first called, because
 * the send function is looked up at that moment and kept.
 */
#include "installer/analytics_events.h"

#include <sys/stat.h>

#include <jsoncpp/json/json.h>

#include <memory>
#include <vector>

#include "common/AppHelper.h"
#include "common/FileUtils.h"
#include "common/SMbiosUtils.h"
#include "common/net/CompactJson.h"
#include "installer/startup.h"
#include "platform/file_checks.h"

namespace {

// The library takes a 32-bit count that includes the identity pair.
constexpr int64_t kMaxCallerPairs = INT32_MAX - 1;

}  // namespace

std::string BuildIdentityBlock(const IdentityFacts& facts) {
  Json::Value root(Json::objectValue);
  // An empty uid counts as no uid: the member is left out, not written as an empty text.
  if (facts.has_login_uid && !facts.login_uid.empty()) root["caldrixid"] = facts.login_uid;
  Json::Value tests(Json::arrayValue);
  const std::pair<const char*, const std::string*> items[] = {
      {"model", &facts.test_model}, {"memory", &facts.test_memory}, {"home_card", &facts.test_home_card}};
  for (const auto& item : items) {
    Json::Value entry(Json::objectValue);
    entry["id"] = item.first;
    entry["value"] = *item.second;
    tests.append(entry);
  }
  root["test_type"] = tests;
  root["window_mode"] = "";
  root["is_lite_device"] = facts.is_lite_device;
  return CompactJson(root) + "\n";
}

std::string BuildStageResult(bool success, const std::string& reason) {
  Json::Value result(Json::objectValue);
  result["status"] = success ? 1 : 0;
  // A reason passed with success is dropped: (true, "x") gives {"reason":"","status":1}, while
  // (false, "x") gives {"reason":"x","status":0}.
  result["reason"] = success ? std::string() : reason;
  return CompactJson(result);
}

bool ReadAppRegValue(const std::wstring& name, std::wstring* out, const std::wstring& sub_key) {
  const std::wstring path = AppHelper::CAppHelper::DynamicGetCurrentAppRegistryPath() + L"\\" + sub_key;
  return RegReadString(RegRoot::kCurrentUser, path, name, out, platform::kKeyRead);
}

bool ReadLoginUid(std::wstring* out) { return ReadAppRegValue(kLoginUidValue, out, L""); }

bool IsHavrelInstalled() {
  // Appended as stored: a folder without its trailing separator finds nothing.
  return platform::IsRegularFile(AppHelper::CGlobalAppHelper::GetInstance()->GetInstallLocation() + kHavrelVersionFile);
}

// With the module and the maker's BIOS, 16777216 KiB gives false (not lite) and 16777215 KiB gives
// true; unknown memory also gives true.
bool ComputeIsLiteDevice(bool memory_known, uint64_t memory_kib, bool havrel_installed,
                         bool caldrix_bios) {
  if (memory_known && memory_kib >= kFullDeviceMinMemoryKiB && havrel_installed) return !caldrix_bios;
  return true;
}

bool IsLiteDevice() {
  // The static keeps the first answer, so a Havrel module installed later in this run does not
  // change it.
  static const bool lite = [] {
    uint64_t kib = 0;
    bool known = SMbiosUtils::GetPhysicallyInstalledSystemMemory(&kib);
    // The other two facts are only asked for on a large machine.
    if (!known || kib < kFullDeviceMinMemoryKiB || !IsHavrelInstalled()) return true;
    return ComputeIsLiteDevice(known, kib, true, SMbiosUtils::IsCaldrixBios());
  }();
  return lite;
}

IdentityFacts ReadIdentityFacts() { return ReadIdentityFacts(IsLiteDevice()); }

IdentityFacts ReadIdentityFacts(bool is_lite_device) {
  IdentityFacts facts;
  std::wstring text;
  if (ReadLoginUid(&text) && !text.empty()) {
    facts.has_login_uid = true;
    facts.login_uid = WStringToUtf8(text);
  }
  const std::pair<const wchar_t*, std::string*> items[] = {
      {L"model", &facts.test_model}, {L"memory", &facts.test_memory}, {L"home_card", &facts.test_home_card}};
  for (const auto& item : items) {
    text.clear();
    // A value that cannot be read leaves its field empty; the other groups are still read.
    if (ReadAppRegValue(item.first, &text, kTestTypeSubKey)) *item.second = WStringToUtf8(text);
  }
  facts.is_lite_device = is_lite_device;
  return facts;
}

AnalyticsEvents::AnalyticsEvents(AnalyticsTarget target) : target_(std::move(target)) {}

int AnalyticsEvents::TrackEvent(const wchar_t* kind, const wchar_t* event_id, const wchar_t* label,
                                int32_t value, int64_t pair_count, const OvikPair* pairs) {
  // A count the array cannot back is taken as no pairs at all.
  if (pair_count < 0 || pair_count > kMaxCallerPairs || (pair_count > 0 && !pairs)) pair_count = 0;
  std::vector<OvikPair> all;
  all.reserve(static_cast<size_t>(pair_count) + 1);
  const IdentityFacts facts = target_.identity ? target_.identity() : ReadIdentityFacts();
  // Kept in a named local because the first pair is made from a pointer into this text, which must
  // stay valid until the send call returns.
  const std::wstring identity = Utf8ToWString(BuildIdentityBlock(facts));
  all.push_back({kIdentityKey, identity.c_str()});
  for (int64_t i = 0; i < pair_count; ++i) all.push_back(pairs[i]);
  // Checked after the identity is built, so an unbound target still asks for the facts.
  if (!target_.track_event2) return 1;
  // The cap above keeps the count within 32 bits: at most INT32_MAX - 1 caller pairs plus the
  // identity pair. event_id is passed on unchanged; it has no default as kind and label do.
  return target_.track_event2(kind ? kind : kDefaultKind, event_id, label ? label : L"", value,
                              static_cast<int32_t>(all.size()), all.data());
}

void AnalyticsEvents::ReportShow() {
  if (ready()) TrackEvent(kKindShow, kEventShow, nullptr, 0, 0, nullptr);
}

void AnalyticsEvents::ReportInstallClick() {
  if (ready()) TrackEvent(kKindClick, kEventInstallClick, nullptr, 0, 0, nullptr);
}

void AnalyticsEvents::ReportStartClick() {
  if (ready()) TrackEvent(kKindClick, kEventStartClick, nullptr, 0, 0, nullptr);
}

void AnalyticsEvents::ReportStage(const wchar_t* event_id, bool success, const std::string& reason) {
  if (!ready()) return;
  const std::wstring result = Utf8ToWString(BuildStageResult(success, reason));
  const OvikPair pair{kResultKey, result.c_str()};
  TrackEvent(kKindReport, event_id, nullptr, 0, 1, &pair);
}

void AnalyticsEvents::ReportCheckResult(bool success, const std::string& reason) {
  ReportStage(kEventCheckResult, success, reason);
}

void AnalyticsEvents::ReportDownloadResult(bool success, const std::string& reason) {
  ReportStage(kEventDownloadResult, success, reason);
}

void AnalyticsEvents::ReportInstallResult(bool success, const std::string& reason) {
  ReportStage(kEventInstallResult, success, reason);
}

void AnalyticsEvents::ReportCloseClick(const std::wstring& source) {
  const OvikPair pair{kSourceKey, source.c_str()};
  TrackEvent(kKindClick, kEventCloseClick, nullptr, 0, 1, &pair);
}

void AnalyticsEvents::ReportRetryClick(int type) {
  // Sent as decimal text: type 3 becomes the pair ("type", "3").
  const std::wstring text = std::to_wstring(type);
  const OvikPair pair{kTypeKey, text.c_str()};
  TrackEvent(kKindClick, kEventRetryClick, nullptr, 0, 1, &pair);
}

AnalyticsEvents& DefaultAnalyticsEvents() {
  // Allocated once and not deleted, so the reference stays usable while other statics are
  // destroyed at exit.
  static AnalyticsEvents* events = [] {
    AnalyticsTarget target;
    if (OvikTrackEvent2Fn fn = GetOvikFunctions().track_event2) {
      target.track_event2 = [fn](const wchar_t* kind, const wchar_t* id, const wchar_t* label, int32_t value,
                                 int32_t count, const OvikPair* pairs) {
        // The result is held so that the sent note comes after the library call; it is made
        // whatever the result is.
        const int rc = fn(kind, id, label, value, count, pairs);
        NoteAnalyticsEventSent();
        return rc;
      };
    }
    // Asked again at each check, unlike the function pointer, so initialisation that finishes
    // later is noticed.
    target.ready = [] { return IsAnalyticsReady(); };
    return new AnalyticsEvents(std::move(target));
  }();
  return *events;
}
