#include "quendix/src/core/proxy/guru/guru_dash_task.h"

#include <algorithm>
#include <cstdio>

#include "quendix/netlib/http/http_responder.h"
#include "quendix/netlib/http/url.h"
#include "quendix/netlib/log/logger.h"
#include "quendix/netlib/log/url_for_log.h"
#include "quendix/src/core/base/context.h"
#include "quendix/src/core/base/range_body.h"
#include "quendix/src/core/base/url_utils.h"
#include "quendix/src/core/config/config_manager.h"
#include "quendix/src/core/config/guru_dash_config.h"
#include "quendix/src/core/http/http_peer.h"
#include "quendix/src/core/http/range_head.h"
#include "quendix/src/core/proxy/guru/guru_hls_task.h"
#include "quendix/src/core/proxy/guru/running_segment.h"
#include "quendix/src/core/proxy/proxy_manager.h"
#include "quendix/src/core/proxy/task_factory.h"
#include "quendix/src/core/stats/stats_peer_stats.h"
#include "quendix/src/core/swarm/chunk_task.h"

namespace zq {

namespace {

unsigned long long U(uint64_t v) { return static_cast<unsigned long long>(v); }
constexpr uint64_t kSendPiece = 64 * 1024;

std::string BaseTag(uint32_t did, const void* self, const char* suffix) {
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%p", self);
  return "[GDHT " + std::to_string(did) + "@" + buf + suffix;
}

uint64_t Keep(int32_t ms) { return static_cast<uint64_t>(std::max(ms, 0)); }

// The key of a preloaded file: the origin URL without scheme and query, which
// is the path of the player's later request for it through the proxy. Not
// UrlUtils::ParseTaskId: that also drops a leading "127.0.0.1:<port>/" as the
// proxy's own, and an origin on loopback would never match its request.
bool PreloadKey(const std::string& url, std::string* key) {
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos) return false;
  const std::string name = url.substr(0, scheme);
  if (name != "http" && name != "https") return false;
  *key = url.substr(scheme + 3, url.find('?', scheme + 3) - (scheme + 3));
  return true;
}

}  // namespace

GuruDashTask::GuruDashTask(const TaskArgs& args)
    : ProxyTask(TaskKind::kGuruDash, args.task_id, args.session_id),
      context_(args.context),
      proxy_(args.proxy),
      tag_(BaseTag(args.session_id, this, "]")),
      cycle_(args.context, tag_, false),
      mpd_cdn_(tag_, args.context,
               CdnSource::Callbacks{[this](const RangeHead& h) { return OnMpdHead(h); },
                                    [this](const RangeBody& b) { return OnMpdBody(b); },
                                    [this] { OnMpdDone(); }, [this](int c) { OnMpdError(c); }}),
      seg_cdn_(tag_, args.context,
               CdnSource::Callbacks{[this](const RangeHead& h) { return OnCdnHead(h); },
                                    [this](const RangeBody& b) { return OnCdnBody(b); },
                                    [this] { OnCdnDone(); }, [this](int c) { OnCdnError(c); }}),
      preload_cdn_(tag_, args.context,
                   CdnSource::Callbacks{[this](const RangeHead& h) { return OnPreloadHead(h); },
                                        [this](const RangeBody& b) { return OnPreloadBody(b); },
                                        [this] { OnPreloadDone(); },
                                        [this](int c) { OnPreloadError(c); }}),
      writer_(tag_, args.context->event_base_,
              PlayerWriter::Callbacks{[this] { SendData(); }, [this] { SendData(); },
                                      [] { return false; },
                                      [this](bool) { OnDashResponderFinish(); },
                                      [this](int code) { OnDashResponderError(code); }}) {
  event_base* base = context_->event_base_;
  mpd_timer_.Init(base, [this] { RequestMpd(); });
  dispatch_timer_.Init(base, [this] { DispatchDashRequest(); });
  delete_timer_.Init(base, [this] { DeleteSelf(); });
  retry_timer_.Init(base, [this] { RetryRequest(); });
  after_mpd_timer_.Init(base, [this] { AfterMpdServed(); });
  chunk_request_timer_.Init(base, [this] { RequestNextChunks(); });
  speed_timer_.Init(base, [this] { CheckChunkSpeed(); });
  chunk_idle_timer_.Init(base, [this] { CloseIdleChunkTask(); });
  chunk_disable_timer_.Init(base, [this] { ResetChunkCounts(); });
  reap_timer_.Init(base, [this] { dead_chunk_tasks_.clear(); });
  status_timer_.Init(base, [this] { ReportStatus(); });
  writer_.set_bound(kSegmentBound);
  ZLOG(lm::kInfo, "%s CREATE", tag_.c_str());
}

GuruDashTask::~GuruDashTask() {
  Close(-16);
  mpd_timer_.Stop();
  dispatch_timer_.Stop();
  delete_timer_.Stop();
  retry_timer_.Stop();
  after_mpd_timer_.Stop();
  chunk_request_timer_.Stop();
  speed_timer_.Stop();
  chunk_idle_timer_.Stop();
  chunk_disable_timer_.Stop();
  reap_timer_.Stop();
  status_timer_.Stop();
  ++chunk_generation_;
  if (chunk_task_) chunk_task_->Close();
  chunk_task_.reset();
  dead_chunk_tasks_.clear();
  if (mpd_responder_ != nullptr) {
    mpd_responder_->SetFinishCallback(nullptr);
    mpd_responder_->SetErrorCallback(nullptr);
    mpd_responder_->Close(true);
    mpd_responder_ = nullptr;
  }
  writer_.StopTimers();
  // An ended answer (a short error among them) still goes out.
  writer_.CloseOrLetFinish();
  ZLOG(lm::kInfo, "%s DELETE", tag_.c_str());
}

