/*
 * Runs a local proxy between a media player and its origins: it binds a loopback port, rewrites
 * media URLs to point at that port, and hands the requests that come back to tasks. HandleRequest
 * checks a request in a fixed order, then routes it to a Create method, which finds or adds a task
 * in tasks_ and calls its Start. HLS and DASH tasks share parsed playlists through sessions_, so a
 * session can be rebuilt after its task has gone. Stops and preloads from the host are queued and
 * carried out later. Once disabled_ is set, rewriting and player reports are refused.
 */
#include "quendix/src/core/proxy/proxy_manager.h"

#include <algorithm>
#include <climits>
#include <random>

#include "quendix/netlib/base/time_utils.h"
#include "quendix/netlib/http/http_request_record.h"
#include "quendix/netlib/http/http_responder.h"
#include "quendix/netlib/http/http_server.h"
#include "quendix/netlib/log/header_for_log.h"
#include "quendix/netlib/log/logger.h"
#include "quendix/netlib/log/url_for_log.h"
#include "quendix/src/core/base/context.h"
#include "quendix/src/core/base/exception_guard.h"
#include "quendix/src/core/base/m3u8_parser.h"
#include "quendix/src/core/base/mpd_parser.h"
#include "quendix/src/core/base/url_utils.h"
#include "quendix/src/core/config/config_manager.h"
#include "quendix/src/core/config/config_sections.h"
#include "quendix/src/core/config/platform.h"
#include "quendix/src/core/config/proxy_config.h"
#include "quendix/src/core/config/section_apply.h"
#include "quendix/src/core/proxy/chunk_package_member.h"
#include "quendix/src/core/proxy/dash_session.h"
#include "quendix/src/core/proxy/hls_session.h"
#include "quendix/src/core/proxy/media_info.h"
#include "quendix/src/core/proxy/origin_cookie_scope.h"
#include "quendix/src/core/proxy/origin_request_fields.h"
#include "quendix/src/core/proxy/player_feedback.h"
#include "quendix/src/core/proxy/proxy_task.h"
#include "quendix/src/core/proxy/request_dispatcher.h"
#include "quendix/src/core/proxy/request_mode.h"
#include "quendix/src/core/proxy/routed_settings.h"
#include "quendix/src/core/proxy/snapshot_manager.h"
#include "quendix/src/core/proxy/task_type.h"
#include "quendix/src/core/report/report_manager.h"
#include "quendix/src/core/tracker/tracker_manager.h"

namespace zq {
namespace {

constexpr char kListenLoopbackIp[] = "127.0.0.1";

// Routed settings go only to the tasks that take them.
void RouteBindIp(ProxyTask* task, const std::string& ip) {
  if (RoutedSettings* settings = RoutedSettingsOf(task)) settings->SetBindIP(ip);
}
void RouteBufferLimit(ProxyTask* task, uint64_t limit) {
  if (RoutedSettings* settings = RoutedSettingsOf(task)) settings->SetBufferLimit(limit);
}
// Which tasks of the URL's id take each player report, in the order they
// get it: all of a kind, those running (serving), or those downloading.
enum class Takes { kAll, kRunning, kDownloading };
// One row says that tasks of this kind get this report if they pass the takes test.
// RoutePlayerReport walks the table from top to bottom, so the order of the rows is the order of
// delivery.
struct FeedbackRoute {
  ProxyManager::PlayerReport report;
  TaskKind kind;
  Takes takes;
};
// A report may have several rows: a buffer report goes first to the kStellarGuru tasks that are
// downloading, then to the kGuruPlay tasks in whatever state they are.
constexpr FeedbackRoute kFeedbackRoutes[] = {
    {ProxyManager::PlayerReport::kSlowDownload, TaskKind::kGuruPlay, Takes::kRunning},
    {ProxyManager::PlayerReport::kBuffer, TaskKind::kStellarGuru, Takes::kDownloading},
    {ProxyManager::PlayerReport::kBuffer, TaskKind::kGuruPlay, Takes::kAll},
    {ProxyManager::PlayerReport::kPos, TaskKind::kStellarGuru, Takes::kDownloading},
    {ProxyManager::PlayerReport::kStuck, TaskKind::kGuruPlay, Takes::kAll},
};

// The states in which a DASH session takes further requests.
constexpr int32_t kDashStateIdle2 = 2;
constexpr int32_t kDashStateIdle3 = 3;
constexpr int32_t kDashStateIdle5 = 5;
// A session whose media type is 0 has not been claimed for either of these yet; see
// FindDashSession.
constexpr int32_t kMediaVideo = 1;
constexpr int32_t kMediaAudio = 2;

// The host's string key 19 starts from 32 hex digits drawn per run.
std::string RandomHexDefault() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::random_device device;
  std::string out;
  // The mask keeps the low four bits, so the index stays within 0 to 15 and cannot run past the
  // sixteen digits.
  for (int i = 0; i < 32; ++i) out.push_back(kHex[device() & 0x0f]);
  return out;
}

// Sends a complete answer with no headers of its own and no body. It ends the response, so the
// caller must return without using the responder again.
void Answer(http::Responder* responder, int status) {
  responder->WriteHead(status, HeaderMap());
  responder->End();
}

// Tested before an existing DASH task is given another request; a task in a different state is
// passed over and the caller looks further or adds a new one.
bool DashTakesRequests(const ProxyTask& task) {
  int32_t s = task.state();
  return s == kDashStateIdle2 || s == kDashStateIdle3 || s == kDashStateIdle5;
}

// The kind is read from the id's text alone: an id containing "audio" gives 2, and whatever else,
// a manifest or a subtitle included, counts as video and gives 1.
int32_t DashMediaType(const std::string& task_id) {
  return task_id.find("audio") != std::string::npos ? kMediaAudio : kMediaVideo;
}

// The parse result is not looked at here; the caller tests the id for being empty instead.
std::string TaskIdOf(const std::string& url) {
  std::string id;
  UrlUtils::ParseTaskId(url, &id, true);
  return id;
}

// Signed settings must come through this overload: -1 becomes 0, and 5000000000 becomes
// 4294967295. Cast to an unsigned type first, -1 would end up at the upper limit, which is why
// callers write the int64_t cast out.
uint32_t ClampU32(int64_t v) {
  if (v < 0) return 0;
  return v > static_cast<int64_t>(UINT32_MAX) ? UINT32_MAX : static_cast<uint32_t>(v);
}

uint32_t ClampU32(uint64_t v) { return v > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v); }

// Looked up anew at each use, so code that calls this again later sees the settings as they are
// then.
const ProxyConfig& Settings() { return LocalStaticConfig<ProxyConfig>::Instance(); }

// The arguments of a task of the request's id and URL (a session id for
// HLS and DASH sessions).
TaskArgs TaskArgsOf(const http::Request& request, uint32_t session_id = 0) {
  // Copies the id and the URL out of the request, so it has to run before the request is moved
  // into a TaskRequest.
  TaskArgs args;
  args.task_id = request.path_key;
  args.url = request.target;
  args.session_id = session_id;
  return args;
}

