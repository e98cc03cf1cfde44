#ifndef QUENDIX_SRC_CORE_SWARM_DRIP_CONN_ZQP_H_
#define QUENDIX_SRC_CORE_SWARM_DRIP_CONN_ZQP_H_

#include <cstddef>
#include <memory>
#include <string>

#include "quendix/src/core/swarm/drip_conn.h"
#include "quendix/zqp/connection.h"

namespace zq {

class ZQPConnection;
class ZQPManager;

// fcp over one zqp connection: every zqp message holds exactly one frame.
class DripConnZQP : public DripConn {
 public:
  DripConnZQP(ZQPManager* manager, zqp::ConnectParams&& params, bool ipv4, std::string tag);
  ~DripConnZQP() override;

  // DripConn
  // An engine that refuses the connection leaves the transport idle: the
  // owner's connect time-out ends the attempt.
  int Connect() override;
  int Send(const char* data, size_t size) override;
  void SetCloseInfo(const std::string&) override {}
  // Milliseconds; -1 without a connection object, 0 before the engine has one.
  int GetRtt() override;
  int GetMinRtt();

  // One zqp read; negative: stop, we may be gone.
  int OnData(const char* data, size_t size);

 private:
  void OnClose(int code);

  std::unique_ptr<ZQPConnection> connection_;
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_SWARM_DRIP_CONN_ZQP_H_
