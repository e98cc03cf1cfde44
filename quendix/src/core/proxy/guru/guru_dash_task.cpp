/*
 * Runs one DASH session of the local proxy: it fetches the manifest, rewrites its segment URLs to
 * lead back here, and answers segment requests from preloaded files, peer chunks or the CDN. A
 * request is recorded first and a zero-delay timer then starts the work, whose source callbacks
 * pass bytes on to the player. Manifest, segment and preload paths share parser_,
 * segment_request_, the buffers and running_, which a request sets to 1 and Close clears. config_
 * is dereferenced without a check in many places, so EnsureConfig has to run first, and it needs
 * parser_.url_.
 */
#include "quendix/src/core/proxy/guru/guru_dash_task.h"

#include <algorithm>
#include <cstdio>

#include "quendix/netlib/http/http_responder.h"
#include "quendix/netlib/log/logger.h"
#include "quendix/netlib/log/url_for_log.h"
#include "quendix/src/core/base/context.h"
#include "quendix/src/core/base/dash_template_url.h"
#include "quendix/src/core/base/range_body.h"
#include "quendix/src/core/base/url_utils.h"
#include "quendix/src/core/config/config_manager.h"
#include "quendix/src/core/config/guru_dash_config.h"
#include "quendix/src/core/http/http_peer.h"
#include "quendix/src/core/http/range_answer.h"
#include "quendix/src/core/http/range_head.h"
#include "quendix/src/core/proxy/guru/running_segment.h"
#include "quendix/src/core/proxy/play/play_numbers.h"
#include "quendix/src/core/proxy/proxy_manager.h"
#include "quendix/src/core/proxy/task_factory.h"
#include "quendix/src/core/stats/stats_peer_stats.h"
#include "quendix/src/core/swarm/chunk_task.h"

