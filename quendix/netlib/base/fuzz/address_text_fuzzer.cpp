// Address texts come from configuration, headers and DNS answers: every
// classification must agree with itself for whatever text arrives.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "quendix/netlib/base/address_utils.h"

namespace {
// Aborting makes the fuzzer keep the input, and unlike assert it also works with NDEBUG defined.
void Check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const bool v4 = zq::IsIpv4Address(text);
  const bool v6 = zq::IsIpv6Address(text);
  Check(!(v4 && v6));
  // Family 0 accepts either kind of address.
  Check(zq::IsIpAddress(text, 0) == (v4 || v6));

  if (v4) {
    const uint32_t addr = zq::ParseIpv4(text);
    // Comparing numbers rather than texts leaves the spelling of the input out of the check.
    Check(zq::ParseIpv4(zq::Ipv4ToString(addr)) == addr);
    Check(zq::IsSpecialIpv4(text) == zq::IsSpecialIpv4(addr));
    Check(zq::IsPrivateIpv4(text) == zq::IsPrivateIpv4(addr));
    // Private addresses must be a subset of the special ones.
    Check(!zq::IsPrivateIpv4(addr) || zq::IsSpecialIpv4(addr));
  } else {
    Check(!zq::IsSpecialIpv4(text) && !zq::IsPrivateIpv4(text));
  }
  if (v6) {
    Check(!zq::IsPrivateIpv6(text) || zq::IsSpecialIpv6(text));
    sockaddr_in6 in6{};
    // Whatever the classifier accepts must also fill a socket address; the port plays no part in
    // this check.
    Check(zq::FillSockaddrIn6(text, 1, &in6));
    Check(zq::ParseIpv6(zq::SockaddrToStringV6(&in6)) == zq::ParseIpv6(text));
  } else {
    Check(!zq::IsSpecialIpv6(text) && !zq::IsPrivateIpv6(text));
  }

  sockaddr_storage ss{};
  const bool filled = zq::FillSockaddr(text, 443, &ss);
  // Empty text must be accepted too, though it is neither kind of address.
  Check(filled == (text.empty() || v4 || v6));
  if (filled) {
    const std::string back = zq::SockaddrToString(reinterpret_cast<const sockaddr*>(&ss));
    // The text written back must parse as the family that was stored, also when the input was
    // empty.
    Check(zq::IsIpAddress(back, ss.ss_family));
    Check(zq::SockaddrPort(reinterpret_cast<const sockaddr*>(&ss)) == 443);
  }
  return 0;
}
