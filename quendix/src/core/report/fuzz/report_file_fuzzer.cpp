// The failed-report file as the reader meets it: sealed text that is whole,
// cut short or damaged in one byte, and raw bytes that were never sealed.
// Whole lines before the cut or the damaged block must come back as they
// were written; what decodes must seal and open to the same entries.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "quendix/netlib/base/aes_cbc.h"
#include "quendix/src/core/report/report_file_codec.h"

namespace {

bool SameReports(const std::vector<zq::FailReport>& a, const std::vector<zq::FailReport>& b, size_t count) {
  if (a.size() < count || b.size() < count) return false;
  for (size_t i = 0; i < count; ++i) {
    if (a[i].time != b[i].time || a[i].body != b[i].body) return false;
  }
  return true;
}

// The entries of the whole lines that end before byte `limit` of text.
std::vector<zq::FailReport> LinesBefore(const std::string& text, size_t limit) {
  const size_t last = limit == 0 ? std::string::npos : text.rfind('\n', limit - 1);
  if (last == std::string::npos) return {};
  return zq::ParseReportText(text.substr(0, last + 1)).reports;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  static const zq::LocalCacheSettings keys;
  const uint8_t mode = data[0];
  const size_t at = data[1];
  const std::string text(reinterpret_cast<const char*>(data) + 2, size - 2);

  // Bytes that were never sealed: the decryption and cut paths on garbage.
  const zq::ReportResult raw = zq::OpenReportFile(text, keys);
  for (const zq::FailReport& r : raw.reports) zq::IsReportBody(r.body);

  std::string sealed;
  if (zq::SealReportText(text, keys, &sealed) != zq::ReportCode::kSuccess) abort();
  const zq::ReportResult whole = zq::ParseReportText(text);

  switch (mode % 3) {
    case 0: {  // whole: exactly what the text says
      const zq::ReportResult opened = zq::OpenReportFile(sealed, keys);
      if (text.empty()) {
        if (opened.code != zq::ReportCode::kContentEmpty) abort();
        break;
      }
      if (opened.code != whole.code || opened.reports.size() != whole.reports.size() ||
          !SameReports(opened.reports, whole.reports, whole.reports.size())) {
        abort();
      }
      // The entries rebuilt and sealed again read back the same.
      std::string again;
      if (zq::SealReportText(zq::BuildReportText(whole.reports), keys, &again) != zq::ReportCode::kSuccess) abort();
      const zq::ReportResult round = zq::OpenReportFile(again, keys);
      if (!whole.reports.empty() &&
          (round.code != zq::ReportCode::kSuccess || round.reports.size() != whole.reports.size() ||
           !SameReports(round.reports, whole.reports, whole.reports.size()))) {
        abort();
      }
      break;
    }
    case 1: {  // cut short, not on a block boundary: the whole lines before the cut
      const size_t keep = sealed.size() - 1 - at % sealed.size();
      if (keep % zq::AesCbc::kBlockBytes == 0) break;
      const zq::ReportResult opened = zq::OpenReportFile(sealed.substr(0, keep), keys);
      if (keep == 0) break;
      if (opened.code != zq::ReportCode::kDecryptFailed) abort();
      const std::vector<zq::FailReport> want = LinesBefore(text, keep - keep % zq::AesCbc::kBlockBytes);
      if (opened.reports.size() != want.size() || !SameReports(opened.reports, want, want.size())) abort();
      break;
    }
    default: {  // one byte damaged: lines ending before the damaged block stay
      std::string damaged = sealed;
      const size_t pos = at * 7 % damaged.size();
      damaged[pos] = static_cast<char>(damaged[pos] ^ (mode | 1));
      const zq::ReportResult opened = zq::OpenReportFile(damaged, keys);
      // A damaged block garbles its own plain text and one byte of the next.
      const std::vector<zq::FailReport> want =
          LinesBefore(text, pos - pos % zq::AesCbc::kBlockBytes);
      if (!SameReports(opened.reports, want, want.size())) abort();
      break;
    }
  }
  return 0;
}
