/*
 * Formats log records from Windows-style printf text and appends them to a log file, with optional
 * copies to the console, to stderr and to a separate error log. A call to Print goes to PrintV,
 * which drops messages above the current level, runs Init if no path is set yet, builds the line
 * without a lock, then writes it under the mutex and, where it can be had, a lock file. Init fixes
 * the settings before the path, because the path depends on them. Methods ending in Locked, as
 * well as BuildLogPath and TruncateIfLarge, expect mu_ to be held, since they change the shared
 * path, descriptor and counter.
 */
#include "common/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <vector>

#include "platform/config_ini.h"
#include "platform/system_paths.h"
#include "platform/utf.h"

namespace {

constexpr char kConfigSection[] = "config";
// A message is never longer than this: every character is at least one byte
// of the line, so a longer message is cut to the same kMaxLineBytes anyway.
constexpr size_t kMaxMessageChars = CLogger::kMaxLineBytes + 1;
// Widths and precisions of numbers are capped so one number always fits
// kNumberBufBytes.
constexpr int kMaxNumberField = 512;
constexpr size_t kNumberBufBytes = 2 * kMaxNumberField + 64;
constexpr size_t kMaxFileNameChars = 260;

// Appends `text` padded with spaces to `width` characters, never past
// kMaxMessageChars.
void AppendField(std::wstring* out, std::wstring_view text, int width, bool left) {
  // A width of zero or less means no padding. For example, "abc" with width 5 gets two spaces,
  // before the text or, when left is set, after it.
  const size_t pad = width > 0 && static_cast<size_t>(width) > text.size() ? width - text.size() : 0;
  // Asked again before each append because the string has grown since; once the limit is reached
  // it gives 0 and the later appends add nothing.
  auto room = [out] { return kMaxMessageChars > out->size() ? kMaxMessageChars - out->size() : 0; };
  if (!left) out->append(std::min(pad, room()), L' ');
  out->append(text.substr(0, room()));
  if (left) out->append(std::min(pad, room()), L' ');
}

// One number through the C library, with its own conversion format.
template <typename T>
std::wstring FormatNumber(const std::string& number_format, T value) {
  char buf[kNumberBufBytes];
  // snprintf returns the length it wanted to write, which can exceed the buffer, so the view below
  // is clamped to the bytes really stored before the NUL.
  int n = snprintf(buf, sizeof(buf), number_format.c_str(), value);
  if (n < 0) return {};
  return platform::WideFromUtf8(std::string_view(buf, std::min(static_cast<size_t>(n), sizeof(buf) - 1)));
}

// Applies a translated (C convention) wide format to its arguments. Strings
// are converted here rather than by vswprintf: narrow text is UTF-8 whatever
// the locale, and invalid bytes become U+FFFD instead of failing the whole
// message. The result stops at kMaxMessageChars.
std::wstring FormatMessage(const wchar_t* format, va_list args) {
  std::wstring out;
  if (!format) return out;
  // Translate exactly once: "%hs" becomes "%s" for a narrow string, and a second pass would turn
  // that into "%ls" and read the same argument as wide text.
  const std::wstring fmt = CLogger::TranslateFormat(format);
  va_list ap;
  // Working on a copy leaves the caller's va_list where it was, so the caller still ends its own
  // list.
  va_copy(ap, args);
  for (const wchar_t* p = fmt.c_str(); *p && out.size() < kMaxMessageChars;) {
    if (*p != L'%') {
      out.push_back(*p++);
      continue;
    }
    const wchar_t* spec_start = p++;
    if (*p == L'%') {
      out.push_back(*p++);
      continue;
    }
    // In the scans below, *p is tested first because wcschr also finds the terminating NUL, which
    // would carry the loop past the end of the format.
    std::string flags;
    while (*p && wcschr(L"-+ #0", *p)) flags.push_back(static_cast<char>(*p++));
    int width = -1;
    if (*p == L'*') {
      width = va_arg(ap, int);
      ++p;
      // As in C, a negative width from an argument means left-justify: -8 becomes the flag "-" and
      // width 8. INT_MIN has no positive counterpart in int, so it becomes INT_MAX.
      if (width < 0) {
        flags.push_back('-');
        width = width == INT_MIN ? INT_MAX : -width;
      }
    } else {
      while (*p >= L'0' && *p <= L'9') width = (width < 0 ? 0 : std::min(width, INT_MAX / 10 - 1) * 10) + (*p++ - L'0');
    }
    // Stays -1 when no precision is given. A negative value taken through "*" is treated the same
    // way, since the uses below test for zero or more.
    int precision = -1;
    if (*p == L'.') {
      ++p;
      if (*p == L'*') {
        precision = va_arg(ap, int);
        ++p;
      } else {
        precision = 0;
        while (*p >= L'0' && *p <= L'9') precision = std::min(precision, INT_MAX / 10 - 1) * 10 + (*p++ - L'0');
      }
    }
    std::string length;
    while (*p && wcschr(L"hlLqjzt", *p)) length.push_back(static_cast<char>(*p++));
    // A specification cut off by the end of the format prints nothing: "abc%5" gives "abc".
    if (!*p) break;
    const wchar_t conv = *p++;
    const bool left = flags.find('-') != std::string::npos;
    const bool wide = length == "l";
    const bool big = length == "ll" || length == "q" || length == "L";
    // The C library's own format for numbers, with bounded fields.
    std::string number_format = "%" + flags;
    if (width >= 0) number_format += std::to_string(std::min(width, kMaxNumberField));
    if (precision >= 0) number_format += "." + std::to_string(std::min(precision, kMaxNumberField));
    switch (conv) {
      case L's': {
        // The whole string is measured before the precision cuts it, so the argument must be
        // NUL-terminated even for a form like "%.4s". Precision counts wchar_t units for wide text
        // and is a byte limit for narrow text. A null pointer prints as "(null)".
        std::wstring text;
        if (wide) {
          const wchar_t* w = va_arg(ap, const wchar_t*);
          text = w ? w : L"(null)";
          if (precision >= 0 && static_cast<size_t>(precision) < text.size()) text.resize(precision);
        } else {
          const char* n = va_arg(ap, const char*);
          std::string_view bytes = n ? n : "(null)";
          if (precision >= 0) bytes = bytes.substr(0, platform::Utf8PrefixLength(bytes, precision));
          text = platform::WideFromUtf8(bytes);
        }
        AppendField(&out, text, width, left);
        break;
      }
      case L'c': {
        std::wstring text;
        if (wide) {
          text.push_back(static_cast<wchar_t>(va_arg(ap, wint_t)));
        } else {
          const char c = static_cast<char>(va_arg(ap, int));
          text = platform::WideFromUtf8(std::string_view(&c, 1));
        }
        AppendField(&out, text, width, left);
        break;
      }
      case L'd':
      case L'i':
        // Everything except z, t and j is widened to long long, so one "lld" format serves the
        // plain, h, hh, l and ll forms. The type given to va_arg must still match what the caller
        // passed, which is why each length has its own branch.
        number_format += length == "z" ? "zd" : length == "t" ? "td" : length == "j" ? "jd" : "lld";
        if (length == "z") {
          out += FormatNumber(number_format, va_arg(ap, ssize_t));
        } else if (length == "t") {
          out += FormatNumber(number_format, va_arg(ap, ptrdiff_t));
        } else if (length == "j") {
          out += FormatNumber(number_format, va_arg(ap, intmax_t));
        } else if (big) {
          out += FormatNumber(number_format, va_arg(ap, long long));
        } else if (wide) {
          out += FormatNumber(number_format, static_cast<long long>(va_arg(ap, long)));
        } else {
          int v = va_arg(ap, int);
          // Short arguments arrive promoted to int and are narrowed here: 70000 printed with "%hd"
          // shows 4464, and 200 with "%hhd" shows -56.
          if (length == "h") v = static_cast<short>(v);
          if (length == "hh") v = static_cast<signed char>(v);
          out += FormatNumber(number_format, static_cast<long long>(v));
        }
        break;
      case L'u':
      case L'o':
      case L'x':
      case L'X': {
        const char c = static_cast<char>(conv);
        if (length == "z" || length == "t" || length == "j") {
          number_format += std::string(length == "z" ? "z" : length == "t" ? "t" : "j") + c;
          out += length == "j" ? FormatNumber(number_format, va_arg(ap, uintmax_t)) : FormatNumber(number_format, va_arg(ap, size_t));
        } else {
          number_format += std::string("ll") + c;
          unsigned long long v;
          if (big) {
            v = va_arg(ap, unsigned long long);
          } else if (wide) {
            v = va_arg(ap, unsigned long);
          } else {
            unsigned u = va_arg(ap, unsigned);
            // Narrowing before widening drops the upper bits, so -1 with "%hx" prints ffff rather
            // than ffffffff.
            if (length == "h") u = static_cast<unsigned short>(u);
            if (length == "hh") u = static_cast<unsigned char>(u);
            v = u;
          }
          out += FormatNumber(number_format, v);
        }
        break;
      }
      case L'f':
      case L'F':
      case L'e':
      case L'E':
      case L'g':
      case L'G':
      case L'a':
      case L'A':
        if (length == "L") {
          out += FormatNumber(number_format + "L" + static_cast<char>(conv), va_arg(ap, long double));
        } else {
          out += FormatNumber(number_format + static_cast<char>(conv), va_arg(ap, double));
        }
        break;
      case L'p':
        out += FormatNumber(number_format + "p", va_arg(ap, void*));
        break;
      // The pointer is still taken from the list so that the conversions after it read their own
      // arguments.
      case L'n':
        (void)va_arg(ap, int*);  // never written through
        break;
      default:
        // Not a conversion: shown as written, and no argument is taken.
        out.append(spec_start, p);
        break;
    }
  }
  va_end(ap);
  // Numbers and unknown conversions are appended without a room check, so the last one can
  // overshoot the limit and is cut here.
  if (out.size() > kMaxMessageChars) out.resize(kMaxMessageChars);
  return out;
}

// Accepts both kinds of separator, so a source path such as "src\net\a.cpp" gives "a.cpp" as well.
std::string BaseName(const std::string& path) {
  size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

pid_t ProcessId() {
  static const pid_t pid = getpid();
  return pid;
}

// Continues after a partial write: if 60 of 100 bytes were taken, the next call offers the other
// 40. An interrupted call is retried, while a result of zero ends the loop as a failure instead of
// spinning.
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
  // The check is made on the open descriptor rather than the path, so the file examined is the
  // very one that will be written.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return -1;
  }
  // The mask removes write access for the group as well as for others: mode 0666 becomes 0644.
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
  // Because the object is leaked on purpose, destructors of other static objects can still log
  // while the process exits.
  static CLogger* instance = new CLogger();  // never destroyed
  return instance;
}

