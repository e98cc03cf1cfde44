// The installer hand-off: token known answers over an SMBIOS fixture and a
// fixed clock, and every result code with a sample product installer (a shell
// script that checks its "/s /f<token>" arguments and installs a sample
// product recorded in the registry store).
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/EncryptUtils.h"
#include "common/SMbiosUtils.h"
#include "installer/download.h"
#include "installer/installer_handoff.h"
#include "installer/product_launch.h"
#include "platform/registry_store.h"
#include "platform/temp_files.h"
#include "platform/utf.h"

namespace {

// One SMBIOS structure: formatted area (type and length filled in) + strings.
void AddStructure(std::vector<uint8_t>* table, uint8_t type, std::vector<uint8_t> formatted,
                  const std::vector<std::string>& strings) {
  // The caller passes the whole formatted area including the four header bytes. Bytes 0 and 1 are
  // overwritten here and the handle in bytes 2 and 3 stays as given. The length byte counts this
  // area but not the strings, so it must stay below 256.
  formatted[0] = type;
  formatted[1] = static_cast<uint8_t>(formatted.size());
  table->insert(table->end(), formatted.begin(), formatted.end());
  for (const std::string& s : strings) {
    table->insert(table->end(), s.begin(), s.end());
    table->push_back(0);
  }
  // A string set ends with an empty string. After real strings, one extra zero does that; with no
  // strings at all, SMBIOS still wants two zeros, so this adds the first of them. Without it a
  // reader would look for the next structure one byte off.
  if (strings.empty()) table->push_back(0);
  table->push_back(0);
}

// The facts a test machine reports. Empty product or family drops the whole structure from the
// table, which is how a missing structure is tested, as opposed to an empty string in a present
// one.
struct FixtureMachine {
  std::string bios_vendor;
  bool product_and_serial = false;  // BIOS characteristics: serial = product + serial
  std::string product;              // empty: no System Information structure
  std::string serial;
  std::string family;               // empty: no maker family structure
  std::string family_mtm;
};

// Builds the table in the layout Windows returns for raw SMBIOS data: an 8-byte header, then the
// structures back to back. String fields hold 1-based indexes into the strings that follow their
// structure, and 0 means no string.
std::vector<uint8_t> MakeRawTable(const FixtureMachine& m) {
  std::vector<uint8_t> s;
  // 0x12 bytes is just enough to hold the 8-byte characteristics field at offsets 0x0A to 0x11.
  std::vector<uint8_t> bios(0x12, 0);
  bios[4] = 1;  // vendor: string 1
  // 2 << 51 sets bit 52. Written out little-endian, that bit falls in the seventh byte, so
  // bios[0x10] becomes 0x10 and the other characteristics bytes stay 0.
  uint64_t characteristics = m.product_and_serial ? (uint64_t{2} << 51) : 0;
  for (int i = 0; i < 8; ++i) bios[0x0A + i] = static_cast<uint8_t>(characteristics >> (8 * i));
  AddStructure(&s, 0, bios, {m.bios_vendor});
  if (!m.product.empty()) {
    std::vector<uint8_t> system(0x08, 0);
    system[4] = 1;
    system[5] = 2;
    // Offset 6, the version string, is skipped and stays 0, so the serial is string 3 while its
    // field sits at offset 7.
    system[7] = 3;
    AddStructure(&s, 1, system, {"Maker", m.product, m.serial});
  }
  if (!m.family.empty()) {
    std::vector<uint8_t> family(0x06, 0);
    family[4] = 1;
    family[5] = 2;
    AddStructure(&s, 200, family, {m.family, m.family_mtm});
  }
  // Type 127 marks the end of the table. It has a bare 4-byte header and no strings.
  AddStructure(&s, 127, std::vector<uint8_t>(4, 0), {});
  std::vector<uint8_t> raw = {0, 3, 4, 0, 0, 0, 0, 0};
  uint32_t len = static_cast<uint32_t>(s.size());
  // The header's length field, little-endian at bytes 4 to 7, covers the structures alone and not
  // these 8 header bytes.
  for (int i = 0; i < 4; ++i) raw[4 + i] = static_cast<uint8_t>(len >> (8 * i));
  raw.insert(raw.end(), s.begin(), s.end());
  return raw;
}

// Takes calendar values as people write them and shifts them to what std::tm holds: 2024 becomes
// 124 and March becomes 2. Seconds, weekday, day of year and the daylight saving flag stay 0.
std::tm LocalTime(int year, int month, int day, int hour, int minute) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  return t;
}