void GuruDashTask::EnsureConfig() {
  if (config_) return;
  const std::string domain = UrlUtils::GetDomain(parser_.url_);
  if (context_->config_manager_) config_ = context_->config_manager_->GetGuruDashConfig(domain, false);
  if (!config_) config_ = std::make_shared<GuruDashConfig>(std::string());
}

void GuruDashTask::Start(TaskRequest&& request, const MediaInfo& /*media*/) {
  if (request.part == RequestPart::kPlaylist) {
    StartMpdRequest(std::move(request.request), request.responder);
  } else {
    StartDashRequest(std::move(request.request), request.responder);
  }
}

void GuruDashTask::SetMediaType(int32_t type) {
  if (media_type_ != 0) return;
  media_type_ = type;
  tag_ = BaseTag(session_id(), this, type == 1 ? " VIDEO]" : " AUDIO]");
  ZLOG(lm::kWarn, type == 1 ? "%s task support video." : "%s task support audio.", tag_.c_str());
}

void GuruDashTask::RestoreDash(std::shared_ptr<const MPDParser> parser) {
  ZLOG(lm::kDebug, "%s restore task using cached parser.", tag_.c_str());
  parser_ = *parser;
  cdn_retry_count_ = 0;
  state_ = kIdle;
  EnsureConfig();
}

void GuruDashTask::Close(int code) {
  if (running_ != 1) return;
  running_ = 0;
  mpd_timer_.Stop();
  dispatch_timer_.Stop();
  delete_timer_.Stop();
  retry_timer_.Stop();
  close_code_ = code;
  ReportStatus();
  mpd_cdn_.Retire();
  if (code != 0) {
    seg_cdn_.Retire();
    preload_cdn_.Retire();
    for (auto& [path, buffer] : preload_buffers_) buffer.running = false;
  }
  segment_size_ = 0;
  chunk_disable_timer_.Stop();
  if (chunk_task_ && config_) chunk_idle_timer_.Start(Keep(config_->chunk_keep_time));
  const uint64_t delay = code == 0 ? Keep(config_ ? config_->task_keep_time : 0)
                         : code == -16 ? Keep(config_ ? config_->abort_keep_time : 0)
                                       : 0;
  delete_timer_.Start(delay);
}

// ---------------------------------------------------------------------------
// MPD

void GuruDashTask::StartMpdRequest(http::Request&& request, http::Responder* responder) {
  running_ = 1;
  mpd_request_ = std::move(request);
  mpd_request_.headers.erase("Range");
  mpd_responder_ = responder;
  mpd_responder_->SetFinishCallback([this] { OnMpdResponderFinish(); });
  mpd_responder_->SetErrorCallback([this](int code) { OnMpdResponderError(code); });
  last_rel_path_.clear();
  if (state_ == kPreload && preload_cdn_.has_peer()) {
    ZLOG(lm::kDebug, "%s close preload request", tag_.c_str());
    preload_cdn_.Retire();
    for (auto& [path, buffer] : preload_buffers_) buffer.running = false;
  }
  state_ = kMpdRequest;
  if (!parser_.mpd_text_.empty()) {
    ZLOG(lm::kDebug, "%s reuse mpd rewrite file", tag_.c_str());
    EnsureConfig();
    return ServeMpd();
  }
  parser_.url_ = mpd_request_.target;
  parser_.fid_ = mpd_request_.path_key;
  EnsureConfig();
  ZLOG(lm::kInfo, "%s mpd request '%s' start.", tag_.c_str(), lm::UrlForLog(parser_.url_).c_str());
  mpd_timer_.Start(0);
  StartStatusTimer();
}

void GuruDashTask::RequestMpd() {
  parser_.mpd_text_.clear();
  mpd_cdn_.Retire();
  mpd_cdn_.Prepare(mpd_request_.target, config_->http, mpd_request_.headers);
  HttpPeer* peer = mpd_cdn_.mutable_peer();
  peer->report_always_ = true;
  peer->expect_partial_ = false;
  const int rc = mpd_cdn_.Request(0, UINT64_MAX);
  if (rc != 0) OnMpdError(rc);
}

int GuruDashTask::OnMpdHead(const RangeHead& head) {
  ZLOG(lm::kDebug, "%s OnCdnHead, mpd recv header, body size:%lld", tag_.c_str(),
       static_cast<long long>(head.file_size));
  mpd_headers_ = head.headers;
  mpd_status_ = head.status_code;
  if (head.file_size <= kMaxMpdBytes) return 0;
  ZLOG(lm::kError, "%s mpd size %llu above %llu, redirect to origin url.", tag_.c_str(),
       U(head.file_size), U(kMaxMpdBytes));
  mpd_cdn_.Retire();
  parser_.mpd_text_.clear();
  RedirectMpd();
  return -1;
}

