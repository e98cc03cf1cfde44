/*
 * Builds the core's components on one event_base, links them, and takes them down again in a fixed
 * order. The constructor starts from the process-wide Config, creates the DNS and HTTP layers,
 * then the managers and factories that rely on them; the proxy comes later through StartProxy.
 * Afterwards the Context routes events: UI values queued under ui_mutex_ are applied by ui_event_,
 * a network change refreshes the cached state, and transport errors lead to timed rebinds.
 * Components can be absent, so the handlers check their pointers first.
 */
#include "quendix/src/core/base/context.h"

#include <cjson/cJSON.h>
#include <event2/event.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <mutex>
#include <random>

#include "quendix/netlib/http/dns_manager.h"
#include "quendix/netlib/http/http_context.h"
#include "quendix/netlib/log/logger.h"
#include "quendix/netlib/log/url_for_log.h"
#include "quendix/src/core/addons/brennix_manager.h"
#include "quendix/src/core/base/exception_guard.h"
#include "quendix/src/core/base/peer_source_factory.h"
#include "quendix/src/core/component_sections.h"
#include "quendix/src/core/config/config.h"
#include "quendix/src/core/config/config_manager.h"
#include "quendix/src/core/config/config_sections.h"
#include "quendix/src/core/config/config_updater.h"
#include "quendix/src/core/config/local_paths.h"
#include "quendix/src/core/config/platform.h"
#include "quendix/src/core/config/zqp_config.h"
#include "quendix/src/core/drip/drip_task.h"
#include "quendix/src/core/drip/mdrip_task.h"
#include "quendix/src/core/http/edge_node_sources.h"
#include "quendix/src/core/proxy/guru/guru_task_kinds.h"
#include "quendix/src/core/proxy/head/head_task_kinds.h"
#include "quendix/src/core/proxy/play/play_task_kinds.h"
#include "quendix/src/core/proxy/proxy_manager.h"
#include "quendix/src/core/proxy/task_factory.h"
#include "quendix/src/core/report/report_config.h"
#include "quendix/src/core/report/report_manager.h"
#include "quendix/src/core/river/river_source.h"
#include "quendix/src/core/stats/rate_sampler.h"
#include "quendix/src/core/stats/stats_config_result.h"
#include "quendix/src/core/stats/stats_first_time.h"
#include "quendix/src/core/stats/stats_http_dns.h"
#include "quendix/src/core/swarm/raptor_decoder.h"
#include "quendix/src/core/tracker/tracker_manager.h"
#include "quendix/src/core/zqp/zqp_manager.h"
#include "quendix/zqp/config.h"

namespace zq {
namespace {

constexpr char kThreadNamePrefix[] = "ZQThread";

// The host part of an HTTP-DNS URL, without a port.
std::string HttpDnsHost(const std::string& url) {
  std::string host;
  size_t scheme = url.find("://");
  if (scheme != std::string::npos) {
    size_t start = scheme + 3;
    size_t slash = url.find('/', start);
    host = url.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
  } else {
    size_t slash = url.find('/');
    if (slash == std::string::npos) return std::string();
    host = url.substr(0, slash);
  }
  size_t colon = host.rfind(':');
  if (colon != std::string::npos) host.resize(colon);
  return host;
}

// The pool keeps idle connections for reuse; beyond this many a document
// would only hold sockets open.
constexpr int kMaxIdlePoolSize = 1024;

// The pool belongs to the HttpContext this root builds and every component
// shares, so its size is set here.
void ApplyHttpPool(ConfigUpdater* updater, cJSON* section) {
  Context* context = updater->context();
  cJSON* ps = cJSON_GetObjectItem(section, "ps");
  // Accepts 1 to 1024. A size of 0 or 1025 is ignored and the pool keeps its present limit.
  if (!cJSON_IsNumber(ps) || ps->valueint <= 0 || ps->valueint > kMaxIdlePoolSize) return;
  // A section can be parsed with no Context attached or before its HttpContext exists; the setting
  // is then skipped.
  if (context == nullptr || !context->http_context_) return;
  context->http_context_->set_max_pool_size(static_cast<size_t>(ps->valueint));
  ZLOG(lm::kInfo, "[HttpContex] SetMaxConnPoolSize = %d", ps->valueint);
}

}  // namespace

// Section handlers are process-wide while Contexts can be created repeatedly, so the once flag
// keeps a second Context from registering them again. This has to run before a ConfigManager
// starts, or its documents would find no handlers.
void RegisterComponentSections() {
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterUpdaterSections();
    RegisterZqpSection();
    RegisterTrackerSection();
    RegisterReportSection();
    RegisterRateSamplerSection();
    RegisterProxySections();
    RegisterPlaySections();
    RegisterHeadSection();
    RegisterGuruSections();
    RegisterAddOnSections();
    RegisterConfigSection("htc", &ApplyHttpPool);
  });
}

