// Builds small SMBIOS tables byte by byte for the table and WMI tests.
#ifndef COMMON_TESTS_SMBIOS_FIXTURE_H_
#define COMMON_TESTS_SMBIOS_FIXTURE_H_

#include <cstdint>
#include <string>
#include <vector>

namespace smbios_fixture {

// One structure: formatted area of `length` bytes (header included), fields
// set by offset, then its string set.
class Structure {
 public:
  Structure(uint8_t type, uint8_t length, uint16_t handle = 0) : area_(length, 0) {
    if (length > 0) area_[0] = type;
    if (length > 1) area_[1] = length;
    if (length > 3) {
      area_[2] = static_cast<uint8_t>(handle);
      area_[3] = static_cast<uint8_t>(handle >> 8);
    }
  }
  Structure& U8(size_t off, uint8_t v) { return Le(off, v, 1); }
  Structure& U16(size_t off, uint16_t v) { return Le(off, v, 2); }
  Structure& U32(size_t off, uint32_t v) { return Le(off, v, 4); }
  Structure& U64(size_t off, uint64_t v) { return Le(off, v, 8); }
  // Adds a string and stores its number at `off`.
  Structure& Str(size_t off, const std::string& s) {
    strings_.push_back(s);
    return U8(off, static_cast<uint8_t>(strings_.size()));
  }
  // Adds a string no field points at.
  Structure& Extra(const std::string& s) {
    strings_.push_back(s);
    return *this;
  }
  std::vector<uint8_t> Bytes() const {
    std::vector<uint8_t> b = area_;
    for (const std::string& s : strings_) {
      b.insert(b.end(), s.begin(), s.end());
      b.push_back(0);
    }
    if (strings_.empty()) b.push_back(0);
    b.push_back(0);
    return b;
  }

 private:
  Structure& Le(size_t off, uint64_t v, size_t n) {
    for (size_t i = 0; i < n && off + i < area_.size(); ++i) area_[off + i] = static_cast<uint8_t>(v >> (8 * i));
    return *this;
  }
  std::vector<uint8_t> area_;
  std::vector<std::string> strings_;
};

inline std::vector<uint8_t> Concat(const std::vector<Structure>& structures) {
  std::vector<uint8_t> out;
  for (const Structure& s : structures) {
    std::vector<uint8_t> b = s.Bytes();
    out.insert(out.end(), b.begin(), b.end());
  }
  return out;
}

// The RSMB layout around `table`; `length` overrides the Length field.
inline std::vector<uint8_t> Raw(const std::vector<uint8_t>& table, uint8_t major = 3, uint8_t minor = 4,
                                int64_t length = -1) {
  uint32_t len = length < 0 ? static_cast<uint32_t>(table.size()) : static_cast<uint32_t>(length);
  std::vector<uint8_t> raw = {0, major, minor, 0};
  for (int i = 0; i < 4; ++i) raw.push_back(static_cast<uint8_t>(len >> (8 * i)));
  raw.insert(raw.end(), table.begin(), table.end());
  return raw;
}

// An SMBIOS 3.x entry point as /sys/firmware/dmi/tables/smbios_entry_point.
inline std::string EntryPoint3(uint8_t major, uint8_t minor, uint8_t docrev, uint32_t max_size) {
  std::string ep(0x18, '\0');
  ep.replace(0, 5, "_SM3_");
  ep[6] = 0x18;
  ep[7] = static_cast<char>(major);
  ep[8] = static_cast<char>(minor);
  ep[9] = static_cast<char>(docrev);
  ep[0x0A] = 1;
  for (int i = 0; i < 4; ++i) ep[0x0C + i] = static_cast<char>(max_size >> (8 * i));
  return ep;
}

// An SMBIOS 2.1 entry point declaring `table_length` bytes.
inline std::string EntryPoint2(uint8_t major, uint8_t minor, uint8_t bcd_revision, uint16_t table_length) {
  std::string ep(0x1F, '\0');
  ep.replace(0, 4, "_SM_");
  ep[5] = 0x1F;
  ep[6] = static_cast<char>(major);
  ep[7] = static_cast<char>(minor);
  ep.replace(0x10, 5, "_DMI_");
  ep[0x16] = static_cast<char>(table_length);
  ep[0x17] = static_cast<char>(table_length >> 8);
  ep[0x1E] = static_cast<char>(bcd_revision);
  return ep;
}

}  // namespace smbios_fixture

#endif  // COMMON_TESTS_SMBIOS_FIXTURE_H_