void GuruDashTask::RedirectMpd() {
  mpd_parse_code_ = -1;
  state_ = kMpdServed;
  if (mpd_responder_ == nullptr) return;
  HeaderMap headers;
  headers["Location"] = mpd_request_.target;
  mpd_responder_->WriteHead(302, std::move(headers));
  mpd_responder_->End();
}

int GuruDashTask::OnMpdBody(const RangeBody& body) {
  if (parser_.mpd_text_.size() + body.length > kMaxMpdBytes) {
    RangeHead over;
    over.file_size = kMaxMpdBytes + 1;
    return OnMpdHead(over);
  }
  parser_.mpd_text_.append(body.data, body.length);
  cycle_.AddDownloadBytes(static_cast<uint32_t>(body.length), body.peer_type, body.ip_family);
  return 0;
}

void GuruDashTask::OnMpdDone() {
  state_ = kMpdServed;
  cdn_retry_count_ = 0;
  const std::string redirect = mpd_cdn_.peer()->GetRedirectUrl();
  mpd_cdn_.Retire();
  mpd_headers_["Connection"] = "close";
  mpd_headers_.erase("Transfer-Encoding");
  if (mpd_status_ == 200 || mpd_status_ == 206) {
    if (!redirect.empty()) {
      ZLOG(lm::kInfo, "%s redirect mpd url to '%s'", tag_.c_str(), lm::UrlForLog(redirect).c_str());
      parser_.url_ = redirect;
    }
    return ServeMpd();
  }
  HeaderMap headers = mpd_headers_;
  headers.erase("Content-Range");
  headers["Content-Length"] = std::to_string(parser_.mpd_text_.size());
  // An error body is relayed, never kept as the session's manifest.
  const std::string body = std::move(parser_.mpd_text_);
  parser_.mpd_text_.clear();
  mpd_parse_code_ = -1;
  WriteMpd(mpd_status_, std::move(headers), body);
}

void GuruDashTask::ServeMpd() {
  state_ = kMpdServed;
  parser_.representations_.clear();
  std::string out;
  mpd_parse_code_ = parser_.Parse(
      [this](const std::string& v, std::string& r) { return RewriteSegmentUrl(v, r); }, out);
  if (mpd_parse_code_ == MPDParser::kTooManyRepresentations ||
      mpd_parse_code_ == MPDParser::kRewriteTooLarge) {
    // Too large to serve through the session; the player reads it directly.
    ZLOG(lm::kError, "%s mpd expands beyond %zu representations or %zu bytes, redirect to origin url.",
         tag_.c_str(), MPDParser::kMaxRepresentations, MPDParser::kMaxRewriteBytes);
    parser_ = MPDParser();
    return RedirectMpd();
  }
  HeaderMap headers = mpd_headers_;
  headers["Zq-Mpd-Parse-Code"] = std::to_string(mpd_parse_code_);
  headers["Connection"] = "close";
  headers.erase("Transfer-Encoding");
  std::string body;
  if (mpd_parse_code_ == 0) {
    body = std::move(out);
  } else {
    ZLOG(lm::kError, "%s parse mpd file failed, error code: %d, return origin body from cdn.",
         tag_.c_str(), mpd_parse_code_);
    body = parser_.mpd_text_;
    parser_ = MPDParser();
  }
  const uint64_t n = body.size();
  headers["Content-Length"] = std::to_string(n);
  int status = 200;
  if (mpd_request_.has_range && n > 0) {
    status = 206;
    headers["Content-Range"] = "bytes 0-" + std::to_string(n - 1) + "/" + std::to_string(n);
  } else {
    headers.erase("Content-Range");
  }
  WriteMpd(status, std::move(headers), body);
}

void GuruDashTask::WriteMpd(int status, HeaderMap headers, const std::string& body) {
  cycle_.AddSendBytes(body.size());
  if (mpd_responder_ == nullptr) return;
  if (mpd_responder_->WriteHead(status, std::move(headers)) == 0 && !body.empty()) {
    mpd_responder_->Write(body);
  }
  mpd_responder_->End();
}

bool GuruDashTask::RewriteSegmentUrl(const std::string& value, std::string& replacement) const {
  const std::string keys = "zqmod=9&zqtt=13&zqdid=" + std::to_string(session_id());
  // A template that has a query already gets the keys after "&".
  auto join = [](const std::string& url) { return url.find('?') == std::string::npos ? "?" : "&"; };
  Url url;
  if (url.Parse(value)) {
    if (url.schema != "http" && url.schema != "https") return false;
    const size_t cut = value.find("://") + 3;
    const std::string rest = value.substr(cut);
    replacement = "http://127.0.0.1:" + std::to_string(proxy_->port()) + "/" + rest + join(rest) +
                  keys + (url.schema == "https" ? "&zqssl=1" : "");
    return true;
  }
  ZLOG(lm::kInfo, "url just file path %s", lm::UrlForLog(value).c_str());
  Url base;
  if (!base.Parse(parser_.url_) || (!value.empty() && value.back() == '/')) return false;
  replacement = value + join(value) + keys + (base.schema == "https" ? "&zqssl=1" : "");
  return true;
}

