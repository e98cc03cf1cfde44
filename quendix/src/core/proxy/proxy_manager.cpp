#include "quendix/src/core/proxy/proxy_manager.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <random>

#include "quendix/netlib/base/time_utils.h"
#include "quendix/netlib/http/http_request_record.h"
#include "quendix/netlib/http/http_responder.h"
#include "quendix/netlib/http/http_server.h"
#include "quendix/netlib/log/logger.h"
#include "quendix/src/core/base/url_utils.h"
#include "quendix/src/core/config/config_manager.h"
#include "quendix/src/core/context.h"
#include "quendix/src/core/exception_guard.h"
#include "quendix/src/core/platform.h"
#include "quendix/src/core/proxy/media_info.h"
#include "quendix/src/core/proxy/proxy_config.h"
#include "quendix/src/core/proxy/proxy_task.h"
#include "quendix/src/core/proxy/request_mode.h"
#include "quendix/src/core/proxy/snapshot_manager.h"
#include "quendix/src/core/proxy/task_type.h"
#include "quendix/src/core/report/report_manager.h"
#include "quendix/src/core/tracker/tracker_manager.h"

namespace zq {
namespace {

constexpr char kLoopbackIp[] = "127.0.0.1";
// The states in which a DASH session takes further requests.
constexpr int32_t kDashStateIdle2 = 2;
constexpr int32_t kDashStateIdle3 = 3;
constexpr int32_t kDashStateIdle5 = 5;
constexpr int32_t kGuruDownClosed = 4;
constexpr int32_t kGuruMixClosed = 5;
constexpr int32_t kMediaVideo = 1;
constexpr int32_t kMediaAudio = 2;

// The host's string key 19 starts from 32 hex digits drawn per run.
std::string RandomHexDefault() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::random_device device;
  std::string out;
  for (int i = 0; i < 32; ++i) out.push_back(kHex[device() & 0x0f]);
  return out;
}

// As atoll: blanks, sign, digits up to the first other character; 0 without
// digits. Saturates instead of overflowing.
int64_t ParseInt64(const std::string& text) {
  long long v = strtoll(text.c_str(), nullptr, 10);
  return static_cast<int64_t>(v);
}

// As atoi, saturated to 32 bits.
int32_t ParseInt32(const std::string& text) {
  int64_t v = ParseInt64(text);
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

// Leading blanks, then at least one digit, all within 64 bits.
bool ParseUnsigned64(const std::string& text, uint64_t* out) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  if (i >= text.size() || text[i] < '0' || text[i] > '9') return false;
  errno = 0;
  char* end = nullptr;
  unsigned long long v = strtoull(text.c_str() + i, &end, 10);
  if (errno == ERANGE) return false;
  *out = v;
  return true;
}

void Answer(http::Responder* responder, int status) {
  responder->WriteHead(status, HeaderMap());
  responder->End();
}

// Whether a Host header names this proxy: a loopback name and our port.
bool IsOwnHost(const std::string& host, uint16_t port) {
  size_t colon = host.rfind(':');
  if (colon == std::string::npos || port == 0) return false;
  std::string name = host.substr(0, colon);
  std::string port_text = host.substr(colon + 1);
  if (port_text.empty() || port_text.size() > 5) return false;
  for (char c : port_text) {
    if (c < '0' || c > '9') return false;
  }
  if (std::stoul(port_text) != port) return false;
  return name == kLoopbackIp || strcasecmp(name.c_str(), "localhost") == 0 || name == "[::1]";
}

bool IsFree(const ProxyTask& task) {
  switch (task.kind()) {
    case TaskKind::kGuruDown: return task.state() == kGuruDownClosed;
    case TaskKind::kGuruMix: return task.state() == kGuruMixClosed;
    case TaskKind::kPureChunk: return task.state() == 0 && !task.chunk_package_url().empty();
    default: return task.state() == 0;
  }
}

bool DashTakesRequests(const ProxyTask& task) {
  int32_t s = task.state();
  return s == kDashStateIdle2 || s == kDashStateIdle3 || s == kDashStateIdle5;
}

int32_t DashMediaType(const std::string& task_id) {
  return task_id.find("audio") != std::string::npos ? kMediaAudio : kMediaVideo;
}

std::string TaskIdOf(const std::string& url) {
  std::string id;
  UrlUtils::ParseTaskId(url, &id, true);
  return id;
}

uint32_t ClampU32(int64_t v) {
  if (v < 0) return 0;
  return v > static_cast<int64_t>(UINT32_MAX) ? UINT32_MAX : static_cast<uint32_t>(v);
}

uint32_t ClampU32(uint64_t v) { return v > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v); }

const ProxyConfig& Settings() { return LocalStaticConfig<ProxyConfig>::Instance(); }

// Texts of the per-id deletion: (not registered, all tasks of the id).
struct DeleteTexts {
  const char* missing;
  const char* all;
};

DeleteTexts TextsFor(TaskKind kind) {
  switch (kind) {
    case TaskKind::kGuruDown:
      return {"[PM] delete guru down task not exist, task id %s",
              "[PM] delete guru down all tasks who's id is '%s'"};
    case TaskKind::kGuruMix:
      return {"[PM] delete guru mix task not exist, task id %s",
              "[PM] delete guru mix all tasks who's id is '%s'"};
    case TaskKind::kGuruPlay:
      return {"[PM] delete guru play task not exist, task id %s",
              "[PM] delete guru play all tasks who's id is '%s'"};
    case TaskKind::kStellarGuru:
      return {"[PM] delete stellar guru task not exist, task id %s",
              "[PM] delete stellar guru all tasks who's id is '%s'"};
    default:
      return {"[PM] delete pure task not exist, task id %s",
              "[PM] delete pure all tasks who's id is '%s'"};
  }
}

}  // namespace

ProxyManager::ProxyManager(Context* context)
    : string_value_19_(RandomHexDefault()), context_(context), clock_(GetSteadyTimeMs) {
  ZLOG(lm::kInfo, "%s CREATE", kTag);
  played_event_.Init(context_->event_base_, [this] { RunGuarded(kTag, [this] { OnUrlPlayed(); }); });
  played_event_.Start();
  preload_event_.Init(context_->event_base_, [this] { RunGuarded(kTag, [this] { OnPreload(); }); });
  preload_event_.Start();
  stop_event_.Init(context_->event_base_, [this] { RunGuarded(kTag, [this] { OnStopTask(); }); });
  stop_event_.Start();
  redirect_timer_.Init(context_->event_base_,
                       [this] { RunGuarded(kTag, [this] { OnExceptionRedirectEnd(); }); });
  reaper_.Init(context_->event_base_, [this] { ReapGraveyard(); });
  const ProxyConfig& config = Settings();
  snapshot_manager_ = std::make_unique<SnapshotManager>(ClampU32(config.SnapshotCacheSize));
  hls_parsers_.SetCapacity(ClampU32(static_cast<int64_t>(config.MaxHlsParserCount)));
  dash_parsers_.SetCapacity(ClampU32(static_cast<int64_t>(config.MaxDashParserCount)));
}

ProxyManager::~ProxyManager() {
  played_event_.Release();
  preload_event_.Release();
  stop_event_.Release();
  redirect_timer_.Stop();
  reaper_.Stop();
  // Tasks write to responders the server owns: they go first.
  for (TaskKind kind : {TaskKind::kGuruDown, TaskKind::kGuruMix, TaskKind::kGuruPlay}) {
    registry(kind).clear();
  }
  hls_tasks_.clear();
  dash_tasks_.clear();
  registry(TaskKind::kStellarGuru).clear();
  head_tasks_.clear();
  registry(TaskKind::kPure).clear();
  registry(TaskKind::kPureChunk).clear();
  graveyard_.clear();
  server_.reset();
  dead_server_.reset();
  snapshot_manager_.reset();
  ZLOG(lm::kInfo, "%s DELETE", kTag);
}

