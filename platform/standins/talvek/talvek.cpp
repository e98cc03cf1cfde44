// Talvek stand-in: answers machine facts from /sys/class/dmi/id and /etc, and
// global configuration values from "talvek_global.conf" beside the library.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "platform/file_digest.h"
#include "platform/standins/talvek/talvek_api.h"
#include "platform/text_util.h"
#include "platform/utf.h"

// Unmangled, visible names let the host find these functions with dlsym.
#define TALVEK_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr size_t kMaxFactBytes = 4096;
constexpr size_t kMaxConfigBytes = 64 * 1024;

// Gives an empty string when the file can't be opened, so callers treat missing and empty alike. A
// read error ends the loop and keeps what was read so far.
std::string ReadSmall(const char* path, size_t limit) {
  std::string out;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[1024];
  ssize_t n;
  while (out.size() < limit && (n = read(fd, buf, sizeof(buf))) > 0) {
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  // The last block can overshoot a limit that is not a multiple of the buffer size, so the excess
  // is cut here.
  if (out.size() > limit) out.resize(limit);
  return out;
}

std::string MachineType() {
  std::string t = platform::Trim(ReadSmall("/sys/class/dmi/id/product_name", kMaxFactBytes));
  // The family name is asked for only when the product name is missing or blank.
  if (t.empty()) t = platform::Trim(ReadSmall("/sys/class/dmi/id/product_family", kMaxFactBytes));
  return t;
}

std::string DeviceSnHash() {
  // The board serial is readable by root only; the machine id stands in otherwise.
  std::string sn = platform::Trim(ReadSmall("/sys/class/dmi/id/product_serial", kMaxFactBytes));
  if (sn.empty()) sn = platform::Trim(ReadSmall("/etc/machine-id", kMaxFactBytes));
  // With neither source the result stays empty, so that an unknown device is not given a hash that
  // looks like a real one.
  if (sn.empty()) return {};
  return platform::Sha256Hex(sn.data(), sn.size());
}

// Cuts the text to fit and still returns 0: "abcdef" with capacity 4 gives "abc" and the
// terminator. Only a null buffer or a capacity below 1 gives -1.
int FillWide(const std::string& utf8, wchar_t* buffer, int32_t capacity) {
  if (!buffer || capacity <= 0) return -1;
  std::wstring w = platform::WideFromUtf8(utf8);
  size_t n = std::min(w.size(), static_cast<size_t>(capacity) - 1);
  std::memcpy(buffer, w.data(), n * sizeof(wchar_t));
  buffer[n] = L'\0';
  return 0;
}

// Copies the text with its terminator into malloc memory, to match the free in
// zelm_plugin_buffer_free. Empty text still gets one byte, so null means only that allocation
// failed.
char* Answer(const std::string& text) {
  char* p = static_cast<char*>(std::malloc(text.size() + 1));
  if (p) std::memcpy(p, text.c_str(), text.size() + 1);
  return p;
}

// Values live for the process: callers keep the returned pointers.
std::map<std::string, std::string>& GlobalConfig() {
  // Loaded once, on first use, and never destroyed or changed afterwards; the pointers handed out
  // rest on that. A missing file gives an empty map.
  static auto* values = [] {
    auto* m = new std::map<std::string, std::string>();
    Dl_info info;
    // Looks up the file that contains this very function, which is how the configuration is found
    // beside the library rather than beside the program.
    if (!dladdr(reinterpret_cast<void*>(&GlobalConfig), &info) || !info.dli_fname) return m;
    std::string dir = info.dli_fname;
    size_t slash = dir.rfind('/');
    if (slash == std::string::npos) return m;
    std::string content =
        ReadSmall((dir.substr(0, slash + 1) + "talvek_global.conf").c_str(), kMaxConfigBytes);
    size_t pos = 0;
    while (pos < content.size()) {
      size_t end = content.find('\n', pos);
      // The last line may lack a newline.
      if (end == std::string::npos) end = content.size();
      std::string line = content.substr(pos, end - pos);
      pos = end + 1;
      size_t eq = line.find('=');
      // Splits at the first '=' only: "a = b=c" stores "b=c" under "a". A line without '=' is
      // skipped, and a repeated key takes the later value.
      if (eq != std::string::npos) (*m)[platform::Trim(line.substr(0, eq))] = platform::Trim(line.substr(eq + 1));
    }
    return m;
  }();
  return *values;
}

}  // namespace

TALVEK_EXPORT int GetMachineType(wchar_t* buffer, int32_t capacity) {
  return FillWide(MachineType(), buffer, capacity);
}

// Returns 0 with an empty text when no serial or machine id could be read.
TALVEK_EXPORT int GetDeviceSNHash(wchar_t* buffer, int32_t capacity) {
  return FillWide(DeviceSnHash(), buffer, capacity);
}

TALVEK_EXPORT const char* ZK_GetGlobalConfigNew(const char* key) {
  if (!key) return nullptr;
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  auto& values = GlobalConfig();
  auto it = values.find(key);
  // Points into the map's own string, so the caller must not free it.
  return it == values.end() ? nullptr : it->second.c_str();
}

// There is no per-instance state, so the host gets 0 as its user data and the matching shutdown
// call has nothing to release.
TALVEK_EXPORT int zelm_plugin_ininitialize(intptr_t* user_data) {
  if (user_data) *user_data = 0;
  return 0;
}

TALVEK_EXPORT void zelm_plugin_deininitialize(intptr_t) {}

// Allocation and release both go through this library, so a buffer is freed by the same C runtime
// that made it.
TALVEK_EXPORT void* zelm_plugin_buffer_allocate(size_t size) { return std::malloc(size); }

TALVEK_EXPORT void zelm_plugin_buffer_free(void* buffer) { std::free(buffer); }

// Returns 0 with a text the caller releases through zelm_plugin_buffer_free, -1 for a null action
// or answer pointer, -2 for an unknown action and -3 when memory runs out. `*answer` is cleared
// before the action is examined, so it is null after -2 and -3.
TALVEK_EXPORT int zelm_plugin_action(const char* action, const char* param, char** answer) {
  if (!action || !answer) return -1;
  *answer = nullptr;
  std::string a = action;
  if (a == "NEWPLUGIN_TALVEK_GETMT") {
    *answer = Answer(MachineType());
  } else if (a == "NEWPLUGIN_TALVEK_GETHASHSN") {
    *answer = Answer(DeviceSnHash());
  } else if (a == "NEWPLUGIN_TALVEK_GETHTTPBASEHEADER") {
    *answer = Answer("X-Talvek-Device: " + DeviceSnHash());
  } else {
    return -2;
  }
  return *answer ? 0 : -3;
}