void GuruDashTask::OnMpdError(int code) {
  ZLOG(lm::kError, "%s mpd request failed: %d", tag_.c_str(), code);
  mpd_cdn_.Retire();
  parser_.mpd_text_.clear();
  ++cdn_retry_count_;
  const uint32_t limit = static_cast<uint32_t>(std::max(config_->http_retry_limit, 0));
  if (cdn_retry_count_ > limit) {
    ZLOG(lm::kDebug, "%s mpd request retry count: %u > limit: %u, close responder.", tag_.c_str(),
         cdn_retry_count_, limit);
    proxy_->RecordException();
    if (mpd_responder_ != nullptr) {
      http::Responder* r = mpd_responder_;
      mpd_responder_ = nullptr;
      r->SetFinishCallback(nullptr);
      r->SetErrorCallback(nullptr);
      r->Close(true);
    }
    return Close(-4);
  }
  ZLOG(lm::kDebug, "%s will retry mpd request, retry count: %u, limit: %u, delay: %d",
       tag_.c_str(), cdn_retry_count_, limit, config_->cdn_retry_delay);
  retry_timer_.Start(Keep(config_->cdn_retry_delay));
}

void GuruDashTask::OnMpdResponderFinish() {
  ZLOG(lm::kInfo, "%s mpd responder done.", tag_.c_str());
  mpd_responder_ = nullptr;
  // Only a manifest that parsed is cached for later sessions.
  if (mpd_parse_code_ == 0 && !parser_.mpd_text_.empty()) {
    proxy_->UpdateDashParsers(parser_.fid_, std::make_shared<const MPDParser>(parser_), session_id());
  }
  Close(0);
  if (mpd_parse_code_ == 0) after_mpd_timer_.Start(0);
}

void GuruDashTask::OnMpdResponderError(int code) {
  ZLOG(lm::kError, "%s mpd responder error: %d", tag_.c_str(), code);
  mpd_responder_ = nullptr;
  Close(-16);
}

void GuruDashTask::RetryRequest() {
  if (mpd_responder_ != nullptr) {
    RequestMpd();
  } else {
    RequestCdn();
  }
}

void GuruDashTask::DeleteSelf() { proxy_->RemoveGuruDashTask(this); }

// ---------------------------------------------------------------------------
// Segments

uint64_t GuruDashTask::RangeEnd() const {
  return dash_request_.range_end < 0 ? UINT64_MAX : static_cast<uint64_t>(dash_request_.range_end);
}

GuruDashTask::PreloadBuffer* GuruDashTask::BufferOf(const std::string& rel_path) {
  auto it = preload_buffers_.find(rel_path);
  return it == preload_buffers_.end() ? nullptr : &it->second;
}

void GuruDashTask::StartDashRequest(http::Request&& request, http::Responder* responder) {
  StartStatusTimer();
  if (responder != nullptr) {
    state_ = kDashRequest;
    delete_timer_.Stop();
    chunk_request_timer_.Stop();
    ++dash_request_count_;
  }
  if (dash_open_) {
    writer_.StopTimers();
    // As for HLS: the running answer goes on by itself.
    RunningSegment::Rest rest;
    rest.url = dash_request_.target;
    rest.headers = dash_request_.headers;
    rest.http = config_->http;
    rest.offset = response_offset_;
    rest.last = RangeEnd();
    rest.pending = std::move(pending_);
    rest.pending_offset = pending_offset_;
    rest.bound = kSegmentBound;
    rest.retries = std::max(config_->http_retry_limit, 0);
    rest.retry_delay_ms = Keep(config_->cdn_retry_delay);
    if (RunningSegment::HandOff(tag_, context_, proxy_->detached_answers(), &writer_, std::move(rest))) {
      ZLOG(lm::kDebug, "%s last dash request not finish yet, it runs on.", tag_.c_str());
    } else if (writer_.has_player() && !writer_.head_sent()) {
      // Not a byte went out and the player still waits for this answer: a
      // download serves it from the origin's content.
      ZLOG(lm::kInfo, "%s last dash request had no head yet, a download serves it.", tag_.c_str());
      http::Responder* waiting = writer_.Release();
      proxy_->CreateOriginDownloadTask(http::Request(dash_request_), waiting);
    } else if (writer_.CloseOrLetFinish()) {
      ZLOG(lm::kDebug, "%s last dash request answered, its queued bytes go on.", tag_.c_str());
    } else {
      ZLOG(lm::kWarn, "%s last dash request went away, close.", tag_.c_str());
    }
    seg_cdn_.Retire();
    dash_open_ = false;
  }
  if (request.range_end >= 0 && static_cast<uint64_t>(request.range_end) < request.range_start) {
    ZLOG(lm::kDebug, "%s range start: %llu > range end: %lld, send 416 to player.", tag_.c_str(),
         U(request.range_start), static_cast<long long>(request.range_end));
    if (responder == nullptr) return Close(-1);
    responder->WriteHead(416, HeaderMap());
    responder->End();
    // The session waits for its next request as after any answer.
    state_ = kIdle;
    delete_timer_.Start(Keep(config_->task_keep_time));
    return;
  }
  dash_request_ = std::move(request);
  response_offset_ = dash_request_.range_start;
  pending_.clear();
  pending_offset_ = response_offset_;
  segment_size_ = 0;
  retry_timer_.Stop();
  cdn_retry_count_ = 0;
  if (responder != nullptr) {
    writer_.Attach(responder, 0);
    dash_open_ = true;
  }
  const bool continuous = parser_.IsContinuous(last_rel_path_, dash_request_.path_key);
  ZLOG(lm::kDebug, continuous ? "%s receive continuous request." : "%s receive not continuous request.",
       tag_.c_str());
  if (!continuous) {
    chunk_slow_count_ = 0;
    if (!chunk_task_) {
      dash_request_count_ = 1;
    } else if (chunk_task_->status() == ChunkTask::Status::Request) {
      chunk_task_->Close();  // reopened by DispatchDashRequest
    }
  }
  last_rel_path_ = dash_request_.path_key;
  mapped_ = false;
  range_offset_ = range_end_ = file_range_end_offset_ = 0;
  if (!parser_.ranges_.empty()) {
    uint64_t size = 0;
    if (parser_.MapRange(dash_request_.path_key, &range_offset_, &size, &file_range_end_offset_) != 0 &&
        size != 0) {
      range_end_ = range_offset_ + size - 1;
      if (dash_request_.range_start >= size) {
        ZLOG(lm::kDebug, "%s range start: %llu >= range size: %llu, send 416 to player.", tag_.c_str(),
             U(dash_request_.range_start), U(size));
        CloseChunkTask();
        if (writer_.has_player()) {
          HeaderMap headers;
          headers["Connection"] = "close";
          headers["Content-Range"] = "bytes */" + std::to_string(size);
          writer_.EndWithHead(416, std::move(headers), false);
        }
        return;
      }
      mapped_ = true;
      segment_size_ = size;
      ZLOG(lm::kDebug, "%s mapped range_offset: %llu, range_size: %llu, range_end: %llu, file_range_end_offset: %llu",
           tag_.c_str(), U(range_offset_), U(size), U(range_end_), U(file_range_end_offset_));
    } else {
      range_offset_ = file_range_end_offset_ = 0;
      CloseChunkTask();
    }
  }
  running_ = 1;
  dispatch_timer_.Start(0);
}