// ---------------------------------------------------------------------------
// Listening

bool ProxyManager::Listen() {
  server_ = std::make_unique<HttpServer>(context_->http_context_.get(), "", false);
  server_->AddHandler("*", [this](http::Request&& request, http::Responder* responder) {
    if (!RunGuarded(kTag, [&] { HandleRequest(std::move(request), responder); })) {
      context_->DisableProxyByException();
    }
  });
  server_->SetListenErrorCallback([this](int code) { RunGuarded(kTag, [&] { OnListenError(code); }); });
  uint16_t port = ListenPorts();
  if (port == 0) {
    ZLOG(lm::kError, "[PM] Listen failed.");
    return false;
  }
  ZLOG(lm::kInfo, "[PM] Listen port: %d, ip: %s", port, kLoopbackIp);
  port_.store(port);
  return true;
}

uint16_t ProxyManager::ListenPorts() {
  if (!server_) return 0;
  const ProxyConfig& config = Settings();
  if (config.listen_ip != kLoopbackIp) {
    // The proxy serves this machine's player only.
    ZLOG(lm::kWarn, "[PM] listen ip %s ignored, using %s", config.listen_ip.c_str(), kLoopbackIp);
  }
  for (uint16_t i = 0; i < config.listen_try_count; ++i) {
    uint16_t port = static_cast<uint16_t>(config.listen_port_base + i);
    int r = server_->Listen(port, kLoopbackIp);
    // Port 0 lets the system choose (tests); report the port it chose.
    if (r == 0) return port != 0 ? port : static_cast<uint16_t>(server_->port());
    ZLOG(lm::kWarn, "[PM] Listen port %d failed %d, try next.", port, r);
  }
  return 0;
}

void ProxyManager::OnListenError(int code) {
  ZLOG(lm::kError, "[PM] server listen error code: %d", code);
  uint16_t port = ListenPorts();
  if (port == 0) {
    ZLOG(lm::kError, "[PM] Listen failed.");
    return;
  }
  ZLOG(lm::kInfo, "[PM] Listen port: %d, ip: %s", port, kLoopbackIp);
  port_.store(port);
}

// ---------------------------------------------------------------------------
// Request dispatch

bool ProxyManager::CheckHost(const http::Request& request, http::Responder* responder) const {
  const std::string& host = HeaderValue(request.headers, "Host");
  if (IsOwnHost(host, port_.load())) return true;
  ZLOG(lm::kWarn, "[PM] refused request for host '%s': %s %s", host.c_str(),
       request.method.c_str(), request.target.c_str());
  Answer(responder, kForeignHostStatus);
  return false;
}

void ProxyManager::HandleRequest(http::Request&& request, http::Responder* responder) {
  if (!CheckHost(request, responder)) return;
  if (context_->config_manager_) context_->config_manager_->Start(0);
  if (lm::GetLevel() >= lm::kDebug) {
    ZLOG(lm::kDebug, "[PM] raw request line: %s %s", request.method.c_str(), request.target.c_str());
    for (const auto& [name, value] : request.headers) {
      ZLOG(lm::kDebug, "[PM] raw request header: [%s: %s]", name.c_str(), value.c_str());
    }
  }
  if (request.path == "/favicon.ico") {
    ZLOG(lm::kInfo, "[PM] '%s' not found.", request.path.c_str());
    return Answer(responder, 404);
  }
  if (request.path == "/") {
    ZLOG(lm::kInfo, "[PM] request not allowed");
    return Answer(responder, 404);
  }
  if (request.path == "/get_sdk_version") {
    ZLOG(lm::kInfo, "[PM] '/get_sdk_version'");
    std::string body = Platform::Instance().GetVersion();
    HeaderMap headers;
    headers["Connection"] = "close";
    headers["Content-Type"] = "plain/text";
    headers["Content-Length"] = std::to_string(body.size());
    if (responder->WriteHead(200, std::move(headers)) == 0) responder->Write(std::move(body));
    responder->End();
    return;
  }
  if (redirect_mode_.load()) {
    UrlUtils::RestoreOriginUrl(&request.target);
    ZLOG(lm::kInfo, "[PM] redirect origin url %s", request.target.c_str());
    HeaderMap headers;
    headers["Server"] = "Quendix";
    headers["Connection"] = "close";
    headers["Location"] = request.target;
    responder->WriteHead(302, std::move(headers));
    responder->End();
    return;
  }

  request.headers.erase("Connection");
  request.headers.erase("Host");
  MediaInfo media;
  auto bip = request.headers.find("X-Zq-Bip");
  if (bip != request.headers.end()) {
    media.bind_ip = bip->second;
    request.headers.erase(bip);
    ZLOG(lm::kInfo, "[PM] request force bind ip is %s", media.bind_ip.c_str());
  }
  if (media.bind_ip.empty() && !context_->local_ip_.empty()) {
    media.bind_ip = context_->local_ip_;
    ZLOG(lm::kInfo, "[PM] request global bind ip is %s", media.bind_ip.c_str());
  }

  const ProxyConfig& config = Settings();
  if (config.AllowHeadRequest && request.method == "HEAD") {
    return CreateHeadTask(std::move(request), responder, media);
  }
  if (request.method != "GET") {
    ZLOG(lm::kWarn, "[PM] method '%s' not allowed.", request.method.c_str());
    return Answer(responder, 405);
  }

  QueryMap& query = request.query;
  int32_t mode = kRequestModeNone;
  auto it = query.find("zqmod");
  if (it != query.end()) {
    mode = ParseInt32(it->second);
    ZLOG(lm::kInfo, "[PM] request force zqmod is %d", mode);
  }
  UrlUtils::RestoreOriginUrl(&request.target);
  ZLOG(lm::kInfo, "[PM] after restore, origin url is %s ", request.target.c_str());
  std::string domain = UrlUtils::GetDomain(request.target);
  ZLOG(lm::kInfo, "[PM] domain is %s", domain.c_str());
  std::shared_ptr<ProxyDomainConfig> domain_config =
      context_->config_manager_ ? context_->config_manager_->GetProxyDomainConfig(domain, false)
                                : std::make_shared<ProxyDomainConfig>(std::string());

  int32_t type = 0;
  it = query.find("zqtt");
  if (it != query.end()) {
    type = ParseInt32(it->second);
    ZLOG(lm::kInfo, "[PM] request force zqtt is %d", type);
    query.erase(it);
    if (type == kTaskTypeDownload7 || type == kTaskTypeDownload9) type = domain_config->DownTaskType;
  } else if (mode == kRequestModePlay || mode == kRequestModePreload) {
    type = domain_config->PlayTaskType;
  } else if (mode == kRequestModeHls) {
    type = domain_config->HlsTaskType;
  } else if (mode == kRequestModeDash) {
    type = domain_config->DashTaskType;
  } else {
    type = domain_config->DownTaskType;
  }

  int32_t pt = -1;
  if ((it = query.find("zqpt")) != query.end()) {
    pt = ParseInt32(it->second);
    ZLOG(lm::kInfo, "[PM] request force zqpt is %d", pt);
    query.erase(it);
  }
  int32_t gdt = -1;
  if ((it = query.find("zqgdt")) != query.end()) {
    gdt = ParseInt32(it->second);
    ZLOG(lm::kInfo, "[PM] request force zqgdt is %d", gdt);
    query.erase(it);
  }
  uint64_t rate_limit = 0;
  if ((it = query.find("zqrl")) != query.end()) {
    rate_limit = static_cast<uint64_t>(ParseInt64(it->second));
    ZLOG(lm::kInfo, "[PM] request rate limit is %llu", static_cast<unsigned long long>(rate_limit));
    query.erase(it);
  }
  uint64_t media_length = 0;
  if ((it = query.find("zqfs")) != query.end()) {
    media_length = static_cast<uint64_t>(ParseInt64(it->second));
    ZLOG(lm::kInfo, "[PM] request file size is %llu", static_cast<unsigned long long>(media_length));
    query.erase(it);
  }
  ZLOG(lm::kInfo, "[PM] type:%d, mode: %d", type, mode);
  if ((it = query.find("zqp2pmfc")) != query.end()) {
    ZLOG(lm::kInfo, "[PM] request force zqp2pmfc is %d", ParseInt32(it->second));
    query.erase(it);
  }
  uint64_t cdn_range_size = 0;
  if ((it = query.find("zqrangesize")) != query.end()) {
    // A value that is not a number is ignored: the request is served as if
    // the key were absent.
    if (ParseUnsigned64(it->second, &cdn_range_size)) {
      ZLOG(lm::kInfo, "[PM] request force cdn_range_size is %zu", static_cast<size_t>(cdn_range_size));
    } else {
      ZLOG(lm::kWarn, "[PM] request cdn_range_size '%s' ignored", it->second.c_str());
      cdn_range_size = 0;
    }
    query.erase(it);
  }
  media.cdn_trace_tag = HeaderValue(request.headers, "User-Agent");
  ZLOG(lm::kDebug, "[PM] media_length:%llu, media_duration:%llu, cdn_trace_tag:%s",
       static_cast<unsigned long long>(media_length), 0ULL, media.cdn_trace_tag.c_str());
  media.media_length = media_length;
  media.media_duration = 0;
  media.rate_limit = rate_limit;
  media.pure_download = mode == kRequestModePureDownload;
  media.cdn_range_size = cdn_range_size;

  if (config.EnableZvoChunk && media_length > 0 && media_length <= config.ZvoChunkMaxSize) {
    return CreatePureChunkTask(std::move(request), responder, pt, media);
  }
  switch (type) {
    case kTaskTypeGuruPlay: return CreateGuruPlayTask(std::move(request), responder, mode, media);
    case kTaskTypeGuruDown: return CreateGuruDownTask(std::move(request), responder, media, gdt);
    case kTaskTypeGuruHls:
    case kTaskTypeHlsSegment: return CreateGuruHlsTask(std::move(request), responder);
    case kTaskTypeGuruMix: return CreateGuruMixTask(std::move(request), responder, media, gdt);
    case kTaskTypeStellarGuru:
      return CreateStellarGuruTask(std::move(request), responder, mode, media);
    case kTaskTypePureChunk: return CreatePureChunkTask(std::move(request), responder, pt, media);
    case kTaskTypeGuruDash: return CreateGuruDashTask(std::move(request), responder);
    default: return CreatePureTask(std::move(request), responder, pt, media);
  }
}

