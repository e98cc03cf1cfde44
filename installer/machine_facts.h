// What the download-info request and its answer filter need to know about
// the machine, and the names the request derives from it.
#ifndef INSTALLER_MACHINE_FACTS_H_
#define INSTALLER_MACHINE_FACTS_H_

#include <cstdint>
#include <string>

// Processor Information (the first SMBIOS type-4 structure).
struct ProcessorFacts {
  bool present = false;
  uint8_t family = 0;      // offset 6
  uint16_t family2 = 0;    // offset 0x28
  std::string manufacturer;
  std::string version;
};

// Collected once per check; tests pass fixed values.
struct MachineFacts {
  std::string serial;        // System Information serial number
  std::string product_name;  // System Information product name
  bool caldrix_bios = false;
  bool nordavi_family = false;
  std::string smbios_mtm;    // the table's machine type model
  ProcessorFacts processor;
  bool native_64bit = true;
  std::string os_name;
  std::string channel;         // "-" when the program carries none
  std::string client_version;  // "" when unknown
  bool memory_known = false;
  uint64_t memory_kib = 0;     // installed physical memory
};

// The platform of a machine whose processor reports this name.
constexpr char kN1xPlatform[] = "ARM64_NVDIA_N1X";

MachineFacts CollectMachineFacts();

std::string GetPlatformName(const MachineFacts& facts);
std::string GetMt(const MachineFacts& facts);
std::string GetMtm(const MachineFacts& facts);
bool IsMemoryEnoughForModel(const MachineFacts& facts);

#endif  // INSTALLER_MACHINE_FACTS_H_
