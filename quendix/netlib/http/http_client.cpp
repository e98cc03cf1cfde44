// The client's requests: settings, sending, reuse of kept and pooled
// connections and the repeat on a new one, connection set-up and the
// endings. Redirects and credentials: http_client_redirect.cpp; reading the
// answer: http_client_read.cpp.
#include "quendix/netlib/http/http_client.h"

#include <utility>

#include "quendix/netlib/base/address_utils.h"
#include "quendix/netlib/base/string_utils.h"
#include "quendix/netlib/base/time_utils.h"
#include "quendix/netlib/http/connect_race.h"
#include "quendix/netlib/http/dns_manager.h"
#include "quendix/netlib/http/dns_resolver.h"
#include "quendix/netlib/http/http_client_config.h"
#include "quendix/netlib/http/http_connection.h"
#include "quendix/netlib/http/http_context.h"
#include "quendix/netlib/http/http_target.h"
#include "quendix/netlib/http/response_framer.h"
#include "quendix/netlib/log/logger.h"
#include "quendix/netlib/log/url_for_log.h"

namespace zq {

static_assert(AsyncClient::kMaxHeadBytes == response_framer::kMaxHeadBytes,
              "the client's announced head limit is the framer's");
// Finish and OnErrorCallback carry codes as plain int, so a framer code can stand for the client's
// only while the two numbers are equal.
static_assert(static_cast<int>(kClientShortBody) == static_cast<int>(response_framer::kShortBody),
              "the framer's short-body code is the client's");
static_assert(static_cast<int>(kClientBadHead) == static_cast<int>(response_framer::kBadHead) &&
                  static_cast<int>(kClientBadHead) == static_cast<int>(kResponseHeadBad),
              "a head that does not parse is the client's bad head");

namespace {

const char* TrueFalse(bool on) { return on ? "true" : "false"; }

}  // namespace

// A start of 0 means the phase is not running, so the result is 0, as it is when the clock has not
// advanced. Since(200, 500) is 300, while Since(0, 500) and Since(500, 500) are 0. The endings
// rely on this when they fill in phases that did not run.
uint64_t AsyncClient::Since(uint64_t start_ms, uint64_t now_ms) {
  return start_ms != 0 && now_ms > start_ms ? now_ms - start_ms : 0;
}

// Wires the timers and the connection race to this client without starting any of them. The
// timeouts and a lost race all end in Finish, which makes the clean-up and the error callback the
// same whatever went wrong.
AsyncClient::AsyncClient(HttpContext* context, const std::string& tag, bool quiet)
    : context_(context), quiet_(quiet), logger_name_(context->logger_name()) {
  // The counter belongs to the context, so clients of one context get different numbers in their
  // tags even when callers pass the same prefix.
  tag_ = tag + "[Client " + std::to_string(++context_->client_counter_) + "]";
  struct event_base* base = context_->event_base();
  perform_timer_.Init(base, [this] {
    NLOG(lm::kError, "%s perform timeout.", tag_.c_str());
    Finish(kClientPerformTimeout);
  });
  resolve_timer_.Init(base, [this] {
    uint64_t now = GetSteadyTimeMs();
    timings_.resolve_ms = Since(timings_.resolve_start_ms, now);
    NLOG(lm::kError, "%s resolve timeout, time consuming: %llu", tag_.c_str(),
         static_cast<unsigned long long>(timings_.resolve_ms));
    Finish(kClientResolveTimeout);
  });
  connect_timer_.Init(base, [this] { OnConnectTimeout(); });
  request_timer_.Init(base, [this] {
    NLOG(lm::kError, "%s request timeout.", tag_.c_str());
    Finish(kClientRequestTimeout);
  });
  send_timer_.Init(base, [this] {
    timings_.send_ms = Since(timings_.request_start_ms, GetSteadyTimeMs());
    NLOG(lm::kError, "%s send timeout, time consuming: %llu", tag_.c_str(),
         static_cast<unsigned long long>(timings_.send_ms));
    Finish(kClientSendTimeout);
  });
  recv_timer_.Init(base, [this] {
    NLOG(lm::kError, "%s recv timeout.", tag_.c_str());
    Finish(kClientRecvTimeout);
  });
  race_ = std::make_unique<ConnectRace>(base, tag_, quiet_, logger_name_);
  // The race builds its connections through NewConnection, so each attempt gets the same bind
  // address, SNI and private protocol settings as a single connect.
  race_->set_make([this](ConnectionTarget target) { return NewConnection(std::move(target)); });
  race_->set_on_won(
      [this](std::unique_ptr<HttpConnection> conn) { OnRaceWon(std::move(conn)); });
  race_->set_on_failed([this](int code) { Finish(code); });
  race_->set_clear_dns(
      [this](const std::string& host, const std::string& ip) { ClearDnsCache(host, ip); });
  // ReuseConnection starts this timer with a delay of 0 when OnConnect is set, which hands the
  // callback to the event loop instead of running it inside Perform.
  connect_ready_timer_.Init(base, [this] { OnConnectReady(); });
  NLOG(lm::kDebug, "%s CREATE", tag_.c_str());
}

// Returns a connection that ended well to the pool and destroys any other. Finish drops the
// connection before it sets kDone, so one still held in that state did not come from a failed
// request.
AsyncClient::~AsyncClient() {
  if (!forbid_reuse_ && (status_ == kConnected || status_ == kDone) && connection_) {
    // A limit below 1 means no limit. With a limit of 3, a connection used twice goes to the pool
    // and one used three times is destroyed.
    if (connection_max_reuse_count < 1 || connection_->use_count() < connection_max_reuse_count) {
      NLOG(lm::kDebug, "%s last request finish normally, put '%s' to connection pool.",
           tag_.c_str(), connection_->name().c_str());
      context_->PutConnection(std::move(connection_));
    } else {
      NLOG(lm::kInfo, "%s delete connection '%s' when (use count: %d) >= (max reuse count: %d).",
           tag_.c_str(), connection_->name().c_str(), connection_->use_count(),
           connection_max_reuse_count);
    }
  }
  // The race, the connection and the resolver hold callbacks that capture this client, so they go
  // first, while its other members still exist.
  race_.reset();
  connection_.reset();
  resolver_.reset();
  NLOG(lm::kDebug, "%s DELETE", tag_.c_str());
}

// ---- Settings ----

void AsyncClient::SetConfig(const AsyncClientConfig& c) {
  verbose_log = c.verbose_log;
  dns_rotate_ip = c.dns_rotate_ip;
  fresh_connect = c.fresh_connect;
  // Goes through the setter because turning reuse off must also drop a connection kept from a
  // finished request.
  SetForbidReuse(c.forbid_reuse);
  use_http_dns = c.use_http_dns;
  SetIpType(c.dns_ip_type);
  dns_expire_ms = c.dns_expire_ms;
  // Widening through int64_t keeps the sign until the last step: a configured -1 becomes
  // 18446744073709551615, which is a huge limit and passes the later tests for > 0. The same holds
  // for the other settings cast this way.
  connection_expire_ms = static_cast<uint64_t>(static_cast<int64_t>(c.connection_expire_ms));
  connection_max_reuse_count = c.connection_max_reuse_count;
  connection_receive_buffer_size =
      static_cast<uint64_t>(static_cast<int64_t>(c.connection_receive_buffer_size));
  multi_ip_connect = c.multi_ip_connect;
  multi_ip_delay = static_cast<uint64_t>(static_cast<int64_t>(c.multi_ip_delay));
  multi_ip_count = static_cast<uint64_t>(static_cast<int64_t>(c.multi_ip_count));
  multi_ip_count_v4 = static_cast<uint64_t>(static_cast<int64_t>(c.multi_ip_count_v4));
  // This setter and the two buffer size setters also change a connection that is already open, not
  // just the stored values.
  SetKeepAlive(c.socket_keep_alive, c.socket_idle_ms, c.socket_send_probe_interval_ms,
               c.socket_max_num_probes);
  SetSocketSendBufferSize(c.socket_send_buffer_size);
  SetSocketRecvBufferSize(c.socket_recv_buffer_size);
  perform_timeout_ms = static_cast<uint64_t>(static_cast<int64_t>(c.perform_timeout_ms));
  resolve_timeout_ms = static_cast<uint64_t>(static_cast<int64_t>(c.resolve_timeout_ms));
  connect_timeout_ms = static_cast<uint64_t>(static_cast<int64_t>(c.connect_timeout_ms));
  request_timeout_ms = static_cast<uint64_t>(static_cast<int64_t>(c.request_timeout_ms));
  send_timeout_ms = static_cast<uint64_t>(static_cast<int64_t>(c.send_timeout_ms));
  recv_timeout_ms = static_cast<uint64_t>(static_cast<int64_t>(c.recv_timeout_ms));
  enable_private_protocol = c.enable_private_protocol;
  disable_sni = c.disable_sni;
}

// Accepts 0 for IPv4, 1 for IPv6 and 2 for both, the case in which SelectIps looks for a mix of
// families. Any other number leaves the earlier choice in force.
void AsyncClient::SetIpType(int ip_type) {
  if (ip_type < 0 || ip_type > 2) {
    NLOG(lm::kWarn, "%s try to set unknown ip type: %d", tag_.c_str(), ip_type);
    return;
  }
  ip_type_ = ip_type;
}

void AsyncClient::SetForbidReuse(bool forbid) {
  NLOG(lm::kDebug, "%s set forbid reuse: %s", tag_.c_str(), TrueFalse(forbid));
  forbid_reuse_ = forbid;
  // A request still under way keeps its connection here; Complete checks forbid_reuse_ when the
  // answer ends.
  if (forbid && status_ == kDone) DeleteConnection();
}

void AsyncClient::SetKeepAlive(bool enable, int idle_ms, int interval_ms, int probes) {
  NLOG(lm::kDebug, "%s set socket keep-alive: %s", tag_.c_str(), TrueFalse(enable));
  socket_keep_alive_ = enable;
  socket_idle_ms_ = idle_ms;
  socket_send_probe_interval_ms_ = interval_ms;
  socket_max_num_probes_ = probes;
  // The stored values serve connections opened later, through OnConnected; this call changes the
  // one already open.
  if (connection_) connection_->SetKeepAlive(enable, idle_ms, interval_ms, probes);
}

void AsyncClient::SetSocketSendBufferSize(int bytes) {
  NLOG(lm::kDebug, "%s set socket send buffer size: %d", tag_.c_str(), bytes);
  socket_send_buffer_size_ = bytes;
  // A size of zero or less is stored but leaves the socket's buffer as it is, and OnConnected
  // applies the same test.
  if (connection_ && bytes > 0) connection_->SetSendBufferSize(bytes);
}

void AsyncClient::SetSocketRecvBufferSize(int bytes) {
  socket_recv_buffer_size_ = bytes;
  if (connection_ && bytes > 0) connection_->SetRecvBufferSize(bytes);
}

void AsyncClient::AddValidStatusCodes(const std::set<int>& codes) {
  for (int code : codes) {
    // The set holds unsigned numbers, where a negative code would turn into a large status.
    if (code >= 0) valid_status_codes_.insert(static_cast<unsigned>(code));
  }
}

// Replaces the earlier list, despite the name. Entries that are not valid addresses are skipped,
// and if none remain ConnectNew falls back to a DNS lookup.
void AsyncClient::AddIps(const std::vector<std::string>& ips) {
  external_ips_.clear();
  // Marks the addresses as the caller's, so Perform keeps them from one URL to the next instead of
  // dropping them with the last host.
  external_ips_from_url_ = false;
  for (const std::string& ip : ips) {
    if (IsIpv4Address(ip)) {
      NLOG(lm::kDebug, "%s add IPv4 address: %s", tag_.c_str(), ip.c_str());
      external_ips_.push_back(DnsIPAddr{ip, 0});
    } else if (IsIpv6Address(ip)) {
      NLOG(lm::kDebug, "%s add IPv6 address: %s", tag_.c_str(), ip.c_str());
      external_ips_.push_back(DnsIPAddr{ip, 1});
    } else {
      NLOG(lm::kError, "%s '%s' is not a valid ip address.", tag_.c_str(), ip.c_str());
    }
  }
}

void AsyncClient::SetHeader(const std::string& name, const std::string& value) {
  // The map compares names without regard to case, so "range" replaces "Range". Bad names and line
  // breaks are accepted here and refused by Perform.
  request_.headers[name] = value;
}

void AsyncClient::RemoveHeader(const std::string& name) { request_.headers.erase(name); }

void AsyncClient::ClearHeaders() {
  NLOG(lm::kDebug, "%s clear headers", tag_.c_str());
  request_.headers.clear();
}

// Both ends are inclusive, and UINT64_MAX as end leaves the range open: (0, 499) gives
// "bytes=0-499" and (500, UINT64_MAX) gives "bytes=500-". The order of the two is not checked.
void AsyncClient::SetRange(uint64_t start, uint64_t end) {
  std::string value = "bytes=" + std::to_string(start) + "-";
  if (end != UINT64_MAX) value += std::to_string(end);
  SetHeader("Range", value);
}

void AsyncClient::SetUserAgent(const std::string& user_agent) {
  NLOG(lm::kDebug, "%s set 'User-Agent' to '%s'", tag_.c_str(), user_agent.c_str());
  SetHeader("User-Agent", user_agent);
}

bool AsyncClient::HasRangeHeader() const { return request_.headers.count("Range") != 0; }

// ---- Requests ----

int AsyncClient::Get(const std::string& url) {
  // Perform starts the request and OnPerformResult arms the overall timer if that worked. The
  // answer itself comes later, through the callbacks.
  return OnPerformResult(Perform("GET", PrepareUrl(url), std::string()));
}

int AsyncClient::Head(const std::string& url) {
  return OnPerformResult(Perform("HEAD", PrepareUrl(url), std::string()));
}

int AsyncClient::Post(const std::string& url, std::string body) {
  return OnPerformResult(Perform("POST", PrepareUrl(url), std::move(body)));
}

int AsyncClient::Post(const std::string& url, const void* data, size_t size) {
  std::string body;
  // A null pointer or a size of zero sends an empty body, and the pointer is not read.
  if (data != nullptr && size > 0) body.assign(static_cast<const char*>(data), size);
  return Post(url, std::move(body));
}

// Checks the call, clears the last exchange, parses the URL, then tries three sources in order:
// the connection this client kept, an idle one from the pool and a new one. kClientOk means that
// work is under way, not that an answer arrived. Both callbacks are required first, since the
// outcome has no other way out.
int AsyncClient::Perform(const std::string& method, const std::string& url, std::string body) {
  if (!OnDoneCallback) {
    NLOG(lm::kError, "%s 'OnDoneCallback' must be set before performing.", tag_.c_str());
    return kClientNoDoneCallback;
  }
  if (!OnErrorCallback) {
    NLOG(lm::kError, "%s 'OnErrorCallback' must be set before performing.", tag_.c_str());
    return kClientNoErrorCallback;
  }
  if (status_ != kIdle && status_ != kDone) {
    NLOG(lm::kError, "%s cannot perform when status is %d", tag_.c_str(), status_);
    return kClientWrongState;
  }
  // Refused before anything changes: the kept connection stays usable.
  if (!HeadersAreSafe(request_.headers)) {
    NLOG(lm::kError, "%s a request header holds CR, LF or a bad name.", tag_.c_str());
    return kClientBadHeader;
  }
  // The last response and its timings stay readable after the request ends and are cleared here,
  // when the next one begins.
  if (status_ == kDone) {
    NLOG(lm::kDebug, "%s cleanup last request and response.", tag_.c_str());
    response_.Reset();
    read_to_close_ = false;
    close_after_ = false;
    read_paused_ = false;
    timings_ = AsyncClientTimings();
    status_ = kIdle;
  }

  // A fresh target each time: a relative URL must not inherit the last host.
  ConnectionTarget parsed;
  // The parser fills request_ directly, but target_ is replaced only after the host has been
  // checked, so a refused URL leaves the earlier target in place.
  int rc = ParseRequestUrl(url, &parsed, &request_);
  if (rc != 0) return rc;
  if (parsed.host.empty()) return kClientBadUrl;
  target_ = std::move(parsed);
  // Known before the reuse checks, which compare it with the kept connection.
  target_.bind_address = bind_ip;
  // An address written in the URL is treated like one from AddIps, which makes ConnectNew skip the
  // lookup. The flag records where it came from, so the next URL with a host name can drop it.
  if (!target_.address.ip.empty()) {
    NLOG(lm::kDebug, "%s parsed %s address '%s' from url, set external ip.", tag_.c_str(),
         target_.address.family == 1 ? "ipv6" : "ipv4", target_.address.ip.c_str());
    external_ips_.assign(1, target_.address);
    external_ips_from_url_ = true;
  } else if (external_ips_from_url_) {
    // That address belonged to the last URL's host, not to this one.
    external_ips_.clear();
    external_ips_from_url_ = false;
  }

  NLOG(lm::kDebug, "%s %s %s begin.", tag_.c_str(), method.c_str(), lm::UrlForLog(url).c_str());
  request_.method = method;
  request_.body = std::move(body);
  request_.version = "HTTP/1.1";
  timings_.total_start_ms = GetSteadyTimeMs();
  // Assumed until a reuse succeeds. RepeatOnNewConnection reads this flag, so it must be false
  // only for a connection that served before.
  new_connection_ = true;
  repeated_on_new_connection_ = false;

  // Skips the pool as well as the kept connection.
  if (fresh_connect) {
    NLOG(lm::kInfo, "%s force fresh connect.", tag_.c_str());
    DeleteConnection();
  } else {
    if (connection_) {
      NLOG(lm::kDebug, "%s found reusable connection in client.", tag_.c_str());
      // On failure ReuseConnection leaves connection_ empty, having destroyed the connection or
      // returned it to the pool, so the next source starts from nothing.
      rc = ReuseConnection();
      if (rc == 0) {
        new_connection_ = false;
        reuse_count_ = connection_->use_count();
        return kClientOk;
      }
      reuse_count_ = 1;
      NLOG(lm::kDebug, "%s try reuse connection in client failed: %d", tag_.c_str(), rc);
    }
    if (!bind_ip.empty()) {
      NLOG(lm::kDebug, "%s GetConnection use bind_ip:%s", tag_.c_str(), bind_ip.c_str());
    }
    std::unique_ptr<HttpConnection> pooled = context_->TakeIdleConnection(target_);
    if (pooled) {
      NLOG(lm::kDebug, "%s found reusable connection in pool %p", tag_.c_str(),
           static_cast<void*>(pooled.get()));
      connection_ = std::move(pooled);
      // A pooled connection has to be given this client's callbacks and limits before
      // ReuseConnection sends on it.
      BindConnection();
      rc = ReuseConnection();
      if (rc == 0) {
        new_connection_ = false;
        reuse_count_ = connection_->use_count();
        return kClientOk;
      }
      reuse_count_ = 1;
      NLOG(lm::kDebug, "%s try reuse connection in pool failed: %d", tag_.c_str(), rc);
    }
  }

  return ConnectNew();
}

// True only when a request for this URL would go as far as DNS and the manager already holds an
// empty answer for the host. Any other route, such as a usable connection or a known address,
// gives false, as does a URL that does not parse.
bool AsyncClient::LookupEndsRequest(const std::string& url) {
  // The checks of Perform, ConnectNew and Resolve, in their order, changing
  // nothing; a redirect under way would ask another URL.
  if (status_ != kIdle && status_ != kDone) return false;
  if (!redirect_url_.empty() || (connection_ && !fresh_connect)) return false;
  // Addresses taken from the last URL do not count, because Perform would discard them for a URL
  // with a host name.
  if (!external_ips_.empty() && !external_ips_from_url_) return false;
  DnsManager* manager = context_->dns_manager();
  if (manager == nullptr) return false;
  ConnectionTarget target;
  // The parser needs a request to fill; a scratch one keeps request_ as the caller set it.
  HttpRequest unused;
  if (ParseRequestUrl(url, &target, &unused) != 0 || target.host.empty()) return false;
  if (!target.address.ip.empty()) return false;
  target.bind_address = bind_ip;
  if (!fresh_connect && context_->HasIdleConnection(target)) return false;
  return manager->AnswersEmptyFromMemory(target.host, LookupIpType());
}

// The family of the bind address wins over the configured type, because a socket bound to an IPv4
// address cannot connect to an IPv6 one. With an IPv4 bind_ip the result is 0 even if ip_type_ is
// 2.
int AsyncClient::LookupIpType() const {
  if (IsIpv4Address(bind_ip)) return 0;
  if (IsIpv6Address(bind_ip)) return 1;
  return ip_type_;
}

// Reports failure by its return value and does not call Finish itself; Perform hands the code to
// its caller, and RepeatOnNewConnection passes it to Finish.
int AsyncClient::ConnectNew() {
  if (external_ips_.empty()) return Resolve();
  NLOG(lm::kDebug, "%s external ips size is %zu, skip 'Resolve' phase.", tag_.c_str(),
       external_ips_.size());
  SelectIps(external_ips_);
  return Connect();
}

// True means the failure has been dealt with here, even if the second attempt failed at once and
// Finish has already reported that. The caller must then report nothing more.
bool AsyncClient::RepeatOnNewConnection(int code) {
  // Only a kept connection can have been closed by the origin before it saw
  // this request; a fresh one failing is the origin's answer. Only a
  // request that may be sent twice (GET, HEAD) goes again, once, and only
  // when no byte of its answer arrived.
  if (new_connection_ || repeated_on_new_connection_ || !connection_) return false;
  if (status_ != kSending && status_ != kWaitingHead) return false;
  if (!response_.head.empty() || response_.interim_count != 0) return false;
  if (request_.method != "GET" && request_.method != "HEAD") return false;
  NLOG(lm::kInfo, "%s kept connection '%s' ended before any answer: %d, repeat on a new one.",
       tag_.c_str(), connection_->name().c_str(), code);
  repeated_on_new_connection_ = true;
  DeleteConnection();
  // These timers measured the first sending and start again with the next one. The perform timer
  // keeps running, so both attempts share one overall limit.
  request_timer_.Stop();
  send_timer_.Stop();
  recv_timer_.Stop();
  read_paused_ = false;
  // A half-filled response or an old start time would otherwise be mixed with those of the second
  // attempt.
  response_.Reset();
  timings_.request_start_ms = 0;
  timings_.first_response_byte_ms = 0;
  new_connection_ = true;
  reuse_count_ = 1;
  status_ = kIdle;
  const int rc = ConnectNew();
  if (rc != 0) Finish(rc);
  return true;
}

// Runs after Perform has returned, so the overall limit is armed only for a request that really
// started. On a failed connect it drops the cached address, so the next lookup is not handed the
// same one from the cache.
int AsyncClient::OnPerformResult(int code) {
  if (code == kClientConnectFailed || code == kClientConnectTimeout) {
    NLOG(lm::kError, "%s connect failed or timeout, clear dns cache for '%s'", tag_.c_str(),
         target_.host.c_str());
    ClearDnsCache(target_.host, target_.address.ip);
  } else if (code == kClientOk && perform_timeout_ms > 0) {
    NLOG(lm::kDebug, "%s perform timeout is %llu, start timer.", tag_.c_str(),
         static_cast<unsigned long long>(perform_timeout_ms));
    perform_timer_.Start(perform_timeout_ms);
  }
  return code;
}

// Either sends the request on connection_ or, with OnConnect set, schedules that callback. Every
// failure leaves connection_ null, which Perform relies on when it goes on to the pool or to a new
// connection.
int AsyncClient::ReuseConnection() {
  // Counts uses already made: with a limit of 2, a connection whose count is 2 is destroyed
  // instead of serving a third time.
  if (connection_max_reuse_count >= 1 && connection_->use_count() >= connection_max_reuse_count) {
    NLOG(lm::kDebug, "%s connection '%s' use count: %d >= max reuse count: %d, delete it.",
         tag_.c_str(), connection_->name().c_str(), connection_->use_count(),
         connection_max_reuse_count);
    DeleteConnection();
    return kClientReuseFailed;
  }
  if (!connection_->target().SameEndpoint(target_)) {
    NLOG(lm::kDebug, "%s previous connection '%s' cannot be used for '%s', delete it.",
         tag_.c_str(), connection_->name().c_str(), target_.ToString().c_str());
    // The connection still works for its own endpoint, so it goes to the pool for another request.
    // The recorded first address is cleared with it, and the next connection records its own.
    context_->PutConnection(std::move(connection_));
    first_conn_ip_.clear();
    first_conn_port_ = 0;
    return kClientReuseFailed;
  }
  // Bytes the server sent between answers would be read as this request's.
  if (connection_->HasUnreadInput()) {
    NLOG(lm::kError, "%s connection '%s' holds bytes nobody asked for, delete it.", tag_.c_str(),
         connection_->name().c_str());
    DeleteConnection();
    return kClientReuseFailed;
  }
  connection_->Reuse(tag_);
  if (OnConnect) {
    OnReused();
    connect_ready_timer_.Start(0);
    return kClientOk;
  }
  // An immediate send failure on a kept connection is not reported to the callbacks; it only makes
  // Perform look for another connection.
  int rc = SendRequest();
  if (rc == 0) {
    OnReused();
    return kClientOk;
  }
  NLOG(lm::kDebug, "%s reuse connection '%s' failed: %d, create fresh new.", tag_.c_str(),
       connection_->name().c_str(), rc);
  DeleteConnection();
  return kClientReuseFailed;
}

void AsyncClient::OnReused() {
  const ConnectionTarget& t = connection_->target();
  NLOG(lm::kDebug, "%s reuse connection '%s' with ip: '%s'", tag_.c_str(),
       connection_->name().c_str(), t.address.ip.c_str());
  target_.address.family = t.address.family;
  // No lookup ran for this request, so target_ takes the address from the connection; Complete
  // needs it if it has to clear the DNS entry. An address given in the URL stays.
  if (target_.address.ip.empty()) target_.address.ip = t.address.ip;
  if (first_conn_ip_.empty()) {
    first_conn_ip_ = t.address.ip;
    first_conn_port_ = t.port;
  }
}

// Timers start and the status changes only after Send has accepted the text. A failure therefore
// returns with the status unchanged and no timer of this request started, and the caller decides
// whether to retry or finish.
int AsyncClient::SendRequest() {
  std::string text = BuildHttpRequest(target_, request_);
  NLOG(lm::kDebug, "%s send request begin", tag_.c_str());
  // Empty when a header or the target would inject lines: nothing to send.
  if (text.empty()) {
    NLOG(lm::kError, "%s send request failed: %d", tag_.c_str(), kConnNotConnected);
    return kConnNotConnected;
  }
  connection_->SetOnSent([this] { OnSent(); });
  int rc = connection_->Send(text.data(), text.size());
  if (rc != 0) {
    NLOG(lm::kError, "%s send request failed: %d", tag_.c_str(), rc);
    return rc;
  }
  // One start time serves both the request and the send measurement, which differ only in when
  // they stop.
  timings_.request_start_ms = GetSteadyTimeMs();
  if (request_timeout_ms > 0) {
    NLOG(lm::kDebug, "%s request timeout is %llu, start timer.", tag_.c_str(),
         static_cast<unsigned long long>(request_timeout_ms));
    request_timer_.Start(request_timeout_ms);
  }
  if (send_timeout_ms > 0) {
    NLOG(lm::kDebug, "%s send timeout is %llu, start timer.", tag_.c_str(),
         static_cast<unsigned long long>(send_timeout_ms));
    send_timer_.Start(send_timeout_ms);
  }
  // The receive limit starts together with the sending, so it also covers the wait for the first
  // byte.
  if (recv_timeout_ms > 0) {
    NLOG(lm::kDebug, "%s recv timeout is %llu, start timer.", tag_.c_str(),
         static_cast<unsigned long long>(recv_timeout_ms));
    recv_timer_.Start(recv_timeout_ms);
  }
  status_ = kSending;
  return kClientOk;
}

void AsyncClient::OnSent() {
  timings_.send_ms = Since(timings_.request_start_ms, GetSteadyTimeMs());
  NLOG(lm::kDebug, "%s send success, time consuming: %llu", tag_.c_str(),
       static_cast<unsigned long long>(timings_.send_ms));
  send_timer_.Stop();
  // A server may answer before the whole request has gone out. The status has then moved on, and
  // setting kWaitingHead would turn it back.
  if (status_ == kSending) status_ = kWaitingHead;
}

// ---- Measurements ----

uint64_t AsyncClient::GetResolveTime() const {
  // While the phase runs the time is computed live; afterwards the value stored at its end is
  // returned. The other time getters work the same way.
  if (status_ == kResolving && timings_.resolve_start_ms != 0) {
    return Since(timings_.resolve_start_ms, GetSteadyTimeMs());
  }
  return timings_.resolve_ms;
}

uint64_t AsyncClient::GetConnectTime() const {
  if (status_ == kConnecting && timings_.connect_start_ms != 0) {
    return Since(timings_.connect_start_ms, GetSteadyTimeMs());
  }
  return timings_.connect_ms;
}

uint64_t AsyncClient::GetRequestTime() const {
  // The request time runs from the start of sending to the end of the body, so three states count
  // as running.
  if ((status_ == kSending || status_ == kWaitingHead || status_ == kReadingBody) &&
      timings_.request_start_ms != 0) {
    return Since(timings_.request_start_ms, GetSteadyTimeMs());
  }
  return timings_.request_ms;
}

uint64_t AsyncClient::GetSendTime() const {
  if (status_ == kSending && timings_.request_start_ms != 0) {
    return Since(timings_.request_start_ms, GetSteadyTimeMs());
  }
  return timings_.send_ms;
}

uint64_t AsyncClient::GetTotalTime() const {
  // The total covers all phases up to the end. The endings set the start to 0, after which the
  // stored value is returned.
  if (status_ != kDone && timings_.total_start_ms != 0) {
    return Since(timings_.total_start_ms, GetSteadyTimeMs());
  }
  return timings_.total_ms;
}

int AsyncClient::GetSocketRecvBufferSize() const {
  // Without a connection there is no socket to ask, and the result is -1.
  return connection_ ? connection_->GetRecvBufferSize() : -1;
}

int AsyncClient::GetSocketSendBufferSize() const {
  return connection_ ? connection_->GetSendBufferSize() : -1;
}

std::unique_ptr<HttpConnection> AsyncClient::TakeConnection() {
  if (connection_) connection_->SetReadTarget(nullptr);  // it points at this client
  // Ownership passes to the caller and connection_ becomes null, so the destructor will not pool
  // it. The result is null if there was no connection.
  return std::move(connection_);
}

size_t AsyncClient::pending_connection_count() const { return race_->pending_count(); }

// ---- Connection set-up ----

int AsyncClient::Resolve() {
  NLOG(lm::kDebug, "%s resolve '%s'", tag_.c_str(), target_.host.c_str());
  DnsManager* manager = context_->dns_manager();
  if (manager == nullptr) {
    NLOG(lm::kError, "%s resolve failed: %d", tag_.c_str(), kDnsResolveEmptyDomain);
    return kClientResolveFailed;
  }
  // The settings are read when the resolver is created. OnResolved and Finish both drop it, so the
  // lookup after them picks up changed settings.
  if (!resolver_) {
    resolver_ = std::make_unique<DnsResolver>(manager, tag_, !quiet_);
    resolver_->set_rotate(dns_rotate_ip);
    resolver_->set_timeout_ms(0);  // the resolve timer bounds the lookup
    resolver_->set_refresh_age_ms(dns_expire_ms);
    resolver_->set_use_http_dns(use_http_dns);
  }
  // A bind address of neither family is discarded in both places; otherwise NewConnection would
  // still try to bind to it.
  if (!bind_ip.empty() && !IsIpv4Address(bind_ip) && !IsIpv6Address(bind_ip)) {
    bind_ip.clear();
    target_.bind_address.clear();
  }
  // Stored so that SelectIps later works with the family that was really asked for.
  ip_type_ = LookupIpType();
  int rc = resolver_->Resolve(
      target_.host,
      [this](int32_t code, const std::vector<DnsIPAddr>& ips) { OnResolved(code, ips); },
      ip_type_);
  if (rc != 0) {
    NLOG(lm::kError, "%s resolve failed: %d", tag_.c_str(), rc);
    return kClientResolveFailed;
  }
  timings_.resolve_start_ms = GetSteadyTimeMs();
  if (resolve_timeout_ms > 0) resolve_timer_.Start(resolve_timeout_ms);
  status_ = kResolving;
  return kClientOk;
}

void AsyncClient::OnResolved(int dns_code, const std::vector<DnsIPAddr>& ips) {
  if (dns_code != kDnsResolveOk) {
    int code = dns_code == kDnsResolveTimeout ? kClientResolveTimeout : kClientResolveFailed;
    NLOG(lm::kError, "%s resolve failed: %d, dns code: %d", tag_.c_str(), code, dns_code);
    Finish(code);
    return;
  }
  // Stored before the start is zeroed: from here on GetResolveTime returns the saved value, and
  // Finish finds no lookup still running.
  timings_.resolve_ms = Since(timings_.resolve_start_ms, GetSteadyTimeMs());
  timings_.resolve_start_ms = 0;
  resolve_timer_.Stop();
  if (ips.empty()) {
    NLOG(lm::kError, "%s resolved ips is empty.", tag_.c_str());
    Finish(kClientResolveFailed);
    return;
  }
  size_t resolved = ips.size();
  SelectIps(ips);
  resolver_.reset();  // `ips` belongs to the caller's frame; not touched below
  NLOG(lm::kDebug, "%s resolve %zu ips, and %zu will be used.", tag_.c_str(), resolved,
       candidates_.size());
  for (size_t n = 0; n < candidates_.size(); ++n) {
    NLOG(lm::kDebug, "%s (%d) ip addr: %s type: %s", tag_.c_str(), static_cast<int>(n + 1),
         candidates_[n].ip.c_str(), candidates_[n].family == 1 ? "IPv6" : "IPv4");
  }
  if (OnResolvedCallback) {
    // Calling a copy keeps the function alive even if the callback assigns a new
    // OnResolvedCallback while it runs.
    std::function<int()> callback = OnResolvedCallback;
    // A non-zero result stops here without Finish: no connection is started, and this path reports
    // no ending.
    if (callback() != 0) return;
  }
  // Perform returned long ago, so a failure to connect has to reach the caller through Finish.
  if (Connect() != 0) Finish(kClientConnectFailed);
}

std::vector<DnsIPAddr> AsyncClient::SelectRaceIps(const std::vector<DnsIPAddr>& ips,
                                                  size_t count, size_t count_v4) {
  return ConnectRace::SelectIps(ips, count, count_v4);
}

// Fills candidates_ for Connect. Without multi_ip_connect the whole list is kept, though Connect
// then uses just its first entry.
void AsyncClient::SelectIps(const std::vector<DnsIPAddr>& ips) {
  if (!multi_ip_connect) {
    NLOG(lm::kDebug, "%s single ip connect mode, assign ips directly.", tag_.c_str());
    candidates_ = ips;
    return;
  }
  // With both families in play, a plain cut could leave no IPv4 address, so the race's own
  // selection gets the wanted IPv4 count too.
  if (ip_type_ == 2) {
    NLOG(lm::kDebug, "%s use at most %zu ips, and %zu ipv4 at least.", tag_.c_str(),
         static_cast<size_t>(multi_ip_count), static_cast<size_t>(multi_ip_count_v4));
    candidates_ = SelectRaceIps(ips, multi_ip_count, multi_ip_count_v4);
    return;
  }
  candidates_ = ips;
  // Keeps the first entries in resolver order: five addresses with a multi_ip_count of 3 leave
  // three. A count of 0 leaves none, and Connect then returns kClientNoCandidate.
  if (candidates_.size() > multi_ip_count) candidates_.resize(multi_ip_count);
  NLOG(lm::kDebug, "%s multi ip connect mode, assign (%zu <= %zu) of %zu ips.", tag_.c_str(),
       candidates_.size(), static_cast<size_t>(multi_ip_count), ips.size());
}

std::unique_ptr<HttpConnection> AsyncClient::NewConnection(ConnectionTarget target) {
  auto conn = std::make_unique<HttpConnection>(context_, std::move(target), tag_, !quiet_);
  if (!bind_ip.empty()) conn->SetBindIp(bind_ip);
  conn->set_disable_sni(disable_sni);
  // The private protocol needs a positive key index and a dictionary. Without them the client's
  // own setting is turned off too, and later connections stay plain until it is set again.
  if (enable_private_protocol && context_->private_key().index > 0 &&
      !context_->private_key().dictionary.empty()) {
    conn->set_private_protocol(true);
  } else {
    enable_private_protocol = false;
  }
  return conn;
}

// In race mode this only starts the attempts, and connection_ stays empty until OnRaceWon. In
// single mode it opens one connection to the first candidate and reports an immediate failure by
// its return value.
int AsyncClient::Connect() {
  if (candidates_.empty()) {
    NLOG(lm::kError, "%s resolved ips is empty.", tag_.c_str());
    return kClientNoCandidate;
  }
  // Provisional in race mode, where OnRaceWon replaces the target with the winner's.
  target_.address = candidates_.front();
  if (first_conn_ip_.empty()) {
    first_conn_ip_ = target_.address.ip;
    first_conn_port_ = target_.port;
  }
  if (multi_ip_connect) {
    NLOG(lm::kDebug, "%s multi ip connect mode.", tag_.c_str());
    race_->Start(target_, candidates_, multi_ip_delay);
    StartConnectTimer();
    return kClientOk;
  }
  NLOG(lm::kDebug, "%s single ip connect mode.", tag_.c_str());
  connection_ = NewConnection(target_);
  // The callbacks must be in place before Connect, since the outcome is reported through them.
  BindConnection();
  NLOG(lm::kDebug, "%s connect '%s:%d', bind ip '%s', disable sni '%s', private '%s'",
       tag_.c_str(), target_.address.ip.c_str(), target_.port, bind_ip.c_str(),
       TrueFalse(disable_sni), TrueFalse(connection_->private_protocol()));
  int rc = connection_->Connect();
  if (rc != 0) {
    NLOG(lm::kError, "%s connect '%s:%d' failed: %d", tag_.c_str(), target_.address.ip.c_str(),
         target_.port, rc);
    // The address that refused the connection is removed from the DNS cache, so it is not offered
    // again from there.
    if (rc == kConnConnectFailed) {
      ClearDnsCache(connection_->target().host, connection_->target().address.ip);
    }
    StartConnectTimer();
    return rc;
  }
  StartConnectTimer();
  return kClientOk;
}

// Enters the connecting state and notes the start time as well, so it is needed even when
// connect_timeout_ms is 0 and no timer runs.
void AsyncClient::StartConnectTimer() {
  status_ = kConnecting;
  timings_.connect_start_ms = GetSteadyTimeMs();
  if (connect_timeout_ms > 0) {
    NLOG(lm::kDebug, "%s connect timeout is %llu, start timer.", tag_.c_str(),
         static_cast<unsigned long long>(connect_timeout_ms));
    connect_timer_.Start(connect_timeout_ms);
  }
}

void AsyncClient::OnRaceWon(std::unique_ptr<HttpConnection> conn) {
  // Takes the winner's target, so that later reuse checks and DNS clearing refer to the address
  // really in use.
  target_ = conn->target();
  if (first_conn_ip_.empty()) {
    first_conn_ip_ = target_.address.ip;
    first_conn_port_ = target_.port;
  }
  connection_ = std::move(conn);
  // OnConnected may send at once, so the data and error callbacks have to be set first.
  BindConnection();
  OnConnected();
}

// Ties connection_ to this client, whether it is new, pooled or the winner of a race. An expiry or
// buffer size of 0 leaves the connection's own value in place.
void AsyncClient::BindConnection() {
  if (connection_expire_ms > 0) {
    NLOG(lm::kDebug, "%s set connection expire time: %llu", tag_.c_str(),
         static_cast<unsigned long long>(connection_expire_ms));
    connection_->set_expire_ms(connection_expire_ms);
  }
  if (connection_receive_buffer_size > 0) {
    NLOG(lm::kDebug, "%s set connection receive buffer size: %zu", tag_.c_str(),
         static_cast<size_t>(connection_receive_buffer_size));
    connection_->set_recv_buffer_bytes(static_cast<size_t>(connection_receive_buffer_size));
  }
  connection_->SetOnConnected([this] { OnConnected(); });
  // The connection sees just two results: 0 to go on and -1 for every other code OnData returns.
  connection_->SetOnData(
      [this](const char* data, size_t size) { return OnData(data, size) == 0 ? 0 : -1; });
  connection_->SetOnError([this](int code) { OnConnectionError(code); });
  connection_->SetReadTarget([this](char** out) { return BodyTarget(out); });
}

void AsyncClient::OnConnected() {
  timings_.connect_ms = Since(timings_.connect_start_ms, GetSteadyTimeMs());
  timings_.connect_start_ms = 0;
  timings_.tls_handshake_ms = connection_->handshake_time_ms();
  NLOG(lm::kDebug, "%s connect success, consuming time: %llu", tag_.c_str(),
       static_cast<unsigned long long>(timings_.connect_ms));
  connect_timer_.Stop();
  // Options set before the connection existed were only stored, and here they reach the socket,
  // ahead of the first request bytes.
  if (socket_keep_alive_) {
    NLOG(lm::kDebug, "%s set socket keep-alive", tag_.c_str());
    connection_->SetKeepAlive(true, socket_idle_ms_, socket_send_probe_interval_ms_,
                              socket_max_num_probes_);
  }
  if (socket_send_buffer_size_ > 0) connection_->SetSendBufferSize(socket_send_buffer_size_);
  if (socket_recv_buffer_size_ > 0) connection_->SetRecvBufferSize(socket_recv_buffer_size_);
  status_ = kConnected;
  // With OnConnect set the client stops here with an open connection and sends nothing; the
  // callback decides what comes next.
  if (OnConnect) {
    FireOnConnect();
    return;
  }
  int rc = SendRequest();
  if (rc != 0) Finish(rc);
}

void AsyncClient::OnConnectTimeout() {
  // Measured before Finish, which zeroes the start time.
  timings_.connect_ms = Since(timings_.connect_start_ms, GetSteadyTimeMs());
  NLOG(lm::kError, "%s connect timeout, time consuming: %llu", tag_.c_str(),
       static_cast<unsigned long long>(timings_.connect_ms));
  Finish(kClientConnectTimeout);
}

void AsyncClient::ClearDnsCache(const std::string& host, const std::string& ip) {
  if (DnsManager* manager = context_->dns_manager()) manager->ClearCache(host, ip);
}

// ---- Endings ----

void AsyncClient::Complete() {
  // Either side can end the connection: the request's own Connection header, an answer without
  // keep-alive, or close_after_. It is then destroyed, so a later Perform cannot find it.
  if (EqualsIgnoreCase(HeaderValue(request_.headers, "Connection"), "close") ||
      !response_.keep_alive || close_after_) {
    NLOG(lm::kDebug, "%s request or response not 'keep-alive', close connection.", tag_.c_str());
    DeleteConnection();
  }
  // An unaccepted status counts against the address as well as the connection: its DNS entry is
  // cleared, so the next request need not meet the same server again.
  if (!StatusAccepted()) {
    NLOG(lm::kDebug, "%s status code is %u, close connection.", tag_.c_str(), response_.status);
    DeleteConnection();
    NLOG(lm::kError, "%s status code is %u, clear dns cache for '%s'", tag_.c_str(),
         response_.status, target_.host.c_str());
    ClearDnsCache(target_.host, target_.address.ip);
  }
  if (forbid_reuse_) {
    NLOG(lm::kDebug, "%s forbid reuse is set, close connection.", tag_.c_str());
    DeleteConnection();
  }
  // The answer ended exactly; more bytes waiting are not the next answer.
  if (connection_ && connection_->HasUnreadInput()) {
    NLOG(lm::kError, "%s bytes past the end of the answer, close connection.", tag_.c_str());
    DeleteConnection();
  }
  perform_timer_.Stop();
  request_timer_.Stop();
  recv_timer_.Stop();
  read_paused_ = false;
  // A connection kept for another request must not stay paused, or the next answer would not be
  // read.
  if (connection_) connection_->ResumeRead();
  uint64_t now = GetSteadyTimeMs();
  // Times are taken before the starts are zeroed; with a start of 400 and now at 900, request_ms
  // is 500.
  timings_.request_ms = Since(timings_.request_start_ms, now);
  timings_.total_ms = Since(timings_.total_start_ms, now);
  timings_.request_start_ms = 0;
  timings_.total_start_ms = 0;
  // Set before the callback, which may start the next request from inside: Perform accepts only
  // kIdle and kDone.
  status_ = kDone;
  // The copy keeps the function alive if the callback replaces OnDoneCallback while it runs.
  auto callback = OnDoneCallback;
  if (callback) callback();
}

// The single way out for failures after a request has started. The first ending wins: a timer or
// connection error that comes after kDone returns at once, so one request does not report twice.
void AsyncClient::Finish(int code) {
  if (status_ == kDone) return;
  // This must come before DeleteConnection and the race's Stop, because the addresses to clear are
  // read from those objects.
  if (code == kConnConnectFailed || code == kClientConnectTimeout || code == kConnTlsFailed) {
    if (connection_) {
      ClearDnsCache(connection_->target().host, connection_->target().address.ip);
    } else {
      // No connection has won yet, so the addresses of all pending attempts are cleared.
      for (const auto& [host, ip] : race_->PendingAddresses()) ClearDnsCache(host, ip);
    }
  }
  // A start time still set means set-up was under way. The handshake time has to be read now,
  // before the connection is destroyed.
  if (timings_.connect_start_ms != 0 && connection_) {
    timings_.tls_handshake_ms = connection_->handshake_time_ms();
  }
  DeleteConnection();
  race_->Stop();
  uint64_t now = GetSteadyTimeMs();
  // Only phases without a stored time are filled in. One that did not run has a start of 0 and
  // stays 0; one that was cut short gets the time up to now.
  if (timings_.resolve_ms == 0) timings_.resolve_ms = Since(timings_.resolve_start_ms, now);
  if (timings_.connect_ms == 0) timings_.connect_ms = Since(timings_.connect_start_ms, now);
  if (timings_.request_start_ms != 0) {
    if (timings_.request_ms == 0) timings_.request_ms = Since(timings_.request_start_ms, now);
    if (timings_.send_ms == 0) timings_.send_ms = Since(timings_.request_start_ms, now);
  }
  if (timings_.total_ms == 0) timings_.total_ms = Since(timings_.total_start_ms, now);
  timings_.resolve_start_ms = timings_.connect_start_ms = 0;
  timings_.request_start_ms = timings_.total_start_ms = 0;
  resolver_.reset();
  perform_timer_.Stop();
  resolve_timer_.Stop();
  connect_timer_.Stop();
  request_timer_.Stop();
  send_timer_.Stop();
  recv_timer_.Stop();
  read_paused_ = false;
  // Keeps the phase in which the request failed, which kDone would otherwise overwrite.
  previous_status_ = status_;
  status_ = kDone;
  auto callback = OnErrorCallback;
  if (callback) callback(code);
}

// Ends the connect step as a finished exchange: the overall timer stops, the total is stored and
// kDone allows the callback to call Perform, which then finds the open connection in this client.
void AsyncClient::FireOnConnect() {
  perform_timer_.Stop();
  timings_.total_ms = Since(timings_.total_start_ms, GetSteadyTimeMs());
  timings_.total_start_ms = 0;
  status_ = kDone;
  // Taken out before the call so that it fires once. A request made inside the callback then sends
  // at once instead of stopping here again, and the callback may also set a new OnConnect.
  std::function<void()> callback = std::move(OnConnect);
  OnConnect = nullptr;
  callback();
}

void AsyncClient::OnConnectReady() {
  // OnConnect was set when the timer was started, but the caller may have cleared it before the
  // timer fired.
  if (OnConnect) {
    FireOnConnect();
    return;
  }
  NLOG(lm::kError, "%s 'OnConnect' callback should not be 'nullptr'", tag_.c_str());
  auto callback = OnErrorCallback;
  if (callback) callback(kClientWrongState);
}

// Destroys the connection instead of pooling it. Without one it does nothing, so Complete can call
// it for several reasons in a row.
void AsyncClient::DeleteConnection() { connection_.reset(); }

}  // namespace zq