// ---------------------------------------------------------------------------
// Task creation and reuse

std::unique_ptr<ProxyTask> ProxyManager::NewTask(TaskArgs args) {
  args.context = context_;
  args.proxy = this;
  return task_factory_.Create(args);
}

ProxyTask* ProxyManager::FindOrCreate(TaskKind kind, const TaskArgs& args, bool* created) {
  *created = false;
  Registry& reg = registry(kind);
  const std::string& id = args.task_id;
  TaskList& list = reg[id];
  ProxyTask* chosen = nullptr;
  bool counted = kind != TaskKind::kStellarGuru;
  if (list.empty()) {
    if (counted) {
      ZLOG(lm::kInfo, "[PM] create new task for '%s', task count %zu", id.c_str(), reg.size());
    } else {
      ZLOG(lm::kInfo, "[PM] create new task for '%s'", id.c_str());
    }
  } else {
    // The last free task serves: the most recently created one is likely
    // closest to what the player asks next.
    for (const auto& task : list) {
      if (!IsFree(*task)) continue;
      ZLOG(lm::kInfo, "[PM] found reusable task for '%s'", id.c_str());
      chosen = task.get();
    }
    if (chosen == nullptr) {
      int64_t limit = Settings().MaxConcurrentRequest;
      size_t n = list.size();
      if (limit == 0) {
        ZLOG(lm::kInfo, "[PM] concurrent number is unlimited (now: %zu), create new task for '%s'",
             n, id.c_str());
      } else if (static_cast<int64_t>(n) >= limit) {
        ZLOG(lm::kInfo, "[PM] task count: %zu >= max concurrent count: %u, reuse the first task for '%s'",
             n, static_cast<unsigned>(limit), id.c_str());
        chosen = list.front().get();
      } else {
        ZLOG(lm::kInfo, "[PM] task count: %zu < max concurrent count: %u, create new task for '%s'",
             n, static_cast<unsigned>(limit), id.c_str());
      }
    }
  }
  if (chosen != nullptr) return chosen;
  TaskArgs new_args = args;
  new_args.kind = kind;
  list.push_back(NewTask(std::move(new_args)));
  *created = true;
  return list.back().get();
}

void ProxyManager::CreatePureTask(http::Request&& request, http::Responder* responder, int32_t pt,
                                  const MediaInfo& media) {
  request.headers.erase("Range");
  TaskArgs args;
  args.task_id = request.path_key;
  args.url = request.target;
  args.p2p_type = pt >= 0 ? pt : -1;
  args.use_pct = Settings().UsePct;
  bool created = false;
  ProxyTask* task = FindOrCreate(TaskKind::kPure, args, &created);
  if (created) {
    ZLOG(lm::kInfo, "[PM] create new pure chunk task(%s). UsePct = %s", task->log_tag().c_str(),
         args.use_pct ? "true" : "false");
  }
  TaskRequest start;
  start.request = std::move(request);
  start.responder = responder;
  start.reused = !created;
  task->Start(std::move(start), media);
}

void ProxyManager::CreateStellarGuruTask(http::Request&& request, http::Responder* responder,
                                         int32_t mode, const MediaInfo& media) {
  request.headers.erase("Range");
  TaskArgs args;
  args.task_id = request.path_key;
  args.url = request.target;
  bool created = false;
  ProxyTask* task = FindOrCreate(TaskKind::kStellarGuru, args, &created);
  TaskRequest start;
  start.request = std::move(request);
  start.responder = responder;
  start.mode = mode;
  start.preload = mode == kRequestModePreload;
  start.reused = !created;
  task->Start(std::move(start), media);
}

void ProxyManager::CreateGuruDownTask(http::Request&& request, http::Responder* responder,
                                      const MediaInfo& media, int32_t gdt) {
  TaskArgs args;
  args.task_id = request.path_key;
  args.url = request.target;
  args.p2p_mode = gdt;
  bool created = false;
  ProxyTask* task = FindOrCreate(TaskKind::kGuruDown, args, &created);
  bool limit_on = Settings().EnableBufferLimit;
  if (limit_on) task->SetBufferLimit(buffer_limit_);
  TaskRequest start;
  start.request = std::move(request);
  start.responder = responder;
  start.reused = !created;
  task->Start(std::move(start), media);
  // A task that ended inside Start waits in the graveyard; the call is safe.
  if (limit_on) task->SetBufferLimit(buffer_limit_);
}

