// The Talvek plug-in's C interface (Zelm plug-in convention) as the installer
// calls it.
#ifndef PLATFORM_STANDINS_TALVEK_TALVEK_API_H_
#define PLATFORM_STANDINS_TALVEK_TALVEK_API_H_

#include <cstdint>

extern "C" {
// Fill `buffer` (capacity in wide characters) with a NUL-terminated text.
typedef int (*TalvekStringExportFn)(wchar_t* buffer, int32_t capacity);
// Global configuration value for `key`; null when unknown. Owned by the plug-in.
typedef const char* (*TalvekGlobalConfigFn)(const char* key);

typedef int (*ZelmPluginInitializeFn)(intptr_t* user_data);
// `*answer` is null or a NUL-terminated UTF-8 text to release with buffer_free.
typedef int (*ZelmPluginActionFn)(const char* action, const char* param, char** answer);
typedef void* (*ZelmPluginBufferAllocateFn)(size_t size);
typedef void (*ZelmPluginBufferFreeFn)(void* buffer);
typedef void (*ZelmPluginDeinitializeFn)(intptr_t user_data);
typedef int (*ZelmPluginInitializeExFn)(intptr_t* user_data);
typedef int (*ZelmPluginActionExFn)(intptr_t action, intptr_t param, intptr_t extra,
                                    intptr_t answer);
typedef void (*ZelmPluginDeinitializeExFn)(intptr_t user_data);
}

// The plug-in's library file name.
constexpr char kTalvekFileName[] = "libtalvek.so";

#endif  // PLATFORM_STANDINS_TALVEK_TALVEK_API_H_