// The order of the steps matters: section handlers and the config link come before any parsing,
// the DNS manager before the HttpContext built on it, and the report manager before the
// configuration starts delivering results. A new component belongs after everything its
// constructor uses.
Context::Context(struct event_base* base) : event_base_(base), stuck_infos_(kStuckInfoCapacity) {
  ZLOG(lm::kInfo, "%s CREATE", kTag);
  // The upcalls are set before any manager exists, and proxy_manager_ stays null until StartProxy,
  // so each callback that needs a manager tests it when called. Without a proxy, has_proxy_task
  // answers false.
  upcalls_.has_proxy_task = [this] { return proxy_manager_ ? proxy_manager_->HasTask() : false; };
  upcalls_.disable_proxy_by_exception = [this] {
    if (proxy_manager_) proxy_manager_->DisableByException();
    // A library that gave up on its proxy stops reporting as well.
    if (report_manager_) report_manager_->DisableReport();
  };
  upcalls_.shuffle_dns_ip_cache = [this] { ShuffleHttpDnsIps(); };
  upcalls_.network_changed = [this](int32_t type) { ResetForNetwork(type); };
  Config& config = LocalStaticConfig<Config>::Instance();
  // Attach before anything can parse a "cfg" section, so new key material
  // reaches this Context's pool; the destructor detaches it.
  config.context = this;
  srand(static_cast<unsigned>(time(nullptr)));
  RegisterComponentSections();

  dns_manager_ = std::make_unique<DnsManager>(base, "", false, "");
  dns_manager_->set_thread_name_prefix(kThreadNamePrefix);
  // Read once, at construction; changing this setting later has no effect on the DNS manager
  // through this code.
  if (config.EnableSingleDnsThread) {
    dns_manager_->set_single_dns_thread(true);
    dns_manager_->EnableSingleDnsThreadLog(config.EnableSingleDnsThreadLog);
  }
  // Keeps a raw pointer to the DNS manager, which must therefore be created first and destroyed
  // last.
  http_context_ = std::make_unique<HttpContext>(dns_manager_.get(), "", false, "");
  http_context_->tls_initialized_ = true;  // the Application did it before the thread

  // The first process to open a folder keeps it; a later one stays out of
  // its report and settings files.
  const std::string local_dir = LocalPaths::GetConfigPath();
  if (!local_dir.empty()) local_folders_.Claim(local_dir, /*create=*/false);
  report_manager_ = std::make_unique<ReportManager>(this);
  // A plain pointer to the report manager, which owns the object; the destructor clears it before
  // the manager goes.
  record_sink_ = report_manager_.get();
  tracker_manager_ = std::make_unique<TrackerManager>(this);
  // Turns each configuration update into a report record. The result passes through a local
  // record, so nothing needs to be kept here between updates.
  config_manager_ = std::make_unique<ConfigManager>(this, [this](const ConfigUpdateResult& result) {
    if (!report_manager_) return;
    StatsConfigResult record(result);
    report_manager_->AddRecord(&record, std::string(), false);
  });
  rate_sampler_ = std::make_unique<RateSampler>(this);
  // The sources and task kinds are registered before the configuration starts, so both factories
  // are filled by the time a first document could take effect.
  peer_source_factory_ = std::make_unique<PeerSourceFactory>();
  RegisterMDripSource(*peer_source_factory_);
  RegisterEdgeNodeSources(*peer_source_factory_);
  RegisterRiverSource(*peer_source_factory_);
  RegisterDripSource(*peer_source_factory_);
  task_factory_ = std::make_unique<TaskFactory>();
  RegisterPlayTasks(*task_factory_);
  RegisterGuruTasks(*task_factory_);
  RegisterHeadTasks(*task_factory_);
  // Section handlers, the HTTP pool and the report manager are in place by now, and parsing or
  // reporting an update can reach all three.
  config_manager_->Start(0);

  // Has to be ready before InitZqp, because an error reported by the transport makes OnZqpError
  // start this timer.
  zqp_init_timer_.Init(base, [this] { RunGuarded(kTag, [this] { InitZqp(); }); });
  // Set ahead of InitZqp so that the size is in the transport's settings before the first bind.
  zqp::Config::Instance().SetSockRcvBuf(ZQPConfig::kSockRcvBufBytes);
  if (config.EnableZQP) {
    InitZqp();
    // An error during the direct call may have scheduled a retry; it is cancelled here.
    if (zqp_init_timer_.IsActive()) zqp_init_timer_.Stop();
  }
  nat_detect_timer_.Init(base, [this] { RunGuarded(kTag, [this] { StartNatDetect(); }); });

  LogEventFacts();

  ui_event_.Init(base, [this] { RunGuarded(kTag, [this] { ApplyUiValues(); }); });
  ui_event_.Start();
  stuck_infos_.SetCapacity(kStuckInfoCapacity);

  // Takes its settings from config_manager_, so it can't be created earlier than that.
  brennix_manager_ = std::make_unique<BrennixManager>(this, config_manager_->GetBrennixConfig());
  brennix_manager_->Start();
  raptor_decoder_ = std::make_shared<RaptorDecoder>(this);

  dns_manager_->set_http_dns_config(&config.HttpDnsClientConfig);
  dns_manager_->set_http_dns_reporter([this](const HttpDnsQueryFacts& facts) { ReportHttpDns(facts); });
  // Closes a loop: the HttpContext was built on the DNS manager, which now gets it back for its
  // HTTP-DNS queries. The link can only be made once both exist.
  dns_manager_->set_http_context(http_context_.get());
  // Comes after the HTTP-DNS settings are attached.
  ShuffleDnsIpCache();

  // Covers a key that the settings already held before this Context was created. All three parts
  // are needed, and an index of 0 counts as having no key.
  if (!config.PrivateKeyDict.empty() && !config.PrivateKey.empty() && config.PrivateKeyIndex > 0) {
    // The key also serves as the IV.
    http_context_->SetPrivateKey(config.PrivateKeyDict, config.PrivateKey, config.PrivateKey,
                                 config.PrivateKeyIndex);
  }
}

