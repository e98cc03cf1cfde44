// Analytics stand-in: records what the installer sends as JSON lines in the
// data folder named by the initialisation block.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/file_digest.h"
#include "platform/standins/ovik/ovik_api.h"
#include "platform/utf.h"

// C linkage keeps the plain names that dlsym looks up, and default visibility exports them even
// when the build hides symbols.
#define OVIK_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Events beyond this many pairs are cut; the installer sends at most a few.
constexpr int32_t kMaxPairs = 256;
// Wide strings longer than this are cut before encoding.
constexpr size_t kMaxTextUnits = 1 << 20;

// Guards the path below and is held across each append, so threads write their lines one at a
// time.
std::mutex g_mu;
std::string g_events_path;  // empty until initialize2 named a data folder

// Reads a fixed-width text field. It ends at the first zero unit or after `units`, so a completely
// filled field needs no terminator.
std::string BlockText(const uint8_t* block, size_t offset, size_t units) {
  std::u16string text;
  for (size_t i = 0; i < units; ++i) {
    char16_t u;
    // Copied bytewise because the block carries no alignment promise for char16_t.
    std::memcpy(&u, block + offset + 2 * i, 2);
    if (u == 0) break;
    text.push_back(u);
  }
  return platform::Utf8FromWide(platform::WideFromUtf16(text.data(), text.size()));
}

int32_t BlockInt(const uint8_t* block, size_t offset) {
  int32_t v;
  std::memcpy(&v, block + offset, 4);
  return v;
}

// A null pointer becomes empty text, so callers may leave out any string argument.
std::string Text(const wchar_t* w) {
  if (!w) return {};
  size_t n = 0;
  while (n < kMaxTextUnits && w[n]) ++n;
  return platform::Utf8FromWide(std::wstring_view(w, n));
}

// Caller holds g_mu.
bool AppendLine(const nlohmann::json& j) {
  if (g_events_path.empty()) return false;
  // The replace handler swaps invalid UTF-8 for a substitute character instead of throwing; an
  // exception here would leave through the C interface. Indent -1 keeps the record on one line.
  std::string line = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  // Opened anew for each record. O_APPEND puts every write at the current end of the file.
  int fd = open(g_events_path.c_str(),
                O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  close(fd);
  return ok;
}

}  // namespace

// Returns 0, or -1 for a null block, -2 for a folder that is not an absolute path and -3 when the
// record can't be written. The block must span all kOvikInitBlockBytes, since the digest reads
// every one of them.
OVIK_EXPORT int initialize2(int flags, const void* block_ptr) {
  if (!block_ptr) return -1;
  const auto* block = static_cast<const uint8_t*>(block_ptr);
  std::string folder = BlockText(block, kOvikDataFolderOffset, kOvikDataFolderUnits);
  if (folder.empty() || folder[0] != '/') return -2;
  nlohmann::json j = {
      {"event", "initialize"},
      {"flags", flags},
      {"app_key", BlockText(block, kOvikAppKeyOffset, kOvikShortTextUnits)},
      {"version", BlockText(block, kOvikVersionOffset, kOvikShortTextUnits)},
      {"flag_512", BlockInt(block, kOvikFlagOffset)},
      {"data_folder", folder},
      {"channel", BlockText(block, kOvikChannelOffset, kOvikShortTextUnits)},
      {"mode_1800", BlockInt(block, kOvikModeOffset)},
      {"block_sha256", platform::Sha256Hex(block, kOvikInitBlockBytes)},
  };
  std::lock_guard<std::mutex> lock(g_mu);
  // Set before the first append, which needs it, and kept if that append fails, so later events
  // still try the file.
  g_events_path = folder + "/" + kOvikEventsFileName;
  return AppendLine(j) ? 0 : -3;
}

// Fails with -1 until initialize2 has supplied a folder, because AppendLine has no path before
// then.
OVIK_EXPORT int trackEvent2(const wchar_t* kind, const wchar_t* event_id, const wchar_t* label,
                            int32_t value, int32_t pair_count, const OvikPair* pairs) {
  nlohmann::json list = nlohmann::json::array();
  if (pairs) {
    for (int32_t i = 0; i < pair_count && i < kMaxPairs; ++i) {
      // Each pair becomes a two-element array rather than an object member, which preserves order
      // and repeated keys.
      list.push_back({Text(pairs[i].key), Text(pairs[i].value)});
    }
  }
  // pair_count is stored as passed, before any cut: a call with 300 pairs records 300 beside a
  // list of 256.
  nlohmann::json j = {{"event", "track"}, {"kind", Text(kind)}, {"id", Text(event_id)},
                      {"label", Text(label)}, {"value", value}, {"pair_count", pair_count},
                      {"pairs", list}};
  std::lock_guard<std::mutex> lock(g_mu);
  return AppendLine(j) ? 0 : -1;
}

// Only writes a record; the path stays set, so events after it are still appended.
OVIK_EXPORT int finish(int how) {
  std::lock_guard<std::mutex> lock(g_mu);
  return AppendLine({{"event", "finish"}, {"how", how}}) ? 0 : -1;
}

namespace {
// Derives an identifier from the machine id, so repeated calls give the same text while that id
// stays the same.
int DeviceId(wchar_t* buffer, int32_t capacity, const char* salt) {
  if (!buffer || capacity <= 0) return -1;
  char id[128] = {0};
  int fd = open("/etc/machine-id", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    // One byte is held back so that the zero-filled buffer stays terminated for strlen.
    ssize_t n = read(fd, id, sizeof(id) - 1);
    (void)n;
    close(fd);
  }
  std::string hex = platform::Sha256Hex(id, std::strlen(id));
  // The second hash mixes in the salt, which gives the two exports different identifiers on one
  // machine.
  hex = platform::Sha256Hex((hex + salt).data(), hex.size() + std::strlen(salt));
  int32_t i = 0;
  // Room is kept for the terminator: capacity 65 takes all 64 digits, while capacity 10 takes 9
  // and still returns 0.
  for (; i + 1 < capacity && i < static_cast<int32_t>(hex.size()); ++i) buffer[i] = hex[i];
  buffer[i] = L'\0';
  return 0;
}
}  // namespace

OVIK_EXPORT int getUniqeDeviceID(wchar_t* buffer, int32_t capacity) {
  return DeviceId(buffer, capacity, "unique");
}

OVIK_EXPORT int getDeviceID(wchar_t* buffer, int32_t capacity) {
  return DeviceId(buffer, capacity, "device");
}
