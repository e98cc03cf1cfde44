#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>

#include "quendix/netlib/event/event_io.h"
#include "quendix/netlib/event/event_timer.h"
#include "quendix/netlib/event/graveyard.h"

struct event_base;

namespace zq {

// Closes answered server connections without losing the answer's tail.
// close() right after the last send can reset the connection instead of
// ending it: the kernel resets when bytes the peer sent sit unread (a second
// request, bytes sent after the answer began), and it aborts an orphaned
// socket that still holds unsent bytes while TCP memory runs short. The
// peer then loses whatever was still in flight. So the write side is shut
// down (the FIN follows the queued bytes), the socket stays ours while the
// peer reads, what it sends is read and dropped, and the socket is closed
// once the peer has closed its side or after a bounded wait.
//
// Owned by the HTTP context; holds at most kMaxSockets sockets, so that held
// descriptors stay well inside the process limit. A new socket always gets a
// slot: when all are taken, the socket held longest goes first. Every socket
// is closed with what its peer sent read and dropped, so the close ends the
// connection with a FIN after the queued bytes rather than a reset; a peer
// that reads still gets its whole answer, however early its socket went.
// Network thread only.
class LingeringCloser {
 public:
  // Longest a socket is held for a peer that neither reads nor closes.
  static constexpr uint64_t kLingerMs = 10000;
  static constexpr size_t kMaxSockets = 256;
  // Bytes read and dropped per readiness event.
  static constexpr size_t kDiscardBytesPerTurn = 65536;

  // base: not owned; outlives the closer.
  explicit LingeringCloser(struct event_base* base, uint64_t linger_ms = kLingerMs);
  // Closes every socket still held.
  ~LingeringCloser();
  LingeringCloser(const LingeringCloser&) = delete;
  LingeringCloser& operator=(const LingeringCloser&) = delete;

  // Takes a connected socket whose last bytes have been handed to the
  // kernel; nothing else may watch it any more.
  void Close(int socket);
  size_t size() const { return sockets_.size(); }

 private:
  struct Held {
    EventIO read;
    EventTimer deadline;
    std::list<int>::iterator age;  // this socket's place in oldest_first_
  };
  void OnReadable(int socket);
  // Stops watching the socket and closes it, first dropping what the peer
  // sent unless a read just found its end (drained); may run inside its
  // callbacks.
  void Finish(int socket, bool drained = false);

  struct event_base* base_;  // not owned
  uint64_t linger_ms_;
  std::map<int, std::unique_ptr<Held>> sockets_;
  std::list<int> oldest_first_;  // the sockets of sockets_, in the order they came
  Graveyard graveyard_;  // watchers finished inside their own callbacks
};

}  // namespace zq