// Timers and the UI event stop first, since their callbacks use this object. Then the users go
// before what they use, ending with the HttpContext and the DNS manager it was built on.
// unique_ptr::reset empties the pointer before deleting the object, so an upcall made during a
// manager's destruction finds null and takes the same path as if that manager had never existed.
Context::~Context() {
  ui_event_.Release();
  zqp_init_timer_.Stop();
  nat_detect_timer_.Stop();
  proxy_manager_.reset();
  // WinTimePeriod names a system timer period to end here; Linux timers need
  // no period, so nothing is ended (and none was begun).
  config_manager_.reset();
  record_sink_ = nullptr;
  report_manager_.reset();
  tracker_manager_.reset();
  rate_sampler_.reset();
  brennix_manager_.reset();
  // The decoder is a shared_ptr and can outlive this Context if someone else holds it, so it is
  // shut down explicitly instead of relying on the reset to destroy it.
  if (raptor_decoder_) raptor_decoder_->UnInitialize();
  raptor_decoder_.reset();
  zqp_manager_.reset();
  http_context_.reset();
  dns_manager_.reset();
  Config& config = LocalStaticConfig<Config>::Instance();
  // Another Context may have attached itself in the meantime; its link must stay.
  if (config.context == this) config.context = nullptr;
  ZLOG(lm::kInfo, "%s DELETE", kTag);
}

