/*
 * Decides once whether downloads go through the Quendix library and binds that library when they
 * do. Setup collects the global switch, the local override and the request URL; LoadCdnSwitch
 * turns them into a stored result and two sampling flags; BindSdk fills the function pointers that
 * RewriteUrl and SetKeyValue call later. The pointers double as state: while rewrite_url_ is null
 * nothing is rewritten, whatever else was bound. A real loader has to be installed before Setup,
 * because the default one returns null.
 */
#include "common/net/QuendixSDKHelper.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "common/AppHelper.h"
#include "common/FileUtils.h"
#include "common/logger.h"
#include "platform/config_ini.h"
#include "platform/file_checks.h"
#include "platform/shared_module.h"

namespace {

// Separate from the cached decision: SetupQuendixCdn does not touch it, so it stays false until
// SetCdnSwitchReady is called.
std::atomic<bool> g_cdn_switch_ready{false};

}  // namespace

bool DrawSample(int ratio, int count, const RandomBelowFn& random_below) {
  // With a ratio or count of 0 or less no draw is consumed, and random_below never sees an invalid
  // bound. With ratio 30 and count 100, draws 0 to 29 return true and 30 to 99 false.
  if (ratio <= 0 || count <= 0) return false;
  // draw < ratio holds for exactly `ratio` of the `count` values 0..count-1.
  return random_below(count) < ratio;
}