void ProxyManager::CreateGuruMixTask(http::Request&& request, http::Responder* responder,
                                     const MediaInfo& media, int32_t gdt) {
  TaskArgs args;
  args.task_id = request.path_key;
  args.url = request.target;
  args.p2p_mode = gdt;
  bool created = false;
  ProxyTask* task = FindOrCreate(TaskKind::kGuruMix, args, &created);
  TaskRequest start;
  start.request = std::move(request);
  start.responder = responder;
  start.reused = !created;
  task->Start(std::move(start), media);
}

void ProxyManager::CreateGuruPlayTask(http::Request&& request, http::Responder* responder,
                                      int32_t mode, const MediaInfo& media) {
  const std::string id = request.path_key;
  TaskList& list = registry(TaskKind::kGuruPlay)[id];
  ProxyTask* task = nullptr;
  bool reused = false;
  bool create = false;
  if (list.empty()) {
    create = true;
  } else {
    for (const auto& t : list) {
      if (!IsFree(*t)) continue;
      ZLOG(lm::kInfo, "[PM] CreateGuruPlayTask found reusable task for '%s'", id.c_str());
      task = t.get();
      reused = true;
      break;
    }
    if (task == nullptr) {
      int64_t limit = Settings().MaxConcurrentRequest;
      size_t n = list.size();
      if (limit == 0) {
        ZLOG(lm::kInfo, "[PM] CreateGuruPlayTask concurrent number is unlimited (now: %zu), create new task for '%s'",
             n, id.c_str());
        create = true;
      } else if (static_cast<int64_t>(n) >= limit) {
        ZLOG(lm::kInfo, "[PM] CreateGuruPlayTask task count: %zu >= max concurrent count: %u, reuse the first task for '%s'",
             n, static_cast<unsigned>(limit), id.c_str());
        task = list.front().get();
        task->Reset();
        reused = true;
      } else {
        ZLOG(lm::kInfo, "[PM] CreateGuruPlayTask task count: %zu < max concurrent count: %u, create new task for '%s'",
             n, static_cast<unsigned>(limit), id.c_str());
        create = true;
      }
    }
  }
  if (create) {
    TaskArgs args;
    args.kind = TaskKind::kGuruPlay;
    args.task_id = id;
    args.url = request.target;
    list.push_back(NewTask(std::move(args)));
    task = list.back().get();
  }
  if (!media.bind_ip.empty()) task->SetBindIP(media.bind_ip);
  TaskRequest start;
  start.request = std::move(request);
  start.responder = responder;
  start.mode = mode;
  start.preload = mode == kRequestModePreload;
  start.reused = reused;
  task->Start(std::move(start), media);
}

void ProxyManager::CreatePureChunkTask(http::Request&& request, http::Responder* responder,
                                       int32_t pt, const MediaInfo& media) {
  request.headers.erase("Range");
  const std::string id = request.path_key;
  std::string chunk_name;
  if (context_->tracker_manager_) chunk_name = context_->tracker_manager_->GetChunkName(id);
  if (!chunk_name.empty()) {
    ZLOG(lm::kInfo, "[PM] get chunk_id success: %s", chunk_name.c_str());
  } else {
    ZLOG(lm::kInfo, "[PM] get chunk_id failed: %s", id.c_str());
  }
  Registry& reg = registry(TaskKind::kPureChunk);
  MediaInfo info = media;
  ProxyTask* task = nullptr;
  bool rebase = false;
  int64_t offset = 0;
  if (!chunk_name.empty() && context_->tracker_manager_) {
    std::map<std::string, ProxyTask*> candidates;  // package URL -> task
    for (const auto& [other_id, list] : reg) {
      for (const auto& t : list) {
        if (t->state() != 0 || t->chunk_package_url().empty()) continue;
        candidates[t->chunk_package_url()] = t.get();
        break;
      }
    }
    for (const auto& [package_url, candidate] : candidates) {
      int64_t chunk_offset = 0;
      int64_t size = context_->tracker_manager_->FindChunkInfo(chunk_name, package_url, &chunk_offset);
      if (size == 0) continue;
      if (Settings().CheckChunkFileSize && static_cast<uint64_t>(size) != media.media_length) {
        ZLOG(lm::kError, "[PM] chunk filesize match error: %llu, %llu ",
             static_cast<unsigned long long>(media.media_length), static_cast<unsigned long long>(size));
        return Answer(responder, 416);
      }
      ZLOG(lm::kInfo, "[PM] chunk_id: %s reuse task: pgk_url: %s, offset: %llu", chunk_name.c_str(),
           package_url.c_str(), static_cast<unsigned long long>(chunk_offset));
      task = candidate;
      info.media_length = static_cast<uint64_t>(size);
      rebase = true;
      offset = chunk_offset;
      break;
    }
  }
  if (task == nullptr) {
    TaskList& list = reg[id];
    ZLOG(lm::kInfo, "[PM] pct task count:%zu, task count: %zu, create new task for '%s'", reg.size(),
         list.size(), id.c_str());
    TaskArgs args;
    args.kind = TaskKind::kPureChunk;
    args.task_id = id;
    args.url = request.target;
    args.p2p_type = pt >= 0 ? pt : -1;
    args.use_pct = Settings().UsePct;
    list.push_back(NewTask(std::move(args)));
    task = list.back().get();
    ZLOG(lm::kInfo, "[PM] create new pure chunk task(%s). UsePct = %s", task->log_tag().c_str(),
         Settings().UsePct ? "true" : "false");
  }
  TaskRequest start;
  start.request = std::move(request);
  start.responder = responder;
  start.reused = rebase;
  start.chunk_name = chunk_name;
  start.rebase = rebase;
  start.chunk_offset = offset;
  task->Start(std::move(start), info);
}

void ProxyManager::StartSession(ProxyTask* task, http::Request&& request, http::Responder* responder,
                            RequestPart part) {
  TaskRequest start;
  start.request = std::move(request);
  start.responder = responder;
  start.part = part;
  task->Start(std::move(start), MediaInfo());
}

void ProxyManager::StartDash(ProxyTask* task, http::Request&& request, http::Responder* responder,
                             bool preload) {
  TaskRequest start;
  start.request = std::move(request);
  start.responder = responder;
  start.part = RequestPart::kSegment;
  start.preload = preload;
  task->Start(std::move(start), MediaInfo());
}

ProxyTask* ProxyManager::AddTask(TaskList* list, TaskKind kind, const http::Request& request,
                                 uint32_t session_id) {
  TaskArgs args;
  args.kind = kind;
  args.task_id = request.path_key;
  args.url = request.target;
  args.session_id = session_id;
  list->push_back(NewTask(std::move(args)));
  return list->back().get();
}

void ProxyManager::FindMasterPlaylist(const std::string& target, ProxyTask* task) {
  for (const auto& [stamp, master] : master_hls_parsers_) {
    for (const std::string& uri : master.facts.variant_uris) {
      if (uri != target) continue;
      ZLOG(lm::kInfo, "[PM] find master url: %s", master.facts.url.c_str());
      task->SetMasterUrl(master.facts.url, master.facts.task_id);
      break;
    }
  }
}

