/*
 * Feeds arbitrary text to the address and IP parsers, and traps when a valid address does not
 * survive being printed and parsed again.
 */
#include <cstdint>
#include <string>

#include "quendix/zqp/address.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  zqp::Address a = zqp::Address::FromText(text);
  if (a.IsValid()) {
    zqp::Address back = zqp::Address::FromText(a.ToText());
    if (!(back == a)) __builtin_trap();
  }
  zqp::Ip ip = zqp::Ip::FromText(text);
  (void)ip.ToText();
  (void)ip.IsPrivate();
  return 0;
}
