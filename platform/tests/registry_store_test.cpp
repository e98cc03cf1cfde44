/*
 * Exercises the file-backed registry store: values are written by root, key path and view flags,
 * then read back through the key string that OpenKey fills in. The cases cover separate views,
 * names that ignore case, error codes, names that try to climb out of the store, and value files
 * replaced by links.
 */
#include "platform/registry_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/tests/temp_dir_helper.h"

namespace {

using platform::RegRoot;
using platform::RegistryStore;

constexpr wchar_t kKey[] = L"SOFTWARE\\Caldrix\\Aventro";

// Each test gets a fresh store in its own temporary directory. dir_ must stay declared before
// store_, because members are initialised in that order and store_ takes its two root paths from
// dir_.
class RegistryStoreTest : public ::testing::Test {
 protected:
  platform_test::TempDir dir_;
  RegistryStore store_{dir_.File("machine"), dir_.File("user")};
};

// The same key and value name is written in two views with different data, so a mix-up would show
// as the wrong path.
TEST_F(RegistryStoreTest, ViewsAreSeparateAndNamesIgnoreCase) {
  ASSERT_TRUE(store_.SetString(RegRoot::kLocalMachine, kKey, platform::kKeyRead | platform::kKeyWow64_32Key,
                               L"InstallLocation", L"/opt/a/"));
  ASSERT_TRUE(store_.SetString(RegRoot::kLocalMachine, kKey, platform::kKeyRead, L"InstallLocation", L"/opt/b/"));
  ASSERT_TRUE(store_.SetString(RegRoot::kCurrentUser, kKey, platform::kKeyRead, L"loginuid", L"\u7528\u6237"));

  std::string key;
  std::wstring value;
  // Both the different case and the trailing backslash must still lead to the key written above.
  ASSERT_TRUE(store_.OpenKey(RegRoot::kLocalMachine, L"software\\CALDRIX\\aventro\\",
                             platform::kKeyRead | platform::kKeyWow64_32Key, &key));
  EXPECT_EQ(store_.QueryString(key, L"installlocation", &value), platform::kRegSuccess);
  EXPECT_EQ(value, L"/opt/a/");
  ASSERT_TRUE(store_.OpenKey(RegRoot::kLocalMachine, kKey, platform::kKeyRead, &key));
  EXPECT_EQ(store_.QueryString(key, L"InstallLocation", &value), platform::kRegSuccess);
  EXPECT_EQ(value, L"/opt/b/");
  ASSERT_TRUE(store_.OpenKey(RegRoot::kCurrentUser, kKey, platform::kKeyRead, &key));
  EXPECT_EQ(store_.QueryString(key, L"LoginUid", &value), platform::kRegSuccess);
  EXPECT_EQ(value, L"\u7528\u6237");
  // The opened key is a path below the user root; rfind with position 0 tests for a prefix.
  EXPECT_EQ(key.rfind(dir_.File("user"), 0), 0u);
}

TEST_F(RegistryStoreTest, MissingKeysValuesAndTypes) {
  std::string key;
  EXPECT_FALSE(store_.OpenKey(RegRoot::kLocalMachine, kKey, platform::kKeyRead, &key));
  // Writing the value also creates the key, so the open that failed above now succeeds. 4000000000
  // exceeds the signed 32-bit maximum of 2147483647 and would come back changed if it passed
  // through a narrower signed type.
  ASSERT_TRUE(store_.SetDword(RegRoot::kLocalMachine, kKey, platform::kKeyRead, L"count", 4000000000u));
  ASSERT_TRUE(store_.OpenKey(RegRoot::kLocalMachine, kKey, platform::kKeyRead, &key));
  uint32_t n = 0;
  EXPECT_EQ(store_.QueryDword(key, L"Count", &n), platform::kRegSuccess);
  EXPECT_EQ(n, 4000000000u);
  std::wstring s;
  // A value that exists with another type is told apart from one that is absent.
  EXPECT_EQ(store_.QueryString(key, L"count", &s), platform::kRegUnsupportedType);
  EXPECT_EQ(store_.QueryString(key, L"absent", &s), platform::kRegFileNotFound);
}

TEST_F(RegistryStoreTest, NamesCannotLeaveTheStore) {
  struct Case {
    const char* name;
    std::wstring key;
    std::wstring value;
  } cases[] = {
      {"dot-dot key", L"SOFTWARE\\..\\..\\etc", L"x"},
      {"slash in key", L"SOFTWARE/../../x", L"x"},
      {"dot-dot value", kKey, L".."},
      {"slash in value", kKey, L"../x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(store_.SetString(RegRoot::kLocalMachine, c.key, platform::kKeyRead, c.value, L"v"));
  }
}

TEST_F(RegistryStoreTest, ValueFileThatIsALinkIsNotRead) {
  ASSERT_TRUE(store_.SetString(RegRoot::kCurrentUser, kKey, platform::kKeyRead, L"a", L"x"));
  std::string key;
  ASSERT_TRUE(store_.OpenKey(RegRoot::kCurrentUser, kKey, platform::kKeyRead, &key));
  platform_test::WriteFile(dir_.File("secret"), "secret");
  // The link takes the file name that a string value called loginuid has in the key's folder, and
  // its target is readable, so refusing the link is what makes the query fail.
  ASSERT_EQ(symlink(dir_.File("secret").c_str(), (key + "/loginuid.sz").c_str()), 0);
  std::wstring v;
  EXPECT_NE(store_.QueryString(key, L"loginuid", &v), platform::kRegSuccess);
}

}  // namespace