void GuruDashTask::DispatchDashRequest() {
  if (!dash_open_) {
    if (!delete_timer_.IsActive()) delete_timer_.Start(Keep(config_->task_keep_time));
    if (CanPreload()) return RequestPreload(dash_request_.target);
    ZLOG(lm::kDebug, "%s not match for preloading, discard preload", tag_.c_str());
    delete_timer_.Start(Keep(config_->task_keep_time));
    running_ = 0;
    return;
  }
  PreloadBuffer* buffer = BufferOf(dash_request_.path_key);
  if (buffer != nullptr && buffer->size != 0) {
    ZLOG(lm::kDebug, "%s preload buffer found, file size: %llu", tag_.c_str(), U(buffer->size));
    segment_size_ = buffer->size;
  }
  if (segment_size_ != 0 && !dash_headers_.empty()) {
    SendHead(segment_size_);
    SendData();
  }
  if (!dash_open_ || (writer_.head_sent() && response_offset_ > RangeEnd())) {
    ZLOG(lm::kDebug, "%s dash request hit cache, skip http request.", tag_.c_str());
    if (chunk_task_) {
      chunk_request_timer_.Start(0);
    } else {
      OpenChunkTask();
    }
    return;
  }
  // A running preload of this very file serves the request as it arrives.
  if (buffer != nullptr && buffer->running) return;
  if (!chunk_task_) {
    OpenChunkTask();
    return RequestCdn();
  }
  switch (chunk_task_->status()) {
    case ChunkTask::Status::Ready:
      // The head comes from a CDN answer of this session first.
      if (!mapped_ || dash_headers_.empty() || chunk_size_ == 0) break;
      if (config_->check_speed_interval != 0 && !speed_timer_.IsActive()) {
        ZLOG(lm::kDebug, "%s start check chunk speed with interval %u", tag_.c_str(),
             static_cast<uint32_t>(config_->check_speed_interval));
        speed_timer_.Start(Keep(config_->check_speed_interval));
      }
      ZLOG(lm::kDebug, "%s chunk task is ready, dash mapped range start: %llu, dash response offset: %llu",
           tag_.c_str(), U(range_offset_), U(response_offset_));
      return RequestChunks(uint64_t{chunk_size_} * (AbsoluteOffset() / chunk_size_));
    case ChunkTask::Status::Request:
      if (!mapped_ || dash_headers_.empty()) break;
      return;  // the chunks in flight serve the request
    case ChunkTask::Status::Closed:
      ZLOG(lm::kDebug, "%s chunk task is closed, try reopen it.", tag_.c_str());
      if (chunk_task_->Open(parser_.url_, 0, 0) != 0) {
        ++chunk_error_count_;
        CloseChunkTask();
      }
      break;
    default:
      break;
  }
  RequestCdn();
}

void GuruDashTask::RequestCdn() {
  if (!dash_open_) return;
  if (pending_.empty()) pending_offset_ = response_offset_;
  const uint64_t next = pending_offset_ + pending_.size();
  if (next > RangeEnd()) {
    ZLOG(lm::kWarn, "%s dash response offset: %llu > dash request range end: %llu, skip http request.",
         tag_.c_str(), U(next), U(RangeEnd()));
    return;
  }
  HeaderMap headers = dash_request_.headers;
  headers.erase("Range");
  seg_cdn_.Retire();
  seg_cdn_.Prepare(dash_request_.target, config_->http, headers);
  seg_cdn_.mutable_peer()->expect_partial_ = false;
  ++cdn_requests_;
  const int rc = seg_cdn_.Request(next, RangeEnd());
  if (rc != 0) OnCdnError(rc);
}

