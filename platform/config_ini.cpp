/*
 * Answers each settings query by reading the INI file afresh and scanning it line by line; nothing
 * is cached, so an edit or a new path counts from the next query. The mutex guards only the path,
 * which is copied out before file access starts. A read failure looks the same to callers as a
 * missing key.
 */
#include "platform/config_ini.h"

#include "platform/text_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

namespace platform {
namespace {

std::mutex g_ini_mu;
std::string g_path = kDefaultConfigIniPath;

bool ReadFile(const std::string& path, std::string* out) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
            static_cast<size_t>(st.st_size) <= kMaxConfigIniBytes;
  char buf[4096];
  while (ok) {
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    out->append(buf, static_cast<size_t>(n));
    // The file can grow after fstat, so the limit is checked again on what was read; Lookup
    // ignores the partial text left in out.
    if (out->size() > kMaxConfigIniBytes) ok = false;
  }
  close(fd);
  return ok;
}

// First value of `key` in `section`; false when absent.
bool Lookup(const std::string& section, const std::string& key, std::string* value) {
  std::string content;
  if (!ReadFile(ConfigIniPath(), &content)) return false;
  bool in_section = false;
  size_t pos = 0;
  while (pos < content.size()) {
    size_t end = content.find('\n', pos);
    if (end == std::string::npos) end = content.size();
    std::string line = Trim(content.substr(pos, end - pos));
    pos = end + 1;
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line[0] == '[') {
      size_t close = line.find(']');
      // A header without ']' ends the current section and opens none; a section that appears twice
      // is searched in both places.
      in_section = close != std::string::npos &&
                   EqualsIgnoringAsciiCase(Trim(line.substr(1, close - 1)), section);
      continue;
    }
    if (!in_section) continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos || !EqualsIgnoringAsciiCase(Trim(line.substr(0, eq)), key)) continue;
    std::string v = Trim(line.substr(eq + 1));
    // The length test keeps a lone quote from counting as its own pair. Blanks inside the quotes
    // stay, so " a " keeps both.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
      v = v.substr(1, v.size() - 2);
    }
    *value = v;
    return true;
  }
  return false;
}

}  // namespace

std::string ConfigIniPath() {
  std::lock_guard<std::mutex> lock(g_ini_mu);
  return g_path;
}

void SetConfigIniPath(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_ini_mu);
  g_path = path;
}

bool ConfigIniExists() {
  struct stat st;
  return stat(ConfigIniPath().c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string ConfigIniReadString(const std::string& section, const std::string& key,
                                const std::string& default_value) {
  std::string v;
  return Lookup(section, key, &v) ? v : default_value;
}

int64_t ConfigIniReadInt(const std::string& section, const std::string& key,
                         int64_t default_value) {
  std::string v;
  if (!Lookup(section, key, &v)) return default_value;
  errno = 0;
  long long n = strtoll(v.c_str(), nullptr, 10);
  // 12abc gives 12 and an empty value 0; a number beyond 64 bits gives 0 instead of strtoll's
  // clamped limit.
  return errno == ERANGE ? 0 : static_cast<int64_t>(n);
}

}  // namespace platform
