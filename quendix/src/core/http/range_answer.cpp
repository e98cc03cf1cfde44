#include "quendix/src/core/http/range_answer.h"

#include <string>

#include "quendix/netlib/base/string_utils.h"
#include "quendix/netlib/http/http_head_parser.h"

namespace zq {

bool HasContentCoding(const HeaderMap& headers) {
  auto it = headers.find("Content-Encoding");
  if (it == headers.end()) return false;
  // "identity" is the only coding that leaves the bytes as they are; a list
  // names the codings in the order they were applied.
  const std::string& value = it->second;
  size_t from = 0;
  while (from <= value.size()) {
    size_t comma = value.find(',', from);
    if (comma == std::string::npos) comma = value.size();
    const std::string coding = Trim(value.substr(from, comma - from), " \t");
    if (!coding.empty() && !EqualsIgnoreCase(coding, "identity")) return true;
    from = comma + 1;
  }
  return false;
}

bool IsPartUnder200(const RangeHead& head) {
  if (head.status_code != 200) return false;
  auto it = head.headers.find("Content-Range");
  if (it == head.headers.end()) return false;
  uint64_t start = 0;
  uint64_t end = 0;
  uint64_t total = 0;
  // An unreadable one says nothing sure of the body either.
  if (!ParseContentRange(it->second, &start, &end, &total)) return true;
  // For a 200, file_size is its Content-Length (0 when it has none).
  return start != 0 || total == UINT64_MAX || total == 0 || end != total - 1 ||
         head.file_size != total;
}

RangeVerdict JudgeRangeAnswer(const RangeHead& head, const RangeAsk& ask, bool takes_other_answers) {
  if (head.status_code < 200 || head.status_code == 204 || head.status_code == 205) {
    return RangeVerdict::kNoContent;
  }
  const bool carries_body = head.status_code == 200 || head.status_code == 206;
  if (carries_body && !ask.takes_coded && HasContentCoding(head.headers)) return RangeVerdict::kCoded;
  // A 200 is taken as the whole file; one that names a part of it is not.
  if (IsPartUnder200(head)) return RangeVerdict::kPartOf200;
  if (head.status_code != 206) {
    return takes_other_answers ? RangeVerdict::kOwnerDecides : RangeVerdict::kRefused;
  }
  if (!head.partial) return RangeVerdict::kWrongLength;
  if (head.range_start != ask.start) return RangeVerdict::kWrongStart;
  // "bytes a-b/*" leaves the total unknown (file_size 0); against a known
  // size that is another total too.
  const uint64_t total = head.file_size;
  if (ask.known_size != 0 && total != ask.known_size) return RangeVerdict::kOtherSize;
  if (total == 0 && ask.needs_total) return RangeVerdict::kNoTotal;
  if (total == 0) {
    // Without a total the file may end before the asked end; never past it.
    return head.range_end <= ask.end ? RangeVerdict::kMatch : RangeVerdict::kWrongLength;
  }
  const uint64_t last = ask.end >= total ? total - 1 : ask.end;
  return head.range_end == last ? RangeVerdict::kMatch : RangeVerdict::kWrongLength;
}

}  // namespace zq