void GuruDashTask::SendHead(uint64_t size) {
  if (!writer_.has_player() || writer_.head_sent()) return;
  const uint64_t start = dash_request_.range_start;
  uint64_t end = RangeEnd();
  if (size != 0 && end >= size) {
    end = size - 1;
    dash_request_.range_end = static_cast<int64_t>(end);
  }
  if (size != 0 && start >= size) {
    HeaderMap headers;
    headers["Connection"] = "close";
    headers["Content-Range"] = "bytes */" + std::to_string(size);
    ZLOG(lm::kDebug, "%s range start: %llu >= range size: %llu, send 416 to player.", tag_.c_str(),
         U(start), U(size));
    seg_cdn_.Retire();
    writer_.EndWithHead(416, std::move(headers), false);
    return;
  }
  int status = 200;
  if (dash_request_.has_range && size != 0) {
    status = 206;
    dash_headers_["Content-Range"] =
        "bytes " + std::to_string(start) + "-" + std::to_string(end) + "/" + std::to_string(size);
    dash_headers_["Content-Length"] = std::to_string(end - start + 1);
  } else {
    dash_headers_.erase("Content-Range");
    dash_headers_["Content-Length"] = std::to_string(size);
  }
  dash_headers_.erase("Transfer-Encoding");
  HeaderMap headers = dash_headers_;
  const std::string origin = AllowedCorsOrigin(dash_request_.headers);
  if (!origin.empty()) headers["Access-Control-Allow-Origin"] = origin;
  ZLOG(lm::kDebug, "%s send head, status code: %d", tag_.c_str(), status);
  writer_.WriteHead(status, headers);
}

uint64_t GuruDashTask::ReadData(std::string* data, uint64_t offset, uint64_t want) {
  PreloadBuffer* buffer = BufferOf(dash_request_.path_key);
  if (buffer != nullptr && offset < buffer->data.size()) {
    const uint64_t n = std::min<uint64_t>(want, buffer->data.size() - offset);
    data->assign(buffer->data, static_cast<size_t>(offset), static_cast<size_t>(n));
    return n;
  }
  if (offset < pending_offset_ || offset >= pending_offset_ + pending_.size()) return 0;
  const uint64_t at = offset - pending_offset_;
  const uint64_t n = std::min<uint64_t>(want, pending_.size() - at);
  data->assign(pending_, static_cast<size_t>(at), static_cast<size_t>(n));
  return n;
}

void GuruDashTask::SendData() {
  if (!writer_.has_player() || !writer_.head_sent()) return;
  const uint64_t before = response_offset_;
  writer_.Send(&response_offset_, RangeEnd(), kSendPiece, true,
               [this](std::string* d, uint64_t o, uint64_t w) { return ReadData(d, o, w); });
  cycle_.AddSendBytes(response_offset_ - before);
  if (response_offset_ > pending_offset_) {
    const uint64_t used = std::min<uint64_t>(response_offset_ - pending_offset_, pending_.size());
    pending_.erase(0, static_cast<size_t>(used));
    pending_offset_ += used;
  }
  seg_cdn_.UpdatePause(pending_.size() >= kSegmentBound, pending_.size(), kSegmentBound);
  SendCachedChunks();
}

int GuruDashTask::OnCdnHead(const RangeHead& head) {
  if (seg_cdn_.peer() != nullptr) last_cdn_ip_ = seg_cdn_.peer()->GetIp();
  if (head.status_code == 200 || head.status_code == 206) {
    if (dash_headers_.empty()) {
      dash_headers_["Access-Control-Allow-Headers"] = "Range";
      dash_headers_["Access-Control-Allow-Methods"] = "GET, OPTIONS";
      dash_headers_["Access-Control-Expose-Headers"] = "Content-Range";
      for (const char* name : {"Content-Type", "Accept-Ranges"}) {
        auto it = head.headers.find(name);
        if (it != head.headers.end()) dash_headers_[name] = it->second;
      }
      dash_headers_["Connection"] = "close";
    }
    segment_size_ = head.file_size;
    SendHead(head.file_size);
    return 0;
  }
  ZLOG(lm::kError, "%s dash status code: %u", tag_.c_str(), static_cast<unsigned>(head.status_code));
  HeaderMap headers = head.headers;
  headers.erase("Content-Range");
  headers.erase("Content-Length");
  headers.erase("Transfer-Encoding");
  headers["Connection"] = "close";
  seg_cdn_.Retire();
  if (writer_.has_player()) writer_.EndWithError(head.status_code, std::move(headers));
  return -1;
}

int GuruDashTask::OnCdnBody(const RangeBody& body) {
  const uint64_t expected = pending_offset_ + pending_.size();
  if (body.offset != expected) {
    cycle_.AddWasteBytes(static_cast<uint32_t>(body.length), body.peer_type);
    ZLOG(lm::kError, "%s expect dash response offset: %llu, got: %llu, waste bytes: %llu",
         tag_.c_str(), U(expected), U(body.offset), U(body.length));
    seg_cdn_.Retire();
    Close(-3);
    return -1;
  }
  cycle_.AddDownloadBytes(static_cast<uint32_t>(body.length), body.peer_type, body.ip_family);
  period_cdn_bytes_ += body.length;
  pending_.append(body.data, body.length);
  SendData();
  return 0;
}