namespace zq {

namespace {

using play::U;

// The object's address is part of the tag, so log lines of two objects with the same session
// number can be told apart.
std::string BaseTag(uint32_t did, const void* self, const char* suffix) {
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%p", self);
  return "[GDHT " + std::to_string(did) + "@" + buf + suffix;
}

// Without the clamp a negative setting would turn into a huge unsigned delay; -1 becomes 0 here.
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

constexpr SessionTexts kDashTexts{"dash", "chunk", "GURU-DASH-TASK", "cdn", "stop check chunk_ speed. ", "OnCDNDone"};

// BaseTag only prints the address of this, which exists before the members do. The source
// callbacks and timers capture this, so they must not outlive the object.
GuruDashTask::GuruDashTask(const TaskArgs& args)
    : SegmentSession(TaskKind::kGuruDash, args, BaseTag(args.session_id, this, "]"), kDashTexts),
      mpd_cdn_(tag_, args.context,
               CdnSource::Callbacks{[this](const RangeHead& h) { return OnMpdHead(h); },
                                    [this](const RangeBody& b) { return OnMpdBody(b); },
                                    [this] { OnMpdDone(); }, [this](int c) { OnMpdError(c); }}),
      preload_cdn_(tag_, args.context,
                   CdnSource::Callbacks{[this](const RangeHead& h) { return OnPreloadHead(h); },
                                        [this](const RangeBody& b) { return OnPreloadBody(b); },
                                        [this] { OnPreloadDone(); },
                                        [this](int c) { OnPreloadError(c); }}) {
  event_base* base = context_->event_base_;
  mpd_timer_.Init(base, [this] { RequestMpd(); });
  dispatch_timer_.Init(base, [this] { DispatchDashRequest(); });
  after_mpd_timer_.Init(base, [this] { AfterMpdServed(); });
  ZLOG(lm::kInfo, "%s CREATE", tag_.c_str());
}

GuruDashTask::~GuruDashTask() {
  // Close does nothing when the session is no longer running, and it leaves after_mpd_timer_ alone
  // in any case. The timers are therefore stopped once more below, or one could fire into a
  // destroyed object.
  Close(-16);
  mpd_timer_.Stop();
  dispatch_timer_.Stop();
  after_mpd_timer_.Stop();
}

SessionRules GuruDashTask::rules() const {
  const GuruDashConfig& c = *config_;
  SessionRules r = CommonSessionRules(c);
  r.retry_delay_ms = c.cdn_retry_delay;
  r.open_threshold = c.chunk_threshold;
  r.error_threshold = c.chunk_error_threshold;
  r.slow_threshold = c.chunk_slow_threshold;
  r.disable_interval_ms = c.chunk_disable_interval;
  r.access_min_speed = c.chunk_access_min_criteria;
  r.max_speed = c.chunk_max_speed_criteria;
  r.max_speed_key = "chunk_max_speed_criteria";
  return r;
}

const std::shared_ptr<HttpConfig>& GuruDashTask::http_config() const { return config_->http; }

PeerSourceSettings GuruDashTask::peer_sources() const { return config_->peer_sources(); }

// Looks the settings up by the domain of parser_.url_, so the URL has to be set before the first
// call. That first result stays: a manifest redirect to another domain does not change it. Without
// a config manager or an entry, an object with default settings stands in, so config_ is not null
// afterwards.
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
  // The first type sticks, because tag, preload choice and peer settings depend on it. Type 1 is
  // video; another value is logged as audio.
  if (media_type_ != 0) return;
  media_type_ = type;
  tag_ = BaseTag(session_id(), this, type == 1 ? " VIDEO]" : " AUDIO]");
  ZLOG(lm::kWarn, type == 1 ? "%s task support video." : "%s task support audio.", tag_.c_str());
}

void GuruDashTask::RestoreDash(std::shared_ptr<const MPDParser> parser) {
  ZLOG(lm::kDebug, "%s restore task using cached parser.", tag_.c_str());
  // A copy is taken because the session changes its own parser later, for example its ranges_ and
  // url_, while the cached one stays shared and const. With mpd_text_ filled, the next manifest
  // request is answered without a fetch.
  parser_ = *parser;
  retry_count_ = 0;
  state_ = kIdle;
  EnsureConfig();
}

// A request without a player leaves segment_open_ unset, so between StartDashRequest and
// DispatchDashRequest only the armed timer shows that it exists.
bool GuruDashTask::SegmentRequestRuns() const { return segment_open_ || dispatch_timer_.IsActive(); }

// Ends the current work and arms the deletion of the session. Code 0 is a normal end, -16 a player
// that went away, and the other negative codes are failures. A second call returns at once until a
// new request sets running_ back to 1.
void GuruDashTask::Close(int code) {
  if (running_ != 1) return;
  // A manifest answer or a preload that ends normally does not end a segment
  // request the session took meanwhile (players share a session): that
  // request's own end closes the session.
  if (code == 0 && SegmentRequestRuns()) return;
  running_ = 0;
  mpd_timer_.Stop();
  dispatch_timer_.Stop();
  delete_timer_.Stop();
  retry_timer_.Stop();
  close_code_ = code;
  ReportStatus();
  mpd_cdn_.Retire();
  // After a normal end the segment and preload sources are left running. After a failure they are
  // retired, and the running flags have to be cleared with them: DispatchDashRequest would
  // otherwise wait for bytes that no source delivers. Bytes already held stay in the buffers.
  if (code != 0) {
    segment_cdn_.Retire();
    preload_cdn_.Retire();
    for (auto& [path, buffer] : preload_buffers_) buffer.running = false;
  }
  segment_size_ = 0;
  chunk_disable_timer_.Stop();
  // The chunk task outlives the request for chunk_keep_time, so that the next segment can use it.
  if (chunk_task_ && config_) chunk_idle_timer_.Start(Keep(config_->chunk_keep_time));
  // Code 0 keeps the session for task_keep_time, -16 for abort_keep_time, and a failure such as -4
  // for 0 ms. Even then a timer is used, because Close is called from inside callbacks of this
  // object that still have to return.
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
  // The rewrite needs the whole manifest, so the player's range is not passed on to the origin.
  // The range fields of mpd_request_ stay, and ServeMpd hands them to PlaylistStatus.
  mpd_request_.headers.erase("Range");
  AttachPlaylistResponder(responder);
  last_rel_path_.clear();
  if (state_ == kPreload && preload_cdn_.has_peer()) {
    ZLOG(lm::kDebug, "%s close preload request", tag_.c_str());
    StopPreload();
  }
  state_ = kMpdRequest;
  // The text is there after RestoreDash or an earlier answer of this session. It is parsed again
  // instead of replaying old output, because the rewritten URLs carry this session's id.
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

// Runs from mpd_timer_ and from OnRetry. A failed attempt may have left part of a body, so the
// text starts empty again. An immediate failure takes the same way as one reported later by the
// callback.
void GuruDashTask::RequestMpd() {
  parser_.mpd_text_.clear();
  const int rc = FetchPlaylistFrom(&mpd_cdn_, mpd_request_);
  if (rc != 0) OnMpdError(rc);
}

int GuruDashTask::OnMpdHead(const RangeHead& head) {
  ZLOG(lm::kDebug, "%s OnCdnHead, mpd recv header, body size:%lld", tag_.c_str(),
       static_cast<long long>(head.file_size));
  mpd_headers_ = head.headers;
  mpd_status_ = head.status_code;
  // A size of exactly kMaxMpdBytes is still accepted. A body that turns out longer than its head
  // announced is caught in OnMpdBody.
  if (head.file_size <= kMaxMpdBytes) return 0;
  ZLOG(lm::kError, "%s mpd size %llu above %llu, redirect to origin url.", tag_.c_str(),
       U(head.file_size), U(kMaxMpdBytes));
  mpd_cdn_.Retire();
  parser_.mpd_text_.clear();
  RedirectMpd();
  return -1;
}

void GuruDashTask::RedirectMpd() {
  // The nonzero code keeps OnPlaylistResponderFinish from caching this manifest and from starting
  // a preload.
  mpd_parse_code_ = -1;
  state_ = kMpdServed;
  SendLargePlaylistToOrigin(mpd_request_, mpd_request_.target);
}

int GuruDashTask::OnMpdBody(const RangeBody& body) {
  ZLOG(lm::kDebug, "%s OnCdnBody, mpd recv offset:%llu, body size:%lld", tag_.c_str(), U(body.offset),
       static_cast<long long>(body.length));
  if (parser_.mpd_text_.size() + body.length > kMaxMpdBytes) {
    // A made-up head one byte above the limit sends an overlong body through the same redirect
    // path as an overlong announced size.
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
  retry_count_ = 0;
  // The redirect URL is copied out before Retire gives up the peer it is read from.
  const std::string redirect = mpd_cdn_.peer()->GetRedirectUrl();
  mpd_cdn_.Retire();
  mpd_headers_["Connection"] = "close";
  // The body has been collected whole, so the origin's transfer framing no longer describes what
  // is sent to the player.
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
  // A moved-from string has no guaranteed content. The clear makes sure that the next manifest
  // request does not take the reuse branch with leftovers of an error body.
  parser_.mpd_text_.clear();
  mpd_parse_code_ = -1;
  AnswerPlaylist(mpd_status_, std::move(headers), body, body.size());
}

// Parses the held text and picks one of three answers: the rewritten manifest on code 0, a
// redirect when the result would grow too large, and the origin with the parse code in a header
// for other failures. The failure branches reset parser_, so a later manifest request fetches
// again.
void GuruDashTask::ServeMpd() {
  state_ = kMpdServed;
  parser_.representations_.clear();
  std::string out;
  // Coded bytes are no manifest text: the player reads them from the origin.
  if (HasContentCoding(mpd_headers_)) {
    ZLOG(lm::kError, "%s mpd body is coded '%s', return origin body from cdn.", tag_.c_str(),
         HeaderValue(mpd_headers_, "Content-Encoding").c_str());
    mpd_parse_code_ = MPDParser::kNoMpd;
  } else {
    mpd_parse_code_ = parser_.Parse(
        [this](const std::string& v, std::string& r) { return RewriteSegmentUrl(v, r); }, out);
  }
  if (mpd_parse_code_ == MPDParser::kTooManyRepresentations ||
      mpd_parse_code_ == MPDParser::kRewriteTooLarge) {
    // Too large to serve through the session; the player reads it directly.
    ZLOG(lm::kError, "%s mpd expands beyond %zu representations or %zu bytes, redirect to origin url.",
         tag_.c_str(), MPDParser::kMaxRepresentations, MPDParser::kMaxRewriteBytes);
    parser_ = MPDParser();
    return RedirectMpd();
  }
  // The cycle counts the manifest as received, also when the rewritten text goes out.
  const uint64_t original = parser_.mpd_text_.size();
  // A negative code is stored as its 64-bit pattern: -1 becomes 18446744073709551615.
  cycle_.SetInfoNumber("mpdc", static_cast<uint64_t>(static_cast<int64_t>(mpd_parse_code_)));
  cycle_.SetInfoNumber("mpdf", original);
  HeaderMap code;
  code["Zq-Mpd-Parse-Code"] = std::to_string(mpd_parse_code_);
  if (mpd_parse_code_ != 0) {
    ZLOG(lm::kError, "%s parse mpd file failed, error code: %d, return origin body from cdn.",
         tag_.c_str(), mpd_parse_code_);
    // Served unchanged, its relative templates would resolve against the
    // proxy URL, which keeps neither the origin's scheme nor its query: the
    // player reads the manifest from the origin instead.
    parser_ = MPDParser();
    return SendLargePlaylistToOrigin(mpd_request_, mpd_request_.target, code);
  }
  HeaderMap headers = mpd_headers_;
  headers["Zq-Mpd-Parse-Code"] = code["Zq-Mpd-Parse-Code"];
  headers["Connection"] = "close";
  headers.erase("Transfer-Encoding");
  std::string body = std::move(out);
  ZLOG(lm::kDebug,
       "%s original mpd filesize: %llu, rewrite mpd filesize: %llu, cycle record send player bytes use "
       "original filesize",
       tag_.c_str(), U(original), U(body.size()));
  // The rewritten text differs in length from the origin's, so the status and headers are worked
  // out from body.size(), while the original size goes along only for counting.
  const int status = PlaylistStatus(mpd_request_, body.size(), &headers);
  AnswerPlaylist(status, std::move(headers), body, original);
}

// Called by the parser for the URLs it finds; a false return means the value was refused. The keys
// put session_id() into the replacement, which ties the player's later segment requests to this
// session.
bool GuruDashTask::RewriteSegmentUrl(const std::string& value, std::string& replacement) const {
  DashTemplateRewrite how;
  how.port = proxy_->port();
  how.keys = "zqmod=9&zqtt=13&zqdid=" + std::to_string(session_id());
  // Relative values resolve against where the manifest came from, which a
  // redirect makes other than the URL the player resolves them against.
  how.manifest_url = parser_.url_;
  how.asked_url = mpd_request_.target;
  if (IsDashTemplateReference(value)) {
    ZLOG(lm::kInfo, "url just file path %s", lm::UrlForLog(value).c_str());
  }
  return RewriteDashTemplate(how, value, &replacement) != DashTemplateForm::kRefused;
}

// Also reached directly from RequestMpd. While ScheduleRetry accepts another attempt the player
// just keeps waiting; after that it is pointed at the origin URL and the session closes with no
// keep time.
void GuruDashTask::OnMpdError(int code) {
  ZLOG(lm::kError, "%s mpd request failed: %d", tag_.c_str(), code);
  mpd_cdn_.Retire();
  parser_.mpd_text_.clear();
  if (ScheduleRetry("mpd")) return;
  ZLOG(lm::kDebug, "%s mpd request retry count: %u > limit: %u, close responder.", tag_.c_str(),
       retry_count_, RetryLimit());
  proxy_->RecordException();
  SendPlaylistToOrigin(mpd_request_.target);
  Close(-4);
}

void GuruDashTask::OnPlaylistResponderFinish() {
  ZLOG(lm::kInfo, "%s mpd responder done.", tag_.c_str());
  playlist_responder_ = nullptr;
  // Only a manifest that parsed is cached for later sessions.
  if (mpd_parse_code_ == 0 && !parser_.mpd_text_.empty()) {
    proxy_->UpdateDashParsers(parser_.fid_, std::make_shared<const MPDParser>(parser_), session_id());
  }
  // The order matters: Close clears running_ but does not stop after_mpd_timer_, so the preload
  // can still begin on a later pass of the event loop, and RequestPreload sets running_ to 1
  // again.
  Close(0);
  if (mpd_parse_code_ == 0) after_mpd_timer_.Start(0);
}

void GuruDashTask::OnPlaylistResponderError(int code) {
  ZLOG(lm::kError, "%s mpd responder error: %d", tag_.c_str(), code);
  playlist_responder_ = nullptr;
  // Another player's segment request goes on.
  if (!SegmentRequestRuns()) Close(-16);
}

void GuruDashTask::OnRetry() {
  // Manifest and segment failures share one retry. A playlist responder that is still attached
  // means the manifest is unanswered, and that goes first.
  if (playlist_responder_ != nullptr) {
    RequestMpd();
  } else {
    RequestCdn();
  }
}

void GuruDashTask::DeleteSelf() { proxy_->RemoveTask(this); }

// ---------------------------------------------------------------------------
// Segments

GuruDashTask::PreloadBuffer* GuruDashTask::BufferOf(const std::string& rel_path) {
  // The pointer refers into preload_buffers_, so it must not be used after the entry is erased, as
  // OnPreloadHead and RequestPreload do.
  auto it = preload_buffers_.find(rel_path);
  return it == preload_buffers_.end() ? nullptr : &it->second;
}

// Takes over a segment request, resets the per-request state and finds the file's place in the
// chunk content, then leaves the choice of source to DispatchDashRequest. A null responder means
// that nobody waits for the bytes: no request is opened, and the dispatch turns it into a preload.
void GuruDashTask::StartDashRequest(http::Request&& request, http::Responder* responder) {
  StartStatusTimer();
  if (responder != nullptr) {
    state_ = kDashRequest;
    delete_timer_.Stop();
    chunk_request_timer_.Stop();
    ++segment_request_count_;
  }
  // The members below describe a single open request. A running one has to be handed off before
  // they are overwritten.
  if (segment_open_) HandOffRunningSegment();
  // A negative range_end means an open range and passes. A request for 500 to 100 gets 416,
  // written straight to the responder because writer_ is not attached yet.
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
  segment_request_ = std::move(request);
  response_offset_ = segment_request_.range_start;
  pending_.clear();
  // pending_offset_ is the file position where pending_ begins, so an empty buffer starts at the
  // next byte the player needs.
  pending_offset_ = response_offset_;
  segment_size_ = 0;
  retry_timer_.Stop();
  retry_count_ = 0;
  if (responder != nullptr) {
    writer_.Attach(responder, 0);
    segment_open_ = true;
  }
  const bool continuous = parser_.IsContinuous(last_rel_path_, segment_request_.path_key);
  ZLOG(lm::kDebug, continuous ? "%s receive continuous request." : "%s receive not continuous request.",
       tag_.c_str());
  // A path that does not follow the last one counts as a fresh start: old slow marks are dropped,
  // and without a chunk task the request count goes back to 1, which is this request.
  if (!continuous) {
    chunk_slow_count_ = 0;
    if (!chunk_task_) {
      segment_request_count_ = 1;
    } else if (chunk_task_->status() == ChunkTask::Status::Request) {
      chunk_task_->Close();  // reopened by DispatchDashRequest
    }
  }
  last_rel_path_ = segment_request_.path_key;
  mapped_ = false;
  range_offset_ = range_end_ = file_range_end_offset_ = 0;
  if (!parser_.ranges_.empty()) {
    uint64_t size = 0;
    // Peers see the files as one content laid end to end. With files of 1000 and 500 bytes the
    // second has range_offset_ 1000 and range_end_ 1499. A size of 0 is treated as not found,
    // since size - 1 would wrap around.
    if (parser_.MapRange(segment_request_.path_key, &range_offset_, &size, &file_range_end_offset_) != 0 &&
        size != 0) {
      range_end_ = range_offset_ + size - 1;
      if (segment_request_.range_start >= size) {
        ZLOG(lm::kDebug, "%s range start: %llu >= range size: %llu, send 416 to player.", tag_.c_str(),
             U(segment_request_.range_start), U(size));
        DropChunkTask();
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
      // MapRange may have written these before failing. A file without a place in the joined
      // content cannot be served by chunks.
      range_offset_ = file_range_end_offset_ = 0;
      DropChunkTask();
    }
  }
  running_ = 1;
  dispatch_timer_.Start(0);
}

// Picks the source for the recorded request, cheapest first: bytes already held, a preload of the
// same file still in flight, a ready or opening chunk task, and last the CDN. Chunks are used only
// once the file is mapped and a CDN answer has supplied headers, so the first segment of a session
// normally goes to the CDN.
void GuruDashTask::DispatchDashRequest() {
  // With no player the request is only worth a preload. The delete timer is armed first, so a
  // session that got its request this way still ends.
  if (!segment_open_) {
    if (!delete_timer_.IsActive()) delete_timer_.Start(Keep(config_->task_keep_time));
    if (CanPreload()) return RequestPreload(segment_request_.target);
    ZLOG(lm::kDebug, "%s not match for preloading, discard preload", tag_.c_str());
    delete_timer_.Start(Keep(config_->task_keep_time));
    running_ = 0;
    return;
  }
  PreloadBuffer* buffer = BufferOf(segment_request_.path_key);
  if (buffer != nullptr && buffer->size != 0) {
    ZLOG(lm::kDebug, "%s preload buffer found, file size: %llu", tag_.c_str(), U(buffer->size));
    segment_size_ = buffer->size;
  }
  // Both parts are needed: the size may come from a mapping or a preload, but the header fields
  // come from an earlier origin answer in this session.
  if (segment_size_ != 0 && !segment_headers_.empty()) {
    SendHead(segment_size_);
    SendData();
  }
  // A preload that holds the file whole sends the rest as the player drains.
  const bool held = buffer != nullptr && !buffer->running && buffer->size != 0 &&
                    buffer->data.size() >= buffer->size && RangeEnd() < buffer->data.size();
  // SendHead and SendData can finish the request, which is why segment_open_ is tested again. A
  // preload counts as held when it is complete and covers the range: 500 bytes with a range end of
  // 499 qualify.
  if (!segment_open_ || (writer_.head_sent() && (response_offset_ > RangeEnd() || held))) {
    ZLOG(lm::kDebug, "%s dash request hit cache, skip http request.", tag_.c_str());
    if (chunk_task_) {
      chunk_request_timer_.Start(0);
    } else {
      OpenChunkTask();
    }
    return;
  }
  // A running preload of this very file serves the request as it arrives.
  if (buffer != nullptr && buffer->running) {
    ZLOG(lm::kDebug, "%s dash client already exists, skip http request.", tag_.c_str());
    return;
  }
  // A chunk task opened now does not know its chunk size until OnChunkReady, so this request goes
  // to the CDN.
  if (!chunk_task_) {
    OpenChunkTask();
    return RequestCdn();
  }
  switch (chunk_task_->status()) {
    case ChunkTask::Status::Ready:
      // The head comes from a CDN answer of this session first.
      if (!mapped_ || segment_headers_.empty() || chunk_size_ == 0) break;
      StartSpeedCheck();
      ZLOG(lm::kDebug, "%s chunk task is ready, dash mapped range start: %llu, dash response offset: %llu",
           tag_.c_str(), U(range_offset_), U(response_offset_));
      // Rounds down to the start of a chunk: with a chunk size of 1000, absolute offset 2500
      // becomes 2000.
      return RequestChunks(uint64_t{chunk_size_} * (AbsoluteOffset() / chunk_size_));
    case ChunkTask::Status::Request:
      if (!mapped_ || segment_headers_.empty()) break;
      return;  // the chunks in flight serve the request
    case ChunkTask::Status::Closed:
      ZLOG(lm::kDebug, "%s chunk task is closed, try reopen it.", tag_.c_str());
      // Reopening only helps later requests; this one falls through to the CDN either way.
      if (chunk_task_->Open(parser_.url_, 0, 0) != 0) {
        ++chunk_error_count_;
        DropChunkTask();
      }
      break;
    default:
      break;
  }
  RequestCdn();
}

void GuruDashTask::RequestCdn() {
  if (!segment_open_) return;
  // Unsent bytes keep their position. With none left the position is moved up, because the player
  // may have been served from a preload or the chunk cache since it was last set.
  if (pending_.empty()) pending_offset_ = response_offset_;
  RequestSegmentCdn();
}

// Returns true also when there is nothing to write and when a 416 ended the answer. False comes
// only from WriteSegmentHead, and OnSegmentHead turns it into a wrong length error.
bool GuruDashTask::SendHead(uint64_t size) {
  if (!writer_.has_player() || writer_.head_sent()) return true;
  if (size != 0 && segment_request_.range_start >= size) {
    // For size 500 and start 600 the range becomes 600 to 499, which leaves no bytes to send.
    segment_request_.range_end = static_cast<int64_t>(size - 1);
    HeaderMap headers;
    headers["Connection"] = "close";
    headers["Content-Range"] = "bytes */" + std::to_string(size);
    ZLOG(lm::kDebug, "%s range start: %llu >= range size: %llu, send 416 to player.", tag_.c_str(),
         U(segment_request_.range_start), U(size));
    segment_cdn_.Retire();
    writer_.EndWithHead(416, std::move(headers), false);
    return true;
  }
  return WriteSegmentHead(size, true);
}

// The preload buffer goes first and holds the file from byte 0, so offset indexes it directly.
// With 300 bytes held, a read of 400 at offset 200 returns 100, and the next read at 300 goes on
// in pending_.
uint64_t GuruDashTask::ReadData(std::string* data, uint64_t offset, uint64_t want) {
  PreloadBuffer* buffer = BufferOf(segment_request_.path_key);
  if (buffer != nullptr && offset < buffer->data.size()) {
    const uint64_t n = std::min<uint64_t>(want, buffer->data.size() - offset);
    data->assign(buffer->data, static_cast<size_t>(offset), static_cast<size_t>(n));
    ZLOG(lm::kDebug, "%s send body by preload buffer, dash response offset: %llu, length: %llu", tag_.c_str(),
         U(offset), U(n));
    return n;
  }
  return ReadPending(data, offset, want);
}

void GuruDashTask::SendData() {
  // Body bytes must not go out before the head. Callers can therefore call this whenever new data
  // arrives.
  if (!writer_.has_player() || !writer_.head_sent()) return;
  SendPendingWith([this](std::string* d, uint64_t o, uint64_t w) { return ReadData(d, o, w); });
  SendCachedChunks();
}

int GuruDashTask::OnSegmentHead(const RangeHead& head) {
  ZLOG(lm::kError, "%s OnCDNHeader", tag_.c_str());
  if (segment_cdn_.peer() != nullptr) last_cdn_ip_ = segment_cdn_.peer()->GetIp();
  if (head.status_code != 200 && head.status_code != 206) return RelaySegmentError(head);
  // The headers of the first good answer are kept for the session, so later segments can be
  // answered from a preload or chunks without asking the CDN.
  if (segment_headers_.empty()) {
    TakeSegmentHeaders(head);
    segment_headers_["Connection"] = "close";
  }
  segment_size_ = head.file_size;
  if (SendHead(head.file_size)) return 0;
  OnSegmentError(kPeerWrongLength);
  return -1;
}

int GuruDashTask::OnSegmentBody(const RangeBody& body) {
  ZLOG(lm::kDebug, "%s OnCdnBody, dash recv offset:%llu, body size:%lld", tag_.c_str(), U(body.offset),
       static_cast<long long>(body.length));
  // A refused body ends the session through Close(-3), which retires the source that is delivering
  // it; the -1 tells that source to stop.
  if (!AcceptSegmentBody(body)) {
    Close(-3);
    return -1;
  }
  SendData();
  return 0;
}

void GuruDashTask::OnSegmentError(int code) {
  ZLOG(lm::kError, "%s OnCDNError:%d ", tag_.c_str(), code);
  // The cause is worked out while the failed source is still in place, since Retire follows.
  const int cause = SegmentFailureCause(code);
  segment_cdn_.Retire();
  if (ScheduleRetry("dash")) return;
  ZLOG(lm::kDebug, "%s dash request retry count: %u > limit: %u, close responder", tag_.c_str(),
       retry_count_, RetryLimit());
  proxy_->RecordException();
  writer_.StopTimers();
  if (writer_.has_player()) writer_.EndWithSourceFailure(cause);
  segment_open_ = false;
  Close(-4);
}

void GuruDashTask::OnSegmentFinish() {
  ZLOG(lm::kInfo, "%s dash responder done.", tag_.c_str());
  // This has to be cleared before Close(0), which returns early while a segment request still
  // counts as running.
  segment_open_ = false;
  pending_.clear();
  segment_cdn_.Retire();
  state_ = kIdle;
  Close(0);
}

void GuruDashTask::OnSegmentResponderError(int code) {
  ZLOG(lm::kError, "%s dash responder error: %d", tag_.c_str(), code);
  if (chunk_task_) {
    ZLOG(lm::kDebug, "%s close chunk task.", tag_.c_str());
    // The chunk task is closed but kept, so a player that comes back within abort_keep_time finds
    // it in the Closed state and DispatchDashRequest reopens it.
    chunk_task_->Close();
    StopSpeedCheck();
  }
  segment_open_ = false;
  pending_.clear();
  segment_cdn_.Retire();
  state_ = kIdle;
  Close(-16);
}

// ---------------------------------------------------------------------------
// Preload

void GuruDashTask::AfterMpdServed() {
  // On the first manifest this session takes the video side, unless its type is already set, and
  // preloads for it. The first audio representation's initialization file is then passed to the
  // proxy as a request for another session of the same manifest. A later manifest answer only
  // continues the preloads already begun.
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
  // Files already played count too while their buffers remain. Holding exactly preload_max_cache
  // bytes still allows one more preload, and a negative limit counts as 0.
  uint64_t held = 0;
  for (const auto& [path, buffer] : preload_buffers_) held += buffer.data.size();
  if (held > static_cast<uint64_t>(std::max(config_->preload_max_cache, 0))) {
    ZLOG(lm::kInfo, "preloaded_length :%u > preload max cache: %u, discard preload",
         static_cast<unsigned>(held), static_cast<unsigned>(config_->preload_max_cache));
    return false;
  }
  return true;
}

std::string GuruDashTask::BuildSegmentUrl(const std::string& tmpl, const std::string& id,
                                          int64_t number) const {
  // Against the manifest's URL after redirects, as the rewritten manifest's
  // segment URLs are.
  std::string url = ResolveDashTemplate(parser_.url_, tmpl);
  if (url.empty()) return std::string();
  const size_t rid = url.find("$RepresentationID$");
  // 18 and 8 are the lengths of the two placeholders. "v/$RepresentationID$/$Number$.m4s" with id
  // "hd" and number 4 ends in "v/hd/4.m4s". A negative number asks for an initialization file and
  // leaves $Number$ alone. A template without the plain placeholder gives an empty URL, which
  // callers treat as an error.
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
  // The first representation of the session's media type is taken; bandwidth is not compared.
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
  // Count 0 is the initialization file and count n the n-th media segment. split_count acts as the
  // last segment number: with start_number 5 and split_count 10, counts 1 to 6 give numbers 5 to
  // 10, and count 7 stops the preload.
  if (preload_count_ == 0) {
    url = BuildSegmentUrl(rep->initialization, rep->id, -1);
  } else if (static_cast<int64_t>(preload_count_) <=
             static_cast<int64_t>(rep->split_count) - rep->start_number + 1) {
    url = BuildSegmentUrl(rep->media, rep->id,
                          static_cast<int64_t>(rep->start_number) + preload_count_ - 1);
  } else {
    ZLOG(lm::kDebug, "%s preload_count %d > split_count: %d", tag_.c_str(), static_cast<int>(preload_count_),
         static_cast<int>(static_cast<int64_t>(rep->split_count) - rep->start_number + 1));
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
    // A partly loaded file is resumed: with 300 of 500 bytes held, the request starts at 300. A
    // size of 0 means that no head has arrived yet.
    start = buffer->data.size();
    if (buffer->size != 0 && start >= buffer->size) {
      ZLOG(lm::kDebug, "%s preload buffer already downloaded, fid: %s, file size: %llu, downloaded size: %llu",
           tag_.c_str(), lm::UrlForLog(rel_path).c_str(), U(buffer->size), U(start));
      return;
    }
  }
  HeaderMap headers = segment_request_.headers;
  headers.erase("Range");
  // StopPreload works on preload_rel_path_, so it has to run before the new path is stored there.
  StopPreload();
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
  // Counted only after the source took the request; PreloadNext derives the next file from this
  // number.
  ++preload_count_;
  state_ = kPreload;
  running_ = 1;
  // With preload_open_chunk the peers start on the preload, before any player request.
  OpenChunkTask();
}

int GuruDashTask::OnPreloadHead(const RangeHead& head) {
  ZLOG(lm::kError, "%s OnCDNHeader", tag_.c_str());
  PreloadBuffer* buffer = BufferOf(preload_rel_path_);
  if (buffer == nullptr) return -1;
  const uint64_t cap = static_cast<uint64_t>(std::max(config_->preload_max_cache, 0));
  if ((head.status_code != 200 && head.status_code != 206) || head.file_size == 0 ||
      head.file_size > cap) {
    // Not preloaded: an error answer, an unknown size or a file above the cap.
    ZLOG(lm::kInfo, "%s preload of %s dropped, status %d, size %llu (cap %llu)", tag_.c_str(),
         lm::UrlForLog(preload_rel_path_).c_str(), head.status_code, U(head.file_size), U(cap));
    const bool serving = segment_open_ && segment_request_.path_key == preload_rel_path_;
    preload_buffers_.erase(preload_rel_path_);
    preload_cdn_.Retire();
    // A player may be waiting for this very file and then gets it from the CDN. Otherwise the
    // session has nothing left to do and closes.
    if (serving) {
      RequestCdn();
    } else {
      Close(0);
    }
    return -1;
  }
  if (segment_headers_.empty()) {
    TakeSegmentHeaders(head);
    segment_headers_["Connection"] = "close";
  }
  // A resumed preload keeps the size of its first answer.
  if (buffer->size == 0) buffer->size = head.file_size;
  if (segment_open_ && segment_request_.path_key == preload_rel_path_) {
    segment_size_ = buffer->size;
    SendHead(buffer->size);
  }
  return 0;
}

int GuruDashTask::OnPreloadBody(const RangeBody& body) {
  ZLOG(lm::kDebug, "%s OnCdnBody, dash recv offset:%llu, body size:%lld", tag_.c_str(), U(body.offset),
       static_cast<long long>(body.length));
  PreloadBuffer* buffer = BufferOf(preload_rel_path_);
  if (buffer == nullptr) return -1;
  const uint64_t have = buffer->data.size();
  const uint64_t end = body.offset + body.length;
  // A gap before the new bytes or bytes past the announced size would spoil the buffer, so the
  // preload ends there.
  if (body.offset > have || end > buffer->size) {
    StopPreload();
    return -1;
  }
  // Only the part not yet held is appended. With 300 bytes held, a block of 100 at offset 250 ends
  // at 350, so its first 50 bytes are skipped and 50 are added.
  if (end > have) buffer->data.append(body.data + (have - body.offset), end - have);
  cycle_.AddDownloadBytes(static_cast<uint32_t>(body.length), body.peer_type, body.ip_family);
  if (segment_open_ && segment_request_.path_key == preload_rel_path_) SendData();
  return 0;
}

void GuruDashTask::OnPreloadDone() {
  ZLOG(lm::kError, "%s OnCDNDone", tag_.c_str());
  PreloadBuffer* buffer = BufferOf(preload_rel_path_);
  if (buffer != nullptr) buffer->running = false;
  preload_cdn_.Retire();
  // While a player request is open no further preload is started. Otherwise the session closes
  // normally and PreloadNext revives it, file after file, until a limit or the last segment is
  // reached.
  if (segment_open_) {
    if (segment_request_.path_key == preload_rel_path_) SendData();
    return;
  }
  Close(0);
  PreloadNext();
}

void GuruDashTask::StopPreload() {
  if (!preload_cdn_.has_peer()) return;
  preload_cdn_.Retire();
  PreloadBuffer* buffer = BufferOf(preload_rel_path_);
  // The flag is cleared before RequestCdn, so the buffer no longer looks as if it were still
  // filling. The bytes received so far stay usable.
  if (buffer != nullptr) buffer->running = false;
  // A segment answer that waited for these bytes takes the rest from the CDN.
  if (segment_open_ && segment_request_.path_key == preload_rel_path_) RequestCdn();
}

void GuruDashTask::OnPreloadError(int /*code*/) {
  ZLOG(lm::kDebug, "%s preload cdn not retry", tag_.c_str());
  PreloadBuffer* buffer = BufferOf(preload_rel_path_);
  if (buffer != nullptr) buffer->running = false;
  preload_cdn_.Retire();
  // The open request continues on the CDN after the bytes it already got. When a request for
  // another file is open, nothing is closed here, because that request ends the session itself.
  if (segment_open_ && segment_request_.path_key == preload_rel_path_) return RequestCdn();
  if (!segment_open_) Close(0);
}

}  // namespace zq
