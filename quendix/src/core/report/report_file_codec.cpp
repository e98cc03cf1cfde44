/*
 * Turns lists of failed reports into the bytes of the encrypted file and back. On the way out
 * WithinFileLimit trims the list, BuildReportText makes the lines and SealReportText encrypts
 * them; on the way in OpenReportFile decrypts, removes the padding and passes the lines to
 * ParseReportText. Parsing does not judge bodies, so the caller has to put each one through
 * IsReportBody before using it. The only shared state is the atomic size limit.
 */
#include "quendix/src/core/report/report_file_codec.h"

#include <cjson/cJSON.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "quendix/netlib/base/aes_cbc.h"

namespace zq {
namespace {

// Reads the digits in [begin, end); out is written only on success.
bool ParseTime(const std::string& text, size_t begin, size_t end, uint64_t* out) {
  if (begin >= end) return false;
  uint64_t value = 0;
  for (size_t i = begin; i < end; ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return false;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, so nothing wraps. After 1844674407370955161 a 5 still fits
    // (UINT64_MAX), while a 6 is refused.
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
  }
  *out = value;
  return true;
}

// What the record writer produces: control characters escaped, text as
// UTF-8. A block the cipher garbled almost never passes both.
bool IsCleanUtf8(const std::string& text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char* end = p + text.size();
  while (p < end) {
    unsigned char c = *p;
    if (c < 0x20 || c == 0x7f) return false;
    if (c < 0x80) {
      ++p;
      continue;
    }
    int extra = 0;
    uint32_t min = 0;
    if ((c & 0xe0) == 0xc0) {
      extra = 1, min = 0x80;
    } else if ((c & 0xf0) == 0xe0) {
      extra = 2, min = 0x800;
    } else if ((c & 0xf8) == 0xf0) {
      extra = 3, min = 0x10000;
    } else {
      // A continuation byte without a lead byte, or a lead byte of 0xf8 and up.
      return false;
    }
    if (end - p <= extra) return false;
    // The mask keeps the lead byte's payload: 0x1f, 0x0f or 0x07 for 1, 2 or 3 further bytes.
    uint32_t cp = c & (0x3f >> extra);
    for (int i = 1; i <= extra; ++i) {
      if ((p[i] & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3f);
    }
    // Refuses overlong forms, such as c0 af for "/" (0x2f is below 0x80), values past Unicode's
    // end and surrogates.
    if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    p += extra + 1;
  }
  return true;
}

}  // namespace

std::string BuildReportText(const std::vector<FailReport>& reports) {
  size_t size = 0;
  // 22 is the most a line adds to its body: 20 digits of a 64-bit time, the space and the line
  // feed.
  for (const FailReport& r : reports) size += r.body.size() + 22;
  std::string text;
  text.reserve(size);
  for (const FailReport& r : reports) {
    text += std::to_string(r.time);
    text += ' ';
    text += r.body;
    text += '\n';
  }
  return text;
}

ReportResult ParseReportText(const std::string& text) {
  ReportResult result;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    if (end > pos) {
      size_t space = text.find(' ', pos);
      // A space found past this line's end belongs to a later line; this one then has a time and
      // an empty body.
      if (space == std::string::npos || space > end) space = end;
      FailReport report;
      if (ParseTime(text, pos, space, &report.time)) {
        if (space < end) report.body.assign(text, space + 1, end - space - 1);
        result.reports.push_back(std::move(report));
      } else {
        // The code stays set while the loop goes on, so one bad line costs only itself.
        result.code = ReportCode::kParseFailed;
      }
    }
    pos = end + 1;
  }
  return result;
}

bool IsReportBody(const std::string& body) {
  if (!IsCleanUtf8(body)) return false;
  // The terminating NUL is handed over so that cJSON can see where the text
  // ends; `end` must then be that NUL, not one inside the body.
  const char* end = nullptr;
  cJSON* json = cJSON_ParseWithLengthOpts(body.c_str(), body.size() + 1, &end, /*require_null_terminated=*/true);
  bool ok = json != nullptr && cJSON_IsArray(json) && end == body.c_str() + body.size();
  cJSON_Delete(json);
  return ok;
}

namespace {
std::atomic<size_t> g_file_limit{0};
}  // namespace

size_t ReportFileLimit() {
  // Loaded once, so the test and the returned value agree even if the limit changes meanwhile.
  size_t set = g_file_limit.load();
  return set != 0 ? set : kMaxReportFileBytes;
}

void SetReportFileLimitForTest(size_t bytes) { g_file_limit.store(bytes); }

std::vector<FailReport> WithinFileLimit(std::vector<FailReport> reports, size_t limit) {
  // The sealed file is the text padded to the next whole block.
  auto line_bytes = [](const FailReport& r) { return std::to_string(r.time).size() + r.body.size() + 2; };
  // Starts with a whole block, the most that padding can add: 100 bytes of text are counted as 116
  // and sealed as 112.
  size_t total = AesCbc::kBlockBytes;
  for (const FailReport& r : reports) total += line_bytes(r);
  if (total <= limit) return reports;
  // Indexes are sorted instead of the reports, which keep their order; among equal times the
  // earlier entry goes first.
  std::vector<size_t> by_age(reports.size());
  for (size_t i = 0; i < by_age.size(); ++i) by_age[i] = i;
  std::stable_sort(by_age.begin(), by_age.end(),
                   [&](size_t a, size_t b) { return reports[a].time < reports[b].time; });
  std::vector<bool> dropped(reports.size(), false);
  // One that could never be stored goes first, whatever its age.
  for (size_t i = 0; i < reports.size(); ++i) {
    // Otherwise older entries would be dropped to make room for one that cannot fit anyway: with a
    // limit of 100, a line of 90 needs 106.
    if (line_bytes(reports[i]) + AesCbc::kBlockBytes > limit) {
      total -= line_bytes(reports[i]);
      dropped[i] = true;
    }
  }
  for (size_t i = 0; i < by_age.size() && total > limit; ++i) {
    // Its bytes are already off the total; taking them off twice would keep too much.
    if (dropped[by_age[i]]) continue;
    total -= line_bytes(reports[by_age[i]]);
    dropped[by_age[i]] = true;
  }
  std::vector<FailReport> kept;
  for (size_t i = 0; i < reports.size(); ++i) {
    if (!dropped[i]) kept.push_back(std::move(reports[i]));
  }
  return kept;
}

ReportCode SealReportText(std::string text, const LocalCacheSettings& keys, std::string* out) {
  AesCbc aes(keys.aes_key, keys.aes_iv);
  std::pair<bool, std::string> sealed = aes.Encrypt(std::move(text));
  if (!sealed.first) return ReportCode::kEncryptFailed;
  *out = std::move(sealed.second);
  return ReportCode::kSuccess;
}

ReportResult OpenReportFile(std::string bytes, const LocalCacheSettings& keys) {
  if (bytes.empty()) return ReportResult{ReportCode::kContentEmpty, {}};
  // Worked out before the bytes are moved into the decryption.
  const bool cut = bytes.size() % AesCbc::kBlockBytes != 0;
  AesCbc aes(keys.aes_key, keys.aes_iv);
  std::pair<bool, std::string> plain = aes.DecryptBlocks(std::move(bytes));
  if (!plain.first) return ReportResult{ReportCode::kDecryptFailed, {}};
  std::string& text = plain.second;
  // A cut file lost its real last block, so the end of its text is no padding and must not be
  // stripped.
  if (!cut && AesCbc::StripPadding(&text)) {
    if (text.empty()) return ReportResult{ReportCode::kContentEmpty, {}};
    return ParseReportText(text);
  }
  // Cut short, or the last block damaged: every line ends in a line feed,
  // so what follows the last one here is a line cut off.
  size_t last = text.rfind('\n');
  // "5 [1]\n7 [2" keeps only "5 [1]\n"; without a line feed nothing is kept.
  text.resize(last == std::string::npos ? 0 : last + 1);
  ReportResult result = ParseReportText(text);
  // Replaces the parser's code, so damage is reported even when the remaining lines parsed well.
  result.code = ReportCode::kDecryptFailed;
  return result;
}

}  // namespace zq
