// The firmware's SMBIOS table and the machine facts derived from it.
//
// The raw table has the layout the firmware-table call returns for provider
// 'RSMB': Used20CallingMethod, major, minor, DMI revision (one byte each), a
// 32-bit little-endian Length, then Length bytes of structures. On Linux it
// is built from /sys/firmware/dmi/tables/DMI (with the versions from
// smbios_entry_point), falling back to the MSSmBios_RawSMBiosTables class.
//
// Every structure handed out has its whole formatted area inside the table,
// so reading up to header->length bytes from it is safe. Fields should still
// be read through ReadField, which checks the offset against that length.
#ifndef COMMON_SMBIOSUTILS_H_
#define COMMON_SMBIOSUTILS_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/CommonDef.h"

namespace WMIHelper {
class CWMI;
}

namespace SMbiosUtils {

#pragma pack(push, 1)
struct SMBIOSHEADER {
  uint8_t type;
  uint8_t length;  // formatted area including this header
  uint16_t handle;
};
#pragma pack(pop)

// Bytes before the structures in the raw table.
constexpr size_t kRawHeaderBytes = 8;
// A firmware answer shorter than this holds no structure.
constexpr size_t kMinRawTableBytes = 9;

// Structure types read here and by the download-info request.
enum StructureType : uint8_t {
  kBiosInformation = 0,
  kSystemInformation = 1,
  kBaseboardInformation = 2,
  kSystemEnclosure = 3,
  kProcessorInformation = 4,
  kMemoryDevice = 17,
  kMakerFamily = 200,  // maker-specific: family name at 4, machine type model at 5
};

class CSmbiosTable : public CommonDef::CSingleBase<CSmbiosTable> {
 public:
  // The process-wide table, read from the live system on first use.
  using CommonDef::CSingleBase<CSmbiosTable>::GetInstance;

  // Tests and tools: a table over `raw` (RSMB layout; empty for none).
  explicit CSmbiosTable(std::vector<uint8_t> raw);
  // Reads the table below `root` ("" for the live system): the firmware
  // table first, the management class when that gives fewer than 9 bytes.
  static std::unique_ptr<CSmbiosTable> Load(const std::string& root);

  // The first structure of `type`, or null.
  const SMBIOSHEADER* FindStructure(uint8_t type) const;
  // Every structure of `type`, in table order.
  std::vector<const SMBIOSHEADER*> FindStructures(uint8_t type) const;
  // String `number` (from 1) of the structure's string set; "" for 0, for a
  // number past the set, for a structure not of this table, or when the
  // string would run past the table's end.
  std::string GetString(uint8_t number, const SMBIOSHEADER* structure) const;

  bool has_table() const { return !raw_.empty(); }
  uint8_t major_version() const { return major_version_; }
  uint8_t minor_version() const { return minor_version_; }
  const std::vector<uint8_t>& raw() const { return raw_; }

 private:
  friend class CommonDef::CSingleBase<CSmbiosTable>;
  CSmbiosTable();  // the live system's table

  // The structure starting at `offset` into the structures: its formatted
  // area fits the table; `next` is the offset after its string set, or the
  // end when the set is not closed inside the table.
  bool StructureAt(size_t offset, size_t* next) const;
  const uint8_t* structures() const { return raw_.data() + kRawHeaderBytes; }

  uint8_t major_version_ = 0;
  uint8_t minor_version_ = 0;
  std::vector<uint8_t> raw_;
  size_t structures_bytes_ = 0;  // Length, bounded by the buffer
};

// Little-endian field of `size` bytes (1, 2, 4 or 8) at `offset` of the
// structure's formatted area; false when it does not fit in header->length.
bool ReadField(const SMBIOSHEADER* structure, size_t offset, size_t size, uint64_t* value);
// The string whose number is the byte at `offset`; "" when that byte is not
// in the formatted area.
std::string GetFieldString(const CSmbiosTable& table, const SMBIOSHEADER* structure,
                           size_t offset);

// The firmware-table call on Linux: the RSMB layout of the DMI table below
// `root`, or empty when it cannot be read.
std::vector<uint8_t> ReadFirmwareTable(const std::string& root);

// The management-class fallback: the raw table from the first instance of
// MSSmBios_RawSMBiosTables on a connected, queried `wmi`. False (and `raw`
// empty) when a version byte or the data cannot be read, Size is 0, or the
// data does not hold exactly Size bytes.
bool ReadRawTableFromWmi(WMIHelper::CWMI& wmi, std::vector<uint8_t>* raw);

// True when the BIOS vendor, upper-cased and stripped of spaces at both
// ends, is the maker or its sub-brand.
bool IsCaldrixBios(const CSmbiosTable& table);
bool IsCaldrixBios();
// True when the type-200 family name equals "Nordavi" ignoring ASCII case.
bool IsNordaviFamily(const CSmbiosTable& table);
bool IsNordaviFamily();
// The type-200 machine type model on a Nordavi machine (when longer than 3
// characters), else the System Information product name.
std::string GetMTM(const CSmbiosTable& table);
std::string GetMTM();

// Installed memory in KiB: the sum of the memory devices' sizes in the table;
// without any, the kernel's online memory blocks below `root`, else its
// MemTotal. False when none of them is readable.
bool GetPhysicallyInstalledSystemMemory(const CSmbiosTable& table, const std::string& root,
                                        uint64_t* total_kib);
bool GetPhysicallyInstalledSystemMemory(uint64_t* total_kib);
// Size of one memory device structure in KiB; false when it reports no
// module or an unknown size.
bool MemoryDeviceSizeKiB(const SMBIOSHEADER* device, uint64_t* kib);

namespace caldrixWarranty {
// The serial used for warranty: product name and serial number run together
// on the maker's BIOS when its characteristics field says so, else the serial
// number. Computed once per process.
std::string GetSerialNo();
// The same rule over a given table, not cached.
std::string ComputeSerialNo(const CSmbiosTable& table);
}  // namespace caldrixWarranty

}  // namespace SMbiosUtils

#endif  // COMMON_SMBIOSUTILS_H_
