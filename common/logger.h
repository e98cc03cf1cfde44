// CLogger: the installer's process-wide log file writer.
//
// A line is "YYYY-MM-DD hh:mm:ss:mmm : [TAG] file(line)(PID:p)(tid)message\n".
// Files hold plain UTF-8 lines, or (the default) records of a 32-bit
// little-endian byte count followed by the line's bytes inverted.
// Formats follow the Windows wide printf convention: "%s" takes a wide string,
// "%S" (or "%hs") a narrow UTF-8 one; "%I64d" is a 64-bit integer.
#ifndef COMMON_LOGGER_H_
#define COMMON_LOGGER_H_

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/file_lock.h"

#define TROVANE_WIDEN2(x) L##x
#define TROVANE_WIDEN(x) TROVANE_WIDEN2(x)

// Tests the level before any formatting happens.
#define TLOG(level, fmt, ...)                                                   \
  do {                                                                          \
    CLogger* tlog_logger_ = CLogger::GetInstance();                             \
    if (tlog_logger_->IsEnabled(level))                                         \
      tlog_logger_->Print(level, fmt, TROVANE_WIDEN(__FILE__), __LINE__, ##__VA_ARGS__); \
  } while (0)
#define TLOG_ERR(fmt, ...) TLOG(CLogger::kError, fmt, ##__VA_ARGS__)
#define TLOG_WAR(fmt, ...) TLOG(CLogger::kWarn, fmt, ##__VA_ARGS__)
#define TLOG_INF(fmt, ...) TLOG(CLogger::kInfo, fmt, ##__VA_ARGS__)
#define TLOG_TRA(fmt, ...) TLOG(CLogger::kTrace, fmt, ##__VA_ARGS__)
#define TLOG_DBG(fmt, ...) TLOG(CLogger::kDebug, fmt, ##__VA_ARGS__)

class CLogger {
 public:
  enum Level : int { kError = 1, kWarn = 2, kInfo = 3, kTrace = 4, kDebug = 5 };

  static constexpr uint64_t kDefaultMaxSize = 0x100000;
  // A longer line keeps this many bytes and gets kTruncatedMark instead of its end.
  static constexpr size_t kMaxLineBytes = 102400;
  static constexpr char kTruncatedMark[] = "...[Truncated]";
  // The size check runs at every this many lines.
  static constexpr uint32_t kSizeCheckEvery = 500;
  // Waiting longer than this for another writer means it is stuck; the line
  // is then written without the lock (appends stay whole lines).
  static constexpr int kDefaultLockWaitMs = 3000;

  // The process-wide logger, created on first use and never destroyed.
  static CLogger* GetInstance();

  // Separate instances are for tests; the program uses GetInstance.
  CLogger();
  ~CLogger();
  CLogger(const CLogger&) = delete;
  CLogger& operator=(const CLogger&) = delete;

  // A file name holding a '/' after its first character is a full path;
  // otherwise the file lies in /var/lib/Caldrix/<product>/logs/.
  void Init(const std::wstring& product_folder, const std::wstring& file_name, uint64_t max_size,
            int encrypted, bool size_check);
  void Print(int level, const wchar_t* format, const wchar_t* source_path, int line, ...);
  void PrintV(int level, const wchar_t* format, const wchar_t* source_path, int line,
              va_list args);

  bool IsEnabled(int level) const { return level <= level_.load(std::memory_order_relaxed); }
  int level() const { return level_.load(std::memory_order_relaxed); }
  std::string log_path() const;
  std::string error_log_path() const;
  void set_lock_wait_ms(int ms) { lock_wait_ms_.store(ms); }

  // Pure helpers, exposed for tests.
  static const char* LevelTag(int level);
  // Cuts text over kMaxLineBytes at a character boundary and appends the mark.
  static std::string TruncateLine(std::string text);
  // The bytes stored for one line: the text itself, or the length-prefixed
  // inverted record.
  static std::string EncodeRecord(std::string_view text, bool encrypted);
  // Translates a Windows-convention wide format to the C library's.
  static std::wstring TranslateFormat(const wchar_t* format);

 private:
  bool BuildLogPath(const std::wstring& product_folder, const std::wstring& file_name);
  void SizeCheckLocked();
  void TruncateIfLarge(const std::string& path);
  void WriteErrorLogLocked(const std::string& text);

  std::atomic<int> encrypted_{1};
  std::atomic<int> console_{0};
  std::atomic<int> level_{kInfo};
  uint64_t max_size_ = kDefaultMaxSize;
  std::string log_path_;  // UTF-8
  bool size_check_ = true;
  platform::FileLock lock_;  // cross-process; opened by Init
  std::string error_log_path_;
  int error_log_on_ = 0;
  std::string file_name_utf8_;
  int debugger_ = 0;
  std::mutex mu_;  // guards everything below level_ between Init and Print
  int fd_ = -1;
  std::wstring product_folder_ = L"Aventro";
  uint32_t size_check_count_ = 0;
  std::atomic<int> lock_wait_ms_{kDefaultLockWaitMs};
};

#endif  // COMMON_LOGGER_H_
