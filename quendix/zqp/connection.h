// The application's handle on one session: signals, whole-message reads and
// writes, statistics, options. Destroying it closes the session. Loop thread
// only.
#ifndef QUENDIX_ZQP_CONNECTION_H_
#define QUENDIX_ZQP_CONNECTION_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "quendix/zqp/connection_info.h"

namespace zqp {

struct ConnectParams {
  uint64_t timeout = 0;  // ms from the start of the handshake; 0 = none
  std::string pid;       // the wanted peer
  std::string message;   // FullReliable only, at most 1337 bytes
  bool use_private_address = false;
  std::vector<std::string> destinations;
  std::vector<std::string> omit_addresses;
  uint32_t mode = 0;  // 0 None, 1 SemiReliable (refused), 2 FullReliable
};

struct ConnectionStats {
  uint64_t min_rtt = 0;  // microseconds
  uint64_t max_rtt = 0;
  uint64_t smoothed_rtt = 0;
  uint64_t avg_rtt = 0;
  uint64_t rtt_var = 0;
  uint64_t init_rtt = 0;
  uint64_t latest_rtt = 0;
  uint64_t pings = 0;
  uint64_t pongs = 0;
  uint32_t snd_nxt = 0;
  uint32_t rtx = 0;
};

class Connection {
 public:
  enum Signal : int { kConnected = 0, kReadable = 1, kWritable = 2, kError = 3 };
  using SignalHandler = std::function<void(Signal)>;
  // Option ids.
  enum : int {
    kOptInitWnd = 100,
    kOptCwndMode = 101,
    kOptMaxRate = 102,
    kOptRcvWnd = 150,
    kOptAckMode = 151,
    kOptAckDelay = 152,
  };

  virtual ~Connection() = default;
  virtual void SetSignalHandler(SignalHandler handler) = 0;
  virtual ConnectionInfo& GetInfo(ConnectionInfo& info) = 0;
  virtual ConnectionStats& GetStats(ConnectionStats& stats) = 0;
  virtual int GetError() = 0;
  // One whole message per call: its size, or a negative code.
  // FullReliable (mode 2): messages arrive whole and in order. On kReadable
  // call Read until -522; -518 means `buffer` is too small for the next
  // message (it stays queued). Write takes a whole message of up to
  // FlowSndBuf bytes (256 KiB) and returns 0; -523 means the send buffer is
  // full: wait for kWritable and write it again; -518 for an empty message
  // or one larger than FlowSndBuf. The peer stops sending once FlowRcvBuf
  // packets wait unread here, so read on every kReadable. Details in
  // session_full.h.
  virtual int Read(void* buffer, size_t size) = 0;
  virtual int Write(const void* data, size_t size) = 0;
  virtual int UpdateAddr(const std::vector<std::string>& addresses) = 0;
  virtual int Option(int id, const void* value, size_t size) = 0;
};

}  // namespace zqp

#endif  // QUENDIX_ZQP_CONNECTION_H_
