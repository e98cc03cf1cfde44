#include "quendix/src/core/proxy/guru/guru_hls_task.h"

#include <algorithm>
#include <cstdlib>

#include "quendix/netlib/http/http_responder.h"
#include "quendix/netlib/log/logger.h"
#include "quendix/netlib/log/url_for_log.h"
#include "quendix/src/core/base/context.h"
#include "quendix/src/core/base/range_body.h"
#include "quendix/src/core/base/url_utils.h"
#include "quendix/src/core/config/config_manager.h"
#include "quendix/src/core/config/guru_hls_config.h"
#include "quendix/src/core/http/http_peer.h"
#include "quendix/src/core/http/range_head.h"
#include "quendix/src/core/proxy/guru/running_segment.h"
#include "quendix/src/core/proxy/hls_playlist_facts.h"
#include "quendix/src/core/proxy/proxy_manager.h"
#include "quendix/src/core/proxy/task_factory.h"
#include "quendix/src/core/swarm/chunk_task.h"

namespace zq {

namespace {

unsigned long long U(uint64_t v) { return static_cast<unsigned long long>(v); }

constexpr uint64_t kSendPiece = 64 * 1024;

bool IsLoopbackHost(const std::string& host) {
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]" ||
         host.compare(0, 4, "127.") == 0;
}

}  // namespace

