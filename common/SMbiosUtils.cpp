/*
 * Loads the machine's SMBIOS table and derives the maker, machine type, serial number and
 * installed memory from it. The table comes from sysfs or, failing that, from a WMI-style query,
 * and both readers produce the same layout: version bytes, a little-endian length, then the
 * structures. CSmbiosTable holds these bytes, and the structure pointers it returns point into
 * them, so they must not outlive the table. Callers find a structure by type, read its fields
 * through the length check in ReadField and turn string numbers into text with GetString. The
 * overloads without a table argument use the shared instance.
 */
#include "common/SMbiosUtils.h"
#include "common/FileUtils.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/WMIHelper.h"

namespace SMbiosUtils {
namespace {

constexpr wchar_t kRawTablesClass[] = L"MSSmBios_RawSMBiosTables";
constexpr wchar_t kRawTablesNamespace[] = L"root\\WMI";
constexpr char kMakerVendor[] = "CALDRIX";
constexpr char kMakerSubBrandVendor[] = "VORKA";
constexpr char kNordaviFamily[] = "Nordavi";
// A machine type model of this many characters or fewer is not one.
constexpr size_t kMinMtmChars = 4;
// BIOS Characteristics bits 51..55: the maker's serial layout.
constexpr int kSerialLayoutShift = 51;
constexpr uint64_t kSerialLayoutMask = 0x1F;
constexpr uint64_t kSerialLayoutProductAndSerial = 2;

// Field offsets inside the structures.
constexpr size_t kBiosVendor = 0x04;
constexpr size_t kBiosCharacteristics = 0x0A;
constexpr size_t kSystemProductName = 0x05;
constexpr size_t kSystemSerialNumber = 0x07;
constexpr size_t kFamilyName = 0x04;
constexpr size_t kFamilyMtm = 0x05;
constexpr size_t kMemorySize = 0x0C;
constexpr size_t kMemoryExtendedSize = 0x1C;
constexpr uint16_t kMemorySizeUnknown = 0xFFFF;
constexpr uint16_t kMemorySizeExtended = 0x7FFF;
constexpr uint16_t kMemorySizeInKiB = 0x8000;
constexpr uint32_t kMemoryExtendedMask = 0x7FFFFFFF;

constexpr size_t kMaxSysfsTextBytes = 4096;

// Assembled byte by byte, so neither alignment nor the host's byte order matters: 00 10 00 00
// gives 4096.
uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

std::string Under(const std::string& root, const char* path) {
  return FileUtils::PathUnderRoot(root, path);
}

bool ReadBounded(const std::string& path, size_t max_bytes, std::string* out) {
  return FileUtils::ReadBoundedFile(path, max_bytes, out);
}

std::vector<uint8_t> LoadRaw(const std::string& root) {
  std::vector<uint8_t> raw = ReadFirmwareTable(root);
  // A short result is dropped completely before the query is tried, so the caller gets one
  // source's bytes or an empty vector, not a mixture.
  if (raw.size() < kMinRawTableBytes) {
    raw.clear();
    std::shared_ptr<WMIHelper::CWMI> wmi =
        WMIHelper::CreateWMI(kRawTablesClass, kRawTablesNamespace, root);
    if (wmi) ReadRawTableFromWmi(*wmi, &raw);
  }
  return raw;
}

std::string AsciiUpper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

std::string StripSpaces(const std::string& s) {
  size_t b = s.find_first_not_of(' ');
  // An all-blank string has to leave here, since the substr below needs a valid start.
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(' ') - b + 1);
}

// Online memory blocks of the kernel, in KiB.
bool MemoryBlocksKiB(const std::string& root, uint64_t* kib) {
  std::string dir = Under(root, "/sys/devices/system/memory");
  std::string text;
  if (!ReadBounded(dir + "/block_size_bytes", kMaxSysfsTextBytes, &text)) return false;
  // The kernel writes this size in hex without a prefix: "8000000" is 134217728 bytes (128 MiB).
  // With 16 blocks online the result is 2097152 KiB.
  uint64_t block = strtoull(text.c_str(), nullptr, 16);
  if (block == 0) return false;
  DIR* d = opendir(dir.c_str());
  if (!d) return false;
  uint64_t online = 0;
  while (dirent* e = readdir(d)) {
    // The digit test keeps "memory0" and skips other names that begin alike. Index 6 is read only
    // after six characters matched, so at worst it is the terminator.
    if (strncmp(e->d_name, "memory", 6) != 0 || e->d_name[6] < '0' || e->d_name[6] > '9') continue;
    if (ReadBounded(dir + "/" + e->d_name + "/online", kMaxSysfsTextBytes, &text) && atoi(text.c_str()) == 1) {
      ++online;
    }
  }
  closedir(d);
  if (online == 0) return false;
  *kib = online * block / 1024;
  return true;
}

bool MemTotalKiB(const std::string& root, uint64_t* kib) {
  std::string text;
  if (!ReadBounded(Under(root, "/proc/meminfo"), 1 << 20, &text)) return false;
  size_t pos = text.find("MemTotal:");
  // The label counts only at the start of a line, not in the middle of another one.
  if (pos == std::string::npos || (pos != 0 && text[pos - 1] != '\n')) return false;
  const char* start = text.c_str() + pos + 9;
  char* end = nullptr;
  unsigned long long v = strtoull(start, &end, 10);
  // strtoull skips the blanks after the label; if it did not move at all, there was no number. It
  // stops by itself before the unit.
  if (end == start) return false;
  *kib = v;
  return true;
}

}  // namespace

