// Walks arbitrary bytes as an SMBIOS table: every structure, string and fact.
// What the table hands out lies inside it: each structure's formatted area
// within the structures its Length declares, in table order and of the type
// asked; each string read from the string set behind its structure; each
// field read only inside the formatted area and with its bytes' value.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/SMbiosUtils.h"

namespace {

using SMbiosUtils::CSmbiosTable;
using SMbiosUtils::SMBIOSHEADER;

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

// The structures' bytes: after the raw header, as many as Length declares
// and the buffer holds.
struct Area {
  const uint8_t* begin = nullptr;
  const uint8_t* end = nullptr;
};

Area StructuresOf(const CSmbiosTable& table) {
  const std::vector<uint8_t>& raw = table.raw();
  if (raw.size() < SMbiosUtils::kRawHeaderBytes) return {};
  const uint64_t declared =
      uint64_t{raw[4]} | uint64_t{raw[5]} << 8 | uint64_t{raw[6]} << 16 | uint64_t{raw[7]} << 24;
  const size_t available = raw.size() - SMbiosUtils::kRawHeaderBytes;
  const uint8_t* begin = raw.data() + SMbiosUtils::kRawHeaderBytes;
  return {begin, begin + std::min<uint64_t>(declared, available)};
}

void CheckString(const Area& area, const SMBIOSHEADER* s, const std::string& text) {
  if (text.empty()) return;
  Check(text.find('\0') == std::string::npos);
  // The string and its NUL are in the string set behind the formatted area.
  const uint8_t* from = reinterpret_cast<const uint8_t*>(s) + s->length;
  std::vector<uint8_t> with_nul(text.begin(), text.end());
  with_nul.push_back(0);
  Check(std::search(from, area.end, with_nul.begin(), with_nul.end()) != area.end);
}

void Walk(const CSmbiosTable& table, const CSmbiosTable& other) {
  const Area area = StructuresOf(table);
  for (int type = 0; type < 256; ++type) {
    const std::vector<const SMBIOSHEADER*> found = table.FindStructures(static_cast<uint8_t>(type));
    Check(table.FindStructure(static_cast<uint8_t>(type)) == (found.empty() ? nullptr : found[0]));
    const uint8_t* previous = nullptr;
    for (const SMBIOSHEADER* s : found) {
      const uint8_t* at = reinterpret_cast<const uint8_t*>(s);
      Check(s->type == type);
      Check(at >= area.begin && s->length >= sizeof(SMBIOSHEADER) && s->length <= area.end - at);
      Check(previous == nullptr || at > previous);
      previous = at;
      Check(table.GetString(0, s).empty());
      for (int n = 1; n < 16; ++n) CheckString(area, s, table.GetString(static_cast<uint8_t>(n), s));
      CheckString(area, s, table.GetString(255, s));
      // Not a structure of that table.
      Check(other.GetString(1, s).empty());
      for (size_t off = 0; off < 0x40; ++off) {
        for (size_t size : {size_t{1}, size_t{2}, size_t{4}, size_t{8}}) {
          uint64_t v = 0;
          const bool read = SMbiosUtils::ReadField(s, off, size, &v);
          Check(read == (off + size <= size_t{s->length}));
          if (!read) continue;
          uint64_t want = 0;
          for (size_t i = 0; i < size; ++i) want |= uint64_t{at[off + i]} << (8 * i);
          Check(v == want);
        }
      }
      uint64_t kib = 0;
      (void)SMbiosUtils::MemoryDeviceSizeKiB(s, &kib);
    }
  }
  (void)SMbiosUtils::IsCaldrixBios(table);
  (void)SMbiosUtils::IsNordaviFamily(table);
  (void)SMbiosUtils::GetMTM(table);
  (void)SMbiosUtils::caldrixWarranty::ComputeSerialNo(table);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // As a whole raw table (header included), exactly sized.
  const CSmbiosTable whole(std::vector<uint8_t>(data, data + size));
  // As structures behind a header whose Length matches, so random bytes
  // reach the structure walk.
  std::vector<uint8_t> raw = {0, 3, 4, 0, static_cast<uint8_t>(size), static_cast<uint8_t>(size >> 8),
                              static_cast<uint8_t>(size >> 16), static_cast<uint8_t>(size >> 24)};
  raw.insert(raw.end(), data, data + size);
  const CSmbiosTable behind(std::move(raw));
  Walk(whole, behind);
  Walk(behind, whole);
  return 0;
}
