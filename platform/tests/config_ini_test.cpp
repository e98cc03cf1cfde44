/*
 * Checks the config.ini reader against a file with CRLF line ends, a comment, mixed-case names and
 * blanks around a key and its value, then against a path where no file exists.
 */
#include "platform/config_ini.h"

#include <gtest/gtest.h>

#include "platform/tests/temp_dir_helper.h"

namespace {

TEST(ConfigIni, ReadsLikeProfileFunctions) {
  platform_test::TempDir dir;
  platform_test::WriteFile(dir.File("config.ini"),
                           "; developer settings\r\n"
                           "[other]\r\n"
                           "g_caldrix_global_log_level=1\r\n"
                           "[Config]\r\n"
                           "  G_Caldrix_Global_Log_Level = 5 \r\n"
                           "g_caldrix_global_max_size=0\r\n"
                           "CheckDigitalCertify=3\r\n"
                           "neg=-7x\r\n"
                           "word=abc\r\n"
                           "quoted=\"a b\"\r\n");
  platform::SetConfigIniPath(dir.File("config.ini"));
  EXPECT_TRUE(platform::ConfigIniExists());
  // A number is read up to the first character that does not fit, so "-7x" gives -7 and "abc"
  // gives 0, not the default. The default 42 comes back for the absent key, while a stored 0 wins
  // over the default 9.
  struct Case {
    const char* key;
    int64_t def;
    int64_t want;
  } ints[] = {{"g_caldrix_global_log_level", 3, 5}, {"g_caldrix_global_max_size", 9, 0},
              {"neg", 1, -7}, {"word", 1, 0}, {"absent", 42, 42}};
  for (const Case& c : ints) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(platform::ConfigIniReadInt("config", c.key, c.def), c.want);
  }
  EXPECT_EQ(platform::ConfigIniReadString("config", "CheckDigitalCertify", ""), "3");
  EXPECT_EQ(platform::ConfigIniReadString("config", "quoted", ""), "a b");
  EXPECT_EQ(platform::ConfigIniReadString("nosection", "word", "d"), "d");

  platform::SetConfigIniPath(dir.File("missing.ini"));
  EXPECT_FALSE(platform::ConfigIniExists());
  EXPECT_EQ(platform::ConfigIniReadInt("config", "g_caldrix_global_log_level", 3), 3);
  // The path outlives this test, so the default is put back for whatever runs next in the process.
  platform::SetConfigIniPath(platform::kDefaultConfigIniPath);
}

}  // namespace
