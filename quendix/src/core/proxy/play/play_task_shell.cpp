/*
 * Carries a player's request from arrival to delivery, with the steps the play tasks share.
 * ApplyRequest fixes the wanted range; the CDN's head passes through OnCdnHeader, which starts the
 * player's answer or ends the request; bodies from the CDN, range and chunk sources go into
 * buffer_, and SendPlayerData moves them on to writer_. send_offset_, range_end_ and file_size_
 * tie these steps together, a file_size_ of 0 meaning not known yet. AfterHeldChange has to follow
 * changes in the number of bytes held, since it pauses and resumes the CDN source.
 */
#include "quendix/src/core/proxy/play/play_task_shell.h"

#include <algorithm>
#include <utility>

#include "quendix/netlib/base/time_utils.h"
#include "quendix/netlib/http/http_responder.h"
#include "quendix/netlib/log/logger.h"
#include "quendix/netlib/log/url_for_log.h"
#include "quendix/src/core/base/context.h"
#include "quendix/src/core/base/mixed_buffer.h"
#include "quendix/src/core/base/range_body.h"
#include "quendix/src/core/base/url_utils.h"
#include "quendix/src/core/config/local_static_config.h"
#include "quendix/src/core/http/http_peer.h"
#include "quendix/src/core/http/range_head.h"
#include "quendix/src/core/http/range_task.h"
#include "quendix/src/core/proxy/http_status.h"
#include "quendix/src/core/proxy/play/buffered_body_log.h"
#include "quendix/src/core/proxy/play/play_numbers.h"
#include "quendix/src/core/proxy/proxy_manager.h"
#include "quendix/src/core/proxy/proxy_stats_task_info.h"
#include "quendix/src/core/proxy/snapshot.h"
#include "quendix/src/core/proxy/snapshot_manager.h"
#include "quendix/src/core/proxy/task_factory.h"
#include "quendix/src/core/proxy/task_peer_args.h"
#include "quendix/src/core/report/report_config.h"
#include "quendix/src/core/report/report_manager.h"
#include "quendix/src/core/stats/stats_peer_stats.h"
#include "quendix/src/core/stats/stats_task_info.h"
#include "quendix/src/core/swarm/chunk_task.h"

