/*
 * Counts the online memory blocks in sysfs and multiplies by the block size, falling back to
 * /proc/meminfo when either is missing or zero. The output is written only on success.
 */
#include "installer/installed_memory.h"

#include <dirent.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

bool InstalledMemoryKiB(uint64_t* kib) {
  const std::string root = "/sys/devices/system/memory/";
  std::ifstream bs(root + "block_size_bytes");
  std::string hex;
  if (bs >> hex) {
    // The kernel prints this size in hexadecimal without a prefix: "8000000" is 128 MiB, so 64
    // online blocks give 8388608 KiB.
    uint64_t block = std::strtoull(hex.c_str(), nullptr, 16);
    uint64_t blocks = 0;
    if (DIR* dir = opendir(root.c_str())) {
      while (dirent* d = readdir(dir)) {
        if (std::strncmp(d->d_name, "memory", 6) != 0 || !std::isdigit(static_cast<unsigned char>(d->d_name[6]))) continue;
        std::ifstream online(root + d->d_name + "/online");
        int on = 0;
        if (online >> on && on) ++blocks;
      }
      closedir(dir);
    }
    if (block > 0 && blocks > 0) {
      *kib = blocks * block / 1024;
      return true;
    }
  }
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  uint64_t value = 0;
  std::string unit;
  while (meminfo >> key >> value >> unit) {
    if (key == "MemTotal:") {
      *kib = value;
      return true;
    }
  }
  return false;
}