CSmbiosTable::CSmbiosTable() : CSmbiosTable(LoadRaw("")) {}

CSmbiosTable::CSmbiosTable(std::vector<uint8_t> raw) {
  // Too short even for the header: the table stays empty and the members keep their initial
  // values.
  if (raw.size() < kRawHeaderBytes) return;
  raw_ = std::move(raw);
  major_version_ = raw_[1];
  minor_version_ = raw_[2];
  size_t declared = Le32(raw_.data() + 4);
  size_t available = raw_.size() - kRawHeaderBytes;
  // The declared length is capped by what is really there, so a header that announces 5000 bytes
  // with 4000 present gives 4000. The walks below rely on this bound.
  structures_bytes_ = declared < available ? declared : available;
}

std::unique_ptr<CSmbiosTable> CSmbiosTable::Load(const std::string& root) {
  return std::make_unique<CSmbiosTable>(LoadRaw(root));
}

// Checks the structure at offset and finds where the next one begins. On success *next lies beyond
// offset, which is what makes the loops in FindStructure and FindStructures end.
bool CSmbiosTable::StructureAt(size_t offset, size_t* next) const {
  if (offset >= structures_bytes_ || structures_bytes_ - offset < sizeof(SMBIOSHEADER)) return false;
  const uint8_t* s = structures();
  size_t length = s[offset + 1];
  // A formatted area shorter than its header cannot be stepped over.
  if (length < sizeof(SMBIOSHEADER) || length > structures_bytes_ - offset) return false;
  // Two zero bytes close the strings after the formatted area. With offset 0, length 24 and
  // strings "A" and "B", the zeros sit at 27 and 28 and *next is 29. Without such an end, the
  // structure is taken to fill the rest of the table.
  for (size_t pos = offset + length; pos + 1 < structures_bytes_; ++pos) {
    if (s[pos] == 0 && s[pos + 1] == 0) {
      *next = pos + 2;
      return true;
    }
  }
  *next = structures_bytes_;
  return true;
}

