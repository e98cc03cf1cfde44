/*
 * Checks how install data is found in the registry and in a "key:value" text file. The fixture
 * points the registry store at two folders inside a temporary directory, and the tests plant
 * values under the product's uninstall key before asking for them back. Expected paths are built
 * from the same directory, so the answers depend on files that really exist there. Within a test
 * the order of writes matters, because later checks rely on what earlier ones left in the store.
 */
#include "common/AppHelper.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/FileUtils.h"
#include "common/tests/common_test_helper.h"

namespace {

using common_test::WriteFile;

// SetUp redirects the store before a test body runs, so reads and writes land in the temporary
// directory. TearDown runs before dir_ is destroyed, so the store lets go of the folders while
// they still exist.
class AppHelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::RegistryStore::Get().SetRoots(dir_.File("reg"), dir_.File("userreg"));
    mkdir(dir_.File("prog dir").c_str(), 0755);
    mkdir(dir_.File("adir").c_str(), 0755);
    WriteFile(dir_.File("prog dir/app.bin"), "x");
    WriteFile(dir_.File("plain.bin"), "x");
  }
  void TearDown() override { platform::RegistryStore::Get().SetRoots("", ""); }
  std::wstring W(const std::string& name) { return dir_.WFile(name); }
  std::wstring Uninstall() {
    return std::wstring(AppHelper::kUninstallKeyPrefix) + AppHelper::kProductGuid;
  }
  // The view flag travels in `access`, which lets a test plant a value in the 64-bit or the 32-bit
  // view of the same key. Callers assert the result, since a lost write would make later checks
  // meaningless.
  bool Set(uint32_t access, const wchar_t* name, const std::wstring& value) {
    return platform::RegistryStore::Get().SetString(RegRoot::kLocalMachine, Uninstall(), access,
                                                    name, value);
  }

  common_test::TempDir dir_;
};

// The folder name "prog dir" holds a space, so an unquoted command line cannot simply be cut at
// its first space: "prog dir/app.bin --uninstall now" must still give the program's path. Folders
// and missing files give an empty result, even when quoted.
TEST_F(AppHelperTest, ResolveExistingFileTable) {
  struct Case {
    const char* name;
    std::wstring in;
    std::wstring want;
  } cases[] = {
      {"empty", L"", L""},
      {"whole text", W("plain.bin"), W("plain.bin")},
      {"quoted with icon index", L"\"" + W("prog dir/app.bin") + L"\",0", W("prog dir/app.bin")},
      {"unquoted with icon index", W("plain.bin") + L",3", W("plain.bin")},
      {"spaces and arguments", W("prog dir/app.bin") + L" --uninstall now", W("prog dir/app.bin")},
      {"a folder", W("adir"), L""},
      {"quoted folder", L"\"" + W("adir") + L"\"", L""},
      {"missing", W("none.bin") + L" -x", L""},
      {"lone quote", L"\"", L""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AppHelper::ResolveExistingFile(c.in), c.want);
  }
}