void Context::LogEventFacts() const {
  ZLOG(lm::kInfo, "[Context] libevent version: %s", event_get_version());
  // A list owned by libevent that ends with a null entry, so nothing is freed here. It names what
  // the library supports, while the method logged after the loop is the one this base actually
  // uses.
  const char** methods = event_get_supported_methods();
  for (int i = 0; methods != nullptr && methods[i] != nullptr; ++i) {
    ZLOG(lm::kInfo, "[Context] libevent supported method (%d): %s", i, methods[i]);
  }
  ZLOG(lm::kInfo, "[Context] libevent used method: %s", event_base_get_method(event_base_));
  int features = event_base_get_features(event_base_);
  if (features & EV_FEATURE_EARLY_CLOSE) ZLOG(lm::kInfo, "[Context] libevent support feature: EV_FEATURE_EARLY_CLOSE");
  if (features & EV_FEATURE_ET) ZLOG(lm::kInfo, "[Context] libevent support feature: EV_FEATURE_ET");
  if (features & EV_FEATURE_O1) ZLOG(lm::kInfo, "[Context] libevent support feature: EV_FEATURE_O1");
  if (features & EV_FEATURE_FDS) {
    ZLOG(lm::kInfo, "[Context] libevent support feature: EV_FEATURE_FDS");
  }
}

// Returns the result of Listen. On failure the manager is kept, so the null checks elsewhere don't
// tell whether the proxy is listening. A second call builds the new manager before the old one is
// destroyed.
bool Context::StartProxy() {
  proxy_manager_ = std::make_unique<ProxyManager>(this);
  return proxy_manager_->Listen();
}

// Drops what was learned on the old network. The type is stored first, so anything that reads it
// during the later steps sees the new one. Addresses are cleared before the configuration
// restarts, which keeps its requests from using old DNS entries.
void Context::ResetForNetwork(int32_t type) {
  ZLOG(lm::kInfo, "[Context] network changed to %d", type);
  Platform::Instance().network_type_ = type;
  if (dns_manager_) {
    ZLOG(lm::kInfo, "[Context] network changed, clear dns cache.");
    dns_manager_->ClearCache("", "");
    // Follows the clearing, which would otherwise wipe out the addresses set here.
    ShuffleDnsIpCache();
  }
  if (config_manager_) {
    ZLOG(lm::kInfo, "[Context] network changed, update config.");
    // Start(0) is the same call the constructor makes, so the update begins again as it does at
    // creation.
    config_manager_->Stop();
    config_manager_->Start(0);
  }
  if (http_context_) {
    ZLOG(lm::kInfo, "[Context] network changed, clear http connections.");
    http_context_->ClearPool();
  }
  if (zqp_manager_) zqp_manager_->DetectNat();
}

