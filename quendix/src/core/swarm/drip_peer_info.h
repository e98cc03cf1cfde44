#ifndef QUENDIX_SRC_CORE_SWARM_DRIP_PEER_INFO_H_
#define QUENDIX_SRC_CORE_SWARM_DRIP_PEER_INFO_H_

#include <cstdint>
#include <string>

namespace zq {

// One peer of an fcp tracker's "peerList". A plain value: the chunk task's
// peer lists and every DripPeer hold copies.
struct DripPeerInfo {
  std::string hostname;  // the peer's identity in every set and report
  uint16_t nt = 0;       // NAT type
  std::string peerId;
  std::string vexoAddr;
  std::string uaddr;
  std::string tcp_host;
  uint16_t tcp_port = 0;
  std::string vexoAddr6;
  std::string uaddr6;
  std::string tcp6_host;
  uint16_t tcp6_port = 0;
  std::string tpm;
  std::string tpm6;
  std::string zqpm;
  std::string zqp;
  std::string zqpm6;
  std::string zqp6;
  uint16_t cppc = 0;

  // Splits "host:port" at the first ':' into tcp_host/tcp_port. A value
  // without ':', with nothing after it or with a port that is not a decimal
  // number in 1..65535 leaves both empty.
  void SetTcpAddress(const std::string& t);
  // Splits "[host]:port" or "host:port" at the last ':' into
  // tcp6_host/tcp6_port, dropping the brackets; same refusals as above.
  void SetTcp6Address(const std::string& t6);
  // "peerIp:uPort" when uaddr is empty, peer_ip non-empty and u_port > 0.
  void FillUaddrFrom(const std::string& peer_ip, int64_t u_port);

  bool CanTcp4() const { return !tcp_host.empty() && tcp_port != 0; }
  bool CanTcp6() const { return !tcp6_host.empty() && tcp6_port != 0; }
  bool CanZqp4() const { return !zqpm.empty() || !zqp.empty(); }
  bool CanZqp6() const { return !zqpm6.empty() || !zqp6.empty(); }
  bool CanRtmfp() const {
    return !peerId.empty() &&
           (!vexoAddr.empty() || !uaddr.empty() || !vexoAddr6.empty() || !uaddr6.empty());
  }
  bool CanTpm() const { return !tpm.empty() || !tpm6.empty(); }
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_SWARM_DRIP_PEER_INFO_H_