void GuruDashTask::OnCdnDone() {
  if (seg_cdn_.peer() != nullptr) {
    recent_cdn_speed_ = seg_cdn_.peer()->GetSpeed();
    ZLOG(lm::kDebug, "%s Update recent cdn speed: %llu.", tag_.c_str(), U(recent_cdn_speed_));
  }
  cdn_retry_count_ = 0;
  seg_cdn_.Retire();
  SendData();
}

void GuruDashTask::OnCdnError(int code) {
  ZLOG(lm::kError, "%s OnCDNError:%d ", tag_.c_str(), code);
  seg_cdn_.Retire();
  ++cdn_retry_count_;
  const uint32_t limit = static_cast<uint32_t>(std::max(config_->http_retry_limit, 0));
  if (cdn_retry_count_ > limit) {
    ZLOG(lm::kDebug, "%s dash request retry count: %u > limit: %u, close responder", tag_.c_str(),
         cdn_retry_count_, limit);
    proxy_->RecordException();
    writer_.StopTimers();
    if (writer_.has_player()) writer_.EndWithSourceFailure(code);
    dash_open_ = false;
    return Close(-4);
  }
  ZLOG(lm::kDebug, "%s will retry dash request, retry count: %u, limit: %u, delay: %d",
       tag_.c_str(), cdn_retry_count_, limit, config_->cdn_retry_delay);
  retry_timer_.Start(Keep(config_->cdn_retry_delay));
}

void GuruDashTask::OnDashResponderFinish() {
  dash_open_ = false;
  pending_.clear();
  seg_cdn_.Retire();
  state_ = kIdle;
  Close(0);
}

void GuruDashTask::OnDashResponderError(int code) {
  ZLOG(lm::kError, "%s dash responder error: %d", tag_.c_str(), code);
  if (chunk_task_) {
    ZLOG(lm::kDebug, "%s close chunk task.", tag_.c_str());
    chunk_task_->Close();
    StopSpeedCheck();
  }
  dash_open_ = false;
  pending_.clear();
  seg_cdn_.Retire();
  state_ = kIdle;
  Close(-16);
}

// ---------------------------------------------------------------------------
// Preload

void GuruDashTask::AfterMpdServed() {
  if (preload_count_ != 0) return PreloadNext();
  if (media_type_ == 0) SetMediaType(1);
  PreloadNext();
  for (const MPDRepresentation& r : parser_.representations_) {
    if (r.media_type != 2) continue;
    const std::string url = BuildSegmentUrl(r.initialization, r.id, -1);
    std::string rel_path;
    if (url.empty() || !PreloadKey(url, &rel_path)) {
      ZLOG(lm::kWarn, "%s get preload url error", tag_.c_str());
      return;
    }
    http::Request request;
    request.method = "GET";
    request.target = url;
    request.path_key = rel_path;
    request.has_range = true;
    proxy_->PreloadReuseDashTask(parser_.fid_, std::move(request), session_id());
    return;
  }
}

bool GuruDashTask::CanPreload() const {
  if (!config_->enable_preload || config_->expect_preload_count <= 0 ||
      preload_count_ >= config_->expect_preload_count) {
    return false;
  }
  uint64_t held = 0;
  for (const auto& [path, buffer] : preload_buffers_) held += buffer.data.size();
  if (held > static_cast<uint64_t>(std::max(config_->preload_max_cache, 0))) {
    ZLOG(lm::kInfo, "preloaded_length :%llu > preload max cache: %d, discard preload", U(held),
         config_->preload_max_cache);
    return false;
  }
  return true;
}

std::string GuruDashTask::BuildSegmentUrl(const std::string& tmpl, const std::string& id,
                                          int64_t number) const {
  std::string url = tmpl;
  Url parsed;
  if (!parsed.Parse(tmpl)) {
    Url base;
    const size_t slash = parser_.url_.rfind('/');
    if (!base.Parse(parser_.url_) || slash == std::string::npos) return std::string();
    url = parser_.url_.substr(0, slash + 1) + tmpl;
  }
  const size_t rid = url.find("$RepresentationID$");
  if (rid == std::string::npos) return std::string();
  url.replace(rid, 18, id);
  if (number < 0) return url;
  const size_t num = url.find("$Number$");
  if (num == std::string::npos) return std::string();
  url.replace(num, 8, std::to_string(number));
  return url;
}

void GuruDashTask::PreloadNext() {
  if (!CanPreload()) {
    ZLOG(lm::kWarn, "%s not match for preloading, discard preload", tag_.c_str());
    return;
  }
  const MPDRepresentation* rep = nullptr;
  for (const MPDRepresentation& r : parser_.representations_) {
    if (static_cast<int32_t>(r.media_type) == media_type_) {
      rep = &r;
      break;
    }
  }
  if (rep == nullptr) {
    ZLOG(lm::kWarn, "%s get preload url error", tag_.c_str());
    return;
  }
  std::string url;
  if (preload_count_ == 0) {
    url = BuildSegmentUrl(rep->initialization, rep->id, -1);
  } else if (static_cast<int64_t>(preload_count_) <=
             static_cast<int64_t>(rep->split_count) - rep->start_number + 1) {
    url = BuildSegmentUrl(rep->media, rep->id,
                          static_cast<int64_t>(rep->start_number) + preload_count_ - 1);
  } else {
    return;
  }
  if (url.empty()) {
    ZLOG(lm::kWarn, "%s get preload url error", tag_.c_str());
    return;
  }
  RequestPreload(url);
}

