/*
 * Appends finished log lines to one file and, before a line would bring it to its size limit,
 * shifts it into numbered backups and starts a new one. Open sets the path and limits and picks up
 * the length of an existing file; Write adds to that count and calls RotateLocked when needed. One
 * mutex covers the handle, path and counters. A null handle marks a closed or failed sink, whose
 * lines Write drops.
 */
#include "quendix/netlib/log/file_sinker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace lm {
namespace {

// Log files are readable by others for support tools but never writable.
constexpr mode_t kFileMode = 0644;
constexpr size_t kNameBufferBytes = 2048;
constexpr auto kRenameRetryDelay = std::chrono::milliseconds(100);

FILE* OpenAppend(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kFileMode);
  if (fd < 0) return nullptr;
  FILE* f = fdopen(fd, "ab");
  if (!f) ::close(fd);
  return f;
}

uint64_t FileLength(FILE* f) {
  struct stat st {};
  if (fstat(fileno(f), &st) != 0 || st.st_size < 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

FileSinker::FileSinker() : Sinker(kDefaultPattern) {}

FileSinker::~FileSinker() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (file_) fclose(file_);
  file_ = nullptr;
}

bool FileSinker::Open(const std::string& dir, const std::string& file_name, uint64_t max_bytes,
                      uint64_t max_files) {
  std::string path;
  if (!dir.empty()) {
    path = dir;
    for (char& c : path) {
      if (c == '\\') c = '/';
    }
    if (dir.back() != '/' && dir.back() != '\\') path += '/';
  }
  path += file_name;

  std::lock_guard<std::mutex> lock(mutex_);
  if (file_) fclose(file_);
  file_ = OpenAppend(path);
  if (!file_) return false;
  path_ = path;
  size_bytes_ = FileLength(file_);
  max_bytes_ = max_bytes == 0 ? kDefaultMaxBytes : max_bytes;
  max_files_ = max_files;
  return true;
}

void FileSinker::SetFlushLevel(int level) {
  flush_level_ = level < 0 ? 0 : (level > 4 ? 4 : level);
}

void FileSinker::Write(int level, const char* name, const LogTime* time, LogLine* line) {
  // The line end goes into the spare slot past the text and length stays unchanged, so the next
  // sink gets the same line.
  line->text[line->length] = '\n';
  size_t n = line->length + 1;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!file_) return;
  // With a limit of 100, 90 bytes written and 10 to add, 100 >= 100 rotates first. A line longer
  // than the limit is still written whole after the rotation.
  if (size_bytes_ + n >= max_bytes_) {
    RotateLocked();
    if (!file_) return;
  }
  fwrite(line->text, 1, n, file_);
  size_bytes_ += n;
  // Lower levels are more urgent: at flush level 2, levels 0 to 2 are flushed at once, while 3 and
  // 4 may wait in the stdio buffer.
  if (level <= flush_level_) fflush(file_);
}

std::string FileSinker::RotatedName(const std::string& path, size_t index) {
  if (index == 0) return path;
  std::string stem = path;
  std::string ext;
  size_t dot = path.rfind('.');
  size_t slash = path.find_last_of("/\\");
  // A dot that starts a file name is no extension: "logs/.app" becomes "logs/.app.1", while
  // "logs/app.log" becomes "logs/app.1.log".
  bool has_ext = dot != std::string::npos && dot != 0 && dot != path.size() - 1 &&
                 (slash == std::string::npos || slash < dot - 1);
  if (has_ext) {
    stem = path.substr(0, dot);
    ext = path.substr(dot);
  }
  char buf[kNameBufferBytes];
  snprintf(buf, sizeof(buf), "%s.%zu%s", stem.c_str(), index, ext.c_str());
  return buf;
}

std::string FileSinker::path() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return path_;
}

void FileSinker::RotateLocked() {
  fclose(file_);
  file_ = nullptr;
  if (max_files_ == 0) {
    ::unlink(path_.c_str());
  } else {
    // Highest index first, so each name is vacated before the next file moves into it: with 2
    // backups, app.1.log replaces app.2.log, then app.log becomes app.1.log.
    for (uint64_t i = max_files_; i >= 1; --i) {
      std::string src = RotatedName(path_, static_cast<size_t>(i - 1));
      std::string dst = RotatedName(path_, static_cast<size_t>(i));
      if (!Exists(src)) continue;
      ::unlink(dst.c_str());
      if (::rename(src.c_str(), dst.c_str()) == 0) continue;
      std::this_thread::sleep_for(kRenameRetryDelay);
      ::unlink(dst.c_str());
      if (::rename(src.c_str(), dst.c_str()) == 0) continue;
      // The file must not grow past its limit: give up its contents.
      ::unlink(path_.c_str());
      break;
    }
  }
  file_ = OpenAppend(path_);
  size_bytes_ = file_ ? FileLength(file_) : 0;
}

}  // namespace lm
