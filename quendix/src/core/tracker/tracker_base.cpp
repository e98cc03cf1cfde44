/*
 * Runs one tracker query at a time for a derived class that supplies the URL, the request text and
 * the parser. Request only schedules a timer; SendRequest then builds the body, has it packed on a
 * worker or in place, and posts it. The reply is gathered in body_, decoded by OnResponse and
 * parsed, and OnResult records the outcome and calls the owner's callback. One statistics record,
 * stats_, follows the query: it is submitted at once on failure, but stays open after success
 * until SetValidPeerCount, the next Request or the destructor.
 */
#include "quendix/src/core/tracker/tracker_base.h"

#include <arpa/inet.h>

#include <exception>
#include <stdexcept>
#include <utility>

#include "quendix/netlib/http/http_client.h"
#include "quendix/netlib/log/logger.h"
#include "quendix/netlib/log/text_for_log.h"
#include "quendix/netlib/log/url_for_log.h"
#include "quendix/src/core/base/context.h"
#include "quendix/src/core/base/url_utils.h"
#include "quendix/src/core/config/platform.h"
#include "quendix/src/core/config/tracker_config.h"
#include "quendix/src/core/report/report_manager.h"
#include "quendix/src/core/stats/stats_tracker_result.h"
#include "quendix/src/core/tracker/tracker_manager.h"