void GuruDashTask::RequestPreload(const std::string& url) {
  ZLOG(lm::kInfo, "%s try request preload url %s", tag_.c_str(), lm::UrlForLog(url).c_str());
  std::string rel_path;
  if (!PreloadKey(url, &rel_path)) return;
  uint64_t start = 0;
  PreloadBuffer* buffer = BufferOf(rel_path);
  if (buffer == nullptr) {
    buffer = &preload_buffers_[rel_path];
  } else {
    start = buffer->data.size();
    if (buffer->size != 0 && start >= buffer->size) {
      ZLOG(lm::kDebug, "%s preload buffer already downloaded, fid: %s", tag_.c_str(),
           rel_path.c_str());
      return;
    }
  }
  HeaderMap headers = dash_request_.headers;
  headers.erase("Range");
  preload_cdn_.Retire();
  preload_cdn_.Prepare(url, config_->http, headers);
  preload_cdn_.mutable_peer()->expect_partial_ = false;
  ++cdn_requests_;
  const int rc = preload_cdn_.Request(start, UINT64_MAX);
  if (rc != 0) {
    preload_buffers_.erase(rel_path);
    preload_cdn_.Retire();
    return Close(0);
  }
  buffer->running = true;
  preload_rel_path_ = rel_path;
  ++preload_count_;
  state_ = kPreload;
  running_ = 1;
  // With preload_open_chunk the peers start on the preload, before any player request.
  OpenChunkTask();
}

int GuruDashTask::OnPreloadHead(const RangeHead& head) {
  PreloadBuffer* buffer = BufferOf(preload_rel_path_);
  if (buffer == nullptr) return -1;
  const uint64_t cap = static_cast<uint64_t>(std::max(config_->preload_max_cache, 0));
  if ((head.status_code != 200 && head.status_code != 206) || head.file_size == 0 ||
      head.file_size > cap) {
    // Not preloaded: an error answer, an unknown size or a file above the cap.
    ZLOG(lm::kInfo, "%s preload of %s dropped, status %d, size %llu (cap %llu)", tag_.c_str(),
         preload_rel_path_.c_str(), head.status_code, U(head.file_size), U(cap));
    const bool serving = dash_open_ && dash_request_.path_key == preload_rel_path_;
    preload_buffers_.erase(preload_rel_path_);
    preload_cdn_.Retire();
    if (serving) {
      RequestCdn();
    } else {
      Close(0);
    }
    return -1;
  }
  if (dash_headers_.empty()) {
    dash_headers_["Access-Control-Allow-Headers"] = "Range";
    dash_headers_["Access-Control-Allow-Methods"] = "GET, OPTIONS";
    dash_headers_["Access-Control-Expose-Headers"] = "Content-Range";
    for (const char* name : {"Content-Type", "Accept-Ranges"}) {
      auto it = head.headers.find(name);
      if (it != head.headers.end()) dash_headers_[name] = it->second;
    }
    dash_headers_["Connection"] = "close";
  }
  if (buffer->size == 0) buffer->size = head.file_size;
  if (dash_open_ && dash_request_.path_key == preload_rel_path_) {
    segment_size_ = buffer->size;
    SendHead(buffer->size);
  }
  return 0;
}

int GuruDashTask::OnPreloadBody(const RangeBody& body) {
  PreloadBuffer* buffer = BufferOf(preload_rel_path_);
  if (buffer == nullptr) return -1;
  const uint64_t have = buffer->data.size();
  const uint64_t end = body.offset + body.length;
  if (body.offset > have || end > buffer->size) {
    preload_cdn_.Retire();
    buffer->running = false;
    return -1;
  }
  if (end > have) buffer->data.append(body.data + (have - body.offset), end - have);
  cycle_.AddDownloadBytes(static_cast<uint32_t>(body.length), body.peer_type, body.ip_family);
  if (dash_open_ && dash_request_.path_key == preload_rel_path_) SendData();
  return 0;
}

void GuruDashTask::OnPreloadDone() {
  PreloadBuffer* buffer = BufferOf(preload_rel_path_);
  if (buffer != nullptr) buffer->running = false;
  preload_cdn_.Retire();
  if (dash_open_) {
    if (dash_request_.path_key == preload_rel_path_) SendData();
    return;
  }
  Close(0);
  PreloadNext();
}

void GuruDashTask::OnPreloadError(int code) {
  ZLOG(lm::kDebug, "%s preload cdn not retry (%d)", tag_.c_str(), code);
  PreloadBuffer* buffer = BufferOf(preload_rel_path_);
  if (buffer != nullptr) buffer->running = false;
  preload_cdn_.Retire();
  if (dash_open_ && dash_request_.path_key == preload_rel_path_) return RequestCdn();
  if (!dash_open_) Close(0);
}

}  // namespace zq
