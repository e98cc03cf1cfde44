#include "common/logger.h"

#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cwchar>
#include <vector>

#include "platform/config_ini.h"
#include "platform/system_paths.h"
#include "platform/utf.h"

namespace {

constexpr char kConfigSection[] = "config";
// The message buffer stops growing here; longer messages are cut anyway.
constexpr size_t kMaxMessageChars = 1 << 20;
constexpr size_t kMaxFileNameChars = 260;

// Narrow "%S" arguments are UTF-8 whatever the process locale says.
locale_t Utf8Locale() {
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

std::wstring FormatMessage(const wchar_t* format, va_list args) {
  if (!format) return {};
  std::wstring fmt = CLogger::TranslateFormat(format);
  locale_t loc = Utf8Locale();
  locale_t old = loc ? uselocale(loc) : static_cast<locale_t>(0);
  std::vector<wchar_t> buf(512);
  std::wstring out;
  for (;;) {
    va_list copy;
    va_copy(copy, args);
    int n = vswprintf(buf.data(), buf.size(), fmt.c_str(), copy);
    va_end(copy);
    if (n >= 0) {
      out.assign(buf.data(), static_cast<size_t>(n));
      break;
    }
    if (buf.size() >= kMaxMessageChars) {
      out = format;  // unformattable (bad argument text): keep the format itself
      break;
    }
    buf.resize(buf.size() * 4);
  }
  if (loc) uselocale(old);
  return out;
}

std::string BaseName(const std::string& path) {
  size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

pid_t ProcessId() {
  static const pid_t pid = getpid();
  return pid;
}

bool WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Opens a log file for appending: never through a symbolic link, only a
// regular file, and never left writable by everyone.
int OpenLogFile(const std::string& path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return -1;
  }
  if (st.st_mode & S_IWOTH) fchmod(fd, st.st_mode & 0755);
  return fd;
}

const char* ConsoleColour(int level) {
  switch (level) {
    case 1: return "\x1b[31m";    // red
    case 2: return "\x1b[94m";    // bright blue
    case 3: return "\x1b[92m";    // bright green
    case 4: return "\x1b[93m";    // bright yellow
    default: return "\x1b[37m";   // grey
  }
}

}  // namespace

CLogger* CLogger::GetInstance() {
  static CLogger* instance = new CLogger();  // never destroyed
  return instance;
}

CLogger::CLogger() {
  error_log_on_ = static_cast<int>(platform::ConfigIniReadInt(kConfigSection, "logErrorIndependent", 0));
}

CLogger::~CLogger() {
  if (fd_ >= 0) close(fd_);
}

const char* CLogger::LevelTag(int level) {
  switch (level) {
    case kError: return "[ERR]";
    case kWarn: return "[WAR]";
    case kInfo: return "[INF]";
    case kTrace: return "[TRA]";
    case kDebug: return "[DBG]";
    default: return "[NONE]";
  }
}

std::string CLogger::TruncateLine(std::string text) {
  if (text.size() <= kMaxLineBytes) return text;
  text.resize(platform::Utf8PrefixLength(text, kMaxLineBytes));
  text += kTruncatedMark;
  return text;
}

std::string CLogger::EncodeRecord(std::string_view text, bool encrypted) {
  if (!encrypted) return std::string(text);
  std::string out;
  out.reserve(4 + text.size());
  const auto n = static_cast<uint32_t>(text.size());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  for (char c : text) out.push_back(static_cast<char>(~static_cast<unsigned char>(c)));
  return out;
}

std::wstring CLogger::TranslateFormat(const wchar_t* format) {
  std::wstring out;
  if (!format) return out;
  for (const wchar_t* p = format; *p;) {
    if (*p != L'%') {
      out.push_back(*p++);
      continue;
    }
    out.push_back(*p++);
    if (*p == L'%') {
      out.push_back(*p++);
      continue;
    }
    while (*p && wcschr(L"-+ #0123456789.*", *p)) out.push_back(*p++);
    // Length: Windows "h"/"l"/"w" on strings, "I64"/"I32"/"I" on integers.
    enum { kNone, kShort, kLong } len = kNone;
    std::wstring int_len;
    for (;;) {
      if (*p == L'h') {
        len = kShort;
        int_len.push_back(*p++);
      } else if (*p == L'l' || *p == L'w') {
        len = kLong;
        int_len.push_back(*p == L'w' ? L'l' : *p);
        ++p;
      } else if (p[0] == L'I' && p[1] == L'6' && p[2] == L'4') {
        int_len += L"ll";
        p += 3;
      } else if (p[0] == L'I' && p[1] == L'3' && p[2] == L'2') {
        p += 3;
      } else if (p[0] == L'I') {
        int_len += L"z";
        ++p;
      } else if (*p && wcschr(L"Lqjzt", *p)) {
        int_len.push_back(*p++);
      } else {
        break;
      }
    }
    if (!*p) break;
    wchar_t conv = *p++;
    if (conv == L's' || conv == L'c') {
      if (len != kShort) out.push_back(L'l');  // wide by default, as on Windows
      out.push_back(conv);
    } else if (conv == L'S' || conv == L'C') {
      if (len == kLong) out.push_back(L'l');
      out.push_back(conv == L'S' ? L's' : L'c');  // narrow by default
    } else {
      out += int_len;
      out.push_back(conv);
    }
  }
  return out;
}

std::string CLogger::log_path() const {
  std::lock_guard<std::mutex> lock(const_cast<std::mutex&>(mu_));
  return log_path_;
}

std::string CLogger::error_log_path() const {
  std::lock_guard<std::mutex> lock(const_cast<std::mutex&>(mu_));
  return error_log_path_;
}

void CLogger::Init(const std::wstring& product_folder, const std::wstring& file_name,
                   uint64_t max_size, int encrypted, bool size_check) {
  std::lock_guard<std::mutex> lock(mu_);
  size_check_ = size_check;
  max_size_ = max_size;
  encrypted_ = encrypted & 0xFF;
  if (platform::ConfigIniExists()) {
    level_ = static_cast<int>(platform::ConfigIniReadInt(kConfigSection, "g_caldrix_global_log_level", level_));
    max_size_ = static_cast<uint32_t>(
        platform::ConfigIniReadInt(kConfigSection, "g_caldrix_global_max_size", static_cast<int64_t>(max_size_)));
    encrypted_ = static_cast<int>(platform::ConfigIniReadInt(kConfigSection, "g_caldrix_log_encryped", encrypted_));
    console_ = static_cast<int>(platform::ConfigIniReadInt(kConfigSection, "g_caldrix_log_printf", console_));
    debugger_ = static_cast<int>(platform::ConfigIniReadInt(kConfigSection, "g_caldrix_log_outputdebug", console_));
  }
  const std::wstring& product = product_folder_.empty() ? product_folder : product_folder_;
  if (!BuildLogPath(product, file_name)) return;
  SizeCheckLocked();
  if (!lock_.is_open()) {
    std::string name = "ZelmLOG_" + platform::Utf8FromWide(product) + file_name_utf8_ + ".lock";
    // Without the lock file the logger still writes, unserialised.
    lock_.Open(platform::LockDir() + name);
  }
}

bool CLogger::BuildLogPath(const std::wstring& product_folder, const std::wstring& file_name) {
  std::string name;
  if (!file_name.empty()) {
    name = platform::Utf8FromWide(file_name.substr(0, kMaxFileNameChars));
  } else {
    name = BaseName(platform::ProgramPath()) + ".log";
  }
  std::string folder;
  std::string path;
  size_t slash = name.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    folder = name.substr(0, slash + 1);
    path = name;
  } else {
    if (!product_folder.empty()) {
      folder = platform::CommonAppDataDir() + "/Caldrix/" + platform::Utf8FromWide(product_folder) + "/logs/";
    } else {
      folder = platform::TempDir();
    }
    path = folder + name;
  }
  // A folder that cannot be made, or is a link to elsewhere, gets no log.
  if (!platform::MakeDirs(folder, 0755)) {
    log_path_.clear();
    return false;
  }
  if (encrypted_) {
    std::string stem = path;
    size_t dot = path.rfind('.');
    size_t last_slash = path.rfind('/');
    if (dot != std::string::npos && (last_slash == std::string::npos || dot > last_slash)) {
      std::string stale = path.substr(0, dot) + ".normal" + path.substr(dot);
      unlink(stale.c_str());
    }
    path += ".logdat";
  }
  if (path != log_path_ && fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
  log_path_ = path;
  file_name_utf8_ = BaseName(path);
  return true;
}

void CLogger::TruncateIfLarge(const std::string& path) {
  struct stat st;
  if (path.empty() || lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  if (static_cast<uint64_t>(st.st_size) < max_size_) return;
  if (fd_ >= 0 && path == log_path_) {
    close(fd_);
    fd_ = -1;
  }
  int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) close(fd);
}

void CLogger::SizeCheckLocked() {
  if (!size_check_) return;
  if (size_check_count_++ % kSizeCheckEvery != 0) return;
  TruncateIfLarge(log_path_);
  TruncateIfLarge(error_log_path_);
}

void CLogger::Print(int level, const wchar_t* format, const wchar_t* source_path, int line, ...) {
  va_list args;
  va_start(args, line);
  PrintV(level, format, source_path, line, args);
  va_end(args);
}

void CLogger::PrintV(int level, const wchar_t* format, const wchar_t* source_path, int line,
                     va_list args) {
  if (level > level_.load()) return;
  bool need_init;
  {
    std::lock_guard<std::mutex> lock(mu_);
    need_init = log_path_.empty();
  }
  if (need_init) Init(L"", L"", kDefaultMaxSize, 1, true);

  // Formatting happens before any lock is taken.
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tm;
  localtime_r(&ts.tv_sec, &tm);
  std::string source = source_path ? BaseName(platform::Utf8FromWide(source_path)) : std::string();
  char head[512];
  snprintf(head, sizeof(head), "%.4d-%.2d-%.2d %.2d:%.2d:%.2d:%.3d : %s %s(%d)(PID:%d)(%d)",
           tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
           static_cast<int>(ts.tv_nsec / 1000000), LevelTag(level), source.c_str(), line,
           static_cast<int>(ProcessId()), static_cast<int>(syscall(SYS_gettid)));
  std::string text = head + platform::Utf8FromWide(FormatMessage(format, args)) + "\n";

  std::lock_guard<std::mutex> lock(mu_);
  if (log_path_.empty()) return;
  const bool locked = lock_.is_open() && lock_.LockFor(lock_wait_ms_.load());
  SizeCheckLocked();
  if (console_) {
    fputs(ConsoleColour(level), stdout);
    fwrite(text.data(), 1, text.size(), stdout);
    fflush(stdout);
  }
  if (fd_ < 0) fd_ = OpenLogFile(log_path_);
  if (fd_ >= 0) {
    if (debugger_) fwrite(text.data(), 1, text.size(), stderr);
    text = TruncateLine(std::move(text));
    // One write per record, so a record is never split between writers.
    WriteAll(fd_, EncodeRecord(text, encrypted_ != 0));
    if (error_log_on_ && level == kError) WriteErrorLogLocked(text);
  }
  if (locked) lock_.Unlock();
}

void CLogger::WriteErrorLogLocked(const std::string& text) {
  if (error_log_path_.empty()) {
    size_t slash = log_path_.rfind('/');
    error_log_path_ = log_path_.substr(0, slash + 1) + "ErrorLog" + (encrypted_ ? ".logdat" : ".log");
  }
  int fd = OpenLogFile(error_log_path_);
  if (fd < 0) return;
  WriteAll(fd, EncodeRecord(file_name_utf8_ + " " + text, encrypted_ != 0));
  close(fd);
}
