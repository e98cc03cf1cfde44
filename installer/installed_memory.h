// Installed physical memory: the kernel's memory blocks cover the installed
// RAM more closely than MemTotal, which excludes reserved ranges; MemTotal
// is the fallback.
#ifndef INSTALLER_INSTALLED_MEMORY_H_
#define INSTALLER_INSTALLED_MEMORY_H_

#include <cstdint>

bool InstalledMemoryKiB(uint64_t* kib);

#endif  // INSTALLER_INSTALLED_MEMORY_H_
