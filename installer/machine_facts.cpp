/*
 * Gathers the machine's identity, processor, OS, memory and program version into one MachineFacts,
 * then derives request names from it. CollectMachineFacts does all the reading; the other public
 * functions work only on the finished facts, so equal facts give equal answers. A missing SMBIOS
 * structure or a failed OS query leaves the fields at their defaults and does not stop the
 * collection.
 */
#include "installer/machine_facts.h"

#include <sys/utsname.h>

#include <algorithm>

#include "common/FileUtils.h"
#include "common/SMbiosUtils.h"
#include "common/WMIHelper.h"
#include "installer/installed_memory.h"
#include "platform/text_util.h"

namespace {

constexpr uint64_t kModelMemoryGiB = 16;

// Reads a field of a structure the table handed out; 0 beyond its formatted area.
template <typename T>
T StructField(const uint8_t* s, size_t offset) {
  // s[1] is the structure's formatted length, and the whole field must fit in it: the 2-byte read
  // at 0x28 needs a length of at least 42, so a shorter structure yields 0.
  if (!s || offset + sizeof(T) > s[1]) return 0;
  T v = 0;
  // Assembled low byte first, so alignment and host byte order do not matter: bytes 00 01 give
  // 0x0100.
  for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(s[offset + i]) << (8 * i);
  return v;
}

}  // namespace

MachineFacts CollectMachineFacts() {
  MachineFacts f;
  auto* table = SMbiosUtils::CSmbiosTable::GetInstance();
  auto system = table->FindStructure(1);
  if (system) {
    f.serial = table->GetString(StructField<uint8_t>(reinterpret_cast<const uint8_t*>(system), 7), system);
    f.product_name = table->GetString(StructField<uint8_t>(reinterpret_cast<const uint8_t*>(system), 5), system);
  }
  f.caldrix_bios = SMbiosUtils::IsCaldrixBios();
  f.nordavi_family = SMbiosUtils::IsNordaviFamily();
  f.smbios_mtm = SMbiosUtils::GetMTM();
  auto cpu = table->FindStructure(4);
  if (cpu) {
    const uint8_t* s = reinterpret_cast<const uint8_t*>(cpu);
    f.processor.present = true;
    f.processor.family = StructField<uint8_t>(s, 6);
    f.processor.family2 = StructField<uint16_t>(s, 0x28);
    f.processor.manufacturer = table->GetString(StructField<uint8_t>(s, 7), cpu);
    f.processor.version = table->GetString(StructField<uint8_t>(s, 0x10), cpu);
  }
  std::wstring caption;
  if (WMIHelper::WMIQueryStringValue(L"Win32_OperatingSystem", L"Caption", caption, L"root\\CIMV2")) {
    std::string c = WStringToUtf8(caption);
    if (c.find("Microsoft") != std::string::npos) c = c.size() > 9 ? c.substr(9) : std::string();
    // "Microsoft Windows 11" has become " Windows 11" and now loses its leading blank. For blank
    // text the search gives npos, which min turns into the size, so substr returns an empty string
    // instead of throwing.
    f.os_name = c.substr(std::min(c.size(), c.find_first_not_of(" \t\r\n")));
  }
  // If uname fails, native_64bit keeps its default of true.
  struct utsname u;
  if (uname(&u) == 0) {
    std::string m = u.machine;
    f.native_64bit = m == "x86_64" || m == "ia64";
  }
  std::wstring channel;
  f.channel = LoadStringResource(nullptr, L"CHANNEL", 168, &channel) ? WStringToUtf8(channel) : "-";
  f.client_version = WStringToUtf8(FileUtils::GetCurrentModuleVersion());
  f.memory_known = InstalledMemoryKiB(&f.memory_kib);
  return f;
}

std::string GetPlatformName(const MachineFacts& facts) {
  const ProcessorFacts& p = facts.processor;
  static const uint16_t kArmFamilies[] = {0x100, 0x101, 0x102, 0x103, 0x118, 0x119};
  bool arm = false;
  // In SMBIOS, family 0xFE says that the real value is in the 16-bit family field, so family2
  // counts only then.
  if (p.present && p.family == 0xFE) {
    for (uint16_t f : kArmFamilies) arm = arm || p.family2 == f;
  }
  if (arm) {
    std::string maker = platform::AsciiUpper(p.manufacturer);
    std::string version = platform::AsciiUpper(p.version);
    if (maker.size() >= 6 && maker.find("NVIDIA") != std::string::npos && version.size() >= 5 &&
        version.find(" N1X ") != std::string::npos) {
      return kN1xPlatform;
    }
    return "ARM64";
  }
  return facts.native_64bit ? "64" : "32";
}

// "ABCDE" stays whole on the Nordavi family and becomes "ABCD" elsewhere; names of up to three
// characters are returned as they are.
std::string GetMt(const MachineFacts& facts) {
  const std::string& name = facts.product_name;
  if (name.size() <= 3) return name;
  if (facts.nordavi_family && name.size() == 5) return name;
  return name.substr(0, 4);
}

std::string GetMtm(const MachineFacts& facts) {
  return facts.caldrix_bios ? facts.smbios_mtm : facts.product_name;
}

bool IsMemoryEnoughForModel(const MachineFacts& facts) {
  // The shift drops the remainder: 16777216 KiB gives 16 and passes, 16777215 KiB gives 15 and
  // does not. Unknown memory counts as not enough.
  return facts.memory_known && (facts.memory_kib >> 20) >= kModelMemoryGiB;
}
