/*
 * Drives one HLS session by timers and callbacks. A playlist request is fetched, size-checked,
 * parsed with its URIs rewritten, published to the proxy and answered; a segment request is looked
 * up in the parsed playlist, and ChooseTsSource then serves it from cached chunks, the chunk
 * source or the CDN. config_ is dereferenced without a check in many places, so a playlist request
 * or RestoreHls has to run EnsureConfig before segments are asked for. The session's remaining
 * life hangs on delete_timer_, which the finish and error handlers start and an accepted segment
 * request stops.
 */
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
#include "quendix/src/core/http/range_answer.h"
#include "quendix/src/core/http/range_head.h"
#include "quendix/src/core/proxy/guru/running_segment.h"
#include "quendix/src/core/proxy/hls_playlist_facts.h"
#include "quendix/src/core/proxy/play/play_numbers.h"
#include "quendix/src/core/proxy/proxy_manager.h"
#include "quendix/src/core/proxy/task_factory.h"
#include "quendix/src/core/swarm/chunk_task.h"

namespace zq {

namespace {

using play::U;

constexpr SessionTexts kHlsTexts{"ts", "p2p", "GURU-HLS-TASK-V2", "http", "stop check chunk speed. ", nullptr};

}  // namespace

GuruHlsTask::GuruHlsTask(const TaskArgs& args)
    : SegmentSession(TaskKind::kGuruHls, args, "[GHT " + std::to_string(args.session_id) + "]", kHlsTexts),
      m3u8_cdn_(tag_, args.context,
                CdnSource::Callbacks{[this](const RangeHead& h) { return OnM3u8Head(h); },
                                     [this](const RangeBody& b) { return OnM3u8Body(b); },
                                     [this] { OnM3u8Done(); },
                                     [this](int code) { OnM3u8Error(code); }}) {
  // Both timers are started with a delay of 0, which moves the fetch and the choice of source out
  // of the call that received the request and onto the event loop.
  event_base* base = context_->event_base_;
  fetch_m3u8_timer_.Init(base, [this] { FetchPlaylist(); });
  choose_source_timer_.Init(base, [this] { ChooseTsSource(); });
  ZLOG(lm::kInfo, "%s CREATE", tag_.c_str());
}

// The timer callbacks capture this, so the timers are stopped before anything else is torn down.
GuruHlsTask::~GuruHlsTask() {
  fetch_m3u8_timer_.Stop();
  choose_source_timer_.Stop();
  const SessionFigures f = Figures();
  ZLOG(lm::kInfo,
       "%s DownBytes: %llu (cdn: %llu, p2p: %llu, ratio: %.2f%%), ConnectSuccess: %.2f%% (%u/%u), WasteBytes: "
       "%llu, WasteRatio: (%.2f%% %.2f%%) SendBytes: %llu",
       tag_.c_str(), U(f.cdn + f.peer), U(f.cdn), U(f.peer), f.ratio, f.success,
       static_cast<unsigned>(f.connect_ok), static_cast<unsigned>(f.connect_ok + f.connect_failed), U(f.waste),
       f.waste1, f.waste2, U(f.sent));
}

// Built anew from config_ on every call: the common rules first, then the drip settings laid over
// them. config_ must be set by then.
SessionRules GuruHlsTask::rules() const {
  const GuruHlsConfig& c = *config_;
  SessionRules r = CommonSessionRules(c);
  r.retry_delay_ms = c.http_retry_delay;
  r.open_threshold = c.drip_threshold;
  r.error_threshold = c.drip_error_threshold;
  r.slow_threshold = c.drip_slow_threshold;
  r.disable_interval_ms = c.drip_disable_interval;
  r.access_min_speed = c.drip_access_min_criteria;
  r.max_speed = c.drip_max_speed_criteria;
  r.max_speed_key = "drip_max_speed_criteria";
  return r;
}

const std::shared_ptr<HttpConfig>& GuruHlsTask::http_config() const { return config_->http; }

PeerSourceSettings GuruHlsTask::peer_sources() const { return config_->peer_sources(); }

// The domain comes from parser_.url_, so callers set the URL first. The first result stays for the
// session's life, even if a redirect changes the URL later. Without a config manager, or when it
// returns none, a config for the empty domain is used, so config_ is non-null afterwards.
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

// Lets a session serve segments without fetching a playlist. The parser is copied because the
// shared one is const and this session may change its own, and it is copied before EnsureConfig,
// which reads the URL from it.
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
  // While a response is running, its own handlers end the session. An idle session is ended
  // through the timer, so the task is not removed in the middle of this call.
  if (!segment_open_ && playlist_responder_ == nullptr) delete_timer_.Start(0);
  return true;
}