// The vendor is padded with spaces on purpose: this machine must still be recognized as the
// maker's.
const FixtureMachine kMakerMachine = {"  caldrix ", true, "Velbook 14 G5", "PF3ABCDE", "Nordavi", "20XWCTO1WW"};
// Carries the same type 200 strings as the maker's machine, so code that read them without looking
// at the vendor would return 20XWCTO1WW instead of Generic PC.
const FixtureMachine kOtherMachine = {"Other Inc", false, "Generic PC", "SN-123", "Nordavi", "20XWCTO1WW"};

// Feeds whole raw tables through the real parser, so it covers both the parsing and the choice of
// source for each fact. With no System Information structure both facts must come back empty
// rather than fail.
TEST(HandOffToken, MachineFactsFollowTheBiosVendor) {
  struct Case {
    const char* name;
    FixtureMachine machine;
    HandOffMachineFacts want;
  } cases[] = {
      // Maker's BIOS: type-200 MTM, product name run together with the serial.
      {"maker", kMakerMachine, {"20XWCTO1WW", "Velbook 14 G5PF3ABCDE"}},
      // Any other BIOS: the System Information product name, even on a Nordavi family.
      {"other", kOtherMachine, {"Generic PC", "SN-123"}},
      {"no system information", {"Other Inc", false, "", "", "", ""}, {"", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SMbiosUtils::CSmbiosTable table(MakeRawTable(c.machine));
    HandOffMachineFacts got = ReadHandOffMachineFacts(table);
    EXPECT_EQ(got.mtm, c.want.mtm);
    EXPECT_EQ(got.serial, c.want.serial);
  }
}

// Pins the exact text and its digest: identifier, MTM, serial, date and hour, in lower case and
// joined by underscores. Empty facts keep their separators, hence three underscores in a row in
// the last case.
TEST(HandOffToken, KnownAnswers) {
  // Expected digests were computed with sha256sum over the texts below.
  struct Case {
    const char* name;
    FixtureMachine machine;
    std::tm now;
    // True asks for the token of the hour before. The step back must carry through the calendar:
    // 00:30 on 1 March 2024 gives 20240229_23, and 00:15 on 1 January 2025 gives 20241231_23.
    bool earlier;
    const char* want_text;
    const wchar_t* want_token;
  } cases[] = {
      {"maker, this hour", kMakerMachine, LocalTime(2024, 3, 1, 14, 5), false,
       "{5c1e9a37-2b84-4d6f-a0c3-7e95b1d82f46}_20xwcto1ww_velbook 14 g5pf3abcde_20240301_14",
       L"99855A668FACD66E8B2E9120407452F1881547E54F6B7276D7DE736CC12EBBD8"},
      {"maker, earlier across a leap day", kMakerMachine, LocalTime(2024, 3, 1, 0, 30), true,
       "{5c1e9a37-2b84-4d6f-a0c3-7e95b1d82f46}_20xwcto1ww_velbook 14 g5pf3abcde_20240229_23",
       L"A5AFFAC00FF4781FCE214CCBFF1FCA1CF487873FD552829158E567040471FFF5"},
      {"other, earlier across a year", kOtherMachine, LocalTime(2025, 1, 1, 0, 15), true,
       "{5c1e9a37-2b84-4d6f-a0c3-7e95b1d82f46}_generic pc_sn-123_20241231_23",
       L"B4E7DF8BB9DE2CB06477A37949D88B017CC692AEA5FDB28E4EFB7B8D0106B930"},
      {"no facts", {"Other Inc", false, "", "", "", ""}, LocalTime(2024, 3, 1, 14, 59), false,
       "{5c1e9a37-2b84-4d6f-a0c3-7e95b1d82f46}___20240301_14",
       L"D2C8AE0BBDE6BA2B5649299A1D0DC72FD85AEAAFCCF4FD97483BA2761829E91A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SMbiosUtils::CSmbiosTable table(MakeRawTable(c.machine));
    HandOffMachineFacts facts = ReadHandOffMachineFacts(table);
    // Checking the text apart from the digest shows whether a failure lies in the composed string
    // or in the hashing.
    EXPECT_EQ(BuildHandOffTokenText(facts, c.now, c.earlier), c.want_text);
    std::wstring token;
    ASSERT_TRUE(MakeHandOffToken(facts, c.now, c.earlier, &token));
    EXPECT_EQ(token, c.want_token);
  }
}

// Minutes must not reach the token: 08:00, 08:30 and 08:59 give one value and 09:00 another.
// Asking for the earlier hour at 09:00 leads back to the first one.
TEST(HandOffToken, SameHourSameTokenAndCaseDoesNotMatter) {
  HandOffMachineFacts upper{"20XWCTO1WW", "PF3ABCDE"};
  HandOffMachineFacts lower{"20xwcto1ww", "pf3abcde"};
  std::wstring a, b, c, d;
  ASSERT_TRUE(MakeHandOffToken(upper, LocalTime(2024, 6, 9, 8, 0), false, &a));
  ASSERT_TRUE(MakeHandOffToken(upper, LocalTime(2024, 6, 9, 8, 59), false, &b));
  ASSERT_TRUE(MakeHandOffToken(lower, LocalTime(2024, 6, 9, 8, 30), false, &c));
  ASSERT_TRUE(MakeHandOffToken(upper, LocalTime(2024, 6, 9, 9, 0), false, &d));
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, c);
  EXPECT_NE(a, d);
  // A SHA-256 digest is 32 bytes, written as two hex digits each.
  EXPECT_EQ(a.size(), 64u);
  // One hour earlier from 09:00 is the 08 token.
  std::wstring e;
  ASSERT_TRUE(MakeHandOffToken(upper, LocalTime(2024, 6, 9, 9, 0), true, &e));
  EXPECT_EQ(a, e);
}

// Uncut, this text would be 653 characters: 38 for the identifier, 600 for the MTM, 1 for the
// serial, 10 for date and hour, and 4 separators. It must stop one short of the buffer size, and
// what remains must still be lower-cased.
TEST(HandOffToken, TextIsCutAtItsBuffer) {
  HandOffMachineFacts facts{std::string(600, 'M'), "S"};
  std::string text = BuildHandOffTokenText(facts, LocalTime(2024, 1, 2, 3, 4), false);
  EXPECT_EQ(text.size(), kHandOffTextBytes - 1);
  EXPECT_EQ(text.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ"), std::string::npos);
}

TEST(HandOffCommandLine, Forms) {
  struct Case {
    const char* name;
    std::wstring extra;
    std::wstring want;
  } cases[] = {
      {"no extra argument: ends right after the token", L"", L"\"/d/setup.exe\" /s /fABC"},
      {"extra argument after one space", L"63q", L"\"/d/setup.exe\" /s /fABC 63q"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(BuildInstallerCommandLine(L"/d/setup.exe", L"ABC", c.extra), c.want);
  }
  // An overlong extra argument shortens the line to the limit; it is neither refused nor allowed
  // to grow past it.
  std::wstring line = BuildInstallerCommandLine(L"/d/setup.exe", L"ABC", std::wstring(2000, L'x'));
  EXPECT_EQ(line.size(), kMaxInstallerCommandChars);
}

// ---- Runs with a sample product installer. ----

const wchar_t kToken[] = L"0F1E2D3C4B5A69788796A5B4C3D2E1F00F1E2D3C4B5A69788796A5B4C3D2E1F0";

// Returns an empty string when the file can't be opened, so callers can poll for a file that a
// running installer has yet to write.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Uses lstat, so a symbolic link counts as existing even when its target does not.
bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Gives each test its own temporary folder holding the installer, the registry store, the
// installed product and the marker files "ran" and "args". Tests adjust options_ before calling
// Run.
class HandOffRun : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(platform::MakePrivateTempDir("handoff", &dir_));
    // Names are appended straight to dir_ throughout, which relies on it ending in a slash.
    machine_root_ = dir_ + "reg";
    // The store is shared by the whole process, so each test points it at its own folder before
    // anything reads or writes it.
    platform::RegistryStore::Get().SetRoots(machine_root_, dir_ + "user");
    product_dir_ = dir_ + "product/";
    // 200 steps of 50 ms allow an installer 10 seconds, and each step is worth half a percent of
    // progress.
    options_.wait_step_ms = 50;
    options_.wait_steps = 200;
    options_.make_token = [](std::wstring* token) {
      *token = kToken;
      return true;
    };
  }
  // A test whose installer may outlive Run must wait for it first, or the script could still be
  // writing here during removal.
  void TearDown() override { platform::RemoveTreeNoFollow(dir_); }

  // The sample installer: checks "/s /f<token>" [extra], records that it
  // ran, installs the product and registers its folder, then waits
  // `sleep_s` and exits with `exit_code`.
  std::string WriteInstaller(const std::string& name, const std::string& extra, double sleep_s,
                             int exit_code, mode_t mode = 0755) {
    // The script writes the value as a plain file in the store's folder layout. The path must
    // match the key that ReadProductInstallLocation looks up.
    const std::string uninstall =
        machine_root_ + "/HKLM/64/software/microsoft/windows/currentversion/uninstall/"
                        "3b9d6e41-7c2a-4f58-9e13-5a0d8c7f2b94";
    std::ostringstream s;
    // "ran" is written before the checks, so its absence shows that the script never started, not
    // that it refused its arguments. It holds the shell's process id, which stays valid after
    // exec. Each check has its own exit code, 2 to 6, to tell failures apart when the script is
    // run by hand.
    s << "#!/bin/sh\n"
      << "echo $$ > '" << dir_ << "ran'\n"
      << "printf '%s\\n' \"$@\" > '" << dir_ << "args'\n"
      << "[ \"$#\" -eq " << (extra.empty() ? 2 : 3) << " ] || exit 2\n"
      << "[ \"$1\" = /s ] || exit 3\n"
      << "[ \"$2\" = '/f" << platform::Utf8FromWide(kToken) << "' ] || exit 4\n";
    if (!extra.empty()) s << "[ \"$3\" = '" << extra << "' ] || exit 5\n";
    s << "mkdir -p '" << product_dir_ << "' '" << uninstall << "' || exit 6\n"
      << "printf '#!/bin/sh\\nexit 0\\n' > '" << product_dir_ << "VelunaiMainUI.exe'\n"
      << "chmod 755 '" << product_dir_ << "VelunaiMainUI.exe'\n"
      << "printf '%s' '" << product_dir_ << "' > '" << uninstall << "/installlocation.sz'\n";
    // exec replaces the shell, so the exit code becomes that of sleep, which is 0. A non-zero exit
    // code therefore needs the other branch, where the shell lives on to return it.
    if (sleep_s > 0 && exit_code == 0) {
      // exec: terminating the installer ends the sleep too, so no orphan
      // keeps the test's output open after the test.
      s << "exec sleep " << sleep_s << "\n";
    } else {
      if (sleep_s > 0) s << "sleep " << sleep_s << "\n";
      s << "exit " << exit_code << "\n";
    }
    return WriteFile(name, s.str(), mode);
  }

  std::string WriteFile(const std::string& name, const std::string& content, mode_t mode) {
    std::string path = dir_ + name;
    // The temporary stream closes the file at the end of this statement. That matters because
    // Linux refuses to execute a file that is still open for writing.
    std::ofstream(path, std::ios::binary) << content;
    // Setting the mode explicitly keeps the result independent of the umask and also resets it
    // when a path is written again.
    chmod(path.c_str(), mode);
    return path;
  }

  static std::string Hash(const std::string& path) {
    return EncryptUtils::GetFileHash(platform::WideFromUtf8(path), 4096);
  }

  // Runs the installer with options_ and returns the result code. Reports are appended to the
  // caller's vector; without progress the callback stays empty, which RunProductInstaller must
  // accept.
  int Run(const std::string& path, const std::string& hash, const std::wstring& extra,
          std::vector<int>* reports, bool with_progress = true) {
    // A start value chosen to stand out, so a path that forgets to set the code shows up in the
    // test's comparison.
    int code = 12345;
    InstallProgressFn progress;
    if (with_progress) progress = [reports](int p) { reports->push_back(p); };
    bool ok = RunProductInstaller(platform::WideFromUtf8(path), hash, extra, progress, options_, &code);
    // Checked on every run: the return value must be true exactly when the code is kInstallOk.
    EXPECT_EQ(ok, code == kInstallOk);
    return code;
  }

  std::string dir_;
  std::string machine_root_;
  std::string product_dir_;
  InstallerRunOptions options_;
};

// At 0.3 seconds and 50 ms a step, roughly six waits time out, giving reports such as 0, 0, 1, 1,
// 2, 2 and then 100. The count depends on timing, so the test checks the pattern and not the
// length.
TEST_F(HandOffRun, SuccessInstallsTheSampleProduct) {
  std::string installer = WriteInstaller("setup.exe", "", 0.3, 0);
  std::vector<int> reports;
  EXPECT_EQ(Run(installer, Hash(installer), L"", &reports), kInstallOk);
  EXPECT_EQ(ReadFile(dir_ + "args"), "/s\n/f" + platform::Utf8FromWide(kToken) + "\n");
  // One report per elapsed step from 0 on, then 100.
  ASSERT_GE(reports.size(), 2u);
  EXPECT_EQ(reports.back(), 100);
  // The bound leaves out the closing 100. Integer division makes steps 0 and 1 report 0, and steps
  // 2 and 3 report 1.
  for (size_t i = 0; i + 1 < reports.size(); ++i) EXPECT_EQ(reports[i], static_cast<int>(i * 100 / 200));

  std::wstring folder;
  ASSERT_TRUE(ReadProductInstallLocation(&folder));
  EXPECT_EQ(platform::Utf8FromWide(folder), product_dir_);
  EXPECT_TRUE(Exists(product_dir_ + "VelunaiMainUI.exe"));
}

TEST_F(HandOffRun, ExtraArgumentAndLowerCaseHashWithoutProgress) {
  std::string installer = WriteInstaller("setup.exe", "63q", 0, 0);
  std::string hash = Hash(installer);
  // The hash comparison must ignore letter case.
  for (char& c : hash) c = static_cast<char>(tolower(c));
  std::vector<int> reports;
  EXPECT_EQ(Run(installer, hash, L"63q", &reports, /*with_progress=*/false), kInstallOk);
  EXPECT_TRUE(reports.empty());
  EXPECT_EQ(ReadFile(dir_ + "args"), "/s\n/f" + platform::Utf8FromWide(kToken) + "\n63q\n");
}

// Each case must be turned away before a process starts, with no progress reported. The link
// points at the verified file and comes with the right hash, so it is refused for being a link.
TEST_F(HandOffRun, NoVerifiedInstallerRunsNothing) {
  std::string installer = WriteInstaller("setup.exe", "", 0, 0);
  std::string hash = Hash(installer);
  ASSERT_EQ(symlink(installer.c_str(), (dir_ + "link.exe").c_str()), 0);
  // Expecting another argument changes the script's text and so its hash; an identical script
  // would pass the check.
  std::string other = WriteInstaller("other.exe", "63q", 0, 0);
  struct Case {
    const char* name;
    std::string path;
    std::string hash;
  } cases[] = {
      {"empty path", "", hash},
      {"missing file", dir_ + "missing.exe", hash},
      {"a directory", dir_, hash},
      {"symbolic link at the name", dir_ + "link.exe", hash},
      {"not the verified file", other, hash},
      {"no hash to check against", installer, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int> reports;
    EXPECT_EQ(Run(c.path, c.hash, L"", &reports), kInstallNoInstaller);
    EXPECT_TRUE(reports.empty());
    EXPECT_FALSE(Exists(dir_ + "ran"));
  }
}

// The file that was checked must be the one that runs, even if its name leads elsewhere by then.
// Both scripts exit with 0, so the result code can't tell them apart and the marker files decide.
TEST_F(HandOffRun, FileSwappedAfterTheCheckIsNotWhatRuns) {
  std::string installer = WriteInstaller("setup.exe", "", 0, 0);
  std::string hash = Hash(installer);
  std::string evil = WriteFile("evil.exe", "#!/bin/sh\necho evil > '" + dir_ + "evil'\nexit 0\n", 0755);
  // The token is made after the check and before the start: swap then.
  options_.make_token = [&](std::wstring* token) {
    // rename puts the other file under the same name without touching the contents of the checked
    // one. EXPECT is used because ASSERT can't return from a lambda that yields bool.
    EXPECT_EQ(rename(evil.c_str(), installer.c_str()), 0);
    *token = kToken;
    return true;
  };
  std::vector<int> reports;
  EXPECT_EQ(Run(installer, hash, L"", &reports), kInstallOk);
  EXPECT_TRUE(Exists(dir_ + "ran"));
  EXPECT_FALSE(Exists(dir_ + "evil"));
}

// Covers both ways of having no token: the maker reports failure, or reports success but leaves
// the token empty.
TEST_F(HandOffRun, NoTokenStartsNothing) {
  std::string installer = WriteInstaller("setup.exe", "", 0, 0);
  options_.make_token = [](std::wstring* token) { return false; };
  std::vector<int> reports;
  EXPECT_EQ(Run(installer, Hash(installer), L"", &reports), kInstallNoToken);
  options_.make_token = [](std::wstring* token) {
    token->clear();
    return true;
  };
  EXPECT_EQ(Run(installer, Hash(installer), L"", &reports), kInstallNoToken);
  EXPECT_FALSE(Exists(dir_ + "ran"));
}

// The hash is taken from each file as written, so these get past the check and fail at the start
// itself. That must be told apart from a program that starts and then exits with an error.
TEST_F(HandOffRun, StartFailures) {
  struct Case {
    const char* name;
    std::string content;
    mode_t mode;
  } cases[] = {
      {"missing interpreter", "#!/nonexistent/interpreter\nexit 0\n", 0755},
      {"not executable", "#!/bin/sh\nexit 0\n", 0644},
      {"not a program", std::string("\x01\x02garbage", 9), 0755},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = WriteFile("bad.exe", c.content, c.mode);
    std::vector<int> reports;
    EXPECT_EQ(Run(path, Hash(path), L"", &reports), kInstallStartFailed);
    EXPECT_TRUE(reports.empty());
  }
}

// Different causes share one result: the script exits with 7, with 4 for the wrong token, or with
// 2 for the argument count. The installer did end, so progress still closes with 100.
TEST_F(HandOffRun, NonZeroExitCodes) {
  struct Case {
    const char* name;
    std::string installer_extra;  // what the installer expects
    std::wstring passed_extra;
    int exit_code;
    bool wrong_token;
  } cases[] = {
      {"installer fails", "", L"", 7, false},
      {"token rejected", "", L"", 0, true},
      {"extra argument missing", "63q", L"", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string installer = WriteInstaller("setup.exe", c.installer_extra, 0, c.exit_code);
    // options_ lasts for the whole test, so the cases after this one keep the replaced token. The
    // next one exits on its argument count before it looks at the token.
    if (c.wrong_token) {
      options_.make_token = [](std::wstring* token) {
        *token = L"FFFF";
        return true;
      };
    }
    std::vector<int> reports;
    EXPECT_EQ(Run(installer, Hash(installer), c.passed_extra, &reports), kInstallFailedExit);
    EXPECT_EQ(reports.back(), 100);
  }
}

// While SIGCHLD is ignored, the kernel reaps children itself and waitpid has no status to return.
// The installer's end is still noticed, so 100 is reported, but success must not be claimed.
TEST_F(HandOffRun, ExitCodeLostWhenChildrenAreReapedElsewhere) {
  std::string installer = WriteInstaller("setup.exe", "", 0, 0);
  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGCHLD, &ignore, &old), 0);
  std::vector<int> reports;
  int code = Run(installer, Hash(installer), L"", &reports);
  // The signal setting belongs to the whole process, so it is restored before the checks and
  // before any other test starts a child.
  sigaction(SIGCHLD, &old, nullptr);
  EXPECT_EQ(code, kInstallExitCodeUnread);
  EXPECT_EQ(reports.back(), 100);
}

// Four steps of 50 ms end the wait after about 0.2 seconds, while the script would sleep for 60.
// Step i reports i * 100 / 4, and no 100 follows because the installer did not finish.
TEST_F(HandOffRun, RunningTooLongIsTerminated) {
  std::string installer = WriteInstaller("setup.exe", "", 60, 0);
  options_.wait_steps = 4;
  std::vector<int> reports;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Run(installer, Hash(installer), L"", &reports), kInstallTimedOut);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(reports, (std::vector<int>{0, 25, 50, 75}));
  pid_t pid = static_cast<pid_t>(std::stol(ReadFile(dir_ + "ran")));
  // Signal 0 only asks whether the process exists, and it still succeeds for a zombie. ESRCH
  // therefore proves that the installer was both terminated and reaped.
  EXPECT_NE(kill(pid, 0), 0);
  EXPECT_EQ(errno, ESRCH);
}

// Twenty minutes are 1200 steps, so the full thirty are 1800. The last report before the end comes
// from step 1199, where 119900 / 1800 gives 66; with no end it comes from step 1799 and gives 99.
TEST_F(HandOffRun, PercentOverTheFullThirtyMinutes) {
  // Waits that report time-outs without waiting: the real step count.
  std::string installer = WriteInstaller("setup.exe", "", 0, 0);
  options_.wait_steps = kInstallWaitSteps;
  struct Case {
    const char* name;
    int timeouts;  // before the installer is reported ended
    int want_code;
    int want_last_before_end;
  } cases[] = {
      {"ends after 20 minutes", 1200, kInstallOk, 66},
      {"never ends", kInstallWaitSteps, kInstallTimedOut, 99},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    options_.wait = [&](int pidfd, int timeout_ms) {
      EXPECT_EQ(timeout_ms, 50);
      // The first c.timeouts calls claim a time-out at once. In the second case that covers every
      // step, so the run times out whatever the real process has done.
      if (calls++ < c.timeouts) return InstallerWait::kTimedOut;
      // The installer really has ended by now; let the real wait say so.
      pollfd p{pidfd, POLLIN, 0};
      // A pidfd becomes readable when its process exits. The 5-second limit turns a stuck
      // installer into a failed wait instead of a hanging test.
      return poll(&p, 1, 5000) > 0 ? InstallerWait::kEnded : InstallerWait::kFailed;
    };
    std::vector<int> reports;
    EXPECT_EQ(Run(installer, Hash(installer), L"", &reports), c.want_code);
    ASSERT_GE(reports.size(), 2u);
    if (c.want_code == kInstallOk) {
      // One report per time-out, plus the closing 100.
      EXPECT_EQ(reports.size(), static_cast<size_t>(c.timeouts) + 1);
      EXPECT_EQ(reports.back(), 100);
      EXPECT_EQ(reports[reports.size() - 2], c.want_last_before_end);
    } else {
      EXPECT_EQ(reports.size(), static_cast<size_t>(c.timeouts));
      EXPECT_EQ(reports.back(), c.want_last_before_end);
    }
  }
}

// A wait that fails says nothing about the installer, so no percentage is reported, not even 100,
// and the process is not terminated.
TEST_F(HandOffRun, FailedWaitsReportNothing) {
  std::string installer = WriteInstaller("setup.exe", "", 0.2, 0);
  options_.wait = [](int, int) { return InstallerWait::kFailed; };
  for (bool with_progress : {true, false}) {
    SCOPED_TRACE(with_progress ? "with progress" : "without progress");
    std::vector<int> reports;
    // Removes the first round's marker, or the loop below would pick up the old process id.
    unlink((dir_ + "ran").c_str());
    EXPECT_EQ(Run(installer, Hash(installer), L"", &reports, with_progress), kInstallWaitFailed);
    EXPECT_TRUE(reports.empty());
    // The installer is left to finish on its own (and is reaped): wait for it
    // before its folder goes away.
    std::string pid_text;
    // Polls for up to 5 seconds, since Run can return before the script has written its id.
    for (int i = 0; i < 500 && pid_text.empty(); ++i) {
      pid_text = ReadFile(dir_ + "ran");
      if (pid_text.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_FALSE(pid_text.empty());
    pid_t pid = static_cast<pid_t>(std::stol(pid_text));
    // The loop ends early once the id no longer exists, which requires the process to be reaped as
    // well as finished.
    for (int i = 0; i < 500 && kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_NE(kill(pid, 0), 0);
  }
}

}  // namespace
