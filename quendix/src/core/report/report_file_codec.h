#ifndef QUENDIX_SRC_CORE_REPORT_REPORT_FILE_CODEC_H_
#define QUENDIX_SRC_CORE_REPORT_REPORT_FILE_CODEC_H_

#include <cstddef>
#include <string>
#include <vector>

#include "quendix/src/core/config/config_cache_codec.h"
#include "quendix/src/core/report/fail_report.h"

namespace zq {

// Results of the failed-report file's reader and writer. Logged and compared
// by number; never renumbered (12 was never produced).
enum class ReportCode : int {
  kSuccess = 0,
  kCreatePathFailed = 1,  // the directory could not be created
  kReadFailed = 2,        // missing, unreadable or oversized file
  kWriteFailed = 3,
  kEncryptFailed = 4,
  kDecryptFailed = 5,     // not a whole number of blocks, or bad padding: cut or damaged
  kParseFailed = 6,       // a line whose time is not a decimal number (dropped alone)
  kReadTimeout = 7,
  kPathEmpty = 8,         // no failed-report directory
  kReadRunning = 9,       // the reader already has a read running
  kWriteRunning = 10,     // the writer's previous write has not finished
  kAsyncException = 11,   // the worker could not be started
  kContentEmpty = 13,     // the file decrypted to an empty text
};

struct ReportResult {
  ReportCode code = ReportCode::kSuccess;
  // File order. A damaged file (kDecryptFailed, kParseFailed) still gives
  // its whole entries; empty for the other codes.
  std::vector<FailReport> reports;
};

// The file holds at most MaxSaveCount upload bodies; one past this is not
// ours and is not read into memory.
constexpr size_t kMaxReportFileBytes = 64u << 20;
// What the reader reads of the file and the writer keeps it within:
// kMaxReportFileBytes, or what a test set (0 puts it back).
size_t ReportFileLimit();
void SetReportFileLimitForTest(size_t bytes);
// The entries a file of at most `limit` bytes holds: one too large for any
// such file goes, then the oldest (by time); the others keep their order.
std::vector<FailReport> WithinFileLimit(std::vector<FailReport> reports, size_t limit);

// "time SP body LF" per report, in order. Times are whatever the caller
// stores (the checker writes wall-clock milliseconds).
std::string BuildReportText(const std::vector<FailReport>& reports);
// Splits at line feeds, skipping empty lines; the time is the text before the
// first space, the body the rest (empty when the line has no space). A line
// whose time is not all decimal digits or does not fit 64 bits is dropped,
// and the result is kParseFailed with the other lines.
ReportResult ParseReportText(const std::string& text);

// Whether a body read back from the file is an upload body: a JSON array in
// UTF-8 without raw control characters, as the record writer makes them.
// The cipher has no integrity check, and a damaged block turns text into
// garbage that must not be uploaded.
bool IsReportBody(const std::string& body);

// AES-128-CBC under the local-files key pair; nothing else in the file.
ReportCode SealReportText(std::string text, const LocalCacheSettings& keys, std::string* out);
// kContentEmpty, or the result of ParseReportText. A file cut short or
// whose last block is damaged (bad padding) gives kDecryptFailed with the
// whole lines before the damage; a damaged block elsewhere spoils only the
// lines it and the next block touch (the cipher has no check: the reader of
// the entries judges their bodies).
ReportResult OpenReportFile(std::string bytes, const LocalCacheSettings& keys);

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_REPORT_REPORT_FILE_CODEC_H_
