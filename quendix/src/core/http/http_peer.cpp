#include "quendix/src/core/http/http_peer.h"

#include <cjson/cJSON.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <exception>
#include <string>
#include <utility>

#include "quendix/netlib/base/string_utils.h"
#include "quendix/netlib/base/time_utils.h"
#include "quendix/netlib/http/http_client.h"
#include "quendix/netlib/http/http_context.h"
#include "quendix/netlib/http/url_helpers.h"
#include "quendix/netlib/log/header_for_log.h"
#include "quendix/netlib/log/logger.h"
#include "quendix/netlib/log/url_for_log.h"
#include "quendix/src/core/base/context.h"
#include "quendix/src/core/base/url_utils.h"
#include "quendix/src/core/config/http_client_config.h"
#include "quendix/src/core/config/http_config.h"
#include "quendix/src/core/http/range_answer.h"
#include "quendix/src/core/report/report_manager.h"
#include "quendix/src/core/stats/rate_sampler.h"

namespace zq {
namespace {

constexpr char kCdnName[] = "CDN";
constexpr char kHttp3CdnName[] = "HTTP3_CDN";
// The task replaced the URL's host with the configured CDN domain.
constexpr char kConfiguredCdnName[] = "ZQCDN";

// Process-wide so that tags stay unique across owners; wraps at 16 bits.
std::atomic<uint16_t> g_peer_counter{0};

int32_t ClampMs(uint64_t ms) {
  return static_cast<int32_t>(std::min<uint64_t>(ms, INT32_MAX));
}

// Credentials of the player's session with the origin.
bool IsCredentialHeader(const std::string& name) {
  return EqualsIgnoreCase(name, "Cookie") || EqualsIgnoreCase(name, "Authorization") ||
         EqualsIgnoreCase(name, "Proxy-Authorization");
}

// The codes a refused answer is reported and handed to the owner with.
struct AnswerFault {
  int report_code;
  int owner_code;
};

AnswerFault FaultOf(RangeVerdict verdict) {
  switch (verdict) {
    case RangeVerdict::kWrongStart: return {kPeerReportWrongStart, kPeerWrongStart};
    case RangeVerdict::kOtherSize: return {kPeerOtherSize, kPeerOtherSize};
    case RangeVerdict::kWrongLength: return {kPeerWrongLength, kPeerWrongLength};
    case RangeVerdict::kCoded: return {kPeerCoded, kPeerCoded};
    case RangeVerdict::kNoTotal: return {kPeerNoTotal, kPeerNoTotal};
    case RangeVerdict::kPartOf200: return {kPeerPartOf200, kPeerPartOf200};
    default: return {kPeerBadStatus, kPeerBadStatus};
  }
}

// A range for a log line as asked: "a-" when it runs to the file's end (an
// open end, or one clipped to a file that ends before a).
std::string RangeText(uint64_t start, uint64_t end) {
  std::string text = std::to_string(start) + "-";
  if (end != UINT64_MAX && end >= start) text += std::to_string(end);
  return text;
}

}  // namespace

HttpPeer::HttpPeer(std::string owner_tag, Context* context, std::shared_ptr<HttpConfig> config,
                   std::string url, PeerInfo info)
    : peer_info_(std::move(info)),
      context_(context),
      url_(std::move(url)),
      config_(std::move(config)) {
  tag_ = std::move(owner_tag) + "[HttpPeer " + std::to_string(g_peer_counter.fetch_add(1)) + "]";
  ZLOG(lm::kDebug, "%s CREATE", tag_.c_str());
  if (!config_) config_ = std::make_shared<HttpConfig>(tag_);
  // Nothing in this library enables HTTP/3, so a CDN peer keeps its type
  // whatever "http3" says.
  // The last peer built decides the pool limit for all.
  if (context_ != nullptr && context_->http_context_) {
    context_->http_context_->set_max_pool_size(static_cast<size_t>(config_->conn_pool_size));
  }
}

HttpPeer::~HttpPeer() {
  // The owner is tearing the peer down: no callback into it any more.
  FinishRangeReport(kPeerDestroyed, 0, /*call_owner=*/false);
  if (client_) client_->SetForbidReuse(ForbidReuse());
  ZLOG(lm::kDebug, "%s DELETE", tag_.c_str());
}

std::string HttpPeer::GetRequestUrl() const {
  if (!peer_info_.IsTyped()) return url_;
  std::string url = peer_info_.request_url;
  if (url_serial_ >= 1) {
    url = WithoutFragment(url);
    url += url.find('?') != std::string::npos ? "&zqsrid=" : "?zqsrid=";
    url += std::to_string(url_serial_);
  }
  return url;
}

void HttpPeer::SetRequestHeaders(HeaderMap headers) {
  headers.erase("Connection");
  headers.erase("Range");
  // The player's Host names the local proxy; the client writes the one of
  // the URL it requests (also after a redirect).
  headers.erase("Host");
  request_headers_ = std::move(headers);
}

bool HttpPeer::ForbidReuse() const {
  return use_own_forbid_reuse_ ? forbid_reuse_ : config_->forbid_reuse_conn;
}

bool HttpPeer::SendsToOrigin() const {
  // A redirect to another origin is the client's to judge, hop by hop: it
  // drops the credentials there (also for a target it learned before).
  return !peer_info_.IsTyped() && peer_info_.host_name != kConfiguredCdnName;
}

void HttpPeer::CreateClient() {
  if (client_ && (client_->status() == AsyncClient::kIdle ||
                  client_->status() == AsyncClient::kDone)) {
    return;
  }
  // A busy client is dropped without a callback; its connection is not pooled.
  client_.reset();
  auto client = std::make_unique<AsyncClient>(context_->http_context_.get(), tag_,
                                              config_->disable_http_log);
  ApplyHttpClientConfig(client.get(), *config_->client());
  // Range bodies are bulk: reads larger than a connection's own default cut
  // the per-call cost that bounds a fast source, unless a size is set.
  if (client->connection_receive_buffer_size == 0) {
    client->connection_receive_buffer_size = kBulkRecvBufferBytes;
  }
  client->AddValidStatusCodes(keep_alive_codes_);
  if (bind_ip_.empty() && !context_->local_ip_.empty()) bind_ip_ = context_->local_ip_;
  if (!bind_ip_.empty()) client->bind_ip = bind_ip_;
  client_ = std::move(client);
}

int HttpPeer::PreConnect() {
  CreateClient();
  ++request_generation_;
  client_->OnHeaderCallback = nullptr;
  client_->OnBodyCallback = nullptr;
  client_->OnConnect = [this] { OnConnected(); };
  // May delete this.
  client_->OnErrorCallback = [this](int code) {
    ConnectErrorCallback callback = onConnectErrorCallback_;
    if (callback) callback(code);
  };
  client_->OnDoneCallback = [this] { ZLOG(lm::kError, "%s pre connect done.", tag_.c_str()); };
  std::string url = GetRequestUrl();
  int rc = client_->Get(url);
  if (rc == kClientBadUrl) rc = client_->Get(UrlEncode(url));
  if (rc != 0) {
    ZLOG(lm::kError, "%s pre connect failed. errcode: %d ", tag_.c_str(), rc);
    return rc;
  }
  return 0;
}

// May delete this.
void HttpPeer::OnConnected() {
  range_report_.dt = ClampMs(client_->GetResolveTime());
  range_report_.ct = ClampMs(client_->GetConnectTime());
  ConnectReadyCallback callback = onConnectReadyCallback_;
  if (callback) callback();
}

int HttpPeer::Request(uint64_t start, uint64_t end) {
  if (end < start) {
    ZLOG(lm::kError, "%s Request out of range, start:%llu end:%llu", tag_.c_str(),
         static_cast<unsigned long long>(start), static_cast<unsigned long long>(end));
    return kPeerBadRange;
  }
  return SendRange(start, end, 0);
}

int HttpPeer::RequestSuffix(uint64_t length) {
  if (length == 0) {
    ZLOG(lm::kError, "%s Request of an empty suffix", tag_.c_str());
    return kPeerBadRange;
  }
  return SendRange(0, UINT64_MAX, length);
}

int HttpPeer::SendRange(uint64_t start, uint64_t end, uint64_t suffix_length) {
  CreateClient();
  ++request_generation_;
  client_->OnConnect = nullptr;
  client_->OnHeaderCallback = [this](const char*, size_t) { return OnHead(); };
  client_->OnBodyCallback = [this](const char* data, size_t size) { return OnBody(data, size); };
  client_->OnBodyTargetCallback = [this](char** out, uint64_t left) -> size_t {
    BodyTargetCallback callback = onBodyTargetCallback_;
    // A whole-file answer is cut in OnBody; its bytes take the client's buffer.
    return callback && !whole_file_ ? callback(received_offset_, out, left) : 0;
  };
  client_->OnErrorCallback = [this](int code) { OnError(code); };
  client_->OnDoneCallback = [this] { OnDone(); };
  request_start_ = start;
  request_end_ = end;
  received_offset_ = start;
  suffix_length_ = suffix_length;
  whole_file_ = false;

  client_->ClearHeaders();
  const bool to_origin = SendsToOrigin();
  for (const auto& header : request_headers_) {
    if (IsCredentialHeader(header.first) && !to_origin) continue;
    // Credentials show as their length, URL values masked.
    ZLOG(lm::kDebug, "%s forward request header: [%s: %s]", tag_.c_str(), header.first.c_str(),
         lm::HeaderForLog(header.first, header.second).c_str());
    client_->SetHeader(header.first, header.second);
  }
  // Byte offsets are offsets into the stored file; a compressed answer
  // would put other bytes at them.
  client_->SetHeader("Accept-Encoding", "identity");
  std::string range;
  if (suffix_length != 0) {
    range = "bytes=-" + std::to_string(suffix_length);
  } else {
    range = "bytes=" + std::to_string(start) + "-";
    if (end != UINT64_MAX) range += std::to_string(end);
  }
  client_->SetHeader("Range", range);
  const std::string url = GetRequestUrl();
  ZLOG(lm::kInfo, "%s request range: %s to url [%s]", tag_.c_str(), range.c_str(),
       lm::UrlForLog(url).c_str());

  finish_time_ms_ = 0;
  request_time_ms_ = GetSteadyTimeMs();
  range_report_.prt = request_time_ms_;
  WeakRef self = weak_.Ref();
  int rc = client_->Get(url);
  if (!self) return kPeerClientRefused;
  if (rc != 0) {
    ZLOG(lm::kError, "%s request failed: %d", tag_.c_str(), rc);
    return kPeerClientRefused;
  }
  ++request_count_;
  report_pending_ = true;
  return kPeerOk;
}

bool HttpPeer::ResolveSuffix() {
  const uint64_t size = range_head_.file_size;
  const uint64_t want_start = size > suffix_length_ ? size - suffix_length_ : 0;
  suffix_length_ = 0;
  if (size == 0 || range_head_.range_end != size - 1 || range_head_.range_start != want_start) {
    return false;
  }
  request_start_ = want_start;
  received_offset_ = want_start;
  return true;
}

void HttpPeer::MuteClient() {
  finish_time_ms_ = GetSteadyTimeMs();
  client_->OnHeaderCallback = [](const char*, size_t) { return -1; };
  client_->OnBodyCallback = [](const char*, size_t) { return -1; };
  client_->OnDoneCallback = [] {};
  client_->OnErrorCallback = [](int) {};
}

// May delete this.
int HttpPeer::OnHead() {
  const HttpResponse& response = client_->response();
  range_head_.status_code = static_cast<int32_t>(response.status);
  range_head_.headers = response.headers;
  AbsoluteLocation(&range_head_.headers);
  // "bytes a-b/*" leaves the total unknown.
  range_head_.file_size = response.total_size == UINT64_MAX ? 0 : response.total_size;
  range_head_.partial = response.partial;
  range_head_.range_start = response.partial ? response.range_start : 0;
  range_head_.range_end = response.partial ? response.range_end : UINT64_MAX;

  const int32_t status = range_head_.status_code;
  // Read before the known size clips the asked end.
  const bool asked_range = suffix_length_ != 0 || request_start_ != 0 || request_end_ != UINT64_MAX;
  // A suffix answer must hold exactly the file's last bytes.
  const bool wrong_suffix = suffix_length_ != 0 && status == 206 && !ResolveSuffix();
  // Only the resource itself tells its size; an error page's length is not it.
  const bool carries_resource = status == 200 || status == 206;
  if (carries_resource) {
    if (known_file_size_ == 0) known_file_size_ = range_head_.file_size;
    if (known_file_size_ != 0 && range_head_.file_size != 0 &&
        request_end_ >= range_head_.file_size) {
      request_end_ = range_head_.file_size - 1;
    }
  }
  auto rid = range_head_.headers.find("x-request-id");
  if (rid != range_head_.headers.end()) range_report_.rid = rid->second;

  WeakRef self = weak_.Ref();
  // Owners may start another request from a callback; only this response is muted.
  const uint64_t responding = request_generation_;
  if (status != 206 && (expect_partial_ || status != 200)) {
    ReportRangeEnd(kPeerBadStatus, 0);
    if (!self) return kPeerOwnerStopped;
  }
  ZLOG(lm::kDebug, "%s on head, status code: %u", tag_.c_str(), static_cast<unsigned>(status));

  const RangeAsk ask{request_start_, request_end_, known_file_size_, takes_coded_answers_,
                     needs_total_};
  const bool takes_other = !takes_other_answers_ || takes_other_answers_();
  RangeVerdict verdict = JudgeRangeAnswer(range_head_, ask, takes_other);
  if (wrong_suffix) verdict = RangeVerdict::kWrongStart;
  if (verdict == RangeVerdict::kOwnerDecides && status == 200 && asked_range) verdict = TakeWholeFile();
  if (verdict == RangeVerdict::kCoded) {
    ZLOG(lm::kError, "%s answer coded '%s' though identity was asked, its bytes are not the file's",
         tag_.c_str(), HeaderValue(range_head_.headers, "Content-Encoding").c_str());
  }
  if (verdict != RangeVerdict::kMatch && verdict != RangeVerdict::kOwnerDecides) {
    const AnswerFault fault = FaultOf(verdict);
    ZLOG(lm::kError, "%s range %llu-%llu answered by status %u, range %llu-%llu/%llu: %d",
         tag_.c_str(), static_cast<unsigned long long>(request_start_),
         static_cast<unsigned long long>(request_end_), static_cast<unsigned>(status),
         static_cast<unsigned long long>(range_head_.range_start),
         static_cast<unsigned long long>(range_head_.range_end),
         static_cast<unsigned long long>(range_head_.file_size), fault.owner_code);
    ReportRangeEnd(fault.report_code, 0);
    if (!self) return fault.owner_code;
    if (client_ && request_generation_ == responding) MuteClient();
    ErrorCallback callback = onErrorCallback_;
    if (callback) callback(fault.owner_code);
    return fault.owner_code;
  }
  if (config_->verbose_log) {
    for (const auto& header : range_head_.headers) {
      // A Set-Cookie value is a session secret: only its length is logged.
      ZLOG(lm::kDebug, "%s response header: [%s: %s]", tag_.c_str(), header.first.c_str(),
           lm::HeaderForLog(header.first, header.second).c_str());
    }
  }
  if (!onHeadCallback_) return 0;
  HeadCallback callback = onHeadCallback_;
  int rc = callback(range_head_);
  if (!self) return kPeerOwnerStopped;
  if (rc != 0) {
    if (client_ && request_generation_ == responding) MuteClient();
    return kPeerOwnerStopped;
  }
  return 0;
}

void HttpPeer::AbsoluteLocation(HeaderMap* headers) const {
  auto location = headers->find("Location");
  if (location == headers->end()) return;
  // Owners relay a redirect they do not follow to the player, which would
  // resolve a relative Location against the proxy's URL: it is made
  // absolute against the URL that answered.
  const std::string answered =
      client_ && !client_->redirect_url().empty() ? client_->redirect_url() : GetRequestUrl();
  location->second = UrlUtils::AbsoluteLocation(answered, location->second);
  if (location->second.empty()) headers->erase(location);
}

RangeVerdict HttpPeer::TakeWholeFile() {
  const uint64_t size = range_head_.file_size;  // 0: sent without a length
  if (known_file_size_ != 0 && size != 0 && size != known_file_size_) return RangeVerdict::kOtherSize;
  if (suffix_length_ != 0) {
    if (size != 0) request_start_ = size > suffix_length_ ? size - suffix_length_ : 0;
    suffix_length_ = 0;
  }
  // A file that ends at or before the asked start holds none of the range:
  // the owner refuses such a head (or answers its player 416).
  const bool holds_range = size == 0 || request_start_ < size;
  const char* use = !expect_partial_ ? (holds_range ? "the range is taken from it"
                                                    : "it ends before the range: not taken")
                    : whole_file_ends_request_
                        ? "not taken: the player is sent to the origin"
                        : "not taken: a source error";
  ZLOG(lm::kInfo, "%s range %s answered by the whole file (%llu bytes), %s", tag_.c_str(),
       RangeText(request_start_, request_end_).c_str(), static_cast<unsigned long long>(size), use);
  whole_file_ = true;
  received_offset_ = 0;
  return RangeVerdict::kOwnerDecides;
}

// May delete this.
int HttpPeer::OnBody(const char* data, size_t length) {
  if (config_->verbose_log) {
    ZLOG(lm::kDebug, "%s on body, offset: %llu length: %zu", tag_.c_str(),
         static_cast<unsigned long long>(received_offset_), length);
  }
  if (length == 0) return 0;
  bool asked_end = false;
  if (whole_file_) {
    // Only the asked bytes of the file go on, at their own offsets.
    const uint64_t at = received_offset_;
    const uint64_t skip = at < request_start_ ? std::min<uint64_t>(request_start_ - at, length) : 0;
    const uint64_t first = at + skip;
    uint64_t keep = length - skip;
    if (request_end_ != UINT64_MAX) {
      const uint64_t left = first <= request_end_ ? request_end_ - first + 1 : 0;
      const uint64_t size = range_head_.file_size;
      // Past the asked end, or at it with more of the file to come.
      if (keep > left || (keep == left && (size == 0 || request_end_ + 1 < size))) {
        keep = left;
        asked_end = true;
      }
    }
    received_offset_ = first;
    data += skip;
    length = static_cast<size_t>(keep);
    if (length == 0) return asked_end ? FinishWholeFile() : 0;
  }
  RangeBody body;
  body.data = data;
  body.length = length;
  body.offset = received_offset_;
  body.peer_type = peer_info_.type;
  body.ip_family = GetIpFamily();
  received_offset_ += length;
  WeakRef self = weak_.Ref();
  const uint64_t responding = request_generation_;
  BodyCallback callback = onBodyCallback_;
  int rc = callback ? callback(body) : 0;
  if (!self) return kPeerOwnerStopped;
  if (rc != 0) {
    // Owners may start another request from the callback; only this response is muted.
    if (client_ && request_generation_ == responding) MuteClient();
    return kPeerOwnerStopped;
  }
  if (asked_end && request_generation_ == responding) return FinishWholeFile();
  return 0;
}

// May delete this.
int HttpPeer::FinishWholeFile() {
  ZLOG(lm::kDebug, "%s range %s taken from the whole file, the rest is not read", tag_.c_str(),
       RangeText(request_start_, request_end_).c_str());
  whole_file_ = false;
  // The connection still holds the rest of the body: it is never reused.
  if (client_) MuteClient();
  OnDone();
  return kPeerOwnerStopped;
}

// May delete this.
void HttpPeer::FailShortWholeFile() {
  ZLOG(lm::kError, "%s range %s answered by a whole file of %llu bytes: %d", tag_.c_str(),
       RangeText(request_start_, request_end_).c_str(), static_cast<unsigned long long>(received_offset_),
       static_cast<int>(kPeerBadStatus));
  whole_file_ = false;
  finish_time_ms_ = GetSteadyTimeMs();
  WeakRef self = weak_.Ref();
  ReportRangeEnd(kPeerBadStatus, 0);
  if (!self) return;
  ErrorCallback callback = onErrorCallback_;
  if (callback) callback(kPeerBadStatus);
}

// May delete this.
void HttpPeer::OnDone() {
  // A whole file that ends at or before the asked start brought none of the
  // range (an owner that takes such a head learns it here).
  if (whole_file_ && received_offset_ <= request_start_ && request_start_ != 0) {
    return FailShortWholeFile();
  }
  whole_file_ = false;
  ZLOG(lm::kDebug, "%s on done.", tag_.c_str());
  finish_time_ms_ = GetSteadyTimeMs();
  WeakRef self = weak_.Ref();
  ReportRangeEnd(kPeerOk, 0);
  if (!self) return;
  if (config_->record_rate_sampler && context_ != nullptr && context_->rate_sampler_) {
    const uint64_t speed = GetSpeed();
    if (speed != 0) context_->rate_sampler_->AddSample(peer_info_.host_name, speed, GetRangeLength());
  }
  DoneCallback callback = onDoneCallback_;
  if (callback) callback();
}

// May delete this.
void HttpPeer::OnError(int code) {
  ZLOG(lm::kError, "%s http client on error:%d", tag_.c_str(), code);
  finish_time_ms_ = GetSteadyTimeMs();
  WeakRef self = weak_.Ref();
  ReportRangeEnd(MapHttpErrorCode(code), code);
  if (!self) return;
  if (client_) {
    client_->SetForbidReuse(ForbidReuse());
    // The client allows its own deletion inside its error callback.
    client_.reset();
  }
  ErrorCallback callback = onErrorCallback_;
  if (callback) callback(kPeerClientError);
}

void HttpPeer::AssumeFileSize(uint64_t size) {
  if (known_file_size_ == 0) known_file_size_ = size;
}

bool HttpPeer::IsIdle() const {
  return !client_ || client_->status() == AsyncClient::kIdle ||
         client_->status() == AsyncClient::kDone;
}

int HttpPeer::PauseRead() { return client_ ? client_->PauseRead() : kClientWrongState; }

int HttpPeer::ResumeRead() { return client_ ? client_->ResumeRead() : kClientWrongState; }

bool HttpPeer::IsReadPaused() const { return client_ && client_->read_paused(); }

uint64_t HttpPeer::GetSpeed() const {
  if (received_offset_ <= request_start_) return 0;
  const uint64_t received = received_offset_ - request_start_;
  uint64_t elapsed = 0;
  if (finish_time_ms_ > request_time_ms_) {
    elapsed = finish_time_ms_ - request_time_ms_;
  } else {
    uint64_t now = GetSteadyTimeMs();
    elapsed = now > request_time_ms_ ? now - request_time_ms_ : 0;
  }
  if (elapsed == 0) elapsed = 1;
  // Split so that received * 1000 cannot overflow.
  return received / elapsed * 1000 + received % elapsed * 1000 / elapsed;
}

std::string HttpPeer::GetIp() const { return client_ ? client_->target().address.ip : ""; }

std::string HttpPeer::GetHost() const { return client_ ? client_->target().host : ""; }

std::string HttpPeer::GetRedirectUrl() const { return client_ ? client_->redirect_url() : ""; }

int HttpPeer::GetIpFamily() const {
  return client_ && client_->target().address.family == 1 ? 2 : 1;
}

uint64_t HttpPeer::GetContentLength() const {
  const std::string& text = HeaderValue(range_head_.headers, "Content-Length");
  uint64_t value = 0;
  const char* end = text.data() + text.size();
  auto result = std::from_chars(text.data(), end, value);
  if (text.empty() || result.ec != std::errc() || result.ptr != end) return 0;
  return value;
}

uint64_t HttpPeer::GetRangeLength() const {
  if (request_end_ == UINT64_MAX || request_end_ <= request_start_) return 0;
  return request_end_ - request_start_;
}

void HttpPeer::ReportRangeEnd(int code, int detail) {
  FinishRangeReport(code, detail, /*call_owner=*/true);
}

void HttpPeer::Detach() {
  onHeadCallback_ = nullptr;
  onBodyCallback_ = nullptr;
  onDoneCallback_ = nullptr;
  onErrorCallback_ = nullptr;
  onConnectReadyCallback_ = nullptr;
  onConnectErrorCallback_ = nullptr;
  onRangeEndCallback_ = nullptr;
}

void HttpPeer::FinishRangeReport(int code, int detail, bool call_owner) {
  if (!client_ || !report_pending_) return;
  report_pending_ = false;
  StatsRangeEnd& record = range_report_;
  record.u = url_;
  record.r = code;
  record.pri = GetIp();
  record.pro = GetIpFamily();
  if (peer_info_.type == PeerInfo::kCdn) {
    record.pid = kCdnName;
  } else if (peer_info_.type == PeerInfo::kHttp3Cdn) {
    record.pid = kHttp3CdnName;
  } else {
    record.pid = peer_info_.host_name;
  }
  record.pt = peer_info_.type;
  record.prc = request_count_;
  record.crc = client_->reuse_count();
  record.rso = request_start_;
  uint64_t size = 0;
  const uint64_t start = request_start_;
  const uint64_t end = request_end_;
  if (known_file_size_ == 0) {
    if (start <= end && end != UINT64_MAX) size = end - start + 1;
  } else {
    const uint64_t last = known_file_size_ - 1;
    if (start <= end && end <= last && start <= last) size = end - start + 1;
  }
  record.rs = size;
  record.hc = static_cast<int32_t>(client_->response().status);
  record.cec = detail;
  record.ds = received_offset_ > request_start_ ? received_offset_ - request_start_ : 0;
  if (record.hc == 200 || record.hc == 206) record.fs = range_head_.file_size;
  const AsyncClientTimings& timings = client_->timings();
  // The first measured values (usually the pre-connection's) stay.
  if (record.dt == 0) record.dt = ClampMs(timings.resolve_ms);
  if (record.ct == 0) record.ct = ClampMs(timings.connect_ms);
  record.rt = ClampMs(timings.first_response_byte_ms);
  record.rdt = ClampMs(timings.first_body_byte_ms);
  record.fut = ClampMs(timings.total_ms);

  if (call_owner && onRangeEndCallback_) {
    WeakRef self = weak_.Ref();
    RangeEndCallback callback = onRangeEndCallback_;
    callback(&range_report_, &report_info_);
    if (!self) return;
  }
  record.info = BuildReportInfo();

  if (report_disabled_) return;
  // Short successful ranges are too many to report; failures always are.
  if (!report_always_ && code == 0 && record.hc == 206 && record.rs < config_->upload_threshold) {
    return;
  }
  if (context_ == nullptr || !context_->report_manager_) return;
  try {
    context_->report_manager_->AddRecord(&range_report_, tag_, code != 0);
  } catch (const std::exception& e) {
    ZLOG(lm::kDebug, "%s catch exception: %s", tag_.c_str(), e.what());
    context_->report_manager_->DisableReport();
  }
}

std::string HttpPeer::BuildReportInfo() {
  if (!client_) return std::string();
  cJSON* object = cJSON_CreateObject();
  bool ok = object != nullptr;
  if (ok && !client_->redirect_url().empty()) {
    ok = cJSON_AddNumberToObject(object, "rdt",
                                 static_cast<double>(client_->first_resolve_ms())) != nullptr &&
         cJSON_AddNumberToObject(object, "rct",
                                 static_cast<double>(client_->first_connect_ms())) != nullptr &&
         cJSON_AddNumberToObject(object, "rrt",
                                 static_cast<double>(client_->first_response_byte_ms())) !=
             nullptr &&
         cJSON_AddStringToObject(object, "redirect_url", client_->redirect_url().c_str()) !=
             nullptr;
    const std::string& first_ip = client_->first_conn_ip();
    const char* redirect_ip = first_ip == GetIp() ? "" : first_ip.c_str();
    ok = ok && cJSON_AddStringToObject(object, "redirect_ip", redirect_ip) != nullptr;
  }
  for (const auto& pair : report_info_) {
    if (!ok) break;
    ok = cJSON_AddStringToObject(object, pair.first.c_str(), pair.second.c_str()) != nullptr;
  }
  report_info_.clear();
  char* text = ok ? cJSON_PrintUnformatted(object) : nullptr;
  cJSON_Delete(object);
  if (text == nullptr) {
    ZLOG(lm::kError, "failed to print json");
    return std::string();
  }
  std::string out = text;
  cJSON_free(text);
  return out;
}

}  // namespace zq