CLogger::CLogger() {
  // Read only at construction; Init reloads the other settings but not this one.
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
  // The cut position comes from the UTF-8 helper so that a character is not split. The mark is
  // added after the cut, so the result can be longer than kMaxLineBytes by the length of the mark.
  text.resize(platform::Utf8PrefixLength(text, kMaxLineBytes));
  text += kTruncatedMark;
  return text;
}

// An encoded record is a 4-byte length, lowest byte first, followed by the text with every bit
// inverted. "A" (0x41) becomes 01 00 00 00 BE. A reader needs the length to find where the next
// record starts.
std::string CLogger::EncodeRecord(std::string_view text, bool encrypted) {
  if (!encrypted) return std::string(text);
  std::string out;
  out.reserve(4 + text.size());
  const auto n = static_cast<uint32_t>(text.size());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  for (char c : text) out.push_back(static_cast<char>(~static_cast<unsigned char>(c)));
  return out;
}

// Rewrites Windows conversions into C ones: "%s" becomes "%ls", "%hs" and "%S" become "%s",
// "%I64d" becomes "%lld" and "%Iu" becomes "%zu". "I32" is dropped, as a plain int already has
// that size. Flags, width, precision and "%%" pass through unchanged.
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
  // The string is copied under the mutex because Init may replace it from another thread. The cast
  // is needed as members are const inside a const method.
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
  // Only the low byte counts, so 0x100 means off. This must be settled before BuildLogPath, which
  // picks the file name by it.
  encrypted_ = encrypted & 0xFF;
  if (platform::ConfigIniExists()) {
    level_ = static_cast<int>(platform::ConfigIniReadInt(kConfigSection, "g_caldrix_global_log_level", level_));
    max_size_ = static_cast<uint32_t>(
        platform::ConfigIniReadInt(kConfigSection, "g_caldrix_global_max_size", static_cast<int64_t>(max_size_)));
    encrypted_ = static_cast<int>(platform::ConfigIniReadInt(kConfigSection, "g_caldrix_log_encryped", encrypted_));
    console_ = static_cast<int>(platform::ConfigIniReadInt(kConfigSection, "g_caldrix_log_printf", console_));
    // Must follow the console_ read, since the value just loaded there is handed to this one as
    // its default.
    debugger_ = static_cast<int>(platform::ConfigIniReadInt(kConfigSection, "g_caldrix_log_outputdebug", console_));
  }
  const std::wstring& product = product_folder_.empty() ? product_folder : product_folder_;
  if (!BuildLogPath(product, file_name)) return;
  SizeCheckLocked();
  if (!lock_.is_open()) {
    // Built from the product and the base name that BuildLogPath has just stored, so processes
    // logging to the same product and file name meet on the same lock.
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
  // A name with a slash after its first character is used as a path of its own and the product
  // folder is ignored. Otherwise the file goes below the product's logs folder, or into the
  // temporary folder when there is no product.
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
    // An empty path is the sign of failure: PrintV sees it, tries Init again on the next message
    // and drops the message if that fails too.
    log_path_.clear();
    return false;
  }
  if (encrypted_) {
    std::string stem = path;
    size_t dot = path.rfind('.');
    size_t last_slash = path.rfind('/');
    // The dot must come after the last slash, or a dot in a folder name would be taken for an
    // extension. For "/a/app.log" this removes "/a/app.normal.log" and the log becomes
    // "/a/app.log.logdat".
    if (dot != std::string::npos && (last_slash == std::string::npos || dot > last_slash)) {
      std::string stale = path.substr(0, dot) + ".normal" + path.substr(dot);
      unlink(stale.c_str());
    }
    path += ".logdat";
  }
  // The open descriptor still belongs to the old file, so it is closed and PrintV opens the new
  // path at its next write.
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
  // Reaching the limit exactly is enough. The whole content is discarded, not rotated into another
  // file.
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
  // The counter advances on every call but files are examined only once in kSizeCheckEvery calls,
  // which saves system calls; between checks a log may therefore grow past max_size_.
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
    // The scope ends before Init is called because Init locks mu_ itself, and locking a std::mutex
    // twice in one thread is undefined.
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
  // snprintf cuts an overlong source name to fit this buffer, so the prefix stays bounded whatever
  // path is passed.
  char head[512];
  snprintf(head, sizeof(head), "%.4d-%.2d-%.2d %.2d:%.2d:%.2d:%.3d : %s %s(%d)(PID:%d)(%d)",
           tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
           static_cast<int>(ts.tv_nsec / 1000000), LevelTag(level), source.c_str(), line,
           static_cast<int>(ProcessId()), static_cast<int>(syscall(SYS_gettid)));
  std::string text = head + platform::Utf8FromWide(FormatMessage(format, args)) + "\n";

  std::lock_guard<std::mutex> lock(mu_);
  if (log_path_.empty()) return;
  // If the wait runs out, the record is written anyway. The result is kept so that Unlock is
  // called only for a lock that was obtained.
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
    // The console and stderr copies above get the plain, uncut line; only the files get the
    // shortened and possibly encoded one.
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
    // Sits next to the main log: "/x/logs/app.log" gives "/x/logs/ErrorLog.log", or
    // "ErrorLog.logdat" when records are encoded.
    error_log_path_ = log_path_.substr(0, slash + 1) + "ErrorLog" + (encrypted_ ? ".logdat" : ".log");
  }
  int fd = OpenLogFile(error_log_path_);
  if (fd < 0) return;
  // The main log's file name goes in front because logs in the same folder share this error log.
  WriteAll(fd, EncodeRecord(file_name_utf8_ + " " + text, encrypted_ != 0));
  close(fd);
}
