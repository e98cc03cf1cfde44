#ifndef QUENDIX_SRC_CORE_ZQP_ZQP_MANAGER_H_
#define QUENDIX_SRC_CORE_ZQP_ZQP_MANAGER_H_

#include <functional>
#include <string>

namespace zq {

class Context;

// The zqp integration: the transport's UDP socket and the NAT detection for
// both address families. Owned by the Context; network thread only.
class ZQPManager {
 public:
  static constexpr char kTag[] = "[ZQPManager]";
  static constexpr size_t kPeerIdBytes = 16;

  ZQPManager(Context* context, std::string name);
  ~ZQPManager();  // closes the socket
  ZQPManager(const ZQPManager&) = delete;
  ZQPManager& operator=(const ZQPManager&) = delete;

  // Binds the UDP socket (replacing an earlier one): the bound port, or
  // -errno. "::" binds dual-stack.
  int Bind(const std::string& address, int port);
  // Starts NAT detection on both families. The detectors arrive with the
  // transport; until then the NAT types stay unknown (0).
  void DetectNat();
  // The local peer id: 32 lower-case hex digits drawn at construction.
  const std::string& GetPeerId() const { return peer_id_; }

  void set_error_callback(std::function<void(int code)> cb) { on_error_ = std::move(cb); }
  int fd() const { return fd_; }

 private:
  void CloseSocket();

  Context* context_;  // not owned; owns this
  std::string name_;
  std::string peer_id_;
  int fd_ = -1;  // owned
  std::function<void(int)> on_error_;
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_ZQP_ZQP_MANAGER_H_
