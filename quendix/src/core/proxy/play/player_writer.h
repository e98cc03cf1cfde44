#ifndef QUENDIX_SRC_CORE_PROXY_PLAY_PLAYER_WRITER_H_
#define QUENDIX_SRC_CORE_PROXY_PLAY_PLAYER_WRITER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "quendix/netlib/base/shared_bytes.h"
#include "quendix/netlib/event/event_timer.h"
#include "quendix/netlib/event/weak_ref.h"
#include "quendix/netlib/http/header_map.h"

struct event_base;

namespace http {
class Responder;
}

namespace zq {

// The player's side of a play task: one http::Responder at a time, its head,
// the body sends under a queue bound, the wait for the queue to drain, the
// send time-out and the short answers (416, 302, 403, errors).
//
// Ownership: a member of its task. The responder is not owned: the HTTP
// server frees it after its finish or error callback, so the writer forgets
// it right there; Close drops it at once (queued bytes are discarded).
//
// Who calls what: the task attaches each player request's responder, writes
// the head and calls Send when bytes are ready (or ScheduleSend to do that on
// the next loop turn). The writer calls the task back through Callbacks:
//   on_send_turn      a scheduled send pass is due;
//   on_drained        the queue fell to half the bound after a wait;
//   on_send_stalled   the send time-out passed with nothing queued (or with
//                     bytes queued, when the task asked so); return true to
//                     keep the time-out running;
//   on_finish(delete) the response was sent; delete is the flag End got;
//   on_error(code)    the player's connection failed.
// The writer has forgotten the responder before on_finish and on_error run.
// A callback may destroy the writer (with its task): the writer touches
// nothing of itself afterwards.
//
// Network thread only.
class PlayerWriter {
 public:
  // How often a writer waiting for a drain looks at the queue again, in case
  // the connection empties without a drain notice.
  static constexpr uint64_t kDrainPollMs = 50;

  struct Callbacks {
    std::function<void()> on_send_turn;
    std::function<void()> on_drained;
    std::function<bool()> on_send_stalled;
    std::function<void(bool delete_now)> on_finish;
    std::function<void(int code)> on_error;
  };
  // Reads up to `want` bytes at `offset` into data; the count read (0: none
  // ready).
  using Reader = std::function<uint64_t(std::string* data, uint64_t offset, uint64_t want)>;
  // The same as a view the connection queues without a copy; the count is
  // data->size().
  using SharedReader =
      std::function<uint64_t(SharedBytes* data, uint64_t offset, uint64_t want)>;
  struct SendResult {
    uint64_t bytes = 0;  // written to the connection
    bool ended = false;  // the last byte went out and the response was ended
  };

  // tag: the task's log tag. base: not owned; outlives the writer.
  PlayerWriter(std::string tag, event_base* base, Callbacks callbacks);
  // Stops its timers; a responder still held is dropped without callbacks.
  ~PlayerWriter();
  PlayerWriter(const PlayerWriter&) = delete;
  PlayerWriter& operator=(const PlayerWriter&) = delete;

  // Takes the responder of a new player request (a held one is dropped
  // first). socket_buffer: send buffer of its connection, 0 to leave it.
  void Attach(http::Responder* responder, int64_t socket_buffer);
  // Drops the responder without callbacks; its queued bytes are discarded.
  void Close();
  // Drops the responder of a player whose task goes to another request,
  // without callbacks. One still without a head gets a 502 first, so that a
  // player never sees its connection closed without a status; one whose
  // head is out gets what is queued (the head among it) and is then cut, as
  // its body cannot go on; an ended answer goes out whole.
  void CloseReplaced();
  // Drops the responder without callbacks. An answer already ended (every
  // byte handed over, some still queued) goes on to its end by itself; any
  // other is closed as by Close. True when the answer goes on.
  bool CloseOrLetFinish();
  // Hands the responder over (to another writer's Attach) with its head and
  // queued bytes as they are; the writer forgets it and drops its callbacks.
  http::Responder* Release();
  bool has_player() const { return responder_ != nullptr; }
  // The head went out (or there is no player to write one to).
  bool head_sent() const;
  // A player holds a head already sent: its answer can only go on with the
  // bytes that head announced.
  bool head_out() const { return has_player() && head_sent(); }
  http::Responder* responder() const { return responder_; }