// ---------------------------------------------------------------------------
// Playlist

void GuruHlsTask::StartM3u8Request(http::Request&& request, http::Responder* responder) {
  m3u8_request_ = std::move(request);
  // The playlist is parsed and rewritten as a whole; a Range passed on from the player could bring
  // back just a piece of it.
  m3u8_request_.headers.erase("Range");
  parser_.url_ = m3u8_request_.target;
  parser_.fid_ = m3u8_request_.path_key;
  EnsureConfig();
  ZLOG(lm::kInfo, "%s m3u8 request '%s' start.", tag_.c_str(), lm::UrlForLog(parser_.url_).c_str());
  AttachPlaylistResponder(responder);
  fetch_m3u8_timer_.Start(0);
  StartStatusTimer();
}

// Also the entry point for retries, hence the cleared body: bytes of a failed attempt must not
// precede the new ones. A request that fails to start takes the same error path as one that fails
// in flight.
void GuruHlsTask::FetchPlaylist() {
  m3u8_body_.clear();
  const int rc = FetchPlaylistFrom(&m3u8_cdn_, m3u8_request_);
  if (rc != 0) OnM3u8Error(rc);
}

int GuruHlsTask::OnM3u8Head(const RangeHead& head) {
  // A negative limit counts as 0 instead of turning into a huge unsigned number. The limit itself
  // is already too large: with 1000, a size of 999 passes and 1000 is redirected. A limit of 0
  // redirects every playlist.
  const uint64_t limit = static_cast<uint64_t>(std::max(config_->m3u8_file_size_limit, 0));
  if (head.file_size < limit) return 0;
  ZLOG(lm::kError, "%s m3u8 file size: %llu > limit: %u, redirect to origin url.", tag_.c_str(),
       U(head.file_size), static_cast<unsigned>(limit));
  RedirectPlaylist();
  return -1;
}

// Swapping with an empty string gives the buffer's memory back, which clear() need not do.
// session_ready_ is not set on this path, so a session that never became ready is removed once its
// responder finishes.
void GuruHlsTask::RedirectPlaylist() {
  m3u8_cdn_.Retire();
  std::string().swap(m3u8_body_);
  SendLargePlaylistToOrigin(m3u8_request_, parser_.url_);
}

