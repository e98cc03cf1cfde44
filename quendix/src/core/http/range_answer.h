#ifndef QUENDIX_SRC_CORE_HTTP_RANGE_ANSWER_H_
#define QUENDIX_SRC_CORE_HTTP_RANGE_ANSWER_H_

#include <cstdint>

#include "quendix/netlib/http/header_map.h"
#include "quendix/src/core/http/range_head.h"

namespace zq {

// What a ranged request asked for, as its answer is judged.
struct RangeAsk {
  uint64_t start = 0;
  uint64_t end = UINT64_MAX;  // inclusive; all ones: to the end of the file
  uint64_t known_size = 0;    // the file's size when known, else 0
  // The owner passes a content-coded answer on whole, as the origin sent it
  // (a playlist relayed unparsed); a range source never does.
  bool takes_coded = false;
  // The owner answers its player with the file's total (a seekable or a
  // download task): a 206 whose total is "*" cannot serve it.
  bool needs_total = false;
};

// How an answer to a ranged request may be used. Every source of byte
// ranges judges its answers here, so that no task can take bytes from an
// answer that carries other ones.
enum class RangeVerdict {
  kMatch,         // a 206 of exactly the asked bytes (the file's end bounding an open or long ask)
  kOwnerDecides,  // not a 206, and the owner still takes such answers: a 200 as the whole
                  // file, or a status it relays (only before its player's head is out)
  kWrongStart,    // a 206 that starts elsewhere than asked
  kWrongLength,   // a 206 that ends elsewhere than asked
  kOtherSize,     // a 206 announcing a total other than the known size
  kRefused,       // not a 206, and only the asked bytes may be taken now
  kCoded,         // a 200 or 206 whose body is content-coded (identity was asked): its
                  // bytes are not the file's, and a range of them is no range of the file
  kNoTotal,       // a 206 whose total is "*" while the owner needs the total
  kPartOf200,     // a 200 with a Content-Range of less than the whole file: a part
                  // sent under the status of the whole, never taken as the file
  kNoContent,     // a 1xx, 204 or 205: an answer that carries none of the asked bytes
                  // is never an empty success
};

// Whether a Content-Encoding header names a coding other than identity.
bool HasContentCoding(const HeaderMap& headers);

// Whether a 200 carries a Content-Range that names less than the whole of
// its body's file (anything but "bytes 0-(n-1)/n" with n its length): its
// body is then a part, whatever the status says.
bool IsPartUnder200(const RangeHead& head);

// head: the answer as parsed (a 206 reaches here only with a Content-Range
// that matches its Content-Length). takes_other_answers: whether an answer
// other than a 206 goes to the owner.
RangeVerdict JudgeRangeAnswer(const RangeHead& head, const RangeAsk& ask, bool takes_other_answers);

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_HTTP_RANGE_ANSWER_H_
