/*
 * Runs the common part of an HLS or DASH session: it answers the playlist through
 * playlist_responder_ and the current segment through writer_. Segment bytes come over
 * segment_cdn_ into pending_ or from chunk_task_ into chunk_cache_, and response_offset_ marks the
 * player's next byte. ChunkSourceAllowed decides whether the chunk source may open; when it fails
 * or is too slow, FetchSegment takes over. HandOffRunningSegment detaches an unfinished answer so
 * that the session can take another segment. Timers drive retries, speed checks, idle closing,
 * status reports and the deletion of the session.
 */
#include "quendix/src/core/proxy/guru/segment_session.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "quendix/netlib/base/time_utils.h"
#include "quendix/netlib/http/http_responder.h"
#include "quendix/netlib/log/logger.h"
#include "quendix/netlib/log/url_for_log.h"
#include "quendix/src/core/base/context.h"
#include "quendix/src/core/base/range_body.h"
#include "quendix/src/core/base/url_utils.h"
#include "quendix/src/core/http/http_peer.h"
#include "quendix/src/core/http/range_head.h"
#include "quendix/src/core/proxy/guru/chunk_generation.h"
#include "quendix/src/core/proxy/guru/running_segment.h"
#include "quendix/src/core/proxy/http_status.h"
#include "quendix/src/core/proxy/origin_redirect.h"
#include "quendix/src/core/proxy/play/play_numbers.h"
#include "quendix/src/core/proxy/proxy_manager.h"
#include "quendix/src/core/proxy/snapshot.h"
#include "quendix/src/core/proxy/snapshot_manager.h"
#include "quendix/src/core/proxy/task_factory.h"
#include "quendix/src/core/proxy/task_peer_args.h"
#include "quendix/src/core/stats/stats_peer_stats.h"
#include "quendix/src/core/swarm/chunk_task.h"

namespace zq {

namespace {

using play::Pos;
using play::U;

constexpr uint64_t kSessionSendPiece = 64 * 1024;

bool IsLoopbackHost(const std::string& host) {
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]" ||
         host.compare(0, 4, "127.") == 0;
}

}  // namespace