int GuruHlsTask::OnM3u8Body(const RangeBody& body) {
  ZLOG(lm::kDebug, "%s OnCdnBody, m3u8 recv offset:%llu, body size:%lld", tag_.c_str(),
       U(body.offset), static_cast<long long>(body.length));
  // A playlist sent without its size is bounded as it arrives.
  const uint64_t limit = static_cast<uint64_t>(std::max(config_->m3u8_file_size_limit, 0));
  // Checked before the append, so the buffer stays below the limit. With a limit of 1000 and 600
  // bytes held, a piece of 399 is taken, while one of 400 makes 1000 and redirects.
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
  // Head and redirect URL are copied out before Retire gives up the peer they come from.
  const RangeHead head = peer->range_head();
  const std::string redirect = peer->GetRedirectUrl();
  m3u8_cdn_.Retire();
  HeaderMap headers = head.headers;
  headers["Connection"] = "close";
  // The body has been collected whole and is sent anew, so the origin's transfer coding no longer
  // describes it.
  headers.erase("Transfer-Encoding");
  // An origin error is passed on with its status and body, neither parsed nor retried.
  // session_ready_ stays unset, so the task goes away when the response finishes.
  if (head.status_code != 200 && head.status_code != 206) {
    headers.erase("Content-Range");
    headers["Content-Length"] = std::to_string(m3u8_body_.size());
    AnswerPlaylist(head.status_code, std::move(headers), m3u8_body_, m3u8_body_.size());
    return;
  }
  if (!redirect.empty()) {
    ZLOG(lm::kInfo, "%s redirect m3u8 url to '%s'", tag_.c_str(), lm::UrlForLog(redirect).c_str());
    // Relative URIs resolve against the address that delivered the playlist, so the redirect
    // target has to be in place before Parse runs.
    parser_.url_ = redirect;
  }
  // RewriteUri counts up before it uses the number, so the first URI gets index 1. That leaves 0
  // free to mean "no index" in IsContinuous.
  rewrite_index_ = 0;
  // Coded bytes are no playlist text: the player reads them from the origin.
  const bool coded = HasContentCoding(head.headers);
  if (coded) {
    ZLOG(lm::kError, "%s m3u8 body is coded '%s', return origin body from cdn.", tag_.c_str(),
         HeaderValue(head.headers, "Content-Encoding").c_str());
  }
  auto rewrite = [this](hls::M3U8Type type, const std::string& uri) { return RewriteUri(type, uri); };
  // A coded body skips the parser and borrows its kNoHeader code, which leads it into the general
  // failure branch below.
  const int rc = coded ? M3u8Parser::kNoHeader : parser_.Parse(parser_.url_, m3u8_body_, rewrite);
  if (rc == M3u8Parser::kTooManyEntries || rc == M3u8Parser::kRewriteTooLarge) {
    // Too large to serve through the session; the player reads it directly.
    ZLOG(lm::kError, "%s m3u8 file expands beyond %zu entries or %zu bytes, redirect to origin url.",
         tag_.c_str(), M3u8Parser::kMaxEntries, M3u8Parser::kMaxRewriteBytes);
    return RedirectPlaylist();
  }
  if (rc != 0) {
    ZLOG(lm::kError, "%s parse m3u8 file failed, error code: %d, return origin body from cdn.",
         tag_.c_str(), rc);
    // Served unchanged, its relative URIs would resolve against the proxy
    // URL, which keeps neither the origin's scheme nor its query: the player
    // reads the playlist from the origin instead.
    return RedirectPlaylist();
  }
  ZLOG(lm::kDebug, "%s parse m3u8 file success, type: %s, is range byte: %s, ts count: %zu",
       tag_.c_str(), parser_.type_ == hls::kMasterPlaylist ? "master playlist" : "media playlist",
       parser_.is_range_byte_ ? "true" : "false", parser_.segments_.size());
  HlsPlaylistFacts facts;
  facts.task_id = parser_.fid_;
  facts.url = parser_.url_;
  for (const M3u8Stream& s : parser_.playlists_) facts.variant_uris.push_back(s.uri);
  // The rewritten text is answered once and kept by neither the session
  // nor the cache: restored sessions serve segments only.
  std::string rewritten;
  rewritten.swap(parser_.rewrite_file_);
  proxy_->UpdateHlsParsers(session_id(), std::make_shared<const M3u8Parser>(parser_), facts,
                           parser_.type_ == hls::kMasterPlaylist);
  // Set before the answer goes out: OnPlaylistResponderFinish removes a session that is not ready,
  // and the segment requests would then find no session.
  session_ready_ = true;
  ZLOG(lm::kDebug,
       "%s original m3u8 filesize: %llu, rewrite m3u8 filesize: %llu, cycle record send player bytes use "
       "original filesize",
       tag_.c_str(), U(m3u8_body_.size()), U(rewritten.size()));
  const int status = PlaylistStatus(m3u8_request_, rewritten.size(), &headers);
  // Counted as the origin's body, as the session always has.
  AnswerPlaylist(status, std::move(headers), rewritten, m3u8_body_.size());
  std::string().swap(m3u8_body_);
}