// Called from the constructor and again by the retry timer. Success is recorded in zqp_inited_,
// which turns further calls into no-ops until OnZqpError clears it. A retry binds the existing
// manager again instead of creating a new one.
void Context::InitZqp() {
  if (zqp_inited_) {
    ZLOG(lm::kInfo, "[Context] zqp already inited");
    return;
  }
  bool created = false;
  if (!zqp_manager_) {
    zqp_manager_ = std::make_unique<ZQPManager>(this, "");
    zqp_manager_->set_error_callback([this](int code) { OnZqpError(code); });
    created = true;
    Platform& platform = Platform::Instance();
    // The peer id is only a fallback: an id that is already set wins, and once taken this one
    // isn't replaced by a later manager's.
    if (platform.device_id_.empty()) {
      platform.device_id_ = zqp_manager_->GetPeerId();
      ZLOG(lm::kInfo, "[Context] use zqp peer id '%s' as UUID.", platform.device_id_.c_str());
    }
  }
  // Tries the IPv6 wildcard address first and falls back to IPv4, for hosts where IPv6 can't be
  // bound. Port 0 leaves the choice of a free port to the system, and a negative result means
  // failure.
  int r = zqp_manager_->Bind("::", 0);
  if (r < 0) {
    ZLOG(lm::kError, "[Context] zqp bind '[::]:0' failed, retry '0.0.0.0:0', code %d", r);
    r = zqp_manager_->Bind("0.0.0.0", 0);
    if (r < 0) {
      ZLOG(lm::kError, "[Context] zqp bind error %d", r);
      // Drops only a manager made in this call. One from an earlier bind is kept, as a retry needs
      // it together with its error callback.
      if (created) zqp_manager_.reset();
      return;
    }
  }
  ZLOG(lm::kInfo, "[Context] zqp bind address: %d", r);
  zqp_inited_ = true;
  zqp_manager_->DetectNat();
  // A successful bind gives the next series of errors the full number of retries again.
  rebind_count_ = 0;
}

// Schedules a new InitZqp after a transport error, up to ReBindRetryMax times in a row. With a
// maximum of 3, the counts 0, 1 and 2 each start the timer and the fourth error only logs the
// failure. A successful bind in between restarts the count.
void Context::OnZqpError(int32_t code) {
  ZLOG(lm::kInfo, "[Context] on zqp error: %d", code);
  const Config& config = LocalStaticConfig<Config>::Instance();
  // With rebinding turned off the error is just logged, and zqp_inited_ keeps its value.
  if (!config.EnableErrorReBind) return;
  zqp_inited_ = false;
  uint32_t count = static_cast<uint32_t>(rebind_count_);
  uint32_t max = static_cast<uint32_t>(config.ReBindRetryMax);
  if (rebind_count_ < config.ReBindRetryMax) {
    ZLOG(lm::kInfo, "[Context] try rebind count:%u < config retry max:%u, retry %u ms later.",
         count, max, static_cast<uint32_t>(config.ReBindInterval));
    // A negative interval becomes 0; converted directly to uint64_t, -1 would turn into an
    // enormous delay.
    zqp_init_timer_.Start(static_cast<uint64_t>(std::max(config.ReBindInterval, 0)));
  } else {
    ZLOG(lm::kInfo, "[Context] try rebind count:%u >= config retry max:%u, totally failed.", count,
         max);
  }
  rebind_count_ += 1;
}

void Context::StartNatDetect() {
  // zqp_inited_ is set only after a bind on an existing zqp_manager_, so the pointer needs no
  // separate check here.
  if (zqp_inited_ && LocalStaticConfig<Config>::Instance().EnableUPnP &&
      Platform::Instance().GetNetworkType() == 1) {
    zqp_manager_->DetectNat();
  }
}

// Assigns the configured addresses to the host of the HTTP-DNS URL in random order, so that
// clients don't all try the same one first. The list is shuffled in place in the process-wide
// Config, and each call starts from the previous order.
void Context::ShuffleHttpDnsIps() {
  Config& config = LocalStaticConfig<Config>::Instance();
  if (config.HttpDnsIpCache.empty()) return;
  std::string host = HttpDnsHost(config.HttpDnsClientConfig.http_dns_url);
  if (host.empty()) return;
  if (config.HttpDnsIpCache.size() >= 2) {
    // std::random_device can throw when no random source is available. This happens before the
    // shuffle begins, so the list keeps its order and is still applied below.
    try {
      std::random_device device;
      std::mt19937 generator(device());
      std::shuffle(config.HttpDnsIpCache.begin(), config.HttpDnsIpCache.end(), generator);
    } catch (const std::exception& e) {
      ZLOG(lm::kError, "[Context] ShuffleDnsIpCache failed, exception info:%s", e.what());
    }
  }
  SetDomainIps(host, config.HttpDnsIpCache);
}