// Gives the request's Origin value whole, scheme and port included, ready to be echoed. An empty
// string means no match, and WriteSegmentHead then leaves the CORS header out.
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
  // An Origin value is only scheme, host and port, so anything with a path is turned down.
  if (host.find('/') != std::string::npos) return std::string();
  // An IPv6 host has colons of its own and must be cut at the bracket: "[::1]:8080" gives "[::1]",
  // while "localhost:3000" is cut at the colon and gives "localhost".
  if (!host.empty() && host[0] == '[') {
    host = host.substr(0, host.find(']') == std::string::npos ? host.size() : host.find(']') + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  return IsLoopbackHost(host) ? origin : std::string();
}

// The chunk cache keeps a reference to tag_ and a pointer to cycle_, and is given texts_.unit, so
// these members must be declared ahead of it in the class. The CDN source, the writer and the
// timers all call back through this, which is why the destructor stops them.
SegmentSession::SegmentSession(TaskKind kind, const TaskArgs& args, std::string tag,
                               const SessionTexts& texts)
    : ProxyTask(kind, args.task_id, args.context, args.proxy, args.session_id),
      tag_(std::move(tag)),
      cycle_(args.context, tag_, false),
      texts_(texts),
      chunk_cache_(tag_, &cycle_, texts.unit),
      segment_cdn_(tag_, args.context,
                   CdnSource::Callbacks{[this](const RangeHead& h) { return OnSegmentHead(h); },
                                        [this](const RangeBody& b) { return OnSegmentBody(b); },
                                        [this] { OnSegmentDone(); },
                                        [this](int code) { OnSegmentError(code); }}),
      writer_(tag_, args.context->event_base_,
              PlayerWriter::Callbacks{[this] { OnWriterTurn(); }, [this] { OnWriterTurn(); },
                                      [] { return false; }, [this](bool) { OnSegmentFinish(); },
                                      [this](int code) { OnSegmentResponderError(code); }}) {
  event_base* base = context_->event_base_;
  delete_timer_.Init(base, [this] { DeleteSelf(); });
  retry_timer_.Init(base, [this] { OnRetry(); });
  chunk_request_timer_.Init(base, [this] { RequestNextChunks(); });
  speed_timer_.Init(base, [this] { CheckChunkSpeed(); });
  chunk_idle_timer_.Init(base, [this] { OnChunkIdle(); });
  chunk_disable_timer_.Init(base, [this] { ResetChunkCounts(); });
  dead_chunk_tasks_.Init(base);
  status_timer_.Init(base, [this] { ReportStatus(); });
  // The same bound limits pending_ in SendPendingWith, so a slow player costs at most about two
  // bounds: one queued on the connection and one held here.
  writer_.set_bound(kSegmentBound);
}

// Timers stop first, since their callbacks use the members taken down below. The chunk generation
// moves on before Close, as in DropChunkTask, so that the closing source is no longer the current
// one.
SegmentSession::~SegmentSession() {
  delete_timer_.Stop();
  retry_timer_.Stop();
  chunk_request_timer_.Stop();
  speed_timer_.Stop();
  chunk_idle_timer_.Stop();
  chunk_disable_timer_.Stop();
  status_timer_.Stop();
  ++chunk_generation_;
  if (chunk_task_) chunk_task_->Close();
  chunk_task_.reset();
  dead_chunk_tasks_.Clear();
  ClosePlaylistResponder();
  writer_.StopTimers();
  // An ended answer (a short error among them) still goes out.
  writer_.CloseOrLetFinish();
  ZLOG(lm::kInfo, "%s DELETE", tag_.c_str());
}

std::string SegmentSession::SegmentForLog() const {
  return "'" + lm::UrlForLog(segment_request_.target) + "'";
}

// An open range is stored as a negative range_end and becomes the largest offset here, so callers
// can compare against it without a special case.
uint64_t SegmentSession::RangeEnd() const {
  return segment_request_.range_end < 0 ? UINT64_MAX : static_cast<uint64_t>(segment_request_.range_end);
}

// ---------------------------------------------------------------------------
// Playlist

void SegmentSession::AttachPlaylistResponder(http::Responder* responder) {
  // Replaces the pointer without closing a responder attached before; ClosePlaylistResponder has
  // to deal with that one first.
  playlist_responder_ = responder;
  playlist_responder_->SetFinishCallback([this] { OnPlaylistResponderFinish(); });
  playlist_responder_->SetErrorCallback([this](int code) { OnPlaylistResponderError(code); });
}

// Returns the result of Request, so a read that could not start is left to the caller to handle.
// The flags belong to the peer of this one read, hence they are set between Prepare and Request.
int SegmentSession::FetchPlaylistFrom(CdnSource* cdn, const http::Request& request) {
  cdn->Retire();
  cdn->Prepare(request.target, http_config(), request.headers);
  HttpPeer* peer = cdn->mutable_peer();
  peer->report_always_ = true;
  peer->expect_partial_ = false;
  // A coded playlist is passed on whole, as the origin sent it, never parsed.
  peer->takes_coded_answers_ = true;
  return cdn->Request(0, UINT64_MAX);
}

// The playlist is sent whole even when a range was asked for. With 500 bytes a range request gets
// 206 and "bytes 0-499/500". An empty playlist gets 200, because n - 1 would wrap and no byte
// range describes it.
int SegmentSession::PlaylistStatus(const http::Request& request, uint64_t n, HeaderMap* headers) {
  (*headers)["Content-Length"] = std::to_string(n);
  if (request.has_range && n > 0) {
    (*headers)["Content-Range"] = "bytes 0-" + std::to_string(n - 1) + "/" + std::to_string(n);
    return 206;
  }
  // The headers may still carry the range of another answer, which would contradict a 200.
  headers->erase("Content-Range");
  return 200;
}

void SegmentSession::AnswerPlaylist(int status, HeaderMap headers, const std::string& body,
                                    uint64_t counted) {
  // The bytes are counted even when the player has gone, and counted is the caller's figure, not
  // body.size().
  cycle_.AddSendBytes(counted);
  if (playlist_responder_ == nullptr) return;
  // The body follows only a head that was accepted, but End is called in either case so that the
  // answer does not stay open.
  if (playlist_responder_->WriteHead(status, std::move(headers)) == 0 && !body.empty()) {
    playlist_responder_->Write(body);
  }
  playlist_responder_->End();
}

void SegmentSession::SendPlaylistToOrigin(const std::string& origin) {
  // A player that has seen nothing gets a status, not a closed connection.
  if (playlist_responder_ != nullptr && playlist_responder_->state() == http::Responder::kFresh) {
    ZLOG(lm::kError, "%s playlist not fetched, return 302 to player.", tag_.c_str());
    WriteOriginRedirect(playlist_responder_, origin, OriginRedirectFields());
  }
  ClosePlaylistResponder();
}

void SegmentSession::SendLargePlaylistToOrigin(const http::Request& asked, const std::string& origin,
                                               const HeaderMap& extra) {
  if (playlist_responder_ == nullptr) return;
  if (asked.target.compare(0, 8, "https://") == 0) proxy_->tls_directories()->Remember(asked.path);
  OriginRedirectFields fields;
  fields.zero_length = false;
  HeaderMap headers = OriginRedirectHeaders(origin, fields);
  // Fields in extra replace redirect fields of the same name, because they are written last.
  for (const auto& [name, value] : extra) headers[name] = value;
  playlist_responder_->WriteHead(kStatusFound, std::move(headers));
  playlist_responder_->End();
}

void SegmentSession::ClosePlaylistResponder() {
  if (playlist_responder_ == nullptr) return;
  http::Responder* r = playlist_responder_;
  // The pointer and both callbacks are cleared before Close, so that closing can't lead back into
  // the session and a second call finds nothing to do.
  playlist_responder_ = nullptr;
  r->SetFinishCallback(nullptr);
  r->SetErrorCallback(nullptr);
  r->Close(true);
}

uint32_t SegmentSession::RetryLimit() const {
  // A negative limit means no retries; cast directly, -1 would allow 4294967295 of them.
  return static_cast<uint32_t>(std::max(rules().retry_limit, 0));
}

bool SegmentSession::ScheduleRetry(const char* what) {
  // With a limit of 3, three calls start the timer and return true. The fourth returns false with
  // no timer running, and the caller must give up. OnSegmentDone sets the count back to 0, so only
  // failures without a finished segment read in between add up.
  ++retry_count_;
  const SessionRules r = rules();
  const uint32_t limit = static_cast<uint32_t>(std::max(r.retry_limit, 0));
  if (retry_count_ > limit) return false;
  ZLOG(lm::kDebug, "%s will retry %s request, retry count: %u, limit: %u, delay: %u", tag_.c_str(), what,
       retry_count_, limit, static_cast<unsigned>(Pos(r.retry_delay_ms)));
  retry_timer_.Start(Pos(r.retry_delay_ms));
  return true;
}

// ---------------------------------------------------------------------------
// Segments

void SegmentSession::HandOffRunningSegment() {
  // The writer's timers would otherwise call back into the session about an answer it is giving
  // away.
  writer_.StopTimers();
  const SessionRules r = rules();
  // A player that opens the next segment while it still reads this one
  // (ffmpeg does) must get this one whole: the rest runs on by itself.
  RunningSegment::Rest rest;
  rest.url = segment_request_.target;
  rest.headers = segment_request_.headers;
  rest.http = http_config();
  rest.offset = response_offset_;
  rest.last = RangeEnd();
  rest.total = segment_total_;
  // The held bytes move along with their offset, so the detached answer can send them before it
  // asks the CDN for more.
  rest.pending = std::move(pending_);
  rest.pending_offset = pending_offset_;
  rest.bound = kSegmentBound;
  rest.retries = std::max(r.retry_limit, 0);
  rest.retry_delay_ms = Pos(r.retry_delay_ms);
  const char* unit = texts_.unit;
  // HandOff accepts only an answer whose head is out and which has bytes left. If it declines, the
  // writer still has the responder and the branches below settle it.
  if (RunningSegment::HandOff(tag_, context_, proxy_->detached_answers(), &writer_, std::move(rest))) {
    ZLOG(lm::kDebug, "%s last %s request not finish yet, it runs on.", tag_.c_str(), unit);
  } else if (writer_.has_player() && !writer_.head_sent()) {
    // Not a byte went out and the player still waits for this answer: a
    // download serves it from the origin's content.
    ZLOG(lm::kInfo, "%s last %s request had no head yet, a download serves it.", tag_.c_str(), unit);
    // Release comes first, so that the download task is the only one to use the responder. The
    // task gets its own copy of the request.
    http::Responder* waiting = writer_.Release();
    proxy_->CreateDownloadTask(http::Request(segment_request_), waiting);
  } else if (writer_.CloseOrLetFinish()) {
    ZLOG(lm::kDebug, "%s last %s request answered, its queued bytes go on.", tag_.c_str(), unit);
  } else {
    ZLOG(lm::kWarn, "%s last %s request went away, close.", tag_.c_str(), unit);
  }
  // The session's CDN read ends in each of these cases; a detached answer opens its own. With
  // segment_open_ false a late RequestSegmentCdn does nothing.
  segment_cdn_.Retire();
  segment_open_ = false;
}

void SegmentSession::TakeSegmentHeaders(const RangeHead& head) {
  segment_headers_["Access-Control-Allow-Headers"] = "Range";
  segment_headers_["Access-Control-Allow-Methods"] = "GET, OPTIONS";
  segment_headers_["Access-Control-Expose-Headers"] = "Content-Range";
  // Only these two fields are taken from the origin. Length and range depend on what the player
  // asked for, and WriteSegmentHead fills them in.
  for (const char* name : {"Content-Type", "Accept-Ranges"}) {
    auto it = head.headers.find(name);
    if (it != head.headers.end()) segment_headers_[name] = it->second;
  }
}

int SegmentSession::RelaySegmentError(const RangeHead& head) {
  ZLOG(lm::kError, "%s %s status code: %u", tag_.c_str(), texts_.unit,
       static_cast<unsigned>(head.status_code));
  // Edited on a copy, as head is const. Length, range and transfer coding describe the origin's
  // body, which is not passed on, and would make the player wait for bytes that don't come.
  HeaderMap headers = head.headers;
  headers.erase("Content-Range");
  headers.erase("Content-Length");
  headers.erase("Transfer-Encoding");
  headers["Connection"] = "close";
  segment_cdn_.Retire();
  if (writer_.has_player()) writer_.EndWithError(head.status_code, std::move(headers));
  // A negative result tells the CDN source to stop, after it has been retired here.
  return -1;
}

int SegmentSession::SegmentFailureCause(int code) const {
  const HttpPeer* peer = segment_cdn_.peer();
  // The general client error gives way to the peer's more exact code when one is recorded. Other
  // codes, a missing peer or a cec of 0 leave the given code as it is.
  if (code != kPeerClientError || peer == nullptr || peer->range_report_.cec == 0) return code;
  return peer->range_report_.cec;
}

// Writes the head once the file size is known, or with total 0 when it is not. True also covers
// the cases with nothing to write: no player, or a head already sent. False means that the asked
// range can't be served and nothing was written, so the caller has to end the answer.
bool SegmentSession::WriteSegmentHead(uint64_t total, bool cors) {
  if (!writer_.has_player() || writer_.head_sent()) return true;
  const uint64_t start = segment_request_.range_start;
  uint64_t end = RangeEnd();
  // Without a size no Content-Range can be formed. A range from 0 with an open end still passes,
  // since it is the whole file and can go out as a plain 200.
  if (total == 0 && segment_request_.has_range && (start != 0 || end != UINT64_MAX)) {
    ZLOG(lm::kError, "%s %s answer without a size cannot serve range %llu-%llu", tag_.c_str(),
         texts_.unit, U(start), U(end));
    return false;
  }
  // Offsets count from 0, so in a file of 1000 bytes a start of 1000 is already past the end.
  if (total != 0 && start >= total) {
    ZLOG(lm::kError, "%s %s answer of %llu bytes cannot serve range %llu-%llu", tag_.c_str(),
         texts_.unit, U(total), U(start), U(end));
    return false;
  }
  segment_total_ = total;
  // For 1000 bytes a request of 500-5000, or 500 with an open end, becomes 500-999 with a length
  // of 500. The result is stored in the request because RangeEnd() must give the true last byte to
  // the later sends and fetches.
  if (total != 0 && end >= total) {
    end = total - 1;
    segment_request_.range_end = static_cast<int64_t>(end);
  }
  int status = 200;
  // A range request of unknown size falls through to the 200 below, without a length.
  if (segment_request_.has_range && total != 0) {
    status = 206;
    segment_headers_["Content-Range"] =
        "bytes " + std::to_string(start) + "-" + std::to_string(end) + "/" + std::to_string(total);
    segment_headers_["Content-Length"] = std::to_string(end - start + 1);
  } else {
    segment_headers_.erase("Content-Range");
    if (total != 0) {
      segment_headers_["Content-Length"] = std::to_string(total);
    } else {
      segment_headers_.erase("Content-Length");
    }
  }
  segment_headers_.erase("Transfer-Encoding");
  // The copy keeps the allowed origin of this request out of segment_headers_, which outlives this
  // answer.
  HeaderMap headers = segment_headers_;
  if (cors) {
    const std::string origin = AllowedCorsOrigin(segment_request_.headers);
    if (!origin.empty()) headers["Access-Control-Allow-Origin"] = origin;
  }
  ZLOG(lm::kDebug, "%s send head, status code: %d", tag_.c_str(), status);
  // Without a size the answer ends where the origin's body ends: chunks let
  // the player tell that end from a cut (a closed connection without the
  // last chunk); an HTTP/1.0 player only has the close.
  writer_.WriteHead(status, headers, total == 0 && segment_request_.takes_chunked);
  return true;
}

// Takes CDN bytes only when they join on to what is held. Others are counted as waste instead of
// download, the read is retired and the caller gets false.
bool SegmentSession::AcceptSegmentBody(const RangeBody& body) {
  const uint64_t expected = pending_offset_ + pending_.size();
  if (body.offset != expected) {
    cycle_.AddWasteBytes(static_cast<uint32_t>(body.length), body.peer_type);
    ZLOG(lm::kError, "%s expect %s response offset: %llu, got: %llu, waste bytes: %llu", tag_.c_str(),
         texts_.unit, U(expected), U(body.offset), U(body.length));
    segment_cdn_.Retire();
    return false;
  }
  cycle_.AddDownloadBytes(static_cast<uint32_t>(body.length), body.peer_type, body.ip_family);
  period_cdn_bytes_ += body.length;
  pending_.append(body.data, body.length);
  return true;
}

// Feeds the writer from pending_. An offset outside the held bytes gives 0, which is also the
// result for an empty pending_. A read near the end returns fewer bytes than wanted.
uint64_t SegmentSession::ReadPending(std::string* data, uint64_t offset, uint64_t want) {
  if (offset < pending_offset_ || offset >= pending_offset_ + pending_.size()) return 0;
  const uint64_t at = offset - pending_offset_;
  const uint64_t n = std::min<uint64_t>(want, pending_.size() - at);
  data->assign(pending_, static_cast<size_t>(at), static_cast<size_t>(n));
  ZLOG(lm::kDebug, "%s send body, %s response offset: %llu, length: %zu", tag_.c_str(), texts_.unit, U(offset),
       static_cast<size_t>(n));
  return n;
}

// The caller supplies the read function, so a session can send from something besides pending_.
// Whatever the source, the bytes sent are measured by how far response_offset_ moved.
void SegmentSession::SendPendingWith(
    const std::function<uint64_t(std::string*, uint64_t, uint64_t)>& read) {
  if (!writer_.has_player() || !writer_.head_sent()) return;
  const uint64_t before = response_offset_;
  writer_.Send(&response_offset_, RangeEnd(), kSessionSendPiece, true, read);
  cycle_.AddSendBytes(response_offset_ - before);
  if (response_offset_ > pending_offset_) {
    // With pending_offset_ 1000 and 300 bytes held, a player at 1200 frees 200 bytes. A player at
    // 1500, fed from elsewhere, frees all 300 and pending_offset_ becomes 1300; the minimum keeps
    // the erase within what is held.
    const uint64_t used = std::min<uint64_t>(response_offset_ - pending_offset_, pending_.size());
    pending_.erase(0, static_cast<size_t>(used));
    pending_offset_ += used;
  }
  // The CDN read waits while a lagging player holds the bound.
  segment_cdn_.UpdatePause(pending_.size() >= kSegmentBound, pending_.size(), kSegmentBound);
}

// Asks the CDN for everything from the first byte not yet held up to the end of the range. A retry
// therefore goes on where the failed read stopped.
void SegmentSession::RequestSegmentCdn() {
  if (!segment_open_) return;
  const uint64_t next = pending_offset_ + pending_.size();
  // With an open end RangeEnd() is the largest offset, so this test stops only requests with a
  // known last byte.
  if (next > RangeEnd()) {
    ZLOG(lm::kWarn, "%s %s response offset: %llu > %s request range end: %llu, skip http request.",
         tag_.c_str(), texts_.unit, U(next), texts_.unit, U(RangeEnd()));
    return;
  }
  HeaderMap headers = segment_request_.headers;
  // Removed from a copy, as the range now asked for starts at next and is given to Request below.
  headers.erase("Range");
  segment_cdn_.Retire();
  segment_cdn_.Prepare(segment_request_.target, http_config(), headers);
  segment_cdn_.mutable_peer()->expect_partial_ = false;
  ++cdn_requests_;
  const int rc = segment_cdn_.Request(next, RangeEnd());
  // A request that fails at once takes the same path as one that fails later.
  if (rc != 0) OnSegmentError(rc);
}

void SegmentSession::OnSegmentDone() {
  if (texts_.cdn_done != nullptr) ZLOG(lm::kError, "%s %s", tag_.c_str(), texts_.cdn_done);
  if (segment_cdn_.peer() != nullptr) {
    // Read before Retire, while the peer is still there. ChunkSourceAllowed and CheckChunkSpeed
    // measure the chunk source against this figure.
    recent_cdn_speed_ = segment_cdn_.peer()->GetSpeed();
    ZLOG(lm::kDebug, "%s Update recent cdn speed: %llu.", tag_.c_str(), U(recent_cdn_speed_));
  }
  retry_count_ = 0;
  segment_cdn_.Retire();
  // Sent without a size, the answer ends with the origin's body: its last
  // byte is the last one received.
  const bool unsized = segment_open_ && segment_total_ == 0 && writer_.head_out() && RangeEnd() == UINT64_MAX;
  const uint64_t received_end = pending_offset_ + pending_.size();
  // A body of 5000 bytes from offset 0 sets the last byte to 4999, and SendPending can then finish
  // the answer. If nothing came, there is no last byte to record.
  if (unsized && received_end > segment_request_.range_start) {
    segment_request_.range_end = static_cast<int64_t>(received_end - 1);
  }
  SendPending();
  // Every byte went out before the end was known: nothing more to send ends it.
  if (unsized && response_offset_ == received_end) writer_.EndAfterLastByte();
}

// ---------------------------------------------------------------------------
// Chunk source

bool SegmentSession::ChunkSourceAllowed() {
  // A threshold of 0 switches its check off. With open_threshold 3 the first three segments are
  // refused and the fourth may open the source.
  const SessionRules r = rules();
  if (r.open_threshold != 0 && segment_request_count_ <= static_cast<uint32_t>(std::max(r.open_threshold, 0))) {
    ZLOG(lm::kInfo, "%s %s request count: %u <= threshold: %u, do not open chunk task.", tag_.c_str(),
         texts_.unit, segment_request_count_, static_cast<uint32_t>(r.open_threshold));
    return false;
  }
  bool disabled = false;
  if (r.error_threshold != 0 && chunk_error_count_ >= static_cast<uint32_t>(std::max(r.error_threshold, 0))) {
    ZLOG(lm::kDebug, "%s chunk error count: %u >= threshold: %u, do not open chunk task. disable interval: %llu",
         tag_.c_str(), chunk_error_count_, static_cast<uint32_t>(r.error_threshold),
         U(Pos(r.disable_interval_ms)));
    disabled = true;
  } else if (r.slow_threshold != 0 &&
             chunk_slow_count_ >= static_cast<uint32_t>(std::max(r.slow_threshold, 0))) {
    ZLOG(lm::kDebug, "%s chunk slow count: %u >= threshold: %u, do not open chunk task. disable interval: %llu",
         tag_.c_str(), chunk_slow_count_, static_cast<uint32_t>(r.slow_threshold),
         U(Pos(r.disable_interval_ms)));
    disabled = true;
  }
  if (disabled) {
    // Started once and not pushed back by further refusals. When it fires, ResetChunkCounts clears
    // both counts and the source may be tried again.
    if (!chunk_disable_timer_.IsActive()) chunk_disable_timer_.Start(Pos(r.disable_interval_ms));
    return false;
  }
  // A CDN that was slow on its last finished read is taken as a sign that the source should stay
  // closed.
  if (r.access_min_speed != 0 && recent_cdn_speed_ < Pos(r.access_min_speed)) {
    ZLOG(lm::kDebug, "%s recent cdn speed: %llu < threshold: %llu, do not open chunk task.", tag_.c_str(),
         U(recent_cdn_speed_), U(Pos(r.access_min_speed)));
    return false;
  }
  return true;
}

// Creates the source, sets its mode and callbacks, and only then opens it, since opening may
// already report. chunk_task_ can be empty on return, so the caller must check it before use.
void SegmentSession::OpenChunkSource(int32_t tracker_mode, const std::string& domain_url,
                                     const std::string& url, StatsPeerStats* peer_stats) {
  const PeerSourceArgs args =
      TaskPeerArgs(context_, tag_, &cycle_, rules().chunk_task_mode, PeerModeTable::kChunkOnly,
                   UrlUtils::GetDomain(domain_url), peer_sources());
  if (context_->peer_source_factory_) chunk_task_ = context_->peer_source_factory_->CreateChunkTask(args);
  if (!chunk_task_) return;  // no source of this mode: the CDN serves
  ChunkTask& t = *chunk_task_;
  t.tracker_mode_ = tracker_mode;
  t.peer_stats_ = peer_stats;
  t.ordered_delivery_ = true;
  WireChunkGeneration(&t, this, &chunk_generation_, &SegmentSession::OnChunkReady,
                      &SegmentSession::OnChunkBody, &SegmentSession::OnChunkEmpty,
                      &SegmentSession::OnChunkError);
  const int32_t rc = t.Open(url, 0, 0);
  // This drops the task that t refers to, so t must not be used afterwards.
  if (rc != 0) OnChunkError(rc);
}

void SegmentSession::StopSpeedCheck() {
  if (!speed_timer_.IsActive()) return;
  ZLOG(lm::kDebug, "%s stop check chunk speed. ", tag_.c_str());
  speed_timer_.Stop();
}

// The timer fires once for each Start; CheckChunkSpeed starts it again while the source is fast
// enough. An interval of 0 means no speed checks.
void SegmentSession::StartSpeedCheck() {
  const int32_t interval = rules().check_speed_interval_ms;
  if (interval == 0 || speed_timer_.IsActive()) return;
  ZLOG(lm::kDebug, "%s start check chunk speed with interval %u", tag_.c_str(),
       static_cast<uint32_t>(interval));
  speed_timer_.Start(Pos(interval));
}

// Ends the chunk source from any state; without a task it only stops the timers and clears the
// rounds. The generation moves on and the callbacks are removed before Close, so that the closing
// source can't report back into the session.
void SegmentSession::DropChunkTask() {
  if (chunk_task_) {
    ++chunk_generation_;
    chunk_task_->Unwire();
    chunk_task_->Close();
    // This may run inside the source's own callback: it goes on the next turn.
    dead_chunk_tasks_.Bury(std::move(chunk_task_));
  }
  chunk_idle_timer_.Stop();
  speed_check_rounds_ = 0;
  StopSpeedCheck();
}

void SegmentSession::RequestNextChunks() {
  // Chunks are asked for only while the CDN read is idle, so that the two sources don't fetch the
  // same bytes.
  if (!segment_cdn_.IsIdle() || !chunk_task_ || chunk_task_->status() != ChunkTask::Status::Ready) return;
  const uint64_t low = LowCache();
  const uint64_t cached = uint64_t{chunk_size_} * chunk_cache_.size();
  // Counts each cached chunk at full size. With chunks of 1000 and a low mark of 4000, four chunks
  // still let a request through and five don't.
  if (cached > low) {
    ZLOG(lm::kDebug, "%s cached chunk size: %llu (count: %zu) > config low cache: %u, skip chunk request.",
         tag_.c_str(), U(cached), chunk_cache_.size(), static_cast<uint32_t>(low));
    return;
  }
  // last_index() needs at least one chunk; without one there is no point to go on from.
  if (chunk_cache_.empty()) return;
  const uint64_t last = chunk_cache_.last_index();
  // Indexes start at 0, so with 10 chunks index 9 is the last and the source has nothing left to
  // give.
  if (chunk_count_ == last + 1) {
    ZLOG(lm::kDebug, "%s last chunk has finished, close chunk task.", tag_.c_str());
    DropChunkTask();
    return;
  }
  ZLOG(lm::kDebug, "%s total cache size is less than %u, try start new request.", tag_.c_str(),
       static_cast<uint32_t>(low));
  // Widened to 64 bits before multiplying, as 32 bits would overflow for content past 4 GiB.
  const uint64_t next = uint64_t{chunk_size_} * (last + 1);
  if (next >= ChunkRequestEnd()) return;
  StartSpeedCheck();
  RequestChunks(next);
}

int SegmentSession::OnChunkBody(uint32_t index, std::string& data) {
  ZLOG(lm::kDebug, "%s OnChunkBody, chunk index:%llu, body size:%llu", tag_.c_str(), U(index), U(data.size()));
  // Counted before the cache decides, so the snapshot's peer figures include chunks that are
  // dropped as waste. A dropped chunk is still not an error and returns 0.
  period_chunk_bytes_ += data.size();
  if (!chunk_cache_.Put(index, data, chunk_size_, chunk_count_)) return 0;
  OnChunksCached();
  return 0;
}

void SegmentSession::OnChunkEmpty() {
  ZLOG(lm::kDebug, "%s on chunk empty", tag_.c_str());
  // The zero delay moves the next request to a turn of the event loop, out of the source's own
  // callback. The speed check pauses because an idle source would look slow; RequestNextChunks
  // starts it again.
  chunk_request_timer_.Start(0);
  StopSpeedCheck();
}

void SegmentSession::OnChunkError(int code) {
  ++chunk_error_count_;
  ZLOG(lm::kError, "%s on chunk error: %d, error count: %u", tag_.c_str(), code, chunk_error_count_);
  DropChunkTask();
  ZLOG(lm::kDebug, "%s reset %s_request_count %u to %d.", tag_.c_str(), texts_.unit, segment_request_count_, 0);
  // Back to 0, so that the session must pass open_threshold anew before the source opens again.
  segment_request_count_ = 0;
  speed_check_rounds_ = 0;
  // The CDN steps in only for an open segment with bytes still to send, and not on top of a CDN
  // read already running.
  if (!segment_cdn_.IsIdle() || !segment_open_ || response_offset_ > RangeEnd()) return;
  ZLOG(lm::kInfo, "%s %s request %s not finish yet, try http.", tag_.c_str(), texts_.unit,
       SegmentForLog().c_str());
  FetchSegment();
}

// Compares the chunk source with a share of the last CDN speed and goes back to the CDN when it
// falls short. The timer is started again only on the path where the source is fast enough; every
// other return ends the checks.
void SegmentSession::CheckChunkSpeed() {
  if (!chunk_task_) {
    ZLOG(lm::kDebug, "%s %s", tag_.c_str(), texts_.no_source_stop);
    return;
  }
  if (!segment_open_ || response_offset_ > RangeEnd()) {
    ZLOG(lm::kDebug, "%s %s request '%s' (%llu-%llu) is finished, stop check chunk speed", tag_.c_str(),
         texts_.unit, lm::UrlForLog(segment_request_.target).c_str(), U(segment_request_.range_start),
         U(RangeEnd()));
    return;
  }
  const SessionRules r = rules();
  const double drs = static_cast<double>(chunk_task_->GetRecvSpeed());
  const double dss = static_cast<double>(chunk_task_->GetSendSpeed());
  const double rcs = static_cast<double>(recent_cdn_speed_);
  int32_t factor = r.recv_speed_factor;
  // The first begin_speed_immune rounds use their own factor, since a new source needs time to
  // pick up speed. DropChunkTask sets the rounds back to 0.
  if (speed_check_rounds_ < static_cast<uint32_t>(std::max(r.begin_speed_immune, 0))) {
    ++speed_check_rounds_;
    factor = r.begin_speed_factor;
  }
  // The factor is a percentage: a CDN speed of 2000000 and a factor of 50 require 1000000, before
  // the cap by max_speed.
  double required = rcs / 100.0 * factor;
  const double max = static_cast<double>(Pos(r.max_speed));
  if (required > max) {
    ZLOG(lm::kDebug, "%s rsf %.2f > %s %llu, set rsf = %s.", tag_.c_str(), required, r.max_speed_key,
         U(Pos(r.max_speed)), r.max_speed_key);
    required = max;
  }
  ZLOG(lm::kDebug, "%s recv speed factor %u, rcs:%.2f, drs:%.2f, dss:%.2f,", tag_.c_str(),
       static_cast<uint32_t>(factor), rcs, drs, dss);
  // Both marks must be met, so a slow CDN can't lower the demand below access_min_speed.
  if (drs >= required && drs >= static_cast<double>(Pos(r.access_min_speed))) {
    speed_timer_.Start(Pos(r.check_speed_interval_ms));
    return;
  }
  ++chunk_slow_count_;
  segment_request_count_ = 0;
  ZLOG(lm::kDebug, "%s chunk peer is slow, error count %u, slow count: %u, try switch to %s.", tag_.c_str(),
       chunk_error_count_, chunk_slow_count_, texts_.fallback);
  // The task goes first, so that FetchSegment finds no chunk source and its late data can't mix
  // in.
  DropChunkTask();
  FetchSegment();
  ZLOG(lm::kDebug, "%s stop check chunk speed. ", tag_.c_str());
}

// Idling counts neither as an error nor as slowness, so it does not bring ChunkSourceAllowed
// closer to a refusal.
void SegmentSession::OnChunkIdle() {
  ZLOG(lm::kDebug, "%s long time no request, close chunk.", tag_.c_str());
  DropChunkTask();
}

void SegmentSession::ResetChunkCounts() {
  if (chunk_error_count_ != 0) {
    ZLOG(lm::kDebug, "%s chunk error count: %u, reset it to %d.", tag_.c_str(), chunk_error_count_, 0);
    chunk_error_count_ = 0;
  }
  if (chunk_slow_count_ != 0) {
    ZLOG(lm::kDebug, "%s chunk slow count: %u, reset it to %d.", tag_.c_str(), chunk_slow_count_, 0);
    chunk_slow_count_ = 0;
  }
}

// ---------------------------------------------------------------------------
// Status

SessionFigures SegmentSession::Figures() const {
  // Percentages are guarded against an empty whole. With 600 bytes from the CDN and 400 from peers
  // the ratio is 40.
  SessionFigures f;
  f.cdn = cycle_.cdn_total();
  f.peer = cycle_.source2_total();
  f.waste = cycle_.waste_total(1);
  f.sent = cycle_.send_total();
  f.connect_ok = cycle_.connect_ok_total(1);
  f.connect_failed = cycle_.connect_fail_total(1);
  auto percent = [](double part, double whole) { return whole == 0 ? 0.0 : part * 100.0 / whole; };
  f.success = percent(f.connect_ok, static_cast<double>(f.connect_ok) + f.connect_failed);
  f.ratio = percent(static_cast<double>(f.peer), static_cast<double>(f.cdn + f.peer));
  f.waste1 = percent(static_cast<double>(f.waste), static_cast<double>(f.peer));
  // waste1 relates waste to all peer bytes, waste2 to the useful ones: 1000 peer bytes with 200
  // wasted give 20 and 25. The test keeps the unsigned difference from wrapping.
  f.waste2 = f.peer > f.waste ? percent(static_cast<double>(f.waste), static_cast<double>(f.peer - f.waste)) : 0.0;
  return f;
}

void SegmentSession::ReportStatus() {
  if (!has_config()) return;
  const SessionFigures f = Figures();
  const uint64_t cdn = f.cdn;
  const uint64_t peer = f.peer;
  const uint64_t waste = f.waste;
  const uint64_t sent = f.sent;
  const int ok = f.connect_ok;
  const int failed = f.connect_failed;
  int cdn_rate = 0;
  int peer_rate = 0;
  int send_rate = 0;
  cycle_.GetRates(&cdn_rate, nullptr, &peer_rate, &send_rate);
  const double success = f.success;
  const double ratio = f.ratio;
  const double waste1 = f.waste1;
  const double waste2 = f.waste2;
  const char* source = texts_.source;
  ZLOG(lm::kDebug,
       "%s DownBytes: %llu (cdn: %llu, %s: %llu), SendBytes: %llu, P2PRatio: %.2f%%, WasteBytes: %llu, "
       "WasteRatio: (%.2f%% %.2f%%)",
       tag_.c_str(), U(cdn + peer), U(cdn), source, U(peer), U(sent), ratio, U(waste), waste1, waste2);
  const SessionRules r = rules();
  // Without a snapshot interval the log line above is the whole report.
  if (r.snapshot_interval_ms == 0) return;
  UpdateSnapshot();
  if (!r.update_task_info) return;
  char text[4096];
  // snprintf cuts the text at the buffer size and still ends it with a zero byte.
  snprintf(text, sizeof(text),
           "== %s ==\nConnectSuccess: %.2f%% (%u/%u)\nConnectTime: (<=200: %d, <=500: %d, >500: "
           "%d)\nDownRate: (cdn: %u, %s: %u)\nDownBytes: %llu (cdn: %llu, %s: %llu)\nP2PRatio: "
           "%.2f%%\nWasteBytes: %llu\nWasteRatio: (%.2f%% %.2f%%)\nSendBytes: %llu\nSendRate: %u\n",
           texts_.title, success, static_cast<unsigned>(ok), static_cast<unsigned>(ok + failed),
           cycle_.connect_cost_total(3), cycle_.connect_cost_total(4), cycle_.connect_cost_total(5),
           static_cast<unsigned>(cdn_rate), source, static_cast<unsigned>(peer_rate), U(cdn + peer), U(cdn),
           source, U(peer), ratio, U(waste), waste1, waste2, U(sent), static_cast<unsigned>(send_rate));
  status_text_ = text;
  if (proxy_ != nullptr && proxy_->snapshot_manager() != nullptr) {
    proxy_->snapshot_manager()->SetInternalSnapshot(playlist_key(), status_text_);
  }
}

void SegmentSession::PublishSnapshot(const std::string& url, const std::string& key, int mode) {
  const uint64_t now = GetSteadyTimeMs();
  // Two calls within the same millisecond have no time between them to divide by. The counters
  // stay as they are and go into the next snapshot.
  if (now == last_snapshot_ms_) return;
  // Seconds since the last snapshot: 1000000 bytes in 500 ms give a speed of 2000000 a second. If
  // the clock did not move forward, 1 ms is used.
  const double t = static_cast<double>(now > last_snapshot_ms_ ? now - last_snapshot_ms_ : 1) / 1000.0;
  Snapshot snapshot;
  snapshot.down_cdn = period_cdn_bytes_;
  snapshot.down_peer = period_chunk_bytes_;
  snapshot.down_cdn_speed = static_cast<double>(period_cdn_bytes_) / t;
  snapshot.down_peer_speed = static_cast<double>(period_chunk_bytes_) / t;
  snapshot.url = url;
  snapshot.ip = last_cdn_ip_;
  if (proxy_ != nullptr && proxy_->snapshot_manager() != nullptr) {
    proxy_->snapshot_manager()->SetSnapshot(key, snapshot, mode);
  }
  // The period starts over even when there was no manager to take the snapshot, so each speed
  // covers just the time since last_snapshot_ms_.
  period_cdn_bytes_ = 0;
  period_chunk_bytes_ = 0;
  last_snapshot_ms_ = now;
}

}  // namespace zq