std::string GuruHlsTask::RewriteUri(hls::M3U8Type type, const std::string& uri) {
  ++rewrite_index_;
  return LocalUri(type, uri, proxy_->port(), session_id(), rewrite_index_);
}

std::string GuruHlsTask::LocalUri(hls::M3U8Type type, const std::string& uri, uint16_t port,
                                  uint32_t session_id, uint32_t index) {
  std::string local = uri;
  const int32_t id = type == hls::kMediaPlaylist ? static_cast<int32_t>(session_id) : 0;
  if (UrlUtils::RewriteUrl(&local, port, 3, id) != 0) return std::string();
  // IsContinuous reads this index back from the segment request's query to tell whether segments
  // are asked for in order.
  UrlUtils::AppendProxyKey(&local, "zqidx", std::to_string(index));
  UrlUtils::AppendProxyKey(&local, "zqtt", "8");
  return local;
}

void GuruHlsTask::OnM3u8Error(int code) {
  ZLOG(lm::kError, "%s m3u8 request '%s' failed: %d", tag_.c_str(), lm::UrlForLog(parser_.url_).c_str(),
       code);
  m3u8_cdn_.Retire();
  m3u8_body_.clear();
  // True means another attempt is scheduled and the player keeps waiting; it comes back through
  // OnRetry. Once the retries are used up, the player is sent to the origin and the session ends.
  if (ScheduleRetry("m3u8")) return;
  ZLOG(lm::kDebug, "%s m3u8 request retry count: %u > limit: %u, close responder.", tag_.c_str(),
       retry_count_, RetryLimit());
  proxy_->RecordException();
  SendPlaylistToOrigin(parser_.url_);
  delete_timer_.Start(0);
}

// Decides whether the session outlives its playlist. One that never became ready has nothing to
// serve, and a master playlist's variants open sessions of their own, so both go at once. Each
// RemoveTask is followed by a return, because this object may be gone after it.
void GuruHlsTask::OnPlaylistResponderFinish() {
  ZLOG(lm::kInfo, "%s m3u8 responder done.", tag_.c_str());
  playlist_responder_ = nullptr;
  if (!session_ready_) {
    ZLOG(lm::kInfo, "%s m3u8 request not ok, close task directly.", tag_.c_str());
    return proxy_->RemoveTask(this);
  }
  if (!parser_.playlists_.empty()) {
    ZLOG(lm::kInfo, "%s m3u8 file is a master playlist, close session without delay.", tag_.c_str());
    return proxy_->RemoveTask(this);
  }
  if (replaced_ && !segment_open_) return proxy_->RemoveTask(this);
  ZLOG(lm::kDebug, "%s task will keep %u ms, waiting for ts requests.", tag_.c_str(),
       static_cast<unsigned>(config_->task_keep_time));
  // Clamped because the delay is unsigned: a configured -1 would otherwise become
  // 18446744073709551615 ms.
  delete_timer_.Start(static_cast<uint64_t>(std::max(config_->task_keep_time, 0)));
}

void GuruHlsTask::OnPlaylistResponderError(int code) {
  ZLOG(lm::kError, "%s m3u8 responder error: %d", tag_.c_str(), code);
  playlist_responder_ = nullptr;
  // With playlist_responder_ cleared, a retry still pending would take the segment branch of
  // OnRetry, so it is stopped here.
  retry_timer_.Stop();
  proxy_->RemoveTask(this);
}

// ---------------------------------------------------------------------------
// Segments

