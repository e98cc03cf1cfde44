#include "quendix/src/core/application.h"

#include <event2/event.h>
#include <malloc.h>

#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <chrono>
#include <exception>
#include <string>
#include <system_error>

#include "quendix/netlib/base/address_utils.h"
#include "quendix/netlib/base/worker_threads.h"
#include "quendix/netlib/event/event_async.h"
#include "quendix/netlib/event/event_base.h"
#include "quendix/netlib/http/dns_manager.h"
#include "quendix/netlib/log/logger.h"
#include "quendix/src/core/base/context.h"
#include "quendix/src/core/base/exception_guard.h"
#include "quendix/src/core/base/platform_hooks.h"
#include "quendix/src/core/config/config_manager.h"
#include "quendix/src/core/config/platform.h"

namespace zq {
namespace {

constexpr size_t kHistoryLines = 500;
// Servers know this build family by these names and codes.
constexpr char kPlatformName[] = "win";
constexpr int kPlatformCode = 4;
constexpr char kPartnerName[] = "rv";
constexpr int kPartnerCode = 43;

// One history sink serves every opening of the library: the console reads the
// one it finds, and a sink per opening would pile up over many cycles.
void AddHistorySinkOnce() {
  static std::once_flag once;
  std::call_once(once, [] { lm::AddSinker(std::make_shared<lm::HistorySinker>(kHistoryLines)); });
}

// Freed memory stays with the allocator during a load and goes back once
// the proxy is idle (the last task's deletion trims). With the allocator's
// own thresholds, each freed buffer of a few hundred KiB at the top of the
// network thread's heap was handed back at once (a TLB flush on every core)
// and the next one faulted in fresh pages: a thousand downloads starting
// together stalled the loop for seconds, past the origin connect timers.
// Blocks up to 4 MiB come from the heap instead of their own mapping.
void SetAllocatorThresholdsOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    mallopt(M_MMAP_THRESHOLD, 4 << 20);
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
  });
}

// Disk reads and lookups the network thread left running end quickly; one
// stuck in the kernel is let go rather than holding the host's call.
void JoinWorkers() {
  size_t left = WorkerThreads::JoinAll(Application::kWorkerJoinTimeoutMs);
  if (left != 0) ZLOG(lm::kWarn, "[APP] %zu worker threads still running, not waited for", left);
}

std::string WordBits(uint32_t word) {
  std::string bits;
  for (int bit = 31; bit >= 0; --bit) bits.push_back((word >> bit) & 1u ? '1' : '0');
  return bits;
}

}  // namespace

Application::Application() {
  AddHistorySinkOnce();
  SetAllocatorThresholdsOnce();
  ZLOG(lm::kInfo, "[APP] CREATE");
  ZLOG(lm::kInfo, "[APP] platform name: '%s', platform code: %d", kPlatformName, kPlatformCode);
  ZLOG(lm::kInfo, "[APP] partner name: '%s', partner code: %d", kPartnerName, kPartnerCode);
  ZLOG(lm::kInfo, "[APP] arch: '%s'", "unknown");
  try {
    threads_.resize(kThreadCount);
    event_bases_.push_back(std::make_unique<EventBase>(0));
    contexts_ = std::make_unique<std::atomic<Context*>[]>(kThreadCount);
    contexts_[0].store(nullptr);
    owned_contexts_.resize(kThreadCount);
    user_events_.push_back(std::make_unique<EventAsync>());
    pending_cdn_ips_.resize(kThreadCount);
  } catch (const std::exception& e) {
    ZLOG(lm::kError, "[APP] Constructor exception: %s", e.what());
    constructor_failed_ = true;
  }
}

Application::~Application() {
  for (std::thread& thread : threads_) {
    // Open and Close join; this only guards against a thread left running.
    if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
  }
  ZLOG(lm::kInfo, "[APP] DELETE");
}