namespace zq {
namespace {

bool IsIpAddress(const std::string& s) {
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

}  // namespace

TrackerBase::TrackerBase(TrackerManager* manager, const std::string& owner_tag,
                         const std::string& kind)
    : manager_(manager) {
  const uint32_t n = ++manager_->tracker_count_;
  tag_ = owner_tag + "[Trk" + kind + " " + std::to_string(n) + "]";
  ZLOG(lm::kInfo, "%s CREATE", tag_.c_str());
  Context* context = manager_->context_;
  if (context != nullptr) request_timer_.Init(context->event_base_, [this] { SendRequest(); });
}

TrackerBase::~TrackerBase() {
  // The timer and the pack job hold callbacks that capture this, so both are stopped before any
  // member goes away.
  request_timer_.Stop();
  if (pack_job_) pack_job_->Cancel();
  if (stats_) {
    FillFromClient();
    stats_->domain = domain_;
    // Uses the copy made in Request, because a virtual GetResourceId call no longer reaches the
    // derived class while the base destructor runs.
    stats_->url = resource_id_;
    stats_->query_result = -44;  // destroyed before the owner completed the record
  }
  client_.reset();
  SubmitStats();
  ZLOG(lm::kInfo, "%s DELETE", tag_.c_str());
}

bool TrackerBase::in_flight() const {
  // While a worker packs, the client exists but has not started, so the job itself has to count as
  // in flight. A request that is merely scheduled does not count.
  if (pack_job_) return true;
  return client_ && client_->status() != AsyncClient::kIdle &&
         client_->status() != AsyncClient::kDone;
}

// A return of 0 means scheduled, not answered; the outcome comes later through the result
// callback. -5 means a query is still running and nothing was changed.
int32_t TrackerBase::Request() {
  if (in_flight()) return -5;
  // A second Request while one is scheduled keeps that query's record: the
  // timer is simply restarted and one request still goes out.
  if (!scheduled_) SubmitStats();
  if (!stats_) stats_ = std::make_unique<StatsTrackerResult>();
  domain_ = UrlUtils::GetDomain(GetRequestUrl());
  resource_id_ = GetResourceId();
  scheduled_ = true;
  request_timer_.Start(0);
  return 0;
}

void TrackerBase::SendRequest() {
  scheduled_ = false;
  try {
    std::string body = BuildRequest();
    // The body names the source URL, which may be signed.
    ZLOG(lm::kInfo, "%s request begin: %s", tag_.c_str(), lm::UrlsInTextForLog(body).c_str());
    const TrackerConfig& settings = TrackerConfig::Instance();
    Context* context = manager_->context_;
    client_.reset();
    if (context != nullptr && context->http_context_) {
      client_ = std::make_unique<AsyncClient>(context->http_context_.get(), tag_,
                                              settings.DisableHTTPLog);
    }
    if (!client_) {
      ZLOG(lm::kError, "%s client null", tag_.c_str());
      return OnResult(-8, 0);
    }
    ApplyHttpClientConfig(client_.get(), settings.client);
    client_->resolve_timeout_ms = static_cast<uint64_t>(settings.DNSResolveTimeout);
    client_->connect_timeout_ms = static_cast<uint64_t>(settings.ConnectTimeout);
    client_->request_timeout_ms = static_cast<uint64_t>(settings.RequestTimeout);
    if (!settings.EnableConnectReuse) client_->SetHeader("Connection", "close");
    // Must be empty before each request, since the size check below counts what body_ already
    // holds.
    body_.clear();
    body_overflow_ = false;
    client_->OnErrorCallback = [this](int code) { OnError(code); };
    client_->OnDoneCallback = [this] { OnResponse(); };
    client_->OnBodyCallback = [this](const char* data, size_t size) {
      // Written as a subtraction so that a huge size cannot wrap a sum. Because body_ never grows
      // past kMaxReplyBytes, the difference cannot wrap either.
      if (size > kMaxReplyBytes - body_.size()) {
        body_overflow_ = true;
        OnResult(-31, 0);  // the client stops and is not touched again
        return 1;
      }
      body_.append(data, size);
      return 0;
    };
    // Deflate and AES cost more than the rest of a small proxied request:
    // a worker does them unless none takes the job.
    const PackSteps steps = manager_->RequestPackSteps();
    const std::string url = GetRequestUrl();
    if (client_->LookupEndsRequest(url)) return PostBeforePacking(url, std::move(body), steps);
    LazyBodyPacker& packer = manager_->body_packer();
    // The body is passed without a move, because PackNow below still needs it when no worker takes
    // the job.
    pack_job_ = packer.Start(body, steps, [this](PackedBody packed) {
      pack_job_.reset();
      SendPacked(std::move(packed));
    });
    if (pack_job_) return;
    SendPacked(packer.PackNow(std::move(body), steps));
  } catch (const std::exception& e) {
    OnException(e);
  }
}

// Runs from the worker's completion as well as from SendRequest, so it needs its own try: the one
// in SendRequest has ended by then.
void TrackerBase::SendPacked(PackedBody packed) {
  try {
    ApplyPacked(&packed);
    const std::string url = GetRequestUrl();
    PostBody(url, std::move(packed.body));
  } catch (const std::exception& e) {
    OnException(e);
  }
}

void TrackerBase::ApplyPacked(PackedBody* packed) {
  // An exception raised during packing arrives as data and is thrown again here, so the caller's
  // catch handles it like a local one.
  if (packed->threw) throw std::runtime_error(packed->what);
  TrackerManager::LogPacked(*packed, tag_);
  // The headers follow what was actually applied, not what was asked for: a body left unencrypted
  // is labelled application/json.
  if (packed->compress == PackedBody::Step::kApplied) client_->SetHeader("Content-Compress", "gzip");
  client_->SetHeader("Content-Type", packed->encrypt == PackedBody::Step::kApplied
                                         ? "application/octet-stream"
                                         : "application/json");
}

void TrackerBase::PostBody(const std::string& url, std::string body) {
  const int code = client_->Post(url, std::move(body));
  if (code != 0) {
    ZLOG(lm::kError, "%s request from '%s': %d", tag_.c_str(), lm::UrlForLog(url).c_str(), code);
    OnResult(-5, 0);
  }
}

void TrackerBase::PostBeforePacking(const std::string& url, std::string body,
                                    const PackSteps& steps) {
  // The tracker's name found no address lately, so the request ends in its
  // lookup: no worker packs a body that nothing would carry. Should an
  // address turn up after all, the body is packed here before the connect.
  client_->OnResolvedCallback = [this, body = std::move(body), steps]() mutable {
    try {
      PackedBody packed = manager_->body_packer().PackNow(std::move(body), steps);
      ApplyPacked(&packed);
      client_->SetRequestBody(std::move(packed.body));
      return 0;
    } catch (const std::exception& e) {
      OnException(e);
      client_.reset();  // stopped here: nothing of it is touched again
      return 1;
    }
  };
  // Posted empty; the callback above puts in the real body once an address is found, and stops the
  // request by returning 1 if packing throws.
  PostBody(url, std::string());
}

void TrackerBase::OnException(const std::exception& e) {
  ZLOG(lm::kDebug, "%s catch exception: %s", tag_.c_str(), e.what());
  if (manager_->context_ != nullptr) manager_->context_->DisableProxyByException();
}

void TrackerBase::OnResponse() {
  const HttpResponse& response = client_->response();
  if (response.status != 200) {
    ZLOG(lm::kError, "%s non-200 status code: %d", tag_.c_str(), static_cast<int>(response.status));
    return OnResult(-30, 0);
  }
  std::string body = std::move(body_);
  body_.clear();
  const HeaderMap& headers = response.headers;
  // Decryption has to come first, because the gzip data lies inside the encrypted bytes.
  if (HeaderValue(headers, "Content-Type").find("application/octet-stream") != std::string::npos) {
    if (!manager_->Decrypt(body, tag_)) return OnResult(-32, 0);
  }
  auto cc = headers.find("Content-Compress");
  if (cc != headers.end() && cc->second == "gzip") {
    // The limit on received bytes also bounds the expanded text, and exceeding either one ends the
    // query with -31.
    if (!TrackerManager::Decompress(body, tag_, kMaxReplyBytes)) return OnResult(-31, 0);
  }
  Platform& platform = Platform::Instance();
  auto cip = headers.find("X-Zq-Cip");
  if (cip != headers.end() && IsIpAddress(cip->second)) {
    platform.AddClientIp(cip->second);
    ZLOG(lm::kInfo, "%s get cip: %s", tag_.c_str(), platform.GetClientIp().c_str());
  }
  auto nt = headers.find("X-Zq-Ntype");
  // One character at most is kept: "ab" stores 'a' and an empty value stores a NUL, while three or
  // more characters are ignored.
  if (nt != headers.end() && nt->second.size() <= 2) {
    platform.SetServerNetworkType(nt->second.empty() ? '\0' : nt->second[0]);
    ZLOG(lm::kInfo, "%s get nt: %lld", tag_.c_str(),
         static_cast<long long>(platform.GetNetworkType()));
  }
  ZLOG(lm::kInfo, "%s tracker response is %s", tag_.c_str(), lm::TextForLog(body).c_str());
  const std::pair<int32_t, int32_t> r = ParseResponse(body);
  OnResult(r.first, r.second);
}

int32_t TrackerBase::MapClientError(int32_t c) {
  switch (c) {
    case kClientResolveFailed:
      return -1;
    case kClientResolveTimeout:
      return -2;
    case kClientConnectFailed:
    case kClientTlsVerifyFailed:  // reported as the failed connect it was before
      return -3;
    case kClientConnectTimeout:
      return -4;
    case kClientRaceData:
    case kClientBadHead:
    case kClientExtraBody:
    case kClientBadChunk:
      return -5;
    case kClientRequestTimeout:
    case kClientPerformTimeout:
    case kClientRecvTimeout:
      return -6;
    default:
      // 0 here is an error without a code, never a usable answer.
      return -7;
  }
}

void TrackerBase::OnError(int32_t client_code) {
  ZLOG(lm::kError, "%s response error code: %d", tag_.c_str(), client_code);
  OnResult(MapClientError(client_code), client_code);
}

void TrackerBase::FillFromClient() {
  if (!client_ || !stats_) return;
  stats_->address = client_->first_conn_ip();
  stats_->fqt = static_cast<int32_t>(client_->GetTotalTime());
  stats_->dt = static_cast<int32_t>(client_->GetResolveTime());
  stats_->ct = static_cast<int32_t>(client_->GetConnectTime());
  stats_->rt = static_cast<int32_t>(client_->GetRequestTime());
  stats_->status = static_cast<int32_t>(client_->response().status);
}

// Closes the query with a result code and a detail. A detail of -14 replaces the code for the
// owner alone: when ParseResponse returns {-34, -14}, the record keeps -34 and the callback gets
// -14. The client's timings are read before the client is dropped.
void TrackerBase::OnResult(int32_t code, int32_t detail) {
  last_result_detail_ = detail;
  if (!stats_) stats_ = std::make_unique<StatsTrackerResult>();
  stats_->query_result = code;
  stats_->client_error = detail;
  stats_->rpc = GetPeerCount();
  stats_->ipv4_peers = stats_->rpc;
  stats_->url = GetResourceId();
  stats_->domain = domain_;
  FillFromClient();
  if (code != 0) SubmitStats();
  client_.reset();
  // Last: the owner may destroy this or start the next query.
  std::function<void(int32_t)> cb = result_callback_;
  if (cb) cb(detail == -14 ? -14 : code);
}

void TrackerBase::SubmitStats() {
  // Together with the reset at the end, this hands over each record once, so callers need not
  // check whether one is open.
  if (!stats_) return;
  const std::string info = GetInfoJson();
  if (!info.empty()) stats_->info = info;
  stats_->fs = report_file_size_;
  ZLOG(lm::kDebug, "%s add tracker result to reporter.", tag_.c_str());
  if (stats_observer_) stats_observer_(*stats_);
  Context* context = manager_->context_;
  if (context != nullptr && context->report_manager_) {
    context->report_manager_->AddRecord(stats_.get(), tag_, request_ppc_ == 0);
  }
  stats_.reset();
}

// Completes the record of a successful query with the counts left after the owner's filter,
// replacing the raw count from OnResult. After a failure the record is already submitted and the
// call does nothing, as does a second call.
void TrackerBase::SetValidPeerCount(size_t ipv4_count, size_t ipv6_count) {
  if (!stats_) return;
  ZLOG(lm::kDebug, "%s set valid peer count to v4[%zu] v6[%zu]", tag_.c_str(), ipv4_count,
       ipv6_count);
  stats_->ipv4_peers = static_cast<int32_t>(ipv4_count);
  stats_->ipv6_peers = static_cast<int32_t>(ipv6_count);
  SubmitStats();
}

}  // namespace zq