namespace zq {
namespace {

// Close code handed to an edge-node source the task drops.
constexpr int kShellRangeCloseCode = -21;

// First delay and period of the task information's rate sampling.
constexpr uint64_t kTaskInfoIntervalMs = 30000;

// Chunk source kinds whose figures the task information names by mode.
constexpr int32_t kModeMDrip = 3;
constexpr int32_t kModeRiver = 5;

using play::Clamp32;
using play::U;

}  // namespace

// The callbacks capture this, and one given to cdn_ reads writer_, so neither source nor writer
// may call back while it is still being constructed. Both also receive tag_, which has to be
// declared ahead of them in the class because declaration order decides construction order.
PlayTaskShell::PlayTaskShell(const TaskArgs& args, TaskKind kind, std::string tag,
                             int32_t task_type, const PlayTaskCodes& codes, uint32_t chunk_size)
    : ProxyTask(kind, args.task_id, args.context, args.proxy),
      tag_(std::move(tag)),
      task_type_(task_type),
      codes_(codes),
      chunk_size_(chunk_size),
      cycle_(args.context, "", false),
      cdn_(tag_, args.context,
           CdnSource::Callbacks{[this](const RangeHead& h) { return OnCdnHeader(h); },
                                [this](const RangeBody& b) { return OnCdnBody(b); },
                                [this] { OnCdnDone(); }, [this](int code) { OnCdnError(code); },
                                [this] { return writer_.head_out(); },
                                [this](uint64_t offset, char** out, uint64_t left) {
                                  return CdnBodyTarget(offset, out, left);
                                }}),
      writer_(tag_, args.context->event_base_,
              PlayerWriter::Callbacks{[this] { OnWritable(); }, [this] { OnDrained(); },
                                      [this] { return OnSendStalled(); },
                                      [this](bool delete_now) { OnResponderFinish(delete_now); },
                                      [this](int code) { OnResponderError(code); }}) {
  domain_ = UrlUtils::GetDomain(task_id());
  event_base* base = context_->event_base_;
  delete_timer_.Init(base, [this] { OnDeleteTimer(); });
  own_queue_timer_.Init(base, [this] { OnOwnQueueTimer(); });
  dead_sources_.Init(base);
}

// Dropping moves both sources into dead_sources_, so Clear has to come last or it would miss them.
PlayTaskShell::~PlayTaskShell() {
  DropChunkTask();
  DropRangeTask();
  dead_sources_.Clear();
}

// ---------------------------------------------------------------------------
// The request

void PlayTaskShell::SetUrl(std::string url, std::string cycle_url) {
  url_ = std::move(url);
  // Copied from the member, because the parameter has already been moved from.
  p2p_url_ = url_;
  cycle_.url_ = std::move(cycle_url);
  cycle_.task_type_ = task_type_;
}

// A negative range_end stands for an open range and becomes kOpenEnd, which AcceptCdnRange
// replaces with the last byte once the total is known. For a suffix request the start stored here
// is provisional until ResolveSuffix runs, and suffix_pending_ keeps SendPlayerData from sending
// before that.
void PlayTaskShell::ApplyRequest(http::Request request) {
  request_ = std::move(request);
  has_range_ = request_.has_range;
  range_start_ = request_.range_start;
  range_end_ = request_.range_end < 0 ? kOpenEnd : static_cast<uint64_t>(request_.range_end);
  suffix_pending_ = request_.has_range && request_.range_is_suffix;
  suffix_length_ = suffix_pending_ ? request_.range_suffix_length : 0;
  send_offset_ = range_start_;
}

// Turns "the last n bytes" into a plain range. With a size of 1000, a suffix of 200 gives 800 to
// 999, and a suffix of 5000 gives the whole file, 0 to 999. False means nothing was changed: no
// suffix is waiting, the size is still 0, or the suffix is empty. An empty suffix stays pending so
// that RangeInvalid can recognise it.
bool PlayTaskShell::ResolveSuffix(uint64_t size) {
  if (!suffix_pending_ || suffix_length_ == 0 || size == 0) return false;
  suffix_pending_ = false;
  range_start_ = size > suffix_length_ ? size - suffix_length_ : 0;
  range_end_ = size - 1;
  send_offset_ = range_start_;
  return true;
}

// The end of the range is not compared with the file size, since AcceptCdnRange shortens an end
// that lies too far out. For a file of 1000 bytes, 500 to 2000 is accepted here, while a start of
// 1000 is invalid. Until the size is known, only the order of start and end and the empty suffix
// can be judged.
bool PlayTaskShell::RangeInvalid() const {
  // An empty suffix selects no byte of any file.
  const bool invalid = (suffix_pending_ && suffix_length_ == 0) || range_start_ > range_end_ ||
                       (file_size_ != 0 && range_start_ >= file_size_);
  if (invalid) {
    ZLOG(lm::kError,
         "%s invalid range request, start:%llu, end:%llu, file size:%llu, return 416 to player.",
         tag_.c_str(), U(range_start_), U(range_end_), U(file_size_));
  }
  return invalid;
}

void PlayTaskShell::SetResponder(http::Responder* responder) {
  if (writer_.has_player()) {
    ZLOG(lm::kError, "%s old player responder: %p, new player responder: %p", tag_.c_str(),
         static_cast<void*>(writer_.responder()), static_cast<void*>(responder));
    writer_.CloseReplaced();
  }
  if (state_ == 1) Stop(codes_.replaced);
  // Attached last, so the old player is closed and the old run stopped before the writer holds the
  // new responder.
  writer_.Attach(responder, Settings().socket_buffer);
}

// Both ends are inclusive, hence the + 1. With chunks of 1000 bytes, 1500 to 3200 gives first
// chunk 1 and a count of 3 - 1 + 1 = 3. end must not lie before start, as the arithmetic is
// unsigned. A chunk size of 0 yields a count of 0 instead of a division by zero.
std::pair<uint32_t, uint32_t> PlayTaskShell::ConvertRangeToIndex(uint64_t start,
                                                                 uint64_t end) const {
  if (chunk_size_ == 0) return {0, 0};
  uint64_t first = start / chunk_size_;
  uint64_t count = end / chunk_size_ - first + 1;
  ZLOG(lm::kDebug, "%s ConvertRangeToIndex, start chunk index: %u counts: %u", tag_.c_str(),
       Clamp32(first), Clamp32(count));
  return {Clamp32(first), Clamp32(count)};
}

// ---------------------------------------------------------------------------
// Player answers

uint64_t PlayTaskShell::DeleteDelayMs() const {
  return static_cast<uint64_t>(std::max(Settings().delete_task_time, 0));
}

// True means there was no player and the stop is already taken care of; Answer416 and Answer302
// write to the connection only on false.
bool PlayTaskShell::StopWithoutPlayer() {
  if (writer_.has_player()) return false;
  Stop(codes_.ok);
  // A task that never started has nothing else that would delete it.
  if (state_ == 0) delete_timer_.Start(DeleteDelayMs());
  return true;
}

// Only a call that finds state_ at 1 gets true, and it sets state_ to 0. A caller can therefore
// tie its stop work to the result and have it done once per run, however many stops arrive.
bool PlayTaskShell::LeaveRunning(int code) {
  if (state_ != 1) return false;
  ZLOG(lm::kWarn, "%s stop download, code %d", tag_.c_str(), code);
  state_ = 0;
  writer_.StopTimers();
  return true;
}

void PlayTaskShell::Answer416() {
  if (!StopWithoutPlayer()) writer_.Answer416(file_size_);
}

void PlayTaskShell::Answer302() {
  if (!StopWithoutPlayer()) writer_.Answer302(url_);
}

// Needs file_size_ and, for a range request, a resolved range_end_; kOpenEnd would end up in the
// headers as a number. For 100 to 299 of 1000 bytes it writes "bytes 100-299/1000", a length of
// 200 and the partial status.
void PlayTaskShell::WritePlayerHead(HeaderMap headers) {
  headers["Connection"] = "close";
  headers["Server"] = "Quendix";
  int status = kStatusPartial;
  if (has_range_) {
    headers["Content-Range"] = "bytes " + std::to_string(range_start_) + "-" +
                               std::to_string(range_end_) + "/" + std::to_string(file_size_);
    headers["Content-Length"] = std::to_string(range_end_ - range_start_ + 1);
  } else {
    headers["Content-Length"] = std::to_string(file_size_);
    // The source may have answered with a range although the player asked for the whole file; a
    // full answer must not carry that header.
    headers.erase("Content-Range");
    status = kStatusOk;
  }
  response_headers_ = std::move(headers);
  writer_.WriteHead(status, response_headers_);
}

// Chooses the player's answer from the CDN's status. A 206 with a known total goes on to
// OnCdnRange, a 206 without one or a 200 sends the player to url_ by 302, and other statuses are
// passed on as they came. The endings through EndWithStatus return -1.
int PlayTaskShell::OnCdnHeader(const RangeHead& head) {
  // A key made once: a literal this long would be a heap string per call.
  // Never destroyed: the network thread may still answer while exit runs.
  static const std::string& kContentEncoding = *new std::string("Content-Encoding");
  HeaderMap headers = head.headers;
  // This length counts the source's answer, not the player's range; WritePlayerHead works out its
  // own.
  headers.erase("Content-Length");
  headers.erase(kContentEncoding);
  headers["Connection"] = "close";
  headers["Server"] = "Quendix";
  BeforeCdnHead(head);
  if (head.status_code == kStatusPartial && head.file_size == 0) {
    // "bytes a-b/*": without the total no length, range end or 416 can be
    // told, so the player goes to the origin as for one that ignores ranges.
    ZLOG(lm::kError, "%s total size unknown (range not usable), return 302 to player.",
         tag_.c_str());
    headers.erase("Content-Range");
    headers["Location"] = url_;
    return EndWithStatus(kStatusFound, std::move(headers));
  }
  if (head.status_code == kStatusPartial) return OnCdnRange(head, std::move(headers));
  if (head.status_code == kStatusOk) {
    ZLOG(lm::kError, "%s status code is 200 (range not supported), return 302 to player.",
         tag_.c_str());
    headers["Location"] = url_;
    return EndWithStatus(kStatusFound, std::move(headers));
  }
  ZLOG(lm::kError, "%s status code is %u, return to player.", tag_.c_str(),
       static_cast<unsigned>(head.status_code));
  return EndWithStatus(head.status_code, std::move(headers));
}

// Returns -1 on both paths, so a header handler can return the call directly. Without a player
// there is nobody to answer, and the task stops with the ok code instead of recording a CDN error.
int PlayTaskShell::EndWithStatus(int status, HeaderMap headers) {
  if (!writer_.has_player()) {
    Stop(codes_.ok);
    return -1;
  }
  if (stats_info_ != nullptr) stats_info_->SetError(codes_.cdn_error, 0);
  writer_.EndWithError(status, std::move(headers));
  cdn_.Retire();
  return -1;
}

int PlayTaskShell::AnswerBadRange(uint64_t total, HeaderMap headers) {
  ZLOG(lm::kError, "%s request range [%llu, %llu] is not valid, return 416 to player.",
       tag_.c_str(), U(range_start_), U(range_end_));
  headers["Content-Range"] = "bytes */" + std::to_string(total);
  return EndWithStatus(kStatusBadRange, std::move(headers));
}

// Returns 0 once the player's head is written. head.file_size must not be 0, or the subtraction
// would wrap; OnCdnHeader turns such a head away before OnCdnRange. An open end or one past the
// file is cut first: with a total of 1000 it becomes 999, and the range check and the headers then
// use that value.
int PlayTaskShell::AcceptCdnRange(const RangeHead& head, HeaderMap headers, int other_size) {
  if (range_end_ == kOpenEnd || range_end_ >= head.file_size) range_end_ = head.file_size - 1;
  if (has_range_ && (range_start_ > range_end_ || range_start_ >= head.file_size)) {
    return AnswerBadRange(head.file_size, std::move(headers));
  }
  if (file_size_ == 0) {
    InitFileSize(head.file_size);
  } else if (file_size_ != head.file_size) {
    // A second total that differs belongs to other content, whose bytes cannot be joined with
    // those already buffered. The peer's address is logged before OnCdnError, since handling the
    // error may retire that peer.
    ZLOG(lm::kError, "%s receive error file size %llu from cdn %s, file size %llu", tag_.c_str(),
         U(head.file_size), cdn_.peer()->GetIp().c_str(), U(file_size_));
    OnCdnError(other_size);
    return other_size;
  }
  WritePlayerHead(std::move(headers));
  return 0;
}

// Once the head is out its status can no longer change, so the only signal left is to close the
// connection short of the promised length. Before that, the player gets a 403 for the forbidden
// code and otherwise a 302 to url_. error_code_ has to be set beforehand, as RetireCdnForRetry
// does when it gives up.
void PlayTaskShell::FailRequest() {
  if (writer_.has_player() && writer_.head_sent()) {
    writer_.Close();
  } else if (writer_.has_player()) {
    if (error_code_ == codes_.forbidden) {
      ZLOG(lm::kError, "%s p2p or cdn error, return 403 to player", tag_.c_str());
      writer_.Answer403();
    } else {
      ZLOG(lm::kError, "%s p2p or cdn error, return 302 to player", tag_.c_str());
      writer_.Answer302(url_);
    }
  }
  Stop(error_code_);
}

void PlayTaskShell::SendPlayerData(bool force, uint64_t hold, uint64_t shift, bool by_chunk) {
  // No head can be written before a suffix knows its start, nor a length
  // before the size is known.
  if (!writer_.has_player() || suffix_pending_ || file_size_ == 0) return;
  // A player can be attached after the source's head has been handled. response_headers_ keeps the
  // headers last written, and WritePlayerHead recomputes the range and length for this request.
  if (!writer_.head_sent()) WritePlayerHead(response_headers_);
  if (send_offset_ > range_end_) return;  // the range is written already
  const PlayShellSettings settings = Settings();
  const uint64_t piece = static_cast<uint64_t>(std::max(settings.read_buffer_size, 1));
  // A paused source brings nothing more until this sends: waiting for a
  // fuller buffer would wait for the send time-out.
  if (settings.enable_buffer_full_to_send && !force && !cdn_.IsPaused()) {
    uint64_t readable = buffer_->GetReadableSize();
    // Holds small sends back. With a read_buffer_size of 65536, a hold of 16384 and 1000 readable
    // bytes this waits, unless send_offset_ plus those 1000 reaches range_end_: the tail of a
    // range may never grow to the threshold and has to go out as it is.
    if (send_offset_ + readable < range_end_ && readable < std::min(piece, hold)) {
      ZLOG(lm::kDebug,
           "%s buffer not enough to send, buffer size %llu KB, start offset %llu, range_end %llu",
           tag_.c_str(), U(readable / 1024), U(send_offset_), U(range_end_));
      return;
    }
  }
  // The writer counts in file coordinates; the buffer may read shifted ones.
  // Bytes go to the player's connection as views of the buffer's storage,
  // not copies; chunks read in chunk-send mode are copied once into one.
  const PlayerWriter::SharedReader read = [this, shift, by_chunk](SharedBytes* data,
                                                                  uint64_t offset, uint64_t want) {
    if (!by_chunk) return buffer_->ReadShared(data, offset + shift, want);
    std::string bytes;
    const uint64_t n = buffer_->ReadByChunk(bytes, offset + shift, want);
    *data = SharedBytes::FromString(std::move(bytes));
    return n;
  };
  PlayerWriter::SendResult sent = writer_.Send(&send_offset_, range_end_, piece, !by_chunk, read);
  if (sent.bytes != 0) {
    rates_.AddSent(sent.bytes);
    cycle_.AddSendBytes(sent.bytes);
  }
}

// Called for a stalled send, it returns whether the task goes on. With the buffer-full rule on,
// the stall may come from bytes held back as too few, so they are forced out. With the rule off or
// nothing readable, forcing cannot help, and the player is closed and the task stopped.
bool PlayTaskShell::ForceSendOrStop() {
  if (!Settings().enable_buffer_full_to_send || buffer_->GetReadableSize() == 0) {
    writer_.Close();
    Stop(codes_.send_timeout);
    return false;
  }
  ZLOG(lm::kWarn, "%s force send buffer size", tag_.c_str());
  SendData(true);
  AfterHeldChange();
  return true;
}

// The answer is latched in download_end_: after the first true, later calls no longer ask the
// buffer. size is used for the log line only.
bool PlayTaskShell::RangeDownloaded(uint64_t size) {
  if (download_end_) return true;
  if (!buffer_->IsRangeComplete()) return false;
  download_end_ = true;
  ZLOG(lm::kDebug, "%s download end, filesize %llu, end offset %llu", tag_.c_str(), U(size),
       U(buffer_->GetSendOffset()));
  return true;
}

void PlayTaskShell::OnWritable() {
  SendData(false);
  AfterHeldChange();
}

uint64_t PlayTaskShell::HeldBytes() const {
  return buffer_->GetTotalSize() + writer_.PendingBytes();
}

// Without a player the bound does not apply, so a task that has no one to send to is not held up
// by it.
bool PlayTaskShell::AboveBound() const {
  return writer_.has_player() && HeldBytes() >= SendBound();
}

void PlayTaskShell::AfterHeldChange() { AfterHeldChange(SendBound()); }

void PlayTaskShell::AfterHeldChange(uint64_t bound) {
  // Each figure once: both are sums (the buffer's blocks, the connection's
  // queue, the proxy's ledger), and this runs on every body and send.
  const uint64_t held = HeldBytes();
  OnHeldChanged(held);
  const bool above = writer_.has_player() && held >= bound;
  // Testing above first keeps the unsigned subtraction from wrapping. With a bound of 1000, 700
  // held leaves 300 and 1200 held leaves 0; without a player the room is unlimited.
  room_to_bound_ = !writer_.has_player() ? UINT64_MAX : above ? 0 : bound - held;
  buffer_->SetKeptBytes(bound);
  // Only the player's progress can lift the pause; make sure it is watched.
  if (cdn_.UpdatePause(above, held, bound)) {
    // What is held waits on the player's connection: an emptied buffer gives
    // its allocation back until the source reads again (players that read
    // nothing would otherwise each keep one).
    buffer_->ReleaseIfEmpty();
    writer_.WaitForDrain();
    // Started only when idle, because this method runs again and again during a pause and a
    // restart would keep pushing the deadline back.
    if (!own_queue_timer_.IsActive()) own_queue_timer_.Start(kOwnQueueAfterPauseMs);
  } else {
    own_queue_timer_.Stop();
  }
}

void PlayTaskShell::OnOwnQueueTimer() {
  if (!cdn_.IsPaused()) return;
  // The player's queue holds views of the buffer's storage, which keep whole
  // allocations alive for the bytes they show: a player that takes nothing
  // gets copies, and the storage goes.
  writer_.OwnQueuedBytes();
  buffer_->ReleaseIfEmpty();
}

void PlayTaskShell::OnResponderFinish(bool delete_now) {
  ZLOG(lm::kDebug, "%s send data to player finish.", tag_.c_str());
  if (delete_now) {
    DeleteWhenSent();
  } else if (state_ == 1) {
    Stop(codes_.ok);
  } else {
    // A 416 for a known size on a task that is not running.
    delete_timer_.Start(DeleteDelayMs());
  }
}

void PlayTaskShell::OnResponderError(int code) {
  ZLOG(lm::kError, "%s player session error %p: %d", tag_.c_str(), static_cast<void*>(this), code);
  Stop(codes_.player_gone);
}

void PlayTaskShell::DeleteWhenSent() {
  if (writer_.PendingBytes() != 0) {
    // Bytes still queued would be lost if the task went now, so the decision is put off to
    // delete_timer_. The floor of 1 keeps a setting of 0 or less from re-arming the timer without
    // a pause.
    delete_timer_.Start(static_cast<uint64_t>(std::max(Settings().re_delete_task_time, 1)));
    ZLOG(lm::kDebug, "%s data not send yet, delay delete", tag_.c_str());
    return;
  }
  RemoveFromProxy();
}

void PlayTaskShell::ClosePlayerOnDelete() {
  writer_.StopTimers();
  if (writer_.has_player()) {
    ZLOG(lm::kWarn, "%s responder not done yet, delete it directly", tag_.c_str());
    writer_.Close();
  }
}

// Bytes still in the buffer were downloaded but not passed to the player's connection. They are
// filed under 3, the number LogPlayStop asks for as other waste.
void PlayTaskShell::RecordHeldWaste() {
  uint64_t held = buffer_->GetTotalSize();
  if (held == 0) return;
  ZLOG(lm::kDebug, "%s record buffer waste size: %llu", tag_.c_str(), U(held));
  cycle_.AddWasteBytes(Clamp32(held), 3);
}

// ---------------------------------------------------------------------------
// Bodies

bool PlayTaskShell::RetireCdnForRetry(int code, uint64_t* delay_ms) {
  ZLOG(lm::kError, "%s OnCDNError:%d", tag_.c_str(), code);
  ZLOG(lm::kDebug, "%s retry count:%d", tag_.c_str(), cdn_.budget());
  // The failed source is retired before the budget is asked, so a retry starts without it. True
  // means the caller should try again after delay_ms. On false, error_code_ is ready for
  // FailRequest: a code of 0 or below is kept, and a positive one is replaced by cdn_error.
  cdn_.Retire();
  const RetryBudget::Decision d = cdn_.OnFailure();
  *delay_ms = d.delay_ms;
  if (d.retry) return true;
  error_code_ = code <= 0 ? code : codes_.cdn_error;
  return false;
}

// Stores a body at its file offset plus shift: offset 5000 with a shift of 200 lands at 5200.
// SendPlayerData must be given the same shift to read it back. The download counters take the full
// body length, and wasted bytes are noted in addition, not subtracted.
uint64_t PlayTaskShell::SaveCdnBody(const RangeBody& body, uint64_t shift) {
  RangeBody shifted = body;
  shifted.offset = body.offset + shift;
  uint64_t wasted = 0;
  uint64_t saved = buffer_->WriteHttpData(shifted, &wasted);
  // A rewritten CDN host counts as an edge-node source.
  const HttpPeer* peer = cdn_.peer();
  int source = peer != nullptr && peer->peer_info_.host_name == "ZQCDN" ? 1 : body.peer_type;
  cycle_.AddDownloadBytes(Clamp32(body.length), source, body.ip_family);
  if (wasted != 0) cycle_.AddWasteBytes(Clamp32(wasted), source);
  if (stats_info_ != nullptr) stats_info_->AddDownloadBytes(body.length, source);
  rates_.AddCdn(body.length, body.ip_family == 2);
  LogBufferedBody(tag_, "OnCdnBody", body, saved, wasted, buffer_->GetRecvOffset());
  if (saved != 0 && writer_.has_player()) writer_.ScheduleSend();
  // Runs even when nothing was saved, so the pause decision rests on the current figures.
  AfterHeldChange();
  return saved;
}

// Unlike SaveCdnBody, this neither schedules a send nor calls AfterHeldChange; both are left to
// the caller, and the same holds for SaveChunkBody.
uint64_t PlayTaskShell::SaveRangeBody(const RangeBody& body) {
  uint64_t wasted = 0;
  uint64_t saved = buffer_->WriteHttpData(body, &wasted);
  if (wasted != 0) cycle_.AddWasteBytes(Clamp32(wasted), 1);
  if (stats_info_ != nullptr) stats_info_->AddDownloadBytes(body.length, 1);
  rates_.AddPeer(body.length);
  LogBufferedBody(tag_, "OnRangeBody", body, saved, wasted, buffer_->GetRecvOffset());
  return saved;
}

uint64_t PlayTaskShell::SaveChunkBody(uint32_t index, std::string& data, bool next) {
  // Read before data is moved into the buffer, as the string's size cannot be relied on
  // afterwards.
  const uint64_t length = data.size();
  rates_.AddPeer(length);
  uint64_t wasted = 0;
  uint64_t saved = next ? buffer_->WriteNextChunk(index, std::move(data), &wasted)
                        : buffer_->WriteChunk(index, std::move(data), &wasted);
  // A chunk that fills a gap can make later ones ready too, so saved may span several chunks. It
  // is rounded up for the log: 2500 bytes saved at index 5 with chunks of 1000 gives n = 3 and
  // prints "5~7".
  uint64_t n = chunk_size_ == 0 ? 0 : (saved + chunk_size_ - 1) / chunk_size_;
  std::string upto = n > 1 ? "~" + std::to_string(uint64_t{index} + n - 1) : std::string();
  ZLOG(lm::kInfo,
       "%s OnChunkBody, p2p %s chunk index:%llu%s, body size:%llu, ordered saved:%llu, wasted:%llu",
       tag_.c_str(), saved != 0 ? "save" : "recv", U(index), upto.c_str(), U(length), U(saved),
       U(wasted));
  if (wasted != 0) cycle_.AddWasteBytes(Clamp32(wasted), 2);
  if (stats_info_ != nullptr) stats_info_->AddDownloadBytes(length, 2);
  return saved;
}

// ---------------------------------------------------------------------------
// Requests

uint64_t PlayTaskShell::RequestCdnSuffix(int refused) {
  ZLOG(lm::kDebug, "%s alloc range cdn [-%llu]", tag_.c_str(), U(suffix_length_));
  int rc = cdn_.RequestSuffix(suffix_length_);
  if (rc != 0) {
    ZLOG(lm::kDebug, "%s cdn request failed: %d", tag_.c_str(), rc);
    // The caller's code is reported and rc is only logged. The 0 returned tells the caller that
    // nothing was requested and that the error handler has already run; RequestCdnBytes and
    // RequestChunks follow the same pattern.
    OnCdnError(refused);
    return 0;
  }
  return suffix_length_;
}

uint64_t PlayTaskShell::RequestCdnBytes(uint64_t from, uint64_t to, uint64_t size, int refused) {
  ZLOG(lm::kDebug, "%s alloc range cdn [%llu-%llu]", tag_.c_str(), U(from), U(to));
  int rc = cdn_.Request(from, to);
  if (rc != 0) {
    ZLOG(lm::kDebug, "%s cdn request failed: %d", tag_.c_str(), rc);
    OnCdnError(refused);
    return 0;
  }
  return size;
}

// Peers deliver whole chunks, so more than the asked bytes may arrive: with chunks of 1000, 1500
// to 1600 asks for chunk 1, bytes 1000 to 1999. The value returned is still the size passed in.
// chunk_task_ must exist.
uint64_t PlayTaskShell::RequestChunks(uint64_t from, uint64_t to, uint64_t size, int refused) {
  std::pair<uint32_t, uint32_t> idx = ConvertRangeToIndex(from, to);
  ZLOG(lm::kDebug, "%s alloc range chunk idx [%u-%u]", tag_.c_str(), idx.first, idx.first + idx.second - 1);
  int32_t rc = chunk_task_->Request(idx.first, idx.second);
  if (rc != 0) {
    ZLOG(lm::kError, "%s chunk request failed: %d", tag_.c_str(), rc);
    OnChunkError(refused);
    return 0;
  }
  return size;
}

// False means do not request now. When the bound is the reason, WaitForDrain is armed first, so
// that the player's progress can set things going again.
bool PlayTaskShell::ChunkSourceAsks() {
  if (chunk_task_->status() != ChunkTask::Status::Ready) {
    ZLOG(lm::kError, "%s [illegal] send request to p2p error: check status %d", tag_.c_str(),
         static_cast<int>(chunk_task_->status()));
    return false;
  }
  if (AboveBound()) {
    writer_.WaitForDrain();
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Peer sources

int PlayTaskShell::OnTracker(uint64_t size, uint32_t chunk_size) {
  ZLOG(lm::kInfo, "%s OnTracker, filesize %llu, chunk_size %u", tag_.c_str(), U(size), chunk_size);
  return 0;
}

void PlayTaskShell::OnRangeReady() { ZLOG(lm::kDebug, "OnDUZReady"); }

PeerSourceArgs PlayTaskShell::PeerArgs(int32_t p2p_mode, PeerModeTable modes, PeerSourceSettings settings) {
  return TaskPeerArgs(context_, tag_, &cycle_, p2p_mode, modes, domain_, std::move(settings));
}

void PlayTaskShell::WireChunkTask(bool with_tracker) {
  ChunkTask* task = chunk_task_.get();
  task->onReadyCallback_ = [this](uint64_t size, uint32_t chunk) {
    return OnChunkReady(size, chunk);
  };
  task->onBodyCallback_ = [this](uint32_t index, std::string& data) {
    return OnChunkBody(index, data);
  };
  task->onErrorCallback_ = [this](int32_t code) { OnChunkError(code); };
  task->onDoneCallback_ = [this] { OnChunkDone(); };
  if (with_tracker) {
    task->onTrackerCallback_ = [this](uint64_t size, uint32_t chunk) {
      return OnTracker(size, chunk);
    };
  }
  // A raw pointer taken at this moment: MakePeerStats has to run before the wiring or the source
  // gets null. DropChunkTask clears it again, so a dropped source keeps no pointer to the figures.
  task->peer_stats_ = peer_stats_.get();
}

void PlayTaskShell::WireRangeTask() {
  RangeTask* task = range_task_.get();
  task->onReadyCallback_ = [this] { OnRangeReady(); };
  task->onHeadCallback_ = [this](const RangeHead& head) { return OnRangeHead(head); };
  task->onBodyCallback_ = [this](const RangeBody& body) { return OnRangeBody(body); };
  task->onErrorCallback_ = [this](int code) { OnRangeError(code); };
  task->onDoneCallback_ = [this] { OnRangeDone(); };
  task->peer_stats_ = peer_stats_.get();
}

void PlayTaskShell::DropChunkTask() {
  if (!chunk_task_) return;
  // Unwired first: a dropped source must not call back into the task.
  chunk_task_->Unwire();
  chunk_task_->peer_stats_ = nullptr;
  chunk_task_->Close();
  // Handed to dead_sources_ instead of being destroyed on the spot, since a drop can happen inside
  // one of this source's own callbacks.
  dead_sources_.Bury(std::move(chunk_task_));
}

void PlayTaskShell::DropRangeTask() {
  if (!range_task_) return;
  range_task_->Unwire();
  range_task_->peer_stats_ = nullptr;
  range_task_->Close(kShellRangeCloseCode);
  dead_sources_.Bury(std::move(range_task_));
}

// Creates the figures once, and only when reporting is switched on; peer_stats_ otherwise stays
// null, which ReportPeerStats checks for.
void PlayTaskShell::MakePeerStats() {
  if (!peer_stats_ && LocalStaticConfig<ReportConfig>::Instance().EnableReportPeerStats) {
    peer_stats_ = std::make_shared<StatsPeerStats>(url_);
  }
}

void PlayTaskShell::ReportPeerStats() {
  if (!peer_stats_ || !peer_stats_->dirty() || !context_->report_manager_) return;
  context_->report_manager_->AddRecord(peer_stats_.get(), tag_, peer_stats_->start_count() < 2);
}

// ---------------------------------------------------------------------------
// Statistics

void PlayTaskShell::StartTaskInfo(StatsTaskInfo* info) {
  info->SetTaskType(task_type_);
  info->Start(kTaskInfoIntervalMs, kTaskInfoIntervalMs);
  ++info->start_count_;
  cycle_.cycle_start_ms_ = cycle_.Now();
  cycle_.task_type_ = task_type_;
}

Snapshot PlayTaskShell::TickRates() {
  Snapshot snapshot;
  snapshot.url = url_;
  rates_.Tick(GetSteadyTimeMs(), &snapshot);
  return snapshot;
}

void PlayTaskShell::PublishSnapshot(const Snapshot& snapshot, int mode) {
  if (proxy_ != nullptr && proxy_->snapshot_manager() != nullptr) {
    proxy_->snapshot_manager()->SetSnapshot(task_id(), snapshot, mode);
  }
}

void PlayTaskShell::ReportRates(int snapshot_mode) {
  // Ticked first, so the speeds logged below and those in the snapshot describe the same interval.
  Snapshot snapshot = TickRates();
  ZLOG(lm::kInfo,
       "%s down rate (all: %.2f KB/s cdn: %.2f KB/s peer: %.2f KB/s) send rate (%.2f KB/s) (all "
       "bytes: %llu B cdn bytes: %llu B peer bytes: %llu B) ",
       tag_.c_str(), (rates_.cdn_speed() + rates_.peer_speed()) / 1024, rates_.cdn_speed() / 1024,
       rates_.peer_speed() / 1024, rates_.send_speed() / 1024,
       U(rates_.total_cdn_bytes() + rates_.total_peer_bytes()), U(rates_.total_cdn_bytes()),
       U(rates_.total_peer_bytes()));
  cdn_.FillSnapshot(&snapshot);
  PublishSnapshot(snapshot, snapshot_mode);
}

// Shares of the cycle's totals since the task was created.
void PlayTaskShell::LogPlayStop(bool other_waste) const {
  uint64_t p2p = cycle_.duz_total() + cycle_.source2_total();
  uint64_t all = p2p + cycle_.cdn_total();
  // With 300 bytes from peers and 700 from the CDN, the peer share is 30 percent. A cycle without
  // downloads gives 0 for each share instead of dividing by zero.
  auto percent = [all](uint64_t part) {
    return all == 0 ? 0.0 : static_cast<double>(part) * 100.0 / static_cast<double>(all);
  };
  if (other_waste) {
    ZLOG(lm::kInfo,
         "%s play stop, url %s, filesize %llu, p2p %llu, p2p percent %.4f%%, waste ratio "
         "%.4f%%, other waste ratio %.4f%%",
         tag_.c_str(), lm::UrlForLog(cycle_.url_).c_str(), U(file_size_), U(p2p), percent(p2p),
         percent(cycle_.waste_total(0) + cycle_.waste_total(1)), percent(cycle_.waste_total(3)));
    return;
  }
  ZLOG(lm::kInfo,
       "%s play stop, url %s, filesize %llu, p2p %llu, p2p percent %.4f%%, waste ratio %.4f%%",
       tag_.c_str(), lm::UrlForLog(cycle_.url_).c_str(), U(file_size_), U(p2p), percent(p2p),
       percent(cycle_.waste_total(0) + cycle_.waste_total(1)));
}

void PlayTaskShell::FillTaskInfoHead(ProxyStatsTaskInfo* info, int32_t p2p_mode) {
  // Modes 3 and 5 are passed on as they are and other modes as 0. Without a chunk source this part
  // is left out, but the stuck figures are still filled in.
  if (chunk_task_) {
    info->UpdateP2PStats(chunk_task_.get(),
                         p2p_mode == kModeMDrip || p2p_mode == kModeRiver ? p2p_mode : 0);
  }
  StuckInfo stuck = context_->TakeStuckInfo(task_id());
  info->SetInfoNumber("stuck", stuck.count);
  info->SetInfoNumber("stuck_time", stuck.total_ms);
}

}  // namespace zq