// Returns the first match in table order. A malformed structure ends the walk, because the start
// of the one after it cannot be known; the result is then null.
const SMBIOSHEADER* CSmbiosTable::FindStructure(uint8_t type) const {
  size_t next = 0;
  for (size_t off = 0; off < structures_bytes_ && StructureAt(off, &next); off = next) {
    if (structures()[off] == type) return reinterpret_cast<const SMBIOSHEADER*>(structures() + off);
  }
  return nullptr;
}

std::vector<const SMBIOSHEADER*> CSmbiosTable::FindStructures(uint8_t type) const {
  std::vector<const SMBIOSHEADER*> found;
  size_t next = 0;
  for (size_t off = 0; off < structures_bytes_ && StructureAt(off, &next); off = next) {
    if (structures()[off] == type) found.push_back(reinterpret_cast<const SMBIOSHEADER*>(structures() + off));
  }
  return found;
}

std::string CSmbiosTable::GetString(uint8_t number, const SMBIOSHEADER* structure) const {
  if (number == 0 || !structure || !has_table()) return {};
  uintptr_t begin = reinterpret_cast<uintptr_t>(structures());
  uintptr_t at = reinterpret_cast<uintptr_t>(structure);
  // The structure must lie in this very table. Addresses are compared as integers, since ordering
  // pointers into unrelated buffers has no dependable meaning.
  if (at < begin || at - begin >= structures_bytes_) return {};
  size_t offset = at - begin;
  if (structures_bytes_ - offset < sizeof(SMBIOSHEADER)) return {};
  size_t length = structures()[offset + 1];
  if (length < sizeof(SMBIOSHEADER) || length > structures_bytes_ - offset) return {};
  const uint8_t* s = structures();
  size_t pos = offset + length;
  // Strings count from 1, and an empty one marks the end of the list. With "A" and "BC" stored,
  // number 2 gives "BC" and number 3 gives an empty result.
  for (unsigned index = 1; pos < structures_bytes_ && s[pos] != 0; ++index) {
    const void* nul = memchr(s + pos, 0, structures_bytes_ - pos);
    if (!nul) return {};  // the string runs past the table
    size_t end = static_cast<const uint8_t*>(nul) - s;
    if (index == number) return std::string(reinterpret_cast<const char*>(s + pos), end - pos);
    pos = end + 1;
  }
  return {};
}