void ProxyManager::CreateGuruHlsTask(http::Request&& request, http::Responder* responder) {
  uint32_t capacity = ClampU32(static_cast<int64_t>(Settings().MaxHlsParserCount));
  if (capacity != hls_parsers_.capacity()) {
    ZLOG(lm::kDebug, "[PM] Change hls parsers capacity, now:%zu config:%zu",
         static_cast<size_t>(hls_parsers_.capacity()), static_cast<size_t>(capacity));
    hls_parsers_.SetCapacity(capacity);
  }
  uint32_t sid = 0;
  auto q = request.query.find("zqsid");
  if (q != request.query.end()) sid = static_cast<uint32_t>(ParseInt32(q->second));
  if (sid != 0) {
    for (const auto& t : hls_tasks_) {
      if (t->session_id() == sid && t->playlist_ready()) {
        return StartSession(t.get(), std::move(request), responder, RequestPart::kSegment);
      }
    }
    std::shared_ptr<const M3u8Parser>* cached = hls_parsers_.Find(sid);
    if (cached != nullptr) {
      std::shared_ptr<const M3u8Parser> parser = *cached;
      ZLOG(lm::kInfo, "[PM] Restore hls task sid:%d", static_cast<int>(sid));
      ProxyTask* task = AddTask(&hls_tasks_, TaskKind::kGuruHls, request, sid);
      FindMasterPlaylist(request.target, task);
      task->RestoreHls(std::move(parser));
      return StartSession(task, std::move(request), responder, RequestPart::kSegment);
    }
    return CreateDownloadTask(std::move(request), responder);
  }
  if (!Settings().AllowSameURL) {
    for (auto it = hls_tasks_.begin(); it != hls_tasks_.end(); ++it) {
      if ((*it)->playlist_task_id() != request.path_key) continue;
      ZLOG(lm::kInfo, "[PM] delete the old same url session (sid:%d url:%s)",
           static_cast<int>((*it)->session_id()), request.path_key.c_str());
      uint32_t old_sid = (*it)->session_id();
      std::shared_ptr<const M3u8Parser> dropped;
      hls_parsers_.Take(old_sid, &dropped);
      std::unique_ptr<ProxyTask> old = std::move(*it);
      hls_tasks_.erase(it);
      Bury(std::move(old));
      break;
    }
  }
  ++hls_session_counter_;
  ProxyTask* task = AddTask(&hls_tasks_, TaskKind::kGuruHls, request, hls_session_counter_);
  FindMasterPlaylist(request.target, task);
  StartSession(task, std::move(request), responder, RequestPart::kPlaylist);
}

void ProxyManager::CreateGuruDashTask(http::Request&& request, http::Responder* responder) {
  const ProxyConfig& config = Settings();
  uint32_t capacity = ClampU32(static_cast<int64_t>(config.MaxDashParserCount));
  if (capacity != dash_parsers_.capacity()) {
    ZLOG(lm::kDebug, "[PM] Change dash parsers capacity, now:%zu config:%zu",
         static_cast<size_t>(dash_parsers_.capacity()), static_cast<size_t>(capacity));
    dash_parsers_.SetCapacity(capacity);
  }
  uint32_t did_capacity = ClampU32(static_cast<int64_t>(config.MaxDashDIDCount));
  if (did_capacity != dash_fids_.capacity()) {
    ZLOG(lm::kDebug, "[PM] Change dash did-fid capacity, now:%zu config:%zu",
         static_cast<size_t>(dash_fids_.capacity()), static_cast<size_t>(did_capacity));
    dash_fids_.SetCapacity(did_capacity);
  }
  uint32_t did = 0;
  auto q = request.query.find("zqdid");
  if (q != request.query.end()) did = static_cast<uint32_t>(ParseInt32(q->second));
  int32_t media_type = DashMediaType(request.path_key);
  if (did != 0) {
    for (const auto& t : dash_tasks_) {
      if (t->session_id() != did || !DashTakesRequests(*t)) continue;
      if (t->media_type() != 0 && t->media_type() != media_type) continue;
      ZLOG(lm::kInfo, "[PM] reuse dash task did:%d", static_cast<int>(did));
      t->SetMediaType(media_type);
      return StartDash(t.get(), std::move(request), responder, false);
    }
    std::string* fid = dash_fids_.Find(did);
    if (fid != nullptr) {
      std::shared_ptr<const MPDParser>* cached = dash_parsers_.Find(*fid);
      if (cached != nullptr) {
        std::shared_ptr<const MPDParser> parser = *cached;
        ZLOG(lm::kInfo, "[PM] reuse dash task did:%d", static_cast<int>(did));
        ProxyTask* task = AddTask(&dash_tasks_, TaskKind::kGuruDash, request, did);
        task->RestoreDash(std::move(parser));
        task->SetMediaType(media_type);
        return StartDash(task, std::move(request), responder, false);
      }
    }
    return CreateDownloadTask(std::move(request), responder);
  }
  if (config.AllowSameMPD) {
    for (const auto& t : dash_tasks_) {
      if (t->playlist_task_id() != request.path_key || !DashTakesRequests(*t)) continue;
      ZLOG(lm::kInfo, "[PM] reuse dash task did:%d for mpd", static_cast<int>(t->session_id()));
      return StartSession(t.get(), std::move(request), responder, RequestPart::kPlaylist);
    }
  }
  ++dash_id_counter_;
  ProxyTask* task = AddTask(&dash_tasks_, TaskKind::kGuruDash, request, dash_id_counter_);
  std::shared_ptr<const MPDParser>* cached = dash_parsers_.Find(request.path_key);
  if (cached != nullptr) task->RestoreDash(*cached);
  StartSession(task, std::move(request), responder, RequestPart::kPlaylist);
}

void ProxyManager::PreloadReuseDashTask(const std::string& file_id, http::Request&& request,
                                        uint32_t did) {
  int32_t media_type = DashMediaType(request.path_key);
  for (const auto& t : dash_tasks_) {
    if (t->session_id() != did || !DashTakesRequests(*t)) continue;
    if (t->media_type() != 0 && t->media_type() != media_type) continue;
    ZLOG(lm::kInfo, "[PM] preload reuse dash task did:%d", static_cast<int>(did));
    t->SetMediaType(media_type);
    return StartDash(t.get(), std::move(request), nullptr, true);
  }
  std::shared_ptr<const MPDParser>* cached = dash_parsers_.Find(file_id);
  if (cached == nullptr) return;
  std::shared_ptr<const MPDParser> parser = *cached;
  ProxyTask* task = AddTask(&dash_tasks_, TaskKind::kGuruDash, request, did);
  task->RestoreDash(std::move(parser));
  task->SetMediaType(media_type);
  StartDash(task, std::move(request), nullptr, true);
}

void ProxyManager::CreateHeadTask(http::Request&& request, http::Responder* responder,
                                  const MediaInfo& media) {
  if (head_tasks_.size() >= kMaxHeadTasks) {
    // Each HEAD task holds an origin connection; a flood must not open more.
    ZLOG(lm::kWarn, "[PM] head task limit %zu reached, refusing %s", kMaxHeadTasks,
         request.target.c_str());
    return Answer(responder, 503);
  }
  ProxyTask* task = AddTask(&head_tasks_, TaskKind::kHead, request, 0);
  if (!media.bind_ip.empty()) task->SetBindIP(media.bind_ip);
  TaskRequest start;
  start.request = std::move(request);
  start.responder = responder;
  task->Start(std::move(start), media);
}

