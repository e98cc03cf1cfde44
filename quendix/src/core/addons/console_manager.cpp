/*
 * Serves the diagnostics console over HTTP on the loopback address. A request passes the host and
 * origin checks of OnRequest, then "/jscmd" goes on to HandleJsCmd, and HandleCommand looks up
 * "cmd" in commands_ and runs that member function. The handler's return code decides what
 * follows: a JSON reply with "msg" and "code", or a ConsoleTask that takes the responder and keeps
 * the response open. Live tasks sit in tasks_; removed ones pass through graveyard_, because they
 * are removed from inside their own callbacks. Listen has to find a port first, since port_ takes
 * part in the host check.
 */
#include "quendix/src/core/addons/console_manager.h"

#include <cjson/cJSON.h>
#include <strings.h>

#include <memory>
#include <utility>

#include "quendix/netlib/base/address_utils.h"
#include "quendix/netlib/http/dns_manager.h"
#include "quendix/netlib/http/header_map.h"
#include "quendix/netlib/http/http_context.h"
#include "quendix/netlib/http/http_request_record.h"
#include "quendix/netlib/http/http_responder.h"
#include "quendix/netlib/http/http_server.h"
#include "quendix/netlib/http/url.h"
#include "quendix/netlib/log/logger.h"
#include "quendix/netlib/log/text_for_log.h"
#include "quendix/src/core/addons/console_task.h"
#include "quendix/src/core/base/context.h"
#include "quendix/src/core/config/config_manager.h"
#include "quendix/src/core/config/config_updater.h"
#include "quendix/src/core/config/console_config.h"
#include "quendix/src/core/config/platform.h"
#include "quendix/src/core/proxy/proxy_manager.h"
#include "quendix/src/core/proxy/rewrite_params.h"