// A media request for a task; mode 0 is a plain one.
TaskRequest MediaRequest(http::Request&& request, http::Responder* responder, bool reused,
                         int32_t mode = 0) {
  // The preload flag follows from the mode, so the two cannot disagree. The responder is null for
  // a preload, which has no player waiting for an answer.
  TaskRequest start;
  start.request = std::move(request);
  start.responder = responder;
  start.mode = mode;
  start.preload = mode == kRequestModePreload;
  start.reused = reused;
  return start;
}

}  // namespace

// The handlers given to host_queues_ and tasks_ capture this, so the manager must stay at one
// address for as long as they can be called.
ProxyManager::ProxyManager(Context* context)
    : string_value_19_(RandomHexDefault()),
      context_(context),
      clock_(GetSteadyTimeMs),
      sessions_(ClampU32(static_cast<int64_t>(Settings().MaxHlsParserCount)),
                ClampU32(static_cast<int64_t>(Settings().MaxDashParserCount))),
      exceptions_(context->event_base_),
      host_queues_(context->event_base_,
                   HostRequestQueues::Handlers{
                       [this](std::list<std::string> ids) { OnUrlPlayed(std::move(ids)); },
                       [this](HostRequestQueues::Preloads p) { OnPreload(std::move(p)); },
                       [this](std::list<std::string> urls) { OnStopTask(std::move(urls)); }}),
      detached_answers_(context->event_base_),
      tasks_(context->event_base_, [this](TaskArgs args) { return NewTask(std::move(args)); }) {
  ZLOG(lm::kInfo, "%s CREATE", kTag);
  // A factory in the context replaces the default one. NewTask reads task_factory_ only when a
  // task is made, so setting it after tasks_ has been built is still in time for the first task.
  if (context->task_factory_) task_factory_ = *context->task_factory_;
  // With no download running the idle piece buffers go back too.
  tasks_.set_on_idle([context] { context->piece_buffer_pool_.ReleaseIdle(); });
  // The cache size is read once, here, and cut to 32 bits.
  snapshot_manager_ = std::make_unique<SnapshotManager>(ClampU32(Settings().SnapshotCacheSize));
}

// The members go in reverse order: the tasks first (they write to the
// server's responders and report to the snapshot store), the server last.
ProxyManager::~ProxyManager() { ZLOG(lm::kInfo, "%s DELETE", kTag); }

// ---------------------------------------------------------------------------
// Listening

bool ProxyManager::Listen() {
  // The handler and the error callback are attached before ListenPorts binds a port, so the first
  // connection already finds them in place.
  server_ = std::make_unique<HttpServer>(context_->http_context_.get(), "", false);
  // The pattern takes requests for whatever path, and HandleRequest sorts them. If the guarded
  // call reports failure, the whole proxy is switched off through the context, not just this one
  // request.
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
  ZLOG(lm::kInfo, "[PM] Listen port: %d, ip: %s", port, kListenLoopbackIp);
  // Published only after the bind has succeeded. CheckHost compares the Host header with this
  // value and RewriteUrl writes it into URLs, so it must be the port really in use.
  port_.store(port);
  return true;
}

// Tries listen_try_count ports upwards from the base and returns the first that binds, or 0 if
// none does. With base 9000 and count 3 it tries 9000, 9001 and 9002. A count of 0 tries nothing
// and returns 0.
uint16_t ProxyManager::ListenPorts() {
  // There is no server until Listen has made one; the result then reads as a failed bind.
  if (!server_) return 0;
  const ProxyConfig& config = Settings();
  if (config.listen_ip != kListenLoopbackIp) {
    // The proxy serves this machine's player only.
    ZLOG(lm::kWarn, "[PM] listen ip %s ignored, using %s", config.listen_ip.c_str(), kListenLoopbackIp);
  }
  for (uint16_t i = 0; i < config.listen_try_count; ++i) {
    uint16_t port = static_cast<uint16_t>(config.listen_port_base + i);
    int r = server_->Listen(port, kListenLoopbackIp);
    // Port 0 lets the system choose (tests); report the port it chose.
    if (r == 0) return port != 0 ? port : static_cast<uint16_t>(server_->port());
    ZLOG(lm::kWarn, "[PM] Listen port %d failed %d, try next.", port, r);
  }
  return 0;
}

// Binds again after the server reports an error. The search starts over at the base port, so the
// new port may differ from the old one, and URLs rewritten from then on carry the new one. If
// nothing can be bound, port_ keeps its former value.
void ProxyManager::OnListenError(int code) {
  ZLOG(lm::kError, "[PM] server listen error code: %d", code);
  uint16_t port = ListenPorts();
  if (port == 0) {
    ZLOG(lm::kError, "[PM] Listen failed.");
    return;
  }
  ZLOG(lm::kInfo, "[PM] Listen port: %d, ip: %s", port, kListenLoopbackIp);
  port_.store(port);
}

// ---------------------------------------------------------------------------
// Request dispatch

bool ProxyManager::CheckHost(const http::Request& request, http::Responder* responder) const {
  // On a mismatch this method has already answered, so the caller must only return. It runs before
  // anything else in HandleRequest, so a foreign host reaches neither the built-in paths nor a
  // task.
  const std::string& host = HeaderValue(request.headers, "Host");
  if (RequestDispatcher::IsOwnHost(host, port_.load())) return true;
  ZLOG(lm::kWarn, "[PM] refused request for host '%s': %s %s", host.c_str(), request.method.c_str(),
       lm::UrlForLog(request.target).c_str());
  Answer(responder, kForeignHostStatus);
  return false;
}

void ProxyManager::UpgradeToTls(http::Request* request) {
  // Only a target the proxy wrote nothing into: one with its keys says
  // itself which scheme its origin has. Upgrades only, never the reverse.
  if (tls_directories_.empty() || request->target.empty() || request->target[0] != '/') return;
  if (UrlUtils::HasProxyKey(request->target) || !tls_directories_.Covers(request->path)) return;
  // The key goes into the target, which TaskArgsOf later copies into the task's URL. The path_key,
  // by which tasks are found for reuse, does not change.
  UrlUtils::AppendProxyKey(&request->target, "zqssl", "1");
  ZLOG(lm::kDebug, "%s request under an https document's directory, asked over https: %s", kTag,
       lm::UrlForLog(request->target).c_str());
}

