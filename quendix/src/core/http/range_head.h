#ifndef QUENDIX_SRC_CORE_HTTP_RANGE_HEAD_H_
#define QUENDIX_SRC_CORE_HTTP_RANGE_HEAD_H_

#include <cstdint>

#include "quendix/netlib/http/header_map.h"

namespace zq {

// A response head as an HTTP source hands it to its owner.
struct RangeHead {
  int32_t status_code = 0;
  HeaderMap headers;
  // A 206's total after the "/" of Content-Range; otherwise Content-Length.
  uint64_t file_size = 0;
  // A 206 whose Content-Range parsed and matches its Content-Length.
  bool partial = false;
  uint64_t range_start = 0;         // 0 unless partial
  uint64_t range_end = UINT64_MAX;  // all ones unless partial
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_HTTP_RANGE_HEAD_H_
