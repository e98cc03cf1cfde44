#pragma once

#include <cstddef>

namespace zq {

// Bytes one read event takes from a socket before it yields to the loop. The
// sockets are level-triggered, so what is left wakes the next loop turn; a
// sender that keeps a socket full therefore cannot starve timers and other
// connections. Eight 32 KiB reads keep a loopback transfer at full speed (the
// extra cost per turn is one poll call) while a turn stays short.
constexpr size_t kReadBytesPerTurn = 256 * 1024;

}  // namespace zq
