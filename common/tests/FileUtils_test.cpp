/*
 * Checks the file helpers against the running program, a temporary directory and resources
 * registered by the test itself. Resources are registered under "TYPE/number" and then fetched by
 * type and number, either into a file or as a string. Failure cases also look at what is left on
 * disk, since a refused write must not damage the target.
 */
#include "common/FileUtils.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "common/tests/common_test_helper.h"
#include "platform/resource.h"

namespace {

using common_test::ReadFile;
using common_test::WriteFile;

TEST(FileUtils, ProgramPathAndFolder) {
  char buf[4096] = {0};
  // readlink adds no terminator; the zeroed buffer and the byte held back supply it.
  ASSERT_GT(readlink("/proc/self/exe", buf, sizeof(buf) - 1), 0);
  EXPECT_EQ(WStringToUtf8(FileUtils::GetCurrentModuleFilePath()), buf);
  const std::wstring& folder = FileUtils::GetCurrentAppFolder();
  ASSERT_FALSE(folder.empty());
  EXPECT_EQ(folder.back(), L'/');
  // rfind with position 0 matches at the start alone, so this tests that the path begins with the
  // folder.
  EXPECT_EQ(FileUtils::GetCurrentModuleFilePath().rfind(folder, 0), 0u);
}

TEST(FileUtils, VersionOnlyForThisProgram) {
  FileUtils::FileVersion v;
  EXPECT_FALSE(FileUtils::GetFileVersion(L"/bin/sh", &v));
  // Four parts are required and each must fit in 16 bits: 65535 passes, 65536 does not.
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {{"1.2.3.4", true}, {"65535.0.0.1", true}, {"65536.0.0.1", false},
               {"1.2.3", false}, {"1.2.3.4x", false}, {"", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FileUtils::ParseVersionText(c.text, &v), c.ok);
  }
  ASSERT_TRUE(FileUtils::ParseVersionText("1.2.3.4", &v));
  EXPECT_EQ(v.major, 1u);
  EXPECT_EQ(v.revision, 4u);
}

TEST(FileUtils, ConversionsStopAtNul) {
  // The explicit length keeps the inner NUL in the input; without it the string would already end
  // at "ab".
  EXPECT_EQ(Utf8ToWString(std::string("ab\0cd", 5)), L"ab");
  EXPECT_EQ(WStringToUtf8(std::wstring(L"\u7279\0x", 3)), "\xe7\x89\xb9");
  EXPECT_EQ(Utf8ToWString(""), L"");
  EXPECT_EQ(Utf8ToCString("\xe6\xae\x8a"), L"\u6b8a");
}

TEST(FileUtils, DirFreeSpace) {
  common_test::TempDir dir;
  WriteFile(dir.File("f"), "x");
  uint64_t free_bytes = 0;
  EXPECT_TRUE(GetDirFreeSpace(dir.WFile("").c_str(), &free_bytes));
  EXPECT_GT(free_bytes, 0u);
  EXPECT_FALSE(GetDirFreeSpace(dir.WFile("f").c_str(), &free_bytes));
  EXPECT_FALSE(GetDirFreeSpace(nullptr, &free_bytes));
}

TEST(FileUtils, ResourcesToFilesAndStrings) {
  static const uint8_t kDll[] = {'E', 'L', 'F', 0, 1};
  static const char16_t kChannel[] = u"dl_store";
  static const char16_t kShort[] = u"ab";
  platform::RegisterResource("TESTDLL/5", kDll, sizeof(kDll), "");
  // The size is in bytes: eight UTF-16 units make 16, leaving out the terminator.
  platform::RegisterResource("TESTSTR/1", reinterpret_cast<const uint8_t*>(kChannel), 16, "");
  platform::RegisterResource("TESTSTR/2", reinterpret_cast<const uint8_t*>(kShort), 4, "");

  common_test::TempDir dir;
  // The old text is longer than the five new bytes, so a file that was not truncated would show a
  // leftover tail.
  WriteFile(dir.File("out"), "old content that is longer");
  ASSERT_TRUE(WriteResourceToFile(dir.WFile("out"), L"TESTDLL", 5));
  EXPECT_EQ(ReadFile(dir.File("out")), std::string("ELF\0\1", 5));
  WriteFile(dir.File("keep"), "keep");
  // Number 6 is not registered; the target must keep its content, so it may not be emptied before
  // the resource is found.
  EXPECT_FALSE(WriteResourceToFile(dir.WFile("keep"), L"TESTDLL", 6));
  EXPECT_EQ(ReadFile(dir.File("keep")), "keep");
  // A link planted at the target is not written through.
  ASSERT_EQ(symlink(dir.File("keep").c_str(), dir.File("link").c_str()), 0);
  EXPECT_FALSE(WriteResourceToFile(dir.WFile("link"), L"TESTDLL", 5));
  EXPECT_EQ(ReadFile(dir.File("keep")), "keep");

  std::wstring text;
  EXPECT_TRUE(LoadStringResource(nullptr, L"TESTSTR", 1, &text));
  EXPECT_EQ(text, L"dl_store");
  // This resource exists but holds just two units, and loading it must still fail.
  EXPECT_FALSE(LoadStringResource(nullptr, L"TESTSTR", 2, &text));
  EXPECT_FALSE(LoadStringResource(nullptr, L"TESTSTR", 3, &text));
}

}  // namespace