namespace zq {
namespace {

using JsonPtr = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

// The version the console page expects; it is not the library's version text.
constexpr char kConsoleVersion[] = "2.3.31.101";
constexpr char kUnknownPath[] = "unknown request path";
// The proxy's address in a rewritten URL, replaced by the page's host.
constexpr char kProxyIp[] = "127.0.0.1";

const ConsoleConfig& Settings() { return LocalStaticConfig<ConsoleConfig>::Instance(); }

// Whether a Host header names the console: a loopback name and its port.
bool IsOwnHost(const std::string& host, int port) {
  // Splits at the last colon: "localhost:9000" gives the name "localhost" and the port text
  // "9000". A Host without a port is refused, and so is every Host while port is 0, that is, while
  // the console is not listening.
  size_t colon = host.rfind(':');
  if (colon == std::string::npos || port <= 0) return false;
  std::string name = host.substr(0, colon);
  std::string port_text = host.substr(colon + 1);
  // At most five characters, all of them digits: std::stoi can then neither throw nor overflow,
  // the largest input being 99999.
  if (port_text.empty() || port_text.size() > 5) return false;
  for (char c : port_text) {
    if (c < '0' || c > '9') return false;
  }
  if (std::stoi(port_text) != port) return false;
  return name == ConsoleManager::kListenIp || strcasecmp(name.c_str(), "localhost") == 0;
}

// Codes without a text of their own fall through to "ok". HandleCommand does not ask for
// kConsoleOwnMessage, whose handler has set "msg" already.
const char* ReplyMessage(int code) {
  switch (code) {
    case kConsoleParamsError: return "params error";
    case kConsoleUnsupportedCmd: return "unsupport cmd";
    case kConsoleLostParams: return "lost params";
    default: return "ok";
  }
}

std::string PrintUnformatted(const cJSON* item) {
  // cJSON allocates the printed text, so it is copied and handed back with cJSON_free. A failed
  // print gives an empty string.
  char* printed = cJSON_PrintUnformatted(item);
  if (printed == nullptr) return std::string();
  std::string text(printed);
  cJSON_free(printed);
  return text;
}

// The settings document as the console may show it: the key material of the
// "cfg" section ("pk", its dictionary "pkd") as "***", then URLs and
// credential-named fields masked as the log masks them. A document that does
// not parse is shown with the text masking alone.
std::string SettingsShown(const std::string& document) {
  std::unique_ptr<cJSON, decltype(&cJSON_Delete)> root(cJSON_Parse(document.c_str()), cJSON_Delete);
  cJSON* cfg = root ? cJSON_GetObjectItem(root.get(), "cfg") : nullptr;
  if (!cJSON_IsObject(cfg)) return lm::SecretsMaskedInText(document);
  for (const char* name : {"pk", "pkd"}) {
    // Replaced only when present, so the shown document gains no key that the real one lacks. The
    // change is made in the parsed copy; the updater's document is untouched.
    if (cJSON_GetObjectItem(cfg, name) != nullptr) {
      cJSON_ReplaceItemInObject(cfg, name, cJSON_CreateString("***"));
    }
  }
  return lm::SecretsMaskedInText(PrintUnformatted(root.get()));
}

}  // namespace

ConsoleManager::ConsoleManager(Context* context) : context_(context) {
  // Names map to member function pointers, which HandleCommand calls on this object. A new command
  // needs an entry here and the signature of Command.
  commands_ = {
      {"GetBasicInfo", &ConsoleManager::GetBasicInfo}, {"GetLogs", &ConsoleManager::GetLogs},
      {"GetSetting", &ConsoleManager::GetSetting},     {"SetSetting", &ConsoleManager::SetSetting},
      {"SetLogEnable", &ConsoleManager::SetLogEnable}, {"GetHosts", &ConsoleManager::GetHosts},
      {"SetHosts", &ConsoleManager::SetHosts},         {"Ping", &ConsoleManager::Ping},
      {"GetTaskList", &ConsoleManager::GetTaskList},   {"InterfaceCall", &ConsoleManager::InterfaceCall},
  };
  // The first history sink is taken, once. A sink added to the logger later is not noticed, and
  // GetLogs keeps answering "unsupport getlogs" for as long as this console lives.
  for (const std::shared_ptr<lm::Sinker>& sink : lm::GetSinkers()) {
    if (auto history = std::dynamic_pointer_cast<lm::HistorySinker>(sink)) {
      history_ = std::move(history);
      break;
    }
  }
  graveyard_.Init(context_->event_base_);
}

ConsoleManager::~ConsoleManager() {
  // Streams first: they hold responders of the server.
  tasks_.clear();
  // Removed tasks that still wait for the next loop turn go now. Members are destroyed in reverse
  // order of declaration, which would take server_ before graveyard_ and tasks_, hence the
  // explicit order here.
  graveyard_.Clear();
  server_.reset();
}

int ConsoleManager::Start() {
  server_ = std::make_unique<HttpServer>(context_->http_context_.get(), "", false);
  server_->SetMaxBodyBytes(kMaxBodyBytes);
  server_->AddHandler("*", [this](http::Request&& request, http::Responder* responder) {
    OnRequest(std::move(request), responder);
  });
  // The request handler and this callback are in place before Listen, so neither an early
  // connection nor a listen error finds them missing.
  server_->SetListenErrorCallback([this](int code) { OnListenError(code); });
  Listen();
  return 0;
}

int ConsoleManager::Listen() {
  const uint32_t first = Settings().ConsoleListenPort;
  // The sum is taken in 64 bits so that a large try count cannot wrap around. With first 65534 and
  // a count of 5, ports 65534 and 65535 are tried, then the loop ends at the port limit and 0 is
  // returned.
  const uint64_t end = static_cast<uint64_t>(first) + Settings().ConsoleBindTryCount;
  // Cleared before the search: if no port can be bound, the former port must not go on passing the
  // host check.
  port_ = 0;
  for (uint64_t p = first; p < end && p <= 65535; ++p) {
    // Loopback only: the console steers the library and has no login.
    if (server_->Listen(static_cast<int>(p), kListenIp) == 0) {
      ZLOG(lm::kInfo, "%s Listen port: %d.", kTag, static_cast<int>(p));
      port_ = static_cast<int>(p);
      return port_;
    }
    ZLOG(lm::kWarn, "%s Listen port %d failed, try next.", kTag, static_cast<int>(p));
  }
  return 0;
}

void ConsoleManager::OnListenError(int code) {
  ZLOG(lm::kError, "%s server listen error code: %d", kTag, code);
  // The search starts over at ConsoleListenPort. It may settle on a different port, and CheckHost
  // follows because it reads port_ on each request.
  if (Listen() == 0) ZLOG(lm::kError, "%s Listen failed.", kTag);
}

std::string ConsoleManager::AllowedOrigin() const {
  // Builds the origin the way browsers send it, leaving out the scheme's default port: http on
  // port 80 ends with the host name, http on port 8080 ends in ":8080". A ConsoleUrl that does not
  // parse gives an empty string.
  Url url;
  if (!url.Parse(Settings().ConsoleUrl)) return std::string();
  std::string origin = url.schema + "://" + url.host;
  const bool default_port = (url.schema == "http" && url.port == 80) ||
                            (url.schema == "https" && url.port == 443);
  if (!default_port) origin += ":" + std::to_string(url.port);
  return origin;
}

bool ConsoleManager::CheckHost(const http::Request& request) const {
  return IsOwnHost(HeaderValue(request.headers, "Host"), port_);
}

bool ConsoleManager::CheckOrigin(const http::Request& request) const {
  auto it = request.headers.find("Origin");
  // Tools send no Origin; browsers always do on a cross-site post.
  if (it == request.headers.end()) return true;
  const std::string allowed = AllowedOrigin();
  // The emptiness test matters when ConsoleUrl does not parse: without it an empty Origin header
  // would equal the empty allowed origin and pass.
  return !allowed.empty() && strcasecmp(it->second.c_str(), allowed.c_str()) == 0;
}

void ConsoleManager::Answer(http::Responder* responder, int status, const std::string& body) const {
  HeaderMap headers;
  headers["Connection"] = "close";
  // The length is declared even for an empty body, so the client sees a complete response although
  // Write is skipped.
  headers["Content-Length"] = std::to_string(body.size());
  responder->WriteHead(status, std::move(headers));
  if (!body.empty()) responder->Write(body);
  responder->End();
}

void ConsoleManager::OnRequest(http::Request&& request, http::Responder* responder) {
  // Another host name is a page that rebound its name to this machine.
  if (!CheckHost(request)) {
    ZLOG(lm::kWarn, "%s refused request for host '%s'", kTag,
         HeaderValue(request.headers, "Host").c_str());
    return Answer(responder, kForeignHostStatus, std::string());
  }
  if (!CheckOrigin(request)) {
    ZLOG(lm::kWarn, "%s refused request from origin '%s'", kTag,
         HeaderValue(request.headers, "Origin").c_str());
    return Answer(responder, kForeignOriginStatus, std::string());
  }
  if (request.path == "/jscmd") return HandleJsCmd(std::move(request), responder);
  if (request.path == "/console") {
    HeaderMap headers;
    headers["Connection"] = "close";
    // The Host value has passed CheckHost, so what is appended to ConsoleUrl is this console's own
    // loopback name and current port.
    headers["Location"] = Settings().ConsoleUrl + HeaderValue(request.headers, "host");
    responder->WriteHead(302, std::move(headers));
    responder->End();
    return;
  }
  Answer(responder, 404, kUnknownPath);
}

void ConsoleManager::HandleJsCmd(http::Request&& request, http::Responder* responder) {
  JsonPtr reply(cJSON_CreateObject(), &cJSON_Delete);
  int rc = HandleCommand(request.body, reply.get());
  if (rc == kConsoleLogStream || rc == kConsoleIdleStream) {
    // The stream must be opened before any head is written here, because the ConsoleTask
    // constructor writes its own 200 head and installs its callbacks on the responder. The reply
    // object is dropped unsent.
    ConsoleTask* task = CreateTask(request, responder);
    if (rc == kConsoleLogStream) {
      task->StartLogs();
    } else {
      task->StartIdle();
    }
    return;
  }
  std::string body = PrintUnformatted(reply.get());
  HeaderMap headers;
  headers["Connection"] = "close";
  // Without this header the browser would not let the console page, which has another origin, read
  // the reply.
  headers["Access-Control-Allow-Origin"] = AllowedOrigin();
  headers["Content-Type"] = "application/json";
  // Taken before the body is moved into Write below.
  headers["Content-Length"] = std::to_string(body.size());
  responder->WriteHead(200, std::move(headers));
  if (!body.empty()) responder->Write(std::move(body));
  responder->End();
}

// The body {"cmd":"Ping"} fills the reply with "msg" "ok" and "code" 0, while {"cmd":"ping"} gives
// "unsupport cmd" and -2. Errors of a command are reported inside the reply, so the return value
// tells the caller only whether to send it or to open a stream.
int ConsoleManager::HandleCommand(const std::string& text, cJSON* reply) {
  JsonPtr root(cJSON_ParseWithLength(text.data(), text.size()), &cJSON_Delete);
  cJSON* cmd = root ? cJSON_GetObjectItem(root.get(), "cmd") : nullptr;
  // Stays in force when the body is not JSON or has no string "cmd", so those cases need no branch
  // of their own.
  int rc = kConsoleParamsError;
  if (cJSON_IsString(cmd) && cmd->valuestring != nullptr) {
    auto it = commands_.find(cmd->valuestring);
    rc = it == commands_.end() ? kConsoleUnsupportedCmd : (this->*(it->second))(root.get(), reply);
  }
  if (rc == kConsoleLogStream || rc == kConsoleIdleStream) return rc;
  // Adding "msg" again after kConsoleOwnMessage would put the key into the object twice.
  if (rc != kConsoleOwnMessage) cJSON_AddStringToObject(reply, "msg", ReplyMessage(rc));
  cJSON_AddNumberToObject(reply, "code", rc);
  return kConsoleOk;
}

ConsoleTask* ConsoleManager::CreateTask(const http::Request& request, http::Responder* responder) {
  // The task is stored before the caller starts it, so RemoveTask can find it from then on. tasks_
  // owns it; the returned pointer is only for starting it.
  tasks_.push_back(
      std::make_unique<ConsoleTask>(context_, this, request, responder, AllowedOrigin()));
  return tasks_.back().get();
}

void ConsoleManager::RemoveTask(ConsoleTask* task) {
  for (auto it = tasks_.begin(); it != tasks_.end(); ++it) {
    if (it->get() != task) continue;
    // Ownership moves out first, so erase destroys just an empty pointer and the task, which may
    // be the caller, survives the call. The loop has to end here because erase invalidates the
    // iterator. A task that is not in the list is ignored.
    graveyard_.Bury(std::move(*it));
    tasks_.erase(it);
    return;
  }
}

// ---------------------------------------------------------------------------
// Commands

int ConsoleManager::GetBasicInfo(cJSON*, cJSON* reply) {
  ZLOG(lm::kInfo, "%s apiGetBasicInfo", kTag);
  cJSON* data = cJSON_AddObjectToObject(reply, "data");
  cJSON_AddStringToObject(data, "version", kConsoleVersion);
  return kConsoleOk;
}

int ConsoleManager::GetLogs(cJSON*, cJSON* reply) {
  ZLOG(lm::kInfo, "%s apiGetLogs", kTag);
  // The code alone opens the stream. The optional "startid" of the same request is read later by
  // the ConsoleTask, from the body it was given.
  if (history_) return kConsoleLogStream;
  cJSON_AddStringToObject(reply, "msg", "unsupport getlogs");
  return kConsoleOwnMessage;
}

int ConsoleManager::GetSetting(cJSON*, cJSON* reply) {
  ZLOG(lm::kInfo, "%s apiGetSetting", kTag);
  ConfigUpdater* updater =
      context_->config_manager_ ? context_->config_manager_->updater() : nullptr;
  // Any local process may ask: report and settings URLs carry tokens and
  // passwords, which are shown masked as the log shows them, and the key
  // material is not shown at all.
  const std::string shown = updater ? SettingsShown(updater->GetCurrentConfig()) : "";
  cJSON_AddStringToObject(reply, "data", shown.c_str());
  return kConsoleOk;
}

int ConsoleManager::SetSetting(cJSON* request, cJSON* reply) {
  ZLOG(lm::kInfo, "%s apiSetSetting", kTag);
  cJSON* data = cJSON_GetObjectItem(request, "data");
  if (data == nullptr) return kConsoleLostParams;
  ConfigManager* manager = context_->config_manager_.get();
  ConfigUpdater* updater = manager ? manager->updater() : nullptr;
  // The caller learns whether the document was taken: a refused one changed
  // nothing and leaves polling on.
  if (updater == nullptr || !updater->ApplyConfig(PrintUnformatted(data))) {
    cJSON_AddStringToObject(reply, "msg", "config not applied");
    return kConsoleOwnMessage;
  }
  manager->Stop();
  return kConsoleOk;
}

int ConsoleManager::SetLogEnable(cJSON* request, cJSON*) {
  ZLOG(lm::kInfo, "%s apiSetLogEnable", kTag);
  cJSON* data = cJSON_GetObjectItem(request, "data");
  cJSON* enable = cJSON_IsObject(data) ? cJSON_GetObjectItem(data, "log_enable") : nullptr;
  if (!cJSON_IsNumber(enable)) return kConsoleLostParams;
  // Changes the level of the whole process logger, not just of the console: 1 selects kDebug and 0
  // selects kNone. A JSON true is not a number and has been answered with kConsoleLostParams
  // above.
  lm::SetLevel(enable->valuedouble != 0 ? lm::kDebug : lm::kNone);
  return kConsoleOk;
}

int ConsoleManager::GetHosts(cJSON*, cJSON* reply) {
  ZLOG(lm::kInfo, "%s apiGetHosts", kTag);
  // Attached before the DNS manager is checked, so the client gets an empty array when there is
  // none. A domain with two addresses yields two items.
  cJSON* data = cJSON_AddArrayToObject(reply, "data");
  if (!context_->dns_manager_) return kConsoleOk;
  for (const auto& [domain, ips] : context_->dns_manager_->GetLocalHosts()) {
    for (const DnsIPAddr& ip : ips) {
      cJSON* item = cJSON_CreateObject();
      cJSON_AddStringToObject(item, "domain", domain.c_str());
      cJSON_AddStringToObject(item, "address", ip.ip.c_str());
      cJSON_AddItemToArray(data, item);
    }
  }
  return kConsoleOk;
}

int ConsoleManager::SetHosts(cJSON* request, cJSON* reply) {
  ZLOG(lm::kInfo, "%s apiSetHosts", kTag);
  cJSON* data = cJSON_GetObjectItem(request, "data");
  if (!cJSON_IsArray(data)) return kConsoleLostParams;
  DnsManager* dns = context_->dns_manager_.get();
  if (dns == nullptr) return kConsoleOk;
  // The list sent replaces the local hosts instead of adding to them, so an empty array removes
  // them all.
  dns->ClearLocalHosts();
  cJSON* element = nullptr;
  cJSON_ArrayForEach(element, data) {
    cJSON* domain = cJSON_GetObjectItem(element, "domain");
    cJSON* address = cJSON_GetObjectItem(element, "address");
    if (!cJSON_IsObject(element) || !cJSON_IsString(domain) || !cJSON_IsString(address) ||
        domain->valuestring == nullptr || address->valuestring == nullptr) {
      return kConsoleLostParams;
    }
    DnsIPAddr ip;
    ip.ip = address->valuestring;
    // Family 1 marks IPv6, and an IPv4 address keeps the default family. Any other text, such as a
    // host name, ends the command with "ip format error".
    if (IsIpv6Address(ip.ip)) {
      ip.family = 1;
    } else if (!IsIpv4Address(ip.ip)) {
      cJSON_AddStringToObject(reply, "msg", "ip format error");
      return kConsoleOwnMessage;
    }
    dns->AddLocalHost(domain->valuestring, {ip});
  }
  return kConsoleOk;
}

int ConsoleManager::Ping(cJSON*, cJSON*) {
  ZLOG(lm::kInfo, "%s apiPing", kTag);
  return kConsoleOk;
}

int ConsoleManager::GetTaskList(cJSON*, cJSON*) {
  ZLOG(lm::kInfo, "%s apiGetTaskList", kTag);
  return kConsoleOk;
}

int ConsoleManager::InterfaceCall(cJSON* request, cJSON* reply) {
  ZLOG(lm::kInfo, "%s apiInterfaceCall", kTag);
  // "interface" inside "data" selects the call. Its outcome goes into "result", apart from the
  // outer "code": a rewrite can report a nonzero "ret" while "code" is 0, so a client has to look
  // at both.
  cJSON* data = cJSON_GetObjectItem(request, "data");
  cJSON* name = cJSON_IsObject(data) ? cJSON_GetObjectItem(data, "interface") : nullptr;
  if (!cJSON_IsString(name) || name->valuestring == nullptr) return kConsoleLostParams;
  const std::string interface = name->valuestring;
  if (interface == "playUrlRewrite") {
    cJSON* url = cJSON_GetObjectItem(data, "url");
    cJSON* host = cJSON_GetObjectItem(data, "host");
    if (!cJSON_IsString(url) || !cJSON_IsString(host) || url->valuestring == nullptr ||
        host->valuestring == nullptr) {
      return kConsoleLostParams;
    }
    ProxyManager* proxy = context_->proxy_manager_.get();
    // Port 0 counts as no proxy, since a rewritten URL would have nowhere to point.
    if (proxy == nullptr || proxy->port() == 0) {
      cJSON_AddStringToObject(reply, "msg", "sdk unsupport proxy mode");
      return kConsoleOwnMessage;
    }
    RewriteParams params;
    cJSON* mode = cJSON_GetObjectItem(data, "mode");
    // A missing or non-numeric "mode" leaves the default of RewriteParams.
    if (cJSON_IsNumber(mode)) params.mode = mode->valueint;
    std::string rewritten = url->valuestring;
    int ret = proxy->RewriteUrl(&rewritten, params);
    size_t at = rewritten.find(kProxyIp);
    if (at != std::string::npos) rewritten.replace(at, sizeof(kProxyIp) - 1, host->valuestring);
    cJSON* result = cJSON_AddObjectToObject(reply, "result");
    cJSON_AddNumberToObject(result, "ret", ret);
    cJSON_AddStringToObject(result, "rewriteurl", rewritten.c_str());
    return kConsoleOk;
  }
  if (interface == "getVersion") {
    cJSON* result = cJSON_AddObjectToObject(reply, "result");
    cJSON_AddNumberToObject(result, "ret", 0);
    // This is the library's build tag, unlike the fixed kConsoleVersion that GetBasicInfo returns.
    cJSON_AddStringToObject(result, "version", Platform::kBuildTag);
    return kConsoleOk;
  }
  if (interface == "networkChanged") {
    context_->OnNetworkChanged(0);
    if (context_->config_manager_) context_->config_manager_->Stop();
    cJSON* result = cJSON_AddObjectToObject(reply, "result");
    cJSON_AddNumberToObject(result, "ret", 0);
    return kConsoleOk;
  }
  // Fills no result, because HandleJsCmd drops the reply for this code and starts an idle stream.
  if (interface == "getInfo") return kConsoleIdleStream;
  return kConsoleOk;
}

}  // namespace zq