int Application::Open() {
  if (constructor_failed_) {
    ZLOG(lm::kError, "[APP] cannot open, constructor failed with exception");
    return kOpenStartFailed;
  }
  for (const auto& base : event_bases_) {
    if (base->base() == nullptr) {
      ZLOG(lm::kInfo, "[APP] sdk event init fail.");
      return kOpenNoEventBase;
    }
  }
  int32_t state = state_.load();
  if (state == kStarting || state == kRunning) return 0;
  int fixed_level = PlatformHooks::GetFixedLogLevel();
  if (fixed_level >= 0) lm::SetLevel(fixed_level);

  state_.store(kStarting);
  ZLOG(lm::kInfo, "[APP] sdk thread will start.");
  OPENSSL_init_ssl(0, nullptr);
  ZLOG(lm::kInfo, "[APP] InitOpenssl, ret:%d", 0);

  const int index = 0;
  {
    std::lock_guard<std::mutex> lock(start_mutex_);
    started_ = false;
    thread_ended_ = false;
  }
  start_result_.store(0);
  try {
    threads_[index] = std::thread(&Application::ThreadMain, this, index);
  } catch (const std::exception& e) {
    ZLOG(lm::kError, "[APP] thread exception: %s", e.what());
    state_.store(kStopped);
    return kOpenStartFailed;
  }

  std::unique_lock<std::mutex> lock(start_mutex_);
  start_cond_.wait(lock, [this] { return started_; });
  int result = start_result_.load();
  if (result != 0) {
    // The thread's last step takes start_mutex_: join it without holding it.
    lock.unlock();
    threads_[index].join();
    // Lookups or reads the failed start began must not outlive it: the host
    // does not close a library that did not open.
    JoinWorkers();
    state_.store(kStopped);
    ZLOG(lm::kInfo, "[APP] sdk thread %d start failed: %d", index, result);
    return result;
  }
  ZLOG(lm::kInfo, "[APP] sdk thread %d did start.", index);
  lock.unlock();
  state_.store(kRunning);
  return 0;
}

void Application::ThreadMain(int index) {
  PlatformHooks::SetThreadName("ZQThread" + std::to_string(index));
  ZLOG(lm::kInfo, "[APP] sdk thread %d start.", index);
  std::string debug_version = PlatformHooks::GetDebugVersion();
  if (!debug_version.empty()) {
    Platform& platform = Platform::Instance();
    std::string old_version = platform.GetVersion();
    platform.SetVersion(debug_version);
    ZLOG(lm::kInfo, "[APP] sdk version: %s, debug version: %s", old_version.c_str(),
         debug_version.c_str());
  }

  int result = 0;
  try {
    result = InitThread(index);
  } catch (const std::exception& e) {
    result = kOpenInitThrew;
    ZLOG(lm::kError, "[APP] sdk Initialize faild, exception info:%s", e.what());
  } catch (...) {
    result = kOpenInitThrew;
    ZLOG(lm::kError, "[APP] sdk Initialize faild, exception info:%s", "unknown");
  }
  if (result != 0) RunGuarded(kTag, [&] { ReleaseThread(index); });

  start_result_.store(result);
  {
    std::lock_guard<std::mutex> lock(start_mutex_);
    started_ = true;
    start_cond_.notify_one();
  }
  if (result != 0) {
    ZLOG(lm::kError, "[APP] sdk Initialize faild, code :%d, don't run loop", result);
    MarkThreadEnded();
    return;
  }

  int run = -1;
  // The loop lives until the close bit breaks it: a disabled proxy leaves
  // nothing pending, and an empty loop must not take the Context down with it.
  RunGuarded(kTag, [&] { run = event_bases_[index]->Run(EVLOOP_NO_EXIT_ON_EMPTY); });
  if (run < 0) ZLOG(lm::kError, "[APP] loop run failed: %d", run);
  // A loop that ended without a close still takes its Context down here, on
  // the thread that built it.
  if (owned_contexts_[index]) RunGuarded(kTag, [&] { ReleaseThread(index); });
  ZLOG(lm::kInfo, "[APP] sdk thread exit.");
  MarkThreadEnded();
}