  // Queue bound in bytes (at least 1) and the send time-out (0: none).
  void set_bound(uint64_t bytes) { bound_ = bytes == 0 ? 1 : bytes; }
  uint64_t bound() const { return bound_; }
  void set_send_timeout_ms(int64_t ms) { send_timeout_ms_ = ms; }
  // A player that took nothing for the whole time-out is stalled even while
  // bytes wait for it (otherwise the time-out only re-arms).
  void set_stall_with_queued_bytes(bool on) { stall_with_queued_bytes_ = on; }
  // Bytes queued on the player's connection.
  uint64_t PendingBytes() const;
  // The queue copies the views it holds (Stream::OwnQueuedBytes).
  void OwnQueuedBytes();

  // Writes the status and headers once; nothing when sent already or when
  // there is no player. chunked: the body goes in chunks (Responder).
  void WriteHead(int status, const HeaderMap& headers, bool chunked = false);
  // Sends bytes *offset..last in pieces of at most piece_bytes while the
  // connection queue is under the bound (then waits for the drain), and
  // ends the response after `last`. Stops early on a short read when
  // stop_on_short_read. Restarts the send time-out when something went out,
  // stops it at the end. Needs a player.
  SendResult Send(uint64_t* offset, uint64_t last, uint64_t piece_bytes, bool stop_on_short_read,
                  const Reader& read);
  // The same with pieces queued as views (bytes the reader's storage keeps):
  // they count in PendingBytes and the bound like copied ones.
  SendResult Send(uint64_t* offset, uint64_t last, uint64_t piece_bytes, bool stop_on_short_read,
                  const SharedReader& read);
  // A send pass (on_send_turn) on the next loop turn, once however often
  // asked.
  void ScheduleSend();
  // Stops the timers of the current request: send turn, time-out, drain.
  void StopTimers();
  // Waits for the queue to fall below `below` bytes (0: half the bound);
  // then schedules a send and calls on_drained. A wait already running keeps
  // going and wakes at the higher of the two marks. Nothing without player.
  void WaitForDrain(uint64_t below = 0);
  void RestartSendTimeout();
  void StopSendTimeout();

  // Ends an answer whose head is out and whose bytes are all handed over:
  // one of unknown length, once its source has ended. on_finish(false).
  // Nothing unless the head is out and the answer not ended yet.
  void EndAfterLastByte();

  // Short answers; each ends the response and needs a player. delete_now is
  // handed to on_finish.
  void EndWithHead(int status, HeaderMap headers, bool delete_now);
  // 416 with "bytes */size" when the size is known; delete_now when not.
  void Answer416(uint64_t file_size);
  void Answer302(const std::string& location);
  void Answer403();
  // An error status after a source failed: the head (with no body) when not
  // sent yet, then the end; on_finish(true).
  void EndWithError(int status, HeaderMap headers);
  // The source failed for good with code: before the head, a status the
  // player can read (504 when the origin timed out, else 502) and
  // on_finish(true); after it, the connection is cut so that the short body
  // never passes as whole. Needs a player.
  void EndWithSourceFailure(int code);

  void LogResponseHead(int status, const HeaderMap& headers) const;

 private:
  void End(bool delete_now);
  template <typename Piece, typename ReadFn>
  SendResult SendPieces(uint64_t* offset, uint64_t last, uint64_t piece_bytes,
                        bool stop_on_short_read, const ReadFn& read);
  void OnDrainCheck();
  void OnSendTimeout();

  std::string tag_;
  Callbacks callbacks_;
  http::Responder* responder_ = nullptr;  // not owned: the HTTP server frees it
  uint64_t bound_ = 1;
  int64_t send_timeout_ms_ = 0;
  bool stall_with_queued_bytes_ = false;
  bool send_pending_ = false;
  bool waiting_drain_ = false;
  uint64_t drain_below_ = 0;  // the running wait's mark
  EventTimer send_timer_;
  EventTimer send_timeout_timer_;
  EventTimer drain_timer_;  // polls the connection while above the bound

  // Last member: expires first, so a timer handler sees its owner destroyed
  // the writer inside a callback.
  WeakOwner weak_;
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_PROXY_PLAY_PLAYER_WRITER_H_
