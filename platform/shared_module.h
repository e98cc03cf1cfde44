// Shared objects in place of DLLs: loaded by absolute path only, so the
// library search path never decides what runs.
#ifndef PLATFORM_SHARED_MODULE_H_
#define PLATFORM_SHARED_MODULE_H_

#include <string>

namespace platform {

// Null for a relative path or when dlopen fails (the reason in `error`).
void* OpenSharedModule(const std::string& absolute_path, std::string* error = nullptr);
void* ModuleSymbol(void* module, const char* name);

// Path of a module already loaded in the process whose file name is
// `base_name`; false when none is.
bool FindLoadedModule(const std::string& base_name, std::string* path);
// The handle of a module already loaded from `absolute_path` (no new load).
void* ModuleIfLoaded(const std::string& absolute_path);

}  // namespace platform

#endif  // PLATFORM_SHARED_MODULE_H_
