#include "quendix/netlib/http/connection_target.h"

namespace zq {

std::string ConnectionTarget::ToString() const {
  return address.ip + ":" + std::to_string(port) + ":" + host;
}

bool ConnectionTarget::SameEndpoint(const ConnectionTarget& other) const {
  return schema == other.schema && host == other.host && port == other.port &&
         bind_address == other.bind_address;
}

}  // namespace zq