// Serves values with and without a URL. Keys that concern one task need a URL and a value of at
// least 0, so they do nothing when ApplyUiValues passes an empty URL. Unknown keys are ignored,
// and a value meant for the proxy is lost if there is none yet.
void Context::ApplyIntValue(const std::string& url, int32_t key, int64_t value) {
  bool has_url = !url.empty();
  switch (key) {
    case kUiPlayerPosition:
      if (has_url && value >= 0 && proxy_manager_) proxy_manager_->SetPlayerPos(url, value);
      break;
    case kUiPlayerStuck:
      if (has_url && value >= 0) {
        // Recorded in this Context even without a proxy, unlike the position and buffer values.
        SetStuckInfo(url, static_cast<uint64_t>(value));
        if (proxy_manager_) proxy_manager_->SetPlayerStuck(url, value);
      }
      break;
    case kUiPlayerBuffer:
      if (has_url && value >= 0 && proxy_manager_) proxy_manager_->SetPlayerBuffer(url, value);
      break;
    case kUiFirstTime:
      if (has_url && value >= 0) ReportFirstTime(url, static_cast<int32_t>(value));
      break;
    case kUiSlowDownload:
      if (has_url && value >= 0 && proxy_manager_) {
        proxy_manager_->SwitchSlowDownload(url, value > 0);
      }
      break;
    case kUiDisableQuic:
      // A negative value leaves the flag as it is, 0 allows QUIC and anything above 0 disables it.
      if (value >= 0) disable_quic_ = value > 0;
      break;
    case kUiPreloadTaskCount:
      if (value >= 0) preload_task_cnt_ = static_cast<uint64_t>(value);
      break;
    case kUiPlayTaskCount:
      if (value >= 0) play_task_cnt_ = static_cast<uint64_t>(value);
      break;
    case kUiBufferLimit:
      if (proxy_manager_) proxy_manager_->SetBufferLimit(static_cast<uint64_t>(value));
      break;
    case kUiStoredValue17:
      // Here -1 is a valid value too; only smaller ones are refused.
      if (value >= -1) ui_value_17_ = static_cast<int32_t>(value);
      break;
    default:
      break;
  }
}

