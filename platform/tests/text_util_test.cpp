/*
 * Checks trimming and ASCII-only case changes on narrow and wide text, and the file tests with
 * links followed or not.
 */
#include "platform/text_util.h"

#include <gtest/gtest.h>

#include "platform/file_checks.h"
#include "platform/utf.h"
#include <unistd.h>

#include "platform/tests/temp_dir_helper.h"

namespace {

TEST(TextUtil, TrimAndAsciiCase) {
  EXPECT_EQ(platform::Trim(" \t\r\n\f\vab c\r\n"), "ab c");
  EXPECT_EQ(platform::Trim("   "), "");
  // Blanks between words stay; just the two ends are cut.
  EXPECT_EQ(platform::Trim(L"\t\u7279 x \n"), L"\u7279 x");
  // Only ASCII letters change, whatever the locale.
  EXPECT_EQ(platform::AsciiLower(std::string("AbC-\xc3\x89Z")), "abc-\xc3\x89z");
  EXPECT_EQ(platform::AsciiUpper("n1x abc"), "N1X ABC");
  EXPECT_EQ(platform::AsciiLower(std::wstring(L"SETUP.EXE\u00c9")), L"setup.exe\u00c9");
  EXPECT_TRUE(platform::EqualsIgnoringAsciiCase("Caldrix", "cALDRIX"));
  // The shorter text is a prefix of the longer one, so a comparison that stopped at its end would
  // wrongly report a match.
  EXPECT_FALSE(platform::EqualsIgnoringAsciiCase("Caldrix", "Caldrixx"));
}

TEST(FileChecks, LinksFollowedOnlyWhenAsked) {
  platform_test::TempDir dir;
  const std::string file = dir.File("f");
  const std::string link = dir.File("l");
  platform_test::WriteFile(file, "x");
  ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
  using platform::Links;
  // By default the link is followed to its regular file; with kNoFollow the link itself is
  // examined, which exists but is not a regular file.
  EXPECT_TRUE(platform::IsRegularFile(link));
  EXPECT_FALSE(platform::IsRegularFile(link, Links::kNoFollow));
  EXPECT_TRUE(platform::PathExists(link, Links::kNoFollow));
  EXPECT_TRUE(platform::IsDirectory(dir.path()));
  EXPECT_FALSE(platform::IsDirectory(file));
  EXPECT_FALSE(platform::PathExists(std::string()));
  EXPECT_FALSE(platform::PathExists(dir.File("missing")));
  EXPECT_TRUE(platform::IsRegularFile(platform::WideFromUtf8(file)));
}

}  // namespace