void ProxyManager::CreateDownloadTask(http::Request&& request, http::Responder* responder) {
  UrlUtils::RestoreOriginUrl(&request.target);
  std::string domain = UrlUtils::GetDomain(request.target);
  ZLOG(lm::kInfo, "[PM] create download task, url: %s", request.target.c_str());
  std::shared_ptr<ProxyDomainConfig> config =
      context_->config_manager_ ? context_->config_manager_->GetProxyDomainConfig(domain, false)
                                : std::make_shared<ProxyDomainConfig>(std::string());
  MediaInfo media;
  switch (config->DownTaskType) {
    case kTaskTypeGuruPlay:
      return CreateGuruPlayTask(std::move(request), responder, kRequestModeDownload, media);
    case kTaskTypeGuruDown: return CreateGuruDownTask(std::move(request), responder, media, -1);
    case kTaskTypeGuruMix: return CreateGuruMixTask(std::move(request), responder, media, -1);
    case kTaskTypeStellarGuru:
      return CreateStellarGuruTask(std::move(request), responder, kRequestModeDownload, media);
    default: return CreatePureTask(std::move(request), responder, 0, media);
  }
}

// ---------------------------------------------------------------------------
// Deletion

void ProxyManager::Bury(std::unique_ptr<ProxyTask> task) {
  graveyard_.push_back(std::move(task));
  reaper_.Start(0);
}

void ProxyManager::ReapGraveyard() {
  std::vector<std::unique_ptr<ProxyTask>> dead;
  dead.swap(graveyard_);
  dead.clear();
  // Tasks write to the server's responders: the server goes after them.
  dead_server_.reset();
}

void ProxyManager::DeleteTasks(TaskKind kind, const std::string& task_id, ProxyTask* task) {
  Registry& reg = registry(kind);
  DeleteTexts texts = TextsFor(kind);
  auto it = reg.find(task_id);
  if (it == reg.end()) {
    ZLOG(lm::kWarn, texts.missing, task_id.c_str());
    return;
  }
  TaskList& list = it->second;
  if (task != nullptr) {
    for (auto t = list.begin(); t != list.end(); ++t) {
      if (t->get() != task) continue;
      Bury(std::move(*t));
      list.erase(t);
      break;
    }
  } else {
    ZLOG(lm::kInfo, texts.all, task_id.c_str());
    for (auto& t : list) Bury(std::move(t));
    list.clear();
  }
  if (list.empty()) reg.erase(it);
}

void ProxyManager::DeletePureTask(const std::string& id, ProxyTask* t) { DeleteTasks(TaskKind::kPure, id, t); }
void ProxyManager::DeletePureChunkTask(const std::string& id, ProxyTask* t) {
  DeleteTasks(TaskKind::kPureChunk, id, t);
}
void ProxyManager::DeleteStellarGuruTask(const std::string& id, ProxyTask* t) {
  DeleteTasks(TaskKind::kStellarGuru, id, t);
}
void ProxyManager::DeleteGuruPlayTask(const std::string& id, ProxyTask* t) {
  DeleteTasks(TaskKind::kGuruPlay, id, t);
}
void ProxyManager::DeleteGuruDownTask(const std::string& id, ProxyTask* t) {
  DeleteTasks(TaskKind::kGuruDown, id, t);
}
void ProxyManager::DeleteGuruMixTask(const std::string& id, ProxyTask* t) {
  DeleteTasks(TaskKind::kGuruMix, id, t);
}

ProxyManager::TaskList& ProxyManager::task_set(TaskKind kind) {
  if (kind == TaskKind::kGuruHls) return hls_tasks_;
  if (kind == TaskKind::kGuruDash) return dash_tasks_;
  return head_tasks_;
}

void ProxyManager::RemoveFromSet(TaskKind kind, ProxyTask* task) {
  TaskList& set = task_set(kind);
  for (auto it = set.begin(); it != set.end(); ++it) {
    if (it->get() != task) continue;
    Bury(std::move(*it));
    set.erase(it);
    return;
  }
}

void ProxyManager::RemoveGuruHlsTask(ProxyTask* task) { RemoveFromSet(TaskKind::kGuruHls, task); }
void ProxyManager::RemoveGuruDashTask(ProxyTask* task) { RemoveFromSet(TaskKind::kGuruDash, task); }
void ProxyManager::RemoveHeadTask(ProxyTask* task) { RemoveFromSet(TaskKind::kHead, task); }