void Application::MarkThreadEnded() {
  // OpenSSL's state for this thread would otherwise be freed only as the
  // thread exits, which may come after an exit that stopped waiting for it.
  OPENSSL_thread_stop();
  std::lock_guard<std::mutex> lock(start_mutex_);
  thread_ended_ = true;
  ended_cond_.notify_all();
}

int Application::InitThread(int index) {
  owned_contexts_[index] = std::make_unique<Context>(event_bases_[index]->base());
  contexts_[index].store(owned_contexts_[index].get());
  if (start_proxy_ && !owned_contexts_[index]->StartProxy()) return kOpenListenFailed;
  user_events_[index]->Init(event_bases_[index]->base(), [this, index] {
    RunGuarded(kTag, [&] { DispatchEvents(index); });
  });
  user_events_[index]->Start();
  return 0;
}

void Application::ReleaseThread(int index) {
  {
    // PostEvent activates the event under this mutex.
    std::lock_guard<std::mutex> lock(event_mutex_);
    user_events_[index]->Release();
  }
  contexts_[index].store(nullptr);
  owned_contexts_[index].reset();
}

void Application::PostEvent(int bit) {
  if (bit < 0 || bit > 31) {
    ZLOG(lm::kError, "[APP] event bit %d out of range", bit);
    return;
  }
  std::lock_guard<std::mutex> lock(event_mutex_);
  for (int index = 0; index < kThreadCount; ++index) event_words_[index] |= 1u << bit;
  user_events_[0]->Activate();
}

void Application::DispatchEvents(int index) {
  uint32_t word = 0;
  {
    std::lock_guard<std::mutex> lock(event_mutex_);
    word = event_words_[index];
    event_words_[index] = 0;
  }
  ZLOG(lm::kDebug, "[APP] received extern async event [%llu:%s], thread index: %d", 32ull,
       WordBits(word).c_str(), index);
  if (word & (1u << kNetworkChangedBit)) OnNetworkChanged(index);
  if (word & (1u << kCdnIpBit)) OnCdnIp(index);
  if (word & (1u << kIpSourceBit)) OnIpSource(index);
  if (word & (1u << kCloseBit)) OnClose(index);
}

void Application::NetworkChanged(int type) {
  std::lock_guard<std::mutex> lock(start_mutex_);
  ZLOG(lm::kInfo, "[APP] network changed, last type %d, current type %d", network_type_.load(),
       type);
  network_type_.store(type);
  PostEvent(kNetworkChangedBit);
}

void Application::OnNetworkChanged(int index) {
  if (Context* context = contexts_[index].load()) context->OnNetworkChanged(network_type_.load());
}

void Application::SetCdnIp(const std::string& domain, const std::string& address) {
  std::lock_guard<std::mutex> lock(cdn_ip_mutex_);
  ZLOG(lm::kDebug, "[APP] ui set cdn ip, domain %s, ip %s", domain.c_str(), address.c_str());
  if (!IsIpAddress(address, 0)) return;
  pending_cdn_ips_[0][domain].push_back(address);
  PostEvent(kCdnIpBit);
}

void Application::OnCdnIp(int index) {
  std::lock_guard<std::mutex> lock(cdn_ip_mutex_);
  std::map<std::string, std::vector<std::string>> pending;
  pending.swap(pending_cdn_ips_[index]);
  Context* context = contexts_[index].load();
  if (context == nullptr || !context->dns_manager_) return;
  for (const auto& entry : pending) {
    std::vector<DnsIPAddr> both;
    std::vector<DnsIPAddr> v4;
    std::vector<DnsIPAddr> v6;
    for (const std::string& ip : entry.second) {
      DnsIPAddr addr;
      addr.ip = ip;
      addr.family = IsIpv6Address(ip) ? 1 : 0;
      both.push_back(addr);
      (addr.family == 1 ? v6 : v4).push_back(addr);
    }
    const char* domain = entry.first.c_str();
    if (!both.empty()) {
      ZLOG(lm::kDebug, "[APP] ui set cdn ip both, domain %s", domain);
      context->dns_manager_->UpdateCache(entry.first, both, 2, 1);
    }
    if (!v4.empty()) {
      ZLOG(lm::kDebug, "[APP] ui set cdn ip ipv4, domain %s", domain);
      context->dns_manager_->UpdateCache(entry.first, v4, 0, 1);
    }
    if (!v6.empty()) {
      ZLOG(lm::kDebug, "[APP] ui set cdn ip ipv6, domain %s", domain);
      context->dns_manager_->UpdateCache(entry.first, v6, 1, 1);
    }
  }
}

