#ifndef QUENDIX_SRC_CORE_SWARM_DRIP_CONN_H_
#define QUENDIX_SRC_CORE_SWARM_DRIP_CONN_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "quendix/src/core/swarm/fcp_message.h"

struct event_base;

namespace zq {

class EventBase;
class TcpClient;

// One peer's frame carrier. It reports its connection once, one decoded
// frame header per received frame, and its end once with a code; it knows
// nothing of the message types.
class DripConn {
 public:
  enum State : int32_t { kIdle = 0, kConnecting = 1, kConnected = 2, kClosed = 3 };
  // Codes of Connect, Send and the close callback.
  enum Code : int {
    kSendFailed = 3,
    kShortDatagram = 4,
    kNoConnection = 10,
    kNotIdle = 11,
    kConnectFailed = 22,
    kReceiveLimitReached = 23,
    kTcpCodeBase = 100,
  };

  explicit DripConn(int32_t transport_id) : transport_id_(transport_id) {}
  virtual ~DripConn() = default;
  DripConn(const DripConn&) = delete;
  DripConn& operator=(const DripConn&) = delete;

  virtual int Connect() = 0;
  virtual int Send(const char* data, size_t size) = 0;
  virtual void SetCloseInfo(const std::string& info) = 0;
  virtual int GetRtt() = 0;

  int32_t transport_id() const { return transport_id_; }
  int32_t state() const { return state_; }

  std::function<int()> onConnectedCallback_;
  // body_ and body_length_ point into the transport's buffer for the call
  // only; a negative result means the receiver may have destroyed us.
  std::function<int(const fcp::Message&)> onMessageCallback_;
  // The very last thing the transport does; the owner deletes it inside.
  std::function<void(int)> onCloseCallback_;

 protected:
  int32_t transport_id_;
  int32_t state_ = kIdle;
};

// fcp over one TCP connection: frames cut out of the byte stream.
class DripConnTCP : public DripConn {
 public:
  // Held bytes of an unfinished frame never reach one largest legal frame:
  // 8 header bytes, 3 padding bytes and a 65535-byte body.
  static constexpr size_t kReceiveLimitBytes = fcp::kHeaderBytes + 3 + fcp::kMaxBodyBytes;

  DripConnTCP(EventBase* base, std::string address, uint16_t port, bool ipv4,
              bool decode_optimized);
  DripConnTCP(struct event_base* base, std::string address, uint16_t port, bool ipv4,
              bool decode_optimized);
  ~DripConnTCP() override;

  int Connect() override;
  int Send(const char* data, size_t size) override;
  void SetCloseInfo(const std::string&) override {}
  int GetRtt() override { return -1; }

  // The TCP client's data callback; public so the framing can be driven
  // with chosen read boundaries. The bytes must be writable (the client's
  // own receive buffer): frames are unscrambled in place. Negative: stop,
  // we may be gone.
  int OnData(const char* data, size_t size);
  size_t buffered() const { return buffer_.size(); }

 private:
  void OnConnected();
  void OnClose(int code);
  // Decodes frames from p; returns the bytes consumed, or -1 when the
  // receiver asked to stop.
  int64_t Parse(uint8_t* p, size_t size);
  int ParsePiece(const char* data, size_t size);
  // After parsing: 0, or -1 once the close callback has run.
  int CheckHeld();
  // Notes what the held tail still lacks, then CheckHeld.
  int HoldTail();

  bool decode_optimized_;
  // Bytes the held partial frame still lacks; 0 when nothing is held.
  size_t frame_need_ = 0;
  std::string address_;
  uint16_t port_;
  TcpClient* client_;  // owned
  std::vector<uint8_t> buffer_;
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_SWARM_DRIP_CONN_H_