void GuruHlsTask::StartTsRequest(http::Request&& request, http::Responder* responder) {
  const M3u8Segment* segment = nullptr;
  // The first entry with the key wins. Entries of a byte-range playlist that share one media file
  // need no telling apart, since the request's own range gives the place in the file.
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
    // A countdown already running is left alone, so requests for unknown segments do not prolong
    // the session.
    if (!delete_timer_.IsActive()) {
      delete_timer_.Start(static_cast<uint64_t>(std::max(config_->abort_keep_time, 0)));
    }
    return;
  }
  const uint64_t start = request.range_start;
  // Both ends are inclusive. A negative end means "to the end of the file" and is held as
  // UINT64_MAX for the comparisons, then stored as -1 again in segment_request_.
  uint64_t end = request.range_end < 0 ? UINT64_MAX : static_cast<uint64_t>(request.range_end);
  // A size of 0 means the size is not known, and the 416 then carries no Content-Range.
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

  // From here on the request is accepted. The range checks above return without touching session
  // state, so a refused range leaves a running response and the timers as they were.
  delete_timer_.Stop();
  chunk_idle_timer_.Stop();
  retry_count_ = 0;
  ++segment_request_count_;
  // The session has one set of segment state, so a running response is handed off while
  // segment_request_, writer_ and pending_ still describe it; the lines below overwrite them.
  if (segment_open_) HandOffRunningSegment();
  retry_timer_.Stop();
  // Has to be read before segment_request_ is replaced, as it is the end of the previous request
  // that IsContinuous compares with.
  previous_range_end_ = RangeEnd();
  segment_request_ = std::move(request);
  segment_request_.range_end = end == UINT64_MAX ? -1 : static_cast<int64_t>(end);
  writer_.Attach(responder, 0);
  segment_open_ = true;
  response_offset_ = start;
  pending_.clear();
  pending_offset_ = start;
  if (parser_.is_range_byte_) {
    ZLOG(lm::kInfo, "%s ts request '%s' (%llu-%llu) start.", tag_.c_str(),
         lm::UrlForLog(segment_request_.target).c_str(), U(start), U(end));
  } else {
    ZLOG(lm::kInfo, "%s ts request '%s' start.", tag_.c_str(), lm::UrlForLog(segment_request_.target).c_str());
  }
  if (!IsContinuous()) {
    ZLOG(lm::kDebug, "%s receive not continuous request.", tag_.c_str());
    chunk_slow_count_ = 0;
    if (chunk_task_) {
      ZLOG(lm::kDebug, "%s not continuous request, close chunk task.", tag_.c_str());
      // A jump breaks the run of ordered requests. With delayed opening the chunk source is
      // dropped and the count starts over, this request being number 1; otherwise the source is
      // just closed and the count goes on.
      if (config_->enable_drip_delay_open) {
        DropChunkTask();
        segment_request_count_ = 1;
      } else {
        chunk_task_->Close();  // reopened by ChooseTsSource
      }
    } else {
      segment_request_count_ = 1;
    }
  }
  // Finds the request's place in the chunk content. In a byte-range playlist it equals the file
  // range: 1000-1999 gives a size of 1000. A size of 0 means the place or length is unknown, and
  // ChooseTsSource then skips the cache and the ready chunk source.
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

// Call it once per request: it stores the index it compares, so a second call would see 5 after 5
// and return false. Without a previous index any positive one is accepted; then 6 after 5 is
// continuous, while 8 after 6 is not but becomes the new base. A missing or unreadable index
// resets the base. For byte ranges, a previous end of UINT64_MAX wraps to 0, so a start at 0
// follows it.
bool GuruHlsTask::IsContinuous() {
  if (parser_.is_range_byte_) return segment_request_.range_start == previous_range_end_ + 1;
  auto it = segment_request_.query.find("zqidx");
  const int32_t n = it == segment_request_.query.end() ? 0 : std::atoi(it->second.c_str());
  if (n <= 0) {
    previous_index_ = 0;
    return false;
  }
  const bool continuous = previous_index_ == 0 || n == previous_index_ + 1;
  previous_index_ = n;
  return continuous;
}

