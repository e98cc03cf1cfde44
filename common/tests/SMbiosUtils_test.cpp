/*
 * Checks how a raw SMBIOS table is walked, read and turned into machine facts, using tables built
 * byte by byte from small structure builders. Concat joins the structures, Raw puts the raw-table
 * header in front, and CSmbiosTable is then asked for structures, strings and fields. The first
 * tests feed it sound and broken bytes, the next check vendor, model, serial and memory size, and
 * the last ones load the bytes from a fixture directory, from WMI instances or from the running
 * machine.
 */
#include "common/SMbiosUtils.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "common/WMIHelper.h"
#include "common/tests/common_test_helper.h"
#include "common/tests/smbios_fixture.h"

namespace {

using SMbiosUtils::CSmbiosTable;
using SMbiosUtils::SMBIOSHEADER;
using smbios_fixture::Concat;
using smbios_fixture::Raw;
using smbios_fixture::Structure;

constexpr uint64_t kGiBInKiB = 1024 * 1024;

// The layout value sits from bit 51 upward in the 64-bit field at 0x0A, so layout 2 becomes 2 <<
// 51, which is bit 52 alone. The parameter has to be 64 bits wide, as shifting a 32-bit value by
// 51 is undefined.
Structure Bios(const std::string& vendor, uint64_t layout) {
  return Structure(0, 0x18, 0x0000).Str(4, vendor).Str(5, "N1ET88W").Str(8, "06/14/2025").U64(0x0A, layout << 51);
}

// String numbers follow the order of the Str calls: the maker is string 1, the product 2 and the
// serial 4. The malformed-table test relies on string 1 being CALDRIX.
Structure System(const std::string& product, const std::string& serial) {
  return Structure(1, 0x1B, 0x0001).Str(4, "CALDRIX").Str(5, product).Str(6, "ThinkBook").Str(7, serial);
}

// Type 200 carries the family name at offset 4 and the MTM at offset 5, which GetMTM can prefer to
// the type 1 product.
Structure Family(const std::string& name, const std::string& mtm) {
  return Structure(200, 0x10, 0x00C8).Str(4, name).Str(5, mtm);
}

// The 16-bit size counts MiB, or KiB when bit 15 is set. The value 0x7FFF sends the reader to the
// 32-bit extended size at 0x1C, in MiB, while 0 is an empty slot and 0xFFFF an unknown size.
Structure Memory(uint16_t size, uint32_t extended = 0) {
  return Structure(17, 0x28, 0x1100).Str(0x10, "DIMM 0").U16(0x0C, size).U32(0x1C, extended);
}

// Types 0/1/2/3/4/17/200 and the end marker, as a maker's laptop has them.
std::vector<uint8_t> MachineTable() {
  return Concat({
      Bios("CALDRIX", 2),
      System("20XWCTO1WW", "PF1ABCDE"),
      Structure(2, 0x0F, 0x0002).Str(4, "CALDRIX").Str(5, "20XWBOARD").Str(7, "L1HF0000"),
      Structure(3, 0x15, 0x0003).Str(4, "CALDRIX").U8(5, 0x0A),
      Structure(4, 0x30, 0x0004).Str(4, "U3E1").U8(6, 0xFE).Str(7, "NVIDIA").Str(0x10, "Caldrix N1X Chip").U16(0x28, 0x101),
      Memory(8192),                // 8 GiB in MiB units
      Memory(0x7FFF, 32768),       // 32 GiB through the extended size
      Memory(0x8000 | 512),        // 512 KiB in KiB units
      Memory(0),                   // empty slot
      Memory(0xFFFF),              // unknown size
      Family("Nordavi", "21AB"),
      Structure(127, 4, 0xFEFF),
  });
}

TEST(SmbiosTable, FindsEveryStructureAndItsStrings) {
  CSmbiosTable table(Raw(MachineTable(), 3, 4));
  ASSERT_TRUE(table.has_table());
  EXPECT_EQ(table.major_version(), 3);
  EXPECT_EQ(table.minor_version(), 4);

  // The offset is the place in the structure of the byte that holds the string number, not the
  // number itself: in type 1, offset 5 holds 2, which leads to 20XWCTO1WW.
  struct Case {
    uint8_t type;
    size_t offset;
    const char* want;
  } cases[] = {
      {0, 4, "CALDRIX"},      {0, 5, "N1ET88W"},   {1, 5, "20XWCTO1WW"},      {1, 7, "PF1ABCDE"},
      {2, 5, "20XWBOARD"},    {2, 7, "L1HF0000"},  {3, 4, "CALDRIX"},         {4, 7, "NVIDIA"},
      {4, 0x10, "Caldrix N1X Chip"}, {17, 0x10, "DIMM 0"}, {200, 4, "Nordavi"}, {200, 5, "21AB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << int(c.type) << " offset " << c.offset);
    const SMBIOSHEADER* s = table.FindStructure(c.type);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->type, c.type);
    EXPECT_EQ(SMbiosUtils::GetFieldString(table, s, c.offset), c.want);
  }
  const SMBIOSHEADER* cpu = table.FindStructure(4);
  uint64_t family = 0, family2 = 0;
  ASSERT_TRUE(SMbiosUtils::ReadField(cpu, 6, 1, &family));
  ASSERT_TRUE(SMbiosUtils::ReadField(cpu, 0x28, 2, &family2));
  EXPECT_EQ(family, 0xFEu);
  EXPECT_EQ(family2, 0x101u);
  // Offsets past the formatted area are refused, not read.
  uint64_t v = 0;
  // The structure is 0x30 bytes long, so its last byte is at 0x2F. Two bytes from 0x2F would need
  // 0x30 as well, and one byte at 0x30 is already in the string set.
  EXPECT_FALSE(SMbiosUtils::ReadField(cpu, 0x2F, 2, &v));
  EXPECT_FALSE(SMbiosUtils::ReadField(cpu, 0x30, 1, &v));
  EXPECT_EQ(table.FindStructure(5), nullptr);
  EXPECT_EQ(table.FindStructures(17).size(), 5u);
  uint16_t end_handle = table.FindStructure(127)->handle;  // packed: copy, never bind
  EXPECT_EQ(end_handle, 0xFEFF);
}

// String numbers start at 1, and a number that leads nowhere gives an empty string. The Extra
// string has no field pointing to it but still counts, so it is number 3.
TEST(SmbiosTable, GetStringBounds) {
  std::vector<uint8_t> bytes = Concat({
      Structure(1, 0x1B).Str(5, "first").Str(7, "second").Extra("third"),
      Structure(2, 0x08),  // empty string set
  });
  CSmbiosTable table(Raw(bytes));
  const SMBIOSHEADER* sys = table.FindStructure(1);
  const SMBIOSHEADER* board = table.FindStructure(2);
  ASSERT_NE(sys, nullptr);
  ASSERT_NE(board, nullptr);
  // Built from the same bytes, this table has equal contents at other addresses. A structure
  // pointer taken from it must be refused by the first table, so what counts is where the pointer
  // points, not what it points to.
  CSmbiosTable other(Raw(bytes));
  struct Case {
    const char* name;
    uint8_t number;
    const SMBIOSHEADER* s;
    const char* want;
  } cases[] = {
      {"zero", 0, sys, ""},          {"first", 1, sys, "first"},  {"last", 3, sys, "third"},
      {"past the set", 4, sys, ""},  {"far past", 255, sys, ""},  {"empty set", 1, board, ""},
      {"null structure", 1, nullptr, ""},
      {"structure of another table", 1, other.FindStructure(1), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(table.GetString(c.number, c.s), c.want);
  }
}

// Every structure and string of `table`, read to make ASan see any overrun.
void TouchEverything(const CSmbiosTable& table) {
  // The counter is an int because a uint8_t wraps from 255 to 0 and the loop would never end.
  for (int type = 0; type < 256; ++type) {
    for (const SMBIOSHEADER* s : table.FindStructures(static_cast<uint8_t>(type))) {
      for (int n = 0; n < 8; ++n) (void)table.GetString(static_cast<uint8_t>(n), s);
      uint64_t v;
      for (size_t off = 0; off < 0x30; ++off) (void)SMbiosUtils::ReadField(s, off, 2, &v);
    }
  }
  (void)SMbiosUtils::IsCaldrixBios(table);
  (void)SMbiosUtils::GetMTM(table);
  (void)SMbiosUtils::caldrixWarranty::ComputeSerialNo(table);
}

TEST(SmbiosTable, MalformedLengthsStayInsideTheTable) {
  std::vector<uint8_t> good = Concat({System("P", "S"), Structure(2, 0x08).Str(4, "board")});
  std::vector<uint8_t> tiny_length = Concat({System("P", "S")});
  tiny_length.insert(tiny_length.end(), {2, 3, 0, 0, 0, 0});  // length 3 < header
  // Two good structures follow the bad one. They must not be found: a length of 3 can't cover the
  // 4-byte header, so where the next structure starts is unknown, and the count stays at 1 rather
  // than 3.
  tiny_length.insert(tiny_length.end(), good.begin(), good.end());
  std::vector<uint8_t> area_past_end = {1, 0x40, 0, 0, 1, 0};  // claims 64 bytes, has 6
  std::vector<uint8_t> unclosed = {1, 0x08, 0, 0, 1, 0, 0, 0, 'a', 'b', 'c'};  // no NUL at all
  std::vector<uint8_t> one_nul = {1, 0x08, 0, 0, 2, 0, 0, 0, 'a', 0, 'b', 'c'};  // 2nd string unclosed
  std::vector<uint8_t> cut_header = Concat({System("P", "S")});
  cut_header.insert(cut_header.end(), {2, 8});

  // Raw's last argument overrides the declared Length. A Length of 1 << 30 is cut to the bytes
  // that are there, so both structures are found; a Length of 10 ends inside the 27-byte (0x1B)
  // formatted area of the first one, so none is.
  struct Case {
    const char* name;
    std::vector<uint8_t> raw;
    int want_structures;      // over all types
    const char* want_product;  // type-1 string 1 ("" when unreadable)
  } cases[] = {
      {"well formed", Raw(good), 2, "CALDRIX"},
      {"Length larger than the buffer", Raw(good, 3, 0, 1 << 30), 2, "CALDRIX"},
      {"Length smaller than the first structure", Raw(good, 3, 0, 10), 0, ""},
      {"Length zero", Raw(good, 3, 0, 0), 0, ""},
      {"formatted length below 4 stops the walk", Raw(tiny_length), 1, "CALDRIX"},
      {"formatted area past the end", Raw(area_past_end), 0, ""},
      {"string set never closed", Raw(unclosed), 1, ""},
      {"second string unclosed", Raw(one_nul), 1, "a"},
      {"header cut short", Raw(cut_header), 1, "CALDRIX"},
      {"raw shorter than its header", {0, 3, 0, 0, 5}, 0, ""},
      {"empty", {}, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Exactly sized, so any read past the end lands outside the allocation.
    CSmbiosTable table(std::vector<uint8_t>(c.raw.begin(), c.raw.end()));
    int found = 0;
    for (int type = 0; type < 256; ++type) found += static_cast<int>(table.FindStructures(static_cast<uint8_t>(type)).size());
    EXPECT_EQ(found, c.want_structures);
    EXPECT_EQ(table.GetString(1, table.FindStructure(1)), c.want_product);
    TouchEverything(table);
  }
  // The unclosed second string of "one_nul" is refused, the first is not.
  CSmbiosTable t(Raw(one_nul));
  EXPECT_EQ(t.GetString(2, t.FindStructure(1)), "");
}

// The vendor is compared as a whole name, ignoring case and surrounding spaces. With a maker BIOS
// and layout 2 the serial gets the product in front, so 20XW and PF1 give 20XWPF1; layout 3 or the
// vendor Acme leaves it at PF1.
TEST(SmbiosFacts, MakerBiosFamilyMtmAndSerial) {
  // The short BIOS structure ends at 0x0A, right where the characteristics begin, so its layout
  // can't be read and the serial stays bare, while the vendor at offset 4 still counts. An MTM of
  // 21AB is taken, but 21A has only three characters and the product is used instead.
  struct Case {
    const char* name;
    std::vector<Structure> structures;
    bool caldrix;
    bool nordavi;
    const char* mtm;
    const char* serial;
  } cases[] = {
      {"maker BIOS, layout 2", {Bios("CALDRIX", 2), System("20XW", "PF1")}, true, false, "20XW", "20XWPF1"},
      {"lower case with blanks", {Bios("  caldrix  ", 2), System("20XW", "PF1")}, true, false, "20XW", "20XWPF1"},
      {"sub-brand", {Bios("Vorka", 2), System("20XW", "PF1")}, true, false, "20XW", "20XWPF1"},
      {"maker followed by words", {Bios("CALDRIX Inc.", 2), System("20XW", "PF1")}, false, false, "20XW", "PF1"},
      {"tab is not a blank", {Bios("\tCALDRIX", 2), System("20XW", "PF1")}, false, false, "20XW", "PF1"},
      {"maker BIOS, other layout", {Bios("CALDRIX", 3), System("20XW", "PF1")}, true, false, "20XW", "PF1"},
      {"other vendor, layout 2", {Bios("Acme", 2), System("20XW", "PF1")}, false, false, "20XW", "PF1"},
      {"BIOS too short for characteristics",
       {Structure(0, 0x0A).Str(4, "CALDRIX"), System("20XW", "PF1")}, true, false, "20XW", "PF1"},
      {"Nordavi in capitals, 4-char MTM",
       {Bios("CALDRIX", 0), System("Prod", "S1"), Family("NORDAVI", "21AB")}, true, true, "21AB", "S1"},
      {"Nordavi with a 3-char MTM falls back",
       {Bios("CALDRIX", 0), System("Prod", "S1"), Family("Nordavi", "21A")}, true, true, "Prod", "S1"},
      {"family name with a model number", {System("Prod", "S1"), Family("Nordavi 5", "21AB")}, false, false, "Prod", "S1"},
      {"no structures", {}, false, false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CSmbiosTable table(Raw(Concat(c.structures)));
    EXPECT_EQ(SMbiosUtils::IsCaldrixBios(table), c.caldrix);
    EXPECT_EQ(SMbiosUtils::IsNordaviFamily(table), c.nordavi);
    EXPECT_EQ(SMbiosUtils::GetMTM(table), c.mtm);
    EXPECT_EQ(SMbiosUtils::caldrixWarranty::ComputeSerialNo(table), c.serial);
  }
  // The braces are needed: with round brackets this line would declare a function.
  CSmbiosTable none{std::vector<uint8_t>()};
  EXPECT_FALSE(none.has_table());
  EXPECT_EQ(none.FindStructure(0), nullptr);
  EXPECT_EQ(SMbiosUtils::caldrixWarranty::ComputeSerialNo(none), "");
}

TEST(SmbiosFacts, InstalledMemory) {
  CSmbiosTable table(Raw(MachineTable()));
  uint64_t kib = 0;
  ASSERT_TRUE(SMbiosUtils::GetPhysicallyInstalledSystemMemory(table, "/nonexistent", &kib));
  // That is 8388608 + 33554432 + 512 = 41943552 KiB; the empty slot and the unknown size add
  // nothing.
  EXPECT_EQ(kib, 8 * kGiBInKiB + 32 * kGiBInKiB + 512);

  // Without memory devices: the kernel's online blocks, then MemTotal.
  common_test::TempDir dir;
  CSmbiosTable empty(Raw(Concat({System("P", "S")})));
  // With neither memory devices nor files to read, the call fails instead of reporting 0.
  EXPECT_FALSE(SMbiosUtils::GetPhysicallyInstalledSystemMemory(empty, dir.path(), &kib));
  ASSERT_EQ(mkdir(dir.File("proc").c_str(), 0700), 0);
  common_test::WriteFile(dir.File("proc/meminfo"), "MemFree:  100 kB\nMemTotal:       24682156 kB\n");
  ASSERT_TRUE(SMbiosUtils::GetPhysicallyInstalledSystemMemory(empty, dir.path(), &kib));
  EXPECT_EQ(kib, 24682156u);
  // The meminfo file stays in place, so the next result also shows that memory blocks win over
  // MemTotal.
  ASSERT_EQ(common_test::Run("mkdir -p " + dir.File("sys/devices/system/memory/memory0") + " " +
                             dir.File("sys/devices/system/memory/memory1") + " " +
                             dir.File("sys/devices/system/memory/memory7")), 0);
  // The block size is hexadecimal without a prefix: 8000000 is 134217728 bytes, or 131072 KiB.
  // Blocks 0 and 1 are online and block 7 is not, which makes 262144 KiB.
  common_test::WriteFile(dir.File("sys/devices/system/memory/block_size_bytes"), "8000000\n");
  common_test::WriteFile(dir.File("sys/devices/system/memory/memory0/online"), "1\n");
  common_test::WriteFile(dir.File("sys/devices/system/memory/memory1/online"), "1\n");
  common_test::WriteFile(dir.File("sys/devices/system/memory/memory7/online"), "0\n");
  ASSERT_TRUE(SMbiosUtils::GetPhysicallyInstalledSystemMemory(empty, dir.path(), &kib));
  EXPECT_EQ(kib, 2u * 0x8000000 / 1024);
}

// A fixture root holding the sysfs DMI files.
void WriteDmi(const common_test::TempDir& dir, const std::vector<uint8_t>& table, const std::string& ep) {
  ASSERT_EQ(common_test::Run("mkdir -p " + dir.File("sys/firmware/dmi/tables")), 0);
  common_test::WriteFile(dir.File("sys/firmware/dmi/tables/DMI"), std::string(table.begin(), table.end()));
  if (!ep.empty()) common_test::WriteFile(dir.File("sys/firmware/dmi/tables/smbios_entry_point"), ep);
}

TEST(SmbiosLoad, FromSysfsFiles) {
  std::vector<uint8_t> bytes = MachineTable();
  // A 3.x entry point gives a maximum size, so 0x10000 may exceed the table, while a 2.1 one gives
  // the exact length. Without an entry point the table still loads, with version 0.0.
  struct Case {
    const char* name;
    std::string ep;
    uint8_t major, minor;
  } cases[] = {
      {"3.x entry point", smbios_fixture::EntryPoint3(3, 4, 0, 0x10000), 3, 4},
      {"2.1 entry point", smbios_fixture::EntryPoint2(2, 8, 0x28, static_cast<uint16_t>(bytes.size())), 2, 8},
      {"no entry point", "", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    common_test::TempDir dir;
    WriteDmi(dir, bytes, c.ep);
    // Load hands back an object even when it finds nothing, as the check on the empty directory
    // below shows, so callers test has_table and not the pointer.
    std::unique_ptr<CSmbiosTable> table = CSmbiosTable::Load(dir.path());
    ASSERT_TRUE(table->has_table());
    EXPECT_EQ(table->major_version(), c.major);
    EXPECT_EQ(table->minor_version(), c.minor);
    // The prefix is the type 1 product and not the family's MTM: this table also has Nordavi with
    // 21AB, yet the serial starts with 20XWCTO1WW.
    EXPECT_EQ(SMbiosUtils::caldrixWarranty::ComputeSerialNo(*table), "20XWCTO1WWPF1ABCDE");
  }
  common_test::TempDir empty;
  EXPECT_FALSE(CSmbiosTable::Load(empty.path())->has_table());
  // An empty DMI file gives fewer than 9 bytes: the management class is
  // asked and has nothing either.
  common_test::TempDir zero;
  WriteDmi(zero, {}, smbios_fixture::EntryPoint3(3, 4, 0, 0));
  EXPECT_EQ(SMbiosUtils::ReadFirmwareTable(zero.path()).size(), SMbiosUtils::kRawHeaderBytes);
  EXPECT_FALSE(CSmbiosTable::Load(zero.path())->has_table());
}

// The size is passed apart from the data so that the two can disagree, and it is signed so that a
// negative one can be tried.
WMIHelper::Instance RawTablesInstance(const std::vector<uint8_t>& data, int size) {
  WMIHelper::Instance inst;
  inst[L"SmbiosMajorVersion"] = WMIHelper::Variant::Byte(2);
  inst[L"SmbiosMinorVersion"] = WMIHelper::Variant::Byte(7);
  inst[L"Used20CallingMethod"] = WMIHelper::Variant::Byte(1);
  inst[L"DmiRevision"] = WMIHelper::Variant::Byte(0x27);
  inst[L"Size"] = WMIHelper::Variant::Int(size);
  inst[L"SMBiosData"] = WMIHelper::Variant::Bytes(data);
  return inst;
}

TEST(SmbiosLoad, ManagementClassFallback) {
  std::vector<uint8_t> bytes = MachineTable();
  int size = static_cast<int>(bytes.size());
  auto without = [&](const wchar_t* prop) {
    WMIHelper::Instance inst = RawTablesInstance(bytes, size);
    inst.erase(prop);
    return inst;
  };
  // Size must match the data length exactly; one byte more or less is refused rather than cut to
  // fit.
  struct Case {
    const char* name;
    std::vector<WMIHelper::Instance> instances;
    bool want;
  } cases[] = {
      {"complete", {RawTablesInstance(bytes, size)}, true},
      {"data longer than Size", {RawTablesInstance(bytes, size - 1)}, false},
      {"data shorter than Size", {RawTablesInstance(bytes, size + 1)}, false},
      {"Size zero", {RawTablesInstance(bytes, 0)}, false},
      {"Size negative", {RawTablesInstance(bytes, -5)}, false},
      {"no major version", {without(L"SmbiosMajorVersion")}, false},
      {"no DMI revision", {without(L"DmiRevision")}, false},
      {"no data", {without(L"SMBiosData")}, false},
      {"no instance", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WMIHelper::CWMI wmi(L"MSSmBios_RawSMBiosTables");
    wmi.SetInstancesForTesting(c.instances);
    // Starts with old bytes so that the rows that fail show the output being emptied, not just
    // left alone.
    std::vector<uint8_t> raw = {1, 2, 3};
    EXPECT_EQ(SMbiosUtils::ReadRawTableFromWmi(wmi, &raw), c.want);
    if (!c.want) {
      EXPECT_TRUE(raw.empty());
      continue;
    }
    CSmbiosTable table(raw);
    EXPECT_EQ(raw[0], 1);  // calling method
    EXPECT_EQ(raw[3], 0x27);
    EXPECT_EQ(table.major_version(), 2);
    EXPECT_EQ(table.minor_version(), 7);
    EXPECT_EQ(SMbiosUtils::GetFieldString(table, table.FindStructure(1), 7), "PF1ABCDE");
  }

  // Through the class read from files: a 2.1 entry point declaring more than
  // the DMI file holds leaves no table.
  common_test::TempDir dir;
  WriteDmi(dir, bytes, smbios_fixture::EntryPoint2(2, 8, 0x28, static_cast<uint16_t>(bytes.size() + 16)));
  auto wmi = WMIHelper::CreateWMI(L"MSSmBios_RawSMBiosTables", L"root\\WMI", dir.path());
  ASSERT_TRUE(wmi);
  std::vector<uint8_t> raw;
  EXPECT_FALSE(SMbiosUtils::ReadRawTableFromWmi(*wmi, &raw));
  common_test::TempDir good;
  WriteDmi(good, bytes, smbios_fixture::EntryPoint2(2, 8, 0x28, static_cast<uint16_t>(bytes.size())));
  wmi = WMIHelper::CreateWMI(L"MSSmBios_RawSMBiosTables", L"root\\WMI", good.path());
  ASSERT_TRUE(wmi);
  ASSERT_TRUE(SMbiosUtils::ReadRawTableFromWmi(*wmi, &raw));
  EXPECT_EQ(CSmbiosTable(raw).FindStructures(17).size(), 5u);
}

// The machine's own table, when the kernel exposes it to us.
TEST(SmbiosLoad, LiveTableMatchesKernelView) {
  if (access("/sys/firmware/dmi/tables/DMI", R_OK) != 0) GTEST_SKIP() << "no readable DMI table here";
  CSmbiosTable* table = CSmbiosTable::GetInstance();
  ASSERT_TRUE(table->has_table());
  EXPECT_GE(table->major_version(), 2);
  const SMBIOSHEADER* sys = table->FindStructure(1);
  ASSERT_NE(sys, nullptr);
  std::ifstream in("/sys/class/dmi/id/product_name");
  std::string want;
  // The names are compared after their trailing spaces are dropped; if no line can be read from
  // product_name, there is nothing to compare and the block is passed over.
  if (std::getline(in, want)) {
    std::string got = SMbiosUtils::GetFieldString(*table, sys, 5);
    while (!got.empty() && got.back() == ' ') got.pop_back();
    while (!want.empty() && want.back() == ' ') want.pop_back();
    EXPECT_EQ(got, want);
  }
  TouchEverything(*table);
  EXPECT_EQ(CSmbiosTable::GetInstance(), table);
}

}  // namespace