void ProxyManager::DeleteGuruHlsTasks(const std::string& task_id) {
  for (auto it = hls_tasks_.begin(); it != hls_tasks_.end();) {
    if ((*it)->playlist_task_id() == task_id) {
      Bury(std::move(*it));
      it = hls_tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

void ProxyManager::DeleteGuruDashTasks(const std::string& task_id) {
  for (auto it = dash_tasks_.begin(); it != dash_tasks_.end();) {
    if ((*it)->playlist_task_id() == task_id) {
      Bury(std::move(*it));
      it = dash_tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

void ProxyManager::RemoveTask(ProxyTask* task) {
  if (task == nullptr) return;
  if (HasIdRegistry(task->kind())) {
    std::string id = task->task_id();  // the task may be buried below
    DeleteTasks(task->kind(), id, task);
  } else {
    RemoveFromSet(task->kind(), task);
  }
}

const ProxyManager::TaskList* ProxyManager::FindTasks(TaskKind kind, const std::string& task_id) const {
  if (!HasIdRegistry(kind)) {
    const TaskList& set = kind == TaskKind::kGuruHls    ? hls_tasks_
                          : kind == TaskKind::kGuruDash ? dash_tasks_
                                                        : head_tasks_;
    return set.empty() ? nullptr : &set;
  }
  const Registry& reg = registries_[static_cast<size_t>(kind)];
  auto it = reg.find(task_id);
  return it == reg.end() || it->second.empty() ? nullptr : &it->second;
}

size_t ProxyManager::TaskCount(TaskKind kind) const {
  if (!HasIdRegistry(kind)) {
    const TaskList* set = FindTasks(kind, std::string());
    return set ? set->size() : 0;
  }
  size_t n = 0;
  for (const auto& entry : registries_[static_cast<size_t>(kind)]) n += entry.second.size();
  return n;
}

// ---------------------------------------------------------------------------
// Host requests

bool ProxyManager::Enabled() const {
  return !disabled_.load() && GetProxyConfigSingle().EnableProxy;
}

int ProxyManager::RewriteUrl(std::string* url, const RewriteParams& params) {
  ProxyConfigSingle single = GetProxyConfigSingle();
  if (!single.EnableProxy || disabled_.load()) {
    ZLOG(lm::kInfo, "[PM] rewrite no allow %s", url->c_str());
    return 0;
  }
  if (single.ExceptionRewriteControl && redirect_mode_.load()) {
    ZLOG(lm::kInfo, "[PM] rewrite temporarily no allow %s", url->c_str());
    return 0;
  }
  ForbidRules::Verdict verdict = single.CheckForbidden(*url);
  switch (verdict.kind) {
    case ForbidRules::Kind::kDomain:
      ZLOG(lm::kDebug, "[PM] rewrite no allow, due to domain is forbidden: %s", url->c_str());
      return 0;
    case ForbidRules::Kind::kRegex:
      ZLOG(lm::kInfo, "[PM] rewrite no allow, due to url:%s matched regex:%s", url->c_str(),
           verdict.rule.c_str());
      return 0;
    case ForbidRules::Kind::kBrokenRule:
      ZLOG(lm::kError, "[PM] regex error: %s", verdict.error.c_str());
      return 0;
    default:
      break;  // allowed; an over-long URL fails in the rewrite below
  }
  int r = UrlUtils::RewriteUrl(url, port_.load(), params.mode, 0);
  if (r != 0) {
    ZLOG(lm::kError, "[PM] rewrite url failed: %d", r);
    return r;
  }
  // In front of a fragment: the player never sends what follows the "#".
  if (params.p2pmfc > 0) UrlUtils::AppendProxyKey(url, "zqp2pmfc", std::to_string(params.p2pmfc));
  if (params.range_size != 0) {
    UrlUtils::AppendProxyKey(url, "zqrangesize", std::to_string(params.range_size));
  }
  if (params.file_size != 0) UrlUtils::AppendProxyKey(url, "zqfs", std::to_string(params.file_size));
  ZLOG(lm::kInfo, "[PM] rewrite url to '%s'", url->c_str());
  return 0;
}

std::string ProxyManager::GetInfo(const std::string& url) {
  if (!Enabled()) {
    if (url.empty()) {
      ZLOG(lm::kInfo, "[PM] proxy disable");
    } else {
      ZLOG(lm::kInfo, "[PM] proxy disable %s", url.c_str());
    }
    return std::string();
  }
  if (url.empty()) {
    ZLOG(lm::kInfo, "[PM] getinfo");
    return snapshot_manager_->GetAllSnapshots();
  }
  ZLOG(lm::kInfo, "[PM] getinfo %s", url.c_str());
  return snapshot_manager_->GetSnapshot(url);
}

int ProxyManager::StopTask(const std::string& url) {
  std::lock_guard<std::mutex> lock(stop_mutex_);
  ZLOG(lm::kInfo, "[PM] stop task %s", url.c_str());
  stop_urls_.push_back(url);
  stop_event_.Activate();
  return 0;
}

int ProxyManager::PreloadUrl(const std::string& url, int64_t start, int64_t end) {
  std::lock_guard<std::mutex> lock(preload_mutex_);
  ZLOG(lm::kInfo, "[PM] preload url %s, start %lld, end %lld", url.c_str(),
       static_cast<long long>(start), static_cast<long long>(end));
  preload_urls_[url] = {start, end};
  preload_event_.Activate();
  return 0;
}

void ProxyManager::SetUrlPlayed(const std::string& url) {
  if (!Enabled()) {
    ZLOG(lm::kInfo, "[PM] proxy disable %s", url.c_str());
    return;
  }
  std::lock_guard<std::mutex> lock(played_mutex_);
  ZLOG(lm::kInfo, "[PM] set url played %s", url.c_str());
  std::string task_id;
  if (!UrlUtils::ParseTaskId(url, &task_id, true)) {
    ZLOG(lm::kError, "[PM] parse task_id failed. file_url_: %s.", url.c_str());
    task_id = url;
  }
  played_urls_.push_back(std::move(task_id));
  played_event_.Activate();
}

void ProxyManager::OnUrlPlayed() {
  std::list<std::string> taken;
  {
    std::lock_guard<std::mutex> lock(played_mutex_);
    taken.swap(played_urls_);
  }
  if (taken.empty()) ZLOG(lm::kDebug, "[PM] no url played info");
  // No task acts on played URLs; the queue only drains.
}

void ProxyManager::OnPreload() {
  std::lock_guard<std::mutex> lock(preload_mutex_);
  for (const auto& [url, range] : preload_urls_) {
    std::string task_id;
    if (!UrlUtils::ParseTaskId(url, &task_id, true)) continue;
    if (FindTasks(TaskKind::kStellarGuru, task_id) != nullptr) {
      ZLOG(lm::kDebug, "[PM] preload url exist in stellar guru, request invalid %s, %lld, %lld",
           url.c_str(), static_cast<long long>(range.first), static_cast<long long>(range.second));
      continue;
    }
    std::shared_ptr<ProxyDomainConfig> config =
        context_->config_manager_
            ? context_->config_manager_->GetProxyDomainConfig(UrlUtils::GetDomain(url), false)
            : std::make_shared<ProxyDomainConfig>(std::string());
    ZLOG(lm::kDebug, "[PM] preload url type %d, start %lld, end %lld", config->PlayTaskType,
         static_cast<long long>(range.first), static_cast<long long>(range.second));
    if (config->PlayTaskType != kTaskTypeStellarGuru) continue;
    http::Request request;
    request.scheme = "http";
    request.target = url;
    request.path_key = task_id;
    request.has_range = true;
    request.range_start = static_cast<uint64_t>(range.first);
    request.range_end = range.second;
    CreateStellarGuruTask(std::move(request), nullptr, kRequestModePreload, MediaInfo());
  }
  preload_urls_.clear();
}

void ProxyManager::OnStopTask() {
  std::lock_guard<std::mutex> lock(stop_mutex_);
  for (const std::string& url : stop_urls_) {
    std::string id;
    if (!UrlUtils::ParseTaskId(url, &id, true)) continue;
    const ProxyConfig& c = Settings();
    if (c.EnableStopTask & c.stop_stellar_guru) DeleteStellarGuruTask(id, nullptr);
    if (c.EnableStopTask & c.stop_guru_down) DeleteGuruDownTask(id, nullptr);
    if (c.EnableStopTask & c.stop_guru_mix) DeleteGuruMixTask(id, nullptr);
    if (c.EnableStopTask & c.stop_guru_hls) DeleteGuruHlsTasks(id);
    if (c.EnableStopTask & c.stop_guru_dash) DeleteGuruDashTasks(id);
    if (c.EnableStopTask & c.stop_pure) DeletePureTask(id, nullptr);
    if (c.EnableStopTask & c.stop_guru_play) DeleteGuruPlayTask(id, nullptr);
    if (c.EnableStopTask & c.stop_pure_chunk) DeletePureChunkTask(id, nullptr);
  }
  stop_urls_.clear();
}

// ---------------------------------------------------------------------------
// Exception window and disabling

void ProxyManager::RecordException() {
  const ProxyConfig& config = Settings();
  if (config.ExceptionMaxCount == 0) return;
  uint64_t now = clock_();
  ZLOG(lm::kInfo, "[PM] record exception timestamp: %llu", static_cast<unsigned long long>(now));
  exception_stamps_.push_back(now);
  while (!exception_stamps_.empty() && exception_stamps_.front() + config.ExceptionTimeout < now) {
    ZLOG(lm::kInfo, "[PM] delete exception timestamp: %llu exception list size: %d",
         static_cast<unsigned long long>(exception_stamps_.front()),
         static_cast<int>(exception_stamps_.size()));
    exception_stamps_.pop_front();
  }
  if (exception_stamps_.size() < config.ExceptionMaxCount) return;
  ZLOG(lm::kInfo, "[PM] exception redirect start. size: %d, limit: %d",
       static_cast<int>(exception_stamps_.size()), static_cast<int>(config.ExceptionMaxCount));
  redirect_mode_.store(true);
  redirect_timer_.Start(config.ExceptionRecoveryTime, 0);
  exception_stamps_.clear();
}

void ProxyManager::OnExceptionRedirectEnd() {
  ZLOG(lm::kInfo, "[PM] exception redirect end");
  redirect_mode_.store(false);
  exception_stamps_.clear();
}

void ProxyManager::DisableByException() {
  if (disabled_.exchange(true)) return;
  if (context_->report_manager_) context_->report_manager_->DisableReport();
  // Pending activations are cancelled; the events stay bound so that stop
  // and preload requests queued later are still drained.
  played_event_.Stop();
  preload_event_.Stop();
  stop_event_.Stop();
  redirect_timer_.Stop();
  // The asking task is inside one of its own callbacks: everything goes to
  // the graveyard and dies on the next loop turn, tasks before the server.
  for (TaskKind kind : {TaskKind::kGuruDown, TaskKind::kGuruMix, TaskKind::kGuruPlay}) {
    for (auto& [id, list] : registry(kind)) {
      for (auto& t : list) graveyard_.push_back(std::move(t));
    }
    registry(kind).clear();
  }
  for (TaskList* set : {&hls_tasks_, &dash_tasks_}) {
    for (auto& t : *set) graveyard_.push_back(std::move(t));
    set->clear();
  }
  for (auto& [id, list] : registry(TaskKind::kStellarGuru)) {
    for (auto& t : list) graveyard_.push_back(std::move(t));
  }
  registry(TaskKind::kStellarGuru).clear();
  for (auto& t : head_tasks_) graveyard_.push_back(std::move(t));
  head_tasks_.clear();
  for (TaskKind kind : {TaskKind::kPureChunk, TaskKind::kPure}) {
    for (auto& [id, list] : registry(kind)) {
      for (auto& t : list) graveyard_.push_back(std::move(t));
    }
    registry(kind).clear();
  }
  dead_server_ = std::move(server_);
  reaper_.Start(0);
  ZLOG(lm::kInfo, "[PM] disable proxy by exception");
}

bool ProxyManager::HasTask() const {
  if (disabled_.load()) {
    ZLOG(lm::kInfo, "[PM] proxy disable");
    return false;
  }
  for (const Registry& reg : registries_) {
    if (!reg.empty()) return true;
  }
  return !hls_tasks_.empty() || !dash_tasks_.empty() || !head_tasks_.empty();
}

// ---------------------------------------------------------------------------
// Player feedback and settings

void ProxyManager::SetBufferLimit(uint64_t limit) {
  ZLOG(lm::kDebug, "[PM] set buffer limit: %llu", static_cast<unsigned long long>(limit));
  if (!Settings().EnableBufferLimit) {
    buffer_limit_ = 0;
    ZLOG(lm::kDebug, "[PM] forbid buffer limit");
    return;
  }
  buffer_limit_ = limit;
  for (auto& [id, list] : registry(TaskKind::kGuruDown)) {
    for (auto& t : list) t->SetBufferLimit(limit);
  }
}

void ProxyManager::SwitchSlowDownload(const std::string& url, bool enable) {
  std::string id = TaskIdOf(url);
  if (id.empty()) return;
  if (!Enabled()) {
    ZLOG(lm::kInfo, "[PM] proxy disable %s", url.c_str());
    return;
  }
  const TaskList* list = FindTasks(TaskKind::kGuruPlay, id);
  if (list == nullptr) return;
  for (const auto& t : *list) {
    if (t->state() != 0) t->SwitchSlowDownload(enable);
  }
}

void ProxyManager::SetPlayerBuffer(const std::string& url, uint64_t buffer) {
  player_buffer_set_ = true;
  std::string id = TaskIdOf(url);
  if (id.empty()) return;
  if (!Enabled()) {
    ZLOG(lm::kInfo, "[PM] proxy disable %s", url.c_str());
    return;
  }
  if (const TaskList* list = FindTasks(TaskKind::kStellarGuru, id)) {
    for (const auto& t : *list) {
      if (t->downloading()) t->SetPlayerBuffer(buffer);
    }
  }
  if (const TaskList* list = FindTasks(TaskKind::kGuruPlay, id)) {
    for (const auto& t : *list) t->SetPlayerBuffer(buffer);
  }
}

void ProxyManager::SetPlayerPos(const std::string& url, uint64_t pos) {
  std::string id = TaskIdOf(url);
  if (id.empty()) return;
  if (!Enabled()) {
    ZLOG(lm::kInfo, "[PM] proxy disable %s", url.c_str());
    return;
  }
  if (player_buffer_set_) return;
  if (const TaskList* list = FindTasks(TaskKind::kStellarGuru, id)) {
    for (const auto& t : *list) {
      if (t->downloading()) t->SetPlayerPos(pos);
    }
  }
}

void ProxyManager::SetPlayerStuck(const std::string& url, uint64_t stuck) {
  std::string id = TaskIdOf(url);
  if (id.empty()) return;
  if (!Enabled()) {
    ZLOG(lm::kInfo, "[PM] proxy disable %s", url.c_str());
    return;
  }
  if (const TaskList* list = FindTasks(TaskKind::kGuruPlay, id)) {
    for (const auto& t : *list) t->SetPlayerStuck(stuck);
  }
}

void ProxyManager::SetLocalIp(const std::string& ip) {
  if (!Enabled()) {
    // The separator is a full-width comma in GBK, as the log has always shown.
    ZLOG(lm::kInfo, "[PM] proxy disable\xA3\xAC local_ip:%s", ip.c_str());
    return;
  }
  for (auto& [id, list] : registry(TaskKind::kGuruPlay)) {
    for (auto& t : list) t->SetBindIP(ip);
  }
}

void ProxyManager::AddUrlOpenResult(const std::string& url, int32_t result) {
  uint64_t setting = Settings().MaxOpenUrlList;
  uint32_t limit = static_cast<uint32_t>(std::min<uint64_t>(setting, kMaxOpenUrls));
  url_open_results_.SetCapacity(limit);  // drops the least recent beyond the setting
  if (limit == 0 || url.empty()) return;
  if (std::list<int32_t>* results = url_open_results_.Find(url)) {
    results->push_back(result);
    if (results->size() > kMaxOpenResultsPerUrl) results->pop_front();
    return;
  }
  // One above the setting until the next result trims it.
  url_open_results_.SetCapacity(limit + 1);
  url_open_results_.Put(url, std::list<int32_t>{result});
}

void ProxyManager::GetUrlOpenCount(const std::string& url, int32_t* success, int32_t* failure) {
  *success = 0;
  *failure = 0;
  if (Settings().MaxOpenUrlList == 0 || url.empty()) return;
  std::list<int32_t>* results = url_open_results_.Find(url);
  if (results == nullptr) return;
  for (int32_t r : *results) (r != 0 ? *success : *failure) += 1;
  ZLOG(lm::kDebug, "[PM] url: %s open success: %d, fail: %d", url.c_str(), *success, *failure);
}

void ProxyManager::UpdateHlsParsers(uint32_t sid, std::shared_ptr<const M3u8Parser> parser,
                                    const HlsPlaylistFacts& facts, bool master) {
  if (master) {
    uint64_t now = clock_();
    master_hls_parsers_.emplace(now, MasterPlaylist{parser, facts});
    int64_t bound = Settings().MaxMasterHlsParserCount;
    while (!master_hls_parsers_.empty() &&
           static_cast<int64_t>(master_hls_parsers_.size()) > std::max<int64_t>(bound, 0)) {
      master_hls_parsers_.erase(master_hls_parsers_.begin());
    }
  }
  if (hls_parsers_.capacity() != 0) {
    hls_parsers_.Put(sid, std::move(parser));
    ZLOG(lm::kInfo, "[PM] Update hls Parsers cache, insert sid: %d cache size: %zu",
         static_cast<int>(sid), hls_parsers_.size());
  } else {
    ZLOG(lm::kDebug, "[PM] hls parsers not available, capacity is 0");
  }
}

void ProxyManager::UpdateDashParsers(const std::string& file_id,
                                     std::shared_ptr<const MPDParser> parser, uint32_t did) {
  if (dash_parsers_.capacity() == 0) {
    ZLOG(lm::kDebug, "[PM] dash parsers not available, capacity is 0");
    return;
  }
  dash_parsers_.Put(file_id, std::move(parser));
  dash_fids_.Put(did, file_id);
  ZLOG(lm::kInfo, "[PM] Update dash Parsers cache, insert fid: %s, zqdid: %d, cache size: %zu",
       file_id.c_str(), static_cast<int>(did), dash_parsers_.size());
}

}  // namespace zq