CQuendixSDKHelper::Deps CQuendixSDKHelper::DefaultDeps() {
  Deps d;
  // Nothing is loaded until start-up hands over its hash-checked loader.
  d.load_module = [](const std::wstring&) -> void* { return nullptr; };
  d.symbol = [](void* module, const char* name) { return platform::ModuleSymbol(module, name); };
  d.quenvo_allowed = [] { return IsQuenvoDownloadAllowed(); };
  // Shared because std::function copies its target: copies of the Deps then advance one generator
  // instead of each replaying the same sequence.
  auto engine = std::make_shared<std::mt19937>(std::random_device{}());
  // The distribution includes both ends, hence bound - 1: a bound of 100 yields 0 to 99.
  d.random_below = [engine](int bound) { return std::uniform_int_distribution<int>(0, bound - 1)(*engine); };
  d.sleep_ms = [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
  return d;
}

CQuendixSDKHelper* CQuendixSDKHelper::GetInstance() {
  static std::recursive_mutex mu;
  static std::atomic<CQuendixSDKHelper*> instance{nullptr};
  CQuendixSDKHelper* p = instance.load(std::memory_order_acquire);
  if (p) return p;
  std::lock_guard<std::recursive_mutex> lock(mu);
  // Checked again under the lock, since another thread may have created the instance while this
  // one waited. The release store below pairs with the acquire load above, so whoever sees the
  // pointer also sees the finished object.
  p = instance.load(std::memory_order_relaxed);
  if (!p) {
    p = new CQuendixSDKHelper();
    instance.store(p, std::memory_order_release);
  }
  return p;
}

CQuendixSDKHelper::CQuendixSDKHelper() : CQuendixSDKHelper(DefaultDeps()) {}

// Injected Deps may leave load_module, quenvo_allowed and sleep_ms empty, as each is tested before
// use. symbol and random_below are called directly, so they must be set if their step is reached.
CQuendixSDKHelper::CQuendixSDKHelper(Deps deps) : deps_(std::move(deps)) {}

void CQuendixSDKHelper::ApplyOverride(const std::string& value) {
  if (value.empty()) return;
  TLOG_INF(L"SetRewriteCDN = %S", value.c_str());
  // Both recognised values set forced_, which makes LoadCdnSwitch skip the request and the draws,
  // so the flags chosen here stand.
  if (value == kCdnTypeQuendix) {
    quendix_cdn_on_ = true;
    report_on_ = true;
    forced_ = true;
  } else if (value == kCdnTypeOrigin) {
    quendix_cdn_on_ = false;
    report_on_ = true;
    forced_ = true;
  }
}

int CQuendixSDKHelper::Setup(const std::string& product_key, const std::string& channel,
                             const std::string& version, const std::wstring& dll_path,
                             const std::wstring& config_folder) {
  // A missing callback counts as allowed. A refusal returns before LoadCdnSwitch, so
  // switch_result_ stays kCdnSwitchNotRun; ReportCdnResult therefore tests quenvo_allowed first.
  quenvo_allowed_ = !deps_.quenvo_allowed || deps_.quenvo_allowed();
  if (!quenvo_allowed_) return kCdnSwitchForbidden;
  const std::wstring url = GetCdnSwitchConfigUrl(product_key);
  std::string value = platform::ConfigIniReadString("config", kSettingCdnSwitch, "");
  if (value.size() > kMaxCdnSwitchSettingChars) value.resize(kMaxCdnSwitchSettingChars);
  ApplyOverride(value);
  if (!channel.empty() || !version.empty()) {
    return LoadCdnSwitch(url, channel, version, dll_path, config_folder);
  }
  // Channel and version are both empty here. They are read from the installed product only if the
  // folder is missing too; otherwise the request goes out with both empty.
  if (config_folder.empty()) return LoadCdnSwitchNoParams(url);
  return LoadCdnSwitch(url, channel, version, dll_path, config_folder);
}

int CQuendixSDKHelper::LoadCdnSwitch(const std::wstring& config_url, const std::string& channel,
                                     const std::string& version, const std::wstring& dll_path,
                                     const std::wstring& config_folder) {
  // A stored failure ends later calls here as well, so a failed fetch is not repeated and the
  // library is not opened twice.
  if (switch_result_ != kCdnSwitchNotRun) return switch_result_;
  channel_ = channel;
  version_ = version;
  if (forced_) {
    // The override decided: no request, the ratios stay 0.
    switch_result_ = kCdnSwitchOk;
  } else {
    switch_result_ = FetchCdnSwitchConfig(BuildCdnSwitchRequestUrl(config_url, channel, version), &config_,
                                          &config_requests_);
  }
  if (switch_result_ == kCdnSwitchOk && !forced_) {
    // Report first, then Quendix: the order of the draws is part of the sampling.
    report_on_ = DrawSample(config_.report_ratio, config_.report_count, deps_.random_below);
    quendix_cdn_on_ = DrawSample(config_.zq_cdn_ratio, config_.zq_cdn_count, deps_.random_below);
  }
  // The binding's result replaces the fetch's, so a missing library or export becomes the stored
  // outcome while quendix_cdn_on_ stays true.
  if (switch_result_ == kCdnSwitchOk && quendix_cdn_on_) switch_result_ = BindSdk(dll_path, config_folder);
  return switch_result_;
}

int CQuendixSDKHelper::LoadCdnSwitchNoParams(const std::wstring& config_url) {
  AppHelper::CGlobalAppHelper* app = AppHelper::CGlobalAppHelper::GetInstance();
  const std::string channel = app->GetData32CfgValue("channel", L"");
  const std::string version = WStringToUtf8(app->GetDisplayVersion());
  // The empty library path makes BindSdk answer kCdnDllMissing if Quendix is drawn or forced on
  // this route.
  return LoadCdnSwitch(config_url, channel, version, L"", L"");
}

int CQuendixSDKHelper::BindSdk(const std::wstring& dll_path, const std::wstring& config_folder) {
  // Only the library start-up extracted, by its absolute path: never one
  // found beside the program, in the product's folder or by a bare name.
  if (dll_path.empty() || dll_path[0] != L'/' || !platform::IsRegularFile(dll_path)) {
    TLOG_ERR(L"quendix library missing: %s", dll_path.c_str());
    return kCdnDllMissing;
  }
  void* module = deps_.load_module ? deps_.load_module(dll_path) : nullptr;
  if (module == nullptr) {
    TLOG_ERR(L"quendix library not loaded: %s", dll_path.c_str());
    return kCdnLoadFailed;
  }
  module_ = module;
  open_sdk_ = reinterpret_cast<ZqOpenSdkFn>(deps_.symbol(module, "zq_open_sdk"));
  close_sdk_ = reinterpret_cast<ZqCloseSdkFn>(deps_.symbol(module, "zq_close_sdk"));
  rewrite_url_ = reinterpret_cast<ZqRewriteUrlFn>(deps_.symbol(module, "zq_rewrite_url"));
  set_log_level_ = reinterpret_cast<ZqSetLogLevelFn>(deps_.symbol(module, "zq_set_log_level"));
  set_key_value_ = reinterpret_cast<ZqSetKeyValueFn>(deps_.symbol(module, "zq_set_key_value"));
  set_config_path_ = reinterpret_cast<ZqSetConfigPathFn>(deps_.symbol(module, "zq_set_config_path"));
  if (forced_ && set_log_level_) set_log_level_(kZqDebugLogLevel);
  // The log level and the folder are handed over before zq_open_sdk. Their exports and
  // zq_set_key_value are optional; the three tested next are not.
  if (set_config_path_ && platform::IsDirectory(config_folder)) {
    set_config_path_(WStringToAnsi(config_folder).c_str());
  }
  if (!open_sdk_ || !close_sdk_ || !rewrite_url_) {
    TLOG_ERR(L"quendix export missing");
    // Half a binding must not be used for rewrites.
    rewrite_url_ = nullptr;
    return kCdnExportMissing;
  }
  int result = open_sdk_(nullptr);
  TLOG_INF(L"(zq_open_sdk)launch");
  // The pause blocks the calling thread and comes before the result is tested, so a failed open
  // waits as well.
  if (deps_.sleep_ms) deps_.sleep_ms(kZqOpenSettleMs);
  if (result != 0) {
    TLOG_ERR(L"zq_open_sdk failed: %d", result);
    // Nothing is open: no rewrites either.
    rewrite_url_ = nullptr;
  }
  return result;
}

std::wstring CQuendixSDKHelper::RewriteUrl(const std::wstring& url) const {
  // Callers need one test only: an unbound library, a refused URL and an empty answer all come
  // back as an empty string.
  if (rewrite_url_ == nullptr) return {};
  const std::string utf8 = WStringToUtf8(url);
  std::vector<char> out(kZqRewriteBufferBytes, 0);
  if (rewrite_url_(utf8.c_str(), out.data(), out.size(), kZqModeDownload) != 0) return {};
  // The library promises a NUL within the buffer; do not rely on it.
  out.back() = '\0';
  return Utf8ToWString(std::string(out.data()));
}

int CQuendixSDKHelper::SetKeyValue(const std::string& url, int key, int64_t value) const {
  if (set_key_value_ == nullptr) return kCdnExportMissing;
  return set_key_value_(url.c_str(), key, value);
}

int SetupQuendixCdn(const std::string& product_key, const std::string& channel, const std::string& version,
                    const std::wstring& dll_path, const std::wstring& config_folder) {
  static std::mutex mu;
  static int cached = kCdnSwitchNotRun;
  // Held through the whole decision, so a second caller waits and then gets the first one's
  // result. The arguments of later calls are ignored.
  std::lock_guard<std::mutex> lock(mu);
  if (cached != kCdnSwitchNotRun) return cached;
  cached = CQuendixSDKHelper::GetInstance()->Setup(product_key, channel, version, dll_path, config_folder);
  return cached;
}

bool CdnSwitchReady() { return g_cdn_switch_ready.load(); }
void SetCdnSwitchReady(bool ready) { g_cdn_switch_ready.store(ready); }