// Drains the three queues in turn: values tied to a URL, then strings, then plain integers. Each
// queue is swapped into a local one under ui_mutex_ and handled after the lock is released, so
// whoever adds values never waits for a handler. A value added after its queue was swapped stays
// there for a later run.
void Context::ApplyUiValues() {
  std::multimap<std::string, std::pair<int32_t, int64_t>> url_values;
  {
    std::lock_guard<std::mutex> lock(ui_mutex_);
    url_values.swap(ui_url_values_);
  }
  if (url_values.empty()) {
    ZLOG(lm::kWarn, "[Context] player info empty");
  } else {
    // The multimap is sorted by URL, so the order of arrival between different URLs isn't kept.
    for (const auto& entry : url_values) {
      ZLOG(lm::kDebug, "[Context] ui set key %d, value %lld, url %s", entry.second.first,
           static_cast<long long>(entry.second.second), lm::UrlForLog(entry.first).c_str());
      ApplyIntValue(entry.first, entry.second.first, entry.second.second);
    }
  }

  std::list<std::pair<int32_t, std::string>> strings;
  {
    std::lock_guard<std::mutex> lock(ui_mutex_);
    strings.swap(ui_strings_);
  }
  for (auto& entry : strings) {
    // The API configuration can carry key material: log its size only.
    if (entry.first == kUiApiConfig) {
      ZLOG(lm::kDebug, "[Context] ui set key %d, %zu bytes", entry.first, entry.second.size());
    } else {
      ZLOG(lm::kDebug, "[Context] ui set key %d, string value %s", entry.first,
           entry.second.c_str());
    }
    switch (entry.first) {
      case kUiLocalIp:
        // Kept here as well, so the address isn't lost when no proxy exists yet.
        local_ip_ = entry.second;
        if (proxy_manager_) proxy_manager_->SetLocalIp(local_ip_);
        break;
      case kUiApiConfig:
        if (config_manager_ && config_manager_->updater()) {
          // This can change settings, and it happens before the plain integers below are applied.
          config_manager_->updater()->ApplyApiConfig(entry.second);
        } else {
          ZLOG(lm::kWarn, "%s api config dropped: no configuration updater", kTag);
        }
        break;
      case kUiStoredString16:
        if (proxy_manager_) proxy_manager_->string_value_16_ = entry.second;
        break;
      case kUiStoredString19:
        if (proxy_manager_) proxy_manager_->string_value_19_ = entry.second;
        break;
      default:
        break;
    }
  }

  std::list<std::pair<int32_t, int64_t>> values;
  {
    std::lock_guard<std::mutex> lock(ui_mutex_);
    values.swap(ui_values_);
  }
  for (const auto& entry : values) {
    ZLOG(lm::kDebug, "[Context] ui set key %d, int value %lld", entry.first,
         static_cast<long long>(entry.second));
    // Only the keys that work without a URL act here.
    ApplyIntValue(std::string(), entry.first, entry.second);
  }

  // Computed last because the loop above may have changed either count. One task of either kind is
  // enough: counts of 0 and 1 enable keep-alive, and only 0 and 0 disable it. The flag is passed
  // on in every run, even when all the queues were empty.
  bool keep_alive = preload_task_cnt_ != 0 || play_task_cnt_ != 0;
  if (keep_alive) {
    ZLOG(lm::kDebug, "[Context] preload_task_cnt_:%zu, play_task_cnt_:%zu, enable task keep alive",
         static_cast<size_t>(preload_task_cnt_), static_cast<size_t>(play_task_cnt_));
  } else {
    ZLOG(lm::kDebug, "[Context] preload_task_cnt_:0, play_task_cnt_:0, disable task keep alive");
  }
  if (proxy_manager_) proxy_manager_->task_keep_alive_ = keep_alive;
}

// Takes the URL by value so that it can be moved into the record. Without a report manager the
// value is dropped.
void Context::ReportFirstTime(std::string url, int32_t value) {
  if (!report_manager_) return;
  StatsFirstTime record;
  record.u = std::move(url);
  record.ft = value;
  report_manager_->AddRecord(&record, "", false);
}

namespace {
// Limits the value instead of letting the conversion wrap: 5000000000 ms becomes 2147483647, where
// a plain cast could give a wrong or negative time.
int32_t ClampToInt(uint64_t ms) { return ms > INT32_MAX ? INT32_MAX : static_cast<int32_t>(ms); }
}  // namespace

// Called by the DNS manager through the callback set in the constructor. The facts hold 64-bit
// durations and the record 32-bit ones, so all four times go through ClampToInt.
void Context::ReportHttpDns(const HttpDnsQueryFacts& facts) {
  if (!report_manager_) return;
  StatsHttpDns record;
  record.domain = facts.domains;
  record.address = facts.address;
  record.query_result = facts.result;
  record.client_error = facts.client_error;
  record.status = facts.status;
  record.rs = facts.resolved;
  record.query_time = ClampToInt(facts.total_ms);
  record.dt = ClampToInt(facts.resolve_ms);
  record.ct = ClampToInt(facts.connect_ms);
  record.rt = ClampToInt(facts.request_ms);
  report_manager_->AddRecord(&record, "[DnsMGR]", false);
}

}  // namespace zq
