// The analytics library's C interface as the installer calls it.
#ifndef PLATFORM_STANDINS_OVIK_OVIK_API_H_
#define PLATFORM_STANDINS_OVIK_OVIK_API_H_

#include <cstddef>
#include <cstdint>

// One event parameter: key then value, NUL-terminated wide strings.
struct OvikPair {
  const wchar_t* key;
  const wchar_t* value;
};

// The initialisation block: 1808 bytes, texts in UTF-16 code units.
constexpr size_t kOvikInitBlockBytes = 1808;
constexpr size_t kOvikAppKeyOffset = 0;        // 128 units
constexpr size_t kOvikVersionOffset = 256;     // 128 units
constexpr size_t kOvikFlagOffset = 512;        // int32, 1
constexpr size_t kOvikDataFolderOffset = 516;  // 256 units
constexpr size_t kOvikChannelOffset = 1028;    // 128 units
constexpr size_t kOvikModeOffset = 1800;       // int32, 2
constexpr size_t kOvikShortTextUnits = 128;
constexpr size_t kOvikDataFolderUnits = 256;

// Events land as JSON lines in this file of the data folder.
constexpr char kOvikEventsFileName[] = "ovik_events.jsonl";

extern "C" {
typedef int (*OvikInitialize2Fn)(int flags, const void* block);
typedef int (*OvikTrackEvent2Fn)(const wchar_t* kind, const wchar_t* event_id,
                                 const wchar_t* label, int32_t value, int32_t pair_count,
                                 const OvikPair* pairs);
typedef int (*OvikFinishFn)(int how);
typedef int (*OvikDeviceIdFn)(wchar_t* buffer, int32_t capacity);
}

#endif  // PLATFORM_STANDINS_OVIK_OVIK_API_H_