// Tries the cheapest source first: cached chunks, then the chunk source, then the CDN. The timer
// may fire after the response has ended, hence the first check.
void GuruHlsTask::ChooseTsSource() {
  if (!segment_open_) return;
  if (mapped_size_ != 0 && !segment_headers_.empty()) {
    SendTsHead(parser_.is_range_byte_ ? file_size_ : mapped_size_);
    SendCachedChunks();
  }
  // segment_open_ is tested again because sending the head or the cached chunks can end the
  // response. For a range of 0-999, an offset of 1000 means that everything has been sent.
  if (!segment_open_ || response_offset_ > RangeEnd()) {
    ZLOG(lm::kDebug, "%s ts request hit cache, skip http request.", tag_.c_str());
    chunk_request_timer_.Start(0);
    return;
  }
  // The CDN serves this request whether or not a chunk source gets opened, so the player does not
  // wait for one to become ready.
  if (!chunk_task_) {
    OpenChunkTask();
    FetchSegment();
    return;
  }
  switch (chunk_task_->status()) {
    case ChunkTask::Status::Ready: {
      // Without a head of this session yet there is nothing to answer with:
      // the CDN's head comes first.
      if (segment_headers_.empty() || chunk_size_ == 0 || mapped_size_ == 0) break;
      StartSpeedCheck();
      ZLOG(lm::kDebug, "%s chunk task is ready, ts mapped range start: %llu, ts response offset: %llu",
           tag_.c_str(), U(mapped_start_), U(response_offset_));
      // Rounded down to the start of the chunk that holds the offset: with chunks of 1000 bytes,
      // offset 2500 asks from 2000. The check above keeps a chunk size of 0 out of the division.
      RequestChunks(uint64_t{chunk_size_} * (GetMappedOffset() / chunk_size_));
      return;
    }
    case ChunkTask::Status::Request:
      if (segment_headers_.empty() || mapped_size_ == 0) break;
      return;  // the chunks in flight serve the request
    case ChunkTask::Status::Closed:
      ZLOG(lm::kDebug, "%s chunk task is closed, try reopen it.", tag_.c_str());
      // A source that cannot be reopened is dropped, so a later request can try a new one. Either
      // way this request goes on to the CDN.
      if (chunk_task_->Open(ChunkUrl(), 0, 0) != 0) DropChunkTask();
      break;
    default:
      break;
  }
  FetchSegment();
}

int GuruHlsTask::OnSegmentHead(const RangeHead& head) {
  if (segment_cdn_.peer() != nullptr) last_cdn_ip_ = segment_cdn_.peer()->GetIp();
  if (head.status_code != 200 && head.status_code != 206) return RelaySegmentError(head);
  // The headers of the first good head are kept and reused, which lets ChooseTsSource answer from
  // the cache before any new head arrives. For a byte-range playlist, file_size_ is stored with
  // them and from then on bounds the ranges in StartTsRequest.
  if (segment_headers_.empty()) {
    if (parser_.is_range_byte_) {
      file_size_ = head.file_size;
      segment_headers_ = head.headers;
    } else {
      TakeSegmentHeaders(head);
    }
    segment_headers_["Connection"] = "close";
  }
  if (SendTsHead(head.file_size)) return 0;
  // A head that does not fit the player's range counts as a failed transfer, so it gets the usual
  // retries.
  OnSegmentError(kPeerWrongLength);
  return -1;
}

bool GuruHlsTask::SendTsHead(uint64_t total) {
  // A byte-range playlist answers with the origin's own headers.
  return WriteSegmentHead(total, !parser_.is_range_byte_);
}

int GuruHlsTask::OnSegmentBody(const RangeBody& body) {
  ZLOG(lm::kDebug, "%s OnCdnBody, ts recv offset:%llu, body size:%lld", tag_.c_str(),
       U(body.offset), static_cast<long long>(body.length));
  if (!AcceptSegmentBody(body)) {
    proxy_->RemoveTask(this);
    return -1;
  }
  SendPending();
  return 0;
}

void GuruHlsTask::SendPending() {
  SendPendingWith([this](std::string* d, uint64_t o, uint64_t w) { return ReadPending(d, o, w); });
}

std::string GuruHlsTask::SegmentForLog() const {
  std::string text = "'" + lm::UrlForLog(segment_request_.target) + "'";
  if (!parser_.is_range_byte_) return text;
  return text + " (" + std::to_string(segment_request_.range_start) + "-" + std::to_string(RangeEnd()) + ")";
}

