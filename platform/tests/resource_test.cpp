/*
 * Checks the table of embedded resources: the bytes and digest of a built-in file, the exact size
 * of a UTF-16 text, and lookups before and after registration at run time.
 */
#include "platform/resource.h"

#include <gtest/gtest.h>

#include "platform/file_digest.h"
#include "platform/tests/temp_dir_helper.h"

namespace {

const std::string kBlobPath = std::string(VELUNAI_SOURCE_DIR) + "/platform/tests/data/blob.bin";

TEST(Resource, EmbeddedFileMatchesSourceBytesAndRecordedDigest) {
  platform::ResourceView view{};
  ASSERT_TRUE(platform::FindResource("test/blob", &view));
  std::string want = platform_test::ReadFile(kBlobPath);
  ASSERT_EQ(view.size, want.size());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(view.data), view.size), want);

  std::string digest;
  ASSERT_TRUE(platform::FindResourceSha256("test/blob", &digest));
  std::string file_digest;
  ASSERT_TRUE(platform::Sha256FileHex(kBlobPath, &file_digest));
  EXPECT_EQ(digest, file_digest);
  // Independent tool agrees.
  platform_test::TempDir dir;
  // sha256sum prints the digest, then the file name; cut keeps the 64 hexadecimal digits and ends
  // the line, hence the added newline in the comparison.
  ASSERT_EQ(platform_test::Run("sha256sum " + kBlobPath + " | cut -c1-64 > " + dir.File("sum")), 0);
  EXPECT_EQ(platform_test::ReadFile(dir.File("sum")), digest + "\n");
}

TEST(Resource, Utf16TextHasNoTerminator) {
  platform::ResourceView view{};
  ASSERT_TRUE(platform::FindResource("test/utf16", &view));
  // 16 bytes are eight UTF-16 units with no closing zero unit. The explicit length 4 below keeps
  // the zero bytes, which would otherwise end the literal.
  ASSERT_EQ(view.size, 16u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(view.data), 4), std::string("d\0l\0", 4));
}

TEST(Resource, UnknownNameAndRuntimeRegistration) {
  platform::ResourceView view{};
  EXPECT_FALSE(platform::FindResource("test/none", &view));
  // The view hands back this very pointer, so the bytes must outlive the registration; static
  // storage ensures that.
  static const uint8_t kBytes[] = {1, 2, 3};
  platform::RegisterResource("test/runtime", kBytes, 3, "ab");
  ASSERT_TRUE(platform::FindResource("test/runtime", &view));
  EXPECT_EQ(view.size, 3u);
  EXPECT_EQ(view.data, kBytes);
}

}  // namespace
