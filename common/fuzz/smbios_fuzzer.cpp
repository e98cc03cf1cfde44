// Walks arbitrary bytes as an SMBIOS table: every structure, string and fact.
#include <cstdint>
#include <vector>

#include "common/SMbiosUtils.h"

namespace {

void Walk(const SMbiosUtils::CSmbiosTable& table) {
  for (int type = 0; type < 256; ++type) {
    for (const SMbiosUtils::SMBIOSHEADER* s : table.FindStructures(static_cast<uint8_t>(type))) {
      for (int n = 0; n < 16; ++n) (void)table.GetString(static_cast<uint8_t>(n), s);
      (void)table.GetString(255, s);
      uint64_t v = 0;
      for (size_t off = 0; off < 0x40; ++off) (void)SMbiosUtils::ReadField(s, off, 8, &v);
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
  Walk(SMbiosUtils::CSmbiosTable(std::vector<uint8_t>(data, data + size)));
  // As structures behind a header whose Length matches, so random bytes
  // reach the structure walk.
  std::vector<uint8_t> raw = {0, 3, 4, 0, static_cast<uint8_t>(size), static_cast<uint8_t>(size >> 8),
                              static_cast<uint8_t>(size >> 16), static_cast<uint8_t>(size >> 24)};
  raw.insert(raw.end(), data, data + size);
  Walk(SMbiosUtils::CSmbiosTable(std::move(raw)));
  return 0;
}