// The cause is worked out before Retire, while the failed source is still in place. If a retry is
// scheduled, the player's response stays open; otherwise it is ended with that cause and the
// session waits abort_keep_time for another request, or ends at once if it was replaced.
void GuruHlsTask::OnSegmentError(int code) {
  ZLOG(lm::kError, "%s ts request %s failed: %d", tag_.c_str(), SegmentForLog().c_str(), code);
  const int cause = SegmentFailureCause(code);
  segment_cdn_.Retire();
  if (ScheduleRetry("ts")) return;
  ZLOG(lm::kDebug, "%s ts request retry count: %u > limit: %u, close responder, keep task alive time: %u",
       tag_.c_str(), retry_count_, RetryLimit(), static_cast<unsigned>(config_->abort_keep_time));
  proxy_->RecordException();
  writer_.StopTimers();
  if (writer_.has_player()) writer_.EndWithSourceFailure(cause);
  segment_open_ = false;
  pending_.clear();
  delete_timer_.Start(replaced_ ? 0 : static_cast<uint64_t>(std::max(config_->abort_keep_time, 0)));
}

// After the end of the content the session closes without waiting: for a byte-range playlist when,
// say, byte 999 of 1000 was the last one asked for, otherwise when the index equals the segment
// count, such as 12 of 12. Until then it stays for task_keep_time.
void GuruHlsTask::OnSegmentFinish() {
  segment_open_ = false;
  ReportStatus();
  pending_.clear();
  segment_cdn_.Retire();
  if (replaced_) {
    delete_timer_.Start(0);
    return;
  }
  ZLOG(lm::kDebug, "%s ts request %s respond done.", tag_.c_str(), SegmentForLog().c_str());
  if (parser_.is_range_byte_) {
    if (file_size_ != 0 && file_size_ == RangeEnd() + 1) {
      ZLOG(lm::kInfo, "%s ts request reached file end, close task without delay.", tag_.c_str());
      delete_timer_.Start(0);
      return;
    }
  } else {
    if (previous_index_ != 0 && static_cast<size_t>(previous_index_) == parser_.segments_.size()) {
      ZLOG(lm::kInfo, "%s last ts response finished, close task without delay.", tag_.c_str());
      delete_timer_.Start(0);
      return;
    }
  }
  delete_timer_.Start(static_cast<uint64_t>(std::max(config_->task_keep_time, 0)));
  // The chunk source has an idle limit of its own, apart from the session's. The next accepted
  // segment request stops both timers.
  if (chunk_task_) chunk_idle_timer_.Start(static_cast<uint64_t>(std::max(config_->drip_keep_time, 0)));
}

// The player's side failed, so neither a retry nor a source is of use. The chunk source is closed
// but kept, and ChooseTsSource reopens it if another request arrives within abort_keep_time.
void GuruHlsTask::OnSegmentResponderError(int code) {
  ZLOG(lm::kError, "%s on ts responder error: %d", tag_.c_str(), code);
  segment_open_ = false;
  pending_.clear();
  segment_cdn_.Retire();
  retry_timer_.Stop();
  if (chunk_task_) {
    ZLOG(lm::kDebug, "%s close chunk task.", tag_.c_str());
    chunk_task_->Close();
    StopSpeedCheck();
  }
  ZLOG(lm::kDebug, "%s if no new ts request in %u ms, task will close.", tag_.c_str(),
       static_cast<unsigned>(config_->abort_keep_time));
  delete_timer_.Start(replaced_ ? 0 : static_cast<uint64_t>(std::max(config_->abort_keep_time, 0)));
}

// Playlist and segments share one retry timer. A playlist responder still attached means the
// playlist is unanswered, so every path that finishes with it has to clear the pointer.
void GuruHlsTask::OnRetry() {
  if (playlist_responder_ != nullptr) {
    FetchPlaylist();
  } else {
    FetchSegment();
  }
}

void GuruHlsTask::DeleteSelf() { proxy_->RemoveTask(this); }

}  // namespace zq
