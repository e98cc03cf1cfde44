#include "quendix/src/core/http/range_answer.h"

namespace zq {

RangeVerdict JudgeRangeAnswer(const RangeHead& head, const RangeAsk& ask, bool takes_other_answers) {
  if (head.status_code != 206) {
    return takes_other_answers ? RangeVerdict::kOwnerDecides : RangeVerdict::kRefused;
  }
  if (!head.partial) return RangeVerdict::kWrongLength;
  if (head.range_start != ask.start) return RangeVerdict::kWrongStart;
  // "bytes a-b/*" leaves the total unknown (file_size 0); against a known
  // size that is another total too.
  const uint64_t total = head.file_size;
  if (ask.known_size != 0 && total != ask.known_size) return RangeVerdict::kOtherSize;
  if (total == 0) {
    // Without a total the file may end before the asked end; never past it.
    return head.range_end <= ask.end ? RangeVerdict::kMatch : RangeVerdict::kWrongLength;
  }
  const uint64_t last = ask.end >= total ? total - 1 : ask.end;
  return head.range_end == last ? RangeVerdict::kMatch : RangeVerdict::kWrongLength;
}

}  // namespace zq