TEST_F(AppHelperTest, InstallLocationAsStoredElseFallbackWithSeparator) {
  AppHelper::CGlobalAppHelper* app = AppHelper::CGlobalAppHelper::GetInstance();
  // Nothing has been stored yet, so the answer is empty.
  EXPECT_EQ(app->GetInstallLocation(), L"");
  // Only in the 64-bit view, a stale location and a quoted icon path.
  ASSERT_TRUE(Set(platform::kKeyRead | platform::kKeyWow64_64Key, L"InstallLocation", W("gone")));
  ASSERT_TRUE(Set(platform::kKeyRead | platform::kKeyWow64_64Key, L"DisplayIcon",
                  L"\"" + W("prog dir/app.bin") + L"\",0"));
  // The native view is the 64-bit one, which holds the stale value as stored.
  EXPECT_EQ(app->GetInstallLocation(), W("gone"));
  // The stored location "gone" does not exist, so the search moves on to the icon: the quotes and
  // ",0" are dropped, and the folder of app.bin is returned with a separator.
  EXPECT_EQ(AppHelper::FindInstallFolder(AppHelper::kProductGuid), W("prog dir") + L"/");

  // uninstallString is the last resort; a folder-valued icon does not count.
  ASSERT_TRUE(Set(platform::kKeyRead | platform::kKeyWow64_64Key, L"DisplayIcon", W("adir")));
  ASSERT_TRUE(Set(platform::kKeyRead | platform::kKeyWow64_64Key, L"uninstallString",
                  W("plain.bin") + L" /S"));
  EXPECT_EQ(AppHelper::FindInstallFolder(AppHelper::kProductGuid), dir_.WFile("") );

  // An existing folder stored without a separator gets one from the search.
  ASSERT_TRUE(Set(platform::kKeyRead | platform::kKeyWow64_32Key, L"InstallLocation", W("adir")));
  // The 64-bit view still holds the stale "gone", so this result has to come from the 32-bit view;
  // it also wins over the usable uninstallString.
  EXPECT_EQ(AppHelper::FindInstallFolder(AppHelper::kProductGuid), W("adir") + L"/");
  ASSERT_TRUE(Set(platform::kKeyRead, L"DisplayVersion", L"3.2.1"));
  EXPECT_EQ(app->GetDisplayVersion(), L"3.2.1");
}

TEST_F(AppHelperTest, Data32CfgMatchesWholeKeysAtLineStart) {
  // "xname" stands before "name", so a plain text search for "name:" would return "no". The final
  // line has no line break and must still give its value.
  WriteFile(dir_.File("adir/data32.cfg"), "a:1\r\nkey:value\r\nxname:no\r\nname:yes\r\nlast:tail");
  struct Case {
    const char* key;
    std::string want;
  } cases[] = {{"key", "value"}, {"a", "1"}, {"absent", ""}, {"ey", ""},
               {"name", "yes"},  {"last", "tail"}, {"", ""}};
  AppHelper::CGlobalAppHelper* app = AppHelper::CGlobalAppHelper::GetInstance();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(app->GetData32CfgValue(c.key, W("adir/data32.cfg")), c.want);
  }
  // The install folder's file, joined with a separator the stored folder lacks.
  EXPECT_EQ(app->GetData32CfgValue("key", L""), "");
  ASSERT_TRUE(Set(platform::kKeyRead, L"InstallLocation", W("adir")));
  EXPECT_EQ(app->GetData32CfgValue("key", L""), "value");
}

TEST_F(AppHelperTest, RegistryReadsAndSettingsPath) {
  EXPECT_EQ(AppHelper::CAppHelper::DynamicGetCurrentAppRegistryPath(), L"SOFTWARE\\Caldrix\\Aventro");
  auto& store = platform::RegistryStore::Get();
  ASSERT_TRUE(store.SetString(RegRoot::kCurrentUser, L"SOFTWARE\\Caldrix\\Aventro\\", platform::kKeyRead,
                              L"loginuid", L"u-1"));
  ASSERT_TRUE(store.SetDword(RegRoot::kCurrentUser, L"SOFTWARE\\Caldrix\\Aventro", platform::kKeyRead,
                             L"n", 7));
  std::wstring s;
  uint32_t n = 0;
  EXPECT_TRUE(RegReadString(RegRoot::kCurrentUser, L"SOFTWARE\\Caldrix\\Aventro\\", L"loginuid", &s,
                            platform::kKeyRead));
  EXPECT_EQ(s, L"u-1");
  EXPECT_TRUE(RegReadDword(RegRoot::kCurrentUser, L"SOFTWARE\\Caldrix\\Aventro", L"n", &n, platform::kKeyRead));
  EXPECT_EQ(n, 7u);
  // The value exists as text; reading it as a number must fail rather than convert it.
  EXPECT_FALSE(RegReadDword(RegRoot::kCurrentUser, L"SOFTWARE\\Caldrix\\Aventro", L"loginuid", &n,
                            platform::kKeyRead));
  EXPECT_FALSE(RegReadString(RegRoot::kLocalMachine, L"SOFTWARE\\None", L"x", &s, platform::kKeyRead));
}

}  // namespace
