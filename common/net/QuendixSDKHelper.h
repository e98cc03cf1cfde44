// CQuendixSDKHelper: the one-time CDN-switch decision of a run and the
// binding of the Quendix library it may lead to.
//
// The decision runs once, on the UI thread before the wizard shows, in this
// order: the product family's global switch, the developer override, the
// server's configuration, the two ratio draws, then (when Quendix is drawn or
// forced) loading, binding and opening the library. Its result 0 puts the
// downloads on the Quendix road; any other result sends them down the direct
// road. Afterwards the instance is only read (RewriteUrl, SetKeyValue and the
// report run on the download worker).
//
// The library is loaded only through the injected loader, which start-up
// gives the hash-checked loading of the extracted library by absolute path.
// It is never unloaded and zq_close_sdk is never called.
#ifndef COMMON_NET_QUENDIXSDKHELPER_H_
#define COMMON_NET_QUENDIXSDKHELPER_H_

#include <cstdint>
#include <functional>
#include <string>

#include "common/net/ZelmQuenvoHelper.h"

// The six exports, as the library declares them.
using ZqOpenSdkFn = int (*)(const char* device_id);
using ZqCloseSdkFn = int (*)();
using ZqRewriteUrlFn = int (*)(const char* url, char* buf, size_t buf_size, int mode);
using ZqSetLogLevelFn = int (*)(int level);
using ZqSetKeyValueFn = int (*)(const char* url, int key, int64_t value);
using ZqSetConfigPathFn = int (*)(const char* path);

// Rewrite mode of whole-file downloads, the output buffer, and the key that
// sets the buffer limit of such downloads.
constexpr int kZqModeDownload = 2;
constexpr size_t kZqRewriteBufferBytes = 2048;
constexpr int kZqKeyDownloadBufferLimit = 15;
constexpr int kZqDebugLogLevel = 4;
// After zq_open_sdk the library gets this long to settle.
constexpr int kZqOpenSettleMs = 2000;

// A uniform draw in [0, bound); bound > 0.
using RandomBelowFn = std::function<int(int bound)>;
// True when `ratio` of `count` is sampled: both above 0 and draw < ratio, so
// exactly ratio/count of the draws (every draw once ratio >= count).
bool DrawSample(int ratio, int count, const RandomBelowFn& random_below);

class CQuendixSDKHelper {
 public:
  struct Deps {
    // Loads the library at an absolute path; null on any failure.
    std::function<void*(const std::wstring& path)> load_module;
    std::function<void*(void* module, const char* name)> symbol;
    std::function<bool()> quenvo_allowed;  // the global switch
    RandomBelowFn random_below;
    std::function<void(int ms)> sleep_ms;
  };
  // Loader refusing everything (start-up installs the real one), dlsym,
  // IsQuenvoDownloadAllowed, a seeded mt19937, a real sleep.
  static Deps DefaultDeps();

  // The process-wide instance (never destroyed).
  static CQuendixSDKHelper* GetInstance();

  CQuendixSDKHelper();
  explicit CQuendixSDKHelper(Deps deps);

  // Start-up: how the library may be loaded. Before the decision only.
  void set_load_module(std::function<void*(const std::wstring& path)> load) { deps_.load_module = std::move(load); }

  // The whole decision (uncached here; SetupQuendixCdn caches it per process).
  int Setup(const std::string& product_key, const std::string& channel, const std::string& version,
            const std::wstring& dll_path, const std::wstring& config_folder);
  // Runs once; later calls return the stored switch result.
  int LoadCdnSwitch(const std::wstring& config_url, const std::string& channel, const std::string& version,
                    const std::wstring& dll_path, const std::wstring& config_folder);
  // Channel and version from the installed product; no library path.
  int LoadCdnSwitchNoParams(const std::wstring& config_url);
  int BindSdk(const std::wstring& dll_path, const std::wstring& config_folder);

  // The URL libcurl should fetch, or empty when Quendix gives none.
  std::wstring RewriteUrl(const std::wstring& url) const;
  // zq_set_key_value, or kCdnExportMissing when it is not bound.
  int SetKeyValue(const std::string& url, int key, int64_t value) const;

  // The decision's outcome (read by the dispatcher and the report).
  int switch_result() const { return switch_result_; }
  bool quendix_cdn_on() const { return quendix_cdn_on_; }
  bool report_on() const { return report_on_; }
  bool forced() const { return forced_; }
  bool quenvo_allowed() const { return quenvo_allowed_; }
  const std::string& channel() const { return channel_; }
  const std::string& version() const { return version_; }
  const CdnSwitchConfig& config() const { return config_; }
  bool bound() const { return rewrite_url_ != nullptr; }
  // GETs the last decision sent (tests, log).
  int config_requests() const { return config_requests_; }

 private:
  // Applies a "cdn_wsitch" value; other values change nothing.
  void ApplyOverride(const std::string& value);

  Deps deps_;
  CdnSwitchConfig config_;
  int switch_result_ = kCdnSwitchNotRun;
  bool quendix_cdn_on_ = false;
  bool report_on_ = false;
  bool forced_ = false;
  bool quenvo_allowed_ = true;
  int config_requests_ = 0;
  std::string channel_;
  std::string version_;
  void* module_ = nullptr;  // Never unloaded; Quendix runs until the process ends.
  ZqOpenSdkFn open_sdk_ = nullptr;
  ZqCloseSdkFn close_sdk_ = nullptr;  // bound, never called
  ZqRewriteUrlFn rewrite_url_ = nullptr;
  ZqSetLogLevelFn set_log_level_ = nullptr;
  ZqSetKeyValueFn set_key_value_ = nullptr;
  ZqSetConfigPathFn set_config_path_ = nullptr;
};

// The process-wide decision: the first call's result, cached.
int SetupQuendixCdn(const std::string& product_key, const std::string& channel, const std::string& version,
                    const std::wstring& dll_path, const std::wstring& config_folder);
// True once the process-wide decision returned 0 (the Quendix road).
bool CdnSwitchReady();
void SetCdnSwitchReady(bool ready);

#endif  // COMMON_NET_QUENDIXSDKHELPER_H_