bool ReadField(const SMBIOSHEADER* structure, size_t offset, size_t size, uint64_t* value) {
  // The field must lie wholly inside the structure's own length, because structures from older
  // table versions lack the later fields. Subtracting after the offset check avoids a wrap-around,
  // and *value stays untouched on failure.
  if (!structure || size == 0 || size > 8 || offset > structure->length ||
      structure->length - offset < size) {
    return false;
  }
  const uint8_t* p = reinterpret_cast<const uint8_t*>(structure) + offset;
  uint64_t v = 0;
  for (size_t i = 0; i < size; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  *value = v;
  return true;
}

std::string GetFieldString(const CSmbiosTable& table, const SMBIOSHEADER* structure, size_t offset) {
  uint64_t number = 0;
  if (!ReadField(structure, offset, 1, &number)) return {};
  return table.GetString(static_cast<uint8_t>(number), structure);
}

std::vector<uint8_t> ReadFirmwareTable(const std::string& root) {
  std::string table;
  if (!ReadBounded(Under(root, "/sys/firmware/dmi/tables/DMI"), WMIHelper::kMaxSmbiosTableBytes, &table)) {
    return {};
  }
  // Zero-filled, so the version bytes stay 0 when the entry point cannot be read or has an unknown
  // anchor; the table itself is still returned.
  std::vector<uint8_t> raw(kRawHeaderBytes + table.size(), 0);
  std::string ep;
  if (ReadBounded(Under(root, "/sys/firmware/dmi/tables/smbios_entry_point"), 64, &ep)) {
    // The two entry point formats keep the version at different places: the 64-bit one at bytes 7
    // to 9, the 32-bit one at 6 and 7 with the revision in its last byte, 0x1E. The size checks
    // cover the highest byte read.
    if (ep.size() >= 0x18 && ep.compare(0, 5, "_SM3_") == 0) {
      raw[1] = static_cast<uint8_t>(ep[7]);
      raw[2] = static_cast<uint8_t>(ep[8]);
      raw[3] = static_cast<uint8_t>(ep[9]);
    } else if (ep.size() >= 0x1F && ep.compare(0, 4, "_SM_") == 0) {
      raw[1] = static_cast<uint8_t>(ep[6]);
      raw[2] = static_cast<uint8_t>(ep[7]);
      raw[3] = static_cast<uint8_t>(ep[0x1E]);
    }
  }
  uint32_t length = static_cast<uint32_t>(table.size());
  // Little-endian, as the CSmbiosTable constructor reads it back with Le32.
  for (int i = 0; i < 4; ++i) raw[4 + i] = static_cast<uint8_t>(length >> (8 * i));
  memcpy(raw.data() + kRawHeaderBytes, table.data(), table.size());
  return raw;
}

bool ReadRawTableFromWmi(WMIHelper::CWMI& wmi, std::vector<uint8_t>* raw) {
  raw->clear();
  // Moves to the first instance, so the query object must not have been advanced before.
  if (!wmi.Next()) return false;
  const WMIHelper::Instance* inst = wmi.current();
  int size = 0;
  if (!WMIHelper::WMIGetIntResult(inst, L"Size", size) || size <= 0 ||
      static_cast<size_t>(size) > WMIHelper::kMaxSmbiosTableBytes) {
    return false;
  }
  std::vector<uint8_t> buf(static_cast<size_t>(size) + kRawHeaderBytes, 0);
  for (int i = 0; i < 4; ++i) buf[4 + i] = static_cast<uint8_t>(static_cast<uint32_t>(size) >> (8 * i));
  // Read order: major, minor, calling method, DMI revision.
  if (!wmi.WMIGetBYTEResult(L"SmbiosMajorVersion", buf[1]) ||
      !wmi.WMIGetBYTEResult(L"SmbiosMinorVersion", buf[2]) ||
      !wmi.WMIGetBYTEResult(L"Used20CallingMethod", buf[0]) ||
      !wmi.WMIGetBYTEResult(L"DmiRevision", buf[3])) {
    return false;
  }
  std::vector<uint8_t> data;
  // The length is already in the header, so the data must match it exactly. *raw is filled only at
  // the very end and stays empty after any failure.
  if (!WMIHelper::WMIGetByteArrayResult(inst, L"SMBiosData", data) ||
      data.size() != static_cast<size_t>(size)) {
    return false;
  }
  memcpy(buf.data() + kRawHeaderBytes, data.data(), data.size());
  *raw = std::move(buf);
  return true;
}

bool IsCaldrixBios(const CSmbiosTable& table) {
  // Case and surrounding blanks are ignored, so " Caldrix " matches. A missing structure gives an
  // empty vendor, which matches neither name.
  std::string vendor = StripSpaces(AsciiUpper(GetFieldString(table, table.FindStructure(kBiosInformation), kBiosVendor)));
  return vendor == kMakerVendor || vendor == kMakerSubBrandVendor;
}

bool IsCaldrixBios() { return IsCaldrixBios(*CSmbiosTable::GetInstance()); }

bool IsNordaviFamily(const CSmbiosTable& table) {
  const SMBIOSHEADER* family = table.FindStructure(kMakerFamily);
  if (!family) return false;
  return AsciiUpper(GetFieldString(table, family, kFamilyName)) == AsciiUpper(kNordaviFamily);
}

bool IsNordaviFamily() { return IsNordaviFamily(*CSmbiosTable::GetInstance()); }

std::string GetMTM(const CSmbiosTable& table) {
  if (IsNordaviFamily(table)) {
    std::string mtm = GetFieldString(table, table.FindStructure(kMakerFamily), kFamilyMtm);
    if (mtm.size() >= kMinMtmChars) return mtm;
  }
  // Also the way out for a machine of the family whose own model string is missing or too short.
  return GetFieldString(table, table.FindStructure(kSystemInformation), kSystemProductName);
}

std::string GetMTM() { return GetMTM(*CSmbiosTable::GetInstance()); }

bool MemoryDeviceSizeKiB(const SMBIOSHEADER* device, uint64_t* kib) {
  uint64_t size = 0;
  if (!device || device->type != kMemoryDevice || !ReadField(device, kMemorySize, 2, &size)) return false;
  // 0 stands for an empty slot and 0xFFFF for an unknown size; neither may enter the sum.
  if (size == 0 || size == kMemorySizeUnknown) return false;
  // 0x7FFF sends the reader to the 32-bit field in MiB, where 0x8000 is 32768 MiB or 33554432 KiB.
  // If the structure is too short for that field, the 16-bit value is used as it stands.
  if (size == kMemorySizeExtended) {
    uint64_t extended_mib = 0;
    if (ReadField(device, kMemoryExtendedSize, 4, &extended_mib)) {
      *kib = (extended_mib & kMemoryExtendedMask) * 1024;
      return *kib != 0;
    }
  }
  *kib = (size & kMemorySizeInKiB) ? (size & ~static_cast<uint64_t>(kMemorySizeInKiB)) : size * 1024;
  // The top bit selects the unit: 0x2000 is 8192 MiB, or 8388608 KiB, while 0x8200 is 512 KiB.
  // 0x8000 alone leaves 0 and is refused.
  return *kib != 0;
}

bool GetPhysicallyInstalledSystemMemory(const CSmbiosTable& table, const std::string& root,
                                        uint64_t* total_kib) {
  uint64_t sum = 0;
  bool any = false;
  for (const SMBIOSHEADER* device : table.FindStructures(kMemoryDevice)) {
    uint64_t kib = 0;
    if (MemoryDeviceSizeKiB(device, &kib)) {
      sum += kib;
      any = true;
    }
  }
  if (any) {
    *total_kib = sum;
    return true;
  }
  // Used when no memory device gave a size. Whole online blocks come first, because MemTotal
  // leaves out memory the kernel reserved for itself and so reads lower than what is installed.
  return MemoryBlocksKiB(root, total_kib) || MemTotalKiB(root, total_kib);
}

bool GetPhysicallyInstalledSystemMemory(uint64_t* total_kib) {
  return GetPhysicallyInstalledSystemMemory(*CSmbiosTable::GetInstance(), "", total_kib);
}

namespace caldrixWarranty {

std::string ComputeSerialNo(const CSmbiosTable& table) {
  const SMBIOSHEADER* system = table.FindStructure(kSystemInformation);
  std::string serial = GetFieldString(table, system, kSystemSerialNumber);
  if (!IsCaldrixBios(table)) return serial;
  uint64_t characteristics = 0;
  if (!ReadField(table.FindStructure(kBiosInformation), kBiosCharacteristics, 8, &characteristics)) {
    return serial;
  }
  // Five bits are compared as one number, so the value 2 means bit 52 is set and bits 51, 53, 54
  // and 55 are clear.
  if (((characteristics >> kSerialLayoutShift) & kSerialLayoutMask) != kSerialLayoutProductAndSerial) {
    return serial;
  }
  // With product name "AB12" and serial "S7" the result is "AB12S7"; the earlier returns give "S7"
  // alone.
  return GetFieldString(table, system, kSystemProductName) + serial;
}

std::string GetSerialNo() {
  // Computed on the first call and kept for the life of the process; callers get a copy.
  static const std::string serial = ComputeSerialNo(*CSmbiosTable::GetInstance());
  return serial;
}

}  // namespace caldrixWarranty

}  // namespace SMbiosUtils