// The order of the steps matters: host check, cookie filter, built-in paths, exception redirect,
// then the method checks and the routing. Each branch either answers through the responder itself
// or passes it on to one Create method and returns, so a request is never answered twice.
void ProxyManager::HandleRequest(http::Request&& request, http::Responder* responder) {
  if (!CheckHost(request, responder)) return;
  // Every road relays its origin's head through this responder; the player's
  // cookie jar sees one host for all origins.
  const OriginScheme scheme = OriginSchemeOf(request.target);
  // Installed before the first possible answer below, so it also covers the redirect and the error
  // replies. The path is captured by value because the request is moved into a task while the
  // filter lives on in the responder.
  responder->SetHeadFilter([proxy_path = request.path, scheme](HeaderMap* headers) {
    ScopeOriginCookies(proxy_path, scheme, headers);
  });
  if (context_->config_manager_) context_->config_manager_->Start(0);
  // The level is tested once here so that no header text is built for the log when debug logging
  // is off.
  if (lm::GetLevel() >= lm::kDebug) {
    ZLOG(lm::kDebug, "[PM] raw request line: %s %s", request.method.c_str(),
         lm::UrlForLog(request.target).c_str());
    for (const auto& [name, value] : request.headers) {
      std::string shown = lm::HeaderForLog(name, value);
      ZLOG(lm::kDebug, "[PM] raw request header: [%s: %s]", name.c_str(), shown.c_str());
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
  // Answered before the exception redirect and the method check, so the version can be read while
  // the window is open and with other methods than GET.
  if (request.path == "/get_sdk_version") {
    ZLOG(lm::kInfo, "[PM] '/get_sdk_version'");
    std::string body = Platform::Instance().GetVersion();
    HeaderMap headers;
    headers["Connection"] = "close";
    headers["Content-Type"] = "plain/text";
    headers["Content-Length"] = std::to_string(body.size());
    // The body is written only if the head was accepted, while End is called in both cases so that
    // the response is finished.
    if (responder->WriteHead(200, std::move(headers)) == 0) responder->Write(std::move(body));
    responder->End();
    return;
  }
  // Done before the redirect as well, so that RestoreOriginUrl works on a target that already
  // carries the scheme key.
  UpgradeToTls(&request);
  // While the exception window is open the proxy steps aside: the player is sent with a 302 to the
  // origin URL restored from the target, and no task is made.
  if (exceptions_.open()) {
    UrlUtils::RestoreOriginUrl(&request.target);
    ZLOG(lm::kInfo, "[PM] redirect origin url %s", lm::UrlForLog(request.target).c_str());
    HeaderMap headers;
    headers["Server"] = "Quendix";
    headers["Connection"] = "close";
    headers["Location"] = request.target;
    responder->WriteHead(302, std::move(headers));
    responder->End();
    return;
  }

  // Every road forwards the player's fields from here on.
  PrepareOriginRequestFields(scheme, &request.headers);
  // Taken before the HEAD branch because CreateHeadTask also needs the bind address found in
  // media.
  MediaInfo media = RequestDispatcher::TakeBindIp(&request, context_->local_ip_);
  const ProxyConfig& config = Settings();
  // With the setting off, a HEAD request falls through to the method check below and gets 405.
  if (config.AllowHeadRequest && request.method == "HEAD") {
    return CreateHeadTask(std::move(request), responder, media);
  }
  if (request.method != "GET") {
    ZLOG(lm::kWarn, "[PM] method '%s' not allowed.", request.method.c_str());
    return Answer(responder, 405);
  }
  // Decide receives pointers to the request and to media and may change both, so the Create calls
  // must use them as they are after this call. Without a config manager the domain lookup yields a
  // default config with an empty name.
  RequestDispatcher::Route route = RequestDispatcher::Decide(
      &request, &media,
      [this](const std::string& domain) {
        return context_->config_manager_
                   ? context_->config_manager_->GetProxyDomainConfig(domain, false)
                   : std::make_shared<ProxyDomainConfig>(std::string());
      },
      config);
  // Tested before the type, so a small file goes to a pure chunk task whatever type was decided.
  if (route.small_file) return CreatePureChunkTask(std::move(request), responder, route.pt, media);
  switch (route.type) {
    case kTaskTypeGuruPlay:
      return CreateGuruPlayTask(std::move(request), responder, route.mode, media);
    case kTaskTypeGuruDown:
      return CreateGuruTask(TaskKind::kGuruDown, std::move(request), responder, media, route.gdt);
    // Playlists and segments share one method; it tells them apart by the session id in the query.
    case kTaskTypeGuruHls:
    case kTaskTypeHlsSegment: return CreateGuruHlsTask(std::move(request), responder);
    case kTaskTypeGuruMix:
      return CreateGuruTask(TaskKind::kGuruMix, std::move(request), responder, media, route.gdt);
    case kTaskTypeStellarGuru:
      return CreateStellarGuruTask(std::move(request), responder, route.mode, media);
    case kTaskTypePureChunk:
      return CreatePureChunkTask(std::move(request), responder, route.pt, media);
    case kTaskTypeGuruDash: return CreateGuruDashTask(std::move(request), responder);
    // A type with no case of its own is still served, by a pure task.
    default: return CreatePureTask(std::move(request), responder, route.pt, media);
  }
}

// ---------------------------------------------------------------------------
// Task creation and reuse

std::unique_ptr<ProxyTask> ProxyManager::NewTask(TaskArgs args) {
  // Called by tasks_ whenever it needs a new task. The context and the manager are filled in here,
  // so the Create methods need not set them in their arguments.
  args.context = context_;
  args.proxy = this;
  return task_factory_.Create(args);
}


void ProxyManager::CreatePureTask(http::Request&& request, http::Responder* responder, int32_t pt,
                                  const MediaInfo& media) {
  // Only the header is dropped, so it is not forwarded with the others; the parsed range fields of
  // the request stay as they are.
  request.headers.erase("Range");
  TaskArgs args = TaskArgsOf(request);
  // A negative value means undecided and is brought to -1, so -5 and -1 reach the task alike,
  // while 0 and above pass unchanged.
  args.p2p_type = pt >= 0 ? pt : -1;
  args.use_pct = Settings().UsePct;
  bool created = false;
  // The created flag comes back from the registry; its negation tells Start that the task has
  // served before.
  ProxyTask* task = tasks_.FindOrCreate(TaskKind::kPure, args, Settings().MaxConcurrentRequest,
                                        TaskRegistry::ReusePolicy(), &created);
  if (created) {
    ZLOG(lm::kInfo, "[PM] create new pure chunk task(%s). UsePct = %s", task->log_tag().c_str(),
         args.use_pct ? "true" : "false");
  }
  task->Start(MediaRequest(std::move(request), responder, !created), media);
}

// Serves players and preloads alike: OnPreload calls it with a null responder and the preload
// mode, and MediaRequest turns that mode into the preload flag.
void ProxyManager::CreateStellarGuruTask(http::Request&& request, http::Responder* responder,
                                         int32_t mode, const MediaInfo& media) {
  request.headers.erase("Range");
  TaskArgs args = TaskArgsOf(request);
  bool created = false;
  TaskRegistry::ReusePolicy policy;
  policy.first_line = TaskRegistry::ReusePolicy::FirstLine::kPlain;
  ProxyTask* task = tasks_.FindOrCreate(TaskKind::kStellarGuru, args,
                                        Settings().MaxConcurrentRequest, policy, &created);
  task->Start(MediaRequest(std::move(request), responder, !created, mode), media);
}

void ProxyManager::CreateGuruTask(TaskKind kind, http::Request&& request,
                                  http::Responder* responder, const MediaInfo& media,
                                  int32_t gdt) {
  // The Range header is kept here, unlike for pure tasks. CreateDownloadTask passes -1 as gdt
  // because it has no routing decision to take a value from.
  TaskArgs args = TaskArgsOf(request);
  args.p2p_mode = gdt;
  bool created = false;
  ProxyTask* task = tasks_.FindOrCreate(kind, args, Settings().MaxConcurrentRequest,
                                        TaskRegistry::ReusePolicy(), &created);
  // The tasks that take the host's buffer limit get it before and after
  // their start; the others ignore it.
  bool limit_on = Settings().EnableBufferLimit;
  // buffer_limit_ holds what SetBufferLimit stored last, so a task created after the host's call
  // still learns the limit.
  if (limit_on) RouteBufferLimit(task, buffer_limit_);
  task->Start(MediaRequest(std::move(request), responder, !created), media);
  // A task that ended inside Start waits in the graveyard; the call is safe.
  if (limit_on) RouteBufferLimit(task, buffer_limit_);
}

void ProxyManager::CreateGuruPlayTask(http::Request&& request, http::Responder* responder,
                                      int32_t mode, const MediaInfo& media) {
  TaskArgs args = TaskArgsOf(request);
  // The seekable task: the oldest free one serves, and at the limit the
  // oldest is reset for the new request.
  TaskRegistry::ReusePolicy policy;
  policy.take_last_free = false;
  policy.reset_at_limit = true;
  policy.log_prefix = "CreateGuruPlayTask ";
  policy.first_line = TaskRegistry::ReusePolicy::FirstLine::kNone;
  bool created = false;
  ProxyTask* task = tasks_.FindOrCreate(TaskKind::kGuruPlay, args, Settings().MaxConcurrentRequest,
                                        policy, &created);
  // Given before Start so that the address is in place when the task begins to work. An empty one
  // is not passed, which leaves a reused task with the address it had.
  if (!media.bind_ip.empty()) RouteBindIp(task, media.bind_ip);
  task->Start(MediaRequest(std::move(request), responder, !created, mode), media);
}

// Tries first to serve the chunk out of a package that an idle pure chunk task already has, and
// adds a new task only if none fits. The tracker supplies both the chunk's name and its place
// inside a package; without a name the search is skipped.
void ProxyManager::CreatePureChunkTask(http::Request&& request, http::Responder* responder,
                                       int32_t pt, const MediaInfo& media) {
  request.headers.erase("Range");
  // A copy, because the id is used for lookups and log lines and should not depend on the request,
  // which is moved away at the end.
  const std::string id = request.path_key;
  std::string chunk_name;
  if (context_->tracker_manager_) chunk_name = context_->tracker_manager_->GetChunkName(id);
  if (!chunk_name.empty()) {
    ZLOG(lm::kInfo, "[PM] get chunk_id success: %s", chunk_name.c_str());
  } else {
    ZLOG(lm::kInfo, "[PM] get chunk_id failed: %s", lm::UrlForLog(id).c_str());
  }
  const auto& reg = tasks_.registry(TaskKind::kPureChunk);
  MediaInfo info = media;
  ProxyTask* task = nullptr;
  bool rebase = false;
  int64_t offset = 0;
  if (!chunk_name.empty() && context_->tracker_manager_) {
    // Holds at most one task per package URL. Each task id offers its first task that is in state
    // 0 and has a package URL, hence the break. If two ids offer the same package, the later one
    // replaces the earlier.
    std::map<std::string, ProxyTask*> candidates;  // package URL -> task
    for (const auto& [other_id, list] : reg) {
      for (const auto& t : list) {
        const std::string package_url = ChunkPackageUrlOf(*t);
        if (t->state() != 0 || package_url.empty()) continue;
        candidates[package_url] = t.get();
        break;
      }
    }
    for (const auto& [package_url, candidate] : candidates) {
      int64_t chunk_offset = 0;
      int64_t size = context_->tracker_manager_->FindChunkInfo(chunk_name, package_url, &chunk_offset);
      // A size of 0 rules this package out, and the next candidate is asked.
      if (size == 0) continue;
      // The tracker's size must equal the length the request announced. If the tracker says
      // 1048576 and the request 1000000, the answer is 416 and the search ends there; no other
      // package is tried and no new task is made.
      if (Settings().CheckChunkFileSize && static_cast<uint64_t>(size) != media.media_length) {
        ZLOG(lm::kError, "[PM] chunk filesize match error: %llu, %llu ",
             static_cast<unsigned long long>(media.media_length), static_cast<unsigned long long>(size));
        return Answer(responder, 416);
      }
      ZLOG(lm::kInfo, "[PM] chunk_id: %s reuse task: pgk_url: %s, offset: %llu", chunk_name.c_str(),
           lm::UrlForLog(package_url).c_str(), static_cast<unsigned long long>(chunk_offset));
      task = candidate;
      // Changes the local copy only. The task must see the length of the chunk, not that of the
      // package it sits in.
      info.media_length = static_cast<uint64_t>(size);
      rebase = true;
      offset = chunk_offset;
      break;
    }
  }
  // Adds a task without asking for a free one of the same id: reuse in this method goes through
  // the package search above. The list may be null for an id seen for the first time, which the
  // log line counts as 0.
  if (task == nullptr) {
    const TaskList* list = tasks_.Find(TaskKind::kPureChunk, id);
    ZLOG(lm::kInfo, "[PM] pct task count:%zu, task count: %zu, create new task for '%s'", reg.size(),
         list ? list->size() : 0, id.c_str());
    TaskArgs args = TaskArgsOf(request);
    args.p2p_type = pt >= 0 ? pt : -1;
    args.use_pct = Settings().UsePct;
    task = tasks_.Add(TaskKind::kPureChunk, std::move(args));
    ZLOG(lm::kInfo, "[PM] create new pure chunk task(%s). UsePct = %s", task->log_tag().c_str(),
         Settings().UsePct ? "true" : "false");
  }
  // A rebased start tells the idle task to serve the chunk at the given offset in its package. For
  // a new task both flags are false and the offset is 0.
  TaskRequest start = MediaRequest(std::move(request), responder, rebase);
  start.chunk_name = chunk_name;
  start.rebase = rebase;
  start.chunk_offset = offset;
  task->Start(std::move(start), info);
}

// Starts an HLS or DASH task with an empty MediaInfo. The part tells the task whether the player
// asked for the playlist or for a segment.
void ProxyManager::StartSession(ProxyTask* task, http::Request&& request, http::Responder* responder,
                            RequestPart part) {
  TaskRequest start;
  start.request = std::move(request);
  start.responder = responder;
  start.part = part;
  task->Start(std::move(start), MediaInfo());
}

// Like StartSession, but always for a segment and with a preload flag. The responder is null when
// PreloadReuseDashTask calls it.
void ProxyManager::StartDash(ProxyTask* task, http::Request&& request, http::Responder* responder,
                             bool preload) {
  TaskRequest start;
  start.request = std::move(request);
  start.responder = responder;
  start.part = RequestPart::kSegment;
  start.preload = preload;
  task->Start(std::move(start), MediaInfo());
}



// Links a media playlist or segment to the master playlist that names it, if one is known. It
// reads the request's target, so callers run it before StartSession takes the request.
void ProxyManager::SetMasterUrl(const std::string& target, ProxyTask* task) {
  const HlsPlaylistFacts* master = sessions_.FindMasterOf(target);
  if (master == nullptr) return;
  ZLOG(lm::kInfo, "[PM] find master url: %s", lm::UrlForLog(master->url).c_str());
  if (HlsSession* hls = HlsSessionOf(task)) hls->SetMasterUrl(master->url, master->task_id);
}


// Takes one of three roads. A known session id goes to its live task, or to a task rebuilt from
// the stored parser; an unknown id becomes a plain download; a request without an id opens a new
// session for a playlist.
void ProxyManager::CreateGuruHlsTask(http::Request&& request, http::Responder* responder) {
  // Applied at each request, so a changed setting takes effect without a restart.
  sessions_.SetHlsCapacity(ClampU32(static_cast<int64_t>(Settings().MaxHlsParserCount)));
  uint32_t sid = 0;
  auto q = request.query.find("zqsid");
  if (q != request.query.end()) {
    sid = static_cast<uint32_t>(RequestDispatcher::ParseInt32(q->second));
  }
  TaskList& hls_tasks = tasks_.set(TaskKind::kGuruHls);
  if (sid != 0) {
    for (const auto& t : hls_tasks) {
      const HlsSession* hls = HlsSessionOf(t.get());
      // A session whose playlist is not ready cannot resolve a segment yet, so it is passed over.
      if (t->session_id() == sid && hls != nullptr && hls->playlist_ready()) {
        return StartSession(t.get(), std::move(request), responder, RequestPart::kSegment);
      }
    }
    // The parser can outlive its task. The new task takes the old session id, so segment URLs the
    // player already holds stay valid, and it gets the master URL and the parser before it starts.
    std::shared_ptr<const M3u8Parser> parser = sessions_.FindHls(sid);
    if (parser) {
      ZLOG(lm::kInfo, "[PM] Restore hls task sid:%d", static_cast<int>(sid));
      ProxyTask* task = tasks_.Add(TaskKind::kGuruHls, TaskArgsOf(request, sid));
      SetMasterUrl(request.target, task);
      if (HlsSession* hls = HlsSessionOf(task)) hls->RestoreHls(std::move(parser));
      return StartSession(task, std::move(request), responder, RequestPart::kSegment);
    }
    // The session is unknown here, so the segment is fetched as an ordinary file of its domain.
    return CreateDownloadTask(std::move(request), responder);
  }
  // Without AllowSameURL a playlist has one current session: the earlier one for the same id is
  // dropped before the new one is added. Sessions already marked as replaced are skipped, so they
  // are not replaced a second time.
  if (!Settings().AllowSameURL) {
    for (auto it = hls_tasks.begin(); it != hls_tasks.end(); ++it) {
      HlsSession* hls = HlsSessionOf(it->get());
      if (hls == nullptr || hls->playlist_task_id() != request.path_key || hls->session_replaced()) continue;
      ZLOG(lm::kInfo, "[PM] delete the old same url session (sid:%d url:%s)",
           static_cast<int>((*it)->session_id()), lm::UrlForLog(request.path_key).c_str());
      sessions_.DropHls((*it)->session_id());
      // If ReplaceSession returns false the task is removed at once, otherwise it stays in the set
      // for now. The removal makes the iterator invalid, so the loop has to end right after it.
      if (!hls->ReplaceSession()) tasks_.RemoveFromSet(TaskKind::kGuruHls, it->get());
      break;
    }
  }
  ProxyTask* task =
      tasks_.Add(TaskKind::kGuruHls, TaskArgsOf(request, sessions_.NextHlsSession()));
  SetMasterUrl(request.target, task);
  StartSession(task, std::move(request), responder, RequestPart::kPlaylist);
}


// Must run before the task is started, so that the first segment request finds the manifest. A
// task without a DASH side is left alone.
void ProxyManager::RestoreDash(ProxyTask* task, std::shared_ptr<const MPDParser> parser,
                               int32_t media_type) {
  DashSession* dash = DashSessionOf(task);
  if (dash == nullptr) return;
  dash->RestoreDash(std::move(parser));
  dash->SetMediaType(media_type);
}

// Finds a session that can take the request and also claims it. A session of type 0 takes either
// kind and is then fixed: if did 7 first serves audio its type becomes 2, and a later video
// request for did 7 no longer matches it. The caller then adds a second task under the same did.
ProxyTask* ProxyManager::FindDashSession(uint32_t did, int32_t media_type) {
  for (const auto& t : tasks_.set(TaskKind::kGuruDash)) {
    DashSession* dash = DashSessionOf(t.get());
    if (dash == nullptr || t->session_id() != did || !DashTakesRequests(*t)) continue;
    if (dash->media_type() != 0 && dash->media_type() != media_type) continue;
    dash->SetMediaType(media_type);
    return t.get();
  }
  return nullptr;
}

void ProxyManager::CreateGuruDashTask(http::Request&& request, http::Responder* responder) {
  const ProxyConfig& config = Settings();
  sessions_.SetDashCapacity(ClampU32(static_cast<int64_t>(config.MaxDashParserCount)),
                            ClampU32(static_cast<int64_t>(config.MaxDashDIDCount)));
  uint32_t did = 0;
  auto q = request.query.find("zqdid");
  if (q != request.query.end()) {
    did = static_cast<uint32_t>(RequestDispatcher::ParseInt32(q->second));
  }
  // Read from the request now, because the branches below move it away.
  int32_t media_type = DashMediaType(request.path_key);
  TaskList& dash_tasks = tasks_.set(TaskKind::kGuruDash);
  if (did != 0) {
    if (ProxyTask* task = FindDashSession(did, media_type)) {
      ZLOG(lm::kInfo, "[PM] reuse dash task did:%d", static_cast<int>(did));
      return StartDash(task, std::move(request), responder, false);
    }
    // No live task fits, for example because the other media type holds it or it is busy. A new
    // task under the same did is built from the stored manifest and marked with the media type.
    std::shared_ptr<const MPDParser> parser = sessions_.FindDashById(did);
    if (parser) {
      ZLOG(lm::kInfo, "[PM] reuse dash task did:%d", static_cast<int>(did));
      ProxyTask* task = tasks_.Add(TaskKind::kGuruDash, TaskArgsOf(request, did));
      RestoreDash(task, std::move(parser), media_type);
      return StartDash(task, std::move(request), responder, false);
    }
    // Neither a task nor a manifest is known for this did, so the segment is fetched as an
    // ordinary file.
    return CreateDownloadTask(std::move(request), responder);
  }
  // With AllowSameMPD a repeated manifest request goes to an existing session of the same id,
  // provided that session is in a state that takes requests. Otherwise a new did is drawn below.
  if (config.AllowSameMPD) {
    for (const auto& t : dash_tasks) {
      const DashSession* dash = DashSessionOf(t.get());
      if (dash == nullptr || dash->playlist_task_id() != request.path_key || !DashTakesRequests(*t)) continue;
      ZLOG(lm::kInfo, "[PM] reuse dash task did:%d for mpd", static_cast<int>(t->session_id()));
      return StartSession(t.get(), std::move(request), responder, RequestPart::kPlaylist);
    }
  }
  ProxyTask* task = tasks_.Add(TaskKind::kGuruDash, TaskArgsOf(request, sessions_.NextDashId()));
  // A manifest stored under this id is handed over before the start, yet the request still runs as
  // a playlist request. The media type is not set here; FindDashSession does that when a segment
  // request matches the session.
  if (std::shared_ptr<const MPDParser> cached = sessions_.FindDash(request.path_key)) {
    if (DashSession* dash = DashSessionOf(task)) dash->RestoreDash(std::move(cached));
  }
  StartSession(task, std::move(request), responder, RequestPart::kPlaylist);
}


// Fetches a segment ahead of the player, with no responder. Unlike a player's request it looks the
// manifest up by file id instead of did, and if none is stored it does nothing instead of falling
// back to a download.
void ProxyManager::PreloadReuseDashTask(const std::string& file_id, http::Request&& request,
                                        uint32_t did) {
  int32_t media_type = DashMediaType(request.path_key);
  if (ProxyTask* task = FindDashSession(did, media_type)) {
    ZLOG(lm::kInfo, "[PM] preload reuse dash task did:%d", static_cast<int>(did));
    return StartDash(task, std::move(request), nullptr, true);
  }
  std::shared_ptr<const MPDParser> parser = sessions_.FindDash(file_id);
  if (!parser) return;
  ProxyTask* task = tasks_.Add(TaskKind::kGuruDash, TaskArgsOf(request, did));
  RestoreDash(task, std::move(parser), media_type);
  StartDash(task, std::move(request), nullptr, true);
}

void ProxyManager::CreateHeadTask(http::Request&& request, http::Responder* responder,
                                  const MediaInfo& media) {
  // The count is taken before the new task is added, so at most kMaxHeadTasks exist at once. HEAD
  // tasks are not reused; each request adds its own.
  if (tasks_.Count(TaskKind::kHead) >= kMaxHeadTasks) {
    // Each HEAD task holds an origin connection; a flood must not open more.
    ZLOG(lm::kWarn, "[PM] head task limit %zu reached, refusing %s", kMaxHeadTasks,
         lm::UrlForLog(request.target).c_str());
    return Answer(responder, 503);
  }
  ProxyTask* task = tasks_.Add(TaskKind::kHead, TaskArgsOf(request));
  if (!media.bind_ip.empty()) RouteBindIp(task, media.bind_ip);
  task->Start(MediaRequest(std::move(request), responder, false), media);
}

// The way out for a segment whose session is no longer known. The domain's DownTaskType picks the
// kind of task, and a type with no case here gets a pure task.
void ProxyManager::CreateDownloadTask(http::Request&& request, http::Responder* responder) {
  std::string domain = UrlUtils::GetDomain(request.target);
  ZLOG(lm::kInfo, "[PM] create download task, url: %s", lm::UrlForLog(request.target).c_str());
  std::shared_ptr<ProxyDomainConfig> config =
      context_->config_manager_ ? context_->config_manager_->GetProxyDomainConfig(domain, false)
                                : std::make_shared<ProxyDomainConfig>(std::string());
  MediaInfo media;
  switch (config->DownTaskType) {
    case kTaskTypeGuruPlay:
      return CreateGuruPlayTask(std::move(request), responder, kRequestModeDownload, media);
    case kTaskTypeGuruDown:
      return CreateGuruTask(TaskKind::kGuruDown, std::move(request), responder, media, -1);
    case kTaskTypeGuruMix:
      return CreateGuruTask(TaskKind::kGuruMix, std::move(request), responder, media, -1);
    case kTaskTypeStellarGuru:
      return CreateStellarGuruTask(std::move(request), responder, kRequestModeDownload, media);
    default: return CreatePureTask(std::move(request), responder, 0, media);
  }
}

// ---------------------------------------------------------------------------
// Deletion

void ProxyManager::DeleteTasks(TaskKind kind, const std::string& task_id) {
  // Kinds kept by id are deleted through their registry. The others are stream sessions kept in a
  // flat set, and after one of those is deleted its stored playlist may have lost its last user,
  // hence the release.
  if (HasIdRegistry(kind)) return tasks_.Delete(kind, task_id, nullptr);
  tasks_.DeleteSessions(kind, task_id);
  ReleaseEndedSessions();
}

// Lets sessions_ drop playlists that no task uses; the callback returns true for one still in use.
// An HLS entry comes with an empty file id and is matched by session id. A DASH entry is matched
// by file id, since several sessions may share one manifest.
void ProxyManager::ReleaseEndedSessions() {
  const TaskList& hls = tasks_.set(TaskKind::kGuruHls);
  const TaskList& dash = tasks_.set(TaskKind::kGuruDash);
  sessions_.ReleaseIdle([&](uint32_t sid, const std::string& fid) {
    if (fid.empty()) {
      return std::any_of(hls.begin(), hls.end(),
                         [&](const auto& t) { return t->session_id() == sid; });
    }
    return std::any_of(dash.begin(), dash.end(), [&](const auto& t) {
      const StreamSession* session = StreamSessionOf(t.get());
      return session != nullptr && session->playlist_task_id() == fid;
    });
  });
}
void ProxyManager::RemoveTask(ProxyTask* task) {
  // The kind is read before Remove, because the task must not be touched afterwards. A null task
  // gives false and skips the release.
  const bool session = task != nullptr && TraitsOf(task->kind()).stream_session;
  tasks_.Remove(task);
  if (session) ReleaseEndedSessions();
}

const ProxyManager::TaskList* ProxyManager::FindTasks(TaskKind kind,
                                                      const std::string& task_id) const {
  return tasks_.Find(kind, task_id);
}

size_t ProxyManager::TaskCount(TaskKind kind) const { return tasks_.Count(kind); }

size_t ProxyManager::TaskIdCount(TaskKind kind) const { return tasks_.IdCount(kind); }

// ---------------------------------------------------------------------------
// Host requests

bool ProxyManager::Enabled() const {
  // Two switches must agree: the run-time flag set by DisableByException and the configured
  // EnableProxy.
  return !disabled_.load() && GetProxyConfigSingle().EnableProxy;
}

// Rewrites the URL in place and returns 0 on success. It also returns 0 when rewriting is not
// allowed, and the URL is then unchanged, so the player goes straight to the origin. Another value
// comes back only when the rewrite itself fails.
int ProxyManager::RewriteUrl(std::string* url, const RewriteParams& params) {
  // A copy is taken so that the tests below work on one set of values.
  ProxyConfigSingle single = GetProxyConfigSingle();
  if (!single.EnableProxy || disabled_.load()) {
    ZLOG(lm::kInfo, "[PM] rewrite no allow %s", lm::UrlForLog(*url).c_str());
    return 0;
  }
  if (single.ExceptionRewriteControl && exceptions_.open()) {
    ZLOG(lm::kInfo, "[PM] rewrite temporarily no allow %s", lm::UrlForLog(*url).c_str());
    return 0;
  }
  ForbidRules::Verdict verdict = single.CheckForbidden(*url);
  switch (verdict.kind) {
    case ForbidRules::Kind::kDomain:
      ZLOG(lm::kDebug, "[PM] rewrite no allow, due to domain is forbidden: %s", lm::UrlForLog(*url).c_str());
      return 0;
    case ForbidRules::Kind::kRegex:
      ZLOG(lm::kInfo, "[PM] rewrite no allow, due to url:%s matched regex:%s", lm::UrlForLog(*url).c_str(),
           verdict.rule.c_str());
      return 0;
    case ForbidRules::Kind::kBrokenRule:
      ZLOG(lm::kError, "[PM] regex error: %s", verdict.error.c_str());
      // A rule that cannot be evaluated counts as a match: the URL stays as it is.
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
  // A key is added only for a value the host has given: a range size of 1048576 adds
  // zqrangesize=1048576, while 0 adds nothing.
  if (params.range_size != 0) {
    UrlUtils::AppendProxyKey(url, "zqrangesize", std::to_string(params.range_size));
  }
  if (params.file_size != 0) UrlUtils::AppendProxyKey(url, "zqfs", std::to_string(params.file_size));
  ZLOG(lm::kInfo, "[PM] rewrite url to '%s'", lm::UrlForLog(*url).c_str());
  return 0;
}

std::string ProxyManager::GetInfo(const std::string& url, size_t max_size, bool* too_large) {
  // Cleared before the first return, so the caller gets a defined value even when the proxy is
  // disabled. The pointer may be null.
  if (too_large != nullptr) *too_large = false;
  if (!Enabled()) {
    if (url.empty()) {
      ZLOG(lm::kInfo, "[PM] proxy disable");
    } else {
      ZLOG(lm::kInfo, "[PM] proxy disable %s", lm::UrlForLog(url).c_str());
    }
    return std::string();
  }
  // An empty URL asks for the snapshots of all tasks, another one for its own.
  if (url.empty()) {
    ZLOG(lm::kInfo, "[PM] getinfo");
    return snapshot_manager_->GetAllSnapshots(max_size, too_large);
  }
  ZLOG(lm::kInfo, "[PM] getinfo %s", lm::UrlForLog(url).c_str());
  return snapshot_manager_->GetSnapshot(url, max_size, too_large);
}

int ProxyManager::StopTask(const std::string& url) {
  ZLOG(lm::kInfo, "[PM] stop task %s", lm::UrlForLog(url).c_str());
  // Only queues the URL. OnStopTask does the work when the queue is drained, so a return value of
  // 0 means accepted, not stopped.
  host_queues_.PushStop(url);
  return 0;
}

int ProxyManager::PreloadUrl(const std::string& url, int64_t start, int64_t end) {
  ZLOG(lm::kInfo, "[PM] preload url %s, start %lld, end %lld", lm::UrlForLog(url).c_str(),
       static_cast<long long>(start), static_cast<long long>(end));
  // Only queues the request. Whether the URL can be preloaded is decided in OnPreload, and the
  // caller is not told.
  host_queues_.PushPreload(url, start, end);
  return 0;
}

void ProxyManager::SetUrlPlayed(const std::string& url) {
  if (!Enabled()) {
    ZLOG(lm::kInfo, "[PM] proxy disable %s", lm::UrlForLog(url).c_str());
    return;
  }
  ZLOG(lm::kInfo, "[PM] set url played %s", lm::UrlForLog(url).c_str());
  std::string task_id;
  if (!UrlUtils::ParseTaskId(url, &task_id, true)) {
    ZLOG(lm::kError, "[PM] parse task_id failed. file_url_: %s.", lm::UrlForLog(url).c_str());
    // If no id can be parsed, the URL itself stands in for it.
    task_id = url;
  }
  host_queues_.PushPlayed(std::move(task_id));
}

void ProxyManager::OnUrlPlayed(std::list<std::string> task_ids) {
  if (task_ids.empty()) ZLOG(lm::kDebug, "[PM] no url played info");
  // No task acts on played URLs; the queue only drains.
}

// Turns each queued range into a request made by hand. A URL is skipped without notice to the host
// if it has no id, if a kStellarGuru task list for its id exists already, or if its domain does
// not play through that kind.
void ProxyManager::OnPreload(HostRequestQueues::Preloads preloads) {
  for (const auto& [url, range] : preloads) {
    std::string task_id;
    if (!UrlUtils::ParseTaskId(url, &task_id, true)) continue;
    if (FindTasks(TaskKind::kStellarGuru, task_id) != nullptr) {
      ZLOG(lm::kDebug, "[PM] preload url exist in stellar guru, request invalid %s, %lld, %lld",
           lm::UrlForLog(url).c_str(), static_cast<long long>(range.first),
           static_cast<long long>(range.second));
      continue;
    }
    std::shared_ptr<ProxyDomainConfig> config =
        context_->config_manager_
            ? context_->config_manager_->GetProxyDomainConfig(UrlUtils::GetDomain(url), false)
            : std::make_shared<ProxyDomainConfig>(std::string());
    ZLOG(lm::kDebug, "[PM] preload url type %d, start %lld, end %lld", config->PlayTaskType,
         static_cast<long long>(range.first), static_cast<long long>(range.second));
    if (config->PlayTaskType != kTaskTypeStellarGuru) continue;
    // No player sent this request, so the fields that TaskArgsOf and the task read are filled in
    // here: the target becomes the task's URL and the path_key its id. The range goes into the
    // parsed fields, not into a header.
    http::Request request;
    request.scheme = "http";
    request.target = url;
    request.path_key = task_id;
    request.has_range = true;
    request.range_start = static_cast<uint64_t>(range.first);
    request.range_end = range.second;
    CreateStellarGuruTask(std::move(request), nullptr, kRequestModePreload, MediaInfo());
  }
}

void ProxyManager::OnStopTask(std::list<std::string> urls) {
  for (const std::string& url : urls) {
    std::string id;
    if (!UrlUtils::ParseTaskId(url, &id, true)) continue;
    const ProxyConfig& c = Settings();
    // The kinds in the order they are stopped, each with its bit.
    const std::pair<int32_t, TaskKind> stops[] = {
        {c.stop_stellar_guru, TaskKind::kStellarGuru}, {c.stop_guru_down, TaskKind::kGuruDown},
        {c.stop_guru_mix, TaskKind::kGuruMix},         {c.stop_guru_hls, TaskKind::kGuruHls},
        {c.stop_guru_dash, TaskKind::kGuruDash},       {c.stop_pure, TaskKind::kPure},
        {c.stop_guru_play, TaskKind::kGuruPlay},       {c.stop_pure_chunk, TaskKind::kPureChunk}};
    for (const auto& [bit, kind] : stops) {
      // EnableStopTask is a bit mask. If it were 5, a kind whose bit is 4 would be stopped, since
      // 5 & 4 is not 0, while a kind whose bit is 2 would be left running.
      if (c.EnableStopTask & bit) DeleteTasks(kind, id);
    }
  }
}

// ---------------------------------------------------------------------------
// Exception window and disabling

void ProxyManager::RecordException() {
  // The limits are read at each exception, so a changed setting counts from the next one. Once the
  // window opens, HandleRequest redirects to the origin, and RewriteUrl may refuse as well.
  const ProxyConfig& config = Settings();
  exceptions_.Record(clock_(), config.ExceptionMaxCount, config.ExceptionTimeout,
                     config.ExceptionRecoveryTime);
}

void ProxyManager::DisableByException() {
  // The exchange lets the first caller through and turns later calls into no-ops. The flag is set
  // before the teardown, so Enabled and RewriteUrl already refuse while it runs.
  if (disabled_.exchange(true)) return;
  if (context_->report_manager_) context_->report_manager_->DisableReport();
  // Pending activations are cancelled; the queues stay bound so that stop
  // and preload requests queued later are still drained.
  host_queues_.CancelPending();
  exceptions_.Stop();
  // The asking task is inside one of its own callbacks: everything goes to
  // the graveyard and dies on the next loop turn, tasks before the server.
  tasks_.BuryAll(std::move(server_));
  ZLOG(lm::kInfo, "[PM] disable proxy by exception");
}

bool ProxyManager::HasTask() const {
  if (disabled_.load()) {
    ZLOG(lm::kInfo, "[PM] proxy disable");
    return false;
  }
  return !tasks_.empty();
}

// ---------------------------------------------------------------------------
// Player feedback and settings

void ProxyManager::SetBufferLimit(uint64_t limit) {
  ZLOG(lm::kDebug, "[PM] set buffer limit: %llu", static_cast<unsigned long long>(limit));
  if (!Settings().EnableBufferLimit) {
    // With the setting off the stored limit is cleared, so an old value cannot reach a task if the
    // setting is switched on later.
    buffer_limit_ = 0;
    ZLOG(lm::kDebug, "[PM] forbid buffer limit");
    return;
  }
  // Stored for tasks still to come, which get it in CreateGuruTask, and passed at once to the
  // kGuruDown tasks that exist now.
  buffer_limit_ = limit;
  tasks_.ForEach(TaskKind::kGuruDown, [limit](ProxyTask* t) { RouteBufferLimit(t, limit); });
}

void ProxyManager::SwitchSlowDownload(const std::string& url, bool enable) {
  // The switch travels as 1 or 0 so that it fits the common route, and is turned back into a bool
  // on delivery.
  RoutePlayerReport(PlayerReport::kSlowDownload, url, enable ? 1 : 0);
}

void ProxyManager::SetPlayerBuffer(const std::string& url, uint64_t buffer) {
  // The flag belongs to the player as a whole, not to one URL, and it is set before the report is
  // routed.
  player_buffer_set_ = true;
  RoutePlayerReport(PlayerReport::kBuffer, url, buffer);
}

void ProxyManager::SetPlayerPos(const std::string& url, uint64_t pos) {
  RoutePlayerReport(PlayerReport::kPos, url, pos);
}

void ProxyManager::SetPlayerStuck(const std::string& url, uint64_t stuck) {
  RoutePlayerReport(PlayerReport::kStuck, url, stuck);
}

// Common path of the four player reports: it finds the tasks of the URL's id in each matching row
// of kFeedbackRoutes and calls the method that belongs to the report. A report for an id without
// tasks is dropped.
void ProxyManager::RoutePlayerReport(PlayerReport report, const std::string& url, uint64_t value) {
  std::string id = TaskIdOf(url);
  if (id.empty()) return;
  if (!Enabled()) {
    ZLOG(lm::kInfo, "[PM] proxy disable %s", lm::UrlForLog(url).c_str());
    return;
  }
  // Once the player reports its buffer, its positions are ignored.
  if (report == PlayerReport::kPos && player_buffer_set_) return;
  for (const FeedbackRoute& route : kFeedbackRoutes) {
    if (route.report != report) continue;
    const TaskList* list = FindTasks(route.kind, id);
    if (list == nullptr) continue;
    for (const auto& t : *list) {
      PlayerFeedback* feedback = PlayerFeedbackOf(t.get());
      if (feedback == nullptr) continue;
      // State 0 means the task is serving nothing, so a report for running tasks passes it by.
      if (route.takes == Takes::kRunning && t->state() == 0) continue;
      if (route.takes == Takes::kDownloading && !feedback->downloading()) continue;
      switch (report) {
        case PlayerReport::kSlowDownload: feedback->SwitchSlowDownload(value != 0); break;
        case PlayerReport::kBuffer: feedback->SetPlayerBuffer(value); break;
        case PlayerReport::kPos: feedback->SetPlayerPos(value); break;
        case PlayerReport::kStuck: feedback->SetPlayerStuck(value); break;
      }
    }
  }
}

void ProxyManager::SetLocalIp(const std::string& ip) {
  if (!Enabled()) {
    // The separator is a full-width comma in GBK, as the log has always shown.
    ZLOG(lm::kInfo, "[PM] proxy disable\xA3\xAC local_ip:%s", ip.c_str());
    return;
  }
  // Reaches the kGuruPlay tasks that exist now. One started later takes its address from its own
  // request in CreateGuruPlayTask.
  tasks_.ForEach(TaskKind::kGuruPlay, [&ip](ProxyTask* t) { RouteBindIp(t, ip); });
}

void ProxyManager::AddUrlOpenResult(const std::string& url, int32_t result) {
  uint64_t setting = Settings().MaxOpenUrlList;
  // The setting is capped by kMaxOpenUrls, so a large value cannot let the store grow without
  // bound.
  uint32_t limit = static_cast<uint32_t>(std::min<uint64_t>(setting, kMaxOpenUrls));
  url_open_results_.SetCapacity(limit);  // drops the least recent beyond the setting
  // The capacity has been applied by now, so a limit of 0 also shrinks the store before returning.
  if (limit == 0 || url.empty()) return;
  if (std::list<int32_t>* results = url_open_results_.Find(url)) {
    results->push_back(result);
    // The oldest result goes when the list is over its limit. Each call adds one, so dropping one
    // is enough to keep the bound.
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
  // Both counts have been set to 0 by now, so an early return leaves the caller with defined
  // values.
  if (Settings().MaxOpenUrlList == 0 || url.empty()) return;
  std::list<int32_t>* results = url_open_results_.Find(url);
  if (results == nullptr) return;
  // A result other than 0 is a success: the results 1, 0, 1 give success 2 and failure 1. Only the
  // results still kept for the URL are counted.
  for (int32_t r : *results) (r != 0 ? *success : *failure) += 1;
  ZLOG(lm::kDebug, "[PM] url: %s open success: %d, fail: %d", lm::UrlForLog(url).c_str(), *success, *failure);
}

void ProxyManager::UpdateHlsParsers(uint32_t sid, std::shared_ptr<const M3u8Parser> parser,
                                    const HlsPlaylistFacts& facts, bool master) {
  // Measured in a statement of its own, because the parser is moved in the call below and the
  // order in which arguments are evaluated is not fixed. The parser must not be null.
  const size_t bytes = parser->HeapBytes();
  sessions_.PutHls(sid, std::move(parser), facts, master, clock_(),
                   Settings().MaxMasterHlsParserCount, bytes);
}

void ProxyManager::UpdateDashParsers(const std::string& file_id,
                                     std::shared_ptr<const MPDParser> parser, uint32_t did) {
  // Taken before the move for the same reason as in UpdateHlsParsers; here too the parser must not
  // be null.
  const size_t bytes = parser->HeapBytes();
  sessions_.PutDash(file_id, std::move(parser), did, bytes);
}

// Ties the names of the config sections to the code that applies them: pxy fills the settings read
// through Settings(), pxys the switches and rules used by Enabled and RewriteUrl, and pxyd the
// settings of single domains, such as the task types for play and download.
void RegisterProxySections() {
  RegisterConfigSection("pxy", &ApplySingleton<ProxyConfig>);
  RegisterConfigSection("pxys", [](ConfigUpdater*, cJSON* section) { ParseProxyConfigSingle(section); });
  RegisterConfigSection("pxyd", &ApplyDomainSection<ProxyDomainConfig, &ConfigManager::GetProxyDomainConfig>);
}

}  // namespace zq
