/*
 * Checks the WMI emulation behind WMIHelper, which answers class queries from Linux system files.
 * The fixture tests build a small system tree in a temporary directory and pass its path as the
 * last argument of CreateWMI, so the answers depend on the files written here. Each query follows
 * the same path: create or connect, call Next to reach an instance, then read typed properties
 * from current(). The last test leaves the root argument out and compares the answers with the
 * running machine's own files.
 */
#include "common/WMIHelper.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "common/tests/common_test_helper.h"
#include "common/tests/smbios_fixture.h"
#include "platform/utf.h"

namespace {

using common_test::WriteFile;

// Four logical processors in two packages: physical id is 0, 0, 1, 1. The tests derive 4 logical
// processors and 2 packages from this. Only the first block has a cpu MHz line, and the first
// Win32_Processor instance is the one whose clock is checked.
constexpr char kCpuinfo[] =
    "processor\t: 0\nvendor_id\t: AuthenticAMD\nmodel name\t: AMD EPYC 9B14\nphysical id\t: 0\n"
    "siblings\t: 2\ncpu cores\t: 1\ncpu MHz\t\t: 2096.012\n\n"
    "processor\t: 1\nvendor_id\t: AuthenticAMD\nmodel name\t: AMD EPYC 9B14\nphysical id\t: 0\n"
    "siblings\t: 2\ncpu cores\t: 1\n\n"
    "processor\t: 2\nvendor_id\t: AuthenticAMD\nmodel name\t: AMD EPYC 9B14\nphysical id\t: 1\n"
    "siblings\t: 2\ncpu cores\t: 1\n\n"
    "processor\t: 3\nvendor_id\t: AuthenticAMD\nmodel name\t: AMD EPYC 9B14\nphysical id\t: 1\n"
    "siblings\t: 2\ncpu cores\t: 1\n";

// A system tree like the live one, with a root-only serial left out.
class WmiFixture : public testing::Test {
 protected:
  // The directories have to exist before the files are written, because WriteFile neither creates
  // parents nor reports a failure. A fatal assertion here makes googletest skip the test body.
  void SetUp() override {
    ASSERT_EQ(common_test::Run("mkdir -p " + dir_.File("etc") + " " + dir_.File("proc") + " " +
                  dir_.File("sys/class/dmi/id")), 0);
    WriteFile(dir_.File("etc/os-release"),
              "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
    WriteFile(dir_.File("proc/meminfo"),
              "MemTotal:       16384000 kB\nMemFree:         1000 kB\nMemAvailable:    8000000 kB\n");
    WriteFile(dir_.File("proc/cpuinfo"), kCpuinfo);
    WriteFile(dir_.File("sys/class/dmi/id/sys_vendor"), "CALDRIX\n");
    WriteFile(dir_.File("sys/class/dmi/id/product_name"), "20XWCTO1WW\n");
    WriteFile(dir_.File("sys/class/dmi/id/bios_vendor"), "CALDRIX\n");
    WriteFile(dir_.File("sys/class/dmi/id/bios_version"), "N1ET88W (1.63 )\n");
  }
  // googletest builds a new fixture object for each test, so files added by one test are not seen
  // by another.
  common_test::TempDir dir_;
};

// Each row reads one property of the first instance. TotalVisibleMemorySize stays in kB, while
// TotalPhysicalMemory is in bytes: 16384000 * 1024 = 16777216000. Free memory comes from
// MemAvailable (8000000), not MemFree (1000). The row with changed letter case shows that
// namespace, class and property names are matched without regard to case.
TEST_F(WmiFixture, ClassesAnsweredFromSystemFiles) {
  struct Case {
    const wchar_t* name_space;
    const wchar_t* class_name;
    const wchar_t* property;
    const wchar_t* want;  // string value, or null for an integer
    // Compared only when want is null; the string rows carry a 0 that is not read.
    int want_int;
  } cases[] = {
      {L"root\\CIMV2", L"Win32_OperatingSystem", L"Caption", L"Debian GNU/Linux 12 (bookworm)", 0},
      {L"root\\CIMV2", L"Win32_OperatingSystem", L"Version", L"12", 0},
      {L"root\\CIMV2", L"Win32_OperatingSystem", L"TotalVisibleMemorySize", L"16384000", 0},
      {L"ROOT\\cimv2", L"win32_operatingsystem", L"freephysicalmemory", L"8000000", 0},
      {L"root\\CIMV2", L"Win32_ComputerSystem", L"Manufacturer", L"CALDRIX", 0},
      {L"root\\CIMV2", L"Win32_ComputerSystem", L"Model", L"20XWCTO1WW", 0},
      {L"root\\CIMV2", L"Win32_ComputerSystem", L"TotalPhysicalMemory", L"16777216000", 0},
      {L"root\\CIMV2", L"Win32_ComputerSystem", L"NumberOfLogicalProcessors", nullptr, 4},
      {L"root\\CIMV2", L"Win32_ComputerSystem", L"NumberOfProcessors", nullptr, 2},
      {L"root\\CIMV2", L"Win32_BIOS", L"Manufacturer", L"CALDRIX", 0},
      {L"root\\CIMV2", L"Win32_BIOS", L"SMBIOSBIOSVersion", L"N1ET88W (1.63 )", 0},
      {L"root\\CIMV2", L"Win32_Processor", L"Name", L"AMD EPYC 9B14", 0},
      {L"root\\CIMV2", L"Win32_Processor", L"Manufacturer", L"AuthenticAMD", 0},
      {L"root\\CIMV2", L"Win32_Processor", L"NumberOfLogicalProcessors", nullptr, 2},
      {L"root\\CIMV2", L"Win32_Processor", L"MaxClockSpeed", nullptr, 2096},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::Utf8FromWide(std::wstring(c.class_name) + L"." + c.property));
    auto wmi = WMIHelper::CreateWMI(c.class_name, c.name_space, dir_.path());
    ASSERT_TRUE(wmi);
    ASSERT_TRUE(wmi->Next());
    if (c.want) {
      // The starting value differs from every expected one, so a getter that returns 1 without
      // writing its output is caught.
      std::wstring got = L"unset";
      EXPECT_EQ(WMIHelper::WMIGetStringResult(wmi->current(), c.property, got), 1);
      EXPECT_EQ(got, c.want);
    } else {
      int got = -1;
      EXPECT_EQ(WMIHelper::WMIGetIntResult(wmi->current(), c.property, got), 1);
      EXPECT_EQ(got, c.want_int);
    }
  }
  // One processor instance per package.
  auto cpus = WMIHelper::CreateWMI(L"Win32_Processor", L"root\\CIMV2", dir_.path());
  int count = 0;
  while (cpus->Next()) ++count;
  // The packages are physical ids 0 and 1, so four processor blocks give two instances. Another
  // Next after the end must stay false.
  EXPECT_EQ(count, 2);
  EXPECT_FALSE(cpus->Next());
}

TEST_F(WmiFixture, FailuresAndNullValues) {
  // CreateWMI gives a null result for an unknown namespace or class, and for a known class asked
  // for in the wrong namespace.
  EXPECT_FALSE(WMIHelper::CreateWMI(L"Win32_BIOS", L"root\\NoSuchNamespace", dir_.path()));
  EXPECT_FALSE(WMIHelper::CreateWMI(L"Win32_NoSuchClass", L"root\\CIMV2", dir_.path()));
  // The SMBIOS class lives in root\WMI only.
  EXPECT_FALSE(WMIHelper::CreateWMI(L"MSSmBios_RawSMBiosTables", L"root\\CIMV2", dir_.path()));

  // A class with no instance on this machine: created, but Next is false.
  auto raw = WMIHelper::CreateWMI(L"MSSmBios_RawSMBiosTables", L"root\\WMI", dir_.path());
  ASSERT_TRUE(raw);
  EXPECT_FALSE(raw->Next());
  EXPECT_EQ(raw->current(), nullptr);

  auto bios = WMIHelper::CreateWMI(L"Win32_BIOS", L"root\\CIMV2", dir_.path());
  // The && keeps Next from being called on a null pointer when creation failed.
  ASSERT_TRUE(bios && bios->Next());
  // The serial file is missing: a null value reads as success and leaves
  // the output as the caller set it.
  std::wstring serial = L"preset";
  EXPECT_EQ(WMIHelper::WMIGetStringResult(bios->current(), L"SerialNumber", serial), 1);
  EXPECT_EQ(serial, L"preset");
  std::wstring missing = L"preset";
  // An unknown property returns 0, unlike a known property with a null value, which returns 1.
  EXPECT_EQ(WMIHelper::WMIGetStringResult(bios->current(), L"NoSuchProperty", missing), 0);
  int as_int = 7;
  // Manufacturer holds the text CALDRIX; reading it as an integer fails and must leave the 7 in
  // place.
  EXPECT_EQ(WMIHelper::WMIGetIntResult(bios->current(), L"Manufacturer", as_int), 0);
  EXPECT_EQ(as_int, 7);
  EXPECT_EQ(WMIHelper::WMIGetStringResult(nullptr, L"Manufacturer", missing), 0);

  // CWMI is driven by hand here to pin the call order: without Connect, both Query and Next fail.
  WMIHelper::CWMI unconnected(L"Win32_BIOS", dir_.path());
  EXPECT_FALSE(unconnected.Query());
  EXPECT_FALSE(unconnected.Next());
  WMIHelper::CWMI wmi(L"Win32_BIOS", dir_.path());
  ASSERT_TRUE(wmi.Connect(L"root\\CIMV2"));
  // Keywords and the class name match in either case and across repeated spaces. The two queries
  // after it show that a property list or a WHERE clause is refused.
  EXPECT_TRUE(wmi.Query(L"select *  from   win32_bios"));
  EXPECT_FALSE(wmi.Query(L"SELECT Name FROM Win32_BIOS"));
  EXPECT_FALSE(wmi.Query(L"SELECT * FROM Win32_BIOS WHERE Name='x'"));
  EXPECT_FALSE(wmi.Next());  // the failed query left no enumerator
}

// The first structure is 27 formatted bytes plus the string P, its terminator and the closing
// zero, 30 in all. The end structure is 4 bytes plus two zeros. Size must therefore be 36, the
// real table length, and not the 0x1000 maximum declared in the entry point.
TEST_F(WmiFixture, RawSmbiosClassFromDmiFiles) {
  std::vector<uint8_t> table = smbios_fixture::Concat(
      {smbios_fixture::Structure(1, 0x1B).Str(5, "P"), smbios_fixture::Structure(127, 4)});
  ASSERT_EQ(common_test::Run("mkdir -p " + dir_.File("sys/firmware/dmi/tables")), 0);
  WriteFile(dir_.File("sys/firmware/dmi/tables/DMI"), std::string(table.begin(), table.end()));
  WriteFile(dir_.File("sys/firmware/dmi/tables/smbios_entry_point"), smbios_fixture::EntryPoint3(3, 2, 1, 0x1000));
  auto wmi = WMIHelper::CreateWMI(L"MSSmBios_RawSMBiosTables", L"root\\WMI", dir_.path());
  ASSERT_TRUE(wmi && wmi->Next());
  uint8_t major = 0, minor = 0, rev = 0;
  int size = 0;
  std::vector<uint8_t> data;
  EXPECT_EQ(wmi->WMIGetBYTEResult(L"SmbiosMajorVersion", major), 1);
  EXPECT_EQ(wmi->WMIGetBYTEResult(L"SmbiosMinorVersion", minor), 1);
  EXPECT_EQ(wmi->WMIGetBYTEResult(L"DmiRevision", rev), 1);
  EXPECT_EQ(WMIHelper::WMIGetIntResult(wmi->current(), L"Size", size), 1);
  EXPECT_EQ(WMIHelper::WMIGetByteArrayResult(wmi->current(), L"SMBiosData", data), 1);
  EXPECT_EQ(major, 3);
  EXPECT_EQ(minor, 2);
  EXPECT_EQ(rev, 1);
  EXPECT_EQ(size, static_cast<int>(table.size()));
  EXPECT_EQ(data, table);
}

// Reads until end of file, which suits /proc files whose size is not known beforehand. A file that
// can't be opened gives an empty string.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The live system answers the operating-system caption and processor count.
TEST(WmiLive, OperatingSystemAndProcessorCount) {
  std::wstring caption;
  ASSERT_TRUE(WMIHelper::WMIQueryStringValue(L"Win32_OperatingSystem", L"Caption", caption, L"root\\CIMV2"));
  std::string os = ReadAll("/etc/os-release");
  size_t at = os.find("PRETTY_NAME=\"");
  // The caption is compared only if os-release has a quoted PRETTY_NAME.
  if (at != std::string::npos) {
    // 13 is the length of the search text, including its opening quote.
    size_t start = at + 13;
    EXPECT_EQ(platform::Utf8FromWide(caption), os.substr(start, os.find('"', start) - start));
  }
  std::string cpuinfo = ReadAll("/proc/cpuinfo");
  int processors = 0;
  for (size_t p = 0; (p = cpuinfo.find("processor\t", p)) != std::string::npos; ++p) {
    // Counts a match only at the start of a line, so the same word inside another field is not
    // taken for a processor.
    if (p == 0 || cpuinfo[p - 1] == '\n') ++processors;
  }
  auto cs = WMIHelper::CreateWMI(L"Win32_ComputerSystem", L"root\\CIMV2");
  ASSERT_TRUE(cs && cs->Next());
  int logical = 0;
  EXPECT_EQ(WMIHelper::WMIGetIntResult(cs->current(), L"NumberOfLogicalProcessors", logical), 1);
  EXPECT_EQ(logical, processors);
}

}  // namespace
