#ifndef QUENDIX_SRC_CORE_SWARM_ZQP_CONNECTION_H_
#define QUENDIX_SRC_CORE_SWARM_ZQP_CONNECTION_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quendix/netlib/event/weak_ref.h"
#include "quendix/zqp/connection.h"

namespace zq {

class ZQPManager;

// One zqp engine connection of a peer transport: connects through the zqp
// manager, reads whole messages until the engine has none, reports errors.
// Network thread only.
class ZQPConnection {
 public:
  // One read never exceeds one largest fcp frame plus slack; the configured
  // read size is bounded by it.
  static constexpr size_t kMaxReadBytes = 8 + 3 + 65535;
  // Read result meaning "nothing more to read now".
  static constexpr int kNothingToRead = -522;

  ZQPConnection(ZQPManager* manager, zqp::ConnectParams&& params, std::string tag);
  // The engine connection goes back to the manager, which frees it on the
  // next turn: this may run inside that connection's own signal.
  ~ZQPConnection();
  ZQPConnection(const ZQPConnection&) = delete;
  ZQPConnection& operator=(const ZQPConnection&) = delete;

  bool Connect();
  int Write(const char* data, size_t size);
  int GetMinRtt();
  int GetRtt();

  std::function<int()> on_connected_;
  // A negative result stops the read loop: the receiver may be gone.
  std::function<int(const char* data, size_t size)> on_data_;
  std::function<int(int code)> on_close_;

 private:
  void OnSignal(zqp::Connection::Signal signal);
  void ReadAll();
  void OnError(int code);

  ZQPManager* manager_;  // not owned; outlives the connection
  std::string tag_;
  std::unique_ptr<zqp::Connection> connection_;
  zqp::ConnectParams params_;
  std::vector<uint8_t> read_buffer_;
  size_t read_size_;
  WeakOwner weak_;  // last: dies first
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_SWARM_ZQP_CONNECTION_H_