void Application::SetIpSource(std::string source) {
  std::lock_guard<std::mutex> lock(ip_source_mutex_);
  ZLOG(lm::kDebug, "[APP] set ip source: %s", source.c_str());
  ip_source_ = std::move(source);
  PostEvent(kIpSourceBit);
}

void Application::OnIpSource(int index) {
  std::lock_guard<std::mutex> lock(ip_source_mutex_);
  Context* context = contexts_[index].load();
  if (context == nullptr) return;
  context->ip_source_ = ip_source_;
  Platform& platform = Platform::Instance();
  std::string old_version = platform.GetVersion();
  if (!ip_source_.empty()) platform.SetVersion(std::string(Platform::kBuildTag) + "." + ip_source_);
  if (platform.GetVersion() != old_version && context->config_manager_) {
    context->config_manager_->Stop();
    context->config_manager_->Start(0);
  }
}

void Application::OnClose(int index) {
  ReleaseThread(index);
  event_bases_[index]->Break();
  ZLOG(lm::kInfo, "[APP] thread_index[%d] OnClose", index);
}

int Application::Close() {
  if (constructor_failed_) {
    ZLOG(lm::kError, "[APP] cannot open, constructor failed with exception");
    return 0;
  }
  ZLOG(lm::kInfo, "[APP] UnInitOpenssl");
  if (state_.load() != kRunning) return -3;
  state_.store(kStopping);
  ZLOG(lm::kInfo, "[APP] sdk thread will stop");
  PostEvent(kCloseBit);
  for (std::thread& thread : threads_) {
    if (!thread.joinable()) continue;
    try {
      if (thread.get_id() == std::this_thread::get_id()) {
        throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
      }
      thread.join();
    } catch (const std::system_error& e) {
      ZLOG(lm::kError, "[APP] join thread exception: %s", e.what());
      break;
    }
  }
  JoinWorkers();
  state_.store(kStopped);
  ZLOG(lm::kInfo, "[APP] sdk thread did stop");
  return 0;
}

void Application::StopAtExit(uint64_t timeout_ms) {
  if (constructor_failed_ || state_.load() != kRunning) return;
  for (const std::thread& thread : threads_) {
    if (thread.get_id() == std::this_thread::get_id()) return;
  }
  state_.store(kStopping);
  ZLOG(lm::kInfo, "[APP] process exit with the library open: stopping the sdk thread");
  PostEvent(kCloseBit);
  std::unique_lock<std::mutex> lock(start_mutex_);
  const bool ended =
      ended_cond_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] { return thread_ended_; });
  lock.unlock();
  for (std::thread& thread : threads_) {
    if (!thread.joinable()) continue;
    if (ended) {
      thread.join();  // past its last lock: returns at once
    } else {
      thread.detach();
    }
  }
  if (!ended) {
    ZLOG(lm::kWarn, "[APP] sdk thread still running at exit after %llu ms",
         static_cast<unsigned long long>(timeout_ms));
    return;
  }
  state_.store(kStopped);
}

void Application::SetDeviceId(const std::string& id) {
  if (id.empty()) return;
  ZLOG(lm::kInfo, "[APP] set device id: '%s'", id.c_str());
  Platform& platform = Platform::Instance();
  platform.device_id_ = id;
  platform.device_id_source_ = Platform::kDeviceIdSourceHost;
}

}  // namespace zq