std::string AllowedCorsOrigin(const HeaderMap& request_headers) {
  auto it = request_headers.find("Origin");
  if (it == request_headers.end()) return std::string();
  const std::string& origin = it->second;
  if (origin == "null") return origin;
  size_t start;
  if (origin.compare(0, 7, "http://") == 0) {
    start = 7;
  } else if (origin.compare(0, 8, "https://") == 0) {
    start = 8;
  } else {
    return std::string();
  }
  std::string host = origin.substr(start);
  if (host.find('/') != std::string::npos) return std::string();
  if (!host.empty() && host[0] == '[') {
    host = host.substr(0, host.find(']') == std::string::npos ? host.size() : host.find(']') + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  return IsLoopbackHost(host) ? origin : std::string();
}

GuruHlsTask::GuruHlsTask(const TaskArgs& args)
    : ProxyTask(TaskKind::kGuruHls, args.task_id, args.session_id),
      context_(args.context),
      proxy_(args.proxy),
      tag_("[GHT " + std::to_string(args.session_id) + "]"),
      cycle_(args.context, tag_, false),
      m3u8_cdn_(tag_, args.context,
                CdnSource::Callbacks{[this](const RangeHead& h) { return OnM3u8Head(h); },
                                     [this](const RangeBody& b) { return OnM3u8Body(b); },
                                     [this] { OnM3u8Done(); },
                                     [this](int code) { OnM3u8Error(code); }}),
      ts_cdn_(tag_, args.context,
              CdnSource::Callbacks{[this](const RangeHead& h) { return OnTsHead(h); },
                                   [this](const RangeBody& b) { return OnTsBody(b); },
                                   [this] { OnTsDone(); }, [this](int code) { OnTsError(code); }}),
      writer_(tag_, args.context->event_base_,
              PlayerWriter::Callbacks{[this] { OnWriterTurn(); }, [this] { OnWriterTurn(); },
                                      [] { return false; },
                                      [this](bool) { OnTsResponderFinish(); },
                                      [this](int code) { OnTsResponderError(code); }}) {
  event_base* base = context_->event_base_;
  fetch_m3u8_timer_.Init(base, [this] { FetchPlaylist(); });
  choose_source_timer_.Init(base, [this] { ChooseTsSource(); });
  delete_timer_.Init(base, [this] { DeleteSelf(); });
  retry_timer_.Init(base, [this] { OnRetry(); });
  speed_timer_.Init(base, [this] { CheckChunkSpeed(); });
  chunk_timer_.Init(base, [this] { CheckChunkCache(); });
  idle_timer_.Init(base, [this] { OnChunkIdle(); });
  disable_timer_.Init(base, [this] { ResetChunkCounts(); });
  reap_timer_.Init(base, [this] { dead_chunk_tasks_.clear(); });
  status_timer_.Init(base, [this] { ReportStatus(); });
  writer_.set_bound(kSegmentBound);
  ZLOG(lm::kInfo, "%s CREATE", tag_.c_str());
}

GuruHlsTask::~GuruHlsTask() {
  fetch_m3u8_timer_.Stop();
  choose_source_timer_.Stop();
  delete_timer_.Stop();
  retry_timer_.Stop();
  speed_timer_.Stop();
  chunk_timer_.Stop();
  idle_timer_.Stop();
  disable_timer_.Stop();
  reap_timer_.Stop();
  status_timer_.Stop();
  ++chunk_generation_;
  if (chunk_task_) chunk_task_->Close();
  chunk_task_.reset();
  dead_chunk_tasks_.clear();
  if (m3u8_responder_ != nullptr) {
    m3u8_responder_->SetFinishCallback(nullptr);
    m3u8_responder_->SetErrorCallback(nullptr);
    m3u8_responder_->Close(true);
    m3u8_responder_ = nullptr;
  }
  writer_.StopTimers();
  // An ended answer (a short error among them) still goes out.
  writer_.CloseOrLetFinish();
  ZLOG(lm::kInfo, "%s DELETE", tag_.c_str());
}

void GuruHlsTask::EnsureConfig() {
  if (config_) return;
  const std::string domain = UrlUtils::GetDomain(parser_.url_);
  if (context_->config_manager_) config_ = context_->config_manager_->GetGuruHlsConfig(domain, false);
  if (!config_) config_ = std::make_shared<GuruHlsConfig>(std::string());
}

void GuruHlsTask::Start(TaskRequest&& request, const MediaInfo& /*media*/) {
  if (request.part == RequestPart::kPlaylist) {
    StartM3u8Request(std::move(request.request), request.responder);
  } else {
    StartTsRequest(std::move(request.request), request.responder);
  }
}

void GuruHlsTask::SetMasterUrl(const std::string& url, const std::string& task_id) {
  master_url_ = url;
  master_fid_ = task_id;
}

void GuruHlsTask::RestoreHls(std::shared_ptr<const M3u8Parser> parser) {
  ZLOG(lm::kDebug, "%s restore task using cached parser.", tag_.c_str());
  parser_ = *parser;
  retry_count_ = 0;
  session_ready_ = true;
  EnsureConfig();
  StartStatusTimer();
}

bool GuruHlsTask::ReplaceSession() {
  replaced_ = true;
  ZLOG(lm::kInfo, "%s playlist asked again, session ends after its running response.",
       tag_.c_str());
  if (!ts_open_ && m3u8_responder_ == nullptr) delete_timer_.Start(0);
  return true;
}

// ---------------------------------------------------------------------------
// Playlist

void GuruHlsTask::StartM3u8Request(http::Request&& request, http::Responder* responder) {
  m3u8_request_ = std::move(request);
  m3u8_request_.headers.erase("Range");
  parser_.url_ = m3u8_request_.target;
  parser_.fid_ = m3u8_request_.path_key;
  EnsureConfig();
  ZLOG(lm::kInfo, "%s m3u8 request '%s' start.", tag_.c_str(), lm::UrlForLog(parser_.url_).c_str());
  m3u8_responder_ = responder;
  m3u8_responder_->SetFinishCallback([this] { OnM3u8ResponderFinish(); });
  m3u8_responder_->SetErrorCallback([this](int code) { OnM3u8ResponderError(code); });
  fetch_m3u8_timer_.Start(0);
  StartStatusTimer();
}

void GuruHlsTask::FetchPlaylist() {
  m3u8_body_.clear();
  m3u8_cdn_.Retire();
  m3u8_cdn_.Prepare(m3u8_request_.target, config_->http, m3u8_request_.headers);
  HttpPeer* peer = m3u8_cdn_.mutable_peer();
  peer->report_always_ = true;
  peer->expect_partial_ = false;
  const int rc = m3u8_cdn_.Request(0, UINT64_MAX);
  if (rc != 0) OnM3u8Error(rc);
}

int GuruHlsTask::OnM3u8Head(const RangeHead& head) {
  const uint64_t limit = static_cast<uint64_t>(std::max(config_->m3u8_file_size_limit, 0));
  if (head.file_size < limit) return 0;
  ZLOG(lm::kError, "%s m3u8 file size: %llu > limit: %u, redirect to origin url.", tag_.c_str(),
       U(head.file_size), static_cast<unsigned>(limit));
  RedirectPlaylist();
  return -1;
}

void GuruHlsTask::RedirectPlaylist() {
  m3u8_cdn_.Retire();
  std::string().swap(m3u8_body_);
  if (m3u8_responder_ == nullptr) return;
  HeaderMap headers;
  headers["Location"] = parser_.url_;
  m3u8_responder_->WriteHead(302, std::move(headers));
  m3u8_responder_->End();
}

int GuruHlsTask::OnM3u8Body(const RangeBody& body) {
  ZLOG(lm::kDebug, "%s OnCdnBody, m3u8 recv offset:%llu, body size:%lld", tag_.c_str(),
       U(body.offset), static_cast<long long>(body.length));
  // A playlist sent without its size is bounded as it arrives.
  const uint64_t limit = static_cast<uint64_t>(std::max(config_->m3u8_file_size_limit, 0));
  if (m3u8_body_.size() + body.length >= limit) {
    ZLOG(lm::kError, "%s m3u8 file size: %llu > limit: %u, redirect to origin url.", tag_.c_str(),
         U(m3u8_body_.size() + body.length), static_cast<unsigned>(limit));
    RedirectPlaylist();
    return -1;
  }
  m3u8_body_.append(body.data, body.length);
  cycle_.AddDownloadBytes(static_cast<uint32_t>(body.length), body.peer_type, body.ip_family);
  return 0;
}

void GuruHlsTask::OnM3u8Done() {
  const HttpPeer* peer = m3u8_cdn_.peer();
  retry_count_ = 0;
  const RangeHead head = peer->range_head();
  const std::string redirect = peer->GetRedirectUrl();
  m3u8_cdn_.Retire();
  HeaderMap headers = head.headers;
  headers["Connection"] = "close";
  headers.erase("Transfer-Encoding");
  if (head.status_code != 200 && head.status_code != 206) {
    headers.erase("Content-Range");
    headers["Content-Length"] = std::to_string(m3u8_body_.size());
    AnswerPlaylist(head.status_code, std::move(headers), m3u8_body_);
    return;
  }
  if (!redirect.empty()) {
    ZLOG(lm::kInfo, "%s redirect m3u8 url to '%s'", tag_.c_str(), lm::UrlForLog(redirect).c_str());
    parser_.url_ = redirect;
  }
  rewrite_index_ = 0;
  const int rc = parser_.Parse(parser_.url_, m3u8_body_, [this](hls::M3U8Type type, const std::string& uri) {
    return RewriteUri(type, uri);
  });
  if (rc == M3u8Parser::kTooManyEntries || rc == M3u8Parser::kRewriteTooLarge) {
    // Too large to serve through the session; the player reads it directly.
    ZLOG(lm::kError, "%s m3u8 file expands beyond %zu entries or %zu bytes, redirect to origin url.",
         tag_.c_str(), M3u8Parser::kMaxEntries, M3u8Parser::kMaxRewriteBytes);
    return RedirectPlaylist();
  }
  std::string rewritten;
  const std::string* out = &m3u8_body_;
  if (rc != 0) {
    ZLOG(lm::kError, "%s parse m3u8 file failed, error code: %d, return origin body from cdn.",
         tag_.c_str(), rc);
  } else {
    ZLOG(lm::kDebug, "%s parse m3u8 file success, type: %s, is range byte: %s, ts count: %zu",
         tag_.c_str(), parser_.type_ == hls::kMasterPlaylist ? "master playlist" : "media playlist",
         parser_.is_range_byte_ ? "true" : "false", parser_.segments_.size());
    HlsPlaylistFacts facts;
    facts.task_id = parser_.fid_;
    facts.url = parser_.url_;
    for (const M3u8Stream& s : parser_.playlists_) facts.variant_uris.push_back(s.uri);
    // The rewritten text is answered once and kept by neither the session
    // nor the cache: restored sessions serve segments only.
    rewritten.swap(parser_.rewrite_file_);
    proxy_->UpdateHlsParsers(session_id(), std::make_shared<const M3u8Parser>(parser_), facts,
                             parser_.type_ == hls::kMasterPlaylist);
    out = &rewritten;
    session_ready_ = true;
  }
  const uint64_t n = out->size();
  headers["Content-Length"] = std::to_string(n);
  int status = 200;
  if (m3u8_request_.has_range && n > 0) {
    status = 206;
    headers["Content-Range"] = "bytes 0-" + std::to_string(n - 1) + "/" + std::to_string(n);
  } else {
    headers.erase("Content-Range");
  }
  AnswerPlaylist(status, std::move(headers), *out);
  std::string().swap(m3u8_body_);
}

void GuruHlsTask::AnswerPlaylist(int status, HeaderMap headers, const std::string& body) {
  cycle_.AddSendBytes(m3u8_body_.size());
  if (m3u8_responder_ == nullptr) return;
  if (m3u8_responder_->WriteHead(status, std::move(headers)) == 0 && !body.empty()) {
    m3u8_responder_->Write(body);
  }
  m3u8_responder_->End();
}

std::string GuruHlsTask::RewriteUri(hls::M3U8Type type, const std::string& uri) {
  ++rewrite_index_;
  std::string local = uri;
  const int32_t id = type == hls::kMediaPlaylist ? static_cast<int32_t>(session_id()) : 0;
  if (UrlUtils::RewriteUrl(&local, proxy_->port(), 3, id) != 0) return std::string();
  UrlUtils::AppendProxyKey(&local, "zqidx", std::to_string(rewrite_index_));
  UrlUtils::AppendProxyKey(&local, "zqtt", "8");
  return local;
}

void GuruHlsTask::OnM3u8Error(int code) {
  ZLOG(lm::kError, "%s m3u8 request '%s' failed: %d", tag_.c_str(), lm::UrlForLog(parser_.url_).c_str(),
       code);
  m3u8_cdn_.Retire();
  m3u8_body_.clear();
  ++retry_count_;
  const uint32_t limit = static_cast<uint32_t>(std::max(config_->http_retry_limit, 0));
  if (retry_count_ > limit) {
    ZLOG(lm::kDebug, "%s m3u8 request retry count: %u > limit: %u, close responder.", tag_.c_str(),
         retry_count_, limit);
    proxy_->RecordException();
    if (m3u8_responder_ != nullptr) {
      http::Responder* r = m3u8_responder_;
      m3u8_responder_ = nullptr;
      r->SetFinishCallback(nullptr);
      r->SetErrorCallback(nullptr);
      r->Close(true);
    }
    delete_timer_.Start(0);
    return;
  }
  ZLOG(lm::kDebug, "%s will retry m3u8 request, retry count: %u, limit: %u, delay: %d",
       tag_.c_str(), retry_count_, limit, config_->http_retry_delay);
  retry_timer_.Start(static_cast<uint64_t>(std::max(config_->http_retry_delay, 0)));
}

void GuruHlsTask::OnM3u8ResponderFinish() {
  ZLOG(lm::kInfo, "%s m3u8 responder done.", tag_.c_str());
  m3u8_responder_ = nullptr;
  if (!session_ready_) {
    ZLOG(lm::kInfo, "%s m3u8 request not ok, close task directly.", tag_.c_str());
    return proxy_->RemoveGuruHlsTask(this);
  }
  if (!parser_.playlists_.empty()) {
    ZLOG(lm::kInfo, "%s m3u8 file is a master playlist, close session without delay.", tag_.c_str());
    return proxy_->RemoveGuruHlsTask(this);
  }
  if (replaced_ && !ts_open_) return proxy_->RemoveGuruHlsTask(this);
  ZLOG(lm::kDebug, "%s task will keep %d ms, waiting for ts requests.", tag_.c_str(),
       config_->task_keep_time);
  delete_timer_.Start(static_cast<uint64_t>(std::max(config_->task_keep_time, 0)));
}

void GuruHlsTask::OnM3u8ResponderError(int code) {
  ZLOG(lm::kError, "%s m3u8 responder error: %d", tag_.c_str(), code);
  m3u8_responder_ = nullptr;
  retry_timer_.Stop();
  proxy_->RemoveGuruHlsTask(this);
}

// ---------------------------------------------------------------------------
// Segments

uint64_t GuruHlsTask::RangeEnd() const {
  return ts_request_.range_end < 0 ? UINT64_MAX : static_cast<uint64_t>(ts_request_.range_end);
}

void GuruHlsTask::StartTsRequest(http::Request&& request, http::Responder* responder) {
  const M3u8Segment* segment = nullptr;
  for (const M3u8Segment& s : parser_.segments_) {
    if (s.key == request.path_key) {
      segment = &s;
      break;
    }
  }
  if (segment == nullptr) {
    ZLOG(lm::kError, "%s ts request '%s' not found in playlist.", tag_.c_str(),
         lm::UrlForLog(request.target).c_str());
    proxy_->CreateDownloadTask(std::move(request), responder);
    if (!delete_timer_.IsActive()) {
      delete_timer_.Start(static_cast<uint64_t>(std::max(config_->abort_keep_time, 0)));
    }
    return;
  }
  const uint64_t start = request.range_start;
  uint64_t end = request.range_end < 0 ? UINT64_MAX : static_cast<uint64_t>(request.range_end);
  auto answer_416 = [responder](uint64_t size) {
    HeaderMap headers;
    if (size != 0) {
      headers["Connection"] = "close";
      headers["Content-Range"] = "bytes */" + std::to_string(size);
    }
    responder->WriteHead(416, std::move(headers));
    responder->End();
  };
  if (end < start) {
    ZLOG(lm::kDebug, "%s range start: %llu > range end: %llu, send 416 to player.", tag_.c_str(),
         U(start), U(end));
    return answer_416(0);
  }
  if (parser_.is_range_byte_ && file_size_ != 0) {
    if (end >= file_size_) {
      ZLOG(lm::kDebug, "%s range end: %llu >= file size: %llu, reset to: %llu", tag_.c_str(),
           U(end), U(file_size_), U(file_size_ - 1));
      end = file_size_ - 1;
    }
    if (start >= file_size_) {
      ZLOG(lm::kDebug, "%s range start: %llu >= file size: %llu, send 416 to player.",
           tag_.c_str(), U(start), U(file_size_));
      return answer_416(file_size_);
    }
  } else if (!parser_.is_range_byte_ && segment->range_size != 0 && start >= segment->range_size) {
    ZLOG(lm::kDebug, "%s range start: %llu >= range size: %llu, send 416 to player.",
         tag_.c_str(), U(start), U(segment->range_size));
    return answer_416(segment->range_size);
  }

  delete_timer_.Stop();
  idle_timer_.Stop();
  retry_count_ = 0;
  ++ts_request_count_;
  if (ts_open_) {
    writer_.StopTimers();
    // A player that opens the next segment while it still reads this one
    // (ffmpeg does) must get this one whole: the rest runs on by itself.
    RunningSegment::Rest rest;
    rest.url = ts_request_.target;
    rest.headers = ts_request_.headers;
    rest.http = config_->http;
    rest.offset = ts_response_offset_;
    rest.last = RangeEnd();
    rest.pending = std::move(pending_);
    rest.pending_offset = pending_offset_;
    rest.bound = kSegmentBound;
    rest.retries = std::max(config_->http_retry_limit, 0);
    rest.retry_delay_ms = static_cast<uint64_t>(std::max(config_->http_retry_delay, 0));
    if (RunningSegment::HandOff(tag_, context_, proxy_->detached_answers(), &writer_, std::move(rest))) {
      ZLOG(lm::kDebug, "%s last ts request not finish yet, it runs on.", tag_.c_str());
    } else if (writer_.has_player() && !writer_.head_sent()) {
      // Not a byte went out and the player still waits for this answer: a
      // download serves it from the origin's content.
      ZLOG(lm::kInfo, "%s last ts request had no head yet, a download serves it.", tag_.c_str());
      http::Responder* waiting = writer_.Release();
      proxy_->CreateOriginDownloadTask(http::Request(ts_request_), waiting);
    } else if (writer_.CloseOrLetFinish()) {
      ZLOG(lm::kDebug, "%s last ts request answered, its queued bytes go on.", tag_.c_str());
    } else {
      ZLOG(lm::kWarn, "%s last ts request went away, close.", tag_.c_str());
    }
    ts_cdn_.Retire();
    ts_open_ = false;
  }
  retry_timer_.Stop();
  previous_range_end_ = RangeEnd();
  ts_request_ = std::move(request);
  ts_request_.range_end = end == UINT64_MAX ? -1 : static_cast<int64_t>(end);
  writer_.Attach(responder, 0);
  ts_open_ = true;
  ts_response_offset_ = start;
  pending_.clear();
  pending_offset_ = start;
  if (parser_.is_range_byte_) {
    ZLOG(lm::kInfo, "%s ts request '%s' (%llu-%llu) start.", tag_.c_str(),
         lm::UrlForLog(ts_request_.target).c_str(), U(start), U(end));
  } else {
    ZLOG(lm::kInfo, "%s ts request '%s' start.", tag_.c_str(), lm::UrlForLog(ts_request_.target).c_str());
  }
  if (!IsContinuous()) {
    ZLOG(lm::kDebug, "%s receive not continuous request.", tag_.c_str());
    chunk_slow_count_ = 0;
    if (chunk_task_) {
      ZLOG(lm::kDebug, "%s not continuous request, close chunk task.", tag_.c_str());
      if (config_->enable_drip_delay_open) {
        DeleteChunkTask();
        ts_request_count_ = 1;
      } else {
        chunk_task_->Close();  // reopened by ChooseTsSource
      }
    } else {
      ts_request_count_ = 1;
    }
  }
  if (parser_.is_range_byte_) {
    mapped_start_ = start;
    mapped_end_ = end;
    mapped_size_ = end == UINT64_MAX ? 0 : end - start + 1;
  } else if (ts_sizes_.empty()) {
    mapped_start_ = mapped_end_ = mapped_size_ = 0;
  } else {
    mapped_size_ = segment->range_size;
    mapped_start_ = segment->range_offset;
    mapped_end_ = segment->range_end;
    ZLOG(lm::kDebug, "%s ts file size: %llu, mapped range: %llu-%llu", tag_.c_str(), U(mapped_size_),
         U(mapped_start_), U(mapped_end_));
  }
  choose_source_timer_.Start(0);
}

bool GuruHlsTask::IsContinuous() {
  if (parser_.is_range_byte_) return ts_request_.range_start == previous_range_end_ + 1;
  auto it = ts_request_.query.find("zqidx");
  const int32_t n = it == ts_request_.query.end() ? 0 : std::atoi(it->second.c_str());
  if (n <= 0) {
    previous_index_ = 0;
    return false;
  }
  const bool continuous = previous_index_ == 0 || n == previous_index_ + 1;
  previous_index_ = n;
  return continuous;
}

void GuruHlsTask::ChooseTsSource() {
  if (!ts_open_) return;
  if (mapped_size_ != 0 && !response_headers_.empty()) {
    SendTsHead(parser_.is_range_byte_ ? file_size_ : mapped_size_);
    SendCachedChunks();
  }
  if (!ts_open_ || ts_response_offset_ > RangeEnd()) {
    ZLOG(lm::kDebug, "%s ts request hit cache, skip http request.", tag_.c_str());
    chunk_timer_.Start(0);
    return;
  }
  if (!chunk_task_) {
    OpenChunkTask();
    FetchSegment();
    return;
  }
  switch (chunk_task_->status()) {
    case ChunkTask::Status::Ready: {
      // Without a head of this session yet there is nothing to answer with:
      // the CDN's head comes first.
      if (response_headers_.empty() || chunk_size_ == 0 || mapped_size_ == 0) break;
      const GuruHlsConfig& c = *config_;
      if (c.check_speed_interval != 0 && !speed_timer_.IsActive()) {
        ZLOG(lm::kDebug, "%s start check chunk speed with interval %u", tag_.c_str(),
             static_cast<uint32_t>(c.check_speed_interval));
        speed_timer_.Start(static_cast<uint64_t>(c.check_speed_interval));
      }
      ZLOG(lm::kDebug, "%s chunk task is ready, ts mapped range start: %llu, ts response offset: %llu",
           tag_.c_str(), U(mapped_start_), U(ts_response_offset_));
      RequestChunks(uint64_t{chunk_size_} * (GetMappedOffset() / chunk_size_));
      return;
    }
    case ChunkTask::Status::Request:
      if (response_headers_.empty() || mapped_size_ == 0) break;
      return;  // the chunks in flight serve the request
    case ChunkTask::Status::Closed:
      ZLOG(lm::kDebug, "%s chunk task is closed, try reopen it.", tag_.c_str());
      if (chunk_task_->Open(ChunkUrl(), 0, 0) != 0) DeleteChunkTask();
      break;
    default:
      break;
  }
  FetchSegment();
}

void GuruHlsTask::FetchSegment() {
  if (!ts_open_) return;
  const uint64_t next = pending_offset_ + pending_.size();
  if (next > RangeEnd()) {
    ZLOG(lm::kWarn, "%s ts response offset: %llu > ts request range end: %llu, skip http request.",
         tag_.c_str(), U(next), U(RangeEnd()));
    return;
  }
  HeaderMap headers = ts_request_.headers;
  headers.erase("Range");
  ts_cdn_.Retire();
  ts_cdn_.Prepare(ts_request_.target, config_->http, headers);
  ts_cdn_.mutable_peer()->expect_partial_ = false;
  const int rc = ts_cdn_.Request(next, RangeEnd());
  if (rc != 0) OnTsError(rc);
}

int GuruHlsTask::OnTsHead(const RangeHead& head) {
  if (ts_cdn_.peer() != nullptr) peer_ip_ = ts_cdn_.peer()->GetIp();
  if (head.status_code == 200 || head.status_code == 206) {
    if (response_headers_.empty()) {
      if (parser_.is_range_byte_) {
        file_size_ = head.file_size;
        response_headers_ = head.headers;
      } else {
        response_headers_["Access-Control-Allow-Headers"] = "Range";
        response_headers_["Access-Control-Allow-Methods"] = "GET, OPTIONS";
        response_headers_["Access-Control-Expose-Headers"] = "Content-Range";
        for (const char* name : {"Content-Type", "Accept-Ranges"}) {
          auto it = head.headers.find(name);
          if (it != head.headers.end()) response_headers_[name] = it->second;
        }
      }
      response_headers_["Connection"] = "close";
    }
    SendTsHead(head.file_size);
    return 0;
  }
  ZLOG(lm::kError, "%s ts status code: %u", tag_.c_str(), static_cast<unsigned>(head.status_code));
  HeaderMap headers = head.headers;
  headers.erase("Content-Range");
  headers.erase("Content-Length");
  headers.erase("Transfer-Encoding");
  headers["Connection"] = "close";
  ts_cdn_.Retire();
  if (writer_.has_player()) writer_.EndWithError(head.status_code, std::move(headers));
  return -1;
}

void GuruHlsTask::SendTsHead(uint64_t total) {
  if (!writer_.has_player() || writer_.head_sent()) return;
  const uint64_t start = ts_request_.range_start;
  uint64_t end = RangeEnd();
  if (total != 0 && end >= total) {
    end = total - 1;
    ts_request_.range_end = static_cast<int64_t>(end);
  }
  int status = 200;
  if (ts_request_.has_range && total != 0) {
    status = 206;
    response_headers_["Content-Range"] =
        "bytes " + std::to_string(start) + "-" + std::to_string(end) + "/" + std::to_string(total);
    response_headers_["Content-Length"] = std::to_string(end - start + 1);
  } else {
    response_headers_.erase("Content-Range");
    if (total != 0) {
      response_headers_["Content-Length"] = std::to_string(total);
    } else {
      response_headers_.erase("Content-Length");
    }
  }
  response_headers_.erase("Transfer-Encoding");
  HeaderMap headers = response_headers_;
  if (!parser_.is_range_byte_) {
    const std::string origin = AllowedCorsOrigin(ts_request_.headers);
    if (!origin.empty()) headers["Access-Control-Allow-Origin"] = origin;
  }
  ZLOG(lm::kDebug, "%s send head, status code: %d", tag_.c_str(), status);
  writer_.WriteHead(status, headers);
}

int GuruHlsTask::OnTsBody(const RangeBody& body) {
  ZLOG(lm::kDebug, "%s OnCdnBody, ts recv offset:%llu, body size:%lld", tag_.c_str(),
       U(body.offset), static_cast<long long>(body.length));
  const uint64_t expected = pending_offset_ + pending_.size();
  if (body.offset != expected) {
    cycle_.AddWasteBytes(static_cast<uint32_t>(body.length), body.peer_type);
    ZLOG(lm::kError, "%s expect ts response offset: %llu, got: %llu, waste bytes: %llu",
         tag_.c_str(), U(expected), U(body.offset), U(body.length));
    ts_cdn_.Retire();
    proxy_->RemoveGuruHlsTask(this);
    return -1;
  }
  cycle_.AddDownloadBytes(static_cast<uint32_t>(body.length), body.peer_type, body.ip_family);
  cdn_bytes_ += body.length;
  pending_.append(body.data, body.length);
  SendPending();
  return 0;
}

uint64_t GuruHlsTask::ReadPending(std::string* data, uint64_t offset, uint64_t want) {
  if (offset < pending_offset_) return 0;
  const uint64_t at = offset - pending_offset_;
  if (at >= pending_.size()) return 0;
  const uint64_t n = std::min<uint64_t>(want, pending_.size() - at);
  data->assign(pending_, static_cast<size_t>(at), static_cast<size_t>(n));
  return n;
}

void GuruHlsTask::SendPending() {
  if (!writer_.has_player() || !writer_.head_sent()) return;
  const uint64_t before = ts_response_offset_;
  writer_.Send(&ts_response_offset_, RangeEnd(), kSendPiece, true,
               [this](std::string* d, uint64_t o, uint64_t w) { return ReadPending(d, o, w); });
  cycle_.AddSendBytes(ts_response_offset_ - before);
  const uint64_t used = std::min<uint64_t>(ts_response_offset_ - pending_offset_, pending_.size());
  pending_.erase(0, static_cast<size_t>(used));
  pending_offset_ += used;
  // The CDN read waits while a lagging player holds the bound.
  ts_cdn_.UpdatePause(pending_.size() >= kSegmentBound, pending_.size(), kSegmentBound);
}

void GuruHlsTask::OnTsDone() {
  if (ts_cdn_.peer() != nullptr) {
    recent_cdn_speed_ = ts_cdn_.peer()->GetSpeed();
    ZLOG(lm::kDebug, "%s Update recent cdn speed: %llu.", tag_.c_str(), U(recent_cdn_speed_));
  }
  retry_count_ = 0;
  ts_cdn_.Retire();
  SendPending();
}

void GuruHlsTask::OnTsError(int code) {
  if (parser_.is_range_byte_) {
    ZLOG(lm::kError, "%s ts request '%s' (%llu-%llu) failed: %d", tag_.c_str(),
         lm::UrlForLog(ts_request_.target).c_str(), U(ts_request_.range_start), U(RangeEnd()), code);
  } else {
    ZLOG(lm::kError, "%s ts request '%s' failed: %d", tag_.c_str(), lm::UrlForLog(ts_request_.target).c_str(),
         code);
  }
  ts_cdn_.Retire();
  ++retry_count_;
  const uint32_t limit = static_cast<uint32_t>(std::max(config_->http_retry_limit, 0));
  if (retry_count_ > limit) {
    ZLOG(lm::kDebug,
         "%s ts request retry count: %u > limit: %u, close responder, keep task alive time: %d",
         tag_.c_str(), retry_count_, limit, config_->abort_keep_time);
    proxy_->RecordException();
    writer_.StopTimers();
    if (writer_.has_player()) writer_.EndWithSourceFailure(code);
    ts_open_ = false;
    pending_.clear();
    delete_timer_.Start(replaced_ ? 0 : static_cast<uint64_t>(std::max(config_->abort_keep_time, 0)));
    return;
  }
  ZLOG(lm::kDebug, "%s will retry ts request, retry count: %u, limit: %u, delay: %d", tag_.c_str(),
       retry_count_, limit, config_->http_retry_delay);
  retry_timer_.Start(static_cast<uint64_t>(std::max(config_->http_retry_delay, 0)));
}

void GuruHlsTask::OnTsResponderFinish() {
  ts_open_ = false;
  ReportStatus();
  pending_.clear();
  ts_cdn_.Retire();
  if (replaced_) {
    delete_timer_.Start(0);
    return;
  }
  if (parser_.is_range_byte_) {
    ZLOG(lm::kDebug, "%s ts request '%s' (%llu-%llu) respond done.", tag_.c_str(),
         lm::UrlForLog(ts_request_.target).c_str(), U(ts_request_.range_start), U(RangeEnd()));
    if (file_size_ != 0 && file_size_ == RangeEnd() + 1) {
      ZLOG(lm::kInfo, "%s ts request reached file end, close task without delay.", tag_.c_str());
      delete_timer_.Start(0);
      return;
    }
  } else {
    ZLOG(lm::kDebug, "%s ts request '%s' respond done.", tag_.c_str(),
         lm::UrlForLog(ts_request_.target).c_str());
    if (previous_index_ != 0 && static_cast<size_t>(previous_index_) == parser_.segments_.size()) {
      ZLOG(lm::kInfo, "%s last ts response finished, close task without delay.", tag_.c_str());
      delete_timer_.Start(0);
      return;
    }
  }
  delete_timer_.Start(static_cast<uint64_t>(std::max(config_->task_keep_time, 0)));
  if (chunk_task_) idle_timer_.Start(static_cast<uint64_t>(std::max(config_->drip_keep_time, 0)));
}

void GuruHlsTask::OnTsResponderError(int code) {
  ZLOG(lm::kError, "%s on ts responder error: %d", tag_.c_str(), code);
  ts_open_ = false;
  pending_.clear();
  ts_cdn_.Retire();
  retry_timer_.Stop();
  if (chunk_task_) {
    ZLOG(lm::kDebug, "%s close chunk task.", tag_.c_str());
    chunk_task_->Close();
    StopSpeedCheck();
  }
  ZLOG(lm::kDebug, "%s if no new ts request in %d ms, task will close.", tag_.c_str(),
       config_->abort_keep_time);
  delete_timer_.Start(replaced_ ? 0 : static_cast<uint64_t>(std::max(config_->abort_keep_time, 0)));
}

void GuruHlsTask::OnRetry() {
  if (m3u8_responder_ != nullptr) {
    FetchPlaylist();
  } else {
    FetchSegment();
  }
}

void GuruHlsTask::DeleteSelf() { proxy_->RemoveGuruHlsTask(this); }

}  // namespace zq
