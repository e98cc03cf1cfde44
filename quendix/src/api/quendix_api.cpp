// The exported C interface. Every export but zq_get_version and
// zq_get_str_value serialises on the API mutex; none lets an exception reach
// the C host.
#include "quendix/src/api/quendix_api.h"

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "quendix/netlib/base/string_utils.h"
#include "quendix/netlib/base/worker_threads.h"
#include "quendix/netlib/log/logger.h"
#include "quendix/src/core/application.h"
#include "quendix/src/core/base/context.h"
#include "quendix/src/core/base/exception_guard.h"
#include "quendix/src/core/base/platform_hooks.h"
#include "quendix/src/core/config/config.h"
#include "quendix/src/core/config/local_paths.h"
#include "quendix/src/core/config/platform.h"
#include "quendix/src/core/proxy/proxy_manager.h"
#include "quendix/src/core/proxy/rewrite_params.h"

namespace {

constexpr char kTag[] = "[API]";
constexpr char kLoggerName[] = "rurud";
constexpr char kBlanks[] = " \t\n\v\f\r";

std::mutex& ApiMutex() {
  static std::mutex mutex;
  return mutex;
}

// Null while closed; read and written under the API mutex only.
zq::Application* g_application = nullptr;

// A host may return from main with the library open (the wizard does): the
// network thread would go on using OpenSSL and the library's state while
// exit frees them, so exit stops it first.
void StopAtExit() {
  std::unique_lock<std::mutex> lock(ApiMutex(), std::defer_lock);
  // A host thread stuck inside an export holds the mutex: exit goes on.
  const auto give_up =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(zq::Application::kExitStopTimeoutMs);
  while (!lock.try_lock()) {
    if (std::chrono::steady_clock::now() >= give_up) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (g_application != nullptr) g_application->StopAtExit(zq::Application::kExitStopTimeoutMs);
}

// Once the first open initialised OpenSSL, so the hook runs before its
// exit clean-up.
void StopAtExitOnce() {
  static std::once_flag once;
  std::call_once(once, [] { zq::WorkerThreads::BeforeExitWait(&StopAtExit); });
}

// Result of an export whose body threw: the library state is unknown to the
// host, which treats it like a start failure.
constexpr int kExportThrew = kZqStartFailed;

template <typename Fn>
int Guarded(Fn&& fn) {
  int result = kExportThrew;
  zq::RunGuarded(kTag, [&] { result = fn(); });
  return result;
}

// The Context's ProxyManager, or the export code that says why there is none.
int FindProxy(zq::ProxyManager** out) {
  zq::Context* context = g_application->GetContext();
  if (context == nullptr || !context->proxy_manager_) return kZqNotOpen;
  *out = context->proxy_manager_.get();
  return kZqOk;
}

// The front of the per-URL exports, under the API mutex (so a concurrent
// zq_close_sdk cannot free the Application or ProxyManager meanwhile): not
// open, then a null url, then no proxy manager; fn gets the manager.
template <typename Fn>
int OnProxy(const char* url, Fn&& fn) {
  std::lock_guard<std::mutex> lock(ApiMutex());
  if (g_application == nullptr) return kZqNotOpen;
  if (url == nullptr) return kZqBadArgument;
  zq::ProxyManager* proxy = nullptr;
  if (int code = FindProxy(&proxy)) return code;
  return fn(proxy);
}

// The same for a value queued to the network thread through the Context; a
// missing value is refused after the url, rather than read.
template <typename Fn>
int OnContext(const char* url, bool value_missing, Fn&& fn) {
  std::lock_guard<std::mutex> lock(ApiMutex());
  if (g_application == nullptr) return kZqNotOpen;
  if (url == nullptr || value_missing) return kZqBadArgument;
  zq::Context* context = g_application->GetContext();
  if (context == nullptr) return kZqNotOpen;
  fn(context);
  return kZqOk;
}

int Rewrite(const char* url, char* buf, size_t buf_size, const zq::RewriteParams& params) {
  std::lock_guard<std::mutex> lock(ApiMutex());
  if (g_application == nullptr) return kZqNotOpen;
  if (url == nullptr || buf == nullptr || buf_size == 0) return kZqBadArgument;
  zq::ProxyManager* proxy = nullptr;
  if (int code = FindProxy(&proxy)) return code;
  std::string text = url;
  int result = proxy->RewriteUrl(&text, params);
  if (result != 0) return result;
  if (text.size() > buf_size - 1) return kZqBufferTooSmall;
  memcpy(buf, text.c_str(), text.size() + 1);
  return kZqOk;
}

}  // namespace

extern "C" {

int zq_open_sdk(const char* device_id) {
  return Guarded([&] {
    std::lock_guard<std::mutex> lock(ApiMutex());
    lm::SetName(kLoggerName);
    if (g_application != nullptr) return static_cast<int>(kZqAlreadyOpen);
    g_application = new zq::Application();
    if (device_id != nullptr) zq::Application::SetDeviceId(device_id);
    int result = g_application->Open();
    if (result != 0) {
      delete g_application;
      g_application = nullptr;
      return result;
    }
    StopAtExitOnce();
    return result;
  });
}

int zq_close_sdk(void) {
  return Guarded([&] {
    std::lock_guard<std::mutex> lock(ApiMutex());
    if (g_application == nullptr) return static_cast<int>(kZqNotOpenAtClose);
    if (LocalStaticConfig<zq::Config>::Instance().HostView()->EnableCloseSdk) {
      g_application->Close();
      delete g_application;
      g_application = nullptr;
    }
    return static_cast<int>(kZqOk);
  });
}

int zq_rewrite_url(const char* url, char* buf, size_t buf_size, int mode) {
  return Guarded([&] {
    zq::RewriteParams params;
    params.mode = mode;
    return Rewrite(url, buf, buf_size, params);
  });
}

int zq_rewrite_url_ex(const char* url, char* buf, size_t buf_size, int mode, int a, int b) {
  return Guarded([&] {
    zq::RewriteParams params;
    params.mode = mode;
    params.a = a;
    params.b = b;
    return Rewrite(url, buf, buf_size, params);
  });
}

int zq_rewrite_url_compact_parms(const char* url, char* buf, size_t buf_size,
                                 const struct zq_rewrite_parms* record) {
  return Guarded([&] {
    {
      std::lock_guard<std::mutex> lock(ApiMutex());
      if (g_application == nullptr) return static_cast<int>(kZqNotOpen);
      // Rejected like every other null argument rather than dereferenced.
      if (record == nullptr) return static_cast<int>(kZqBadArgument);
    }
    zq::RewriteParams params;
    params.mode = record->mode;
    params.range_size = record->range_size;
    params.file_size = record->file_size;
    params.text.assign(record->text, strnlen(record->text, sizeof(record->text)));
    params.p2pmfc = record->p2pmfc;
    return Rewrite(url, buf, buf_size, params);
  });
}

int zq_get_info(const char* url, char* buf, size_t buf_size) {
  return Guarded([&] {
    std::lock_guard<std::mutex> lock(ApiMutex());
    if (g_application == nullptr) return static_cast<int>(kZqNotOpen);
    if (buf == nullptr || buf_size == 0) return static_cast<int>(kZqBadArgument);
    // A null url is rejected rather than read.
    if (url == nullptr) return static_cast<int>(kZqBadArgument);
    zq::ProxyManager* proxy = nullptr;
    if (int code = FindProxy(&proxy)) return code;
    // A text that does not fit stays in the library for a call with a larger
    // buffer; reading it here would drop the task's counters.
    bool too_large = false;
    std::string text = proxy->GetInfo(url, buf_size - 1, &too_large);
    memcpy(buf, text.c_str(), text.size() + 1);
    return static_cast<int>(too_large ? kZqBufferTooSmall : kZqOk);
  });
}

int zq_get_sdk_fd(void) {
  return Guarded([&] {
    std::lock_guard<std::mutex> lock(ApiMutex());
    return 0;
  });
}

int zq_get_sdk_port(void) {
  return Guarded([&] {
    std::lock_guard<std::mutex> lock(ApiMutex());
    return 0;
  });
}

int zq_get_str_value(const char* url, int key, char* buf, size_t buf_size) { return 0; }

const char* zq_get_version(void) {
  const char* version = zq::Platform::kBuildTag;
  zq::RunGuarded(kTag, [&] { version = zq::Platform::Instance().GetVersionCString(); });
  return version;
}

int zq_network_changed(int type) {
  return Guarded([&] {
    std::lock_guard<std::mutex> lock(ApiMutex());
    if (g_application != nullptr) g_application->NetworkChanged(type);
    return static_cast<int>(kZqOk);
  });
}

int zq_set_cdn_ip(const char* domain, const char* ips) {
  return Guarded([&] {
    std::lock_guard<std::mutex> lock(ApiMutex());
    if (g_application == nullptr) return static_cast<int>(kZqNotOpen);
    if (domain == nullptr || ips == nullptr) return static_cast<int>(kZqBadArgument);
    std::string list = ips;
    size_t start = 0;
    while (start <= list.size()) {
      size_t bar = list.find('|', start);
      if (bar == std::string::npos) bar = list.size();
      if (bar > start) g_application->SetCdnIp(domain, list.substr(start, bar - start));
      start = bar + 1;
    }
    return static_cast<int>(kZqOk);
  });
}

int zq_set_config_path(const char* path) {
  return Guarded([&] {
    std::lock_guard<std::mutex> lock(ApiMutex());
    lm::SetName(kLoggerName);
    if (path == nullptr) return static_cast<int>(kZqBlankPath);
    std::string trimmed = zq::Trim(path, kBlanks);
    if (trimmed.empty()) return static_cast<int>(kZqBlankPath);
    if (g_application != nullptr) return static_cast<int>(kZqAlreadyOpen);
    zq::LocalPaths::SetConfigPath(trimmed);
    zq::LocalPaths::SetReportPath();
    return static_cast<int>(kZqOk);
  });
}

int zq_set_ip_source(const char* source) {
  return Guarded([&] {
    std::lock_guard<std::mutex> lock(ApiMutex());
    if (source == nullptr) return static_cast<int>(kZqBadArgument);
    if (g_application == nullptr) return static_cast<int>(kZqNotOpen);
    g_application->SetIpSource(source);
    return static_cast<int>(kZqOk);
  });
}

int zq_set_key_value(const char* url, int key, int64_t value) {
  return Guarded([&] {
    return OnContext(url, false,
                     [&](zq::Context* context) { context->QueueUiValue(url, static_cast<uint32_t>(key), value); });
  });
}

int zq_set_log_level(int level) {
  return Guarded([&] {
    std::lock_guard<std::mutex> lock(ApiMutex());
    if (zq::PlatformHooks::GetFixedLogLevel() < 0) lm::SetLevel(level);
    return static_cast<int>(kZqOk);
  });
}

int zq_set_preload_url(const char* url, int64_t start, int64_t end) {
  return Guarded([&] {
    if (start < 0 || end < -1 || (end > 0 && end < start)) return static_cast<int>(kZqBadArgument);
    return OnProxy(url, [&](zq::ProxyManager* proxy) { return proxy->PreloadUrl(url, start, end); });
  });
}

int zq_set_str_value(const char* url, int key, const char* value) {
  return Guarded([&] {
    return OnContext(url, value == nullptr,
                     [&](zq::Context* context) { context->QueueUiString(url, static_cast<uint32_t>(key), value); });
  });
}

int zq_set_url_played(const char* url) {
  return Guarded([&] {
    return OnProxy(url, [&](zq::ProxyManager* proxy) {
      proxy->SetUrlPlayed(url);
      return static_cast<int>(kZqOk);
    });
  });
}

int zq_stop_task(const char* url) {
  return Guarded([&] { return OnProxy(url, [&](zq::ProxyManager* proxy) { return proxy->StopTask(url); }); });
}

}  // extern "C"
