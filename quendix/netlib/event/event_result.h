#pragma once

namespace zq {

// Results of the event wrappers' Init, Start and Activate besides 0 and
// libevent's own results.
enum EventResult : int {
  kEventOk = 0,
  kEventNoBase = -1,         // Init: base is null. Start/Activate: unbound.
  kEventEmptyCallback = -2,  // Init: the callback is empty; nothing stored
  kEventAlreadyBound = -3,   // Init: bound before; the bound callback stays
  kEventCreateFailed = -4,   // Init: libevent could not create the event
};

}  // namespace zq
